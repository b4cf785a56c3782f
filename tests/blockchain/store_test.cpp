// Storing the chain: a change is made only once it is on stable storage, whichever step of the
// store fails, and the chain is stored again once the fault clears.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "blockchain/blockchain.h"
#include "blockchain/chain_store.h"
#include "blockchain/fork_choice.h"
#include "crypto/crypto.h"
#include "platform/file/file.h"
#include "platform/hash/hash.h"
#include "platform/hex/hex.h"
#include "state/signing.h"
#include "state/transition.h"
#include "support/chain_fixture.h"
#include "support/scratch_dir.h"

namespace {

using action::ActionEnvelope;
using block::Block;
using blockchain::Blockchain;
namespace fs = std::filesystem;

using fixture::captured;
using fixture::read_file;

ActionEnvelope add(uint64_t n) {
  return fixture::env(action::AmmAddLiquidity{"lp", 100 + n, 100 + n}, static_cast<uint32_t>(n));
}

Blockchain reload(const fs::path& dir) {
  Blockchain out;
  captured([&] { out = Blockchain::load(dir.string()).value(); });
  return out;
}

// The steps that store chain.json; the snapshot's own writes are not counted.
bool chain_step(std::string_view path) { return path.find("state_snapshot") == std::string::npos; }

// Fails the chain store's n-th step with `fault`; every other step runs.
void fail_step(size_t n, file::Fault fault, std::shared_ptr<size_t> seen) {
  file::set_fault_hook([=](file::Step, std::string_view path) -> std::optional<file::Fault> {
    if (!chain_step(path)) return std::nullopt;
    return (*seen)++ == n ? std::optional(fault) : std::nullopt;
  });
}

struct Scenario {
  std::string name;
  size_t blocks_before;  // made before the faulty store (0: the very first block)
  bool fresh_process;    // the chain is loaded from the directory before the faulty store
};

const std::vector<Scenario> kScenarios = {
    {"first block, written whole", 0, false},
    {"next block, appended in place", 2, false},
    {"first block after start-up", 2, true},
};

Blockchain prepare(const fs::path& dir, const Scenario& s) {
  Blockchain chain = Blockchain::fresh(dir.string());
  for (size_t i = 0; i < s.blocks_before; ++i)
    EXPECT_TRUE(chain.finalize_batch({add(i)}, std::nullopt, 1000));
  chain.wait_for_snapshots();
  if (s.fresh_process) return reload(dir);
  return chain;
}

// How many chain steps the scenario's next store takes.
size_t count_steps(const Scenario& s) {
  const fs::path dir = test_support::scratch_dir("store_count");
  Blockchain chain = prepare(dir, s);
  auto seen = std::make_shared<size_t>(0);
  fail_step(SIZE_MAX, {}, seen);
  EXPECT_TRUE(chain.finalize_batch({add(50)}, std::nullopt, 1000));
  file::set_fault_hook(nullptr);
  chain.wait_for_snapshots();
  return *seen;
}

TEST(Store, NoStepFailsIntoAnAcknowledgedBlock) {
  struct Fault {
    std::string name;
    file::Fault fault;
  };
  const std::vector<Fault> faults = {
      {"disk full", {ENOSPC, false}},
      {"no file descriptors", {EMFILE, false}},
      {"short write, then disk full", {ENOSPC, true}},
      {"device error", {EIO, false}},
  };
  for (const Scenario& s : kScenarios) {
    const size_t steps = count_steps(s);
    ASSERT_GE(steps, 2u) << s.name;
    for (size_t n = 0; n < steps; ++n) {
      for (const Fault& f : faults) {
        const std::string what = s.name + ", step " + std::to_string(n) + ", " + f.name;
        const fs::path dir = test_support::scratch_dir("store_fault");
        Blockchain chain = prepare(dir, s);
        const std::vector<Block> before = chain.blocks.to_vector();
        const state::WorldState state_before = chain.state;

        fail_step(n, f.fault, std::make_shared<size_t>(0));
        std::expected<blockchain::BatchOutcome, std::string> out;
        const std::string lines =
            captured([&] { out = chain.finalize_batch({add(60)}, std::nullopt, 1000); });
        file::set_fault_hook(nullptr);
        ASSERT_FALSE(out) << what;
        EXPECT_EQ(out.error(),
                  "block could not be stored: " + std::string(std::strerror(f.fault.error)))
            << what;
        EXPECT_TRUE(lines.starts_with("[chain] failed to ")) << what << ": " << lines;
        EXPECT_EQ(chain.blocks, before) << what;
        EXPECT_EQ(chain.state, state_before) << what;
        chain.wait_for_snapshots();
        // What a restart finds is the chain as it was answered: never the refused block.
        EXPECT_EQ(reload(dir).blocks, before) << what;

        // Once the fault clears, the next block is stored and survives a restart.
        auto again = chain.finalize_batch({add(61)}, std::nullopt, 1000);
        ASSERT_TRUE(again && again->block) << what;
        chain.wait_for_snapshots();
        const Blockchain after = reload(dir);
        EXPECT_EQ(after.blocks, chain.blocks) << what;
        EXPECT_EQ(after.state, chain.state) << what;
      }
    }
  }
}

// A peer's block and a peer's chain are not taken while they cannot be stored.
TEST(Store, PeerBlocksAndChainsAreRefusedWhileTheyCannotBeStored) {
  const fs::path dir = test_support::scratch_dir("store_peer");
  Blockchain chain = Blockchain::fresh(dir.string());
  ASSERT_TRUE(chain.finalize_batch({add(1)}, std::nullopt, 1000));
  Blockchain peer = chain;
  peer.data_dir.reset();
  ASSERT_TRUE(peer.finalize_batch({add(2)}, std::nullopt, 1000));
  ASSERT_TRUE(peer.finalize_batch({add(3)}, std::nullopt, 1000));

  file::set_fault_hook([](file::Step, std::string_view path) -> std::optional<file::Fault> {
    if (!chain_step(path)) return std::nullopt;
    return file::Fault{ENOSPC, false};
  });
  blockchain::Verdict appended, replaced;
  captured([&] {
    appended = chain.try_append(peer.blocks[2]);
    replaced = chain.replace_chain(peer.blocks.to_vector());
  });
  file::set_fault_hook(nullptr);
  for (const blockchain::Verdict& v : {appended, replaced}) {
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, blockchain::Reject::not_stored);
  }
  EXPECT_EQ(chain.blocks.size(), 2u);
  chain.wait_for_snapshots();
  EXPECT_EQ(reload(dir).blocks.size(), 2u);

