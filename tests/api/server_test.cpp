#include "api/server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "api/faucet.h"
#include "api/routes.h"
#include "client.h"
#include "main/node_context.h"
#include "support/log_capture.h"
#include "support/node_process.h"

namespace {

using namespace api_test;
using api::Request;
using api::Response;
using tcp = asio::ip::tcp;

asio::awaitable<Response> echo_size(Request req) {
  co_return api::json_response(std::to_string(req.body.size()));
}

asio::awaitable<Response> show_item(Request req) {
  co_return Response{http::status::ok,
                     {{"Content-Type", "text/plain"}, {"X-Query", req.query}},
                     "item=" + std::string(req.param("id"))};
}

// Whether the last /test/wait-for-close saw its client go, set once it ends.
std::promise<bool>* g_saw_close = nullptr;

// Waits, up to a generous deadline, until the server says the client has gone.
asio::awaitable<Response> wait_for_close(Request req) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!req.client_gone->load() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (g_saw_close) g_saw_close->set_value(req.client_gone->load());
  co_return api::json_response("{}");
}

// A big answer made of shared pieces, as the chain view's is.
asio::awaitable<Response> big(Request) {
  static const auto piece = std::make_shared<const std::string>(1024 * 1024, 'b');
  co_return api::pieces_json_response(piece, std::vector<std::string_view>(32, *piece), "[");
}

// The same answer made piece by piece as it is written; `made_pieces` counts the makings.
std::atomic<size_t> made_pieces = 0;
asio::awaitable<api::Piece> made_piece(size_t i) {
  static const auto piece = std::make_shared<const std::string>(1024 * 1024, 'b');
  ++made_pieces;
  if (i == 0) co_return api::Piece{"[", nullptr};
  co_return api::Piece{*piece, piece};
}
asio::awaitable<Response> made(Request) {
  Response r = api::json_response({});
  r.made = api::MadeBody{32u * 1024 * 1024 + 1, 33, made_piece};
  co_return r;
}
// A made body whose pieces fall short of the length it told.
asio::awaitable<Response> made_short(Request) {
  Response r = api::json_response({});
  r.made = api::MadeBody{32u * 1024 * 1024 + 2, 33, made_piece};
  co_return r;
}

asio::awaitable<Response> fail(Request) {
  throw std::runtime_error("handler failed");
  co_return Response{};
}

// A node's router with a few test routes added after the table, served on an ephemeral port
// by a runtime of two threads.
class ServerTest : public testing::Test {
 protected:
  void SetUp() override { start({}); }

  // With `own_loops`, connections run on event loops of their own, as in the node.
  void start(api::ServerLimits limits, bool own_loops = false) {
    state_ = startup::make_node_context(io_.get_executor(), std::nullopt, {std::nullopt, 1000});
    const api::Parts parts = startup::api_parts(state_);
    auto router = std::make_shared<api::Router>(api::build_router(parts));
    router->post("/test/echo", echo_size)
        .get("/test/items/{id}", show_item)
        .post("/test/items/{id}", echo_size)
        .get("/test/throws", fail)
        .get("/test/big", big)
        .get("/test/made", made)
        .get("/test/made-short", made_short)
        .post("/test/wait-for-close", wait_for_close, api::ClientGone::watched);
    std::promise<std::expected<uint16_t, std::string>> bound;
    fixture::LogCapture capture;
    if (own_loops) loops_ = std::make_unique<api::ConnectionLoops>(2);
    bodies_ = std::make_shared<api::BodyBudget>(limits.body_bytes, limits.client_body_bytes);
    api::start_server(
        router, 0, io_.get_executor(), [&](auto port) { bound.set_value(port); }, limits,
        loops_ ? loops_->executors() : std::vector<asio::any_io_executor>{}, bodies_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto port = bound.get_future().get();
    listening_line_ = capture.out();
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }

  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
    loops_.reset();
  }

  asio::io_context io_;
  std::unique_ptr<api::ConnectionLoops> loops_;
  std::vector<std::thread> threads_;
  std::shared_ptr<startup::NodeContext> state_;
  std::shared_ptr<api::BodyBudget> bodies_;
  uint16_t port_ = 0;
  std::string listening_line_;
};

TEST_F(ServerTest, PrintsItsListeningLineWithThePort) {
  EXPECT_EQ(listening_line_, "[api] RPC listening on 0.0.0.0:" + std::to_string(port_) + "\n");
}

