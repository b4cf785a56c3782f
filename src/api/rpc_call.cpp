// eth_call and eth_estimateGas: dry runs on the tip's state that keep nothing.
#include <chrono>
#include <functional>

#include "api/rpc_evm.h"
#include "api/rpc_methods.h"
#include "api/rpc_params.h"
#include "evm/execute.h"

namespace api::rpc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDataAndInputDiffer = R"(both "data" and "input" are set and not equal)";

struct CallObject {
  evm::Address from{};
  std::optional<evm::Address> to;  // none: a creation
  evm::u128 value = 0;
  std::vector<uint8_t> data;
  std::optional<uint64_t> gas;
  std::optional<evm::u128> gas_price;
};

// What a call or estimate runs on: the EVM side and the tip's timestamp.
struct CallBase {
  evm::EvmState evm;
  uint64_t timestamp = 0;
};

template <class T>
[[nodiscard]] Read<std::optional<T>> optional_key(const json::Object& o, std::string_view key,
                                                  Read<T> (*reader)(const json::Value&,
                                                                    std::string_view)) {
  const json::Value* v = member(o, key);
  if (v == nullptr) return std::optional<T>();
  Read<T> read = reader(*v, key);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<T>(std::move(*read));
}

// The call object of parameter 0: every key that is there must be well formed. The call data
// is `data`, or `input` when `data` is absent, as Ethereum nodes read it; keys of fee-market
// pricing are not read.
[[nodiscard]] Read<CallObject> read_call_object(const json::Object& o) {
  CallObject call;
  auto from = optional_key(o, "from", read_address);
  auto to = optional_key(o, "to", read_address);
  auto value = optional_key(o, "value", read_quantity);
  auto data = optional_key(o, "data", read_data);
  auto input = optional_key(o, "input", read_data);
  auto gas = optional_key(o, "gas", read_u64);
  auto gas_price = optional_key(o, "gasPrice", read_quantity);
  for (const RpcError* e : {from ? nullptr : &from.error(), to ? nullptr : &to.error(),
                            value ? nullptr : &value.error(), data ? nullptr : &data.error(),
                            input ? nullptr : &input.error(), gas ? nullptr : &gas.error(),
                            gas_price ? nullptr : &gas_price.error()})
    if (e != nullptr) return std::unexpected(*e);
  if (*data && *input && **data != **input)
    return std::unexpected(invalid_params(std::string(kDataAndInputDiffer)));
  call.from = from->value_or(evm::Address{});
  call.to = *to;
  call.value = value->value_or(0);
  // Moved, not copied: a contract's creation code can be large.
  if (*data)
    call.data = std::move(**data);
  else if (*input)
    call.data = std::move(**input);
  call.gas = *gas;
  call.gas_price = *gas_price;
  return call;
}

// The parameters of both methods: the call object, a block of the chain, and no state
// override (which would answer about a state this node was never in).
[[nodiscard]] Read<CallObject> read_call_params(const JsonRpcRequest& req,
                                                const blockchain::ChainView& view) {
  const json::Value* p = param(req.params, 0);
  if (p == nullptr) return std::unexpected(missing("object", param_name(0)));
  Read<const json::Object*> o = read_object(*p, param_name(0));
  if (!o) return std::unexpected(std::move(o.error()));
  Read<CallObject> call = read_call_object(**o);
  if (!call) return call;
  Read<uint64_t> block = read_block(param(req.params, 1), param_name(1), view, view.tip_index);
  if (!block) return std::unexpected(std::move(block.error()));
  if (*block > view.tip_index)
    return std::unexpected(rpc_error("header not found: block " + rpc_quantity(*block)));
  for (size_t i = 2; i < req.params.size(); ++i)
    if (param(req.params, i) != nullptr)
      return std::unexpected(invalid_params("invalid params: " + param_name(i) +
                                            " (state or block override) is not supported"));
  return call;
}

