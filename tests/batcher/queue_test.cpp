#include "batcher/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <tuple>

namespace {

namespace asio = boost::asio;

TEST(ActionQueue, HoldsItsCapacityBeforeASenderHasToWait) {
  asio::io_context io;
  auto queue = batcher::make_action_queue(io.get_executor());
  // The queue holds 1024 entries before a sender has to wait.
  EXPECT_EQ(batcher::ACTION_QUEUE_CAPACITY, 1024u);
  for (size_t i = 0; i < batcher::ACTION_QUEUE_CAPACITY; ++i)
    ASSERT_TRUE(queue->try_send(batcher::error_code{}, batcher::QueuedAction{}));
  EXPECT_FALSE(queue->try_send(batcher::error_code{}, batcher::QueuedAction{}));
}

// A reply sent before the submitter starts waiting still reaches it after the batcher lets its
// handle go; a handle dropped without a reply ends the wait with an error.
TEST(ReplyHandle, KeepsASentReplyAndClosesOnlyWhenNoneWasSent) {
  asio::io_context io;
  auto receive = [&](std::shared_ptr<batcher::ReplyChannel> channel) {
    std::tuple<batcher::error_code, batcher::SubmitResult> got;
    channel->async_receive([&](batcher::error_code ec, batcher::SubmitResult r) {
      got = {ec, std::move(r)};
    });
    io.restart();
    io.run();
    return got;
  };

  auto answered = std::make_shared<batcher::ReplyChannel>(io.get_executor(), 1);
  {
    std::shared_ptr<batcher::ReplyChannel> handle = batcher::reply_handle(answered);
    ASSERT_TRUE(handle->try_send(batcher::error_code{}, batcher::SubmitResult(7)));
  }
  auto [ec, result] = receive(answered);
  EXPECT_FALSE(ec);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7u);

  auto dropped = std::make_shared<batcher::ReplyChannel>(io.get_executor(), 1);
  { std::shared_ptr<batcher::ReplyChannel> handle = batcher::reply_handle(dropped); }
  auto [ec2, ignored] = receive(dropped);
  EXPECT_TRUE(ec2);
}

}  // namespace
