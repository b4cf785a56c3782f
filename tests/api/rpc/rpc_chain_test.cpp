// The JSON-RPC answers that name a place in the chain: batches, blocks by number, tag or hash,
// transactions decoded from their blocks, and log filters over block ranges.
#include <gtest/gtest.h>

#include <optional>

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

// Wraps s in double quotes without escaping anything. Every caller here passes hex, quantities or
// hashes, which hold no quote or backslash.
std::string quoted(const std::string& s) { return '"' + s + '"'; }

// Builds a 32-byte hex word from a number by left-padding the quantity's digits with zeros to 64.
// For example, word(7) turns "0x7" into "0x" followed by 63 zeros and a 7. A uint64 has at most 16
// hex digits, so the pad is never negative. The words serve as log topics and as well-formed
// hashes that no block has.
std::string word(uint64_t v) {
  std::string digits = api::rpc_quantity(v).substr(2);
  return "0x" + std::string(64 - digits.size(), '0') + digits;
}

// Gives the hash under which receipts are stored: keccak-256 of the decoded bytes, as "0x" and
// hex. raw_hex must be plain hex without the "0x" prefix, so callers pass unprefixed texts or
// strip the prefix with substr(2) first.
std::string keccak_hex(const std::string& raw_hex) {
  return "0x" + hex::encode(hash::keccak256(hex::decode(raw_hex).value()));
}

TEST_F(RpcTest, BatchesAreAnsweredInOrderInOneArray) {
  // The answer eth_chainId gives under id 1. Every batch entry with id 1 expects this same text.
  const std::string chain = R"({"id":1,"jsonrpc":"2.0","result":"0xc05a6"})";
  struct Case {
    std::string body, reply;
  };
  // The answer for a batch entry that is not a JSON object. Its id is null because no id can be
  // read from it.
  const std::string not_object =
      R"({"error":{"code":-32600,"message":"bad JSON-RPC request: not a request object"},"id":null,"jsonrpc":"2.0"})";
  const std::vector<Case> cases = {
      {R"([{"id":1,"method":"eth_chainId"}])", "[" + chain + "]"},
      {R"( [ {"id":7,"method":"net_version"},{"id":"a","method":"eth_syncing","jsonrpc":"2.0"}])",
       R"([{"id":7,"jsonrpc":"2.0","result":"787878"},{"id":"a","jsonrpc":"2.0","result":false}])"},
      // A request that cannot be read or is not served answers in its place, under its id;
      // the rest go on.
      {R"([{"id":1,"method":"eth_chainId"},{"id":2},{"id":3,"method":"nope"},{"id":1,"method":"eth_chainId"}])",
       "[" + chain +
           R"(,{"error":{"code":-32600,"message":"bad JSON-RPC request: missing field `method`"},"id":2,"jsonrpc":"2.0"},)" +
           err("method not supported: nope (the method nope does not exist/is not available)", "3",
               api::RPC_METHOD_NOT_FOUND) +
           "," + chain + "]"},
      {R"([{"id":1,"method":"eth_chainId"},5])", "[" + chain + "," + not_object + "]"},
      // Not valid JSON as a whole: one envelope.
      {R"([{"id":1,"method":"eth_chainId"})",
       R"({"error":{"code":-32700,"message":"bad JSON-RPC request: EOF while parsing a list at line 1 column 32"},"id":null,"jsonrpc":"2.0"})"},
      // An array is always a batch: its entries are no requests.
      {R"([1,"eth_chainId"])", "[" + not_object + "," + not_object + "]"},
  };
  // Each body is sent as raw text through call, so leading spaces, non-object entries and broken
  // JSON reach the server unchanged.
  for (const Case& c : cases) EXPECT_EQ(call(c.body), c.reply) << c.body;

  // Bounded: the largest batch is served, one more is refused whole.
  auto batch_of = [](size_t n) {
    std::string body = "[";
    for (size_t i = 0; i < n; ++i)
      body += std::string(i ? "," : "") + R"({"id":1,"method":"eth_chainId"})";
    return body + "]";
  };
  std::string all = "[";
  // The expected answer is one copy of the eth_chainId answer per request, joined in the same
  // order as the batch.
  for (size_t i = 0; i < api::RPC_MAX_BATCH; ++i) all += (i ? "," : "") + chain;
  EXPECT_EQ(call(batch_of(api::RPC_MAX_BATCH)), all + "]");
  // One entry over the limit gets a single error object with a null id, not an array, and none of
  // its entries is answered. The message's literal count ties this check to RPC_MAX_BATCH being
  // 1000.
  EXPECT_EQ(
      call(batch_of(api::RPC_MAX_BATCH + 1)),
      R"({"error":{"code":-32600,"message":"batch of more than 1000 requests"},"id":null,"jsonrpc":"2.0"})");
}

