// A Solidity ERC20 (Token.sol, compiled by make_erc20.js) deployed and used through execute and
// read through dry_run.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "evm/execute.h"
#include "evm/execute/evm_fixture.h"
#include "support/fixtures.h"

namespace {

using namespace evm_test;
using evm::EvmState;

const evm::Address kAlice = addr(0x01);
const evm::Address kBob = addr(0x02);
// Carol is never funded. She sends every read, which dry_run serves for a sender without funds.
const evm::Address kCarol = addr(0x03);

// Maps each fixture name to its hex value: "creation", "runtime", and each function signature,
// whose value starts the call data.
std::map<std::string, std::string> load_erc20() {
  return load_named_values(test_support::source_dir() / "tests/evm/execute/fixtures/erc20.txt");
}

class Erc20 : public ::testing::Test {
 protected:
  void SetUp() override {
    code_ = load_erc20();
    // Every code_.at lookup would throw without the fixture, so this stops the test first with a
    // clear message.
    ASSERT_TRUE(code_.contains("creation")) << "fixtures/erc20.txt missing";
    state_.faucet_credit(kAlice, 100 * kEther);
    state_.faucet_credit(kBob, 100 * kEther);
  }

  // Starts from the hex the fixture holds for the signature and appends each argument, which
  // callers pass as 32-byte ABI words.
  Bytes call_data(const std::string& signature, const std::vector<Bytes>& args) {
    Bytes data = hex_bytes(code_.at(signature));
    for (const Bytes& a : args) data = concat(data, a);
    return data;
  }

