// The Ethereum objects the JSON-RPC methods answer with, built from a block and the receipts
// of its EVM transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "block/block.h"
#include "evm/evm_state.h"
#include "platform/json/json.h"

namespace api::rpc {

// One EVM transaction of a block that has its receipt: its hash, raw text and position among
// the block's EVM transactions, the gas used by the block up to and including it, and the
// position in the block of its first log (logs are numbered across the block).
struct PlacedTx {
  std::string hash;
  std::string raw;
  uint64_t index = 0;
  evm::EvmReceipt receipt;
  uint64_t cumulative_gas = 0;
  uint64_t first_log = 0;
};

// The receipt key of a raw transaction text as a block carries it: the Keccak of its bytes.
std::optional<std::string> raw_tx_hash(std::string_view raw);
// The raw texts of a block's EVM transactions, in block order.
std::vector<std::string> evm_raw_txs(const block::Block& b);
// The block's EVM transactions that have their receipt, in block order.
std::vector<PlacedTx> placed_txs(const block::Block& b, const evm::EvmState& evm);

// `log_index` counts across the block.
json::Value log_object(const evm::EvmLog& log, const block::Block& b, uint64_t log_index,
                       const PlacedTx& tx);
json::Value receipt_object(const PlacedTx& tx, const block::Block& b);
json::Value transaction_object(const PlacedTx& tx, const block::Block& b);
// `full`: transaction objects in place of hashes.
json::Value block_object(const block::Block& b, const evm::EvmState& evm, bool full);

}  // namespace api::rpc
