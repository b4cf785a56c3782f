// The pull reader: syntax, scalars, containers and tagged unions.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/json/json.h"

namespace json {

namespace detail {
// A scanned number token. scan_number sets kind and fills only the field that kind names, so
// readers must branch on kind before reading u, i or f.
struct Number {
  enum Kind { unsigned_int, signed_int, floating } kind = unsigned_int;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};
}  // namespace detail

namespace {

// Only the ASCII digits count; there is no locale lookup.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a string: the quote, the backslash and control characters.
constexpr auto make_stop_table() {
  // Starts all false; every byte below 0x20, the quote and the backslash are then marked, and all
  // other bytes, including those of 0x80 and above, pass as plain.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
// Built at compile time and used by the byte-at-a-time tail of find_stop.
constexpr auto stop_table = make_stop_table();

// Multiplying a byte by kOnes copies it into all eight lanes of a word, for example kOnes * '"'
// puts 0x22 in every byte; kHighBits selects bit 7 of each lane.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The top bit of every byte of w that is a quote, a backslash or below 0x20. A borrow can mark
// bytes above the first true one, never below it, so the lowest mark is exact.
inline uint64_t stop_bytes(uint64_t w) {
  // XOR turns each byte equal to the quote into zero, so finding a quote becomes finding a zero
  // byte.
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  // A zero byte borrows when 0x01 is subtracted and becomes 0xff, and & ~x drops bytes whose own
  // top bit was already set, so bit 7 of a lane marks a zero.
  const uint64_t zero_quote = (quote - kOnes) & ~quote;
  const uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  // Bytes below 0x20 borrow and get bit 7 set, for example 0x0a - 0x20 gives 0xea; bytes of 0x80
  // and above are masked out by ~w, and 0x80 to 0x9f drop to 0x60 to 0x7f, which has no top bit.
  const uint64_t control = (w - kOnes * 0x20) & ~w;
  return (zero_quote | zero_backslash | control) & kHighBits;
}

// The first quote, backslash or control byte in [p, end), or end; eight bytes at a time. The
// top bits of the bytes passed over are or-ed into `high`, so a plain-ASCII string can skip the
// UTF-8 check.
inline const char* find_stop(const char* p, const char* end, uint64_t& high) {
  // The load puts the first byte in the low bits only on little-endian targets, which the
  // countr_zero step needs; other targets use only the byte loop below.
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (const uint64_t m = stop_bytes(w); m != 0) {
        // The lowest set bit is bit 7 of the first stop byte, so dividing by eight gives its
        // index; for a stop at byte 3 the mark is bit 31 and bytes is 3.
        const int bytes = std::countr_zero(m) / 8;
        // Only the bytes before the stop go into high; when the stop is the first byte the mask is
        // zero, and the shift is at most 56 bits.
        high |= w & ((uint64_t{1} << (8 * bytes)) - 1);
        return p + bytes;
      }
      high |= w;
      p += 8;
    }
  }
  // Handles the last fewer than eight bytes, and the whole run on big-endian targets.
  while (p < end && !stop_table[static_cast<unsigned char>(*p)])
    high |= static_cast<unsigned char>(*p++);
  return p;
}

// Encodes a code point as one to four UTF-8 bytes; for example U+00E9 becomes 0xC3 0xA9.
// scan_string passes either a non-surrogate value up to 0xFFFF or a combined pair of at most
// 0x10FFFF, so no surrogate is ever encoded.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Returns the digit value, or -1 for any other byte, which callers test with d < 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(const unsigned char* p, const unsigned char* end) {
  // Eight ASCII bytes in a row, with no top bit set, are skipped in one step.
  while (p < end) {
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    // lo and hi bound only the second byte of the sequence; by default it must be a continuation
    // byte in 0x80 to 0xbf.
    unsigned char lo = 0x80, hi = 0xbf;
    // 0xc0 and 0xc1 can only encode ASCII in two bytes (overlong), and 0x80 to 0xbf cannot start a
    // sequence, so both fall through to the final else.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      // E0 needs a second byte of at least A0 to reject overlong forms, and ED is capped at 9F so
      // U+D800 to U+DFFF cannot be encoded.
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      // F0 needs at least 90 to reject overlong forms, and F4 is capped at 8F so nothing above
      // U+10FFFF passes.
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // A sequence cut off by the end of the range is invalid.
    if (end - p < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    // From the third byte on, only the 10xxxxxx continuation pattern is checked.
    for (int k = 2; k < len; ++k)
      if ((p[k] & 0xc0) != 0x80) return false;
    p += len;
  }
  return true;
}

// The description of a string in invalid-type texts: quoted, with its quotes, backslashes and
// control characters escaped.
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          // At most two hex digits are written into an eight-byte buffer, so the error code is not
          // needed.
          auto [e, ec] = std::to_chars(buf, buf + sizeof buf, c, 16);
          (void)ec;
          out += "\\u{";
          out.append(buf, e);
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Integers print through std::to_string, so unsigned 42 gives "integer `42`"; the floating case
// falls out of the switch to the code below.
std::string describe_number(const detail::Number& n) {
  switch (n.kind) {
    case detail::Number::unsigned_int:
      return "integer `" + std::to_string(n.u) + "`";
    case detail::Number::signed_int:
      return "integer `" + std::to_string(n.i) + "`";
    case detail::Number::floating:
      break;
  }
  std::string out = "floating point `";
  format_double_append(out, n.f);
  out += '`';
  return out;
}

// Decimal magnitude of a number token, to tell overflow from underflow: the power of ten of its
// first non-zero digit.
long magnitude_of(std::string_view token) {
  // Called only for tokens that scan_number has already checked, so the exponent holds only digits
  // after an optional sign.
  long exponent = 0;
  if (auto e = token.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view ex = token.substr(e + 1);
    bool neg = false;
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
      neg = ex[0] == '-';
      ex.remove_prefix(1);
    }
    for (const char c : ex) {
      exponent = exponent * 10 + (c - '0');
      // Stops adding digits once the exponent passes 1e8, so long cannot overflow; a value that
      // large is already far outside double range, so only its sign matters.
      if (exponent > 100000000) break;
    }
    if (neg) exponent = -exponent;
    token = token.substr(0, e);
  }
  if (!token.empty() && token[0] == '-') token.remove_prefix(1);
  const size_t dot = token.find('.');
  const size_t int_digits = dot == std::string_view::npos ? token.size() : dot;
  // Digits are counted with the dot skipped. For "0.00012e-3" the exponent is -3, int_digits is 1
  // and the first non-zero digit has index 4, giving 1 - 1 - 4 - 3 = -7, which is the exponent of
  // 1.2e-7.
  long first_nonzero = 0;
  long index = 0;
  for (const char c : token) {
    if (c == '.') continue;
    if (c != '0') {
      first_nonzero = index;
      break;
    }
    ++index;
  }
  return static_cast<long>(int_digits) - 1 - first_nonzero + exponent;
}

}  // namespace

