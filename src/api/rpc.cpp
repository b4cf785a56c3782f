#include "api/rpc.h"

#include <algorithm>
#include <array>
#include <utility>

#include "api/submit.h"
#include "evm/decode.h"
#include "evm/execute.h"
#include "network/shared_state.h"
#include "platform/hex/hex.h"

namespace api {

namespace asio = boost::asio;
using State = std::shared_ptr<network::SharedState>;

namespace {

constexpr std::array<std::string_view, 3> kRequestFields = {"id", "method", "params"};
// `id` and `params` may be absent, or left off the end of the array form.
constexpr uint64_t kRequestOptional = 0b101;

std::string_view strip_0x(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  return text;
}

}  // namespace

json::Result<JsonRpcRequest> read_json_rpc_request(std::string_view body) {
  JsonRpcRequest req;
  const json::RecordShape shape{"struct JsonRpcRequest", "struct JsonRpcRequest with 3 elements",
                                kRequestFields, kRequestOptional};
  auto field = [&req](json::Reader& r, size_t i) -> json::Status {
    if (i == 0) return json::read_into(json::read_value(r), req.id);
    if (i == 1) return json::read_into(r.read_string(), req.method);
    if (r.peek() != '[') return std::unexpected(r.invalid_type_of_next("a sequence"));
    json::Result<json::Value> v = json::read_value(r);
    if (!v) return std::unexpected(std::move(v.error()));
    req.params = std::move(*v->as_array());
    return {};
  };
  json::Status read = json::read_document(body, json::Source::text, [&](json::Reader& r) {
    json::Result<uint64_t> present = json::read_record(r, shape, field);
    if (!present) return json::Status(std::unexpected(std::move(present.error())));
    return json::Status();
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return req;
}

std::string rpc_ok(const json::Value& id, const json::Value& result) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.value(id);
  w.key("jsonrpc");
  w.string("2.0");
  w.key("result");
  w.value(result);
  w.end_object();
  return out;
}

std::string rpc_err(const json::Value& id, std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.i64(RPC_ERROR_CODE);
  w.key("message");
  w.string(message);
  w.end_object();
  w.key("id");
  w.value(id);
  w.key("jsonrpc");
  w.string("2.0");
  w.end_object();
  return out;
}

std::string rpc_text_param(const json::Array& params, size_t i) {
  if (i >= params.size()) return {};
  const std::string* s = params[i].as_string();
  return s != nullptr ? *s : std::string();
}

evm::u128 rpc_hex_quantity(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view rest = strip_0x(*text);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return 0;
  evm::u128 v = 0;
  for (const char c : rest) {
    const int d = hex::digit_value(c);
    if (d < 0 || (v >> 124) != 0) return 0;
    v = v << 4 | static_cast<evm::u128>(d);
  }
  return v;
}

std::vector<uint8_t> rpc_hex_bytes(std::optional<std::string_view> text) {
  if (!text) return {};
  auto bytes = hex::decode(strip_0x(*text));
  if (!bytes) return {};
  return std::move(*bytes);
}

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

std::string rpc_slot_key(std::string_view slot) {
  std::string_view rest = strip_0x(slot);
  while (rest.starts_with('0')) rest.remove_prefix(1);
  if (rest.empty()) return "0x0";
  std::string key = "0x";
  for (const char c : rest) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return key;
}

std::string rpc_block_hash(uint64_t index) {
  std::string digits = rpc_quantity(index).substr(2);
  return "0x" + std::string(64 - digits.size(), '0') + digits;
}

std::string rpc_slot_word(std::string_view value) {
  std::string_view digits = strip_0x(value);
  std::string out = "0x";
  if (digits.size() < 64) out.append(64 - digits.size(), '0');
  out += digits;
  return out;
}

namespace {

using Method = asio::awaitable<std::string> (*)(State, JsonRpcRequest);

// --- constants: no lock, no parameters ---

asio::awaitable<std::string> chain_id(State, JsonRpcRequest req) {
  co_return rpc_ok(req.id, json::Value(rpc_quantity(evm::CHAIN_ID)));
}
asio::awaitable<std::string> net_version(State, JsonRpcRequest req) {
  co_return rpc_ok(req.id, json::Value(std::to_string(evm::CHAIN_ID)));
}
asio::awaitable<std::string> client_version(State, JsonRpcRequest req) {
  co_return rpc_ok(req.id, json::Value(RPC_CLIENT_VERSION));
}
asio::awaitable<std::string> syncing(State, JsonRpcRequest req) {
  co_return rpc_ok(req.id, json::Value(false));
}
asio::awaitable<std::string> listening(State, JsonRpcRequest req) {
  co_return rpc_ok(req.id, json::Value(true));
}
asio::awaitable<std::string> gas_price(State, JsonRpcRequest req) {
  co_return rpc_ok(req.id, json::Value(rpc_quantity(evm::GAS_PRICE_WEI)));
}

// --- the chain's tip and its EVM accounts ---

asio::awaitable<std::string> block_number(State shared, JsonRpcRequest req) {
  network::Locked<blockchain::Blockchain>::Access c = co_await shared->chain.lock();
  const uint64_t tip = c->blocks.back().index;
  c.unlock();
  co_return rpc_ok(req.id, json::Value(rpc_quantity(tip)));
}

// The EVM side as it stands; its maps are shared with the live state, so the lock is held
// only for a reference-count copy.
asio::awaitable<evm::EvmState> evm_copy(State shared) {
  network::Locked<blockchain::Blockchain>::Access c = co_await shared->chain.lock();
  evm::EvmState copy = c->state.evm;
  c.unlock();
  co_return copy;
}

enum class AccountRead { balance, nonce, code, storage };

std::string account_answer(const JsonRpcRequest& req, const evm::Address& address,
                           const evm::EvmState& evm, AccountRead what) {
  const evm::EvmAccountData* account = evm.accounts.find(evm::EvmState::addr_key(address));
  switch (what) {
    case AccountRead::balance:
      return rpc_ok(req.id, json::Value(rpc_quantity(evm.balance_of(address))));
    case AccountRead::nonce:
      return rpc_ok(req.id, json::Value(rpc_quantity(evm.nonce_of(address))));
    case AccountRead::code:
      return rpc_ok(req.id, json::Value(account ? rpc_bytes(account->code) : std::string("0x")));
    case AccountRead::storage: {
      const std::string* value = nullptr;
      if (account != nullptr)
        value = account->storage.find(rpc_slot_key(rpc_text_param(req.params, 1)));
      return rpc_ok(req.id, json::Value(rpc_slot_word(value ? *value : std::string_view("0x0"))));
    }
  }
  return rpc_err(req.id, "internal error");
}

asio::awaitable<std::string> account_method(State shared, JsonRpcRequest req, AccountRead what) {
  const std::optional<evm::Address> address = evm::parse_address(rpc_text_param(req.params, 0));
  if (!address) co_return rpc_err(req.id, "invalid address");
  evm::EvmState evm = co_await evm_copy(std::move(shared));
  co_return account_answer(req, *address, evm, what);
}

asio::awaitable<std::string> get_balance(State s, JsonRpcRequest req) {
  std::string out = co_await account_method(std::move(s), std::move(req), AccountRead::balance);
  co_return out;
}
asio::awaitable<std::string> get_transaction_count(State s, JsonRpcRequest req) {
  std::string out = co_await account_method(std::move(s), std::move(req), AccountRead::nonce);
  co_return out;
}
asio::awaitable<std::string> get_code(State s, JsonRpcRequest req) {
  std::string out = co_await account_method(std::move(s), std::move(req), AccountRead::code);
  co_return out;
}
asio::awaitable<std::string> get_storage_at(State s, JsonRpcRequest req) {
  std::string out = co_await account_method(std::move(s), std::move(req), AccountRead::storage);
  co_return out;
}

// --- read-only calls ---

// What a call or estimate runs on: the EVM side and the tip's timestamp.
struct CallBase {
  evm::EvmState evm;
  uint64_t timestamp = 0;
};

asio::awaitable<CallBase> call_base(State shared) {
  network::Locked<blockchain::Blockchain>::Access c = co_await shared->chain.lock();
  CallBase base;
  base.evm = c->state.evm;
  base.timestamp = c->blocks.back().timestamp;
  c.unlock();
  co_return base;
}

struct CallObject {
  evm::Address from{};
  std::optional<evm::Address> to;
  evm::u128 value = 0;
  std::vector<uint8_t> data;
};

// Only text values of a call object are read; anything else counts as absent.
CallObject read_call_object(const json::Array& params) {
  CallObject call;
  const json::Object* o = params.empty() ? nullptr : params[0].as_object();
  if (o == nullptr) return call;
  auto text = [o](std::string_view key) -> std::optional<std::string_view> {
    const auto it = o->find(key);
    if (it == o->end() || it->second.as_string() == nullptr) return std::nullopt;
    return *it->second.as_string();
  };
  if (auto from = text("from")) call.from = evm::parse_address(*from).value_or(evm::Address{});
  if (auto to = text("to")) call.to = evm::parse_address(*to);
  call.value = rpc_hex_quantity(text("value"));
  call.data = rpc_hex_bytes(text("data"));
  return call;
}

std::expected<evm::ExecutionResult, std::string> run_call(const JsonRpcRequest& req,
                                                          const CallBase& base) {
  const CallObject call = read_call_object(req.params);
  return evm::dry_run(base.evm, call.from, call.to, call.value, call.data, base.timestamp);
}

std::string call_answer(const JsonRpcRequest& req, const CallBase& base) {
  const auto outcome = run_call(req, base);
  if (!outcome) return rpc_err(req.id, outcome.error());
  if (const auto* ok = std::get_if<evm_engine::Success>(&*outcome))
    return rpc_ok(req.id, json::Value(rpc_bytes(ok->output)));
  if (const auto* rev = std::get_if<evm_engine::Revert>(&*outcome))
    return rpc_err(req.id, "execution reverted: " + rpc_bytes(rev->data));
  return rpc_err(req.id, "execution halted: " +
                             evm_engine::to_string(std::get<evm_engine::Halt>(*outcome).reason));
}

uint64_t gas_used_of(const evm::ExecutionResult& r) {
  return std::visit([](const auto& o) { return o.gas_used; }, r);
}

std::string estimate_answer(const JsonRpcRequest& req, const CallBase& base) {
  const auto outcome = run_call(req, base);
  if (!outcome) return rpc_err(req.id, outcome.error());
  const double estimate = static_cast<double>(gas_used_of(*outcome)) * ESTIMATE_GAS_FACTOR;
  const uint64_t gas =
      estimate >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(estimate);
  return rpc_ok(req.id, json::Value(rpc_quantity(gas)));
}

asio::awaitable<std::string> eth_call(State shared, JsonRpcRequest req) {
  CallBase base = co_await call_base(std::move(shared));
  co_return call_answer(req, base);
}

asio::awaitable<std::string> estimate_gas(State shared, JsonRpcRequest req) {
  CallBase base = co_await call_base(std::move(shared));
  co_return estimate_answer(req, base);
}

// --- raw transactions ---

// The transaction's hash, or the error envelope that refuses it before anything is queued.
std::expected<std::string, std::string> check_raw(const JsonRpcRequest& req, std::string_view raw) {
  auto bytes = hex::decode(strip_0x(raw));
  if (!bytes) return std::unexpected(rpc_err(req.id, "bad hex: " + bytes.error()));
  auto tx = evm::decode_and_recover(*bytes);
  if (!tx) return std::unexpected(rpc_err(req.id, tx.error()));
  return rpc_bytes(tx->hash);
}

// The submission's reply read back: the hash when it succeeded, else its error text.
std::string raw_answer(const JsonRpcRequest& req, const std::string& hash, std::string_view reply) {
  const json::Result<json::Value> v = json::parse(reply, json::Source::text);
  const json::Object* o = v ? v->as_object() : nullptr;
  if (o != nullptr) {
    const auto success = o->find("success");
    if (success != o->end() && success->second == json::Value(true))
      return rpc_ok(req.id, json::Value(hash));
    const auto error = o->find("error");
    if (error != o->end() && error->second.as_string() != nullptr)
      return rpc_err(req.id, *error->second.as_string());
  }
  return rpc_err(req.id, "transaction rejected");
}

asio::awaitable<std::string> send_raw_transaction(State shared, JsonRpcRequest req) {
  std::string raw = rpc_text_param(req.params, 0);
  std::expected<std::string, std::string> hash = check_raw(req, raw);
  if (!hash) co_return std::move(hash.error());
  action::Action action = action::EvmTransaction{std::move(raw)};
  std::string reply = co_await submit(std::move(shared), std::move(action));
  co_return raw_answer(req, *hash, reply);
}

// --- receipts, transactions, logs ---

json::Array log_objects(const evm::EvmReceipt& receipt, std::string_view tx_hash,
                        const std::optional<std::string>& address_filter) {
  json::Array out;
  for (size_t i = 0; i < receipt.logs.size(); ++i) {
    const evm::EvmLog& log = receipt.logs[i];
    if (address_filter) {
      std::string lower = log.address;
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (lower != *address_filter) continue;
    }
    json::Array topics(log.topics.begin(), log.topics.end());
    // blockHash and transactionIndex as in the receipt: Ethereum libraries refuse logs without.
    out.push_back(json::Object{
        {"address", log.address},
        {"blockHash", rpc_block_hash(receipt.block_index)},
        {"blockNumber", rpc_quantity(receipt.block_index)},
        {"data", log.data},
        {"logIndex", rpc_quantity(i)},
        {"removed", false},
        {"topics", std::move(topics)},
        {"transactionHash", std::string(tx_hash)},
        {"transactionIndex", "0x0"},
    });
  }
  return out;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value receipt_object(const evm::EvmReceipt& r, const std::string& hash) {
  return json::Object{
      {"blockHash", rpc_block_hash(r.block_index)},
      {"blockNumber", rpc_quantity(r.block_index)},
      {"contractAddress", text_or_null(r.contract_address)},
      {"cumulativeGasUsed", rpc_quantity(r.gas_used)},
      {"from", r.from},
      {"gasUsed", rpc_quantity(r.gas_used)},
      {"logs", log_objects(r, hash, std::nullopt)},
      {"logsBloom", "0x" + std::string(512, '0')},
      {"status", r.success ? "0x1" : "0x0"},
      {"to", text_or_null(r.to)},
      {"transactionHash", hash},
      {"transactionIndex", "0x0"},
  };
}

// Built from the receipt alone: the node keeps no transaction bodies.
json::Value transaction_object(const evm::EvmReceipt& r, const std::string& hash) {
  return json::Object{
      {"blockHash", rpc_block_hash(r.block_index)},
      {"blockNumber", rpc_quantity(r.block_index)},
      {"from", r.from},
      {"gas", "0x5208"},
      {"gasPrice", rpc_quantity(evm::GAS_PRICE_WEI)},
      {"hash", hash},
      {"input", "0x"},
      {"nonce", "0x0"},
      {"r", "0x0"},
      {"s", "0x0"},
      {"to", text_or_null(r.to)},
      {"transactionIndex", "0x0"},
      {"v", "0x0"},
      {"value", "0x0"},
  };
}

enum class ReceiptRead { receipt, transaction };

std::string receipt_answer(const JsonRpcRequest& req, const evm::EvmState& evm, ReceiptRead what) {
  // Keys are "0x" and lowercase digits; any other spelling of a hash finds nothing.
  const std::string hash = rpc_text_param(req.params, 0);
  const std::optional<evm::EvmReceipt> r = evm.receipts.find(hash);
  if (!r) return rpc_ok(req.id, json::Value());
  return rpc_ok(req.id, what == ReceiptRead::receipt ? receipt_object(*r, hash)
                                                     : transaction_object(*r, hash));
}

asio::awaitable<std::string> get_receipt(State shared, JsonRpcRequest req) {
  evm::EvmState evm = co_await evm_copy(std::move(shared));
  co_return receipt_answer(req, evm, ReceiptRead::receipt);
}

asio::awaitable<std::string> get_transaction(State shared, JsonRpcRequest req) {
  evm::EvmState evm = co_await evm_copy(std::move(shared));
  co_return receipt_answer(req, evm, ReceiptRead::transaction);
}

std::string logs_answer(const JsonRpcRequest& req, const evm::EvmState& evm) {
  std::optional<std::string> filter;
  const json::Object* o = req.params.empty() ? nullptr : req.params[0].as_object();
  if (o != nullptr) {
    const auto it = o->find("address");
    if (it != o->end() && it->second.as_string() != nullptr) {
      filter = *it->second.as_string();
      for (char& c : *filter)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  json::Array all;
  evm.receipts.for_each([&](std::string_view key, const evm::EvmReceipt& receipt) {
    json::Array some = log_objects(receipt, key, filter);
    for (json::Value& v : some) all.push_back(std::move(v));
  });
  return rpc_ok(req.id, json::Value(std::move(all)));
}

asio::awaitable<std::string> get_logs(State shared, JsonRpcRequest req) {
  evm::EvmState evm = co_await evm_copy(std::move(shared));
  co_return logs_answer(req, evm);
}

// --- the tip as a block ---

json::Value block_object(const block::Block& tip) {
  return json::Object{
      {"gasLimit", rpc_quantity(evm::BLOCK_GAS_LIMIT)},
      {"gasUsed", "0x0"},
      {"hash", rpc_block_hash(tip.index)},
      {"miner", "0x" + std::string(40, '0')},
      {"number", rpc_quantity(tip.index)},
      {"parentHash", rpc_block_hash(tip.index == 0 ? 0 : tip.index - 1)},
      {"timestamp", rpc_quantity(tip.timestamp)},
      {"transactions", json::Array{}},
      {"uncles", json::Array{}},
  };
}

// Block numbers, hashes and tags are not read: every block query answers the tip.
asio::awaitable<std::string> get_block(State shared, JsonRpcRequest req) {
  network::Locked<blockchain::Blockchain>::Access c = co_await shared->chain.lock();
  std::string out = rpc_ok(req.id, block_object(c->blocks.back()));
  c.unlock();
  co_return out;
}

struct MethodEntry {
  std::string_view name;
  Method run;
};

constexpr std::array kMethods = {
    MethodEntry{"eth_chainId", chain_id},
    MethodEntry{"net_version", net_version},
    MethodEntry{"web3_clientVersion", client_version},
    MethodEntry{"eth_syncing", syncing},
    MethodEntry{"net_listening", listening},
    MethodEntry{"eth_gasPrice", gas_price},
    MethodEntry{"eth_blockNumber", block_number},
    MethodEntry{"eth_getBalance", get_balance},
    MethodEntry{"eth_getTransactionCount", get_transaction_count},
    MethodEntry{"eth_getCode", get_code},
    MethodEntry{"eth_getStorageAt", get_storage_at},
    MethodEntry{"eth_call", eth_call},
    MethodEntry{"eth_estimateGas", estimate_gas},
    MethodEntry{"eth_sendRawTransaction", send_raw_transaction},
    MethodEntry{"eth_getTransactionReceipt", get_receipt},
    MethodEntry{"eth_getTransactionByHash", get_transaction},
    MethodEntry{"eth_getLogs", get_logs},
    MethodEntry{"eth_getBlockByNumber", get_block},
    MethodEntry{"eth_getBlockByHash", get_block},
};

Method find_method(std::string_view name) {
  for (const MethodEntry& m : kMethods)
    if (m.name == name) return m.run;
  return nullptr;
}

}  // namespace

asio::awaitable<std::string> handle_json_rpc(State shared, JsonRpcRequest request) {
  const Method run = find_method(request.method);
  if (run == nullptr) co_return rpc_err(request.id, "method not supported: " + request.method);
  std::string out = co_await run(std::move(shared), std::move(request));
  co_return out;
}

asio::awaitable<Response> post_json_rpc(State shared, Request request) {
  json::Result<JsonRpcRequest> req = read_json_rpc_request(request.body);
  if (!req) co_return json_response(rpc_err(json::Value(), "bad JSON-RPC request: " + req.error()));
  std::string out = co_await handle_json_rpc(std::move(shared), std::move(*req));
  co_return json_response(std::move(out));
}

void add_rpc_routes(Router& router) { router.post("/", post_json_rpc); }

}  // namespace api
