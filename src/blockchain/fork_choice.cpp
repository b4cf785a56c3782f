#include "blockchain/fork_choice.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "blockchain/chain_store.h"
#include "blockchain/genesis.h"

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
  return !v && v.error().kind == Reject::not_stored ? BlockOutcome::unstored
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

// A whole replacement's verdict settled: refused (or unstored), or adopted as above.
void settle(Blockchain& chain, const Producer& producer, size_t orphans, Judged& j) {
  if (!j.verdict)
    j.outcome = refused_or_unstored(j.verdict);
  else
    adopted(chain, producer, orphans, j);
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
BlockOutcome judge_without_the_chain(Blockchain& chain, const Block& b, const Producer& producer,
                                     Judged& j) {
  j.offered = b.index + 1;
  j.ours = chain.blocks.size();
  const Block& tip = chain.blocks.back();
  // On our tip but refused: the peer's own chain decides, as it always has.
  if (b.prev_hash == tip.hash) return BlockOutcome::ask_for_chain;
  const Block* parent = held_parent(chain, b);
  const bool linked = parent != nullptr && check_link(*parent, b);
  if (j.offered < j.ours || (j.offered == j.ours && !(b.hash < tip.hash))) {
    j.verdict = refuse(Reject::not_longer, b.index);
    if (linked) chain.side.remember(b);
    return BlockOutcome::refused;
  }
  // A longer chain that forks below a side block whose own parent is gone may still come
  // together once the peer's chain is here.
  std::optional<std::vector<Block>> suffix = known_suffix(chain, b);
  if (!suffix) {
    if (linked) chain.side.remember(b);
    return BlockOutcome::ask_for_chain;
  }
  // Blocks on our tip kept while they could not be stored: each goes on by itself, as it would
  // have when it came. One that the tip's rules refuse leaves the rest to the chain rules.
  while (!suffix->empty() && suffix->front().index == chain.blocks.size()) {
    Verdict next = chain.try_append(suffix->front(), producer.slot_duration_ms);
    if (!next && next.error().kind == Reject::not_stored) {
      if (linked) chain.side.remember(b);
      j.verdict = std::move(next);
      return BlockOutcome::unstored;
    }
    if (!next) break;
    suffix->erase(suffix->begin());
  }
  if (suffix->empty()) return BlockOutcome::appended;
  const size_t keep = suffix->front().index;
  // Ours past the fork, which a peer may build on next.
  const std::vector<Block> dropped(chain.blocks.begin() + static_cast<ptrdiff_t>(keep),
                                   chain.blocks.end());
  std::vector<action::ActionEnvelope> abandoned;
  j.verdict = chain.replace_from(keep, std::move(*suffix), &abandoned);
  if (!j.verdict) return refused_or_unstored(j.verdict);
  for (const Block& ours : dropped) chain.side.remember(ours);
  adopted(chain, producer, abandoned.size(), j);
  return BlockOutcome::adopted;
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
  if (j.on_tip.error().kind == Reject::not_stored) {
    // Kept, so that the next block of this peer takes it along once it can be stored, and no
    // whole chain is asked for meanwhile.
    j.outcome = BlockOutcome::unstored;
    chain.side.remember(b);
    return j;
  }
  j.outcome = judge_without_the_chain(chain, b, producer, j);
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
  settle(chain, producer, abandoned.size(), j);
  return j;
}

ForkState fork_state(const Blockchain& chain, const std::string& hash) {
  ForkState fork;
  fork.genesis_staking = chain.genesis_staking;
  auto at = std::find_if(chain.recent.begin(), chain.recent.end(),
                         [&](const RetainedState& r) { return r.hash == hash; });
  if (at == chain.recent.end()) return fork;
  fork.state = at->state.clone();
  for (auto it = chain.recent.begin(); it != at + 1; ++it)
    fork.run.push_back({it->hash, it->state.clone()});
  return fork;
}

namespace {

// Enough actions to keep every core busy checking signatures; few enough bytes that a window of
// large blocks stays small beside the chain.
constexpr size_t kWindowActions = 4096;
constexpr size_t kWindowBytes = size_t{16} << 20;

uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(since).count());
}

// What linking on to `b` needs of it.
Block header_of(const Block& b) {
  Block h;
  h.index = b.index;
  h.timestamp = b.timestamp;
  h.hash = b.hash;
  return h;
}

}  // namespace

std::optional<std::string> ChainCandidate::fork_wanted(const Block& b) const {
  if (forked_ || refused_ || fork_ || kept_ == 0) return std::nullopt;
  const BlockList& ours = ours_->blocks;
  if (kept_ < ours.size() && ours[kept_].hash == b.hash && ours[kept_] == b) return std::nullopt;
  return ours[kept_ - 1].hash;
}

const Block& ChainCandidate::parent() const {
  if (!window_.empty()) return window_.back();
  if (!held_.empty()) return held_.back();
  return *fork_block_;
}

