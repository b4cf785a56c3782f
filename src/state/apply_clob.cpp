#include <algorithm>
#include <limits>

#include "state/handlers.h"
#include "state/transition.h"

namespace state {

using action::PositionSide;

uint64_t max_fill_without_flip(const Positions& positions, std::string_view trader,
                               PositionSide side, uint64_t quantity) {
  const Position* p = positions.find(trader);
  if (p == nullptr) return quantity;
  if (p->side == side) return std::min(quantity, std::numeric_limits<uint64_t>::max() - p->size);
  return std::min(quantity, p->size);
}

void settle_clob_fill(Positions& positions, AccountMap<uint64_t>& balances,
                      AccountMap<uint64_t>& reserved, const std::string& trader, PositionSide side,
                      uint64_t fill, uint64_t price, uint64_t margin_used) {
  using namespace detail;
  using u128 = unsigned __int128;
  // 1. The fill's share of the order's margin is no longer locked.
  if (uint64_t* r = reserved.find_mut(trader)) *r = saturating_sub(*r, margin_used);

  // Steps 2 and 3 debit a margin that the reservation kept in the balance, so it is there.
  Position* p = positions.find_mut(trader);
  if (p == nullptr) {
    // 2. A new position takes the margin out of the balance.
    balances[trader] -= margin_used;
    positions.insert_or_assign(trader, Position{side, fill, price, margin_used, true});
    return;
  }
  if (p->side == side) {
    // 3. A growing position averages its entry price. The matching caps the fill so that the
    // size fits, and the margin is VEXO that the supply counts.
    balances[trader] -= margin_used;
    const uint64_t new_size = p->size + fill;
    const u128 weighted =
        static_cast<u128>(p->size) * p->entry_price + static_cast<u128>(fill) * price;
    p->entry_price = static_cast<uint64_t>(weighted / new_size);
    p->size = new_size;
    p->margin += margin_used;
    p->opened_via_clob = true;
    return;
  }
  // 4. A reducing fill (never more than the size, by the matching's cap). Placing the order only
  // reserved its margin, so step 1 alone gives the share back. The closed part's margin goes to
  // the book, which pays it back with the part's PnL as far as it holds.
  const Money pnl_part =
      divide(position_pnl(*p, price) * money(fill), money(at_least_one(p->size)));
  const uint64_t margin_part = mul_div(fill, p->margin, p->size);
  pay_from_book(balances, trader, margin_part, pnl_part + money(margin_part));
  p->margin -= margin_part;
  p->size -= fill;
  if (p->size == 0) positions.erase(trader);
}

void push_trade(std::deque<ClobTrade>& history, const ClobTrade& trade) {
  history.push_back(trade);
  while (history.size() > MAX_RECENT_TRADES) history.pop_front();
}

namespace detail {

namespace {

// The nonce a trader's next order-book action must carry; one sequence for both kinds.
[[nodiscard]] Result check_nonce(const ClobState& c, const std::string& trader, uint64_t nonce,
                                 uint64_t& expected) {
  const uint64_t* last = c.nonces.find(trader);
  expected = last == nullptr ? 1 : *last + 1;
  if (nonce != expected) {
    return std::unexpected("bad nonce: expected " + std::to_string(expected) + ", got " +
                           std::to_string(nonce));
  }
  return {};
}

struct Taker {
  const std::string& trader;
  PositionSide side;
  uint64_t price;
  uint64_t order_id;
  uint64_t rem;
  uint64_t margin_left;
};

// Takes a maker that cannot trade out of the book; its margin is released.
template <class Book>
void drop_maker(WorldState& s, Book& book, typename Book::iterator it) {
  const RestingOrder& maker = it->second;
  if (uint64_t* r = s.vexo.reserved.find_mut(maker.trader))
    *r = saturating_sub(*r, maker.margin_remaining);
  s.clob.orders_by_id.erase(maker.order_id);
  book.erase(it);
}

template <class Book>
bool crosses(const Book& book, const Taker& t) {
  if (book.empty()) return false;
  const uint64_t price = book.begin()->second.price;
  return t.side == PositionSide::Long ? price <= t.price : price >= t.price;
}

// One round against the best order of `book`; false when the matching stops.
template <class Book>
bool match_round(WorldState& s, Book& book, Taker& t, uint64_t block_index) {
  if (!crosses(book, t)) return false;
  auto best = book.begin();
  RestingOrder& maker = best->second;
  // Nobody trades with themself: the matching ends at the trader's own order.
  if (maker.trader == t.trader) return false;
  const Position* held = s.positions.find(maker.trader);
  const uint64_t maker_cap =
      max_fill_without_flip(s.positions, maker.trader, maker.side, maker.remaining_quantity);
  // A maker whose position came from PerpOpen, or is already as large as a size can be, can
  // never fill; left in place it would stop every taker that reaches it.
  if ((held != nullptr && !held->opened_via_clob) || maker_cap == 0) {
    drop_maker(s, book, best);
    return true;
  }
  const uint64_t fill =
      std::min({maker.remaining_quantity, t.rem,
                max_fill_without_flip(s.positions, t.trader, t.side, t.rem), maker_cap});
  if (fill == 0) return false;  // the taker's own position cannot grow any further
  const uint64_t p = maker.price;
  const uint64_t taker_m = mul_div(fill, t.margin_left, t.rem);
  const uint64_t maker_m = mul_div(fill, maker.margin_remaining, maker.remaining_quantity);

  settle_clob_fill(s.positions, s.vexo.balances, s.vexo.reserved, t.trader, t.side, fill, p,
                   taker_m);
  settle_clob_fill(s.positions, s.vexo.balances, s.vexo.reserved, maker.trader, maker.side, fill, p,
                   maker_m);
  s.mark_price = p;
  const bool taker_buys = t.side == PositionSide::Long;
  push_trade(s.clob.recent_trades,
             ClobTrade{p, fill, taker_buys ? t.order_id : maker.order_id,
                       taker_buys ? maker.order_id : t.order_id, block_index});
  // A partly filled maker keeps its key, and so its place in the book.
  maker.margin_remaining -= maker_m;
  maker.remaining_quantity -= fill;
  if (maker.remaining_quantity == 0) {
    s.clob.orders_by_id.erase(maker.order_id);
    book.erase(best);
  }
  t.rem -= fill;
  t.margin_left -= taker_m;
  return t.rem != 0;
}

// Matches the taker, then tells whether its rest may rest: not when it would cross the book.
template <class Book>
bool match(WorldState& s, Book& book, Taker& t, uint64_t block_index) {
  // The cap bounds the work of one placement.
  for (uint64_t round = 0; round < MAX_MATCH_ROUNDS; ++round) {
    if (!match_round(s, book, t, block_index)) break;
  }
  return !crosses(book, t);
}

}  // namespace

Result apply_clob_place_order(WorldState& s, const action::ClobPlaceOrder& a,
                              uint64_t block_index) {
  ClobState& c = s.clob;
  uint64_t expected = 0;
  if (auto ok = check_nonce(c, a.trader, a.nonce, expected); !ok) return ok;
  if (a.price == 0 || a.quantity == 0 || a.margin == 0) {
    return std::unexpected("price, quantity, and margin must all be non-zero");
  }
  if (s.vexo.spendable_balance_of(a.trader) < a.margin) {
    return std::unexpected("insufficient spendable VEXO balance for margin");
  }
  // A direct position settles in native units; a fill must not turn it into a VEXO one.
  if (const Position* p = s.positions.find(a.trader); p != nullptr && !p->opened_via_clob) {
    return std::unexpected(
        "trader has a position opened by PerpOpen -- close it before trading on the book");
  }

  c.nonces.insert_or_assign(a.trader, expected);
  s.vexo.reserved[a.trader] += a.margin;
  const uint64_t id = c.next_order_id++;
  Taker t{a.trader, a.side, a.price, id, a.quantity, a.margin};
  const bool may_rest = a.side == PositionSide::Long ? match(s, c.asks, t, block_index)
                                                     : match(s, c.bids, t, block_index);
  if (t.rem == 0) return {};
  if (!may_rest) {
    // The rest would cross the book (the trader's own order, or a taker that cannot grow):
    // it is cancelled and its margin released.
    if (uint64_t* r = s.vexo.reserved.find_mut(a.trader)) *r = saturating_sub(*r, t.margin_left);
    return {};
  }

  RestingOrder rest{id, a.trader, a.side, a.price, a.quantity, t.rem, t.margin_left};
  const BookKey key{a.price, id};
  if (a.side == PositionSide::Long) {
    c.bids.insert_or_assign(key, std::move(rest));
    c.orders_by_id.insert_or_assign(id, OrderLocation{OrderLocation::Side::Bid, a.price, id});
  } else {
    c.asks.insert_or_assign(key, std::move(rest));
    c.orders_by_id.insert_or_assign(id, OrderLocation{OrderLocation::Side::Ask, a.price, id});
  }
  return {};
}

Result apply_clob_cancel_order(WorldState& s, const action::ClobCancelOrder& a) {
  ClobState& c = s.clob;
  uint64_t expected = 0;
  if (auto ok = check_nonce(c, a.trader, a.nonce, expected); !ok) return ok;
  const OrderLocation* loc = c.orders_by_id.find(a.order_id);
  const RestingOrder* order = nullptr;
  if (loc != nullptr) {
    const BookKey key{loc->price, a.order_id};
    if (loc->side == OrderLocation::Side::Bid) {
      if (auto it = c.bids.find(key); it != c.bids.end()) order = &it->second;
    } else {
      if (auto it = c.asks.find(key); it != c.asks.end()) order = &it->second;
    }
  }
  if (order == nullptr) return std::unexpected("no such resting order");
  if (order->trader != a.trader) {
    return std::unexpected("only the order's own trader may cancel it");
  }

  c.nonces.insert_or_assign(a.trader, expected);
  const uint64_t released = order->margin_remaining;
  const BookKey key{loc->price, a.order_id};
  const bool bid = loc->side == OrderLocation::Side::Bid;
  c.orders_by_id.erase(a.order_id);  // `loc` and `order` are not used past here
  if (bid)
    c.bids.erase(key);
  else
    c.asks.erase(key);
  if (uint64_t* r = s.vexo.reserved.find_mut(a.trader)) *r = saturating_sub(*r, released);
  return {};
}

}  // namespace detail
}  // namespace state
