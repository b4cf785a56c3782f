#include "api/parts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace api {

namespace asio = boost::asio;

namespace {

// Parameters, not lambda captures: they live in the coroutine's own frame.
asio::awaitable<std::shared_ptr<const blockchain::ViewText>> make_text(
    std::shared_ptr<const blockchain::ChainView> view, blockchain::ViewTextKind kind,
    blockchain::ViewText (*make)(const blockchain::ChainView&)) {
  co_return view->text(kind, make);
}

}  // namespace

asio::awaitable<std::shared_ptr<const blockchain::ViewText>> view_text(
    Published published, blockchain::ViewTextKind kind,
    blockchain::ViewText (*make)(const blockchain::ChainView&)) {
  std::shared_ptr<const blockchain::ChainView> v = published.current();
  if (auto text = v->made(kind)) co_return text;
  // Readers that come while it is being made wait there too, each on its own coroutine.
  std::shared_ptr<const blockchain::ViewText> text =
      co_await asio::co_spawn(published.text_makers->get_executor(),
                              make_text(std::move(v), kind, make), asio::use_awaitable);
  co_return text;
}

}  // namespace api
