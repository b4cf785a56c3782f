#include "api/views.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <unordered_map>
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

}  // namespace

// The chain's text in pieces, one for each run of the block list: a run's text depends only on
// its blocks, and the hash of its last block names them all, so a run's text is made once and
// shared by every tip that has the run. A new tip costs the text of its last run only, and an
// answer holds a list of shared pieces, not a text of its own.
class ChainPieces {
 public:
  struct Text {
    std::vector<std::shared_ptr<const std::string>> runs;
    std::vector<std::string_view> parts;  // each run's text, then the closing bracket
  };

  std::shared_ptr<const Text> text_of(const blockchain::ChainView& v) {
    std::lock_guard lock(mutex_);
    if (latest_ && latest_tip_ == v.tip_hash && latest_->runs.size() == runs_in(v)) return latest_;
    auto text = std::make_shared<Text>();
    size_t at = 0;
    v.blocks.for_each_run(0, [&](std::span<const block::Block> run) {
      std::shared_ptr<const std::string> piece = runs_[run.back().hash].lock();
      if (!piece) {
        auto made = std::make_shared<std::string>();
        for (size_t i = 0; i < run.size(); ++i) {
          *made += at + i == 0 ? "\n  " : ",\n  ";
          block::write_pretty(*made, run[i], 1);
        }
        piece = made;
        runs_[run.back().hash] = piece;
      }
      at += run.size();
      text->parts.emplace_back(*piece);
      text->runs.push_back(std::move(piece));
    });
    text->parts.emplace_back("\n]");
    latest_ = text;
    latest_tip_ = v.tip_hash;
    // Runs of tips nobody holds any more are forgotten now and then.
    if (runs_.size() > 2 * text->runs.size() + 64)
      std::erase_if(runs_, [](const auto& kv) { return kv.second.expired(); });
    return text;
  }

 private:
  static size_t runs_in(const blockchain::ChainView& v) {
    return (v.blocks.size() + blockchain::BlockList::kChunk - 1) / blockchain::BlockList::kChunk;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<const std::string>> runs_;
  // The newest text asked for, so that its runs stay while no answer holds them.
  std::shared_ptr<const Text> latest_;
  std::string latest_tip_;
};

namespace {

// Parameters, not lambda captures: they live in the coroutine's own frame.
asio::awaitable<std::shared_ptr<const ChainPieces::Text>> make_chain_text(
    std::shared_ptr<ChainPieces> pieces, std::shared_ptr<const blockchain::ChainView> view) {
  co_return pieces->text_of(*view);
}

}  // namespace

void write_pretty_chain(std::string& out, const blockchain::BlockList& blocks) {
  // The form of block::write_pretty_list, over the runs of the list.
  out += '[';
  bool first = true;
  blocks.for_each_run(0, [&](std::span<const block::Block> run) {
    for (const block::Block& b : run) {
      out += first ? "\n  " : ",\n  ";
      first = false;
      block::write_pretty(out, b, 1);
    }
  });
  if (!blocks.empty()) out += '\n';
  out += ']';
}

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

// The chain's pieces are made on the text makers: the first answer makes every run's text.
asio::awaitable<Response> get_chain(ChainText chain, Request) {
  std::shared_ptr<const ChainPieces::Text> text = co_await asio::co_spawn(
      chain.published.text_makers->get_executor(),
      make_chain_text(chain.pieces, chain.published.current()), asio::use_awaitable);
  std::vector<std::string_view> parts = text->parts;
  co_return pieces_json_response(std::move(text), std::move(parts), "[");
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
  router.get("/chain", with(ChainText{published, std::make_shared<ChainPieces>()}, get_chain))
      .get("/state", with(published, get_state))
      .get("/peers", with(parts.peers, get_peers))
      .get("/clob/orderbook", with(published, get_clob_orderbook))
      .get("/clob/orders/{trader}", with(published, get_clob_orders_for_trader))
      .get("/clob/trades", with(published, get_clob_trades));
}

}  // namespace api
