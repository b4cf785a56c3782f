#include "evm/execute.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "evm/evm_db.h"
#include "evm/text_keys.h"
#include "platform/hex/hex.h"

namespace evm {
namespace {

using Error = std::unexpected<std::string>;

// The environment shared by transactions and read-only calls.
evm_engine::Environment base_environment(const Address& from, const std::optional<Address>& to,
                                         u128 value, std::span<const uint8_t> data,
                                         uint64_t timestamp) {
  evm_engine::Environment env;
  env.revision = evm_engine::Revision::prague;
  env.block.chain_id = CHAIN_ID;
  env.block.number = 0;
  env.block.timestamp = timestamp;
  env.block.coinbase = Address{};
  env.block.gas_limit = uint256::max();
  env.block.base_fee = uint256{};
  env.block.excess_blob_gas = 0;
  env.tx.caller = from;
  env.tx.to = to;
  env.tx.value = uint256::from_u128(value);
  env.tx.data.assign(data.begin(), data.end());
  return env;
}

u128 saturate_u128(const uint256& v) { return (v.w[2] | v.w[3]) == 0 ? v.low128() : U128_MAX; }

EvmAccountData& account_for_write(EvmState& state, const Address& address) {
  return state.accounts.get_or_insert(AddrKey(address).view());
}

// The code a constructor returned: the engine reports created code followed by its padding.
std::span<const uint8_t> returned_code(const evm_engine::Bytes& reported) {
  return std::span(reported).first(reported.size() -
                                   std::min(reported.size(), evm_engine::kCreatedCodePadding));
}

// Writes every touched account back. An account created and self-destructed in this transaction
// is removed with all its storage (EIP-6780); empty accounts and older contracts that
// self-destructed stay. Values already equal are left as they are: the result is the same,
// without copies. What the run found unshared is written where it was found.
void commit(EvmState& state, const EvmDb& db,
            const std::map<evm_engine::Address, evm_engine::TouchedAccount>& touched) {
  std::vector<evm_engine::Address> removed;
  for (const auto& [address, t] : touched) {
    if (t.self_destructed) {
      removed.push_back(address);
      continue;
    }
    if (!t.touched) continue;
    EvmAccountData* found = db.writable_account(address);
    EvmAccountData& a = found != nullptr ? *found : account_for_write(state, address);
    a.balance = saturate_u128(t.balance);
    a.nonce = t.nonce;
    // Only a creation brings code of its own; loaded code is the stored code already.
    if (t.created && t.code && t.code_hash != evm_engine::kEmptyCodeHash) {
      const std::span<const uint8_t> code = returned_code(*t.code);
      if (!std::ranges::equal(a.code, code)) a.code.assign(code.begin(), code.end());
    }
    for (const auto& [slot, value] : t.storage) {
      const SlotKey present(value.present);
      std::string* found_slot = found != nullptr ? db.writable_slot(found, slot) : nullptr;
      std::string& stored =
          found_slot != nullptr ? *found_slot : a.storage.get_or_insert(SlotKey(slot).view());
      if (stored != present.view()) stored.assign(present.view());
    }
  }
  // Last, because a removal may move the entries the run found in place.
  for (const evm_engine::Address& address : removed) state.accounts.erase(AddrKey(address).view());
}

// A withdrawal: a successful call to the bridge address with value and a 32-byte VEXO account.
std::optional<BridgeOut> bridge_out(EvmState& state, const DecodedTx& tx, bool success) {
  if (!success || tx.to != bridge_address() || tx.value == 0 || tx.data.size() != 32)
    return std::nullopt;
  const u128 q = tx.value / WEI_PER_VEXO;
  // Below one VEXO, or a quotient that does not fit the amount: the wei stay where they are.
  if (q == 0 || q > UINT64_MAX) return std::nullopt;
  account_for_write(state, *tx.to).balance = 0;
  return BridgeOut{hex::encode(tx.data), static_cast<uint64_t>(q)};
}

// A creation's receipt names the would-be address also when the creation failed.
void store_receipt(EvmState& state, const DecodedTx& tx, const ExecutionResult& result,
                   uint64_t block_index) {
  ReceiptStore::Executed r;
  r.block_index = block_index;
  r.from = tx.from;
  if (tx.to) r.to = &*tx.to;
  const Address created = tx.to ? Address{} : evm_engine::create_address(tx.from, tx.nonce);
  if (!tx.to) r.contract_address = &created;
  if (const auto* ok = std::get_if<evm_engine::Success>(&result)) {
    r.success = true;
    r.gas_used = ok->gas_used;
    r.output = ok->output;
    r.logs = ok->logs;
  } else if (const auto* rev = std::get_if<evm_engine::Revert>(&result)) {
    r.gas_used = rev->gas_used;
    r.output = rev->data;
  } else {
    r.gas_used = std::get<evm_engine::Halt>(result).gas_used;
  }
  state.receipts.insert_executed(tx.hash, r);
}

}  // namespace

Address bridge_address() {
  static const Address address = [] {
    const std::optional<Address> a = parse_address("0x" + std::string(BRIDGE_ADDRESS_HEX));
    if (!a) {
      std::fputs("BRIDGE_ADDRESS_HEX is a valid 20-byte address\n", stderr);
      std::abort();
    }
    return *a;
  }();
  return address;
}

std::vector<EvmLog> logs_from(const std::vector<evm_engine::Log>& logs) {
  std::vector<EvmLog> out;
  out.reserve(logs.size());
  for (const evm_engine::Log& log : logs) {
    EvmLog l;
    l.address = EvmState::addr_key(log.address);
    l.topics.reserve(log.topics.size());
    for (const evm_engine::Hash& t : log.topics) l.topics.push_back(hex::encode_prefixed(t));
    l.data = hex::encode_prefixed(log.data);
    out.push_back(std::move(l));
  }
  return out;
}

namespace {

// Wallets and client libraries sort refusals by these phrases, so each engine refusal that
// has one carries it after the engine's own text.
std::string refusal_text(std::string_view engine_error) {
  std::string text = "execution error: " + std::string(engine_error);
  if (engine_error.starts_with("sender balance "))
    text += "; insufficient funds for gas * price + value";
  else if (engine_error.starts_with("intrinsic gas "))
    text += "; intrinsic gas too low";
  return text;
}

}  // namespace

std::expected<ExecuteOutcome, std::string> execute(EvmState& state, const DecodedTx& tx,
                                                   uint64_t block_index, uint64_t timestamp) {
  state.receipts.prefetch(tx.hash);
  EvmDb db(state, EvmDb::ForCommit{});
  // 1. Nonce, before anything else.
  const uint64_t expected = db.nonce_of(tx.from);
  if (tx.nonce != expected)
    return Error("bad nonce: expected " + std::to_string(expected) + ", got " +
                 std::to_string(tx.nonce) +
                 (tx.nonce < expected ? "; nonce too low" : "; nonce too high"));
  // 2, 3. Run over the state without writing it.
  evm_engine::Environment env = base_environment(tx.from, tx.to, tx.value, tx.data, timestamp);
  env.tx.gas_limit = tx.gas_limit;
  env.tx.gas_price = uint256::from_u128(tx.gas_price);
  env.tx.nonce = expected;
  std::expected<evm_engine::Execution, std::string> run = evm_engine::transact(db, env);
  if (!run) return Error(refusal_text(run.error()));
  // 4. Commit, whatever the outcome.
  commit(state, db, run->state);
  // 5. Bridge out.
  const bool success = std::holds_alternative<evm_engine::Success>(run->outcome);
  std::optional<BridgeOut> out = bridge_out(state, tx, success);
  // 6. Receipt.
  store_receipt(state, tx, run->outcome, block_index);
  return ExecuteOutcome{std::move(run->outcome), std::move(out)};
}

std::optional<std::expected<ExecutionResult, std::string>> dry_run_unless(
    const EvmState& state, const Address& from, const std::optional<Address>& to, u128 value,
    std::span<const uint8_t> data, uint64_t timestamp, std::function<bool()> give_up,
    uint64_t gas_limit) {
  // A private copy shares both maps, so nothing the run does can reach `state`.
  const EvmState copy = state;
  evm_engine::Environment env = base_environment(from, to, value, data, timestamp);
  env.tx.gas_limit = gas_limit;
  env.tx.gas_price = uint256{GAS_PRICE_WEI};
  env.tx.nonce = copy.nonce_of(from);
  env.checks.balance = false;
  env.checks.block_gas_limit = false;
  env.checks.sender_without_code = false;
  const bool may_give_up = static_cast<bool>(give_up);
  env.interrupt = std::move(give_up);
  EvmDb db(copy);
  std::expected<evm_engine::Execution, std::string> run = evm_engine::transact(db, env);
  if (!run && may_give_up && run.error() == evm_engine::kInterrupted) return std::nullopt;
  if (!run) return Error(refusal_text(run.error()));
  return std::move(run->outcome);
}

std::expected<ExecutionResult, std::string> dry_run(const EvmState& state, const Address& from,
                                                    const std::optional<Address>& to, u128 value,
                                                    std::span<const uint8_t> data,
                                                    uint64_t timestamp) {
  return *dry_run_unless(state, from, to, value, data, timestamp, {});
}

}  // namespace evm
