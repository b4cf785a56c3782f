// Read-only GET views of the chain, the world state, the peer count and the order book.
#pragma once

#include <string>
#include <string_view>

#include "api/parts.h"
#include "api/router.h"
#include "blockchain/chain_view.h"
#include "state/world_state.h"

namespace api {

class ChainRuns;
// The published chain, and what its answers know of its runs of blocks.
struct ChainText {
  Published published;
  std::shared_ptr<ChainRuns> runs;
};

boost::asio::awaitable<Response> get_chain(ChainText, Request);
boost::asio::awaitable<Response> get_state(Published, Request);
boost::asio::awaitable<Response> get_peers(std::shared_ptr<async::Locked<network::PeerMap>>,
                                           Request);
boost::asio::awaitable<Response> get_clob_orderbook(Published, Request);
boost::asio::awaitable<Response> get_clob_orders_for_trader(Published, Request);
boost::asio::awaitable<Response> get_clob_trades(Published, Request);

// The six routes above.
void add_view_routes(Router& router, const Parts& parts);

// The bodies, built from a copy of the state (indented JSON).
std::string orderbook_json(const state::WorldState& s);
// Bids in book order, then asks in book order, of orders whose trader equals `trader` exactly.
std::string trader_orders_json(const state::WorldState& s, std::string_view trader);
std::string trades_json(const state::WorldState& s);

}  // namespace api
