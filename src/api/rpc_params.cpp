/*
 * Turns JSON-RPC parameter values into checked typed values; most refusals go through `invalid`,
 * which builds an invalid-params error naming the kind and the parameter. `hex_digits` is the
 * shared gate: a string that starts with "0x" and has only hex digits after it. `quantity_digits`
 * builds on it, refusing "0x" alone, dropping leading zeros and capping the significant digits, so
 * that the number readers can shift digits in without overflow. Callers fetch a value with `param`
 * or `member`, which treat null as absent, answer `missing` on nullptr, then call a reader.
 * `read_block` combines the tag, number and object forms against a ChainView, using `find_block`
 * for hashes.
 */
#include "api/rpc_params.h"

#include "platform/hex/hex.h"
#include "platform/uint256/uint256.h"

namespace api::rpc {

namespace {

RpcError invalid(std::string_view kind, std::string_view name, std::string_view why) {
  return invalid_params("invalid " + std::string(kind) + ": " + std::string(name) + " " +
                        std::string(why));
}

// The hex digits after one "0x", or nothing when the value is no such text.
std::optional<std::string_view> hex_digits(const json::Value& v) {
  const std::string* s = v.as_string();
  // The prefix is checked here, so bare hex digits with no "0x" are refused.
  if (s == nullptr || !s->starts_with("0x")) return std::nullopt;
  const std::string_view digits = hex::strip_0x(*s);
  // "0x" alone passes this loop with no digits; `quantity_digits` refuses it, and the address and
  // hash readers refuse it by length.
  for (const char c : digits)
    if (hex::digit_value(c) < 0) return std::nullopt;
  return digits;
}

// A quantity's digits without its leading zeros; nothing for a malformed or too long one.
std::optional<std::string_view> quantity_digits(const json::Value& v, size_t max_digits) {
  std::optional<std::string_view> digits = hex_digits(v);
  // Leading zeros are dropped down to one digit, so the cap counts only significant digits:
  // "0x000" becomes "0" and "0x0001f" becomes "1f".
  if (!digits || digits->empty()) return std::nullopt;
  while (digits->size() > 1 && digits->front() == '0') digits->remove_prefix(1);
  // Each digit holds 4 bits, so 32 digits fit a u128 and 16 a uint64_t, which keeps the shift
  // loops below from overflowing.
  if (digits->size() > max_digits) return std::nullopt;
  return digits;
}

// ASCII-only lowering, so that hashes and slot keys compare equal whatever letter case the client
// sent.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

const json::Value* param(const json::Array& params, size_t i) {
  // An explicit null counts as absent, so a null block parameter takes the caller's default.
  return i < params.size() && !params[i].is_null() ? &params[i] : nullptr;
}

std::string param_name(size_t i) { return "parameter " + std::to_string(i); }

const json::Value* member(const json::Object& o, std::string_view key) {
  const auto it = o.find(key);
  return it == o.end() || it->second.is_null() ? nullptr : &it->second;
}

RpcError missing(std::string_view kind, std::string_view name) {
  return invalid(kind, name, "is missing");
}

Read<evm::Address> read_address(const json::Value& v, std::string_view name) {
  const std::optional<std::string_view> digits = hex_digits(v);
  // A fixed 20 bytes as 40 digits; leading zeros count here, unlike in a quantity.
  if (!digits || digits->size() != 40)
    return std::unexpected(invalid("address", name, R"(must be "0x" and 40 hex digits)"));
  return *evm::parse_address(*digits);
}

Read<evm::u128> read_quantity(const json::Value& v, std::string_view name) {
  const std::optional<std::string_view> digits = quantity_digits(v, 32);
  if (!digits)
    return std::unexpected(
        invalid("quantity", name, R"(must be "0x" and hex digits of a number below 2^128)"));
  evm::u128 n = 0;
  // Each digit shifts in 4 bits: "0x1f" gives 1, then 1 << 4 | 15 = 31.
  for (const char c : *digits) n = n << 4 | static_cast<evm::u128>(hex::digit_value(c));
  return n;
}

Read<uint64_t> read_u64(const json::Value& v, std::string_view name) {
  const std::optional<std::string_view> digits = quantity_digits(v, 16);
  if (!digits)
    return std::unexpected(
        invalid("quantity", name, R"(must be "0x" and hex digits of a number below 2^64)"));
  uint64_t n = 0;
  for (const char c : *digits) n = n << 4 | static_cast<uint64_t>(hex::digit_value(c));
  return n;
}

Read<std::vector<uint8_t>> read_data(const json::Value& v, std::string_view name) {
  const std::optional<std::string_view> digits = hex_digits(v);
  // A value that fails `hex_digits` is given an empty error, so that it and a failed decode both
  // reach the one refusal below.
  auto bytes = digits ? hex::decode(*digits) : std::unexpected(std::string());
  if (!bytes)
    return std::unexpected(
        invalid("hex data", name, R"(must be "0x" and an even number of hex digits)"));
  return std::move(*bytes);
}

Read<std::string> read_hash(const json::Value& v, std::string_view name) {
  const std::optional<std::string_view> digits = hex_digits(v);
  if (!digits || digits->size() != 64)
    return std::unexpected(invalid("hash", name, R"(must be "0x" and 64 hex digits)"));
  // Lowercase output, so "0xAB…" and "0xab…" name the same hash.
  return "0x" + lower(*digits);
}

Read<bool> read_bool(const json::Value& v, std::string_view name) {
  // Only a JSON boolean is taken; the string "true" or the number 1 is refused.
  if (const bool* b = std::get_if<bool>(&v.data)) return *b;
  return std::unexpected(invalid("boolean", name, "must be true or false"));
}

Read<std::string> read_slot(const json::Value& v, std::string_view name) {
  const std::optional<std::string_view> digits = quantity_digits(v, 64);
  if (!digits)
    return std::unexpected(
        invalid("storage slot", name, R"(must be "0x" and hex digits of a number below 2^256)"));
  // The key has no leading zeros and lowercase letters: "0x00A" becomes "0xa". 64 digits cover 256
  // bits.
  return "0x" + lower(*digits);
}

Read<const json::Object*> read_object(const json::Value& v, std::string_view name) {
  if (const json::Object* o = v.as_object()) return o;
  return std::unexpected(invalid("object", name, "must be a JSON object"));
}

// `b.hash` is kept without the prefix, which is why `find_block` strips it before comparing.
std::string block_hash(const block::Block& b) { return "0x" + b.hash; }

std::optional<uint64_t> find_block(const blockchain::ChainView& view, std::string_view hash) {
  if (!hash.starts_with("0x")) return std::nullopt;
  hash = hex::strip_0x(hash);
  // The search runs from the tip back, so on a repeated hash the highest index wins; on an empty
  // chain the unsigned countdown makes no pass at all.
  for (size_t i = view.blocks.size(); i-- > 0;)
    if (view.blocks[i].hash == hash) return i;
  return std::nullopt;
}

Read<uint64_t> read_block(const json::Value* v, std::string_view name,
                          const blockchain::ChainView& view, uint64_t absent) {
  const uint64_t tip = view.tip().index;
  if (v == nullptr) return absent;
  if (const std::string* s = v->as_string()) {
    // "pending", "safe" and "finalized" are all answered as the tip.
    if (*s == "latest" || *s == "pending" || *s == "safe" || *s == "finalized") return tip;
    if (*s == "earliest") return 0;
    // A string that is neither a tag nor a quantity falls through to the general refusal below,
    // not to `read_u64`'s own message.
    if (Read<uint64_t> n = read_u64(*v, name)) return *n;
  } else if (const json::Object* o = v->as_object()) {
    // An object names a block by number or by hash, not both.
    const json::Value* number = member(*o, "blockNumber");
    const json::Value* hash = member(*o, "blockHash");
    // Exactly one member must be present; both or neither falls through to the refusal.
    // `blockNumber` recurses, so it may itself be a tag.
    if ((number == nullptr) != (hash == nullptr)) {
      if (number != nullptr) return read_block(number, name, view, absent);
      Read<std::string> h = read_hash(*hash, name);
      if (!h) return std::unexpected(std::move(h.error()));
      const std::optional<uint64_t> found = find_block(view, *h);
      // A well-formed hash that names no block is an RPC error, not a bad parameter.
      if (!found) return std::unexpected(rpc_error("block not found: " + *h));
      return *found;
    }
  }
  return std::unexpected(invalid("block", name,
                                 R"(must be a tag ("latest", "earliest", "pending", "safe", )"
                                 R"("finalized"), a block number or {"blockHash": ...})"));
}

}  // namespace api::rpc
