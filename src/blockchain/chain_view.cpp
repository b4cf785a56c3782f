#include "blockchain/chain_view.h"

#include <algorithm>

namespace blockchain {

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
  // The view shares the chain's blocks: a copy of the list is a pointer a chunk.
  view->blocks = chain.blocks;
  view->tip_index = chain.blocks.back().index;
  view->tip_hash = chain.blocks.back().hash;
  view->state = chain.state.clone();
  current_.store(std::move(view), std::memory_order_release);
}

}  // namespace blockchain
