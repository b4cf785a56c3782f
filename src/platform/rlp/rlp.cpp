#include "platform/rlp/rlp.h"

namespace rlp {

namespace {

constexpr uint8_t kShortString = 0x80;
constexpr uint8_t kLongString = 0xb7;
constexpr uint8_t kShortList = 0xc0;
constexpr uint8_t kLongList = 0xf7;
constexpr size_t kShortLimit = 56;

[[nodiscard]] std::unexpected<std::string> fail(const char* name) {
  return std::unexpected<std::string>(name);
}

void append_header(Bytes& out, uint8_t short_base, uint8_t long_base, size_t size) {
  if (size < kShortLimit) {
    out.push_back(static_cast<uint8_t>(short_base + size));
    return;
  }
  uint8_t be[8];
  int n = 0;
  for (uint64_t v = size; v != 0; v >>= 8) be[n++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(long_base + n));
  while (n > 0) out.push_back(be[--n]);
}

// Big-endian bytes of `value` without leading zeros, written at the end of `buf`.
template <class U>
View minimal_be(U value, uint8_t (&buf)[sizeof(U)]) {
  size_t n = 0;
  for (; value != 0; value >>= 8) buf[sizeof(U) - 1 - n++] = static_cast<uint8_t>(value);
  return View(buf + sizeof(U) - n, n);
}

}  // namespace

void append_bytes(Bytes& out, View data) {
  if (data.size() == 1 && data[0] < kShortString) {
    out.push_back(data[0]);
    return;
  }
  append_header(out, kShortString, kLongString, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

void append_uint(Bytes& out, uint64_t value) {
  uint8_t buf[8];
  append_bytes(out, minimal_be(value, buf));
}

void append_uint(Bytes& out, unsigned __int128 value) {
  uint8_t buf[16];
  append_bytes(out, minimal_be(value, buf));
}

void append_uint_be(Bytes& out, View big_endian) {
  size_t zeros = 0;
  while (zeros < big_endian.size() && big_endian[zeros] == 0) ++zeros;
  append_bytes(out, big_endian.subspan(zeros));
}

void append_list_header(Bytes& out, size_t payload_size) {
  append_header(out, kShortList, kLongList, payload_size);
}

Bytes encode_bytes(View data) {
  Bytes out;
  append_bytes(out, data);
  return out;
}

Bytes encode_uint(uint64_t value) {
  Bytes out;
  append_uint(out, value);
  return out;
}

Bytes encode_list(std::span<const Bytes> encoded_items) {
  size_t size = 0;
  for (const Bytes& b : encoded_items) size += b.size();
  Bytes out;
  out.reserve(size + 9);
  append_list_header(out, size);
  for (const Bytes& b : encoded_items) out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes wrap_list(View payload) {
  Bytes out;
  out.reserve(payload.size() + 9);
  append_list_header(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<Item> read_item(View in) {
  if (in.empty()) return fail("RlpIsTooShort");
  const uint8_t b = in[0];
  if (b < kShortString) return Item{false, in.first(1), in.first(1)};
  const bool is_list = b >= kShortList;
  const uint8_t base = is_list ? kShortList : kShortString;
  const uint8_t long_base = is_list ? kLongList : kLongString;
  size_t header = 1;
  uint64_t size = 0;
  if (b <= long_base) {
    size = b - base;
    if (in.size() - 1 < size) return fail("RlpIsTooShort");
    if (!is_list && size == 1 && in[1] < kShortString) return fail("RlpInvalidIndirection");
  } else {
    const size_t len_of_len = b - long_base;
    if (in.size() - 1 < len_of_len) return fail("RlpIsTooShort");
    if (in[1] == 0) return fail(is_list ? "RlpListLenWithZeroPrefix" : "RlpDataLenWithZeroPrefix");
    for (size_t i = 0; i < len_of_len; ++i) size = (size << 8) | in[1 + i];
    if (size < kShortLimit) return fail("RlpInvalidLength");
    header += len_of_len;
    if (in.size() - header < size) return fail("RlpIsTooShort");
  }
  return Item{is_list, in.subspan(header, size), in.first(header + size)};
}

Result<Item> decode(View in) {
  Result<Item> top = read_item(in);
  if (!top) return top;
  if (top->encoding.size() != in.size()) return fail("RlpInconsistentLengthAndData");
  if (!top->is_list) return top;
  // An explicit stack: nesting depth is bounded only by the input's length.
  std::vector<View> open{top->payload};
  while (!open.empty()) {
    if (open.back().empty()) {
      open.pop_back();
      continue;
    }
    Result<Item> item = read_item(open.back());
    if (!item) return std::unexpected(std::move(item.error()));
    open.back() = open.back().subspan(item->encoding.size());
    if (item->is_list && !item->payload.empty()) open.push_back(item->payload);
  }
  return top;
}

Result<Item> ListReader::next() {
  Result<Item> item = read_item(rest_);
  if (item) rest_ = rest_.subspan(item->encoding.size());
  return item;
}

Result<std::vector<Item>> list_items(const Item& item) {
  if (!item.is_list) return fail("RlpExpectedToBeList");
  std::vector<Item> items;
  for (ListReader r(item.payload); !r.done();) {
    Result<Item> next = r.next();
    if (!next) return std::unexpected(std::move(next.error()));
    items.push_back(*next);
  }
  return items;
}

Result<std::vector<Item>> list_items(const Item& item, size_t count) {
  Result<std::vector<Item>> items = list_items(item);
  if (items && items->size() != count) return fail("RlpIncorrectListLen");
  return items;
}

size_t item_count(const Item& item) {
  if (!item.is_list) return 0;
  size_t count = 0;
  for (ListReader r(item.payload); !r.done() && r.next(); ++count) {
  }
  return count;
}

Result<View> as_bytes(const Item& item) {
  if (item.is_list) return fail("RlpExpectedToBeData");
  return item.payload;
}

Result<View> as_uint_bytes(const Item& item, size_t max_width) {
  if (item.is_list) return fail("RlpExpectedToBeData");
  if (!item.payload.empty() && item.payload[0] == 0) return fail("RlpInvalidIndirection");
  if (item.payload.size() > max_width) return fail("RlpIsTooBig");
  return item.payload;
}

Result<uint64_t> as_u64(const Item& item) {
  Result<View> be = as_uint_bytes(item, 8);
  if (!be) return std::unexpected(std::move(be.error()));
  uint64_t v = 0;
  for (uint8_t b : *be) v = (v << 8) | b;
  return v;
}

Result<unsigned __int128> as_u128(const Item& item) {
  Result<View> be = as_uint_bytes(item, 16);
  if (!be) return std::unexpected(std::move(be.error()));
  unsigned __int128 v = 0;
  for (uint8_t b : *be) v = (v << 8) | b;
  return v;
}

}  // namespace rlp