  EXPECT_TRUE(chain.try_append(peer.blocks[2]));
  EXPECT_TRUE(chain.replace_chain(peer.blocks.to_vector()));
  chain.wait_for_snapshots();
  EXPECT_EQ(reload(dir).blocks, peer.blocks);
}

// A full disk is our failure, not the peer's: each of its blocks that cannot be stored gets one
// line naming the file and the system's error, and no whole chain is asked for while a rewrite
// would not fit either. Once the disk has room, the next block takes the kept ones along.
TEST(Store, AFullDiskAsksForNoChainAndTheKeptBlocksGoOnOnceItHasRoom) {
  using blockchain::BlockOutcome;
  const fs::path dir = test_support::scratch_dir("store_full_disk");
  Blockchain chain = Blockchain::fresh(dir.string());
  ASSERT_TRUE(chain.finalize_batch({add(1)}, std::nullopt, 1000));
  Blockchain peer = chain;
  peer.data_dir.reset();
  peer.store.reset();
  for (uint64_t n = 2; n <= 4; ++n) ASSERT_TRUE(peer.finalize_batch({add(n)}, std::nullopt, 1000));
  Block unknown_parent = peer.blocks[4];
  unknown_parent.index = 9;
  unknown_parent.prev_hash = std::string(64, 'a');
  unknown_parent.hash = Block::compute_hash(unknown_parent);

  const std::string chain_json = (dir / "chain.json").string();
  const std::string no_space = std::strerror(ENOSPC);
  const auto full = [](file::Step, std::string_view path) -> std::optional<file::Fault> {
    if (!chain_step(path)) return std::nullopt;
    return file::Fault{ENOSPC, false};
  };
  struct Step {
    const Block* block;
    BlockOutcome outcome;
    std::string line;  // the only line printed, when any
  };
  const std::vector<Step> while_full = {
      {&peer.blocks[2], BlockOutcome::unstored,
       "[chain] failed to write " + chain_json + ": " + no_space + "\n"},
      {&peer.blocks[3], BlockOutcome::unstored,
       "[chain] failed to write " + chain_json + ": " + no_space + "\n"},
      {&unknown_parent, BlockOutcome::unstored,
       "[chain] failed to write " + chain_json + ".tmp: " + no_space + "\n"},
  };
  for (const Step& s : while_full) {
    file::set_fault_hook(full);
    blockchain::Judged j;
    const std::string lines = captured([&] { j = blockchain::accept_block(chain, *s.block, {}); });
    file::set_fault_hook(nullptr);
    EXPECT_EQ(j.outcome, s.outcome) << "block #" << s.block->index;
    EXPECT_EQ(lines, s.line) << "block #" << s.block->index;
    EXPECT_EQ(chain.blocks.size(), 2u);
    ASSERT_TRUE(chain.store_failure());
  }
  // A chain that arrives meanwhile is not taken either, for the same reason.
  file::set_fault_hook(full);
  blockchain::Judged whole;
  captured([&] { whole = blockchain::accept_chain(chain, peer.blocks.to_vector(), {}); });
  file::set_fault_hook(nullptr);
  EXPECT_EQ(whole.outcome, BlockOutcome::unstored);
  EXPECT_EQ(chain.blocks.size(), 2u);

  // Room again: the next block is appended with the two kept before it, with no chain asked for.
  blockchain::Judged j;
  captured([&] { j = blockchain::accept_block(chain, peer.blocks[4], {}); });
  EXPECT_EQ(j.outcome, BlockOutcome::appended);
  EXPECT_EQ(chain.blocks, peer.blocks);
  EXPECT_FALSE(chain.store_failure());
  chain.wait_for_snapshots();
  EXPECT_EQ(reload(dir).blocks, peer.blocks);
  // And a block whose parent nobody kept asks for the chain as before.
  captured([&] { j = blockchain::accept_block(chain, unknown_parent, {}); });
  EXPECT_EQ(j.outcome, BlockOutcome::ask_for_chain);
}

