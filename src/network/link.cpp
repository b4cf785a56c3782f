#include "network/link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "network/line_reader.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace network {

using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

// Line framing aside, a line that holds nothing but white space (any Unicode white space)
// carries no message. The line is known to be valid UTF-8.
bool is_blank(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      if (c != ' ' && (c < 0x09 || c > 0x0d)) return false;
      ++i;
      continue;
    }
    const size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    uint32_t cp = c & (0x7fu >> len);
    for (size_t k = 1; k < len; ++k)
      cp = cp << 6 | (static_cast<unsigned char>(line[i + k]) & 0x3f);
    const bool space = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
                       cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
    if (!space) return false;
    i += len;
  }
  return true;
}

// A line made piece by piece as it goes out, each piece under the progress limit.
asio::awaitable<WriteEnd> write_pieces(tcp::socket& socket,
                                       const std::function<bool(std::string&)>& pieces) {
  std::string piece;
  for (bool more = true; more;) {
    piece.clear();
    more = pieces(piece);
    if (piece.empty()) continue;
    if (const WriteEnd end = co_await write_with_progress(socket, piece); end != WriteEnd::done)
      co_return end;
  }
  co_return WriteEnd::done;
}

// The connection's one writer: sends the queued lines in order until the connection closes.
// A line that stalls or fails ends the connection: the peer is unregistered at once, what is
// still queued is dropped, and the reader is woken to end too.
asio::awaitable<void> run_writer(Links links, uint64_t peer_id, std::shared_ptr<PeerHandle> peer) {
  for (;;) {
    std::optional<OutboundLine> next;
    bool closing = false;
    {
      auto q = peer->queue.lock();
      if (!q->lines.empty()) {
        next = std::move(q->lines.front());
        q->lines.pop_front();
      }
      closing = q->closing;
    }
    if (!next) {
      if (closing) break;
      co_await peer->doorbell.async_receive(use_tuple);
      continue;
    }
    const WriteEnd end = next->pieces ? co_await write_pieces(*peer->socket, next->pieces)
                                      : co_await write_with_progress(*peer->socket, *next->text);
    if (next->ended) next->ended(end == WriteEnd::done);
    if (end == WriteEnd::done) continue;
    if (end == WriteEnd::timed_out) {
      const std::string limit = seconds_text(PEER_WRITE_TIMEOUT);
      logging::line(next->kind == LineKind::broadcast
                        ? "[net] broadcast write to a peer timed out after " + limit +
                              " -- treating as a dead connection"
                        : "[net] write to peer " + std::to_string(peer_id) + " timed out after " +
                              limit + " -- treating as a dead connection");
    }
    std::deque<OutboundLine> dropped;
    {
      auto q = peer->queue.lock();
      q->closing = true;
      dropped.swap(q->lines);
    }
    for (OutboundLine& line : dropped)
      if (line.ended) line.ended(false);
    co_await links.peers->remove(peer_id);
    break;
  }
  error_code ec;
  peer->socket->shutdown(tcp::socket::shutdown_both, ec);
  peer->socket->cancel(ec);
}

// The socket moved onto a strand of its own executor, so that reads and writes started by
// different tasks on a multi-threaded runtime never touch it at the same time. Only a socket
// that cannot be handed over stays where it is.
tcp::socket on_own_strand(tcp::socket socket) {
  error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return socket;
  tcp::socket stranded(asio::make_strand(socket.get_executor()));
  const auto fd = socket.release(ec);
  if (ec) return socket;
  stranded.assign(local.protocol(), fd, ec);
  return stranded;
}

// Until the peer's first message, a timer that closes the connection; both live on the
// socket's strand.
struct Silence {
  explicit Silence(const asio::any_io_executor& ex) : timer(ex, PEER_FIRST_MESSAGE_TIMEOUT) {}
  asio::steady_timer timer;
  bool spoke = false;
};

// False when the connection must end: the line is not valid UTF-8.
asio::awaitable<bool> handle_line(PeerEvents& events, uint64_t peer_id, Silence& silence,
                                  std::string_view line) {
  if (!json::is_valid_utf8(line)) co_return false;
  if (is_blank(line)) co_return true;
  auto message = parse_message(line);
  if (!message) {
    logging::line("[net] malformed message from peer " + std::to_string(peer_id) + ": " +
                  message.error());
    co_return true;
  }
  if (!std::exchange(silence.spoke, true)) silence.timer.cancel();
  co_await events.message(peer_id, std::move(*message));
  co_return true;
}

void mark_spoken(Silence& silence) {
  if (!std::exchange(silence.spoke, true)) silence.timer.cancel();
}

// A ChainResponse line on its way in: its parser, where its blocks go, and when it began.
struct ChainLineIn {
  ChainLineParser parser;
  std::unique_ptr<ChainLine> sink;
};

enum class Pumped { more, done, close };

