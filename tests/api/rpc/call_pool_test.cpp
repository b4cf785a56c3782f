// Dry runs go to a pool of their own whose places each connection gets in turn; the calls of
// one request share a gas budget, and stop when their client has gone.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "rpc_fixture.h"

namespace rpc_test {
namespace {

const std::string kBusy =
    R"({"error":{"code":-32005,"message":"node busy: too many calls in progress"},"id":1,"jsonrpc":"2.0"})";

class CallPoolTest : public RpcTest {
 protected:
  // One thread and room for one more job: the first job holds the thread, the second waits.
  CallPoolTest() : RpcTest(std::make_shared<async::WorkPool>(1, 1)) {}

  // Puts a job on the pool that runs until `release` is set.
  void occupy(std::shared_future<void> release, std::promise<void>* started = nullptr) {
    auto pool = node_.parts.calls;
    asio::co_spawn(
        node_.io,
        [pool, release, started]() -> asio::awaitable<void> {
          auto done = co_await pool->run([&] {
            if (started) started->set_value();
            release.wait();
            return 0;
          });
          (void)done;
        },
        asio::detached);
  }
  void wait_for_jobs(size_t n) {
    while (node_.parts.calls->in_flight() != n) std::this_thread::yield();
  }
};

// One owner fills the pool: a job of that owner is refused at once, while a caller on another
// connection waits its turn and is answered, not refused, once a place frees.
TEST_F(CallPoolTest, ACallerWaitsItsTurnWhileAnotherOwnerFillsThePool) {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::promise<void> started;
  occupy(go, &started);
  started.get_future().wait();
  occupy(go);  // waits in the queue
  wait_for_jobs(2);
  auto pool = node_.parts.calls;
  auto refused = asio::co_spawn(
      node_.io, [pool]() { return pool->run([] { return 0; }); }, asio::use_future);
  EXPECT_EQ(refused.get(), std::nullopt) << "the owner that holds the places gets no more";
  // Nothing else goes through the pool: reads and constants still answer.
  EXPECT_EQ(method("eth_chainId"), ok(R"("0xc05a6")"));
  EXPECT_EQ(method("eth_blockNumber"), ok(R"("0x0")"));
  auto call =
      std::async(std::launch::async, [&] { return method("eth_call", R"([{"data":"0x"}])"); });
  auto estimate = std::async(std::launch::async,
                             [&] { return method("eth_estimateGas", R"([{"data":"0x"}])"); });
  while (pool->in_line() != 2) std::this_thread::yield();
  release.set_value();
  EXPECT_EQ(call.get(), ok(R"("0x")"));
  EXPECT_TRUE(estimate.get().starts_with(R"({"id":1,"jsonrpc":"2.0","result":"0x)"));
  wait_for_jobs(0);
}

// The calls of one request, a batch included, share one gas budget: a batch of endless loops
// runs two of them to the end of their 30M gas, and the rest are refused without running.
TEST_F(CallPoolTest, ABatchsCallsShareOneGasBudget) {
  std::string batch = "[";
  for (int i = 0; i < 6; ++i)
    batch += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) +
             R"(,"method":"eth_estimateGas","params":[{"data":"0x5b600056"}]})";
  batch += "]";
  const std::string answer = call(batch);
  size_t full = 0, refused = 0;
  const std::string halted = "execution halted: out of gas";
  for (size_t at = 0; (at = answer.find(halted, at)) != std::string::npos; ++at) ++full;
  for (size_t at = 0; (at = answer.find(api::RPC_GAS_BUDGET_MESSAGE, at)) != std::string::npos;
       ++at)
    ++refused;
  EXPECT_EQ(full, 2u) << answer;
  EXPECT_EQ(refused, 4u) << answer;
  // The budget is the request's: the next request runs again.
  EXPECT_NE(method("eth_estimateGas", R"([{"data":"0x5b600056"}])").find(halted),
            std::string::npos);
}

// A call whose client has gone stops at the engine's next interrupt check instead of burning
// its whole 30M gas.
TEST_F(CallPoolTest, ACallWhoseClientHasGoneStops) {
  auto gone = std::make_shared<std::atomic<bool>>(true);
  api::JsonRpcRequest req;
  req.id = json::Value(int64_t{1});
  req.method = "eth_estimateGas";
  json::Object call_object;
  call_object.emplace("data", json::Value(std::string("0x5b600056")));
  req.params.push_back(json::Value(std::move(call_object)));
  req.budget = std::make_shared<api::CallBudget>();
  req.budget->client_gone = gone;
  auto shared = std::make_shared<const api::RpcParts>(node_.parts.published, node_.parts.calls,
                                                      node_.parts.actions);
  const api::RpcResult answer =
      asio::co_spawn(node_.io, api::handle_json_rpc(shared, req), asio::use_future).get();
  EXPECT_EQ(api::rpc_envelope(json::Value(1), answer), err("client gone"));
  EXPECT_EQ(req.budget->gas_left.load(), api::REQUEST_GAS_BUDGET) << "no run was counted whole";
}

// A call too long to finish on the I/O thread gives up there and runs again on the pool: its
// answer is the one of a run to the end, out of gas after the whole 30M.
TEST_F(CallPoolTest, ACallThatOutlastsItsTimeHereAnswersFromThePool) {
  const std::string loop = R"([{"data":"0x5b600056"}])";
  EXPECT_EQ(method("eth_call", loop), err("execution halted: out of gas"));
  EXPECT_EQ(method("eth_estimateGas", loop), err("execution halted: out of gas"));
  EXPECT_EQ(node_.parts.calls->in_flight(), 0u);
}

}  // namespace
}  // namespace rpc_test
