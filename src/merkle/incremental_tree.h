// The Merkle tree of merkle.h kept between changes: leaf hashes in key order and every level
// above them, so that a batch of changes re-hashes only the leaves it names and the inner nodes
// above them (or, for an inserted or removed leaf, the inner nodes its shift moves). Leaf hashes
// and levels live in small tiles shared between copies, and keys in shared runs, so a copy
// costs a few thousand handles and a changed copy pays for the tiles it writes.
//
// Its root and proofs are those of MerkleTree::build over the same entries, byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

  // Keys in runs, in key order; a run is written only by a tree that holds it alone. The leaf
  // hashes live apart, by position, so that a change of value leaves the runs as they are.
  struct KeyRun {
    std::string text;            // the keys end to end
    std::vector<uint32_t> ends;  // where each key ends in text
    // The bytes every key of the run starts with, and of each key the 8 bytes after them, big
    // endian: a search compares numbers side by side and reads a key only when they tie. Set by
    // seal(), once the run is complete.
    size_t head = 0;
    std::vector<uint64_t> heads;

    size_t size() const { return ends.size(); }
    std::string_view key(size_t i) const;
    void seal();
    // The first position from `from` on whose key is after `key` (or not before it, when
    // `past_equal` is false); size() when there is none.
    size_t bound(std::string_view key, size_t from, bool past_equal) const;
  };
  struct RunIndex {
    std::vector<std::shared_ptr<const KeyRun>> runs;
    std::vector<size_t> starts;  // position of each run's first key
    KeyRun firsts;               // each run's first key, side by side for the search
  };
  // Nodes are kept in tiles: a tile holds a subtree kTileHeight levels high (kTileWidth nodes of
  // its lowest level, half as many of the next, up to one), so that a changed leaf copies one
  // tile per kTileHeight levels, not one block a level, and a proof reads a few tiles. The
  // tiles of one tier (kTileHeight levels, leaves in tier 0) are held in shared groups, so that
  // a copy of the tree copies one handle a group and a change copies the group and the tile it
  // writes.
  static constexpr size_t kTileHeight = 5;
  static constexpr size_t kTileWidth = size_t{1} << (kTileHeight - 1);
  static constexpr size_t kTileNodes = 2 * kTileWidth - 1;
  static constexpr size_t kTileGroup = 32;
  using Tile = std::array<Hash, kTileNodes>;
  using TileGroup = std::array<std::shared_ptr<Tile>, kTileGroup>;
  struct Tier {
    std::vector<std::shared_ptr<TileGroup>> groups;
    size_t tiles = 0;

    const Tile& tile(size_t t) const { return *(*groups[t / kTileGroup])[t % kTileGroup]; }
    Tile& writable(size_t t);
    // A tile about to be written whole: a shared one is replaced by a fresh one, not copied.
    Tile& overwritten(size_t t);
    void resize(size_t n);
  };

 private:
  // Where a key is, or would be inserted, in the order of keys.
  struct Place {
    size_t run = 0;    // the run that holds it, or would
    size_t index = 0;  // within that run
    bool held = false;
  };
  // One change with where its key is now; changes are handled in key order.
  struct Edit {
    const LeafChange* change;
    Place at;
    size_t old_pos;  // the key's position, or the one it is inserted at
  };
  Place place(std::string_view key, size_t first_run = 0) const;
  // The run at or after `first` that holds key, or would hold it; 0 when there are none.
  size_t run_for(std::string_view key, size_t first = 0) const;
  std::optional<size_t> position(std::string_view key) const;
  // Where node i of level j is: its tile in tier j / kTileHeight and its place in that tile.
  static size_t tile_of(size_t j, size_t i) { return i >> (kTileHeight - 1 - j % kTileHeight); }
  static size_t slot_of(size_t j, size_t i) {
    const size_t k = j % kTileHeight, width = kTileWidth >> k;
    return 2 * kTileWidth - 2 * width + (i & (width - 1));
  }
  const Hash& node_at(size_t j, size_t i) const {
    return tiers_[j / kTileHeight].tile(tile_of(j, i))[slot_of(j, i)];
  }
  Hash& writable(size_t j, size_t i) {
    return tiers_[j / kTileHeight].writable(tile_of(j, i))[slot_of(j, i)];
  }
  // Writes `count` nodes of level j (of n) from `make(i)` on, from node `to`.
  template <class Make>
  void write_run(size_t j, size_t n, size_t to, size_t count, Make&& make);
  void rebuild_runs(std::span<const Edit> edits);
  void rewrite_leaves(std::span<const Edit> edits);
  void rehash(std::vector<size_t> points, size_t from, size_t old_size);

  std::shared_ptr<const RunIndex> index_;  // null while there are no keys
  std::vector<Tier> tiers_;                // leaves in tier 0, the root's tier last
  size_t height_ = 0;                      // levels above the leaves
  size_t size_ = 0;
};

}  // namespace merkle
