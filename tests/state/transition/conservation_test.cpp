// Money is conserved: long random sequences of every kind, biased to the edges of the 64-bit
// range, with the books of both ledgers checked in exact integers after every action; and the
// sequences that once made or destroyed value, each as its own case.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "evm/execute.h"
#include "evm/execute/tx_builder.h"
#include "invariants.h"
#include "platform/hex/hex.h"
#include "transition_support.h"

namespace transition_test {
namespace {

using enum PositionSide;
using u128 = unsigned __int128;
using i128 = __int128;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kHalf = uint64_t{1} << 63;

// The VEXO this side holds: every balance (reserved margin stays inside its balance) and the
// margin of every book position.
u128 vexo_held(const WorldState& s) {
  u128 held = 0;
  for (const auto& [account, amount] : s.vexo.balances) held += amount;
  for (const auto& [trader, p] : s.positions)
    if (p.opened_via_clob) held += p.margin;
  return held;
}

u128 evm_wei(const WorldState& s) {
  u128 wei = 0;
  for (const auto& [key, account] : s.evm.accounts) wei += account.balance;
  return wei;
}

i128 native_sum(const WorldState& s) {
  i128 sum = 0;
  for (const auto& [account, amount] : s.balances) sum += amount;
  return sum;
}

bool crossed(const WorldState& s) {
  return !s.clob.bids.empty() && !s.clob.asks.empty() &&
         s.clob.bids.begin()->second.price >= s.clob.asks.begin()->second.price;
}

std::string vexo_held_text(const WorldState& s) {
  return std::to_string(static_cast<uint64_t>(vexo_held(s) >> 64)) + ":" +
         std::to_string(static_cast<uint64_t>(vexo_held(s)));
}

// Checks one applied action against the laws of money; returns the first one broken.
std::string broken_law(const WorldState& before, const WorldState& after, const Action& a,
                       bool accepted) {
  if (!accepted) return before == after ? "" : "a refused action changed the state";
  if (vexo_held(after) != after.vexo.total_supply)
    return "total_supply " + std::to_string(after.vexo.total_supply) + " but held " +
           vexo_held_text(after);
  if (crossed(after)) return "the book is crossed";
  if (auto e = broken_invariant(after); !e.empty()) return e;

  const AmmPool& p0 = before.pool;
  const AmmPool& p1 = after.pool;
  const i128 native_delta = native_sum(after) - native_sum(before);
  const i128 reserves_delta = (static_cast<i128>(p1.reserve_a) + p1.reserve_b) -
                              (static_cast<i128>(p0.reserve_a) + p0.reserve_b);
  const i128 supply_delta =
      static_cast<i128>(after.vexo.total_supply) - static_cast<i128>(before.vexo.total_supply);
  const i128 wei_delta = static_cast<i128>(evm_wei(after)) - static_cast<i128>(evm_wei(before));

  if (const auto* swap = std::get_if<AmmSwap>(&a)) {
    if (static_cast<u128>(p1.reserve_a) * p1.reserve_b <
        static_cast<u128>(p0.reserve_a) * p0.reserve_b)
      return "k fell on a swap";
    const uint64_t out_before = swap->a_to_b ? p0.reserve_b : p0.reserve_a;
    const uint64_t out_after = swap->a_to_b ? p1.reserve_b : p1.reserve_a;
    if (native_delta != static_cast<i128>(out_before) - out_after)
      return "a swap paid other than what left the pool";
  } else if (const auto* remove = std::get_if<AmmRemoveLiquidity>(&a)) {
    if (native_delta + reserves_delta != 0) return "a redemption paid other than what left";
    const u128 t = p0.total_lp_shares;
    if (static_cast<u128>(p0.reserve_a - p1.reserve_a) * t >
            static_cast<u128>(p0.reserve_a) * remove->lp_shares ||
        static_cast<u128>(p0.reserve_b - p1.reserve_b) * t >
            static_cast<u128>(p0.reserve_b) * remove->lp_shares)
      return "a redemption took more than its share";
  } else if (!std::holds_alternative<PerpClose>(a) && !std::holds_alternative<PerpLiquidate>(a)) {
    // Only redemptions, swaps and direct positions pay native units; a transfer moves them.
    if (native_delta != 0) return "native units appeared or vanished";
  }

  if (const auto* m = std::get_if<Erc20Mint>(&a)) {
    if (supply_delta != m->amount) return "a mint moved the supply by another amount";
    if (static_cast<u128>(after.vexo.total_supply) + evm_wei(after) / evm::WEI_PER_VEXO > kMax)
      return "a mint let both sides pass 2^64 - 1";
  } else if (const auto* b = std::get_if<Erc20Burn>(&a)) {
    if (supply_delta != -static_cast<i128>(b->amount)) return "a burn moved the supply wrongly";
  } else if (const auto* br = std::get_if<BridgeToEvm>(&a)) {
    if (supply_delta != -static_cast<i128>(br->amount) ||
        wei_delta != static_cast<i128>(br->amount) * static_cast<i128>(evm::WEI_PER_VEXO))
      return "a bridge into the EVM side made or lost value";
  } else if (std::holds_alternative<EvmTransaction>(a)) {
    // A withdrawal credits whole VEXO units for wei that leave the EVM side; gas may take more.
    if (supply_delta < 0 || supply_delta * static_cast<i128>(evm::WEI_PER_VEXO) > -wei_delta)
      return "a withdrawal made VEXO that no wei paid for";
  } else if (std::holds_alternative<EvmFaucet>(a)) {
    if (supply_delta != 0) return "the EVM faucet moved the VEXO supply";
  } else if (supply_delta != 0 || wei_delta != 0) {
    return "the supply or the EVM side moved";
  }
  return "";
}

class EdgeGenerator {
 public:
  explicit EdgeGenerator(uint64_t seed) : rng_(seed) {
    for (uint8_t i = 0; i < 4; ++i) keys_.push_back(key(static_cast<uint8_t>(60 + i)));
  }

