// Start-up loading: which chain and which state a node starts with, and the lines it prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "blockchain/blockchain.h"
#include "evm/execute.h"
#include "platform/hex/hex.h"
#include "support/chain_fixture.h"
#include "support/fixtures.h"
#include "support/scratch_dir.h"

namespace {

using action::ActionEnvelope;
using block::Block;
using blockchain::Blockchain;
namespace fs = std::filesystem;

fs::path scratch_dir(const std::string& name) { return test_support::scratch_dir("load_" + name); }

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

using fixture::env;
using fixture::kAdd;
using fixture::kFaucet;

// A node that made two blocks into `dir` and left its three files there.
Blockchain two_blocks(const fs::path& dir) {
  Blockchain chain = Blockchain::fresh(dir.string());
  EXPECT_TRUE(chain.finalize_batch({kFaucet}, std::nullopt, 1000));
  EXPECT_TRUE(chain.finalize_batch({kAdd}, std::nullopt, 1000));
  chain.wait_for_snapshots();
  return chain;
}

// The snapshot body and its meta as the writer leaves them.
void write_snapshot(const fs::path& dir, uint64_t index, const state::WorldState& state) {
  write(dir / "state_snapshot.json",
        blockchain::to_compact_json(blockchain::SnapshotFile{index, state}));
  write(dir / "state_snapshot.meta", blockchain::to_compact_json(blockchain::SnapshotMeta{index}));
}

std::string list_text(blockchain::BlockSpan blocks) {
  std::string text = "[";
  for (const Block& b : blocks) {
    if (text.size() > 1) text += ',';
    block::write_compact(text, b);
  }
  return text + "]";
}

// The files of the directory whose names begin with `prefix`.
std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

struct Loaded {
  Blockchain chain;
  std::string lines;
};
Loaded load(std::optional<std::string> dir) {
  fixture::LogCapture capture;
  Blockchain chain = Blockchain::load(std::move(dir)).value();
  return {std::move(chain), capture.out()};
}

TEST(Load, WithoutDataDirectoryStartsAtGenesisSilently) {
  const Loaded l = load(std::nullopt);
  EXPECT_EQ(l.lines, "");
  EXPECT_EQ(l.chain.blocks, std::vector<Block>{Block::genesis()});
  EXPECT_EQ(l.chain.state, state::WorldState::make_default());
}

TEST(Load, MissingDirectoryStartsFreshAndReplaysOneBlock) {
  const fs::path dir = scratch_dir("missing");
  const Loaded l = load(dir.string());
  EXPECT_EQ(l.lines, "[chain] no existing chain at " + (dir / "chain.json").string() +
                         " -- starting fresh\n"
                         "[state] no usable snapshot -- replaying 1 block(s) from genesis\n");
  EXPECT_EQ(l.chain.blocks.size(), 1u);
  EXPECT_EQ(l.chain.data_dir, dir.string());
  EXPECT_FALSE(fs::exists(dir)) << "loading never writes";
}

TEST(Load, MatchingSnapshotSkipsTheReplay) {
  const fs::path dir = scratch_dir("snapshot");
  const Blockchain made = two_blocks(dir);
  write_snapshot(dir, 2, made.state);
  const Loaded l = load(dir.string());
  EXPECT_EQ(l.lines,
            "[chain] loaded 3 block(s) from " + (dir / "chain.json").string() +
                "\n[state] loaded WorldState snapshot as of block #2 -- skipping replay\n");
  EXPECT_EQ(l.chain.blocks, made.blocks);
  EXPECT_EQ(l.chain.state, made.state);
}

// A data directory written by a build that stored created code followed by 33 zero bytes, after
// one block deploying a contract (made by make_padded_code_data.js). Its snapshot is used as it
// stands, padded code included; without it the chain replays to the same state root, and the
// code is then stored as the constructor returned it.
TEST(Load, AnEarlierBuildsDataLoadsWithItsPaddedCode) {
  const fs::path fixture = test_support::source_dir() / "tests/blockchain/fixtures/padded_code";
  std::map<std::string, std::string> contract;
  std::ifstream about(fixture / "contract.txt");
  for (std::string name, value; about >> name >> value;) contract[name] = value;
  ASSERT_TRUE(contract.contains("address") && contract.contains("runtime"));
  const std::vector<uint8_t> runtime = *hex::decode(contract["runtime"].substr(2));
  std::vector<uint8_t> padded = runtime;
  padded.resize(runtime.size() + 33, 0);
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string state_line;
    std::vector<uint8_t> code;
  };
  const std::vector<Case> cases = {
      {"snapshot",
       {"chain.json", "state_snapshot.json", "state_snapshot.meta"},
       "[state] loaded WorldState snapshot as of block #1 -- skipping replay",
       padded},
      {"replay",
       {"chain.json"},
       "[state] no usable snapshot -- replaying 2 block(s) from genesis",
       runtime},
  };
  for (const Case& c : cases) {
    const fs::path dir = scratch_dir(std::string("padded_") + c.name);
    fs::create_directories(dir);
    for (const std::string& f : c.files) fs::copy_file(fixture / f, dir / f);
    const Loaded l = load(dir.string());
    EXPECT_NE(l.lines.find(c.state_line), std::string::npos) << c.name << ": " << l.lines;
    ASSERT_EQ(l.chain.blocks.size(), 2u) << c.name;
    EXPECT_EQ(l.chain.state.compute_state_root(), l.chain.blocks.back().state_root) << c.name;
    const evm::EvmAccountData* account = l.chain.state.evm.accounts.find(contract["address"]);
    ASSERT_NE(account, nullptr) << c.name;
    EXPECT_EQ(account->code, c.code) << c.name;
    // Its code size as transactions see it: PUSH20 address, EXTCODESIZE, returned as a word.
    std::vector<uint8_t> probe = {0x73};
    const auto address = *evm::parse_address(contract["address"]);
    probe.insert(probe.end(), address.begin(), address.end());
    for (uint8_t b : {0x3b, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3}) probe.push_back(b);
    const auto seen = evm::dry_run(l.chain.state.evm, evm::Address{}, std::nullopt, 0, probe, 0);
    ASSERT_TRUE(seen && std::holds_alternative<evm_engine::Success>(*seen)) << c.name;
    EXPECT_EQ(std::get<evm_engine::Success>(*seen).output.back(), c.code.size()) << c.name;
  }
}

