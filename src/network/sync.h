// Chain sync, the peer protocol's top layer: every connection, accepted or dialled, carries one
// Message per line in both directions; blocks are announced, relayed, and answered with chain
// requests when they do not fit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "blockchain/fork_choice.h"
#include "blockchain/shared_chain.h"
#include "network/link.h"
#include "network/message.h"
#include "network/peers.h"
#include "network/sync_peers.h"
#include "network/sync_report.h"

namespace network {

// What chain sync works with: the chain, the peers it answers and tells, this node's part in
// making blocks (for the actions it applies again after an adoption), its counts of what
// became of the peers' blocks and chains, and its own records of the peers.
struct SyncParts {
  std::shared_ptr<blockchain::SharedChain> chain;
  std::shared_ptr<Peers> peers;
  blockchain::Producer producer;
  std::shared_ptr<SyncCounts> counts;
  std::shared_ptr<SyncPeers> records;
};

// A peer's chain that arrives a block at a time is adopted in steps: once the blocks it holds
// past ours pass this many bytes, or as many as the blocks of its line that are ours already,
// they are adopted when they make a longer chain, so that what waits to be judged stays small
// beside the chain. Held past as many bytes as our chain has without being longer, it is
// dropped.
inline constexpr size_t CHAIN_STEP_BYTES = size_t{64} << 20;

// The node's connections, registered in its peer map, with chain sync handling their messages.
Links sync_links(SyncParts parts);

// What a connection does with one message from peer `peer_id`, writes included.
boost::asio::awaitable<void> handle_message(SyncParts& sync, uint64_t peer_id, Message message);

}  // namespace network