  Action next(const WorldState& s) {
    const Key& k = keys_[pick(keys_.size())];
    const Key& other = keys_[pick(keys_.size())];
    switch (pick(20)) {
      case 0:
        return signed_by(Erc20Mint{treasury().pub, k.pub, amount(), "", ""}, treasury());
      case 1:
      case 2:
      case 3:
      case 4:
        return place(k, side(), price(), amount(), amount(), nonce(s, k));
      case 5:
        return cancel(k, pick(s.clob.next_order_id + 1), nonce(s, k));
      case 6:
        return Action{PerpSetMarkPrice{price()}};
      case 7:
        return Action{PerpOpen{account(k), side(), amount(), amount()}};
      case 8:
        return Action{PerpClose{account(k)}};
      case 9:
        return Action{PerpLiquidate{account(k), account(other)}};
      case 10:
        return Action{Transfer{account(k), account(other), amount()}};
      case 11:
        return Action{AmmAddLiquidity{account(k), amount(), amount()}};
      case 12:
        return Action{AmmRemoveLiquidity{account(k), amount()}};
      case 13:
        return Action{AmmSwap{account(k), amount(), pick(2) == 0, pick(3) == 0 ? amount() : 0}};
      case 14:
        return transfer(k, other.pub, amount());
      case 15:
        return pick(2) == 0 ? signed_by(Erc20Burn{k.pub, amount(), "", ""}, k)
                            : signed_by(Erc20Approve{k.pub, other.pub, amount(), "", ""}, k);
      case 16:
        return signed_by(Erc20TransferFrom{other.pub, k.pub, other.pub, amount(), "", ""}, other);
      case 17:
        return signed_by(BridgeToEvm{k.pub, evm_account_, amount(), "", ""}, k);
      case 18:
        return withdrawal(s, k);
      default:
        return Action{EvmFaucet{evm_account_}};
    }
  }

 private:
  uint64_t pick(uint64_t n) { return rng_() % n; }
  PositionSide side() { return pick(2) == 0 ? Long : Short; }

  // Mostly small, often at an edge of the range.
  uint64_t amount() {
    static constexpr uint64_t kEdges[] = {0,     1,         2,        3,    kHalf - 1,
                                          kHalf, kHalf + 1, kMax - 1, kMax, uint64_t{1} << 32};
    switch (pick(4)) {
      case 0:
        return kEdges[pick(std::size(kEdges))];
      case 1:
        return rng_() >> pick(64);
      default:
        return 1 + pick(1000);
    }
  }
  uint64_t price() { return pick(3) == 0 ? amount() : 90 + pick(21); }

