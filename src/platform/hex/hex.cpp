/*
 * Converts bytes to lowercase hex text and back. encode_to does all writing: on SSE2 targets it
 * handles 16 bytes per pass, then finishes byte by byte from a compile-time table of digit pairs;
 * the string encoders size their output first and let encode_to fill it. decode and decode_exact
 * read either case through digit_value; decode names the first bad character via char_literal,
 * while decode_exact only reports success.
 */
#include "platform/hex/hex.h"

#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hex {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// Both digits of every byte value, so that a byte costs one two-byte copy.
struct Pairs {
  // Byte b's two digits sit at offset 2 * b, e.g. 0xa7 at 334 gives "a7".
  char text[512];
  constexpr Pairs() : text{} {
    for (int b = 0; b < 256; ++b) {
      text[2 * b] = kDigits[b >> 4];
      text[2 * b + 1] = kDigits[b & 15];
    }
  }
};
constexpr Pairs kPairs;
}  // namespace

char* encode_to(char* out, std::span<const uint8_t> bytes) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: both nibbles of each, made digits by adding '0' and, past 9, the
  // distance on to 'a', then interleaved high before low.
  while (bytes.size() >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data()));
    const __m128i low_mask = _mm_set1_epi8(0x0f);
    // The 16-bit shift pulls the neighbouring byte's bits into each byte's top nibble; the mask
    // drops them, leaving only the high nibble.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low_mask);
    const __m128i lo = _mm_and_si128(v, low_mask);
    auto digits = [](__m128i n) {
      const __m128i past_nine = _mm_cmpgt_epi8(n, _mm_set1_epi8(9));
      // Example: nibble 12 gives 12 + '0' = 60, past nine so plus 39, giving 99, 'c'.
      return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')),
                          _mm_and_si128(past_nine, _mm_set1_epi8('a' - '0' - 10)));
    };
    const __m128i h = digits(hi), l = digits(lo);
    // unpacklo interleaves the first eight bytes' digits into 16 characters; unpackhi does the
    // last eight.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(h, l));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(h, l));
    out += 32;
    bytes = bytes.subspan(16);
  }
#endif
  for (uint8_t b : bytes) {
    std::memcpy(out, kPairs.text + 2 * b, 2);
    out += 2;
  }
  return out;
}

void encode_append(std::string& out, std::span<const uint8_t> bytes) {
  const size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  encode_to(out.data() + at, bytes);
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  encode_append(out, bytes);
  return out;
}

std::string encode_prefixed(std::span<const uint8_t> bytes) {
  // Starting filled with 'x' means only out[0] must be set to form "0x".
  std::string out(2 + 2 * bytes.size(), 'x');
  out[0] = '0';
  encode_to(out.data() + 2, bytes);
  return out;
}

std::string char_literal(char c) {
  auto u = static_cast<unsigned char>(c);
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\0':
      return "'\\0'";
    default:
      break;
  }
  if (u < 0x20 || u == 0x7f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", u);
    return buf;
  }
  if (u < 0x80) return std::string{'\'', c, '\''};
  // A non-ASCII byte shows as the character whose code is that byte (U+0080..U+00FF in UTF-8).
  std::string out = "'";
  // Example: byte 0xe9 becomes 0xc3 then 0xa9.
  out += static_cast<char>(0xc0 | (u >> 6));
  out += static_cast<char>(0x80 | (u & 0x3f));
  out += '\'';
  return out;
}

std::expected<std::vector<uint8_t>, std::string> decode(std::string_view text) {
  // Rejecting odd lengths first keeps text[i + 1] in range for every pair.
  if (text.size() % 2 != 0) return std::unexpected("Odd number of digits");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit_value(text[i]);
    if (hi < 0) {
      return std::unexpected("Invalid character " + char_literal(text[i]) + " at position " +
                             std::to_string(i));
    }
    int lo = digit_value(text[i + 1]);
    if (lo < 0) {
      return std::unexpected("Invalid character " + char_literal(text[i + 1]) + " at position " +
                             std::to_string(i + 1));
    }
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool decode_exact(std::string_view text, std::span<uint8_t> out) {
  // This length check keeps each 2 * i + 1 in range; a bad digit returns false with earlier bytes
  // already written.
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit_value(text[2 * i]);
    int lo = digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace hex
