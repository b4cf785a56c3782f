#include "network/sync.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace network {

namespace {

// The ChainResponse line of `view`, made a piece at a time from its shared blocks as the
// writer sends it: no second copy of the chain, in memory or as text, however many peers ask.
std::function<bool(std::string&)> chain_answer(std::shared_ptr<const blockchain::ChainView> view) {
  constexpr size_t kPieceBytes = size_t{1} << 20;
  return [view = std::move(view), next = size_t{0}](std::string& out) mutable {
    const blockchain::BlockList& blocks = view->blocks;
    if (next == 0) out += "{\"ChainResponse\":[";
    for (; next < blocks.size() && out.size() < kPieceBytes; ++next) {
      if (next > 0) out += ',';
      block::write_compact(out, blocks[next]);
    }
    if (next < blocks.size()) return true;
    out += "]}\n";
    return false;
  };
}

void print(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) logging::line(line);
}

// Reports a decided outcome; after an adoption the blocks made again of our abandoned blocks'
// actions are announced.
asio::awaitable<void> report(SyncParts& sync, uint64_t peer_id, blockchain::Judged judged) {
  print(sync_lines(peer_id, judged));
  if (judged.outcome != blockchain::BlockOutcome::adopted) co_return;
  for (block::Block& b : judged.again.blocks) {
    const Message message = NewBlock{std::move(b)};
    co_await broadcast(*sync.peers, message, std::nullopt);
  }
}

asio::awaitable<void> on_new_block(SyncParts& sync, uint64_t peer_id, const Message& message) {
  const block::Block& b = std::get<NewBlock>(message).block;
  blockchain::Judged judged;
  {
    auto chain = co_await sync.chain->lock();
    judged = blockchain::accept_block(*chain, b, sync.producer);
  }
  sync.counts->count_block(judged);
  const blockchain::BlockOutcome outcome = judged.outcome;
  if (outcome != blockchain::BlockOutcome::ask_for_chain) {
    co_await report(sync, peer_id, std::move(judged));
    if (outcome == blockchain::BlockOutcome::appended)
      co_await broadcast(*sync.peers, message, peer_id);
    co_return;
  }
  std::shared_ptr<PeerHandle> handle = co_await sync.peers->find(peer_id);
  const std::shared_ptr<SyncPeer> record = sync.records->find(peer_id);
  const bool requesting = handle && record && record->ask();
  print(sync_lines(peer_id, judged, requesting));
  if (!requesting) co_return;
  handle->push(
      {std::make_shared<const std::string>(to_line(RequestChain{})), LineKind::direct, {}, {}});
}

// What an answer queued from the peer's writer, once the one before it is out, needs; held
// weakly, since the line that holds it sits in a queue of the peer map those parts own.
struct AnswerParts {
  std::weak_ptr<blockchain::SharedChain> chain;
  std::weak_ptr<SyncPeers> records;
};

// Queues our chain for the peer, whose record has an answer on its way; once the line ends, the
// record says whether a request that came meanwhile is answered in turn.
void queue_chain_answer(const AnswerParts& parts, uint64_t peer_id,
                        const std::shared_ptr<PeerHandle>& peer, std::shared_ptr<SyncPeer> record) {
  const std::shared_ptr<blockchain::SharedChain> chain = parts.chain.lock();
  const std::shared_ptr<SyncPeers> records = parts.records.lock();
  if (!chain || !records) {
    record->answer_withheld();
    return;
  }
  // The chain as of its last accepted change, read without the lock.
  std::shared_ptr<const blockchain::ChainView> view = chain->view();
  const size_t count = view->blocks.size();
  const std::string asked = "[chain] peer " + std::to_string(peer_id) +
                            " requested our chain (height " + std::to_string(count - 1) + "), ";
  if (auto why = records->answers.held(peer->address, AnswerGate::Clock::now())) {
    logging::line(asked + "not sending it: " + *why);
    record->answer_withheld();
    return;
  }
  logging::line(asked + "sending " + std::to_string(count) + " block(s)");
  auto ended = [parts, peer_id, weak_peer = std::weak_ptr<PeerHandle>(peer), record,
                address = peer->address](bool whole) {
    if (auto r = parts.records.lock()) r->answers.ended(address, whole, AnswerGate::Clock::now());
    if (!record->answer_ended(whole)) return;
    if (std::shared_ptr<PeerHandle> p = weak_peer.lock())
      queue_chain_answer(parts, peer_id, p, record);
    else
      record->answer_withheld();
  };
  if (!peer->push({nullptr, LineKind::direct, chain_answer(std::move(view)), std::move(ended)}))
    record->answer_withheld();
}

