// Threads that help a caller through a job of independent items, for work that one thread
// would make the caller wait on (signature checks, hashing a large part of a tree).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace async {

// Threads that stay for the process and share out the items of each job with its caller, which
// works on it too: a job of n items costs one hand-off, not n.
class HelperPool {
 public:
  HelperPool() {
    const size_t helpers = std::max(1u, std::thread::hardware_concurrency()) - 1;
    for (size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~HelperPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Calls fn(i) for every i below n, on this thread and the pool's, and returns when all are done.
  void run(size_t n, const std::function<void(size_t)>& fn) {
    if (n == 0) return;
    auto job = std::make_shared<Job>(n, fn);
    if (n > 1 && !threads_.empty()) {
      {
        std::lock_guard lock(mutex_);
        jobs_.push_back(job);
      }
      wake_.notify_all();
    }
    job->work();
    for (size_t f = job->finished.load(); f < n; f = job->finished.load()) job->finished.wait(f);
  }

 private:
  struct Job {
    Job(size_t n, const std::function<void(size_t)>& fn) : n(n), fn(fn) {}
    void work() {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        fn(i);
        if (finished.fetch_add(1) + 1 == n) finished.notify_all();
      }
    }
    const size_t n;
    const std::function<void(size_t)>& fn;  // the caller's, alive until every item is done
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
  };

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      std::shared_ptr<Job> job = jobs_.front();
      lock.unlock();
      job->work();
      lock.lock();
      // Every item is taken: the job leaves the queue (unless another helper saw to it).
      if (!jobs_.empty() && jobs_.front() == job) jobs_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process's one pool of helpers.
inline HelperPool& helpers() {
  static HelperPool pool;
  return pool;
}

}  // namespace async
