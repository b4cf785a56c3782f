// Order-book records: the two sides of the book, the order index, nonces and trade history.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "action/action.h"
#include "platform/cow_map/cow_map.h"
#include "platform/cow_map/cow_ordered_map.h"

namespace json {
class Reader;
class Writer;
struct Value;
}  // namespace json

namespace state {

using action::PositionSide;

inline constexpr size_t MAX_RECENT_TRADES = 200;

struct RestingOrder {
  uint64_t order_id = 0;
  std::string trader;
  PositionSide side = PositionSide::Long;
  uint64_t price = 0;
  uint64_t quantity = 0;
  uint64_t remaining_quantity = 0;
  uint64_t margin_remaining = 0;

  friend bool operator==(const RestingOrder&, const RestingOrder&) = default;
};

struct ClobTrade {
  uint64_t price = 0;
  uint64_t quantity = 0;
  uint64_t buy_order_id = 0;
  uint64_t sell_order_id = 0;
  uint64_t block_index = 0;

  friend bool operator==(const ClobTrade&, const ClobTrade&) = default;
};

// Where a resting order rests: the side, and its key (price, order id) in that side.
struct OrderLocation {
  enum class Side : uint8_t { Bid = 0, Ask = 1 };
  Side side = Side::Bid;
  uint64_t price = 0;
  uint64_t order_id = 0;

  friend bool operator==(const OrderLocation&, const OrderLocation&) = default;
};

// A book key: (price, order id).
using BookKey = std::pair<uint64_t, uint64_t>;

// Bids: best (highest) price first; at one price the lower (earlier) id first.
struct BidOrder {
  bool operator()(const BookKey& a, const BookKey& b) const {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  }
};
// Asks: best (lowest) price first; at one price the lower id first.
struct AskOrder {
  bool operator()(const BookKey& a, const BookKey& b) const { return a < b; }
};

// The sides are ordered maps, walked in price order by matching; like every other map of the
// state they are copy-on-write, so a block copies the runs of orders it changes, not the book.
using BidSide = cow_map::CowOrderedMap<BookKey, RestingOrder, BidOrder>;
using AskSide = cow_map::CowOrderedMap<BookKey, RestingOrder, AskOrder>;

struct ClobState {
  uint64_t next_order_id = 0;
  BidSide bids;
  AskSide asks;
  cow_map::CowMap<uint64_t, OrderLocation> orders_by_id;
  cow_map::CowMap<std::string, uint64_t> nonces;
  std::deque<ClobTrade> recent_trades;

  friend bool operator==(const ClobState&, const ClobState&) = default;
};

// JSON forms: writers append to the writer, compact or pretty as it was made; readers take the
// value at the reader's position (object or array form) and leave `out` as it was on failure.
void write_json(json::Writer& w, const ClobState& c);
void write_json(json::Writer& w, const RestingOrder& o);
void write_json(json::Writer& w, const ClobTrade& t);
void write_json(json::Writer& w, const OrderLocation& l);
// A side as an array of its orders in book order (the keys are not written).
void serialize_book_side(json::Writer& w, const BidSide& side);
void serialize_book_side(json::Writer& w, const AskSide& side);
// The orders (or trades) as an array, in the order given.
void write_resting_orders(json::Writer& w, std::span<const RestingOrder> orders);
void write_trades(json::Writer& w, const std::deque<ClobTrade>& trades);
// Generic values, whose object keys come out sorted when printed.
json::Value to_value(const RestingOrder& o);
json::Value resting_orders_value(std::span<const RestingOrder> orders);

using Status = std::expected<void, std::string>;
[[nodiscard]] Status read_json(json::Reader& r, ClobState& out);
[[nodiscard]] Status read_json(json::Reader& r, RestingOrder& out);
[[nodiscard]] Status read_json(json::Reader& r, ClobTrade& out);
[[nodiscard]] Status read_json(json::Reader& r, OrderLocation& out);
// An array of orders, re-sorted into book order; of orders with equal (price, id) the later wins.
[[nodiscard]] Status deserialize_bids_side(json::Reader& r, BidSide& out);
[[nodiscard]] Status deserialize_asks_side(json::Reader& r, AskSide& out);

}  // namespace state
