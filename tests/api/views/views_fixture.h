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
#include "api/endpoint_node.h"
#include "api/light.h"
#include "api/rest_native.h"
#include "api/server.h"
#include "api/views.h"
#include "batcher/batcher.h"
#include "main/node_context.h"

namespace api_test {

class NodeTest : public testing::Test {
 protected:
  void SetUp() override {
    node_.emplace([](api::Router& r, const api::Parts& p) {
      api::add_view_routes(r, p);
      api::add_light_routes(r, p);
      api::add_native_routes(r, p);
    });
    state_ = node_->state;
    port_ = node_->port;
  }
  void TearDown() override { node_.reset(); }

  // A GET answer; its status and content type are checked by the caller.
  Reply get_reply(const std::string& target) {
    auto reply = node_->send(request(http::verb::get, target));
    if (!reply) {
      ADD_FAILURE() << "no reply to " << target;
      return {};
    }
    return *reply;
  }
  // The body of a GET that must answer 200 with application/json.
  std::string get(const std::string& target) { return node_->get(target); }

  // Makes one block through the batcher with a native transfer (which commits nothing to the
  // state root), so the tip carries the root of the state as it stands.
  void make_block() {
    const std::string reply = node_->post("/transfer", R"({"from":"x","to":"y","amount":1})");
    ASSERT_TRUE(reply.starts_with(R"({"success":true)")) << reply;
  }

  // Runs `fn` on the chain under its lock.
  void edit(const std::function<void(blockchain::Blockchain&)>& fn) { node_->edit(fn); }
  blockchain::Blockchain chain() { return node_->chain(); }

  std::optional<TestNode> node_;
  std::shared_ptr<startup::NodeContext> state_;
  uint16_t port_ = 0;
};

}  // namespace api_test
