// Raw legacy transactions: decoding, the EIP-155 chain check and sender recovery.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "evm/evm_state.h"

namespace evm {

// The chain id every signature must name (EIP-155).
inline constexpr uint64_t CHAIN_ID = 787878;

// A decoded transaction with its recovered sender. The signature itself is not kept.
struct DecodedTx {
  uint64_t nonce = 0;
  u128 gas_price = 0;
  uint64_t gas_limit = 0;
  std::optional<Address> to;  // absent: a contract creation
  u128 value = 0;
  std::vector<uint8_t> data;
  Address from{};
  std::array<uint8_t, 32> hash{};  // Keccak-256 of the raw bytes as received

  friend bool operator==(const DecodedTx&, const DecodedTx&) = default;
};

// Reads a nine-item legacy RLP transaction signed for CHAIN_ID and recovers its sender.
// Reads nothing but its argument.
[[nodiscard]] std::expected<DecodedTx, std::string> decode_and_recover(
    std::span<const uint8_t> raw);

// How many signatures decode_and_recover has recovered a key from in this process, so that a
// test can see which paths recover a sender again and which reuse it.
uint64_t sender_recoveries();

}  // namespace evm
