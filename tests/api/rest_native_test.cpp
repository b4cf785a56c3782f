// Action submission over real HTTP: a node with its batcher, the REST endpoints of the unsigned
// action kinds, and what each body answers.
#include "api/rest_native.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "api/client.h"
#include "api/endpoint_node.h"
#include "api/server.h"
#include "api/submit.h"
#include "batcher/batcher.h"

namespace {

namespace asio = boost::asio;
using api_test::Client;
using api_test::request;
using http = boost::beast::http::verb;

// Each test gets a fresh node with only the native routes. chain() returns a Blockchain by value,
// so a call made before a post and one made after can be compared.
class RestTest : public testing::Test {
 protected:
  std::string post(const std::string& path, const std::string& body,
                   const char* content_type = nullptr) {
    return node_.post(path, body, content_type);
  }
  blockchain::Blockchain chain() { return node_.chain(); }

  api_test::TestNode node_{
      [](api::Router& r, const api::Parts& p) { api::add_native_routes(r, p); }};
};

// A text/plain content type is still accepted. Two blocks means the genesis block plus one
// committed block. The reply repeats the id of the envelope that landed in block 1.
TEST_F(RestTest, ACommittedActionAnswersItsIdAndBlock) {
  const std::string reply =
      post("/transfer", R"({"from":"alice","to":"0x)" + std::string(40, 'a') + R"(","amount":5})",
           "text/plain");
  const auto c = chain();
  ASSERT_EQ(c.blocks.size(), 2u) << reply;
  const action::ActionEnvelope& e = c.blocks[1].actions.at(0);
  EXPECT_EQ(reply, R"({"success":true,"action_id":")" + e.id + R"(","finalized_index":1})");
  EXPECT_EQ(e.id.size(), 64u);
  EXPECT_EQ(e.action, action::Action(action::Transfer{"alice", "0x" + std::string(40, 'a'), 5}));
}

// Each body and the action it commits: forms, defaults and ignored keys.
TEST_F(RestTest, BodiesBuildTheirActions) {
  // Each case is a path, a request body and the action that body should build.
  struct Case {
    std::string path, body;
    action::Action action;
  };
  // The cases cover a swap with no minimum output building 0, arrays with or without the optional
  // fourth element, side words in any letter case, an unknown nested key that is ignored, and
  // trailing whitespace after an array.
  const std::vector<Case> cases = {
      {"/amm/add-liquidity", R"({"provider":"p","amount_a":10,"amount_b":20})",
       action::AmmAddLiquidity{"p", 10, 20}},
      {"/amm/swap", R"({"trader":"t","amount_in":3,"a_to_b":true})",
       action::AmmSwap{"t", 3, true, 0}},
      {"/amm/swap", R"(["t",3,false])", action::AmmSwap{"t", 3, false, 0}},
      {"/amm/swap", R"(["t",3,false,1])", action::AmmSwap{"t", 3, false, 1}},
      {"/perps/set-price", R"({"price":7})", action::PerpSetMarkPrice{7}},
      {"/perps/open", R"({"trader":"t","side":"SHORT","size":1,"margin":100})",
       action::PerpOpen{"t", action::PositionSide::Short, 1, 100}},
      {"/perps/open", R"({"trader":"u","side":"Long","size":1,"margin":100})",
       action::PerpOpen{"u", action::PositionSide::Long, 1, 100}},
      {"/transfer", R"({"memo":{"deep":[1,2]},"from":"a","to":"b","amount":0})",
       action::Transfer{"a", "b", 0}},
      {"/transfer",
       R"(["a","b",9])"
       "\n  ",
       action::Transfer{"a", "b", 9}},
      {"/perps/close", R"({"trader":"t"})", action::PerpClose{"t"}},
      {"/perps/liquidate", R"({"trader":"u","liquidator":"l"})", action::PerpLiquidate{"u", "l"}},
      {"/amm/remove-liquidity", R"({"provider":"p","lp_shares":1})",
       action::AmmRemoveLiquidity{"p", 1}},
  };
  for (const Case& c : cases) {
    // The block count before the post separates a commit from a refusal.
    const size_t before = chain().blocks.size();
    const std::string reply = post(c.path, c.body);
    const auto after = chain();
    // Committed or refused by the state, the action was queued exactly as built.
    if (reply.starts_with(R"({"success":true)")) {
      // A success adds exactly one block, and its first action must be the one the body describes.
      ASSERT_EQ(after.blocks.size(), before + 1) << c.path << " " << reply;
      EXPECT_EQ(after.blocks.back().actions.at(0).action, c.action) << c.path << " " << c.body;
    } else {
      // A refusal by the state still has the error shape and adds no block.
      EXPECT_TRUE(reply.starts_with(R"({"success":false,"error":")")) << reply;
      EXPECT_EQ(after.blocks.size(), before) << c.path;
    }
  }
}

// Bodies refused before anything is queued, with the reader's or the side word's message.
TEST_F(RestTest, RefusedBodiesQueueNothing) {
  // Each case is a path, a body and the error the reader is expected to give.
  struct Case {
    std::string path, body, error;
  };
  // A missing-field error points at the end of the object. "{}" gives column 2, and the 21-byte
  // {"size":1,"margin":1} gives column 21.
  const std::vector<Case> cases = {
      {"/amm/swap", R"(["t",3])",
       "invalid length 2, expected struct SwapBody with 4 elements at line 1 column 7"},
      {"/perps/close", "{}", "missing field `trader` at line 1 column 2"},
      {"/perps/close", "[]",
       "invalid length 0, expected struct TraderOnlyBody with 1 element at line 1 column 2"},
      {"/perps/close", "", "EOF while parsing a value at line 1 column 0"},
      {"/perps/open", R"({"trader":"t","size":1,"margin":1})",
       "missing field `side` at line 1 column 34"},
      {"/perps/open", R"({"size":1,"margin":1})", "missing field `trader` at line 1 column 21"},
      {"/perps/open", R"({"trader":"t","side":"long ","size":1,"margin":1})",
       R"(side must be \"long\" or \"short\", got \"long \")"},
      {"/perps/open", R"({"trader":"t","side":"Buy","size":1,"margin":1})",
       R"(side must be \"long\" or \"short\", got \"buy\")"},
      // The side word is quoted Unicode lower-cased, not only its ASCII letters.
      {"/perps/open", "{\"trader\":\"t\",\"side\":\"\xc3\x89LAN\",\"size\":1,\"margin\":1}",
       "side must be \\\"long\\\" or \\\"short\\\", got \\\"\xc3\xa9lan\\\""},
      {"/transfer", R"({"from":"a","from":"a","to":"b","amount":1})",
       "duplicate field `from` at line 1 column 18"},
      {"/transfer", R"(["a","b",1,2])", "trailing characters at line 1 column 12"},
      {"/transfer", R"({"from":"a","to":"b","amount":1}x)",
       "trailing characters at line 1 column 33"},
      {"/perps/set-price", R"({"price":"7"})",
       R"(invalid type: string \"7\", expected u64 at line 1 column 12)"},
      {"/perps/set-price", R"({"price":-7})",
       "invalid value: integer `-7`, expected u64 at line 1 column 11"},
      {"/perps/set-price", R"(null)", "invalid type: null, expected struct SetPriceBody"},
      {"/amm/swap", R"({"trader":"t","amount_in":3,"a_to_b":true,"min_amount_out":null})",
       "invalid type: null, expected u64"},
  };
  // Only the genesis block exists before the refused bodies are sent.
  ASSERT_EQ(chain().blocks.size(), 1u);
  node_.expect_refused(cases);
}

TEST(ErrJson, EscapesLikeTheCompactWriterAndReadsBack) {
  const std::string message = std::string("a \"q\" \\ / \n\t") + '\x01' + "\xc3\xa9";
  const std::string reply = api::err_json(message);
  EXPECT_EQ(reply, R"({"success":false,"error":"a \"q\" \\ / \n\t\u0001)"
                   "\xc3\xa9"
                   R"("})");
  auto back = json::parse(reply, json::Source::bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back->as_object()->at("error").as_string(), message);
  EXPECT_EQ(api::ok_json("ab", 7), R"({"success":true,"action_id":"ab","finalized_index":7})");
}

// api::submit on its own: the recipient guard, and the two internal failures.
class SubmitTest : public testing::Test {
 protected:
  // Runs api::submit on io_ and drives it one handler at a time until its future is ready. restart
  // is needed because io_ stops after each earlier run ends. A run_one_for that handles nothing
  // within 10 seconds is recorded as a failure.
  std::string submit(action::Action a) {
    auto f = asio::co_spawn(io_, api::submit(actions_, std::move(a)), asio::use_future);
    io_.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      if (io_.run_one_for(std::chrono::seconds(10)) == 0) ADD_FAILURE() << "no progress";
    return f.get();
  }
  asio::io_context io_;
  // The queue uses io_'s executor, so submit and any receiver all run on the thread that drives
  // io_ inside submit.
  std::shared_ptr<batcher::ActionQueue> actions_ = batcher::make_action_queue(io_.get_executor());
};

TEST_F(SubmitTest, EvmShapedNativeRecipientsAreRefusedBeforeQueueing) {
  // A recipient with the 0x prefix and one made of 40 bare hex digits must both be refused.
  const std::string evm = "0x" + std::string(40, 'A'), bare = std::string(40, 'b');
  const std::string refusal = api::err_json(
      "recipient looks like an EVM address, not a native VEXO key -- use "
      "BridgeToEvm instead, or this would strand the funds permanently");
  const std::vector<action::Action> refused = {
      action::Erc20Transfer{"me", evm, 1, "", ""},
      action::Erc20Transfer{"me", bare, 1, "", ""},
      action::Erc20Mint{"m", evm, 1, "", ""},
      action::Erc20Approve{"o", evm, 1, "", ""},
      action::Erc20TransferFrom{"s", "f", evm, 1, "", ""},
  };
  for (const auto& a : refused) EXPECT_EQ(submit(a), refusal);
  batcher::QueuedAction taken;
  // try_receive returns false here, which shows the refused actions left the queue empty.
  EXPECT_FALSE(actions_->try_receive([&](auto, auto q) { taken = std::move(q); }))
      << "nothing was queued";

  // Close the queue so each call below ends at once; what matters is that it got past the guard.
  actions_->close();
  // Every action below gets this message, which shows each one passed the recipient guard. They
  // are an uppercase 0X prefix, 39 or 64 characters, an EVM-shaped owner or sender rather than
  // recipient, and a native Transfer.
  const std::string closed =
      api::err_json("internal error: action queue is not accepting submissions");
  for (const action::Action& a : std::vector<action::Action>{
           action::Erc20Transfer{"me", "0X" + std::string(40, 'a'), 1, "", ""},
           action::Erc20Transfer{"me", std::string(39, 'a'), 1, "", ""},
           action::Erc20Transfer{"me", std::string(64, 'a'), 1, "", ""},
           action::Erc20Approve{evm, "spender", 1, "", ""},
           action::Erc20TransferFrom{"s", evm, "to", 1, "", ""},
           action::Erc20Burn{evm, 1, "", ""},
           action::Transfer{"me", evm, 1},
       })
    EXPECT_EQ(submit(a), closed);
}

// The consumer takes the entry and drops it, so submit gets this error instead of waiting forever.
TEST_F(SubmitTest, AnEntryDroppedWithoutAnswerEndsTheWait) {
  // A consumer that takes the entry and lets it go unanswered.
  asio::co_spawn(
      io_,
      [q = actions_]() -> asio::awaitable<void> {
        // as_tuple returns a receive error as a value instead of throwing it inside the coroutine.
        auto [ec, entry] = co_await q->async_receive(asio::as_tuple(asio::use_awaitable));
        (void)entry;  // dropped here
      },
      asio::detached);
  EXPECT_EQ(submit(action::Transfer{"a", "b", 1}),
            api::err_json("internal error: batcher dropped this submission without a reply"));
}

}  // namespace