// Counts newlines from begin_ up to stop on each call, so the cost grows with the offset, and this
// runs only when an error message is built. The column is the number of bytes from the line start
// to stop; column_ is added only on the first line.
std::string Reader::error_at(const char* stop, std::string_view message) const {
  size_t line = 1;
  const char* line_start = begin_;
  for (const char* p = begin_; p < stop; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  std::string out(message);
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(static_cast<size_t>(stop - line_start) + (line == 1 ? column_ : 0));
  return out;
}

std::string Reader::error_here(std::string_view message) const { return error_at(pos_, message); }

// Points one byte past pos_, so the offending byte itself is counted in the column; at the end of
// input the end is used as is.
std::string Reader::error_at_next(std::string_view message) const {
  return error_at(pos_ == end_ ? end_ : pos_ + 1, message);
}

std::string Reader::invalid_type(std::string_view found, std::string_view expected) const {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return error_here(m);
}

std::string Reader::invalid_value(std::string_view found, std::string_view expected) const {
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return error_here(m);
}

// Consumes the next scalar so the message can show its value, and a syntax error found while
// scanning it is returned in place of the type error. Containers are named without being consumed.
std::string Reader::invalid_type_of_next(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      ++pos_;
      if (auto e = expect_ident("ull"); !e) return e.error();
      found = "null";
      break;
    case 't':
      ++pos_;
      if (auto e = expect_ident("rue"); !e) return e.error();
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (auto e = expect_ident("alse"); !e) return e.error();
      found = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      detail::Number n;
      if (auto e = scan_number(n); !e) return e.error();
      found = describe_number(n);
      break;
    }
    case '"': {
      ++pos_;
      std::string s;
      if (auto e = scan_string(s); !e) return e.error();
      found = describe_string(s);
      break;
    }
    case '[':
      return invalid_type("sequence", expected);
    case '{':
      return invalid_type("map", expected);
    default:
      return error_at_next("expected value");
  }
  return invalid_type(found, expected);
}

