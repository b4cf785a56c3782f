// The node's chain and the world state it produces, the rules that extend, judge or replace it,
// and the data files that keep both across restarts.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "action/action.h"
#include "block/block.h"
#include "blockchain/block_list.h"
#include "blockchain/side_blocks.h"
#include "platform/json/json.h"
#include "state/world_state.h"

namespace blockchain {

// One envelope's outcome in a batch: success, or the error text of WorldState::apply.
using ActionOutcome = std::expected<void, std::string>;

struct BatchOutcome {
  std::optional<block::Block> block;  // present exactly when some envelope succeeded
  std::vector<ActionOutcome> outcomes;
};

struct ChainStore;

// Why a peer's block or chain was not taken.
enum class Reject {
  not_next,        // does not link on: index or prev_hash
  bad_hash,        // its own hash does not hold
  wrong_proposer,  // names someone who does not lead its slot
  replay_failed,   // an action fails on replay
  state_root,      // the replay does not reach the declared state root
  not_longer,      // a chain that is not longer (or as long with a smaller tip hash)
  not_stored,      // could not be put on stable storage
  bad_time,        // stamped too far ahead of our clock, or too far before its parent
};

// What a wrong_proposer refusal says besides: whom the block names, its slot and the slot's
// leader.
struct ProposerDetail {
  std::string proposer;
  uint64_t slot = 0;
  std::optional<std::string> leader;

  friend bool operator==(const ProposerDetail&, const ProposerDetail&) = default;
};

// What a replay_failed refusal says besides: the failing action's id prefix.
struct ActionDetail {
  std::string action_id;

  friend bool operator==(const ActionDetail&, const ActionDetail&) = default;
};

// A refusal with what its report needs: the block judged, the error text where there is one,
// and what its kind says besides.
struct [[nodiscard]] Rejection {
  Reject kind = Reject::not_next;
  uint64_t index = 0;
  std::string detail;
  std::variant<std::monostate, ProposerDetail, ActionDetail> about;

  // What its kind says besides, or an empty record where that was not given.
  template <class T>
  T told() const {
    const T* d = std::get_if<T>(&about);
    return d != nullptr ? *d : T{};
  }

