// A chain grows from one of two genesis states, chosen by how its nodes are started: one with
// the Staking contract and one without. Each node replays, adopts and loads chains from its own.
#include "blockchain/genesis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockchain/blockchain.h"
#include "support/chain_fixture.h"
#include "support/scratch_dir.h"

namespace {

using action::ActionEnvelope;
using blockchain::Blockchain;
using fixture::kAdd;
using fixture::kFaucet;

// The blocks of a chain made with the faucet claim and then the deposit, from the genesis state
// `staking` chooses.
std::vector<block::Block> chain_from(bool staking) {
  return fixture::chain_of({{kFaucet}, {kAdd}}, staking).blocks.to_vector();
}

TEST(Genesis, EachNodeAdoptsOnlyChainsThatGrewFromItsOwnGenesisState) {
  for (const bool made_with : {false, true}) {
    const auto blocks = chain_from(made_with);
    for (const bool node_with : {false, true}) {
      Blockchain node = Blockchain::fresh(std::nullopt, node_with);
      EXPECT_EQ(node.replace_chain(blocks).has_value(), made_with == node_with)
          << "made with " << made_with << ", node with " << node_with;
      EXPECT_EQ(node.blocks.front(), block::Block::genesis());
      // The faucet's account, and the contract's where the genesis state holds it.
      if (made_with == node_with) EXPECT_EQ(node.state.evm.accounts.size(), node_with ? 2u : 1u);
    }
  }
}

TEST(Genesis, MismatchIsNamedOnlyWhenTheOtherGenesisStateFits) {
  const auto plain = chain_from(false);
  const auto staking = chain_from(true);
  std::vector<block::Block> broken = plain;
  broken[1].state_root = std::string(64, '0');
  broken[1].hash = block::Block::compute_hash(broken[1]);
  struct Case {
    const char* name;
    std::vector<block::Block> blocks;
    bool staking;
    const char* says;  // nullptr: no mismatch named
  };
  const std::vector<Case> cases = {
      {"plain chain, plain node", plain, false, nullptr},
      {"staking chain, staking node", staking, true, nullptr},
      {"plain chain, staking node", plain, true, "made without --genesis-staking"},
      {"staking chain, plain node", staking, false, "made with --genesis-staking"},
      {"genesis alone", {block::Block::genesis()}, true, nullptr},
      {"a root neither state reaches", broken, true, nullptr},
  };
  for (const Case& c : cases) {
    const auto why = blockchain::genesis_mismatch(c.blocks, c.staking);
    if (c.says == nullptr) {
      EXPECT_FALSE(why) << c.name << ": " << *why;
    } else {
      ASSERT_TRUE(why) << c.name;
      EXPECT_NE(why->find(c.says), std::string::npos) << c.name << ": " << *why;
    }
  }
}

TEST(Genesis, LoadReplaysFromTheChosenGenesisState) {
  const auto dir = test_support::scratch_dir("genesis_load");
  Blockchain made = Blockchain::fresh(dir.string(), true);
  ASSERT_TRUE(made.finalize_batch({kFaucet}, std::nullopt, 1000));
  made.wait_for_snapshots();
  std::filesystem::remove(dir / blockchain::SNAPSHOT_META_FILE);  // force a replay
  Blockchain loaded = Blockchain::load(dir.string(), true).value();
  EXPECT_TRUE(loaded.genesis_staking);
  EXPECT_EQ(loaded.blocks, made.blocks);
  EXPECT_EQ(loaded.state.compute_state_root(), *made.blocks.back().state_root);
  std::filesystem::remove_all(dir);
}

}  // namespace
