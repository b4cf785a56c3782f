// JSON layer: a pull reader that reads straight into typed fields, a generic value for the few
// places that need a tree, and a writer that appends to a std::string.
//
// Every read error is the full text "{message} at line {L} column {C}". L is 1 + line feeds
// before the stopping point; C is the bytes of that line up to the stopping point. Syntax errors
// stop at the character looked at (it is counted); record-level errors stop after what was
// consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

struct Value;
namespace detail {
struct Number;
}

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Whether strings must be checked for valid UTF-8 (bytes from files) or are known valid (text).
enum class Source { text, bytes };

// The nesting level at which an opening bracket fails with "recursion limit exceeded".
inline constexpr int max_depth = 128;

// A record's names for error texts and its fields in declaration order (at most 64).
struct RecordShape {
  std::string_view name;         // "struct AmmPool"
  std::string_view length_name;  // "struct AmmPool with 4 elements"
  std::span<const std::string_view> fields;
  uint64_t optional_mask = 0;  // bit i: field i may be absent (object form) or left off the end
};

// An externally tagged value's tag: the variant index, and whether it came as a bare string.
struct Tag {
  size_t index = 0;
  bool bare = false;
};

class Reader {
 public:
  Reader(std::string_view input, Source src)
      : begin_(input.data()), pos_(input.data()), end_(input.data() + input.size()), src_(src) {}
  // A value cut out of one line of a larger document: it starts `column` bytes into that line,
  // inside `depth` open containers, so that its errors and nesting limit read as the whole
  // document's would.
  Reader(std::string_view input, Source src, size_t column, int depth) : Reader(input, src) {
    column_ = column;
    depth_ = depth;
  }

  // --- position and errors ---

  // Skips whitespace and returns the next byte, or -1 at the end of input.
  int peek() {
    skip_ws();
    return pos_ == end_ ? -1 : static_cast<unsigned char>(*pos_);
  }
  // Bytes consumed so far.
  size_t offset() const { return static_cast<size_t>(pos_ - begin_); }
  // "{message} at line .. column ..", stopping after what was consumed.
  std::string error_here(std::string_view message) const;
  // The same, stopping at the next unconsumed byte (counted), or at the end of input.
  std::string error_at_next(std::string_view message) const;
  // "invalid type: {found}, expected {expected}" / "invalid value: ..." at error_here.
  std::string invalid_type(std::string_view found, std::string_view expected) const;
  std::string invalid_value(std::string_view found, std::string_view expected) const;
  // For a value that is not of the expected kind: consumes the scalar found there and gives
  // "invalid type: {its description}, expected {expected}" ("sequence"/"map" before a bracket,
  // without consuming it); a syntax error if what is there is not a value.
  std::string invalid_type_of_next(std::string_view expected);

  // --- scalars (whitespace before them is skipped) ---

  // A string, escapes decoded.
  [[nodiscard]] Result<std::string> read_string();
  // The same, appended to out (out keeps its capacity between calls).
  [[nodiscard]] Status read_string_into(std::string& out);
  [[nodiscard]] Result<uint8_t> read_u8();
  [[nodiscard]] Result<uint64_t> read_u64();
  [[nodiscard]] Result<int64_t> read_i64();
  // Plain digits only (no sign, fraction or exponent); beyond 2^128-1 "number out of range".
  [[nodiscard]] Result<unsigned __int128> read_u128();
  [[nodiscard]] Result<bool> read_bool();
  // For optional values: consumes `null` and gives true, or gives false leaving the value.
  [[nodiscard]] Result<bool> take_null();
  // A string or `null` (absent); on failure `out` is left as it was.
  [[nodiscard]] Status read_optional_string(std::optional<std::string>& out);
  // `null` only, else "invalid type: .., expected unit" (the value of a unit variant).
  [[nodiscard]] Status read_unit();
  // Skips one well-formed value without recursion; the nesting limit still applies.
  [[nodiscard]] Status skip_value();
  // Only whitespace may remain, else "trailing characters".
  [[nodiscard]] Status finish();

