#include "api/views.h"

#include <vector>

#include "block/block.h"
#include "network/shared_state.h"
#include "platform/json/json.h"

namespace api {

namespace asio = boost::asio;
using State = std::shared_ptr<network::SharedState>;

namespace {

// The state after the last accepted block, as published: no lock is taken.
asio::awaitable<state::WorldState> copy_state(State shared) { co_return shared->view()->state; }

network::ViewText pretty_chain(const network::ChainView& v) {
  network::ViewText t;
  write_pretty_chain(t.text, v.blocks);
  return t;
}

network::ViewText pretty_state(const network::ChainView& v) {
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

void write_pretty_chain(std::string& out, const network::BlockList& blocks) {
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
asio::awaitable<Response> get_chain(State shared, Request) {
  auto text = co_await shared->view_text(network::ViewTextKind::chain_pretty, pretty_chain);
  const std::string_view body = text->text;
  co_return shared_json_response(std::move(text), body);
}

asio::awaitable<Response> get_state(State shared, Request) {
  auto text = co_await shared->view_text(network::ViewTextKind::state_pretty, pretty_state);
  const std::string_view body = text->text;
  co_return shared_json_response(std::move(text), body);
}

asio::awaitable<Response> get_peers(State shared, Request) {
  auto p = co_await shared->peers.map.lock();
  std::string body = std::to_string(p->size());
  Response r = json_response(std::move(body));
  co_return r;
}

asio::awaitable<Response> get_clob_orderbook(State shared, Request) {
  state::WorldState s = co_await copy_state(shared);
  co_return json_response(orderbook_json(s));
}

asio::awaitable<Response> get_clob_orders_for_trader(State shared, Request request) {
  std::string trader(request.param("trader"));
  state::WorldState s = co_await copy_state(shared);
  co_return json_response(trader_orders_json(s, trader));
}

asio::awaitable<Response> get_clob_trades(State shared, Request) {
  state::WorldState s = co_await copy_state(shared);
  co_return json_response(trades_json(s));
}

void add_view_routes(Router& router) {
  router.get("/chain", get_chain)
      .get("/state", get_state)
      .get("/peers", get_peers)
      .get("/clob/orderbook", get_clob_orderbook)
      .get("/clob/orders/{trader}", get_clob_orders_for_trader)
      .get("/clob/trades", get_clob_trades);
}

}  // namespace api