// A chain of blocks put in place directly: block 1 holds two EVM transactions around a
// transfer, block 2 none, block 3 one. Their raw texts need not decode for these answers.
class RpcChainTest : public RpcTest {
 protected:
  // The raw texts for blocks 1 to 3, one list per block. "0xaa01" has the prefix and "bb02" does
  // not, so both forms are covered; block_text strips the prefix before hashing.
  const std::vector<std::vector<std::string>> raws_ = {{"0xaa01", "bb02"}, {}, {"0xcc03"}};

  void SetUp() override {
    // The base SetUp runs first: the loop below links to c.blocks.back(), so at least one block
    // must already be there. The test later counts four blocks, the genesis among them.
    RpcTest::SetUp();
    edit([this](blockchain::Blockchain& c) {
      // Loop position b builds block b + 1. Timestamps 1000, 1001 and 1002 keep the blocks
      // distinct even where their action lists are equal or empty.
      for (size_t b = 0; b < raws_.size(); ++b) {
        block::Block blk;
        blk.index = b + 1;
        blk.timestamp = 1000 + b;
        // The transfer is pushed ahead of block 1's EVM transactions. It is not an EVM
        // transaction, so it is not counted: the block reports two transactions, and bb02 is
        // transaction index 1, not 2.
        if (b == 0)
          blk.actions.push_back(action::ActionEnvelope::make_at(action::Transfer{"a", "b", 1}, 1));
        for (const std::string& raw : raws_[b])
          blk.actions.push_back(action::ActionEnvelope::make_at(action::EvmTransaction{raw}, 2));
        // Each block links to the current tip. Its hash is computed only once the actions,
        // timestamp and parent are in place.
        blk.prev_hash = c.blocks.back().hash;
        blk.hash = block::Block::compute_hash(blk);
        c.blocks.push_back(std::move(blk));
      }
      // The hashes are taken after the loop, genesis included, so hashes_[i] is block i's hash.
      for (const block::Block& b : c.blocks) hashes_.push_back("0x" + b.hash);
    });
  }
  std::vector<std::string> hashes_;  // of each block, by index
};

// 32 zero bytes in hex. It stands for mixHash and for a block whose state_root is unset.
const std::string kZeroWord = "0x" + std::string(64, '0');

// A block without receipts: the empty receipts trie, a zero bloom and no gas; its transactions
// trie holds the raw bytes under their RLP indexes.
std::string block_text(const block::Block& b) {
  // txs collects the hashes listed in the block; entries collects the (key, raw bytes) pairs of
  // the transactions trie.
  std::string txs;
  std::vector<mpt::Entry> entries;
  for (const action::ActionEnvelope& e : b.actions) {
    const auto* tx = std::get_if<action::EvmTransaction>(&e.action);
    // Non-EVM actions, such as block 1's transfer, appear neither in the list nor in the trie.
    if (tx == nullptr) continue;
    std::string_view raw = tx->raw_tx;
    while (raw.starts_with("0x")) raw.remove_prefix(2);
    txs += (txs.empty() ? "" : ",") + quoted(keccak_hex(std::string(raw)));
    // The key is the RLP of the transaction's position among the EVM transactions, read before the
    // push: 0 for the first, then 1.
    entries.push_back({rlp::encode_uint(entries.size()), hex::decode(raw).value()});
  }
  std::string compact;
  // The block's size is the length of its compact encoding, not the length of its JSON.
  block::write_compact(compact, b);
  const uint64_t n = b.index;
  // The keys are written in alphabetical order because the answers are compared as exact text. The
  // fixed receiptsRoot is checked against mpt::kEmptyRoot by the test below.
  return R"({"difficulty":"0x0","extraData":"0x","gasLimit":"0x1c9c380","gasUsed":"0x0","hash":")" +
         std::string("0x") + b.hash + R"(","logsBloom":"0x)" + std::string(512, '0') +
         R"(","miner":"0x)" + std::string(40, '0') + R"(","mixHash":")" + kZeroWord +
         R"(","nonce":"0x0000000000000000","number":")" + api::rpc_quantity(n) +
         R"(","parentHash":"0x)" + b.prev_hash +
         R"(","receiptsRoot":"0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421")" +
         R"(,"sha3Uncles":"0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347")" +
         R"(,"size":")" + api::rpc_quantity(compact.size()) + R"(","stateRoot":")" +
         (b.state_root ? "0x" + *b.state_root : kZeroWord) + R"(","timestamp":")" +
         api::rpc_quantity(b.timestamp) + R"(","totalDifficulty":"0x0","transactions":[)" + txs +
         R"(],"transactionsRoot":")" + "0x" + hex::encode(mpt::root(entries)) + R"(","uncles":[]})";
}

