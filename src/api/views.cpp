#include "api/views.h"

#include <vector>

#include "block/block.h"
#include "network/shared_state.h"
#include "platform/json/json.h"

namespace api {

namespace asio = boost::asio;
using State = std::shared_ptr<network::SharedState>;

namespace {

// The copying views hold the chain lock only while the state is copied; the text is written
// after the lock is released.
asio::awaitable<state::WorldState> copy_state(State shared) {
  auto c = co_await shared->chain.lock();
  state::WorldState copy = c->state.clone();
  c.unlock();
  co_return copy;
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

asio::awaitable<Response> get_chain(State shared, Request) {
  // Written straight from the chain, so the lock stays held until the text is complete.
  auto c = co_await shared->chain.lock();
  std::string body;
  block::write_pretty_list(body, c->blocks);
  Response r = json_response(std::move(body));
  co_return r;
}

asio::awaitable<Response> get_state(State shared, Request) {
  state::WorldState s = co_await copy_state(shared);
  co_return json_response(state::to_pretty_json(s));
}

asio::awaitable<Response> get_peers(State shared, Request) {
  auto p = co_await shared->peers.lock();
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
