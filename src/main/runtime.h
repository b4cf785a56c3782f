// Every thread of a running node, named in one place. What runs where (counted on 8 cores: 27
// threads at start, one more each for the first snapshot and the first dial, and jemalloc's):
//
//   threads          how many                      what runs there
//   main             one                           waits for the tasks, which never end
//   tasks            one per core                  peer links, their listener and dialling, chain
//                                                  sync, block announcements, the HTTP accept loop
//   connections      half the cores, at least two  HTTP connections, one loop a connection, and
//                                                  the route handlers they call
//   batcher          one                           gathering submitted actions, making blocks
//   calls            half the cores, at least two  the EVM's dry runs (eth_call, eth_estimateGas)
//                                                  that outlast a short try on their connection
//   text makers      two                           whole-chain texts of a published view
//   helpers          one fewer than the cores      signature checks of a batch or a replay, and
//                                                  long rehashes, beside the thread that asked
//                                                  (async::helpers(), made by the start-up replay)
//   snapshot writer  one, the chain store's        state snapshot files, behind the chain; made
//                                                  when the first snapshot is due
//   resolver         one, Asio's                   host names of --peers; made at the first dial
//   jemalloc's       as many as it takes (4 here)  purging freed pages (platform/heap)
//
// The chain lock is taken on the tasks, connections and batcher threads; no thread holds it
// while it waits on another pool.
#pragma once

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <thread>

#include "api/server.h"
#include "platform/async/event_loops.h"
#include "platform/async/work_pool.h"

namespace startup {

struct Runtime {
  // One a core: Asio's own default is two, more than the cores can run at once.
  boost::asio::thread_pool tasks{std::max(1u, std::thread::hardware_concurrency())};
  api::ConnectionLoops connections;
  async::EventLoops batcher{1};
  // Owned by the node context, which hands them to the routes.
  std::shared_ptr<async::WorkPool> calls;
  std::shared_ptr<boost::asio::thread_pool> text_makers;
};

}  // namespace startup
