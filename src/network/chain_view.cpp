#include "network/chain_view.h"

namespace network {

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
  std::call_once(slot.once, [&] { slot.text = std::make_shared<const ViewText>(make(*this)); });
  return slot.text;
}

void ViewPublisher::publish(const blockchain::Blockchain& chain, bool force) {
  const std::shared_ptr<const ChainView> old = current();
  const size_t n = chain.blocks.size();
  if (!force && old && old->blocks.size() == n && old->tip_hash == chain.blocks.back().hash) return;

  auto view = std::make_shared<ChainView>();
  // The old list's chunks are extended when the chain still holds its tip at the same place,
  // which by the hash links means the same blocks before it; any other change starts anew.
  size_t kept = 0;
  if (old && old->blocks.size() <= n &&
      chain.blocks[old->blocks.size() - 1].hash == old->tip_hash) {
    view->blocks = old->blocks;
    kept = old->blocks.size();
  }
  BlockList& list = view->blocks;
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

}  // namespace network
