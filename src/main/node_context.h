// Everything a running node shares between its tasks, each part held by its owner. The context
// only holds them: every task and route is given the parts it uses, never the whole.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <string>

#include "api/faucet.h"
#include "api/parts.h"
#include "batcher/queue.h"
#include "blockchain/fork_choice.h"
#include "blockchain/shared_chain.h"
#include "network/peers.h"
#include "network/sync.h"
#include "network/sync_peers.h"
#include "network/sync_report.h"
#include "platform/async/work_pool.h"

namespace startup {

// Lock order: none of the parts' mutexes is ever held while another is taken.
struct NodeContext {
  NodeContext(const boost::asio::any_io_executor& ex, blockchain::Blockchain loaded,
              blockchain::Producer producer, std::optional<std::string> treasury_key)
      : chain(ex, std::move(loaded)),
        peers(ex),
        producer(std::move(producer)),
        actions(batcher::make_action_queue(ex)),
        faucet(std::make_shared<api::Faucet>(ex, std::move(treasury_key))) {}

  blockchain::SharedChain chain;
  network::Peers peers;
  blockchain::Producer producer;  // this node's validator address (lower-cased) and slot length
  network::SyncCounts sync;       // what became of peers' blocks and chains
  network::SyncPeers sync_peers;  // chain sync's own record of each peer, and its answer gate
  std::shared_ptr<batcher::ActionQueue> actions;  // the batcher is its only consumer
  std::shared_ptr<api::Faucet> faucet;
  // Where dry runs of the EVM run, apart from every other task.
  std::shared_ptr<async::WorkPool> calls = std::make_shared<async::WorkPool>(
      async::WorkPool::default_threads(), 16 * async::WorkPool::default_threads());
  // Where the long texts of a published view are made, apart from the connections' threads.
  std::shared_ptr<boost::asio::thread_pool> text_makers =
      std::make_shared<boost::asio::thread_pool>(2);
};

// The context of a loaded chain, with no peers and no claims.
std::shared_ptr<NodeContext> make_node_context(const boost::asio::any_io_executor& ex,
                                               blockchain::Blockchain loaded,
                                               blockchain::Producer producer,
                                               std::optional<std::string> treasury_key = {});
// Loads the chain and state from the data directory (printing what it finds), from the genesis
// state that `genesis_staking` chooses, and builds the context with no peers and no claims. For
// a data directory whose chain is known to replay: a refused one throws.
std::shared_ptr<NodeContext> make_node_context(const boost::asio::any_io_executor& ex,
                                               std::optional<std::string> data_dir,
                                               blockchain::Producer producer,
                                               bool genesis_staking = false,
                                               std::optional<std::string> treasury_key = {});

// The parts chain sync and the routes are given, each keeping the context alive.
network::SyncParts sync_parts(const std::shared_ptr<NodeContext>& node);
api::Parts api_parts(const std::shared_ptr<NodeContext>& node);

}  // namespace startup