// Hands the chain line's blocks that are buffered whole to its sink; `end`: the stream ends
// after what is buffered. Done once the line is: `skipping` says whether its rest is still to
// come and be dropped.
asio::awaitable<Pumped> pump_chain(ChainLineIn& in, LineBuffer& buffer, bool end, uint64_t peer_id,
                                   Silence& silence, bool& skipping) {
  for (;;) {
    ChainLineParser::Event e = in.parser.next(buffer.unfinished(), end);
    buffer.drop(e.consumed);
    switch (e.kind) {
      case ChainLineParser::Kind::more:
        co_return Pumped::more;
      case ChainLineParser::Kind::block:
        mark_spoken(silence);
        if (!co_await in.sink->block(std::move(*e.block), e.text)) {
          skipping = true;
          co_return Pumped::done;
        }
        continue;
      case ChainLineParser::Kind::whole:
        mark_spoken(silence);
        co_await in.sink->end(LineEnd::whole);
        co_return Pumped::done;
      case ChainLineParser::Kind::malformed:
        logging::line("[net] malformed message from peer " + std::to_string(peer_id) + ": " +
                      e.error);
        // A line cut short still carried its blocks; one that is not a chain carried none.
        co_await in.sink->end(e.cut ? LineEnd::cut_short : LineEnd::malformed);
        skipping = true;
        co_return Pumped::done;
      case ChainLineParser::Kind::bad_utf8:
        co_await in.sink->end(LineEnd::malformed);
        co_return Pumped::close;
    }
  }
}

// Drops the rest of a line that was dealt with already; true once its line feed has gone.
bool skip_rest(LineBuffer& buffer) {
  const std::string_view rest = buffer.unfinished();
  const size_t lf = rest.find('\n');
  buffer.drop(lf == std::string_view::npos ? rest.size() : lf + 1);
  return lf != std::string_view::npos;
}

// Each line is handled completely, writes included, before the next one is read. A whole
// chain's line is handled as it arrives, a block at a time.
asio::awaitable<void> read_lines(const Links& links, tcp::socket& socket, uint64_t peer_id,
                                 Silence& silence) {
  using Clock = std::chrono::steady_clock;
  LineBuffer buffer(MAX_PEER_LINE);
  BudgetShare share(links.peers->lines);  // what the unfinished line holds of every peer's budget
  const std::string peer = std::to_string(peer_id);
  auto handle = [&](std::string_view line) {
    return handle_line(*links.events, peer_id, silence, line);
  };
  std::optional<ChainLineIn> chain;
  bool skipping = false;                   // the rest of the line is dropped as it comes
  std::optional<Clock::time_point> until;  // when the chain line being read must have ended
  asio::steady_timer timer(socket.get_executor());
  bool at_end = false;
  // What came of a chain line that will not be read whole still counts.
  auto cut = [&]() -> asio::awaitable<void> {
    if (!chain) co_return;
    std::unique_ptr<ChainLine> sink = std::move(chain->sink);
    chain.reset();
    co_await sink->end(LineEnd::cut_short);
  };
  for (;;) {
    if (skipping && skip_rest(buffer)) {
      skipping = false;
      until.reset();
    }
    if (!skipping && chain) {
      const Pumped p = co_await pump_chain(*chain, buffer, at_end, peer_id, silence, skipping);
      if (p == Pumped::close) co_return;
      if (p == Pumped::done) {
        chain.reset();
        if (!skipping) until.reset();
        continue;
      }
    } else if (!skipping) {
      if (const std::optional<size_t> head = chain_line_start(buffer.unfinished()); head && *head) {
        buffer.drop(*head);
        chain.emplace(ChainLineIn{ChainLineParser(*head), links.events->chain_line(peer_id)});
        until = Clock::now() + links.chain_line_time;
        continue;
      }
      if (auto line = buffer.next_line()) {
        if (!co_await handle(*line)) co_return;
        continue;
      }
      if (at_end) {
        if (auto rest = buffer.take_rest()) co_await handle(*rest);
      }
    }
    if (at_end) co_return;
    if (buffer.pending() > MAX_PEER_LINE) {
      logging::line("[net] " + std::string(chain ? "block of a chain line" : "line") +
                    " from peer " + peer + " is longer than 256 MiB -- closing the connection");
      co_await cut();
      co_return;  // the buffer goes with this frame
    }
    if (!share.hold(buffer.pending())) {
      logging::line(
          "[net] unfinished lines of all peers would pass 256 MiB -- closing the "
          "connection to peer " +
          peer);
      co_await cut();
      co_return;
    }
    if (until && Clock::now() >= *until) {
      logging::line("[net] chain line from peer " + peer + " was not read whole within " +
                    seconds_text(links.chain_line_time) + " -- closing the connection");
      co_await cut();
      co_return;
    }
    auto room = buffer.prepare(PEER_READ_BUFFER);
    error_code ec;
    size_t n = 0;
    if (until) {
      using namespace asio::experimental::awaitable_operators;
      timer.expires_at(*until);
      auto first =
          co_await (socket.async_read_some(asio::buffer(room.data(), room.size()), use_tuple) ||
                    timer.async_wait(use_tuple));
      if (first.index() == 1) continue;  // the deadline, judged above
      std::tie(ec, n) = std::get<0>(first);
    } else {
      std::tie(ec, n) =
          co_await socket.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
    }
    buffer.commit(n);
    if (!ec) continue;
    if (ec != asio::error::eof) {
      co_await cut();
      co_return;
    }
    at_end = true;
  }
}

