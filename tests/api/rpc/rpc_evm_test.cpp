// The JSON-RPC methods that run EVM code or answer Ethereum objects, over real HTTP: read-only
// calls and estimates, raw transactions through the batcher, receipts, logs and the tip block.
#include <gtest/gtest.h>

#include "../../evm/execute/tx_builder.h"
#include "api/rpc_params.h"
#include "block/block.h"
#include "blockchain/blockchain.h"
#include "evm/decode.h"
#include "evm/execute.h"
#include "platform/hex/hex.h"
#include "rpc_fixture.h"

namespace {

using namespace rpc_test;
using Bytes = std::vector<uint8_t>;

// Runtime: without call data it stores 5 in slot 0, logs the word 42 under topic 0x77 and
// returns that word; with call data it reverts with the two bytes be ef.
const std::string kRuntime =
    "36601a576005600055602a600052607760206000a160206000f35b61beef6000526002601efd";
// Init code that copies the runtime (0x26 bytes from offset 0x0c) and returns it.
const std::string kInit = "6026600c60003960266000f3";

std::string init_code() { return kInit + kRuntime; }

Bytes from_hex(const std::string& h) { return hex::decode(h).value(); }

std::string word(uint64_t v) {
  std::string digits = api::rpc_quantity(v).substr(2);
  return "0x" + std::string(64 - digits.size(), '0') + digits;
}

std::string in_quotes(const std::string& s) { return '"' + s + '"'; }

uint64_t quantity_of(const json::Value& v) {
  return static_cast<uint64_t>(api::rpc::read_quantity(v, "x").value());
}

const std::string kStore = std::string(40, 'c');  // the runtime above
const std::string kValue = std::string(40, 'd');  // returns CALLVALUE as a word
const std::string kHalt = std::string(40, 'e');   // INVALID
const std::string kBare = std::string(40, 'f');   // REVERT without data
const std::string kGas = std::string(40, 'b');    // returns gasleft() as a word

void put_contracts(evm::EvmState& evm) {
  auto put = [&](const std::string& addr, const std::string& code) {
    evm::EvmAccountData a;
    a.code = from_hex(code);
    evm.accounts.insert_or_assign("0x" + addr, a);
  };
  put(kStore, kRuntime);
  put(kValue, "3460005260206000f3");
  put(kHalt, "fe");
  put(kBare, "60006000fd");
}

class RpcCallTest : public RpcTest {
 protected:
  void SetUp() override {
    RpcTest::SetUp();
    edit([](blockchain::Blockchain& c) { put_contracts(c.state.evm); });
  }
};

TEST_F(RpcCallTest, CallAnswersByOutcome) {
  const std::string halted =
      "execution halted: " + evm_engine::to_string(evm_engine::HaltReason::invalid_opcode);
  struct Case {
    std::string params, reply;
  };
  const std::vector<Case> cases = {
      {R"([{"to":"0x)" + kStore + R"("}])", ok(in_quotes(word(42)))},
      {R"([{"to":"0x)" + kStore + R"(","data":"0x01"}])",
       reverted("execution reverted: 0xbeef", R"("0xbeef")")},
      // `input` is the call data when `data` is absent; both must then agree.
      {R"([{"to":"0x)" + kStore + R"(","input":"0x01"}])",
       reverted("execution reverted: 0xbeef", R"("0xbeef")")},
      {R"([{"to":"0x)" + kStore + R"(","input":"0x01","data":"0x01"}])",
       reverted("execution reverted: 0xbeef", R"("0xbeef")")},
      {R"([{"to":"0x)" + kStore + R"(","input":"0x01","data":"0x"}])",
       bad_param(R"(both \"data\" and \"input\" are set and not equal)")},
      {R"([{"to":"0x)" + kBare + R"("}])", reverted("execution reverted: 0x", R"("0x")")},
      {R"([{"to":"0x)" + kHalt + R"("}])", err(halted)},
      // A creation returns the runtime code its init code gives back.
      {R"([{"data":"0x)" + init_code() + R"("}])", ok(in_quotes("0x" + kRuntime))},
      {R"([{"to":null,"data":"0x)" + init_code() + R"("}])", ok(in_quotes("0x" + kRuntime))},
      {R"([{"to":"0x)" + kValue + R"(","value":"0x0"}])", ok(in_quotes(word(0)))},
  };
  for (const Case& c : cases) EXPECT_EQ(method("eth_call", c.params), c.reply) << c.params;
}

// What cannot be read exactly is refused, naming it: never a creation, an empty call or a zero
// in its place.
TEST_F(RpcCallTest, MalformedCallsAreRefused) {
  const std::string store = R"("to":"0x)" + kStore + '"';
  struct Case {
    std::string params, message;
  };
  const std::string bad_to = R"(invalid address: to must be \"0x\" and 40 hex digits)";
  const std::string bad_data =
      R"(invalid hex data: data must be \"0x\" and an even number of hex digits)";
  const std::string bad_value =
      R"(invalid quantity: value must be \"0x\" and hex digits of a number below 2^128)";
  const std::vector<Case> cases = {
      {"[]", "invalid object: parameter 0 is missing"},
      {"[null]", "invalid object: parameter 0 is missing"},
      {"[5]", "invalid object: parameter 0 must be a JSON object"},
      {R"(["not an object"])", "invalid object: parameter 0 must be a JSON object"},
      {R"([{"to":"0x)" + kStore.substr(1) + R"("}])", bad_to},
      {R"([{"to":"0x"}])", bad_to},
      {R"([{"to":5}])", bad_to},
      {R"([{"to":")" + kStore + R"("}])", bad_to},
      {R"([{"from":"0x12",)" + store + "}]",
       R"(invalid address: from must be \"0x\" and 40 hex digits)"},
      {"[{" + store + R"(,"data":"0x123"}])", bad_data},
      {"[{" + store + R"(,"data":"0xzz"}])", bad_data},
      {"[{" + store + R"(,"data":"01"}])", bad_data},
      {"[{" + store + R"(,"data":5},"latest"])", bad_data},
      {"[{" + store + R"(,"value":"0x0x10"}])", bad_value},
      {"[{" + store + R"(,"value":"+a"}])", bad_value},
      {"[{" + store + R"(,"value":"zz"}])", bad_value},
      {"[{" + store + R"(,"value":16}])", bad_value},
      {"[{" + store + R"(,"value":"0x1)" + std::string(32, '0') + R"("}])", bad_value},
      {"[{" + store + R"(,"gas":"0x1)" + std::string(16, '0') + R"("}])",
       R"(invalid quantity: gas must be \"0x\" and hex digits of a number below 2^64)"},
      {"[{" + store + R"(},"bogus"])",
       R"(invalid block: parameter 1 must be a tag (\"latest\", \"earliest\", \"pending\", )"
       R"(\"safe\", \"finalized\"), a block number or {\"blockHash\": ...})"},
      // A state override would answer about a state the chain was never in.
      {"[{" + store + R"(},"latest",{"0x)" + kStore + R"(":{"balance":"0x1"}}])",
       "invalid params: parameter 2 (state or block override) is not supported"},
      {"[{" + store + R"(},"latest",{}])",
       "invalid params: parameter 2 (state or block override) is not supported"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(method("eth_call", c.params), bad_param(c.message)) << c.params;
    EXPECT_EQ(method("eth_estimateGas", c.params), bad_param(c.message)) << c.params;
  }
}

// A call runs with the gas it names; the code sees what is left of it.
TEST_F(RpcCallTest, CallsRunWithTheirGas) {
  edit([](blockchain::Blockchain& c) {
    evm::EvmAccountData a;
    a.code = from_hex("5a60005260206000f3");  // returns gasleft() as a word
    c.state.evm.accounts.insert_or_assign("0x" + kGas, a);
  });
  // A plain call's intrinsic gas, and GAS's own 2, are spent before it reads what is left.
  const uint64_t spent = 21'000 + 2;
  struct Case {
    std::string gas;
    uint64_t left;
  };
  const std::vector<Case> cases = {
      {R"(,"gas":"0x186a0")", 100'000 - spent},
      {R"(,"gas":"0x186A0")", 100'000 - spent},
      {"", evm::BLOCK_GAS_LIMIT - spent},
      // Past the block's limit, the call gets the limit.
      {R"(,"gas":"0xffffffffffffffff")", evm::BLOCK_GAS_LIMIT - spent},
  };
  for (const Case& c : cases)
    EXPECT_EQ(method("eth_call", R"([{"to":"0x)" + kGas + '"' + c.gas + "}]"),
              ok(in_quotes(word(c.left))))
        << c.gas;
  // Too little gas to finish: out of gas, as the transaction would be.
  EXPECT_EQ(method("eth_call", R"([{"to":"0x)" + kStore + R"(","gas":"0x5300"}])"),
            err("execution halted: " + evm_engine::to_string(evm_engine::HaltReason::out_of_gas)));
  EXPECT_EQ(method("eth_call", R"([{"to":"0x)" + kStore + R"(","gas":"0x1"}])"),
            err("execution error: intrinsic gas 21000 exceeds gas limit 1; intrinsic gas too low"));
}

// An estimate looks no higher than the call's gas, and says so when that is not enough.
TEST_F(RpcCallTest, EstimatesStayWithinTheCallsGas) {
  const json::Value full =
      result_of(method("eth_estimateGas", R"([{"to":"0x)" + kStore + R"("}])"));
  const uint64_t needed = quantity_of(full);
  // Under a cap below 1.2 times the gas used, the least gas that succeeds.
  const uint64_t capped = quantity_of(
      result_of(method("eth_estimateGas", R"([{"to":"0x)" + kStore + R"(","gas":")" +
                                              api::rpc_quantity(needed - 1) + R"("}])")));
  EXPECT_LT(capped, needed);
  EXPECT_EQ(method("eth_call", R"([{"to":"0x)" + kStore + R"(","gas":")" +
                                   api::rpc_quantity(capped) + R"("}])"),
            ok(in_quotes(word(42))));
  EXPECT_NE(method("eth_call", R"([{"to":"0x)" + kStore + R"(","gas":")" +
                                   api::rpc_quantity(capped - 1) + R"("}])"),
            ok(in_quotes(word(42))));
  EXPECT_EQ(method("eth_estimateGas", R"([{"to":"0x)" + kStore + R"(","gas":")" +
                                          api::rpc_quantity(30'000) + R"("}])"),
            err("gas required exceeds allowance: 30000"));
  // A revert is the code's own answer, whatever the gas.
  EXPECT_EQ(
      method("eth_estimateGas", R"([{"to":"0x)" + kStore + R"(","data":"0x01","gas":"0x186a0"}])"),
      reverted("execution reverted: 0xbeef", R"("0xbeef")"));
}

