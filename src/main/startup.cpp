/*
 * Turns a node's settings and loaded chain into running work. It parses the --peers text and the
 * validator address, claims and locks the data directory, words the message for a chain that will
 * not replay, builds the shared node context and hands chain sync and the routes the parts of it
 * they use. run_tasks then spawns the long-lived tasks, each completed by StopsTheNode so that its
 * ending exits the process. Blocks the batcher makes pass through a bounded channel to a single
 * announcer task, which broadcasts them to the peers in the order they were made.
 */
#include "main/startup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "batcher/batcher.h"
#include "network/connect.h"
#include "network/message.h"
#include "network/sync.h"
#include "platform/log/log.h"
#include "state/transition.h"

namespace startup {

namespace asio = boost::asio;

namespace {

using BlockQueue = asio::experimental::concurrent_channel<void(batcher::error_code, block::Block)>;
// How many made blocks may wait for the announcer; once it is full, the announce callback spawns a
// broadcast of its own rather than blocking the batcher.
constexpr size_t kAnnounceQueue = 4096;

asio::awaitable<void> announce_blocks(std::shared_ptr<network::Peers> peers,
                                      std::shared_ptr<BlockQueue> made) {
  for (;;) {
    // An error code means the channel was closed or cancelled; returning then completes the task
    // without an exception, and its StopsTheNode still exits the node.
    auto [ec, b] = co_await made->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const network::Message message = network::NewBlock{std::move(b)};
    // Awaiting each broadcast before the next receive is what keeps the announcer's blocks in the
    // batcher's order.
    co_await network::broadcast(*peers, message, std::nullopt);
  }
}

}  // namespace

// The exception is rethrown only to read its message; a null failure means the task returned, and
// the default text stands.
void StopsTheNode::operator()(std::exception_ptr failure) const {
  std::string why = "it ended, which it never should";
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "an exception that is no std::exception";
    }
  }
  logging::error("mirovane-chain: " + task + " stopped (" + why +
                 "); the node cannot go on without it");
  // Every acknowledged block is on disk already; the other threads are not wound down, as they
  // may be waiting on the task that stopped.
  std::fflush(nullptr);
  // std::_Exit runs no destructors or atexit handlers and flushes no stdio buffers, which is why
  // every stream is flushed just before it.
  std::_Exit(1);
}

// The loop runs while start <= size so that the piece after the last comma is visited too. For "a,
// b,,c " it yields "a", then " b" trimmed to "b", then an empty piece that is dropped, then "c "
// trimmed to "c"; empty text yields no peers.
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

// 42 is "0x" plus 40 hex digits. Only 'A' to 'F' are lowered, and any other non-hex character
// refuses the whole address; an upper-case "0X" prefix is refused as well.
std::optional<std::string> kept_validator_address(std::string_view typed) {
  if (typed.size() != 42 || !typed.starts_with("0x")) return std::nullopt;
  std::string kept(typed);
  for (size_t i = 2; i < kept.size(); ++i) {
    const char c = kept[i];
    if (c >= 'A' && c <= 'F')
      kept[i] = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return std::nullopt;
  }
  return kept;
}

// The steps run in a fixed order: create, then check writability, then lock. Each failure gets its
// own message, and a lock held by another process names that process's pid when the lock reports
// one.
std::expected<file::DirLock, std::string> claim_data_dir(const std::string& dir) {
  const std::string head = "mirovane-chain: cannot use --data-dir " + dir + ": ";
  if (auto made = file::make_dirs(dir); !made)
    return std::unexpected(head + "it cannot be created: " + made.error());
  if (auto writable = file::check_writable(dir); !writable)
    return std::unexpected(head + "files cannot be made in it: " + writable.error() +
                           ". Give the node a directory this user can write");
  auto lock = file::lock_dir(dir);
  // The DirLock moves out to the caller, and the directory stays locked only as long as the caller
  // keeps it.
  if (lock) return std::move(*lock);
  if (!lock.error().held_by_another)
    return std::unexpected(head + "it cannot be locked: " + lock.error().error);
  const std::string holder =
      lock.error().holder ? " (pid " + std::to_string(*lock.error().holder) + ")" : "";
  return std::unexpected(head + "it is in use by another node" + holder +
                         ". Stop that node, or give this one another --data-dir");
}

std::string replay_refusal_message(const std::string& dir,
                                   const blockchain::ReplayRefusal& refusal) {
  const blockchain::Rejection& why = refusal.why;
  std::string text = "mirovane-chain: cannot start on " + dir + ": block #" +
                     std::to_string(why.index) + " of its chain does not replay: ";
  // mint is null when the refusal carries no action, or when that action is not an Erc20Mint.
  const auto* mint = refusal.action ? std::get_if<action::Erc20Mint>(&*refusal.action) : nullptr;
  std::string advice = "Start it with the build the chain was made with";
  if (why.kind == blockchain::Reject::replay_failed) {
    text +=
        "action " + why.told<blockchain::ActionDetail>().action_id + " fails (" + why.detail + ")";
    // A failed mint whose signer differs from the key this build compares it with gets advice to
    // rebuild with that signer's key in place of the generic advice.
    if (mint != nullptr && mint->pubkey != state::treasury_pubkey()) {
      text += ": it is a mint signed by " + mint->pubkey +
              ", not by the treasury key this build trusts (" +
              std::string(state::treasury_pubkey()) + ")";
      advice = "Build the node with the key the chain was made with (make run TREASURY_PUBKEY=" +
               mint->pubkey + ")";
    }
  } else {
    text += "its state differs from the state root the block declares (" + why.detail + ")";
  }
  return text + ". Starting on it would serve a state without actions whose submitters were told " +
         "they were done. " + advice + ", or move " + dir +
         " aside to start a new chain; its files are left as they are.";
}

