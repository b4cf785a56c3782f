/*
 * Serves JSON-RPC over POST "/". The body is parsed once: an array goes to the batch path and
 * anything else to the single path. Each request object is checked by read_json_rpc_request, then
 * its method is looked up in a fixed table and run under answer_within. One CallBudget, carrying
 * the connection, the client and the close watch, is shared by all requests of one body, and one
 * AnswerBudget by all requests of a batch. The helpers write quantities, byte strings and storage
 * words as 0x-prefixed hex.
 */
#include "api/rpc.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/rpc_answers.h"
#include "api/rpc_log_index.h"
#include "api/rpc_methods.h"
#include "platform/hex/hex.h"

namespace api {

namespace asio = boost::asio;
using rpc::State;

namespace {

// Every malformed request is answered with code RPC_INVALID_REQUEST and the id it carried, null
// when it had none.
RequestRefusal not_a_request(json::Value id, std::string_view why) {
  return {std::move(id),
          rpc_error("bad JSON-RPC request: " + std::string(why), RPC_INVALID_REQUEST)};
}

}  // namespace

std::expected<JsonRpcRequest, RequestRefusal> read_json_rpc_request(const json::Value& value) {
  const json::Object* o = value.as_object();
  // A non-object has no id to echo, so the refusal carries null.
  if (o == nullptr) return std::unexpected(not_a_request({}, "not a request object"));
  JsonRpcRequest req;
  // The id is kept as sent, of any JSON type; leaving req.id empty is what marks a notification.
  if (const auto id = o->find("id"); id != o->end()) req.id = id->second;
  const json::Value id = req.id.value_or(json::Value());
  const auto method = o->find("method");
  if (method == o->end()) return std::unexpected(not_a_request(id, "missing field `method`"));
  if (method->second.as_string() == nullptr)
    return std::unexpected(not_a_request(id, "`method` must be a text"));
  req.method = *method->second.as_string();
  // Absent or null params leave the list empty; named params get invalid_params rather than an
  // invalid-request error.
  if (const auto params = o->find("params"); params != o->end() && !params->second.is_null()) {
    if (params->second.as_object() != nullptr)
      return std::unexpected(
          RequestRefusal{id, invalid_params("invalid params: named parameters are not supported; "
                                            "pass `params` as an array")});
    if (params->second.as_array() == nullptr)
      return std::unexpected(not_a_request(id, "`params` must be an array"));
    req.params = *params->second.as_array();
  }
  return req;
}

// Keys are written in one fixed sorted order, error or result around id and jsonrpc, with data
// only when the error has one.
std::string rpc_envelope(const json::Value& id, const RpcResult& result) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (!result) {
    w.key("error");
    w.begin_object();
    w.key("code");
    w.i64(result.error().code);
    if (result.error().data) {
      w.key("data");
      w.value(*result.error().data);
    }
    w.key("message");
    w.string(result.error().message);
    w.end_object();
  }
  w.key("id");
  w.value(id);
  w.key("jsonrpc");
  w.string("2.0");
  if (result) {
    w.key("result");
    w.value(*result);
  }
  w.end_object();
  return out;
}

// Digits are taken lowest nibble first, then reversed, with no leading zeros: 255 gives "0xff" and
// 256 gives "0x100". A u128 needs at most 32 digits, which the buffer holds.
std::string rpc_quantity(evm::u128 v) {
  if (v == 0) return "0x0";
  char digits[32];
  size_t n = 0;
  for (; v != 0; v >>= 4) digits[n++] = "0123456789abcdef"[static_cast<unsigned>(v & 0xf)];
  std::string out = "0x";
  out.append(std::make_reverse_iterator(digits + n), std::make_reverse_iterator(digits));
  return out;
}

std::string rpc_bytes(std::span<const uint8_t> bytes) {
  std::string out = "0x";
  hex::encode_append(out, bytes);
  return out;
}

// Strips a prefix and left-pads to 64 hex digits, so "0x1" becomes "0x", 63 zeros, then "1";
// longer text is kept whole.
std::string rpc_slot_word(std::string_view value) {
  value = hex::strip_0x(value, hex::Prefixes::every);
  std::string out = "0x";
  if (value.size() < 64) out.append(64 - value.size(), '0');
  out += value;
  return out;
}