// Each broken chain file: the line that names the fault, then a fresh start.
TEST(Load, UnusableChainFilesStartFresh) {
  struct Case {
    std::string name, text, line_end;
  };
  std::string good;
  block::write_compact_list(good, std::vector<Block>{Block::genesis()});
  const std::vector<Case> cases = {
      {"empty array", "[]", " failed structural validation -- starting fresh"},
      {"wrong genesis", "[[1,0,\"x\",[],null,null,\"h\"]]",
       " failed structural validation -- starting fresh"},
      {"trailing text", good + "\nx", ") -- starting fresh"},
      {"not json", "{", ") -- starting fresh"},
  };
  for (const Case& c : cases) {
    const fs::path dir = scratch_dir("bad_chain");
    fs::create_directories(dir);
    write(dir / "chain.json", c.text);
    const Loaded l = load(dir.string());
    const std::string first = l.lines.substr(0, l.lines.find('\n'));
    EXPECT_TRUE(first.starts_with("[chain] " + (dir / "chain.json").string())) << c.name;
    EXPECT_TRUE(first.ends_with(c.line_end)) << c.name << ": " << first;
    EXPECT_EQ(l.chain.blocks.size(), 1u) << c.name;
  }
  // A parse failure gives the reader's own text, with its line and column.
  const fs::path dir = scratch_dir("bad_chain");
  fs::create_directories(dir);
  write(dir / "chain.json", good + "\nx");
  EXPECT_NE(load(dir.string()).lines.find(" could not be parsed (trailing characters at line 2"),
            std::string::npos);
  // A directory where the chain file should be.
  fs::remove(dir / "chain.json");
  fs::create_directory(dir / "chain.json");
  EXPECT_TRUE(load(dir.string()).lines.starts_with("[chain] no existing chain at "));
}