asio::awaitable<void> on_request_chain(SyncParts& sync, uint64_t peer_id) {
  std::shared_ptr<PeerHandle> handle = co_await sync.peers->find(peer_id);
  std::shared_ptr<SyncPeer> record = sync.records->find(peer_id);
  if (!handle || !record || !record->asked()) co_return;
  queue_chain_answer({sync.chain, sync.records}, peer_id, handle, std::move(record));
}

asio::awaitable<void> on_chain_response(SyncParts& sync, uint64_t peer_id,
                                        std::vector<block::Block> candidate) {
  if (const std::shared_ptr<SyncPeer> record = sync.records->find(peer_id)) record->answered();
  blockchain::Judged judged;
  {
    auto chain = co_await sync.chain->lock();
    judged = blockchain::accept_chain(*chain, std::move(candidate), sync.producer);
  }
  sync.counts->count_chain(judged);
  co_await report(sync, peer_id, std::move(judged));
}

// A peer's chain judged as its line arrives, each block once, away from the chain lock; the
// lock is taken only to look up the state it forks from and to adopt it.
class StreamedChain final : public ChainLine {
 public:
  StreamedChain(SyncParts& sync, uint64_t peer_id)
      : sync_(sync), peer_id_(peer_id), candidate_(sync.chain->view()) {}

  asio::awaitable<bool> block(block::Block b, size_t bytes) override {
    answered();
    ++seen_;
    if (auto fork = candidate_.fork_wanted(b)) {
      auto chain = co_await sync_.chain->lock();
      candidate_.set_fork(blockchain::fork_state(*chain, *fork));
    }
    if (blockchain::Verdict v = candidate_.add(std::move(b), bytes); !v) {
      co_await refused(std::move(v), " (the rest of its line was not read)");
      co_return false;
    }
    if (candidate_.held_bytes() <= std::max(CHAIN_STEP_BYTES, candidate_.kept_bytes()))
      co_return true;
    co_return co_await step();
  }

  asio::awaitable<void> end(LineEnd how) override {
    if (how == LineEnd::malformed) co_return;
    answered();
    const bool cut = how == LineEnd::cut_short;
    // Nothing past the blocks that are ours, or nothing at all, from a line cut short: it ended
    // before it told us anything.
    if (cut && !candidate_.forked()) co_return;
    // All of it adopted already, a step at a time.
    if (steps_ > 0 && candidate_.held_bytes() == 0) co_return;
    if (blockchain::Verdict v = candidate_.finish(); !v) {
      co_await refused(std::move(v), cut ? " (from a line cut short)" : "");
      co_return;
    }
    co_await judge(true, cut ? " (from a line cut short)" : "");
  }

 private:
  // Our request is answered once the answer begins.
  void answered() {
    if (std::exchange(answered_, true)) return;
    if (const std::shared_ptr<SyncPeer> record = sync_.records->find(peer_id_)) record->answered();
  }

  // The blocks held past ours pass the step: adopted when they make a longer chain, dropped
  // when they have grown past as much as we hold without doing so.
  asio::awaitable<bool> step() {
    const std::shared_ptr<const blockchain::ChainView> ours = sync_.chain->view();
    if (candidate_.length() <= ours->blocks.size()) {
      if (candidate_.held_bytes() <= std::max(CHAIN_STEP_BYTES, our_bytes(*ours))) co_return true;
      logging::line("[chain] chain line from peer " + std::to_string(peer_id_) + " holds " +
                    std::to_string(candidate_.held_bytes()) +
                    " bytes of blocks past ours, more than our chain, without a longer chain -- "
                    "dropping it");
      co_return false;
    }
    if (blockchain::Verdict v = candidate_.finish(); !v) {
      co_await refused(std::move(v), " (the rest of its line was not read)");
      co_return false;
    }
    const blockchain::BlockOutcome outcome = co_await judge(false, " (more of its line follows)");
    ++steps_;
    co_return outcome == blockchain::BlockOutcome::adopted;
  }