// --- strings ---

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return valid_utf8(p, p + bytes.size());
}

// Only input from Source::bytes is validated; other sources skip the check. pos_ is already past
// the closing quote, so the error is reported there.
Status Reader::check_utf8(const char* from, const char* to) {
  if (src_ == Source::bytes && !valid_utf8(reinterpret_cast<const unsigned char*>(from),
                                           reinterpret_cast<const unsigned char*>(to)))
    return std::unexpected(error_here("invalid unicode code point"));
  return {};
}

Status Reader::scan_string(std::string& out) {
  const char* start = pos_;
  const char* p = pos_;
  // Moves pos_ to the fault first, since error_here reports the position of pos_.
  auto fail_at = [&](const char* stop, std::string_view message) -> Status {
    pos_ = stop;
    return std::unexpected(error_here(message));
  };
  auto hex4 = [&](uint32_t& v) -> Status {
    // Fewer than four bytes left is reported as end of input, not as a bad escape.
    if (end_ - p < 4) return fail_at(end_, "EOF while parsing a string");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_value(p[k]);
      // The fault is placed at the first digit that is not hex, not after all four.
      if (d < 0) return fail_at(p + k + 1, "invalid escape");
      v = v << 4 | static_cast<uint32_t>(d);
    }
    p += 4;
    return {};
  };
  uint64_t high = 0;
  for (;;) {
    const char* run = p;
    p = find_stop(p, end_, high);
    out.append(run, p);
    if (p == end_) return fail_at(end_, "EOF while parsing a string");
    const char c = *p;
    if (c == '"') {
      pos_ = p + 1;
      if ((high & kHighBits) == 0) return {};
      // The check covers the raw text from start to the closing quote, escapes included, since
      // escape text is ASCII.
      return check_utf8(start, p);
    }
    if (c != '\\')
      return fail_at(p + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    ++p;
    if (p == end_) return fail_at(end_, "EOF while parsing a string");
    switch (*p++) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t n = 0;
        if (auto e = hex4(n); !e) return e;
        // A low surrogate cannot come first.
        if (n >= 0xdc00 && n <= 0xdfff) return fail_at(p, "lone leading surrogate in hex escape");
        // Any value outside the high-surrogate range is encoded directly.
        if (n < 0xd800 || n > 0xdbff) {
          append_utf8(out, n);
          break;
        }
        if (p == end_) return fail_at(end_, "EOF while parsing a string");
        if (*p != '\\') return fail_at(p + 1, "unexpected end of hex escape");
        ++p;
        if (p == end_) return fail_at(end_, "EOF while parsing a string");
        if (*p != 'u') return fail_at(p + 1, "unexpected end of hex escape");
        ++p;
        uint32_t n2 = 0;
        if (auto e = hex4(n2); !e) return e;
        // The second escape must be a low surrogate.
        if (n2 < 0xdc00 || n2 > 0xdfff) return fail_at(p, "lone leading surrogate in hex escape");
        append_utf8(out, 0x10000 + ((n - 0xd800) << 10) + (n2 - 0xdc00));
        break;
      }
      default:
        // p is already past the unknown escape letter, so the error column includes it.
        return fail_at(p, "invalid escape");
    }
  }
}

// When no escape or control byte comes before the closing quote, out points into the input with no
// copy. Otherwise the string is decoded into scratch_, so out stays valid only until scratch_ is
// cleared and refilled by a later call that takes this path.
Status Reader::scan_string_view(std::string_view& out) {
  const char* start = pos_;
  uint64_t high = 0;
  const char* p = find_stop(pos_, end_, high);
  if (p < end_ && *p == '"') {
    pos_ = p + 1;
    if ((high & kHighBits) != 0) {
      if (auto e = check_utf8(start, p); !e) return e;
    }
    out = std::string_view(start, static_cast<size_t>(p - start));
    return {};
  }
  // pos_ has not moved in the fast attempt, so scan_string restarts at the first byte of the
  // string.
  scratch_.clear();
  if (auto e = scan_string(scratch_); !e) return e;
  out = scratch_;
  return {};
}

