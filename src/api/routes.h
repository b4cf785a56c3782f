// The node's route table and the two answers that belong to no endpoint: the root redirect
// and the fallback for paths outside the table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "api/router.h"

namespace api {

// The route table in registration order, the fallback for every other path, and the shared
// state that every handler receives. Endpoint modules add their lines to this one table.
Router build_router(std::shared_ptr<network::SharedState> state);

// GET "/": 302 to the wallet page.
boost::asio::awaitable<Response> get_root(std::shared_ptr<network::SharedState>, Request);

// Any method on a path outside the table: 200 with a JSON hint of the main routes.
boost::asio::awaitable<Response> fallback_handler(std::shared_ptr<network::SharedState>, Request);

// The fallback's fixed body, sent byte for byte.
extern const std::string_view kFallbackBody;

}  // namespace api
