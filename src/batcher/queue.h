// The queue of submitted actions, which the batcher alone consumes, and the one-shot reply each
// submitter waits on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "action/action.h"

namespace batcher {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// What a submitter learns: the index of the block holding its action, or why it is not in one.
using SubmitResult = std::expected<uint64_t, std::string>;

// A one-shot reply: the batcher sends once without waiting; the submitter waits for it.
using ReplyChannel = asio::experimental::concurrent_channel<void(error_code, SubmitResult)>;

struct QueuedAction {
  action::ActionEnvelope envelope;
  std::shared_ptr<ReplyChannel> reply;
};

// The batcher's handle on a reply channel. When its last copy goes without a reply having been
// sent, the channel closes, so that the submitter's wait ends instead of lasting for ever. A reply
// that was sent stays to be received: closing would drop it when the submitter has not started
// waiting yet.
inline std::shared_ptr<ReplyChannel> reply_handle(std::shared_ptr<ReplyChannel> channel) {
  ReplyChannel* c = channel.get();
  return std::shared_ptr<ReplyChannel>(c, [keep = std::move(channel)](ReplyChannel* ch) {
    if (!ch->ready()) ch->close();
  });
}

inline constexpr size_t ACTION_QUEUE_CAPACITY = 1024;
using ActionQueue = asio::experimental::concurrent_channel<void(error_code, QueuedAction)>;

// An empty queue of ACTION_QUEUE_CAPACITY entries.
inline std::shared_ptr<ActionQueue> make_action_queue(const asio::any_io_executor& ex) {
  return std::make_shared<ActionQueue>(ex, ACTION_QUEUE_CAPACITY);
}

}  // namespace batcher