std::shared_ptr<NodeContext> make_node_context(const asio::any_io_executor& ex,
                                               blockchain::Blockchain loaded,
                                               blockchain::Producer producer,
                                               std::optional<std::string> treasury_key) {
  return std::make_shared<NodeContext>(ex, std::move(loaded), std::move(producer),
                                       std::move(treasury_key));
}

std::shared_ptr<NodeContext> make_node_context(const asio::any_io_executor& ex,
                                               std::optional<std::string> data_dir,
                                               blockchain::Producer producer, bool genesis_staking,
                                               std::optional<std::string> treasury_key) {
  // value() throws when the load fails, so this overload gives no way to recover from a refused
  // chain.
  return make_node_context(
      ex, blockchain::Blockchain::load(std::move(data_dir), genesis_staking).value(),
      std::move(producer), std::move(treasury_key));
}

network::SyncParts sync_parts(const std::shared_ptr<NodeContext>& node) {
  // Each part uses shared_ptr's aliasing constructor: it points at one member but owns the whole
  // context, so the context outlives every part handed out.
  return {std::shared_ptr<blockchain::SharedChain>(node, &node->chain),
          std::shared_ptr<network::Peers>(node, &node->peers), node->producer,
          std::shared_ptr<network::SyncCounts>(node, &node->sync),
          std::shared_ptr<network::SyncPeers>(node, &node->sync_peers)};
}

api::Parts api_parts(const std::shared_ptr<NodeContext>& node) {
  api::Parts parts;
  parts.published = {std::shared_ptr<const blockchain::ViewPublisher>(node, &node->chain.views()),
                     node->text_makers};
  parts.actions = node->actions;
  // Routes get only the peer map, aliased into the context, not the whole Peers object.
  parts.peers = std::shared_ptr<async::Locked<network::PeerMap>>(node, &node->peers.map);
  parts.calls = node->calls;
  parts.faucet = node->faucet;
  return parts;
}

asio::awaitable<void> run_tasks(std::shared_ptr<NodeContext> node,
                                asio::any_io_executor batcher_loop,
                                asio::ip::tcp::acceptor p2p_listener,
                                std::vector<std::string> peers) {
  const auto ex = co_await asio::this_coro::executor;
  const network::SyncParts sync = sync_parts(node);
  // New blocks go to the peers from one task, in the order the batcher made them, so that
  // every peer's queue holds them in chain order; the batcher only hands them over.
  auto made = std::make_shared<BlockQueue>(ex, kAnnounceQueue);
  // The announcer is spawned before the batcher, so the channel already has a receiver when the
  // first block arrives.
  asio::co_spawn(ex, announce_blocks(sync.peers, made), StopsTheNode{"the block announcer"});
  batcher::Announce announce = [to = sync.peers, made, ex](const block::Block& b) {
    // try_send never blocks; it fails when the channel is full or closed, and the block then takes
    // the fallback below.
    if (made->try_send(batcher::error_code{}, b)) return;
    // A full queue: the block still goes out, in a task of its own.
    asio::co_spawn(
        ex,
        [to, message = network::Message(network::NewBlock{b})]() -> asio::awaitable<void> {
          co_await network::broadcast(*to, message, std::nullopt);
        },
        [](std::exception_ptr failure) {
          // A spawned broadcast that ends normally passes a null failure, which is ignored; only a
          // thrown exception stops the node.
          if (failure) StopsTheNode{"a block's announcement"}(failure);
        });
  };
  // The batcher runs on its own single-threaded loop and gets the same chain and action queue that
  // the routes feed.
  asio::co_spawn(batcher_loop,
                 batcher::run_batcher(sync.chain, node->producer, node->actions, announce),
                 StopsTheNode{"the batcher"});
  const network::Links links = network::sync_links(sync);
  asio::co_spawn(ex, network::start_listener(links, std::move(p2p_listener)),
                 StopsTheNode{"the peer listener"});
  asio::steady_timer timer(ex, std::chrono::milliseconds(300));
  co_await timer.async_wait(asio::use_awaitable);
  // Each address is moved out of the vector that this coroutine owns, and one dialling task is
  // spawned per entry, in list order.
  for (std::string& address : peers) {
    StopsTheNode stop{"the dialling of peer " + address};
    asio::co_spawn(ex, network::maintain_peer_connection(links, std::move(address)),
                   std::move(stop));
  }
  // This loop never returns: it keeps the coroutine, and with it node and timer, alive, waking
  // once a day.
  for (;;) {
    timer.expires_after(std::chrono::hours(24));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace startup
