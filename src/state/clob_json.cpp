// JSON forms of the order-book records.
#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/cow_map/cow_map_json.h"
#include "platform/json/json.h"
#include "state/clob.h"

namespace state {

namespace {

using json::Reader;

[[nodiscard]] Status fail(std::string e) { return std::unexpected(std::move(e)); }

using json::read_into;

constexpr std::string_view kLocationNames[] = {"Bid", "Ask"};

constexpr std::string_view kClobFields[] = {"next_order_id", "bids",   "asks",
                                            "orders_by_id",  "nonces", "recent_trades"};
constexpr json::RecordShape kClobShape{"struct ClobState", "struct ClobState with 6 elements",
                                       kClobFields};
constexpr std::string_view kOrderFields[] = {
    "order_id", "trader", "side", "price", "quantity", "remaining_quantity", "margin_remaining"};
constexpr json::RecordShape kOrderShape{"struct RestingOrder",
                                        "struct RestingOrder with 7 elements", kOrderFields};
constexpr std::string_view kTradeFields[] = {"price", "quantity", "buy_order_id", "sell_order_id",
                                             "block_index"};
constexpr json::RecordShape kTradeShape{"struct ClobTrade", "struct ClobTrade with 5 elements",
                                        kTradeFields};
constexpr std::string_view kLocationFields[] = {"price", "order_id"};
constexpr json::RecordShape kBidShape{"struct variant OrderLocation::Bid",
                                      "struct variant OrderLocation::Bid with 2 elements",
                                      kLocationFields};
constexpr json::RecordShape kAskShape{"struct variant OrderLocation::Ask",
                                      "struct variant OrderLocation::Ask with 2 elements",
                                      kLocationFields};

template <class Side>
void write_side(json::Writer& w, const Side& side) {
  w.begin_array();
  for (const auto& [key, order] : side) write_json(w, order);
  w.end_array();
}

// Steps: read the array; pair each order with its key; sort stably by the side's order; of each
// run of equal keys keep the last; build the map.
template <class Side>
[[nodiscard]] Status read_side_array(Reader& r, Side& out) {
  std::vector<std::pair<BookKey, RestingOrder>> pairs;
  auto read = json::read_array(r, "a sequence", [&](Reader& rr) -> Status {
    RestingOrder o;
    if (auto e = read_json(rr, o); !e) return e;
    BookKey key{o.price, o.order_id};
    pairs.emplace_back(key, std::move(o));
    return {};
  });
  if (!read) return read;
  typename Side::key_compare less;
  std::stable_sort(pairs.begin(), pairs.end(),
                   [&](const auto& a, const auto& b) { return less(a.first, b.first); });
  Side side;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i + 1 < pairs.size() && pairs[i].first == pairs[i + 1].first) continue;
    side.emplace_hint(side.end(), pairs[i].first, std::move(pairs[i].second));
  }
  out = std::move(side);
  return {};
}

[[nodiscard]] Status read_u64_value(Reader& r, uint64_t& v) { return read_into(r.read_u64(), v); }
Status read_side(Reader& r, PositionSide& out) { return read_into(action::read_side(r), out); }

}  // namespace

void serialize_book_side(json::Writer& w, const BidSide& side) { write_side(w, side); }
void serialize_book_side(json::Writer& w, const AskSide& side) { write_side(w, side); }

void write_json(json::Writer& w, const ClobState& c) {
  w.begin_object();
  w.key("next_order_id");
  w.u64(c.next_order_id);
  w.key("bids");
  serialize_book_side(w, c.bids);
  w.key("asks");
  serialize_book_side(w, c.asks);
  w.key("orders_by_id");
  cow_map::write_json_map(w, c.orders_by_id,
                          [](json::Writer& ww, const OrderLocation& l) { write_json(ww, l); });
  w.key("nonces");
  cow_map::write_json_map(w, c.nonces, [](json::Writer& ww, uint64_t n) { ww.u64(n); });
  w.key("recent_trades");
  write_trades(w, c.recent_trades);
  w.end_object();
}

void write_json(json::Writer& w, const RestingOrder& o) {
  w.begin_object();
  w.key("order_id");
  w.u64(o.order_id);
  w.key("trader");
  w.string(o.trader);
  w.key("side");
  w.string(action::side_name(o.side));
  w.key("price");
  w.u64(o.price);
  w.key("quantity");
  w.u64(o.quantity);
  w.key("remaining_quantity");
  w.u64(o.remaining_quantity);
  w.key("margin_remaining");
  w.u64(o.margin_remaining);
  w.end_object();
}

void write_json(json::Writer& w, const ClobTrade& t) {
  w.begin_object();
  w.key("price");
  w.u64(t.price);
  w.key("quantity");
  w.u64(t.quantity);
  w.key("buy_order_id");
  w.u64(t.buy_order_id);
  w.key("sell_order_id");
  w.u64(t.sell_order_id);
  w.key("block_index");
  w.u64(t.block_index);
  w.end_object();
}

