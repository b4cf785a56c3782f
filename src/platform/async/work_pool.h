// Threads of their own for long computations (the EVM's dry runs), so that these never hold up
// the threads that serve connections, make blocks or talk to peers. At most `threads` run at
// once and `queue` more wait on them: those are the pool's places. Each job names its owner (a
// connection). When every place is taken, an owner that holds none waits in line for the next
// place that frees, and one that holds any is refused at once: so however many jobs one owner
// sends, each other owner gets a place within one round. A job that may turn out short can be
// tried first on the caller's thread, for a bounded time, so that it pays no hand-off between
// threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/async/cores.h"

namespace async {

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

  static size_t default_threads() { return half_the_cores(); }

  // Whose a job is; jobs of one owner share its turn.
  using Owner = uint64_t;

  // Runs `fn` on the pool's threads and resumes the caller on its own executor with the
  // result; none, without running it, when `owner` is refused a place.
  template <class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run(F fn, Owner owner = 0) {
    using R = std::invoke_result_t<F&>;
    if (!co_await enter(owner)) co_return std::nullopt;
    Leave leave{*this, owner};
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
  run_here_first(F fn, Clock::duration here_for, Owner owner = 0) {
    using R = typename std::invoke_result_t<F&, Clock::time_point>::value_type;
    if (!co_await enter(owner)) co_return std::nullopt;
    Leave leave{*this, owner};
    if (std::optional<R> here = fn(Clock::now() + here_for)) co_return here;
    R result = co_await boost::asio::co_spawn(
        pool_.get_executor(),
        [&fn]() -> boost::asio::awaitable<R> {
          co_return std::move(*fn(Clock::time_point::max()));
        },
        boost::asio::use_awaitable);
    co_return std::optional<R>(std::move(result));
  }

  // Places taken: jobs running or waiting on the threads.
  size_t in_flight() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // Owners waiting in line for a place.
  size_t in_line() const {
    std::lock_guard lock(mutex_);
    return line_.size();
  }

 private:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    Owner owner;
    std::shared_ptr<Wake> wake;
  };

  // Takes a place for a job of `owner`; false when it is refused.
  boost::asio::awaitable<bool> enter(Owner owner) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard lock(mutex_);
      if (held_ < limit_ && line_.empty()) {
        ++held_;
        ++by_owner_[owner];
        co_return true;
      }
      if (by_owner_.contains(owner)) co_return false;  // it holds a place, or waits for one
      by_owner_[owner] = 0;
      wake = std::make_shared<Wake>(ex, 1);
      line_.push_back({owner, wake});
    }
    // The place is handed over by the job that leaves it.
    co_await wake->async_receive(boost::asio::use_awaitable);
    co_return true;
  }

  void leave(Owner owner) {
    std::lock_guard lock(mutex_);
    if (auto it = by_owner_.find(owner); it != by_owner_.end() && --it->second == 0)
      by_owner_.erase(it);
    if (line_.empty()) {
      --held_;
      return;
    }
    Waiter next = std::move(line_.front());
    line_.pop_front();
    ++by_owner_[next.owner];
    next.wake->try_send(boost::system::error_code{});
  }
  struct Leave {
    WorkPool& pool;
    Owner owner;
    ~Leave() { pool.leave(owner); }
  };

  boost::asio::thread_pool pool_;
  const size_t limit_;
  mutable std::mutex mutex_;
  size_t held_ = 0;
  // Places each owner holds; 0 for one that waits in line.
  std::unordered_map<Owner, size_t> by_owner_;
  std::deque<Waiter> line_;
};

}  // namespace async