// A call that sends more than its sender holds is refused, as its transaction would be.
TEST_F(RpcCallTest, CallsThatTheSenderCannotPayAreRefused) {
  const std::string rich = "0x" + std::string(40, '4'), poor = "0x" + std::string(40, '3');
  edit([&](blockchain::Blockchain& c) {
    evm::EvmAccountData a;
    a.balance = 30'005;
    c.state.evm.accounts.insert_or_assign(rich, a);
  });
  struct Case {
    std::string fields, reply;
  };
  const std::vector<Case> cases = {
      {R"("value":"0x5","from":")" + rich + '"', ok(in_quotes(word(5)))},
      {R"("value":"0x5","gasPrice":"0x1","gas":"0x7530","from":")" + rich + '"',
       ok(in_quotes(word(5)))},
      {R"("value":"0x6","gasPrice":"0x1","gas":"0x7530","from":")" + rich + '"',
       err("insufficient funds for gas * price + value: address " + rich +
           " have 0x7535 want 0x7536")},
      {R"("value":"0x5","from":")" + poor + '"',
       err("insufficient funds for gas * price + value: address " + poor + " have 0x0 want 0x5")},
      {R"("value":"0x5")", err("insufficient funds for gas * price + value: address 0x" +
                               std::string(40, '0') + " have 0x0 want 0x5")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(method("eth_call", R"([{"to":"0x)" + kValue + R"(",)" + c.fields + "}]"), c.reply)
        << c.fields;
  // An estimate pays the value first and looks no higher than the rest buys at its price.
  auto estimate = [&](const std::string& fields) {
    return method("eth_estimateGas",
                  R"([{"to":"0x)" + kValue + R"(","from":")" + rich + R"(",)" + fields + "}]");
  };
  const json::Value affordable = result_of(estimate(R"("value":"0x5","gasPrice":"0x1")"));
  EXPECT_LE(quantity_of(affordable), 30'000u);
  EXPECT_EQ(estimate(R"("value":"0x5","gasPrice":"0x2")"),
            err("gas required exceeds allowance: 15000"));
  EXPECT_EQ(estimate(R"("value":"0x7536")"),
            err("insufficient funds for gas * price + value: address " + rich +
                " have 0x7535 want 0x7536"));
}

TEST_F(RpcCallTest, ACallLeavesNothingBehind) {
  ASSERT_EQ(method("eth_call", R"([{"to":"0x)" + kStore + R"("}])"), ok(in_quotes(word(42))));
  // The call that stores and logs left nothing behind.
  EXPECT_EQ(method("eth_getStorageAt", R"(["0x)" + kStore + R"(","0x0"])"), ok(in_quotes(word(0))));
}

// Clears storage slots 120 down to 1; each clear refunds gas at the end of the run.
const std::string kClearer = std::string(40, '9');
const std::string kClearerCode =
    "60785b80156013576000815560019003600256"
    "5b00";
// STATICCALLs kWriter with all its gas, which burns the 63/64 it gets, then stores 1 in slot 0.
const std::string kWriter = std::string(40, '8');
const std::string kForwarder = std::string(40, '7');
const std::string kForwarderCode = "600060006000600073" + kWriter + "5afa50600160005500";

void put_estimate_contracts(evm::EvmState& evm) {
  evm::EvmAccountData clearer;
  clearer.code = from_hex(kClearerCode);
  for (int slot = 1; slot <= 120; ++slot)
    clearer.storage.insert_or_assign(api::rpc_quantity(slot), std::string("0x1"));
  evm.accounts.insert_or_assign("0x" + kClearer, clearer);
  evm::EvmAccountData writer, forwarder;
  writer.code = from_hex("600160005500");  // a store, which halts under STATICCALL
  forwarder.code = from_hex(kForwarderCode);
  evm.accounts.insert_or_assign("0x" + kWriter, writer);
  evm.accounts.insert_or_assign("0x" + kForwarder, forwarder);
}

bool succeeds_with(const evm::EvmState& evm, const std::string& to, uint64_t gas) {
  auto run = evm::dry_run_unless(evm, evm::Address{}, evm::parse_address(to), 0, {}, 0, {}, gas);
  return run && *run && std::holds_alternative<evm_engine::Success>(**run);
}

// 1.2 times the gas used where a transaction with it succeeds; 21,000 answers 25,200.
TEST_F(RpcCallTest, EstimatesKeepSixFifthsOfTheGasUsedWhereThatIsEnough) {
  evm::EvmState local;
  put_contracts(local);
  struct Case {
    std::string params;
    std::optional<evm::Address> to;
    Bytes data;
  };
  const auto addr = [](const std::string& a) { return evm::parse_address(a); };
  const std::vector<Case> cases = {
      {R"([{"to":"0x)" + std::string(40, '2') + R"("}])", addr(std::string(40, '2')), {}},
      {R"([{"to":"0x)" + kStore + R"("}])", addr(kStore), {}},
      {R"([{"data":"0x)" + init_code() + R"("}])", std::nullopt, from_hex(init_code())},
      {R"([{"input":"0x)" + init_code() + R"("}])", std::nullopt, from_hex(init_code())},
  };
  for (const Case& c : cases) {
    auto run = evm::dry_run(local, evm::Address{}, c.to, 0, c.data, 0);
    ASSERT_TRUE(run) << run.error();
    const uint64_t gas = std::visit([](const auto& o) { return o.gas_used; }, *run);
    EXPECT_EQ(method("eth_estimateGas", c.params), ok(in_quotes(api::rpc_quantity(gas * 6 / 5))))
        << c.params;
  }
  EXPECT_EQ(method("eth_estimateGas", R"([{"to":"0x)" + std::string(40, '2') + R"("}])"),
            ok(R"("0x6270")"));
}

// Where 1.2 times the gas used is not enough, the estimate is the least gas that succeeds and
// stays within the block's limit: refunds of cleared slots, and a call that forwards 63/64.
TEST_F(RpcCallTest, EstimatesAreTheLeastGasThatSucceedsWhereSixFifthsFalls) {
  evm::EvmState local;
  edit([&](blockchain::Blockchain& c) {
    put_estimate_contracts(c.state.evm);
    local = c.state.evm;
  });
  for (const std::string& to : {kClearer, kForwarder}) {
    const auto full = evm::dry_run(local, evm::Address{}, evm::parse_address(to), 0, {}, 0);
    ASSERT_TRUE(full && std::holds_alternative<evm_engine::Success>(*full)) << to;
    const uint64_t used = std::get<evm_engine::Success>(*full).gas_used;
    ASSERT_FALSE(used * 6 / 5 <= evm::BLOCK_GAS_LIMIT &&
                 succeeds_with(local, "0x" + to, used * 6 / 5))
        << "1.2 times the gas used is enough for " << to;
    const json::Value answer =
        result_of(method("eth_estimateGas", R"([{"to":"0x)" + to + R"("}])"));
    ASSERT_NE(answer.as_string(), nullptr) << to;
    const uint64_t estimate = quantity_of(answer);
    EXPECT_LE(estimate, evm::BLOCK_GAS_LIMIT) << to;
    EXPECT_TRUE(succeeds_with(local, "0x" + to, estimate)) << to << " with " << estimate;
    EXPECT_FALSE(succeeds_with(local, "0x" + to, estimate - 1)) << to << " with " << estimate;
  }
}

// A call that does not succeed even at the block's limit answers the error eth_call gives.
TEST_F(RpcCallTest, EstimatesOfFailingCallsAnswerTheCallsError) {
  for (const std::string& params :
       {R"([{"to":"0x)" + kStore + R"(","data":"0x01"}])", R"([{"to":"0x)" + kHalt + R"("}])",
        R"([{"to":"0x)" + kBare + R"("}])",
        R"([{"to":"0x)" + kStore + R"(","data":"0x01","input":"0x02"}])"})
    EXPECT_EQ(method("eth_estimateGas", params), method("eth_call", params)) << params;
  EXPECT_EQ(method("eth_estimateGas", R"([{"to":"0x)" + kStore + R"(","data":"0x01"}])"),
            reverted("execution reverted: 0xbeef", R"("0xbeef")"));
}

// A call the dry run refuses (init code past its size limit) answers the refusal unchanged.
TEST_F(RpcCallTest, RefusedDryRunsAnswerTheirText) {
  const Bytes big(49'153, 0);
  auto run = evm::dry_run(evm::EvmState{}, evm::Address{}, std::nullopt, 0, big, 0);
  ASSERT_FALSE(run);
  ASSERT_TRUE(run.error().starts_with("execution error: ")) << run.error();
  const std::string params = R"([{"data":"0x)" + hex::encode(big) + R"("}])";
  EXPECT_EQ(method("eth_call", params), err(run.error()));
  EXPECT_EQ(method("eth_estimateGas", params), err(run.error()));
}

// Blocks are named by their own hashes: a block that replaces another at the same height has
// a new name, and the replaced one is found no more.
TEST_F(RpcTest, BlockHashesChangeWhenTheChainIsReplaced) {
  auto put_block_one = [this](uint64_t timestamp) {
    edit([&](blockchain::Blockchain& c) {
      c.blocks.truncate(1);
      block::Block b;
      b.index = 1;
      b.timestamp = timestamp;
      b.prev_hash = c.blocks.back().hash;
      b.hash = block::Block::compute_hash(b);
      c.blocks.push_back(std::move(b));
    });
  };
  auto block_one = [this] {
    return *result_of(method("eth_getBlockByNumber", R"(["0x1",false])")).as_object();
  };
  put_block_one(1000);
  const json::Object first = block_one();
  EXPECT_EQ(first.at("hash"), json::Value(block_hash(1)));
  EXPECT_EQ(first.at("parentHash"), json::Value(block_hash(0)));
  put_block_one(2000);
  const json::Object second = block_one();
  EXPECT_NE(second.at("hash"), first.at("hash"));
  EXPECT_EQ(second.at("parentHash"), first.at("parentHash"));
  EXPECT_EQ(method("eth_getBlockByHash", "[" + json::to_string(first.at("hash")) + "]"),
            ok("null"));
  EXPECT_EQ(result_of(method("eth_getBlockByHash", "[" + json::to_string(second.at("hash")) + "]")),
            json::Value(second));
}

const std::string kLegacyHint =
    "; only legacy transactions are accepted (with cast and forge, pass --legacy)";

// Raw transactions refused before anything is queued.
TEST_F(RpcTest, RawTransactionsRefusedBeforeQueueing) {
  const auto key = evm_test::test_key(7);
  evm_test::UnsignedTx tx;
  tx.to = evm::parse_address(std::string(40, '2'));
  const std::string other_chain = hex::encode(evm_test::raw_tx(tx, key, 1));
  const auto decoder = [](const std::string& h) {
    return evm::decode_and_recover(from_hex(h)).error();
  };
  struct Case {
    std::string params, message;
    int64_t code;
  };
  const std::string not_hex = R"(invalid hex data: parameter 0 must be "0x" and hex digits)";
  const std::vector<Case> cases = {
      {R"(["0x123"])", "bad hex: Odd number of digits", api::RPC_INVALID_PARAMS},
      {R"(["0xzz"])", "bad hex: Invalid character 'z' at position 0", api::RPC_INVALID_PARAMS},
      {R"(["0X00"])", not_hex, api::RPC_INVALID_PARAMS},
      {R"(["00"])", not_hex, api::RPC_INVALID_PARAMS},
      {"[7]", not_hex, api::RPC_INVALID_PARAMS},
      {"[]", "invalid hex data: parameter 0 is missing", api::RPC_INVALID_PARAMS},
      {R"(["0x"])", decoder(""), api::RPC_ERROR_CODE},
      {R"(["0x02c0"])", decoder("02c0") + kLegacyHint, api::RPC_ERROR_CODE},  // a typed one
      {R"(["0x01c0"])", decoder("01c0") + kLegacyHint, api::RPC_ERROR_CODE},
      {R"(["0x)" + other_chain + R"("])",
       "wrong chain id: transaction signed for 1, this node is 787878", api::RPC_ERROR_CODE},
  };
  for (const Case& c : cases) {
    std::string escaped;
    json::escape_append(escaped, c.message);
    EXPECT_EQ(method("eth_sendRawTransaction", c.params), err(escaped, "1", c.code)) << c.params;
  }
  EXPECT_EQ(method("eth_blockNumber"), ok(R"("0x0")"));
}

// One funded account deploys, calls and reverts through raw transactions; each answer comes
// after its block, so the receipts, logs, storage and tip can be read at once. Each step keeps
// what later steps and the assertions read.
class RpcRawTest : public RpcTest {
 protected:
  void SetUp() override {
    RpcTest::SetUp();
    edit([&](blockchain::Blockchain& c) {
      evm::EvmAccountData a;
      a.balance = evm::u128{100} * evm::WEI_PER_VEXO;
      c.state.evm.accounts.insert_or_assign(sender_key_, a);
    });
  }

  std::string send(const evm_test::UnsignedTx& tx, std::string& hash_out) {
    const Bytes raw = evm_test::raw_tx(tx, key_);
    hash_out = "0x" + hex::encode(hash::keccak256(raw));
    return method("eth_sendRawTransaction", R"(["0x)" + hex::encode(raw) + R"("])");
  }
  // Sends `tx`, which the node must commit and answer with its hash.
  void commit(const evm_test::UnsignedTx& tx, std::string& hash) {
    const std::string reply = send(tx, hash);
    ASSERT_EQ(reply, ok(in_quotes(hash)));
  }

  // 1. The deployment of the runtime above, in block 1.
  void deploy() {
    deploy_tx_.gas_limit = 300'000;
    deploy_tx_.data = from_hex(init_code());
    ASSERT_NO_FATAL_FAILURE(commit(deploy_tx_, deploy_hash_));
    const json::Value receipt =
        result_of(method("eth_getTransactionReceipt", "[\"" + deploy_hash_ + "\"]"));
    ASSERT_NE(receipt.as_object(), nullptr);
    ASSERT_NE(receipt.as_object()->at("contractAddress").as_string(), nullptr);
    contract_ = *receipt.as_object()->at("contractAddress").as_string();
  }
  // 2. A call that stores and logs, in block 2.
  void call_contract() {
    call_tx_.nonce = 1;
    call_tx_.gas_limit = 100'000;
    call_tx_.to = evm::parse_address(contract_);
    ASSERT_NO_FATAL_FAILURE(commit(call_tx_, call_hash_));
  }
  // 4. A call that reverts, in block 3.
  void revert_call() {
    revert_tx_ = call_tx_;
    revert_tx_.nonce = 2;
    revert_tx_.data = {1};
    ASSERT_NO_FATAL_FAILURE(commit(revert_tx_, revert_hash_));
  }

  // The one log of the call; blockHash and transactionIndex too: ethers refuses a receipt whose
  // logs lack them.
  json::Value call_log() {
    return json::Object{
        {"address", contract_},
        {"blockHash", block_hash(2)},
        {"blockNumber", "0x2"},
        {"data", word(42)},
        {"logIndex", "0x0"},
        {"removed", false},
        {"topics", json::Array{json::Value(word(0x77))}},
        {"transactionHash", call_hash_},
        {"transactionIndex", "0x0"},
    };
  }

  const std::array<uint8_t, 32> key_ = evm_test::test_key(9);
  const std::string sender_key_ = evm::EvmState::addr_key(evm_test::address_of(key_));
  evm_test::UnsignedTx deploy_tx_, call_tx_, revert_tx_;
  std::string deploy_hash_, contract_, call_hash_, revert_hash_;
};

TEST_F(RpcRawTest, DeploymentLeavesItsReceiptAndTheRuntimeCode) {
  ASSERT_NO_FATAL_FAILURE(deploy());
  const json::Value receipt =
      result_of(method("eth_getTransactionReceipt", "[\"" + deploy_hash_ + "\"]"));
  const json::Object* r = receipt.as_object();
  ASSERT_NE(r, nullptr);
  const json::Value expected_deploy = json::Object{
      {"blockHash", block_hash(1)},
      {"blockNumber", "0x1"},
      {"contractAddress", contract_},
      {"cumulativeGasUsed", r->at("gasUsed")},
      {"effectiveGasPrice", "0x3b9aca00"},
      {"from", sender_key_},
      {"gasUsed", r->at("gasUsed")},
      {"logs", json::Array{}},
      {"logsBloom", "0x" + std::string(512, '0')},
      {"status", "0x1"},
      {"to", nullptr},
      {"transactionHash", deploy_hash_},
      {"transactionIndex", "0x0"},
      {"type", "0x0"},
  };
  EXPECT_EQ(receipt, expected_deploy) << json::to_string(receipt);
  EXPECT_NE(r->at("gasUsed"), json::Value("0x0"));
  // The code as the EVM side stores it: the runtime, as the constructor returned it.
  std::string stored;
  edit([&](blockchain::Blockchain& c) {
    stored = "0x" + hex::encode(c.state.evm.accounts.find(contract_)->code);
  });
  EXPECT_EQ(stored, "0x" + kRuntime);
  EXPECT_EQ(method("eth_getCode", "[\"" + contract_ + "\"]"), ok(in_quotes(stored)));

  // The committed action keeps the raw text as it was sent.
  edit([&](blockchain::Blockchain& c) {
    const auto& a = c.blocks.at(1).actions.at(0).action;
    ASSERT_TRUE(std::holds_alternative<action::EvmTransaction>(a));
    EXPECT_EQ(std::get<action::EvmTransaction>(a).raw_tx,
              "0x" + hex::encode(evm_test::raw_tx(deploy_tx_, key_)));
  });
}

TEST_F(RpcRawTest, CallLeavesItsLogItsSlotAndItsTransaction) {
  ASSERT_NO_FATAL_FAILURE(deploy());
  ASSERT_NO_FATAL_FAILURE(call_contract());
  const json::Value call_receipt =
      result_of(method("eth_getTransactionReceipt", "[\"" + call_hash_ + "\"]"));
  ASSERT_NE(call_receipt.as_object(), nullptr);
  EXPECT_EQ(call_receipt.as_object()->at("logs"), json::Value(json::Array{call_log()}));
  EXPECT_EQ(call_receipt.as_object()->at("contractAddress"), json::Value());
  EXPECT_EQ(call_receipt.as_object()->at("to"), json::Value(contract_));
  EXPECT_EQ(method("eth_getStorageAt", "[\"" + contract_ + R"(","0x0"])"), ok(in_quotes(word(5))));
  const json::Value call_tx_object =
      result_of(method("eth_getTransactionByHash", "[\"" + call_hash_ + "\"]"));
  ASSERT_NE(call_tx_object.as_object(), nullptr);
  EXPECT_EQ(call_tx_object.as_object()->at("nonce"), json::Value("0x1"));
  EXPECT_EQ(call_tx_object.as_object()->at("gas"), json::Value("0x186a0"));
  EXPECT_EQ(call_tx_object.as_object()->at("to"), json::Value(contract_));
}

// A replayed transaction fails the nonce check and makes no block; a reverting one is committed
// with status 0x0 and no logs.
TEST_F(RpcRawTest, ReplayIsRefusedAndARevertIsCommittedWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(deploy());
  ASSERT_NO_FATAL_FAILURE(call_contract());
  // 3. The same transaction again.
  std::string again;
  EXPECT_EQ(send(call_tx_, again), err("bad nonce: expected 2, got 1; nonce too low"));
  ASSERT_NO_FATAL_FAILURE(revert_call());
  const json::Value reverted =
      result_of(method("eth_getTransactionReceipt", "[\"" + revert_hash_ + "\"]"));
  ASSERT_NE(reverted.as_object(), nullptr);
  EXPECT_EQ(reverted.as_object()->at("status"), json::Value("0x0"));
  EXPECT_EQ(reverted.as_object()->at("logs"), json::Value(json::Array{}));
  EXPECT_EQ(reverted.as_object()->at("blockNumber"), json::Value("0x3"));

  // The account and the tip after three blocks.
  EXPECT_EQ(method("eth_getTransactionCount", "[\"" + sender_key_ + "\"]"), ok(R"("0x3")"));
  EXPECT_EQ(method("eth_blockNumber"), ok(R"("0x3")"));
  const json::Value tip = result_of(method("eth_getBlockByNumber", R"(["latest",false])"));
  ASSERT_NE(tip.as_object(), nullptr);
  EXPECT_EQ(tip.as_object()->at("number"), json::Value("0x3"));
  EXPECT_EQ(tip.as_object()->at("hash"), json::Value(block_hash(3)));
  EXPECT_EQ(tip.as_object()->at("parentHash"), json::Value(block_hash(2)));
  EXPECT_NE(tip.as_object()->at("timestamp"), json::Value("0x0"));
}

// The sender of a sent transaction is recovered once, where the node checks it; its block
// applies that decoding. A peer reads the same block bytes without it and recovers the sender
// again, reaching the same state.
TEST_F(RpcRawTest, ASentTransactionsSenderIsRecoveredOnceAndPeersStillRecoverIt) {
  blockchain::Blockchain peer;
  edit([&](blockchain::Blockchain& c) {
    peer.blocks = c.blocks;
    peer.state = c.state.clone();
  });
  evm_test::UnsignedTx tx;
  tx.to = evm::parse_address(std::string(40, '5'));
  tx.value = 1234;
  const uint64_t before = evm::sender_recoveries();
  std::string hash;
  ASSERT_NO_FATAL_FAILURE(commit(tx, hash));
  EXPECT_EQ(evm::sender_recoveries() - before, 1u);

  std::string sent_bytes, root;
  block::Block made;
  edit([&](blockchain::Blockchain& c) {
    made = c.blocks.back();
    block::write_compact(sent_bytes, made);
    root = c.state.compute_state_root();
  });
  auto read = block::parse_block(sent_bytes, json::Source::bytes);
  ASSERT_TRUE(read) << read.error();
  // Equal to ours, so a chain that shares it is not replayed from it on.
  EXPECT_EQ(*read, made);
  std::string read_bytes;
  block::write_compact(read_bytes, *read);
  EXPECT_EQ(read_bytes, sent_bytes);
  const uint64_t before_peer = evm::sender_recoveries();
  ASSERT_TRUE(peer.try_append(std::move(*read)));
  EXPECT_EQ(evm::sender_recoveries() - before_peer, 1u);
  EXPECT_EQ(peer.state.compute_state_root(), root);
}

// A hash is read in either letter case; what is no hash is refused, not answered null.
TEST_F(RpcRawTest, TransactionHashesAreReadInAnyLetterCase) {
  ASSERT_NO_FATAL_FAILURE(deploy());
  ASSERT_NO_FATAL_FAILURE(call_contract());
  std::string upper = call_hash_;
  for (size_t i = 2; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  const std::string bad_hash =
      bad_param(R"(invalid hash: parameter 0 must be \"0x\" and 64 hex digits)");
  struct Case {
    std::string params;
    std::optional<std::string> reply;  // none: the call's own object
  };
  const std::vector<Case> cases = {
      {"[\"" + call_hash_ + "\"]", std::nullopt},
      {"[\"" + upper + "\"]", std::nullopt},
      {"[\"0x" + std::string(64, '0') + "\"]", ok("null")},
      {"[\"" + call_hash_.substr(2) + "\"]", bad_hash},
      {R"(["0x1234"])", bad_hash},
      {"[5]", bad_hash},
      {"[]", bad_param("invalid hash: parameter 0 is missing")},
  };
  for (const std::string m : {"eth_getTransactionReceipt", "eth_getTransactionByHash"}) {
    const std::string own = method(m, "[\"" + call_hash_ + "\"]");
    ASSERT_TRUE(own.find(R"("result":{)") != std::string::npos) << own;
    for (const Case& c : cases)
      EXPECT_EQ(method(m, c.params), c.reply.value_or(own)) << m << c.params;
  }
}

// Logs: the filter address in any letter case, with its "0x"; the reverted call adds none.
TEST_F(RpcRawTest, LogsAreFilteredByTheAddressInAnyLetterCase) {
  ASSERT_NO_FATAL_FAILURE(deploy());
  ASSERT_NO_FATAL_FAILURE(call_contract());
  ASSERT_NO_FATAL_FAILURE(revert_call());
  std::string contract_upper = "0x";
  for (size_t i = 2; i < contract_.size(); ++i)
    contract_upper += static_cast<char>(std::toupper(static_cast<unsigned char>(contract_[i])));
  const std::string one = ok(json::to_string(json::Value(json::Array{call_log()})));
  struct Case {
    std::string params, reply;
  };
  const std::string all = R"("fromBlock":"earliest",)";
  const std::vector<Case> logs = {
      {"[{" + all + R"("toBlock":"latest"}])", one},
      {"[{}]", ok("[]")},  // the latest block holds the reverted call alone
      {R"([{"address":")" + contract_ + R"(","fromBlock":"0x2"}])", one},
      {R"([{"address":")" + contract_ + R"(","fromBlock":"0x3"}])", ok("[]")},
      {"[{" + all + R"("address":")" + contract_upper + R"("}])", one},
      {"[{" + all + R"("address":[")" + contract_ + R"("]}])", one},
      {"[{" + all + R"("address":"0x)" + std::string(40, '9') + R"("}])", ok("[]")},
      {R"([{"blockHash":")" + block_hash(2) + R"("}])", one},
  };
  for (const Case& c : logs) EXPECT_EQ(method("eth_getLogs", c.params), c.reply) << c.params;
}

}  // namespace

namespace {

using namespace rpc_test;

// Raw transactions from several connections at once each wait for their own block; none holds
// the chain while it waits, so reads on other connections go on meanwhile.
TEST_F(RpcTest, ConcurrentRawTransactionsAreAllCommitted) {
  constexpr int kSenders = 6;
  edit([&](blockchain::Blockchain& c) {
    for (int i = 0; i < kSenders; ++i) {
      evm::EvmAccountData a;
      a.balance = evm::WEI_PER_VEXO;
      c.state.evm.accounts.insert_or_assign(
          evm::EvmState::addr_key(evm_test::address_of(evm_test::test_key(20 + i))), a);
    }
  });
  std::vector<std::string> hashes(kSenders), replies(kSenders), reads(kSenders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      evm_test::UnsignedTx tx;
      tx.to = evm::parse_address(std::string(40, '5'));
      tx.value = 1000 + i;
      const Bytes raw = evm_test::raw_tx(tx, evm_test::test_key(20 + i));
      hashes[i] = "0x" + hex::encode(hash::keccak256(raw));
      replies[i] = method("eth_sendRawTransaction", R"(["0x)" + hex::encode(raw) + R"("])");
      reads[i] = method("eth_chainId");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSenders; ++i) {
    EXPECT_EQ(replies[i], ok('"' + hashes[i] + '"')) << i;
    EXPECT_EQ(reads[i], ok(R"("0xc05a6")"));
    const json::Value receipt =
        result_of(method("eth_getTransactionReceipt", R"([")" + hashes[i] + R"("])"));
    ASSERT_NE(receipt.as_object(), nullptr) << i;
    EXPECT_EQ(receipt.as_object()->at("status"), json::Value("0x1"));
  }
  EXPECT_EQ(method("eth_getBalance", R"(["0x)" + std::string(40, '5') + R"("])"),
            ok('"' + api::rpc_quantity(6 * 1000 + 15) + '"'));
}

}  // namespace
