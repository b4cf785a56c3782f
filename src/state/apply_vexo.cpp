#include "state/handlers.h"
#include "state/money.h"
#include "state/transition.h"

namespace state::detail {

namespace {

// The balance of `from` goes down by `amount`, then that of `to` goes up by it. Balances never
// hold more than the supply together, so the credit fits; the check guards a state that breaks
// that.
[[nodiscard]] Result move_vexo(Erc20Token& t, const std::string& from, const std::string& to,
                               uint64_t amount) {
  if (from != to) {
    const uint64_t* held = t.balances.find(to);
    if (held != nullptr && !checked_add(*held, amount)) {
      return std::unexpected(too_large("the VEXO balance of " + to));
    }
  }
  t.balances[from] -= amount;
  t.balances[to] += amount;
  return {};
}

// The VEXO that the EVM side could send back through the bridge: all of its wei, in whole units.
Money vexo_on_evm_side(WorldState& s) {
  return s.evm_wei.total(s.evm.accounts) / Money::from_u128(evm::WEI_PER_VEXO);
}

}  // namespace

Result apply_erc20_mint(WorldState& s, const action::Erc20Mint& a) {
  if (a.pubkey != treasury_pubkey()) return std::unexpected("only the VEXO treasury key may mint");
  if (a.amount == 0) return std::unexpected("mint amount must be non-zero");
  // Both sides of the bridge together: what the EVM side holds can come back as VEXO.
  const Money both = money(s.vexo.total_supply) + money(a.amount) + vexo_on_evm_side(s);
  if (!to_u64(both)) {
    return std::unexpected("mint would overflow total supply");
  }
  s.vexo.total_supply += a.amount;
  s.vexo.balances[a.to] += a.amount;
  return {};
}

Result apply_erc20_burn(WorldState& s, const action::Erc20Burn& a) {
  if (a.amount == 0 || a.amount > s.vexo.spendable_balance_of(a.from)) {
    return std::unexpected("insufficient spendable VEXO balance to burn");
  }
  s.vexo.balances[a.from] -= a.amount;
  // The supply holds every balance; the floor only guards a state that breaks that.
  s.vexo.total_supply = saturating_sub(s.vexo.total_supply, a.amount);
  return {};
}

Result apply_erc20_transfer(WorldState& s, const action::Erc20Transfer& a) {
  if (a.amount == 0 || a.amount > s.vexo.spendable_balance_of(a.from)) {
    return std::unexpected("insufficient spendable VEXO balance");
  }
  return move_vexo(s.vexo, a.from, a.to, a.amount);
}

Result apply_erc20_approve(WorldState& s, const action::Erc20Approve& a) {
  s.vexo.allowances[a.owner].insert_or_assign(a.spender, a.amount);
  return {};
}

Result apply_erc20_transfer_from(WorldState& s, const action::Erc20TransferFrom& a) {
  const AccountMap<uint64_t>* granted = s.vexo.allowances.find(a.from);
  const uint64_t allowance = granted == nullptr ? 0 : granted->get_or(a.spender, 0);
  if (a.amount == 0 || a.amount > allowance) {
    return std::unexpected("transfer amount exceeds VEXO allowance");
  }
  if (a.amount > s.vexo.spendable_balance_of(a.from)) {
    return std::unexpected("insufficient spendable VEXO balance");
  }
  if (auto moved = move_vexo(s.vexo, a.from, a.to, a.amount); !moved) return moved;
  *s.vexo.allowances.find_mut(a.from)->find_mut(a.spender) -= a.amount;
  return {};
}

Result apply_bridge_to_evm(WorldState& s, const action::BridgeToEvm& a) {
  if (a.amount == 0 || a.amount > s.vexo.spendable_balance_of(a.from)) {
    return std::unexpected("insufficient spendable VEXO balance to bridge");
  }
  const std::optional<evm::Address> to = evm::parse_address(a.to_evm);
  if (!to) return std::unexpected("invalid destination EVM address");

  s.vexo.balances[a.from] -= a.amount;
  s.vexo.total_supply = saturating_sub(s.vexo.total_supply, a.amount);
  s.evm.faucet_credit(*to, static_cast<evm::u128>(a.amount) * evm::WEI_PER_VEXO);
  return {};
}

}  // namespace state::detail
