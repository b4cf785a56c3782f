#include "api/router.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(d.allow, "GET, HEAD, POST");
}

TEST(Router, PostRoutesReadTheirBodyAndGetRoutesDoNot) {
  Router r;
  r.get("/a", nothing).post("/a", nothing).fallback(nothing);
  EXPECT_EQ(r.route(http::verb::post, "/a").body, api::BodyUse::text);
  EXPECT_EQ(r.route(http::verb::get, "/a").body, api::BodyUse::ignored);
  EXPECT_TRUE(r.route(http::verb::head, "/a").head);
  EXPECT_EQ(r.route(http::verb::post, "/b").body, api::BodyUse::ignored);
  EXPECT_EQ(Router().route(http::verb::get, "/").kind, Kind::not_found);
}

TEST(PercentDecode, DecodesPairsOfHexDigitsAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a%20b", "a b"}, {"%41%6a%6A", "Ajj"}, {"100%", "100%"},     {"%4", "%4"},
      {"%g1", "%g1"},   {"+", "+"},           {"%25%32%30", "%20"}, {"%00", std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(api::percent_decode(c.in), c.out) << c.in;
}

}  // namespace