TEST_F(RpcChainTest, BlocksAreAnsweredByNumberTagOrHash) {
  std::vector<block::Block> blocks;
  // The blocks are copied out inside edit, so the expected texts are built from the stored blocks.
  edit([&](blockchain::Blockchain& c) { blocks = c.blocks.to_vector(); });
  ASSERT_EQ(blocks.size(), 4u);
  // Confirms that the receiptsRoot literal in block_text is the empty trie root, so that text
  // matches blocks without receipts.
  ASSERT_EQ(api::rpc_bytes(mpt::kEmptyRoot),
            "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
  const std::string genesis = block_text(blocks[0]);
  const std::string one = block_text(blocks[1]);
  const std::string two = block_text(blocks[2]);
  const std::string three = block_text(blocks[3]);
  auto hash = [&](size_t i) { return "0x" + blocks[i].hash; };
  // Upper-cases only the digits after "0x", so a hash looked up in capitals must still be found.
  auto upper = [](std::string h) {
    for (size_t i = 2; i < h.size(); ++i)
      h[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(h[i])));
    return h;
  };
  const std::string bad_block = bad_param(
      R"(invalid block: parameter 0 must be a tag (\"latest\", \"earliest\", \"pending\", )"
      R"(\"safe\", \"finalized\"), a block number or {\"blockHash\": ...})");
  const std::string bad_hash =
      bad_param(R"(invalid hash: parameter 0 must be \"0x\" and 64 hex digits)");
  struct Case {
    std::string method, params, reply;
  };
  // A leading zero ("0x03") is accepted. A number past the tip, even the largest uint64, answers
  // null instead of an error. Decimal "1", a bare "0x" and a JSON number are refused. Tags are
  // case-sensitive ("Latest" fails), and pending, safe and finalized all mean the tip. A missing
  // boolean defaults without error, while "yes" is refused. word(1) is a well-formed hash that no
  // block has, so it answers null.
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
      {"eth_getBlockByNumber", R"(["1",false])", bad_block},
      {"eth_getBlockByNumber", R"(["0x",false])", bad_block},
      {"eth_getBlockByNumber", R"(["Latest",false])", bad_block},
      {"eth_getBlockByNumber", R"([1,false])", bad_block},
      {"eth_getBlockByNumber", R"(["0x1","yes"])",
       bad_param("invalid boolean: parameter 1 must be true or false")},
      {"eth_getBlockByNumber", "[]", bad_param("invalid block: parameter 0 is missing")},
      {"eth_getBlockByHash", "[" + quoted(hash(1)) + ",false]", ok(one)},
      {"eth_getBlockByHash", "[" + quoted(hash(0)) + "]", ok(genesis)},
      {"eth_getBlockByHash", "[" + quoted(upper(hash(3))) + "]", ok(three)},
      {"eth_getBlockByHash", "[" + quoted(word(1)) + "]", ok("null")},
      {"eth_getBlockByHash", "[" + quoted(hash(1).substr(2)) + "]", bad_hash},
      {"eth_getBlockByHash", R"(["anything"])", bad_hash},
      {"eth_getBlockByHash", R"(["0x1234"])", bad_hash},
      {"eth_getBlockByHash", R"([5])", bad_hash},
      {"eth_getBlockByHash", "[]", bad_param("invalid hash: parameter 0 is missing")},
      // The other reads of a block, by number or by hash.
      {"eth_getBlockTransactionCountByNumber", R"(["0x1"])", ok(R"("0x2")")},
      {"eth_getBlockTransactionCountByNumber", R"(["0x2"])", ok(R"("0x0")")},
      {"eth_getBlockTransactionCountByNumber", R"(["0x9"])", ok("null")},
      {"eth_getBlockTransactionCountByHash", "[" + quoted(hash(3)) + "]", ok(R"("0x1")")},
      {"eth_getBlockTransactionCountByHash", "[" + quoted(word(9)) + "]", ok("null")},
      {"eth_getUncleCountByBlockNumber", R"(["latest"])", ok(R"("0x0")")},
      {"eth_getUncleCountByBlockNumber", R"(["0x9"])", ok("null")},
      {"eth_getUncleCountByBlockHash", "[" + quoted(hash(2)) + "]", ok(R"("0x0")")},
      {"eth_getUncleByBlockNumberAndIndex", R"(["0x1","0x0"])", ok("null")},
      {"eth_getUncleByBlockNumberAndIndex", R"(["0x1"])",
       bad_param("invalid quantity: parameter 1 is missing")},
      {"eth_getBlockReceipts", R"(["0x2"])", ok("[]")},
      {"eth_getBlockReceipts", R"(["0x9"])", ok("null")},
      {"eth_getBlockReceipts", "[" + quoted(hash(2)) + "]", ok("[]")},
  };
  // method wraps the params in a request and returns the whole answer text. The stream labels a
  // failing case with its method and params.
  for (const Case& c : cases)
    EXPECT_EQ(method(c.method, c.params), c.reply) << c.method << c.params;
}

