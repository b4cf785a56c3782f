#include <bit>
#include <cstring>

#include "platform/hash/hash.h"

namespace hash {

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// One round (theta, rho and pi, chi, iota) from lanes `a` into lanes `e`. Chi is taken one
// output plane at a time, so only five rotated lanes are live at once instead of all 25, and
// the compiler keeps them and the theta sums in registers.
[[gnu::always_inline]] inline void keccak_round(const uint64_t* a, uint64_t* e, uint64_t rc) {
  const uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
  const uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
  const uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
  const uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
  const uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
  const uint64_t d[5] = {c4 ^ std::rotl(c1, 1), c0 ^ std::rotl(c2, 1), c1 ^ std::rotl(c3, 1),
                         c2 ^ std::rotl(c4, 1), c3 ^ std::rotl(c0, 1)};
  {
    const uint64_t b0 = a[0] ^ d[0];
    const uint64_t b1 = std::rotl(a[6] ^ d[1], 44);
    const uint64_t b2 = std::rotl(a[12] ^ d[2], 43);
    const uint64_t b3 = std::rotl(a[18] ^ d[3], 21);
    const uint64_t b4 = std::rotl(a[24] ^ d[4], 14);
    e[0] = b0 ^ (~b1 & b2) ^ rc;
    e[1] = b1 ^ (~b2 & b3);
    e[2] = b2 ^ (~b3 & b4);
    e[3] = b3 ^ (~b4 & b0);
    e[4] = b4 ^ (~b0 & b1);
  }
  {
    const uint64_t b0 = std::rotl(a[3] ^ d[3], 28);
    const uint64_t b1 = std::rotl(a[9] ^ d[4], 20);
    const uint64_t b2 = std::rotl(a[10] ^ d[0], 3);
    const uint64_t b3 = std::rotl(a[16] ^ d[1], 45);
    const uint64_t b4 = std::rotl(a[22] ^ d[2], 61);
    e[5] = b0 ^ (~b1 & b2);
    e[6] = b1 ^ (~b2 & b3);
    e[7] = b2 ^ (~b3 & b4);
    e[8] = b3 ^ (~b4 & b0);
    e[9] = b4 ^ (~b0 & b1);
  }
  {
    const uint64_t b0 = std::rotl(a[1] ^ d[1], 1);
    const uint64_t b1 = std::rotl(a[7] ^ d[2], 6);
    const uint64_t b2 = std::rotl(a[13] ^ d[3], 25);
    const uint64_t b3 = std::rotl(a[19] ^ d[4], 8);
    const uint64_t b4 = std::rotl(a[20] ^ d[0], 18);
    e[10] = b0 ^ (~b1 & b2);
    e[11] = b1 ^ (~b2 & b3);
    e[12] = b2 ^ (~b3 & b4);
    e[13] = b3 ^ (~b4 & b0);
    e[14] = b4 ^ (~b0 & b1);
  }
  {
    const uint64_t b0 = std::rotl(a[4] ^ d[4], 27);
    const uint64_t b1 = std::rotl(a[5] ^ d[0], 36);
    const uint64_t b2 = std::rotl(a[11] ^ d[1], 10);
    const uint64_t b3 = std::rotl(a[17] ^ d[2], 15);
    const uint64_t b4 = std::rotl(a[23] ^ d[3], 56);
    e[15] = b0 ^ (~b1 & b2);
    e[16] = b1 ^ (~b2 & b3);
    e[17] = b2 ^ (~b3 & b4);
    e[18] = b3 ^ (~b4 & b0);
    e[19] = b4 ^ (~b0 & b1);
  }
  {
    const uint64_t b0 = std::rotl(a[2] ^ d[2], 62);
    const uint64_t b1 = std::rotl(a[8] ^ d[3], 55);
    const uint64_t b2 = std::rotl(a[14] ^ d[4], 39);
    const uint64_t b3 = std::rotl(a[15] ^ d[0], 41);
    const uint64_t b4 = std::rotl(a[21] ^ d[1], 2);
    e[20] = b0 ^ (~b1 & b2);
    e[21] = b1 ^ (~b2 & b3);
    e[22] = b2 ^ (~b3 & b4);
    e[23] = b3 ^ (~b4 & b0);
    e[24] = b4 ^ (~b0 & b1);
  }
}

// The permutation: 24 rounds as twelve pairs that swap the roles of the two lane arrays, so no
// round copies its output back. It runs once per 136 input bytes and is what KECCAK256-heavy
// contracts spend their time in.
[[gnu::always_inline]] inline void permute(uint64_t st[25]) {
  uint64_t e[25];
  for (int r = 0; r < 24; r += 2) {
    keccak_round(st, e, kRoundConstants[r]);
    keccak_round(e, st, kRoundConstants[r + 1]);
  }
}

void permute_generic(uint64_t st[25]) { permute(st); }

// The same code where the CPU has BMI1/BMI2: and-not in one instruction and rotations that do
// not overwrite their source save a quarter of the time.
[[gnu::target("bmi,bmi2")]] void permute_bmi(uint64_t st[25]) { permute(st); }

// Chosen on first use rather than at static initialisation, since other static initialisers
// may hash.
void keccak_f1600(uint64_t st[25]) {
  static void (*const chosen)(uint64_t*) = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") ? &permute_bmi
                                                                           : &permute_generic;
  }();
  chosen(st);
}

uint64_t load_le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // x86-64 is little-endian, as the sponge's lanes are.
}

}  // namespace

Digest32 keccak256(std::span<const uint8_t> data) {
  constexpr size_t kRate = 136;
  uint64_t state[25] = {};
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= kRate) {
    for (size_t i = 0; i < kRate / 8; ++i) state[i] ^= load_le(p + 8 * i);
    keccak_f1600(state);
    p += kRate;
    n -= kRate;
  }
  // The lanes are little-endian, so the last block's bytes can be XORed over the state's bytes.
  // An input shorter than one block (the usual case: a key, a slot, two words) lands in a state
  // still zero, where a copy does it.
  auto* bytes = reinterpret_cast<uint8_t*>(state);
  if (data.size() < kRate) {
    if (n > 0) std::memcpy(bytes, p, n);
  } else {
    for (size_t i = 0; i < n; ++i) bytes[i] ^= p[i];
  }
  bytes[n] ^= 0x01;
  bytes[kRate - 1] ^= 0x80;
  keccak_f1600(state);
  Digest32 out;
  std::memcpy(out.data(), state, 32);
  return out;
}

}  // namespace hash
