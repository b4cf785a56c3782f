#include "network/line_reader.h"

#include <algorithm>
#include <cstring>

namespace network {

std::span<char> LineBuffer::prepare(size_t n) {
  // Lines already handed out are dropped once they fill half the buffer, so a long line
  // is moved only a bounded number of times as it grows.
  if (start_ > 0 && start_ * 2 >= size_) {
    data_.erase(0, start_);
    size_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  if (data_.size() < size_ + n) data_.resize(std::max(size_ + n, data_.size() * 2));
  return {data_.data() + size_, n};
}

std::optional<std::string_view> LineBuffer::next_line() {
  const char* base = data_.data();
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
  std::string_view rest(data_.data() + start_, size_ - start_);
  start_ = scanned_ = size_;
  return rest;
}

}  // namespace network
