// The Merkle tree of merkle.h kept between changes: leaf hashes in key order and every level
// above them, so that a batch of changes re-hashes only the leaves it names and the inner nodes
// above them (or, for an inserted or removed leaf, the inner nodes its shift moves). Leaves and
// levels live in blocks shared between copies, so a copy costs a few thousand handles and a
// changed copy pays for the blocks it writes.
//
// Its root and proofs are those of MerkleTree::build over the same entries, byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "merkle/merkle.h"

namespace merkle {

// One leaf to set (its leaf hash) or to remove (none).
struct LeafChange {
  std::string key;
  std::optional<Hash> leaf;
};

class IncrementalTree {
 public:
  // Sets and removes leaves by key. Removing an absent key does nothing; of changes under one
  // key the last holds.
  void apply(std::vector<LeafChange> changes);

  size_t size() const { return size_; }
  // The empty root when there are no leaves.
  Hash root() const;
  // Leaf level first, one step per level below the root; none when the key is absent.
  std::optional<std::vector<MerkleProofStep>> prove(std::string_view key) const;
  // The leaf hash under key, if any.
  std::optional<Hash> leaf(std::string_view key) const;

  // Leaves in runs of keys; a run is written only by a tree that holds it alone.
  struct LeafRun {
    std::string text;            // the keys end to end
    std::vector<uint32_t> ends;  // where each key ends in text
    std::vector<Hash> hashes;

    size_t size() const { return hashes.size(); }
    std::string_view key(size_t i) const;
  };
  // A level's blocks are held in shared groups, so that a copy of the tree copies one handle a
  // group, not one a block, and a change copies the group and the block it writes.
  static constexpr size_t kLevelBlock = 128;
  static constexpr size_t kBlockGroup = 32;
  using HashBlock = std::array<Hash, kLevelBlock>;
  using BlockGroup = std::array<std::shared_ptr<HashBlock>, kBlockGroup>;
  struct Level {
    std::vector<std::shared_ptr<BlockGroup>> groups;
    size_t size = 0;

    const Hash& at(size_t i) const {
      const size_t b = i / kLevelBlock;
      return (*(*groups[b / kBlockGroup])[b % kBlockGroup])[i % kLevelBlock];
    }
    Hash& writable(size_t i);
    void resize(size_t n);
  };

 private:
  const Hash& leaf_at(size_t pos, size_t& hint) const;
  // The run at or after `first` that holds key, or would hold it; 0 when there are none.
  size_t run_for(std::string_view key, size_t first = 0) const;
  std::optional<size_t> position(std::string_view key) const;
  void rehash(std::vector<size_t> points, size_t from);

  std::vector<std::shared_ptr<const LeafRun>> runs_;
  std::vector<size_t> starts_;  // position of each run's first leaf
  std::vector<Level> levels_;   // above the leaves, root level last
  size_t size_ = 0;
};

}  // namespace merkle
