#include "evm/decode.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/hash/hash.h"
#include "platform/rlp/rlp.h"

namespace evm {
namespace {

std::atomic<uint64_t> recovery_count{0};

using Error = std::unexpected<std::string>;
using ItemResult = rlp::Result<rlp::Item>;

// The group order n of secp256k1 and n / 2 (rounded down), big-endian.
constexpr std::array<uint8_t, 32> kOrder = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
constexpr std::array<uint8_t, 32> kHalfOrder = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4, 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

constexpr size_t kFields = 9;

// The items of the transaction list. An item whose header is well formed but whose single byte
// below 0x80 carries a needless one-byte header counts as an item and keeps its error for the
// moment it is read, so that such an item reports "RlpInvalidIndirection" and not a short list.
// `rest` is left holding the bytes after the last item counted.
std::vector<ItemResult> list_fields(rlp::View payload, rlp::View& rest) {
  std::vector<ItemResult> items;
  while (!payload.empty() && items.size() <= kFields) {
    ItemResult item = rlp::read_item(payload);
    size_t width = 0;
    if (item) {
      width = item->encoding.size();
    } else if (item.error() == "RlpInvalidIndirection" && payload[0] == 0x81) {
      width = 2;
    } else {
      break;  // a malformed item ends the count
    }
    items.push_back(std::move(item));
    payload = payload.subspan(width);
  }
  rest = payload;
  return items;
}

template <class T>
[[nodiscard]] rlp::Result<T> read_as(const ItemResult& item,
                                     rlp::Result<T> (*read)(const rlp::Item&)) {
  if (!item) return Error(item.error());
  return read(*item);
}

// The last min(size, 32) bytes of `in`, right-aligned into `out`.
void right_align(rlp::View in, uint8_t* out) {
  const size_t n = std::min<size_t>(in.size(), 32);
  std::memcpy(out + 32 - n, in.data() + in.size() - n, n);
}

bool is_zero(const uint8_t* p) {
  return std::all_of(p, p + 32, [](uint8_t b) { return b == 0; });
}
bool less_than(const uint8_t* p, const std::array<uint8_t, 32>& bound) {
  return std::lexicographical_compare(p, p + 32, bound.begin(), bound.end());
}

// The EIP-155 signing hash: the six fields, then the chain id and two empty items.
hash::Digest32 signing_hash(const DecodedTx& tx, rlp::View to) {
  rlp::Bytes payload;
  rlp::append_uint(payload, tx.nonce);
  rlp::append_uint(payload, tx.gas_price);
  rlp::append_uint(payload, tx.gas_limit);
  rlp::append_bytes(payload, to);
  rlp::append_uint(payload, tx.value);
  rlp::append_bytes(payload, tx.data);
  rlp::append_uint(payload, CHAIN_ID);
  rlp::append_uint(payload, uint64_t{0});
  rlp::append_uint(payload, uint64_t{0});
  return hash::keccak256(rlp::wrap_list(payload));
}

[[nodiscard]] std::expected<Address, std::string> recover_sender(const hash::Digest32& msg,
                                                                 const uint8_t (&sig64)[64],
                                                                 int recovery_id) {
  // The library takes zero components in its compact parse and high s in recovery: both are
  // refused here first.
  const uint8_t* r = sig64;
  const uint8_t* s = sig64 + 32;
  if (is_zero(r) || is_zero(s)) return Error("bad signature: r or s is zero");
  if (!less_than(r, kOrder) || !less_than(s, kOrder))
    return Error("bad signature: r or s is not below the curve order");
  const secp256k1_context* ctx = secp256k1_context_static;
  secp256k1_ecdsa_recoverable_signature sig;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, sig64, recovery_id))
    return Error("bad signature: malformed signature");
  if (!less_than(s, kHalfOrder) && !std::equal(s, s + 32, kHalfOrder.begin()))
    return Error("signature recovery failed: s is above half the curve order");
  recovery_count.fetch_add(1, std::memory_order_relaxed);
  secp256k1_pubkey pubkey;
  if (!secp256k1_ecdsa_recover(ctx, &pubkey, &sig, msg.data()))
    return Error("signature recovery failed: no public key recovers from this signature");
  uint8_t point[65];
  size_t len = sizeof point;
  secp256k1_ec_pubkey_serialize(ctx, point, &len, &pubkey, SECP256K1_EC_UNCOMPRESSED);
  const hash::Digest32 h = hash::keccak256(rlp::View(point + 1, 64));
  Address from;
  std::copy(h.end() - 20, h.end(), from.begin());
  return from;
}

}  // namespace

