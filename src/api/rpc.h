// The Ethereum JSON-RPC endpoint on POST "/": request reading, the answer envelopes, the method
// table and the parameter readers its methods share.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/parts.h"
#include "api/router.h"
#include "evm/evm_state.h"
#include "platform/json/json.h"

namespace api {

inline constexpr int64_t RPC_ERROR_CODE = -32000;
inline constexpr int64_t RPC_REVERT_CODE = 3;
// The answer to a dry run refused by the call pool (every place taken, and its connection
// holds one already), or by its request's spent gas budget.
inline constexpr int64_t RPC_BUSY_CODE = -32005;
inline constexpr std::string_view RPC_BUSY_MESSAGE = "node busy: too many calls in progress";
inline constexpr std::string_view RPC_CLIENT_VERSION = "MirovaneChain/0.1.0";
inline constexpr double ESTIMATE_GAS_FACTOR = 1.2;
// The most requests one batch may carry; a longer batch is refused whole.
inline constexpr size_t RPC_MAX_BATCH = 1000;
// The gas that the dry runs of one HTTP request, a batch included, may burn together: a run
// begins only while some is left, so one request burns less than this and one run more.
inline constexpr int64_t REQUEST_GAS_BUDGET = 60'000'000;
inline constexpr std::string_view RPC_GAS_BUDGET_MESSAGE =
    "request gas budget spent: its calls may burn 60000000 gas together";

// What the dry runs of one HTTP request share: the connection they came on (their owner in the
// call pool), whether its client has gone, and the gas they may still burn.
struct CallBudget {
  uint64_t connection = 0;
  uint32_t client = 0;  // the client's address: the pool serves addresses in turn first
  std::shared_ptr<const std::atomic<bool>> client_gone;
  std::atomic<int64_t> gas_left{REQUEST_GAS_BUDGET};
};

struct JsonRpcRequest {
  json::Value id;  // null when absent
  std::string method;
  json::Array params;                  // empty when absent
  std::shared_ptr<CallBudget> budget;  // none: dry runs run unbounded, owned by nobody
};

// The body as one request (a body that is an array beginning with an object is a batch, answered
// by post_json_rpc as an array of envelopes): an object (unknown keys ignored, `jsonrpc` never
// read) or an array [id, method, params?]; the JSON reader's text on failure.
json::Result<JsonRpcRequest> read_json_rpc_request(std::string_view body);

// Compact envelopes, keys in byte order.
std::string rpc_ok(const json::Value& id, const json::Value& result);
std::string rpc_err(const json::Value& id, std::string_view message);
// The error envelope of a reverted call: the code Ethereum nodes give a revert, so that client
// libraries decode the reason from `data`, the revert bytes as a byte string.
std::string rpc_revert(const json::Value& id, std::string_view message,
                       std::span<const uint8_t> data);
// The error envelope with another code than RPC_ERROR_CODE.
std::string rpc_err_code(const json::Value& id, int64_t code, std::string_view message);

// The i-th parameter when it is a text; empty for a missing one or any other value.
std::string rpc_text_param(const json::Array& params, size_t i);
// Hex number after any leading "0x" and one optional '+'; 0 for anything unreadable or too big.
evm::u128 rpc_hex_quantity(std::optional<std::string_view> text);
// Hex byte pairs after any leading "0x"; no bytes for anything unreadable.
std::vector<uint8_t> rpc_hex_bytes(std::optional<std::string_view> text);

// "0x" and lowercase hex without leading zeros ("0x0" for zero).
std::string rpc_quantity(evm::u128 v);
// "0x" and two lowercase hex digits per byte.
std::string rpc_bytes(std::span<const uint8_t> bytes);
// The key under which a slot text finds its slot: leading "0x" and zeros dropped, lower case.
std::string rpc_slot_key(std::string_view slot);
// The hash by which blocks are named here: "0x" and the index as 64 hex digits.
std::string rpc_block_hash(uint64_t index);
// A stored slot value as "0x" and 64 digits.
std::string rpc_slot_word(std::string_view value);

// What the methods reach of the node: the published chain they read, the pool their dry runs
// take places in, and the road into the batcher for eth_sendRawTransaction.
struct RpcParts {
  Published published;
  std::shared_ptr<async::WorkPool> calls;
  std::shared_ptr<batcher::ActionQueue> actions;

  std::shared_ptr<const blockchain::ChainView> view() const { return published.current(); }
};

// One request answered with its complete envelope text; waits for the chain lock, and for
// eth_sendRawTransaction for the submission's outcome.
boost::asio::awaitable<std::string> handle_json_rpc(std::shared_ptr<const RpcParts> parts,
                                                    JsonRpcRequest request);

// The handler of POST "/": always 200 and application/json.
boost::asio::awaitable<Response> post_json_rpc(std::shared_ptr<const RpcParts> parts,
                                               Request request);

// POST "/".
void add_rpc_routes(Router& router, const Parts& parts);

}  // namespace api
