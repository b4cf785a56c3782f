// Native transfers, the pool and directly opened perpetual positions.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "transition_support.h"

namespace transition_test {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(Transfer, MovesExactAmountsAndRefusesBalancesThatDoNotFit) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
  constexpr uint64_t kHalf = uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::optional<int64_t> from_before, to_before;  // none: no entry
    uint64_t amount;
    bool same_account;
    const char* refusal;  // nullptr: accepted
    int64_t from_after, to_after;
  };
  const std::vector<Case> cases = {
      {"absent sender goes negative", {}, {}, 5, false, nullptr, -5, 5},
      {"to itself ends where it began", 9, {}, 4, true, nullptr, 9, 9},
      {"to itself from nothing still creates the entry", {}, {}, 4, true, nullptr, 0, 0},
      {"to itself with the largest amount", 9, {}, kMax, true, nullptr, 9, 9},
      {"the whole range in one move", kTop, kMin, kMax, false, nullptr, kMin, kTop},
      {"2^63 would leave the receiver at -2^63",
       {},
       {},
       kHalf,
       false,
       "amount too large: the native balance of b does not fit",
       0,
       0},
      {"2^64 - 1 is not -1",
       3,
       {},
       kMax,
       false,
       "amount too large: the native balance of a does not fit",
       0,
       0},
      {"below the bottom",
       kMin,
       {},
       1,
       false,
       "amount too large: the native balance of a does not fit",
       0,
       0},
      {"above the top",
       {},
       kTop,
       1,
       false,
       "amount too large: the native balance of b does not fit",
       0,
       0},
  };
  for (const Case& c : cases) {
    WorldState s = WorldState::make_default();
    const std::string to = c.same_account ? "a" : "b";
    if (c.from_before) s.balances.insert_or_assign("a", *c.from_before);
    if (c.to_before) s.balances.insert_or_assign(to, *c.to_before);
    if (c.refusal != nullptr) {
      expect_refused(s, Transfer{"a", to, c.amount}, c.refusal, c.name);
      continue;
    }
    apply_ok(s, Transfer{"a", to, c.amount});
    EXPECT_EQ(s.balances.get_or("a", 77), c.from_after) << c.name;
    EXPECT_EQ(s.balances.get_or(to, 77), c.to_after) << c.name;
    EXPECT_EQ(s.balances.size(), c.same_account ? 1u : 2u) << c.name;
  }
}

TEST(Isqrt, RoundsDownOverTheWholeRange) {
  using u128 = unsigned __int128;
  const u128 top = static_cast<u128>(kMax) * kMax;  // the largest product of two amounts
  struct Case {
    u128 n, root;
  };
  const std::vector<Case> cases = {
      {0, 0},          {1, 1},  {2, 1},  {3, 1},      {4, 2},
      {15, 3},         {16, 4}, {17, 4}, {top, kMax}, {top - 1, kMax - 1},
      {~u128{0}, kMax}};
  for (const Case& c : cases) {
    EXPECT_TRUE(state::isqrt(c.n) == c.root) << static_cast<uint64_t>(c.n);
  }
}

struct PoolCase {
  const char* name;
  AmmPool before;
  Action action;
  const char* refusal;  // nullptr: accepted
  AmmPool after;
  int64_t native_after;  // of "p"
};

AmmPool pool(uint64_t a, uint64_t b, uint64_t total, uint64_t held) {
  AmmPool p;
  p.reserve_a = a;
  p.reserve_b = b;
  p.total_lp_shares = total;
  if (held != kMax) p.lp_shares.insert_or_assign("p", held);
  return p;
}

