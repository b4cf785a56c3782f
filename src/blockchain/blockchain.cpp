#include "blockchain/blockchain.h"

#include <chrono>
#include <iostream>
#include <unordered_set>

#include "blockchain/chain_store.h"
#include "blockchain/genesis.h"
#include "consensus/consensus.h"

namespace blockchain {
namespace {

using block::Block;

uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(since).count());
}

// The envelopes of `old` after the last block both chains share, in chain order, less those
// whose ids `adopted` holds anywhere.
std::vector<action::ActionEnvelope> abandoned_envelopes(std::span<const Block> old,
                                                        std::span<const Block> adopted) {
  size_t common = 0;
  while (common < old.size() && common < adopted.size() && old[common].hash == adopted[common].hash)
    ++common;
  std::vector<action::ActionEnvelope> out;
  if (common == old.size()) return out;
  std::unordered_set<std::string_view> kept;
  for (const Block& b : adopted)
    for (const action::ActionEnvelope& e : b.actions) kept.insert(e.id);
  for (const Block& b : old.subspan(common))
    for (const action::ActionEnvelope& e : b.actions)
      if (!kept.contains(e.id)) out.push_back(e);
  return out;
}

// At most the first 8 bytes of an id, cut back to a whole UTF-8 character.
std::string_view id_prefix(std::string_view id) {
  if (id.size() <= 8) return id;
  size_t end = 8;
  while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xc0) == 0x80) --end;
  return id.substr(0, end);
}

// One write per line, so lines of concurrent tasks never interleave.
void say(const std::string& line) { std::cout << (line + "\n") << std::flush; }

// Replays the actions on `state` with the block's index and timestamp; the first failure is
// returned with its envelope.
std::optional<std::pair<const action::ActionEnvelope*, std::string>> replay(
    state::WorldState& state, const Block& b) {
  for (const action::ActionEnvelope& e : b.actions) {
    if (auto r = state.apply(e.action, b.index, b.timestamp); !r)
      return std::pair{&e, std::move(r.error())};
  }
  return std::nullopt;
}

constexpr std::string_view kSnapshotFields[] = {"as_of_index", "state"};
constexpr json::RecordShape kSnapshotShape{"struct SnapshotFile",
                                           "struct SnapshotFile with 2 elements", kSnapshotFields};
constexpr std::string_view kMetaFields[] = {"as_of_index"};
constexpr json::RecordShape kMetaShape{"struct SnapshotMeta", "struct SnapshotMeta with 1 element",
                                       kMetaFields};

// Stores the block that follows `chain.blocks`; nothing to do without a data directory.
std::expected<void, std::string> store_next(Blockchain& chain, const Block& next) {
  if (!chain.data_dir) return {};
  if (!chain.store) chain.store = std::make_shared<ChainStore>(*chain.data_dir);
  return chain.store->append(chain.blocks, next);
}

// After an accepted change: a snapshot when one is due (always after a replaced chain).
void stored(Blockchain& chain, bool replaced) {
  if (chain.data_dir && chain.store)
    chain.store->stored(chain.blocks.back().index, chain.state, replaced);
}

}  // namespace

Blockchain Blockchain::load(std::optional<std::string> data_dir, bool genesis_staking) {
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
  if (auto snapshot = chain.store->load_state(chain.blocks)) {
    chain.state = std::move(*snapshot);
    return chain;
  }
  say("[state] no usable snapshot -- replaying " + std::to_string(chain.blocks.size()) +
      " block(s) from genesis");
  // Start-up keeps going past an action that fails, unlike a peer's chain, which it refuses.
  chain.state = genesis_state(genesis_staking);
  for (const Block& b : chain.blocks)
    for (const action::ActionEnvelope& e : b.actions)
      (void)chain.state.apply(e.action, b.index, b.timestamp);
  return chain;
}

