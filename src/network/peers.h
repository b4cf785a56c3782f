// The node's open peer connections: who is registered under which id, the write side of each,
// and the budget their unfinished lines share.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "network/line_reader.h"
#include "network/message.h"
#include "platform/async/guarded.h"
#include "platform/async/mutex.h"

namespace network {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Registered connections of each direction; the next one of that direction is refused.
// Accepted ones get most of the slots, dials keep room of their own.
inline constexpr size_t MAX_INBOUND_PEERS = 48;
inline constexpr size_t MAX_OUTBOUND_PEERS = 16;
// Bytes of unfinished peer lines, all connections together.
inline constexpr size_t PEER_LINE_BUDGET = size_t{256} << 20;

// Who opened a connection: slots are counted apart, so that accepted ones never use up the
// room kept for our own dials.
enum class Direction { inbound, outbound };

inline size_t slots_of(Direction direction) {
  return direction == Direction::inbound ? MAX_INBOUND_PEERS : MAX_OUTBOUND_PEERS;
}

// What a peer's writer logs when a line of this kind makes no progress for the write limit.
enum class LineKind { direct, broadcast };

struct OutboundLine {
  std::shared_ptr<const std::string> text;
  LineKind kind = LineKind::direct;
  // When set, the line is made as it is written, in place of `text`: each call appends the
  // next piece and gives false once that was the last, so a long line is never held whole.
  std::function<bool(std::string& out)> pieces;
  // Told by the writer whether the line went out whole (a line dropped unwritten did not),
  // before it takes the next line: what this queues goes out after the lines queued already.
  std::function<void(bool whole)> ended;
};

// The write side of one open peer connection: lines wait in its queue, in the order they were
// queued, and the connection's one writer sends them, so no sender waits on the socket.
struct PeerHandle {
  PeerHandle(std::shared_ptr<asio::ip::tcp::socket> s, Direction d = Direction::inbound)
      : socket(std::move(s)), direction(d), doorbell(socket->get_executor(), 1) {
    error_code ec;
    const auto remote = socket->remote_endpoint(ec);
    if (!ec) address = remote.address().to_string();
  }

  // False once the connection is closing: the line is not queued.
  bool push(OutboundLine line);

  std::shared_ptr<asio::ip::tcp::socket> socket;
  Direction direction;
  std::string address;  // the peer's IP address, without the port a redial changes
  // Rung after every push; the writer waits on it when the queue is empty.
  asio::experimental::concurrent_channel<void(error_code)> doorbell;
  struct Queue {
    std::deque<OutboundLine> lines;
    bool closing = false;  // the writer sends what is queued, then shuts the socket
  };
  async::Guarded<Queue> queue;  // held only to queue or take lines
};

using PeerMap = std::unordered_map<uint64_t, std::shared_ptr<PeerHandle>>;

// Link events so far, each counted once its line is printed, so a watcher that sees the count
// also finds the line.
struct LinkCounts {
  std::atomic<uint64_t> listening{0};     // listeners that came up
  std::atomic<uint64_t> dialled{0};       // dials that reached their peer
  std::atomic<uint64_t> refused_in{0};    // accepted connections turned away for want of a slot
  std::atomic<uint64_t> refused_out{0};   // our dials turned away for want of a slot
  std::atomic<uint64_t> disconnected{0};  // registered connections that ended

  std::atomic<uint64_t>& refused(Direction direction) {
    return direction == Direction::inbound ? refused_in : refused_out;
  }
};

struct Peers {
  explicit Peers(const asio::any_io_executor& ex) : map(ex) {}

  // Registers `peer` under the next id, unless every slot of its direction is taken.
  asio::awaitable<std::optional<uint64_t>> admit(std::shared_ptr<PeerHandle> peer);
  asio::awaitable<void> remove(uint64_t peer_id);
  // Nothing for an id that is not registered (any more).
  asio::awaitable<std::shared_ptr<PeerHandle>> find(uint64_t peer_id);

  async::Locked<PeerMap> map;
  std::atomic<uint64_t> next_id{1};
  // What every connection's unfinished line holds; a connection that would pass it is closed.
  LineBudget lines{PEER_LINE_BUDGET};
  LinkCounts counts;
};

// Queues one line for one registered peer; an unknown id does nothing. Never waits on a socket.
asio::awaitable<void> send_to(Peers& peers, uint64_t peer_id, const Message& message);
// Queues one line, serialized once, for every registered peer but `except`.
asio::awaitable<void> broadcast(Peers& peers, const Message& message,
                                std::optional<uint64_t> except);

}  // namespace network
