// The peer protocol: every connection, accepted or dialled, carries one Message per line in
// both directions; blocks are announced, relayed, and answered with chain requests when they
// do not fit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "network/message.h"
#include "network/shared_state.h"

namespace network {

// A line that makes no progress for this long, counted from the last byte written, ends the
// connection.
inline constexpr std::chrono::seconds PEER_WRITE_TIMEOUT{3};
// A longer line closes the connection; a whole chain still has to fit in one line.
inline constexpr size_t MAX_PEER_LINE = size_t{256} << 20;
// Registered connections of each direction; the next one of that direction is refused.
// Accepted ones get most of the slots, dials keep room of their own.
inline constexpr size_t MAX_INBOUND_PEERS = 48;
inline constexpr size_t MAX_OUTBOUND_PEERS = 16;
// A connection whose peer has sent no message this long after it was registered is closed.
inline constexpr std::chrono::seconds PEER_FIRST_MESSAGE_TIMEOUT{10};
// Redialling waits this long at first and after each connection, doubling up to the cap.
inline constexpr std::chrono::seconds REDIAL_BACKOFF{2};
inline constexpr std::chrono::seconds REDIAL_BACKOFF_MAX{30};
inline constexpr size_t PEER_READ_BUFFER = 8192;

// One round of a dialling task: the wait before the next attempt, and the back-off after it.
struct RedialStep {
  std::chrono::seconds wait;
  std::chrono::seconds next;
};
// `connected` tells whether this round's attempt connected (the back-off then starts over).
RedialStep redial_step(std::chrono::seconds backoff, bool connected);

// Binds 0.0.0.0:port and accepts peers forever; a failed bind ends the task with a report on
// standard error.
boost::asio::awaitable<void> start_listener(std::shared_ptr<SharedState> shared, uint16_t port);
// The same over an acceptor already bound and listening (tests bind port 0 and read it back).
boost::asio::awaitable<void> start_listener(std::shared_ptr<SharedState> shared,
                                            boost::asio::ip::tcp::acceptor acceptor);

// Registers the connection (unless its direction's slots are all taken: then it is closed at
// once), starts its writer, asks the peer for its chain, then handles its lines one after
// another until its read side ends. Returns once the peer is unregistered: true when it was
// registered.
boost::asio::awaitable<bool> handle_connection(boost::asio::ip::tcp::socket socket,
                                               std::shared_ptr<SharedState> shared,
                                               Direction direction = Direction::inbound);

// Dials "host:port", runs the connection inline, and redials with the back-off; never ends.
boost::asio::awaitable<void> maintain_peer_connection(std::shared_ptr<SharedState> shared,
                                                      std::string address);

// Queues one line for one registered peer; an unknown id does nothing. Never waits on a socket.
boost::asio::awaitable<void> send_to(SharedState& shared, uint64_t peer_id, const Message& message);
// Queues one line, serialized once, for every registered peer but `except`.
boost::asio::awaitable<void> broadcast(SharedState& shared, const Message& message,
                                       std::optional<uint64_t> except);

// What a connection does with one message from peer `peer_id`, writes included.
boost::asio::awaitable<void> handle_message(SharedState& shared, uint64_t peer_id, Message message);

}  // namespace network
