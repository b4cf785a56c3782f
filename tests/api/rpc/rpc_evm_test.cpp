// The JSON-RPC methods that run EVM code or answer Ethereum objects, over real HTTP: read-only
// calls and estimates, raw transactions through the batcher, receipts, logs and the tip block.
#include <gtest/gtest.h>

#include "../../evm/execute/tx_builder.h"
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

const std::string kStore = std::string(40, 'c');  // the runtime above
const std::string kValue = std::string(40, 'd');  // returns CALLVALUE as a word
const std::string kHalt = std::string(40, 'e');   // INVALID
const std::string kBare = std::string(40, 'f');   // REVERT without data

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
      {"[]", ok(R"("0x")")},
      {R"(["not an object"])", ok(R"("0x")")},
      {R"([{"to":"0x)" + kStore + R"("}])", ok(in_quotes(word(42)))},
      {R"([{"to":"0x)" + kStore + R"(","data":"0x01"}])",
       reverted("execution reverted: 0xbeef", R"("0xbeef")")},
      // `input` is the call data when `data` is absent; both must then agree.
      {R"([{"to":"0x)" + kStore + R"(","input":"0x01"}])",
       reverted("execution reverted: 0xbeef", R"("0xbeef")")},
      {R"([{"to":"0x)" + kStore + R"(","input":"0x01","data":"0x01"}])",
       reverted("execution reverted: 0xbeef", R"("0xbeef")")},
      {R"([{"to":"0x)" + kStore + R"(","input":"0x01","data":"0x"}])",
       err(R"(both \"data\" and \"input\" are set and not equal)")},
      {R"([{"to":"0x)" + kStore + R"(","data":5},"latest"])", ok(in_quotes(word(42)))},
      {R"([{"to":"0x)" + kBare + R"("}])", reverted("execution reverted: 0x", R"("0x")")},
      {R"([{"to":"0x)" + kHalt + R"("}])", err(halted)},
      // A creation returns the runtime code its init code gives back.
      {R"([{"data":"0x)" + init_code() + R"("}])", ok(in_quotes("0x" + kRuntime))},
      {R"([{"to":"0x)" + kStore.substr(1) + R"(","data":")" + init_code() + R"("}])",
       ok(in_quotes("0x" + kRuntime))},
      {R"([{"to":null,"data":"0x)" + init_code() + R"("}])", ok(in_quotes("0x" + kRuntime))},
      {R"([{"to":"0x)" + kValue + R"(","value":"0x0x10"}])", ok(in_quotes(word(16)))},
      {R"([{"to":"0x)" + kValue + R"(","value":"+a"}])", ok(in_quotes(word(10)))},
      {R"([{"to":"0x)" + kValue + R"(","value":"zz"}])", ok(in_quotes(word(0)))},
      {R"([{"to":"0x)" + kValue + R"(","value":16}])", ok(in_quotes(word(0)))},
      {R"([{"to":"0x)" + kValue + R"(","value":"0x5","from":"0x)" + std::string(40, '3') + R"("}])",
       ok(in_quotes(word(5)))},
  };
  for (const Case& c : cases) EXPECT_EQ(method("eth_call", c.params), c.reply) << c.params;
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

uint64_t quantity_of(const json::Value& v) {
  return static_cast<uint64_t>(api::rpc_hex_quantity(*v.as_string()));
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
      {R"([{"data":")" + init_code() + R"("}])", std::nullopt, from_hex(init_code())},
      {R"([{"input":")" + init_code() + R"("}])", std::nullopt, from_hex(init_code())},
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

TEST(RpcBlockHash, IndexPaddedTo64Digits) {
  EXPECT_EQ(api::rpc_block_hash(0), "0x" + std::string(64, '0'));
  EXPECT_EQ(api::rpc_block_hash(5), "0x" + std::string(63, '0') + "5");
  EXPECT_EQ(api::rpc_block_hash(UINT64_MAX), "0x" + std::string(48, '0') + std::string(16, 'f'));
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
  };
  const std::vector<Case> cases = {
      {R"(["0x123"])", "bad hex: Odd number of digits"},
      {R"(["0xzz"])", "bad hex: Invalid character 'z' at position 0"},
      {R"(["0X00"])", "bad hex: Invalid character 'X' at position 1"},
      {R"(["0x02c0"])", decoder("02c0") + kLegacyHint},  // a typed transaction
      {R"(["0x01c0"])", decoder("01c0") + kLegacyHint},
      {R"(["0x)" + other_chain + R"("])",
       "wrong chain id: transaction signed for 1, this node is 787878"},
      {"[]", decoder("")},
      {"[7]", decoder("")},
  };
  for (const Case& c : cases) {
    std::string escaped;
    json::escape_append(escaped, c.message);
    EXPECT_EQ(method("eth_sendRawTransaction", c.params), err(escaped)) << c.params;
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
  json::Value call_log() const {
    return json::Object{
        {"address", contract_},
        {"blockHash", api::rpc_block_hash(2)},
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
      {"blockHash", api::rpc_block_hash(1)},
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
  EXPECT_EQ(send(call_tx_, again), err("bad nonce: expected 2, got 1"));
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
  EXPECT_EQ(tip.as_object()->at("hash"), json::Value(api::rpc_block_hash(3)));
  EXPECT_EQ(tip.as_object()->at("parentHash"), json::Value(api::rpc_block_hash(2)));
  EXPECT_NE(tip.as_object()->at("timestamp"), json::Value("0x0"));
}

// Hash spellings other than the stored key find nothing.
TEST_F(RpcRawTest, TransactionsAreFoundOnlyUnderTheStoredHash) {
  ASSERT_NO_FATAL_FAILURE(deploy());
  ASSERT_NO_FATAL_FAILURE(call_contract());
  std::string upper = call_hash_;
  for (size_t i = 2; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  for (const std::string& params : {"[\"" + upper + "\"]", "[\"" + call_hash_.substr(2) + "\"]",
                                    std::string("[]"), "[\"0x" + std::string(64, '0') + "\"]"}) {
    EXPECT_EQ(method("eth_getTransactionReceipt", params), ok("null")) << params;
    EXPECT_EQ(method("eth_getTransactionByHash", params), ok("null")) << params;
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
  const std::vector<Case> logs = {
      {"[]", one},
      {"[{}]", one},
      {"[null]", one},
      {R"([{"address":")" + contract_ + R"(","fromBlock":"0x2"}])", one},
      {R"([{"address":")" + contract_ + R"(","fromBlock":"0x9"}])", ok("[]")},
      {R"([{"address":")" + contract_upper + R"("}])", one},
      {R"([{"address":[")" + contract_ + R"("]}])", one},
      {R"([{"address":")" + contract_.substr(2) + R"("}])", ok("[]")},
      {R"([{"address":"0x)" + std::string(40, '9') + R"("}])", ok("[]")},
  };
  for (const Case& c : logs) EXPECT_EQ(method("eth_getLogs", c.params), c.reply) << c.params;
  EXPECT_EQ(call(R"({"id":1,"method":"eth_getLogs"})"), one);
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
      replies[i] = method("eth_sendRawTransaction", R"([")" + hex::encode(raw) + R"("])");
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
