// One open peer connection: its bytes split into messages on the way in, its queued lines
// written on the way out, each within its limits. What a message means is for the handler the
// connection is given.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "network/message.h"
#include "network/peers.h"

namespace network {

// A line that makes no progress for this long, counted from the last byte written, ends the
// connection.
inline constexpr std::chrono::seconds PEER_WRITE_TIMEOUT{3};
// A longer line closes the connection. A whole chain's line is taken apart as it arrives, so
// this bounds each of its blocks, not the chain.
inline constexpr size_t MAX_PEER_LINE = size_t{256} << 20;
// A whole chain's line that is not read whole this long after it began is cut short there.
inline constexpr std::chrono::seconds PEER_CHAIN_LINE_TIME{600};
// A connection whose peer has sent no message this long after it was registered is closed.
inline constexpr std::chrono::seconds PEER_FIRST_MESSAGE_TIMEOUT{10};
inline constexpr size_t PEER_READ_BUFFER = 8192;

// How a whole chain's line ended: whole; cut short (the connection ended in it, or a bound of
// ours cut it), with what came of it still good; or malformed (already reported), to drop.
enum class LineEnd { whole, cut_short, malformed };

// A ChainResponse line as it arrives: its blocks one after another, then how it ended. Each
// call is awaited before more of the line is read.
class ChainLine {
 public:
  virtual ~ChainLine() = default;
  // The next block, whose text took `bytes`. False: the chain is decided already, and the rest
  // of the line is passed over unread.
  virtual boost::asio::awaitable<bool> block(block::Block b, size_t bytes) = 0;
  // The last call, unless the connection stopped on an exception.
  virtual boost::asio::awaitable<void> end(LineEnd how) = 0;
};

// What a registered connection hands on. Each call is awaited before the connection goes on.
class PeerEvents {
 public:
  virtual ~PeerEvents() = default;
  // The peer is registered and its writer runs; no line of it has been read yet.
  virtual boost::asio::awaitable<void> connected(uint64_t peer_id,
                                                 std::shared_ptr<PeerHandle> peer) = 0;
  // One message of the peer; the next line is read once it is handled, writes included.
  virtual boost::asio::awaitable<void> message(uint64_t peer_id, Message message) = 0;
  // The peer is unregistered; no call about it follows.
  virtual boost::asio::awaitable<void> disconnected(uint64_t peer_id);
  // Where a ChainResponse line of the peer goes as it arrives. By default its blocks are
  // gathered and handed to message() once the line is whole.
  virtual std::unique_ptr<ChainLine> chain_line(uint64_t peer_id);
};

// What every connection of a node shares: where it registers, and who handles its messages.
struct Links {
  std::shared_ptr<Peers> peers;
  std::shared_ptr<PeerEvents> events;
  // How long a whole chain's line may take to arrive (PEER_CHAIN_LINE_TIME; shorter in tests).
  std::chrono::seconds chain_line_time = PEER_CHAIN_LINE_TIME;
};

// Registers the connection (unless its direction's slots are all taken: then it is closed at
// once), starts its writer, tells the handler, then hands it the peer's messages one after
// another until its read side ends. Returns once the peer is unregistered: true when it was
// registered.
boost::asio::awaitable<bool> handle_connection(boost::asio::ip::tcp::socket socket, Links links,
                                               Direction direction = Direction::inbound);

enum class WriteEnd { done, timed_out, failed };

// The line a piece at a time: each piece must make progress within the limit, however long the
// whole line takes. Called on the socket's strand.
boost::asio::awaitable<WriteEnd> write_with_progress(boost::asio::ip::tcp::socket& socket,
                                                     const std::string& text);

// "address:port", with the address in brackets when it is IPv6.
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep);
// A task that stopped on an exception says so on standard error; the rest of the node goes on.
void report_stop(std::string_view task, std::exception_ptr failure);

}  // namespace network
