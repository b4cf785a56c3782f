// The VEXO token endpoints over real HTTP: signed bodies commit exactly the action they carry,
// malformed bodies and EVM-shaped recipients queue nothing, everything else is judged in the
// block.
#include "evm/evm_state.h"
#include "evm/execute.h"
#include "signed_node.h"

namespace {

using namespace signed_test;
using action::Action;

// A string of "0x" plus forty hex digits, so `evm::parse_address` accepts it and the bridge step
// credits the EVM balance checked at the end of the first test.
const std::string kEvm = "0x" + std::string(40, 'e');

// The object form with its keys in record order; every text goes through `q`, which adds quotes
// only, so the values must hold nothing that needs escaping.
std::string mint_body(const action::Erc20Mint& a) {
  return "{\"minter\":" + q(a.minter) + ",\"to\":" + q(a.to) +
         ",\"amount\":" + std::to_string(a.amount) + ",\"pubkey\":" + q(a.pubkey) +
         ",\"sig\":" + q(a.sig) + "}";
}
// Same shape as `mint_body`, with `from` in place of `minter`; the refusal tests reuse it for
// bodies signed wrongly or not at all.
std::string transfer_body(const action::Erc20Transfer& a) {
  return "{\"from\":" + q(a.from) + ",\"to\":" + q(a.to) +
         ",\"amount\":" + std::to_string(a.amount) + ",\"pubkey\":" + q(a.pubkey) +
         ",\"sig\":" + q(a.sig) + "}";
}

// A whole life of the token through the six endpoints, object and array forms mixed: each
// signed body commits its action field for field, and the balances move accordingly.
TEST_F(SignedNode, SignedTokenActionsCommitAsSent) {
  // Skips the test on builds without the test treasury, since the mint below must be signed by
  // that key.
  SKIP_UNLESS_TEST_TREASURY();
  const Key t = treasury(), alice = key(1), bob = key(2), carol = key(3);
  // Each action is built with an empty `sig`, then `signed_with` signs its signing message and
  // fills in `sig`; the posted body must carry the same field values, or the signature would no
  // longer match in the block.
  const auto m = signed_with(action::Erc20Mint{t.pub, alice.pub, 1000, t.pub, ""}, t);
  const auto tr = signed_with(action::Erc20Transfer{alice.pub, bob.pub, 100, alice.pub, ""}, alice);
  const auto ap = signed_with(action::Erc20Approve{alice.pub, bob.pub, 50, alice.pub, ""}, alice);
  const auto tf =
      signed_with(action::Erc20TransferFrom{bob.pub, alice.pub, carol.pub, 30, bob.pub, ""}, bob);
  const auto bu = signed_with(action::Erc20Burn{alice.pub, 7, alice.pub, ""}, alice);
  const auto br = signed_with(action::BridgeToEvm{alice.pub, kEvm, 5, alice.pub, ""}, alice);

  // One post per step, with the action the new block must hold, compared field for field by
  // `expect_committed`.
  struct Step {
    std::string path, body;
    Action action;
  };
  // The order matters: the transfer spends the minted 1000, and transfer-from spends part of the
  // allowance granted by the approve just before it.
  const std::vector<Step> steps = {
      // Keys in another order, and a key of no field holding nested values.
      {"/vxm/mint",
       "{\"sig\":" + q(m.sig) + ",\"note\":{\"a\":[1,{\"b\":null}]},\"amount\":1000,\"to\":" +
           q(m.to) + ",\"pubkey\":" + q(m.pubkey) + ",\"minter\":" + q(m.minter) + "}",
       m},
      {"/vxm/transfer", transfer_body(tr), tr},
      {"/vxm/approve",
       "[" + q(ap.owner) + "," + q(ap.spender) + ",50," + q(ap.pubkey) + "," + q(ap.sig) + "]", ap},
      {"/vxm/transfer-from",
       "{\"spender\":" + q(tf.spender) + ",\"from\":" + q(tf.from) + ",\"to\":" + q(tf.to) +
           ",\"amount\":30,\"pubkey\":" + q(tf.pubkey) + ",\"sig\":" + q(tf.sig) + "}",
       tf},
      // The four values of a burn in record order.
      {"/vxm/burn", "[" + q(bu.from) + ",7," + q(bu.pubkey) + "," + q(bu.sig) + "]", bu},
      {"/vxm/bridge-to-evm",
       " \n{\"from\":" + q(br.from) + ",\"to_evm\":" + q(br.to_evm) +
           ",\"amount\":5,\"pubkey\":" + q(br.pubkey) + ",\"sig\":" + q(br.sig) + "}\r\n\t",
       br},
  };
  // `expect_committed` asserts exactly one new block per post, so each step commits alone and a
  // refused step stops the test at that step.
  for (const Step& s : steps) expect_committed(s.path, s.body, s.action);

  const auto st = chain().state;
  // Alice's 1000 loses 100 by transfer, 30 by transfer-from, 7 by burn and 5 by bridge: 858 left.
  EXPECT_EQ(st.vexo.balances.get_or(alice.pub, 0), 1000u - 100 - 30 - 7 - 5);
  EXPECT_EQ(st.vexo.balances.get_or(bob.pub, 0), 100u);
  EXPECT_EQ(st.vexo.balances.get_or(carol.pub, 0), 30u);
  // The allowance of 50 minus the 30 Bob spent through transfer-from leaves 20.
  EXPECT_EQ(st.vexo.allowances.find(alice.pub)->get_or(bob.pub, 0), 20u);
  // Bridging 5 VEXO credits the EVM address with 5 times `WEI_PER_VEXO`.
  EXPECT_EQ(st.evm.balance_of(*evm::parse_address(kEvm)), evm::u128{5} * evm::WEI_PER_VEXO);
}

// Bodies that reach the block and are refused there: what the endpoints leave unchecked
// (signer, amount, destination) is judged by the state transition, and its text comes back.
TEST_F(SignedNode, UncheckedFieldsAreJudgedInTheBlock) {
  // Skipped on other builds, because `mint` below signs with the treasury key.
  SKIP_UNLESS_TEST_TREASURY();
  const Key alice = key(1), bob = key(2);
  // Gives Alice 100, so the balance refusals below come from the amounts themselves and not from
  // an empty account.
  mint(alice.pub, 100);
  // Signed properly, but "bob" is no EVM address, so only the transition's destination check can
  // refuse it.
  const auto bridge = signed_with(action::BridgeToEvm{alice.pub, "bob", 5, alice.pub, ""}, alice);
  const auto zero = signed_with(action::Erc20Transfer{alice.pub, bob.pub, 0, alice.pub, ""}, alice);
  const auto max =
      signed_with(action::Erc20Transfer{alice.pub, bob.pub, UINT64_MAX, alice.pub, ""}, alice);
  // Its `sig` is 128 characters of '0', not made by signing, so the transition answers "signature
  // does not match"; signed by Alice it passes that check and hits the treasury rule instead.
  const auto unsigned_mint =
      action::Erc20Mint{alice.pub, bob.pub, 5, alice.pub, std::string(128, '0')};
  struct Case {
    std::string path, body, error;
  };
  // The burn case names "alice" as `from` and "bob" as `pubkey`, which the signer check refuses
  // before any signature is looked at.
  const std::vector<Case> cases = {
      {"/vxm/bridge-to-evm",
       "[" + q(bridge.from) + ",\"bob\",5," + q(bridge.pubkey) + "," + q(bridge.sig) + "]",
       "invalid destination EVM address"},
      // Both ends of the amount's range are read and queued.
      {"/vxm/transfer", transfer_body(zero), "insufficient spendable VEXO balance"},
      {"/vxm/transfer", transfer_body(max), "insufficient spendable VEXO balance"},
      {"/vxm/burn", R"(["alice",7,"bob","sig"])",
       "signing account must equal the provided public key"},
      {"/vxm/transfer",
       transfer_body(
           action::Erc20Transfer{alice.pub, bob.pub, 1, alice.pub, std::string(128, '0')}),
       "signature does not match"},
      {"/vxm/mint", mint_body(unsigned_mint), "signature does not match"},
      {"/vxm/mint", mint_body(signed_with(unsigned_mint, alice)),
       "only the VEXO treasury key may mint"},
  };
  // Each case must come back with its error text and leave the block count unchanged.
  for (const Case& c : cases) expect_applied_refusal(c.path, c.body, c.error);
  // None of the refused bodies moved Alice's balance from the 100 minted.
  EXPECT_EQ(chain().state.vexo.balances.get_or(alice.pub, 0), 100u);
}

// Recipients are guarded on `to` (mint, transfer, transfer-from) and `spender` (approve) only;
// what passes the guard reaches the block, shown here by the signer check refusing it there.
TEST_F(SignedNode, EvmShapedRecipientsAreRefusedBeforeQueueing) {
  // The guard's text, answered before anything is queued; `expect_applied_refusal` also checks
  // that the chain did not grow.
  const std::string guard =
      "recipient looks like an EVM address, not a native VEXO key -- use BridgeToEvm instead, or "
      "this would strand the funds permanently";
  // Bodies that pass the guard reach the block, where "a" as signer against "k" as pubkey is
  // refused with this text.
  const std::string signer = "signing account must equal the provided public key";
  // Forty hex digits in mixed case, so the guard is shown to accept either case of digit.
  const std::string hex40 = std::string(20, 'a') + std::string(20, 'F');
  struct Case {
    std::string path, body, error;
  };
  // Guarded: forty digits with or without a lowercase "0x" in `to` or `spender`. Not guarded: an
  // uppercase "0X", 39 or 64 digits, and the address in any other position.
  const std::vector<Case> cases = {
      {"/vxm/transfer", R"(["a","0x)" + hex40 + R"(",1,"k","s"])", guard},
      {"/vxm/transfer", R"(["a",")" + hex40 + R"(",1,"k","s"])", guard},
      {"/vxm/mint", R"(["a",")" + hex40 + R"(",1,"k","s"])", guard},
      {"/vxm/approve", R"(["a","0x)" + hex40 + R"(",1,"k","s"])", guard},
      {"/vxm/transfer-from", R"(["a","b","0x)" + hex40 + R"(",1,"k","s"])", guard},
      {"/vxm/transfer", R"(["a","0X)" + hex40 + R"(",1,"k","s"])", signer},
      {"/vxm/transfer", R"(["a",")" + hex40.substr(1) + R"(",1,"k","s"])", signer},
      {"/vxm/transfer", R"(["a",")" + std::string(64, 'a') + R"(",1,"k","s"])", signer},
      {"/vxm/approve", R"(["0x)" + hex40 + R"(","b",1,"k","s"])", signer},
      {"/vxm/transfer-from", R"(["a","0x)" + hex40 + R"(","b",1,"k","s"])", signer},
      {"/vxm/burn", R"(["0x)" + hex40 + R"(",1,"k","s"])", signer},
      {"/vxm/bridge-to-evm", R"(["a","0x)" + hex40 + R"(",1,"k","s"])", signer},
  };
  // Nothing in these cases is signed, so the test needs no treasury skip.
  for (const Case& c : cases) expect_applied_refusal(c.path, c.body, c.error);
  // Only the genesis block remains after every case.
  EXPECT_EQ(chain().blocks.size(), 1u);
}

// Bodies the reader refuses, with its texts: the record names and field orders of each
// endpoint, and what an amount may be.
TEST_F(SignedNode, UnreadableTokenBodiesQueueNothing) {
  // Each case is a path, a body, and the error text the reader must answer; `expect_refused` runs
  // the list.
  struct Case {
    std::string path, body, error;
  };
  // Object keys are case-sensitive, so "Amount" leaves `amount` missing; an integer of 2^64 no
  // longer fits a u64 and is reported as a floating point value.
  const std::vector<Case> cases = {
      {"/vxm/mint", "[]",
       "invalid length 0, expected struct Erc20MintBody with 5 elements at line 1 column 2"},
      {"/vxm/mint", R"(["m","t",1,"k"])",
       "invalid length 4, expected struct Erc20MintBody with 5 elements at line 1 column 15"},
      {"/vxm/burn", "[]",
       "invalid length 0, expected struct Erc20BurnBody with 4 elements at line 1 column 2"},
      {"/vxm/transfer", "[]",
       "invalid length 0, expected struct Erc20TransferBody with 5 elements at line 1 column 2"},
      {"/vxm/approve", "[]",
       "invalid length 0, expected struct Erc20ApproveBody with 5 elements at line 1 column 2"},
      {"/vxm/transfer-from", "[]",
       "invalid length 0, expected struct Erc20TransferFromBody with 6 elements at line 1 "
       "column 2"},
      {"/vxm/bridge-to-evm", "[]",
       "invalid length 0, expected struct BridgeToEvmBody with 5 elements at line 1 column 2"},
      {"/vxm/mint", "true",
       "invalid type: boolean `true`, expected struct Erc20MintBody at line 1 column 4"},
      {"/vxm/burn", "7",
       "invalid type: integer `7`, expected struct Erc20BurnBody at line 1 column 1"},
      {"/vxm/transfer-from", R"("x")",
       R"(invalid type: string \"x\", expected struct Erc20TransferFromBody at line 1 column 3)"},
      {"/vxm/bridge-to-evm", "null",
       "invalid type: null, expected struct BridgeToEvmBody at line 1 column 4"},
      // The first missing field in record order is named.
      {"/vxm/mint", "{}", "missing field `minter` at line 1 column 2"},
      {"/vxm/approve", "{}", "missing field `owner` at line 1 column 2"},
      {"/vxm/transfer-from", "{}", "missing field `spender` at line 1 column 2"},
      {"/vxm/bridge-to-evm", R"({"from":"a","amount":1,"pubkey":"k","sig":"s"})",
       "missing field `to_evm` at line 1 column 46"},
      {"/vxm/transfer", R"({"from":"a","pubkey":"k","sig":"s"})",
       "missing field `to` at line 1 column 35"},
      {"/vxm/burn", R"({"from":"a","Amount":1,"pubkey":"k","sig":"s"})",
       "missing field `amount` at line 1 column 46"},
      {"/vxm/approve", R"({"owner":"a","owner":"a"})",
       "duplicate field `owner` at line 1 column 20"},
      {"/vxm/burn", R"({"from":"a","amount":"7","pubkey":"k","sig":"s"})",
       R"(invalid type: string \"7\", expected u64 at line 1 column 24)"},
      {"/vxm/burn", R"({"from":"a","amount":-1,"pubkey":"k","sig":"s"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {"/vxm/burn", R"({"from":"a","amount":1.5,"pubkey":"k","sig":"s"})",
       "invalid type: floating point `1.5`, expected u64"},
      {"/vxm/burn", R"({"from":"a","amount":18446744073709551616,"pubkey":"k","sig":"s"})",
       "invalid type: floating point"},
      {"/vxm/burn", R"({"from":7,"amount":1,"pubkey":"k","sig":"s"})",
       "invalid type: integer `7`, expected a string at line 1 column 9"},
      {"/vxm/transfer", R"(["a","b",1,"k","s",2])", "trailing characters at line 1 column 20"},
      {"/vxm/transfer", R"(["a","b",1,"k","s"] x)", "trailing characters at line 1 column 21"},
      {"/vxm/transfer", "", "EOF while parsing a value at line 1 column 0"},
  };
  // The chain must hold only genesis before the refused bodies go out.
  ASSERT_EQ(chain().blocks.size(), 1u);
  node_->expect_refused(cases);
}

// The eight paths answer POST only; any other method is the server's 405 naming POST.
TEST_F(SignedNode, SignedRoutesAnswerOnlyPost) {
  // The six token paths and the two order-book paths that `SetUp` registered.
  for (const char* path :
       {"/vxm/mint", "/vxm/burn", "/vxm/transfer", "/vxm/approve", "/vxm/transfer-from",
        "/vxm/bridge-to-evm", "/clob/place-order", "/clob/cancel-order"}) {
    for (auto verb : {boost::beast::http::verb::get, boost::beast::http::verb::put}) {
      // A fresh client for each request, so each 405 answer is read on its own connection.
      api_test::Client c(port_);
      auto reply = c.send(api_test::request(verb, path, ""));
      ASSERT_TRUE(reply.has_value()) << path;
      EXPECT_EQ(reply->status, 405u) << path;
      EXPECT_EQ(reply->headers[boost::beast::http::field::allow], "POST") << path;
    }
  }
  // Neither GET nor PUT queued anything: the chain is still genesis alone.
  EXPECT_EQ(chain().blocks.size(), 1u);
}

}  // namespace