  // Native and unsigned kinds name any account; most name a trader.
  std::string account(const Key& k) {
    static const std::string kOthers[] = {"n0", "n1", "n2"};
    return pick(8) == 0 ? kOthers[pick(3)] : k.pub;
  }

  uint64_t nonce(const WorldState& s, const Key& k) {
    return s.clob.nonces.get_or(k.pub, 0) + (pick(25) == 0 ? 2 : 1);
  }

  // A withdrawal from the bridged-to EVM account to a trader, of what that account may hold.
  Action withdrawal(const WorldState& s, const Key& to) {
    const evm::Address from = evm_test::address_of(evm_key_);
    evm_test::UnsignedTx tx;
    tx.nonce = s.evm.nonce_of(from);
    tx.gas_limit = 50'000;
    tx.to = evm::bridge_address();
    const u128 held = s.evm.balance_of(from);
    const u128 units = held / evm::WEI_PER_VEXO;
    tx.value = units == 0 ? evm::WEI_PER_VEXO
                          : (1 + rng_() % static_cast<uint64_t>(std::min<u128>(units, kMax))) *
                                evm::WEI_PER_VEXO;
    if (tx.value > held) tx.value = held;  // leaves gas unpaid at times: refused, untouched
    tx.data = *hex::decode(to.pub);
    return Action{EvmTransaction{hex::encode(evm_test::raw_tx(tx, evm_key_))}};
  }

