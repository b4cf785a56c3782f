#include "platform/async/mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <future>
#include <vector>

namespace {

namespace asio = boost::asio;
using async::Locked;

// Coroutines on several threads each take the lock many times around a plain counter: any
// overlap would lose increments.
TEST(AsyncMutex, KeepsCoroutinesOnSeveralThreadsApart) {
  asio::thread_pool pool(4);
  Locked<uint64_t> counter(pool.get_executor(), 0);
  constexpr int kTasks = 16, kRounds = 500;
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto value = co_await counter.lock();
            const uint64_t seen = *value;
            co_await asio::post(asio::use_awaitable);  // let others try while it is held
            *value = seen + 1;
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  pool.join();
  EXPECT_EQ(counter.unsafe_get(), uint64_t{kTasks} * kRounds);
}

TEST(AsyncMutex, UnlockEarlyLetsTheNextHolderIn) {
  asio::io_context io;
  Locked<int> value(io.get_executor(), 1);
  std::vector<int> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto first = co_await value.lock();
        order.push_back(1);
        first.unlock();
        auto second = co_await value.lock();  // would wait forever without the early unlock
        order.push_back(2);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