TEST(Pool, DepositsRedemptionsAndSwapsWithTheirRefusals) {
  constexpr uint64_t none = kMax;  // no lp_shares entry
  const std::vector<PoolCase> cases = {
      {"first deposit 2 and 8 mints 4", pool(0, 0, 0, none), AmmAddLiquidity{"p", 2, 8}, nullptr,
       pool(2, 8, 4, 4), 0},
      {"first deposit 1 and 1 mints 1", pool(0, 0, 0, none), AmmAddLiquidity{"p", 1, 1}, nullptr,
       pool(1, 1, 1, 1), 0},
      {"first deposit of 3 and 0",
       pool(0, 0, 0, none),
       AmmAddLiquidity{"p", 3, 0},
       "both sides of a liquidity deposit must be non-zero",
       {},
       0},
      {"deposit 10 and 20 mints the smaller 10", pool(1000, 1000, 1000, 0),
       AmmAddLiquidity{"p", 10, 20}, nullptr, pool(1010, 1020, 1010, 10), 0},
      {"later deposit rounding to 0",
       pool(1000, 1000, 10, 0),
       AmmAddLiquidity{"p", 50, 50},
       "deposit too small to mint any LP shares",
       {},
       0},
      {"redeem 100 of 1000 from 1100/909", pool(1100, 909, 1000, 100), AmmRemoveLiquidity{"p", 100},
       nullptr, pool(990, 819, 900, 0), 200},
      {"redeem without an entry",
       pool(1100, 909, 1000, none),
       AmmRemoveLiquidity{"p", 1},
       "insufficient LP shares for this provider",
       {},
       0},
      {"redeem 0",
       pool(1100, 909, 1000, 5),
       AmmRemoveLiquidity{"p", 0},
       "insufficient LP shares for this provider",
       {},
       0},
      {"redeem more than held",
       pool(1100, 909, 1000, 5),
       AmmRemoveLiquidity{"p", 6},
       "insufficient LP shares for this provider",
       {},
       0},
      {"swap 100 A to B gives 90", pool(1000, 1000, 1000, none), AmmSwap{"p", 100, true, 90},
       nullptr, pool(1100, 910, 1000, none), 90},
      {"swap 100 B to A gives 90", pool(1000, 1000, 1000, none), AmmSwap{"p", 100, false, 0},
       nullptr, pool(910, 1100, 1000, none), 90},
      {"swap wanting 91",
       pool(1000, 1000, 1000, none),
       AmmSwap{"p", 100, true, 91},
       "slippage exceeded: would receive 90, wanted at least 91",
       {},
       0},
      {"swap 2 into 1/1 cannot take the last unit", pool(1, 1, 1, none), AmmSwap{"p", 2, true, 0},
       nullptr, pool(3, 1, 1, none), 0},
      {"1000 A into 1000000/3 is worth no B", pool(1'000'000, 3, 1732, none),
       AmmSwap{"p", 1000, true, 0}, nullptr, pool(1'001'000, 3, 1732, none), 0},
      {"a huge swap into 3/1048576 leaves a unit", pool(3, 1 << 20, 1773, none),
       AmmSwap{"p", uint64_t{1} << 40, true, 0}, nullptr,
       pool(3 + (uint64_t{1} << 40), 1, 1773, none), (1 << 20) - 1},
      {"swap into an emptied side",
       pool(3, 0, 1, none),
       AmmSwap{"p", 2, true, 0},
       "pool has no liquidity yet",
       {},
       0},
      {"swap input past the reserve's range",
       pool(kMax - 1, 1000, 1, none),
       AmmSwap{"p", 10, true, 0},
       "amount too large: reserve_a does not fit",
       {},
       0},
      {"swap output of 2^63 or more",
       pool(1, kMax, 1, none),
       AmmSwap{"p", 1000, true, 0},
       "amount too large: the native balance of p does not fit",
       {},
       0},
      {"deposit past reserve_b",
       pool(10, kMax - 5, 10, 0),
       AmmAddLiquidity{"p", 10, kMax / 2},
       "amount too large: reserve_b does not fit",
       {},
       0},
      {"second deposit of 2^63 and 2^63",
       pool(uint64_t{1} << 63, uint64_t{1} << 63, uint64_t{1} << 63, uint64_t{1} << 63),
       AmmAddLiquidity{"p", uint64_t{1} << 63, uint64_t{1} << 63},
       "amount too large: reserve_a does not fit",
       {},
       0},
      {"deposit whose shares pass the total",
       pool(1, 1, kMax - 1, 0),
       AmmAddLiquidity{"p", 2, 2},
       "amount too large: total_lp_shares does not fit",
       {},
       0},
      {"redemption larger than a native balance",
       pool(kMax, kMax, 2, 2),
       AmmRemoveLiquidity{"p", 2},
       "amount too large: the native balance of p does not fit",
       {},
       0},
      {"redemption rounds down for the pool", pool(10, 7, 3, 1), AmmRemoveLiquidity{"p", 1},
       nullptr, pool(7, 5, 2, 0), 5},
      {"swap of 0",
       pool(5, 5, 5, none),
       AmmSwap{"p", 0, true, 0},
       "swap amount must be non-zero",
       {},
       0},
      {"empty pool before a zero amount",
       pool(0, 0, 0, none),
       AmmSwap{"p", 0, true, 0},
       "pool has no liquidity yet",
       {},
       0},
  };
  for (const PoolCase& c : cases) {
    WorldState s = WorldState::make_default();
    s.pool = c.before;
    if (c.refusal != nullptr) {
      expect_refused(s, c.action, c.refusal, c.name);
      continue;
    }
    const AmmPool before = s.pool;
    apply_ok(s, c.action);
    EXPECT_EQ(s.pool, c.after) << c.name;
    EXPECT_EQ(s.balances.get_or("p", 0), c.native_after) << c.name;
    if (std::holds_alternative<AmmSwap>(c.action)) {
      using u128 = unsigned __int128;
      EXPECT_GE(static_cast<u128>(s.pool.reserve_a) * s.pool.reserve_b,
                static_cast<u128>(before.reserve_a) * before.reserve_b)
          << c.name << ": k fell";
    }
  }
}

