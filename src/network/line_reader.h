// Splits the bytes of a peer connection into lines as they arrive.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace network {

class LineBuffer {
 public:
  // Room for up to `n` more bytes at the end; commit(k) then keeps the first k of them.
  std::span<char> prepare(size_t n);
  void commit(size_t n) { size_ += n; }
  // The next complete line without its line feed and a carriage return just before it, or
  // nothing while no line feed is buffered. The view lasts until the next prepare.
  std::optional<std::string_view> next_line();
  // At the end of the stream: the bytes after the last line feed, when there are any.
  std::optional<std::string_view> take_rest();

 private:
  std::string data_;
  size_t size_ = 0;     // bytes of data_ that were received
  size_t start_ = 0;    // first byte of the line being collected
  size_t scanned_ = 0;  // bytes from start_ up to here hold no line feed
};

}  // namespace network
