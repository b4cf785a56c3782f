// The answers of one request, a batch included, take at most the answer budget: those past it
// are refused, without being made.
#include "api/rpc_answers.h"

#include <gtest/gtest.h>

#include "platform/hash/hash.h"
#include "platform/hex/hex.h"
#include "rpc_fixture.h"

namespace rpc_test {
namespace {

std::string busy(const std::string& id) {
  return R"({"error":{"code":-32005,"message":")" + std::string(api::RPC_ANSWER_BUDGET_MESSAGE) +
         R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

class AnswerBudgetTest : public RpcTest {
 protected:
  // One block of 6000 transactions, each with one log of `data_bytes` bytes: a log query's
  // answer takes about 6000 times that, twice over in hex.
  void logs_of(size_t data_bytes) {
    edit([&](blockchain::Blockchain& c) {
      block::Block blk;
      blk.index = 1;
      for (size_t i = 0; i < 6000; ++i) {
        const std::string raw = hex::encode(
            std::vector<uint8_t>{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
        blk.actions.push_back(action::ActionEnvelope::make_at(action::EvmTransaction{raw}, 0));
        evm::EvmReceipt r;
        r.block_index = 1;
        r.logs.push_back(
            {"0x" + std::string(40, 'a'), {}, "0x" + std::string(2 * data_bytes, 'd')});
        c.state.evm.receipts.insert_or_assign(
            "0x" + hex::encode(hash::keccak256(hex::decode(raw).value())), r);
      }
      c.blocks.push_back(std::move(blk));
    });
  }
};

// About 7 MB an answer: two of a batch fit the 16 MiB budget, and the third and every one after
// it are refused, also a small one; the answer stays within the budget.
TEST_F(AnswerBudgetTest, BatchEntriesPastTheBudgetAreRefused) {
  logs_of(400);
  std::string batch = "[";
  for (int id = 0; id < 5; ++id)
    batch += std::string(id ? "," : "") + R"({"id":)" + std::to_string(id) +
             R"(,"method":"eth_getLogs","params":[{}]})";
  batch += R"(,{"id":5,"method":"eth_chainId"}])";
  const std::string answer = call(batch);
  EXPECT_LE(answer.size(), api::REQUEST_ANSWER_BYTES + 1000);
  const json::Value v = json::parse(answer, json::Source::text).value();
  const json::Array& entries = *v.as_array();
  ASSERT_EQ(entries.size(), 6u);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(entries[i].as_object()->at("result").as_array()->size(), 6000u) << i;
  for (size_t i = 2; i < 6; ++i)
    EXPECT_EQ(json::to_string(entries[i]).substr(0, 200), busy(std::to_string(i))) << i;
}

// One answer larger than the whole budget is refused alone; the next request has a budget of
// its own.
TEST_F(AnswerBudgetTest, AnAnswerLargerThanTheBudgetIsRefused) {
  logs_of(1500);
  EXPECT_EQ(method("eth_getLogs", "[{}]").substr(0, 200), busy("1"));
  EXPECT_EQ(method("eth_chainId"), ok(R"("0xc05a6")"));
}

}  // namespace
}  // namespace rpc_test
