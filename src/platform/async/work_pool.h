// Threads of their own for long computations (the EVM's dry runs), so that these never hold up
// the threads that serve connections, make blocks or talk to peers. At most `threads` run at
// once and `queue` more wait on them: those are the pool's places. Each job names its owner: a
// connection, and the client address it came from.
//
// Places are shared per client address first: when a place frees, the waiting connection whose
// client holds the fewest places gets it, and a free thread takes the queued job whose client
// holds the fewest. So however many connections one client opens, another client's job waits
// for jobs already running, never for the ones queued behind them. Within a client,
// connections take turns: when every place is taken, a connection that holds none waits in
// line, and one that holds any is refused at once.
//
// A job that may turn out short can be tried first on the caller's thread, for a bounded time,
// so that it pays no hand-off between threads. A caller's coroutine never runs on the pool's
// threads: a job there is a plain function, and the caller resumes on its own executor.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async/cores.h"

namespace async {

class WorkPool {
 public:
  WorkPool(size_t threads, size_t queue) : limit_(std::max<size_t>(threads, 1) + queue) {
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i)
      workers_.emplace_back([this] { work(); });
  }
  ~WorkPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  static size_t default_threads() { return half_the_cores(); }

  // Whose a job is: jobs of one connection share its turn, connections of one client share
  // the client's.
  struct Owner {
    Owner(uint64_t connection = 0, uint32_t client = 0)  // NOLINT: a bare number is a connection
        : connection(connection), client(client) {}
    uint64_t connection;
    uint32_t client;
  };

  // Runs `fn` on the pool's threads and resumes the caller on its own executor with the
  // result; none, without running it, when `owner` is refused a place.
  template <class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run(F fn, Owner owner = {}) {
    using R = std::invoke_result_t<F&>;
    if (!co_await enter(owner)) co_return std::nullopt;
    Leave leave{*this, owner};
    co_return co_await on_threads<R>(owner.client, [&fn] { return fn(); });
  }

  using Clock = std::chrono::steady_clock;

  // Like `run`, for a job `fn(give_up_at)` that returns none when it gives up at that time:
  // it runs first on the caller's thread until `here_for` has passed, and only a job that gave
  // up there runs again on the pool's threads, with no time to give up at. It holds its place
  // in the pool all along, so a full pool still refuses it at once.
  template <class F>
  boost::asio::awaitable<
      std::optional<typename std::invoke_result_t<F&, Clock::time_point>::value_type>>
  run_here_first(F fn, Clock::duration here_for, Owner owner = {}) {
    using R = typename std::invoke_result_t<F&, Clock::time_point>::value_type;
    if (!co_await enter(owner)) co_return std::nullopt;
    Leave leave{*this, owner};
    if (std::optional<R> here = fn(Clock::now() + here_for)) co_return here;
    co_return co_await on_threads<R>(owner.client,
                                     [&fn] { return std::move(*fn(Clock::time_point::max())); });
  }

  // Places taken: jobs running or waiting on the threads.
  size_t in_flight() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // Connections waiting in line for a place.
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
  struct Job {
    uint32_t client;
    std::move_only_function<void()> run;
  };

  size_t held_by(uint32_t client) const {
    const auto it = by_client_.find(client);
    return it == by_client_.end() ? 0 : it->second;
  }
  void take_place(const Owner& owner) {
    ++held_;
    ++by_connection_[owner.connection];
    ++by_client_[owner.client];
  }

  // Takes a place for a job of `owner`; false when it is refused.
  boost::asio::awaitable<bool> enter(Owner owner) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard lock(mutex_);
      if (held_ < limit_ && line_.empty()) {
        take_place(owner);
        co_return true;
      }
      // It holds a place, or waits for one.
      if (by_connection_.contains(owner.connection)) co_return false;
      by_connection_[owner.connection] = 0;
      wake = std::make_shared<Wake>(ex, 1);
      line_.push_back({owner, wake});
    }
    // The place is handed over by the job that leaves one.
    co_await wake->async_receive(boost::asio::use_awaitable);
    co_return true;
  }

  void leave(const Owner& owner) {
    std::lock_guard lock(mutex_);
    --held_;
    if (auto it = by_connection_.find(owner.connection);
        it != by_connection_.end() && --it->second == 0)
      by_connection_.erase(it);
    if (auto it = by_client_.find(owner.client); it != by_client_.end() && --it->second == 0)
      by_client_.erase(it);
    if (line_.empty()) return;
    // The first in line of the client that holds the fewest places.
    auto best = line_.begin();
    for (auto it = line_.begin(); it != line_.end(); ++it)
      if (held_by(it->owner.client) < held_by(best->owner.client)) best = it;
    Waiter next = std::move(*best);
    line_.erase(best);
    take_place(next.owner);
    next.wake->try_send(boost::system::error_code{});
  }
  struct Leave {
    WorkPool& pool;
    Owner owner;
    ~Leave() { pool.leave(owner); }
  };

  // `fn()` on a thread of the pool; the caller resumes on its own executor.
  template <class R, class Fn>
  boost::asio::awaitable<R> on_threads(uint32_t client, Fn fn) {
    std::optional<R> out =
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                             void(std::exception_ptr, std::optional<R>)>(
            [this, client, &fn](auto handler) {
              auto ex = boost::asio::get_associated_executor(handler);
              submit(client, [&fn, ex, handler = std::move(handler)]() mutable {
                std::exception_ptr error;
                std::optional<R> result;
                try {
                  result.emplace(fn());
                } catch (...) {
                  error = std::current_exception();
                }
                boost::asio::post(ex, [handler = std::move(handler), error,
                                       result = std::move(result)]() mutable {
                  std::move(handler)(error, std::move(result));
                });
              });
            },
            boost::asio::use_awaitable);
    co_return std::move(*out);
  }

  void submit(uint32_t client, std::move_only_function<void()> run) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({client, std::move(run)});
    }
    ready_.notify_one();
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      // The oldest job of the client that holds the fewest places.
      auto next = jobs_.begin();
      for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
        if (held_by(it->client) < held_by(next->client)) next = it;
      Job job = std::move(*next);
      jobs_.erase(next);
      lock.unlock();
      job.run();
      job.run = nullptr;  // what it holds goes before the next job is taken
      lock.lock();
    }
  }

  const size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool stopping_ = false;
  size_t held_ = 0;
  // Places each connection holds; 0 for one that waits in line.
  std::unordered_map<uint64_t, size_t> by_connection_;
  std::unordered_map<uint32_t, size_t> by_client_;
  std::deque<Waiter> line_;
  std::deque<Job> jobs_;
  std::vector<std::thread> workers_;
};

}  // namespace async
