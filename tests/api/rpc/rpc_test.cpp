// The JSON-RPC endpoint over real HTTP: the envelopes, request reading, the constant methods
// and the account reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "rpc_fixture.h"

namespace {

using namespace rpc_test;

TEST_F(RpcTest, ChainIdAnswersTheExactCompactEnvelope) {
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":7,"method":"eth_chainId","params":[]})"),
            R"({"id":7,"jsonrpc":"2.0","result":"0xc05a6"})");
}

TEST_F(RpcTest, ConstantMethodsAndTheGenesisTip) {
  struct Case {
    std::string method, result;
  };
  const std::vector<Case> cases = {
      {"eth_chainId", R"("0xc05a6")"},
      {"net_version", R"("787878")"},
      {"web3_clientVersion", R"("MirovaneChain/0.1.0")"},
      {"eth_syncing", "false"},
      {"net_listening", "true"},
      {"eth_gasPrice", R"("0x3b9aca00")"},
      {"eth_blockNumber", R"("0x0")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(method(c.method), ok(c.result)) << c.method;
    // Without params, and with parameters they do not read.
    EXPECT_EQ(call(R"({"id":1,"method":")" + c.method + R"("})"), ok(c.result)) << c.method;
    EXPECT_EQ(method(c.method, R"([null,{"a":1}])"), ok(c.result)) << c.method;
  }
}

TEST_F(RpcTest, BlockNumberFollowsTheTip) {
  edit([](blockchain::Blockchain& c) {
    for (uint64_t i = 1; i <= 26; ++i) {
      block::Block b = c.blocks.back();
      b.index = i;
      c.blocks.push_back(b);
    }
  });
  EXPECT_EQ(method("eth_blockNumber"), ok(R"("0x1a")"));
}

// The id comes back exactly as read; `jsonrpc` is never looked at; other keys are ignored.
TEST_F(RpcTest, IdsComeBackUnchanged) {
  struct Case {
    std::string body, id;
  };
  const std::vector<Case> cases = {
      {R"({"method":"eth_chainId"})", "null"},
      {R"({"id":null,"method":"eth_chainId"})", "null"},
      {R"({"id":"abc \"q\"","method":"eth_chainId"})", R"("abc \"q\"")"},
      {R"({"id":{"z":[1,{"b":true,"a":null}],"a":-3},"method":"eth_chainId"})",
       R"({"a":-3,"z":[1,{"a":null,"b":true}]})"},
      {R"({"id":[1,"two",[3]],"method":"eth_chainId"})", R"([1,"two",[3]])"},
      {R"({"id":1.5,"method":"eth_chainId"})", "1.5"},
      {R"({"id":18446744073709551615,"method":"eth_chainId"})", "18446744073709551615"},
      {R"({"id":false,"jsonrpc":"1.0","method":"eth_chainId"})", "false"},
      {R"({"jsonrpc":7,"extra":{"deep":[]},"method":"eth_chainId","id":2})", "2"},
      {R"( {"method":"eth_chainId","params":[],"id":3} )"
       "\n",
       "3"},
      // The array form: id, method, params.
      {R"([5,"eth_chainId"])", "5"},
      {R"([null,"eth_chainId",[1,2]])", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.body), ok(R"("0xc05a6")", c.id)) << c.body;
}

// Bodies that are no request: one error envelope with id null, whatever id they carried.
TEST_F(RpcTest, UnreadableRequestsAnswerOneErrorWithIdNull) {
  const std::string prefix = R"({"error":{"code":-32000,"message":"bad JSON-RPC request: )";
  const std::string suffix = R"("},"id":null,"jsonrpc":"2.0"})";
  const std::vector<std::string> bodies = {
      R"({"id":1,"method":"eth_chainId","params":{}})",
      R"({"id":1,"method":"eth_chainId","params":null})",
      R"({"id":1,"method":"eth_chainId","params":"x"})",
      R"({"id":1,"params":[]})",
      R"({"id":1,"method":5})",
      R"({"id":1,"method":null})",
      R"({"id":1,"id":2,"method":"eth_chainId"})",
      R"({"id":1,"method":"eth_chainId","method":"eth_chainId"})",
      R"([1,"eth_chainId",[],4])",
      R"([1])",
      R"([])",
      R"({"id":1,"method":"eth_chainId"} x)",
      R"({"id":1,"method":"eth_chainId"}{})",
      R"({"id":1,"method":"eth_chainId")",
      "",
      "null",
      R"("eth_chainId")",
  };
  for (const std::string& body : bodies) {
    const std::string reply = call(body);
    EXPECT_TRUE(reply.starts_with(prefix)) << body << "\n" << reply;
    EXPECT_TRUE(reply.ends_with(suffix)) << body << "\n" << reply;
    EXPECT_NE(reply.find(" at line 1 column "), std::string::npos) << reply;
  }
}

