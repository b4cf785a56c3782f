// A node with its batcher and the signed-action endpoints over real HTTP, and the keys and
// bodies that tests sign and post to it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "action/action.h"
#include "api/client.h"
#include "api/endpoint_node.h"
#include "api/rest_signed.h"
#include "api/server.h"
#include "api/submit.h"
#include "batcher/batcher.h"
#include "crypto/crypto.h"
#include "main/node_context.h"
#include "state/signing.h"
#include "state/transition.h"
#include "state/transition/transition_support.h"

namespace signed_test {

namespace asio = boost::asio;

// The test build's treasury key, account keys and the skip for other builds are the state
// transition tests' own.
using transition_test::key;
using transition_test::Key;
using transition_test::kTestTreasuryPublic;
using transition_test::kTestTreasurySecret;
using transition_test::treasury;

// Signs the action's signing message with `k`; account fields and pubkey stay as given.
template <class T>
T signed_with(T a, const Key& k) {
  const auto message = state::signing_message(action::Action{a});
  auto sig = crypto::sign(k.secret, *message);
  if (!sig) throw std::runtime_error(sig.error());
  a.sig = *sig;
  return a;
}

// The text as a JSON string; test texts hold nothing that needs escaping.
inline std::string q(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

class SignedNode : public testing::Test {
 protected:
  void SetUp() override {
    node_.emplace([](api::Router& r, const api::Parts& p) {
      api::add_vexo_routes(r, p);
      api::add_clob_routes(r, p);
    });
    state_ = node_->state;
    port_ = node_->port;
  }
  void TearDown() override { node_.reset(); }

  std::string post(const std::string& path, const std::string& body) {
    return node_->post(path, body);
  }
  // The chain as it stands, read under its lock from outside the runtime.
  blockchain::Blockchain chain() { return node_->chain(); }

  // Posts a body that must commit, and checks that its block holds exactly `expected`
  // under the id the reply names.
  void expect_committed(const std::string& path, const std::string& body,
                        const action::Action& expected) {
    const size_t before = chain().blocks.size();
    const std::string reply = post(path, body);
    const auto c = chain();
    ASSERT_EQ(c.blocks.size(), before + 1) << path << " " << body << "\n" << reply;
    const action::ActionEnvelope& e = c.blocks.back().actions.at(0);
    EXPECT_EQ(reply, api::ok_json(e.id, before)) << path;
    EXPECT_EQ(e.action, expected) << path << " " << body;
  }

  // Posts a body that reaches the state transition and is refused there with `error`.
  void expect_applied_refusal(const std::string& path, const std::string& body,
                              const std::string& error) {
    const size_t before = chain().blocks.size();
    EXPECT_EQ(post(path, body), api::err_json(error)) << path << " " << body;
    EXPECT_EQ(chain().blocks.size(), before) << path;
  }

  // Mints `amount` VEXO to `to` with the treasury key, through the endpoint itself.
  void mint(const std::string& to, uint64_t amount) {
    const Key t = treasury();
    const auto a = signed_with(action::Erc20Mint{t.pub, to, amount, t.pub, ""}, t);
    const std::string body = "{\"minter\":" + q(a.minter) + ",\"to\":" + q(a.to) +
                             ",\"amount\":" + std::to_string(a.amount) +
                             ",\"pubkey\":" + q(a.pubkey) + ",\"sig\":" + q(a.sig) + "}";
    ASSERT_TRUE(post("/vxm/mint", body).starts_with(R"({"success":true)"));
  }

  std::optional<api_test::TestNode> node_;
  std::shared_ptr<startup::NodeContext> state_;
  uint16_t port_ = 0;
};

}  // namespace signed_test
