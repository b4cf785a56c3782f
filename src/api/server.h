// The node's HTTP/1.1 server: binds the RPC port on all IPv4 interfaces and serves the route
// table, one task per connection, its requests answered one after another.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/router.h"
#include "network/event_loops.h"

namespace network {
struct SharedState;
}

namespace api {

// Guards that keep a silent or slow client from holding a connection for ever, and many
// clients from taking every descriptor or the memory. They bound waiting on the client only; a
// handler may take as long as it needs.
struct ServerLimits {
  size_t header_bytes = 64 * 1024;  // request line and fields; more is 431
  std::chrono::seconds idle{30};    // waiting for the next request's header
  std::chrono::seconds body{15};    // waiting for more of a body that has begun
  std::chrono::seconds write{600};  // writing one answer
  std::chrono::seconds linger{10};  // reading past a refused request before closing
  // Open connections at once; one more is closed as soon as it is accepted. 0: derived from
  // the process's descriptor limit (`connection_cap`).
  size_t connections = 0;
  // Bytes of request bodies held by all connections together while they are read and handled;
  // a body that would pass it is refused with 503.
  size_t body_bytes = 64 * 1024 * 1024;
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
class ConnectionLoops : public network::EventLoops {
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
void start_server(std::shared_ptr<const Router> router, uint16_t port,
                  const boost::asio::any_io_executor& runtime, BoundCallback on_bound = {},
                  ServerLimits limits = {}, std::vector<boost::asio::any_io_executor> loops = {});

// The node's HTTP side: the server over `build_router(state)`.
void start_api(uint16_t rpc_port, std::shared_ptr<network::SharedState> state,
               const boost::asio::any_io_executor& runtime, BoundCallback on_bound = {},
               std::vector<boost::asio::any_io_executor> loops = {});

}  // namespace api
