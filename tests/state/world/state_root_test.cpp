#include <gtest/gtest.h>

#include <functional>

#include "platform/hex/hex.h"
#include "platform/json/json.h"
#include "state/world_state.h"

namespace {

using merkle::MerkleProofStep;
using state::WorldState;

std::vector<uint8_t> be8(uint64_t v) {
  std::vector<uint8_t> out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[size_t(i)] = uint8_t(v);
  return out;
}

std::vector<uint8_t> be16(evm::u128 v) {
  std::vector<uint8_t> out(16);
  for (int i = 15; i >= 0; --i, v >>= 8) out[size_t(i)] = uint8_t(v);
  return out;
}

std::string evm_key(uint16_t n) {
  evm::Address a{};
  a[18] = uint8_t(n >> 8);
  a[19] = uint8_t(n);
  return evm::EvmState::addr_key(a);
}

TEST(StateRoot, EmptyStateHasTheFixedRootAndNoProofs) {
  const WorldState s = WorldState::make_default();
  EXPECT_EQ(s.compute_state_root(),
            "d9f8c6d9ec3201e0106d1cbb70b76f7605147a45a8bac64b18f37d34633385b6");
  EXPECT_EQ(s.prove_vexo_balance("alice"), std::nullopt);
  EXPECT_EQ(s.prove_evm_balance(evm_key(1)), std::nullopt);
}

TEST(StateRoot, OneVexoBalanceIsItsOwnLeafWithAnEmptyProof) {
  WorldState s = WorldState::make_default();
  s.vexo.balances.insert_or_assign("alice", 5);
  EXPECT_EQ(s.compute_state_root(), hex::encode(merkle::leaf_hash("vexo:alice", be8(5))));
  const auto proof = s.prove_vexo_balance("alice");
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->first, 5u);
  EXPECT_TRUE(proof->second.empty());
}

// EVM leaves sort before VEXO leaves; a zero balance is committed and proved; a big EVM balance
// fills the high value bytes; every proof folds to the root.
TEST(StateRoot, LeavesAndProofsOverBothLedgers) {
  WorldState s = WorldState::make_default();
  s.vexo.balances.insert_or_assign("b", 0);
  s.vexo.balances.insert_or_assign("a", 7);
  s.vexo.balances.insert_or_assign("ab", 9);
  const evm::u128 big = (evm::u128{1} << 64) + 3;
  s.evm.accounts[evm_key(9)].balance = big;
  const merkle::MerkleTree tree = s.build_merkle_tree();
  const std::vector<std::string> keys = {"evm:" + evm_key(9), "vexo:a", "vexo:ab", "vexo:b"};
  EXPECT_EQ(tree.keys, keys);
  EXPECT_EQ(tree.levels[0][0], merkle::leaf_hash(keys[0], be16(big)));
  EXPECT_EQ(be16(big)[7], 1);

  const auto root = tree.root();
  EXPECT_EQ(s.compute_state_root(), hex::encode(root));
  const auto zero = s.prove_vexo_balance("b");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->first, 0u);
  EXPECT_EQ(merkle::fold_proof(merkle::leaf_hash("vexo:b", be8(0)), zero->second), root);
  const auto e = s.prove_evm_balance(evm_key(9));
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->first == big);
  EXPECT_EQ(merkle::fold_proof(merkle::leaf_hash(keys[0], be16(big)), e->second), root);
  EXPECT_TRUE(e->second.front().sibling_is_left == false);                 // index 0
  EXPECT_TRUE(s.prove_vexo_balance("a")->second.front().sibling_is_left);  // index 1
  EXPECT_EQ(s.prove_vexo_balance("c"), std::nullopt);
  EXPECT_EQ(s.prove_evm_balance(evm_key(8)), std::nullopt);
  // Proof lookups are by exact text: the upper-case form of a key is another key.
  s.evm.accounts[evm_key(0xab)].balance = 1;
  std::string upper = evm_key(0xab);
  upper.replace(40, 2, "AB");
  EXPECT_EQ(s.prove_evm_balance(upper), std::nullopt);
  EXPECT_TRUE(s.prove_evm_balance(evm_key(0xab)).has_value());

  const json::Value proof_json = merkle::proof_to_value(zero->second);
  ASSERT_EQ(proof_json.as_array()->size(), 2u);
  EXPECT_EQ(json::to_string(proof_json.as_array()->at(0)),
            R"({"sibling":")" + zero->second[0].sibling + R"(","sibling_is_left":true})");
  EXPECT_EQ(json::to_string(merkle::proof_to_value({})), "[]");

  WorldState removed = s;
  removed.vexo.balances.erase("b");
  EXPECT_NE(removed.compute_state_root(), s.compute_state_root());
}