TEST_F(RpcTest, UnknownMethodsAreNamedAsSent) {
  for (const std::string name :
       {"ETH_CHAINID", "eth_chainid", "eth_chainId ", "", "eth_accounts", "x\\\"y"})
    EXPECT_EQ(method(name), err("method not supported: " + name)) << name;
}

// What clients ask only for fee-market transactions says what to send instead.
TEST_F(RpcTest, FeeMarketMethodsPointToLegacyTransactions) {
  for (const std::string name : {"eth_feeHistory", "eth_maxPriorityFeePerGas", "eth_blobBaseFee"})
    EXPECT_EQ(method(name), err("method not supported: " + name +
                                "; only legacy transactions are accepted (with cast and forge, "
                                "pass --legacy)"))
        << name;
}

TEST_F(RpcTest, BodiesThatAreNotUtf8GetTheServersPlainRefusal) {
  Client c(port_);
  auto reply = c.send(request(verb::post, "/", "{\"id\":\"\xff\",\"method\":\"eth_chainId\"}"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400u);
  EXPECT_FALSE(reply->body.starts_with("{")) << reply->body;
}

class RpcAccountTest : public RpcTest {
 protected:
  void SetUp() override {
    RpcTest::SetUp();
    edit([](blockchain::Blockchain& c) {
      evm::EvmAccountData a;
      a.balance = (evm::u128{1} << 100) + 255;
      a.nonce = 300;
      a.code = {0x60, 0x00, 0xab};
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

// Every form of one address reads the same account; near-misses are refused.
TEST_F(RpcAccountTest, AddressFormsAndRefusals) {
  std::string upper = kAddr;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string balance = R"("0x100000000000000000000000ff")";
  struct Case {
    std::string param, reply;
  };
  const std::string invalid = err("invalid address");
  const std::vector<Case> cases = {
      {'"' + ("0x" + kAddr) + '"', ok(balance)},
      {'"' + ("0x" + upper) + '"', ok(balance)},
      {'"' + kAddr + '"', ok(balance)},
      {'"' + ("0x0x" + kAddr) + '"', ok(balance)},
      {'"' + ("0X" + kAddr) + '"', invalid},
      {'"' + ("0x" + kAddr.substr(1)) + '"', invalid},
      {'"' + ("0x" + kAddr + "0") + '"', invalid},
      {'"' + ("0x" + kAddr.substr(1) + "g") + '"', invalid},
      {R"("")", invalid},
      {"null", invalid},
      {"5", invalid},
      {R"({"address":"0x)" + kAddr + R"("})", invalid},
  };
  for (const Case& c : cases)
    EXPECT_EQ(method("eth_getBalance", "[" + c.param + R"(,"latest"])"), c.reply) << c.param;
  for (const std::string m :
       {"eth_getBalance", "eth_getTransactionCount", "eth_getCode", "eth_getStorageAt"}) {
    EXPECT_EQ(call(R"({"id":1,"method":")" + m + R"("})"), invalid) << m;
    EXPECT_EQ(method(m, "[]"), invalid) << m;
  }
}

TEST_F(RpcAccountTest, AccountReads) {
  const std::string addr = "\"0x" + kAddr + '"', other = "\"0x" + std::string(40, '1') + '"',
                    none = "\"0x" + std::string(40, '2') + '"';
  struct Case {
    std::string method, params, result;
  };
  const std::vector<Case> cases = {
      {"eth_getTransactionCount", "[" + addr + "]", R"("0x12c")"},
      {"eth_getTransactionCount", "[" + addr + R"(,"0x5"])", R"("0x12c")"},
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

// Every text that names a slot reads it, whatever its zeros, prefixes and letter case.
TEST_F(RpcAccountTest, StorageSlotForms) {
  const std::string five = "0x" + std::string(63, '0') + "5";
  const std::string abc = "0x" + std::string(61, '0') + "abc";
  const std::string zero = "0x" + std::string(64, '0');
  struct Case {
    std::string slot, word;  // slot as a JSON value
  };
  const std::vector<Case> cases = {
      {R"("0x0")", five},
      {R"("0x00")", five},
      {R"("0")", five},
      {R"("")", five},
      {R"("0x")", five},
      {'"' + ("0x" + std::string(64, '0')) + '"', five},
      {R"("0x0x0")", five},
      {"null", five},  // not a text: read as the empty text, slot 0
      {R"("0x0A")", abc},
      {R"("0xa")", abc},
      {R"("a")", abc},
      {'"' + ("0x" + std::string(63, '0') + "A") + '"', abc},
      {R"("0x1")", '"' + ("0x" + std::string(64, 'f')) + '"'},
      {R"("0x2")", zero},
      {R"("0xzz")", zero},
      {R"("10")", zero},  // hex 0x10, not decimal ten
  };
  for (const Case& c : cases) {
    const std::string word = c.word.starts_with('"') ? c.word : '"' + c.word + '"';
    EXPECT_EQ(method("eth_getStorageAt", R"(["0x)" + kAddr + R"(",)" + c.slot + R"(,"latest"])"),
              ok(word))
        << c.slot;
  }
}

TEST(RpcReaders, HexQuantity) {
  struct Case {
    std::optional<std::string_view> text;
    evm::u128 value;
  };
  const evm::u128 max = ~evm::u128{0};
  const std::string max_text = "0x" + std::string(32, 'f');
  const std::string over = "0x1" + std::string(32, '0');
  const std::string padded = "0x" + std::string(40, '0') + "1";
  const std::vector<Case> cases = {
      {std::nullopt, 0}, {"", 0},      {"0x", 0},    {"0x0x10", 16}, {"10", 16},
      {"0xFf", 255},     {"+ff", 255}, {"0x+a", 10}, {"++1", 0},     {"+", 0},
      {"0x-1", 0},       {" 1", 0},    {"1 ", 0},    {"0X1", 0},     {"0xg", 0},
      {max_text, max},   {over, 0},    {padded, 1},  {"1.5", 0},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(api::rpc_hex_quantity(c.text) == c.value) << (c.text ? *c.text : "nothing");
}

TEST(RpcReaders, HexBytes) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    std::optional<std::string_view> text;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}}, {"", {}},
      {"0x", {}},         {"0xABcd", {0xab, 0xcd}},
      {"0x0x00", {0}},    {"abc", {}},
      {"0xzz", {}},       {"0X00", {}},
      {"+00", {}},        {"01ff", {1, 0xff}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(api::rpc_hex_bytes(c.text), c.bytes) << (c.text ? *c.text : "nothing");
}

TEST(RpcReaders, TextParamIsEmptyForAnythingButAText) {
  const json::Array params = {json::Value("a"), json::Value(5), json::Value(nullptr),
                              json::Value(json::Object{{"k", json::Value("v")}})};
  EXPECT_EQ(api::rpc_text_param(params, 0), "a");
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(api::rpc_text_param(params, i), "") << i;
}

TEST(RpcEnvelopes, ErrorTextsAreEscaped) {
  EXPECT_EQ(api::rpc_err(json::Value("x"), "a \"b\"\n"),
            R"({"error":{"code":-32000,"message":"a \"b\"\n"},"id":"x","jsonrpc":"2.0"})");
  EXPECT_EQ(api::rpc_ok(json::Value(), json::Value(json::Array{})),
            R"({"id":null,"jsonrpc":"2.0","result":[]})");
}

}  // namespace

namespace {

using namespace rpc_test;

// A published client library talks to the endpoint as a wallet would.
TEST_F(RpcTest, EthersProviderReadsChainIdAndBalance) {
  const std::string root = MV_SOURCE_DIR;
  if (!std::filesystem::exists(root + "/node_modules/ethers/package.json"))
    GTEST_SKIP() << "node_modules/ethers is not installed (scripts/setup installs it)";
  if (std::system("node --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
  const std::string address = "0x" + std::string(40, '4');
  edit([&](blockchain::Blockchain& c) {
    evm::EvmAccountData a;
    a.balance = evm::u128{123456789} * 1'000'000'000'000'000'000ull + 7;  // above 2^64
    c.state.evm.accounts.insert_or_assign(address, a);
  });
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
  EXPECT_EQ(output, "chainId=787878 balance=123456789000000000000000007 block=0\n");
}

}  // namespace
