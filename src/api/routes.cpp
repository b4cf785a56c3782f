#include "api/routes.h"

#include <string>

#include "api/assets.h"
#include "api/faucet.h"
#include "api/light.h"
#include "api/rest_native.h"
#include "api/rest_signed.h"
#include "api/rpc.h"
#include "api/views.h"

namespace api {

const std::string_view kFallbackBody =
    R"~({"error":"unknown route -- see GET /wallet, GET /chain, GET /state, GET /peers, )~"
    R"~(POST /transfer, POST /amm/*, POST /perps/*, POST /vxm/*, POST /clob/place-order, )~"
    R"~(POST /clob/cancel-order, GET /clob/orderbook, GET /clob/orders/{trader}, )~"
    R"~(GET /clob/trades (every POST finalizes immediately, no separate mine step)"})~";

boost::asio::awaitable<Response> get_root(Request) {
  co_return Response{http::status::found, {{"Location", "/wallet"}}, {}};
}

boost::asio::awaitable<Response> fallback_handler(Request) {
  co_return json_response(std::string(kFallbackBody));
}

Router build_router(const Parts& parts) {
  Router r;
  // Registration order is the table's order; no two patterns may match one path. The views,
  // the light-client endpoints, the action endpoints, the JSON-RPC endpoint on POST "/" and
  // the served pages and downloads join here as their modules arrive.
  r.get("/", get_root);
  add_rpc_routes(r, parts);
  add_native_routes(r, parts);
  add_vexo_routes(r, parts);
  add_clob_routes(r, parts);
  add_faucet_routes(r, parts);
  add_view_routes(r, parts);
  add_light_routes(r, parts);
  add_asset_routes(r);
  r.fallback(fallback_handler);
  return r;
}

}  // namespace api
