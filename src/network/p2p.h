// The peer protocol: every connection, accepted or dialled, carries one Message per line in
// both directions; blocks are announced, relayed, and answered with chain requests when they
// do not fit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "network/link.h"
#include "network/message.h"
#include "network/shared_state.h"

namespace network {

// The node's connections, registered in its peer map, with chain sync handling their messages.
Links sync_links(std::shared_ptr<SharedState> shared);

// What a connection does with one message from peer `peer_id`, writes included.
boost::asio::awaitable<void> handle_message(SharedState& shared, uint64_t peer_id, Message message);

}  // namespace network
