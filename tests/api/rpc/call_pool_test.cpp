// Dry runs go to a pool of their own with a bounded queue; a call past it is refused at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
  void SetUp() override { node_.state->calls = std::make_shared<network::WorkPool>(1, 1); }

  // Puts a job on the pool that runs until `release` is set.
  void occupy(std::shared_future<void> release, std::promise<void>* started = nullptr) {
    auto pool = node_.state->calls;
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
    while (node_.state->calls->in_flight() != n) std::this_thread::yield();
  }
};

TEST_F(CallPoolTest, CallsPastTheQueueAreRefusedAndTheRestStillAnswer) {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::promise<void> started;
  occupy(go, &started);
  started.get_future().wait();
  occupy(go);  // waits in the queue
  wait_for_jobs(2);
  for (const char* m : {"eth_call", "eth_estimateGas"})
    EXPECT_EQ(method(m, R"([{"data":"0x"}])"), kBusy) << m;
  // Nothing else goes through the pool: reads and constants still answer.
  EXPECT_EQ(method("eth_chainId"), ok(R"("0xc05a6")"));
  EXPECT_EQ(method("eth_blockNumber"), ok(R"("0x0")"));
  release.set_value();
  wait_for_jobs(0);
  EXPECT_EQ(method("eth_call", R"([{"data":"0x"}])"), ok(R"("0x")"));
  EXPECT_TRUE(method("eth_estimateGas", R"([{"data":"0x"}])")
                  .starts_with(R"({"id":1,"jsonrpc":"2.0","result":"0x)"));
}

// A call too long to finish on the I/O thread gives up there and runs again on the pool: its
// answer is the one of a run to the end, out of gas after the whole 30M.
TEST_F(CallPoolTest, ACallThatOutlastsItsTimeHereAnswersFromThePool) {
  const std::string loop = R"([{"data":"0x5b600056"}])";
  EXPECT_EQ(method("eth_call", loop), err("execution halted: out of gas"));
  EXPECT_EQ(method("eth_estimateGas", loop), err("execution halted: out of gas"));
  EXPECT_EQ(node_.state->calls->in_flight(), 0u);
}

}  // namespace
}  // namespace rpc_test
