/*
 * Keeps blocks in 64-slot chunks that copies of a BlockList share by pointer, and reads them
 * through BlockSpan, which walks either a plain array or those chunks. A list writes only the slot
 * at its chunk's atomic `filled` frontier; when another list has already written it, the list
 * first copies its own blocks of that chunk. `for_each_run` splits a span at chunk borders, and
 * `to_vector` builds on it.
 */
#include "blockchain/block_list.h"

#include <algorithm>
#include <stdexcept>

namespace blockchain {

BlockSpan::BlockSpan(const BlockList& list) : chunks_(&list.chunks_), size_(list.size_) {}

BlockSpan BlockSpan::subspan(size_t offset, size_t count) const {
  BlockSpan out = *this;
  out.size_ = count == npos ? size_ - offset : count;
  if (chunks_ == nullptr)
    out.base_ = base_ + offset;
  else
    out.offset_ = offset_ + offset;
  return out;
}

void BlockSpan::for_each_run(const std::function<void(std::span<const block::Block>)>& fn) const {
  if (chunks_ == nullptr) {
    if (size_ > 0) fn(std::span<const block::Block>(base_, size_));
    return;
  }
  // Each pass covers up to the end of one chunk: with offset_ 60 and size_ 10, the runs are slots
  // 60–63 of chunk 0, then slots 0–5 of chunk 1.
  for (size_t i = 0; i < size_;) {
    const size_t at = offset_ + i;
    const size_t in_chunk = at % BlockChunk::kSize;
    const size_t n = std::min(BlockChunk::kSize - in_chunk, size_ - i);
    fn(std::span<const block::Block>(&(*chunks_)[at / BlockChunk::kSize]->slots[in_chunk], n));
    i += n;
  }
}

BlockList::BlockList(std::vector<block::Block> blocks) {
  chunks_.reserve((blocks.size() + kChunk - 1) / kChunk);
  for (block::Block& b : blocks) push_back(std::move(b));
}

const block::Block& BlockList::at(size_t i) const {
  if (i >= size_) throw std::out_of_range("block list index");
  return (*this)[i];
}

void BlockList::push_back(block::Block b) {
  const size_t slot = size_ % kChunk;
  // A truncated list may still hold a shared chunk at this index, so a new chunk is made only when
  // none exists.
  if (slot == 0 && size_ / kChunk == chunks_.size()) {
    chunks_.push_back(std::make_shared<BlockChunk>());
  }
  std::shared_ptr<BlockChunk>& chunk = chunks_[size_ / kChunk];
  // Claim the next slot; when a copy of this list (or this list before a truncate) has written
  // it already, the blocks this list keeps of the chunk move to a chunk of its own.
  size_t expected = slot;
  // The claim succeeds only while `filled` equals this list's slot; otherwise this list's first
  // `slot` blocks are copied into a new chunk.
  if (!chunk->filled.compare_exchange_strong(expected, slot + 1, std::memory_order_acq_rel)) {
    auto own = std::make_shared<BlockChunk>();
    std::copy_n(chunk->slots.get(), slot, own->slots.get());
    own->filled.store(slot + 1, std::memory_order_relaxed);
    chunk = std::move(own);
  }
  chunk->slots[slot] = std::move(b);
  ++size_;
}

void BlockList::truncate(size_t n) {
  if (n >= size_) return;
  // This keeps ceil(n/64) chunks: n 65 keeps two. The last chunk's `filled` stays past n, so the
  // next push_back copies it.
  chunks_.resize((n + kChunk - 1) / kChunk);
  size_ = n;
}

std::vector<block::Block> BlockList::to_vector() const {
  std::vector<block::Block> out;
  out.reserve(size_);
  for_each_run(
      0, [&](std::span<const block::Block> run) { out.insert(out.end(), run.begin(), run.end()); });
  return out;
}

void BlockList::for_each_run(size_t from,
                             const std::function<void(std::span<const block::Block>)>& fn) const {
  BlockSpan(*this).subspan(from).for_each_run(fn);
}

bool operator==(BlockSpan a, BlockSpan b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

}  // namespace blockchain
