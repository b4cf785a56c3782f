// What Ethereum derives from a block's receipts: each receipt's bloom and trie encoding, and the
// block's transactions root, receipts root, bloom and gas used.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "evm/evm_state.h"
#include "platform/mpt/mpt.h"

namespace evm {

using Bloom = std::array<uint8_t, 256>;

// Ethereum's 2048-bit filter over each log's address and topics; `into` gathers more logs.
void add_to_bloom(Bloom& into, std::span<const EvmLog> logs);
std::string bloom_text(const Bloom& bloom);

// A legacy receipt as Ethereum's receipts trie holds it: [status, cumulative gas, bloom, logs].
mpt::Bytes receipt_rlp(const EvmReceipt& r, uint64_t cumulative, const Bloom& bloom);

struct BlockSums {
  mpt::Hash transactions_root = mpt::kEmptyRoot, receipts_root = mpt::kEmptyRoot;
  Bloom bloom{};
  uint64_t gas_used = 0;
};

// The sums of a block's EVM transactions, given as their raw hex texts and their receipts in
// block order.
BlockSums block_sums(std::span<const std::string> raws,
                     std::span<const std::pair<std::string, EvmReceipt>> receipts);

}  // namespace evm