Status Reader::skip_string() {
  const char* start = pos_;
  const char* p = pos_;
  uint64_t high = 0;
  for (;;) {
    p = find_stop(p, end_, high);
    if (p == end_) {
      pos_ = end_;
      return std::unexpected(error_here("EOF while parsing a string"));
    }
    if (*p == '"') {
      pos_ = p + 1;
      if ((high & kHighBits) == 0) return {};
      return check_utf8(start, p);
    }
    if (*p != '\\') {
      // A skipped string names the control character's own position, so a raw line feed stays
      // on the line it ends.
      pos_ = p;
      return std::unexpected(
          error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++p;
    if (p == end_) {
      pos_ = end_;
      return std::unexpected(error_here("EOF while parsing a string"));
    }
    const char e = *p++;
    if (e == 'u') {
      if (end_ - p < 4) {
        pos_ = end_;
        return std::unexpected(error_here("EOF while parsing a string"));
      }
      for (int k = 0; k < 4; ++k) {
        if (hex_value(p[k]) < 0) {
          pos_ = p + k + 1;
          return std::unexpected(error_here("invalid escape"));
        }
      }
      p += 4;
    } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
      pos_ = p;
      return std::unexpected(error_here("invalid escape"));
    }
  }
}

Result<std::string> Reader::read_string() {
  std::string s;
  if (auto e = read_string_into(s); !e) return std::unexpected(std::move(e.error()));
  return s;
}

Status Reader::read_string_into(std::string& out) {
  // peek returns -1 at the end of input.
  const int c = peek();
  if (c == '"') {
    ++pos_;
    return scan_string(out);
  }
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a value"));
  return std::unexpected(invalid_type_of_next("a string"));
}

// --- literals and numbers ---

Status Reader::expect_ident(std::string_view rest) {
  // Callers have already consumed the first letter, so for null this checks "ull". A mismatch is
  // reported just past the byte that differs.
  for (const char ch : rest) {
    if (pos_ == end_) return std::unexpected(error_here("EOF while parsing a value"));
    if (*pos_++ != ch) return std::unexpected(error_here("expected ident"));
  }
  return {};
}

// Callers check that the next byte is '-' or a digit before calling, which makes the first
// dereference of p valid.
Status Reader::scan_number(detail::Number& out) {
  const char* start = pos_;
  const char* p = pos_;
  auto fail_at = [&](const char* stop, std::string_view message) -> Status {
    pos_ = stop;
    return std::unexpected(error_here(message));
  };
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end_) return fail_at(p, "EOF while parsing a value");
  uint64_t significand = 0;
  bool floating = false;
  // A leading zero cannot be followed by more digits, so "01" fails.
  if (*p == '0') {
    ++p;
    if (p < end_ && is_digit(*p)) return fail_at(p + 1, "invalid number");
  } else if (*p >= '1' && *p <= '9') {
    for (; p < end_ && is_digit(*p); ++p) {
      const uint64_t d = static_cast<uint64_t>(*p - '0');
      if (!floating) {
        // Once another digit would overflow, the token is marked floating and the rest of its
        // digits are still consumed; from_chars later parses the whole token, so
        // 18446744073709551616 becomes a double.
        if (significand > (UINT64_MAX - d) / 10)
          floating = true;
        else
          significand = significand * 10 + d;
      }
    }
  } else {
    return fail_at(p + 1, "invalid number");
  }
  if (p < end_ && *p == '.') {
    floating = true;
    ++p;
    const char* digits = p;
    while (p < end_ && is_digit(*p)) ++p;
    // A dot must be followed by at least one digit.
    if (p == digits) {
      if (p == end_) return fail_at(p, "EOF while parsing a value");
      return fail_at(p + 1, "invalid number");
    }
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    floating = true;
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_) return fail_at(p, "EOF while parsing a value");
    if (!is_digit(*p)) return fail_at(p + 1, "invalid number");
    while (p < end_ && is_digit(*p)) ++p;
  }
  pos_ = p;
  if (!floating) {
    if (!negative) {
      out.kind = detail::Number::unsigned_int;
      out.u = significand;
      return {};
    }
    // "-0" is a float (negative zero); negatives beyond the signed range become floats too.
    if (significand != 0 && significand <= uint64_t{1} << 63) {
      out.kind = detail::Number::signed_int;
      out.i = static_cast<int64_t>(0 - significand);
      return {};
    }
  }
  out.kind = detail::Number::floating;
  double v = 0;
  // The token is parsed again from its start, sign included, so the double is rounded from all its
  // digits.
  const auto res = std::from_chars(start, p, v);
  // from_chars reports both overflow and underflow as out of range; a positive magnitude means the
  // number is too large and fails, while 1e-400 has magnitude -400 and becomes a signed zero.
  if (res.ec == std::errc::result_out_of_range) {
    const std::string_view token(start, static_cast<size_t>(p - start));
    if (magnitude_of(token) > 0) return std::unexpected(error_here("number out of range"));
    v = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != p) {
    return std::unexpected(error_here("invalid number"));
  }
  out.f = v;
  return {};
}

