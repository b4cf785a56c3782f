// What the node makes of a peer's block or chain, as the lines it prints and as counts that
// anyone watching the node can read.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blockchain/fork_choice.h"

namespace network {

// A refusal as the reports end with it: its kind's name, then what about the block it concerns.
std::string refusal_reason(const blockchain::Rejection& r);

// The lines that report `judged`, for a block or chain from peer `peer`, in order. A block that
// asks for the chain reports so only when `requesting`: one request at a time is open.
std::vector<std::string> sync_lines(uint64_t peer, const blockchain::Judged& judged,
                                    bool requesting = true);

// Outcomes since the node started: of peers' blocks and chains by outcome, and of refusals by
// kind (of a block on our tip, and of a chain judged).
struct SyncCounts {
  std::array<std::atomic<uint64_t>, 6> blocks{};
  std::array<std::atomic<uint64_t>, 6> chains{};
  std::array<std::atomic<uint64_t>, 8> rejections{};
  std::atomic<uint64_t> requeued{0};  // actions of abandoned blocks put back after adoptions

  void count_block(const blockchain::Judged& judged);
  void count_chain(const blockchain::Judged& judged);
  uint64_t blocks_with(blockchain::BlockOutcome o) const {
    return blocks[static_cast<size_t>(o)].load();
  }
  uint64_t chains_with(blockchain::BlockOutcome o) const {
    return chains[static_cast<size_t>(o)].load();
  }
  uint64_t rejected(blockchain::Reject r) const {
    return rejections[static_cast<size_t>(r)].load();
  }
};

}  // namespace network
