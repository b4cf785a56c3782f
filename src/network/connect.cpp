/*
 * Brings peer connections about in two ways: a listener that accepts on a port and spawns a
 * separate connection task per socket, and a per-address loop that resolves, connects, runs the
 * connection inline and then waits before dialling again. redial_step carries the back-off from
 * round to round. split_address turns the given text into the host and numeric port that dial
 * resolves.
 */
#include "network/connect.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "platform/async/listener.h"
#include "platform/log/log.h"

namespace network {

using asio::ip::tcp;

namespace {

// Operations awaited with this token return an (error, value) tuple instead of throwing, so each
// failure below becomes a returned message.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Every resolved address is tried in order until one accepts; the error is the last one's.
asio::awaitable<std::expected<tcp::socket, std::string>> dial(std::string_view address) {
  const auto ex = co_await asio::this_coro::executor;
  auto target = split_address(address);
  if (!target) co_return std::unexpected(std::move(target.error()));
  tcp::resolver resolver(ex);
  // numeric_service makes the resolver take the port only as a number, which split_address has
  // already checked.
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
      target->host, target->port, tcp::resolver::numeric_service, use_tuple);
  if (resolve_ec) co_return std::unexpected(resolve_ec.message());
  tcp::socket socket(ex);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (connect_ec) co_return std::unexpected(connect_ec.message());
  co_return std::move(socket);
}

}  // namespace

// Example: a back-off of 8s and no connection gives a wait of 8s and next 16s; at 30s next stays
// 30s; a connection gives a wait of 2s and next 4s.
RedialStep redial_step(std::chrono::seconds backoff, bool connected) {
  const std::chrono::seconds wait = connected ? REDIAL_BACKOFF : backoff;
  return {wait, std::min(wait * 2, REDIAL_BACKOFF_MAX)};
}

std::expected<HostPort, std::string> split_address(std::string_view address) {
  // The last colon splits, so "[::1]:8080" gives host "[::1]" and port "8080"; the brackets are
  // stripped below.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  // At most five digits keeps stoul from overflowing; "65536" passes this test and is turned away
  // by the range check.
  const bool digits =
      !port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoul(std::string(port)) > 65535)
    return std::unexpected("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(port)};
}

asio::awaitable<void> start_listener(Links links, uint16_t port) {
  auto acceptor = async::listen_on(co_await asio::this_coro::executor, port);
  if (!acceptor) {
    logging::error("failed to bind listen port: " + acceptor.error());
    co_return;
  }
  co_await start_listener(std::move(links), std::move(*acceptor));
}

asio::awaitable<void> start_listener(Links links, tcp::acceptor acceptor) {
  error_code ec;
  logging::line("[net] listening on " + format_endpoint(acceptor.local_endpoint(ec)));
  ++links.peers->counts.listening;
  // The handler holds links by reference, which holds while this frame waits on accept_loop; each
  // socket's task reports its end through report_stop.
  co_await async::accept_loop(acceptor, {}, [&links](tcp::socket socket, tcp::endpoint remote) {
    logging::line("[net] inbound connection from " + format_endpoint(remote));
    const auto ex = socket.get_executor();
    asio::co_spawn(ex, handle_connection(std::move(socket), links),
                   [](std::exception_ptr e, bool) { report_stop("peer connection", e); });
  });
}

asio::awaitable<void> maintain_peer_connection(Links links, std::string address) {
  std::chrono::seconds backoff = REDIAL_BACKOFF;
  for (;;) {
    auto socket = co_await dial(address);
    bool registered = false;
    if (socket) {
      logging::line("[net] connected out to " + address);
      ++links.peers->counts.dialled;
      std::exception_ptr failure;
      try {
        registered = co_await handle_connection(std::move(*socket), links, Direction::outbound);
      } catch (...) {
        failure = std::current_exception();
        // A connection ended by an exception counts as registered, so the next wait starts again
        // from REDIAL_BACKOFF.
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
    // After a connection, a failed next round waits step.next, 4s, not 2s.
    backoff = step.next;
  }
}

}  // namespace network
