// Signed raw transactions through WorldState::apply: hex handling, refusals that leave the state
// as it was, and bridge withdrawals credited to VEXO balances.
#include <gtest/gtest.h>

#include "evm/execute.h"
#include "evm/execute/tx_builder.h"
#include "platform/hex/hex.h"
#include "state/world_state.h"

namespace {

using evm_test::UnsignedTx;

const auto kKey = evm_test::test_key(0x17);
constexpr unsigned __int128 kEther = 1'000'000'000'000'000'000ull;

// Every test starts from the default world state, with the key's address holding half the largest
// balance.
state::WorldState funded_state() {
  state::WorldState s = state::WorldState::make_default();
  s.evm.faucet_credit(evm_test::address_of(kKey), evm::U128_MAX / 2);
  return s;
}

// Wraps the raw hex in an EvmTransaction action and applies it at block 4 with a fixed timestamp.
std::expected<void, std::string> apply_raw(state::WorldState& s, const std::string& raw) {
  return s.apply(action::Action{action::EvmTransaction{raw}}, 4, 1'700'000'000);
}

// Signs tx with kKey and returns the raw bytes as hex without a prefix.
std::string raw_hex(const UnsignedTx& tx) { return hex::encode(evm_test::raw_tx(tx, kKey)); }

TEST(EvmTransactionAction, HexPrefixesAndRefusalsLeaveTheStateAsItWas) {
  UnsignedTx tx;
  tx.to = evm::Address{};
  tx.to->fill(0x44);
  const std::string good = raw_hex(tx);
  struct Case {
    std::string raw;
    std::string error;  // empty: applied
  };
  // A lowercase "0x" prefix is dropped, even twice over as the last case shows. "0X" is not a
  // prefix, so it fails at its second character. Hex that decodes but is not an RLP list, or that
  // has bytes after the list, is refused with the state untouched.
  const std::vector<Case> cases = {
      {"abc", "bad raw tx hex: Odd number of digits"},
      {"0X" + good, "bad raw tx hex: Invalid character 'X' at position 1"},
      {"0xzz", "bad raw tx hex: Invalid character 'z' at position 0"},
      {"0x", "RlpExpectedToBeList"},
      {"0x02" + good, "RlpExpectedToBeList"},
      {good + "00", "unexpected bytes after the end of the transaction's RLP list"},
      {"0x0x" + good, ""},
  };
  for (const Case& c : cases) {
    state::WorldState s = funded_state();
    const state::WorldState before = s;
    auto r = apply_raw(s, c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(s.evm.nonce_of(evm_test::address_of(kKey)), 1u);
      // Receipts are keyed by the keccak256 of the raw transaction bytes.
      EXPECT_TRUE(s.evm.receipts.contains("0x" + hex::encode(hash::keccak256(*hex::decode(good)))));
      // The same bytes again fail the nonce check and change nothing.
      const state::WorldState after = s;
      // Replays the same signed bytes. Alice's nonce is now 1, so the copy carrying nonce 0 is
      // refused.
      auto again = apply_raw(s, good);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), "bad nonce: expected 1, got 0; nonce too low");
      EXPECT_EQ(s, after);
    } else {
      ASSERT_FALSE(r) << c.raw;
      EXPECT_EQ(r.error(), c.error) << c.raw;
      EXPECT_EQ(s, before) << c.raw;
    }
  }
}

TEST(EvmTransactionAction, WithdrawalsAreCreditedOrRefusedWhenTheyDoNotFit) {
  const unsigned __int128 two64 = static_cast<unsigned __int128>(1) << 64;
  const std::vector<uint8_t> account(32, 0xcd);
  const std::string vexo_account = hex::encode(account);
  struct Case {
    const char* name;
    unsigned __int128 value;
    uint64_t balance_before, supply_before;
    uint64_t balance_after, supply_after;
    bool bridge_keeps_value;
    bool refused = false;  // the VEXO balance cannot hold it: nothing runs
  };
  // Amounts are credited in whole VEXO, the value divided by 10^18. So 2.5 ether credits 2, raises
  // the supply by the same 2, and leaves nothing with the bridge. Half an ether credits nothing
  // and stays with the bridge, as does a quotient of 2^64 or more. A credit that would push the
  // VEXO balance past UINT64_MAX refuses the whole transaction.
  const std::vector<Case> cases = {
      {"2.5 VEXO", 25 * kEther / 10, 5, 100, 7, 102, false},
      {"below one VEXO", kEther / 2, 5, 100, 5, 100, true},
      {"credit past the balance's range", 3 * kEther, UINT64_MAX - 1, UINT64_MAX - 2,
       UINT64_MAX - 1, UINT64_MAX - 2, false, true},
      {"quotient beyond 64 bits", two64 * kEther, 5, 100, 5, 100, true},
  };
  for (const Case& c : cases) {
    state::WorldState s = funded_state();
    s.vexo.balances[vexo_account] = c.balance_before;
    s.vexo.total_supply = c.supply_before;
    UnsignedTx tx;
    tx.to = evm::bridge_address();
    tx.value = c.value;
    tx.data = account;
    tx.gas_limit = 50'000;
    // The snapshot taken here is compared after a refusal to show that nothing ran.
    const state::WorldState before = s.clone();
    auto r = apply_raw(s, raw_hex(tx));
    if (c.refused) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(),
                "amount too large: the VEXO balance of " + vexo_account + " does not fit");
      EXPECT_TRUE(s == before) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*s.vexo.balances.find(vexo_account), c.balance_after) << c.name;
    EXPECT_EQ(s.vexo.total_supply, c.supply_after) << c.name;
    EXPECT_TRUE(s.evm.balance_of(evm::bridge_address()) == (c.bridge_keeps_value ? c.value : 0))
        << c.name;
  }
}

}  // namespace