Blockchain Blockchain::fresh(std::optional<std::string> data_dir, bool genesis_staking) {
  Blockchain chain;
  chain.blocks.push_back(Block::genesis());
  chain.state = genesis_state(genesis_staking);
  chain.data_dir = std::move(data_dir);
  chain.genesis_staking = genesis_staking;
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
    const auto validators = consensus::get_active_validators(state.evm);
    const uint64_t slot = consensus::slot_of(timestamp, slot_duration_ms);
    if (auto leader = consensus::compute_leader(slot, validators)) {
      if (*leader != *proposer)
        return std::unexpected("not the leader for slot " + std::to_string(slot) +
                               "; current leader is " + *leader);
      block_proposer = proposer;
    }
  }
  const uint64_t index = blocks.back().index + 1;

  state::WorldState working = state.clone();
  BatchOutcome out;
  out.outcomes.reserve(batch.size());
  std::vector<action::ActionEnvelope> kept;
  for (action::ActionEnvelope& e : batch) {
    auto r = working.apply(e.action, index, timestamp);
    out.outcomes.push_back(r);
    if (r) kept.push_back(std::move(e));
  }
  if (kept.empty()) return out;

  Block b;
  b.index = index;
  b.timestamp = timestamp;
  b.prev_hash = blocks.back().hash;
  b.actions = std::move(kept);
  b.state_root = working.compute_state_root();
  b.proposer = std::move(block_proposer);
  b.hash = Block::compute_hash(b);
  if (auto kept_on_disk = store_next(*this, b); !kept_on_disk)
    return std::unexpected("block could not be stored: " + kept_on_disk.error());
  out.block = b;
  blocks.push_back(std::move(b));
  state = std::move(working);
  stored(*this, false);
  return out;
}

bool Blockchain::try_append(Block b, uint64_t slot_duration_ms) {
  const Block& tip = blocks.back();
  if (b.index != tip.index + 1 || b.prev_hash != tip.hash || !Block::is_valid(b)) return false;
  if (b.proposer) {
    const uint64_t slot = consensus::slot_of(b.timestamp, slot_duration_ms);
    const auto leader =
        consensus::compute_leader(slot, consensus::get_active_validators(state.evm));
    if (!leader || *leader != *b.proposer) {
      say("[chain] rejecting block #" + std::to_string(b.index) + ": declared proposer " +
          *b.proposer + " does not match the stake-weighted leader for slot " +
          std::to_string(slot) + " (" + (leader ? "Some(\"" + *leader + "\")" : "None") + ")");
      return false;
    }
  }
  state::WorldState working = state.clone();
  if (auto failed = replay(working, b)) {
    say("[chain] rejecting block #" + std::to_string(b.index) + ": action " +
        std::string(id_prefix(failed->first->id)) + " failed to replay: " + failed->second);
    return false;
  }
  if (b.state_root && working.compute_state_root() != *b.state_root) {
    say("[chain] rejecting block #" + std::to_string(b.index) +
        ": declared state_root does not match replayed state");
    return false;
  }
  if (!store_next(*this, b)) return false;  // it comes again, from this peer or another
  blocks.push_back(std::move(b));
  state = std::move(working);
  stored(*this, false);
  return true;
}

bool Blockchain::replace_chain(std::vector<Block> candidate,
                               std::vector<action::ActionEnvelope>* abandoned) {
  if (candidate.size() < blocks.size()) return false;
  if (candidate.size() == blocks.size() &&
      !(candidate.back().hash < blocks.back().hash))  // byte order: std::string compares unsigned
    return false;
  if (!is_structurally_valid(candidate)) return false;
  state::WorldState replayed = genesis_state(genesis_staking);
  for (const Block& b : candidate) {
    if (replay(replayed, b)) return false;
    if (b.state_root && replayed.compute_state_root() != *b.state_root) return false;
  }
  if (data_dir) {
    if (!store) store = std::make_shared<ChainStore>(*data_dir);
    if (!store->rewrite(blocks, candidate)) return false;
  }
  if (abandoned != nullptr) *abandoned = abandoned_envelopes(blocks, candidate);
  blocks = std::move(candidate);
  state = std::move(replayed);
  stored(*this, true);
  return true;
}

bool Blockchain::is_structurally_valid(std::span<const Block> list) {
  if (list.empty() || !(list.front() == Block::genesis())) return false;
  for (size_t i = 1; i < list.size(); ++i) {
    const Block& prev = list[i - 1];
    const Block& b = list[i];
    if (b.index != prev.index + 1 || b.prev_hash != prev.hash || !Block::is_valid(b)) return false;
  }
  return true;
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
