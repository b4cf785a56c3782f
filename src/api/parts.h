// The parts of a running node that the endpoints reach. Each route is bound to the ones it
// uses, so that a handler names only those.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "batcher/queue.h"
#include "blockchain/chain_view.h"
#include "network/peers.h"
#include "platform/async/mutex.h"
#include "platform/async/work_pool.h"

namespace api {

class Faucet;

// The chain as of its last accepted change, and the threads that make its long texts: what
// every read-only endpoint answers from, without the chain lock.
struct Published {
  std::shared_ptr<const blockchain::ViewPublisher> views;
  std::shared_ptr<boost::asio::thread_pool> text_makers;

  std::shared_ptr<const blockchain::ChainView> current() const { return views->current(); }
};

// The published view's text of `kind`. One not made yet is made on the text makers: a whole
// chain's text takes tens of milliseconds, which would hold up every connection that shares
// the asking connection's thread.
boost::asio::awaitable<std::shared_ptr<const blockchain::ViewText>> view_text(
    Published published, blockchain::ViewTextKind kind,
    blockchain::ViewText (*make)(const blockchain::ChainView&));

// Everything a route may be bound to; a route keeps copies of only the members it uses.
struct Parts {
  Published published;
  std::shared_ptr<batcher::ActionQueue> actions;  // the road into the batcher
  std::shared_ptr<async::Locked<network::PeerMap>> peers;
  std::shared_ptr<async::WorkPool> calls;  // where dry runs of the EVM run
  std::shared_ptr<Faucet> faucet;
};

}  // namespace api
