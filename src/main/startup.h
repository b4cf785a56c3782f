// What the node starts once its state is loaded and its HTTP server runs: the batcher, the
// peer listener and one dialling task per configured peer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/blockchain.h"
#include "main/node_context.h"
#include "platform/file/file.h"

namespace startup {

// The --peers text split at commas, each piece trimmed of white space, empty pieces dropped.
std::vector<std::string> split_peers(std::string_view text);

// The validator address as the node keeps it: "0x" and 40 hex digits, lower-cased (leader
// election compares it with lowercase hex addresses); none when the typed text is not one.
std::optional<std::string> kept_validator_address(std::string_view typed);

// The data directory made (with its parents), checked for writing, and locked for this process
// alone while the lock lives; else the message that stops the node, naming the directory.
[[nodiscard]] std::expected<file::DirLock, std::string> claim_data_dir(const std::string& dir);

// What stops a node whose data directory does not replay: the first block and action refused and
// why, and what to do about it.
std::string replay_refusal_message(const std::string& dir,
                                   const blockchain::ReplayRefusal& refusal);

// The completion of a task that must run as long as the node does (the batcher, the block
// announcer, the peer listener, each peer's dialling): should it end, by an exception or by
// returning, the node prints one line naming the task and why, and exits with status 1. Run on
// without it, the node would look alive while submissions wait for ever.
struct StopsTheNode {
  std::string task;
  [[noreturn]] void operator()(std::exception_ptr failure) const;
};

// Spawns the batcher on `batcher_loop` and the peer listener on `p2p_listener`, then after
// 300 ms the dialling tasks in list order, then waits forever. Each of them stops the node
// should it end.
boost::asio::awaitable<void> run_tasks(std::shared_ptr<NodeContext> node,
                                       boost::asio::any_io_executor batcher_loop,
                                       boost::asio::ip::tcp::acceptor p2p_listener,
                                       std::vector<std::string> peers);

}  // namespace startup
