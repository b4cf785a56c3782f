// Arbitrary request bodies: reading never crashes; a request that reads gives an envelope that
// reads back as JSON with the same id, and a refusal's message survives its envelope.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The server refuses other bodies before any handler sees them.
  if (!json::is_valid_utf8(body)) return 0;
  // The shared readers take any text.
  (void)api::rpc_hex_quantity(body);
  (void)api::rpc_hex_bytes(body);
  (void)api::rpc_slot_word(api::rpc_slot_key(body));
  auto req = api::read_json_rpc_request(body);
  if (!req) {
    const json::Object& e = parsed_object(api::rpc_err(json::Value(), req.error()));
    const json::Object* err = e.at("error").as_object();
    if (err == nullptr || *err->at("message").as_string() != req.error()) std::abort();
    return 0;
  }
  const json::Object& ok = parsed_object(api::rpc_ok(req->id, json::Value(req->params)));
  if (!(ok.at("id") == req->id) || !(ok.at("result") == json::Value(req->params))) std::abort();
  const json::Object& err = parsed_object(api::rpc_err(req->id, req->method));
  if (*err.at("error").as_object()->at("message").as_string() != req->method) std::abort();
  return 0;
}
