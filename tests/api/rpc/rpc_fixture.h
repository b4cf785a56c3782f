// A node with its batcher and only the JSON-RPC route, served over loopback, and the envelope
// texts the tests expect.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <thread>

#include "api/client.h"
#include "api/rpc.h"
#include "api/server.h"
#include "batcher/batcher.h"
#include "network/shared_state.h"

namespace rpc_test {

namespace asio = boost::asio;
using api_test::Client;
using api_test::request;
using verb = boost::beast::http::verb;

class RpcTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = network::make_shared_state(io_.get_executor(), std::nullopt, std::nullopt,
                                              std::nullopt, 1000);
    state_ = started.shared;
    asio::co_spawn(asio::make_strand(io_), batcher::run_batcher(state_, started.action_rx, {}),
                   asio::detached);
    auto router = std::make_shared<api::Router>(state_);
    api::add_rpc_routes(*router);
    std::promise<std::expected<uint16_t, std::string>> bound;
    testing::internal::CaptureStdout();
    api::start_server(router, 0, io_.get_executor(), [&](auto p) { bound.set_value(p); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto port = bound.get_future().get();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // The envelope text; every answer is 200 with application/json.
  std::string call(const std::string& body) {
    Client c(port_);
    auto reply = c.send(request(verb::post, "/", body));
    if (!reply) return "no reply";
    EXPECT_EQ(reply->status, 200u) << body;
    EXPECT_EQ(reply->headers[boost::beast::http::field::content_type], "application/json");
    return reply->body;
  }

  std::string method(const std::string& name, const std::string& params = "[]") {
    return call(R"({"id":1,"method":")" + name + R"(","params":)" + params + "}");
  }

  // Runs `edit` on the chain under its lock, from outside the runtime.
  void edit(std::function<void(blockchain::Blockchain&)> edit) {
    asio::co_spawn(
        io_,
        [this, edit]() -> asio::awaitable<void> {
          auto c = co_await state_->chain.lock();
          edit(*c);
        },
        asio::use_future)
        .get();
  }

  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::shared_ptr<network::SharedState> state_;
  uint16_t port_ = 0;
};

inline std::string ok(const std::string& result, const std::string& id = "1") {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}
inline std::string err(const std::string& message, const std::string& id = "1") {
  return R"({"error":{"code":-32000,"message":")" + message + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

}  // namespace rpc_test
