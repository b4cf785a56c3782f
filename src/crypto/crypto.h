// Ed25519 over hex text: the signing and checking that signed actions rely on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace crypto {

// Signs `message` with the 32-byte seed given as 64 hex digits (either case). Gives the
// signature as 128 lowercase hex digits, or the hex codec's text, or
// "private key must be 32 bytes".
[[nodiscard]] std::expected<std::string, std::string> sign(std::string_view private_key_hex,
                                                           std::span<const uint8_t> message);
[[nodiscard]] std::expected<std::string, std::string> sign(std::string_view private_key_hex,
                                                           std::string_view message);

// Checks a 128-hex-digit signature over `message` against a 64-hex-digit public key. The
// equation is the cofactorless one, with S < L required and nothing else refused, so every
// node accepts exactly the same signatures.
[[nodiscard]] std::expected<void, std::string> verify(std::string_view public_key_hex,
                                                      std::span<const uint8_t> message,
                                                      std::string_view signature_hex);
[[nodiscard]] std::expected<void, std::string> verify(std::string_view public_key_hex,
                                                      std::string_view message,
                                                      std::string_view signature_hex);

// A key pair as lowercase hex: the seed itself and the public key derived from it.
struct KeyPair {
  std::string private_key;
  std::string public_key;
};
KeyPair keypair_from_seed(const std::array<uint8_t, 32>& seed);

}  // namespace crypto
