/*
 * Chain sync over the peer connections. handle_message sends each incoming message to one of three
 * handlers. A NewBlock is judged against the chain. A block that was appended is relayed to every
 * peer but its sender. A block that does not fit makes us ask that peer for its chain, with at
 * most one request outstanding per peer. A RequestChain is answered with a cached ChainResponse
 * line, one answer at a time per peer. A ChainResponse clears that peer's pending request and is
 * offered as a candidate chain. The chain lock is held only around the accept calls, so logging
 * and broadcasting, which take the peer map's lock, never run under it.
 */
#include "network/p2p.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace network {

namespace {

// The chain as one ChainResponse line, made again only when the tip has moved.
std::shared_ptr<const std::string> chain_answer(blockchain::Blockchain& chain) {
  // The cache is keyed by block count and tip hash, and it is rebuilt when either differs. For
  // example, a 5-block chain whose tip is replaced by a fork block at the same height keeps its
  // count but changes its hash, so the text is rebuilt. The caller holds the chain lock, and the
  // chain must have at least one block for back().
  blockchain::ChainText& cached = chain.answer;
  if (!cached.text || cached.blocks != chain.blocks.size() ||
      cached.tip_hash != chain.blocks.back().hash) {
    std::string text = "{\"ChainResponse\":";
    block::write_compact_list(text, chain.blocks);
    text += "}\n";
    cached = {chain.blocks.size(), chain.blocks.back().hash,
              std::make_shared<const std::string>(std::move(text))};
  }
  // The text is shared, so every peer's queue can hold the same line without a copy.
  return cached.text;
}

blockchain::Producer producer(const SharedState& shared) {
  return {shared.validator_address, shared.slot_duration_ms};
}

void print(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) logging::line(line);
}

// Reports a decided outcome; after an adoption the blocks made again of our abandoned blocks'
// actions are announced.
asio::awaitable<void> report(SharedState& shared, uint64_t peer_id, blockchain::Judged judged) {
  print(sync_lines(peer_id, judged));
  // Only an adoption re-announces anything. Every other outcome is just logged.
  if (judged.outcome != blockchain::BlockOutcome::adopted) co_return;
  for (block::Block& b : judged.again.blocks) {
    const Message message = NewBlock{std::move(b)};
    // The broadcast excludes no one, so the peer whose chain we adopted also gets these blocks.
    co_await broadcast(shared.peers, message, std::nullopt);
  }
}

asio::awaitable<void> on_new_block(SharedState& shared, uint64_t peer_id, const Message& message) {
  const block::Block& b = std::get<NewBlock>(message).block;
  blockchain::Judged judged;
  {
    // The lock lives only in this scope and is released before reporting or broadcasting.
    auto chain = co_await shared.chain.lock();
    judged = blockchain::accept_block(*chain, b, producer(shared));
  }
  shared.sync.count_block(judged);
  // The outcome is copied out because judged is moved into report below.
  const blockchain::BlockOutcome outcome = judged.outcome;
  if (outcome != blockchain::BlockOutcome::ask_for_chain) {
    co_await report(shared, peer_id, std::move(judged));
    // Only a block that was appended is relayed, and not back to the peer that sent it.
    if (outcome == blockchain::BlockOutcome::appended)
      co_await broadcast(shared.peers, message, peer_id);
    co_return;
  }
  // One chain request at a time: until it is answered, later blocks that do not fit would
  // only ask for the same chain again.
  std::shared_ptr<PeerHandle> handle = co_await shared.peers.find(peer_id);
  bool requesting = false;
  if (handle) {
    std::lock_guard lock(handle->mutex);
    // exchange sets the flag and returns its old value, so requesting is true only when no request
    // was pending. If the peer is gone, nothing is sent.
    requesting = !std::exchange(handle->chain_requested, true);
  }
  print(sync_lines(peer_id, judged, requesting));
  if (!requesting) co_return;
  handle->push({std::make_shared<const std::string>(to_line(RequestChain{})), LineKind::direct});
}

