// Locks for coroutines: waiting for one suspends the coroutine, never its thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>

namespace async {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// A mutex that coroutines wait for without blocking their thread; safe across threads. A
// channel with room for one token: holding the lock is having put the token in.
class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& ex) : token_(ex, 1) {}

  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->release();
    }

   private:
    AsyncMutex* m_;
  };

  asio::awaitable<Guard> lock() {
    co_await token_.async_send(error_code{}, asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void release() {
    token_.try_receive([](error_code) {});
  }

  asio::experimental::concurrent_channel<void(error_code)> token_;
};

// A value that is reached only while its mutex is held. An optional hook sees the value each
// time an access ends, still under the mutex.
template <class T>
class Locked {
 public:
  template <class... A>
  explicit Locked(const asio::any_io_executor& ex, A&&... args)
      : mutex_(ex), value_(std::forward<A>(args)...) {}

  class Access {
   public:
    Access(AsyncMutex::Guard g, Locked* owner) : guard_(std::move(g)), owner_(owner) {}
    Access(Access&& o) noexcept
        : guard_(std::move(o.guard_)), owner_(std::exchange(o.owner_, nullptr)) {}
    Access& operator=(Access&&) = delete;
    ~Access() { unlock(); }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Ends the access early; the value must not be touched afterwards.
    void unlock() {
      if (Locked* o = std::exchange(owner_, nullptr); o != nullptr && o->on_release_)
        o->on_release_(o->value_);
      guard_.unlock();
    }

   private:
    AsyncMutex::Guard guard_;
    Locked* owner_;
  };

  asio::awaitable<Access> lock() {
    auto guard = co_await mutex_.lock();
    co_return Access(std::move(guard), this);
  }

  // Set before any task can share the value.
  void on_release(std::function<void(const T&)> hook) { on_release_ = std::move(hook); }

  // For start-up and tests, before any task can share the value.
  T& unsafe_get() { return value_; }

 private:
  AsyncMutex mutex_;
  T value_;
  std::function<void(const T&)> on_release_;
};

}  // namespace async