// The file grows by the block alone: what was there before is never rewritten. The block goes
// into room kept after the bracket, tabs that any JSON reader skips, so the file's length (and
// with it its inode) changes only when the room runs out. It is opened once, not per block.
TEST(Store, AnAppendWritesOnlyTheNewBlockIntoRoomKeptAfterTheBracket) {
  const fs::path dir = test_support::scratch_dir("store_append");
  Blockchain chain = Blockchain::fresh(dir.string());
  ASSERT_TRUE(chain.finalize_batch({add(1)}, std::nullopt, 1000));
  const std::string before = read_file(dir / "chain.json");
  std::vector<file::Step> steps;
  file::set_fault_hook([&](file::Step step, std::string_view path) -> std::optional<file::Fault> {
    if (chain_step(path)) steps.push_back(step);
    return std::nullopt;
  });
  ASSERT_TRUE(chain.finalize_batch({add(2)}, std::nullopt, 1000));
  file::set_fault_hook(nullptr);
  EXPECT_EQ(steps, (std::vector<file::Step>{file::Step::open, file::Step::write, file::Step::sync}))
      << "one write and one sync, no temporary file";
  std::string piece = ",";
  block::write_compact(piece, chain.blocks.back());
  const std::string text = before.substr(0, before.size() - 1) + piece + "]";
  const std::string after = read_file(dir / "chain.json");
  ASSERT_TRUE(after.starts_with(text));
  EXPECT_GT(after.size(), text.size()) << "room is kept";
  EXPECT_EQ(after.find_first_not_of('\t', text.size()), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "chain.json.tmp"));

  // The next blocks fit in that room: the length stays, and every reader sees the whole chain.
  // The file stays open between them.
  for (uint64_t n = 3; n < 6; ++n) {
    steps.clear();
    file::set_fault_hook([&](file::Step step, std::string_view path) -> std::optional<file::Fault> {
      if (chain_step(path)) steps.push_back(step);
      return std::nullopt;
    });
    ASSERT_TRUE(chain.finalize_batch({add(n)}, std::nullopt, 1000));
    file::set_fault_hook(nullptr);
    EXPECT_EQ(steps, (std::vector<file::Step>{file::Step::write, file::Step::sync})) << n;
    EXPECT_EQ(fs::file_size(dir / "chain.json"), after.size()) << n;
    auto read_back = block::parse_block_list(read_file(dir / "chain.json"), json::Source::bytes);
    ASSERT_TRUE(read_back) << read_back.error();
    EXPECT_EQ(*read_back, chain.blocks);
  }
  chain.wait_for_snapshots();
}

