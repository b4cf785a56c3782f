// The JSON-RPC answers that name a place in the chain: batches, blocks by number, tag or hash,
// transactions decoded from their blocks, and log filters over block ranges.
#include <gtest/gtest.h>

#include "../../evm/execute/tx_builder.h"
#include "evm/execute.h"
#include "platform/hash/hash.h"
#include "platform/hex/hex.h"
#include "platform/mpt/mpt.h"
#include "platform/rlp/rlp.h"
#include "rpc_fixture.h"

namespace {

using namespace rpc_test;
using Bytes = std::vector<uint8_t>;

std::string quoted(const std::string& s) { return '"' + s + '"'; }

std::string word(uint64_t v) {
  std::string digits = api::rpc_quantity(v).substr(2);
  return "0x" + std::string(64 - digits.size(), '0') + digits;
}

std::string keccak_hex(const std::string& raw_hex) {
  return "0x" + hex::encode(hash::keccak256(hex::decode(raw_hex).value()));
}

TEST_F(RpcTest, BatchesAreAnsweredInOrderInOneArray) {
  const std::string chain = R"({"id":1,"jsonrpc":"2.0","result":"0xc05a6"})";
  struct Case {
    std::string body, reply;
  };
  const std::vector<Case> cases = {
      {R"([{"id":1,"method":"eth_chainId"}])", "[" + chain + "]"},
      {R"( [ {"id":7,"method":"net_version"},{"id":"a","method":"eth_syncing","jsonrpc":"2.0"}])",
       R"([{"id":7,"jsonrpc":"2.0","result":"787878"},{"id":"a","jsonrpc":"2.0","result":false}])"},
      // A request that cannot be read or is not served answers in its place; the rest go on.
      {R"([{"id":1,"method":"eth_chainId"},{"id":2},{"id":3,"method":"nope"},{"id":1,"method":"eth_chainId"}])",
       "[" + chain +
           R"(,{"error":{"code":-32000,"message":"bad JSON-RPC request: missing field `method` at line 1 column 8"},"id":null,"jsonrpc":"2.0"},)" +
           err("method not supported: nope", "3") + "," + chain + "]"},
      {R"([{"id":1,"method":"eth_chainId"},5])",
       "[" + chain +
           R"(,{"error":{"code":-32000,"message":"bad JSON-RPC request: invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},"id":null,"jsonrpc":"2.0"}])"},
      // Not valid JSON as a whole: one envelope.
      {R"([{"id":1,"method":"eth_chainId"})",
       R"({"error":{"code":-32000,"message":"bad JSON-RPC request: EOF while parsing a list at line 1 column 32"},"id":null,"jsonrpc":"2.0"})"},
      // An array that does not begin with an object keeps the positional form.
      {R"([1,"eth_chainId"])", chain},
      {R"([1,"eth_chainId",[],4])",
       R"({"error":{"code":-32000,"message":"bad JSON-RPC request: trailing characters at line 1 column 21"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.body), c.reply) << c.body;

  // Bounded: the largest batch is served, one more is refused whole.
  auto batch_of = [](size_t n) {
    std::string body = "[";
    for (size_t i = 0; i < n; ++i)
      body += std::string(i ? "," : "") + R"({"id":1,"method":"eth_chainId"})";
    return body + "]";
  };
  std::string all = "[";
  for (size_t i = 0; i < api::RPC_MAX_BATCH; ++i) all += (i ? "," : "") + chain;
  EXPECT_EQ(call(batch_of(api::RPC_MAX_BATCH)), all + "]");
  EXPECT_EQ(
      call(batch_of(api::RPC_MAX_BATCH + 1)),
      R"({"error":{"code":-32000,"message":"batch of more than 1000 requests"},"id":null,"jsonrpc":"2.0"})");
}

// A chain of blocks put in place directly: block 1 holds two EVM transactions around a
// transfer, block 2 none, block 3 one. Their raw texts need not decode for these answers.
class RpcChainTest : public RpcTest {
 protected:
  const std::vector<std::vector<std::string>> raws_ = {{"0xaa01", "bb02"}, {}, {"0x0xcc03"}};

