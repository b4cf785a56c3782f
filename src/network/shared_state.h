// The state every task and HTTP handler of a running node shares: the chain behind its lock,
// the open peer connections, the faucets' claim times and the queue of submitted actions.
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

// What a submitter learns: the index of the block holding its action, or why it is not in one.
using SubmitResult = std::expected<uint64_t, std::string>;

// A one-shot reply: the batcher sends once without waiting; the submitter waits for it.
using ReplyChannel = asio::experimental::concurrent_channel<void(error_code, SubmitResult)>;

struct QueuedAction {
  action::ActionEnvelope envelope;
  std::shared_ptr<ReplyChannel> reply;
};

// The batcher's handle on a reply channel. When its last copy goes without a reply having been
// sent, the channel closes, so that the submitter's wait ends instead of lasting for ever. A reply
// that was sent stays to be received: closing would drop it when the submitter has not started
// waiting yet.
inline std::shared_ptr<ReplyChannel> reply_handle(std::shared_ptr<ReplyChannel> channel) {
  ReplyChannel* c = channel.get();
  return std::shared_ptr<ReplyChannel>(c, [keep = std::move(channel)](ReplyChannel* ch) {
    if (!ch->ready()) ch->close();
  });
}

inline constexpr size_t ACTION_QUEUE_CAPACITY = 1024;
using ActionQueue = asio::experimental::concurrent_channel<void(error_code, QueuedAction)>;

using Cooldowns = std::unordered_map<std::string, std::chrono::steady_clock::time_point>;

// Lock order: none of the mutexes is ever held while another is taken.
struct SharedState {
  async::Locked<blockchain::Blockchain> chain;
  Peers peers;
  std::optional<std::string> treasury_key;  // never printed
  async::Locked<Cooldowns> faucet_cooldowns;
  std::optional<std::string> validator_address;  // lower-cased
  std::shared_ptr<ActionQueue> action_tx;
  uint64_t slot_duration_ms = 1000;
  SyncCounts sync;  // what became of peers' blocks and chains

  SharedState(const asio::any_io_executor& ex, blockchain::Blockchain loaded)
      : chain(ex, std::move(loaded)), peers(ex), faucet_cooldowns(ex) {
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
  // The published view's text of `kind`. One not made yet is made on threads of its own: a
  // whole chain's text takes tens of milliseconds, which would hold up every connection that
  // shares the asking connection's thread.
  asio::awaitable<std::shared_ptr<const ViewText>> view_text(ViewTextKind kind,
                                                             ViewText (*make)(const ChainView&));

  ViewPublisher views;
  // Where dry runs of the EVM run, apart from every other task.
  std::shared_ptr<async::WorkPool> calls = std::make_shared<async::WorkPool>(
      async::WorkPool::default_threads(), 16 * async::WorkPool::default_threads());
  asio::thread_pool text_makers{2};
};

struct Started {
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<ActionQueue> action_rx;  // the batcher's, its only consumer
};

// Loads the chain and state from the data directory (printing what it finds), from the genesis
// state that `genesis_staking` chooses, and builds the
// shared state with an empty peer map and claim map and an action queue of 1024 entries.
Started make_shared_state(const asio::any_io_executor& ex, std::optional<std::string> treasury_key,
                          std::optional<std::string> data_dir,
                          std::optional<std::string> validator_address, uint64_t slot_duration_ms,
                          bool genesis_staking = false);

}  // namespace network