// The room kept after the bracket is a share of the file, not a multiple of the block: a big
// block costs about its own bytes on disk.
TEST(Store, TheRoomKeptIsAShareOfTheFileNotAMultipleOfTheBlock) {
  for (const size_t bytes : {size_t{100}, size_t{1} << 20, size_t{3} << 20}) {
    const fs::path dir = test_support::scratch_dir("store_room");
    Blockchain chain = Blockchain::fresh(dir.string());
    ASSERT_TRUE(chain.finalize_batch({add(1)}, std::nullopt, 1000));
    for (uint32_t n = 0; n < 2; ++n) {
      const ActionEnvelope big =
          fixture::env(action::AmmAddLiquidity{std::string(bytes, 'p'), 100, 100}, 10 + n);
      auto made = chain.finalize_batch({big}, std::nullopt, 1000);
      ASSERT_TRUE(made && made->block) << bytes;
      std::string text;
      block::write_compact_list(text, chain.blocks.to_vector());
      const uint64_t size = fs::file_size(dir / "chain.json");
      ASSERT_GE(size, text.size());
      EXPECT_LE(size - text.size(), std::max<uint64_t>(4096, text.size() / 8) + 4096)
          << bytes << " byte(s), block " << n;
    }
    chain.wait_for_snapshots();
    EXPECT_EQ(reload(dir).blocks, chain.blocks) << bytes;
  }
}

// A failed append may leave part of its block in the room, even after its own repair failed
// too; the next stored block covers it, so the file stays one JSON value for any reader.
TEST(Store, WhatAFailedAppendLeftInTheRoomIsCovered) {
  for (const bool repair_fails : {false, true}) {
    const fs::path dir = test_support::scratch_dir("store_leftover");
    Blockchain chain = Blockchain::fresh(dir.string());
    ASSERT_TRUE(chain.finalize_batch({add(1)}, std::nullopt, 1000));
    ASSERT_TRUE(chain.finalize_batch({add(2)}, std::nullopt, 1000));
    // A long block half written, then the disk is full for every later step.
    auto failing = std::make_shared<bool>(false);
    file::set_fault_hook([=](file::Step step, std::string_view path) -> std::optional<file::Fault> {
      if (!chain_step(path)) return std::nullopt;
      if (step == file::Step::write && !*failing) {
        *failing = true;
        return file::Fault{ENOSPC, true};
      }
      return *failing && repair_fails ? std::optional(file::Fault{ENOSPC, false}) : std::nullopt;
    });
    std::vector<ActionEnvelope> long_batch;
    for (uint64_t n = 10; n < 20; ++n) long_batch.push_back(add(n));
    captured([&] { EXPECT_FALSE(chain.finalize_batch(long_batch, std::nullopt, 1000)); });
    file::set_fault_hook(nullptr);

    ASSERT_TRUE(chain.finalize_batch({add(3)}, std::nullopt, 1000));
    auto read_back = block::parse_block_list(read_file(dir / "chain.json"), json::Source::bytes);
    ASSERT_TRUE(read_back) << "repair fails: " << repair_fails << ": " << read_back.error();
    EXPECT_EQ(*read_back, chain.blocks) << repair_fails;
    chain.wait_for_snapshots();
    EXPECT_EQ(reload(dir).blocks, chain.blocks) << repair_fails;
  }
}

