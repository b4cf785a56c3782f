#include "blockchain/chain_view.h"

#include <algorithm>

namespace blockchain {

void BlockList::for_each_run(size_t from,
                             const std::function<void(std::span<const block::Block>)>& fn) const {
  for (size_t i = from; i < size_;) {
    const size_t in_chunk = i % kChunk;
    const size_t n = std::min(kChunk - in_chunk, size_ - i);
    fn(std::span<const block::Block>(&chunks_[i / kChunk]->slots[in_chunk], n));
    i += n;
  }
}

std::shared_ptr<const ViewText> ChainView::text(
    ViewTextKind kind, const std::function<ViewText(const ChainView&)>& make) const {
  Slot& slot = texts_[static_cast<size_t>(kind)];
  // Readers that come while the text is being made wait for it rather than each making one.
  std::call_once(slot.once, [&] {
    slot.text = std::make_shared<const ViewText>(make(*this));
    slot.done.store(true, std::memory_order_release);
  });
  return slot.text;
}

std::shared_ptr<const ViewText> ChainView::made(ViewTextKind kind) const {
  const Slot& slot = texts_[static_cast<size_t>(kind)];
  return slot.done.load(std::memory_order_acquire) ? slot.text : nullptr;
}

void ViewPublisher::publish(const Blockchain& chain, bool force) {
  const std::shared_ptr<const ChainView> old = current();
  const size_t n = chain.blocks.size();
  if (!force && old && old->blocks.size() == n && old->tip_hash == chain.blocks.back().hash) return;

  auto view = std::make_shared<ChainView>();
  BlockList& list = view->blocks;
  // The blocks both chains share (by the hash links, every block up to the last one whose hash
  // agrees) keep the old list's chunks, but for the chunk where they part: later slots of that
  // one are read by the old list, so its shared part is copied into a chunk of its own.
  size_t kept = 0;
  if (old) {
    for (size_t i = std::min(old->blocks.size(), n); i > 0; --i)
      if (old->blocks[i - 1].hash == chain.blocks[i - 1].hash) {
        kept = i;
        break;
      }
  }
  if (kept > 0) {
    const size_t whole = old->blocks.size() == kept
                             ? (kept + BlockList::kChunk - 1) / BlockList::kChunk
                             : kept / BlockList::kChunk;
    list.chunks_.assign(old->blocks.chunks_.begin(),
                        old->blocks.chunks_.begin() + static_cast<ptrdiff_t>(whole));
    if (whole * BlockList::kChunk < kept) {
      auto part = std::make_shared<BlockList::Chunk>();
      for (size_t i = whole * BlockList::kChunk; i < kept; ++i)
        part->slots[i % BlockList::kChunk] = old->blocks[i];
      list.chunks_.push_back(std::move(part));
    }
  }
  for (size_t i = kept; i < n; ++i) {
    if (i / BlockList::kChunk >= list.chunks_.size())
      list.chunks_.push_back(std::make_shared<BlockList::Chunk>());
    list.chunks_[i / BlockList::kChunk]->slots[i % BlockList::kChunk] = chain.blocks[i];
  }
  list.size_ = n;
  view->tip_index = chain.blocks.back().index;
  view->tip_hash = chain.blocks.back().hash;
  view->state = chain.state.clone();
  current_.store(std::move(view), std::memory_order_release);
}

}  // namespace blockchain