namespace {

// How big a method's answer can grow: one that holds calldata, code, logs or a block can take
// megabytes, the others a few dozen bytes.
enum class AnswerSize { small, big };

struct MethodEntry {
  std::string_view name;
  rpc::Method run;
  AnswerSize size = AnswerSize::small;
};

// Looked up by exact, case-sensitive name in a linear scan; entries without a size count as small.
constexpr std::array kMethods = {
    MethodEntry{"eth_chainId", rpc::chain_id},
    MethodEntry{"net_version", rpc::net_version},
    MethodEntry{"web3_clientVersion", rpc::client_version},
    MethodEntry{"web3_sha3", rpc::sha3},
    MethodEntry{"eth_syncing", rpc::syncing},
    MethodEntry{"net_listening", rpc::listening},
    MethodEntry{"eth_gasPrice", rpc::gas_price},
    MethodEntry{"eth_accounts", rpc::accounts},
    MethodEntry{"eth_coinbase", rpc::coinbase},
    MethodEntry{"eth_blockNumber", rpc::block_number},
    MethodEntry{"eth_getBalance", rpc::get_balance},
    MethodEntry{"eth_getTransactionCount", rpc::get_transaction_count},
    MethodEntry{"eth_getCode", rpc::get_code, AnswerSize::big},
    MethodEntry{"eth_getStorageAt", rpc::get_storage_at},
    MethodEntry{"eth_call", rpc::eth_call, AnswerSize::big},
    MethodEntry{"eth_estimateGas", rpc::estimate_gas},
    MethodEntry{"eth_sendRawTransaction", rpc::send_raw_transaction},
    MethodEntry{"eth_getTransactionReceipt", rpc::get_receipt, AnswerSize::big},
    MethodEntry{"eth_getTransactionByHash", rpc::get_transaction, AnswerSize::big},
    MethodEntry{"eth_getLogs", rpc::get_logs, AnswerSize::big},
    MethodEntry{"eth_getBlockByNumber", rpc::block_by_number, AnswerSize::big},
    MethodEntry{"eth_getBlockByHash", rpc::block_by_hash, AnswerSize::big},
    MethodEntry{"eth_getBlockReceipts", rpc::block_receipts, AnswerSize::big},
    MethodEntry{"eth_getBlockTransactionCountByNumber", rpc::tx_count_by_number},
    MethodEntry{"eth_getBlockTransactionCountByHash", rpc::tx_count_by_hash},
    MethodEntry{"eth_getTransactionByBlockNumberAndIndex", rpc::tx_by_number_and_index,
                AnswerSize::big},
    MethodEntry{"eth_getTransactionByBlockHashAndIndex", rpc::tx_by_hash_and_index,
                AnswerSize::big},
    MethodEntry{"eth_getUncleCountByBlockNumber", rpc::uncle_count_by_number},
    MethodEntry{"eth_getUncleCountByBlockHash", rpc::uncle_count_by_hash},
    MethodEntry{"eth_getUncleByBlockNumberAndIndex", rpc::uncle_by_number_and_index},
};

// Methods that clients ask only to price a fee-market transaction.
constexpr std::array<std::string_view, 3> kFeeMarketMethods = {
    "eth_feeHistory", "eth_maxPriorityFeePerGas", "eth_blobBaseFee"};

const MethodEntry* find_method(std::string_view name) {
  for (const MethodEntry& m : kMethods)
    if (m.name == name) return &m;
  return nullptr;
}

// Client libraries recognise an absent method by the words "the method ... does not exist"
// (ethers, for one, then polls eth_getLogs in place of a filter).
RpcError no_such_method(const std::string& name) {
  std::string message = "method not supported: " + name + " (the method " + name +
                        " does not exist/is not available)";
  // Fee-market names get the extra kLegacyOnly text appended to the not-found message.
  if (std::ranges::find(kFeeMarketMethods, name) != kFeeMarketMethods.end())
    message += rpc::kLegacyOnly;
  return rpc_error(std::move(message), RPC_METHOD_NOT_FOUND);
}

}  // namespace

// An unknown name is answered with RPC_METHOD_NOT_FOUND without running anything.
asio::awaitable<RpcResult> handle_json_rpc(State shared, JsonRpcRequest request) {
  const MethodEntry* method = find_method(request.method);
  if (method == nullptr) co_return std::unexpected(no_such_method(request.method));
  RpcResult out = co_await method->run(std::move(shared), request);
  co_return out;
}

// Unknown names count as small.
bool json_rpc_answer_may_be_big(std::string_view method) {
  const MethodEntry* m = find_method(method);
  return m != nullptr && m->size == AnswerSize::big;
}