  // --- containers: building blocks of the helpers below ---

  // Consumes the `[` or `{` at the next byte, counting nesting depth.
  [[nodiscard]] Status enter();
  void leave() { --depth_; }
  // Within an array: true when another element follows (reader stands at it), false when the
  // `]` is next (not consumed). `first` is true before the first element and is cleared.
  [[nodiscard]] Result<bool> next_element(bool& first);
  // Within an object: true with the key read (a view valid until the next read), false when `}`
  // is next (not consumed). The colon is not read.
  [[nodiscard]] Result<bool> next_key(bool& first, std::string_view& key);
  [[nodiscard]] Status colon();
  // Consume the closing bracket after the last element or key wanted.
  [[nodiscard]] Status end_array();
  [[nodiscard]] Status end_object();

  // --- tagged unions ---

  // `{"Name": ...` read up to and including the colon, or a bare string "Name" (bare = true).
  // An unknown name fails with "unknown variant `x`, expected {one_of(names)}".
  [[nodiscard]] Result<Tag> read_tag(std::span<const std::string_view> names);
  // Closes the object after a tagged value; a second key fails with "expected value".
  [[nodiscard]] Status end_tag();
  // A unit-only enumeration: "Name" or {"Name": null}; gives the index.
  [[nodiscard]] Result<size_t> read_unit_enum(std::span<const std::string_view> names);

 private:
  friend Result<Value> read_value(Reader& r);
  void skip_ws() {
    while (pos_ != end_ && (*pos_ == ' ' || *pos_ == '\n' || *pos_ == '\t' || *pos_ == '\r'))
      ++pos_;
  }
  std::string error_at(const char* stop, std::string_view message) const;
  [[nodiscard]] Status scan_string(std::string& out);  // after the opening quote
  [[nodiscard]] Status scan_string_view(
      std::string_view& out);               // after the opening quote; may use scratch_
  [[nodiscard]] Status skip_string();       // after the opening quote
  [[nodiscard]] Status check_skip_depth();  // before opening a skipped container
  [[nodiscard]] Status check_utf8(const char* from, const char* to);
  [[nodiscard]] Status expect_ident(std::string_view rest);  // after the first letter
  [[nodiscard]] Status scan_number(detail::Number& out);     // at the sign or first digit
  [[nodiscard]] Status value_into(Value& out);
  [[nodiscard]] Result<size_t> tag_name(std::span<const std::string_view> names);

