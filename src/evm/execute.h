// Execution of a decoded transaction on the EVM state, read-only calls, and the bridge out.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "evm/decode.h"
#include "evm/evm_state.h"
#include "platform/evm_engine/engine.h"

namespace evm {

// Withdrawals are calls to this address; it has no code and nothing special inside the engine.
inline constexpr std::string_view BRIDGE_ADDRESS_HEX = "0000000000000000000000000000000000000bb1";
inline constexpr u128 WEI_PER_VEXO = 1'000'000'000'000'000'000ull;
// Gas limit and price of read-only calls.
inline constexpr uint64_t BLOCK_GAS_LIMIT = 30'000'000;
inline constexpr uint64_t GAS_PRICE_WEI = 1'000'000'000;

// A withdrawal from the EVM side into a VEXO balance.
struct BridgeOut {
  std::string to;       // the 32 call-data bytes as 64 lowercase hex digits
  uint64_t amount = 0;  // whole VEXO units: value / WEI_PER_VEXO

  friend bool operator==(const BridgeOut&, const BridgeOut&) = default;
};

// The engine's outcome (success, revert or halt), passed on unchanged.
using ExecutionResult = evm_engine::Outcome;

struct ExecuteOutcome {
  ExecutionResult result;
  std::optional<BridgeOut> bridge_out;
};

// Checks the nonce, runs the transaction and commits every touched account and the receipt.
// Created code is stored as the constructor returned it; an account created and self-destructed
// in the transaction is removed. Revert and halt are committed too; a message means nothing
// changed.
[[nodiscard]] std::expected<ExecuteOutcome, std::string> execute(EvmState& state,
                                                                 const DecodedTx& tx,
                                                                 uint64_t block_index,
                                                                 uint64_t timestamp);

// Runs a call (or a creation when `to` is absent) on a private copy of the state: no nonce
// check, balance check and sender-code check off, 30,000,000 gas at 1 gwei. Commits nothing.
[[nodiscard]] std::expected<ExecutionResult, std::string> dry_run(
    const EvmState& state, const Address& from, const std::optional<Address>& to, u128 value,
    std::span<const uint8_t> data, uint64_t timestamp);
// The same run, given up once `give_up` answers true (it is asked now and then while the code
// runs): then nothing. A gas estimate runs it again with less gas than the block's limit.
std::optional<std::expected<ExecutionResult, std::string>> dry_run_unless(
    const EvmState& state, const Address& from, const std::optional<Address>& to, u128 value,
    std::span<const uint8_t> data, uint64_t timestamp, std::function<bool()> give_up,
    uint64_t gas_limit = BLOCK_GAS_LIMIT);

Address bridge_address();

std::vector<EvmLog> logs_from(const std::vector<evm_engine::Log>& logs);

}  // namespace evm
