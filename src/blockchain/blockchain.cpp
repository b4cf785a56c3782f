#include "blockchain/blockchain.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "blockchain/chain_store.h"
#include "blockchain/genesis.h"
#include "consensus/consensus.h"
#include "platform/hash/hash.h"
#include "platform/hex/hex.h"
#include "platform/log/log.h"
#include "state/signing.h"

namespace blockchain {
namespace {

using block::Block;

uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(since).count());
}

// The envelopes among `wanted` that `blocks` hold: the same id with the same action. A block
// of a peer may reuse an id for another action, which does not stand for ours.
std::unordered_set<const action::ActionEnvelope*> held_in(
    std::span<const action::ActionEnvelope> wanted, std::span<const BlockSpan> parts) {
  std::unordered_multimap<std::string_view, const action::ActionEnvelope*> by_id;
  for (const action::ActionEnvelope& e : wanted) by_id.emplace(e.id, &e);
  std::unordered_set<const action::ActionEnvelope*> held;
  if (by_id.empty()) return held;
  for (BlockSpan part : parts)
    for (const Block& b : part)
      for (const action::ActionEnvelope& e : b.actions) {
        auto [from, to] = by_id.equal_range(e.id);
        for (auto it = from; it != to; ++it)
          if (it->second->action == e.action) held.insert(it->second);
      }
  return held;
}

// The envelopes of `dropped`, in chain order, less those the adopted chain (`kept` then
// `added`) holds anywhere.
std::vector<action::ActionEnvelope> abandoned_envelopes(BlockSpan dropped, BlockSpan kept,
                                                        BlockSpan added) {
  std::vector<action::ActionEnvelope> all;
  for (const Block& b : dropped) all.insert(all.end(), b.actions.begin(), b.actions.end());
  const BlockSpan parts[] = {kept, added};
  const auto held = held_in(all, parts);
  std::vector<action::ActionEnvelope> out;
  for (const action::ActionEnvelope& e : all)
    if (!held.contains(&e)) out.push_back(e);
  return out;
}

// `waiting` less the envelopes that `blocks` hold; true when any went.
bool drop_held(std::vector<action::ActionEnvelope>& waiting, BlockSpan blocks) {
  const BlockSpan parts[] = {blocks};
  const auto held = held_in(waiting, parts);
  if (held.empty()) return false;
  std::vector<action::ActionEnvelope> rest;
  for (const action::ActionEnvelope& e : waiting)
    if (!held.contains(&e)) rest.push_back(e);
  waiting = std::move(rest);
  return true;
}

// At most the first 8 bytes of an id, cut back to a whole UTF-8 character.
std::string_view id_prefix(std::string_view id) {
  if (id.size() <= 8) return id;
  size_t end = 8;
  while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xc0) == 0x80) --end;
  return id.substr(0, end);
}

// The actions of `blocks`, for their signatures to be checked ahead.
std::vector<const action::Action*> actions_of(BlockSpan blocks) {
  std::vector<const action::Action*> out;
  for (const Block& b : blocks)
    for (const action::ActionEnvelope& e : b.actions) out.push_back(&e.action);
  return out;
}

// Applies `b`'s actions to `state` with the block's index and timestamp: the first failure is
// the verdict, and `failed` points at its envelope when given.
[[nodiscard]] Verdict apply_actions(state::WorldState& state, const Block& b,
                                    const action::ActionEnvelope** failed = nullptr) {
  for (const action::ActionEnvelope& e : b.actions) {
    if (auto r = state.apply(e.action, b.index, b.timestamp); !r) {
      std::unexpected<Rejection> why = refuse(Reject::replay_failed, b.index, r.error());
      why.error().about = ActionDetail{std::string(id_prefix(e.id))};
      if (failed != nullptr) *failed = &e;
      return why;
    }
  }
  return {};
}

