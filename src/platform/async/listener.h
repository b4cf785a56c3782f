// Listening sockets and their accept loop, one for every server of the process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace async {

// 0.0.0.0:port, with address reuse, listening; the system's error text when any step fails.
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, std::string> listen_on(
    const boost::asio::any_io_executor& ex, uint16_t port);

// Where each accepted connection's socket lives.
using PlaceSocket = std::function<boost::asio::any_io_executor()>;
using OnAccepted =
    std::function<void(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp::endpoint remote)>;

// Accepts until the acceptor is closed, handing every connection to `accepted`; returns the
// error that ended it. A failed accept never ends it: one for want of descriptors or memory
// waits a moment first, so the loop does not spin until some are free again.
boost::asio::awaitable<boost::system::error_code> accept_loop(
    boost::asio::ip::tcp::acceptor& acceptor, PlaceSocket place, OnAccepted accepted);

}  // namespace async
