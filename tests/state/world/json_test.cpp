#include "platform/json/json.h"

#include <gtest/gtest.h>

#include "state/world_state.h"

namespace {

using state::WorldState;

constexpr std::string_view kEmpty =
    R"({"balances":{},"pool":{"reserve_a":0,"reserve_b":0,"total_lp_shares":0,"lp_shares":{}},)"
    R"("mark_price":0,"positions":{},"vexo":{"name":"Mirovane VEXO","symbol":"VEXO",)"
    R"("total_supply":0,"balances":{},"allowances":{},"reserved":{}},)"
    R"("evm":{"accounts":{},"receipts":{}},"clob":{"next_order_id":0,"bids":[],"asks":[],)"
    R"("orders_by_id":{},"nonces":{},"recent_trades":[]}})";

// The empty state with one piece of it replaced by `part` (the text of key `key`).
std::string with(std::string_view key, std::string_view part) {
  std::string s(kEmpty);
  const std::string k = "\"" + std::string(key) + "\":";
  size_t at = s.find(k) + k.size();
  json::Reader r(std::string_view(s).substr(at), json::Source::text);
  EXPECT_TRUE(r.skip_value().has_value());
  s.replace(at, r.offset(), part);
  return s;
}

TEST(WorldStateJson, EmptyStateCompactAndPretty) {
  const WorldState s = WorldState::make_default();
  EXPECT_EQ(state::to_compact_json(s), kEmpty);
  const std::string pretty = state::to_pretty_json(s);
  EXPECT_TRUE(pretty.starts_with("{\n  \"balances\": {},\n  \"pool\": {\n    \"reserve_a\": 0,"))
      << pretty;
  EXPECT_NE(pretty.find("\"bids\": [],"), std::string::npos);
  EXPECT_EQ(state::world_state_from_json(pretty), s);
  EXPECT_EQ(state::world_state_from_json(kEmpty), s);
}

TEST(WorldStateJson, FilledStateRoundTripsInBothForms) {
  WorldState s = WorldState::make_default();
  s.balances.insert_or_assign("neg", INT64_MIN);
  s.balances.insert_or_assign("pos", INT64_MAX);
  s.pool = {1, 2, 3, {}};
  s.pool.lp_shares.insert_or_assign("a\"\\\n\x01/", UINT64_MAX);
  s.mark_price = 77;
  s.positions["alice"] = {state::PositionSide::Short, 1, 2, 3, true};
  s.positions["bob"] = {state::PositionSide::Long, 4, 5, 6, false};
  s.vexo.total_supply = 99;
  s.vexo.balances.insert_or_assign("alice", 50);
  s.vexo.allowances["alice"]["bob"] = 7;
  s.vexo.reserved.insert_or_assign("alice", 2);
  s.evm.faucet_credit(evm::Address{}, 5);
  evm::EvmReceipt r;
  r.to = "0x02";
  s.evm.receipts.insert_or_assign("0x01", r);
  s.clob.bids.emplace(state::BookKey{10, 1},
                      state::RestingOrder{1, "t", state::PositionSide::Long, 10, 5, 4, 9});
  s.clob.orders_by_id.insert_or_assign(1, {state::OrderLocation::Side::Bid, 10, 1});
  s.clob.nonces.insert_or_assign("t", 3);
  s.clob.recent_trades.push_back({10, 1, 1, 0, 2});
  s.clob.next_order_id = 2;
  const std::string compact = state::to_compact_json(s);
  EXPECT_NE(compact.find(R"("neg":-9223372036854775808)"), std::string::npos);
  EXPECT_NE(compact.find(R"("a\"\\\n\u0001/":18446744073709551615)"), std::string::npos);
  EXPECT_EQ(state::world_state_from_json(compact), s);
  EXPECT_EQ(state::world_state_from_json(state::to_pretty_json(s)), s);
}

TEST(WorldStateJson, ReaderRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads; else the text before " at line .. column .."
  };
  const Case cases[] = {
      {with("positions", R"({"a":{"side":"Long","size":1,"entry_price":1,"margin":1}})"),
       "missing field `opened_via_clob`"},
      {with("positions", R"({"a":["Long",1,1,1,true]})"), ""},
      {with("positions", R"({"a":["Long",1,1,1]})"),
       "invalid length 4, expected struct Position with 5 elements"},
      {with("positions", R"({"a":["Long",1,1,1,1]})"),
       "invalid type: integer `1`, expected a boolean"},
      {with("positions", R"({"a":["long",1,1,1,true]})"),
       "unknown variant `long`, expected `Long` or `Short`"},
      {with("pool", "[1,2,3,{}]"), ""},
      {with("pool", "[1,2,3]"), "invalid length 3, expected struct AmmPool with 4 elements"},
      {with("pool", "[1,2,3,{},5]"), "trailing characters"},
      {with("pool", "7"), "invalid type: integer `7`, expected struct AmmPool"},
      {with("vexo", R"(["n","s",0,{},{},{}])"), ""},
      {with("vexo", R"(["n","s",0,{},{}])"),
       "invalid length 5, expected struct Erc20Token with 6 elements"},
      {with(
           "vexo",
           R"({"name":"n","symbol":"s","total_supply":-1,"balances":{},"allowances":{},"reserved":{}})"),
       "invalid value: integer `-1`, expected u64"},
      {with("total_supply", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {with("total_supply", "18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {with("balances", R"({"a":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {with("balances", R"({"a":-9223372036854775808})"), ""},
      {with("mark_price", "\"1\""), "invalid type: string \"1\", expected u64"},
      {R"({"balances":{}})", "missing field `pool`"},
      {std::string(kEmpty).insert(1, R"("zzz":[1,{"x":2}],)"), ""},
      {std::string(kEmpty).insert(
           1, R"("pool":{"reserve_a":0,"reserve_b":0,"total_lp_shares":0,"lp_shares":{}},)"),
       "duplicate field `pool`"},
      {std::string(kEmpty).substr(0, kEmpty.rfind(",\"clob\"")) + "}", "missing field `clob`"},
      {"[{},{\"reserve_a\":0,\"reserve_b\":0,\"total_lp_shares\":0,\"lp_shares\":{}},0,{}]",
       "invalid length 4, expected struct WorldState with 7 elements"},
      {"null", "invalid type: null, expected struct WorldState"},
      {std::string(kEmpty) + "x", "trailing characters"},
      {with("name", "\"\xff\""), "invalid unicode code point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = state::world_state_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().starts_with(c.error + " at line ")) << got.error();
    }
  }
}

TEST(WorldStateJson, MapsKeepTheLaterOfTwoEqualKeys) {
  auto got = state::world_state_from_json(
      with("positions", R"({"a":["Long",1,1,1,true],"a":["Short",2,2,2,false]})"));
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->positions.size(), 1u);
  EXPECT_EQ(got->positions.find("a")->side, state::PositionSide::Short);
  auto allow =
      state::world_state_from_json(with("allowances", R"({"o":{"s":1,"s":2},"o":{"t":3}})"));
  ASSERT_TRUE(allow.has_value()) << allow.error();
  EXPECT_FALSE(allow->vexo.allowances.find("o")->contains("s"));
  EXPECT_EQ(*allow->vexo.allowances.find("o")->find("t"), 3u);
}

// A snapshot of a million VEXO accounts and a million EVM accounts is written and read back equal.
TEST(WorldStateJson, MillionAccountSnapshotRoundTrips) {
  WorldState s = WorldState::make_default();
  for (uint64_t i = 0; i < 1'000'000; ++i) {
    const std::string a = std::to_string(i * 2654435761u);
    s.vexo.balances.insert_or_assign(a, i);
    evm::Address addr{};
    for (int b = 0; b < 8; ++b) addr[size_t(19 - b)] = uint8_t(i >> (8 * b));
    s.evm.faucet_credit(addr, evm::u128(i) << 64);
  }
  const std::string snapshot = state::to_compact_json(s);
  auto back = state::world_state_from_json(snapshot);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->evm.accounts.size(), 1'000'000u);
  EXPECT_TRUE(*back == s);
  EXPECT_EQ(back->compute_state_root(), s.compute_state_root());
}

}  // namespace