TEST(Load, TrailingWhitespaceAfterTheChainIsFine) {
  const fs::path dir = scratch_dir("whitespace");
  const Blockchain made = two_blocks(dir);
  std::string text;
  block::write_compact_list(text, made.blocks.to_vector());
  write(dir / "chain.json", text + "\n\n  \t\r\n");
  EXPECT_EQ(load(dir.string()).chain.blocks, made.blocks);
}

// Snapshot files that cannot be used: which lines come before the replay.
TEST(Load, UnusableSnapshotsFallBackToReplay) {
  struct Case {
    std::string name;
    std::optional<std::string> meta, body;  // none: the file is removed
    std::string lines_before_replay;
  };
  const std::vector<Case> cases = {
      {"no snapshot files", std::nullopt, std::nullopt, ""},
      {"meta unreadable", "{", std::nullopt, ""},
      {"meta beyond the tip", R"({"as_of_index":9})", std::nullopt,
       "[state] snapshot meta is stale (as_of 9 vs chain tip 2) -- falling back to replay\n"},
      {"body of another index", R"({"as_of_index":2})", "other",
       "[state] snapshot body disagrees with its own meta (7 vs 2) -- falling back to replay\n"},
      {"body unreadable", R"({"as_of_index":2})", "{}", ""},
  };
  for (const Case& c : cases) {
    const fs::path dir = scratch_dir("bad_snapshot");
    const Blockchain made = two_blocks(dir);
    if (c.meta)
      write(dir / "state_snapshot.meta", *c.meta);
    else
      fs::remove(dir / "state_snapshot.meta");
    if (!c.body)
      fs::remove(dir / "state_snapshot.json");
    else if (*c.body == "other")
      write(dir / "state_snapshot.json",
            blockchain::to_compact_json(blockchain::SnapshotFile{7, made.state}));
    else
      write(dir / "state_snapshot.json", *c.body);
    const Loaded l = load(dir.string());
    EXPECT_EQ(l.lines, "[chain] loaded 3 block(s) from " + (dir / "chain.json").string() + "\n" +
                           c.lines_before_replay +
                           "[state] no usable snapshot -- replaying 3 block(s) from genesis\n")
        << c.name;
    EXPECT_EQ(l.chain.state, made.state) << c.name;
  }
}

TEST(Load, AfterAFreshStartALeftoverSnapshotIsStale) {
  const fs::path dir = scratch_dir("leftover");
  write_snapshot(dir, 2, two_blocks(dir).state);
  fs::remove(dir / "chain.json");
  const Loaded l = load(dir.string());
  EXPECT_NE(l.lines.find("snapshot meta is stale (as_of 2 vs chain tip 0)"), std::string::npos)
      << l.lines;
  EXPECT_EQ(l.chain.state, state::WorldState::make_default());
}

// Every file of the directory, by name.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = fixture::read_file(e.path());
  return out;
}

