// The state every task and HTTP handler of a running node shares: the chain behind its lock,
// the open peer connections, the published views and the pools that serve them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "action/action.h"
#include "blockchain/blockchain.h"
#include "network/chain_view.h"
#include "network/peers.h"
#include "network/sync_report.h"
#include "platform/async/mutex.h"
#include "platform/async/work_pool.h"

namespace network {

// Lock order: none of the mutexes is ever held while another is taken.
struct SharedState {
  async::Locked<blockchain::Blockchain> chain;
  Peers peers;
  std::optional<std::string> validator_address;  // lower-cased
  uint64_t slot_duration_ms = 1000;
  SyncCounts sync;  // what became of peers' blocks and chains

  SharedState(const asio::any_io_executor& ex, blockchain::Blockchain loaded)
      : chain(ex, std::move(loaded)), peers(ex) {
    views.publish(chain.unsafe_get(), true);
    // Every change to the chain is made under its lock, so ending an access is where a
    // changed chain is published.
    chain.on_release([this](const blockchain::Blockchain& c) { views.publish(c); });
  }

  // The chain as of its last accepted change: what every read-only view and JSON-RPC method
  // answers from, without the chain lock.
  std::shared_ptr<const ChainView> view() const { return views.current(); }
  // Publishes the chain even when its tip has not moved (a change to the state alone); for
  // the holder of the chain lock.
  void republish(const blockchain::Blockchain& c) { views.publish(c, true); }

  ViewPublisher views;
  // Where dry runs of the EVM run, apart from every other task.
  std::shared_ptr<async::WorkPool> calls = std::make_shared<async::WorkPool>(
      async::WorkPool::default_threads(), 16 * async::WorkPool::default_threads());
  // Where the long texts of a published view are made, apart from the connections' threads.
  asio::thread_pool text_makers{2};
};

// Loads the chain and state from the data directory (printing what it finds), from the genesis
// state that `genesis_staking` chooses, and builds the shared state with an empty peer map.
std::shared_ptr<SharedState> make_shared_state(const asio::any_io_executor& ex,
                                               std::optional<std::string> data_dir,
                                               std::optional<std::string> validator_address,
                                               uint64_t slot_duration_ms,
                                               bool genesis_staking = false);

}  // namespace network
