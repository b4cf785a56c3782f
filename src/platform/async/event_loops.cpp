#include "platform/async/event_loops.h"

#include <algorithm>

namespace async {

EventLoops::EventLoops(size_t count) {
  count = std::max<size_t>(count, 1);
  for (size_t i = 0; i < count; ++i) {
    // One thread runs each loop, so the loop takes no locks of its own.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(std::make_unique<Guard>(loops_.back()->get_executor()));
  }
  for (auto& loop : loops_) threads_.emplace_back([io = loop.get()] { io->run(); });
}

EventLoops::~EventLoops() {
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
}

std::vector<boost::asio::any_io_executor> EventLoops::executors() const {
  std::vector<boost::asio::any_io_executor> out;
  for (const auto& loop : loops_) out.push_back(loop->get_executor());
  return out;
}

}  // namespace async