// The start-up replay refuses the first block that does not replay, from genesis or after a
// snapshot, and names it, its failing action and why; nothing in the directory changes.
TEST(Load, TheFirstBlockThatDoesNotReplayIsTheRefusal) {
  const fs::path scratch = scratch_dir("refused");
  const Blockchain made = two_blocks(scratch / "made");
  // Block 2 of the made chain with another action in place of its own: it no longer replays.
  auto block_two_with = [&](std::vector<ActionEnvelope> actions, bool keep_root) {
    Block b = made.blocks[2];
    b.actions = std::move(actions);
    if (!keep_root) b.state_root.reset();
    b.hash = Block::compute_hash(b);
    return std::vector<Block>{made.blocks[0], made.blocks[1], b};
  };
  state::WorldState after_first = state::WorldState::make_default();
  for (const ActionEnvelope& e : made.blocks[1].actions)
    ASSERT_TRUE(after_first.apply(e.action, 1, made.blocks[1].timestamp));
  const ActionEnvelope fails = env(action::AmmRemoveLiquidity{"nobody", 1});
  struct Case {
    std::string name;
    std::vector<Block> blocks;
    bool snapshot_at_one;
    blockchain::Reject kind;
    std::optional<action::Action> action;
    bool torn = false;  // a torn block follows, which a chain that replays would lose
    uint64_t refused = 2;
  };
  // Block 1 reaching another state than it declares, and block 2 as made on top of it.
  std::vector<Block> first_differs = made.blocks.to_vector();
  first_differs[1].actions = {env(action::EvmFaucet{fixture::address('3')})};
  first_differs[1].hash = Block::compute_hash(first_differs[1]);
  first_differs[2].prev_hash = first_differs[1].hash;
  first_differs[2].hash = Block::compute_hash(first_differs[2]);
  const std::vector<Case> cases = {
      {"an action that fails", block_two_with({kAdd, fails}, false), false,
       blockchain::Reject::replay_failed, fails.action},
      {"an action that fails, before a torn block", block_two_with({kAdd, fails}, false), false,
       blockchain::Reject::replay_failed, fails.action, true},
      {"an action that fails after the snapshot", block_two_with({fails}, false), true,
       blockchain::Reject::replay_failed, fails.action},
      {"another state than declared",
       block_two_with({env(action::EvmFaucet{fixture::address('3')})}, true), false,
       blockchain::Reject::state_root, std::nullopt},
      {"another state than declared, from an earlier block on", first_differs, false,
       blockchain::Reject::state_root, std::nullopt, false, 1},
  };
  for (const Case& c : cases) {
    const fs::path dir = scratch / "case";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string text = list_text(c.blocks);
    write(dir / "chain.json",
          c.torn ? text.substr(0, text.size() - 1) + ",{\"index\":3,\"times" : text + "\t\t");
    if (c.snapshot_at_one) write_snapshot(dir, 1, after_first);
    const auto before = files_of(dir);
    fixture::LogCapture capture;
    auto loaded = Blockchain::load(dir.string());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().why.kind, c.kind) << c.name;
    EXPECT_EQ(loaded.error().why.index, c.refused) << c.name;
    EXPECT_EQ(loaded.error().action, c.action) << c.name;
    if (c.kind == blockchain::Reject::replay_failed) {
      EXPECT_EQ(loaded.error().why.told<blockchain::ActionDetail>().action_id,
                fails.id.substr(0, 8))
          << c.name;
      EXPECT_EQ(loaded.error().why.detail, "insufficient LP shares for this provider") << c.name;
    } else {
      EXPECT_TRUE(loaded.error().why.detail.starts_with(
          "declared " + *c.blocks[c.refused].state_root + ", replayed "))
          << c.name << ": " << loaded.error().why.detail;
    }
    if (c.torn) EXPECT_NE(capture.out().find(" ends in a torn block"), std::string::npos);
    EXPECT_EQ(files_of(dir), before) << c.name << ": the directory is left as it was";
  }
}