// A snapshot costs several syncs. However small the state, the next one comes only once 256
// more blocks are stored; a restart replays the blocks since the last one.
TEST(Store, SnapshotsComeAtMostOnceIn256BlocksAndARestartReplaysTheRest) {
  const fs::path dir = test_support::scratch_dir("store_snapshot_rate");
  Blockchain chain = Blockchain::fresh(dir.string());
  std::vector<uint64_t> committed;  // the index in the meta, each time it changed
  for (uint64_t n = 1; n <= 300; ++n) {
    ASSERT_TRUE(chain.finalize_batch({add(n)}, std::nullopt, 1000));
    chain.wait_for_snapshots();
    auto meta = blockchain::parse_snapshot_meta(read_file(dir / "state_snapshot.meta"));
    ASSERT_TRUE(meta) << n;
    if (committed.empty() || committed.back() != meta->as_of_index)
      committed.push_back(meta->as_of_index);
  }
  EXPECT_EQ(committed, (std::vector<uint64_t>{1, 257}));

  Blockchain restarted;
  const std::string lines = captured([&] { restarted = Blockchain::load(dir.string()).value(); });
  EXPECT_NE(
      lines.find("loaded WorldState snapshot as of block #257 -- replaying 43 later block(s)"),
      std::string::npos)
      << lines;
  EXPECT_EQ(restarted.blocks, chain.blocks);
  EXPECT_EQ(restarted.state, chain.state);
}

// A block's replay work counts each action, more for a signed one, and the gas its EVM
// transactions used.
TEST(ReplayWork, CountsActionsSignaturesAndGas) {
  const std::string key(64, 'a');
  const std::string raw = "0x0102";
  const std::string tx_key = "0x" + hex::encode(hash::keccak256(hex::decode("0102").value()));
  state::WorldState after = state::WorldState::make_default();
  evm::EvmReceipt receipt;
  receipt.gas_used = 25'000'000;
  after.evm.receipts.insert_or_assign(tx_key, receipt);
  struct Case {
    const char* name;
    std::vector<ActionEnvelope> actions;
    uint64_t work;
  };
  using blockchain::GAS_PER_WORK;
  using blockchain::WORK_PER_ACTION;
  using blockchain::WORK_PER_SIGNATURE;
  const std::vector<Case> cases = {
      {"no actions", {}, 0},
      {"two plain actions", {add(1), add(2)}, 2 * WORK_PER_ACTION},
      {"a signed action",
       {fixture::env(action::Erc20Burn{key, 1, key, "00"})},
       WORK_PER_ACTION + WORK_PER_SIGNATURE},
      {"an EVM transaction with its receipt",
       {fixture::env(action::EvmTransaction{raw})},
       WORK_PER_ACTION + 25'000'000 / GAS_PER_WORK},
      {"an EVM transaction without one",
       {fixture::env(action::EvmTransaction{"0x03"})},
       WORK_PER_ACTION},
  };
  for (const Case& c : cases) {
    Block b;
    b.actions = c.actions;
    EXPECT_EQ(blockchain::replay_work(b, after), c.work) << c.name;
  }
}

