// A running node with only the JSON-RPC route, and the envelope texts the tests expect.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/endpoint_node.h"
#include "api/rpc.h"

namespace rpc_test {

namespace asio = boost::asio;
using api_test::Client;
using api_test::request;
using verb = boost::beast::http::verb;

class RpcTest : public testing::Test {
 protected:
  // The envelope text; every answer with a body is 200 with application/json.
  std::string call(const std::string& body) { return node_.post("/", body); }

  std::string method(const std::string& name, const std::string& params = "[]") {
    return call(R"({"id":1,"method":")" + name + R"(","params":)" + params + "}");
  }

  // Runs `fn` on the chain under its lock, from outside the runtime.
  void edit(const std::function<void(blockchain::Blockchain&)>& fn) { node_.edit(fn); }

  // The hash by which the JSON-RPC answers name block n of the chain.
  std::string block_hash(uint64_t n) {
    std::string hash;
    edit([&](blockchain::Blockchain& c) { hash = "0x" + c.blocks.at(n).hash; });
    return hash;
  }

  // `calls`, when given, is the call pool in place of the node's own.
  explicit RpcTest(std::shared_ptr<async::WorkPool> calls = nullptr)
      : node_([](api::Router& r, const api::Parts& p) { api::add_rpc_routes(r, p); }, std::nullopt,
              std::move(calls)) {}

  api_test::TestNode node_;
  const uint16_t port_ = node_.port;
};

inline std::string ok(const std::string& result, const std::string& id = "1") {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}
inline std::string err(const std::string& message, const std::string& id = "1",
                       int64_t code = api::RPC_ERROR_CODE) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
         R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}
// The refusal of a parameter: its message names the parameter.
inline std::string bad_param(const std::string& message, const std::string& id = "1") {
  return err(message, id, api::RPC_INVALID_PARAMS);
}

// The error envelope of a reverted call, whose error carries the revert bytes as `data`.
inline std::string reverted(const std::string& message, const std::string& data,
                            const std::string& id = "1") {
  return R"({"error":{"code":3,"data":)" + data + R"(,"message":")" + message + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

// The `result` of an answer; a test failure for an answer without one.
inline json::Value result_of(const std::string& reply) {
  auto v = json::parse(reply, json::Source::text);
  if (!v || v->as_object() == nullptr || !v->as_object()->contains("result")) {
    ADD_FAILURE() << "no result: " << reply;
    return {};
  }
  return v->as_object()->at("result");
}

}  // namespace rpc_test
