// The SHA-256 context calls, deprecated in favour of the generic digest, cost half as much per
// call for the short inputs of a tree, which hashes millions of them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "merkle/merkle.h"

#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

#include "platform/hex/hex.h"

namespace merkle {

namespace {

Hash sha256(const uint8_t* data, size_t n) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data, n);
  Hash out;
  SHA256_Final(out.data(), &ctx);
  return out;
}

struct SortKey {
  uint64_t hi;
  uint64_t lo;
  uint32_t rest;  // bytes of the key from the prefix on, 17 for "more than the prefix"
  uint32_t index;
};

// The 16 bytes of the key from `skip`, big-endian and zero-padded, and how many bytes it has
// from there: where two such prefixes or lengths differ they order the keys as their full texts
// do (a key ending within the prefix sorts before its extensions).
SortKey sort_key(std::string_view key, size_t skip, uint32_t index) {
  const size_t rest = key.size() - std::min(skip, key.size());
  return {key_word(key, skip), key_word(key, skip + 8),
          static_cast<uint32_t>(std::min<size_t>(rest, 17)), index};
}

bool before(const SortKey& a, const SortKey& b) {
  if (a.hi != b.hi) return a.hi < b.hi;
  if (a.lo != b.lo) return a.lo < b.lo;
  if (a.rest != b.rest) return a.rest < b.rest;
  return a.index < b.index;
}

bool tied(const SortKey& a, const SortKey& b) {
  return a.hi == b.hi && a.lo == b.lo && a.rest == 17 && b.rest == 17;
}

// Orders `order[begin, end)`, whose keys all agree on their first `skip` bytes. Keys of one kind
// often share a long head (an address form, a naming scheme): the head common to the whole range
// is skipped first, so the bytes that tell keys apart land in the 16-byte sort prefix. Keys still
// tied on the prefix are ordered by their next 16 bytes in turn, so no comparison reads key text
// and a shared head is read once per key, not once per comparison.
void order_range(std::span<const std::string_view> keys, std::vector<SortKey>& order, size_t begin,
                 size_t end, size_t skip) {
  // Key texts of a large map are seldom in cache: each pass fetches a few keys ahead so that the
  // misses overlap.
  constexpr size_t kAhead = 8;
  const std::string_view first = keys[order[begin].index];
  size_t common = first.size();
  for (size_t i = begin; i < end && common > skip; ++i) {
    if (i + kAhead < end) __builtin_prefetch(keys[order[i + kAhead].index].data() + skip);
    const std::string_view k = keys[order[i].index];
    const size_t n = std::min(common, k.size());
    common = skip + static_cast<size_t>(
                        std::mismatch(k.begin() + skip, k.begin() + n, first.begin() + skip).first -
                        (k.begin() + skip));
  }
  skip = std::max(skip, common);
  for (size_t i = begin; i < end; ++i) {
    if (i + kAhead < end) __builtin_prefetch(keys[order[i + kAhead].index].data() + skip);
    order[i] = sort_key(keys[order[i].index], skip, order[i].index);
  }
  std::sort(order.begin() + static_cast<ptrdiff_t>(begin),
            order.begin() + static_cast<ptrdiff_t>(end), before);
  for (size_t i = begin; i < end;) {
    size_t j = i + 1;
    while (j < end && tied(order[i], order[j])) ++j;
    if (j - i > 1) order_range(keys, order, i, j, skip + 16);
    i = j;
  }
}

}  // namespace

MerkleEntry::MerkleEntry(std::string k, std::span<const uint8_t> value)
    : key(std::move(k)), value_size(static_cast<uint8_t>(value.size())) {
  if (value.size() > kMaxValue) throw std::logic_error("merkle value longer than 16 bytes");
  std::copy(value.begin(), value.end(), value_bytes.begin());
}

Hash leaf_hash(std::string_view key, std::span<const uint8_t> value) {
  return leaf_hash({}, key, value);
}

Hash leaf_hash(std::string_view prefix, std::string_view rest, std::span<const uint8_t> value) {
  // One buffer on the stack for the usual short keys; long keys take a heap buffer.
  std::array<uint8_t, 256> small;
  std::vector<uint8_t> large;
  const size_t key_size = prefix.size() + rest.size();
  const size_t n = 5 + key_size + value.size();
  uint8_t* buf = small.data();
  if (n > small.size()) {
    large.resize(n);
    buf = large.data();
  }
  const auto len = static_cast<uint32_t>(key_size);
  buf[0] = 0x00;
  buf[1] = static_cast<uint8_t>(len >> 24);
  buf[2] = static_cast<uint8_t>(len >> 16);
  buf[3] = static_cast<uint8_t>(len >> 8);
  buf[4] = static_cast<uint8_t>(len);
  uint8_t* out = std::copy(prefix.begin(), prefix.end(), buf + 5);
  out = std::copy(rest.begin(), rest.end(), out);
  std::copy(value.begin(), value.end(), out);
  return sha256(buf, n);
}