Result<uint64_t> Reader::read_u64() {
  const int c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    if (c != '-') {
      // The common case: plain digits that fit.
      const char* p = pos_;
      uint64_t v = 0;
      const char* stop = std::min(end_, p + 19);
      if (*p != '0') {
        while (p < stop && is_digit(*p)) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
        // When the token goes on with a digit, dot or exponent, pos_ is left unchanged and
        // scan_number reads it from the start; a leading zero always takes that path.
        if (p == end_ || (!is_digit(*p) && *p != '.' && *p != 'e' && *p != 'E')) {
          pos_ = p;
          return v;
        }
      }
    }
    detail::Number n;
    if (auto e = scan_number(n); !e) return std::unexpected(std::move(e.error()));
    if (n.kind == detail::Number::unsigned_int) return n.u;
    // A negative integer is a wrong value for u64, while a float is a wrong type.
    if (n.kind == detail::Number::signed_int)
      return std::unexpected(invalid_value(describe_number(n), "u64"));
    return std::unexpected(invalid_type(describe_number(n), "u64"));
  }
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a value"));
  return std::unexpected(invalid_type_of_next("u64"));
}

Result<uint8_t> Reader::read_u8() {
  const int c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    detail::Number n;
    if (auto e = scan_number(n); !e) return std::unexpected(std::move(e.error()));
    // Negative integers and unsigned values above 255 are reported as invalid values, and floats
    // as invalid types.
    if (n.kind == detail::Number::unsigned_int && n.u <= 255) return static_cast<uint8_t>(n.u);
    if (n.kind == detail::Number::floating)
      return std::unexpected(invalid_type(describe_number(n), "u8"));
    return std::unexpected(invalid_value(describe_number(n), "u8"));
  }
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a value"));
  return std::unexpected(invalid_type_of_next("u8"));
}

Result<int64_t> Reader::read_i64() {
  const int c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    detail::Number n;
    if (auto e = scan_number(n); !e) return std::unexpected(std::move(e.error()));
    if (n.kind == detail::Number::signed_int) return n.i;
    if (n.kind == detail::Number::unsigned_int) {
      // Unsigned values above INT64_MAX are wrong values, not wrong types.
      if (n.u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(n.u);
      return std::unexpected(invalid_value(describe_number(n), "i64"));
    }
    return std::unexpected(invalid_type(describe_number(n), "i64"));
  }
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a value"));
  return std::unexpected(invalid_type_of_next("i64"));
}

// Reads digits directly because scan_number holds at most 64 bits. Only integer digits are
// consumed, so a following dot or exponent stays in place. Negative numbers, -0 included, and
// values that overflow are read in full and then reported as out of range at the end of the
// digits.
Result<unsigned __int128> Reader::read_u128() {
  int c = peek();
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a value"));
  bool negative = false;
  if (c == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ == end_) return std::unexpected(error_here("invalid number"));
  unsigned __int128 v = 0;
  bool overflow = false;
  if (*pos_ == '0') {
    ++pos_;
    if (pos_ < end_ && is_digit(*pos_)) return std::unexpected(error_at_next("invalid number"));
  } else if (*pos_ >= '1' && *pos_ <= '9') {
    const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    for (; pos_ < end_ && is_digit(*pos_); ++pos_) {
      const unsigned d = static_cast<unsigned>(*pos_ - '0');
      // After overflow the digits are still consumed but no longer added.
      if (v > (max - d) / 10) overflow = true;
      if (!overflow) v = v * 10 + d;
    }
  } else {
    ++pos_;
    return std::unexpected(error_here("invalid number"));
  }
  if (negative || overflow) return std::unexpected(error_here("number out of range"));
  return v;
}

Result<bool> Reader::read_bool() {
  const int c = peek();
  if (c == 't' || c == 'f') {
    ++pos_;
    if (auto e = expect_ident(c == 't' ? "rue" : "alse"); !e)
      return std::unexpected(std::move(e.error()));
    return c == 't';
  }
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a value"));
  return std::unexpected(invalid_type_of_next("a boolean"));
}

Result<bool> Reader::take_null() {
  // Nothing is consumed when the next value is not null; a value that starts with 'n' but is not
  // null is an error.
  if (peek() != 'n') return false;
  ++pos_;
  if (auto e = expect_ident("ull"); !e) return std::unexpected(std::move(e.error()));
  return true;
}

