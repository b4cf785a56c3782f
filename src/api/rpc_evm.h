// Pieces of the JSON-RPC answers that read EVM data: the message of a reverted call and the
// logs bloom of receipts and blocks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "evm/evm_state.h"

namespace api {

// "execution reverted: " and the reason of an Error(string) revert, the named code of a
// Panic(uint256) one, or the revert data in hex for anything else (custom errors included).
std::string revert_message(std::span<const uint8_t> data);

using Bloom = std::array<uint8_t, 256>;

// Ethereum's 2048-bit filter over each log's address and topics; `into` gathers more logs.
void add_to_bloom(Bloom& into, std::span<const evm::EvmLog> logs);
std::string bloom_text(const Bloom& bloom);

}  // namespace api
