#include "network/line_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace network {

bool LineBudget::take(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

bool BudgetShare::hold(size_t n) {
  if (n < held_) {
    budget_.give(held_ - n);
  } else if (n > held_ && !budget_.take(n - held_)) {
    return false;
  }
  held_ = n;
  return true;
}

namespace {
// A buffer keeps this much for short lines; more goes back to the system once a long line is
// done, so memory follows what the unfinished line holds.
constexpr size_t kKeptCapacity = size_t{64} << 10;

size_t page_rounded(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}
}  // namespace

LineBuffer::~LineBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

std::span<char> LineBuffer::prepare(size_t n) {
  // Lines already handed out are dropped once they fill half the buffer, or before it grows,
  // so a long line is moved only a bounded number of times as it grows.
  if (start_ > 0 && (start_ * 2 >= size_ || capacity_ < size_ + n)) {
    std::memmove(data_, data_ + start_, size_ - start_);
    size_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  if (start_ == 0 && capacity_ > kKeptCapacity && (size_ + n) * 4 <= capacity_) {
    // Shrinking in place: the mapping never moves, and the pages past it are gone.
    const size_t kept = page_rounded(std::max((size_ + n) * 2, kKeptCapacity));
    if (::mremap(data_, capacity_, kept, 0) != MAP_FAILED) capacity_ = kept;
  }
  if (capacity_ < size_ + n) {
    size_t grown = std::max(size_ + n, capacity_ * 2);
    if (max_line_ > 0) grown = std::max(size_ + n, std::min(grown, max_line_ + n));
    grown = page_rounded(grown);
    void* p = data_ == nullptr ? ::mmap(nullptr, grown, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = grown;
  }
  return {data_ + size_, n};
}

std::optional<std::string_view> LineBuffer::next_line() {
  if (size_ == scanned_) return std::nullopt;
  const char* base = data_;
  const void* lf = std::memchr(base + scanned_, '\n', size_ - scanned_);
  if (lf == nullptr) {
    scanned_ = size_;
    return std::nullopt;
  }
  const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - base);
  std::string_view line(base + start_, end - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  start_ = scanned_ = end + 1;
  return line;
}

std::optional<std::string_view> LineBuffer::take_rest() {
  if (start_ == size_) return std::nullopt;
  std::string_view rest(data_ + start_, size_ - start_);
  start_ = scanned_ = size_;
  return rest;
}

}  // namespace network