  std::mt19937_64 rng_;
  std::vector<Key> keys_;
  std::array<uint8_t, 32> evm_key_ = evm_test::test_key(9);
  std::string evm_account_ = evm::EvmState::addr_key(evm_test::address_of(evm_key_));
};

class EdgeSequence : public ::testing::TestWithParam<uint64_t> {};

TEST_P(EdgeSequence, EveryActionKeepsTheBooksOfBothLedgers) {
  SKIP_UNLESS_TEST_TREASURY();
  EdgeGenerator gen(GetParam());
  WorldState s = WorldState::make_default();
  s.pool = AmmPool{1'000'000, 1'000'000, 1'000'000, {}};  // a pool that starts with liquidity
  size_t accepted = 0, fills = 0;
  for (int i = 0; i < 2500; ++i) {
    const Action a = gen.next(s);
    const WorldState before = s.clone();
    const size_t trades_before = s.clob.recent_trades.size();
    const bool ok = s.apply(a, 1 + i / 64, 1'700'000'000).has_value();
    const std::string broken = broken_law(before, s, a, ok);
    ASSERT_EQ(broken, "") << "step " << i << ": " << kind_name(a) << " "
                          << (ok ? "accepted" : "refused");
    accepted += ok;
    fills += s.clob.recent_trades.size() != trades_before;
  }
  // The sequence reached the book and the edges, not only refusals.
  EXPECT_GT(accepted, 500u);
  EXPECT_GT(fills, 20u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EdgeSequence, ::testing::Values(7u, 37u, 20261217u));

struct Step {
  Action action;
  const char* refusal;  // nullptr: accepted
};

// Applies the steps from the empty state; each must be accepted or refused as it says, and
// keep the laws of money. A failure ends only this sequence.
void run_steps(const std::string& name, const std::vector<Step>& steps, WorldState& s) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const WorldState before = s.clone();
    auto r = s.apply(step.action, 1, 1);
    if (step.refusal == nullptr) {
      ASSERT_TRUE(r.has_value()) << name << " step " << i << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << name << " step " << i;
      EXPECT_EQ(r.error(), step.refusal) << name << " step " << i;
    }
    ASSERT_EQ(broken_law(before, s, step.action, r.has_value()), "") << name << " step " << i;
  }
}

// The sequences that once made VEXO from nothing, each checked by the same laws.
TEST(Conservation, OnceProfitableSequencesNoLongerPay) {
  SKIP_UNLESS_TEST_TREASURY();
  const Key a = key(1), b = key(2), c = key(3);
  auto mint = [](const Key& to, uint64_t n) {
    return signed_by(Erc20Mint{treasury().pub, to.pub, n, "", ""}, treasury());
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a direct position filled through the book",
       {{mint(a, 10), nullptr},
        {mint(b, 10), nullptr},
        {PerpSetMarkPrice{100}, nullptr},
        {PerpOpen{a.pub, Long, 10, 1'000'000'000'000'000}, nullptr},
        {place(b, Short, 100, 1, 1, 1), nullptr},
        {place(a, Long, 100, 1, 1, 1),
         "trader has a position opened by PerpOpen -- close it before trading on the book"},
        {PerpClose{a.pub}, nullptr},
        {transfer(a, c.pub, 1'000'000'000'000'000), "insufficient spendable VEXO balance"}}},
      {"both sides of a book trade and a mark price far up",
       {{mint(a, 10), nullptr},
        {mint(b, 10), nullptr},
        {place(a, Long, 1, 1, 1, 1), nullptr},
        {place(b, Short, 1, 1, 1, 1), nullptr},
        {PerpSetMarkPrice{2'147'483'648}, nullptr},
        {PerpClose{a.pub}, nullptr},
        {PerpClose{b.pub}, nullptr},
        {transfer(a, c.pub, 12), "insufficient spendable VEXO balance"}}},
      {"a mint past both sides together",
       {{mint(a, kMax), nullptr},
        {signed_by(BridgeToEvm{a.pub, "0x" + std::string(40, 'e'), 5, "", ""}, a), nullptr},
        {mint(b, 5), "mint would overflow total supply"}}},
  };
  for (const Case& cs : cases) {
    WorldState s = WorldState::make_default();
    run_steps(cs.name, cs.steps, s);
  }
}

TEST(Conservation, SameSideFillsAtTheTopOfTheRangeNeitherWrapNorPay) {
  SKIP_UNLESS_TEST_TREASURY();
  const Key a = key(1), b = key(2);
  auto mint = [](const Key& to, uint64_t n) {
    return signed_by(Erc20Mint{treasury().pub, to.pub, n, "", ""}, treasury());
  };
  WorldState s = WorldState::make_default();
  run_steps("fills of 2^63 + 1 at 2^64 - 1",
            {{mint(a, 100), nullptr},
             {mint(b, 100), nullptr},
             {place(b, Short, kMax, kHalf + 1, 2, 1), nullptr},
             {place(a, Long, kMax, kHalf + 1, 1, 1), nullptr},
             {place(b, Short, kMax, kHalf + 1, 2, 2), nullptr},
             {place(a, Long, kMax, kHalf + 1, 1, 2), nullptr}},
            s);
  // The second fill stops where either size would pass 2^64 - 1. b's ask, which can no longer
  // fill, leaves the book with its margin released; the rest of a's bid then crosses nothing.
  EXPECT_EQ(s.positions.get_or(a.pub, {}), (Position{Long, kMax, kMax, 1, true}));
  EXPECT_EQ(s.positions.get_or(b.pub, {}).size, kMax);
  EXPECT_TRUE(s.clob.asks.empty());
  EXPECT_EQ(s.vexo.reserved.get_or(b.pub, 7), 0u);
  ASSERT_EQ(s.clob.bids.size(), 1u);
  EXPECT_EQ(s.clob.bids.begin()->second.remaining_quantity, 3u);
  // The price of 2^64 - 1 is a price, not -1: at mark 1 the long has lost nearly all of it and
  // the short's gain is paid only out of what the book holds.
  run_steps("settling at mark 1",
            {{PerpSetMarkPrice{1}, nullptr},
             {PerpLiquidate{a.pub, b.pub}, nullptr},
             {PerpClose{b.pub}, nullptr}},
            s);
  EXPECT_TRUE(s.positions.empty());
  EXPECT_EQ(s.vexo.balances.get_or(a.pub, 0) + s.vexo.balances.get_or(b.pub, 0) +
                s.vexo.balances.get_or(std::string(state::BOOK_VAULT_ACCOUNT), 0),
            200u);
}

}  // namespace
}  // namespace transition_test
