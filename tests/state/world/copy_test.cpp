#include <gtest/gtest.h>

#include <functional>

#include "state/world_state.h"

namespace {

using state::WorldState;

WorldState sample() {
  WorldState s = WorldState::make_default();
  s.balances.insert_or_assign("alice", -3);
  s.pool.reserve_a = 10;
  s.pool.lp_shares.insert_or_assign("alice", 4);
  s.mark_price = 100;
  s.positions["alice"] = {state::PositionSide::Short, 2, 100, 50, true};
  s.vexo.balances.insert_or_assign("alice", 1000);
  s.vexo.allowances["alice"]["bob"] = 5;
  s.vexo.reserved.insert_or_assign("alice", 7);
  s.evm.faucet_credit(evm::Address{}, 9);
  evm::EvmReceipt r;
  r.gas_used = 21000;
  s.evm.receipts.insert_or_assign("0x00", r);
  state::RestingOrder bid{1, "alice", state::PositionSide::Long, 99, 3, 3, 30};
  s.clob.bids.emplace(state::BookKey{99, 1}, bid);
  s.clob.orders_by_id.insert_or_assign(
      1, state::OrderLocation{state::OrderLocation::Side::Bid, 99, 1});
  s.clob.nonces.insert_or_assign("alice", 1);
  s.clob.recent_trades.push_back({99, 1, 1, 0, 3});
  s.clob.next_order_id = 2;
  return s;
}

// Each write, made through the source, a copy or a copy of a copy, is seen by that state alone.
TEST(WorldStateCopy, WritesThroughAnySideStayOnThatSide) {
  struct Change {
    const char* name;
    std::function<void(WorldState&)> apply;
  };
  const Change changes[] = {
      {"native", [](WorldState& s) { s.balances.insert_or_assign("alice", 8); }},
      {"pool", [](WorldState& s) { s.pool.lp_shares["alice"] += 1; }},
      {"position", [](WorldState& s) { s.positions["alice"].size = 9; }},
      {"vexo", [](WorldState& s) { s.vexo.balances["alice"] -= 1; }},
      {"allowance", [](WorldState& s) { s.vexo.allowances["alice"]["bob"] = 6; }},
      {"evm account", [](WorldState& s) { s.evm.faucet_credit(evm::Address{}, 1); }},
      {"evm storage",
       [](WorldState& s) {
         s.evm.accounts["0x" + std::string(40, '0')].storage.insert_or_assign("0x1", "0x2");
       }},
      {"receipt",
       [](WorldState& s) {
         evm::EvmReceipt r;
         r.success = true;
         s.evm.receipts.insert_or_assign("0x00", r);
       }},
      {"book", [](WorldState& s) { s.clob.bids.begin()->second.remaining_quantity = 1; }},
      {"index", [](WorldState& s) { s.clob.orders_by_id.erase(uint64_t{1}); }},
      {"trades", [](WorldState& s) { s.clob.recent_trades.clear(); }},
  };
  for (const Change& c : changes) {
    for (int writer = 0; writer < 3; ++writer) {
      SCOPED_TRACE(std::string(c.name) + " through " + std::to_string(writer));
      WorldState states[3];
      states[0] = sample();
      states[1] = states[0].clone();
      states[2] = states[1].clone();
      c.apply(states[writer]);
      const WorldState untouched = sample();
      for (int i = 0; i < 3; ++i) EXPECT_EQ(states[i] == untouched, i != writer) << i;
    }
  }
}

TEST(WorldStateCopy, CopySharesTheEvmMapsAndSurvivesItsSource) {
  auto copy = [] {
    WorldState src = sample();
    WorldState c = src.clone();
    EXPECT_TRUE(c.evm.accounts.shares_root_with(src.evm.accounts));
    EXPECT_TRUE(c.evm.receipts.shares_root_with(src.evm.receipts));
    src.evm.faucet_credit(evm::Address{}, 1);
    EXPECT_FALSE(c.evm.accounts.shares_root_with(src.evm.accounts));
    EXPECT_TRUE(c.evm.receipts.shares_root_with(src.evm.receipts));
    return c;
  }();
  EXPECT_EQ(copy, sample());
}

TEST(WorldStateCopy, DefaultStateHoldsGenesisToken) {
  const WorldState s = WorldState::make_default();
  EXPECT_EQ(s.vexo.name, "Mirovane VEXO");
  EXPECT_EQ(s.vexo.symbol, "VEXO");
  EXPECT_EQ(s.vexo.total_supply, 0u);
  EXPECT_TRUE(s.evm.accounts.empty() && s.evm.receipts.empty() && s.clob.bids.empty());
  EXPECT_EQ(s.clob.next_order_id, 0u);
}

}  // namespace