Status Reader::read_optional_string(std::optional<std::string>& out) {
  auto null = take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  auto s = read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

Status Reader::read_unit() {
  const int c = peek();
  if (c == 'n') {
    ++pos_;
    return expect_ident("ull");
  }
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a value"));
  return std::unexpected(invalid_type_of_next("unit"));
}

Status Reader::finish() {
  // Succeeds only when nothing is left but what peek skips.
  if (peek() != -1) return std::unexpected(error_at_next("trailing characters"));
  return {};
}

// --- containers ---

Status Reader::enter() {
  // At most max_depth - 1 levels can be open. The opening bracket is consumed only on success, and
  // each successful enter must be paired with a later leave.
  if (depth_ + 1 >= max_depth) return std::unexpected(error_at_next("recursion limit exceeded"));
  ++depth_;
  ++pos_;
  return {};
}

// first must be true on the first call and is cleared by it; a comma is accepted only before later
// elements. The closing ']' is left for end_array. For "[1 2]" the second call sees '2' and fails
// with expected `,` or `]`.
Result<bool> Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c == -1) {
    return std::unexpected(error_at_next("EOF while parsing a list"));
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(error_at_next("expected `,` or `]`"));
  }
  if (c == ']') return std::unexpected(error_at_next("trailing comma"));
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a value"));
  return true;
}

// Works like next_element but also scans the key into key, which may point into scratch_; the
// caller must then call colon before reading the value.
Result<bool> Reader::next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c == -1) {
    return std::unexpected(error_at_next("EOF while parsing an object"));
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(error_at_next("expected `,` or `}`"));
  }
  if (c == '"') {
    ++pos_;
    if (auto e = scan_string_view(key); !e) return std::unexpected(std::move(e.error()));
    return true;
  }
  if (c == '}') return std::unexpected(error_at_next("trailing comma"));
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a value"));
  return std::unexpected(error_at_next("key must be a string"));
}

Status Reader::colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing an object"));
  return std::unexpected(error_at_next("expected `:`"));
}

// A comma followed by ']' is reported as a trailing comma; any other byte is reported as trailing
// characters.
Status Reader::end_array() {
  const int c = peek();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a list"));
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return std::unexpected(error_at_next("trailing comma"));
  }
  return std::unexpected(error_at_next("trailing characters"));
}

Status Reader::end_object() {
  const int c = peek();
  if (c == '}') {
    ++pos_;
    return {};
  }
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing an object"));
  if (c == ',') return std::unexpected(error_at_next("trailing comma"));
  return std::unexpected(error_at_next("trailing characters"));
}

// The nesting limit covers skipped values too, so depth means the same wherever it occurs.
Status Reader::check_skip_depth() {
  // Counts the containers open in the reader, the brackets open in this skip, and the one about to
  // open.
  if (depth_ + static_cast<int>(skip_stack_.size()) + 1 >= max_depth) {
    return std::unexpected(error_at_next("recursion limit exceeded"));
  }
  return {};
}