// Receipts for the chain above: two logs in block 1 (the second transaction's), one in block 3.
class RpcLogTest : public RpcChainTest {
 protected:
  const std::string a_ = "0x" + std::string(40, 'a');
  const std::string b_ = "0x" + std::string(40, 'b');
  // Topic words. t1_ and t2_ make up the first log's topics; t3_ is only in block 3's log.
  const std::string t1_ = word(1), t2_ = word(2), t3_ = word(3);

  void SetUp() override {
    RpcChainTest::SetUp();
    edit([this](blockchain::Blockchain& c) {
      // Stores a receipt under the transaction's hash. The unprefixed raws match what block_text
      // and the server hash.
      auto put = [&](const std::string& raw, uint64_t block, std::vector<evm::EvmLog> logs) {
        evm::EvmReceipt r;
        r.block_index = block;
        r.from = b_;
        r.success = true;
        r.logs = std::move(logs);
        c.state.evm.receipts.insert_or_assign(keccak_hex(raw), r);
      };
      // aa01 has a receipt but no logs, so the first log of block 1 comes from bb02 at log index
      // 0.
      put("aa01", 1, {});
      put("bb02", 1, {{a_, {t1_, t2_}, "0x01"}, {b_, {t2_}, "0x02"}});
      put("cc03", 3, {{a_, {t1_, t3_}, "0x03"}});
    });
  }

