// A running node for endpoint tests: its batcher on a strand, a server on an ephemeral port
// with the routes a test asks for, two runtime threads, and ways to read or change the shared
// state under its locks from outside the runtime.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/faucet.h"
#include "api/parts.h"
#include "api/server.h"
#include "batcher/batcher.h"
#include "main/node_context.h"
#include "support/log_capture.h"

namespace api_test {

class TestNode {
 public:
  // `calls`, when given, is the call pool in place of the node's own; `validator` makes the node
  // a validator of that address.
  explicit TestNode(const std::function<void(api::Router&, const api::Parts&)>& add_routes,
                    std::optional<std::string> treasury_key = std::nullopt,
                    std::shared_ptr<async::WorkPool> calls = nullptr,
                    std::optional<std::string> validator = std::nullopt) {
    state =
        startup::make_node_context(io.get_executor(), std::nullopt, {std::move(validator), 1000},
                                   false, std::move(treasury_key));
    if (calls) state->calls = std::move(calls);
    parts = startup::api_parts(state);
    asio::co_spawn(
        asio::make_strand(io),
        batcher::run_batcher(startup::sync_parts(state).chain, state->producer, state->actions, {}),
        asio::detached);
    auto router = std::make_shared<api::Router>();
    add_routes(*router, parts);
    std::promise<std::expected<uint16_t, std::string>> bound;
    std::expected<uint16_t, std::string> listening;
    {
      fixture::LogCapture listening_line;
      api::start_server(router, 0, io.get_executor(), [&](auto p) { bound.set_value(p); });
      for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
      listening = bound.get_future().get();
    }
    if (listening)
      port = *listening;
    else
      ADD_FAILURE() << listening.error();
  }
  ~TestNode() {
    // Texts being made are finished first: one that ended after the runtime stopped would hand
    // its answer to a runtime being torn down.
    state->text_makers->join();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  // An answer to one request; nothing when the server closed instead.
  std::optional<Reply> send(http::request<http::string_body> req) const {
    Client c(port);
    return c.send(std::move(req));
  }

  // The body of an answer that must come with 200 and application/json.
  std::string post(const std::string& path, const std::string& body,
                   const char* content_type = nullptr) const {
    auto req = request(http::verb::post, path, body);
    if (content_type) req.set(http::field::content_type, content_type);
    return json_body(send(std::move(req)), path);
  }
  std::string get(const std::string& target) const {
    return json_body(send(request(http::verb::get, target)), target);
  }

  // Each case's body posted to its path answers an error reply that starts with its `error`,
  // and none of them makes a block.
  template <class Case>
  void expect_refused(const std::vector<Case>& cases) {
    const size_t before = chain().blocks.size();
    for (const Case& c : cases) {
      const std::string reply = post(c.path, c.body);
      EXPECT_TRUE(reply.starts_with(R"({"success":false,"error":")" + c.error))
          << c.path << " " << c.body << "\n"
          << reply;
    }
    EXPECT_EQ(chain().blocks.size(), before) << "a refused body queues nothing";
  }

  // Runs `fn` on a locked value of the shared state and gives its result.
  template <class Lockable, class Fn>
  auto with_locked(Lockable& locked, Fn fn) {
    using T = std::remove_reference_t<decltype(*std::declval<typename Lockable::Access&>())>;
    using R = decltype(fn(std::declval<T&>()));
    return asio::co_spawn(
               io,
               [&locked, &fn]() -> asio::awaitable<R> {
                 auto access = co_await locked.lock();
                 if constexpr (std::is_void_v<R>)
                   fn(*access);
                 else
                   co_return fn(*access);
               },
               asio::use_future)
        .get();
  }
  // A change made by hand may touch the state alone, so it is published whatever the tip.
  void edit(const std::function<void(blockchain::Blockchain&)>& fn) {
    with_locked(state->chain, [&](blockchain::Blockchain& c) {
      fn(c);
      state->chain.republish(c);
    });
  }
  blockchain::Blockchain chain() {
    return with_locked(state->chain, [](blockchain::Blockchain& c) { return c; });
  }

  asio::io_context io;
  std::shared_ptr<startup::NodeContext> state;
  api::Parts parts;  // what the routes were bound to
  uint16_t port = 0;

 private:
  static std::string json_body(const std::optional<Reply>& reply, const std::string& target) {
    if (!reply) {
      ADD_FAILURE() << "no reply to " << target;
      return "no reply";
    }
    EXPECT_EQ(reply->status, 200u) << target;
    EXPECT_EQ(reply->headers[http::field::content_type], "application/json") << target;
    return reply->body;
  }

  std::vector<std::thread> threads_;
};

}  // namespace api_test