  asio::awaitable<blockchain::BlockOutcome> judge(bool last, std::string_view detail) {
    blockchain::Judged judged;
    {
      auto chain = co_await sync_.chain->lock();
      judged = blockchain::accept_candidate(*chain, candidate_, sync_.producer, last);
    }
    const blockchain::BlockOutcome outcome = judged.outcome;
    co_await reported(std::move(judged), detail);
    co_return outcome;
  }

  asio::awaitable<void> refused(blockchain::Verdict v, std::string_view detail) {
    blockchain::Judged judged;
    judged.outcome = blockchain::BlockOutcome::refused;
    judged.verdict = std::move(v);
    judged.offered = seen_;  // up to the block refused
    judged.ours = sync_.chain->view()->blocks.size();
    co_await reported(std::move(judged), detail);
  }

  asio::awaitable<void> reported(blockchain::Judged judged, std::string_view detail) {
    sync_.counts->count_chain(judged);
    std::vector<std::string> lines = sync_lines(peer_id_, judged);
    if (!lines.empty()) lines.front() += detail;
    print(lines);
    if (judged.outcome != blockchain::BlockOutcome::adopted) co_return;
    for (block::Block& b : judged.again.blocks) {
      const Message message = NewBlock{std::move(b)};
      co_await broadcast(*sync_.peers, message, std::nullopt);
    }
  }

  // The bytes of our chain's text, counted once a line, and only when it is needed.
  size_t our_bytes(const blockchain::ChainView& ours) {
    if (!our_bytes_) {
      size_t n = 0;
      std::string text;
      ours.blocks.for_each_run(0, [&](std::span<const block::Block> run) {
        for (const block::Block& b : run) {
          text.clear();
          block::write_compact(text, b);
          n += text.size() + 1;
        }
      });
      our_bytes_ = n;
    }
    return std::max(*our_bytes_, candidate_.kept_bytes());
  }

  SyncParts& sync_;
  uint64_t peer_id_;
  blockchain::ChainCandidate candidate_;
  bool answered_ = false;
  size_t seen_ = 0;   // blocks of the line so far
  size_t steps_ = 0;  // adoptions before the line's end
  std::optional<size_t> our_bytes_;
};

}  // namespace

asio::awaitable<void> handle_message(SyncParts& sync, uint64_t peer_id, Message message) {
  if (std::holds_alternative<NewBlock>(message)) {
    co_await on_new_block(sync, peer_id, message);
  } else if (std::holds_alternative<RequestChain>(message)) {
    co_await on_request_chain(sync, peer_id);
  } else {
    co_await on_chain_response(sync, peer_id, std::move(std::get<ChainResponse>(message).blocks));
  }
}

namespace {

// Chain sync as the links' handler: it asks every new peer for its chain, and acts on what the
// peer sends.
class ChainSync final : public PeerEvents {
 public:
  explicit ChainSync(SyncParts parts) : sync_(std::move(parts)) {}

  asio::awaitable<void> connected(uint64_t peer_id, std::shared_ptr<PeerHandle>) override {
    logging::line("[net] sending initial RequestChain to new peer " + std::to_string(peer_id));
    sync_.records->add(peer_id);
    const Message request = RequestChain{};
    co_await send_to(*sync_.peers, peer_id, request);
  }
  asio::awaitable<void> message(uint64_t peer_id, Message message) override {
    return handle_message(sync_, peer_id, std::move(message));
  }
  asio::awaitable<void> disconnected(uint64_t peer_id) override {
    sync_.records->drop(peer_id);
    co_return;
  }
  std::unique_ptr<ChainLine> chain_line(uint64_t peer_id) override {
    return std::make_unique<StreamedChain>(sync_, peer_id);
  }

 private:
  SyncParts sync_;
};

}  // namespace

Links sync_links(SyncParts parts) {
  std::shared_ptr<Peers> peers = parts.peers;
  return {std::move(peers), std::make_shared<ChainSync>(std::move(parts))};
}

}  // namespace network
