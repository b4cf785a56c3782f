/*
 * Checks the Router on its own. It refuses to register two patterns that could match the same
 * path, or a method twice on one path. It reports which routes read a body and how HEAD is
 * handled. It adds cross-origin headers and a preflight answer to opened methods. Each route call
 * gives a Decision whose kind, allow list, body use and handler are checked. percent_decode is
 * checked separately.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

namespace {

using api::Router;
using Kind = Router::Decision::Kind;
namespace http = api::http;

boost::asio::awaitable<api::Response> nothing(api::Request) { co_return api::Response{}; }

TEST(Router, RefusesPatternsThatCouldMatchTheSamePath) {
  struct Case {
    std::string first, second;
    bool clash;
  };
  // A parameter segment matches any literal, and two parameters clash whatever their names. A
  // longer pattern, or "/a" against "/a/", does not clash.
  const std::vector<Case> cases = {
      {"/a/{x}", "/a/b", true},      {"/a/{x}", "/a/{y}", true}, {"/{x}/b", "/a/{y}", true},
      {"/a/{x}", "/a/{x}/c", false}, {"/a/b", "/a/c", false},    {"/a", "/a/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    Router r;
    r.get(c.first, nothing);
    if (c.clash)
      EXPECT_THROW(r.get(c.second, nothing), std::logic_error);
    else
      EXPECT_NO_THROW(r.get(c.second, nothing));
  }
}

TEST(Router, OnePathTakesEachMethodOnce) {
  Router r;
  r.get("/a", nothing).post("/a", nothing);
  EXPECT_THROW(r.post("/a", nothing), std::logic_error);
  const auto d = r.route(http::verb::put, "/a");
  EXPECT_EQ(d.kind, Kind::not_allowed);
  // HEAD is listed because GET is registered. PUT was not, so the route answers not_allowed.
  EXPECT_EQ(d.allow, "GET, HEAD, POST");
}

TEST(Router, PostRoutesReadTheirBodyAndGetRoutesDoNot) {
  Router r;
  r.get("/a", nothing).post("/a", nothing).fallback(nothing);
  EXPECT_EQ(r.route(http::verb::post, "/a").body, api::BodyUse::text);
  EXPECT_EQ(r.route(http::verb::get, "/a").body, api::BodyUse::ignored);
  EXPECT_TRUE(r.route(http::verb::head, "/a").head);
  // The unmatched path reaches the fallback, which ignores the body. A router without a fallback
  // answers not_found.
  EXPECT_EQ(r.route(http::verb::post, "/b").body, api::BodyUse::ignored);
  EXPECT_EQ(Router().route(http::verb::get, "/").kind, Kind::not_found);
}

api::Response run(const api::Handler& h) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, h(api::Request{}), boost::asio::use_future);
  io.run();
  return f.get();
}

// An absent header comes back as "(none)", so a case can expect that a header is missing.
std::string header(const api::Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "(none)";
}

// An opened method answers any origin and its path answers the preflight; the path's other
// methods and other paths stay as they were.
TEST(Router, OpenMethodsAnswerEveryOriginAndThePreflight) {
  Router r;
  r.get("/", nothing).post("/", nothing).get("/p/{x}", nothing).get("/closed", nothing);
  r.open_to_all_origins("/", http::verb::post).open_to_all_origins("/p/{x}", http::verb::get);
  EXPECT_THROW(r.open_to_all_origins("/none", http::verb::get), std::logic_error);
  EXPECT_THROW(r.open_to_all_origins("/closed", http::verb::post), std::logic_error);
  struct Case {
    http::verb method;
    std::string path;
    std::string origin;   // Access-Control-Allow-Origin of the answer
    std::string methods;  // Access-Control-Allow-Methods
  };
  const std::vector<Case> cases = {
      {http::verb::options, "/", "*", "POST"},    {http::verb::post, "/", "*", "(none)"},
      {http::verb::get, "/", "(none)", "(none)"}, {http::verb::options, "/p/a", "*", "GET, HEAD"},
      {http::verb::get, "/p/a", "*", "(none)"},   {http::verb::head, "/p/a", "*", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.path);
    const auto d = r.route(c.method, c.path);
    ASSERT_EQ(d.kind, Kind::call);
    const api::Response answer = run(*d.handler);
    EXPECT_EQ(header(answer, "Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(header(answer, "Access-Control-Allow-Methods"), c.methods);
    if (c.method == http::verb::options) {
      EXPECT_EQ(answer.status, http::status::no_content);
      EXPECT_EQ(header(answer, "Access-Control-Allow-Headers"), "Content-Type");
      EXPECT_EQ(header(answer, "Access-Control-Allow-Credentials"), "(none)");
    }
  }
  EXPECT_EQ(r.route(http::verb::options, "/closed").kind, Kind::not_allowed);
  // OPTIONS joins the allow list only on the path that was opened; "/closed" still refuses it.
  EXPECT_EQ(r.route(http::verb::put, "/").allow, "GET, HEAD, POST, OPTIONS");
}

TEST(PercentDecode, DecodesPairsOfHexDigitsAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  };
  // Only complete pairs of hex digits are decoded, in either letter case. Decoding happens once,
  // so "%25%32%30" becomes "%20". '+' stays as it is, and "%00" gives a NUL byte.
  const std::vector<Case> cases = {
      {"a%20b", "a b"}, {"%41%6a%6A", "Ajj"}, {"100%", "100%"},     {"%4", "%4"},
      {"%g1", "%g1"},   {"+", "+"},           {"%25%32%30", "%20"}, {"%00", std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(api::percent_decode(c.in), c.out) << c.in;
}

}  // namespace