  friend bool operator==(const Rejection&, const Rejection&) = default;
};

using Verdict = std::expected<void, Rejection>;

// Why the chain of a data directory does not replay: the first block refused (replay_failed or
// state_root) and, for replay_failed, the action that failed.
struct ReplayRefusal {
  Rejection why;
  std::optional<action::Action> action;
};

// The refusal of block `index` for `kind`, with the system's error text where there is one.
[[nodiscard]] std::unexpected<Rejection> refuse(Reject kind, uint64_t index,
                                                std::string detail = {});

// `b` as the block after `prev`: its index and prev_hash follow on, and its own hash holds.
[[nodiscard]] Verdict check_link(const block::Block& prev, const block::Block& b);

// How far a peer's block may be stamped ahead of our clock, or before its parent: clocks of
// nodes drift apart by a little, never by this much.
inline constexpr uint64_t MAX_CLOCK_DRIFT_SECS = 15;

// `b`'s timestamp, with `prev` its parent and `now` our clock in Unix seconds: at most
// MAX_CLOCK_DRIFT_SECS ahead of `now` and at most that much before the parent's.
[[nodiscard]] Verdict check_time(const block::Block& prev, const block::Block& b, uint64_t now);

// The slot that `timestamp` falls in and its stake-weighted leader (none without validators).
struct SlotLeader {
  uint64_t slot = 0;
  std::optional<std::string> leader;
};
SlotLeader slot_leader(const state::WorldState& state, uint64_t timestamp,
                       uint64_t slot_duration_ms);

// A block that names a proposer names the leader of its slot; one that names none passes.
[[nodiscard]] Verdict check_proposer(const state::WorldState& state, const block::Block& b,
                                     uint64_t slot_duration_ms);

// Replays `b` on `state` by the rules of a peer's block: every action succeeds and a declared
// state root is reached.
[[nodiscard]] Verdict replay_strictly(state::WorldState& state, const block::Block& b);

// Calls `replay` for each of `blocks` in order until one gives false (then false), with the
// signatures of the next few thousand actions checked ahead on all cores each time.
bool replay_checked(BlockSpan blocks, const std::function<bool(const block::Block&)>& replay);

// What replaying `b` at start-up costs, in units of about a microsecond of this machine's work:
// each action, more for a signed one, and the gas each EVM transaction used (read from its
// receipt in `after`, the state after the block).
uint64_t replay_work(const block::Block& b, const state::WorldState& after);
inline constexpr uint64_t WORK_PER_ACTION = 10;
inline constexpr uint64_t WORK_PER_SIGNATURE = 70;
inline constexpr uint64_t GAS_PER_WORK = 600;

// The state after one block of the chain, named by the block's hash.
struct RetainedState {
  std::string hash;
  state::WorldState state;
};

// How many of the latest states are kept for replacements that fork near the tip.
inline constexpr size_t RETAINED_STATES = 64;

// Appends the state after the block named `hash` to `run`, keeping the last RETAINED_STATES.
// The older states give up their own versions of the state tree for the newest one's: a
// replacement that forks there rarely comes, and then brings the tree back by what differs,
// while a version kept per state would hold what each block changed for as long as it is kept.
void keep_retained(std::deque<RetainedState>& run, std::string hash,
                   const state::WorldState& after);

// A peer's chain past our first `keep` blocks (at least the genesis block), replayed by the
// rules of a peer's chain on the state after our block `keep` - 1, whose hash is `fork_hash`:
// `state` is the state after its last block, `run` the states after the latest ones.
struct ReplayedSuffix {
  size_t keep = 0;
  std::string fork_hash;
  std::vector<block::Block> blocks;
  state::WorldState state;
  std::deque<RetainedState> run;
};

// At most this many waiting actions go into one block, the batcher's own bound.
inline constexpr size_t WAITING_PER_BLOCK = 64;

// The blocks made of waiting actions, and the actions that failed on the way (id, error text):
// those are dropped, as an action that fails in any batch is.
struct WaitingBlocks {
  std::vector<block::Block> blocks;
  std::vector<std::pair<std::string, std::string>> failures;
  size_t left = 0;  // still waiting afterwards
};

// The callers hold the chain lock for every call. Start-up findings are lines on standard
// output; a refused block or chain is a verdict for the caller to report. With a data directory, a
// change is made only once it is on stable storage: a block that cannot be stored is not accepted,
// and the chain and state stay as they were.
struct Blockchain {
  BlockList blocks;         // oldest first, never empty, the genesis block first
  state::WorldState state;  // the state after the last block
  std::optional<std::string> data_dir;
  bool genesis_staking = false;       // the genesis state holds the Staking contract (genesis.h)
  std::shared_ptr<ChainStore> store;  // the data directory's files, made on first use
  // The states after the latest blocks, oldest first, the last one after the tip. Kept only
  // while every block from genesis on has replayed by the rules of a peer's chain (a chain
  // loaded from files had its state root compared at its last block only), so that a
  // replacement that shares our first blocks need not replay them.
  std::deque<RetainedState> recent;
  // Actions of our blocks that an adoption dropped and the adopted chain lacks, in their order:
  // each was acknowledged to its submitter, so it waits for a block of this node (the node may
  // not make one outside its slot). None of them is in `blocks`. Kept in WAITING_FILE.
  std::vector<action::ActionEnvelope> waiting;
  // Peers' blocks that are not on our chain, and ours that a replacement dropped.
  SideBlocks side;

  // The genesis block alone, with the genesis state.
  static Blockchain fresh(std::optional<std::string> data_dir = std::nullopt,
                          bool genesis_staking = false);
  // The chain of a starting node: the data directory's chain file when it is usable (else the
  // genesis block alone), and its state from the latest snapshot that reaches its block's state
  // root, with the later blocks replayed (else a replay from genesis). Each finding is printed
  // on standard output. Every action must apply and the replay reach the state root of the last
  // block that declares one, or the first block that fails is the refusal: a state that skipped
  // an action its submitter was told of is never served. Nothing is written before that.
  [[nodiscard]] static std::expected<Blockchain, ReplayRefusal> load(
      std::optional<std::string> data_dir, bool genesis_staking = false);

