// The validator set as a real Staking contract (Staking.sol, compiled by make_staking.js) writes
// it: deployed and called through execute, then read back from its storage.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "consensus/consensus.h"
#include "consensus/staking_storage.h"
#include "evm/execute.h"
#include "evm/execute/evm_fixture.h"
#include "support/fixtures.h"

namespace {

using namespace evm_test;
using consensus::Validator;
using evm::EvmState;

const evm::Address kOwner = addr(0x01);
const evm::Address kAlice = addr(0x02);
const evm::Address kBob = addr(0x03);
const evm::Address kCarol = addr(0x04);

std::map<std::string, std::string> load_staking() {
  return load_named_values(test_support::source_dir() / "tests/consensus/fixtures/staking.txt");
}

class StakingContract : public ::testing::Test {
 protected:
  void SetUp() override {
    code_ = load_staking();
    ASSERT_TRUE(code_.contains("creation")) << "fixtures/staking.txt missing";
    for (const auto& a : {kOwner, kAlice, kBob, kCarol}) state_.faucet_credit(a, 100 * kEther);
    // Deployed by the owner with a minimum stake of 1 ether, then moved to the fixed address
    // the node reads (a creation can only land where the deployer's nonce puts it).
    const Bytes init = concat(hex_bytes(code_.at("creation")), word(uint256::from_u128(kEther)));
    ASSERT_TRUE(send(kOwner, std::nullopt, init).success);
    const std::string created = EvmState::addr_key(create_address(kOwner, 0));
    const evm::EvmAccountData account = *state_.accounts.find(created);
    state_.accounts.erase(created);
    state_.accounts[consensus_test::staking_key()] = account;
    staking_ = *evm::parse_address(consensus_test::staking_key());
  }

  evm::EvmReceipt send(const evm::Address& from, std::optional<evm::Address> to, Bytes data,
                       unsigned __int128 value = 0) {
    auto tx = make_tx(from, state_.nonce_of(from), to, value, std::move(data), 2'000'000);
    auto r = evm::execute(state_, tx, ++block_, 1'700'000'000);
    if (!r) throw std::runtime_error(r.error());
    return *state_.receipts.find(receipt_key(tx));
  }
  evm::EvmReceipt call(const evm::Address& from, const std::string& signature,
                       unsigned __int128 value = 0) {
    return send(from, staking_, hex_bytes(code_.at(signature)), value);
  }

  // The contract's own view through a read-only call: one 32-byte word of the output.
  uint256 view(const std::string& signature, const Bytes& arg, size_t word_index = 0) {
    const Bytes data = concat(hex_bytes(code_.at(signature)), arg);
    auto r = evm::dry_run(state_, kCarol, staking_, 0, data, 1'700'000'000);
    if (!r) throw std::runtime_error(r.error());
    const auto& out = std::get<evm_engine::Success>(*r).output;
    if (out.size() < 32 * (word_index + 1)) throw std::runtime_error("short output");
    return mv_uint256::load_be32(out.data() + 32 * word_index);
  }

  std::map<std::string, std::string> code_;
  EvmState state_;
  evm::Address staking_{};
  uint64_t block_ = 0;
};

TEST_F(StakingContract, ValidatorSetIsWhatTheContractWrote) {
  EXPECT_TRUE(consensus::get_active_validators(state_).empty());

  ASSERT_TRUE(call(kAlice, "stake()", 3 * kEther).success);
  ASSERT_TRUE(call(kBob, "stake()", 5 * kEther).success);
  ASSERT_TRUE(call(kAlice, "stake()", 2 * kEther).success);   // adds; not listed again
  EXPECT_FALSE(call(kCarol, "stake()", kEther / 2).success);  // below the minimum: reverted
  ASSERT_TRUE(call(kCarol, "stake()", 4 * kEther).success);
  ASSERT_TRUE(call(kCarol, "deactivate()").success);

  const std::vector<Validator> expected = {{EvmState::addr_key(kAlice), 5 * kEther},
                                           {EvmState::addr_key(kBob), 5 * kEther}};
  EXPECT_EQ(consensus::get_active_validators(state_), expected);

  // The contract agrees: three listed in this order, Carol's record inactive with its stake kept.
  EXPECT_EQ(view("validatorCount()", {}), uint256{3});
  const evm::Address listed[] = {kAlice, kBob, kCarol};
  for (uint64_t i = 0; i < 3; ++i)
    EXPECT_EQ(view("validatorList(uint256)", word(uint256{i})),
              consensus_test::address_word(listed[i]))
        << i;
  const Bytes carol = word(consensus_test::address_word(kCarol));
  EXPECT_EQ(view("validators(address)", carol, 0), uint256::from_u128(4 * kEther));
  EXPECT_EQ(view("validators(address)", carol, 3), uint256{0});
  EXPECT_EQ(consensus::read_storage_slot(state_, uint256{consensus::VALIDATORS_SLOT}), uint256{3});

  // Staking again reactivates Carol at her old place with the sum of her stakes.
  ASSERT_TRUE(call(kCarol, "stake()", kEther).success);
  const std::vector<Validator> with_carol = {{EvmState::addr_key(kAlice), 5 * kEther},
                                             {EvmState::addr_key(kBob), 5 * kEther},
                                             {EvmState::addr_key(kCarol), 5 * kEther}};
  EXPECT_EQ(consensus::get_active_validators(state_), with_carol);
}

TEST_F(StakingContract, EveryLeaderIsAnActiveValidatorWeightedByStake) {
  ASSERT_TRUE(call(kAlice, "stake()", 1 * kEther).success);
  ASSERT_TRUE(call(kBob, "stake()", 3 * kEther).success);
  ASSERT_TRUE(call(kCarol, "stake()", 2 * kEther).success);
  ASSERT_TRUE(call(kCarol, "deactivate()").success);
  const auto set = consensus::get_active_validators(state_);
  ASSERT_EQ(set.size(), 2u);
  // Alice holds [0, 1 ether) of the 4 ether total, Bob the rest; Carol never leads.
  for (uint64_t slot = 1'700'000'000; slot < 1'700'000'064; ++slot) {
    const unsigned __int128 r = consensus_test::slot_draw(slot);
    const evm::Address expected = r % (4 * kEther) < kEther ? kAlice : kBob;
    EXPECT_EQ(consensus::compute_leader(slot, set), EvmState::addr_key(expected)) << slot;
  }
}

}  // namespace
