// Splits the bytes of a peer connection into lines as they arrive.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace network {

// Bytes that many readers share: each takes what its unfinished line holds and gives it back
// when the line is done. Safe across threads.
class LineBudget {
 public:
  explicit LineBudget(size_t limit) : limit_(limit) {}
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // False, taking nothing, when `n` more would pass the limit.
  [[nodiscard]] bool take(size_t n);
  void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  std::atomic<size_t> used_{0};
  size_t limit_;
};

// One reader's share of a budget, given back when it goes.
class BudgetShare {
 public:
  explicit BudgetShare(LineBudget& budget) : budget_(budget) {}
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { budget_.give(held_); }
  // Holds exactly `n` bytes from now on; false, holding what it held, when the budget has not
  // enough left.
  [[nodiscard]] bool hold(size_t n);

 private:
  LineBudget& budget_;
  size_t held_ = 0;
};

class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer();
  // The buffer never grows much past `max_line` bytes of one unfinished line; the reader
  // checks pending() and gives up on a longer one.
  explicit LineBuffer(size_t max_line) : max_line_(max_line) {}

  // Room for up to `n` more bytes at the end; commit(k) then keeps the first k of them.
  std::span<char> prepare(size_t n);
  void commit(size_t n) { size_ += n; }
  // The next complete line without its line feed and a carriage return just before it, or
  // nothing while no line feed is buffered. The view lasts until the next prepare.
  std::optional<std::string_view> next_line();
  // At the end of the stream: the bytes after the last line feed, when there are any.
  std::optional<std::string_view> take_rest();
  // Bytes of the line being collected; after next_line() gave nothing they hold no line feed.
  size_t pending() const { return size_ - start_; }
  // The bytes received from the start of the line being collected on, line feeds included: for
  // a reader that takes a long line apart as it arrives. The view lasts until the next prepare.
  std::string_view unfinished() const { return {data_ + start_, size_ - start_}; }
  // Forgets the first `n` bytes of unfinished(), which that reader has used up.
  void drop(size_t n) {
    start_ += n;
    if (scanned_ < start_) scanned_ = start_;
  }

 private:
  size_t max_line_ = 0;  // 0: no bound
  // Pages of our own, grown in place by the kernel: a long line is never copied to grow, and
  // its memory goes back to the system as soon as the buffer does.
  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;     // bytes of data_ that were received
  size_t start_ = 0;    // first byte of the line being collected
  size_t scanned_ = 0;  // bytes from start_ up to here hold no line feed
};

}  // namespace network