  void SetUp() override {
    RpcTest::SetUp();
    edit([this](blockchain::Blockchain& c) {
      for (size_t b = 0; b < raws_.size(); ++b) {
        block::Block blk;
        blk.index = b + 1;
        blk.timestamp = 1000 + b;
        if (b == 0)
          blk.actions.push_back(action::ActionEnvelope::make_at(action::Transfer{"a", "b", 1}, 1));
        for (const std::string& raw : raws_[b])
          blk.actions.push_back(action::ActionEnvelope::make_at(action::EvmTransaction{raw}, 2));
        c.blocks.push_back(std::move(blk));
      }
    });
  }
};

const std::string kZeroWord = "0x" + std::string(64, '0');

// A block without receipts: the empty receipts trie, a zero bloom and no gas; its transactions
// trie holds the raw bytes under their RLP indexes.
std::string block_text(const block::Block& b) {
  std::string txs;
  std::vector<mpt::Entry> entries;
  for (const action::ActionEnvelope& e : b.actions) {
    const auto* tx = std::get_if<action::EvmTransaction>(&e.action);
    if (tx == nullptr) continue;
    std::string_view raw = tx->raw_tx;
    while (raw.starts_with("0x")) raw.remove_prefix(2);
    txs += (txs.empty() ? "" : ",") + quoted(keccak_hex(std::string(raw)));
    entries.push_back({rlp::encode_uint(entries.size()), hex::decode(raw).value()});
  }
  std::string compact;
  block::write_compact(compact, b);
  const uint64_t n = b.index;
  return R"({"difficulty":"0x0","extraData":"0x","gasLimit":"0x1c9c380","gasUsed":"0x0","hash":")" +
         api::rpc_block_hash(n) + R"(","logsBloom":"0x)" + std::string(512, '0') +
         R"(","miner":"0x)" + std::string(40, '0') + R"(","mixHash":")" + kZeroWord +
         R"(","nonce":"0x0000000000000000","number":")" + api::rpc_quantity(n) +
         R"(","parentHash":")" + api::rpc_block_hash(n == 0 ? 0 : n - 1) +
         R"(","receiptsRoot":"0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421")" +
         R"(,"sha3Uncles":"0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347")" +
         R"(,"size":")" + api::rpc_quantity(compact.size()) + R"(","stateRoot":")" +
         (b.state_root ? "0x" + *b.state_root : kZeroWord) + R"(","timestamp":")" +
         api::rpc_quantity(b.timestamp) + R"(","totalDifficulty":"0x0","transactions":[)" + txs +
         R"(],"transactionsRoot":")" + "0x" + hex::encode(mpt::root(entries)) + R"(","uncles":[]})";
}

