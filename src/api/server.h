// The node's HTTP/1.1 server: binds the RPC port on all IPv4 interfaces and serves the route
// table, one task per connection, its requests answered one after another.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/parts.h"
#include "api/router.h"
#include "platform/async/event_loops.h"

namespace api {

// Guards that keep a silent or slow client from holding a connection for ever, and many
// clients from taking every descriptor or the memory. They bound waiting on the client only; a
// handler may take as long as it needs.
struct ServerLimits {
  size_t header_bytes = 64 * 1024;  // request line and fields; more is 431
  std::chrono::seconds idle{30};    // waiting for the next request's header
  std::chrono::seconds body{15};    // waiting for more of a body that has begun
  // Waiting for the client to take more of an answer: an answer goes out in pieces, and one
  // that the client stops reading is cut off this long after its last piece left.
  std::chrono::seconds write{30};
  std::chrono::seconds linger{10};  // reading past a refused request before closing
  // Open connections at once; one more is closed as soon as it is accepted. 0: derived from
  // the process's descriptor limit (`connection_cap`).
  size_t connections = 0;
  // Open connections of one remote address at once, so that no client takes them all; one
  // more is closed as soon as it is accepted. 0: a quarter of `connections`, but never fewer
  // than 64 (or all of a smaller cap).
  size_t client_connections = 0;
  // A whole body must have come within `body_total` of its header, and after `body_grace` it
  // must keep up `body_rate` bytes a second on average; a body that falls behind either is cut
  // off, so a trickle holds a connection and its bytes only for a bounded time.
  std::chrono::seconds body_total{60};
  std::chrono::seconds body_grace{10};
  size_t body_rate = 8 * 1024;
  // Bytes of request bodies held by all connections together, counted as they arrive and kept
  // until the answer is made; a body that would pass it is refused with 503. One remote address
  // may hold at most `client_body_bytes` of it, so that no client can hold it all.
  size_t body_bytes = 64 * 1024 * 1024;
  size_t client_body_bytes = 32 * 1024 * 1024;
};

// The body budget of one server: what every connection's body takes from as it arrives.
class BodyBudget {
 public:
  BodyBudget(size_t total, size_t per_client) : total_(total), per_client_(per_client) {}
  // Takes `more` bytes for `client`; false, taking nothing, when the budget or the client's
  // share has no room.
  [[nodiscard]] bool take(uint32_t client, size_t more);
  void give_back(uint32_t client, size_t less);
  size_t held() const;
  size_t held_by(uint32_t client) const;

 private:
  const size_t total_, per_client_;
  mutable std::mutex mutex_;
  size_t held_ = 0;
  std::unordered_map<uint32_t, size_t> by_client_;
};

// Raises the soft limit on open descriptors to the hard one; gives the soft limit now in force.
uint64_t raise_descriptor_limit();
// The connection cap for a descriptor limit: what is left after a reserve for the data files,
// the peers and the runtime, at most 16384.
size_t connection_cap(uint64_t descriptor_limit);

// Told once: the port actually bound (useful with port 0), or why binding failed.
using BoundCallback = std::function<void(std::expected<uint16_t, std::string>)>;

// Event loops of their own for connections: a connection on one has its reads, its handler and
// its writes on that loop's thread, with no hand-off between threads on the way from a request
// to its answer.
class ConnectionLoops : public async::EventLoops {
 public:
  explicit ConnectionLoops(size_t count = default_count()) : EventLoops(count) {}
  // Half the machine's cores, at least two.
  static size_t default_count();
};

// Spawns the server task on `runtime` and returns at once, without waiting for the bind. The
// task binds 0.0.0.0:`port`, prints "[api] RPC listening on 0.0.0.0:{port}" and serves until
// it fails; a bind failure is reported on standard error and ends only this task. Connections
// are dealt in turn to `loops`, each an executor that one thread runs; without any they run on
// strands of `runtime`.
// `bodies`, when given, is the body budget the server takes from (its holder may watch it);
// else one is made from `limits`.
void start_server(std::shared_ptr<const Router> router, uint16_t port,
                  const boost::asio::any_io_executor& runtime, BoundCallback on_bound = {},
                  ServerLimits limits = {}, std::vector<boost::asio::any_io_executor> loops = {},
                  std::shared_ptr<BodyBudget> bodies = nullptr);

// The node's HTTP side on a port bound beforehand, so that a port in use stops the node.
void start_api(boost::asio::ip::tcp::acceptor listening, const Parts& parts,
               const boost::asio::any_io_executor& runtime, BoundCallback on_bound = {},
               std::vector<boost::asio::any_io_executor> loops = {});
// The node's HTTP side: the server over `build_router(parts)`.
void start_api(uint16_t rpc_port, const Parts& parts, const boost::asio::any_io_executor& runtime,
               BoundCallback on_bound = {}, std::vector<boost::asio::any_io_executor> loops = {});

}  // namespace api
