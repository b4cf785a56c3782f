// Threads of their own for long computations (the EVM's dry runs), so that these never hold up
// the threads that serve connections, make blocks or talk to peers. At most `threads` run at
// once and `queue` more wait; past that a job is refused at once rather than queued. A job that
// may turn out short can be tried first on the caller's thread, for a bounded time, so that
// it pays no hand-off between threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace network {

class WorkPool {
 public:
  WorkPool(size_t threads, size_t queue)
      : pool_(std::max<size_t>(threads, 1)), limit_(std::max<size_t>(threads, 1) + queue) {}
  ~WorkPool() {
    pool_.stop();
    pool_.join();
  }
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Half the machine's cores, at least two.
  static size_t default_threads() {
    return std::max<size_t>(2, std::thread::hardware_concurrency() / 2);
  }

  // Runs `fn` on the pool's threads and resumes the caller on its own executor with the
  // result; none, without running it, when the pool and its queue are full.
  template <class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run(F fn) {
    using R = std::invoke_result_t<F&>;
    if (!enter()) co_return std::nullopt;
    Leave leave{in_flight_};
    R result = co_await boost::asio::co_spawn(
        pool_.get_executor(), [&fn]() -> boost::asio::awaitable<R> { co_return fn(); },
        boost::asio::use_awaitable);
    co_return std::optional<R>(std::move(result));
  }

  using Clock = std::chrono::steady_clock;

  // Like `run`, for a job `fn(give_up_at)` that returns none when it gives up at that time:
  // it runs first on the caller's thread until `here_for` has passed, and only a job that gave
  // up there runs again on the pool's threads, with no time to give up at. It holds its place
  // in the pool all along, so a full pool still refuses it at once.
  template <class F>
  boost::asio::awaitable<
      std::optional<typename std::invoke_result_t<F&, Clock::time_point>::value_type>>
  run_here_first(F fn, Clock::duration here_for) {
    using R = typename std::invoke_result_t<F&, Clock::time_point>::value_type;
    if (!enter()) co_return std::nullopt;
    Leave leave{in_flight_};
    if (std::optional<R> here = fn(Clock::now() + here_for)) co_return here;
    R result = co_await boost::asio::co_spawn(
        pool_.get_executor(),
        [&fn]() -> boost::asio::awaitable<R> {
          co_return std::move(*fn(Clock::time_point::max()));
        },
        boost::asio::use_awaitable);
    co_return std::optional<R>(std::move(result));
  }

  // Jobs running or waiting.
  size_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }

 private:
  // Takes a place for a job; false when there is none.
  bool enter() {
    if (in_flight_.fetch_add(1, std::memory_order_acq_rel) < limit_) return true;
    in_flight_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  struct Leave {
    std::atomic<size_t>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_acq_rel); }
  };

  boost::asio::thread_pool pool_;
  const size_t limit_;
  std::atomic<size_t> in_flight_{0};
};

}  // namespace network
