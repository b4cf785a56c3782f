// The chain's blocks, held once: fixed chunks that lists share, so the chain and every view
// published from it read the same block objects, and a run of blocks of either kind (or of a
// plain vector) is read through one span type.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "block/block.h"

namespace blockchain {

// One chunk of block slots. `filled` counts the slots some list has written: a list appends
// into the chunk only at that frontier, so a slot that any list reads is never written again.
struct BlockChunk {
  static constexpr size_t kSize = 64;
  std::unique_ptr<block::Block[]> slots = std::make_unique<block::Block[]>(kSize);
  std::atomic<size_t> filled{0};
};

class BlockList;

// A position among contiguous blocks or a list's chunks; it holds what it reads, so it
// outlives the span it came from.
class BlockIterator {
 public:
  using Chunks = std::vector<std::shared_ptr<BlockChunk>>;
  using iterator_category = std::random_access_iterator_tag;
  using iterator_concept = std::random_access_iterator_tag;
  using value_type = block::Block;
  using difference_type = std::ptrdiff_t;
  using pointer = const block::Block*;
  using reference = const block::Block&;

  BlockIterator() = default;
  BlockIterator(const block::Block* base, const Chunks* chunks, size_t at)
      : base_(base), chunks_(chunks), at_(at) {}
  reference operator*() const { return at(at_); }
  pointer operator->() const { return &at(at_); }
  reference operator[](difference_type n) const { return at(at_ + n); }
  BlockIterator& operator++() { return ++at_, *this; }
  BlockIterator operator++(int) {
    BlockIterator was = *this;
    ++at_;
    return was;
  }
  BlockIterator& operator--() { return --at_, *this; }
  BlockIterator operator--(int) {
    BlockIterator was = *this;
    --at_;
    return was;
  }
  BlockIterator& operator+=(difference_type n) { return at_ += n, *this; }
  BlockIterator& operator-=(difference_type n) { return at_ -= n, *this; }
  friend BlockIterator operator+(BlockIterator i, difference_type n) { return i += n; }
  friend BlockIterator operator+(difference_type n, BlockIterator i) { return i += n; }
  friend BlockIterator operator-(BlockIterator i, difference_type n) { return i -= n; }
  friend difference_type operator-(const BlockIterator& a, const BlockIterator& b) {
    return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
  }
  friend bool operator==(const BlockIterator& a, const BlockIterator& b) { return a.at_ == b.at_; }
  friend auto operator<=>(const BlockIterator& a, const BlockIterator& b) {
    return a.at_ <=> b.at_;
  }

 private:
  const block::Block& at(size_t i) const {
    if (chunks_ == nullptr) return base_[i];
    return (*chunks_)[i / BlockChunk::kSize]->slots[i % BlockChunk::kSize];
  }
  const block::Block* base_ = nullptr;
  const Chunks* chunks_ = nullptr;
  size_t at_ = 0;  // from base_, or from the first chunk's first slot
};

// Consecutive blocks: of a contiguous array, or of a BlockList's chunks. Like std::span it
// holds no blocks, and a change of the list it reads may leave it dangling.
class BlockSpan {
 public:
  using iterator = BlockIterator;
  using const_iterator = iterator;
  using value_type = block::Block;
  static constexpr size_t npos = static_cast<size_t>(-1);

  BlockSpan() = default;
  BlockSpan(std::span<const block::Block> blocks) : base_(blocks.data()), size_(blocks.size()) {}
  BlockSpan(const std::vector<block::Block>& blocks)
      : BlockSpan(std::span<const block::Block>(blocks)) {}
  BlockSpan(const BlockList& list);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const block::Block& operator[](size_t i) const {
    if (chunks_ == nullptr) return base_[i];
    const size_t at = offset_ + i;
    return (*chunks_)[at / BlockChunk::kSize]->slots[at % BlockChunk::kSize];
  }
  const block::Block& front() const { return (*this)[0]; }
  const block::Block& back() const { return (*this)[size_ - 1]; }
  iterator begin() const;
  iterator end() const;

  BlockSpan subspan(size_t offset, size_t count = npos) const;
  BlockSpan first(size_t count) const { return subspan(0, count); }
  BlockSpan last(size_t count) const { return subspan(size_ - count, count); }

  // Calls `fn` with consecutive contiguous runs of the blocks, in order.
  void for_each_run(const std::function<void(std::span<const block::Block>)>& fn) const;

 private:
  const block::Block* base_ = nullptr;  // contiguous, when chunks_ is null
  const std::vector<std::shared_ptr<BlockChunk>>* chunks_ = nullptr;
  size_t offset_ = 0;
  size_t size_ = 0;
};

inline BlockIterator BlockSpan::begin() const { return {base_, chunks_, offset_}; }
inline BlockIterator BlockSpan::end() const { return {base_, chunks_, offset_ + size_}; }

// Blocks in chunks that copies of the list share: a copy costs a pointer a chunk, and a block
// appended to one list is seen by no copy made before it. A list that parts from its copies
// (after `truncate`, or when another copy appended first) copies the chunk where they part.
class BlockList {
 public:
  static constexpr size_t kChunk = BlockChunk::kSize;
  using iterator = BlockSpan::iterator;
  using const_iterator = BlockSpan::iterator;
  using value_type = block::Block;

  BlockList() = default;
  BlockList(std::vector<block::Block> blocks);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const block::Block& operator[](size_t i) const { return chunks_[i / kChunk]->slots[i % kChunk]; }
  const block::Block& at(size_t i) const;
  const block::Block& front() const { return (*this)[0]; }
  const block::Block& back() const { return (*this)[size_ - 1]; }
  // Positions in the list as it is now.
  iterator begin() const { return BlockSpan(*this).begin(); }
  iterator end() const { return BlockSpan(*this).end(); }

  void push_back(block::Block b);
  // Keeps the first `n` blocks (n <= size()).
  void truncate(size_t n);
  std::vector<block::Block> to_vector() const;

  // Calls `fn` with consecutive runs of blocks from position `from` to the end.
  void for_each_run(size_t from,
                    const std::function<void(std::span<const block::Block>)>& fn) const;

  BlockList(const BlockList&) = default;
  BlockList& operator=(const BlockList&) = default;
  BlockList(BlockList&& other) noexcept
      : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {}
  BlockList& operator=(BlockList&& other) noexcept {
    chunks_ = std::move(other.chunks_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

 private:
  friend class BlockSpan;
  std::vector<std::shared_ptr<BlockChunk>> chunks_;
  size_t size_ = 0;
};

// Block by block.
bool operator==(BlockSpan a, BlockSpan b);

}  // namespace blockchain