TEST_F(RpcChainTest, BlocksAreAnsweredByNumberTagOrHash) {
  std::vector<block::Block> blocks;
  edit([&](blockchain::Blockchain& c) { blocks = c.blocks; });
  ASSERT_EQ(blocks.size(), 4u);
  ASSERT_EQ(api::rpc_bytes(mpt::kEmptyRoot),
            "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
  const std::string genesis = block_text(blocks[0]);
  const std::string one = block_text(blocks[1]);
  const std::string two = block_text(blocks[2]);
  const std::string three = block_text(blocks[3]);
  struct Case {
    std::string method, params, reply;
  };
  const std::vector<Case> cases = {
      {"eth_getBlockByNumber", R"(["0x0",false])", ok(genesis)},
      {"eth_getBlockByNumber", R"(["0x1",false])", ok(one)},
      {"eth_getBlockByNumber", R"(["0x2",true])", ok(two)},
      {"eth_getBlockByNumber", R"(["0x03"])", ok(three)},
      {"eth_getBlockByNumber", R"(["0x4",false])", ok("null")},
      {"eth_getBlockByNumber", R"(["0xffffffffffffffff",false])", ok("null")},
      {"eth_getBlockByNumber", R"(["earliest",false])", ok(genesis)},
      {"eth_getBlockByNumber", R"(["latest",false])", ok(three)},
      {"eth_getBlockByNumber", R"(["pending",false])", ok(three)},
      {"eth_getBlockByNumber", R"(["safe",false])", ok(three)},
      {"eth_getBlockByNumber", R"(["finalized",false])", ok(three)},
      {"eth_getBlockByNumber", "[]", ok(three)},
      {"eth_getBlockByNumber", R"(["1",false])", err("invalid block number")},
      {"eth_getBlockByNumber", R"(["0x",false])", err("invalid block number")},
      {"eth_getBlockByNumber", R"(["Latest",false])", err("invalid block number")},
      {"eth_getBlockByNumber", R"([1,false])", err("invalid block number")},
      {"eth_getBlockByHash", "[" + quoted(api::rpc_block_hash(1)) + ",false]", ok(one)},
      {"eth_getBlockByHash", "[" + quoted(api::rpc_block_hash(0)) + "]", ok(genesis)},
      {"eth_getBlockByHash", "[" + quoted(api::rpc_block_hash(4)) + "]", ok("null")},
      {"eth_getBlockByHash", "[" + quoted("0x" + std::string(63, '0') + "A") + "]", ok("null")},
      {"eth_getBlockByHash", "[" + quoted(api::rpc_block_hash(1).substr(2)) + "]", ok("null")},
      {"eth_getBlockByHash", R"(["anything"])", ok("null")},
      {"eth_getBlockByHash", "[]", ok("null")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(method(c.method, c.params), c.reply) << c.method << c.params;
}

// Receipts for the chain above: two logs in block 1 (the second transaction's), one in block 3.
class RpcLogTest : public RpcChainTest {
 protected:
  const std::string a_ = "0x" + std::string(40, 'a');
  const std::string b_ = "0x" + std::string(40, 'b');
  const std::string t1_ = word(1), t2_ = word(2), t3_ = word(3);

  void SetUp() override {
    RpcChainTest::SetUp();
    edit([this](blockchain::Blockchain& c) {
      auto put = [&](const std::string& raw, uint64_t block, std::vector<evm::EvmLog> logs) {
        evm::EvmReceipt r;
        r.block_index = block;
        r.from = b_;
        r.success = true;
        r.logs = std::move(logs);
        c.state.evm.receipts.insert_or_assign(keccak_hex(raw), r);
      };
      put("aa01", 1, {});
      put("bb02", 1, {{a_, {t1_, t2_}, "0x01"}, {b_, {t2_}, "0x02"}});
      put("cc03", 3, {{a_, {t1_, t3_}, "0x03"}});
    });
  }

  std::string log_text(const std::string& address, const std::vector<std::string>& topics,
                       const std::string& data, uint64_t block, uint64_t log_index,
                       const std::string& raw, uint64_t tx_index) const {
    json::Array t(topics.begin(), topics.end());
    return json::to_string(json::Object{
        {"address", address},
        {"blockHash", api::rpc_block_hash(block)},
        {"blockNumber", api::rpc_quantity(block)},
        {"data", data},
        {"logIndex", api::rpc_quantity(log_index)},
        {"removed", false},
        {"topics", std::move(t)},
        {"transactionHash", keccak_hex(raw)},
        {"transactionIndex", api::rpc_quantity(tx_index)},
    });
  }
};

TEST_F(RpcLogTest, LogsAreFilteredByRangeHashAddressAndTopicsInChainOrder) {
  const std::string l1 = log_text(a_, {t1_, t2_}, "0x01", 1, 0, "bb02", 1);
  const std::string l2 = log_text(b_, {t2_}, "0x02", 1, 1, "bb02", 1);
  const std::string l3 = log_text(a_, {t1_, t3_}, "0x03", 3, 0, "cc03", 0);
  auto logs = [](std::vector<std::string> items) {
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : ",") + i;
    return ok("[" + out + "]");
  };
  std::string a_upper = "0x" + std::string(40, 'A');
  struct Case {
    std::string filter, reply;
  };
  const std::vector<Case> cases = {
      {"", logs({l1, l2, l3})},
      {"{}", logs({l1, l2, l3})},
      {"null", logs({l1, l2, l3})},
      // Ranges by number and tag; a range past the tip stops at it.
      {R"({"fromBlock":"0x1","toBlock":"0x1"})", logs({l1, l2})},
      {R"({"fromBlock":"0x2"})", logs({l3})},
      {R"({"fromBlock":"0x2","toBlock":"0x2"})", logs({})},
      {R"({"fromBlock":"latest"})", logs({l3})},
      {R"({"fromBlock":"earliest","toBlock":"0x1"})", logs({l1, l2})},
      {R"({"toBlock":"0x9"})", logs({l1, l2, l3})},
      {R"({"fromBlock":"0x3","toBlock":"0x1"})", logs({})},
      {R"({"fromBlock":"0x9"})", logs({})},
      {R"({"fromBlock":"one"})", err("invalid fromBlock")},
      {R"({"toBlock":7})", err("invalid toBlock")},
      // One block by its hash; a hash the chain does not have finds nothing.
      {R"({"blockHash":")" + api::rpc_block_hash(3) + R"("})", logs({l3})},
      {R"({"blockHash":")" + api::rpc_block_hash(3) + R"(","fromBlock":"0x1","toBlock":"0x1"})",
       logs({l3})},
      {R"({"blockHash":")" + api::rpc_block_hash(2) + R"("})", logs({})},
      {R"({"blockHash":")" + api::rpc_block_hash(8) + R"("})", logs({})},
      // Addresses: one, in capitals, a list, or without "0x" (which matches nothing).
      {R"({"address":")" + a_ + R"("})", logs({l1, l3})},
      {R"({"address":")" + a_upper + R"("})", logs({l1, l3})},
      {R"({"address":[")" + b_ + R"(",")" + a_ + R"("]})", logs({l1, l2, l3})},
      {R"({"address":[")" + b_ + R"("]})", logs({l2})},
      {R"({"address":[]})", logs({})},
      {R"({"address":")" + a_.substr(2) + R"("})", logs({})},
      // Topics by position, null for any, a list for alternatives.
      {R"({"topics":[")" + t1_ + R"("]})", logs({l1, l3})},
      {R"({"topics":[")" + t2_ + R"("]})", logs({l2})},
      {R"({"topics":[null,")" + t2_ + R"("]})", logs({l1})},
      {R"({"topics":[null,[")" + t2_ + R"(",")" + t3_ + R"("]]})", logs({l1, l3})},
      {R"({"topics":[[")" + t2_ + R"(",")" + t1_ + R"("]]})", logs({l1, l2, l3})},
      {R"({"topics":[null]})", logs({l1, l2, l3})},
      {R"({"topics":[null,null]})", logs({l1, l3})},
      {R"({"topics":[")" + t1_ + R"(",null,null]})", logs({})},
      {R"({"topics":[]})", logs({l1, l2, l3})},
      // Everything at once.
      {R"({"fromBlock":"0x1","toBlock":"latest","address":")" + a_ + R"(","topics":[")" + t1_ +
           R"(",")" + t3_ + R"("]})",
       logs({l3})},
  };
  for (const Case& c : cases) {
    const std::string params = c.filter.empty() ? "[]" : "[" + c.filter + "]";
    EXPECT_EQ(method("eth_getLogs", params), c.reply) << params;
  }
}

