// The read-only views over real HTTP: chain, state, peer count, order book, one trader's
// orders and the trade history.
#include "api/views.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "api/views/views_fixture.h"
#include "crypto/crypto.h"
#include "platform/json/json.h"
#include "state/signing.h"

namespace {

using api_test::NodeTest;
using state::PositionSide;
using state::RestingOrder;

// Parses the body as bytes; on failure it records a test failure showing the error and the body,
// then returns a default Value so the test goes on to its next checks.
json::Value parse(const std::string& body) {
  auto v = json::parse(body, json::Source::bytes);
  EXPECT_TRUE(v) << v.error() << "\n" << body;
  return v ? *v : json::Value();
}

// std::get throws if the number is not held as uint64_t, so a negative or differently typed field
// ends the test with an exception instead of a quiet mismatch.
uint64_t u64_of(const json::Value& v) { return std::get<uint64_t>(v.data); }

// The order ids of an array of orders, in the order written.
std::vector<uint64_t> order_ids(const json::Value& orders) {
  // Keeps the array's own order, so comparing these vectors checks both which orders are listed
  // and their sequence.
  std::vector<uint64_t> ids;
  for (const json::Value& o : *orders.as_array())
    ids.push_back(u64_of(o.as_object()->at("order_id")));
  return ids;
}

// Quantity 5, remaining 3 and margin 40 are fixed, so the tests vary only id, trader, side and
// price.
RestingOrder order(uint64_t id, std::string trader, PositionSide side, uint64_t price) {
  return RestingOrder{id, std::move(trader), side, price, 5, 3, 40};
}

// Long orders go to bids and all others to asks, keyed by (price, order_id); an order with the
// same price and id replaces the earlier one.
void rest(state::ClobState& c, const RestingOrder& o) {
  if (o.side == PositionSide::Long)
    c.bids.insert_or_assign({o.price, o.order_id}, o);
  else
    c.asks.insert_or_assign({o.price, o.order_id}, o);
}

using ViewsTest = NodeTest;

// The genesis chain holds exactly one block, with index 0 and a prev_hash of 64 zero characters.
TEST_F(ViewsTest, GenesisNodeAnswersItsEmptyViews) {
  const json::Value chain = parse(get("/chain"));
  ASSERT_EQ(chain.as_array()->size(), 1u);
  const json::Object& genesis = *chain.as_array()->at(0).as_object();
  EXPECT_EQ(u64_of(genesis.at("index")), 0u);
  EXPECT_EQ(*genesis.at("prev_hash").as_string(), std::string(64, '0'));
  EXPECT_EQ(*genesis.at("hash").as_string(), block::Block::genesis().hash);

  EXPECT_EQ(get("/clob/trades"), "[]");
  EXPECT_EQ(get("/clob/orderbook"), "{\n  \"asks\": [],\n  \"bids\": [],\n  \"mark_price\": 0\n}");
  EXPECT_EQ(get("/peers"), "0");
  EXPECT_EQ(get("/clob/orders/anyone"), "[]");

  // The state's keys in their record order, two-space indented.
  const std::string state = get("/state");
  // Each search starts where the previous key was found, so a key written before its predecessor
  // makes find return npos and fails the test.
  size_t at = 0;
  for (const char* key : {"balances", "pool", "mark_price", "positions", "vexo", "evm", "clob"}) {
    const size_t next = state.find("\n  \"" + std::string(key) + "\": ", at);
    ASSERT_NE(next, std::string::npos) << key << "\n" << state;
    at = next;
  }
  // balances must be the first key and empty at genesis.
  EXPECT_TRUE(state.starts_with("{\n  \"balances\": {}")) << state;
}

// Every view shows the state after the latest block, and a query string changes nothing.
TEST_F(ViewsTest, ViewsFollowTheChainAndIgnoreQueries) {
  // The block is made before the edit, so the edited values sit on top of the state after block 1
  // and must still show.
  make_block();
  edit([](blockchain::Blockchain& c) {
    c.state.mark_price = 77;
    c.state.vexo.balances.insert_or_assign("alice", 9);
    rest(c.state.clob, order(1, "alice", PositionSide::Long, 10));
    c.state.clob.recent_trades.push_back(state::ClobTrade{10, 2, 3, 4, 1});
  });
  const json::Value chain = parse(get("/chain"));
  ASSERT_EQ(chain.as_array()->size(), 2u);
  EXPECT_EQ(u64_of(chain.as_array()->at(1).as_object()->at("index")), 1u);
  const json::Value state = parse(get("/state"));
  EXPECT_EQ(u64_of(state.as_object()->at("mark_price")), 77u);
  EXPECT_EQ(
      u64_of(state.as_object()->at("vexo").as_object()->at("balances").as_object()->at("alice")),
      9u);
  // The block's native transfer of 1 from x to y leaves x at -1 and y at 1.
  EXPECT_EQ(state.as_object()->at("balances"), parse(R"({"x":-1,"y":1})"));

  for (const char* path :
       {"/chain", "/state", "/peers", "/clob/orderbook", "/clob/orders/alice", "/clob/trades"}) {
    // The query carries %ff, which decodes to a byte that is not UTF-8; every view must still
    // answer exactly as without a query.
    EXPECT_EQ(get(std::string(path) + "?from=1&x=%ff"), get(path)) << path;
  }
}

TEST_F(ViewsTest, OrderBookWritesSortedKeysAndTraderViewDeclaredKeys) {
  edit([](blockchain::Blockchain& c) {
    c.state.mark_price = 11;
    rest(c.state.clob, RestingOrder{4, "t", PositionSide::Long, 10, 6, 5, 30});
    rest(c.state.clob, RestingOrder{2, "t", PositionSide::Short, 12, 7, 7, 70});
  });
  // The order book writes every object's keys in alphabetical order, mark_price after the two
  // sides.
  EXPECT_EQ(get("/clob/orderbook"), R"({
  "asks": [
    {
      "margin_remaining": 70,
      "order_id": 2,
      "price": 12,
      "quantity": 7,
      "remaining_quantity": 7,
      "side": "Short",
      "trader": "t"
    }
  ],
  "bids": [
    {
      "margin_remaining": 30,
      "order_id": 4,
      "price": 10,
      "quantity": 6,
      "remaining_quantity": 5,
      "side": "Long",
      "trader": "t"
    }
  ],
  "mark_price": 11
})");
  // The trader view writes keys in record order and lists bid 4 before ask 2, although 2 is the
  // smaller id, because bids come first.
  EXPECT_EQ(get("/clob/orders/t"), R"([
  {
    "order_id": 4,
    "trader": "t",
    "side": "Long",
    "price": 10,
    "quantity": 6,
    "remaining_quantity": 5,
    "margin_remaining": 30
  },
  {
    "order_id": 2,
    "trader": "t",
    "side": "Short",
    "price": 12,
    "quantity": 7,
    "remaining_quantity": 7,
    "margin_remaining": 70
  }
])");
}