Position pos(PositionSide side, uint64_t size, uint64_t entry, uint64_t margin, bool clob) {
  return Position{side, size, entry, margin, clob};
}

TEST(Perp, CloseAndLiquidatePayByTheExactPnl) {
  using enum PositionSide;
  constexpr uint64_t kHalf = uint64_t{1} << 63;
  const std::string vault(state::BOOK_VAULT_ACCOUNT);
  struct Case {
    const char* name;
    Position position;
    uint64_t mark;
    bool liquidate;
    const char* refusal;
    int64_t native_delta;  // of the trader (close) or liquidator
    uint64_t vexo_after;   // VEXO balance of the same account; kMax: no entry
    uint64_t vault_before = 0;
  };
  const std::vector<Case> cases = {
      {"long 10 at 100, mark 150, margin 7: +12", pos(Long, 10, 100, 7, false), 150, false, nullptr,
       12, kMax},
      {"short in the same state: +2", pos(Short, 10, 100, 7, false), 150, false, nullptr, 2, kMax},
      {"short with margin 3 debits 2", pos(Short, 10, 100, 3, false), 150, false, nullptr, -2,
       kMax},
      {"book short with negative payout credits 0", pos(Short, 10, 100, 3, true), 150, false,
       nullptr, 0, 0},
      {"book long is paid its gain out of the vault", pos(Long, 10, 100, 7, true), 150, false,
       nullptr, 0, 12, 100},
      {"book long with an empty vault gets its margin back", pos(Long, 10, 100, 7, true), 150,
       false, nullptr, 0, 7},
      {"book long with a mark far up takes the vault, no more", pos(Long, 10, 100, 7, true), kMax,
       false, nullptr, 0, 107, 100},
      {"pnl -1/3 truncates to 0", pos(Long, 1, 3, 5, false), 2, false, nullptr, 5, kMax},
      {"entry 0 divides by 1", pos(Long, 2, 0, 1, false), 4, false, nullptr, 9, kMax},
      {"exact where 64 bits wrap", pos(Long, uint64_t{1} << 62, kMax, 0, false), 1, false, nullptr,
       -4611686018427387903, kMax},
      {"size 2^64 - 1 at three times its entry does not fit", pos(Long, kMax, 100, 1, false), 300,
       false, "amount too large: the native balance of t does not fit", 0, kMax},
      {"equity exactly 0 is liquidated", pos(Short, 10, 100, 5, false), 150, true, nullptr, 1,
       kMax},
      {"size above 2^63 underwater by 9.2e15 is liquidated", pos(Long, kHalf + 1, 1000, 1, false),
       999, true, nullptr, 1, kMax},
      {"book position pays the reward out of its margin", pos(Short, 10, 100, 5, true), 150, true,
       nullptr, 0, 1},
      {"book position without margin or vault rewards nothing", pos(Short, 10, 100, 0, true), 150,
       true, nullptr, 0, 0},
      {"equity 1 is not underwater", pos(Short, 10, 100, 6, false), 150, true,
       "position is not underwater -- cannot liquidate", 0, kMax},
      {"a huge gain is not underwater", pos(Long, kHalf + 1, 1, 1, false), 2, true,
       "position is not underwater -- cannot liquidate", 0, kMax},
  };
  for (const Case& c : cases) {
    WorldState s = WorldState::make_default();
    s.mark_price = c.mark;
    s.positions.insert_or_assign("t", c.position);
    s.balances.insert_or_assign("liq", 0);
    if (c.vault_before != 0) s.vexo.balances.insert_or_assign(vault, c.vault_before);
    const Action a = c.liquidate ? Action{PerpLiquidate{"t", "liq"}} : Action{PerpClose{"t"}};
    const std::string paid = c.liquidate ? "liq" : "t";
    if (c.refusal != nullptr) {
      expect_refused(s, a, c.refusal, c.name);
      continue;
    }
    apply_ok(s, a);
    EXPECT_FALSE(s.positions.contains("t")) << c.name;
    EXPECT_EQ(s.balances.get_or(paid, 0), c.native_delta) << c.name;
    const uint64_t* v = s.vexo.balances.find(paid);
    EXPECT_EQ(v == nullptr ? kMax : *v, c.vexo_after) << c.name;
    // A book position's margin and the vault are all the VEXO there is to pay with.
    uint64_t held = 0;
    for (const auto& [account, amount] : s.vexo.balances) held += amount;
    EXPECT_EQ(held, c.position.opened_via_clob ? c.vault_before + c.position.margin : 0) << c.name;
  }
}