// `state`, reached by `b`, has the root `b` declares, if it declares one.
[[nodiscard]] Verdict check_root(const state::WorldState& state, const Block& b) {
  if (b.state_root) {
    if (std::string reached = state.compute_state_root(); reached != *b.state_root)
      return refuse(Reject::state_root, b.index,
                    "declared " + *b.state_root + ", replayed " + reached);
  }
  return {};
}

// The blocks from `from` on replayed onto the chain's state: every action applies, and the
// state reaches the root of the last block that declares one. A root costs a pass over every
// account, so the blocks before that one are compared only when it differs, in a second replay
// that names the first block that does.
[[nodiscard]] std::expected<void, ReplayRefusal> replay_loaded(Blockchain& chain, size_t from) {
  const size_t none = chain.blocks.size();
  size_t last_root = none;
  for (size_t i = from; i < chain.blocks.size(); ++i)
    if (chain.blocks[i].state_root) last_root = i;
  const state::WorldState start = chain.state.clone();
  const BlockSpan blocks = BlockSpan(chain.blocks).subspan(from);
  std::optional<ReplayRefusal> refused;
  std::optional<Rejection> differs;
  replay_checked(blocks, [&](const Block& b) {
    const action::ActionEnvelope* failed = nullptr;
    if (auto applied = apply_actions(chain.state, b, &failed); !applied) {
      refused = ReplayRefusal{std::move(applied.error()), failed->action};
      return false;
    }
    if (last_root != none && &b == &chain.blocks[last_root])
      if (auto reached = check_root(chain.state, b); !reached) {
        differs = std::move(reached.error());
        return false;
      }
    return true;
  });
  if (refused) return std::unexpected(std::move(*refused));
  if (!differs) return {};
  logging::line("[state] block #" + std::to_string(differs->index) +
                " declares another state_root than the replay reaches -- replaying again to "
                "find the first block that does");
  chain.state = start.clone();
  replay_checked(blocks.first(last_root - from), [&](const Block& b) {
    if (auto ok = replay_strictly(chain.state, b); !ok) {
      refused = ReplayRefusal{std::move(ok.error()), std::nullopt};
      return false;
    }
    return true;
  });
  if (refused) return std::unexpected(std::move(*refused));
  return std::unexpected(ReplayRefusal{std::move(*differs), std::nullopt});
}

}  // namespace

void keep_retained(std::deque<RetainedState>& run, std::string hash,
                   const state::WorldState& after) {
  run.push_back({std::move(hash), after.clone()});
  if (run.size() > RETAINED_STATES) run.pop_front();
  const state::StateTreeCache& newest = run.back().state.tree_cache;
  for (size_t i = 0; i + 1 < run.size(); ++i) run[i].state.tree_cache = newest;
}

namespace {

// Keeps the state after `b`, just appended, when the retained run reaches its parent; a run
// that does not (the blocks were set some other way) is given up.
void retain(Blockchain& chain, const Block& b, const state::WorldState& after) {
  std::deque<RetainedState>& run = chain.recent;
  if (run.empty()) return;
  if (run.back().hash != b.prev_hash) {
    run.clear();
    return;
  }
  keep_retained(run, b.hash, after);
}

constexpr std::string_view kSnapshotFields[] = {"as_of_index", "state"};
constexpr json::RecordShape kSnapshotShape{"struct SnapshotFile",
                                           "struct SnapshotFile with 2 elements", kSnapshotFields};
constexpr std::string_view kMetaFields[] = {"as_of_index"};
constexpr json::RecordShape kMetaShape{"struct SnapshotMeta", "struct SnapshotMeta with 1 element",
                                       kMetaFields};

// Stores the block that follows `chain.blocks`; nothing to do without a data directory.
[[nodiscard]] std::expected<void, std::string> store_next(Blockchain& chain, const Block& next) {
  if (!chain.data_dir) return {};
  if (!chain.store) chain.store = std::make_shared<ChainStore>(*chain.data_dir);
  return chain.store->append(chain.blocks, next);
}

// After an accepted change: a snapshot when one is due (always after a replaced chain).
void stored(Blockchain& chain, bool replaced) {
  if (chain.data_dir && chain.store)
    chain.store->stored(chain.blocks.back().index, chain.state, replaced,
                        replaced ? 0 : replay_work(chain.blocks.back(), chain.state));
}

// The one step that appends a block, made here or a peer's, with the state after it: stored
// first, so that a block is never kept that a restart would not find; the store's error text
// when it cannot be, and then nothing changes.
[[nodiscard]] std::expected<void, std::string> commit(Blockchain& chain, Block b,
                                                      state::WorldState after) {
  if (auto kept = store_next(chain, b); !kept) return kept;
  retain(chain, b, after);
  chain.blocks.push_back(std::move(b));
  chain.state = std::move(after);
  stored(chain, false);
  return {};
}

// Writes the waiting actions; nothing to do without a data directory.
std::expected<void, std::string> store_waiting(Blockchain& chain,
                                               std::span<const action::ActionEnvelope> waiting) {
  if (!chain.data_dir) return {};
  if (!chain.store) chain.store = std::make_shared<ChainStore>(*chain.data_dir);
  return chain.store->store_waiting(waiting);
}

}  // namespace

