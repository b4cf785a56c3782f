// Jobs tried on the caller's thread first: a short one never leaves it, a long one moves to the
// pool, and each holds its place in the pool all along.
#include "platform/async/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using async::WorkPool;
using Clock = WorkPool::Clock;

TEST(WorkPool, ShortJobsFinishOnTheCallersThreadAndOnlyLongOnesMoveToThePool) {
  asio::io_context io;
  WorkPool pool(1, 0);
  const std::thread::id here = std::this_thread::get_id();
  struct Seen {
    std::thread::id thread;
    bool could_give_up = false;
    size_t in_flight = 0;
  };
  std::vector<Seen> short_runs, long_runs;
  std::optional<int> short_result, long_result, refused = 0;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::promise<void> on_pool;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        short_result = co_await pool.run_here_first(
            [&](Clock::time_point give_up_at) -> std::optional<int> {
              short_runs.push_back({std::this_thread::get_id(),
                                    give_up_at != Clock::time_point::max(), pool.in_flight()});
              return 1;
            },
            std::chrono::seconds(1));
        long_result = co_await pool.run_here_first(
            [&](Clock::time_point give_up_at) -> std::optional<int> {
              long_runs.push_back({std::this_thread::get_id(),
                                   give_up_at != Clock::time_point::max(), pool.in_flight()});
              if (give_up_at != Clock::time_point::max()) return std::nullopt;
              on_pool.set_value();
              go.wait();
              return 2;
            },
            std::chrono::milliseconds(1));
      },
      asio::detached);
  // While the long job holds the pool's one place, another is refused without running.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::post(io, asio::use_awaitable);
        on_pool.get_future().wait();
        refused = co_await pool.run_here_first(
            [&](Clock::time_point) -> std::optional<int> {
              ADD_FAILURE() << "a refused job ran";
              return 3;
            },
            std::chrono::seconds(1));
        release.set_value();
      },
      asio::detached);
  io.run();

  EXPECT_EQ(short_result, 1);
  ASSERT_EQ(short_runs.size(), 1u);
  EXPECT_EQ(short_runs[0].thread, here);
  EXPECT_TRUE(short_runs[0].could_give_up);
  EXPECT_EQ(short_runs[0].in_flight, 1u);

  EXPECT_EQ(long_result, 2);
  ASSERT_EQ(long_runs.size(), 2u);
  EXPECT_EQ(long_runs[0].thread, here);
  EXPECT_NE(long_runs[1].thread, here);
  EXPECT_FALSE(long_runs[1].could_give_up) << "on the pool a job runs to its end";
  EXPECT_EQ(long_runs[1].in_flight, 1u);

  EXPECT_EQ(refused, std::nullopt);
  EXPECT_EQ(pool.in_flight(), 0u);
}

// One client fills the pool from many connections; another client's job, sent last, gets the
// place that frees next and at worst the thread after next, ahead of all the first one queued.
TEST(WorkPool, AnotherClientsJobRunsNextWhateverOneClientQueued) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  WorkPool pool(1, 2);
  constexpr uint32_t kBusy = 1, kOther = 2;
  constexpr size_t kJobs = 8;
  std::mutex mutex;
  std::vector<uint32_t> ran;  // the clients of the jobs, in the order they began
  std::vector<std::promise<void>> gates(kJobs);
  std::vector<std::shared_future<void>> opened;
  for (auto& g : gates) opened.push_back(g.get_future().share());
  std::atomic<size_t> answered = 0;
  auto job = [&](WorkPool::Owner owner, size_t gate) {
    asio::co_spawn(
        io,
        [&, owner, gate]() -> asio::awaitable<void> {
          auto done = co_await pool.run(
              [&, owner, gate] {
                {
                  std::lock_guard lock(mutex);
                  ran.push_back(owner.client);
                }
                opened[gate].wait();
                return 0;
              },
              owner);
          EXPECT_TRUE(done) << "a connection that held no place waits; it is not refused";
          ++answered;
        },
        asio::detached);
  };
  auto began = [&] {
    std::lock_guard lock(mutex);
    return ran.size();
  };
  auto client_of = [&](size_t nth) {
    std::lock_guard lock(mutex);
    return ran[nth];
  };
  // Whatever the runner was told to do before this is done.
  auto settle = [&] { asio::post(io, asio::use_future).get(); };
  // Three places, then four more connections of the busy client in line, then the other one.
  for (size_t c = 0; c < 7; ++c) job({c + 1, kBusy}, c);
  while (pool.in_line() != 4) std::this_thread::yield();
  job({100, kOther}, 7);
  while (pool.in_line() != 5) std::this_thread::yield();
  gates[0].set_value();
  while (began() != 2 || pool.in_line() != 4) std::this_thread::yield();
  // The freed thread either took the busy client's next queued job before the other job was
  // handed its place, or found the other job already queued and took it first.
  size_t next_gate = 1;
  if (client_of(1) != kOther) {
    settle();
    gates[next_gate++].set_value();
    while (began() != 3) std::this_thread::yield();
    EXPECT_EQ(client_of(2), kOther)
        << "it waited for the job running when it came and the one after";
  }
  for (size_t g = next_gate; g < kJobs; ++g) gates[g].set_value();
  while (answered != kJobs) std::this_thread::yield();
  guard.reset();
  runner.join();
}

}  // namespace
