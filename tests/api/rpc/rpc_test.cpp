// The JSON-RPC endpoint over real HTTP: the envelopes, request reading, the constant methods
// and the account reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "api/rpc_params.h"
#include "platform/hex/hex.h"
#include "rpc_fixture.h"

namespace {

using namespace rpc_test;

// Keys come back sorted (id, jsonrpc, result) with no whitespace, whatever order the request used,
// which is why `ok` and `err` build their texts with keys in that same order.
TEST_F(RpcTest, ChainIdAnswersTheExactCompactEnvelope) {
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":7,"method":"eth_chainId","params":[]})"),
            R"({"id":7,"jsonrpc":"2.0","result":"0xc05a6"})");
}

TEST_F(RpcTest, ConstantMethodsAndTheGenesisTip) {
  struct Case {
    std::string method, result;
  };
  // The chain id appears twice: eth_chainId answers it as a hex quantity, 0xc05a6, and net_version
  // answers the same number in decimal, 787878.
  const std::vector<Case> cases = {
      {"eth_chainId", R"("0xc05a6")"},
      {"net_version", R"("787878")"},
      {"web3_clientVersion", R"("MirovaneChain/0.1.0")"},
      {"eth_syncing", "false"},
      {"net_listening", "true"},
      {"eth_gasPrice", R"("0x3b9aca00")"},
      {"eth_blockNumber", R"("0x0")"},
      // The node holds no keys and names no beneficiary.
      {"eth_accounts", "[]"},
      {"eth_coinbase", R"("0x0000000000000000000000000000000000000000")"},
  };
  // Each constant method is asked three ways: with an empty params array, with no params key at
  // all, and with params it ignores. The answer must be the same every time.
  for (const Case& c : cases) {
    EXPECT_EQ(method(c.method), ok(c.result)) << c.method;
    // Without params, and with parameters they do not read.
    EXPECT_EQ(call(R"({"id":1,"method":")" + c.method + R"("})"), ok(c.result)) << c.method;
    EXPECT_EQ(method(c.method, R"([null,{"a":1}])"), ok(c.result)) << c.method;
  }
}

TEST_F(RpcTest, Sha3HashesItsBytes) {
  EXPECT_EQ(method("web3_sha3", R"(["0x68656c6c6f20776f726c64"])"),
            ok(R"("0x47173285a8d7341e5e972fc677286384f802f8ef42a5ec5f03bbfa254cb01fad")"));
  EXPECT_EQ(method("web3_sha3", R"(["0x"])"),
            ok(R"("0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470")"));
  // Text without the "0x" prefix is refused as hex data, not hashed as its characters; the empty
  // data "0x" above is hashed rather than refused.
  EXPECT_EQ(method("web3_sha3", R"(["hello world"])"),
            bad_param(R"(invalid hex data: parameter 0 must be \"0x\" and an even number of )"
                      "hex digits"));
  EXPECT_EQ(method("web3_sha3"), bad_param("invalid hex data: parameter 0 is missing"));
}

TEST_F(RpcTest, BlockNumberFollowsTheTip) {
  // Each new block is a copy of the last one with only its index changed. That is enough for
  // eth_blockNumber, which the test expects to follow the tip.
  edit([](blockchain::Blockchain& c) {
    for (uint64_t i = 1; i <= 26; ++i) {
      block::Block b = c.blocks.back();
      b.index = i;
      c.blocks.push_back(b);
    }
  });
  // With 26 blocks added after genesis the tip is 26, which is 0x1a.
  EXPECT_EQ(method("eth_blockNumber"), ok(R"("0x1a")"));
}