  const char* begin_;
  const char* pos_;
  const char* end_;
  Source src_;
  int depth_ = 0;
  size_t column_ = 0;  // of begin_, on the first line
  std::string scratch_;
  std::string skip_stack_;
};

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`": the expected part of an unknown-variant text.
std::string one_of(std::span<const std::string_view> names);

// Reads a record in object or array form. field_fn(Reader&, size_t index) -> Status reads the
// value of one field. Unknown keys are skipped; gives the mask of fields that were present.
template <class F>
[[nodiscard]] Result<uint64_t> read_record(Reader& r, const RecordShape& shape, F&& field_fn);

// An object of string keys: entry_fn(Reader&, std::string_view key) -> Status reads each value
// (the key view lasts until the value is read: copy it first). Any other value fails as an
// invalid type with `expected` ("a map").
template <class F>
[[nodiscard]] Status read_map(Reader& r, std::string_view expected, F&& entry_fn);

// An object whose keys are unsigned decimal strings ("0", "7"; no sign, blank or leading zero):
// entry_fn(Reader&, uint64_t key) -> Status.
template <class F>
[[nodiscard]] Status read_u64_map(Reader& r, std::string_view expected, F&& entry_fn);

// An array: elem_fn(Reader&) -> Status per element. Other values fail with `expected`.
template <class F>
[[nodiscard]] Status read_array(Reader& r, std::string_view expected, F&& elem_fn);

// A whole document: fn(Reader&) -> Status reads the value, then only whitespace may follow.
template <class F>
[[nodiscard]] Status read_document(std::string_view input, Source src, F&& fn);

// Moves a value just read into a record field, or passes its error on unchanged.
template <class T>
[[nodiscard]] Status read_into(Result<T> v, T& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

// --- generic value ---

using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;  // keys in ascending byte order

// null, boolean, integer (non-negative ones held as uint64_t, negative as int64_t), double,
// string, array, object.
struct Value {
  using Data =
      std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object>;
  Data data;

  Value() : data(nullptr) {}
  Value(std::nullptr_t) : data(nullptr) {}
  Value(bool b) : data(b) {}
  Value(uint64_t v) : data(v) {}
  Value(unsigned v) : data(uint64_t{v}) {}
  Value(int64_t v) { set_i64(v); }
  Value(int v) { set_i64(v); }
  Value(double v) : data(v) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(std::string_view s) : data(std::string(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Object o) : data(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }
  Object* as_object() { return std::get_if<Object>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  Array* as_array() { return std::get_if<Array>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }

  // Integers compare by value whichever alternative holds them.
  friend bool operator==(const Value& a, const Value& b);

 private:
  void set_i64(int64_t v) {
    if (v >= 0)
      data = static_cast<uint64_t>(v);
    else
      data = v;
  }
};

// Reads one value at the reader's position (depth limit applies; a key given twice keeps the
// later value).
[[nodiscard]] Result<Value> read_value(Reader& r);
// A whole document as a value.
[[nodiscard]] Result<Value> parse(std::string_view input, Source src);

// --- writer ---

// Appends `s` as the inside of a JSON string (no quotes): backslash before `"` and `\`,
// \b \f \n \r \t, other bytes below 0x20 as \u00xx (lowercase hex), everything else as it is.
void escape_append(std::string& out, std::string_view s);
// A double in plain positional notation with the shortest round-trip digits, ".0" appended when
// there is no "." (1.5, 1500.0, 18446744073709552000.0); non-finite values give "null".
void format_double_append(std::string& out, double v);

class Writer {
 public:
  // Compact: no whitespace. Pretty: two spaces per level, ": " after keys, `[]`/`{}` when
  // empty, no final newline. `level` is the nesting level the first value is written at.
  explicit Writer(std::string& out, bool pretty = false, int level = 0)
      : out_(out), pretty_(pretty), level_(level) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A key inside an object; the next call writes its value.
  void key(std::string_view k);
  void string(std::string_view s);
  void u64(uint64_t v);
  void i64(int64_t v);
  void u128(unsigned __int128 v);
  void boolean(bool b);
  void null();
  void floating(double v);
  // A value already in JSON form, spliced in as one value (not re-indented).
  void raw(std::string_view json_text);
  void value(const Value& v);

  std::string& out() { return out_; }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  int level_;
  bool after_key_ = false;
  std::vector<uint8_t> has_items_;  // one flag per open container
};

// The value written compact or pretty.
std::string to_string(const Value& v, bool pretty = false);

// --- template definitions ---