TEST_F(ServerTest, AnswersEachStatusOfTheFrame) {
  const std::string fallback(api::kFallbackBody);
  ASSERT_EQ(fallback.size(), 310u);
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;  // expected exactly
    std::optional<std::string> body;                           // nullopt: not checked
  };
  const std::vector<Case> cases = {
      {http::verb::get, "/", 302, {{"Location", "/wallet"}}, ""},
      {http::verb::put, "/", 405, {}, ""},
      {http::verb::get, "/test/echo", 405, {{"Allow", "POST"}}, ""},
      {http::verb::delete_, "/test/items/a", 405, {{"Allow", "GET, HEAD, POST"}}, ""},
      {http::verb::get, "/nowhere", 200, {{"Content-Type", "application/json"}}, fallback},
      {http::verb::delete_, "/nowhere", 200, {{"Content-Type", "application/json"}}, fallback},
      {http::verb::post, "/test/echo/", 200, {}, fallback},  // no trailing-slash folding
      {http::verb::post, "/Test/echo", 200, {}, fallback},   // nor case folding
      {http::verb::get, "/test/items/", 200, {}, fallback},  // a parameter is never empty
      {http::verb::get, "/test/items/a/b", 200, {}, fallback},
      {http::verb::get, "/test/items/a%20b", 200, {}, "item=a b"},
      {http::verb::get, "/test/items/%E2%82%AC%zz%", 200, {}, "item=\xE2\x82\xAC%zz%"},
      {http::verb::get, "http://127.0.0.1/test/items/x", 200, {}, "item=x"},
      {http::verb::get, "/test/items/x?a=1&b", 200, {{"X-Query", "a=1&b"}}, "item=x"},
      {http::verb::get, "/test/items/%FF", 400, {}, std::nullopt},
      {http::verb::get, "/test/items/%C0%AF", 400, {}, std::nullopt},
  };
  Client client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    auto reply = client.send(request(c.method, c.target));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(reply->headers[name], value);
    if (c.body) {
      EXPECT_EQ(reply->body, *c.body);
    }
  }
}

TEST_F(ServerTest, RootAllowsGetAndHeadForOtherMethods) {
  Client client(port_);
  auto reply = client.send(request(http::verb::put, "/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 405u);
  const std::string allow(reply->headers["Allow"]);
  EXPECT_NE(allow.find("GET"), std::string::npos);
  EXPECT_NE(allow.find("HEAD"), std::string::npos);
  EXPECT_EQ(reply->headers.count("Content-Type"), 0u);
}

// HEAD gets GET's status and headers, Content-Length included, and no body: the next request
// on the connection is read from where the head ended.
TEST_F(ServerTest, HeadAnswersLikeGetWithoutABody) {
  struct Case {
    std::string target;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"/test/items/abc", 200}, {"/", 302}, {"/nowhere", 200}, {"/test/echo", 405}};
  Client client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = client.send(request(http::verb::get, c.target));
    auto head = client.send(request(http::verb::head, c.target));
    ASSERT_TRUE(got && head);
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->body, "");
    if (c.status != 405) {
      EXPECT_EQ(head->headers["Content-Length"], std::to_string(got->body.size()));
      EXPECT_EQ(head->headers["Content-Type"], got->headers["Content-Type"]);
      EXPECT_EQ(head->headers["Location"], got->headers["Location"]);
    }
  }
  auto after = client.send(request(http::verb::get, "/test/items/next"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "item=next");
}

