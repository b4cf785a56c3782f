// KZG commitments over BLS12-381 with the fixed trusted setup: single-point proof
// verification and the versioned hash that names a commitment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kzg {

inline constexpr size_t kFieldElementsPerBlob = 4096;
inline constexpr uint8_t kVersionedHashVersion = 0x01;
// The scalar field modulus r, big-endian.
inline constexpr std::array<uint8_t, 32> kBlsModulus = {
    0x73, 0xed, 0xa7, 0x53, 0x29, 0x9d, 0x7d, 0x48, 0x33, 0x39, 0xd8, 0x08, 0x09, 0xa1, 0xd8, 0x05,
    0x53, 0xbd, 0xa4, 0x02, 0xff, 0xfe, 0x5b, 0xfe, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01};

// Whether `proof` shows that the polynomial committed to by `commitment` takes the value y at z.
// commitment and proof are 48-byte compressed G1 points, z and y 32-byte big-endian field
// elements. An error, rather than false, for an input that is not a valid encoding.
[[nodiscard]] std::expected<bool, std::string> verify_kzg_proof(std::span<const uint8_t> commitment,
                                                                std::span<const uint8_t> z,
                                                                std::span<const uint8_t> y,
                                                                std::span<const uint8_t> proof);

// 0x01 || sha256(commitment)[1:]
std::array<uint8_t, 32> versioned_hash(std::span<const uint8_t> commitment);

}  // namespace kzg
