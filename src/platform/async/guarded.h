// A value reached only while its mutex is held, for the short holds of plain threads and of
// code that never waits while holding it. Coroutines that wait while holding a value use
// `Locked<T>` (mutex.h) instead.
#pragma once

#include <mutex>
#include <utility>

namespace async {

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The value while the access lives.
  template <class U>
  class Access {
   public:
    Access(std::mutex& m, U& value) : lock_(m), value_(&value) {}
    U& operator*() const { return *value_; }
    U* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    U* value_;
  };

  [[nodiscard]] Access<T> lock() { return {mutex_, value_}; }
  [[nodiscard]] Access<const T> lock() const { return {mutex_, value_}; }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace async