// A made body is told by its length and made only for GET, all of it; one whose pieces fall
// short of its length is cut off rather than left waiting for bytes that never come.
TEST_F(ServerTest, MadeBodiesAreMadeForGetOnlyAndCutOffWhenShort) {
  Client client(port_);
  made_pieces = 0;
  auto head = client.send(request(http::verb::head, "/test/made"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers["Content-Length"], std::to_string(32u * 1024 * 1024 + 1));
  EXPECT_EQ(made_pieces, 0u) << "HEAD makes no piece";
  auto got = client.send(request(http::verb::get, "/test/made"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body.size(), 32u * 1024 * 1024 + 1);
  EXPECT_EQ(got->body.substr(0, 2), "[b");
  EXPECT_EQ(made_pieces, 33u);
  EXPECT_TRUE(got->keep_alive);
  auto after = client.send(request(http::verb::get, "/test/items/next"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "item=next");

  Client shorted(port_);
  EXPECT_FALSE(shorted.send(request(http::verb::get, "/test/made-short")));
}

TEST_F(ServerTest, BodyLimitIsInclusiveForLengthAndChunkedBodies) {
  struct Case {
    size_t size;
    bool chunked;
    unsigned status;
  };
  const std::vector<Case> cases = {{api::kBodyLimit, false, 200},
                                   {api::kBodyLimit + 1, false, 413},
                                   {api::kBodyLimit, true, 200},
                                   {api::kBodyLimit + 1, true, 413},
                                   {0, false, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    Client client(port_);
    auto req = request(http::verb::post, "/test/echo", std::string(c.size, 'a'));
    req.chunked(c.chunked);
    auto reply = client.send(std::move(req));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->body, std::to_string(c.size)) << "the handler saw the whole body";
    } else {
      EXPECT_EQ(reply->headers["Content-Type"], "text/plain; charset=utf-8");
      EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

// Only handlers that read the body have it checked; others never see it.
TEST_F(ServerTest, BodiesOfOtherRoutesAreReadPastUnchecked) {
  Client client(port_);
  auto reply = client.send(request(http::verb::get, "/test/items/a", std::string(3'000'000, 'x')));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  auto bad = client.send(request(http::verb::get, "/nowhere", "\xff"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 200u);
  EXPECT_EQ(bad->body, api::kFallbackBody);
}

TEST_F(ServerTest, TextBodiesMustBeValidUtf8) {
  struct Case {
    std::string body;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"plain", true},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9D\x84\x9E", true},
      {"\xFF", false},
      {"\xC0\xAF", false},             // overlong '/'
      {"\xED\xA0\x80", false},         // a surrogate
      {"abc\xE2\x82", false},          // cut short
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is valid UTF-8
  };
  Client client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    auto reply = client.send(request(http::verb::post, "/test/echo", c.body));
    ASSERT_TRUE(reply);
    if (c.valid) {
      EXPECT_EQ(reply->status, 200u);
      EXPECT_EQ(reply->body, std::to_string(c.body.size()));
    } else {
      EXPECT_EQ(reply->status, 400u);
      EXPECT_EQ(reply->headers["Content-Type"], "text/plain; charset=utf-8");
      EXPECT_TRUE(reply->body.starts_with("Request body didn't contain valid UTF-8"));
    }
  }
}

// Where the connections run: on strands of the shared runtime, or on loops of their own.
std::string placement_name(const testing::TestParamInfo<bool>& info) {
  return info.param ? "OwnLoops" : "RuntimeStrands";
}

class PlacedServerTest : public ServerTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { start({}, GetParam()); }
};

TEST_P(PlacedServerTest, KeepsTheConnectionForTheNextRequest) {
  Client client(port_);
  auto first = client.send(request(http::verb::get, "/"));
  auto second = client.send(request(http::verb::post, "/test/echo", "four"));
  auto third = client.send(request(http::verb::get, "/test/items/3"));
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->status, 302u);
  EXPECT_EQ(second->body, "4");
  EXPECT_EQ(third->body, "item=3");
  EXPECT_TRUE(third->keep_alive);
}

// Requests written back to back are answered in order.
TEST_P(PlacedServerTest, AnswersPipelinedRequestsInOrder) {
  Client client(port_);
  client.write_raw(
      "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /test/items/z HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = client.read();
  auto second = client.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "3");
  EXPECT_EQ(second->body, "item=z");
}

TEST_F(ServerTest, ClosesWhenTheClientAsksOrSpeaksHttp10) {
  struct Case {
    unsigned version;
    std::string connection;
    bool kept;
  };
  const std::vector<Case> cases = {
      {11, "close", false}, {10, "", false}, {10, "keep-alive", true}, {11, "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.connection);
    Client client(port_);
    auto req = request(http::verb::get, "/test/items/a");
    req.version(c.version);
    if (!c.connection.empty()) req.set(http::field::connection, c.connection);
    auto reply = client.send(std::move(req));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "item=a");
    if (c.kept) {
      auto again = client.send(request(http::verb::get, "/test/items/b"));
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "item=b");
    } else {
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

TEST_F(ServerTest, SendsContinueBeforeReadingAnExpectedBody) {
  Client client(port_);
  client.write_raw(
      "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.read_raw(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.write_raw("hello");
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "5");
}

// While a handler runs, the server sees its client close and tells the handler; a pipelined
// next request is not a close, and is answered after.
TEST_P(PlacedServerTest, AHandlerIsToldWhenItsClientHasGone) {
  std::promise<bool> saw;
  g_saw_close = &saw;
  {
    Client leaving(port_);
    leaving.write_raw("POST /test/wait-for-close HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  }
  EXPECT_TRUE(saw.get_future().get());
  g_saw_close = nullptr;
}

TEST_P(PlacedServerTest, FailingHandlerClosesOnlyItsConnection) {
  Client bystander(port_);
  ASSERT_TRUE(bystander.send(request(http::verb::get, "/")));
  Client client(port_);
  EXPECT_FALSE(client.send(request(http::verb::get, "/test/throws")));
  auto reply = bystander.send(request(http::verb::get, "/test/items/still"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "item=still");
}

INSTANTIATE_TEST_SUITE_P(Placements, PlacedServerTest, testing::Bool(), placement_name);

TEST_F(ServerTest, RefusesMalformedAndOversizedHeadersThenCloses) {
  struct Case {
    std::string bytes;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 20));
    Client client(port_);
    client.write_raw(c.bytes);
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(client.closed_by_server());
  }
}

class ShortIdleServerTest : public ServerTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    api::ServerLimits limits;
    limits.idle = std::chrono::seconds(1);
    start(limits, GetParam());
  }
};

// A client that connects and says nothing, or says nothing more after an answer, is let go.
TEST_P(ShortIdleServerTest, SilentClientsAreDisconnected) {
  Client silent(port_);
  EXPECT_TRUE(silent.closed_by_server());
  Client idle(port_);
  ASSERT_TRUE(idle.send(request(http::verb::get, "/")));
  EXPECT_TRUE(idle.closed_by_server());
}

// The idle limit counts from the last answer: a client that keeps asking, for longer than the
// limit in all, keeps its connection.
TEST_P(ShortIdleServerTest, ABusyClientOutlastsTheIdleLimit) {
  Client busy(port_);
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto reply = busy.send(request(http::verb::get, "/test/items/" + std::to_string(i)));
    ASSERT_TRUE(reply) << "request " << i;
    EXPECT_EQ(reply->body, "item=" + std::to_string(i));
  }
  EXPECT_TRUE(busy.closed_by_server());
}

INSTANTIATE_TEST_SUITE_P(Placements, ShortIdleServerTest, testing::Bool(), placement_name);

TEST(StartApi, ReportsAPortInUseAndLeavesTheRuntimeRunning) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::any(), 0));
  const uint16_t port = taken.local_endpoint().port();
  auto state = startup::make_node_context(io.get_executor(), std::nullopt, {std::nullopt, 1000});
  const api::Parts parts = startup::api_parts(state);
  std::optional<std::expected<uint16_t, std::string>> bound;
  testing::internal::CaptureStderr();
  api::start_api(port, parts, io.get_executor(), [&](auto r) { bound = r; });
  bool other_task_ran = false;
  asio::post(io, [&] { other_task_ran = true; });
  io.run();  // ends: the failed server leaves nothing behind
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bound.has_value());
  EXPECT_FALSE(bound->has_value());
  EXPECT_TRUE(err.starts_with("failed to bind RPC port")) << err;
  EXPECT_TRUE(other_task_ran);
}

}  // namespace