  // Applies the batch to a copy of the state and appends the block of the envelopes that
  // succeeded. With a proposer (the node's validator address), the batch is made only when
  // that address leads the slot of the block's own timestamp (the clock is read once); the
  // error text of the refusal covers the whole batch, as does "block could not be stored:
  // {system's error text}".
  [[nodiscard]] std::expected<BatchOutcome, std::string> finalize_batch(
      std::vector<action::ActionEnvelope> batch, const std::optional<std::string>& proposer,
      uint64_t slot_duration_ms);
  // A peer's next block: appended when it links to the tip, hashes right, names the leader of
  // its slot (if it names anyone; the slot numbered from its timestamp with this node's slot
  // length), replays cleanly and reaches its declared state root, and is stored; else the
  // first of these rules that it breaks is the verdict. The waiting actions that it holds are
  // dropped.
  [[nodiscard]] Verdict try_append(block::Block block, uint64_t slot_duration_ms = 1000);
  // A peer's whole chain: adopted when longer (or as long with a smaller tip hash), well
  // formed from genesis, and replayed cleanly from the genesis state. On adoption the envelopes
  // of our dropped blocks that the adopted chain does not hold (the same id with the same
  // action) join `waiting`, stored before the chain is, and `abandoned` (when given) receives
  // them, in chain order; waiting actions that the adopted chain holds are dropped.
  [[nodiscard]] Verdict replace_chain(std::vector<block::Block> candidate,
                                      std::vector<action::ActionEnvelope>* abandoned = nullptr);
  // The same judgement of the chain made of our first `keep` blocks (at least the genesis block)
  // followed by `suffix`, without a copy of the shared blocks; only the blocks after the fork
  // are replayed when the state before it is retained.
  [[nodiscard]] Verdict replace_from(size_t keep, std::vector<block::Block> suffix,
                                     std::vector<action::ActionEnvelope>* abandoned = nullptr);
  // Adopts a chain judged already: our first `keep` blocks followed by `suffix.blocks`, by the
  // length rule, stored as replace_chain stores one. Refused (not_next) when our block
  // `keep` - 1 is no longer the one it was replayed on.
  [[nodiscard]] Verdict adopt_replayed(ReplayedSuffix suffix,
                                       std::vector<action::ActionEnvelope>* abandoned = nullptr);
  // Makes blocks of the waiting actions, oldest first, while this node may make blocks; those
  // of a batch refused whole (outside the slot, or not stored) keep waiting.
  WaitingBlocks make_waiting_blocks(const std::optional<std::string>& proposer,
                                    uint64_t slot_duration_ms);
  // Genesis first, then each block linked to its predecessor by index and hash, each hash valid.
  [[nodiscard]] static bool is_structurally_valid(BlockSpan blocks);

  // What the last failed store printed, while no store has succeeded since; none without a
  // data directory.
  const std::optional<std::string>& store_failure() const;

  // Returns once the snapshots handed to the writer so far are written (or have failed).
  void wait_for_snapshots() const;
};

inline constexpr std::string_view CHAIN_FILE = "chain.json";
inline constexpr std::string_view SNAPSHOT_FILE = "state_snapshot.json";
inline constexpr std::string_view SNAPSHOT_META_FILE = "state_snapshot.meta";
// The waiting actions as one compact JSON list of envelopes.
inline constexpr std::string_view WAITING_FILE = "waiting_actions.json";

struct SnapshotFile {
  uint64_t as_of_index = 0;  // the tip block whose resulting state this is
  state::WorldState state;

  friend bool operator==(const SnapshotFile&, const SnapshotFile&) = default;
};

// The commit mark of a snapshot: written last, naming the same index.
struct SnapshotMeta {
  uint64_t as_of_index = 0;

  friend bool operator==(const SnapshotMeta&, const SnapshotMeta&) = default;
};

std::string to_compact_json(const SnapshotFile& snapshot);
std::string to_compact_json(const SnapshotMeta& meta);
// Whole files read as bytes: the record in object or array form, then only whitespace.
[[nodiscard]] json::Result<SnapshotFile> parse_snapshot_file(std::string_view bytes);
[[nodiscard]] json::Result<SnapshotMeta> parse_snapshot_meta(std::string_view bytes);

}  // namespace blockchain
