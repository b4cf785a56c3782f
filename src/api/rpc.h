// The Ethereum JSON-RPC endpoint on POST "/": request reading, the one envelope maker, the
// error codes clients switch on, and the method dispatch.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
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

namespace api::rpc {
class LogIndex;
}

namespace api {

// The codes of JSON-RPC 2.0 and of Ethereum nodes, which client libraries map to their error
// classes.
inline constexpr int64_t RPC_PARSE_ERROR = -32700;       // the body is not JSON
inline constexpr int64_t RPC_INVALID_REQUEST = -32600;   // a value that is no request object
inline constexpr int64_t RPC_METHOD_NOT_FOUND = -32601;  // no such method here
inline constexpr int64_t RPC_INVALID_PARAMS = -32602;    // a parameter missing or malformed
inline constexpr int64_t RPC_ERROR_CODE = -32000;        // every other refusal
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

// Why a method gave no result: the code a client switches on, the message, and for a revert
// the revert bytes.
struct RpcError {
  int64_t code = RPC_ERROR_CODE;
  std::string message;
  std::optional<json::Value> data;
};
using RpcResult = std::expected<json::Value, RpcError>;

[[nodiscard]] inline RpcError rpc_error(std::string message, int64_t code = RPC_ERROR_CODE) {
  return RpcError{code, std::move(message), std::nullopt};
}
[[nodiscard]] inline RpcError invalid_params(std::string message) {
  return rpc_error(std::move(message), RPC_INVALID_PARAMS);
}

// What the dry runs of one HTTP request share: the connection they came on (their owner in the
// call pool), whether its client has gone, and the gas they may still burn.
struct CallBudget {
  uint64_t connection = 0;
  uint32_t client = 0;  // the client's address: the pool serves addresses in turn first
  std::shared_ptr<const std::atomic<bool>> client_gone;
  std::atomic<int64_t> gas_left{REQUEST_GAS_BUDGET};
};

struct JsonRpcRequest {
  std::optional<json::Value> id;  // none: a notification, which gets no answer
  std::string method;
  json::Array params;                  // empty when absent or null
  std::shared_ptr<CallBudget> budget;  // none: dry runs run unbounded, owned by nobody
};

// A value that is no request, with the id to answer it under (null when it has none).
struct RequestRefusal {
  json::Value id;
  RpcError error;
};

// One request value of a body or a batch: an object with a text `method`, an optional `id`
// (any value) and optional `params` (an array, or null for none); unknown keys are ignored and
// `jsonrpc` is not read.
[[nodiscard]] std::expected<JsonRpcRequest, RequestRefusal> read_json_rpc_request(
    const json::Value& value);

// The one envelope maker: compact, keys in byte order.
std::string rpc_envelope(const json::Value& id, const RpcResult& result);
inline std::string rpc_ok(const json::Value& id, const json::Value& result) {
  return rpc_envelope(id, result);
}

// "0x" and lowercase hex without leading zeros ("0x0" for zero).
std::string rpc_quantity(evm::u128 v);
// "0x" and two lowercase hex digits per byte.
std::string rpc_bytes(std::span<const uint8_t> bytes);
// A stored slot value as "0x" and 64 digits.
std::string rpc_slot_word(std::string_view value);

// What the methods reach of the node: the published chain they read, the pool their dry runs
// take places in, the road into the batcher for eth_sendRawTransaction, and the index of the
// chain's logs (without one, log queries walk their block range).
struct RpcParts {
  Published published;
  std::shared_ptr<async::WorkPool> calls;
  std::shared_ptr<batcher::ActionQueue> actions;
  std::shared_ptr<rpc::LogIndex> log_index;

  std::shared_ptr<const blockchain::ChainView> view() const { return published.current(); }
};

// One request's result or error; waits for eth_sendRawTransaction's submission.
boost::asio::awaitable<RpcResult> handle_json_rpc(std::shared_ptr<const RpcParts> parts,
                                                  JsonRpcRequest request);

// Whether `method`'s answer can take megabytes, so that it is made away from the connection's
// thread.
bool json_rpc_answer_may_be_big(std::string_view method);

// The handler of POST "/": 200 and application/json with the envelope or the batch's array,
// or 204 without a body when nothing is to be answered (notifications).
boost::asio::awaitable<Response> post_json_rpc(std::shared_ptr<const RpcParts> parts,
                                               Request request);

// POST "/", open to pages of every origin.
void add_rpc_routes(Router& router, const Parts& parts);

}  // namespace api
