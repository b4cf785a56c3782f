#include "main/startup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "batcher/batcher.h"
#include "network/connect.h"
#include "network/message.h"
#include "network/p2p.h"
#include "platform/unicode/unicode.h"

namespace startup {

namespace asio = boost::asio;

namespace {

using BlockQueue = asio::experimental::concurrent_channel<void(network::error_code, block::Block)>;
constexpr size_t kAnnounceQueue = 4096;

asio::awaitable<void> announce_blocks(std::shared_ptr<network::SharedState> shared,
                                      std::shared_ptr<BlockQueue> made) {
  for (;;) {
    auto [ec, b] = co_await made->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const network::Message message = network::NewBlock{std::move(b)};
    co_await network::broadcast(shared->peers, message, std::nullopt);
  }
}

}  // namespace

std::vector<std::string> split_peers(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(start, comma - start);
    const size_t first = piece.find_first_not_of(kBlank);
    if (first != std::string_view::npos) {
      piece = piece.substr(first, piece.find_last_not_of(kBlank) - first + 1);
      out.emplace_back(piece);
    }
    start = comma + 1;
  }
  return out;
}

std::string kept_validator_address(std::string_view typed) { return unicode::to_lower(typed); }

asio::awaitable<void> run_tasks(std::shared_ptr<network::SharedState> shared,
                                std::shared_ptr<network::ActionQueue> action_rx,
                                asio::any_io_executor batcher_loop, uint16_t p2p_port,
                                std::vector<std::string> peers) {
  const auto ex = co_await asio::this_coro::executor;
  // New blocks go to the peers from one task, in the order the batcher made them, so that
  // every peer's queue holds them in chain order; the batcher only hands them over.
  auto made = std::make_shared<BlockQueue>(ex, kAnnounceQueue);
  asio::co_spawn(ex, announce_blocks(shared, made), asio::detached);
  batcher::Announce announce = [shared, made, ex](const block::Block& b) {
    if (made->try_send(network::error_code{}, b)) return;
    // A full queue: the block still goes out, in a task of its own.
    asio::co_spawn(
        ex,
        [shared, message = network::Message(network::NewBlock{b})]() -> asio::awaitable<void> {
          co_await network::broadcast(shared->peers, message, std::nullopt);
        },
        asio::detached);
  };
  asio::co_spawn(batcher_loop, batcher::run_batcher(shared, action_rx, announce), asio::detached);
  const network::Links links = network::sync_links(shared);
  asio::co_spawn(ex, network::start_listener(links, p2p_port), asio::detached);
  asio::steady_timer timer(ex, std::chrono::milliseconds(300));
  co_await timer.async_wait(asio::use_awaitable);
  for (std::string& address : peers)
    asio::co_spawn(ex, network::maintain_peer_connection(links, std::move(address)),
                   asio::detached);
  for (;;) {
    timer.expires_after(std::chrono::hours(24));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace startup