  // Builds the expected text of one log with the keys in alphabetical order. log_index counts
  // across the block, and tx_index is the position among the block's EVM transactions.
  std::string log_text(const std::string& address, const std::vector<std::string>& topics,
                       const std::string& data, uint64_t block, uint64_t log_index,
                       const std::string& raw, uint64_t tx_index) const {
    json::Array t(topics.begin(), topics.end());
    return json::to_string(json::Object{
        {"address", address},
        {"blockHash", hashes_[block]},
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
  // Both logs of bb02 take indexes 0 and 1 in block 1 at transaction index 1, behind aa01. cc03 is
  // block 3's only transaction, so its log is at index 0.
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
  // Starts the range at the genesis so that every block is searched.
  const std::string all = R"("fromBlock":"earliest")";
  const std::string bad_address =
      bad_param(R"(invalid address: address must be \"0x\" and 40 hex digits)");
  const std::string bad_topic =
      bad_param(R"(invalid hash: topics[0] must be \"0x\" and 64 hex digits)");
  // When fromBlock is missing it is the tip, 0x3, so a lone toBlock of 0x1 is refused. When
  // toBlock is missing it is also the tip, hence the "after toBlock 0x3" error for 0x9. A topic
  // position, even null, requires the log to have that many topics. So [null,null] drops l2, which
  // has one topic, and [t1,null,null] matches nothing, since no log has three.
  const std::vector<Case> cases = {
      // No range is the latest block alone.
      {"{}", logs({l3})},
      {"", bad_param("invalid object: parameter 0 is missing")},
      {"null", bad_param("invalid object: parameter 0 is missing")},
      {"5", bad_param("invalid object: parameter 0 must be a JSON object")},
      // Ranges by number and tag; a range past the tip stops at it.
      {R"({"fromBlock":"0x1","toBlock":"0x1"})", logs({l1, l2})},
      {R"({"fromBlock":"0x2"})", logs({l3})},
      {R"({"fromBlock":"0x2","toBlock":"0x2"})", logs({})},
      {R"({"fromBlock":"latest"})", logs({l3})},
      {R"({"fromBlock":"earliest","toBlock":"0x1"})", logs({l1, l2})},
      {R"({"fromBlock":"0x0","toBlock":"0x9"})", logs({l1, l2, l3})},
      {R"({"toBlock":"0x1"})", bad_param("invalid params: fromBlock 0x3 is after toBlock 0x1")},
      {R"({"fromBlock":"0x3","toBlock":"0x1"})",
       bad_param("invalid params: fromBlock 0x3 is after toBlock 0x1")},
      {R"({"fromBlock":"0x9"})", bad_param("invalid params: fromBlock 0x9 is after toBlock 0x3")},
      {R"({"fromBlock":"one"})",
       bad_param(R"(invalid block: fromBlock must be a tag (\"latest\", \"earliest\", )"
                 R"(\"pending\", \"safe\", \"finalized\"), a block number or )"
                 R"({\"blockHash\": ...})")},
      // One block by its hash, in any letter case; a hash the chain does not have is an error,
      // and a hash with a range is refused.
      {R"({"blockHash":")" + hashes_[3] + R"("})", logs({l3})},
      {R"({"blockHash":")" + hashes_[1] + R"("})", logs({l1, l2})},
      {R"({"blockHash":")" + hashes_[2] + R"("})", logs({})},
      {R"({"blockHash":")" + word(8) + R"("})", err("unknown block: " + word(8))},
      {R"({"blockHash":")" + hashes_[3] + R"(","fromBlock":"0x1","toBlock":"0x1"})",
       bad_param("invalid params: blockHash cannot be given together with fromBlock or toBlock")},
      {R"({"blockHash":"0x1234"})",
       bad_param(R"(invalid hash: blockHash must be \"0x\" and 64 hex digits)")},
      // Addresses: one, in capitals, a list; an empty list is no condition.
      {"{" + all + R"(,"address":")" + a_ + R"("})", logs({l1, l3})},
      {"{" + all + R"(,"address":")" + a_upper + R"("})", logs({l1, l3})},
      {"{" + all + R"(,"address":[")" + b_ + R"(",")" + a_ + R"("]})", logs({l1, l2, l3})},
      {"{" + all + R"(,"address":[")" + b_ + R"("]})", logs({l2})},
      {"{" + all + R"(,"address":[]})", logs({l1, l2, l3})},
      {"{" + all + R"(,"address":")" + a_.substr(2) + R"("})", bad_address},
      {"{" + all + R"(,"address":5})", bad_address},
      {"{" + all + R"(,"address":[5]})", bad_address},
      // Topics by position, null for any, a list for alternatives.
      {"{" + all + R"(,"topics":[")" + t1_ + R"("]})", logs({l1, l3})},
      {"{" + all + R"(,"topics":[")" + t2_ + R"("]})", logs({l2})},
      {"{" + all + R"(,"topics":[null,")" + t2_ + R"("]})", logs({l1})},
      {"{" + all + R"(,"topics":[null,[")" + t2_ + R"(",")" + t3_ + R"("]]})", logs({l1, l3})},
      {"{" + all + R"(,"topics":[[")" + t2_ + R"(",")" + t1_ + R"("]]})", logs({l1, l2, l3})},
      {"{" + all + R"(,"topics":[null]})", logs({l1, l2, l3})},
      {"{" + all + R"(,"topics":[null,null]})", logs({l1, l3})},
      {"{" + all + R"(,"topics":[")" + t1_ + R"(",null,null]})", logs({})},
      {"{" + all + R"(,"topics":[]})", logs({l1, l2, l3})},
      {"{" + all + R"(,"topics":"x"})",
       bad_param("invalid params: topics must be an array of at most 4 positions")},
      {"{" + all + R"(,"topics":[null,null,null,null,null]})",
       bad_param("invalid params: topics must be an array of at most 4 positions")},
      {"{" + all + R"(,"topics":["0x12"]})", bad_topic},
      // Everything at once.
      {R"({"fromBlock":"0x1","toBlock":"latest","address":")" + a_ + R"(","topics":[")" + t1_ +
           R"(",")" + t3_ + R"("]})",
       logs({l3})},
  };
  for (const Case& c : cases) {
    // An empty filter stands for no parameter at all, so the request is sent with an empty params
    // array.
    const std::string params = c.filter.empty() ? "[]" : "[" + c.filter + "]";
    EXPECT_EQ(method("eth_getLogs", params), c.reply) << params;
  }
}

