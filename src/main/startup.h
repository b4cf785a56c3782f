// What the node starts once its state is loaded and its HTTP server runs: the batcher, the
// peer listener and one dialling task per configured peer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "main/node_context.h"

namespace startup {

// The --peers text split at commas, each piece trimmed of white space, empty pieces dropped.
std::vector<std::string> split_peers(std::string_view text);

// The validator address as the node keeps it: the typed text, Unicode lower-cased whole, with no
// other check (leader election compares it with lowercase hex addresses).
std::string kept_validator_address(std::string_view typed);

// Spawns the batcher on `batcher_loop` and the peer listener, then after 300 ms the dialling
// tasks in list order, then waits forever.
boost::asio::awaitable<void> run_tasks(std::shared_ptr<NodeContext> node,
                                       boost::asio::any_io_executor batcher_loop, uint16_t p2p_port,
                                       std::vector<std::string> peers);

}  // namespace startup
