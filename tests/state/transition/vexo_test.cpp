// The VEXO token, the bridge into the EVM side, the EVM faucet and raw EVM transactions.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "evm/decode.h"
#include "evm/execute.h"
#include "evm/execute/tx_builder.h"
#include "platform/hex/hex.h"
#include "transition_support.h"

namespace transition_test {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
const std::string kEvmAddr = "0x00000000000000000000000000000000000000aa";

// An account holding `balance` VEXO with `reserved` locked, in a supply of `supply`.
WorldState holder(const Key& k, uint64_t balance, uint64_t reserved, uint64_t supply = 1000) {
  WorldState s = WorldState::make_default();
  s.vexo.total_supply = supply;
  s.vexo.balances.insert_or_assign(k.pub, balance);
  if (reserved != kMax) s.vexo.reserved.insert_or_assign(k.pub, reserved);
  return s;
}

TEST(Vexo, SpendableBalanceIsTheBalanceLessReservedFlooredAtZero) {
  const Key a = key(1);
  struct Case {
    uint64_t balance, reserved, spendable;
  };
  for (const Case& c : std::vector<Case>{{10, kMax, 10}, {10, 4, 6}, {10, 10, 0}, {10, 12, 0}}) {
    EXPECT_EQ(holder(a, c.balance, c.reserved).vexo.spendable_balance_of(a.pub), c.spendable);
  }
  EXPECT_EQ(WorldState::make_default().vexo.spendable_balance_of("nobody"), 0u);
}

TEST(Vexo, BurnTransferAndBridgeSpendOnlyWhatIsNotReserved) {
  const Key a = key(1);
  using Make = Action (*)(const Key&, uint64_t);
  struct Kind {
    const char* name;
    Make make;
    const char* refusal;
  };
  const std::vector<Kind> kinds = {
      {"burn",
       [](const Key& k, uint64_t n) {
         return signed_by(Erc20Burn{k.pub, n, "", ""}, k);
       },
       "insufficient spendable VEXO balance to burn"},
      {"transfer", [](const Key& k, uint64_t n) { return transfer(k, "bob", n); },
       "insufficient spendable VEXO balance"},
      {"bridge",
       [](const Key& k, uint64_t n) {
         return signed_by(BridgeToEvm{k.pub, kEvmAddr, n, "", ""}, k);
       },
       "insufficient spendable VEXO balance to bridge"},
  };
  struct Case {
    uint64_t reserved, amount;
    bool ok;
  };
  const std::vector<Case> cases = {{4, 6, true},     {4, 7, false},    {12, 1, false},
                                   {kMax, 0, false}, {kMax, 10, true}, {kMax, 11, false}};
  for (const Kind& k : kinds) {
    for (const Case& c : cases) {
      WorldState s = holder(a, 10, c.reserved);
      const std::string label = std::string(k.name) + " of " + std::to_string(c.amount);
      if (!c.ok) {
        expect_refused(s, k.make(a, c.amount), k.refusal, label);
        continue;
      }
      apply_ok(s, k.make(a, c.amount));
      EXPECT_EQ(s.vexo.balances.get_or(a.pub, 0), 10 - c.amount) << label;
    }
  }
}

TEST(Vexo, BurnAndBridgeLowerTheSupplyWithSaturation) {
  const Key a = key(1);
  struct Case {
    const char* name;
    bool bridge;
    uint64_t supply, amount, supply_after;
  };
  const std::vector<Case> cases = {
      {"burn inside the supply", false, 100, 8, 92},
      {"burn above a smaller supply stops at 0", false, 5, 8, 0},
      {"bridge above a smaller supply stops at 0", true, 2, 3, 0},
      {"bridge 3", true, 100, 3, 97},
  };
  for (const Case& c : cases) {
    WorldState s = holder(a, 10, kMax, c.supply);
    apply_ok(s, c.bridge ? signed_by(BridgeToEvm{a.pub, kEvmAddr, c.amount, "", ""}, a)
                         : signed_by(Erc20Burn{a.pub, c.amount, "", ""}, a));
    EXPECT_EQ(s.vexo.total_supply, c.supply_after) << c.name;
    EXPECT_EQ(s.vexo.balances.get_or(a.pub, 0), 10 - c.amount) << c.name;
    if (c.bridge) {
      EXPECT_TRUE(s.evm.balance_of(*evm::parse_address(kEvmAddr)) ==
                  static_cast<evm::u128>(c.amount) * evm::WEI_PER_VEXO)
          << c.name;
    }
  }
}

TEST(Vexo, BridgeTestsTheBalanceBeforeTheAddress) {
  const Key a = key(1);
  WorldState s = holder(a, 10, kMax);
  for (const std::string bad : {"0x1234", "0X00000000000000000000000000000000000000aa", ""}) {
    expect_refused(s, signed_by(BridgeToEvm{a.pub, bad, 11, "", ""}, a),
                   "insufficient spendable VEXO balance to bridge", bad);
    expect_refused(s, signed_by(BridgeToEvm{a.pub, bad, 3, "", ""}, a),
                   "invalid destination EVM address", bad);
  }
}

TEST(Vexo, TransferToItselfLeavesTheBalance) {
  const Key a = key(1);
  WorldState s = holder(a, 10, kMax);
  apply_ok(s, transfer(a, a.pub, 7));
  EXPECT_EQ(s.vexo.balances.get_or(a.pub, 0), 10u);
}

TEST(Vexo, AllowanceIsCheckedBeforeTheBalanceAndSpentOnSuccess) {
  const Key owner = key(1), spender = key(2);
  auto approve = [&](uint64_t n) {
    return signed_by(Erc20Approve{owner.pub, spender.pub, n, "", ""}, owner);
  };
  auto pull = [&](uint64_t n) {
    return signed_by(Erc20TransferFrom{spender.pub, owner.pub, "carol", n, "", ""}, spender);
  };
  struct Case {
    const char* name;
    uint64_t allowance;  // kMax: never approved
    uint64_t amount;
    const char* refusal;
    uint64_t allowance_after;
  };
  const std::vector<Case> cases = {
      {"no approval", kMax, 1, "transfer amount exceeds VEXO allowance", 0},
      {"approval of 0", 0, 1, "transfer amount exceeds VEXO allowance", 0},
      {"amount 0", 5, 0, "transfer amount exceeds VEXO allowance", 0},
      {"allowance 5 above spendable 4", 5, 5, "insufficient spendable VEXO balance", 0},
      {"4 of 5 leaves 1", 5, 4, nullptr, 1},
      {"all of it leaves an entry of 0", 4, 4, nullptr, 0},
  };
  for (const Case& c : cases) {
    WorldState s = holder(owner, 10, 6);  // spendable 4
    if (c.allowance != kMax) apply_ok(s, approve(c.allowance));
    if (c.allowance == 0) {
      ASSERT_NE(s.vexo.allowances.find(owner.pub), nullptr);
      EXPECT_EQ(s.vexo.allowances.find(owner.pub)->find(spender.pub) != nullptr, true) << c.name;
    }
    if (c.refusal != nullptr) {
      expect_refused(s, pull(c.amount), c.refusal, c.name);
      continue;
    }
    apply_ok(s, pull(c.amount));
    EXPECT_EQ(*s.vexo.allowances.find(owner.pub)->find(spender.pub), c.allowance_after) << c.name;
    EXPECT_EQ(s.vexo.balances.get_or(owner.pub, 0), 10 - c.amount) << c.name;
    EXPECT_EQ(s.vexo.balances.get_or("carol", 0), c.amount) << c.name;
  }
  // A later approval replaces the earlier one.
  WorldState s = holder(owner, 10, kMax);
  apply_ok(s, approve(9));
  apply_ok(s, approve(2));
  EXPECT_EQ(*s.vexo.allowances.find(owner.pub)->find(spender.pub), 2u);
}

TEST(Vexo, MintChecksSignatureThenKeyThenAmountThenSupply) {
  const Key t = treasury();
  std::string upper = t.pub;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Key other = key(3);
  WorldState s = WorldState::make_default();
  // Signature first, whatever else is wrong.
  expect_refused(s, signed_by(Erc20Mint{"someone", "bob", 0, "", ""}, t),
                 "signing account must equal the provided public key", "account is not the key");
  // Signed correctly with the treasury key written in upper case: a different key text.
  expect_refused(s, signed_by(Erc20Mint{upper, "bob", 0, "", ""}, Key{t.secret, upper}),
                 "only the VEXO treasury key may mint", "upper-case treasury key");
  expect_refused(s, signed_by(Erc20Mint{other.pub, "bob", 0, "", ""}, other),
                 "only the VEXO treasury key may mint", "another key");

  SKIP_UNLESS_TEST_TREASURY();
  auto mint = [&](uint64_t n) { return signed_by(Erc20Mint{t.pub, "bob", n, "", ""}, t); };
  expect_refused(s, mint(0), "mint amount must be non-zero");
  apply_ok(s, mint(kMax - 1));
  apply_ok(s, mint(1));
  EXPECT_EQ(s.vexo.total_supply, kMax);
  EXPECT_EQ(s.vexo.balances.get_or("bob", 0), kMax);
  expect_refused(s, mint(1), "mint would overflow total supply");
}

TEST(Vexo, EverySignedKindChecksItsSignatureFirst) {
  const Key a = key(1), b = key(2);
  WorldState s = WorldState::make_default();
  // Each action also fails a later check (zero amounts, bad nonce, unknown order).
  const std::vector<Action> unsigned_actions = {
      Erc20Mint{a.pub, "x", 0, "", ""},
      Erc20Burn{a.pub, 0, "", ""},
      Erc20Transfer{a.pub, "x", 0, "", ""},
      Erc20Approve{a.pub, "x", 0, "", ""},
      Erc20TransferFrom{a.pub, "f", "x", 0, "", ""},
      BridgeToEvm{a.pub, "bad", 0, "", ""},
      ClobPlaceOrder{a.pub, PositionSide::Long, 0, 0, 0, 9, "", ""},
      ClobCancelOrder{a.pub, 42, 9, "", ""}};
  for (const Action& plain : unsigned_actions) {
    // Signed by another key: the account is not the public key.
    auto sign_as = [&](const Key& k) {
      return std::visit(
          [&](auto x) -> Action {
            if constexpr (requires { x.sig; })
              return signed_by(x, k);
            else
              return x;
          },
          plain);
    };
    Action by_b = sign_as(b);
    expect_refused(s, by_b, "signing account must equal the provided public key",
                   std::string(kind_name(plain)));
    // Right key, signature over a different message.
    Action forged = sign_as(a);
    std::visit(
        [&](auto& x) {
          if constexpr (requires { x.sig; })
            x.sig = std::get<Erc20Burn>(signed_by(Erc20Burn{a.pub, 12345, "", ""}, a)).sig;
        },
        forged);
    expect_refused(s, forged, "signature does not match", std::string(kind_name(plain)));
  }
}

TEST(EvmFaucet, CreditsTenVexoOfWeiPerActionAndRefusesBadAddresses) {
  WorldState s = WorldState::make_default();
  apply_ok(s, EvmFaucet{kEvmAddr});
  apply_ok(s, EvmFaucet{"0x0x00000000000000000000000000000000000000AA"});
  EXPECT_TRUE(s.evm.balance_of(*evm::parse_address(kEvmAddr)) == 2 * state::EVM_FAUCET_WEI);
  expect_refused(s, EvmFaucet{"0x" + std::string(39, '1')}, "invalid EVM address");
  expect_refused(s, EvmFaucet{"0X" + std::string(40, '1')}, "invalid EVM address");
}

TEST(EvmTransaction, RawHexRefusalsNameTheDecoderText) {
  const std::string empty_refusal = evm::decode_and_recover({}).error();
  struct Case {
    std::string raw;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"0X0102", "bad raw tx hex: Invalid character 'X' at position 1"},
      {"abc", "bad raw tx hex: Odd number of digits"},
      {"0xzz", "bad raw tx hex: Invalid character 'z' at position 0"},
      {"0x0x0g", "bad raw tx hex: Invalid character 'g' at position 1"},
      {"0x", empty_refusal},
      {"0x0x", empty_refusal},
  };
  WorldState s = WorldState::make_default();
  for (const Case& c : cases) expect_refused(s, EvmTransaction{c.raw}, c.message, c.raw);
}

