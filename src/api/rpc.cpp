#include "api/rpc.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "api/rpc_answers.h"
#include "api/rpc_evm.h"
#include "api/submit.h"
#include "block/block.h"
#include "evm/decode.h"
#include "evm/execute.h"
#include "platform/hash/hash.h"
#include "platform/hex/hex.h"
#include "platform/mpt/mpt.h"
#include "platform/rlp/rlp.h"

namespace api {

namespace asio = boost::asio;
using State = std::shared_ptr<const RpcParts>;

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

namespace {

std::string error_envelope(const json::Value& id, int64_t code, std::string_view message,
                           const json::Value* data) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.i64(code);
  if (data != nullptr) {
    w.key("data");
    w.value(*data);
  }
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

}  // namespace

std::string rpc_err(const json::Value& id, std::string_view message) {
  return error_envelope(id, RPC_ERROR_CODE, message, nullptr);
}

std::string rpc_err_code(const json::Value& id, int64_t code, std::string_view message) {
  return error_envelope(id, code, message, nullptr);
}

std::string rpc_revert(const json::Value& id, std::string_view message,
                       std::span<const uint8_t> data) {
  const json::Value hex(rpc_bytes(data));
  return error_envelope(id, RPC_REVERT_CODE, message, &hex);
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

// The chain as of the last accepted block, from the published view: read without the chain
// lock, in the shape of a locked access so that methods read it as they would the chain.
struct ChainRead {
  std::shared_ptr<const blockchain::ChainView> view;
  const blockchain::ChainView* operator->() const { return view.get(); }
  void unlock() const {}  // nothing is held
};

ChainRead read_chain(const State& shared) { return {shared->view()}; }

asio::awaitable<std::string> block_number(State shared, JsonRpcRequest req) {
  const uint64_t tip = shared->view()->tip_index;
  co_return rpc_ok(req.id, json::Value(rpc_quantity(tip)));
}

// The EVM side after the last accepted block, from the published view: no lock is taken, and
// its maps are shared, so the copy costs a few reference counts.
asio::awaitable<evm::EvmState> evm_copy(State shared) { co_return shared->view()->state.evm; }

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

// The method of one account read.
template <AccountRead What>
asio::awaitable<std::string> read_account(State s, JsonRpcRequest req) {
  std::string out = co_await account_method(std::move(s), std::move(req), What);
  co_return out;
}

// --- read-only calls ---

// What a call or estimate runs on: the EVM side and the tip's timestamp.
struct CallBase {
  evm::EvmState evm;
  uint64_t timestamp = 0;
};

asio::awaitable<CallBase> call_base(State shared) {
  const std::shared_ptr<const blockchain::ChainView> view = shared->view();
  co_return CallBase{view->state.evm, view->tip().timestamp};
}

constexpr std::string_view kDataAndInputDiffer = R"(both "data" and "input" are set and not equal)";

struct CallObject {
  evm::Address from{};
  std::optional<evm::Address> to;
  evm::u128 value = 0;
  std::vector<uint8_t> data;
};

// Only text values of a call object are read; anything else counts as absent. The call data
// is `data`, or `input` when `data` is absent, as Ethereum nodes read it.
std::expected<CallObject, std::string> read_call_object(const json::Array& params) {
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
  const std::optional<std::string_view> data = text("data"), input = text("input");
  if (data && input && rpc_hex_bytes(data) != rpc_hex_bytes(input))
    return std::unexpected(std::string(kDataAndInputDiffer));
  call.data = rpc_hex_bytes(data ? data : input);
  return call;
}

using Clock = async::WorkPool::Clock;

// A dry run on the I/O thread gives up after this long and runs again on the call pool: short
// calls pay no hand-off between threads, and a long one holds up other requests no longer.
constexpr auto kCallHereFor = std::chrono::milliseconds(1);

using RunOutcome = std::expected<evm::ExecutionResult, std::string>;

bool client_gone(const JsonRpcRequest& req) {
  return req.budget && req.budget->client_gone &&
         req.budget->client_gone->load(std::memory_order_relaxed);
}

// Nothing when the run gave up at `give_up_at`. A run whose client has gone stops at the
// engine's next interrupt check; its answer goes nowhere. Every run takes its gas from the
// request's budget.
std::optional<RunOutcome> run_call(const JsonRpcRequest& req, const CallObject& call,
                                   const CallBase& base, Clock::time_point give_up_at,
                                   uint64_t gas_limit = evm::BLOCK_GAS_LIMIT) {
  const bool may_time_out = give_up_at != Clock::time_point::max();
  std::function<bool()> give_up;
  if (may_time_out || req.budget)
    give_up = [&req, give_up_at] { return Clock::now() >= give_up_at || client_gone(req); };
  auto run = evm::dry_run_unless(base.evm, call.from, call.to, call.value, call.data,
                                 base.timestamp, std::move(give_up), gas_limit);
  if (!run && client_gone(req)) return RunOutcome(std::unexpected(std::string("client gone")));
  if (run && *run && req.budget)
    req.budget->gas_left.fetch_sub(
        static_cast<int64_t>(std::visit([](const auto& o) { return o.gas_used; }, **run)),
        std::memory_order_relaxed);
  return run;
}

// A call object that cannot be read answers its text as the run's error.
std::optional<RunOutcome> run_call(const JsonRpcRequest& req, const CallBase& base,
                                   Clock::time_point give_up_at) {
  const std::expected<CallObject, std::string> call = read_call_object(req.params);
  if (!call) return RunOutcome(std::unexpected(call.error()));
  return run_call(req, *call, base, give_up_at);
}

// The error envelope of a call that did not succeed at the block's gas limit.
std::string failed_call_answer(const JsonRpcRequest& req, const RunOutcome& outcome) {
  if (!outcome) return rpc_err(req.id, outcome.error());
  if (const auto* rev = std::get_if<evm_engine::Revert>(&*outcome))
    return rpc_revert(req.id, revert_message(rev->data), rev->data);
  return rpc_err(req.id, "execution halted: " +
                             evm_engine::to_string(std::get<evm_engine::Halt>(*outcome).reason));
}

std::optional<std::string> call_answer(const JsonRpcRequest& req, const CallBase& base,
                                       Clock::time_point give_up_at) {
  const auto run = run_call(req, base, give_up_at);
  if (!run) return std::nullopt;
  const auto& outcome = *run;
  const auto* ok = outcome ? std::get_if<evm_engine::Success>(&*outcome) : nullptr;
  if (ok != nullptr) return rpc_ok(req.id, json::Value(rpc_bytes(ok->output)));
  return failed_call_answer(req, outcome);
}

// The gas of a plain transfer, below which no transaction runs.
constexpr uint64_t kTransactionGas = 21'000;

// The least gas limit at which the call succeeds, or nothing when a run gave up. The gas used
// after refunds is not always enough: refunds come back only at the end, SSTORE wants more
// than the stipend left, and a call forwards only 63/64 of what remains. So 1.2 times the gas
// used is answered when a run with it succeeds, and else the least limit that succeeds, found
// by halving between a limit that fails and the block's limit. Where 1.2 times is past the
// block's limit, the gas used grew with the gas given (a call that burns what it is
// forwarded), so the search starts from a plain transfer's gas instead.
std::optional<uint64_t> least_gas(const JsonRpcRequest& req, const CallObject& call,
                                  const CallBase& base, Clock::time_point give_up_at,
                                  const evm_engine::Success& full) {
  auto succeeds = [&](uint64_t gas) -> std::optional<bool> {
    const std::optional<RunOutcome> run = run_call(req, call, base, give_up_at, gas);
    if (!run || client_gone(req)) return std::nullopt;
    return *run && std::holds_alternative<evm_engine::Success>(**run);
  };
  const double scaled = static_cast<double>(full.gas_used) * ESTIMATE_GAS_FACTOR;
  // `lo` fails, `hi` succeeds.
  uint64_t lo = kTransactionGas - 1, hi = evm::BLOCK_GAS_LIMIT;
  if (scaled < static_cast<double>(evm::BLOCK_GAS_LIMIT)) {
    const uint64_t first = static_cast<uint64_t>(scaled);
    const std::optional<bool> first_ok = succeeds(first);
    if (!first_ok) return std::nullopt;
    if (*first_ok) return first;
    lo = first;
  }
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const std::optional<bool> ok = succeeds(mid);
    if (!ok) return std::nullopt;
    (*ok ? hi : lo) = mid;
  }
  return hi;
}

std::optional<std::string> estimate_answer(const JsonRpcRequest& req, const CallBase& base,
                                           Clock::time_point give_up_at) {
  const std::expected<CallObject, std::string> call = read_call_object(req.params);
  if (!call) return rpc_err(req.id, call.error());
  const std::optional<RunOutcome> run = run_call(req, *call, base, give_up_at);
  if (!run) return std::nullopt;
  const auto* full = *run ? std::get_if<evm_engine::Success>(&**run) : nullptr;
  if (full == nullptr) return failed_call_answer(req, *run);
  const std::optional<uint64_t> gas = least_gas(req, *call, base, give_up_at, *full);
  if (!gas) return std::nullopt;
  return rpc_ok(req.id, json::Value(rpc_quantity(*gas)));
}

// A dry run holds a place in the call pool, so that a full pool refuses it at once; it runs
// here first and moves to the pool's threads only when it turns out long.
asio::awaitable<std::string> on_call_pool(
    State shared, const JsonRpcRequest& req,
    std::optional<std::string> (*answer)(const JsonRpcRequest&, const CallBase&,
                                         Clock::time_point)) {
  if (req.budget && req.budget->gas_left.load(std::memory_order_relaxed) <= 0)
    co_return rpc_err_code(req.id, RPC_BUSY_CODE, RPC_GAS_BUDGET_MESSAGE);
  CallBase base = co_await call_base(shared);
  std::optional<std::string> out = co_await shared->calls->run_here_first(
      [&req, &base, answer](Clock::time_point give_up_at) { return answer(req, base, give_up_at); },
      kCallHereFor,
      req.budget ? async::WorkPool::Owner(req.budget->connection, req.budget->client)
                 : async::WorkPool::Owner());
  if (!out) co_return rpc_err_code(req.id, RPC_BUSY_CODE, RPC_BUSY_MESSAGE);
  co_return std::move(*out);
}

asio::awaitable<std::string> eth_call(State shared, JsonRpcRequest req) {
  std::string out = co_await on_call_pool(std::move(shared), req, call_answer);
  co_return out;
}

asio::awaitable<std::string> estimate_gas(State shared, JsonRpcRequest req) {
  std::string out = co_await on_call_pool(std::move(shared), req, estimate_answer);
  co_return out;
}

// --- raw transactions ---

// Added to the refusal of what only fee-market transactions need.
constexpr std::string_view kLegacyOnly =
    "; only legacy transactions are accepted (with cast and forge, pass --legacy)";

// The transaction's hash, or the error envelope that refuses it before anything is queued.
std::expected<std::string, std::string> check_raw(const JsonRpcRequest& req, std::string_view raw) {
  auto bytes = hex::decode(strip_0x(raw));
  if (!bytes) return std::unexpected(rpc_err(req.id, "bad hex: " + bytes.error()));
  auto tx = evm::decode_and_recover(*bytes);
  // A first byte below 0x80 is a typed envelope (EIP-2718), which the decoder cannot read.
  const bool typed = !bytes->empty() && (*bytes)[0] < 0x80;
  if (!tx)
    return std::unexpected(
        rpc_err(req.id, typed ? tx.error() + std::string(kLegacyOnly) : tx.error()));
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
  std::string reply = co_await submit(shared->actions, std::move(action));
  co_return raw_answer(req, *hash, reply);
}

// --- where a transaction sits in the chain ---

// The receipt key of a raw transaction text as a block carries it: the Keccak of its bytes.
std::optional<std::string> raw_tx_hash(std::string_view raw) {
  auto bytes = hex::decode(strip_0x(raw));
  if (!bytes) return std::nullopt;
  return rpc_bytes(hash::keccak256(*bytes));
}

// The raw texts of a block's EVM transactions, in block order.
std::vector<std::string> evm_raw_txs(const block::Block& b) {
  std::vector<std::string> out;
  for (const action::ActionEnvelope& e : b.actions)
    if (const auto* tx = std::get_if<action::EvmTransaction>(&e.action)) out.push_back(tx->raw_tx);
  return out;
}

// A transaction found in its block: its raw text and its position among the block's EVM
// transactions.
struct Placed {
  std::string raw;
  uint64_t index = 0;
};

std::optional<Placed> place_in(const std::vector<std::string>& raws, std::string_view hash) {
  for (size_t i = 0; i < raws.size(); ++i)
    if (raw_tx_hash(raws[i]) == hash) return Placed{raws[i], i};
  return std::nullopt;
}

// The receipt under a hash, where its block holds it, and the gas its block's EVM
// transactions used up to and including it.
struct Found {
  evm::EvmReceipt receipt;
  std::optional<Placed> placed;
  uint64_t cumulative_gas = 0;
};

// The receipts of a block's EVM transactions, in block order, each with its hash.
std::vector<std::pair<std::string, evm::EvmReceipt>> block_receipts(
    const std::vector<std::string>& raws, const evm::EvmState& evm, uint64_t block_index) {
  std::vector<std::pair<std::string, evm::EvmReceipt>> out;
  for (const std::string& raw : raws) {
    std::optional<std::string> hash = raw_tx_hash(raw);
    if (!hash) continue;
    std::optional<evm::EvmReceipt> r = evm.receipts.find(*hash);
    if (r && r->block_index == block_index) out.emplace_back(std::move(*hash), std::move(*r));
  }
  return out;
}

asio::awaitable<std::optional<Found>> find_transaction(State shared, std::string hash) {
  const ChainRead c = read_chain(shared);
  // Keys are "0x" and lowercase digits; any other spelling of a hash finds nothing.
  std::optional<evm::EvmReceipt> r = c->state.evm.receipts.find(hash);
  std::vector<std::string> raws;
  if (r && r->block_index < c->blocks.size()) raws = evm_raw_txs(c->blocks[r->block_index]);
  const evm::EvmState evm = c->state.evm;
  c.unlock();
  if (!r) co_return std::nullopt;
  std::optional<Placed> placed = place_in(raws, hash);
  uint64_t cumulative = r->gas_used;
  if (placed) {
    raws.resize(placed->index);  // the transactions before it
    for (const auto& [h, before] : block_receipts(raws, evm, r->block_index))
      cumulative += before.gas_used;
  }
  co_return Found{std::move(*r), std::move(placed), cumulative};
}

// --- receipts, transactions, logs ---

json::Value log_object(const evm::EvmLog& log, uint64_t block_index, size_t log_index,
                       std::string_view tx_hash, uint64_t tx_index) {
  json::Array topics(log.topics.begin(), log.topics.end());
  // blockHash and transactionIndex as in the receipt: Ethereum libraries refuse logs without.
  return json::Object{
      {"address", log.address},
      {"blockHash", rpc_block_hash(block_index)},
      {"blockNumber", rpc_quantity(block_index)},
      {"data", log.data},
      {"logIndex", rpc_quantity(log_index)},
      {"removed", false},
      {"topics", std::move(topics)},
      {"transactionHash", std::string(tx_hash)},
      {"transactionIndex", rpc_quantity(tx_index)},
  };
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// The transaction as signed, decoded again from the raw text its block holds.
std::optional<evm::DecodedTx> decode_placed(const Placed& placed) {
  const auto raw = hex::decode(strip_0x(placed.raw));
  if (!raw) return std::nullopt;
  auto tx = evm::decode_and_recover(*raw);
  if (!tx) return std::nullopt;
  return std::move(*tx);
}

json::Value receipt_object(const Found& f, const std::string& hash) {
  const evm::EvmReceipt& r = f.receipt;
  const uint64_t index = f.placed ? f.placed->index : 0;
  json::Array logs;
  for (size_t i = 0; i < r.logs.size(); ++i)
    logs.push_back(log_object(r.logs[i], r.block_index, i, hash, index));
  Bloom bloom{};
  add_to_bloom(bloom, r.logs);
  // There is no base fee: a legacy transaction pays the gas price it was signed with.
  const std::optional<evm::DecodedTx> tx = f.placed ? decode_placed(*f.placed) : std::nullopt;
  return json::Object{
      {"blockHash", rpc_block_hash(r.block_index)},
      {"blockNumber", rpc_quantity(r.block_index)},
      {"contractAddress", text_or_null(r.contract_address)},
      {"cumulativeGasUsed", rpc_quantity(f.cumulative_gas)},
      {"effectiveGasPrice", rpc_quantity(tx ? tx->gas_price : evm::GAS_PRICE_WEI)},
      {"from", r.from},
      {"gasUsed", rpc_quantity(r.gas_used)},
      {"logs", std::move(logs)},
      {"logsBloom", bloom_text(bloom)},
      {"status", r.success ? "0x1" : "0x0"},
      {"to", text_or_null(r.to)},
      {"transactionHash", hash},
      {"transactionIndex", rpc_quantity(index)},
      {"type", "0x0"},
  };
}

// The signature's v, r and s: items 6 to 8 of the legacy transaction list.
std::array<std::string, 3> signature_of(std::span<const uint8_t> raw) {
  std::array<std::string, 3> out{"0x0", "0x0", "0x0"};
  auto list = rlp::decode(raw);
  if (!list) return out;
  auto items = rlp::list_items(*list, 9);
  if (!items) return out;
  for (size_t i = 0; i < 3; ++i) {
    auto word = rlp::as_uint_bytes((*items)[6 + i], 32);
    if (!word) continue;
    std::string digits = hex::encode(*word);
    const size_t first = digits.find_first_not_of('0');
    out[i] = "0x" + (first == std::string::npos ? "0" : digits.substr(first));
  }
  return out;
}

// The transaction as it was signed, decoded again from the block that holds it.
json::Value transaction_object(const Found& f, const std::string& hash) {
  const evm::EvmReceipt& r = f.receipt;
  json::Object o{
      {"blockHash", rpc_block_hash(r.block_index)},
      {"blockNumber", rpc_quantity(r.block_index)},
      {"from", r.from},
      {"hash", hash},
  };
  if (!f.placed) return json::Value();  // no block holds it
  const auto raw = hex::decode(strip_0x(f.placed->raw));
  if (!raw) return json::Value();
  const auto tx = evm::decode_and_recover(*raw);
  if (!tx) return json::Value();
  const auto [v, r_word, s_word] = signature_of(*raw);
  o["chainId"] = rpc_quantity(evm::CHAIN_ID);
  o["gas"] = rpc_quantity(tx->gas_limit);
  o["gasPrice"] = rpc_quantity(tx->gas_price);
  o["input"] = rpc_bytes(tx->data);
  o["nonce"] = rpc_quantity(tx->nonce);
  o["r"] = r_word;
  o["s"] = s_word;
  o["to"] = tx->to ? json::Value(evm::EvmState::addr_key(*tx->to)) : json::Value();
  o["transactionIndex"] = rpc_quantity(f.placed->index);
  o["type"] = "0x0";
  o["v"] = v;
  o["value"] = rpc_quantity(tx->value);
  return o;
}

enum class ReceiptRead { receipt, transaction };

asio::awaitable<std::string> receipt_method(State shared, JsonRpcRequest req, ReceiptRead what) {
  const std::string hash = rpc_text_param(req.params, 0);
  const std::optional<Found> f = co_await find_transaction(std::move(shared), hash);
  if (!f) co_return rpc_ok(req.id, json::Value());
  co_return rpc_ok(req.id, what == ReceiptRead::receipt ? receipt_object(*f, hash)
                                                        : transaction_object(*f, hash));
}

asio::awaitable<std::string> get_receipt(State shared, JsonRpcRequest req) {
  std::string out =
      co_await receipt_method(std::move(shared), std::move(req), ReceiptRead::receipt);
  co_return out;
}

asio::awaitable<std::string> get_transaction(State shared, JsonRpcRequest req) {
  std::string out =
      co_await receipt_method(std::move(shared), std::move(req), ReceiptRead::transaction);
  co_return out;
}

// --- block numbers, tags and hashes ---

// A block number as a quantity or a tag; nothing for any other text. Absent means `absent`.
std::optional<uint64_t> block_number_of(const json::Value* v, uint64_t tip, uint64_t absent) {
  if (v == nullptr || v->is_null()) return absent;
  const std::string* s = v->as_string();
  if (s == nullptr) return std::nullopt;
  if (*s == "latest" || *s == "pending" || *s == "safe" || *s == "finalized") return tip;
  if (*s == "earliest") return 0;
  if (!s->starts_with("0x") || s->size() == 2 || s->size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (const char c : std::string_view(*s).substr(2)) {
    const int d = hex::digit_value(c);
    if (d < 0) return std::nullopt;
    n = n << 4 | static_cast<uint64_t>(d);
  }
  return n;
}

// The index a block hash names: exactly the text rpc_block_hash makes.
std::optional<uint64_t> block_of_hash(std::string_view hash) {
  if (hash.size() != 66 || !hash.starts_with("0x")) return std::nullopt;
  const std::string_view digits = hash.substr(2);
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return 0;
  if (first < 48) return std::nullopt;
  uint64_t n = 0;
  for (const char c : digits.substr(first)) {
    const int d = hex::digit_value(c);
    if (d < 0 || (c >= 'A' && c <= 'F')) return std::nullopt;
    n = n << 4 | static_cast<uint64_t>(d);
  }
  return n;
}

// --- logs ---

inline constexpr size_t kMaxLogTransactions = 10'000;
inline constexpr size_t kMaxLogs = 10'000;

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct LogFilter {
  uint64_t from = 0, to = 0;
  std::optional<std::vector<std::string>> addresses;            // lower-cased; none: any address
  std::vector<std::optional<std::vector<std::string>>> topics;  // by position; none: any

  bool matches(const evm::EvmLog& log) const {
    if (addresses && std::find(addresses->begin(), addresses->end(), ascii_lower(log.address)) ==
                         addresses->end())
      return false;
    if (topics.size() > log.topics.size()) return false;
    for (size_t i = 0; i < topics.size(); ++i) {
      if (!topics[i]) continue;
      const std::string topic = ascii_lower(log.topics[i]);
      if (std::find(topics[i]->begin(), topics[i]->end(), topic) == topics[i]->end()) return false;
    }
    return true;
  }
};

// The filter of the first parameter against a chain whose tip is `tip`; the error text for a
// parameter that names no block, or nothing when a block hash names no block of the chain.
std::expected<std::optional<LogFilter>, std::string> read_log_filter(const json::Array& params,
                                                                     uint64_t tip) {
  LogFilter f;
  f.to = tip;
  const json::Object* o = params.empty() ? nullptr : params[0].as_object();
  if (o == nullptr) return f;
  auto member = [o](std::string_view key) -> const json::Value* {
    const auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
  };
  if (const json::Value* h = member("blockHash"); h != nullptr && !h->is_null()) {
    const std::string* text = h->as_string();
    const std::optional<uint64_t> n = text ? block_of_hash(*text) : std::nullopt;
    if (!n || *n > tip) return std::nullopt;
    f.from = f.to = *n;
  } else {
    const std::optional<uint64_t> from = block_number_of(member("fromBlock"), tip, 0);
    const std::optional<uint64_t> to = block_number_of(member("toBlock"), tip, tip);
    if (!from) return std::unexpected("invalid fromBlock");
    if (!to) return std::unexpected("invalid toBlock");
    f.from = *from;
    f.to = std::min(*to, tip);
  }
  if (const json::Value* a = member("address"); a != nullptr && !a->is_null()) {
    f.addresses.emplace();
    if (const std::string* one = a->as_string()) f.addresses->push_back(ascii_lower(*one));
    if (const json::Array* many = a->as_array())
      for (const json::Value& e : *many)
        if (const std::string* text = e.as_string()) f.addresses->push_back(ascii_lower(*text));
    if (a->as_string() == nullptr && a->as_array() == nullptr) f.addresses.reset();
  }
  if (const json::Value* t = member("topics"); t != nullptr && t->as_array() != nullptr) {
    for (const json::Value& position : *t->as_array()) {
      std::optional<std::vector<std::string>> any;
      if (const std::string* one = position.as_string()) {
        any.emplace(1, ascii_lower(*one));
      } else if (const json::Array* alternatives = position.as_array()) {
        any.emplace();
        for (const json::Value& e : *alternatives) {
          if (e.is_null()) {  // a null among the alternatives matches anything
            any.reset();
            break;
          }
          if (const std::string* text = e.as_string()) any->push_back(ascii_lower(*text));
        }
        if (any && any->empty()) any.reset();
      }
      f.topics.push_back(std::move(any));
    }
  }
  return f;
}

// One EVM transaction of the range: where it sits and its raw text.
struct RangeTx {
  uint64_t block = 0, index = 0;
  std::string raw;
};

std::string too_many(std::string_view what, size_t limit) {
  return "log query covers more than " + std::to_string(limit) + " " + std::string(what) +
         "; ask for a narrower block range";
}

asio::awaitable<std::string> get_logs(State shared, JsonRpcRequest req) {
  // Only the blocks of the range are walked; each EVM transaction's receipt is found by the
  // hash of its raw text, so a query never walks the whole history of receipts.
  const ChainRead c = read_chain(shared);
  const uint64_t tip = c->blocks.back().index;
  auto filter = read_log_filter(req.params, tip);
  if (!filter) {
    c.unlock();
    co_return rpc_err(req.id, filter.error());
  }
  if (!*filter) {
    c.unlock();
    co_return rpc_ok(req.id, json::Value(json::Array{}));
  }
  const LogFilter& f = **filter;
  std::vector<RangeTx> txs;
  bool over = false;
  for (uint64_t b = f.from; b <= f.to && !over; ++b) {
    uint64_t index = 0;
    for (const action::ActionEnvelope& e : c->blocks[b].actions) {
      const auto* tx = std::get_if<action::EvmTransaction>(&e.action);
      if (tx == nullptr) continue;
      if (txs.size() == kMaxLogTransactions) {
        over = true;
        break;
      }
      txs.push_back(RangeTx{b, index++, tx->raw_tx});
    }
  }
  evm::EvmState evm = over ? evm::EvmState() : c->state.evm;
  c.unlock();
  if (over) co_return rpc_err(req.id, too_many("transactions", kMaxLogTransactions));

  json::Array out;
  for (const RangeTx& tx : txs) {
    const std::optional<std::string> hash = raw_tx_hash(tx.raw);
    if (!hash) continue;
    const std::optional<evm::EvmReceipt> r = evm.receipts.find(*hash);
    if (!r || r->block_index != tx.block) continue;
    for (size_t i = 0; i < r->logs.size(); ++i) {
      if (!f.matches(r->logs[i])) continue;
      if (out.size() == kMaxLogs) co_return rpc_err(req.id, too_many("logs", kMaxLogs));
      out.push_back(log_object(r->logs[i], tx.block, i, *hash, tx.index));
    }
  }
  co_return rpc_ok(req.id, json::Value(std::move(out)));
}

// --- blocks ---

// Keccak-256 of the RLP of an empty list: the uncle hash of a block without uncles.
constexpr std::string_view kNoUnclesHash =
    "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347";
const std::string kZeroWord = "0x" + std::string(64, '0');

mpt::Bytes rlp_index(size_t i) { return rlp::encode_uint(static_cast<uint64_t>(i)); }

// A legacy receipt as Ethereum's receipts trie holds it: [status, cumulative gas, bloom, logs].
mpt::Bytes receipt_rlp(const evm::EvmReceipt& r, uint64_t cumulative, const Bloom& bloom) {
  auto bytes_of = [](std::string_view text) { return rpc_hex_bytes(text); };
  std::vector<rlp::Bytes> logs;
  for (const evm::EvmLog& log : r.logs) {
    std::vector<rlp::Bytes> topics;
    for (const std::string& t : log.topics) topics.push_back(rlp::encode_bytes(bytes_of(t)));
    const std::vector<rlp::Bytes> fields = {rlp::encode_bytes(bytes_of(log.address)),
                                            rlp::encode_list(topics),
                                            rlp::encode_bytes(bytes_of(log.data))};
    logs.push_back(rlp::encode_list(fields));
  }
  const std::vector<rlp::Bytes> fields = {rlp::encode_uint(r.success ? 1 : 0),
                                          rlp::encode_uint(cumulative), rlp::encode_bytes(bloom),
                                          rlp::encode_list(logs)};
  return rlp::encode_list(fields);
}

// The tries' roots, the bloom and the gas of a block's EVM transactions, as Ethereum builds
// them from the raw transactions and their receipts.
struct BlockSums {
  mpt::Hash transactions_root = mpt::kEmptyRoot, receipts_root = mpt::kEmptyRoot;
  Bloom bloom{};
  uint64_t gas_used = 0;
};

BlockSums block_sums(const std::vector<std::string>& raws,
                     const std::vector<std::pair<std::string, evm::EvmReceipt>>& receipts) {
  BlockSums sums;
  std::vector<mpt::Entry> txs, rs;
  for (size_t i = 0; i < raws.size(); ++i) txs.push_back({rlp_index(i), rpc_hex_bytes(raws[i])});
  for (size_t i = 0; i < receipts.size(); ++i) {
    const evm::EvmReceipt& r = receipts[i].second;
    sums.gas_used += r.gas_used;
    Bloom bloom{};
    add_to_bloom(bloom, r.logs);
    add_to_bloom(sums.bloom, r.logs);
    rs.push_back({rlp_index(i), receipt_rlp(r, sums.gas_used, bloom)});
  }
  sums.transactions_root = mpt::root(std::move(txs));
  sums.receipts_root = mpt::root(std::move(rs));
  return sums;
}

// `full`: transaction objects in place of hashes.
json::Value block_object(const block::Block& b, const evm::EvmState& evm, bool full) {
  const std::vector<std::string> raws = evm_raw_txs(b);
  const auto receipts = block_receipts(raws, evm, b.index);
  const BlockSums sums = block_sums(raws, receipts);
  json::Array transactions;
  uint64_t cumulative = 0;
  size_t next_receipt = 0;
  for (size_t i = 0; i < raws.size(); ++i) {
    std::optional<std::string> hash = raw_tx_hash(raws[i]);
    if (!hash) continue;
    if (!full) {
      transactions.push_back(std::move(*hash));
      continue;
    }
    if (next_receipt == receipts.size() || receipts[next_receipt].first != *hash) continue;
    const evm::EvmReceipt& r = receipts[next_receipt++].second;
    cumulative += r.gas_used;
    transactions.push_back(transaction_object(Found{r, Placed{raws[i], i}, cumulative}, *hash));
  }
  std::string compact;
  block::write_compact(compact, b);
  // difficulty, extraData, nonce, mixHash and the roots are what the Ethereum libraries' block
  // readers insist on; the state root is the node's own. No baseFeePerGas, so that clients
  // price transactions by the legacy gas price.
  return json::Object{
      {"difficulty", "0x0"},
      {"extraData", "0x"},
      {"gasLimit", rpc_quantity(evm::BLOCK_GAS_LIMIT)},
      {"gasUsed", rpc_quantity(sums.gas_used)},
      {"hash", rpc_block_hash(b.index)},
      {"logsBloom", bloom_text(sums.bloom)},
      {"miner", "0x" + std::string(40, '0')},
      {"mixHash", kZeroWord},
      {"nonce", "0x0000000000000000"},
      {"number", rpc_quantity(b.index)},
      {"parentHash", rpc_block_hash(b.index == 0 ? 0 : b.index - 1)},
      {"receiptsRoot", rpc_bytes(sums.receipts_root)},
      {"sha3Uncles", std::string(kNoUnclesHash)},
      {"size", rpc_quantity(compact.size())},
      {"stateRoot", b.state_root ? "0x" + *b.state_root : kZeroWord},
      {"timestamp", rpc_quantity(b.timestamp)},
      {"totalDifficulty", "0x0"},
      {"transactions", std::move(transactions)},
      {"transactionsRoot", rpc_bytes(sums.transactions_root)},
      {"uncles", json::Array{}},
  };
}

enum class BlockBy { number, hash };

// The block named by the first parameter, or null for one the chain does not have. The answer
// is built from the published view: it reads one block.
asio::awaitable<std::string> block_method(State shared, JsonRpcRequest req, BlockBy by) {
  const ChainRead c = read_chain(shared);
  const uint64_t tip = c->blocks.back().index;
  std::optional<uint64_t> n;
  if (by == BlockBy::hash) {
    n = block_of_hash(rpc_text_param(req.params, 0));
  } else {
    n = block_number_of(req.params.empty() ? nullptr : &req.params[0], tip, tip);
    if (!n) {
      c.unlock();
      co_return rpc_err(req.id, "invalid block number");
    }
  }
  // The second parameter true asks for whole transaction objects.
  const bool full = req.params.size() > 1 && req.params[1] == json::Value(true);
  std::string out = rpc_ok(
      req.id, n && *n <= tip ? block_object(c->blocks[*n], c->state.evm, full) : json::Value());
  c.unlock();
  co_return out;
}

// The method of one way to name a block.
template <BlockBy By>
asio::awaitable<std::string> read_block(State shared, JsonRpcRequest req) {
  std::string out = co_await block_method(std::move(shared), std::move(req), By);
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
    MethodEntry{"eth_getBalance", read_account<AccountRead::balance>},
    MethodEntry{"eth_getTransactionCount", read_account<AccountRead::nonce>},
    MethodEntry{"eth_getCode", read_account<AccountRead::code>},
    MethodEntry{"eth_getStorageAt", read_account<AccountRead::storage>},
    MethodEntry{"eth_call", eth_call},
    MethodEntry{"eth_estimateGas", estimate_gas},
    MethodEntry{"eth_sendRawTransaction", send_raw_transaction},
    MethodEntry{"eth_getTransactionReceipt", get_receipt},
    MethodEntry{"eth_getTransactionByHash", get_transaction},
    MethodEntry{"eth_getLogs", get_logs},
    MethodEntry{"eth_getBlockByNumber", read_block<BlockBy::number>},
    MethodEntry{"eth_getBlockByHash", read_block<BlockBy::hash>},
};

// Methods that clients ask only to price a fee-market transaction.
constexpr std::array<std::string_view, 3> kFeeMarketMethods = {
    "eth_feeHistory", "eth_maxPriorityFeePerGas", "eth_blobBaseFee"};

Method find_method(std::string_view name) {
  for (const MethodEntry& m : kMethods)
    if (m.name == name) return m.run;
  return nullptr;
}

}  // namespace

asio::awaitable<std::string> handle_json_rpc(State shared, JsonRpcRequest request) {
  const Method run = find_method(request.method);
  if (run == nullptr) {
    std::string message = "method not supported: " + request.method;
    if (std::ranges::find(kFeeMarketMethods, request.method) != kFeeMarketMethods.end())
      message += kLegacyOnly;
    co_return rpc_err(request.id, message);
  }
  std::string out = co_await run(std::move(shared), std::move(request));
  co_return out;
}

namespace {

// A body that is an array whose first element is an object: a batch of requests.
bool is_batch(std::string_view body) {
  constexpr std::string_view kBlank = " \t\n\r";
  const size_t open = body.find_first_not_of(kBlank);
  if (open == std::string_view::npos || body[open] != '[') return false;
  const size_t first = body.find_first_not_of(kBlank, open + 1);
  return first != std::string_view::npos && body[first] == '{';
}

// Each request answered in turn, the answers in request order in one array.
asio::awaitable<std::string> answer_batch(State shared, std::string_view body,
                                          const std::shared_ptr<CallBudget>& budget) {
  json::Result<json::Value> doc = json::parse(body, json::Source::text);
  if (!doc) co_return rpc_err(json::Value(), "bad JSON-RPC request: " + doc.error());
  const json::Array& requests = *doc->as_array();
  if (requests.size() > RPC_MAX_BATCH)
    co_return rpc_err(json::Value(),
                      "batch of more than " + std::to_string(RPC_MAX_BATCH) + " requests");
  AnswerBudget answers;
  std::string out = "[";
  for (const json::Value& one : requests) {
    if (out.size() > 1) out += ',';
    json::Result<JsonRpcRequest> req = read_json_rpc_request(json::to_string(one));
    if (!req) {
      out += rpc_err(json::Value(), "bad JSON-RPC request: " + req.error());
      continue;
    }
    req->budget = budget;
    out += co_await answer_within(answers, shared, std::move(*req));
  }
  out += ']';
  co_return out;
}

}  // namespace

asio::awaitable<Response> post_json_rpc(State shared, Request request) {
  auto budget = std::make_shared<CallBudget>();
  budget->connection = request.connection;
  budget->client = request.client;
  budget->client_gone = std::move(request.client_gone);
  if (is_batch(request.body))
    co_return json_response(co_await answer_batch(std::move(shared), request.body, budget));
  json::Result<JsonRpcRequest> req = read_json_rpc_request(request.body);
  if (!req) co_return json_response(rpc_err(json::Value(), "bad JSON-RPC request: " + req.error()));
  req->budget = std::move(budget);
  AnswerBudget answers;
  std::string out = co_await answer_within(answers, std::move(shared), std::move(*req));
  co_return json_response(std::move(out));
}

void add_rpc_routes(Router& router, const Parts& parts) {
  auto uses = std::make_shared<const RpcParts>(parts.published, parts.calls, parts.actions);
  router.post("/", with(std::move(uses), post_json_rpc), ClientGone::watched);
}

}  // namespace api