uint64_t replay_work(const Block& b, const state::WorldState& after) {
  uint64_t work = 0;
  for (const action::ActionEnvelope& e : b.actions) {
    work += WORK_PER_ACTION;
    if (state::signing_message(e.action)) work += WORK_PER_SIGNATURE;
    const auto* tx = std::get_if<action::EvmTransaction>(&e.action);
    if (tx == nullptr) continue;
    const auto bytes = hex::decode(hex::strip_0x(tx->raw_tx, hex::Prefixes::every));
    if (!bytes) continue;
    const auto receipt = after.evm.receipts.find("0x" + hex::encode(hash::keccak256(*bytes)));
    if (receipt) work += receipt->gas_used / GAS_PER_WORK;
  }
  return work;
}

Verdict replay_strictly(state::WorldState& state, const Block& b) {
  if (auto applied = apply_actions(state, b); !applied) return applied;
  return check_root(state, b);
}

bool replay_checked(BlockSpan blocks, const std::function<bool(const Block&)>& replay) {
  // Enough actions to keep every core busy, few enough that their results stay small.
  constexpr size_t kWindow = 4096;
  for (size_t from = 0; from < blocks.size();) {
    size_t to = from, actions = 0;
    while (to < blocks.size() && (to == from || actions < kWindow))
      actions += blocks[to++].actions.size();
    const BlockSpan window = blocks.subspan(from, to - from);
    const std::vector<const action::Action*> ahead = actions_of(window);
    const state::CheckedSignatures checked(ahead);
    for (const Block& b : window)
      if (!replay(b)) return false;
    from = to;
  }
  return true;
}

std::unexpected<Rejection> refuse(Reject kind, uint64_t index, std::string detail) {
  Rejection why;
  why.kind = kind;
  why.index = index;
  why.detail = std::move(detail);
  return std::unexpected(std::move(why));
}

Verdict check_link(const Block& prev, const Block& b) {
  if (b.index != prev.index + 1 || b.prev_hash != prev.hash)
    return refuse(Reject::not_next, b.index);
  if (!Block::is_valid(b)) return refuse(Reject::bad_hash, b.index);
  return {};
}

Verdict check_time(const Block& prev, const Block& b, uint64_t now) {
  if (b.timestamp > now && b.timestamp - now > MAX_CLOCK_DRIFT_SECS)
    return refuse(Reject::bad_time, b.index,
                  "its timestamp " + std::to_string(b.timestamp) + " is more than " +
                      std::to_string(MAX_CLOCK_DRIFT_SECS) + " s ahead of our clock (" +
                      std::to_string(now) + ")");
  if (b.timestamp < prev.timestamp && prev.timestamp - b.timestamp > MAX_CLOCK_DRIFT_SECS)
    return refuse(Reject::bad_time, b.index,
                  "its timestamp " + std::to_string(b.timestamp) + " is more than " +
                      std::to_string(MAX_CLOCK_DRIFT_SECS) + " s before its parent's (" +
                      std::to_string(prev.timestamp) + ")");
  return {};
}

