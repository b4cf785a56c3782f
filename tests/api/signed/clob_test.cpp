// The order-book endpoints over real HTTP: the side word in any letter case, signed orders
// committed as sent, bodies and side words refused before anything is queued.
#include "signed_node.h"

namespace {

using namespace signed_test;
using action::Action;
using action::PositionSide;

// Builds the object-form place-order body from a signed action, but with the side word passed in
// separately. The test can then send any spelling of the word while the signature still covers the
// side stored in the action.
std::string place_body(const action::ClobPlaceOrder& a, std::string_view side) {
  return "{\"trader\":" + q(a.trader) + ",\"side\":" + q(side) +
         ",\"price\":" + std::to_string(a.price) + ",\"quantity\":" + std::to_string(a.quantity) +
         ",\"margin\":" + std::to_string(a.margin) + ",\"nonce\":" + std::to_string(a.nonce) +
         ",\"pubkey\":" + q(a.pubkey) + ",\"sig\":" + q(a.sig) + "}";
}

// Quantity is fixed at 2 and margin at 10, so each order placed through this helper adds 10 to the
// trader's reserved balance. The trader and the pubkey are both the key's public half, and the
// empty sig is filled in by signed_with.
action::ClobPlaceOrder order(const Key& k, PositionSide side, uint64_t price, uint64_t nonce) {
  return signed_with(action::ClobPlaceOrder{k.pub, side, price, 2, 10, nonce, k.pub, ""}, k);
}

// Every letter case of the two words gives its side; the order rests in the book under the
// signature made over the lower-case word. An array body, and a cancel carrying a key of no
// field, commit like the object forms.
TEST_F(SignedNode, SignedOrdersCommitWithTheirSide) {
  // The cases below fund the trader with mint before placing orders, so the test runs only where
  // this macro lets it.
  SKIP_UNLESS_TEST_TREASURY();
  const Key t = key(7);
  mint(t.pub, 1000);
  struct Case {
    std::string word;
    PositionSide side;
    uint64_t price;
  };
  const std::vector<Case> cases = {
      {"LONG", PositionSide::Long, 10},   {"Long", PositionSide::Long, 11},
      {"long", PositionSide::Long, 12},   {"SHORT", PositionSide::Short, 50},
      {"sHoRt", PositionSide::Short, 51},
  };
  // Pre-incremented before each use, so the first order carries nonce 1 and every later action
  // takes the next number in sequence.
  uint64_t nonce = 0;
  for (const Case& c : cases) {
    const auto o = order(t, c.side, c.price, ++nonce);
    expect_committed("/clob/place-order", place_body(o, c.word), o);
  }
  // The array form lists the fields in the same order as the struct: trader, side, price, quantity
  // 2, margin 10, nonce, pubkey, sig.
  const auto arr = order(t, PositionSide::Short, 52, ++nonce);
  expect_committed("/clob/place-order",
                   "[" + q(t.pub) + ",\"short\",52,2,10," + std::to_string(nonce) + "," +
                       q(arr.pubkey) + "," + q(arr.sig) + "]",
                   arr);
  {
    const auto st = chain().state;
    // Ids are given in placement order. The three long cases (ids 0 to 2) rest as bids. SHORT,
    // sHoRt and the array order at 52 (ids 3 to 5) rest as asks.
    EXPECT_EQ(st.clob.bids.size(), 3u);
    EXPECT_EQ(st.clob.asks.size(), 3u);
    // Six orders at margin 10 each reserve 6 × 10 = 60.
    EXPECT_EQ(st.vexo.reserved.get_or(t.pub, 0), 60u);
  }

  // Cancel the first order (id 0), its body in object form with an extra "side" key.
  const auto cancel = signed_with(action::ClobCancelOrder{t.pub, 0, ++nonce, t.pub, ""}, t);
  // The extra "side" key in this cancel body is not a cancel field, and the body still commits
  // like the plain object form.
  expect_committed("/clob/cancel-order",
                   "{\"side\":\"long\",\"trader\":" + q(t.pub) +
                       ",\"order_id\":0,\"nonce\":" + std::to_string(nonce) +
                       ",\"pubkey\":" + q(cancel.pubkey) + ",\"sig\":" + q(cancel.sig) + "}",
                   cancel);
  // Order id 3 is the SHORT order at price 50, so this cancel removes an ask, while the first
  // cancel removed a bid.
  const auto cancel2 = signed_with(action::ClobCancelOrder{t.pub, 3, ++nonce, t.pub, ""}, t);
  expect_committed("/clob/cancel-order",
                   "[" + q(t.pub) + ",3," + std::to_string(nonce) + "," + q(cancel2.pubkey) + "," +
                       q(cancel2.sig) + "]",
                   cancel2);
  const auto st = chain().state;
  EXPECT_EQ(st.clob.bids.size(), 2u);
  EXPECT_EQ(st.clob.asks.size(), 2u);
  // The two cancels release 10 margin each, so 60 − 20 = 40 stays reserved.
  EXPECT_EQ(st.vexo.reserved.get_or(t.pub, 0), 40u);
}

// What the endpoints leave unchecked (signer, zero price or quantity, nonce, the order a cancel
// names) is queued and judged in the block.
TEST_F(SignedNode, UncheckedOrderFieldsAreJudgedInTheBlock) {
  SKIP_UNLESS_TEST_TREASURY();
  // The other key is used only to give the mismatched order a pubkey that differs from its signer.
  const Key t = key(8), other = key(9);
  mint(t.pub, 1000);
  const auto zero_price =
      signed_with(action::ClobPlaceOrder{t.pub, PositionSide::Long, 0, 2, 10, 1, t.pub, ""}, t);
  const auto zero_qty =
      signed_with(action::ClobPlaceOrder{t.pub, PositionSide::Short, 5, 0, 10, 1, t.pub, ""}, t);
  // The account has taken no action yet, so nonce 2 is one ahead of the expected 1.
  const auto stale = order(t, PositionSide::Long, 5, 2);
  const auto nothing = signed_with(action::ClobCancelOrder{t.pub, 99, 1, t.pub, ""}, t);
  // Changing the pubkey after signing leaves a signature made by t, paired with a pubkey that is
  // not t's.
  auto mismatched = order(t, PositionSide::Long, 5, 1);
  mismatched.pubkey = other.pub;
  struct Case {
    std::string path, body, error;
  };
  // None of these cases commits, so the account's expected nonce stays at 1 throughout. That is
  // why the stale case, listed after two refusals, still reports "expected 1".
  const std::vector<Case> cases = {
      {"/clob/place-order", place_body(zero_price, "long"),
       "price, quantity, and margin must all be non-zero"},
      {"/clob/place-order", place_body(zero_qty, "short"),
       "price, quantity, and margin must all be non-zero"},
      {"/clob/place-order", place_body(stale, "long"), "bad nonce: expected 1, got 2"},
      {"/clob/place-order", place_body(mismatched, "long"),
       "signing account must equal the provided public key"},
      {"/clob/place-order", "[" + q(t.pub) + R"(,"long",1,1,1,1,)" + q(t.pub) + R"(,"00"])",
       "signature must be 64 bytes"},
      {"/clob/cancel-order",
       "[" + q(t.pub) + ",99,1," + q(nothing.pubkey) + "," + q(nothing.sig) + "]",
       "no such resting order"},
      {"/clob/cancel-order", R"(["t",1,1,"u","s"])",
       "signing account must equal the provided public key"},
  };
  // Every case here passes the endpoint's own checks and is refused only when the block applies
  // it.
  for (const Case& c : cases) expect_applied_refusal(c.path, c.body, c.error);
  // No place order was accepted, so no order id was ever handed out.
  EXPECT_EQ(chain().state.clob.next_order_id, 0u);
}

// Refusals made before queueing: the side word (quoted lower-cased, nothing trimmed) and the
// reader's texts for both records. No block is made by any of them.
TEST_F(SignedNode, UnreadableOrderBodiesQueueNothing) {
  // The fields shared by the side-word cases close the object after the side. No treasury is
  // needed in this test because nothing reaches a block.
  const std::string rest =
      R"(,"price":1,"quantity":1,"margin":1,"nonce":1,"pubkey":"t","sig":"s"})";
  struct Case {
    std::string path, body, error;
  };
  // "Buy" is reported as "buy", because the quoted word is lower-cased first. "long " keeps its
  // trailing space, because nothing is trimmed. The reader's errors give line and column positions
  // where it reports them. The unclosed objects fail at their bad value before the end of the body
  // is reached.
  const std::vector<Case> cases = {
      {"/clob/place-order", R"({"trader":"t","side":"buy")" + rest,
       R"(side must be \"long\" or \"short\", got \"buy\")"},
      {"/clob/place-order", R"({"trader":"t","side":"Buy")" + rest,
       R"(side must be \"long\" or \"short\", got \"buy\")"},
      {"/clob/place-order", R"({"trader":"t","side":"long ")" + rest,
       R"(side must be \"long\" or \"short\", got \"long \")"},
      {"/clob/place-order", R"({"trader":"t","side":"")" + rest,
       R"(side must be \"long\" or \"short\", got \"\")"},
      {"/clob/place-order",
       R"({"side":"long","quantity":1,"margin":1,"nonce":1,"pubkey":"t","sig":"s"})",
       "missing field `trader` at line 1 column 72"},
      {"/clob/place-order",
       R"({"trader":"t","side":"long","price":1,"quantity":1,"margin":1,"nonce":1,"pubkey":"t"})",
       "missing field `sig` at line 1 column 85"},
      {"/clob/place-order", R"(["t","long",1,1,1,1,"t"])",
       "invalid length 7, expected struct ClobPlaceOrderBody with 8 elements at line 1 column 24"},
      {"/clob/place-order", "[]",
       "invalid length 0, expected struct ClobPlaceOrderBody with 8 elements at line 1 column 2"},
      {"/clob/place-order", "false",
       "invalid type: boolean `false`, expected struct ClobPlaceOrderBody at line 1 column 5"},
      {"/clob/place-order", R"({"trader":"t","side":"long","price":"1")",
       R"(invalid type: string \"1\", expected u64 at line 1 column 39)"},
      {"/clob/place-order", R"({"trader":"t","side":"long","price":-1)",
       "invalid value: integer `-1`, expected u64 at line 1 column 38"},
      {"/clob/place-order", R"({"trader":"t","side":"long","price":2.5)",
       "invalid type: floating point `2.5`, expected u64"},
      {"/clob/place-order", R"({"trader":"t","side":1)",
       "invalid type: integer `1`, expected a string at line 1 column 22"},
      {"/clob/cancel-order", "[]",
       "invalid length 0, expected struct ClobCancelOrderBody with 5 elements at line 1 column 2"},
      {"/clob/cancel-order", "{}", "missing field `trader` at line 1 column 2"},
      {"/clob/cancel-order", R"({"trader":"t","nonce":1,"pubkey":"t","sig":"s"})",
       "missing field `order_id` at line 1 column 47"},
      {"/clob/cancel-order", R"("cancel")",
       R"(invalid type: string \"cancel\", expected struct ClobCancelOrderBody at line 1 column 8)"},
      {"/clob/cancel-order", R"(["t",1,1,"t","s"],)", "trailing characters at line 1 column 18"},
  };
  // The chain starts this test with a single block, and no case here is expected to add one.
  ASSERT_EQ(chain().blocks.size(), 1u);
  node_->expect_refused(cases);
}

}  // namespace