// The id comes back exactly as read; `jsonrpc` is never looked at; other keys are ignored.
TEST_F(RpcTest, IdsComeBackUnchanged) {
  struct Case {
    std::string body, id;
  };
  // Ids are echoed as JSON values, not as raw text. The object id's keys come back sorted, at both
  // levels. 18446744073709551615 (2^64 - 1) and 1.5 survive unchanged, and whitespace around the
  // body is accepted.
  const std::vector<Case> cases = {
      {R"({"id":null,"method":"eth_chainId"})", "null"},
      {R"({"id":"abc \"q\"","method":"eth_chainId"})", R"("abc \"q\"")"},
      {R"({"id":{"z":[1,{"b":true,"a":null}],"a":-3},"method":"eth_chainId"})",
       R"({"a":-3,"z":[1,{"a":null,"b":true}]})"},
      {R"({"id":[1,"two",[3]],"method":"eth_chainId"})", R"([1,"two",[3]])"},
      {R"({"id":1.5,"method":"eth_chainId"})", "1.5"},
      {R"({"id":18446744073709551615,"method":"eth_chainId"})", "18446744073709551615"},
      {R"({"id":false,"jsonrpc":"1.0","method":"eth_chainId"})", "false"},
      {R"({"jsonrpc":7,"extra":{"deep":[]},"method":"eth_chainId","id":2})", "2"},
      {R"({"id":4,"method":"eth_chainId","params":null})", "4"},
      {R"( {"method":"eth_chainId","params":[],"id":3} )"
       "\n",
       "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.body), ok(R"("0xc05a6")", c.id)) << c.body;
}

// Each malformed request gets the code clients switch on, under its own id whenever it has
// one; only what has no id at all (or is no object) is answered with id null.
TEST_F(RpcTest, MalformedRequestsAnswerTheirCodeUnderTheirId) {
  struct Case {
    std::string body;
    int64_t code;
    std::string id, message_start;
  };
  const std::string bad = "bad JSON-RPC request: ";
  // -32700 means the text is not exactly one JSON value: cut short, followed by text, two values,
  // or empty. -32600 means a value that is not a usable request. -32602 means params that are an
  // object, since methods read parameters by position. -32601 means an unknown name.
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"eth_chainId")", -32700, "null", bad},
      {R"({"id":1,"method":"eth_chainId"} x)", -32700, "null", bad},
      {R"({"id":1,"method":"eth_chainId"}{})", -32700, "null", bad},
      {"", -32700, "null", bad},
      {"not json", -32700, "null", bad},
      {"null", -32600, "null", bad},
      {R"("eth_chainId")", -32600, "null", bad},
      {"[]", -32600, "null", bad + "empty batch"},
      {R"({"id":7,"params":[]})", -32600, "7", bad},
      {R"({"id":"a","method":5})", -32600, R"("a")", bad},
      {R"({"id":7,"method":null})", -32600, "7", bad},
      {R"({"method":5})", -32600, "null", bad},
      {R"({"id":7,"method":"eth_chainId","params":"x"})", -32600, "7", bad},
      {R"({"id":7,"method":"eth_chainId","params":5})", -32600, "7", bad},
      {R"({"id":7,"method":"eth_chainId","params":{}})", -32602, "7", "invalid params: "},
      {R"({"id":[7],"method":"eth_getBalance","params":{"a":1}})", -32602, "[7]",
       "invalid params: "},
      {R"({"id":7,"method":"eth_chainid"})", -32601, "7", "method not supported: eth_chainid"},
      {R"({"id":7,"method":"eth_getBalance","params":["0x12"]})", -32602, "7",
       "invalid address: parameter 0"},
  };
  for (const Case& c : cases) {
    // A reply that does not parse becomes a null value, so the ASSERT on the object below reports
    // it instead of crashing.
    const json::Value reply = json::parse(call(c.body), json::Source::text).value_or(json::Value());
    const json::Object* o = reply.as_object();
    ASSERT_NE(o, nullptr) << c.body;
    ASSERT_TRUE(o->contains("error")) << c.body;
    const json::Object& e = *o->at("error").as_object();
    EXPECT_EQ(e.at("code"), json::Value(c.code)) << c.body;
    EXPECT_TRUE(e.at("message").as_string()->starts_with(c.message_start))
        << c.body << ": " << *e.at("message").as_string();
    // The id is compared as serialized text, so a case expecting "null" passes only when the
    // request had no readable id.
    EXPECT_EQ(json::to_string(o->at("id")), c.id) << c.body;
  }
}

// A request without an `id` is a notification: run, never answered, alone or in a batch.
TEST_F(RpcTest, NotificationsAreNotAnswered) {
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;
  };
  const std::string chain_id = ok(R"("0xc05a6")", "2");
  // A batch answers only its members that carry an id, and in order; a batch made only of
  // notifications gets 204 with an empty body. Notification errors, such as a bad address or an
  // unknown method, stay silent.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"eth_chainId"})", 204, ""},
      {R"({"method":"no_such_method","params":[1]})", 204, ""},
      {R"({"method":"eth_getBalance","params":["bad"]})", 204, ""},
      {R"([{"method":"eth_chainId"},{"method":"eth_blockNumber"}])", 204, ""},
      {R"([{"method":"eth_chainId"},{"id":2,"method":"eth_chainId"},{"method":"x"}])", 200,
       "[" + chain_id + "]"},
      // A value that is no request is answered even without an id.
      {R"([{"method":"eth_chainId"},5])", 200,
       R"([{"error":{"code":-32600,"message":"bad JSON-RPC request: not a request object"},)"
       R"("id":null,"jsonrpc":"2.0"}])"},
  };
  for (const Case& c : cases) {
    Client client(port_);
    // A raw Client is used instead of `call` because the status matters here: 204 for silence, 200
    // for a batch with answers.
    auto reply = client.send(request(verb::post, "/", c.body));
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->status, c.status) << c.body;
    EXPECT_EQ(reply->body, c.reply) << c.body;
  }
}

