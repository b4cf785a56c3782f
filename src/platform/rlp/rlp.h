// Recursive Length Prefix: the writer and a reader whose items are views into the input.
//
// The reader accepts only the canonical form, so every accepted input has exactly one encoding:
// a single byte below 0x80 stands for itself, a length below 56 uses the short header, long
// lengths have no leading zero byte. Errors are the names the node shows to its users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace rlp {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;
template <class T>
using Result = std::expected<T, std::string>;

// ---- Writer ----

// A byte string: one byte below 0x80 as itself, otherwise a header and the bytes.
void append_bytes(Bytes& out, View data);
// An integer: big-endian without leading zero bytes, zero as the empty string.
void append_uint(Bytes& out, uint64_t value);
void append_uint(Bytes& out, unsigned __int128 value);
// An integer given as big-endian bytes of any width; leading zero bytes are dropped.
void append_uint_be(Bytes& out, View big_endian);
// The header of a list whose items' encodings take `payload_size` bytes.
void append_list_header(Bytes& out, size_t payload_size);

Bytes encode_bytes(View data);
Bytes encode_uint(uint64_t value);
// A list of already encoded items.
Bytes encode_list(std::span<const Bytes> encoded_items);
// A list whose payload (the concatenated item encodings) is given.
Bytes wrap_list(View payload);

// ---- Reader ----

struct Item {
  bool is_list = false;
  View payload;   // a byte string's bytes, or a list's concatenated item encodings
  View encoding;  // header and payload
};

// Reads the item at the start of `in`; bytes after it are left alone. Only the header is
// checked: a list's items are read when they are asked for.
[[nodiscard]] Result<Item> read_item(View in);

// Reads one item that spans all of `in` ("RlpInconsistentLengthAndData" when bytes follow it)
// and checks every nested item down to the last byte.
[[nodiscard]] Result<Item> decode(View in);

// Steps through the items of a list payload.
class ListReader {
 public:
  explicit ListReader(View payload) : rest_(payload) {}
  bool done() const { return rest_.empty(); }
  // The next item; an item running past the end of the list fails with "RlpIsTooShort".
  [[nodiscard]] Result<Item> next();

 private:
  View rest_;
};

// The items of a list ("RlpExpectedToBeList" for a byte string).
[[nodiscard]] Result<std::vector<Item>> list_items(const Item& item);
// The items of a list that must have exactly `count` of them ("RlpIncorrectListLen").
[[nodiscard]] Result<std::vector<Item>> list_items(const Item& item, size_t count);
// The number of well-formed items at the start of a list; a malformed item ends the count.
// A byte string counts as 0.
size_t item_count(const Item& item);

// A byte string's bytes ("RlpExpectedToBeData" for a list).
[[nodiscard]] Result<View> as_bytes(const Item& item);
// A canonical integer of at most `max_width` bytes, returned as its minimal big-endian bytes:
// wider fails with "RlpIsTooBig", a leading zero byte with "RlpInvalidIndirection".
[[nodiscard]] Result<View> as_uint_bytes(const Item& item, size_t max_width);
[[nodiscard]] Result<uint64_t> as_u64(const Item& item);
[[nodiscard]] Result<unsigned __int128> as_u128(const Item& item);

}  // namespace rlp