Hash node_hash(const Hash& left, const Hash& right) {
  std::array<uint8_t, 65> buf;
  buf[0] = 0x01;
  std::copy(left.begin(), left.end(), buf.begin() + 1);
  std::copy(right.begin(), right.end(), buf.begin() + 33);
  return sha256(buf.data(), buf.size());
}

Hash empty_root() { return hash::sha256(std::string_view("mirovane-chain-empty-state-root")); }

std::vector<uint32_t> key_order(std::span<const std::string_view> keys) {
  std::vector<SortKey> order(keys.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i].index = i;
  if (!order.empty()) order_range(keys, order, 0, order.size(), 0);
  std::vector<uint32_t> out(order.size());
  for (size_t i = 0; i < order.size(); ++i) out[i] = order[i].index;
  return out;
}

Hash fold_to_root(std::vector<Hash> level) {
  if (level.empty()) return empty_root();
  for (size_t n = level.size(); n > 1; n = (n + 1) / 2) {
    // Node i/2 of the next level only overwrites hashes already read.
    for (size_t i = 0; i < n; i += 2) {
      level[i / 2] = node_hash(level[i], i + 1 < n ? level[i + 1] : level[i]);
    }
  }
  return level.front();
}

MerkleTree MerkleTree::build(std::vector<MerkleEntry> entries) {
  std::vector<std::string_view> keys(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys[i] = entries[i].key;
  const std::vector<uint32_t> order = key_order(keys);
  MerkleTree tree;
  std::vector<Hash> level;
  if (entries.empty()) {
    level.push_back(empty_root());
  } else {
    // Leaves are hashed in the given order, which walks the entries front to back; only the
    // finished hashes and key handles are then gathered into sorted order.
    std::vector<Hash> leaves;
    leaves.reserve(entries.size());
    for (const MerkleEntry& e : entries) leaves.push_back(leaf_hash(e.key, e.value()));
    level.reserve(entries.size());
    tree.keys.reserve(entries.size());
    for (uint32_t i : order) {
      level.push_back(leaves[i]);
      tree.keys.push_back(std::move(entries[i].key));
    }
  }
  tree.levels.push_back(std::move(level));
  while (tree.levels.back().size() > 1) {
    const std::vector<Hash>& below = tree.levels.back();
    std::vector<Hash> up;
    up.reserve((below.size() + 1) / 2);
    for (size_t i = 0; i < below.size(); i += 2) {
      up.push_back(node_hash(below[i], i + 1 < below.size() ? below[i + 1] : below[i]));
    }
    tree.levels.push_back(std::move(up));
  }
  return tree;
}

const Hash& MerkleTree::root() const {
  if (levels.empty() || levels.back().empty()) {
    throw std::logic_error("levels always has at least one entry");
  }
  return levels.back().front();
}

std::optional<std::vector<MerkleProofStep>> MerkleTree::prove(std::string_view key) const {
  auto it = std::find(keys.begin(), keys.end(), key);
  if (it == keys.end()) return std::nullopt;
  size_t i = static_cast<size_t>(it - keys.begin());
  std::vector<MerkleProofStep> proof;
  for (size_t k = 0; k + 1 < levels.size(); ++k) {
    const std::vector<Hash>& level = levels[k];
    if (i % 2 == 1) {
      proof.push_back({hex::encode(level[i - 1]), true});
    } else {
      proof.push_back({hex::encode(i + 1 < level.size() ? level[i + 1] : level[i]), false});
    }
    i /= 2;
  }
  return proof;
}

std::optional<Hash> fold_proof(Hash h, std::span<const MerkleProofStep> proof) {
  for (const MerkleProofStep& step : proof) {
    Hash sibling{};
    if (!hex::decode_exact(step.sibling, sibling)) return std::nullopt;
    h = step.sibling_is_left ? node_hash(sibling, h) : node_hash(h, sibling);
  }
  return h;
}

}  // namespace merkle
