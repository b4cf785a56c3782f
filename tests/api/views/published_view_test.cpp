// Reads answer from the chain's published view: what the chain lock would have given at the
// last accepted block, and never waiting for that lock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/endpoint_node.h"
#include "api/light.h"
#include "api/rest_native.h"
#include "api/rpc.h"
#include "api/views.h"
#include "block/block.h"

namespace api_test {
namespace {

constexpr std::string_view kVexoAccount = "alice";

std::string quantity(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string rpc(const std::string& method, const std::string& params = "[]") {
  return R"({"id":1,"method":")" + method + R"(","params":)" + params + "}";
}

class PublishedViewTest : public testing::Test {
 protected:
  TestNode node_{[](api::Router& r, const api::Parts& p) {
    api::add_view_routes(r, p);
    api::add_light_routes(r, p);
    api::add_native_routes(r, p);
    api::add_rpc_routes(r, p);
  }};

  // A request and what the same request gives when answered from the chain under its lock.
  struct Read {
    std::string name;
    std::function<std::string()> ask;
    std::function<std::string(const blockchain::Blockchain&)> locked;
  };

  std::vector<Read> reads() {
    std::vector<Read> r;
    r.push_back({"GET /chain", [this] { return node_.get("/chain"); },
                 [](const blockchain::Blockchain& c) {
                   std::string out;
                   block::write_pretty_list(out, c.blocks.to_vector());
                   return out;
                 }});
    r.push_back({"GET /state", [this] { return node_.get("/state"); },
                 [](const blockchain::Blockchain& c) { return state::to_pretty_json(c.state); }});
    // Every `from`: the whole list, each suffix, the tip alone, and past the tip.
    for (uint64_t from : {0, 1, 2, 5, 6, 7, 50}) {
      r.push_back(
          {"GET /light/headers?from=" + std::to_string(from),
           [this, from] { return node_.get("/light/headers?from=" + std::to_string(from)); },
           [from](const blockchain::Blockchain& c) { return api::headers_json(c.blocks, from); }});
    }
    r.push_back(
        {"GET /light/proof/vexo", [this] { return node_.get("/light/proof/vexo/alice"); },
         [](const blockchain::Blockchain& c) { return api::vexo_proof_json(c, kVexoAccount); }});
    r.push_back({"eth_blockNumber", [this] { return node_.post("/", rpc("eth_blockNumber")); },
                 [](const blockchain::Blockchain& c) {
                   return api::rpc_ok(json::Value(uint64_t{1}),
                                      json::Value(quantity(c.blocks.back().index)));
                 }});
    r.push_back(
        {"eth_getBlockByNumber",
         [this] {
           const json::Value v = *json::parse(
               node_.post("/", rpc("eth_getBlockByNumber", R"(["latest"])")), json::Source::text);
           const json::Object& b = *v.as_object()->at("result").as_object();
           return *b.at("number").as_string() + " " + *b.at("timestamp").as_string();
         },
         [](const blockchain::Blockchain& c) {
           return quantity(c.blocks.back().index) + " " + quantity(c.blocks.back().timestamp);
         }});
    return r;
  }

  void make_block(uint64_t amount) {
    const std::string reply =
        node_.post("/transfer", R"({"from":"x","to":"y","amount":)" + std::to_string(amount) + "}");
    ASSERT_TRUE(reply.starts_with(R"({"success":true)")) << reply;
  }
};

TEST_F(PublishedViewTest, AnswersEqualThoseUnderTheLockAfterEachBlock) {
  node_.edit([](blockchain::Blockchain& c) {
    c.state.vexo.balances.insert_or_assign(std::string(kVexoAccount), uint64_t{77});
    c.state.vexo.balances.insert_or_assign("bob", uint64_t{5});
  });
  const std::vector<Read> all = reads();
  for (uint64_t round = 0; round < 7; ++round) {
    if (round > 0) make_block(round);
    const blockchain::Blockchain locked = node_.chain();
    ASSERT_EQ(locked.blocks.size(), round + 1);
    for (const Read& read : all)
      EXPECT_EQ(read.ask(), read.locked(locked)) << read.name << " at " << round;
  }
}

// The chain's text is made of pieces shared between tips; across the runs it is cut into, and
// after blocks near the tip are replaced, it is still the whole list's text.
TEST_F(PublishedViewTest, ChainTextIsTheWholeListAcrossRunsAndReplacedBlocks) {
  auto grow = [](blockchain::Blockchain& c, size_t n, uint32_t salt) {
    for (size_t i = 0; i < n; ++i) {
      block::Block b;
      b.index = c.blocks.back().index + 1;
      b.timestamp = 1'700'000'000 + b.index + salt;
      b.prev_hash = c.blocks.back().hash;
      b.actions.push_back(action::ActionEnvelope::make_at(
          action::Transfer{"payer", "payee-" + std::to_string(b.index), 1}, salt));
      b.hash = block::Block::compute_hash(b);
      c.blocks.push_back(std::move(b));
    }
  };
  struct Step {
    size_t drop;  // blocks taken off the tip first
    size_t add;
  };
  // From the genesis block alone: a run less one, a whole run, one past it, two runs and a
  // piece, then tips replaced inside the last run and across a run's end.
  const std::vector<Step> steps = {{0, 0}, {0, 63}, {0, 1}, {0, 1}, {0, 65}, {2, 2}, {3, 5}};
  uint32_t salt = 0;
  // One connection for every answer: each leaves it ready for the next, HEAD's too.
  Client client(node_.port);
  for (const Step& step : steps) {
    node_.edit([&](blockchain::Blockchain& c) {
      c.blocks.truncate(c.blocks.size() - step.drop);
      grow(c, step.add, ++salt);
    });
    const blockchain::Blockchain locked = node_.chain();
    SCOPED_TRACE(std::to_string(locked.blocks.size()) + " blocks");
    std::string whole;
    block::write_pretty_list(whole, locked.blocks.to_vector());
    auto got = client.send(request(http::verb::get, "/chain"));
    auto head = client.send(request(http::verb::head, "/chain"));
    ASSERT_TRUE(got && head);
    EXPECT_EQ(got->body, whole);
    EXPECT_EQ(got->headers[http::field::content_type], "application/json");
    EXPECT_EQ(got->headers[http::field::content_length], std::to_string(whole.size()));
    EXPECT_TRUE(got->keep_alive);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->headers[http::field::content_length], std::to_string(whole.size()));
    EXPECT_EQ(head->headers[http::field::content_type], "application/json");
  }
}

// While something holds the chain lock, every read still answers, with the last accepted
// block; the lock's release does not change what they show.
TEST_F(PublishedViewTest, ReadsAnswerWhileTheChainLockIsHeld) {
  make_block(3);
  const blockchain::Blockchain before = node_.chain();
  std::promise<void> held, release;
  std::shared_future<void> go = release.get_future().share();
  asio::co_spawn(
      node_.io,
      [&, go]() -> asio::awaitable<void> {
        auto c = co_await node_.state->chain.lock();
        held.set_value();
        // Blocks one runtime thread on purpose; the node has another.
        go.wait();
      },
      asio::detached);
  held.get_future().wait();
  std::vector<Read> all = reads();
  for (const Read& read : all) EXPECT_EQ(read.ask(), read.locked(before)) << read.name;
  EXPECT_EQ(
      node_.post("/", rpc("eth_getBalance", R"(["0x0000000000000000000000000000000000000001"])")),
      R"({"id":1,"jsonrpc":"2.0","result":"0x0"})");
  EXPECT_EQ(node_.post("/", rpc("eth_call", R"([{"data":"0x"}])")),
            R"({"id":1,"jsonrpc":"2.0","result":"0x"})");
  release.set_value();
  EXPECT_EQ(node_.chain().blocks.size(), before.blocks.size());
}

}  // namespace
}  // namespace api_test
