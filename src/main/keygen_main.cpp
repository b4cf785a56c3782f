// mirovane-keygen: the node's --gen-keypair without the node. It links nothing that the build's
// treasury key is compiled into, so a checkout can make its key pair before building the node
// with that key.
#include "main/keygen.h"

int main() { return keygen::print_new_keypair(); }