// A snapshot is used only when it reaches the state root of the block it names; then only the
// blocks after it are replayed.
TEST(Load, SnapshotsAreCheckedAgainstTheStateRootOfTheirBlock) {
  const fs::path scratch = scratch_dir("snapshot_root");
  const Blockchain made = two_blocks(scratch / "made");
  const Blockchain other =
      fixture::chain_of({{env(action::EvmFaucet{fixture::address('2')})}, {kAdd}});
  state::WorldState after_first = state::WorldState::make_default();
  for (const ActionEnvelope& e : made.blocks[1].actions)
    ASSERT_TRUE(after_first.apply(e.action, 1, made.blocks[1].timestamp));
  state::WorldState tampered = made.state.clone();
  ASSERT_TRUE(tampered.apply(action::EvmFaucet{fixture::address('3')}, 2, 0));

  struct Case {
    std::string name;
    uint64_t index;
    state::WorldState state;
    std::string line;
  };
  const std::string fallback = " -- falling back to replay\n";
  const std::string replay = "[state] no usable snapshot -- replaying 3 block(s) from genesis\n";
  const std::vector<Case> cases = {
      {"at the tip", 2, made.state,
       "[state] loaded WorldState snapshot as of block #2 -- skipping replay\n"},
      {"older, with a tail to replay", 1, after_first,
       "[state] loaded WorldState snapshot as of block #1 -- replaying 1 later block(s)\n"},
      {"a wrong state root", 2, tampered,
       "[state] snapshot as of block #2 does not match that block's state_root" + fallback +
           replay},
      {"another chain's, at the same index", 2, other.state,
       "[state] snapshot as of block #2 does not match that block's state_root" + fallback +
           replay},
      {"of the genesis block", 0, state::WorldState::make_default(),
       "[state] block #0 declares no state_root to check the snapshot against" + fallback + replay},
  };
  for (const Case& c : cases) {
    const fs::path dir = scratch / "case";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(scratch / "made" / "chain.json", dir / "chain.json");
    write_snapshot(dir, c.index, c.state);
    const Loaded l = load(dir.string());
    EXPECT_EQ(l.lines,
              "[chain] loaded 3 block(s) from " + (dir / "chain.json").string() + "\n" + c.line)
        << c.name;
    EXPECT_EQ(l.chain.state, made.state) << c.name;
  }
}

// A crash while a block is appended leaves part of it: the file is cut back to the last complete
// block, whatever byte the append stopped at, and nothing else is touched.
TEST(Load, ATornLastBlockIsCutBackAtEveryByte) {
  const fs::path dir = scratch_dir("torn");
  Blockchain made = Blockchain::fresh(dir.string());
  for (const ActionEnvelope& e : {kFaucet, kAdd, env(action::AmmAddLiquidity{"lp", 5, 5})})
    ASSERT_TRUE(made.finalize_batch({e}, std::nullopt, 1000));
  made.wait_for_snapshots();
  for (const char* f : {"state_snapshot.json", "state_snapshot.meta"}) fs::remove(dir / f);
  const blockchain::BlockSpan all(made.blocks);
  const std::string full = list_text(all);
  const size_t last_starts = list_text(all.first(3)).size() - 1;  // its comma
  // A running node keeps room for later blocks after the bracket: tabs, which no block holds.
  const std::string made_file = fixture::read_file(dir / "chain.json");
  ASSERT_TRUE(made_file.starts_with(full));
  const std::string room = made_file.substr(full.size());
  ASSERT_FALSE(room.empty());
  ASSERT_EQ(room.find_first_not_of('\t'), std::string::npos);

  auto check = [&](const std::string& torn, size_t kept, const std::string& what) {
    write(dir / "chain.json", torn);
    const Loaded l = load(dir.string());
    const std::string kept_text = list_text(all.first(kept));
    const size_t dropped = torn.size() - (kept_text.size() - 1);
    EXPECT_EQ(l.lines.substr(0, l.lines.find('\n') + 1),
              "[chain] " + (dir / "chain.json").string() + " ends in a torn block: dropped " +
                  std::to_string(dropped) + " byte(s) after block #" + std::to_string(kept - 1) +
                  "\n")
        << what;
    EXPECT_EQ(l.chain.blocks, std::vector<Block>(all.begin(), all.begin() + kept)) << what;
    EXPECT_EQ(fixture::read_file(dir / "chain.json"), kept_text) << what;
    EXPECT_TRUE(files_starting(dir, "chain.json.corrupt").empty()) << what;
  };
  // The append stopped at any byte: at the end of the file, or inside the room it was writing.
  for (size_t cut = last_starts; cut < full.size(); ++cut) {
    const size_t kept = cut == full.size() - 1 ? 4 : 3;
    check(full.substr(0, cut), kept, "cut at " + std::to_string(cut));
    check(full.substr(0, cut) + room, kept, "cut at " + std::to_string(cut) + " in the room");
  }
  // After a power cut the torn block may hold zeroed bytes instead, or the room's stale tabs
  // (and the old bracket) where its first or middle pages never reached the disk.
  std::string zeroed = full.substr(0, full.size() - 1);
  std::fill(zeroed.begin() + static_cast<long>(last_starts) + 20, zeroed.end() - 10, '\0');
  check(zeroed, 3, "zeroed");
  const size_t piece = full.size() - last_starts;
  std::string head_lost = full + room, middle_lost = full + room;
  head_lost.replace(last_starts, piece / 2, "]" + std::string(piece / 2 - 1, '\t'));
  middle_lost.replace(last_starts + piece / 3, piece / 3, std::string(piece / 3, '\t'));
  check(head_lost, 3, "head of the block lost");
  check(middle_lost, 3, "middle of the block lost");

  // The chain grows on from the repaired file.
  check(full.substr(0, full.size() - 7), 3, "before growing");
  Loaded l = load(dir.string());
  ASSERT_TRUE(l.chain.finalize_batch({kFaucet}, std::nullopt, 1000));
  l.chain.wait_for_snapshots();
  EXPECT_EQ(load(dir.string()).chain.blocks, l.chain.blocks);
}

