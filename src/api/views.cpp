#include "api/views.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "block/block.h"
#include "network/peers.h"
#include "platform/json/json.h"

namespace api {

namespace asio = boost::asio;
using Peers = std::shared_ptr<async::Locked<network::PeerMap>>;

namespace {

// The state after the last accepted block, as published: no lock is taken.
asio::awaitable<state::WorldState> copy_state(Published published) {
  co_return published.current()->state;
}

blockchain::ViewText pretty_state(const blockchain::ChainView& v) {
  return {state::to_pretty_json(v.state), {}};
}

template <class Side>
json::Value book_side_value(const Side& side) {
  json::Array a;
  a.reserve(side.size());
  for (const auto& entry : side) a.push_back(state::to_value(entry.second));
  return json::Value(std::move(a));
}

template <class Side>
void keep_trader(const Side& side, std::string_view trader, std::vector<state::RestingOrder>& out) {
  for (const auto& entry : side)
    if (entry.second.trader == trader) out.push_back(entry.second);
}

// A run's text as it stands in the chain's list: each block after the separator that puts it
// there, the list's first block after the opening bracket's line break.
void write_run(std::string& out, std::span<const block::Block> run, bool first) {
  for (size_t i = 0; i < run.size(); ++i) {
    out += first && i == 0 ? "\n  " : ",\n  ";
    block::write_pretty(out, run[i], 1);
  }
}

// `bytes`, when known, is the text's length: it is made in one piece, with no growing copies.
std::shared_ptr<const std::string> run_text(std::span<const block::Block> run, bool first,
                                            uint64_t bytes) {
  auto text = std::make_shared<std::string>();
  text->reserve(bytes);
  write_run(*text, run, first);
  return text;
}

}  // namespace

// What the chain's answers know of the runs of the block list, each run named by the hash of its
// last block (which names every block before it, and so its place): its length as text, so that
// an answer's length is known before its body is made, and its text while an answer holds it, so
// that answers at the same time make it once. No text outlives the answers that hold it: the
// chain's whole text would be a second copy of every block, growing with the chain.
class ChainRuns {
 public:
  // The text of a run if an answer holds it now.
  std::shared_ptr<const std::string> held(const std::string& last_hash) {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(last_hash);
    return it == runs_.end() ? nullptr : it->second.text.lock();
  }

  // The text of a run, shared when an answer holds it, else made now (`bytes` long, when known).
  std::shared_ptr<const std::string> text(std::span<const block::Block> run, bool first,
                                          uint64_t bytes = 0) {
    if (auto text = held(run.back().hash)) return text;
    auto made = run_text(run, first, bytes);
    std::lock_guard lock(mutex_);
    Run& r = runs_[run.back().hash];
    r.bytes = made->size();
    r.text = made;
    return made;
  }

  // Each run's length in text; a run not measured yet is made, and its text given in `made`
  // while the texts given stay within `keep` bytes together (the rest are let go at once).
  std::vector<uint64_t> lengths(const std::vector<std::span<const block::Block>>& runs,
                                std::vector<std::shared_ptr<const std::string>>& made,
                                uint64_t keep) {
    std::vector<uint64_t> out(runs.size(), kUnknown);
    {
      std::lock_guard lock(mutex_);
      for (size_t i = 0; i < runs.size(); ++i)
        if (auto it = runs_.find(runs[i].back().hash); it != runs_.end()) out[i] = it->second.bytes;
    }
    made.assign(runs.size(), nullptr);
    for (size_t i = 0; i < runs.size(); ++i) {
      if (out[i] != kUnknown) continue;
      std::shared_ptr<const std::string> t = text(runs[i], i == 0);
      out[i] = t->size();
      if (t->size() > keep) continue;
      keep -= t->size();
      made[i] = std::move(t);
    }
    forget_others(runs);
    return out;
  }

 private:
  struct Run {
    uint64_t bytes = 0;
    std::weak_ptr<const std::string> text;
  };
  static constexpr uint64_t kUnknown = UINT64_MAX;

