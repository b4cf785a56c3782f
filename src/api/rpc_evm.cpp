/*
 * Turns the data of a reverted call into one message. It checks the first four bytes against two
 * selectors and ABI-decodes the rest as an Error(string) reason or a Panic(uint256) code. Anything
 * it cannot decode falls back to the whole data in hex. word_at is the shared reader of 32-byte
 * big-endian words, used for the string's offset and length and for the panic code. It refuses any
 * word that does not fit 64 bits or does not lie fully inside the body.
 */
#include "api/rpc_evm.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "api/rpc.h"
#include "platform/hash/hash.h"
#include "platform/hex/hex.h"
#include "platform/json/json.h"

namespace api {
namespace {

constexpr std::array<uint8_t, 4> kErrorSelector = {0x08, 0xc3, 0x79, 0xa0};  // Error(string)
constexpr std::array<uint8_t, 4> kPanicSelector = {0x4e, 0x48, 0x7b, 0x71};  // Panic(uint256)

bool has_selector(std::span<const uint8_t> data, const std::array<uint8_t, 4>& selector) {
  // Data shorter than four bytes matches no selector.
  return data.size() >= 4 && std::equal(selector.begin(), selector.end(), data.begin());
}

// An ABI word as a number; nothing when it does not fit 64 bits.
std::optional<uint64_t> word_at(std::span<const uint8_t> body, size_t at) {
  // Testing `at > size` first keeps `size - at` from wrapping below zero.
  if (at > body.size() || body.size() - at < 32) return std::nullopt;
  // The top 24 bytes must be zero for the value to fit 64 bits; 31 zero bytes followed by 0x20
  // read as 32.
  for (size_t i = 0; i < 24; ++i)
    if (body[at + i] != 0) return std::nullopt;
  uint64_t v = 0;
  // The last eight bytes are folded in big-endian order.
  for (size_t i = 24; i < 32; ++i) v = v << 8 | body[at + i];
  return v;
}

// The string of an ABI-encoded Error(string) body; nothing when it is not one or not UTF-8.
std::optional<std::string> error_string(std::span<const uint8_t> body) {
  const std::optional<uint64_t> offset = word_at(body, 0);
  // The offset counts from the start of the body, which begins after the selector.
  if (!offset || *offset > body.size()) return std::nullopt;
  const std::optional<uint64_t> length = word_at(body, *offset);
  // word_at succeeding guarantees `size - offset >= 32`, so this subtraction cannot wrap. With
  // offset 32 and a 96-byte body, the length may be at most 32.
  if (!length || *length > body.size() - *offset - 32) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(body.data() + *offset + 32);
  std::string reason(text, *length);
  // A reason that is not UTF-8 is refused, so the message falls back to hex and the JSON string
  // stays valid.
  if (!json::is_valid_utf8(reason)) return std::nullopt;
  return reason;
}

// The compiler's panic codes, by the names Solidity's documentation gives them.
std::string_view panic_name(uint64_t code) {
  switch (code) {
    case 0x00:
      return "generic panic";
    case 0x01:
      return "assertion failed";
    case 0x11:
      return "arithmetic underflow or overflow";
    case 0x12:
      return "division or modulo by zero";
    case 0x21:
      return "enum conversion out of range";
    case 0x22:
      return "invalid encoded storage byte array";
    case 0x31:
      return "pop on empty array";
    case 0x32:
      return "array out-of-bounds access";
    case 0x41:
      return "out of memory";
    case 0x51:
      return "call to a zero-initialized function";
    default:
      return "unknown panic code";
  }
}

std::optional<std::string> panic_text(std::span<const uint8_t> body) {
  // A panic body is exactly one word; anything longer or shorter is shown in hex instead.
  if (body.size() != 32) return std::nullopt;
  const std::optional<uint64_t> code = word_at(body, 0);
  if (!code) return std::nullopt;
  // Code 0x11, for example, gives "panic: arithmetic underflow or overflow (0x11)".
  return "panic: " + std::string(panic_name(*code)) + " (" + rpc_quantity(*code) + ")";
}

}  // namespace

std::string revert_message(std::span<const uint8_t> data) {
  constexpr std::string_view kPrefix = "execution reverted: ";
  // The body drops the selector; with fewer than four bytes neither selector test passes, so the
  // body is never decoded.
  const std::span<const uint8_t> body = data.size() >= 4 ? data.subspan(4) : data;
  std::optional<std::string> reason;
  if (has_selector(data, kErrorSelector)) reason = error_string(body);
  if (has_selector(data, kPanicSelector)) reason = panic_text(body);
  if (reason) return std::string(kPrefix) + *reason;
  // The fallback prints all of the data, selector included.
  return std::string(kPrefix) + hex::encode_prefixed(data);
}

}  // namespace api
