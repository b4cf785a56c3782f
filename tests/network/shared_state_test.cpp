#include "network/shared_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

namespace {

namespace asio = boost::asio;

TEST(SharedState, StartsWithGenesisEmptyMapsAndPeerIdOne) {
  asio::io_context io;
  testing::internal::CaptureStdout();
  auto started = network::make_shared_state(io.get_executor(), std::string("secret"), std::nullopt,
                                            std::string("0xabc"), 2000);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the treasury key is never printed";
  auto& s = *started.shared;
  EXPECT_EQ(s.chain.unsafe_get().blocks.size(), 1u);
  EXPECT_TRUE(s.peers.map.unsafe_get().empty());
  EXPECT_TRUE(s.faucet_cooldowns.unsafe_get().empty());
  EXPECT_EQ(s.treasury_key, "secret");
  EXPECT_EQ(s.validator_address, "0xabc");
  EXPECT_EQ(s.slot_duration_ms, 2000u);
  EXPECT_EQ(s.peers.next_id.load(), 1u);
  EXPECT_EQ(s.action_tx, started.action_rx);
  // The queue holds 1024 entries before a sender has to wait.
  for (size_t i = 0; i < network::ACTION_QUEUE_CAPACITY; ++i)
    ASSERT_TRUE(s.action_tx->try_send(network::error_code{}, network::QueuedAction{}));
  EXPECT_FALSE(s.action_tx->try_send(network::error_code{}, network::QueuedAction{}));
}

// A reply sent before the submitter starts waiting still reaches it after the batcher lets its
// handle go; a handle dropped without a reply ends the wait with an error.
TEST(ReplyHandle, KeepsASentReplyAndClosesOnlyWhenNoneWasSent) {
  asio::io_context io;
  auto receive = [&](std::shared_ptr<network::ReplyChannel> channel) {
    std::tuple<network::error_code, network::SubmitResult> got;
    channel->async_receive([&](network::error_code ec, network::SubmitResult r) {
      got = {ec, std::move(r)};
    });
    io.restart();
    io.run();
    return got;
  };

  auto answered = std::make_shared<network::ReplyChannel>(io.get_executor(), 1);
  {
    std::shared_ptr<network::ReplyChannel> handle = network::reply_handle(answered);
    ASSERT_TRUE(handle->try_send(network::error_code{}, network::SubmitResult(7)));
  }
  auto [ec, result] = receive(answered);
  EXPECT_FALSE(ec);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7u);

  auto dropped = std::make_shared<network::ReplyChannel>(io.get_executor(), 1);
  { std::shared_ptr<network::ReplyChannel> handle = network::reply_handle(dropped); }
  auto [ec2, ignored] = receive(dropped);
  EXPECT_TRUE(ec2);
}

// Set by the asking thread's other work; the slow text waits (boundedly) to see it.
std::atomic<bool> other_work_ran{false};

network::ViewText slow_text(const network::ChainView&) {
  for (int i = 0; i < 300 && !other_work_ran.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return {other_work_ran.load() ? "made while other work ran" : "made alone", {}};
}

// A connection's thread serves many connections: while one asks for a text that takes long to
// make, the others' work on that thread goes on, and later askers get the same text.
TEST(ViewText, ATextNotYetMadeHoldsUpNoOtherWorkOfTheAskingThread) {
  asio::io_context io;
  auto started =
      network::make_shared_state(io.get_executor(), std::nullopt, std::nullopt, std::nullopt, 1000);
  std::shared_ptr<const network::ViewText> first, second;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        first = co_await started.shared->view_text(network::ViewTextKind::chain_pretty, slow_text);
        second = co_await started.shared->view_text(network::ViewTextKind::chain_pretty, slow_text);
      },
      asio::detached);
  asio::post(io, [] { other_work_ran = true; });
  io.run();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "made while other work ran");
  EXPECT_EQ(second, first);
}

}  // namespace