// What the call would cost its sender as a transaction: the value, and the gas at its price
// when it names one; saturates at 2^128 - 1.
evm::u128 call_cost(const CallObject& call, uint64_t gas) {
  const evm::u128 price = call.gas_price.value_or(0);
  if (gas != 0 && price > evm::U128_MAX / gas) return evm::U128_MAX;
  const evm::u128 fee = price * gas;
  return fee > evm::U128_MAX - call.value ? evm::U128_MAX : fee + call.value;
}

// The gas a run is given: the call's own, within the block's limit.
uint64_t gas_of(const CallObject& call) {
  return std::min(call.gas.value_or(evm::BLOCK_GAS_LIMIT), evm::BLOCK_GAS_LIMIT);
}

// A transaction could not pay what the call sends: the call is refused as it would be.
std::optional<RpcError> unpaid(const CallObject& call, const evm::EvmState& evm, uint64_t gas) {
  const evm::u128 balance = evm.balance_of(call.from);
  const evm::u128 cost = call_cost(call, gas);
  if (balance >= cost) return std::nullopt;
  return rpc_error("insufficient funds for gas * price + value: address " +
                   evm::EvmState::addr_key(call.from) + " have " + rpc_quantity(balance) +
                   " want " + rpc_quantity(cost));
}

// An estimate looks no higher than the gas its sender can pay for at the call's price, once
// the value is paid.
uint64_t affordable_gas(const CallObject& call, const evm::EvmState& evm) {
  const evm::u128 price = call.gas_price.value_or(0);
  const evm::u128 balance = evm.balance_of(call.from);
  if (price == 0) return gas_of(call);
  const evm::u128 gas = balance <= call.value ? 0 : (balance - call.value) / price;
  return gas < gas_of(call) ? static_cast<uint64_t>(gas) : gas_of(call);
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
                                   uint64_t gas_limit) {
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

// The error of a call that did not succeed.
RpcError failed_call(const RunOutcome& outcome) {
  if (!outcome) return rpc_error(outcome.error());
  if (const auto* rev = std::get_if<evm_engine::Revert>(&*outcome))
    return RpcError{RPC_REVERT_CODE, revert_message(rev->data), json::Value(rpc_bytes(rev->data))};
  return rpc_error("execution halted: " +
                   evm_engine::to_string(std::get<evm_engine::Halt>(*outcome).reason));
}

std::optional<RpcResult> call_answer(const JsonRpcRequest& req, const CallObject& call,
                                     const CallBase& base, Clock::time_point give_up_at) {
  const auto run = run_call(req, call, base, give_up_at, gas_of(call));
  if (!run) return std::nullopt;
  const auto& outcome = *run;
  const auto* ok = outcome ? std::get_if<evm_engine::Success>(&*outcome) : nullptr;
  if (ok != nullptr) return json::Value(rpc_bytes(ok->output));
  return std::unexpected(failed_call(outcome));
}

// The gas of a plain transfer, below which no transaction runs.
constexpr uint64_t kTransactionGas = 21'000;

// The least gas limit up to `cap` at which the call succeeds, or nothing when a run gave up.
// The gas used after refunds is not always enough: refunds come back only at the end, SSTORE
// wants more than the stipend left, and a call forwards only 63/64 of what remains. So 1.2
// times the gas used is answered when a run with it succeeds, and else the least limit that
// succeeds, found by halving between a limit that fails and the cap. Where 1.2 times is past
// the cap, the gas used grew with the gas given (a call that burns what it is forwarded), so
// the search starts from a plain transfer's gas instead.
std::optional<uint64_t> least_gas(const JsonRpcRequest& req, const CallObject& call,
                                  const CallBase& base, Clock::time_point give_up_at,
                                  const evm_engine::Success& full, uint64_t cap) {
  auto succeeds = [&](uint64_t gas) -> std::optional<bool> {
    const std::optional<RunOutcome> run = run_call(req, call, base, give_up_at, gas);
    if (!run || client_gone(req)) return std::nullopt;
    return *run && std::holds_alternative<evm_engine::Success>(**run);
  };
  const double scaled = static_cast<double>(full.gas_used) * ESTIMATE_GAS_FACTOR;
  // `lo` fails, `hi` succeeds.
  uint64_t lo = std::min(kTransactionGas, cap) - 1, hi = cap;
  if (scaled < static_cast<double>(cap)) {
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

std::optional<RpcResult> estimate_answer(const JsonRpcRequest& req, const CallObject& call,
                                         const CallBase& base, Clock::time_point give_up_at) {
  const uint64_t cap = gas_of(call);
  const std::optional<RunOutcome> run = run_call(req, call, base, give_up_at, cap);
  if (!run) return std::nullopt;
  const auto* full = *run ? std::get_if<evm_engine::Success>(&**run) : nullptr;
  // Below the block's limit, a failure may be the cap's doing; a run at the limit tells, and
  // clients tell the two answers apart by their text.
  if (full == nullptr && cap < evm::BLOCK_GAS_LIMIT) {
    const std::optional<RunOutcome> at_limit =
        run_call(req, call, base, give_up_at, evm::BLOCK_GAS_LIMIT);
    if (!at_limit) return std::nullopt;
    if (*at_limit && std::holds_alternative<evm_engine::Success>(**at_limit))
      return std::unexpected(rpc_error("gas required exceeds allowance: " + std::to_string(cap)));
    return std::unexpected(failed_call(*at_limit));
  }
  if (full == nullptr) return std::unexpected(failed_call(*run));
  const std::optional<uint64_t> gas = least_gas(req, call, base, give_up_at, *full, cap);
  if (!gas) return std::nullopt;
  return json::Value(rpc_quantity(*gas));
}

using Answer = std::optional<RpcResult> (*)(const JsonRpcRequest&, const CallObject&,
                                            const CallBase&, Clock::time_point);

// A dry run holds a place in the call pool, so that a full pool refuses it at once; it runs
// here first and moves to the pool's threads only when it turns out long.
asio::awaitable<RpcResult> on_call_pool(State shared, const JsonRpcRequest& req, Answer answer) {
  const std::shared_ptr<const blockchain::ChainView> view = shared->view();
  Read<CallObject> call = read_call_params(req, *view);
  if (!call) co_return std::unexpected(call.error());
  // A call is refused what its transaction could not pay; an estimate only the value, and it
  // then looks no higher than what the rest of the balance buys.
  const bool estimate = answer == estimate_answer;
  if (std::optional<RpcError> refused =
          unpaid(*call, view->state.evm, estimate ? 0 : gas_of(*call)))
    co_return std::unexpected(std::move(*refused));
  if (estimate) call->gas = affordable_gas(*call, view->state.evm);
  if (req.budget && req.budget->gas_left.load(std::memory_order_relaxed) <= 0)
    co_return std::unexpected(rpc_error(std::string(RPC_GAS_BUDGET_MESSAGE), RPC_BUSY_CODE));
  const CallBase base{view->state.evm, view->tip().timestamp};
  std::optional<RpcResult> out = co_await shared->calls->run_here_first(
      [&req, &call, &base, answer](Clock::time_point give_up_at) {
        return answer(req, *call, base, give_up_at);
      },
      kCallHereFor,
      req.budget ? async::WorkPool::Owner(req.budget->connection, req.budget->client)
                 : async::WorkPool::Owner());
  if (!out) co_return std::unexpected(rpc_error(std::string(RPC_BUSY_MESSAGE), RPC_BUSY_CODE));
  co_return std::move(*out);
}

}  // namespace

asio::awaitable<RpcResult> eth_call(State shared, const JsonRpcRequest& req) {
  RpcResult out = co_await on_call_pool(std::move(shared), req, call_answer);
  co_return out;
}

asio::awaitable<RpcResult> estimate_gas(State shared, const JsonRpcRequest& req) {
  RpcResult out = co_await on_call_pool(std::move(shared), req, estimate_answer);
  co_return out;
}

}  // namespace api::rpc
