// SHA-256 Merkle tree over (key text, value bytes) entries, with inclusion proofs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/hash/hash.h"

namespace json {
struct Value;
}  // namespace json

namespace merkle {

using Hash = hash::Digest32;

// One committed entry. The value (8 or 16 big-endian bytes; its length is not hashed) is held
// inline so that a tree over millions of entries makes no allocation per value.
struct MerkleEntry {
  static constexpr size_t kMaxValue = 16;

  std::string key;
  std::array<uint8_t, kMaxValue> value_bytes{};
  uint8_t value_size = 0;

  MerkleEntry() = default;
  // Values longer than kMaxValue are a program fault.
  MerkleEntry(std::string k, std::span<const uint8_t> value);
  std::span<const uint8_t> value() const { return {value_bytes.data(), value_size}; }
};

struct MerkleProofStep {
  std::string sibling;  // 64 lowercase hex digits
  bool sibling_is_left = false;

  friend bool operator==(const MerkleProofStep&, const MerkleProofStep&) = default;
};

// SHA-256(0x00 || key length as 4 bytes big-endian || key || value).
Hash leaf_hash(std::string_view key, std::span<const uint8_t> value);
// The leaf hash of the key prefix + rest, without joining the two texts first.
Hash leaf_hash(std::string_view prefix, std::string_view rest, std::span<const uint8_t> value);
// SHA-256(0x01 || left || right).
Hash node_hash(const Hash& left, const Hash& right);
// The root of a tree without entries: SHA-256 of "mirovane-chain-empty-state-root".
Hash empty_root();

// The 8 bytes of `key` from `at` on as a big-endian number, zeros past its end: where two keys'
// numbers differ, they order the keys as their texts from `at` on do.
inline uint64_t key_word(std::string_view key, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | (at + i < key.size() ? uint8_t(key[at + i]) : 0);
  return v;
}

// Positions of `keys` in ascending order of key bytes (unsigned, a key before its extensions);
// equal keys keep their given order.
std::vector<uint32_t> key_order(std::span<const std::string_view> keys);

// The root over leaf hashes given in key order, pairing an odd last node with itself; the
// empty root when there are none. The vector is reused for every level above the leaves.
Hash fold_to_root(std::vector<Hash> level);

struct MerkleTree {
  std::vector<std::vector<Hash>> levels;  // leaves first, root level last; never empty
  std::vector<std::string> keys;          // sorted, aligned with levels[0]

  // Sorts the entries by key bytes (stable), hashes the leaves and pairs them up to the root;
  // an odd last node of a level is paired with itself.
  static MerkleTree build(std::vector<MerkleEntry> entries);
  const Hash& root() const;
  // Leaf level first, one step per level below the root; none when the key is absent.
  std::optional<std::vector<MerkleProofStep>> prove(std::string_view key) const;
};

// Folds a proof from a leaf hash up to the root it proves, as a light client checks it; none when
// a sibling is not 64 hex digits.
std::optional<Hash> fold_proof(Hash leaf, std::span<const MerkleProofStep> proof);

// A step as the generic object value {"sibling": .., "sibling_is_left": ..}; a proof as an array
// value of such objects in proof order.
json::Value to_value(const MerkleProofStep& step);
json::Value proof_to_value(std::span<const MerkleProofStep> proof);

}  // namespace merkle