// Any other chain file that cannot be used is moved aside under a name of its own and kept as
// it was; the node starts fresh beside it.
TEST(Load, AnUnusableChainFileIsSetAsideAndNeverOverwritten) {
  const fs::path scratch = scratch_dir("corrupt");
  Blockchain made = Blockchain::fresh((scratch / "made").string());
  for (const ActionEnvelope& e : {kFaucet, kAdd, env(action::AmmAddLiquidity{"lp", 5, 5})})
    ASSERT_TRUE(made.finalize_batch({e}, std::nullopt, 1000));
  made.wait_for_snapshots();
  const std::string full = list_text(made.blocks);
  const size_t middle = full.find(made.blocks[2].hash);

  struct Case {
    std::string name, text, first_line_end;
  };
  std::string bad_hash = full, bad_byte = full, bad_key = full;
  bad_hash[middle + 5] = bad_hash[middle + 5] == 'a' ? 'b' : 'a';
  bad_byte[middle - 3] = '\x01';
  bad_key.replace(full.find("\"index\":2"), 7, "\"indeX\"");
  const std::vector<Case> cases = {
      {"a hash changed in the middle", bad_hash, " failed structural validation -- starting fresh"},
      {"a broken byte in the middle", bad_byte, ") -- starting fresh"},
      {"a broken key in the middle", bad_key, ") -- starting fresh"},
      {"text after the chain", full + "x", ") -- starting fresh"},
  };
  for (const Case& c : cases) {
    const fs::path dir = scratch / "case";
    fs::remove_all(dir);
    fs::create_directories(dir);
    write(dir / "chain.json", c.text);
    Loaded l = load(dir.string());
    const std::string path = (dir / "chain.json").string();
    const std::string first = l.lines.substr(0, l.lines.find('\n'));
    EXPECT_TRUE(first.starts_with("[chain] " + path) && first.ends_with(c.first_line_end))
        << c.name << ": " << first;
    const auto aside = files_starting(dir, "chain.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_NE(l.lines.find("[chain] moved " + path + " aside to " + aside[0].string() + "\n"),
              std::string::npos)
        << c.name << ": " << l.lines;
    EXPECT_EQ(l.chain.blocks.size(), 1u) << c.name;
    ASSERT_TRUE(l.chain.finalize_batch({kAdd}, std::nullopt, 1000)) << c.name;
    l.chain.wait_for_snapshots();
    EXPECT_EQ(fixture::read_file(aside[0]), c.text) << c.name << ": kept byte for byte";
    EXPECT_EQ(fixture::read_file(dir / "chain.json"), list_text(l.chain.blocks)) << c.name;
  }
}

}  // namespace