// Reads one complete value and checks its syntax, reporting the same messages as the readers that
// decode values. skip_stack_ holds one '[' or '{' per container that is still open.
Status Reader::skip_value() {
  // An explicit stack of open brackets, so that depth costs heap, not call stack.
  skip_stack_.clear();
  for (;;) {
    // One value (or the opening of a container).
    bool opened = false;
    switch (peek()) {
      case -1:
        return std::unexpected(error_at_next("EOF while parsing a value"));
      case 'n':
        ++pos_;
        if (auto e = expect_ident("ull"); !e) return e;
        break;
      case 't':
        ++pos_;
        if (auto e = expect_ident("rue"); !e) return e;
        break;
      case 'f':
        ++pos_;
        if (auto e = expect_ident("alse"); !e) return e;
        break;
      case '"':
        ++pos_;
        if (auto e = skip_string(); !e) return e;
        break;
      case '[':
        if (auto e = check_skip_depth(); !e) return e;
        ++pos_;
        skip_stack_ += '[';
        // An empty container is closed at once, so it counts as a finished value.
        if (const int c = peek(); c == ']') {
          ++pos_;
          skip_stack_.pop_back();
        } else if (c == -1) {
          return std::unexpected(error_at_next("EOF while parsing a list"));
        } else {
          opened = true;
        }
        break;
      case '{':
        if (auto e = check_skip_depth(); !e) return e;
        ++pos_;
        skip_stack_ += '{';
        if (const int c = peek(); c == '}') {
          ++pos_;
          skip_stack_.pop_back();
        } else if (c == '"') {
          ++pos_;
          if (auto e = skip_string(); !e) return e;
          if (auto e = colon(); !e) return e;
          opened = true;
        } else if (c == -1) {
          return std::unexpected(error_at_next("EOF while parsing an object"));
        } else {
          return std::unexpected(error_at_next("key must be a string"));
        }
        break;
      default: {
        const int c = peek();
        if (c == '-' || (c >= '0' && c <= '9')) {
          detail::Number n;
          // The number is scanned only to check its syntax and find where it ends.
          if (auto e = scan_number(n); !e) return e;
          break;
        }
        return std::unexpected(error_at_next("expected value"));
      }
    }
    if (opened) continue;
    // After a value: close finished containers until one wants another element.
    bool more = false;
    while (!skip_stack_.empty() && !more) {
      const int c = peek();
      if (skip_stack_.back() == '[') {
        if (c == ',') {
          ++pos_;
          // A comma inside an array must be followed by another element.
          if (peek() == ']') return std::unexpected(error_at_next("trailing comma"));
          more = true;
        } else if (c == ']') {
          ++pos_;
          skip_stack_.pop_back();
        } else if (c == -1) {
          return std::unexpected(error_at_next("EOF while parsing a list"));
        } else {
          return std::unexpected(error_at_next("expected `,` or `]`"));
        }
      } else {
        if (c == ',') {
          ++pos_;
          const int k = peek();
          if (k == '"') {
            ++pos_;
            if (auto e = skip_string(); !e) return e;
            if (auto e = colon(); !e) return e;
            more = true;
          } else if (k == '}') {
            return std::unexpected(error_at_next("trailing comma"));
          } else if (k == -1) {
            return std::unexpected(error_at_next("EOF while parsing a value"));
          } else {
            return std::unexpected(error_at_next("key must be a string"));
          }
        } else if (c == '}') {
          ++pos_;
          skip_stack_.pop_back();
        } else if (c == -1) {
          return std::unexpected(error_at_next("EOF while parsing an object"));
        } else {
          return std::unexpected(error_at_next("expected `,` or `}`"));
        }
      }
    }
    // The loop ends only when every container opened in this call has been closed.
    if (!more) return {};
  }
}

// --- tagged unions ---

std::string one_of(std::span<const std::string_view> names) {
  // One name gives `a`, two give `a` or `b`, and more give one of `a`, `b`, `c`.
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2)
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Expects pos_ past the opening quote. Names are searched in order, so with duplicate names the
// first index wins; an unknown name is reported after its closing quote.
Result<size_t> Reader::tag_name(std::span<const std::string_view> names) {
  std::string_view name;
  if (auto e = scan_string_view(name); !e) return std::unexpected(std::move(e.error()));
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::unexpected(
      error_here("unknown variant `" + std::string(name) + "`, expected " + one_of(names)));
}

// Accepts a bare string, which yields bare = true with nothing more to read, or an object whose
// only key is the name. The object form calls enter and consumes the key and colon, and the caller
// must read the content and then call end_tag.
Result<Tag> Reader::read_tag(std::span<const std::string_view> names) {
  const int c = peek();
  if (c == '"') {
    ++pos_;
    auto index = tag_name(names);
    if (!index) return std::unexpected(std::move(index.error()));
    return Tag{*index, true};
  }
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a value"));
  if (c != '{') return std::unexpected(error_at_next("expected value"));
  if (auto e = enter(); !e) return std::unexpected(std::move(e.error()));
  const int k = peek();
  // An empty object has no name to select a variant.
  if (k == '}') return std::unexpected(error_at_next("expected value"));
  if (k == -1) return std::unexpected(error_at_next("EOF while parsing an object"));
  if (k != '"') return std::unexpected(error_at_next("key must be a string"));
  ++pos_;
  auto index = tag_name(names);
  if (!index) return std::unexpected(std::move(index.error()));
  if (auto e = colon(); !e) return std::unexpected(std::move(e.error()));
  return Tag{*index, false};
}

// Closes the object opened by read_tag and calls leave to pair with its enter; a second key or any
// other byte fails.
Status Reader::end_tag() {
  const int c = peek();
  if (c == '}') {
    ++pos_;
    leave();
    return {};
  }
  // Reported before the offending byte.
  if (c == -1) return std::unexpected(error_here("EOF while parsing an object"));
  return std::unexpected(error_here("expected value"));
}