TEST(StateRoot, OnlyVexoAndEvmBalancesAreCommitted) {
  WorldState base = WorldState::make_default();
  base.vexo.balances.insert_or_assign("alice", 10);
  base.evm.accounts[evm_key(1)].balance = 10;
  const std::string root = base.compute_state_root();
  struct Case {
    const char* name;
    std::function<void(WorldState&)> change;
    bool changes_root;
  };
  const Case cases[] = {
      {"native balance", [](WorldState& s) { s.balances.insert_or_assign("alice", -5); }, false},
      {"position", [](WorldState& s) { s.positions["alice"].size = 3; }, false},
      {"pool", [](WorldState& s) { s.pool.lp_shares.insert_or_assign("alice", 1); }, false},
      {"mark price", [](WorldState& s) { s.mark_price = 9; }, false},
      {"allowance", [](WorldState& s) { s.vexo.allowances["alice"]["bob"] = 1; }, false},
      {"reserved", [](WorldState& s) { s.vexo.reserved.insert_or_assign("alice", 1); }, false},
      {"supply", [](WorldState& s) { s.vexo.total_supply = 1; }, false},
      {"evm nonce", [](WorldState& s) { s.evm.accounts[evm_key(1)].nonce = 1; }, false},
      {"evm code", [](WorldState& s) { s.evm.accounts[evm_key(1)].code = {0x60}; }, false},
      {"evm storage",
       [](WorldState& s) { s.evm.accounts[evm_key(1)].storage.insert_or_assign("0x0", "0x1"); },
       false},
      {"receipt",
       [](WorldState& s) {
         evm::EvmReceipt r;
         r.success = true;
         s.evm.receipts.insert_or_assign("0x01", r);
       },
       false},
      {"order book", [](WorldState& s) { s.clob.next_order_id = 4; }, false},
      {"vexo balance", [](WorldState& s) { s.vexo.balances.insert_or_assign("alice", 11); }, true},
      {"new vexo entry", [](WorldState& s) { s.vexo.balances.insert_or_assign("bob", 0); }, true},
      {"evm balance", [](WorldState& s) { s.evm.accounts[evm_key(1)].balance = 11; }, true},
      {"new evm account", [](WorldState& s) { s.evm.faucet_credit(evm::Address{}, 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorldState s = base.clone();
    c.change(s);
    EXPECT_EQ(s.compute_state_root() != root, c.changes_root);
    EXPECT_EQ(base.compute_state_root(), root);
  }
}

TEST(StateRoot, IndependentOfInsertionOrder) {
  WorldState a = WorldState::make_default();
  WorldState b = WorldState::make_default();
  for (int i = 0; i < 300; ++i) {
    a.vexo.balances.insert_or_assign(std::string("acct").append(std::to_string(i)), uint64_t(i));
    a.evm.accounts[evm_key(uint16_t(i))].balance = evm::u128(i);
  }
  for (int i = 299; i >= 0; --i) {
    b.evm.accounts[evm_key(uint16_t(i))].balance = evm::u128(i);
    b.vexo.balances.insert_or_assign(std::string("acct").append(std::to_string(i)), uint64_t(i));
  }
  EXPECT_EQ(a.compute_state_root(), b.compute_state_root());
}

// compute_state_root sorts each ledger's keys on its own; it must give the tree's root for keys
// with long shared heads, keys that extend others and mixed lengths on both ledgers.
TEST(StateRoot, QuickRootEqualsTheTreeRoot) {
  struct Case {
    const char* name;
    std::vector<std::string> vexo;
    std::vector<uint16_t> evm;
  };
  const std::string head(30, 'h');
  const Case cases[] = {
      {"evm only", {}, {1, 2, 0x100, 0xffff}},
      {"vexo only", {"b", "a", "ab", ""}, {}},
      {"long heads", {head + "2", head, head + "10", head + "1", "g", "i"}, {7, 0x700, 0x7}},
      {"odd counts", {"x", "y", "z"}, {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorldState s = WorldState::make_default();
    for (size_t i = 0; i < c.vexo.size(); ++i) s.vexo.balances.insert_or_assign(c.vexo[i], i + 1);
    for (uint16_t n : c.evm) s.evm.accounts[evm_key(n)].balance = evm::u128(n) << 70;
    EXPECT_EQ(s.compute_state_root(), hex::encode(s.build_merkle_tree().root()));
  }
}

}  // namespace
