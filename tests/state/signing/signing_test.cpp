#include "state/signing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "state/world_state.h"

namespace {

using namespace action;

constexpr uint64_t kMax = 18446744073709551615u;

TEST(SigningMessage, EverySignedKindGivesItsText) {
  struct Case {
    Action action;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Erc20Mint{"m", "t", 9, "pk", "sig"}, "vexo_mint:m:t:9"},
      {Erc20Burn{"alice", 0, "pk", "sig"}, "vexo_burn:alice:0"},
      {Erc20Burn{"alice", kMax, "", ""}, "vexo_burn:alice:18446744073709551615"},
      {Erc20Transfer{"alice", "bob", 25, "pk", "sig"}, "vexo_transfer:alice:bob:25"},
      {Erc20Approve{"o", "s", 100, "pk", "sig"}, "vexo_approve:o:s:100"},
      {Erc20TransferFrom{"s", "f", "t", 7, "pk", "sig"}, "vexo_transfer_from:s:f:t:7"},
      {BridgeToEvm{"f", "0xAbC", 3, "pk", "sig"}, "vexo_bridge_to_evm:f:0xAbC:3"},
      {ClobPlaceOrder{"t", PositionSide::Short, 100, 3, 50, 1, "pk", "sig"},
       "clob_place_order:t:short:100:3:50:1"},
      {ClobPlaceOrder{"t", PositionSide::Long, 0, 0, 0, 0, "pk", "sig"},
       "clob_place_order:t:long:0:0:0:0"},
      {ClobCancelOrder{"t", 7, 2, "pk", "sig"}, "clob_cancel_order:t:7:2"},
      // Texts go in untouched: colons, quotes, case, whitespace, empty.
      {Erc20Transfer{"a:b", " \"Q\"\n", 1, "", ""}, "vexo_transfer:a:b: \"Q\"\n:1"},
      {Erc20Transfer{"", "", 0, "", ""}, "vexo_transfer:::0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(state::signing_message(c.action), c.expected) << c.expected;
  }
}

TEST(SigningMessage, UnsignedKindsGiveNone) {
  const std::vector<Action> unsigned_kinds = {
      Transfer{"a", "b", 1},
      AmmAddLiquidity{"p", 1, 2},
      AmmRemoveLiquidity{"p", 1},
      AmmSwap{"t", 1, true, 0},
      PerpSetMarkPrice{5},
      PerpOpen{"t", PositionSide::Short, 1, 1},
      PerpClose{"t"},
      PerpLiquidate{"t", "l"},
      EvmTransaction{"0xf8"},
      EvmFaucet{"0x00"},
  };
  for (const Action& a : unsigned_kinds) {
    EXPECT_EQ(state::signing_message(a), std::nullopt) << kind_name(a);
  }
}

constexpr const char* kSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr const char* kKey = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

Erc20Transfer signed_transfer(uint64_t amount) {
  Erc20Transfer t{kKey, "bob", amount, kKey, ""};
  t.sig = crypto::sign(kSeed, *state::signing_message(t)).value();
  return t;
}

TEST(VerifySignedAction, AcceptsTheSignerOverItsMessage) {
  const Erc20Transfer t = signed_transfer(25);
  EXPECT_TRUE(state::verify_signed_action(t, t.from, t.pubkey, t.sig).has_value());

  // Upper case throughout: the account equals the key text, and hex reads in either case.
  Erc20Transfer u = t;
  u.from = u.pubkey = upper(kKey);
  u.sig = upper(crypto::sign(kSeed, *state::signing_message(u)).value());
  EXPECT_TRUE(state::verify_signed_action(u, u.from, u.pubkey, u.sig).has_value());

  // Every signed kind is checked over its own message.
  ClobCancelOrder c{kKey, 7, 2, kKey, ""};
  c.sig = crypto::sign(kSeed, *state::signing_message(c)).value();
  EXPECT_TRUE(state::verify_signed_action(c, c.trader, c.pubkey, c.sig).has_value());
}

TEST(VerifySignedAction, RefusesInStepOrder) {
  const Erc20Transfer good = signed_transfer(25);
  struct Case {
    std::string name;
    Action action;
    std::string account, pubkey, sig, expected;
  };
  const std::vector<Case> cases = {
      {"account differs in case only", good, upper(kKey), kKey, good.sig,
       "signing account must equal the provided public key"},
      {"account differs even for an unsigned kind", Transfer{}, "a", "b", "",
       "signing account must equal the provided public key"},
      {"empty account and key reach the key length check", good, "", "", good.sig,
       "public key must be 32 bytes"},
      {"other amount", signed_transfer(26), kKey, kKey, good.sig, "signature does not match"},
      {"other kind with the same fields", Erc20Approve{kKey, "bob", 25, kKey, good.sig}, kKey, kKey,
       good.sig, "signature does not match"},
      {"unsigned kind", Transfer{"a", "b", 1}, kKey, kKey, good.sig,
       "verify_signed_action only called for Erc20*/Clob* actions"},
      {"bad key before bad signature", good, "zz", "zz", "zz", "public key must be hex"},
  };
  for (const Case& c : cases) {
    auto r = state::verify_signed_action(c.action, c.account, c.pubkey, c.sig);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
}

// Signatures checked ahead on all cores give each action the result, and so the refusal text,
// that checking it on its own gives: for good signatures and every kind of bad one, mixed in a
// batch large enough to be shared out, and an action outside the checked ones is checked as ever.
TEST(CheckedSignatures, GiveEveryActionTheResultOfCheckingItAlone) {
  const Erc20Transfer good = signed_transfer(25);
  Erc20Transfer bad_sig = good;
  bad_sig.sig[10] = bad_sig.sig[10] == '0' ? '1' : '0';
  Erc20Transfer not_hex = good;
  not_hex.sig = "zz";
  Erc20Transfer other_account = good;
  other_account.from = upper(kKey);
  ClobCancelOrder cancel{kKey, 7, 2, kKey, ""};
  cancel.sig = crypto::sign(kSeed, *state::signing_message(cancel)).value();
  const std::vector<Action> kinds = {good,   signed_transfer(26),  bad_sig, not_hex, other_account,
                                     cancel, Transfer{"a", "b", 1}};
  std::vector<Action> batch;
  for (size_t i = 0; i < 300; ++i) batch.push_back(kinds[(i * 7 + i / 3) % kinds.size()]);
  // Each on its own, on a fresh copy of one state.
  const state::WorldState start = state::WorldState::make_default();
  auto apply_all = [&] {
    std::vector<std::expected<void, std::string>> out;
    for (const Action& a : batch) {
      state::WorldState s = start.clone();
      out.push_back(s.apply(a, 1, 1000));
    }
    return out;
  };
  const auto alone = apply_all();
  std::vector<const Action*> ahead;
  for (const Action& a : batch) ahead.push_back(&a);
  {
    const state::CheckedSignatures checked(ahead);
    EXPECT_EQ(apply_all(), alone);
    const Action outside = bad_sig;
    EXPECT_EQ(checked.find(outside), nullptr);
    state::WorldState s = start.clone();
    EXPECT_EQ(s.apply(outside, 1, 1000).error(), "signature does not match");
  }
  size_t refused = 0;
  for (const auto& r : alone) refused += r ? 0 : 1;
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, alone.size());
}

TEST(LooksLikeEvmAddress, OneOptionalLowerCasePrefixThenFortyHexDigits) {
  const std::string forty = "00112233445566778899aAbBcCdDeEfF00112233";
  struct Case {
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {forty, true},
      {"0x" + forty, true},
      {"0X" + forty, false},
      {"0x0x" + forty, false},
      {forty.substr(1), false},
      {forty + "0", false},
      {"0x" + forty.substr(1), false},
      {forty.substr(1) + "g", false},
      {std::string(64, 'a'), false},
      {"", false},
      {"0", false},
      {"0x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(state::looks_like_evm_address(c.text), c.expected) << c.text;
}

}  // namespace