  // Executes and returns the stored receipt.
  evm::EvmReceipt send(const evm::Address& from, std::optional<evm::Address> to, Bytes data) {
    // Uses the sender's current nonce so sends can follow one another, with a 2,000,000 gas limit
    // and make_tx's default gas price.
    auto tx = make_tx(from, state_.nonce_of(from), to, 0, std::move(data), 2'000'000);
    // Each send takes a new block index, so the n-th send lands in block n; the test relies on
    // this at its end.
    auto r = evm::execute(state_, tx, ++block_, 1'700'000'000);
    // A refused transaction leaves no receipt, so it becomes an exception. A reverted one is
    // committed and its receipt is returned.
    if (!r) throw std::runtime_error(r.error());
    return *state_.receipts.find(receipt_key(tx));
  }

  uint256 read(const std::string& signature, const std::vector<Bytes>& args) {
    // Reads need token_ to be set by the deployment first. Because dry_run commits nothing, reads
    // change no nonce or receipt.
    auto r = evm::dry_run(state_, kCarol, token_, 0, call_data(signature, args), 1'700'000'000);
    if (!r) throw std::runtime_error(r.error());
    const auto& out = std::get<evm_engine::Success>(*r).output;
    if (out.size() != 32) throw std::runtime_error("unexpected output size");
    return mv_uint256::load_be32(out.data());
  }

  // Topics and log data are stored as 0x-prefixed hex text. These helpers build the expected texts
  // from raw bytes or from the keccak256 of an event signature.
  static std::string topic(const Bytes& b) { return "0x" + hex::encode(b); }
  static std::string topic(std::string_view event) {
    return "0x" + hex::encode(hash::keccak256(event));
  }

  std::map<std::string, std::string> code_;
  EvmState state_;
  // Stays zero until the test derives it from the deployment.
  evm::Address token_{};
  uint64_t block_ = 0;
};

TEST_F(Erc20, DeploysMovesAndReadsBalancesWithTheirEvents) {
  // Deploy with a supply of 1,000,000.
  const evm::EvmReceipt deployed =
      send(kAlice, std::nullopt, concat(hex_bytes(code_.at("creation")), word(1'000'000)));
  ASSERT_TRUE(deployed.success) << deployed.output;
  // The deployment is Alice's first transaction, so the token sits at CREATE's address for her
  // nonce 0.
  token_ = create_address(kAlice, 0);
  EXPECT_EQ(deployed.contract_address, EvmState::addr_key(token_));
  EXPECT_EQ(deployed.output, "0x" + code_.at("runtime"));
  const Bytes runtime = hex_bytes(code_.at("runtime"));
  EXPECT_EQ(state_.accounts.find(EvmState::addr_key(token_))->code, runtime);
  const std::string transfer_topic = topic("Transfer(address,address,uint256)");
  ASSERT_EQ(deployed.logs.size(), 1u);
  EXPECT_EQ(deployed.logs[0].address, EvmState::addr_key(token_));
  // Minting is logged as a Transfer from the zero address to Alice.
  EXPECT_EQ(
      deployed.logs[0].topics,
      (std::vector<std::string>{transfer_topic, topic(word(evm::Address{})), topic(word(kAlice))}));
  EXPECT_EQ(deployed.logs[0].data, topic(word(1'000'000)));

  // Reads through dry runs.
  EXPECT_EQ(read("totalSupply()", {}), uint256{1'000'000});
  EXPECT_EQ(read("balanceOf(address)", {word(kAlice)}), uint256{1'000'000});
  EXPECT_EQ(read("decimals()", {}), uint256{18});

  // A transfer.
  const evm::EvmReceipt moved =
      send(kAlice, token_, call_data("transfer(address,uint256)", {word(kBob), word(250)}));
  ASSERT_TRUE(moved.success);
  EXPECT_EQ(moved.output, topic(word(1)));  // returns true
  ASSERT_EQ(moved.logs.size(), 1u);
  EXPECT_EQ(moved.logs[0].topics,
            (std::vector<std::string>{transfer_topic, topic(word(kAlice)), topic(word(kBob))}));
  EXPECT_EQ(moved.logs[0].data, topic(word(250)));
  // 1,000,000 minus the 250 sent gives 999,750.
  EXPECT_EQ(read("balanceOf(address)", {word(kAlice)}), uint256{999'750});
  EXPECT_EQ(read("balanceOf(address)", {word(kBob)}), uint256{250});

  // transferFrom without an allowance reverts: committed, no logs, balances unchanged.
  const uint64_t bob_nonce = state_.nonce_of(kBob);
  const evm::EvmReceipt refused = send(
      kBob, token_,
      call_data("transferFrom(address,address,uint256)", {word(kAlice), word(kBob), word(10)}));
  EXPECT_FALSE(refused.success);
  EXPECT_TRUE(refused.logs.empty());
  EXPECT_TRUE(refused.output.starts_with("0x08c379a0"));  // Error(string)
  // The revert still uses up Bob's nonce, because reverted transactions are committed.
  EXPECT_EQ(state_.nonce_of(kBob), bob_nonce + 1);
  EXPECT_EQ(read("balanceOf(address)", {word(kBob)}), uint256{250});

  // approve, then transferFrom to a third account.
  const evm::EvmReceipt approved =
      send(kAlice, token_, call_data("approve(address,uint256)", {word(kBob), word(100)}));
  ASSERT_TRUE(approved.success);
  ASSERT_EQ(approved.logs.size(), 1u);
  EXPECT_EQ(approved.logs[0].topics[0], topic("Approval(address,address,uint256)"));
  const evm::EvmReceipt pulled = send(
      kBob, token_,
      call_data("transferFrom(address,address,uint256)", {word(kAlice), word(kCarol), word(60)}));
  ASSERT_TRUE(pulled.success);
  // The allowance of 100 less the 60 pulled leaves 40, and Alice's 999,750 drops to 999,690.
  EXPECT_EQ(read("allowance(address,address)", {word(kAlice), word(kBob)}), uint256{40});
  EXPECT_EQ(read("balanceOf(address)", {word(kAlice)}), uint256{999'690});
  EXPECT_EQ(read("balanceOf(address)", {word(kCarol)}), uint256{60});
  // There have been five sends, counting the reverted one: the deployment, the transfer, the
  // refused transferFrom, the approve and this transferFrom.
  EXPECT_EQ(state_.receipts.size(), 5u);
  EXPECT_EQ(pulled.block_index, 5u);

  // The balances live in storage as canonical texts: slot keccak(account . 3) for balanceOf.
  const Bytes key = concat(word(kCarol), word(3));
  const std::string slot =
      "0x" + mv_uint256::to_hex(mv_uint256::load_be32(hash::keccak256(key).data()));
  const auto& storage = state_.accounts.find(EvmState::addr_key(token_))->storage;
  ASSERT_NE(storage.find(slot), nullptr) << slot;
  // Carol's 60 tokens are stored as the canonical hex text 0x3c.
  EXPECT_EQ(*storage.find(slot), "0x3c");
}

}  // namespace