SlotLeader slot_leader(const state::WorldState& state, uint64_t timestamp,
                       uint64_t slot_duration_ms) {
  const uint64_t slot = consensus::slot_of(timestamp, slot_duration_ms);
  return {slot, consensus::compute_leader(slot, consensus::get_active_validators(state.evm))};
}

Verdict check_proposer(const state::WorldState& state, const Block& b, uint64_t slot_duration_ms) {
  if (!b.proposer) return {};
  SlotLeader lead = slot_leader(state, b.timestamp, slot_duration_ms);
  if (lead.leader && *lead.leader == *b.proposer) return {};
  std::unexpected<Rejection> why = refuse(Reject::wrong_proposer, b.index);
  why.error().about = ProposerDetail{*b.proposer, lead.slot, std::move(lead.leader)};
  return why;
}

std::expected<Blockchain, ReplayRefusal> Blockchain::load(std::optional<std::string> data_dir,
                                                          bool genesis_staking) {
  Blockchain chain;
  chain.data_dir = std::move(data_dir);
  chain.genesis_staking = genesis_staking;
  if (!chain.data_dir) {
    chain.blocks.push_back(Block::genesis());
    chain.state = genesis_state(genesis_staking);
    return chain;
  }
  chain.store = std::make_shared<ChainStore>(*chain.data_dir);
  chain.blocks = chain.store->load_blocks();
  // A crash between storing the waiting actions and the chain that dropped them leaves them in
  // both; those the chain holds are not waiting.
  chain.waiting = chain.store->load_waiting();
  drop_held(chain.waiting, chain.blocks);
  if (!chain.waiting.empty())
    logging::line("[chain] " + std::to_string(chain.waiting.size()) +
                  " action(s) of abandoned blocks wait for a block of this node");
  if (auto snapshot = chain.store->load_state(chain.blocks)) {
    chain.state = std::move(snapshot->state);
    if (auto replayed = replay_loaded(chain, snapshot->as_of_index + 1); !replayed)
      return std::unexpected(std::move(replayed.error()));
    chain.store->repair_torn_tail();
    if (chain.blocks.size() == 1 && chain.state == genesis_state(genesis_staking))
      chain.recent.push_back({chain.blocks[0].hash, chain.state.clone()});
    return chain;
  }
  logging::line("[state] no usable snapshot -- replaying " + std::to_string(chain.blocks.size()) +
                " block(s) from genesis");
  chain.state = genesis_state(genesis_staking);
  if (chain.blocks.size() == 1) chain.recent.push_back({chain.blocks[0].hash, chain.state.clone()});
  if (auto replayed = replay_loaded(chain, 0); !replayed)
    return std::unexpected(std::move(replayed.error()));
  chain.store->repair_torn_tail();
  return chain;
}

Blockchain Blockchain::fresh(std::optional<std::string> data_dir, bool genesis_staking) {
  Blockchain chain;
  chain.blocks.push_back(Block::genesis());
  chain.state = genesis_state(genesis_staking);
  chain.data_dir = std::move(data_dir);
  chain.genesis_staking = genesis_staking;
  chain.recent.push_back({chain.blocks[0].hash, chain.state.clone()});
  return chain;
}