namespace {

// Only chunked is a transfer coding the server undoes; any other is refused before the body
// is read, with 400 and a close, instead of being read as a wrong body.
TEST_F(ServerTest, TransferCodingsOtherThanChunkedAreRefused) {
  struct Case {
    std::string codings;  // the Transfer-Encoding lines
    unsigned status;
  };
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  const std::vector<Case> cases = {
      {"Transfer-Encoding: chunked\r\n", 200},
      {"Transfer-Encoding: Chunked \r\n", 200},
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codings);
    Client client(port_);
    client.write_raw("POST /test/echo HTTP/1.1\r\nHost: x\r\n" + c.codings + "\r\n" + chunked_body);
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->body, "5");
    } else {
      EXPECT_FALSE(reply->keep_alive);
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

class LimitedServerTest : public ServerTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    api::ServerLimits limits;
    limits.connections = 4;
    limits.body = std::chrono::seconds(1);
    limits.body_bytes = 1000;
    limits.client_body_bytes = 600;
    start(limits, GetParam());
  }

  // A client whose connection the server has accepted and answered once.
  std::unique_ptr<Client> answered_client() {
    auto c = std::make_unique<Client>(port_);
    auto reply = c->send(request(http::verb::get, "/peers"));
    if (!reply) return nullptr;
    EXPECT_EQ(reply->status, 200u);
    return c;
  }
};