template <class F>
[[nodiscard]] Result<uint64_t> read_record(Reader& r, const RecordShape& shape, F&& field_fn) {
  const int c = r.peek();
  if (c == -1) return std::unexpected(r.error_at_next("EOF while parsing a value"));
  const size_t count = shape.fields.size();
  uint64_t present = 0;
  if (c == '[') {
    if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
    bool first = true;
    size_t n = 0;
    for (; n < count; ++n) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto e = field_fn(r, n); !e) return std::unexpected(std::move(e.error()));
      present |= uint64_t{1} << n;
    }
    for (size_t i = n; i < count; ++i) {
      if ((shape.optional_mask >> i & 1) == 0) {
        if (auto e = r.end_array(); !e) return std::unexpected(std::move(e.error()));
        // The number is the position of the first required field missing, which equals the
        // count read unless optional fields stand before it.
        return std::unexpected(r.error_here("invalid length " + std::to_string(i) + ", expected " +
                                            std::string(shape.length_name)));
      }
    }
    if (auto e = r.end_array(); !e) return std::unexpected(std::move(e.error()));
    r.leave();
    return present;
  }
  if (c == '{') {
    if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
    bool first = true;
    std::string_view key;
    for (;;) {
      auto more = r.next_key(first, key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      size_t index = count;
      for (size_t i = 0; i < count; ++i) {
        if (shape.fields[i] == key) {
          index = i;
          break;
        }
      }
      if (index < count && (present >> index & 1) != 0) {
        std::string message = "duplicate field `" + std::string(key) + "`";
        r.peek();  // the report stands after the whitespace that follows the key
        return std::unexpected(r.error_here(message));
      }
      if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
      if (index < count) {
        if (auto e = field_fn(r, index); !e) return std::unexpected(std::move(e.error()));
        present |= uint64_t{1} << index;
      } else if (auto e = r.skip_value(); !e) {
        return std::unexpected(std::move(e.error()));
      }
    }
    if (auto e = r.end_object(); !e) return std::unexpected(std::move(e.error()));
    r.leave();
    for (size_t i = 0; i < count; ++i) {
      if ((present >> i & 1) == 0 && (shape.optional_mask >> i & 1) == 0)
        return std::unexpected(
            r.error_here("missing field `" + std::string(shape.fields[i]) + "`"));
    }
    return present;
  }
  return std::unexpected(r.invalid_type_of_next(shape.name));
}

namespace detail {
// An integer map key ("7") as a number; the error stands right after the key.
[[nodiscard]] Result<uint64_t> u64_key(const Reader& r, std::string_view key);

// The loop both map readers share: key_fn(key) -> Result<K> checks the key before the colon, so
// its error stands right after the key; entry_fn(Reader&, K) reads the value.
template <class KeyFn, class F>
[[nodiscard]] Status read_object(Reader& r, std::string_view expected, KeyFn&& key_fn,
                                 F&& entry_fn) {
  const int c = r.peek();
  if (c == -1) return std::unexpected(r.error_at_next("EOF while parsing a value"));
  if (c != '{') return std::unexpected(r.invalid_type_of_next(expected));
  if (auto e = r.enter(); !e) return e;
  bool first = true;
  std::string_view key;
  for (;;) {
    auto more = r.next_key(first, key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto k = key_fn(key);
    if (!k) return std::unexpected(std::move(k.error()));
    if (auto e = r.colon(); !e) return e;
    if (auto e = entry_fn(r, *k); !e) return e;
  }
  if (auto e = r.end_object(); !e) return e;
  r.leave();
  return {};
}
}  // namespace detail

template <class F>
[[nodiscard]] Status read_map(Reader& r, std::string_view expected, F&& entry_fn) {
  return detail::read_object(
      r, expected, [](std::string_view key) -> Result<std::string_view> { return key; },
      std::forward<F>(entry_fn));
}

template <class F>
[[nodiscard]] Status read_u64_map(Reader& r, std::string_view expected, F&& entry_fn) {
  return detail::read_object(
      r, expected, [&r](std::string_view key) { return detail::u64_key(r, key); },
      std::forward<F>(entry_fn));
}

template <class F>
[[nodiscard]] Status read_array(Reader& r, std::string_view expected, F&& elem_fn) {
  const int c = r.peek();
  if (c == -1) return std::unexpected(r.error_at_next("EOF while parsing a value"));
  if (c != '[') return std::unexpected(r.invalid_type_of_next(expected));
  if (auto e = r.enter(); !e) return e;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto e = elem_fn(r); !e) return e;
  }
  if (auto e = r.end_array(); !e) return e;
  r.leave();
  return {};
}

template <class F>
[[nodiscard]] Status read_document(std::string_view input, Source src, F&& fn) {
  Reader r(input, src);
  if (auto e = fn(r); !e) return e;
  return r.finish();
}

}  // namespace json