Verdict ChainCandidate::start_fork() {
  forked_ = true;
  const BlockList& ours = ours_->blocks;
  fork_hash_ = ours[kept_ - 1].hash;
  fork_block_ = header_of(ours[kept_ - 1]);
  ForkState fork = fork_ ? std::move(*fork_) : ForkState{};
  fork_.reset();
  if (fork.state) {
    state_ = std::move(*fork.state);
    run_ = std::move(fork.run);
    return {};
  }
  // Not retained: our shared blocks are replayed from genesis, as a whole chain's would be.
  state_ = genesis_state(fork.genesis_staking);
  Verdict ok;
  ours.for_each_run(0, [&](std::span<const Block> run) {
    if (!ok || run.empty() || run.front().index >= kept_) return;
    run = run.first(std::min<size_t>(run.size(), kept_ - run.front().index));
    replay_checked(run, [&](const Block& b) {
      ok = replay_strictly(state_, b);
      if (ok) keep_retained(run_, b.hash, state_);
      return bool(ok);
    });
  });
  return ok;
}

Verdict ChainCandidate::add(Block b, size_t bytes) {
  if (refused_) return refuse(Reject::not_next, b.index);
  if (!forked_) {
    const BlockList& ours = ours_->blocks;
    if (kept_ < ours.size() && ours[kept_].hash == b.hash && ours[kept_] == b) {
      ++kept_;
      kept_bytes_ += bytes;
      return {};
    }
    // Ours starts with the genesis block; the candidate does not.
    Verdict started = kept_ == 0 ? Verdict(refuse(Reject::not_next, 0)) : start_fork();
    if (!started) {
      refused_ = true;
      return started;
    }
  }
  const Block& p = parent();
  Verdict v = check_link(p, b);
  if (v) v = check_time(p, b, unix_seconds());
  if (!v) {
    refused_ = true;
    window_.clear();
    held_.clear();
    return v;
  }
  window_actions_ += b.actions.size();
  window_bytes_ += bytes;
  held_bytes_ += bytes;
  window_.push_back(std::move(b));
  if (window_actions_ >= kWindowActions || window_bytes_ >= kWindowBytes) return replay_window();
  return {};
}

Verdict ChainCandidate::replay_window() {
  Verdict ok;
  replay_checked(window_, [&](const Block& b) {
    ok = replay_strictly(state_, b);
    if (!ok) return false;
    keep_retained(run_, b.hash, state_);
    return true;
  });
  window_actions_ = window_bytes_ = 0;
  if (!ok) {
    refused_ = true;
    window_.clear();
    held_.clear();
    return ok;
  }
  held_.insert(held_.end(), std::make_move_iterator(window_.begin()),
               std::make_move_iterator(window_.end()));
  window_.clear();
  return {};
}

Verdict ChainCandidate::finish() {
  if (refused_) return refuse(Reject::not_next, 0);
  return window_.empty() ? Verdict{} : replay_window();
}

ReplayedSuffix ChainCandidate::take(bool last) {
  ReplayedSuffix out;
  out.keep = kept_;
  out.fork_hash = fork_hash_;
  out.blocks = std::move(held_);
  held_.clear();
  if (last) {
    out.state = std::move(state_);
    out.run = std::move(run_);
    return out;
  }
  out.state = state_.clone();
  for (const RetainedState& r : run_) out.run.push_back({r.hash, r.state.clone()});
  if (!out.blocks.empty()) {
    fork_block_ = header_of(out.blocks.back());
    fork_hash_ = out.blocks.back().hash;
    kept_ += out.blocks.size();
    kept_bytes_ += held_bytes_;
    held_bytes_ = 0;
  }
  return out;
}

Judged accept_candidate(Blockchain& chain, ChainCandidate& candidate, const Producer& producer,
                        bool last) {
  Judged j;
  j.offered = candidate.length();
  j.ours = chain.blocks.size();
  if (!candidate.forked()) {
    // All of it is ours: as long as ours at most, with our tip.
    j.outcome = BlockOutcome::refused;
    j.verdict = refuse(Reject::not_longer, j.offered == 0 ? 0 : j.offered - 1);
    return j;
  }
  std::vector<action::ActionEnvelope> abandoned;
  ReplayedSuffix suffix = candidate.take(last);
  const size_t keep = suffix.keep;
  if (keep <= chain.blocks.size() && chain.blocks[keep - 1].hash == suffix.fork_hash) {
    j.verdict = chain.adopt_replayed(std::move(suffix), &abandoned);
  } else if (keep > candidate.ours().size()) {
    // What it went on from, adopted from it earlier, was replaced since by another chain.
    j.verdict = refuse(Reject::not_next, suffix.blocks.empty() ? 0 : suffix.blocks[0].index);
  } else {
    // Our chain moved off the block it forks from while it arrived: judged whole, with the
    // blocks it shared with ours as they were.
    std::vector<Block> whole;
    whole.reserve(keep + suffix.blocks.size());
    candidate.ours().for_each_run(0, [&](std::span<const Block> run) {
      for (const Block& b : run)
        if (whole.size() < keep) whole.push_back(b);
    });
    whole.insert(whole.end(), std::make_move_iterator(suffix.blocks.begin()),
                 std::make_move_iterator(suffix.blocks.end()));
    j.verdict = chain.replace_chain(std::move(whole), &abandoned);
  }
  settle(chain, producer, abandoned.size(), j);
  return j;
}

}  // namespace blockchain
