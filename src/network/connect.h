// How peer connections come about: accepted on the listening port, or dialled and redialled
// for every address the node was given.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "network/link.h"

namespace network {

// Redialling waits this long at first and after each connection, doubling up to the cap.
inline constexpr std::chrono::seconds REDIAL_BACKOFF{2};
inline constexpr std::chrono::seconds REDIAL_BACKOFF_MAX{30};

// One round of a dialling task: the wait before the next attempt, and the back-off after it.
struct RedialStep {
  std::chrono::seconds wait;
  std::chrono::seconds next;
};
// `connected` tells whether this round's attempt connected (the back-off then starts over).
RedialStep redial_step(std::chrono::seconds backoff, bool connected);

struct HostPort {
  std::string host;
  std::string port;
};
// "host:port", the host in brackets or not; the port is decimal and at most 65535.
[[nodiscard]] std::expected<HostPort, std::string> split_address(std::string_view address);

// Binds 0.0.0.0:port and accepts peers forever; a failed bind ends the task with a report on
// standard error.
boost::asio::awaitable<void> start_listener(Links links, uint16_t port);
// The same over an acceptor already bound and listening (tests bind port 0 and read it back).
boost::asio::awaitable<void> start_listener(Links links, boost::asio::ip::tcp::acceptor acceptor);

// Dials "host:port", runs the connection inline, and redials with the back-off; never ends.
boost::asio::awaitable<void> maintain_peer_connection(Links links, std::string address);

}  // namespace network
