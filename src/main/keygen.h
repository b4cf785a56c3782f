// A fresh Ed25519 key pair on standard output, as `--gen-keypair` and `mirovane-keygen` print it.
#pragma once

namespace keygen {

// Prints "private_key: <seed hex>" and "public_key:  <key hex>" on two lines; gives the exit
// status (1 when the system's random source cannot be read).
int print_new_keypair();

}  // namespace keygen
