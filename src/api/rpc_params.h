// The checked readers of JSON-RPC parameters, one per kind of value. A parameter that is
// missing, of the wrong JSON type or malformed is refused with RPC_INVALID_PARAMS and a message
// "invalid {kind}: {name} ..." that names it; nothing is ever read as a default in its place.
// Hex digits are read in either letter case.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/rpc.h"
#include "blockchain/chain_view.h"
#include "evm/evm_state.h"
#include "platform/json/json.h"

namespace api::rpc {

template <class T>
using Read = std::expected<T, RpcError>;

// Parameter i, or nothing when the array stops before it or it is null.
const json::Value* param(const json::Array& params, size_t i);
// "parameter {i}".
std::string param_name(size_t i);
// Member `key` of an object, or nothing when it is absent or null.
const json::Value* member(const json::Object& o, std::string_view key);

// "invalid {kind}: {name} is missing".
RpcError missing(std::string_view kind, std::string_view name);

// "0x" and 40 hex digits.
[[nodiscard]] Read<evm::Address> read_address(const json::Value& v, std::string_view name);
// "0x" and 1 to 32 significant hex digits (leading zeros allowed): a number below 2^128.
[[nodiscard]] Read<evm::u128> read_quantity(const json::Value& v, std::string_view name);
// A quantity below 2^64.
[[nodiscard]] Read<uint64_t> read_u64(const json::Value& v, std::string_view name);
// "0x" and an even number of hex digits.
[[nodiscard]] Read<std::vector<uint8_t>> read_data(const json::Value& v, std::string_view name);
// "0x" and 64 hex digits, answered as "0x" and 64 lowercase digits.
[[nodiscard]] Read<std::string> read_hash(const json::Value& v, std::string_view name);
[[nodiscard]] Read<bool> read_bool(const json::Value& v, std::string_view name);
// A storage slot, a quantity below 2^256, as the key its account's storage keeps it under.
[[nodiscard]] Read<std::string> read_slot(const json::Value& v, std::string_view name);
// A JSON object.
[[nodiscard]] Read<const json::Object*> read_object(const json::Value& v, std::string_view name);

// The index of the block a block parameter names on `view`: a tag, a quantity, or an object
// with `blockNumber` or `blockHash`. An absent parameter names `absent`. A hash that names no
// block of the chain is refused ("block not found"); a number past the tip is answered as it is.
[[nodiscard]] Read<uint64_t> read_block(const json::Value* v, std::string_view name,
                                        const blockchain::ChainView& view, uint64_t absent);

// The position of the block whose hash is `hash` ("0x" and 64 lowercase digits) on the chain.
std::optional<uint64_t> find_block(const blockchain::ChainView& view, std::string_view hash);
// The hash by which a block is named: "0x" and its own 64 hex digits.
std::string block_hash(const block::Block& b);

}  // namespace api::rpc