// Blocks heavy with signatures make a snapshot due by their replay work long before the 256
// blocks that cheap ones wait for, so a restart replays a bounded amount of work.
TEST(Store, HeavyBlocksMakeASnapshotDueByTheirReplayWork) {
  constexpr std::string_view kSecret =
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  if (state::treasury_pubkey() !=
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
    GTEST_SKIP() << "built with another treasury key";
  const std::string treasury(state::treasury_pubkey());
  const fs::path dir = test_support::scratch_dir("store_heavy");
  Blockchain chain = Blockchain::fresh(dir.string());
  constexpr uint64_t kPerBlock = 64;
  constexpr uint64_t kBlockWork =
      kPerBlock * (blockchain::WORK_PER_ACTION + blockchain::WORK_PER_SIGNATURE);
  const uint64_t due_after = (blockchain::ChainStore::kSnapshotWork + kBlockWork - 1) / kBlockWork;
  ASSERT_LT(due_after + 1, blockchain::ChainStore::kSnapshotMinBlocks);
  std::vector<uint64_t> committed;
  for (uint64_t n = 1; n <= due_after + 3; ++n) {
    std::vector<ActionEnvelope> batch;
    for (uint32_t k = 0; k < kPerBlock; ++k) {
      action::Erc20Mint m{treasury, "holder" + std::to_string(k), n, treasury, ""};
      m.sig = crypto::sign(kSecret, *state::signing_message(m)).value();
      batch.push_back(fixture::env(m, static_cast<uint32_t>(n * kPerBlock + k)));
    }
    auto made = chain.finalize_batch(std::move(batch), std::nullopt, 1000);
    ASSERT_TRUE(made && made->block && made->block->actions.size() == kPerBlock) << n;
    chain.wait_for_snapshots();
    auto meta = blockchain::parse_snapshot_meta(read_file(dir / "state_snapshot.meta"));
    ASSERT_TRUE(meta) << n;
    if (committed.empty() || committed.back() != meta->as_of_index)
      committed.push_back(meta->as_of_index);
  }
  EXPECT_EQ(committed, (std::vector<uint64_t>{1, 1 + due_after}));
  Blockchain restarted;
  const std::string lines = captured([&] { restarted = Blockchain::load(dir.string()).value(); });
  EXPECT_NE(lines.find("as of block #" + std::to_string(1 + due_after) + " -- replaying 2 later"),
            std::string::npos)
      << lines;
  EXPECT_EQ(restarted.state, chain.state);
}

// The chain file is kept open between blocks. Moved, removed or replaced while the node runs,
// it is let go: a block is acknowledged only when a restart finds it.
TEST(Store, AChainFileReplacedWhileRunningTakesNoAcknowledgedBlockWithIt) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> disturb;
    size_t acknowledged;  // of the three blocks made afterwards
  };
  const std::vector<Case> cases = {
      {"removed", [](const fs::path& d) { fs::remove(d / "chain.json"); }, 2},
      {"moved aside", [](const fs::path& d) { fs::rename(d / "chain.json", d / "old.json"); }, 2},
      {"replaced by a copy",
       [](const fs::path& d) {
         fs::copy_file(d / "chain.json", d / "copy");
         fs::rename(d / "copy", d / "chain.json");
       },
       3},
      {"replaced by a directory",
       [](const fs::path& d) {
         fs::remove(d / "chain.json");
         fs::create_directory(d / "chain.json");
       },
       0},
  };
  for (const Case& c : cases) {
    const fs::path dir = test_support::scratch_dir("store_replaced");
    Blockchain chain = Blockchain::fresh(dir.string());
    ASSERT_TRUE(chain.finalize_batch({add(1)}, std::nullopt, 1000));
    ASSERT_TRUE(chain.finalize_batch({add(2)}, std::nullopt, 1000));
    c.disturb(dir);
    std::vector<Block> acknowledged;
    for (uint64_t n = 3; n < 6; ++n) {
      std::expected<blockchain::BatchOutcome, std::string> out;
      captured([&] { out = chain.finalize_batch({add(n)}, std::nullopt, 1000); });
      if (out && out->block) acknowledged.push_back(*out->block);
    }
    chain.wait_for_snapshots();
    EXPECT_EQ(acknowledged.size(), c.acknowledged) << c.name;
    const Blockchain restarted = reload(dir);
    for (const Block& b : acknowledged)
      EXPECT_NE(std::find(restarted.blocks.begin(), restarted.blocks.end(), b),
                restarted.blocks.end())
          << c.name << ": block #" << b.index << " was acknowledged but is not on disk";
  }
}

}  // namespace