// Book order on both sides, and which orders belong to a trader: exact bytes, no folding.
TEST_F(ViewsTest, TraderOrdersAreBidsThenAsksInBookOrder) {
  const std::string alice = "Alice";
  edit([&](blockchain::Blockchain& c) {
    for (const RestingOrder& o : {
             order(4, alice, PositionSide::Long, 12),
             order(1, "bob", PositionSide::Long, 12),
             order(2, alice, PositionSide::Long, 15),
             order(3, alice, PositionSide::Long, 12),
             order(6, alice, PositionSide::Short, 20),
             order(7, alice, PositionSide::Short, 18),
             order(5, "bob", PositionSide::Short, 18),
             order(8, "a b", PositionSide::Short, 1),
         })
      rest(c.state.clob, o);
  });
  const json::Value book = parse(get("/clob/orderbook"));
  // Bids run from highest price down, with ties by lower id: 2 at 15, then 1, 3 and 4 at 12.
  EXPECT_EQ(order_ids(book.as_object()->at("bids")), (std::vector<uint64_t>{2, 1, 3, 4}));
  // Asks run from lowest price up, with ties by lower id: 8 at 1, then 5 and 7 at 18, then 6 at
  // 20.
  EXPECT_EQ(order_ids(book.as_object()->at("asks")), (std::vector<uint64_t>{8, 5, 7, 6}));

  struct Case {
    std::string trader;
    std::vector<uint64_t> ids;
  };
  // Names match byte for byte: "Alice%20" decodes to "Alice " and matches nothing, "a%20b" decodes
  // to "a b" and finds order 8, and "a+b" is not read as a space.
  const std::vector<Case> cases = {
      {"Alice", {2, 3, 4, 7, 6}}, {"bob", {1, 5}}, {"alice", {}}, {"ALICE", {}},
      {"Alice%20", {}},           {"a%20b", {8}},  {"a+b", {}},   {"carol", {}},
  };
  // For Alice the expected {2, 3, 4, 7, 6} is her bids in book order, followed by her asks in book
  // order.
  for (const Case& c : cases) {
    EXPECT_EQ(order_ids(parse(get("/clob/orders/" + c.trader))), c.ids) << c.trader;
  }
}