// At the cap a new connection is closed at once; the open ones keep being answered, and a
// connection that ends makes room for another.
TEST_P(LimitedServerTest, ConnectionsPastTheCapAreClosedWhileTheOpenOnesAreAnswered) {
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(answered_client());
    ASSERT_TRUE(open.back());
  }
  for (int i = 0; i < 3; ++i) {
    Client extra(port_);
    EXPECT_TRUE(extra.closed_by_server());
  }
  for (auto& c : open) {
    auto reply = c->send(request(http::verb::get, "/peers"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "0");
  }
  open.pop_back();
  // The server sees the close when it reads it; until then a newcomer is still turned away.
  std::unique_ptr<Client> next;
  for (int i = 0; !next && i < 10000; ++i) next = answered_client();
  EXPECT_TRUE(next);
}

// A body that stops arriving ends its connection, and the server goes on answering.
TEST_P(LimitedServerTest, ABodyThatStopsArrivingIsCutOff) {
  Client stalled(port_);
  stalled.write_raw("POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  EXPECT_TRUE(stalled.closed_by_server());
  Client chunked(port_);
  chunked.write_raw(
      "POST /test/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  EXPECT_TRUE(chunked.closed_by_server());
  EXPECT_TRUE(answered_client());
}

// Bodies take from one budget as their bytes arrive: a declared length holds nothing, a body
// whose bytes would pass the budget is refused with 503 while the others go on, and the budget
// is whole again once they are answered.
TEST_P(LimitedServerTest, BodiesHoldTheBytesThatArrivedNotTheDeclaredLength) {
  Client promiser(port_);
  promiser.write_raw("POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n" +
                     std::string(100, 'p'));
  ASSERT_TRUE(node_process::eventually([&] { return bodies_->held() == 100; })) << bodies_->held();
  {
    Client fits(port_);
    fits.write_raw(
        "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 400\r\n"
        "Connection: close\r\n\r\n" +
        std::string(400, 'a'));
    auto answered = fits.read();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, "400");
    EXPECT_TRUE(fits.closed_by_server());
  }
  Client holder(port_);
  holder.write_raw("POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n" +
                   std::string(450, 'h'));
  ASSERT_TRUE(node_process::eventually([&] { return bodies_->held() == 550; }));
  for (const std::string& coding : {std::string("Content-Length: 500\r\n\r\n"),
                                    std::string("Transfer-Encoding: chunked\r\n\r\n1f4\r\n")}) {
    Client over(port_);
    over.write_raw("POST /test/echo HTTP/1.1\r\nHost: x\r\n" + coding + std::string(500, 'o'));
    auto refused = over.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503u);
    EXPECT_TRUE(over.closed_by_server());
  }
  holder.write_raw(std::string(50, 'h'));
  auto held = holder.read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "500");
  EXPECT_TRUE(node_process::eventually([&] { return bodies_->held() == 100; }));
}

// One remote address holds at most its share of the budget; another is still served.
TEST_P(LimitedServerTest, OneClientHoldsNoMoreThanItsShare) {
  const uint32_t other = asio::ip::make_address_v4("127.0.0.2").to_uint();
  asio::io_context io;  // outlives the sockets made on it
  std::vector<std::unique_ptr<tcp::socket>> partial;
  auto from_other = [&](std::string_view bytes) {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind({asio::ip::make_address_v4("127.0.0.2"), 0});
    s->connect({asio::ip::address_v4::loopback(), port_});
    asio::write(*s, asio::buffer(bytes));
    partial.push_back(std::move(s));
  };
  const std::string start = "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 400\r\n\r\n";
  from_other(start + std::string(250, 'a'));
  from_other(start + std::string(250, 'b'));
  ASSERT_TRUE(node_process::eventually([&] { return bodies_->held_by(other) == 500; }));
  // A third body of that address would pass its share of 600.
  from_other(start + std::string(250, 'c'));
  char buf[64];
  boost::system::error_code ec;
  const size_t n = partial.back()->read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(std::string_view(buf, n).starts_with("HTTP/1.1 503")) << std::string_view(buf, n);
  EXPECT_EQ(bodies_->held_by(other), 500u);
  Client local(port_);
  local.write_raw(start + std::string(400, 'l'));
  auto answered = local.read();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "400");
}

INSTANTIATE_TEST_SUITE_P(Placements, LimitedServerTest, testing::Bool(), placement_name);

// A body that keeps coming, each piece well within the stall limit, is still cut off before it
// is whole once it falls below the minimum rate or passes the overall limit.
struct Trickle {
  const char* name;
  std::chrono::seconds total, grace;
  size_t rate;
};

