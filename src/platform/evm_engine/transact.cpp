// The transaction lifecycle: validity checks, gas purchase, the top frame, refunds, fees, and the
// report of everything touched.
#include <string>

#include "platform/evm_engine/instructions.h"
#include "platform/hex/hex.h"

namespace evm_engine {

// Gives each listed HaltReason its message; the final return covers any value outside the cases.
std::string to_string(HaltReason reason) {
  switch (reason) {
    case HaltReason::out_of_gas:
      return "out of gas";
    case HaltReason::invalid_opcode:
      return "invalid opcode";
    case HaltReason::stack_underflow:
      return "stack underflow";
    case HaltReason::stack_overflow:
      return "stack overflow";
    case HaltReason::bad_jump_destination:
      return "bad jump destination";
    case HaltReason::state_change_in_static_call:
      return "state change in a static call";
    case HaltReason::return_data_out_of_bounds:
      return "return data out of bounds";
    case HaltReason::create_collision:
      return "contract address already in use";
    case HaltReason::code_size_exceeded:
      return "contract code too large";
    case HaltReason::invalid_code_prefix:
      return "contract code starts with 0xef";
    case HaltReason::precompile_failure:
      return "precompile failure";
  }
  return "unknown";
}

namespace {

using detail::Account;
using detail::FrameResult;
using detail::FrameStatus;
using detail::Message;
using detail::Vm;

// Blob gas charged for each blob: 131072.
constexpr uint64_t kBlobGasPerBlob = 1 << 17;

// Validation needs the larger of the two values, while the execution budget subtracts only gas.
struct IntrinsicGas {
  uint64_t gas = 0;
  uint64_t floor = 0;  // EIP-7623: the least a transaction pays, by its calldata
};

// Example: data 00 01 02 under Prague has 1 zero and 2 nonzero bytes, so the floor is
// kGasTransaction plus kGasFloorPerToken times 1 + 8 tokens.
IntrinsicGas intrinsic_gas(const Environment& env) {
  using namespace detail;
  const Transaction& tx = env.tx;
  uint64_t zeros = 0;
  for (uint8_t b : tx.data) zeros += b == 0;
  const uint64_t nonzeros = tx.data.size() - zeros;
  IntrinsicGas g;
  g.gas = kGasTransaction + kGasTxDataZero * zeros + kGasTxDataNonZero * nonzeros;
  // A creation also pays a base charge and a per-word charge for its init code.
  if (!tx.to) g.gas += kGasCreate + kGasInitCodeWord * words(tx.data.size());
  for (const auto& e : tx.access_list)
    g.gas += kGasAccessListAddress + kGasAccessListSlot * e.slots.size();
  if (env.revision == Revision::prague)
    g.floor = kGasTransaction + kGasFloorPerToken * (zeros + 4 * nonzeros);
  return g;
}

// The piece overloads turn strings and integers into text, and text joins them left to right with
// a fold expression.
std::string piece(const std::string& s) { return s; }
std::string piece(const char* s) { return s; }
std::string piece(uint64_t v) { return std::to_string(v); }
template <typename... T>
std::string text(const T&... parts) {
  return (std::string{} + ... + piece(parts));
}

std::string hex_of(const Address& a) { return "0x" + hex::encode(a); }

// Checks that need no state, then the ones that read the sender. Returns a refusal text.
std::optional<std::string> validate(const Environment& env, const IntrinsicGas& ig, Vm& vm,
                                    uint256& upfront_max) {
  const Transaction& tx = env.tx;
  const Block& block = env.block;
  // A limit that covers the intrinsic gas but not a higher calldata floor is refused.
  const uint64_t needed = std::max(ig.gas, ig.floor);
  if (tx.gas_limit < needed)
    return text("intrinsic gas ", needed, " exceeds gas limit ", tx.gas_limit);
  if (!tx.to && tx.data.size() > detail::kMaxInitCodeSize)
    return text("init code size ", tx.data.size(), " exceeds the limit of ",
                detail::kMaxInitCodeSize, " bytes");
  if (env.checks.block_gas_limit && uint256{tx.gas_limit} > block.gas_limit)
    return text("gas limit ", tx.gas_limit, " exceeds block gas limit ",
                to_decimal(block.gas_limit));
  // Without a priority fee the whole gas price counts as the priority, which passes the check by
  // equality.
  const uint256 priority = tx.max_priority_fee.value_or(tx.gas_price);
  if (priority > tx.gas_price)
    return text("max priority fee ", to_decimal(priority), " exceeds max fee ",
                to_decimal(tx.gas_price));
  if (tx.gas_price < block.base_fee)
    return text("max fee per gas ", to_decimal(tx.gas_price), " below base fee ",
                to_decimal(block.base_fee));
  uint256 blob_fee;
  if (tx.blob_transaction && tx.blob_hashes.empty())
    return std::string("blob transaction without blobs");
  if (!tx.blob_hashes.empty()) {
    if (!tx.to) return std::string("blob transaction cannot create a contract");
    const size_t max_blobs = env.revision == Revision::prague ? 9 : 6;
    if (tx.blob_hashes.size() > max_blobs)
      return text(tx.blob_hashes.size(), " blobs exceed the limit of ", max_blobs);
    for (const auto& h : tx.blob_hashes)
      if (h[0] != 0x01) return std::string("blob hash with unsupported version");
    if (tx.max_fee_per_blob_gas < vm.blob_base_fee_)
      return text("max fee per blob gas ", to_decimal(tx.max_fee_per_blob_gas),
                  " below blob base fee ", to_decimal(vm.blob_base_fee_));
    // The budget uses the maximum fee per blob gas, not the current blob base fee, so the balance
    // check covers the worst case.
    blob_fee = uint256{tx.blob_hashes.size() * kBlobGasPerBlob} * tx.max_fee_per_blob_gas;
  }

  Account& sender = vm.account(tx.caller);
  // Skipped when the nonce check is off or the transaction names no nonce.
  if (env.checks.nonce && tx.nonce && *tx.nonce != sender.nonce)
    return text("nonce ", *tx.nonce, " differs from sender nonce ", sender.nonce);
  if (sender.nonce == UINT64_MAX) return std::string("sender nonce at its maximum");
  // A sender whose code is a delegation designator may still send.
  if (env.checks.sender_without_code && sender.code_hash != kEmptyCodeHash &&
      !vm.delegation_target(vm.code_of(sender)))
    return text("sender ", hex_of(tx.caller), " has code");

  // gas limit x max fee + value + blob fee, refused rather than wrapped when above 2^256.
  const auto wide = mul_wide(uint256{tx.gas_limit}, tx.gas_price);
  // The 512-bit product exceeds 2^256 when any of its upper four words is nonzero.
  bool overflow = wide[4] | wide[5] | wide[6] | wide[7];
  uint256 cost{wide[0], wide[1], wide[2], wide[3]};
  auto [with_value, o1] = add_overflow(cost, tx.value);
  auto [total, o2] = add_overflow(with_value, blob_fee);
  overflow = overflow || o1 || o2;
  if (overflow || sender.balance < total) {
    // An overflowing total is refused even when the balance check is off.
    if (env.checks.balance || overflow)
      return text("sender balance ", to_decimal(sender.balance),
                  " below gas limit x gas price + value ",
                  overflow ? std::string("above 2^256") : to_decimal(total));
    sender.balance = total;  // a dry run: as if the sender held exactly enough
  }
  upfront_max = total;
  return std::nullopt;
}

// Repeated warm_account calls return false without a second journal entry, so duplicates among
// caller, target, coinbase and the access list change nothing.
void warm_up(Vm& vm, const Environment& env, const Address& target) {
  vm.warm_account(env.tx.caller);
  vm.warm_account(target);
  vm.warm_account(env.block.coinbase);  // EIP-3651
  // Precompiles need no entry: warm_account treats them as warm from the start.
  for (const auto& e : env.tx.access_list) {
    vm.warm_account(e.address);
    for (const auto& key : e.slots) {
      bool cold;
      // Access-list slots are warmed through sload, which loads and journals them; the value read
      // is dropped.
      vm.sload(e.address, key, cold);
    }
  }
  // A delegated target's code comes from its delegate, which is warmed with it.
  if (auto delegate = vm.delegation_target(vm.code_of(vm.account(target))))
    vm.warm_account(*delegate);
}

// The last use of the transaction's state: its code buffers move into the report.
std::map<Address, TouchedAccount> report(Vm& vm) {
  std::map<Address, TouchedAccount> out;
  // Every account loaded in the run appears, including ones only read, such as the sender during
  // validation.
  for (auto& [addr, acc] : vm.accounts_) {
    TouchedAccount t;
    t.balance = acc.balance;
    t.nonce = acc.nonce;
    t.code_hash = acc.code_hash;
    if (acc.code) {
      t.code = std::move(*acc.code);
      // Code installed in this transaction gets kCreatedCodePadding zero bytes appended.
      if (acc.code_created) t.code->resize(t.code->size() + kCreatedCodePadding, 0);
    }
    for (const auto& [key, s] : acc.storage)
      t.storage.emplace(key, StorageSlot{s.original, s.current});
    t.touched = acc.touched;
    t.created = acc.created;
    t.self_destructed = acc.self_destructed;
    t.existed = acc.existed;
    out.emplace(addr, std::move(t));
  }
  return out;
}

}  // namespace

// Steps run in order: validate, buy gas, run the top frame, settle refunds and fees, then report;
// a refusal returns before any balance moves.
std::expected<Execution, std::string> transact(Database& db, const Environment& env) {
  const Transaction& tx = env.tx;
  Vm vm(db, env);
  // 1. Validity.
  const IntrinsicGas ig = intrinsic_gas(env);
  uint256 upfront_max;
  if (auto refusal = validate(env, ig, vm, upfront_max)) return std::unexpected(*refusal);

  // 2. Gas purchase at the effective price (EIP-1559) plus the blob fee (EIP-4844).
  const uint256 priority = tx.max_priority_fee.value_or(tx.gas_price);
  // Validation ensured the gas price is not below the base fee, so this does not wrap; e.g. base
  // fee 10, max fee 15, priority 8 gives tip_cap 5, tip 5 and an effective price of 15.
  const uint256 tip_cap = tx.gas_price - env.block.base_fee;
  const uint256 tip = priority < tip_cap ? priority : tip_cap;
  vm.gas_price_ = env.block.base_fee + tip;
  const uint256 blob_fee = uint256{tx.blob_hashes.size() * kBlobGasPerBlob} * vm.blob_base_fee_;
  Account& sender = vm.account(tx.caller);
  // The balance is at least the validated total, which priced gas at the max fee and blobs at the
  // max blob fee, so taking the effective costs cannot go below zero; the value stays for the
  // frame to move.
  vm.set_balance(tx.caller, sender,
                 sender.balance - uint256{tx.gas_limit} * vm.gas_price_ - blob_fee);

  // 3. The top frame.
  const Address target = tx.to ? *tx.to : create_address(tx.caller, sender.nonce);
  warm_up(vm, env, target);
  Message msg;
  msg.gas = static_cast<int64_t>(tx.gas_limit - ig.gas);
  msg.sender = tx.caller;
  msg.recipient = target;
  msg.code_address = target;
  msg.value = tx.value;
  msg.input = tx.data;
  FrameResult r;
  if (tx.to) {
    msg.kind = Message::Kind::call;
    // Only a call bumps the sender's nonce here; the create branch does not.
    vm.set_nonce(tx.caller, sender, sender.nonce + 1);
    vm.touch(target, vm.account(target));
    r = vm.call(msg);
  } else {
    msg.kind = Message::Kind::create;
    r = vm.create(msg);
  }
  // An interrupted run returns the kInterrupted text with no state report.
  if (r.status == FrameStatus::interrupted) return std::unexpected(std::string(kInterrupted));

  // 4. Refunds (EIP-3529: at most a fifth of the gas used) and the calldata floor.
  uint64_t gas_used =
      tx.gas_limit - static_cast<uint64_t>(r.status == FrameStatus::halt ? 0 : r.gas_left);
  uint64_t refund = 0;
  // Refunds apply only on success, capped at a fifth: 100000 used with a counter of 30000 refunds
  // 20000, leaving 80000.
  if (r.status == FrameStatus::success && vm.refund_ > 0)
    refund = std::min<uint64_t>(static_cast<uint64_t>(vm.refund_), gas_used / 5);
  gas_used -= refund;
  // The floor applies after the refund, so a refund never takes a transaction below its calldata
  // floor.
  if (gas_used < ig.floor) gas_used = ig.floor;

  // 5. Unused gas back to the sender, the tip to the coinbase.
  Account& s = vm.account(tx.caller);
  // Unused gas comes back at the effective price, e.g. limit 100000, 80000 used, price 15 returns
  // 300000.
  vm.set_balance(tx.caller, s, s.balance + uint256{tx.gas_limit - gas_used} * vm.gas_price_);
  Account& cb = vm.account(env.block.coinbase);
  // The coinbase receives only the tip per unit used; the base-fee part is credited to no account.
  vm.set_balance(env.block.coinbase, cb, cb.balance + uint256{gas_used} * tip);

  Execution out;
  switch (r.status) {
    case FrameStatus::success: {
      Success ok;
      ok.reason = r.reason;
      ok.gas_used = gas_used;
      ok.gas_refunded = refund;
      ok.logs = std::move(vm.logs_);
      if (tx.to) {
        ok.output = std::move(r.output);
      } else {
        // For a creation the output is the code now stored at the new address.
        ok.output = vm.code_of(vm.account(target));
        ok.created = target;
      }
      out.outcome = std::move(ok);
      break;
    }
    case FrameStatus::revert:
      out.outcome = Revert{gas_used, std::move(r.output)};
      break;
    case FrameStatus::halt:
    // An interrupted result has already returned above, so only a halt reaches here.
    case FrameStatus::interrupted:  // gave back above
      out.outcome = Halt{r.halt, gas_used};
      break;
  }
  // Runs last because report moves the accounts' code buffers out of the state.
  out.state = report(vm);
  return out;
}

}  // namespace evm_engine