uint64_t sender_recoveries() { return recovery_count.load(std::memory_order_relaxed); }

std::expected<DecodedTx, std::string> decode_and_recover(std::span<const uint8_t> raw) {
  // 1. An RLP list, and nothing after it: trailing bytes would let one signature stand for
  // unlimited distinct hashes and receipt keys.
  if (raw.empty() || raw[0] < 0xc0) return Error("RlpExpectedToBeList");
  ItemResult list = rlp::read_item(raw);
  if (!list) return Error(list.error());
  if (list->encoding.size() != raw.size())
    return Error("unexpected bytes after the end of the transaction's RLP list");
  // 2. Nine items. A malformed tail after the ninth would end the count at nine; it is refused
  // for the same reason as bytes after the list.
  rlp::View rest;
  const std::vector<ItemResult> f = list_fields(list->payload, rest);
  if (f.size() != kFields) return Error("expected a 9-field legacy transaction");
  if (!rest.empty()) return Error("unexpected bytes after the ninth item of the transaction");
  // 3. Nonce, gas price, gas limit.
  DecodedTx tx;
  auto nonce = read_as(f[0], rlp::as_u64);
  if (!nonce) return Error(nonce.error());
  auto gas_price = read_as(f[1], rlp::as_u128);
  if (!gas_price) return Error(gas_price.error());
  auto gas_limit = read_as(f[2], rlp::as_u64);
  if (!gas_limit) return Error(gas_limit.error());
  tx.nonce = *nonce;
  tx.gas_price = *gas_price;
  tx.gas_limit = *gas_limit;
  // 4. Recipient: empty for a creation, else exactly 20 bytes; checked before the value.
  auto to = read_as(f[3], rlp::as_bytes);
  if (!to) return Error(to.error());
  if (to->size() == 20) {
    tx.to.emplace();
    std::copy(to->begin(), to->end(), tx.to->begin());
  } else if (!to->empty()) {
    return Error("invalid recipient: expected 0 or 20 bytes, got " + std::to_string(to->size()));
  }
  // 5. Value, data, v, r, s.
  auto value = read_as(f[4], rlp::as_u128);
  if (!value) return Error(value.error());
  auto data = read_as(f[5], rlp::as_bytes);
  if (!data) return Error(data.error());
  auto v = read_as(f[6], rlp::as_u64);
  if (!v) return Error(v.error());
  auto r = read_as(f[7], rlp::as_bytes);
  if (!r) return Error(r.error());
  auto s = read_as(f[8], rlp::as_bytes);
  if (!s) return Error(s.error());
  tx.value = *value;
  tx.data.assign(data->begin(), data->end());
  // 6, 7. EIP-155 for this chain only.
  if (*v < 35)
    return Error("only EIP-155 signed transactions are accepted (v must encode a chain id)");
  const uint64_t chain = (*v - 35) / 2;
  const int recovery_id = static_cast<int>((*v - 35) % 2);
  if (chain != CHAIN_ID)
    return Error("wrong chain id: transaction signed for " + std::to_string(chain) +
                 ", this node is " + std::to_string(CHAIN_ID));
  // 8-12. Signing hash, signature, sender.
  const hash::Digest32 msg = signing_hash(tx, *to);
  uint8_t sig64[64] = {};
  right_align(*r, sig64);
  right_align(*s, sig64 + 32);
  auto from = recover_sender(msg, sig64, recovery_id);
  if (!from) return Error(from.error());
  tx.from = *from;
  // 13. The hash of the bytes as received.
  tx.hash = hash::keccak256(raw);
  return tx;
}

}  // namespace evm
