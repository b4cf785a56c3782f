// The EVM side's actions: a raw transaction run on the engine, and the EVM faucet.
#include <limits>

#include "evm/decode.h"
#include "evm/execute.h"
#include "platform/hex/hex.h"
#include "state/handlers.h"
#include "state/money.h"
#include "state/transition.h"

namespace state::detail {

using u128 = unsigned __int128;

namespace {

// A call that would withdraw through the bridge: the amount it names must fit both the
// recipient's balance and the supply.
[[nodiscard]] Result withdrawal_fits(const Erc20Token& t, const evm::DecodedTx& tx) {
  if (tx.to != evm::bridge_address() || tx.data.size() != 32) return {};
  const u128 q = tx.value / evm::WEI_PER_VEXO;
  if (q == 0 || q > std::numeric_limits<uint64_t>::max()) return {};  // no withdrawal is made
  const uint64_t amount = static_cast<uint64_t>(q);
  const std::string to = hex::encode(tx.data);
  if (!checked_add(t.balances.get_or(to, 0), amount)) {
    return std::unexpected(too_large("the VEXO balance of " + to));
  }
  if (!checked_add(t.total_supply, amount)) return std::unexpected(too_large("total_supply"));
  return {};
}

}  // namespace

Result apply_evm_transaction(WorldState& s, const action::EvmTransaction& a, uint64_t block_index,
                             uint64_t timestamp) {
  // Decoded and recovered already where this node received it; else read here.
  const evm::DecodedTx* tx = a.decoded.get();
  std::expected<evm::DecodedTx, std::string> read;
  if (tx == nullptr) {
    auto bytes = hex::decode(hex::strip_0x(a.raw_tx, hex::Prefixes::every));
    if (!bytes) return std::unexpected("bad raw tx hex: " + bytes.error());
    read = evm::decode_and_recover(*bytes);
    if (!read) return std::unexpected(std::move(read.error()));
    tx = &*read;
  }
  // A withdrawal that the VEXO side could not hold is refused before it runs, so the bridge
  // never takes wei that it cannot credit.
  if (auto fits = withdrawal_fits(s.vexo, *tx); !fits) return fits;
  // Refuses before committing anything, so a refusal leaves the state as it was.
  auto outcome = evm::execute(s.evm, *tx, block_index, timestamp);
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  // Success or revert alike: the transaction is committed. A withdrawal fits, checked above.
  if (const auto& out = outcome->bridge_out) {
    s.vexo.balances[out->to] += out->amount;
    s.vexo.total_supply += out->amount;
  }
  return {};
}

Result apply_evm_faucet(WorldState& s, const action::EvmFaucet& a) {
  const std::optional<evm::Address> to = evm::parse_address(a.to);
  if (!to) return std::unexpected("invalid EVM address");
  s.evm.faucet_credit(*to, EVM_FAUCET_WEI);
  return {};
}

}  // namespace state::detail
