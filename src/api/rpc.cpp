#include "api/rpc.h"

#include <algorithm>
#include <array>
#include <utility>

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
