// The order book: nonces, placing and matching, settlement of fills, trade history, cancelling.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "transition_support.h"

namespace transition_test {
namespace {

using enum PositionSide;
using state::BookKey;
using state::ClobTrade;
using state::OrderLocation;
using state::RestingOrder;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

WorldState funded(std::initializer_list<const Key*> keys, uint64_t balance = 1000) {
  WorldState s = WorldState::make_default();
  for (const Key* k : keys) s.vexo.balances.insert_or_assign(k->pub, balance);
  return s;
}

uint64_t vexo(const WorldState& s, const Key& k) { return s.vexo.balances.get_or(k.pub, 0); }
uint64_t reserved(const WorldState& s, const Key& k) { return s.vexo.reserved.get_or(k.pub, 0); }

TEST(ClobNonce, PlaceAndCancelShareOneSequenceAndRefusalsUseNone) {
  const Key a = key(1);
  WorldState s = funded({&a});
  expect_refused(s, place(a, Long, 100, 1, 1, 2), "bad nonce: expected 1, got 2");
  expect_refused(s, place(a, Long, 100, 1, 1, 0), "bad nonce: expected 1, got 0");
  expect_refused(s, place(a, Long, 0, 1, 1, 1), "price, quantity, and margin must all be non-zero");
  apply_ok(s, place(a, Long, 100, 1, 1, 1));
  expect_refused(s, cancel(a, 99, 1), "bad nonce: expected 2, got 1");
  expect_refused(s, cancel(a, 99, 2), "no such resting order");
  apply_ok(s, cancel(a, 0, 2));
  expect_refused(s, place(a, Long, 100, 1, 1, 2), "bad nonce: expected 3, got 2");
  apply_ok(s, place(a, Long, 100, 1, 1, 3));
  EXPECT_EQ(s.clob.nonces.get_or(a.pub, 0), 3u);
  // After 2^64 - 1 the sequence wraps to 0.
  s.clob.nonces.insert_or_assign(a.pub, kMax);
  expect_refused(s, place(a, Long, 100, 1, 1, 1), "bad nonce: expected 0, got 1");
  apply_ok(s, place(a, Long, 100, 1, 1, 0));
}

TEST(ClobPlace, RefusalsInOrderLeaveTheStateUntouched) {
  const Key a = key(1);
  WorldState s = funded({&a}, 10);
  s.vexo.reserved.insert_or_assign(a.pub, 4);
  struct Case {
    Action action;
    const char* message;
  };
  const std::vector<Case> cases = {
      {place(a, Long, 0, 0, 0, 5), "bad nonce: expected 1, got 5"},
      {place(a, Long, 100, 0, 7, 1), "price, quantity, and margin must all be non-zero"},
      {place(a, Short, 100, 3, 0, 1), "price, quantity, and margin must all be non-zero"},
      {place(a, Long, 100, 3, 7, 1), "insufficient spendable VEXO balance for margin"},
  };
  for (const Case& c : cases) expect_refused(s, c.action, c.message, c.message);
  apply_ok(s, place(a, Long, 100, 3, 6, 1));
  EXPECT_EQ(reserved(s, a), 10u);
}

TEST(ClobPlace, RestThenPartialFillAtTheMakersPrice) {
  const Key buyer = key(1), seller = key(2);
  WorldState s = funded({&buyer, &seller}, 100);
  apply_ok(s, place(buyer, Long, 100, 10, 50, 1));
  ASSERT_EQ(s.clob.bids.size(), 1u);
  EXPECT_EQ(s.clob.bids.begin()->second, (RestingOrder{0, buyer.pub, Long, 100, 10, 10, 50}));
  EXPECT_EQ(*s.clob.orders_by_id.find(0), (OrderLocation{OrderLocation::Side::Bid, 100, 0}));
  EXPECT_EQ(reserved(s, buyer), 50u);
  EXPECT_EQ(vexo(s, buyer), 100u);
  EXPECT_EQ(s.clob.next_order_id, 1u);

  apply_ok(s, place(seller, Short, 90, 4, 20, 1), 12);
  EXPECT_EQ(s.positions.get_or(seller.pub, {}), (Position{Short, 4, 100, 20, true}));
  EXPECT_EQ(s.positions.get_or(buyer.pub, {}), (Position{Long, 4, 100, 20, true}));
  EXPECT_EQ(vexo(s, buyer), 80u);
  EXPECT_EQ(vexo(s, seller), 80u);
  EXPECT_EQ(reserved(s, buyer), 30u);
  EXPECT_EQ(reserved(s, seller), 0u);
  EXPECT_EQ(s.mark_price, 100u);
  ASSERT_EQ(s.clob.recent_trades.size(), 1u);
  EXPECT_EQ(s.clob.recent_trades.front(), (ClobTrade{100, 4, 0, 1, 12}));
  ASSERT_EQ(s.clob.bids.size(), 1u);
  EXPECT_EQ(s.clob.bids.begin()->first, (BookKey{100, 0}));
  EXPECT_EQ(s.clob.bids.begin()->second, (RestingOrder{0, buyer.pub, Long, 100, 10, 6, 30}));
  EXPECT_TRUE(s.clob.asks.empty());
  EXPECT_FALSE(s.clob.orders_by_id.contains(1));
  EXPECT_EQ(s.clob.next_order_id, 2u);

  // The buyer now sells its 4 at 150 into a bid at 150: the position closes, the released
  // margin share only leaves the reservation, and the balance gains margin 20 plus PnL 2, which
  // the book's vault pays.
  const Key third = key(3);
  const std::string vault(state::BOOK_VAULT_ACCOUNT);
  s.vexo.balances.insert_or_assign(third.pub, 100);
  s.vexo.balances.insert_or_assign(vault, 5);
  apply_ok(s, place(third, Long, 150, 4, 40, 1));
  apply_ok(s, place(buyer, Short, 150, 4, 8, 2));
  EXPECT_FALSE(s.positions.contains(buyer.pub));
  EXPECT_EQ(vexo(s, buyer), 80u + 22u);
  EXPECT_EQ(reserved(s, buyer), 30u);  // 30 + 8 placed - 8 released
  EXPECT_EQ(s.vexo.balances.get_or(vault, 0), 3u);
  EXPECT_EQ(s.positions.get_or(third.pub, {}), (Position{Long, 4, 150, 40, true}));
  EXPECT_EQ(s.mark_price, 150u);
}

TEST(ClobPlace, OppositePositionCapsTheFirstRoundThenTheRestOpens) {
  const Key holder = key(1), maker = key(2), first = key(3);
  WorldState s = funded({&holder, &maker, &first});
  apply_ok(s, place(first, Short, 100, 4, 8, 1));
  apply_ok(s, place(holder, Long, 100, 4, 8, 1));
  ASSERT_EQ(s.positions.get_or(holder.pub, {}), (Position{Long, 4, 100, 8, true}));
  apply_ok(s, place(maker, Long, 100, 10, 10, 1));
  apply_ok(s, place(holder, Short, 100, 10, 10, 2));
  ASSERT_EQ(s.clob.recent_trades.size(), 3u);
  EXPECT_EQ(s.clob.recent_trades[1].quantity, 4u);
  EXPECT_EQ(s.clob.recent_trades[2].quantity, 6u);
  // Round 1 closes Long 4 (PnL 0, margin 8 back); round 2 opens Short 6 with margin 6.
  EXPECT_EQ(s.positions.get_or(holder.pub, {}), (Position{Short, 6, 100, 6, true}));
  EXPECT_EQ(vexo(s, holder), 1000u - 8u + 8u - 6u);
  EXPECT_EQ(reserved(s, holder), 0u);
  EXPECT_EQ(s.positions.get_or(maker.pub, {}), (Position{Long, 10, 100, 10, true}));
  EXPECT_TRUE(s.clob.bids.empty());
}

TEST(ClobPlace, APositionOpenedDirectlyNeverTradesOnTheBook) {
  const Key a = key(1), b = key(2);
  WorldState s = funded({&a, &b}, 10);
  apply_ok(s, PerpSetMarkPrice{100});
  apply_ok(s, PerpOpen{a.pub, Long, 10, 1'000'000'000'000'000});
  apply_ok(s, place(b, Short, 100, 1, 1, 1));
  expect_refused(s, place(a, Long, 100, 1, 1, 1),
                 "trader has a position opened by PerpOpen -- close it before trading on the book");
  // Closing it settles in native units only: no VEXO appears.
  apply_ok(s, PerpClose{a.pub});
  EXPECT_EQ(vexo(s, a), 10u);
  EXPECT_EQ(s.balances.get_or(a.pub, 0), 1'000'000'000'000'000);
  // A maker whose position came from PerpOpen (a state written by earlier rules) is taken out
  // of the book, its margin released, and the taker goes on.
  s.positions.insert_or_assign(b.pub, Position{Short, 3, 100, 5, false});
  apply_ok(s, place(a, Long, 100, 1, 1, 1));
  EXPECT_TRUE(s.clob.asks.empty());
  EXPECT_EQ(reserved(s, b), 0u);
  EXPECT_EQ(vexo(s, b), 10u);
  EXPECT_TRUE(s.clob.recent_trades.empty());
  ASSERT_EQ(s.clob.bids.size(), 1u);
  EXPECT_EQ(s.clob.bids.begin()->second.trader, a.pub);
}

TEST(ClobPlace, MatchesByPriceThenTimeAndRestsWhatDoesNotCross) {
  const Key taker = key(9);
  WorldState s = funded({&taker});
  // Asks (price, id): (100, 3), (100, 5), (99, 7), (101, 8), each of 2 with margin 2.
  for (auto [price, id] : std::vector<BookKey>{{100, 3}, {100, 5}, {99, 7}, {101, 8}}) {
    const std::string trader = "maker" + std::to_string(id);
    s.clob.asks.insert_or_assign(BookKey{price, id},
                                 RestingOrder{id, trader, Short, price, 2, 2, 2});
    s.clob.orders_by_id.insert_or_assign(id, OrderLocation{OrderLocation::Side::Ask, price, id});
    s.vexo.reserved.insert_or_assign(trader, 2);
    s.vexo.balances.insert_or_assign(trader, 2);
  }
  s.clob.next_order_id = 10;
  apply_ok(s, place(taker, Long, 100, 10, 100, 1));
  std::vector<uint64_t> sells;
  for (const ClobTrade& t : s.clob.recent_trades) {
    sells.push_back(t.sell_order_id);
    EXPECT_EQ(t.buy_order_id, 10u);
  }
  EXPECT_EQ(sells, (std::vector<uint64_t>{7, 3, 5}));
  ASSERT_EQ(s.clob.asks.size(), 1u);
  EXPECT_EQ(s.clob.asks.begin()->first, (BookKey{101, 8}));
  ASSERT_EQ(s.clob.bids.size(), 1u);
  // 6 filled in three rounds, each taking 2/rem of the margin left: 20 each, 40 still locked.
  const RestingOrder& rest = s.clob.bids.begin()->second;
  EXPECT_EQ(rest.remaining_quantity, 4u);
  EXPECT_EQ(rest.margin_remaining, reserved(s, taker));
  EXPECT_EQ(s.positions.get_or(taker.pub, {}).size, 6u);
  EXPECT_EQ(s.positions.get_or(taker.pub, {}).entry_price, 99u);  // 99, then 398/4, then 596/6
  EXPECT_EQ(s.mark_price, 100u);
}

TEST(ClobPlace, MatchingStopsAtTheTradersOwnOrderAndTheRestDoesNotRestCrossed) {
  const Key t = key(1), other = key(2);
  WorldState s = funded({&t, &other}, 1'000'000);
  // t holds Long 1 from the book, then bids for much more at 100 under other's bid at 105.
  apply_ok(s, place(other, Short, 100, 1, 1, 1));
  apply_ok(s, place(t, Long, 100, 1, 1, 1));
  apply_ok(s, place(other, Long, 105, 3, 3, 2));
  const uint64_t q = 2 * state::MAX_MATCH_ROUNDS;
  apply_ok(s, place(t, Long, 100, q, q, 2));
  // Selling into both: 1 closes Long 1 and 2 open Short 2 against other's bid, then the
  // matching meets t's own bid and stops; the rest would cross it, so it is cancelled.
  apply_ok(s, place(t, Short, 100, q, q, 3));
  ASSERT_EQ(s.clob.recent_trades.size(), 3u);
  EXPECT_EQ(s.clob.recent_trades[1].quantity, 1u);
  EXPECT_EQ(s.clob.recent_trades[2].quantity, 2u);
  EXPECT_TRUE(s.clob.asks.empty());
  ASSERT_EQ(s.clob.bids.size(), 1u);
  EXPECT_EQ(s.clob.bids.begin()->second.remaining_quantity, q);
  EXPECT_EQ(s.positions.get_or(t.pub, {}), (Position{Short, 2, 105, 2, true}));
  EXPECT_EQ(reserved(s, t), s.clob.bids.begin()->second.margin_remaining);
  EXPECT_EQ(s.clob.nonces.get_or(t.pub, 0), 3u);
}

TEST(ClobPlace, NoFillGrowsAPositionPastTheLargestSize) {
  const Key taker = key(1), maker = key(2);
  struct Case {
    const char* name;
    const Key* capped;  // whose Long position starts 2 below the largest size
    uint64_t taker_size_after, maker_size_after;
    size_t asks_after, bids_after;
  };
  const std::vector<Case> cases = {
      // The taker fills 2, and its rest, which would cross the ask, is cancelled.
      {"taker", &taker, kMax, 2, 1, 0},
      // The maker's bid fills 2, then the maker cannot grow and leaves the book; the taker's
      // rest then rests as an ask, with no bid above it.
      {"maker", &maker, 2, kMax, 1, 0},
  };
  for (const Case& c : cases) {
    WorldState s = funded({&taker, &maker});
    s.positions.insert_or_assign(c.capped->pub, Position{Long, kMax - 2, 100, 1, true});
    if (c.capped == &taker) {
      apply_ok(s, place(maker, Short, 100, 5, 5, 1));
      apply_ok(s, place(taker, Long, 100, 5, 5, 1));
    } else {
      apply_ok(s, place(maker, Long, 100, 5, 5, 1));
      apply_ok(s, place(taker, Short, 100, 5, 5, 1));
    }
    ASSERT_EQ(s.clob.recent_trades.size(), 1u) << c.name;
    EXPECT_EQ(s.clob.recent_trades[0].quantity, 2u) << c.name;
    EXPECT_EQ(s.positions.get_or(taker.pub, {}).size, c.taker_size_after) << c.name;
    EXPECT_EQ(s.positions.get_or(maker.pub, {}).size, c.maker_size_after) << c.name;
    EXPECT_EQ(s.clob.asks.size(), c.asks_after) << c.name;
    EXPECT_EQ(s.clob.bids.size(), c.bids_after) << c.name;
    EXPECT_EQ(reserved(s, *c.capped), 0u) << c.name;
  }
}

TEST(ClobCancel, ChecksExistenceThenOwnerAndReleasesOnlyTheReservation) {
  const Key a = key(1), b = key(2);
  WorldState s = funded({&a, &b});
  apply_ok(s, place(a, Short, 120, 5, 30, 1));
  // An index entry whose side holds nothing under its key counts as no order.
  s.clob.orders_by_id.insert_or_assign(77, OrderLocation{OrderLocation::Side::Bid, 120, 77});
  struct Case {
    Action action;
    const char* message;
  };
  const std::vector<Case> cases = {
      {cancel(b, 5, 1), "no such resting order"},
      {cancel(b, 77, 1), "no such resting order"},
      {cancel(b, 0, 1), "only the order's own trader may cancel it"},
      {cancel(b, 0, 2), "bad nonce: expected 1, got 2"},
  };
  for (const Case& c : cases) expect_refused(s, c.action, c.message, c.message);
  EXPECT_FALSE(s.clob.nonces.contains(b.pub));

  s.vexo.reserved.insert_or_assign(a.pub, 40);  // 10 more than the order holds
  apply_ok(s, cancel(a, 0, 2));
  EXPECT_TRUE(s.clob.asks.empty());
  EXPECT_FALSE(s.clob.orders_by_id.contains(0));
  EXPECT_EQ(reserved(s, a), 10u);
  EXPECT_EQ(vexo(s, a), 1000u);
  // A reservation smaller than the order's margin floors at 0.
  apply_ok(s, place(a, Short, 120, 5, 30, 3));
  s.vexo.reserved.insert_or_assign(a.pub, 7);
  apply_ok(s, cancel(a, 1, 4));
  EXPECT_EQ(reserved(s, a), 0u);
}

TEST(SettleClobFill, OpensGrowsAndReducesPositions) {
  struct Case {
    const char* name;
    std::optional<Position> before;
    PositionSide side;
    uint64_t fill, price, margin_used;
    std::optional<uint64_t> reserved_before;
    std::optional<Position> after;
    uint64_t balance_after;  // from 1000
    std::optional<uint64_t> reserved_after;
    uint64_t vault_before = 0, vault_after = 0;
  };
  const std::string vault(state::BOOK_VAULT_ACCOUNT);
  const std::vector<Case> cases = {
      {"opens", std::nullopt, Short, 4, 100, 20, 50, Position{Short, 4, 100, 20, true}, 980, 30},
      {"averages the entry to 106", Position{Long, 4, 100, 20, false}, Long, 6, 110, 30,
       std::nullopt, Position{Long, 10, 106, 50, true}, 970, std::nullopt},
      {"grows to the largest size", Position{Long, kMax - 1, 100, 0, true}, Long, 1, 500, 0,
       std::nullopt, Position{Long, kMax, 100, 0, true}, 1000, std::nullopt},
      {"closing releases the share and the vault pays PnL plus margin",
       Position{Long, 4, 100, 20, true}, Short, 4, 150, 8, 8, std::nullopt, 1022, 0, 10, 8},
      {"closing with an empty vault pays the margin only", Position{Long, 4, 100, 20, true}, Short,
       4, 150, 8, 8, std::nullopt, 1020, 0},
      {"partial loss pays margin part plus PnL part", Position{Long, 10, 100, 20, true}, Short, 5,
       80, 3, 2, Position{Long, 5, 100, 10, true}, 1009, 0, 0, 1},
      {"negative payout pays nothing and the margin stays with the book",
       Position{Short, 10, 100, 1, true}, Long, 10, 200, 0, std::nullopt, std::nullopt, 1000,
       std::nullopt, 0, 1},
      {"a gain of 2^63 is paid only what the vault holds", Position{Long, kMax, 1, 0, true}, Short,
       1, (uint64_t{1} << 63) + 1, 0, std::nullopt, Position{Long, kMax - 1, 1, 0, true}, 1005,
       std::nullopt, 5, 0},
  };
  for (const Case& c : cases) {
    state::Positions positions;
    state::AccountMap<uint64_t> balances{{"t", 1000}};
    state::AccountMap<uint64_t> reserved;
    if (c.vault_before != 0) balances.insert_or_assign(vault, c.vault_before);
    if (c.before) positions.insert_or_assign("t", *c.before);
    if (c.reserved_before) reserved.insert_or_assign("t", *c.reserved_before);
    state::settle_clob_fill(positions, balances, reserved, "t", c.side, c.fill, c.price,
                            c.margin_used);
    const Position* p = positions.find("t");
    EXPECT_EQ(p != nullptr, c.after.has_value()) << c.name;
    if (p != nullptr && c.after) {
      EXPECT_EQ(*p, *c.after) << c.name;
    }
    EXPECT_EQ(balances.get_or("t", 0), c.balance_after) << c.name;
    EXPECT_EQ(balances.get_or(vault, 0), c.vault_after) << c.name;
    const uint64_t* r = reserved.find("t");
    EXPECT_EQ(r != nullptr, c.reserved_after.has_value()) << c.name;
    if (r != nullptr && c.reserved_after) {
      EXPECT_EQ(*r, *c.reserved_after) << c.name;
    }
  }
}

TEST(MaxFillWithoutFlip, CapsOnlyAnOppositePosition) {
  state::Positions positions{{"long4", Position{Long, 4, 100, 1, true}},
                             {"top", Position{Long, kMax - 3, 100, 1, true}}};
  struct Case {
    const char* trader;
    PositionSide side;
    uint64_t quantity, cap;
  };
  for (const Case& c : std::vector<Case>{{"none", Short, 10, 10},
                                         {"long4", Long, 10, 10},
                                         {"long4", Short, 10, 4},
                                         {"long4", Short, 3, 3},
                                         {"top", Long, 10, 3},
                                         {"top", Short, 10, 10}}) {
    EXPECT_EQ(state::max_fill_without_flip(positions, c.trader, c.side, c.quantity), c.cap)
        << c.trader << " " << c.quantity;
  }
}

TEST(PushTrade, KeepsTheNewestTwoHundred) {
  std::deque<ClobTrade> history;
  for (uint64_t i = 0; i < 201; ++i) state::push_trade(history, ClobTrade{1, 1, i, i, i});
  ASSERT_EQ(history.size(), state::MAX_RECENT_TRADES);
  EXPECT_EQ(history.front().block_index, 1u);
  EXPECT_EQ(history.back().block_index, 200u);
}

}  // namespace
}  // namespace transition_test
