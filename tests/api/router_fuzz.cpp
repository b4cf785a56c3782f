// Arbitrary methods and paths through the node's route table: never a crash, and every
// decision is one of the table's own (a handler with UTF-8 parameters, a 405 naming methods,
// or a 400 for an undecodable parameter).
#include <cstdlib>
#include <string_view>

#include "api/routes.h"
#include "platform/json/json.h"

namespace {

boost::asio::awaitable<api::Response> nothing(api::Request) { co_return api::Response{}; }

const api::Router& router() {
  static const api::Router r = [] {
    api::Router t = api::build_router({});
    t.get("/t/{a}", nothing).post("/t/{a}/x/{b}", nothing).get("/t/{a}/y", nothing);
    return t;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace http = api::http;
  const auto method = static_cast<http::verb>(data[0] % (static_cast<int>(http::verb::unlink) + 1));
  const std::string_view path(reinterpret_cast<const char*>(data + 1), size - 1);
  if (api::percent_decode(path).size() > path.size()) std::abort();
  const auto d = router().route(method, path);
  switch (d.kind) {
    case api::Router::Decision::Kind::call:
      if (d.handler == nullptr) std::abort();
      for (const auto& [name, value] : d.params)
        if (name.empty() || value.empty() || !json::is_valid_utf8(value)) std::abort();
      break;
    case api::Router::Decision::Kind::not_allowed:
      if (d.allow.empty()) std::abort();
      break;
    case api::Router::Decision::Kind::bad_param:
      if (d.error.empty()) std::abort();
      break;
    case api::Router::Decision::Kind::not_found:
      std::abort();  // the node's table always has its fallback
  }
  return 0;
}
