// Arbitrary request bodies: reading never crashes; a request that reads gives an envelope that
// reads back as JSON with the same id, and a refusal's message and code survive its envelope.
#include <cstdlib>
#include <string_view>

#include "api/rpc.h"

namespace {

const json::Object& parsed_object(const std::string& text) {
  static json::Value keep;
  auto v = json::parse(text, json::Source::text);
  if (!v || v->as_object() == nullptr) std::abort();
  keep = std::move(*v);
  return *keep.as_object();
}

void check_error(const std::string& envelope, const api::RpcError& e) {
  const json::Object* err = parsed_object(envelope).at("error").as_object();
  if (err == nullptr || *err->at("message").as_string() != e.message ||
      !(err->at("code") == json::Value(e.code)))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The server refuses other bodies before any handler sees them.
  if (!json::is_valid_utf8(body)) return 0;
  (void)api::rpc_slot_word(body);
  auto doc = json::parse(body, json::Source::text);
  if (!doc) return 0;
  auto req = api::read_json_rpc_request(*doc);
  if (!req) {
    check_error(api::rpc_envelope(req.error().id, std::unexpected(req.error().error)),
                req.error().error);
    return 0;
  }
  const json::Value id = req->id.value_or(json::Value());
  const json::Object& ok = parsed_object(api::rpc_ok(id, json::Value(req->params)));
  if (!(ok.at("id") == id) || !(ok.at("result") == json::Value(req->params))) std::abort();
  check_error(api::rpc_envelope(id, std::unexpected(api::rpc_error(req->method))),
              api::rpc_error(req->method));
  return 0;
}