std::expected<BatchOutcome, std::string> Blockchain::finalize_batch(
    std::vector<action::ActionEnvelope> batch, const std::optional<std::string>& proposer,
    uint64_t slot_duration_ms) {
  // The clock is read once: the slot is numbered from the block's own timestamp, as every
  // peer numbers it when checking the block.
  const uint64_t timestamp = unix_seconds_now();
  // 1. The leader gate, only on a validator node.
  std::optional<std::string> block_proposer;
  if (proposer) {
    const SlotLeader lead = slot_leader(state, timestamp, slot_duration_ms);
    if (lead.leader) {
      if (*lead.leader != *proposer)
        return std::unexpected("not the leader for slot " + std::to_string(lead.slot) +
                               "; current leader is " + *lead.leader);
      block_proposer = proposer;
    }
  }
  const uint64_t index = blocks.back().index + 1;

  state::WorldState working = state.clone();
  BatchOutcome out;
  out.outcomes.reserve(batch.size());
  std::vector<action::ActionEnvelope> kept;
  std::vector<const action::Action*> ahead;
  for (const action::ActionEnvelope& e : batch) ahead.push_back(&e.action);
  std::optional<state::CheckedSignatures> checked(std::in_place, ahead);
  for (action::ActionEnvelope& e : batch) {
    auto r = working.apply(e.action, index, timestamp);
    out.outcomes.push_back(r);
    if (!r) continue;
    // The decoding has served its apply; the block keeps only the raw text.
    if (auto* tx = std::get_if<action::EvmTransaction>(&e.action)) tx->decoded.reset();
    kept.push_back(std::move(e));
  }
  checked.reset();  // the envelopes kept have moved
  if (kept.empty()) return out;

  Block b;
  b.index = index;
  b.timestamp = timestamp;
  b.prev_hash = blocks.back().hash;
  b.actions = std::move(kept);
  b.state_root = working.compute_state_root();
  b.proposer = std::move(block_proposer);
  b.hash = Block::compute_hash(b);
  out.block = b;
  if (auto committed = commit(*this, std::move(b), std::move(working)); !committed)
    return std::unexpected("block could not be stored: " + committed.error());
  return out;
}

Verdict Blockchain::try_append(Block b, uint64_t slot_duration_ms) {
  if (auto linked = check_link(blocks.back(), b); !linked) return linked;
  if (auto timely = check_time(blocks.back(), b, unix_seconds_now()); !timely) return timely;
  if (auto led = check_proposer(state, b, slot_duration_ms); !led) return led;
  state::WorldState working = state.clone();
  Verdict replayed;
  replay_checked(std::span<const Block>(&b, 1), [&](const Block& next) {
    replayed = replay_strictly(working, next);
    return bool(replayed);
  });
  if (!replayed) return replayed;
  // Not stored: it comes again, from this peer or another.
  const uint64_t index = b.index;
  if (auto committed = commit(*this, std::move(b), std::move(working)); !committed)
    return refuse(Reject::not_stored, index, std::move(committed.error()));
  // A failed write leaves them in the file too, and the next start drops them again.
  if (drop_held(waiting, BlockSpan(blocks).last(1))) (void)store_waiting(*this, waiting);
  return {};
}

Verdict Blockchain::replace_chain(std::vector<Block> candidate,
                                  std::vector<action::ActionEnvelope>* abandoned) {
  const uint64_t tip = candidate.empty() ? 0 : candidate.back().index;
  if (candidate.size() < blocks.size()) return refuse(Reject::not_longer, tip);
  if (candidate.size() == blocks.size() &&
      !(candidate.back().hash < blocks.back().hash))  // byte order: std::string compares unsigned
    return refuse(Reject::not_longer, tip);
  // Blocks equal to ours are well formed and replay as ours did; only the rest is judged.
  size_t keep = 0;
  while (keep < blocks.size() && keep < candidate.size() &&
         candidate[keep].hash == blocks[keep].hash && candidate[keep] == blocks[keep])
    ++keep;
  // Ours starts with the genesis block; the candidate does not.
  if (keep == 0) return refuse(Reject::not_next, 0);
  std::vector<Block> suffix(std::make_move_iterator(candidate.begin() + keep),
                            std::make_move_iterator(candidate.end()));
  return replace_from(keep, std::move(suffix), abandoned);
}

