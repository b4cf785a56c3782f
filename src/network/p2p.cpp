#include "network/p2p.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>
#include <vector>

#include "network/line_reader.h"
#include "platform/async/listener.h"
#include "platform/log/log.h"

namespace network {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A task that stopped on an exception says so on standard error; the rest of the node goes on.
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

enum class WriteEnd { done, timed_out, failed };

// The line a piece at a time: each piece must make progress within the limit, however long the
// whole line takes. Runs on the socket's strand, where all of the connection's reads and writes
// start and end, so the timer's cancellation never races the write it cuts.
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

asio::awaitable<std::shared_ptr<PeerHandle>> find_peer(SharedState& shared, uint64_t peer_id) {
  std::shared_ptr<PeerHandle> peer;
  {
    auto peers = co_await shared.peers.lock();
    if (auto it = peers->find(peer_id); it != peers->end()) peer = it->second;
  }
  co_return peer;
}

asio::awaitable<void> unregister(SharedState& shared, uint64_t peer_id) {
  auto peers = co_await shared.peers.lock();
  peers->erase(peer_id);
}

asio::awaitable<void> queue_chain_answer(SharedState& shared, uint64_t peer_id,
                                         std::shared_ptr<PeerHandle> peer);

// The connection's one writer: sends the queued lines in order until the connection closes.
// A line that stalls or fails ends the connection: the peer is unregistered at once, what is
// still queued is dropped, and the reader is woken to end too.
asio::awaitable<void> run_writer(std::shared_ptr<SharedState> shared, uint64_t peer_id,
                                 std::shared_ptr<PeerHandle> peer) {
  for (;;) {
    std::optional<OutboundLine> next;
    bool closing = false;
    {
      std::lock_guard lock(peer->mutex);
      if (!peer->queue.empty()) {
        next = std::move(peer->queue.front());
        peer->queue.pop_front();
      }
      closing = peer->closing;
    }
    if (!next) {
      if (closing) break;
      co_await peer->doorbell.async_receive(use_tuple);
      continue;
    }
    const WriteEnd end = co_await write_with_progress(*peer->socket, *next->text);
    bool again = false;
    if (next->kind == LineKind::chain_answer) {
      std::lock_guard lock(peer->mutex);
      peer->answer_in_flight = false;
      again = std::exchange(peer->answer_wanted, false) && end == WriteEnd::done;
    }
    if (again) co_await queue_chain_answer(*shared, peer_id, peer);
    if (end == WriteEnd::done) continue;
    if (end == WriteEnd::timed_out) {
      const std::string limit = seconds_text(PEER_WRITE_TIMEOUT);
      logging::line(next->kind == LineKind::broadcast
                     ? "[net] broadcast write to a peer timed out after " + limit +
                           " -- treating as a dead connection"
                     : "[net] write to peer " + std::to_string(peer_id) + " timed out after " +
                           limit + " -- treating as a dead connection");
    }
    {
      std::lock_guard lock(peer->mutex);
      peer->closing = true;
      peer->queue.clear();
    }
    co_await unregister(*shared, peer_id);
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
asio::awaitable<bool> handle_line(SharedState& shared, uint64_t peer_id, Silence& silence,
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
  co_await handle_message(shared, peer_id, std::move(*message));
  co_return true;
}

// Each line is handled completely, writes included, before the next one is read.
asio::awaitable<void> read_lines(SharedState& shared, tcp::socket& socket, uint64_t peer_id,
                                 Silence& silence) {
  LineBuffer buffer(MAX_PEER_LINE);
  BudgetShare share(shared.peer_lines);  // what the unfinished line holds of every peer's budget
  auto handle = [&](std::string_view line) { return handle_line(shared, peer_id, silence, line); };
  for (;;) {
    while (auto line = buffer.next_line())
      if (!co_await handle(*line)) co_return;
    if (buffer.pending() > MAX_PEER_LINE) {
      logging::line("[net] line from peer " + std::to_string(peer_id) +
                 " is longer than 256 MiB -- closing the connection");
      co_return;  // the buffer goes with this frame
    }
    if (!share.hold(buffer.pending())) {
      logging::line(
          "[net] unfinished lines of all peers would pass 256 MiB -- closing the "
          "connection to peer " +
          std::to_string(peer_id));
      co_return;
    }
    auto room = buffer.prepare(PEER_READ_BUFFER);
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
    buffer.commit(n);
    if (!ec) continue;
    if (ec != asio::error::eof) co_return;
    while (auto line = buffer.next_line())
      if (!co_await handle(*line)) co_return;
    if (auto rest = buffer.take_rest()) co_await handle(*rest);
    co_return;
  }
}

// Stops taking lines for the peer; its writer sends what is queued, then shuts the socket.
void close_writer(PeerHandle& peer) {
  {
    std::lock_guard lock(peer.mutex);
    peer.closing = true;
  }
  peer.doorbell.try_send(error_code{});
}

asio::awaitable<bool> run_connection(std::shared_ptr<tcp::socket> socket,
                                     std::shared_ptr<SharedState> shared, Direction direction) {
  auto handle = std::make_shared<PeerHandle>(socket, direction);
  const size_t slots = direction == Direction::inbound ? MAX_INBOUND_PEERS : MAX_OUTBOUND_PEERS;
  std::optional<uint64_t> registered;
  {
    auto peers = co_await shared->peers.lock();
    const auto taken = std::count_if(peers->begin(), peers->end(), [&](const auto& entry) {
      return entry.second->direction == direction;
    });
    if (static_cast<size_t>(taken) < slots) {
      registered = shared->next_peer_id.fetch_add(1);
      peers->emplace(*registered, handle);
    }
  }
  if (!registered) {
    error_code ec;
    const tcp::endpoint remote = socket->remote_endpoint(ec);
    logging::line(
        "[net] refusing peer connection " + (ec ? std::string("?") : format_endpoint(remote)) +
        ": already " + std::to_string(slots) +
        (direction == Direction::inbound ? " inbound" : " outbound") + " peer connections open");
    socket->shutdown(tcp::socket::shutdown_both, ec);
    socket->close(ec);
    co_return false;
  }
  const uint64_t id = *registered;
  asio::co_spawn(socket->get_executor(), run_writer(shared, id, handle),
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
  logging::line("[net] sending initial RequestChain to new peer " + peer);
  std::exception_ptr failure;
  try {
    {
      std::lock_guard lock(handle->mutex);
      handle->chain_requested = true;
    }
    const Message request = RequestChain{};
    co_await send_to(*shared, id, request);
    co_await read_lines(*shared, *socket, id, *silence);
  } catch (...) {
    failure = std::current_exception();
  }
  silence->timer.cancel();
  co_await unregister(*shared, id);
  close_writer(*handle);
  logging::line("[net] peer " + peer + " disconnected");
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

struct HostPort {
  std::string host;
  std::string port;
};

std::expected<HostPort, std::string> split_address(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  const bool digits =
      !port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoul(std::string(port)) > 65535)
    return std::unexpected("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(port)};
}

// Every resolved address is tried in order until one accepts; the error is the last one's.
asio::awaitable<std::expected<tcp::socket, std::string>> dial(std::string_view address) {
  const auto ex = co_await asio::this_coro::executor;
  auto target = split_address(address);
  if (!target) co_return std::unexpected(std::move(target.error()));
  tcp::resolver resolver(ex);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
      target->host, target->port, tcp::resolver::numeric_service, use_tuple);
  if (resolve_ec) co_return std::unexpected(resolve_ec.message());
  tcp::socket socket(ex);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (connect_ec) co_return std::unexpected(connect_ec.message());
  co_return std::move(socket);
}

}  // namespace

RedialStep redial_step(std::chrono::seconds backoff, bool connected) {
  const std::chrono::seconds wait = connected ? REDIAL_BACKOFF : backoff;
  return {wait, std::min(wait * 2, REDIAL_BACKOFF_MAX)};
}

asio::awaitable<void> start_listener(std::shared_ptr<SharedState> shared, uint16_t port) {
  auto acceptor = async::listen_on(co_await asio::this_coro::executor, port);
  if (!acceptor) {
    logging::error("failed to bind listen port: " + acceptor.error());
    co_return;
  }
  co_await start_listener(std::move(shared), std::move(*acceptor));
}

asio::awaitable<void> start_listener(std::shared_ptr<SharedState> shared, tcp::acceptor acceptor) {
  error_code ec;
  logging::line("[net] listening on " + format_endpoint(acceptor.local_endpoint(ec)));
  co_await async::accept_loop(acceptor, {}, [&shared](tcp::socket socket, tcp::endpoint remote) {
    logging::line("[net] inbound connection from " + format_endpoint(remote));
    const auto ex = socket.get_executor();
    asio::co_spawn(ex, handle_connection(std::move(socket), shared),
                   [](std::exception_ptr e, bool) { report_stop("peer connection", e); });
  });
}

asio::awaitable<bool> handle_connection(tcp::socket socket, std::shared_ptr<SharedState> shared,
                                        Direction direction) {
  auto stream = std::make_shared<tcp::socket>(on_own_strand(std::move(socket)));
  const auto ex = stream->get_executor();
  const bool registered = co_await asio::co_spawn(
      ex, run_connection(std::move(stream), std::move(shared), direction), asio::use_awaitable);
  co_return registered;
}

asio::awaitable<void> maintain_peer_connection(std::shared_ptr<SharedState> shared,
                                               std::string address) {
  std::chrono::seconds backoff = REDIAL_BACKOFF;
  for (;;) {
    auto socket = co_await dial(address);
    bool registered = false;
    if (socket) {
      logging::line("[net] connected out to " + address);
      std::exception_ptr failure;
      try {
        registered = co_await handle_connection(std::move(*socket), shared, Direction::outbound);
      } catch (...) {
        failure = std::current_exception();
        registered = true;
      }
      report_stop("peer connection", failure);  // the dialling task itself never stops
    }
    // A connection refused for want of room counts as a failed attempt: the wait grows.
    const RedialStep step = redial_step(backoff, registered);
    if (!socket) {
      logging::line("[net] could not connect to " + address + ": " + socket.error() +
                 " (retrying in " + std::to_string(step.wait.count()) + "s)");
    } else {
      logging::line("[net] connection to " + address + " lost, will redial in " +
                 std::to_string(step.wait.count()) + "s");
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, step.wait);
    co_await timer.async_wait(use_tuple);
    backoff = step.next;
  }
}

asio::awaitable<void> send_to(SharedState& shared, uint64_t peer_id, const Message& message) {
  std::shared_ptr<PeerHandle> peer = co_await find_peer(shared, peer_id);
  if (!peer) co_return;
  peer->push({std::make_shared<const std::string>(to_line(message)), LineKind::direct});
}

asio::awaitable<void> broadcast(SharedState& shared, const Message& message,
                                std::optional<uint64_t> except) {
  std::vector<std::shared_ptr<PeerHandle>> targets;
  {
    auto peers = co_await shared.peers.lock();
    targets.reserve(peers->size());
    for (const auto& [id, handle] : *peers)
      if (id != except) targets.push_back(handle);
  }
  if (targets.empty()) co_return;
  auto line = std::make_shared<const std::string>(to_line(message));
  for (auto& peer : targets) peer->push({line, LineKind::broadcast});
}

namespace {

// The chain as one ChainResponse line, made again only when the tip has moved.
std::shared_ptr<const std::string> chain_answer(blockchain::Blockchain& chain) {
  blockchain::ChainText& cached = chain.answer;
  if (!cached.text || cached.blocks != chain.blocks.size() ||
      cached.tip_hash != chain.blocks.back().hash) {
    std::string text = "{\"ChainResponse\":";
    block::write_compact_list(text, chain.blocks);
    text += "}\n";
    cached = {chain.blocks.size(), chain.blocks.back().hash,
              std::make_shared<const std::string>(std::move(text))};
  }
  return cached.text;
}

blockchain::Producer producer(const SharedState& shared) {
  return {shared.validator_address, shared.slot_duration_ms};
}

void print(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) logging::line(line);
}

// Reports a decided outcome; after an adoption the blocks made again of our abandoned blocks'
// actions are announced.
asio::awaitable<void> report(SharedState& shared, uint64_t peer_id, blockchain::Judged judged) {
  print(sync_lines(peer_id, judged));
  if (judged.outcome != blockchain::BlockOutcome::adopted) co_return;
  for (block::Block& b : judged.again.blocks) {
    const Message message = NewBlock{std::move(b)};
    co_await broadcast(shared, message, std::nullopt);
  }
}

asio::awaitable<void> on_new_block(SharedState& shared, uint64_t peer_id, const Message& message) {
  const block::Block& b = std::get<NewBlock>(message).block;
  blockchain::Judged judged;
  {
    auto chain = co_await shared.chain.lock();
    judged = blockchain::accept_block(*chain, b, producer(shared));
  }
  shared.sync.count_block(judged);
  const blockchain::BlockOutcome outcome = judged.outcome;
  if (outcome != blockchain::BlockOutcome::ask_for_chain) {
    co_await report(shared, peer_id, std::move(judged));
    if (outcome == blockchain::BlockOutcome::appended) co_await broadcast(shared, message, peer_id);
    co_return;
  }
  // One chain request at a time: until it is answered, later blocks that do not fit would
  // only ask for the same chain again.
  std::shared_ptr<PeerHandle> handle = co_await find_peer(shared, peer_id);
  bool requesting = false;
  if (handle) {
    std::lock_guard lock(handle->mutex);
    requesting = !std::exchange(handle->chain_requested, true);
  }
  print(sync_lines(peer_id, judged, requesting));
  if (!requesting) co_return;
  handle->push({std::make_shared<const std::string>(to_line(RequestChain{})), LineKind::direct});
}

asio::awaitable<void> queue_chain_answer(SharedState& shared, uint64_t peer_id,
                                         std::shared_ptr<PeerHandle> peer) {
  std::shared_ptr<const std::string> line;
  size_t count = 0;
  {
    auto chain = co_await shared.chain.lock();
    count = chain->blocks.size();
    line = chain_answer(*chain);
  }
  logging::line("[chain] peer " + std::to_string(peer_id) + " requested our chain (height " +
             std::to_string(count - 1) + "), sending " + std::to_string(count) + " block(s)");
  peer->push({std::move(line), LineKind::chain_answer});
}

asio::awaitable<void> on_request_chain(SharedState& shared, uint64_t peer_id) {
  std::shared_ptr<PeerHandle> handle = co_await find_peer(shared, peer_id);
  if (!handle) co_return;
  {
    // One answer at a time: a request meanwhile is answered, with the tip of that moment,
    // once the answer on its way is written.
    std::lock_guard lock(handle->mutex);
    if (handle->answer_in_flight) {
      handle->answer_wanted = true;
      co_return;
    }
  }
  co_await queue_chain_answer(shared, peer_id, std::move(handle));
}

asio::awaitable<void> on_chain_response(SharedState& shared, uint64_t peer_id,
                                        std::vector<block::Block> candidate) {
  if (std::shared_ptr<PeerHandle> handle = co_await find_peer(shared, peer_id)) {
    std::lock_guard lock(handle->mutex);
    handle->chain_requested = false;
  }
  blockchain::Judged judged;
  {
    auto chain = co_await shared.chain.lock();
    judged = blockchain::accept_chain(*chain, std::move(candidate), producer(shared));
  }
  shared.sync.count_chain(judged);
  co_await report(shared, peer_id, std::move(judged));
}

}  // namespace

asio::awaitable<void> handle_message(SharedState& shared, uint64_t peer_id, Message message) {
  if (std::holds_alternative<NewBlock>(message)) {
    co_await on_new_block(shared, peer_id, message);
  } else if (std::holds_alternative<RequestChain>(message)) {
    co_await on_request_chain(shared, peer_id);
  } else {
    co_await on_chain_response(shared, peer_id, std::move(std::get<ChainResponse>(message).blocks));
  }
}

}  // namespace network
