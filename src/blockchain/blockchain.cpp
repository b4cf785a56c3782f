#include "blockchain/blockchain.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "blockchain/genesis.h"
#include "consensus/consensus.h"
#include "platform/file/file.h"

namespace blockchain {
namespace {

using block::Block;

uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(since).count());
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

// One file through its ".tmp" name; false (after printing) when either step fails.
bool replace_file(std::string_view tag, const std::filesystem::path& dir, std::string_view name,
                  std::string_view text) {
  const std::string final_path = (dir / name).string();
  const std::string tmp_path = final_path + ".tmp";
  if (auto written = file::write_all(tmp_path, text); !written) {
    say(std::string(tag) + " failed to write " + tmp_path + ": " + written.error());
    return false;
  }
  if (std::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
    say(std::string(tag) + " failed to finalize " + final_path + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

// The whole file, or none when it cannot be read for any reason.
std::optional<std::string> read_whole(const std::string& path) {
  auto text = file::read_all(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<Block> load_blocks(const std::filesystem::path& dir) {
  const std::string path = (dir / CHAIN_FILE).string();
  const std::vector<Block> fresh{Block::genesis()};
  const std::optional<std::string> text = read_whole(path);
  if (!text) {
    say("[chain] no existing chain at " + path + " -- starting fresh");
    return fresh;
  }
  auto blocks = block::parse_block_list(*text, json::Source::bytes);
  if (!blocks) {
    say("[chain] " + path + " could not be parsed (" + blocks.error() + ") -- starting fresh");
    return fresh;
  }
  if (!Blockchain::is_structurally_valid(*blocks)) {
    say("[chain] " + path + " failed structural validation -- starting fresh");
    return fresh;
  }
  say("[chain] loaded " + std::to_string(blocks->size()) + " block(s) from " + path);
  return std::move(*blocks);
}

constexpr std::string_view kSnapshotFields[] = {"as_of_index", "state"};
constexpr json::RecordShape kSnapshotShape{"struct SnapshotFile",
                                           "struct SnapshotFile with 2 elements", kSnapshotFields};
constexpr std::string_view kMetaFields[] = {"as_of_index"};
constexpr json::RecordShape kMetaShape{"struct SnapshotMeta", "struct SnapshotMeta with 1 element",
                                       kMetaFields};

}  // namespace

namespace {
// The snapshot's state when its meta and body both name the tip; the lines say why not.
std::optional<state::WorldState> load_snapshot(const std::filesystem::path& dir, uint64_t tip) {
  const auto meta_text = read_whole((dir / SNAPSHOT_META_FILE).string());
  if (!meta_text) return std::nullopt;
  const auto meta = parse_snapshot_meta(*meta_text);
  if (!meta) return std::nullopt;
  if (meta->as_of_index != tip) {
    say("[state] snapshot meta is stale (as_of " + std::to_string(meta->as_of_index) +
        " vs chain tip " + std::to_string(tip) + ") -- falling back to replay");
    return std::nullopt;
  }
  const auto body_text = read_whole((dir / SNAPSHOT_FILE).string());
  if (!body_text) return std::nullopt;
  auto body = parse_snapshot_file(*body_text);
  if (!body) return std::nullopt;
  if (body->as_of_index != tip) {
    say("[state] snapshot body disagrees with its own meta (" + std::to_string(body->as_of_index) +
        " vs " + std::to_string(tip) + ") -- falling back to replay");
    return std::nullopt;
  }
  say("[state] loaded WorldState snapshot as of block #" + std::to_string(tip) +
      " -- skipping replay");
  return std::move(body->state);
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
  const std::filesystem::path dir(*chain.data_dir);
  chain.blocks = load_blocks(dir);
  if (auto snapshot = load_snapshot(dir, chain.blocks.back().index)) {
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
  // 1. The leader gate, only on a validator node.
  std::optional<std::string> block_proposer;
  if (proposer) {
    const auto validators = consensus::get_active_validators(state.evm);
    const uint64_t slot = consensus::current_slot(slot_duration_ms);
    if (auto leader = consensus::compute_leader(slot, validators)) {
      if (*leader != *proposer)
        return std::unexpected("not the leader for slot " + std::to_string(slot) +
                               "; current leader is " + *leader);
      block_proposer = proposer;
    }
  }
  const uint64_t index = blocks.back().index + 1;
  const uint64_t timestamp = unix_seconds_now();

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
  out.block = b;
  blocks.push_back(std::move(b));
  state = std::move(working);
  persist();
  return out;
}

bool Blockchain::try_append(Block b) {
  const Block& tip = blocks.back();
  if (b.index != tip.index + 1 || b.prev_hash != tip.hash || !Block::is_valid(b)) return false;
  if (b.proposer) {
    // The slot of a received block is its timestamp itself, whatever this node's slot length.
    const auto leader =
        consensus::compute_leader(b.timestamp, consensus::get_active_validators(state.evm));
    if (!leader || *leader != *b.proposer) {
      say("[chain] rejecting block #" + std::to_string(b.index) + ": declared proposer " +
          *b.proposer + " does not match the stake-weighted leader for slot " +
          std::to_string(b.timestamp) + " (" + (leader ? "Some(\"" + *leader + "\")" : "None") +
          ")");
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
  blocks.push_back(std::move(b));
  state = std::move(working);
  persist();
  return true;
}

bool Blockchain::replace_chain(std::vector<Block> candidate) {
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
  blocks = std::move(candidate);
  state = std::move(replayed);
  persist();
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

void Blockchain::persist() const {
  if (!data_dir) return;
  const std::filesystem::path dir(*data_dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    say("[chain] failed to create data dir " + *data_dir + ": " + ec.message());
    return;
  }
  std::string chain_text;
  block::write_compact_list(chain_text, blocks);
  if (!replace_file("[chain]", dir, CHAIN_FILE, chain_text)) return;
  chain_text = {};
  const uint64_t tip = blocks.back().index;
  if (!replace_file("[state]", dir, SNAPSHOT_FILE, to_compact_json(SnapshotFile{tip, state})))
    return;
  replace_file("[state]", dir, SNAPSHOT_META_FILE, to_compact_json(SnapshotMeta{tip}));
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
