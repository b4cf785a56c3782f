/*
 * Builds the node's shared state and serves texts made from the published chain view. view_text
 * returns a text the current view has already made. Otherwise it runs the maker on the text_makers
 * pool and awaits the result, so the connections' threads never do that work.
 */
#include "network/shared_state.h"

#include <boost/asio/co_spawn.hpp>

namespace network {

namespace {

// Parameters, not lambda captures: they live in the coroutine's own frame.
asio::awaitable<std::shared_ptr<const ViewText>> make_text(std::shared_ptr<const ChainView> view,
                                                           ViewTextKind kind,
                                                           ViewText (*make)(const ChainView&)) {
  co_return view->text(kind, make);
}

}  // namespace

asio::awaitable<std::shared_ptr<const ViewText>> SharedState::view_text(
    ViewTextKind kind, ViewText (*make)(const ChainView&)) {
  // The view is taken once, so the text belongs to the view of this call even if a newer one is
  // published meanwhile.
  std::shared_ptr<const ChainView> v = view();
  if (auto text = v->made(kind)) co_return text;
  // Readers that come while it is being made wait there too, each on its own coroutine.
  std::shared_ptr<const ViewText> text = co_await asio::co_spawn(
      text_makers.get_executor(), make_text(std::move(v), kind, make), asio::use_awaitable);
  co_return text;
}

Started make_shared_state(const asio::any_io_executor& ex, std::optional<std::string> treasury_key,
                          std::optional<std::string> data_dir,
                          std::optional<std::string> validator_address, uint64_t slot_duration_ms,
                          bool genesis_staking) {
  // The shared state keeps the action queue as action_tx, and the caller gets the same queue back
  // in Started.
  auto queue = std::make_shared<ActionQueue>(ex, ACTION_QUEUE_CAPACITY);
  auto shared = std::make_shared<SharedState>(
      ex, blockchain::Blockchain::load(std::move(data_dir), genesis_staking));
  shared->treasury_key = std::move(treasury_key);
  shared->validator_address = std::move(validator_address);
  shared->action_tx = queue;
  shared->slot_duration_ms = slot_duration_ms;
  return {std::move(shared), std::move(queue)};
}

}  // namespace network
