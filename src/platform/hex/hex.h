// Hexadecimal text codec: the one place where hex is read and written.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hex {

// Lowercase digits, two per byte, high nibble first.
std::string encode(std::span<const uint8_t> bytes);
void encode_append(std::string& out, std::span<const uint8_t> bytes);
// "0x" and the digits.
std::string encode_prefixed(std::span<const uint8_t> bytes);
// Writes 2 * bytes.size() digits at out; returns the end of what it wrote.
char* encode_to(char* out, std::span<const uint8_t> bytes);

// Digits of either case, no prefix. Errors: "Odd number of digits" (checked before any
// character), then "Invalid character {c} at position {i}" for the first non-digit.
[[nodiscard]] std::expected<std::vector<uint8_t>, std::string> decode(std::string_view text);

// The text after its "0x" prefix, or the text itself when it has none. `every` takes off each
// "0x" in a row ("0x0xab" gives "ab"), as raw transactions, addresses and slot values have always
// been read; `either_case` takes one "0x" or "0X".
enum class Prefixes { one, every, either_case };
inline std::string_view strip_0x(std::string_view text, Prefixes which = Prefixes::one) {
  const auto prefixed = [&] {
    return text.starts_with("0x") || (which == Prefixes::either_case && text.starts_with("0X"));
  };
  if (prefixed()) text.remove_prefix(2);
  if (which == Prefixes::every)
    while (prefixed()) text.remove_prefix(2);
  return text;
}

// Decodes into a fixed-size buffer; fails unless the text holds exactly out.size() bytes.
bool decode_exact(std::string_view text, std::span<uint8_t> out);

// Value of one hex digit, or -1.
inline int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character literal form used in "Invalid character" texts: 'x', '\'', '\\', '\n', '\u{7f}'.
std::string char_literal(char c);

}  // namespace hex