namespace {

// The envelope of one request value, or nothing for a notification (a request without `id`).
// A value that is no request is answered whatever it holds.
asio::awaitable<std::optional<std::string>> answer_one(State shared, const json::Value& value,
                                                       std::shared_ptr<CallBudget> budget,
                                                       AnswerBudget& answers) {
  std::expected<JsonRpcRequest, RequestRefusal> req = read_json_rpc_request(value);
  // A refused request is answered even when it had no id, so a malformed notification still gets
  // an envelope.
  if (!req) co_return rpc_envelope(req.error().id, std::unexpected(std::move(req.error().error)));
  req->budget = std::move(budget);
  co_return co_await answer_within(answers, std::move(shared), std::move(*req));
}

Response no_answer() { return Response{http::status::no_content, {}, {}}; }

// Each request of a batch answered in turn, the answers in request order in one array;
// notifications are left out, and a batch of notifications alone has no answer. The array is
// sent as pieces of the answers' own texts: joined, they would be copied whole on this thread.
asio::awaitable<Response> answer_batch(State shared, const json::Array& requests,
                                       const std::shared_ptr<CallBudget>& budget) {
  // An empty or oversized batch is answered with one error object, not an array, and no request in
  // it is run.
  if (requests.empty())
    co_return json_response(rpc_envelope(
        {}, std::unexpected(rpc_error("bad JSON-RPC request: empty batch", RPC_INVALID_REQUEST))));
  if (requests.size() > RPC_MAX_BATCH)
    co_return json_response(
        rpc_envelope({}, std::unexpected(rpc_error(
                             "batch of more than " + std::to_string(RPC_MAX_BATCH) + " requests",
                             RPC_INVALID_REQUEST))));
  // The AnswerBudget is shared by every request of the batch, passed by reference to
  // answer_within.
  AnswerBudget answers;
  auto texts = std::make_shared<std::vector<std::string>>();
  for (const json::Value& one : requests) {
    std::optional<std::string> answer = co_await answer_one(shared, one, budget, answers);
    if (answer) texts->push_back(std::move(*answer));
  }
  // A batch of notifications alone gets 204 with no body.
  if (texts->empty()) co_return no_answer();
  // Views are taken only after every push_back, so no reallocation moves the strings under them,
  // and the response keeps `texts` alive. Two answers A and B give "[", A, ",", B, "]".
  std::vector<std::string_view> parts;
  parts.reserve(2 * texts->size());
  for (const std::string& text : *texts) {
    if (!parts.empty()) parts.emplace_back(",");
    parts.emplace_back(text);
  }
  parts.emplace_back("]");
  co_return pieces_json_response(std::move(texts), std::move(parts), "[");
}

}  // namespace

asio::awaitable<Response> post_json_rpc(State shared, Request request) {
  auto budget = std::make_shared<CallBudget>();
  budget->connection = request.connection;
  budget->client = request.client;
  budget->client_gone = std::move(request.client_gone);
  // A parse failure is a 200 answer with RPC_PARSE_ERROR and a null id, since no request could be
  // read.
  json::Result<json::Value> doc = json::parse(request.body, json::Source::text);
  if (!doc)
    co_return json_response(rpc_envelope(
        {}, std::unexpected(rpc_error("bad JSON-RPC request: " + doc.error(), RPC_PARSE_ERROR))));
  if (const json::Array* batch = doc->as_array())
    co_return co_await answer_batch(std::move(shared), *batch, budget);
  AnswerBudget answers;
  std::optional<std::string> out =
      co_await answer_one(std::move(shared), *doc, std::move(budget), answers);
  // A single notification gets 204.
  if (!out) co_return no_answer();
  co_return json_response(std::move(*out));
}

void add_rpc_routes(Router& router, const Parts& parts) {
  // One RpcParts, with one fresh LogIndex, is built per route table and shared by every request
  // through `with`.
  auto uses = std::make_shared<const RpcParts>(parts.published, parts.calls, parts.actions,
                                               std::make_shared<rpc::LogIndex>());
  // The route is watched for the client's close, so the request's client_gone reaches the budget.
  // It is then opened to any origin, which also adds the OPTIONS preflight for "/".
  router.post("/", with(std::move(uses), post_json_rpc), ClientGone::watched);
  router.open_to_all_origins("/", http::verb::post);
}

}  // namespace api