// A funded sender, and a withdrawal to the bridge of `vexo` units naming account `to`.
struct Withdrawal {
  std::array<uint8_t, 32> key = evm_test::test_key(7);
  std::string to = std::string(62, '0') + "ab";

  std::string raw(uint64_t nonce, uint64_t vexo) const {
    evm_test::UnsignedTx tx;
    tx.nonce = nonce;
    tx.gas_limit = 100'000;
    tx.to = evm::bridge_address();
    tx.value = static_cast<evm::u128>(vexo) * evm::WEI_PER_VEXO;
    tx.data = *hex::decode(to);
    return hex::encode(evm_test::raw_tx(tx, key));
  }
};

TEST(EvmTransaction, WithdrawalCreditsVexoOrIsRefusedWhenItDoesNotFit) {
  const Withdrawal w;
  struct Case {
    const char* name;
    std::string prefix;
    uint64_t balance_before, supply_before, balance_after, supply_after;
    const char* refusal = nullptr;
  };
  const std::vector<Case> cases = {
      {"plain", "", 5, 10, 8, 13},
      {"two prefixes", "0x0x", 0, 0, 3, 3},
      {"up to the top", "0x", kMax - 3, kMax - 3, kMax, kMax},
      {"past the recipient's balance", "0x", kMax - 1, kMax - 2, 0, 0,
       "amount too large: the VEXO balance of "
       "00000000000000000000000000000000000000000000000000000000000000ab does not fit"},
      {"past the supply", "0x", 0, kMax - 2, 0, 0, "amount too large: total_supply does not fit"},
  };
  for (const Case& c : cases) {
    WorldState s = WorldState::make_default();
    apply_ok(s, EvmFaucet{evm::EvmState::addr_key(evm_test::address_of(w.key))});
    s.vexo.balances.insert_or_assign(w.to, c.balance_before);
    s.vexo.total_supply = c.supply_before;
    if (c.refusal != nullptr) {
      // The wei stay with the sender: nothing runs, nothing is destroyed.
      expect_refused(s, EvmTransaction{c.prefix + w.raw(0, 3)}, c.refusal, c.name);
      continue;
    }
    apply_ok(s, EvmTransaction{c.prefix + w.raw(0, 3)}, 4, 1234);
    EXPECT_EQ(s.vexo.balances.get_or(w.to, 0), c.balance_after) << c.name;
    EXPECT_EQ(s.vexo.total_supply, c.supply_after) << c.name;
    EXPECT_EQ(s.evm.receipts.size(), 1u) << c.name;
  }
}