Verdict Blockchain::replace_from(size_t keep, std::vector<Block> suffix,
                                 std::vector<action::ActionEnvelope>* abandoned) {
  if (keep == 0 || keep > blocks.size()) return refuse(Reject::not_next, 0);
  size_t skip = 0;
  while (skip < suffix.size() && keep < blocks.size() && suffix[skip] == blocks[keep])
    ++skip, ++keep;
  suffix.erase(suffix.begin(), suffix.begin() + static_cast<ptrdiff_t>(skip));
  // 1. The length rule, then the tip hash for an equal length.
  const size_t length = keep + suffix.size();
  const std::string& tip = suffix.empty() ? blocks[keep - 1].hash : suffix.back().hash;
  const uint64_t tip_index = suffix.empty() ? blocks[keep - 1].index : suffix.back().index;
  if (length < blocks.size() || (length == blocks.size() && !(tip < blocks.back().hash)))
    return refuse(Reject::not_longer, tip_index);
  // 2. The structure: our first `keep` blocks are well formed, the rest must link on to them.
  const uint64_t now = unix_seconds_now();
  for (size_t i = 0; i < suffix.size(); ++i) {
    const Block& parent = i == 0 ? blocks[keep - 1] : suffix[i - 1];
    if (auto linked = check_link(parent, suffix[i]); !linked) return linked;
    if (auto timely = check_time(parent, suffix[i], now); !timely) return timely;
  }
  // 3. The replay from the genesis state, which for our first blocks a retained state stands
  // for when it has one.
  std::deque<RetainedState> run;
  state::WorldState replayed;
  const std::string& fork = blocks[keep - 1].hash;
  auto at = std::find_if(recent.begin(), recent.end(),
                         [&](const RetainedState& r) { return r.hash == fork; });
  auto keep_state = [&](const Block& b, size_t position) {
    if (position + RETAINED_STATES < length) return;
    keep_retained(run, b.hash, replayed);
  };
  if (at != recent.end()) {
    run.assign(recent.begin(), at + 1);
    replayed = at->state.clone();
  } else {
    replayed = genesis_state(genesis_staking);
    Verdict ok;
    size_t i = 0;
    replay_checked(BlockSpan(blocks).first(keep), [&](const Block& b) {
      ok = replay_strictly(replayed, b);
      if (ok) keep_state(b, i++);
      return bool(ok);
    });
    if (!ok) return ok;
  }
  Verdict ok;
  size_t i = 0;
  replay_checked(suffix, [&](const Block& b) {
    ok = replay_strictly(replayed, b);
    if (ok) keep_state(b, keep + i++);
    return bool(ok);
  });
  if (!ok) return ok;
  return adopt_replayed({keep, fork, std::move(suffix), std::move(replayed), std::move(run)},
                        abandoned);
}

Verdict Blockchain::adopt_replayed(ReplayedSuffix replayed_suffix,
                                   std::vector<action::ActionEnvelope>* abandoned) {
  const size_t keep = replayed_suffix.keep;
  std::vector<Block>& suffix = replayed_suffix.blocks;
  const uint64_t tip_index = suffix.empty() ? keep - 1 : suffix.back().index;
  if (keep == 0 || keep > blocks.size() || blocks[keep - 1].hash != replayed_suffix.fork_hash)
    return refuse(Reject::not_next, suffix.empty() ? 0 : suffix.front().index);
  // 1. The length rule again: our chain may have grown since the suffix was judged.
  const size_t length = keep + suffix.size();
  const std::string& tip = suffix.empty() ? blocks[keep - 1].hash : suffix.back().hash;
  if (length < blocks.size() || (length == blocks.size() && !(tip < blocks.back().hash)))
    return refuse(Reject::not_longer, tip_index);
  state::WorldState& replayed = replayed_suffix.state;
  std::deque<RetainedState>& run = replayed_suffix.run;
  while (run.size() > RETAINED_STATES) run.pop_front();
  // 4. Stored before it is adopted: first the actions that it drops and that must be applied
  // again, then the chain, so that a crash in between loses none of them.
  const BlockSpan ours(blocks);
  std::vector<action::ActionEnvelope> dropped =
      abandoned_envelopes(ours.subspan(keep), ours.first(keep), suffix);
  std::vector<action::ActionEnvelope> still = waiting;
  const bool settled = drop_held(still, suffix);
  still.insert(still.end(), dropped.begin(), dropped.end());
  if (settled || !dropped.empty()) {
    if (auto kept = store_waiting(*this, still); !kept)
      return refuse(Reject::not_stored, tip_index, std::move(kept.error()));
  }
  if (data_dir) {
    if (!store) store = std::make_shared<ChainStore>(*data_dir);
    if (auto kept = store->rewrite(blocks, keep, suffix); !kept) {
      (void)store_waiting(*this, waiting);
      return refuse(Reject::not_stored, tip_index, std::move(kept.error()));
    }
  }
  waiting = std::move(still);
  if (abandoned != nullptr) *abandoned = std::move(dropped);
  blocks.truncate(keep);
  for (Block& b : suffix) blocks.push_back(std::move(b));
  state = std::move(replayed);
  recent = std::move(run);
  stored(*this, true);
  return {};
}