// %ff decodes to a byte that is not valid UTF-8, so the request is answered 400 with plain text
// and never reaches the view.
TEST_F(ViewsTest, TraderThatIsNotUtf8IsRefusedBeforeTheView) {
  const api_test::Reply r = get_reply("/clob/orders/%ff");
  EXPECT_EQ(r.status, 400u);
  EXPECT_TRUE(r.headers[boost::beast::http::field::content_type].starts_with("text/plain"));
}

// Real fills through the state transition: one resting ask met by 205 single-unit bids.
TEST_F(ViewsTest, TradesShowTheNewest200OldestFirst) {
  // Keys come from fixed seeds, so both traders get the same keys on every run.
  const crypto::KeyPair maker = crypto::keypair_from_seed({1});
  const crypto::KeyPair taker = crypto::keypair_from_seed({2});
  auto place = [](const crypto::KeyPair& k, PositionSide side, uint64_t quantity, uint64_t nonce) {
    action::ClobPlaceOrder o{k.public_key, side, 10, quantity, quantity, nonce, k.public_key, ""};
    o.sig = *crypto::sign(k.private_key, *state::signing_message(o));
    return action::Action(o);
  };
  // 205 fills against a limit of 200 shown means the 5 oldest trades must be dropped.
  constexpr uint64_t kFills = 205;
  edit([&](blockchain::Blockchain& c) {
    c.state.vexo.balances.insert_or_assign(maker.public_key, 1000);
    c.state.vexo.balances.insert_or_assign(taker.public_key, 1000);
    // The maker's 300-unit ask is applied at block index 0; the trades below show it as sell order
    // 0.
    auto ok = c.state.apply(place(maker, PositionSide::Short, 300, 1), 0, 0);
    ASSERT_TRUE(ok) << ok.error();
    for (uint64_t i = 1; i <= kFills; ++i) {
      // The i-th single-unit bid is applied at block index i, and the trades show it as buy order
      // i.
      ok = c.state.apply(place(taker, PositionSide::Long, 1, i), i, 0);
      ASSERT_TRUE(ok) << ok.error();
    }
  });
  const json::Value trades = parse(get("/clob/trades"));
  ASSERT_EQ(trades.as_array()->size(), 200u);
  for (size_t i = 0; i < 200; ++i) {
    const json::Object& t = *trades.as_array()->at(i).as_object();
    // The first trade shown is number 205 - 200 + 1 = 6, which matches block_index 6 and
    // buy_order_id 6 in the text checked below.
    EXPECT_EQ(u64_of(t.at("block_index")), kFills - 200 + 1 + i);
    EXPECT_EQ(u64_of(t.at("sell_order_id")), 0u);
    EXPECT_EQ(u64_of(t.at("buy_order_id")), kFills - 200 + 1 + i);
  }
  // Key order of the trade record.
  const std::string text = get("/clob/trades");
  EXPECT_TRUE(
      text.starts_with("[\n  {\n    \"price\": 10,\n    \"quantity\": 1,\n    "
                       "\"buy_order_id\": 6,\n    \"sell_order_id\": 0,\n    "
                       "\"block_index\": 6\n  },"))
      << text.substr(0, 200);
  // Only 205 of the ask's 300 units were filled, so 95 remain and order 0 still rests under the
  // maker's name.
  EXPECT_EQ(order_ids(parse(get("/clob/orders/" + maker.public_key))), (std::vector<uint64_t>{0}));
}

TEST_F(ViewsTest, PeersCountsOpenConnections) {
  // Each handle wraps a socket on the node's io_context that is never connected; the peer count
  // follows only the map's size.
  auto handle = [this] {
    return std::make_shared<network::PeerHandle>(
        std::make_shared<boost::asio::ip::tcp::socket>(node_->io));
  };
  // Changes to the peer map are made under that map's own lock, taken through the node.
  auto edit_peers = [this](std::function<void(network::PeerMap&)> fn) {
    node_->with_locked(state_->peers.map, [&](network::PeerMap& m) { fn(m); });
  };
  edit_peers([&](network::PeerMap& m) {
    for (uint64_t id = 1; id <= 12; ++id) m.emplace(id, handle());
  });
  EXPECT_EQ(get("/peers"), "12");
  // Erasing one peer of 12 leaves 11, and clearing the map brings the count back to 0.
  edit_peers([](network::PeerMap& m) { m.erase(3); });
  EXPECT_EQ(get("/peers"), "11");
  edit_peers([](network::PeerMap& m) { m.clear(); });
  EXPECT_EQ(get("/peers"), "0");
}

}  // namespace