  // Each new tip leaves the last run of the one before: once they pass the runs in use, the
  // runs of other chains that no answer holds are forgotten.
  void forget_others(const std::vector<std::span<const block::Block>>& runs) {
    std::lock_guard lock(mutex_);
    if (runs_.size() <= 2 * runs.size() + 64) return;
    std::unordered_set<std::string_view> in_use;
    for (const auto& run : runs) in_use.insert(run.back().hash);
    std::erase_if(runs_, [&](const auto& kv) {
      return !in_use.contains(kv.first) && kv.second.text.expired();
    });
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Run> runs_;
};

namespace {

// Texts made to measure an answer are kept for it until written while they are this small
// together; past it they are made again when their turn comes.
constexpr uint64_t kKeptWhileMeasured = 1 << 20;

// One answer of the chain: the blocks it was asked at and their runs' lengths. It holds the
// blocks (shared with the chain), and a run's text only from its making to its writing.
struct ChainAnswer {
  std::shared_ptr<ChainRuns> runs;
  std::shared_ptr<asio::thread_pool> makers;
  blockchain::BlockList blocks;  // keeps the chunks that `spans` point into
  std::vector<std::span<const block::Block>> spans;
  std::vector<uint64_t> lengths;                         // each run's
  std::vector<std::shared_ptr<const std::string>> kept;  // made to measure, not written yet
  uint64_t size = 0;                                     // the whole body
};

// Parameters, not lambda captures: they live in the coroutine's own frame.
asio::awaitable<void> measure(std::shared_ptr<ChainAnswer> answer) {
  answer->blocks.for_each_run(
      0, [&](std::span<const block::Block> run) { answer->spans.push_back(run); });
  std::vector<std::shared_ptr<const std::string>> made;
  answer->lengths = answer->runs->lengths(answer->spans, made, kKeptWhileMeasured);
  answer->size = 2 + (answer->blocks.empty() ? 0 : 1);  // the brackets, the last line break
  for (uint64_t n : answer->lengths) answer->size += n;
  answer->kept = std::move(made);
  co_return;
}

asio::awaitable<std::shared_ptr<const std::string>> make_run(std::shared_ptr<ChainAnswer> answer,
                                                             size_t i) {
  co_return answer->runs->text(answer->spans[i], i == 0, answer->lengths[i]);
}

// Piece 0 is the opening bracket, then one piece a run, then the close.
asio::awaitable<Piece> chain_piece(std::shared_ptr<ChainAnswer> answer, size_t i) {
  if (i == 0) co_return Piece{"[", nullptr};
  if (i > answer->spans.size()) co_return Piece{answer->blocks.empty() ? "]" : "\n]", nullptr};
  const size_t run = i - 1;
  std::shared_ptr<const std::string> text = std::move(answer->kept[run]);
  if (!text) text = answer->runs->held(answer->spans[run].back().hash);
  // A run nobody holds is made on the text makers: a run of big blocks would hold up every
  // connection of this thread.
  if (!text)
    text = co_await asio::co_spawn(answer->makers->get_executor(), make_run(answer, run),
                                   asio::use_awaitable);
  const std::string_view bytes = *text;
  co_return Piece{bytes, std::move(text)};
}

}  // namespace

std::string orderbook_json(const state::WorldState& s) {
  json::Object book;
  book.emplace("asks", book_side_value(s.clob.asks));
  book.emplace("bids", book_side_value(s.clob.bids));
  book.emplace("mark_price", json::Value(s.mark_price));
  return json::to_string(json::Value(std::move(book)), true);
}

std::string trader_orders_json(const state::WorldState& s, std::string_view trader) {
  std::vector<state::RestingOrder> kept;
  keep_trader(s.clob.bids, trader, kept);
  keep_trader(s.clob.asks, trader, kept);
  std::string out;
  json::Writer w(out, true);
  state::write_resting_orders(w, kept);
  return out;
}

std::string trades_json(const state::WorldState& s) {
  std::string out;
  json::Writer w(out, true);
  state::write_trades(w, s.clob.recent_trades);
  return out;
}

// Measured on the text makers, then written run by run, each run made when its turn comes.
asio::awaitable<Response> get_chain(ChainText chain, Request) {
  auto answer = std::make_shared<ChainAnswer>();
  answer->runs = chain.runs;
  answer->makers = chain.published.text_makers;
  answer->blocks = chain.published.current()->blocks;
  co_await asio::co_spawn(answer->makers->get_executor(), measure(answer), asio::use_awaitable);
  Response r = json_response({});
  r.made = MadeBody{answer->size, answer->spans.size() + 2,
                    [answer](size_t i) { return chain_piece(answer, i); }};
  co_return r;
}

// Made once per tip and shared by every client that asks at that tip.
asio::awaitable<Response> get_state(Published published, Request) {
  auto text = co_await view_text(published, blockchain::ViewTextKind::state_pretty, pretty_state);
  const std::string_view body = text->text;
  co_return shared_json_response(std::move(text), body);
}

asio::awaitable<Response> get_peers(Peers peers, Request) {
  auto p = co_await peers->lock();
  std::string body = std::to_string(p->size());
  Response r = json_response(std::move(body));
  co_return r;
}

blockchain::ViewText orderbook_text(const blockchain::ChainView& v) {
  return {orderbook_json(v.state), {}};
}

// Made once per tip on the text makers: a deep book takes long enough to hold up every
// connection that shares the asking connection's thread.
asio::awaitable<Response> get_clob_orderbook(Published published, Request) {
  auto text =
      co_await view_text(published, blockchain::ViewTextKind::clob_orderbook, orderbook_text);
  const std::string_view body = text->text;
  co_return shared_json_response(std::move(text), body);
}

asio::awaitable<Response> get_clob_orders_for_trader(Published published, Request request) {
  std::string trader(request.param("trader"));
  state::WorldState s = co_await copy_state(published);
  co_return json_response(trader_orders_json(s, trader));
}

asio::awaitable<Response> get_clob_trades(Published published, Request) {
  state::WorldState s = co_await copy_state(published);
  co_return json_response(trades_json(s));
}

void add_view_routes(Router& router, const Parts& parts) {
  const Published& published = parts.published;
  router.get("/chain", with(ChainText{published, std::make_shared<ChainRuns>()}, get_chain))
      .get("/state", with(published, get_state))
      .get("/peers", with(parts.peers, get_peers))
      .get("/clob/orderbook", with(published, get_clob_orderbook))
      .get("/clob/orders/{trader}", with(published, get_clob_orders_for_trader))
      .get("/clob/trades", with(published, get_clob_trades));
}

}  // namespace api