WaitingBlocks Blockchain::make_waiting_blocks(const std::optional<std::string>& proposer,
                                              uint64_t slot_duration_ms) {
  WaitingBlocks out;
  while (!waiting.empty()) {
    const size_t n = std::min(waiting.size(), WAITING_PER_BLOCK);
    std::vector<action::ActionEnvelope> batch(waiting.begin(),
                                              waiting.begin() + static_cast<ptrdiff_t>(n));
    auto made = finalize_batch(std::move(batch), proposer, slot_duration_ms);
    if (!made) break;  // not this node's slot, or not stored: they wait on
    for (size_t i = 0; i < n; ++i)
      if (!made->outcomes[i]) out.failures.emplace_back(waiting[i].id, made->outcomes[i].error());
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(n));
    if (made->block) out.blocks.push_back(std::move(*made->block));
    // A failed write leaves them in the file, and the next start finds them in the chain.
    (void)store_waiting(*this, waiting);
  }
  out.left = waiting.size();
  return out;
}

bool Blockchain::is_structurally_valid(BlockSpan list) {
  if (list.empty() || !(list.front() == Block::genesis())) return false;
  for (size_t i = 1; i < list.size(); ++i)
    if (!check_link(list[i - 1], list[i])) return false;
  return true;
}

const std::optional<std::string>& Blockchain::store_failure() const {
  static const std::optional<std::string> none;
  return store ? store->failure : none;
}

void Blockchain::wait_for_snapshots() const {
  if (store && store->snapshots) store->snapshots->wait_idle();
}

std::string to_compact_json(const SnapshotFile& snapshot) {
  return "{\"as_of_index\":" + std::to_string(snapshot.as_of_index) +
         ",\"state\":" + state::to_compact_json(snapshot.state) + "}";
}

std::string to_compact_json(const SnapshotMeta& meta) {
  return "{\"as_of_index\":" + std::to_string(meta.as_of_index) + "}";
}

json::Result<SnapshotFile> parse_snapshot_file(std::string_view bytes) {
  SnapshotFile out;
  auto status = json::read_document(bytes, json::Source::bytes, [&](json::Reader& r) {
    auto present = json::read_record(r, kSnapshotShape, [&](json::Reader& rr, size_t field) {
      if (field == 0) return json::read_into(rr.read_u64(), out.as_of_index);
      return state::read_json(rr, out.state);
    });
    return present ? json::Status{} : json::Status(std::unexpected(std::move(present.error())));
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return out;
}

json::Result<SnapshotMeta> parse_snapshot_meta(std::string_view bytes) {
  SnapshotMeta out;
  auto status = json::read_document(bytes, json::Source::bytes, [&](json::Reader& r) {
    auto present = json::read_record(r, kMetaShape, [&](json::Reader& rr, size_t) {
      return json::read_into(rr.read_u64(), out.as_of_index);
    });
    return present ? json::Status{} : json::Status(std::unexpected(std::move(present.error())));
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return out;
}

}  // namespace blockchain
