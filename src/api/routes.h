// The node's route table and the two answers that belong to no endpoint: the root redirect
// and the fallback for paths outside the table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "api/parts.h"
#include "api/router.h"

namespace api {

// The route table in registration order and the fallback for every other path, each route
// bound to the parts of `parts` it uses. Endpoint modules add their lines to this one table.
Router build_router(const Parts& parts);

// GET "/": 302 to the wallet page.
boost::asio::awaitable<Response> get_root(Request);

// Any method on a path outside the table: 200 with a JSON hint of the main routes.
boost::asio::awaitable<Response> fallback_handler(Request);

// The fallback's fixed body, sent byte for byte.
extern const std::string_view kFallbackBody;

}  // namespace api
