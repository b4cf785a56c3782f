#include "api/parts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace api {

namespace asio = boost::asio;

namespace {

// Parameters, not lambda captures: they live in the coroutine's own frame.
asio::awaitable<std::shared_ptr<const network::ViewText>> make_text(
    std::shared_ptr<const network::ChainView> view, network::ViewTextKind kind,
    network::ViewText (*make)(const network::ChainView&)) {
  co_return view->text(kind, make);
}

}  // namespace

asio::awaitable<std::shared_ptr<const network::ViewText>> view_text(
    Published published, network::ViewTextKind kind,
    network::ViewText (*make)(const network::ChainView&)) {
  std::shared_ptr<const network::ChainView> v = published.current();
  if (auto text = v->made(kind)) co_return text;
  // Readers that come while it is being made wait there too, each on its own coroutine.
  std::shared_ptr<const network::ViewText> text =
      co_await asio::co_spawn(published.text_makers->get_executor(),
                              make_text(std::move(v), kind, make), asio::use_awaitable);
  co_return text;
}

Parts node_parts(const std::shared_ptr<network::SharedState>& state,
                 std::shared_ptr<batcher::ActionQueue> actions, std::shared_ptr<Faucet> faucet) {
  Parts parts;
  parts.actions = std::move(actions);
  parts.faucet = std::move(faucet);
  if (!state) return parts;
  parts.published = {std::shared_ptr<const network::ViewPublisher>(state, &state->views),
                     std::shared_ptr<asio::thread_pool>(state, &state->text_makers)};
  parts.peers = std::shared_ptr<async::Locked<network::PeerMap>>(state, &state->peers.map);
  parts.calls = state->calls;
  return parts;
}

}  // namespace api
