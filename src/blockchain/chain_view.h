// The chain as of its last accepted change, published for readers that must not wait for the
// chain lock: the blocks up to the tip, the tip's index and hash, and a copy of the state after
// it. A view never changes once published; the next change publishes a new one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "blockchain/blockchain.h"

namespace blockchain {

// An answer text made from a view, with the offsets the maker chose to mark (for lists, where
// each element begins), so that part of it can be sent without a copy.
struct ViewText {
  std::string text;
  std::vector<size_t> marks;
};

// The texts a view makes at most once, for every reader of that view.
enum class ViewTextKind : size_t {
  chain_pretty,
  state_pretty,
  light_headers,
  clob_orderbook,
  count
};

struct ChainView {
  BlockList blocks;  // genesis first, never empty
  uint64_t tip_index = 0;
  std::string tip_hash;
  state::WorldState state;  // the state after the tip

  const block::Block& tip() const { return blocks.back(); }

  // The text of `kind`: made by `make` for the first reader that asks, then shared.
  std::shared_ptr<const ViewText> text(ViewTextKind kind,
                                       const std::function<ViewText(const ChainView&)>& make) const;
  // The text of `kind` when it has been made already, without waiting; otherwise nothing.
  std::shared_ptr<const ViewText> made(ViewTextKind kind) const;

 private:
  struct Slot {
    std::once_flag once;
    std::shared_ptr<const ViewText> text;
    std::atomic<bool> done{false};  // set once `text` holds the made text
  };
  mutable std::array<Slot, static_cast<size_t>(ViewTextKind::count)> texts_;
};

// Makes and publishes views; called by the holder of the chain lock only.
class ViewPublisher {
 public:
  // Publishes the chain as it stands when it differs from the published view (another tip or
  // another number of blocks), or always when `force`.
  void publish(const Blockchain& chain, bool force = false);
  std::shared_ptr<const ChainView> current() const {
    return current_.load(std::memory_order_acquire);
  }

 private:
  std::atomic<std::shared_ptr<const ChainView>> current_;
};

}  // namespace blockchain
