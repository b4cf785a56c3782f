// Every thread of a running node, named in one place. What runs where:
//
//   threads          how many                      what runs there
//   tasks            one per core                  peer links, their listener and dialling, chain
//                                                  sync, block announcements, the HTTP accept loop
//   connections      half the cores, at least two  HTTP connections, one loop a connection, and
//                                                  the route handlers they call
//   batcher          one                           gathering submitted actions, making blocks
//   calls            half the cores, at least two  the EVM's dry runs (eth_call, eth_estimateGas)
//                                                  that outlast a short try on their connection
//   text makers      two                           whole-chain texts of a published view
//   snapshot writer  one, the chain store's        state snapshot files, behind the chain
//
// The chain lock is taken on the tasks, connections and batcher threads; no thread holds it
// while it waits on another pool.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "api/server.h"
#include "platform/async/event_loops.h"
#include "platform/async/work_pool.h"

namespace startup {

struct Runtime {
  boost::asio::thread_pool tasks;
  api::ConnectionLoops connections;
  async::EventLoops batcher{1};
  // Owned by the node context, which hands them to the routes.
  std::shared_ptr<async::WorkPool> calls;
  std::shared_ptr<boost::asio::thread_pool> text_makers;
};

}  // namespace startup
