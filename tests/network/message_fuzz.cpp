// Arbitrary peer bytes, split into lines as a connection splits them, each line read as a
// message. Nothing may crash; an accepted message written back must read back equal.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network/line_reader.h"
#include "network/message.h"

namespace {

void check_line(std::string_view line) {
  if (!json::is_valid_utf8(line)) return;
  auto message = network::parse_message(line);
  if (!message) return;
  std::string written = network::to_line(*message);
  if (written.empty() || written.back() != '\n' ||
      std::count(written.begin(), written.end(), '\n') != 1)
    std::abort();  // one message is always exactly one line
  written.pop_back();
  auto again = network::parse_message(written);
  if (!again || *again != *message) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the read size, so lines also straddle reads.
  const size_t step = size == 0 ? 1 : 1 + static_cast<uint8_t>(input[0]) % 64;
  network::LineBuffer buffer;
  for (size_t at = 0; at < input.size(); at += step) {
    const std::string_view chunk = input.substr(at, step);
    auto room = buffer.prepare(chunk.size());
    std::copy(chunk.begin(), chunk.end(), room.begin());
    buffer.commit(chunk.size());
    while (auto line = buffer.next_line()) check_line(*line);
  }
  if (auto rest = buffer.take_rest()) check_line(*rest);
  return 0;
}
