#include "blockchain/fork_choice.h"

#include <algorithm>
#include <utility>

#include "blockchain/chain_store.h"

namespace blockchain {
namespace {

using block::Block;

// Whether `b` is built on a block of our chain.
bool builds_on_ours(const Blockchain& chain, const Block& b) {
  return b.index > 0 && b.index - 1 < chain.blocks.size() &&
         chain.blocks[b.index - 1].hash == b.prev_hash;
}

// The block `b` is built on, when we hold it: on our chain or among the side blocks.
const Block* held_parent(const Blockchain& chain, const Block& b) {
  if (b.index == 0) return nullptr;
  if (builds_on_ours(chain, b)) return &chain.blocks[b.index - 1];
  return chain.side.find(b.prev_hash, b.index - 1);
}

// A chain we did not take: refused by the rules, or not stored, which is our own failure.
BlockOutcome refused_or_unstored(const Verdict& v) {
  return !v && v.error().kind == Rejection::not_stored ? BlockOutcome::unstored
                                                       : BlockOutcome::refused;
}

// After an adoption, under the same lock, so that no other block takes an orphan's place: the
// actions of our abandoned blocks go on top of the adopted tip, in their order, in blocks of at
// most a batch each, by the rule that makes blocks of submitted actions; outside this node's
// slot they wait for its next block.
void adopted(Blockchain& chain, const Producer& producer, size_t orphans, Judged& j) {
  j.outcome = BlockOutcome::adopted;
  j.orphans = orphans;
  if (orphans > 0)
    j.again = chain.make_waiting_blocks(producer.validator_address, producer.slot_duration_ms);
}

// The block's chain from the fork with our chain on, when every block of it is ours or a side
// block; none when one is unknown.
std::optional<std::vector<Block>> known_suffix(const Blockchain& chain, const Block& b) {
  std::vector<Block> suffix{b};
  while (!builds_on_ours(chain, suffix.back())) {
    const Block* seen = held_parent(chain, suffix.back());
    if (seen == nullptr) return std::nullopt;
    suffix.push_back(*seen);
  }
  std::reverse(suffix.begin(), suffix.end());
  return suffix;
}

// A block that we could not append ends a chain of its index + 1 blocks. That chain is judged
// here whenever its outcome is known without the peer's copy: a chain that is not longer is
// refused by its length alone, and one whose blocks from our chain on we have seen is judged as
// the whole chain would be. Only a chain with an unseen block asks the peer. A block worth
// keeping (its own hash holds and we hold its parent, and nothing but the chain's length
// refused it) joins the side blocks; anything else is dropped at once.
void judge_without_the_chain(Blockchain& chain, const Block& b, const Producer& producer,
                             Judged& j) {
  j.offered = b.index + 1;
  j.ours = chain.blocks.size();
  const Block& tip = chain.blocks.back();
  // On our tip but refused: the peer's own chain decides, as it always has.
  if (b.prev_hash == tip.hash) return;
  const Block* parent = held_parent(chain, b);
  const bool linked = parent != nullptr && check_link(*parent, b);
  if (j.offered < j.ours || (j.offered == j.ours && !(b.hash < tip.hash))) {
    j.outcome = BlockOutcome::refused;
    j.verdict = refuse(Rejection::not_longer, b.index);
    if (linked) chain.side.remember(b);
    return;
  }
  // A longer chain that forks below a side block whose own parent is gone may still come
  // together once the peer's chain is here.
  std::optional<std::vector<Block>> suffix = known_suffix(chain, b);
  if (!suffix) {
    if (linked) chain.side.remember(b);
    return;
  }
  // Blocks on our tip kept while they could not be stored: each goes on by itself, as it would
  // have when it came. One that the tip's rules refuse leaves the rest to the chain rules.
  while (!suffix->empty() && suffix->front().index == chain.blocks.size()) {
    Verdict next = chain.try_append(suffix->front(), producer.slot_duration_ms);
    if (!next && next.error().kind == Rejection::not_stored) {
      if (linked) chain.side.remember(b);
      j.outcome = BlockOutcome::unstored;
      j.verdict = std::move(next);
      return;
    }
    if (!next) break;
    suffix->erase(suffix->begin());
  }
  if (suffix->empty()) {
    j.outcome = BlockOutcome::appended;
    return;
  }
  const size_t keep = suffix->front().index;
  // Ours past the fork, which a peer may build on next.
  const std::vector<Block> dropped(chain.blocks.begin() + static_cast<ptrdiff_t>(keep),
                                   chain.blocks.end());
  std::vector<action::ActionEnvelope> abandoned;
  j.verdict = chain.replace_from(keep, std::move(*suffix), &abandoned);
  if (!j.verdict) {
    j.outcome = refused_or_unstored(j.verdict);
    return;
  }
  for (const Block& ours : dropped) chain.side.remember(ours);
  adopted(chain, producer, abandoned.size(), j);
}

}  // namespace

Judged accept_block(Blockchain& chain, const Block& b, const Producer& producer) {
  Judged j;
  j.index = b.index;
  j.hash = b.hash;
  if (b.index < chain.blocks.size() && chain.blocks[b.index].hash == b.hash) {
    j.outcome = BlockOutcome::held;
    return j;
  }
  j.on_tip = chain.try_append(b, producer.slot_duration_ms);
  if (j.on_tip) {
    j.outcome = BlockOutcome::appended;
    return j;
  }
  if (j.on_tip.error().kind == Rejection::not_stored) {
    // Kept, so that the next block of this peer takes it along once it can be stored, and no
    // whole chain is asked for meanwhile.
    j.outcome = BlockOutcome::unstored;
    chain.side.remember(b);
    return j;
  }
  judge_without_the_chain(chain, b, producer, j);
  // While storing fails, a whole chain would fail to be stored too: it is asked for only once a
  // rewrite finds room.
  if (j.outcome == BlockOutcome::ask_for_chain && chain.store_failure() &&
      !chain.store->room_for_rewrite())
    j.outcome = BlockOutcome::unstored;
  return j;
}

Judged accept_chain(Blockchain& chain, std::vector<Block> candidate, const Producer& producer) {
  Judged j;
  j.offered = candidate.size();
  j.ours = chain.blocks.size();
  std::vector<action::ActionEnvelope> abandoned;
  j.verdict = chain.replace_chain(std::move(candidate), &abandoned);
  if (!j.verdict) {
    j.outcome = refused_or_unstored(j.verdict);
    return j;
  }
  adopted(chain, producer, abandoned.size(), j);
  return j;
}

}  // namespace blockchain