class TrickleServerTest : public ServerTest, public testing::WithParamInterface<Trickle> {
 protected:
  void SetUp() override {
    api::ServerLimits limits;
    limits.body = std::chrono::seconds(5);
    limits.body_total = GetParam().total;
    limits.body_grace = GetParam().grace;
    limits.body_rate = GetParam().rate;
    start(limits);
  }
};

TEST_P(TrickleServerTest, ATrickleIsCutOffBeforeItsBodyIsWhole) {
  const int fd = node_process::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(node_process::send_all(
      fd, "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\n"));
  // One byte every 50 ms: the whole would take 30 s.
  size_t sent = 0;
  bool closed = false;
  while (!closed && sent < 600) {
    if (!node_process::send_all(fd, "x")) break;
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pollfd p{fd, POLLIN, 0};
    char byte;
    closed = ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  }
  ::close(fd);
  EXPECT_LT(sent, 600u) << "the body was cut off before it was whole";
}

INSTANTIATE_TEST_SUITE_P(Limits, TrickleServerTest,
                         testing::Values(Trickle{"BelowTheRate", std::chrono::seconds(60),
                                                 std::chrono::seconds(1), 1000},
                                         Trickle{"PastTheOverallLimit", std::chrono::seconds(2),
                                                 std::chrono::seconds(60), 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether the server answers a GET on `fd` with 200, or closes it instead.
bool answered(int fd) {
  if (!node_process::send_all(fd, "GET /peers HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200");
}

class SharedOutServerTest : public ServerTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    api::ServerLimits limits;
    limits.connections = 6;
    limits.client_connections = 2;
    limits.write = std::chrono::seconds(1);
    start(limits, GetParam());
  }
};

// One address holds at most its share of the connections: the next one of it is closed at
// once, while another address still gets in, and a closed connection makes room again.
TEST_P(SharedOutServerTest, OneAddressHoldsAtMostItsShareOfTheConnections) {
  std::vector<int> mine;
  for (int i = 0; i < 2; ++i) {
    mine.push_back(node_process::connect_loopback_from("127.0.0.2", port_));
    ASSERT_GE(mine.back(), 0);
    EXPECT_TRUE(answered(mine.back())) << i;
  }
  const int over = node_process::connect_loopback_from("127.0.0.2", port_);
  EXPECT_FALSE(answered(over)) << "past its share";
  ::close(over);
  Client other(port_);
  EXPECT_TRUE(other.send(request(http::verb::get, "/peers")));
  ::close(mine.back());
  mine.pop_back();
  bool again = false;
  for (int i = 0; !again && i < 1000; ++i) {
    const int fd = node_process::connect_loopback_from("127.0.0.2", port_);
    again = answered(fd);
    if (again)
      mine.push_back(fd);
    else
      ::close(fd);
  }
  EXPECT_TRUE(again) << "the closed connection's place is free again";
  for (int fd : mine) ::close(fd);
}

// A client that stops reading a big answer is let go once nothing more of it has gone out for
// the write limit; one that reads gets all of it, however long that takes in all.
TEST_P(SharedOutServerTest, AnAnswerThatIsNotReadIsCutOff) {
  // Made of shared pieces given at once, and of pieces made as it is written.
  for (const std::string path : {"/test/big", "/test/made"}) {
    SCOPED_TRACE(path);
    const std::string ask = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const size_t whole = 32u * 1024 * 1024 + 1;
    const int stalled = node_process::connect_loopback(port_, 4096);
    ASSERT_TRUE(node_process::send_all(stalled, ask));
    // Well past the write limit of one second.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    size_t got = 0;
    char buf[65536];
    for (ssize_t n; (n = ::recv(stalled, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
    ::close(stalled);
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, whole) << "the server closed before the whole answer went out";

    Client reader(port_);
    auto reply = reader.send(request(http::verb::get, path));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.size(), whole);
    EXPECT_EQ(reply->body.substr(0, 2), "[b");
  }
}

INSTANTIATE_TEST_SUITE_P(Placements, SharedOutServerTest, testing::Bool(), placement_name);

TEST(ConnectionCap, KeepsAReserveOfTheDescriptorLimit) {
  struct Case {
    uint64_t limit;
    size_t cap;
  };
  for (const Case& c :
       std::vector<Case>{{256, 192}, {1024, 896}, {8192, 7168}, {1 << 20, 16384}, {40, 16}})
    EXPECT_EQ(api::connection_cap(c.limit), c.cap) << c.limit;
}

}  // namespace
