// JSON forms of the order-book records.
#include <algorithm>
#include <string_view>
#include <vector>

#include "action/action_fields.h"
#include "platform/cow_map/cow_map_json.h"
#include "platform/json/fields.h"
#include "state/clob.h"

// The sides of the book are arrays of orders in book order.
template <>
struct json::Codec<state::BidSide> {
  // The book sides are written through serialize_book_side, so a ClobState's bids and asks come
  // out as arrays of orders rather than as key and value pairs.
  static void write(Writer& w, const state::BidSide& side) { state::serialize_book_side(w, side); }
  static Status read(Reader& r, state::BidSide& out) {
    return state::deserialize_bids_side(r, out);
  }
};
template <>
struct json::Codec<state::AskSide> {
  static void write(Writer& w, const state::AskSide& side) { state::serialize_book_side(w, side); }
  static Status read(Reader& r, state::AskSide& out) {
    return state::deserialize_asks_side(r, out);
  }
};

// Bids and asks in these fields go through the Codec specializations above; the other fields use
// the library's codecs.
MV_JSON_FIELDS(state::ClobState, next_order_id, bids, asks, orders_by_id, nonces, recent_trades);
MV_JSON_FIELDS(state::RestingOrder, order_id, trader, side, price, quantity, remaining_quantity,
               margin_remaining);
MV_JSON_FIELDS(state::ClobTrade, price, quantity, buy_order_id, sell_order_id, block_index);
// The fields inside the tag: {"Bid": {"price": .., "order_id": ..}}.
MV_JSON_FIELDS(state::OrderLocation, price, order_id);

namespace state {

namespace {

using json::Reader;

[[nodiscard]] Status fail(std::string e) { return std::unexpected(std::move(e)); }

// Indexed by the numeric value of OrderLocation::Side (Bid = 0, Ask = 1), so the order of these
// names must follow the enum.
constexpr std::string_view kLocationNames[] = {"Bid", "Ask"};

// Both shapes share OrderLocation's field names, price then order_id; the strings name the variant
// in read errors.
constexpr json::RecordShape kBidShape{"struct variant OrderLocation::Bid",
                                      "struct variant OrderLocation::Bid with 2 elements",
                                      json::field_names<OrderLocation>};
constexpr json::RecordShape kAskShape{"struct variant OrderLocation::Ask",
                                      "struct variant OrderLocation::Ask with 2 elements",
                                      json::field_names<OrderLocation>};

template <class Side>
void write_side(json::Writer& w, const Side& side) {
  w.begin_array();
  // The map is walked in its own order, so the array is already in book order. Each key is left
  // out because each order carries its price and order_id.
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
  // The side's own comparator, so bids sort highest price first and asks lowest price first.
  typename Side::key_compare less;
  // A stable sort keeps equal keys in array order, so the last duplicate read stays last in its
  // run.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [&](const auto& a, const auto& b) { return less(a.first, b.first); });
  Side side;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Within a run of equal keys, only the last entry is inserted. Example: bids read as (10,2)a,
    // (12,3), (10,2)b sort to (12,3), (10,2)a, (10,2)b; (10,2)a is skipped and (10,2)b is kept.
    if (i + 1 < pairs.size() && pairs[i].first == pairs[i + 1].first) continue;
    // The pairs are already in map order, so hinting at the end places each insert there.
    side.emplace_hint(side.end(), pairs[i].first, std::move(pairs[i].second));
  }
  // `out` is replaced only after every order has been read, so a failed read leaves it unchanged.
  out = std::move(side);
  return {};
}

}  // namespace

void serialize_book_side(json::Writer& w, const BidSide& side) { write_side(w, side); }
void serialize_book_side(json::Writer& w, const AskSide& side) { write_side(w, side); }

void write_json(json::Writer& w, const ClobState& c) { json::write_fields(w, c); }
void write_json(json::Writer& w, const RestingOrder& o) { json::write_fields(w, o); }
void write_json(json::Writer& w, const ClobTrade& t) { json::write_fields(w, t); }

// An object keyed by the side name, holding the fields, e.g. {"Ask": {"price": 7, "order_id": 3}}.
void write_json(json::Writer& w, const OrderLocation& l) {
  w.begin_object();
  w.key(kLocationNames[static_cast<size_t>(l.side)]);
  json::write_fields(w, l);
  w.end_object();
}

void write_resting_orders(json::Writer& w, std::span<const RestingOrder> orders) {
  w.begin_array();
  for (const RestingOrder& o : orders) write_json(w, o);
  w.end_array();
}

void write_trades(json::Writer& w, const std::deque<ClobTrade>& trades) {
  json::Codec<std::deque<ClobTrade>>::write(w, trades);
}

json::Value to_value(const RestingOrder& o) { return json::object_value(o); }

json::Value resting_orders_value(std::span<const RestingOrder> orders) {
  return json::array_value(orders);
}

Status deserialize_bids_side(Reader& r, BidSide& out) { return read_side_array(r, out); }
Status deserialize_asks_side(Reader& r, AskSide& out) { return read_side_array(r, out); }

Status read_json(Reader& r, ClobState& out) { return json::read_fields(r, out); }
Status read_json(Reader& r, RestingOrder& out) { return json::read_fields(r, out); }
Status read_json(Reader& r, ClobTrade& out) { return json::read_fields(r, out); }

// An externally tagged struct variant: {"Bid": {...}} or {"Ask": [price, id]}.
Status read_json(Reader& r, OrderLocation& out) {
  auto tag = r.read_tag(kLocationNames);
  if (!tag) return fail(std::move(tag.error()));
  // A bare name with no fields is refused, because both variants carry a price and an id.
  if (tag->bare) return fail(r.invalid_type("unit variant", "struct variant"));
  OrderLocation l;
  // The tag index follows kLocationNames, so 0 means Bid.
  l.side = tag->index == 0 ? OrderLocation::Side::Bid : OrderLocation::Side::Ask;
  if (auto e = json::read_fields_into(r, tag->index == 0 ? kBidShape : kAskShape, l); !e) return e;
  if (auto e = r.end_tag(); !e) return e;
  // `out` is assigned only after the fields and the closing tag have both been read.
  out = l;
  return {};
}

}  // namespace state
