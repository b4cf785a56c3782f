#include "blockchain/side_blocks.h"

namespace blockchain {

size_t SideBlocks::footprint(const block::Block& b) {
  std::string text;
  block::write_compact(text, b);
  return sizeof(block::Block) + text.size() + b.actions.size() * sizeof(action::ActionEnvelope);
}

void SideBlocks::remember(const block::Block& b) {
  if (find(b.hash, b.index) != nullptr) return;
  const size_t bytes = footprint(b);
  if (bytes > limit_) return;
  while (!kept_.empty() && bytes_ + bytes > limit_) {
    bytes_ -= kept_.front().bytes;
    kept_.pop_front();
  }
  kept_.push_back({b, bytes});
  bytes_ += bytes;
}

const block::Block* SideBlocks::find(const std::string& hash, uint64_t index) const {
  for (const Kept& k : kept_)
    if (k.block.hash == hash && k.block.index == index) return &k.block;
  return nullptr;
}

}  // namespace blockchain
