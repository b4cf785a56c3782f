#include "api/views.h"

#include <vector>

#include "block/block.h"
#include "network/peers.h"
#include "platform/json/json.h"

namespace api {

namespace asio = boost::asio;
using Peers = std::shared_ptr<async::Locked<network::PeerMap>>;

namespace {

// The state after the last accepted block, as published: no lock is taken.
asio::awaitable<state::WorldState> copy_state(Published published) {
  co_return published.current()->state;
}

blockchain::ViewText pretty_chain(const blockchain::ChainView& v) {
  blockchain::ViewText t;
  write_pretty_chain(t.text, v.blocks);
  return t;
}

blockchain::ViewText pretty_state(const blockchain::ChainView& v) {
  return {state::to_pretty_json(v.state), {}};
}

template <class Side>
json::Value book_side_value(const Side& side) {
  json::Array a;
  a.reserve(side.size());
  for (const auto& entry : side) a.push_back(state::to_value(entry.second));
  return json::Value(std::move(a));
}

template <class Side>
void keep_trader(const Side& side, std::string_view trader, std::vector<state::RestingOrder>& out) {
  for (const auto& entry : side)
    if (entry.second.trader == trader) out.push_back(entry.second);
}

}  // namespace

void write_pretty_chain(std::string& out, const blockchain::BlockList& blocks) {
  // The form of block::write_pretty_list, over the runs of the list.
  out += '[';
  bool first = true;
  blocks.for_each_run(0, [&](std::span<const block::Block> run) {
    for (const block::Block& b : run) {
      out += first ? "\n  " : ",\n  ";
      first = false;
      block::write_pretty(out, b, 1);
    }
  });
  if (!blocks.empty()) out += '\n';
  out += ']';
}

std::string orderbook_json(const state::WorldState& s) {
  json::Object book;
  book.emplace("asks", book_side_value(s.clob.asks));
  book.emplace("bids", book_side_value(s.clob.bids));
  book.emplace("mark_price", json::Value(s.mark_price));
  return json::to_string(json::Value(std::move(book)), true);
}

std::string trader_orders_json(const state::WorldState& s, std::string_view trader) {
  std::vector<state::RestingOrder> kept;
  keep_trader(s.clob.bids, trader, kept);
  keep_trader(s.clob.asks, trader, kept);
  std::string out;
  json::Writer w(out, true);
  state::write_resting_orders(w, kept);
  return out;
}

std::string trades_json(const state::WorldState& s) {
  std::string out;
  json::Writer w(out, true);
  state::write_trades(w, s.clob.recent_trades);
  return out;
}

// Both texts are made once per tip and shared by every client that asks at that tip.
asio::awaitable<Response> get_chain(Published published, Request) {
  auto text = co_await view_text(published, blockchain::ViewTextKind::chain_pretty, pretty_chain);
  const std::string_view body = text->text;
  co_return shared_json_response(std::move(text), body);
}

asio::awaitable<Response> get_state(Published published, Request) {
  auto text = co_await view_text(published, blockchain::ViewTextKind::state_pretty, pretty_state);
  const std::string_view body = text->text;
  co_return shared_json_response(std::move(text), body);
}

asio::awaitable<Response> get_peers(Peers peers, Request) {
  auto p = co_await peers->lock();
  std::string body = std::to_string(p->size());
  Response r = json_response(std::move(body));
  co_return r;
}

blockchain::ViewText orderbook_text(const blockchain::ChainView& v) {
  return {orderbook_json(v.state), {}};
}

// Made once per tip on the text makers: a deep book takes long enough to hold up every
// connection that shares the asking connection's thread.
asio::awaitable<Response> get_clob_orderbook(Published published, Request) {
  auto text =
      co_await view_text(published, blockchain::ViewTextKind::clob_orderbook, orderbook_text);
  const std::string_view body = text->text;
  co_return shared_json_response(std::move(text), body);
}

asio::awaitable<Response> get_clob_orders_for_trader(Published published, Request request) {
  std::string trader(request.param("trader"));
  state::WorldState s = co_await copy_state(published);
  co_return json_response(trader_orders_json(s, trader));
}

asio::awaitable<Response> get_clob_trades(Published published, Request) {
  state::WorldState s = co_await copy_state(published);
  co_return json_response(trades_json(s));
}

void add_view_routes(Router& router, const Parts& parts) {
  const Published& published = parts.published;
  router.get("/chain", with(published, get_chain))
      .get("/state", with(published, get_state))
      .get("/peers", with(parts.peers, get_peers))
      .get("/clob/orderbook", with(published, get_clob_orderbook))
      .get("/clob/orders/{trader}", with(published, get_clob_orders_for_trader))
      .get("/clob/trades", with(published, get_clob_trades));
}

}  // namespace api
