#include "root_sequence.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/hex/hex.h"
#include "state/world_state.h"
#include "support/fixtures.h"

namespace {

using state::WorldState;

std::vector<std::string> landed_roots() {
  std::ifstream in(test_support::source_dir() / "tests/state/world/fixtures/root_sequence.txt");
  std::vector<std::string> roots;
  for (std::string line; std::getline(in, line);) roots.push_back(line);
  return roots;
}

// Proofs of a few entries of each ledger, as the state gives them and as a tree built from
// scratch gives them.
void expect_proofs_of_a_fresh_tree(const WorldState& s, int step) {
  const merkle::MerkleTree tree = s.build_merkle_tree();
  int n = 0;
  for (const auto& [account, balance] : s.vexo.balances) {
    if (n++ == 6) break;
    const auto proof = s.prove_vexo_balance(account);
    ASSERT_TRUE(proof.has_value()) << step;
    EXPECT_EQ(proof->first, balance);
    EXPECT_EQ(proof->second, tree.prove("vexo:" + account)) << step;
  }
  n = 0;
  for (const auto& [key, account] : s.evm.accounts) {
    if (n++ == 6) break;
    const auto proof = s.prove_evm_balance(key);
    ASSERT_TRUE(proof.has_value()) << step;
    EXPECT_EQ(proof->second, tree.prove("evm:" + key)) << step;
  }
  EXPECT_EQ(s.prove_vexo_balance("absent"), std::nullopt);
}

// The roots of a fixed sequence of batches as the landed build computed them, from scratch, at
// every step: the kept tree reaches each one whether the state is carried along, restarted from
// its snapshot midway, or copied at every step with the copies before it kept (as the chain keeps
// recent states and publishes views), and its proofs are those of a tree built from scratch.
TEST(StateRoot, KeptTreeReachesTheLandedRootsOfEveryStep) {
  const std::vector<std::string> roots = landed_roots();
  ASSERT_EQ(roots.size(), size_t(root_sequence::kSteps));
  struct Case {
    const char* name;
    int snapshot_at;  // -1: never
    bool copies;
  };
  const Case cases[] = {
      {"carried along", -1, false},
      {"restarted from a snapshot", 60, false},
      {"copied at every step", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorldState s = WorldState::make_default();
    std::vector<WorldState> kept;
    for (int step = 0; step < root_sequence::kSteps; ++step) {
      if (step == c.snapshot_at) {
        auto back = state::world_state_from_json(state::to_compact_json(s));
        ASSERT_TRUE(back.has_value()) << back.error();
        s = std::move(*back);
      }
      if (c.copies) {
        kept.push_back(s.clone());
        if (kept.size() > 3) kept.erase(kept.begin());
      }
      root_sequence::apply_step(s, step);
      ASSERT_EQ(s.compute_state_root(), roots[size_t(step)]) << step;
      if (c.copies && step > 0)
        EXPECT_EQ(kept.back().compute_state_root(), roots[size_t(step - 1)]);
      if (step % 10 == 0) expect_proofs_of_a_fresh_tree(s, step);
    }
    EXPECT_EQ(s.compute_state_root(), hex::encode(s.build_merkle_tree().root()));
  }
}

}  // namespace
