// The state every task and HTTP handler of a running node shares: the chain behind its lock,
// the open peer connections, the published views and the pools that serve them.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "action/action.h"
#include "blockchain/blockchain.h"
#include "network/chain_view.h"
#include "network/line_reader.h"
#include "network/side_blocks.h"
#include "platform/async/mutex.h"
#include "platform/async/work_pool.h"

namespace network {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Bytes of unfinished peer lines, all connections together.
inline constexpr size_t PEER_LINE_BUDGET = size_t{256} << 20;

// Who opened a connection: slots are counted apart, so that accepted ones never use up the
// room kept for our own dials.
enum class Direction { inbound, outbound };

// What a peer's writer logs when a line of this kind makes no progress for the write limit.
enum class LineKind { direct, broadcast, chain_answer };

struct OutboundLine {
  std::shared_ptr<const std::string> text;
  LineKind kind = LineKind::direct;
};

// The write side of one open peer connection: lines wait in its queue, in the order they were
// queued, and the connection's one writer sends them, so no sender waits on the socket.
struct PeerHandle {
  PeerHandle(std::shared_ptr<asio::ip::tcp::socket> s, Direction d = Direction::inbound)
      : socket(std::move(s)), direction(d), doorbell(socket->get_executor(), 1) {}

  // False once the connection is closing: the line is not queued.
  bool push(OutboundLine line);

  std::shared_ptr<asio::ip::tcp::socket> socket;
  Direction direction;
  // Rung after every push; the writer waits on it when the queue is empty.
  asio::experimental::concurrent_channel<void(error_code)> doorbell;
  std::mutex mutex;  // guards the fields below; held only to queue or take lines
  std::deque<OutboundLine> queue;
  bool closing = false;           // the writer sends what is queued, then shuts the socket
  bool answer_in_flight = false;  // a ChainResponse is queued or being written
  bool answer_wanted = false;     // a request came meanwhile: answer again once that one is out
  bool chain_requested = false;   // our RequestChain to this peer is not answered yet
};

// The whole chain as one ChainResponse line, made once per tip and shared by every answer.
struct ChainAnswer {
  size_t blocks = 0;
  std::string tip_hash;
  std::shared_ptr<const std::string> line;
};

using PeerMap = std::unordered_map<uint64_t, std::shared_ptr<PeerHandle>>;

// Lock order: none of the mutexes is ever held while another is taken.
struct SharedState {
  async::Locked<blockchain::Blockchain> chain;
  async::Locked<PeerMap> peers;
  std::optional<std::string> validator_address;  // lower-cased
  uint64_t slot_duration_ms = 1000;
  std::atomic<uint64_t> next_peer_id{1};
  ChainAnswer chain_answer;  // reached only while the chain lock is held
  // Peers' blocks that are not on our chain, and ours that a replacement dropped. Reached only
  // while the chain lock is held.
  SideBlocks side_blocks;
  // What every connection's unfinished line holds; a connection that would pass it is closed.
  LineBudget peer_lines{PEER_LINE_BUDGET};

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