void write_json(json::Writer& w, const OrderLocation& l) {
  w.begin_object();
  w.key(l.side == OrderLocation::Side::Bid ? "Bid" : "Ask");
  w.begin_object();
  w.key("price");
  w.u64(l.price);
  w.key("order_id");
  w.u64(l.order_id);
  w.end_object();
  w.end_object();
}

void write_resting_orders(json::Writer& w, std::span<const RestingOrder> orders) {
  w.begin_array();
  for (const RestingOrder& o : orders) write_json(w, o);
  w.end_array();
}

void write_trades(json::Writer& w, const std::deque<ClobTrade>& trades) {
  w.begin_array();
  for (const ClobTrade& t : trades) write_json(w, t);
  w.end_array();
}

json::Value to_value(const RestingOrder& o) {
  json::Object v;
  v.emplace("order_id", json::Value(o.order_id));
  v.emplace("trader", json::Value(o.trader));
  v.emplace("side", action::side_value(o.side));
  v.emplace("price", json::Value(o.price));
  v.emplace("quantity", json::Value(o.quantity));
  v.emplace("remaining_quantity", json::Value(o.remaining_quantity));
  v.emplace("margin_remaining", json::Value(o.margin_remaining));
  return json::Value(std::move(v));
}

json::Value resting_orders_value(std::span<const RestingOrder> orders) {
  json::Array a;
  a.reserve(orders.size());
  for (const RestingOrder& o : orders) a.push_back(to_value(o));
  return json::Value(std::move(a));
}

Status deserialize_bids_side(Reader& r, BidSide& out) { return read_side_array(r, out); }
Status deserialize_asks_side(Reader& r, AskSide& out) { return read_side_array(r, out); }

Status read_json(Reader& r, ClobState& out) {
  ClobState c;
  auto present = json::read_record(r, kClobShape, [&](Reader& rr, size_t i) -> Status {
    switch (i) {
      case 0:
        return read_into(rr.read_u64(), c.next_order_id);
      case 1:
        return deserialize_bids_side(rr, c.bids);
      case 2:
        return deserialize_asks_side(rr, c.asks);
      case 3:
        return cow_map::read_json_map(
            rr, c.orders_by_id, [](Reader& r3, OrderLocation& l) { return read_json(r3, l); });
      case 4:
        return cow_map::read_json_map(rr, c.nonces, read_u64_value);
      default:
        return json::read_array(rr, "a sequence", [&](Reader& r3) -> Status {
          ClobTrade t;
          if (auto e = read_json(r3, t); !e) return e;
          c.recent_trades.push_back(t);
          return {};
        });
    }
  });
  if (!present) return fail(std::move(present.error()));
  out = std::move(c);
  return {};
}

Status read_json(Reader& r, RestingOrder& out) {
  RestingOrder o;
  auto present = json::read_record(r, kOrderShape, [&](Reader& rr, size_t i) -> Status {
    switch (i) {
      case 0:
        return read_into(rr.read_u64(), o.order_id);
      case 1:
        return read_into(rr.read_string(), o.trader);
      case 2:
        return read_side(rr, o.side);
      case 3:
        return read_into(rr.read_u64(), o.price);
      case 4:
        return read_into(rr.read_u64(), o.quantity);
      case 5:
        return read_into(rr.read_u64(), o.remaining_quantity);
      default:
        return read_into(rr.read_u64(), o.margin_remaining);
    }
  });
  if (!present) return fail(std::move(present.error()));
  out = std::move(o);
  return {};
}

Status read_json(Reader& r, ClobTrade& out) {
  ClobTrade t;
  uint64_t* fields[] = {&t.price, &t.quantity, &t.buy_order_id, &t.sell_order_id, &t.block_index};
  auto present = json::read_record(
      r, kTradeShape, [&](Reader& rr, size_t i) { return read_into(rr.read_u64(), *fields[i]); });
  if (!present) return fail(std::move(present.error()));
  out = t;
  return {};
}

// An externally tagged struct variant: {"Bid": {...}} or {"Ask": [price, id]}.
Status read_json(Reader& r, OrderLocation& out) {
  auto tag = r.read_tag(kLocationNames);
  if (!tag) return fail(std::move(tag.error()));
  if (tag->bare) return fail(r.invalid_type("unit variant", "struct variant"));
  OrderLocation l;
  l.side = tag->index == 0 ? OrderLocation::Side::Bid : OrderLocation::Side::Ask;
  uint64_t* fields[] = {&l.price, &l.order_id};
  auto present =
      json::read_record(r, tag->index == 0 ? kBidShape : kAskShape,
                        [&](Reader& rr, size_t i) { return read_into(rr.read_u64(), *fields[i]); });
  if (!present) return fail(std::move(present.error()));
  if (auto e = r.end_tag(); !e) return e;
  out = l;
  return {};
}

}  // namespace state