// Stops taking lines for the peer; its writer sends what is queued, then shuts the socket.
void close_writer(PeerHandle& peer) {
  peer.queue.lock()->closing = true;
  peer.doorbell.try_send(error_code{});
}

void refuse(Peers& peers, tcp::socket& socket, Direction direction) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  logging::line(
      "[net] refusing peer connection " + (ec ? std::string("?") : format_endpoint(remote)) +
      ": already " + std::to_string(slots_of(direction)) +
      (direction == Direction::inbound ? " inbound" : " outbound") + " peer connections open");
  ++peers.counts.refused(direction);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<bool> run_connection(std::shared_ptr<tcp::socket> socket, Links links,
                                     Direction direction) {
  auto handle = std::make_shared<PeerHandle>(socket, direction);
  const std::optional<uint64_t> registered = co_await links.peers->admit(handle);
  if (!registered) {
    refuse(*links.peers, *socket, direction);
    co_return false;
  }
  const uint64_t id = *registered;
  asio::co_spawn(socket->get_executor(), run_writer(links, id, handle),
                 [](std::exception_ptr e) { report_stop("peer writer", e); });
  const std::string peer = std::to_string(id);
  // A peer that never speaks would hold its slot for as long as it likes.
  auto silence = std::make_shared<Silence>(socket->get_executor());
  silence->timer.async_wait([silence, socket, peer](error_code ec) {
    if (ec || silence->spoke) return;
    logging::line("[net] peer " + peer + " sent no message within " +
                  seconds_text(PEER_FIRST_MESSAGE_TIMEOUT) + " -- closing the connection");
    socket->shutdown(tcp::socket::shutdown_both, ec);
    socket->cancel(ec);
  });
  std::exception_ptr failure;
  try {
    co_await links.events->connected(id, handle);
    co_await read_lines(links, *socket, id, *silence);
  } catch (...) {
    failure = std::current_exception();
  }
  silence->timer.cancel();
  co_await links.peers->remove(id);
  close_writer(*handle);
  co_await links.events->disconnected(id);
  logging::line("[net] peer " + peer + " disconnected");
  ++links.peers->counts.disconnected;
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

}  // namespace

namespace {

// A chain line gathered whole, for a handler that takes it as one message.
class GatheredChain final : public ChainLine {
 public:
  GatheredChain(PeerEvents& events, uint64_t peer_id) : events_(events), peer_id_(peer_id) {}
  asio::awaitable<bool> block(block::Block b, size_t) override {
    blocks_.push_back(std::move(b));
    co_return true;
  }
  asio::awaitable<void> end(LineEnd how) override {
    if (how == LineEnd::whole)
      co_await events_.message(peer_id_, ChainResponse{std::move(blocks_)});
  }

 private:
  PeerEvents& events_;
  uint64_t peer_id_;
  std::vector<block::Block> blocks_;
};

}  // namespace

asio::awaitable<void> PeerEvents::disconnected(uint64_t) { co_return; }

std::unique_ptr<ChainLine> PeerEvents::chain_line(uint64_t peer_id) {
  return std::make_unique<GatheredChain>(*this, peer_id);
}

void report_stop(std::string_view task, std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logging::error(std::string(task) + " stopped: " + e.what());
  } catch (...) {
    logging::error(std::string(task) + " stopped");
  }
}

std::string format_endpoint(const tcp::endpoint& ep) {
  const std::string address = ep.address().to_string();
  const std::string port = std::to_string(ep.port());
  return ep.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// Runs on the socket's strand, where all of the connection's reads and writes start and end, so
// the timer's cancellation never races the write it cuts.
asio::awaitable<WriteEnd> write_with_progress(tcp::socket& socket, const std::string& text) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor());
  size_t written = 0;
  while (written < text.size()) {
    timer.expires_after(PEER_WRITE_TIMEOUT);
    auto first =
        co_await (socket.async_write_some(
                      asio::buffer(text.data() + written, text.size() - written), use_tuple) ||
                  timer.async_wait(use_tuple));
    if (first.index() == 1) co_return WriteEnd::timed_out;
    auto [ec, n] = std::get<0>(first);
    if (ec) co_return WriteEnd::failed;
    written += n;
  }
  co_return WriteEnd::done;
}

asio::awaitable<bool> handle_connection(tcp::socket socket, Links links, Direction direction) {
  auto stream = std::make_shared<tcp::socket>(on_own_strand(std::move(socket)));
  const auto ex = stream->get_executor();
  const bool registered = co_await asio::co_spawn(
      ex, run_connection(std::move(stream), std::move(links), direction), asio::use_awaitable);
  co_return registered;
}

}  // namespace network
