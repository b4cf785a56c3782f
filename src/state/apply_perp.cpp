#include <algorithm>
#include <cstdint>

#include "state/handlers.h"
#include "state/transition.h"

namespace state {

Money position_pnl(const Position& p, uint64_t price) {
  const Money d = p.side == PositionSide::Long ? money(price) - money(p.entry_price)
                                               : money(p.entry_price) - money(price);
  return divide(d * money(p.size), money(detail::at_least_one(p.entry_price)));
}

uint64_t pay_from_book(AccountMap<uint64_t>& vexo_balances, const std::string& to,
                       uint64_t released, const Money& payout) {
  const std::string vault(BOOK_VAULT_ACCOUNT);
  // Every VEXO unit is counted in the supply, so the vault and a balance never pass 2^64 - 1
  // together; saturation only guards a state that breaks that.
  uint64_t held = detail::saturating_add(vexo_balances.get_or(vault, 0), released);
  const uint64_t owed = positive(payout) ? to_u64(payout).value_or(UINT64_MAX) : 0;
  const uint64_t paid = std::min(owed, held);
  held -= paid;
  if (released != 0 || paid != 0) vexo_balances.insert_or_assign(vault, held);
  uint64_t& balance = vexo_balances[to];  // credited, so its entry exists even at +0
  balance = detail::saturating_add(balance, paid);
  return paid;
}

namespace detail {

Result apply_perp_set_mark_price(WorldState& s, const action::PerpSetMarkPrice& a) {
  if (a.price == 0) return std::unexpected("mark price must be non-zero");
  s.mark_price = a.price;
  return {};
}

Result apply_perp_open(WorldState& s, const action::PerpOpen& a) {
  if (s.positions.contains(a.trader)) {
    return std::unexpected("trader already has an open position -- close it first");
  }
  if (s.mark_price == 0) {
    return std::unexpected("no mark price set yet -- submit PerpSetMarkPrice first");
  }
  if (a.size == 0 || a.margin == 0) return std::unexpected("size and margin must both be non-zero");
  // A direct position settles in native units and a fill would make it a VEXO one; resting
  // orders would fill into it, so the two are kept apart.
  if (s.vexo.reserved.get_or(a.trader, 0) != 0) {
    return std::unexpected("trader has resting orders on the book -- cancel them first");
  }
  s.positions.insert_or_assign(a.trader, Position{a.side, a.size, s.mark_price, a.margin, false});
  return {};
}

Result apply_perp_close(WorldState& s, const action::PerpClose& a) {
  const Position* found = s.positions.find(a.trader);
  if (found == nullptr) return std::unexpected("no open position for this trader");
  const Position p = *found;
  const Money payout = money(p.margin) + position_pnl(p, s.mark_price);
  if (p.opened_via_clob) {
    s.positions.erase(a.trader);
    pay_from_book(s.vexo.balances, a.trader, p.margin, payout);
    return {};
  }
  const std::optional<int64_t> balance = native_after(s.balances.get_or(a.trader, 0), payout);
  if (!balance) return std::unexpected(too_large("the native balance of " + a.trader));
  s.positions.erase(a.trader);
  s.balances.insert_or_assign(a.trader, *balance);
  return {};
}

Result apply_perp_liquidate(WorldState& s, const action::PerpLiquidate& a) {
  const Position* found = s.positions.find(a.trader);
  if (found == nullptr) return std::unexpected("no open position for this trader");
  const Position p = *found;
  const Money equity = position_pnl(p, s.mark_price) + money(p.margin);
  if (positive(equity)) return std::unexpected("position is not underwater -- cannot liquidate");
  if (p.opened_via_clob) {
    // The margin stays with the book; the reward comes out of it.
    s.positions.erase(a.trader);
    pay_from_book(s.vexo.balances, a.liquidator, p.margin, money(LIQUIDATION_REWARD));
    return {};
  }
  const std::optional<int64_t> balance =
      native_after(s.balances.get_or(a.liquidator, 0), money(LIQUIDATION_REWARD));
  if (!balance) return std::unexpected(too_large("the native balance of " + a.liquidator));
  s.positions.erase(a.trader);
  s.balances.insert_or_assign(a.liquidator, *balance);
  return {};
}

}  // namespace detail
}  // namespace state
