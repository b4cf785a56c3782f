/*
 * Opens IPv4 listening sockets and runs the accept loop that hands each new connection to a
 * callback until the acceptor closes.
 */
#include "platform/async/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <utility>

namespace async {

namespace asio = boost::asio;
using asio::ip::tcp;
using error_code = boost::system::error_code;

std::expected<tcp::acceptor, std::string> listen_on(const asio::any_io_executor& ex,
                                                    uint16_t port) {
  tcp::acceptor acceptor(ex);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  error_code ec;
  // Each step runs only after the one before succeeded, so the message returned is that of the
  // first failure.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

namespace {

bool out_of_resources(const error_code& ec) {
  // Per-process and system-wide descriptor limits, buffer space and memory: shortages that may
  // pass.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

asio::awaitable<error_code> accept_loop(tcp::acceptor& acceptor, PlaceSocket place,
                                        OnAccepted accepted) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    tcp::endpoint remote;
    // A fresh socket each turn, since the last one was moved to the callback; place() chooses its
    // executor, else the acceptor's.
    tcp::socket socket(place ? place() : acceptor.get_executor());
    auto [ec] = co_await acceptor.async_accept(socket, remote, tuple);
    // These mean the acceptor was closed, which ends the loop.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return ec;
    if (ec) {
      if (out_of_resources(ec)) {
        pause.expires_after(std::chrono::milliseconds(100));
        // The timer's own error is taken as a tuple and ignored; the loop retries either way.
        co_await pause.async_wait(tuple);
      }
      continue;
    }
    accepted(std::move(socket), remote);
  }
}

}  // namespace async
