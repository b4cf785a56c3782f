// A node over loopback for the read-only endpoints: its batcher on a strand, a route table with
// the views, the light-client endpoints and the native action endpoints (to make blocks), and
// helpers that read or change the chain under its lock from outside the runtime.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/light.h"
#include "api/rest_native.h"
#include "api/server.h"
#include "api/views.h"
#include "batcher/batcher.h"
#include "network/shared_state.h"

namespace api_test {

class NodeTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = network::make_shared_state(io_.get_executor(), std::nullopt, std::nullopt,
                                              std::nullopt, 1000);
    state_ = started.shared;
    asio::co_spawn(asio::make_strand(io_), batcher::run_batcher(state_, started.action_rx, {}),
                   asio::detached);
    auto router = std::make_shared<api::Router>(state_);
    api::add_view_routes(*router);
    api::add_light_routes(*router);
    api::add_native_routes(*router);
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

  // A GET answer; its status and content type are checked by the caller.
  Reply get_reply(const std::string& target) {
    Client c(port_);
    auto reply = c.send(request(http::verb::get, target));
    if (!reply) {
      ADD_FAILURE() << "no reply to " << target;
      return {};
    }
    return *reply;
  }

  // The body of a GET that must answer 200 with application/json.
  std::string get(const std::string& target) {
    Reply r = get_reply(target);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.headers[http::field::content_type], "application/json") << target;
    return r.body;
  }

  // Makes one block through the batcher with a native transfer (which commits nothing to the
  // state root), so the tip carries the root of the state as it stands.
  void make_block() {
    Client c(port_);
    auto reply =
        c.send(request(http::verb::post, "/transfer", R"({"from":"x","to":"y","amount":1})"));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->body.starts_with(R"({"success":true)")) << reply->body;
  }

  // Runs `fn` on the chain under its lock.
  void edit(std::function<void(blockchain::Blockchain&)> fn) {
    asio::co_spawn(
        io_,
        [this, &fn]() -> asio::awaitable<void> {
          auto c = co_await state_->chain.lock();
          fn(*c);
        },
        asio::use_future)
        .get();
  }

  blockchain::Blockchain chain() {
    blockchain::Blockchain copy;
    edit([&](blockchain::Blockchain& c) { copy = c; });
    return copy;
  }

  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::shared_ptr<network::SharedState> state_;
  uint16_t port_ = 0;
};

}  // namespace api_test
