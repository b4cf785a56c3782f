#include <algorithm>

#include "state/handlers.h"
#include "state/transition.h"

namespace state {

using u128 = unsigned __int128;

u128 isqrt(u128 n) {
  u128 x = n;
  u128 y = n / 2 + (n & 1);  // (n + 1) / 2 without overflow at the top of the range
  while (y < x) {
    x = y;
    y = (x + n / x) / 2;
  }
  return x;
}

namespace detail {

Result apply_amm_add_liquidity(WorldState& s, const action::AmmAddLiquidity& a) {
  AmmPool& p = s.pool;
  if (a.amount_a == 0 || a.amount_b == 0) {
    return std::unexpected("both sides of a liquidity deposit must be non-zero");
  }
  // Shares round down: a deposit never claims more of the pool than it brings.
  u128 shares = 0;
  if (p.total_lp_shares == 0) {
    shares = isqrt(static_cast<u128>(a.amount_a) * a.amount_b);
  } else {
    const u128 by_a = static_cast<u128>(a.amount_a) * p.total_lp_shares / at_least_one(p.reserve_a);
    const u128 by_b = static_cast<u128>(a.amount_b) * p.total_lp_shares / at_least_one(p.reserve_b);
    shares = std::min(by_a, by_b);
  }
  if (shares == 0) return std::unexpected("deposit too small to mint any LP shares");
  const auto reserve_a = checked_add(p.reserve_a, a.amount_a);
  if (!reserve_a) return std::unexpected(too_large("reserve_a"));
  const auto reserve_b = checked_add(p.reserve_b, a.amount_b);
  if (!reserve_b) return std::unexpected(too_large("reserve_b"));
  const auto total = to_u64(Money::from_u128(shares) + p.total_lp_shares);
  if (!total) return std::unexpected(too_large("total_lp_shares"));

  p.reserve_a = *reserve_a;
  p.reserve_b = *reserve_b;
  p.total_lp_shares = *total;
  // A provider holds no more than the total, so its entry fits when the total does.
  p.lp_shares[a.provider] += static_cast<uint64_t>(shares);
  return {};
}

Result apply_amm_remove_liquidity(WorldState& s, const action::AmmRemoveLiquidity& a) {
  AmmPool& p = s.pool;
  const uint64_t* held = p.lp_shares.find(a.provider);
  if (held == nullptr || a.lp_shares == 0 || a.lp_shares > *held) {
    return std::unexpected("insufficient LP shares for this provider");
  }
  // Rounded down: a redemption never takes more than its share of either reserve.
  const uint64_t out_a = mul_div(p.reserve_a, a.lp_shares, p.total_lp_shares);
  const uint64_t out_b = mul_div(p.reserve_b, a.lp_shares, p.total_lp_shares);
  const std::optional<int64_t> balance =
      native_after(s.balances.get_or(a.provider, 0), money(out_a) + money(out_b));
  if (!balance) return std::unexpected(too_large("the native balance of " + a.provider));

  p.reserve_a -= out_a;
  p.reserve_b -= out_b;
  p.total_lp_shares -= a.lp_shares;
  *p.lp_shares.find_mut(a.provider) -= a.lp_shares;
  s.balances.insert_or_assign(a.provider, *balance);
  return {};
}

Result apply_amm_swap(WorldState& s, const action::AmmSwap& a) {
  AmmPool& p = s.pool;
  if (p.reserve_a == 0 || p.reserve_b == 0) return std::unexpected("pool has no liquidity yet");
  if (a.amount_in == 0) return std::unexpected("swap amount must be non-zero");
  const uint64_t in_after_fee = mul_div(a.amount_in, SWAP_FEE_NUMERATOR, 1000);
  uint64_t& r_in = a.a_to_b ? p.reserve_a : p.reserve_b;
  uint64_t& r_out = a.a_to_b ? p.reserve_b : p.reserve_a;
  // The output rounds down, so the reserve left behind rounds up and k never falls:
  // (r_in + in_after_fee) * (r_out - out) >= r_in * r_out. It stays below r_out, as r_in >= 1.
  const uint64_t out = static_cast<uint64_t>(static_cast<u128>(r_out) * in_after_fee /
                                             (static_cast<u128>(r_in) + in_after_fee));
  if (out < a.min_amount_out) {
    return std::unexpected("slippage exceeded: would receive " + std::to_string(out) +
                           ", wanted at least " + std::to_string(a.min_amount_out));
  }
  const auto in_after = checked_add(r_in, a.amount_in);
  if (!in_after) return std::unexpected(too_large(a.a_to_b ? "reserve_a" : "reserve_b"));
  const std::optional<int64_t> balance = native_after(s.balances.get_or(a.trader, 0), money(out));
  if (!balance) return std::unexpected(too_large("the native balance of " + a.trader));

  r_in = *in_after;
  r_out -= out;
  s.balances.insert_or_assign(a.trader, *balance);
  return {};
}

}  // namespace detail
}  // namespace state
