#include "network/p2p.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace network {

namespace {

// The chain as one ChainResponse line, made again only when the tip has moved.
std::shared_ptr<const std::string> chain_answer(SharedState& shared,
                                                const blockchain::Blockchain& chain) {
  ChainAnswer& cached = shared.chain_answer;
  if (!cached.line || cached.blocks != chain.blocks.size() ||
      cached.tip_hash != chain.blocks.back().hash) {
    std::string text = "{\"ChainResponse\":";
    block::write_compact_list(text, chain.blocks);
    text += "}\n";
    cached = {chain.blocks.size(), chain.blocks.back().hash,
              std::make_shared<const std::string>(std::move(text))};
  }
  return cached.line;
}

// Actions of abandoned blocks go on top of the adopted tip, in their order, in new blocks of at
// most a batch each, by the same rule that makes blocks of submitted actions; outside this
// node's slot they wait for its next block.
using Reapplied = blockchain::WaitingBlocks;

Reapplied reapply(SharedState& shared, blockchain::Blockchain& chain) {
  return chain.make_waiting_blocks(shared.validator_address, shared.slot_duration_ms);
}

std::string not_adopted_line(const std::string& peer, size_t offered, size_t held) {
  return "[chain] did NOT adopt chain from peer " + peer + ": candidate has " +
         std::to_string(offered) + " block(s), we have " + std::to_string(held) +
         " (rejected -- not longer, or failed structural/replay validation)";
}

// After an adoption: its line, then the actions of our abandoned blocks, applied again (under
// the same lock as the adoption, so that no other block took an orphan's place), announced.
asio::awaitable<void> report_adoption(SharedState& shared, const std::string& peer, size_t offered,
                                      size_t orphans, Reapplied again) {
  logging::line("[chain] adopted a longer chain from peer " + peer + ", now at height " +
             std::to_string(offered - 1));
  if (orphans == 0) co_return;
  logging::line("[chain] re-queued " + std::to_string(orphans) +
             " action(s) of abandoned blocks on top of the adopted chain");
  for (const auto& [id, error] : again.failures)
    logging::line("[chain] re-queued action " + id + " failed: " + error);
  if (again.left > 0)
    logging::line("[chain] " + std::to_string(again.left) +
               " re-queued action(s) wait for a block of this node");
  for (block::Block& b : again.blocks) {
    const Message announce = NewBlock{std::move(b)};
    co_await broadcast(shared.peers, announce, std::nullopt);
  }
}

// The block `b` is built on, when we hold it: on our chain or among the side blocks.
const block::Block* held_parent(const SharedState& shared, const blockchain::Blockchain& chain,
                                const block::Block& b) {
  if (b.index == 0) return nullptr;
  const uint64_t parent = b.index - 1;
  if (parent < chain.blocks.size() && chain.blocks[parent].hash == b.prev_hash)
    return &chain.blocks[parent];
  return shared.side_blocks.find(b.prev_hash, parent);
}

enum class Verdict { ask, refused, adopted };

struct Judgement {
  Verdict verdict = Verdict::ask;
  size_t offered = 0;  // blocks of the chain the peer's block ends
  size_t held = 0;
  size_t orphans = 0;
  Reapplied again;
  // Worth remembering: its own hash holds and we hold its parent, and nothing but the chain's
  // length refused it. Anything else is dropped at once.
  bool keep = false;
};

// A block that we could not append ends a chain of its index + 1 blocks. The chain rules judge
// that chain here whenever its outcome is known without the peer's copy: a chain that is not
// longer is refused by its length alone, and one whose blocks from our chain on we have seen
// is judged as the whole chain would be. Only a chain with an unseen block asks the peer.
Judgement judge_without_the_chain(SharedState& shared, blockchain::Blockchain& chain,
                                  const block::Block& b) {
  Judgement j;
  j.offered = b.index + 1;
  j.held = chain.blocks.size();
  const block::Block& tip = chain.blocks.back();
  // On our tip but refused: the peer's own chain decides, as it always has.
  if (b.prev_hash == tip.hash) return j;
  const bool linked = block::Block::is_valid(b) && held_parent(shared, chain, b) != nullptr;
  if (j.offered < j.held || (j.offered == j.held && !(b.hash < tip.hash))) {
    j.verdict = Verdict::refused;
    j.keep = linked;
    return j;
  }
  // A longer chain that forks below a side block whose own parent is gone may still come
  // together once the peer's chain is here.
  j.keep = linked;
  std::vector<block::Block> suffix{b};
  for (;;) {
    const block::Block& first = suffix.back();
    if (first.index == 0) return j;
    const uint64_t parent = first.index - 1;
    if (parent < chain.blocks.size() && chain.blocks[parent].hash == first.prev_hash) break;
    const block::Block* seen = shared.side_blocks.find(first.prev_hash, parent);
    if (seen == nullptr) return j;
    suffix.push_back(*seen);
  }
  j.keep = false;
  std::reverse(suffix.begin(), suffix.end());
  const size_t keep = suffix.front().index;
  // Ours past the fork, which a peer may build on next.
  const std::vector<block::Block> dropped(chain.blocks.begin() + static_cast<ptrdiff_t>(keep),
                                          chain.blocks.end());
  std::vector<action::ActionEnvelope> abandoned;
  if (!chain.replace_from(keep, std::move(suffix), &abandoned)) {
    j.verdict = Verdict::refused;
    return j;
  }
  for (const block::Block& ours : dropped) shared.side_blocks.remember(ours);
  j.verdict = Verdict::adopted;
  j.orphans = abandoned.size();
  if (j.orphans > 0) j.again = reapply(shared, chain);
  return j;
}

asio::awaitable<void> on_new_block(SharedState& shared, uint64_t peer_id, const Message& message) {
  const block::Block& b = std::get<NewBlock>(message).block;
  bool held = false;
  bool appended = false;
  Judgement judged;
  {
    auto chain = co_await shared.chain.lock();
    held = b.index < chain->blocks.size() && chain->blocks[b.index].hash == b.hash;
    if (!held) appended = chain->try_append(b, shared.slot_duration_ms);
    if (!held && !appended) {
      judged = judge_without_the_chain(shared, *chain, b);
      if (judged.keep) shared.side_blocks.remember(b);
    }
  }
  if (held) co_return;  // an echo of a block we have: nothing to learn
  const std::string peer = std::to_string(peer_id);
  const std::string index = std::to_string(b.index);
  if (appended) {
    logging::line("[chain] accepted block #" + index + " from peer " + peer + " (hash " +
               b.hash.substr(0, 12) + "...)");
    co_await broadcast(shared.peers, message, peer_id);
    co_return;
  }
  if (judged.verdict == Verdict::adopted) {
    co_await report_adoption(shared, peer, judged.offered, judged.orphans, std::move(judged.again));
    co_return;
  }
  if (judged.verdict == Verdict::refused) {
    logging::line(not_adopted_line(peer, judged.offered, judged.held));
    co_return;
  }
  // One chain request at a time: until it is answered, later blocks that do not fit would
  // only ask for the same chain again.
  std::shared_ptr<PeerHandle> handle = co_await shared.peers.find(peer_id);
  if (!handle) co_return;
  {
    std::lock_guard lock(handle->mutex);
    if (handle->chain_requested) co_return;
    handle->chain_requested = true;
  }
  logging::line("[chain] block #" + index + " from peer " + peer +
             " didn't extend our tip, requesting full chain");
  handle->push({std::make_shared<const std::string>(to_line(RequestChain{})), LineKind::direct});
}

asio::awaitable<void> queue_chain_answer(SharedState& shared, uint64_t peer_id,
                                         std::shared_ptr<PeerHandle> peer) {
  std::shared_ptr<const std::string> line;
  size_t count = 0;
  {
    auto chain = co_await shared.chain.lock();
    count = chain->blocks.size();
    line = chain_answer(shared, *chain);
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
    handle->chain_requested = false;
  }
  const std::string peer = std::to_string(peer_id);
  const size_t offered = candidate.size();
  size_t held = 0;
  {
    auto chain = co_await shared.chain.lock();
    held = chain->blocks.size();
  }
  bool replaced = false;
  size_t orphans = 0;
  Reapplied again;
  {
    auto chain = co_await shared.chain.lock();
    std::vector<action::ActionEnvelope> abandoned;
    replaced = chain->replace_chain(std::move(candidate), &abandoned);
    orphans = abandoned.size();
    // Under the same lock as the adoption, so that no other block can take an orphan's place.
    if (orphans > 0) again = reapply(shared, *chain);
  }
  if (!replaced) {
    logging::line(not_adopted_line(peer, offered, held));
    co_return;
  }
  co_await report_adoption(shared, peer, offered, orphans, std::move(again));
}

}  // namespace

asio::awaitable<void> handle_message(SharedState& shared, uint64_t peer_id, Message message) {
  if (std::holds_alternative<NewBlock>(message)) {
    co_await on_new_block(shared, peer_id, message);
  } else if (std::holds_alternative<RequestChain>(message)) {
    co_await on_request_chain(shared, peer_id);
  } else {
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
      peer->chain_requested = true;
    }
    const Message request = RequestChain{};
    co_await send_to(shared_->peers, peer_id, request);
  }
  asio::awaitable<void> message(uint64_t peer_id, Message message) override {
    return handle_message(*shared_, peer_id, std::move(message));
  }
  asio::awaitable<void> answer_wanted(uint64_t peer_id, std::shared_ptr<PeerHandle> peer) override {
    return queue_chain_answer(*shared_, peer_id, std::move(peer));
  }

 private:
  std::shared_ptr<SharedState> shared_;
};

}  // namespace

Links sync_links(std::shared_ptr<SharedState> shared) {
  std::shared_ptr<Peers> peers(shared, &shared->peers);
  return {std::move(peers), std::make_shared<ChainSync>(std::move(shared))};
}

}  // namespace network