// Logs are numbered across their block, in receipts and in log queries alike, so that
// (block, logIndex) names one log.
TEST_F(RpcTest, LogIndexesCountAcrossTheBlock) {
  // The raws carry the "0x" prefix, which is stripped before hashing for the receipt key and for
  // the lookups below.
  const std::vector<std::string> raws = {"0x01", "0x02", "0x03"};
  // 2 + 3 + 4 = 9 logs in one block, so a single sequence runs from 0x0 to 0x8. The second
  // transaction's logs start at 0x2, not 0x0.
  const std::vector<size_t> counts = {2, 3, 4};
  edit([&](blockchain::Blockchain& c) {
    block::Block blk;
    blk.index = 1;
    blk.prev_hash = c.blocks.back().hash;
    for (size_t t = 0; t < raws.size(); ++t) {
      blk.actions.push_back(action::ActionEnvelope::make_at(action::EvmTransaction{raws[t]}, 0));
      evm::EvmReceipt r;
      r.block_index = 1;
      for (size_t i = 0; i < counts[t]; ++i)
        r.logs.push_back({"0x" + std::string(40, 'a'), {}, "0x"});
      c.state.evm.receipts.insert_or_assign(keccak_hex(raws[t].substr(2)), r);
    }
    // The hash is computed only after all three transactions are in the block.
    blk.hash = block::Block::compute_hash(blk);
    c.blocks.push_back(std::move(blk));
  });
  auto indexes = [](const json::Value& logs) {
    std::vector<std::string> out;
    for (const json::Value& l : *logs.as_array())
      out.push_back(*l.as_object()->at("logIndex").as_string());
    return out;
  };
  const std::vector<std::string> all = {"0x0", "0x1", "0x2", "0x3", "0x4",
                                        "0x5", "0x6", "0x7", "0x8"};
  // The "{}" filter covers the tip alone, which here is block 1, holding all nine logs.
  EXPECT_EQ(indexes(result_of(method("eth_getLogs", "[{}]"))), all);
  std::vector<std::string> from_receipts;
  // Asked for one transaction at a time, the receipts must still give the block-wide indexes.
  // Joined in order, they must equal the log query's.
  for (const std::string& raw : raws) {
    const json::Value r = result_of(
        method("eth_getTransactionReceipt", "[" + quoted(keccak_hex(raw.substr(2))) + "]"));
    for (const std::string& i : indexes(r.as_object()->at("logs"))) from_receipts.push_back(i);
  }
  EXPECT_EQ(from_receipts, all);
  // The block's receipts, read in one call, must give the same nine indexes.
  const json::Value receipts = result_of(method("eth_getBlockReceipts", R"(["0x1"])"));
  std::vector<std::string> from_block;
  for (const json::Value& r : *receipts.as_array())
    for (const std::string& i : indexes(r.as_object()->at("logs"))) from_block.push_back(i);
  EXPECT_EQ(from_block, all);
}