TEST_F(RpcTest, UnknownMethodsAreNamedAsSent) {
  // The method lookup is exact: case, a trailing space and the empty name all miss. The C++ text
  // x\"y is read by the request's JSON as x"y and written back by the reply's JSON as x\"y, so the
  // raw texts compare equal.
  for (const std::string name :
       {"ETH_CHAINID", "eth_chainid", "eth_chainId ", "", "eth_newFilter", "x\\\"y"})
    EXPECT_EQ(method(name), err("method not supported: " + name + " (the method " + name +
                                    " does not exist/is not available)",
                                "1", api::RPC_METHOD_NOT_FOUND))
        << name;
}

// What clients ask only for fee-market transactions says what to send instead.
TEST_F(RpcTest, FeeMarketMethodsPointToLegacyTransactions) {
  for (const std::string name : {"eth_feeHistory", "eth_maxPriorityFeePerGas", "eth_blobBaseFee"})
    EXPECT_EQ(method(name), err("method not supported: " + name + " (the method " + name +
                                    " does not exist/is not available); only legacy "
                                    "transactions are accepted (with cast and forge, "
                                    "pass --legacy)",
                                "1", api::RPC_METHOD_NOT_FOUND))
        << name;
}

TEST_F(RpcTest, BodiesThatAreNotUtf8GetTheServersPlainRefusal) {
  Client c(port_);
  // The 0xff byte inside the id string makes the body invalid UTF-8. The server refuses it before
  // the RPC route runs, so the 400 carries plain text rather than a JSON envelope.
  auto reply = c.send(request(verb::post, "/", "{\"id\":\"\xff\",\"method\":\"eth_chainId\"}"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400u);
  EXPECT_FALSE(reply->body.starts_with("{")) << reply->body;
}

class RpcAccountTest : public RpcTest {
 protected:
  // Two accounts are stored: kAddr, with a balance, nonce, code and storage, and an address of
  // forty '1' digits with only a balance. Every other address is absent from the state.
  void SetUp() override {
    RpcTest::SetUp();
    edit([](blockchain::Blockchain& c) {
      evm::EvmAccountData a;
      // 2^100 is 16^25, so the balance is a 1 followed by 25 hex digits, the last two of them ff
      // (255). This gives the "0x1000…ff" answers below and lies beyond 64 bits.
      a.balance = (evm::u128{1} << 100) + 255;
      a.nonce = 300;
      a.code = {0x60, 0x00, 0xab};
      // Storage keys are stored in short form ("0x0", "0xa"). StorageSlotForms shows that padded
      // or upper-case slots still find them.
      a.storage.insert_or_assign(std::string("0x0"), std::string("0x5"));
      a.storage.insert_or_assign(std::string("0xa"), std::string("0xabc"));
      a.storage.insert_or_assign(std::string("0x1"), "0x" + std::string(64, 'f'));
      c.state.evm.accounts.insert_or_assign("0x" + kAddr, a);
      evm::EvmAccountData plain;
      plain.balance = 7;
      c.state.evm.accounts.insert_or_assign("0x" + std::string(40, '1'), plain);
    });
  }
  static inline const std::string kAddr = "abcdef0123456789abcdef0123456789abcdef01";
};

// "0x" and 40 digits of either case read the account; every other form is refused, naming the
// parameter.
TEST_F(RpcAccountTest, AddressFormsAndRefusals) {
  // The all-upper-case hex digits still read the same account, as the second case expects.
  std::string upper = kAddr;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string balance = R"("0x100000000000000000000000ff")";
  struct Case {
    std::string param, reply;
  };
  const std::string invalid =
      bad_param(R"(invalid address: parameter 0 must be \"0x\" and 40 hex digits)");
  // Only "0x" plus exactly 40 hex digits, of either case, is an address. A missing or doubled
  // prefix, "0X", 39 or 41 digits, a non-hex digit, a number or an object are each refused with
  // the same message.
  const std::vector<Case> cases = {
      {'"' + ("0x" + kAddr) + '"', ok(balance)},
      {'"' + ("0x" + upper) + '"', ok(balance)},
      {'"' + kAddr + '"', invalid},
      {'"' + ("0x0x" + kAddr) + '"', invalid},
      {'"' + ("0X" + kAddr) + '"', invalid},
      {'"' + ("0x" + kAddr.substr(1)) + '"', invalid},
      {'"' + ("0x" + kAddr + "0") + '"', invalid},
      {'"' + ("0x" + kAddr.substr(1) + "g") + '"', invalid},
      {R"("")", invalid},
      {R"("0x")", invalid},
      {"5", invalid},
      {R"({"address":"0x)" + kAddr + R"("})", invalid},
  };
  for (const Case& c : cases)
    EXPECT_EQ(method("eth_getBalance", "[" + c.param + R"(,"latest"])"), c.reply) << c.param;
  const std::string missing = bad_param("invalid address: parameter 0 is missing");
  // No params, an empty array and a null first element are all reported as a missing address, for
  // all four account reads.
  for (const std::string m :
       {"eth_getBalance", "eth_getTransactionCount", "eth_getCode", "eth_getStorageAt"}) {
    EXPECT_EQ(call(R"({"id":1,"method":")" + m + R"("})"), missing) << m;
    EXPECT_EQ(method(m, "[]"), missing) << m;
    EXPECT_EQ(method(m, "[null]"), missing) << m;
  }
}

// The block of an account read is checked, never read as the latest in its place.
TEST_F(RpcAccountTest, BlockParametersAreCheckedAndBlocksPastTheTipRefused) {
  const std::string addr = "\"0x" + kAddr + '"';
  const std::string balance = ok(R"("0x100000000000000000000000ff")");
  const std::string bad_block = bad_param(
      R"(invalid block: parameter 1 must be a tag (\"latest\", \"earliest\", \"pending\", )"
      R"(\"safe\", \"finalized\"), a block number or {\"blockHash\": ...})");
  const std::string genesis = "0x" + block::Block::genesis().hash;
  struct Case {
    std::string block, reply;
  };
  // A number past the tip ("0x1") and an unknown hash are errors with the generic code, not
  // invalid params. A bare JSON number is refused because only hex strings count as numbers.
  // "0x10000000000000000" is 16^16 = 2^64, one past the largest 64-bit value, so it is refused as
  // a malformed block rather than reported as not found.
  const std::vector<Case> cases = {
      {R"("latest")", balance},
      {R"("pending")", balance},
      {R"("0x0")", balance},
      {"null", balance},
      {R"({"blockNumber":"0x0"})", balance},
      {R"({"blockHash":")" + genesis + R"("})", balance},
      {R"({"blockHash":")" + genesis + R"(","blockNumber":"0x0"})", bad_block},
      {R"("0x1")", err("header not found: block 0x1")},
      {R"({"blockHash":"0x)" + std::string(64, 'e') + R"("})",
       err("block not found: 0x" + std::string(64, 'e'))},
      {R"("bogus")", bad_block},
      {R"("0x")", bad_block},
      {"true", bad_block},
      {"123", bad_block},
      {R"({"foo":1})", bad_block},
      {R"("0x10000000000000000")", bad_block},
  };
  for (const Case& c : cases)
    EXPECT_EQ(method("eth_getBalance", "[" + addr + "," + c.block + "]"), c.reply) << c.block;
}

TEST_F(RpcAccountTest, AccountReads) {
  const std::string addr = "\"0x" + kAddr + '"', other = "\"0x" + std::string(40, '1') + '"',
                    none = "\"0x" + std::string(40, '2') + '"';
  struct Case {
    std::string method, params, result;
  };
  // An absent account reads as zero balance, zero nonce and empty code. A storage read answers a
  // full 64-digit word even when the account or the slot does not exist. Nonce 300 is 0x12c, and
  // code bytes 60 00 ab are "0x6000ab".
  const std::vector<Case> cases = {
      {"eth_getTransactionCount", "[" + addr + "]", R"("0x12c")"},
      {"eth_getTransactionCount", "[" + addr + R"(,"0x0"])", R"("0x12c")"},
      {"eth_getCode", "[" + addr + "]", R"("0x6000ab")"},
      {"eth_getBalance", "[" + other + "]", R"("0x7")"},
      {"eth_getTransactionCount", "[" + other + "]", R"("0x0")"},
      {"eth_getCode", "[" + other + "]", R"("0x")"},
      {"eth_getBalance", "[" + none + "]", R"("0x0")"},
      {"eth_getTransactionCount", "[" + none + "]", R"("0x0")"},
      {"eth_getCode", "[" + none + "]", R"("0x")"},
      {"eth_getStorageAt", "[" + none + R"(,"0x0"])", '"' + ("0x" + std::string(64, '0')) + '"'},
      {"eth_getStorageAt", "[" + other + R"(,"0x0"])", '"' + ("0x" + std::string(64, '0')) + '"'},
  };
  for (const Case& c : cases)
    EXPECT_EQ(method(c.method, c.params), ok(c.result)) << c.method << " " << c.params;
}

// A slot is a quantity below 2^256: leading zeros and letter case do not change it; any other
// text is refused rather than read as slot 0.
TEST_F(RpcAccountTest, StorageSlotForms) {
  // The answers are 32-byte words, so a stored "0x5" comes back as 63 zeros and a 5, and "0xabc"
  // as 61 zeros and abc.
  const std::string five = "0x" + std::string(63, '0') + "5";
  const std::string abc = "0x" + std::string(61, '0') + "abc";
  const std::string zero = "0x" + std::string(64, '0');
  const std::string refused = bad_param(
      R"(invalid storage slot: parameter 1 must be \"0x\" and hex digits of a number below )"
      "2^256");
  struct Case {
    std::string slot, reply;  // slot as a JSON value
  };
  auto word = [](const std::string& w) { return ok('"' + w + '"'); };
  // "0x1" followed by 64 zeros is 2^256, one past the largest slot. Decimal text ("10"), text
  // without the prefix ("0", "a") and a JSON number are refused. A slot with no stored value, such
  // as "0x2" or 2^256 - 1, answers the zero word.
  const std::vector<Case> cases = {
      {R"("0x0")", word(five)},
      {R"("0x00")", word(five)},
      {'"' + ("0x" + std::string(64, '0')) + '"', word(five)},
      {R"("0x0A")", word(abc)},
      {R"("0xa")", word(abc)},
      {'"' + ("0x" + std::string(63, '0') + "A") + '"', word(abc)},
      {R"("0x1")", word("0x" + std::string(64, 'f'))},
      {R"("0x2")", word(zero)},
      {'"' + ("0x" + std::string(64, 'f')) + '"', word(zero)},
      {'"' + ("0x1" + std::string(64, '0')) + '"', refused},  // 2^256
      {R"("0")", refused},
      {R"("")", refused},
      {R"("0x")", refused},
      {R"("0x0x0")", refused},
      {R"("a")", refused},
      {R"("0xzz")", refused},
      {R"("10")", refused},
      {"5", refused},
      {"null", bad_param("invalid storage slot: parameter 1 is missing")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(method("eth_getStorageAt", R"(["0x)" + kAddr + R"(",)" + c.slot + R"(,"latest"])"),
              c.reply)
        << c.slot;
}

// The readers every method shares: each refuses what it cannot read exactly.
TEST(RpcReaders, QuantitiesDataAndHashes) {
  struct Case {
    std::string text;                                 // a JSON value
    std::optional<std::string> quantity, data, hash;  // what each reader makes; none: refused
  };
  // 63 zeros and "F" is exactly 64 digits, the only length read_hash accepts; it returns the hash
  // lowercased.
  const std::string h64 = std::string(63, '0') + "F";
  // read_quantity takes up to 32 digits, that is 128 bits: 32 f's is 2^128 - 1, and "0x1" plus 32
  // zeros (2^128) is refused. read_data needs an even digit count, so "0xabc" is a quantity (2748)
  // but not data, and "0x" is empty data but no quantity.
  const std::vector<Case> cases = {
      {R"("0x0")", "0", std::nullopt, std::nullopt},
      {R"("0xFf")", "255", "ff", std::nullopt},
      {R"("0x00ff")", "255", "00ff", std::nullopt},
      {R"("0x")", std::nullopt, "", std::nullopt},
      {R"("0xABcd")", "43981", "abcd", std::nullopt},
      {'"' + ("0x" + std::string(32, 'f')) + '"', "340282366920938463463374607431768211455",
       std::string(32, 'f'), std::nullopt},
      {'"' + ("0x1" + std::string(32, '0')) + '"', std::nullopt, std::nullopt, std::nullopt},
      {'"' + ("0x" + h64) + '"', "15", std::string(63, '0') + "f",
       "0x" + std::string(63, '0') + "f"},
      {R"("ff")", std::nullopt, std::nullopt, std::nullopt},
      {R"("0X1")", std::nullopt, std::nullopt, std::nullopt},
      {R"("0x0x1")", std::nullopt, std::nullopt, std::nullopt},
      {R"("0x+1")", std::nullopt, std::nullopt, std::nullopt},
      {R"("0x1 ")", std::nullopt, std::nullopt, std::nullopt},
      {R"("0xabc")", "2748", std::nullopt, std::nullopt},
      {R"("0xzz")", std::nullopt, std::nullopt, std::nullopt},
      {"5", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
      {R"(["0x1"])", std::nullopt, std::nullopt, std::nullopt},
  };
  // The do-while writes at least one digit, so zero prints as "0". Each pass prepends v % 10, so
  // 255 becomes "5", then "55", then "255".
  auto decimal = [](evm::u128 v) {
    std::string out;
    do out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    while ((v /= 10) != 0);
    return out;
  };
  for (const Case& c : cases) {
    const json::Value v = *json::parse(c.text, json::Source::text);
    const auto q = api::rpc::read_quantity(v, "x");
    EXPECT_EQ(q ? std::optional(decimal(*q)) : std::nullopt, c.quantity) << c.text;
    const auto d = api::rpc::read_data(v, "x");
    EXPECT_EQ(d ? std::optional(hex::encode(*d)) : std::nullopt, c.data) << c.text;
    const auto h = api::rpc::read_hash(v, "x");
    EXPECT_EQ(h ? std::optional(*h) : std::nullopt, c.hash) << c.text;
    // Only the quantity and data readers' refusals have their code checked: each must be invalid
    // params.
    for (const auto* e : {q ? nullptr : &q.error(), d ? nullptr : &d.error()})
      if (e != nullptr) EXPECT_EQ(e->code, api::RPC_INVALID_PARAMS) << c.text;
  }
}

TEST(RpcEnvelopes, ErrorTextsAreEscaped) {
  // rpc_error's default code is -32000. The quote and newline in the message come back escaped
  // inside the JSON string.
  EXPECT_EQ(api::rpc_envelope(json::Value("x"), std::unexpected(api::rpc_error("a \"b\"\n"))),
            R"({"error":{"code":-32000,"message":"a \"b\"\n"},"id":"x","jsonrpc":"2.0"})");
  EXPECT_EQ(api::rpc_ok(json::Value(), json::Value(json::Array{})),
            R"({"id":null,"jsonrpc":"2.0","result":[]})");
}

}  // namespace

namespace {

using namespace rpc_test;

// A published client library talks to the endpoint as a wallet would.
TEST_F(RpcTest, EthersProviderReadsChainIdAndBalance) {
  // The test depends on the ethers package under the source tree and a node binary, and is skipped
  // without either rather than failing.
  const std::string root = MV_SOURCE_DIR;
  if (!std::filesystem::exists(root + "/node_modules/ethers/package.json"))
    GTEST_SKIP() << "node_modules/ethers is not installed (scripts/setup installs it)";
  if (std::system("node --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
  const std::string address = "0x" + std::string(40, '4');
  edit([&](blockchain::Blockchain& c) {
    evm::EvmAccountData a;
    // 123456789 × 10^18 + 7 is past 2^64 but well inside u128. The library must print it as
    // 123456789000000000000000007 exactly, with no lost precision.
    a.balance = evm::u128{123456789} * 1'000'000'000'000'000'000ull + 7;  // above 2^64
    c.state.evm.accounts.insert_or_assign(address, a);
  });
  // timeout bounds the script at 60 seconds, and 2>&1 puts its errors into `output`, so a failing
  // run shows them in the EXPECT messages.
  const std::string command = "timeout 60 node " + root + "/tests/api/rpc/ethers_check.js " + root +
                              " http://127.0.0.1:" + std::to_string(port_) + "/ " + address +
                              " 2>&1";
  std::string output;
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) output += buf;
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << output;
  // block=0 because this fixture adds no blocks after genesis.
  EXPECT_EQ(output, "chainId=787878 balance=123456789000000000000000007 block=0\n");
}

}  // namespace
