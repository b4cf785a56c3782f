/*
 * Prints a new key pair derived from 32 bytes of system randomness, for both the node's
 * key-generation mode and the standalone tool.
 */
#include "main/keygen.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "crypto/crypto.h"

namespace keygen {

int print_new_keypair() {
  std::array<uint8_t, 32> seed{};
  size_t filled = 0;
  while (filled < seed.size()) {
    // getrandom may fill fewer bytes than asked or be interrupted, so the loop retries until all
    // 32 are set.
    const ssize_t n = ::getrandom(seed.data() + filled, seed.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("mirovane-chain: cannot read the system's random source");
      return 1;
    }
    filled += static_cast<size_t>(n);
  }
  const crypto::KeyPair pair = crypto::keypair_from_seed(seed);
  std::cout << "private_key: " << pair.private_key << "\npublic_key:  " << pair.public_key << "\n";
  return 0;
}

}  // namespace keygen