// Every log query is refused only for the size of its answer, never for the transactions its
// range holds: with or without an address or a topic.
TEST_F(RpcTest, LogQueriesOverTooMuchAreRefused) {
  const std::string a = "0x" + std::string(40, 'a'), b = "0x" + std::string(40, 'b');
  const std::string c = "0x" + std::string(40, 'c');
  const std::string topic = word(7);
  edit([&](blockchain::Blockchain& chain) {
    // Block 1: one log of `a` in each of 6,000 transactions; block 2: two of `b`, with a topic,
    // in each of 6,000; block 3: 12,000 transactions without logs; block 4: one transaction
    // with one log of `c` under two topics.
    const std::vector<size_t> txs_of = {0, 6000, 6000, 12000, 1};
    // txs_of is read at n, so its first entry is never used. The raws are three bytes — the block
    // number, then i's high and low bytes — so the hashes differ across blocks, and i up to 11,999
    // fits in 16 bits.
    for (uint64_t n = 1; n <= 4; ++n) {
      block::Block blk;
      blk.index = n;
      blk.prev_hash = chain.blocks.back().hash;
      for (size_t i = 0; i < txs_of[n]; ++i) {
        const std::string raw = hex::encode(std::vector<uint8_t>{
            static_cast<uint8_t>(n), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
        blk.actions.push_back(action::ActionEnvelope::make_at(action::EvmTransaction{raw}, 0));
        evm::EvmReceipt r;
        r.block_index = n;
        if (n == 1) r.logs.push_back({a, {}, "0x"});
        // Block 2 gives each of its 6,000 transactions two logs, 12,000 in all.
        if (n == 2) r.logs.assign(2, evm::EvmLog{b, {topic}, "0x"});
        if (n == 4) r.logs.push_back({c, {topic, topic}, "0x"});
        chain.state.evm.receipts.insert_or_assign(keccak_hex(raw), r);
      }
      blk.hash = block::Block::compute_hash(blk);
      chain.blocks.push_back(std::move(blk));
    }
  });
  // The refusal for any answer over 10,000 logs.
  const std::string too_many_logs =
      err("log query covers more than 10000 logs; ask for a narrower block range");
  struct Case {
    std::string filter;
    std::optional<size_t> logs;  // none: refused for its answer's size
  };
  // The counts behind each case: the whole chain holds 6,000 + 12,000 + 1 = 18,001 logs and is
  // refused. From 0x2 there are 12,001, refused. From 0x3 there is one, although block 3 holds
  // 12,000 transactions. [null] matches the 12,001 logs that have a topic. Address b matches
  // 12,000, and a topic in position 0 matches 12,001, so both are refused.
  const std::vector<Case> cases = {
      // Without a condition.
      {R"({"fromBlock":"earliest"})", std::nullopt},
      {R"({"fromBlock":"0x2"})", std::nullopt},
      {R"({"fromBlock":"0x1","toBlock":"0x1"})", 6000},
      {R"({"fromBlock":"0x3"})", 1},  // 12,001 transactions, one log
      {R"({"fromBlock":"0x3","toBlock":"0x3"})", 0},
      // Null positions match logs with as many topics: 12,001 of them, or only block 4's one.
      {R"({"fromBlock":"earliest","topics":[null]})", std::nullopt},
      {R"({"fromBlock":"earliest","topics":[null,null]})", 1},
      // With an address or a topic.
      {R"({"fromBlock":"earliest","address":")" + a + R"("})", 6000},
      {R"({"fromBlock":"earliest","address":")" + b + R"("})", std::nullopt},
      {R"({"fromBlock":"earliest","address":")" + c + R"("})", 1},
      {R"({"fromBlock":"earliest","topics":[")" + topic + R"("]})", std::nullopt},
      {R"({"fromBlock":"earliest","topics":[null,")" + topic + R"("]})", 1},
  };
  for (const Case& k : cases) {
    const std::string answer = method("eth_getLogs", "[" + k.filter + "]");
    // Cases without a count must be refused, whatever their filter. The rest must answer exactly
    // their number of logs.
    if (!k.logs) {
      EXPECT_EQ(answer, too_many_logs) << k.filter;
      continue;
    }
    EXPECT_EQ(result_of(answer).as_array()->size(), *k.logs) << k.filter;
  }
}

// The index behind log queries follows the chain: new blocks are found, and a block that
// replaced another shows its own logs, not the replaced one's.
TEST_F(RpcTest, LogQueriesFollowTheChainAsItGrowsAndIsReplaced) {
  const std::string a = "0x" + std::string(40, 'a');
  // Puts block n with one transaction carrying one log of `a`. truncate(n) keeps the first n
  // blocks, so any block n or later is dropped first, and the new block takes its place. Receipts
  // of dropped blocks stay in the receipt map, so answers must follow the blocks, not that map.
  auto put = [&](uint64_t n, const std::string& raw, const std::string& data) {
    edit([&](blockchain::Blockchain& c) {
      c.blocks.truncate(n);
      block::Block blk;
      blk.index = n;
      blk.prev_hash = c.blocks.back().hash;
      blk.actions.push_back(action::ActionEnvelope::make_at(action::EvmTransaction{raw}, 0));
      evm::EvmReceipt r;
      r.block_index = n;
      r.logs.push_back({a, {}, data});
      c.state.evm.receipts.insert_or_assign(keccak_hex(raw.substr(2)), r);
      blk.hash = block::Block::compute_hash(blk);
      c.blocks.push_back(std::move(blk));
    });
  };
  // With an address the logs are looked up; without, the blocks holding logs are read.
  auto datas_of = [&](const std::string& filter) {
    std::vector<std::string> out;
    const json::Value logs = result_of(method("eth_getLogs", "[" + filter + "]"));
    for (const json::Value& l : *logs.as_array())
      out.push_back(*l.as_object()->at("data").as_string());
    return out;
  };
  // Queries by address and without one, expects the same data from both, and returns it.
  auto datas = [&] {
    const std::vector<std::string> by_address =
        datas_of(R"({"fromBlock":"earliest","address":")" + a + R"("})");
    EXPECT_EQ(datas_of(R"({"fromBlock":"earliest"})"), by_address);
    return by_address;
  };
  put(1, "0x01", "0x11");
  EXPECT_EQ(datas(), std::vector<std::string>{"0x11"});
  put(2, "0x02", "0x22");
  EXPECT_EQ(datas(), (std::vector<std::string>{"0x11", "0x22"}));
  // Block 1 is replaced and block 2 dropped. Both "0x11" and "0x22" must be gone, although their
  // receipts are still stored.
  put(1, "0x03", "0x33");  // a chain that parts from this one after genesis
  EXPECT_EQ(datas(), std::vector<std::string>{"0x33"});
}

// Each transaction decoded again from its block: a creation, a value transfer and a call.
TEST_F(RpcTest, TransactionsAnswerTheirSignedFields) {
  // One key signs all three transactions, at nonces 0, 1 and 2, so each one is accepted in order.
  const auto key = evm_test::test_key(11);
  const std::string sender = evm::EvmState::addr_key(evm_test::address_of(key));
  edit([&](blockchain::Blockchain& c) {
    evm::EvmAccountData a;
    // Funds the sender before sending, enough for every transaction's value and gas.
    a.balance = evm::u128{100} * evm::WEI_PER_VEXO;
    c.state.evm.accounts.insert_or_assign(sender, a);
  });
  const evm::Address other = evm::parse_address(std::string(40, '7')).value();
  // Fields left unset keep UnsignedTx's defaults. txs[0] has no `to`, which makes it a creation,
  // and it answers a null `to`.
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
  // Each accepted transaction is expected as the only one of its own block, i + 1, at transaction
  // index 0.
  for (size_t i = 0; i < txs.size(); ++i) {
    const Bytes raw = evm_test::raw_tx(txs[i], key);
    const std::string hash = "0x" + hex::encode(hash::keccak256(raw));
    ASSERT_EQ(method("eth_sendRawTransaction", "[\"0x" + hex::encode(raw) + "\"]"),
              ok(quoted(hash)));
    // The expected r, s and recovery id come from evm_test::sign over the same fields and key.
    const evm_test::Signature sig = evm_test::sign(txs[i], key);
    // Writes big-endian bytes as a quantity without leading zero digits. For example, {0x00, 0x1f}
    // becomes "0x1f", and all zeros become "0x0".
    auto quantity_of = [](const Bytes& be) {
      std::string d = hex::encode(be);
      const size_t f = d.find_first_not_of('0');
      return "0x" + (f == std::string::npos ? std::string("0") : d.substr(f));
    };
    // The keys are in alphabetical order to match the server's text. v follows EIP-155: CHAIN_ID *
    // 2 + 35 plus the recovery id.
    const json::Value expected = json::Object{
        {"blockHash", block_hash(i + 1)},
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
    // The same object by its place in its block.
    EXPECT_EQ(method("eth_getTransactionByBlockNumberAndIndex",
                     "[" + quoted(api::rpc_quantity(i + 1)) + R"(,"0x0"])"),
              ok(json::to_string(expected)))
        << i;
    EXPECT_EQ(method("eth_getTransactionByBlockHashAndIndex",
                     "[" + quoted(block_hash(i + 1)) + R"(,"0x0"])"),
              ok(json::to_string(expected)))
        << i;
    // Each block holds one transaction, so index 1 answers null.
    EXPECT_EQ(method("eth_getTransactionByBlockNumberAndIndex",
                     "[" + quoted(api::rpc_quantity(i + 1)) + R"(,"0x1"])"),
              ok("null"))
        << i;
    // A block asked for with true holds the same objects in place of the hashes.
    const json::Value full = result_of(
        method("eth_getBlockByNumber", "[" + quoted(api::rpc_quantity(i + 1)) + ",true]"));
    // With true, the block's transaction list holds full objects, equal to the one expected above.
    EXPECT_EQ(full.as_object()->at("transactions"), json::Value(json::Array{expected})) << i;
    // The receipt's price is the one signed: there is no base fee.
    const json::Value receipt =
        result_of(method("eth_getTransactionReceipt", "[" + quoted(hash) + "]"));
    // effectiveGasPrice is the signed gas price: 2,000,000,000 for txs[1], and the default for the
    // others.
    EXPECT_EQ(receipt.as_object()->at("effectiveGasPrice"),
              json::Value(api::rpc_quantity(txs[i].gas_price)))
        << i;
  }
  // The block lists it among its transactions.
  const std::string second = "0x" + hex::encode(hash::keccak256(evm_test::raw_tx(txs[1], key)));
  // With false, block 2's list holds only that hash, as a string.
  const json::Value block =
      json::parse(method("eth_getBlockByNumber", R"(["0x2",false])"), json::Source::text).value();
  EXPECT_EQ(block.as_object()->at("result").as_object()->at("transactions"),
            json::Value(json::Array{json::Value(second)}));
}

}  // namespace