TEST(Perp, OpenChecksInOrderAndRefusals) {
  using enum PositionSide;
  WorldState s = WorldState::make_default();
  expect_refused(s, PerpOpen{"t", Long, 0, 0},
                 "no mark price set yet -- submit PerpSetMarkPrice first",
                 "mark price before size");
  expect_refused(s, PerpSetMarkPrice{0}, "mark price must be non-zero");
  apply_ok(s, PerpSetMarkPrice{120});
  expect_refused(s, PerpOpen{"t", Long, 5, 0}, "size and margin must both be non-zero");
  expect_refused(s, PerpClose{"t"}, "no open position for this trader");
  expect_refused(s, PerpLiquidate{"t", "x"}, "no open position for this trader");
  s.vexo.reserved.insert_or_assign("t", 3);  // a resting order would fill into it
  expect_refused(s, PerpOpen{"t", Short, 5, 9},
                 "trader has resting orders on the book -- cancel them first");
  s.vexo.reserved.insert_or_assign("t", 0);
  apply_ok(s, PerpOpen{"t", Short, 5, 9});
  EXPECT_EQ(s.positions.get_or("t", {}), pos(Short, 5, 120, 9, false));
  expect_refused(s, PerpOpen{"t", Long, 0, 0},
                 "trader already has an open position -- close it first",
                 "existing position first");
}

}  // namespace
}  // namespace transition_test
