// The native transfer between two balances.
#include "state/handlers.h"
#include "state/money.h"

namespace state::detail {

Result apply_transfer(WorldState& s, const action::Transfer& a) {
  const int64_t from_before = s.balances.get_or(a.from, 0);
  // To itself the balance ends where it began, whatever the amount; its entry is still made.
  if (a.to == a.from) {
    s.balances.insert_or_assign(a.from, from_before);
    return {};
  }
  const std::optional<int64_t> from = native_after(from_before, -money(a.amount));
  if (!from) return std::unexpected(too_large("the native balance of " + a.from));
  const std::optional<int64_t> to = native_after(s.balances.get_or(a.to, 0), money(a.amount));
  if (!to) return std::unexpected(too_large("the native balance of " + a.to));

  s.balances.insert_or_assign(a.from, *from);
  s.balances.insert_or_assign(a.to, *to);
  return {};
}

}  // namespace state::detail
