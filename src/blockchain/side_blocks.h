// Blocks off our chain, remembered so that a block built on one of them can be judged without
// the peer's whole chain. Bounded in bytes, not in blocks: a peer's block can be of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "block/block.h"

namespace blockchain {

inline constexpr size_t SIDE_BLOCK_BYTES = size_t{64} << 20;

class SideBlocks {
 public:
  explicit SideBlocks(size_t limit = SIDE_BLOCK_BYTES) : limit_(limit) {}

  // Keeps `b` unless it is kept already, dropping the oldest blocks until all fit; a block
  // larger than the whole bound is not kept.
  void remember(const block::Block& b);
  const block::Block* find(const std::string& hash, uint64_t index) const;

  size_t size() const { return kept_.size(); }
  size_t bytes() const { return bytes_; }

  // What one block takes in memory, near enough: its compact text and its envelopes' records.
  static size_t footprint(const block::Block& b);

 private:
  struct Kept {
    block::Block block;
    size_t bytes = 0;
  };
  std::deque<Kept> kept_;  // oldest first
  size_t bytes_ = 0;
  size_t limit_;
};

}  // namespace blockchain