// The object form accepts only null as its content, as in {"A":null}.
Result<size_t> Reader::read_unit_enum(std::span<const std::string_view> names) {
  auto tag = read_tag(names);
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (tag->bare) return tag->index;
  if (auto e = read_unit(); !e) return std::unexpected(std::move(e.error()));
  if (auto e = end_tag(); !e) return std::unexpected(std::move(e.error()));
  return tag->index;
}

namespace detail {
// Parses an object key as a decimal u64: at most 20 characters, all digits, and no leading zero
// unless the key is "0". "18446744073709551616" fails the overflow check; errors are reported at
// the reader's current position.
Result<uint64_t> u64_key(const Reader& r, std::string_view key) {
  bool ok = !key.empty() && key.size() <= 20 && (key.size() == 1 || key[0] != '0');
  uint64_t v = 0;
  for (const char c : key) {
    if (!ok) break;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (!is_digit(c) || v > (UINT64_MAX - d) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + d;
  }
  if (!ok)
    return std::unexpected(r.error_here("invalid value: expected key to be a number in quotes"));
  return v;
}
}  // namespace detail

// --- generic values ---

Status Reader::value_into(Value& out) {
  // Builds the value recursively; the depth check in enter bounds how deep the recursion goes.
  switch (peek()) {
    case -1:
      return std::unexpected(error_at_next("EOF while parsing a value"));
    case 'n':
      ++pos_;
      out.data = nullptr;
      return expect_ident("ull");
    case 't':
      ++pos_;
      out.data = true;
      return expect_ident("rue");
    case 'f':
      ++pos_;
      out.data = false;
      return expect_ident("alse");
    case '"': {
      ++pos_;
      std::string s;
      if (auto e = scan_string(s); !e) return e;
      out.data = std::move(s);
      return {};
    }
    case '[': {
      if (auto e = enter(); !e) return e;
      Array items;
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        items.emplace_back();
        if (auto e = value_into(items.back()); !e) return e;
      }
      if (auto e = end_array(); !e) return e;
      leave();
      out.data = std::move(items);
      return {};
    }
    case '{': {
      if (auto e = enter(); !e) return e;
      Object entries;
      bool first = true;
      std::string_view key;
      for (;;) {
        auto more = next_key(first, key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // The key is copied before the value is read, because key may point into scratch_, which a
        // nested object's keys refill.
        std::string k(key);
        if (auto e = colon(); !e) return e;
        Value v;
        if (auto e = value_into(v); !e) return e;
        // When a key appears more than once, the last value wins.
        entries.insert_or_assign(std::move(k), std::move(v));
      }
      if (auto e = end_object(); !e) return e;
      leave();
      out.data = std::move(entries);
      return {};
    }
    default: {
      const int c = peek();
      if (c != '-' && (c < '0' || c > '9')) return std::unexpected(error_at_next("expected value"));
      detail::Number n;
      if (auto e = scan_number(n); !e) return e;
      // Each number kind is stored as its own alternative: uint64_t, int64_t or double.
      if (n.kind == detail::Number::unsigned_int)
        out.data = n.u;
      else if (n.kind == detail::Number::signed_int)
        out.data = n.i;
      else
        out.data = n.f;
      return {};
    }
  }
}

Result<Value> read_value(Reader& r) {
  Value v;
  if (auto e = r.value_into(v); !e) return std::unexpected(std::move(e.error()));
  return v;
}

// The whole input must hold exactly one value; anything after it is reported as trailing
// characters.
Result<Value> parse(std::string_view input, Source src) {
  Reader r(input, src);
  auto v = read_value(r);
  if (!v) return v;
  if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
  return v;
}

// A uint64_t and an int64_t holding the same non-negative value compare equal, so unsigned 5
// equals signed 5, while signed -1 equals no unsigned value. All other pairs use variant equality,
// so alternatives of different types, such as unsigned 1 and double 1.0, are unequal.
bool operator==(const Value& a, const Value& b) {
  const auto* au = std::get_if<uint64_t>(&a.data);
  const auto* ai = std::get_if<int64_t>(&a.data);
  const auto* bu = std::get_if<uint64_t>(&b.data);
  const auto* bi = std::get_if<int64_t>(&b.data);
  if (au && bi) return *bi >= 0 && static_cast<uint64_t>(*bi) == *au;
  if (ai && bu) return *ai >= 0 && static_cast<uint64_t>(*ai) == *bu;
  return a.data == b.data;
}

}  // namespace json
