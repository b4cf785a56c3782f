// Start-up loading: which chain and which state a node starts with, and the lines it prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "blockchain/blockchain.h"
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

ActionEnvelope env(action::Action a) { return ActionEnvelope::make_at(std::move(a), 1); }
const ActionEnvelope kFaucet = env(action::EvmFaucet{"0x" + std::string(40, '1')});
const ActionEnvelope kAdd = env(action::AmmAddLiquidity{"lp", 100, 100});

// A node that made two blocks into `dir` and left its three files there.
Blockchain two_blocks(const fs::path& dir) {
  Blockchain chain = Blockchain::fresh(dir.string());
  EXPECT_TRUE(chain.finalize_batch({kFaucet}, std::nullopt, 1000));
  EXPECT_TRUE(chain.finalize_batch({kAdd}, std::nullopt, 1000));
  return chain;
}

struct Loaded {
  Blockchain chain;
  std::string lines;
};
Loaded load(std::optional<std::string> dir) {
  testing::internal::CaptureStdout();
  Blockchain chain = Blockchain::load(std::move(dir));
  return {std::move(chain), testing::internal::GetCapturedStdout()};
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
  const Loaded l = load(dir.string());
  EXPECT_EQ(l.lines,
            "[chain] loaded 3 block(s) from " + (dir / "chain.json").string() +
                "\n[state] loaded WorldState snapshot as of block #2 -- skipping replay\n");
  EXPECT_EQ(l.chain.blocks, made.blocks);
  EXPECT_EQ(l.chain.state, made.state);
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
  block::write_compact_list(text, made.blocks);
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
      {"stale meta", R"({"as_of_index":1})", std::nullopt,
       "[state] snapshot meta is stale (as_of 1 vs chain tip 2) -- falling back to replay\n"},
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
  two_blocks(dir);
  fs::remove(dir / "chain.json");
  const Loaded l = load(dir.string());
  EXPECT_NE(l.lines.find("snapshot meta is stale (as_of 2 vs chain tip 0)"), std::string::npos)
      << l.lines;
  EXPECT_EQ(l.chain.state, state::WorldState::make_default());
}

// The replay at start-up skips a failing action and applies the ones after it.
TEST(Load, ReplaySkipsFailingActions) {
  const fs::path dir = scratch_dir("skip");
  fs::create_directories(dir);
  Block b;
  b.index = 1;
  b.prev_hash = Block::genesis().hash;
  b.actions = {env(action::AmmRemoveLiquidity{"nobody", 1}), kAdd};
  b.hash = Block::compute_hash(b);
  std::string text;
  block::write_compact_list(text, std::vector<Block>{Block::genesis(), b});
  write(dir / "chain.json", text);
  const Loaded l = load(dir.string());
  ASSERT_EQ(l.chain.blocks.size(), 2u) << l.lines;
  EXPECT_EQ(l.chain.state.pool.reserve_a, 100u);
}

}  // namespace
