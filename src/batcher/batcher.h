// The single consumer of the action queue: gathers submitted actions for a short window, has
// the chain turn them into one block, answers each submitter and announces the block.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "batcher/queue.h"
#include "block/block.h"
#include "blockchain/fork_choice.h"
#include "blockchain/shared_chain.h"

namespace batcher {

inline constexpr size_t MAX_BATCH_ACTIONS = 64;
inline constexpr std::chrono::milliseconds BATCH_WINDOW_MS{15};

// Starts the block's broadcast to the peers; must not wait for it.
using Announce = std::function<void(const block::Block&)>;

// The task body: runs until the queue is closed. Run it on a strand (or a one-thread context):
// the window timer and the queue's wake-ups must not run at the same time.
// `producer` names this node's validator address and slot length, by which it may make blocks.
boost::asio::awaitable<void> run_batcher(std::shared_ptr<blockchain::SharedChain> chain,
                                         blockchain::Producer producer,
                                         std::shared_ptr<batcher::ActionQueue> queue,
                                         Announce announce);

}  // namespace batcher
