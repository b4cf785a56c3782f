// What becomes of a peer's block or whole chain: appended to our tip, adopted as a better chain
// (with the actions of our dropped blocks applied again on top), refused, or, when only the
// peer's chain can tell, a request for it. The peer code acts on the answer: it reports,
// relays and asks; the decision is made here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block/block.h"
#include "blockchain/blockchain.h"
#include "blockchain/chain_view.h"

namespace blockchain {

enum class BlockOutcome {
  held,           // a block we hold already: nothing to learn
  appended,       // on our tip
  adopted,        // the chain it ends (or the peer's chain) replaced ours
  refused,        // the chain it ends (or the peer's chain) loses to ours
  ask_for_chain,  // only the peer's chain can decide
  unstored,       // our failure: it could not be stored, nor could a whole chain be now
};

// This node's part in making blocks: its validator address, if any, and its slot length.
struct Producer {
  std::optional<std::string> validator_address;
  uint64_t slot_duration_ms = 1000;
};

struct [[nodiscard]] Judged {
  BlockOutcome outcome = BlockOutcome::ask_for_chain;
  Verdict on_tip;      // of a peer's block as the next one of our tip
  Verdict verdict;     // of the chain judged, when one was
  uint64_t index = 0;  // the block judged (a whole chain: none)
  std::string hash;
  size_t offered = 0;  // blocks of the chain judged
  size_t ours = 0;     // blocks of our chain before it was judged
  size_t orphans = 0;  // actions of our dropped blocks that the adoption put back to wait
  // The blocks made again of those actions (to announce), and what became of the rest.
  WaitingBlocks again;
};

// A peer's block: held, appended to our tip, or else judged as the chain of its index + 1
// blocks, without the peer's copy when every block of it past our chain is known.
Judged accept_block(Blockchain& chain, const block::Block& b, const Producer& producer);

// A peer's whole chain: adopted (outcome adopted) or refused.
Judged accept_chain(Blockchain& chain, std::vector<block::Block> candidate,
                    const Producer& producer);

// What a chain being judged away from the lock starts its replay from at the block it forks
// from: the retained state after that block (none when it is not retained) with the retained
// states up to it, and the genesis state's kind for a replay from genesis.
struct ForkState {
  std::optional<state::WorldState> state;
  std::deque<RetainedState> run;
  bool genesis_staking = false;
};
ForkState fork_state(const Blockchain& chain, const std::string& hash);

// A peer's chain judged block by block as it arrives, away from the chain lock. The blocks it
// shares with ours (as of the view it was given) are passed over; each later one is linked to
// its parent, its hash and timestamp checked, and replayed, a window of blocks at a time so
// that their signatures are checked together on all cores. It holds the blocks past the fork
// and the state they reach, nothing else of the peer's line.
class ChainCandidate {
 public:
  explicit ChainCandidate(std::shared_ptr<const ChainView> ours) : ours_(std::move(ours)) {}

  // The hash of the block `b` would fork from, when `b` is the first block past the ones shared
  // with ours and the state there is not known yet: the caller looks it up (fork_state) under
  // the lock and hands it over before adding `b`.
  std::optional<std::string> fork_wanted(const block::Block& b) const;
  void set_fork(ForkState fork) { fork_ = std::move(fork); }

  // Judges the next block, whose text took `bytes`; the first refusal is final, and the blocks
  // held so far are dropped with it.
  [[nodiscard]] Verdict add(block::Block b, size_t bytes);
  // Replays the blocks still waiting for their window; then every block held is judged.
  [[nodiscard]] Verdict finish();

  size_t length() const { return kept_ + held_.size() + window_.size(); }  // blocks so far
  size_t held_bytes() const { return held_bytes_; }  // text of the blocks past the fork
  size_t kept_bytes() const { return kept_bytes_; }  // text of the blocks that are ours
  bool forked() const { return forked_; }
  // Our blocks as they were when it began: those it shares with ours are these.
  const BlockList& ours() const { return ours_->blocks; }

  // Hands over the judged blocks past the fork (after finish()), to be adopted; the candidate
  // goes on from their tip as if they were ours, or gives up the state when `last`.
  ReplayedSuffix take(bool last);

 private:
  [[nodiscard]] Verdict start_fork();
  [[nodiscard]] Verdict replay_window();
  const block::Block& parent() const;

  std::shared_ptr<const ChainView> ours_;
  std::optional<ForkState> fork_;
  bool forked_ = false;
  bool refused_ = false;
  size_t kept_ = 0;  // our first blocks that the candidate shares, or the tip it goes on from
  std::string fork_hash_;
  std::optional<block::Block> fork_block_;  // the block at kept_ - 1 once past the view's
  std::vector<block::Block> held_;          // linked and replayed
  std::vector<block::Block> window_;        // linked, waiting to be replayed
  size_t window_actions_ = 0;
  size_t window_bytes_ = 0;
  size_t held_bytes_ = 0;
  size_t kept_bytes_ = 0;
  state::WorldState state_;  // after the last block of held_
  std::deque<RetainedState> run_;
};

// Adopts a judged candidate (after finish()) when it makes a better chain than ours: the
// outcome adopted, or refused. `last`: nothing more of the peer's chain follows.
Judged accept_candidate(Blockchain& chain, ChainCandidate& candidate, const Producer& producer,
                        bool last);

}  // namespace blockchain
