#!/bin/sh
# Writes fixtures/root_sequence.txt: the roots of root_sequence.h as a tree and its build compute
# them (the landed build's tree, with its test build in build/test).
#   tests/state/world/gen_root_sequence.sh [tree]
set -e
here=$(cd "$(dirname "$0")" && pwd)
tree=${1:?usage: tests/state/world/gen_root_sequence.sh TREE}
b="$tree/build/test/src"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
libs=""
for l in state/libmv_state.a evm/libmv_evm.a merkle/libmv_merkle.a platform/json/libmv_json.a \
  platform/hex/libmv_hex.a platform/hash/libmv_hash.a platform/rlp/libmv_rlp.a \
  platform/evm_engine/libmv_evm_engine.a platform/evm_precompiles/libmv_evm_precompiles.a \
  platform/bn254/libmv_bn254.a platform/kzg/libmv_kzg.a platform/bls12_381/libmv_bls12_381.a \
  action/libmv_action.a platform/json/libmv_json.a crypto/libmv_crypto.a \
  platform/hex/libmv_hex.a platform/hash/libmv_hash.a platform/uint256/libmv_uint256.a; do
  libs="$libs $b/$l"
done
g++ -std=c++23 -O2 -I"$tree/src" -I"$here" "$here/gen_root_sequence.cpp" $libs \
  /usr/lib/x86_64-linux-gnu/libgmp.a /usr/lib/x86_64-linux-gnu/libsecp256k1.a \
  /usr/lib/x86_64-linux-gnu/libcrypto.a /usr/lib/x86_64-linux-gnu/libsodium.a -ldl -lpthread \
  -o "$out/gen"
"$out/gen" > "$here/fixtures/root_sequence.txt"