TEST(Vexo, MintCountsWhatTheEvmSideCouldSendBack) {
  SKIP_UNLESS_TEST_TREASURY();
  const Key t = treasury(), a = key(1);
  auto mint = [&](uint64_t n) { return signed_by(Erc20Mint{t.pub, a.pub, n, "", ""}, t); };
  WorldState s = WorldState::make_default();
  apply_ok(s, mint(kMax - 10));
  apply_ok(s, signed_by(BridgeToEvm{a.pub, kEvmAddr, 5, "", ""}, a));
  EXPECT_EQ(s.vexo.total_supply, kMax - 15);
  // 5 on the EVM side: together the two sides may reach 2^64 - 1 and no further.
  expect_refused(s, mint(11), "mint would overflow total supply");
  apply_ok(s, mint(10));
  expect_refused(s, mint(1), "mint would overflow total supply");
  // Faucet wei can come back through the bridge too.
  WorldState f = WorldState::make_default();
  apply_ok(f, EvmFaucet{kEvmAddr});
  expect_refused(f, mint(kMax - 9), "mint would overflow total supply");
  apply_ok(f, mint(kMax - 10));
}

TEST(EvmTransaction, ExecutionRefusalLeavesTheStateUntouched) {
  const Withdrawal w;
  WorldState s = WorldState::make_default();
  apply_ok(s, EvmFaucet{evm::EvmState::addr_key(evm_test::address_of(w.key))});
  expect_refused(s, EvmTransaction{w.raw(1, 3)}, "bad nonce: expected 0, got 1; nonce too high");
  // Unfunded sender: the engine refuses and nothing is committed.
  WorldState empty = WorldState::make_default();
  const auto refusal = empty.clone().apply(EvmTransaction{w.raw(0, 3)}, 1, 1);
  ASSERT_FALSE(refusal.has_value());
  expect_refused(empty, EvmTransaction{w.raw(0, 3)}, refusal.error());
}

}  // namespace
}  // namespace transition_test