// A range with more EVM transactions than one query may look at is refused, and so is one
// whose logs are too many; a narrower range is answered.
TEST_F(RpcTest, LogQueriesOverTooMuchAreRefused) {
  const size_t blocks = 2;
  edit([&](blockchain::Blockchain& c) {
    for (size_t b = 1; b <= blocks; ++b) {
      block::Block blk;
      blk.index = b;
      for (size_t i = 0; i < 6000; ++i) {
        const std::string raw = hex::encode(std::vector<uint8_t>{
            static_cast<uint8_t>(b), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
        blk.actions.push_back(action::ActionEnvelope::make_at(action::EvmTransaction{raw}, 0));
        evm::EvmReceipt r;
        r.block_index = b;
        r.logs.push_back({"0x" + std::string(40, 'a'), {}, "0x"});
        if (b == 2) r.logs.push_back({"0x" + std::string(40, 'a'), {}, "0x"});
        c.state.evm.receipts.insert_or_assign(keccak_hex(raw), r);
      }
      c.blocks.push_back(std::move(blk));
    }
  });
  EXPECT_EQ(method("eth_getLogs", "[]"),
            err("log query covers more than 10000 transactions; ask for a narrower block range"));
  EXPECT_EQ(method("eth_getLogs", R"([{"fromBlock":"0x2"}])"),
            err("log query covers more than 10000 logs; ask for a narrower block range"));
  const json::Value one =
      json::parse(method("eth_getLogs", R"([{"toBlock":"0x1"}])"), json::Source::text).value();
  EXPECT_EQ(one.as_object()->at("result").as_array()->size(), 6000u);
}

// Each transaction decoded again from its block: a creation, a value transfer and a call.
TEST_F(RpcTest, TransactionsAnswerTheirSignedFields) {
  const auto key = evm_test::test_key(11);
  const std::string sender = evm::EvmState::addr_key(evm_test::address_of(key));
  edit([&](blockchain::Blockchain& c) {
    evm::EvmAccountData a;
    a.balance = evm::u128{100} * evm::WEI_PER_VEXO;
    c.state.evm.accounts.insert_or_assign(sender, a);
  });
  const evm::Address other = evm::parse_address(std::string(40, '7')).value();
  std::vector<evm_test::UnsignedTx> txs(3);
  txs[0].gas_limit = 100'000;
  txs[0].data = {0x60, 0x00, 0x60, 0x00, 0xf3};  // returns empty code
  txs[1].nonce = 1;
  txs[1].to = other;
  txs[1].value = 777;
  txs[1].gas_price = 2'000'000'000;
  txs[2].nonce = 2;
  txs[2].to = other;
  txs[2].gas_limit = 30'000;
  txs[2].data = {0xde, 0xad, 0xbe, 0xef};
  for (size_t i = 0; i < txs.size(); ++i) {
    const Bytes raw = evm_test::raw_tx(txs[i], key);
    const std::string hash = "0x" + hex::encode(hash::keccak256(raw));
    ASSERT_EQ(method("eth_sendRawTransaction", "[\"0x" + hex::encode(raw) + "\"]"),
              ok(quoted(hash)));
    const evm_test::Signature sig = evm_test::sign(txs[i], key);
    auto quantity_of = [](const Bytes& be) {
      std::string d = hex::encode(be);
      const size_t f = d.find_first_not_of('0');
      return "0x" + (f == std::string::npos ? std::string("0") : d.substr(f));
    };
    const json::Value expected = json::Object{
        {"blockHash", api::rpc_block_hash(i + 1)},
        {"blockNumber", api::rpc_quantity(i + 1)},
        {"chainId", "0xc05a6"},
        {"from", sender},
        {"gas", api::rpc_quantity(txs[i].gas_limit)},
        {"gasPrice", api::rpc_quantity(txs[i].gas_price)},
        {"hash", hash},
        {"input", "0x" + hex::encode(txs[i].data)},
        {"nonce", api::rpc_quantity(txs[i].nonce)},
        {"r", quantity_of(sig.r)},
        {"s", quantity_of(sig.s)},
        {"to", txs[i].to ? json::Value(evm::EvmState::addr_key(*txs[i].to)) : json::Value()},
        {"transactionIndex", "0x0"},
        {"type", "0x0"},
        {"v", api::rpc_quantity(evm::CHAIN_ID * 2 + 35 + static_cast<uint64_t>(sig.recovery_id))},
        {"value", api::rpc_quantity(txs[i].value)},
    };
    EXPECT_EQ(method("eth_getTransactionByHash", "[\"" + hash + "\"]"),
              ok(json::to_string(expected)))
        << i;
    // A block asked for with true holds the same objects in place of the hashes.
    const json::Value full = result_of(
        method("eth_getBlockByNumber", "[" + quoted(api::rpc_quantity(i + 1)) + ",true]"));
    EXPECT_EQ(full.as_object()->at("transactions"), json::Value(json::Array{expected})) << i;
    // The receipt's price is the one signed: there is no base fee.
    const json::Value receipt =
        result_of(method("eth_getTransactionReceipt", "[" + quoted(hash) + "]"));
    EXPECT_EQ(receipt.as_object()->at("effectiveGasPrice"),
              json::Value(api::rpc_quantity(txs[i].gas_price)))
        << i;
  }
  // The block lists it among its transactions.
  const std::string second = "0x" + hex::encode(hash::keccak256(evm_test::raw_tx(txs[1], key)));
  const json::Value block =
      json::parse(method("eth_getBlockByNumber", R"(["0x2",false])"), json::Source::text).value();
  EXPECT_EQ(block.as_object()->at("result").as_object()->at("transactions"),
            json::Value(json::Array{json::Value(second)}));
}

}  // namespace