asio::awaitable<void> queue_chain_answer(SharedState& shared, uint64_t peer_id,
                                         std::shared_ptr<PeerHandle> peer) {
  std::shared_ptr<const std::string> line;
  size_t count = 0;
  {
    // The count and the text come from the same locked access, so the logged figures match what is
    // sent.
    auto chain = co_await shared.chain.lock();
    count = chain->blocks.size();
    line = chain_answer(*chain);
  }
  logging::line("[chain] peer " + std::to_string(peer_id) + " requested our chain (height " +
                std::to_string(count - 1) + "), sending " + std::to_string(count) + " block(s)");
  peer->push({std::move(line), LineKind::chain_answer});
}

asio::awaitable<void> on_request_chain(SharedState& shared, uint64_t peer_id) {
  std::shared_ptr<PeerHandle> handle = co_await shared.peers.find(peer_id);
  if (!handle) co_return;
  {
    // One answer at a time: a request meanwhile is answered, with the tip of that moment,
    // once the answer on its way is written.
    std::lock_guard lock(handle->mutex);
    // A request that arrives while an answer is queued is only noted. The answer_wanted event
    // answers it later.
    if (handle->answer_in_flight) {
      handle->answer_wanted = true;
      co_return;
    }
  }
  co_await queue_chain_answer(shared, peer_id, std::move(handle));
}

asio::awaitable<void> on_chain_response(SharedState& shared, uint64_t peer_id,
                                        std::vector<block::Block> candidate) {
  if (std::shared_ptr<PeerHandle> handle = co_await shared.peers.find(peer_id)) {
    std::lock_guard lock(handle->mutex);
    // The flag is cleared before judging, whatever the verdict, so a later block that does not fit
    // can ask again.
    handle->chain_requested = false;
  }
  blockchain::Judged judged;
  {
    auto chain = co_await shared.chain.lock();
    judged = blockchain::accept_chain(*chain, std::move(candidate), producer(shared));
  }
  shared.sync.count_chain(judged);
  co_await report(shared, peer_id, std::move(judged));
}

}  // namespace

asio::awaitable<void> handle_message(SharedState& shared, uint64_t peer_id, Message message) {
  if (std::holds_alternative<NewBlock>(message)) {
    co_await on_new_block(shared, peer_id, message);
  } else if (std::holds_alternative<RequestChain>(message)) {
    co_await on_request_chain(shared, peer_id);
  } else {
    // The variant has three alternatives, so this branch is ChainResponse, and its blocks are
    // moved out rather than copied.
    co_await on_chain_response(shared, peer_id, std::move(std::get<ChainResponse>(message).blocks));
  }
}

namespace {

// Chain sync as the links' handler: it asks every new peer for its chain, and acts on what the
// peer sends.
class ChainSync final : public PeerEvents {
 public:
  explicit ChainSync(std::shared_ptr<SharedState> shared) : shared_(std::move(shared)) {}

  asio::awaitable<void> connected(uint64_t peer_id, std::shared_ptr<PeerHandle> peer) override {
    logging::line("[net] sending initial RequestChain to new peer " + std::to_string(peer_id));
    {
      std::lock_guard lock(peer->mutex);
      // The flag is set before sending, so a block that does not fit and arrives before the answer
      // does not trigger a second request.
      peer->chain_requested = true;
    }
    const Message request = RequestChain{};
    co_await send_to(shared_->peers, peer_id, request);
  }
  asio::awaitable<void> message(uint64_t peer_id, Message message) override {
    return handle_message(*shared_, peer_id, std::move(message));
  }
  asio::awaitable<void> answer_wanted(uint64_t peer_id, std::shared_ptr<PeerHandle> peer) override {
    // This runs once an in-flight answer is written and another request came in meanwhile. It
    // answers with the tip as it is then.
    return queue_chain_answer(*shared_, peer_id, std::move(peer));
  }

 private:
  std::shared_ptr<SharedState> shared_;
};

}  // namespace

Links sync_links(std::shared_ptr<SharedState> shared) {
  // The aliasing constructor makes this pointer share ownership of the whole SharedState, so the
  // links keep that state alive.
  std::shared_ptr<Peers> peers(shared, &shared->peers);
  return {std::move(peers), std::make_shared<ChainSync>(std::move(shared))};
}

}  // namespace network
