// The node's one chain, shared by every task: reached for changes only behind its lock, and
// for reading through the view published when each change ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "blockchain/blockchain.h"
#include "blockchain/chain_view.h"
#include "platform/async/mutex.h"

namespace blockchain {

class SharedChain {
 public:
  using Access = async::Locked<Blockchain>::Access;

  // Publishes the loaded chain at once; from then on every change to it is made under its lock,
  // so ending an access is where a changed chain is published.
  SharedChain(const boost::asio::any_io_executor& ex, Blockchain loaded);
  SharedChain(const SharedChain&) = delete;
  SharedChain& operator=(const SharedChain&) = delete;

  boost::asio::awaitable<Access> lock() { return chain_.lock(); }
  // The chain as of its last accepted change: what every read-only view and JSON-RPC method
  // answers from, without the lock.
  std::shared_ptr<const ChainView> view() const { return views_.current(); }
  const ViewPublisher& views() const { return views_; }
  // Publishes the chain even when its tip has not moved (a change to the state alone); for the
  // holder of the lock.
  void republish(const Blockchain& c) { views_.publish(c, true); }
  // For start-up and tests, before any task can share the chain.
  Blockchain& unsafe_get() { return chain_.unsafe_get(); }

 private:
  ViewPublisher views_;
  async::Locked<Blockchain> chain_;
};

}  // namespace blockchain
