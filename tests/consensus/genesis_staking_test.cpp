// The Staking contract as a node started with --genesis-staking holds it: the genesis state's
// account at the Staking address, called through execute, its validator set read back by the
// node's own reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockchain/genesis.h"
#include "consensus/consensus.h"
#include "consensus/staking_storage.h"
#include "evm/execute.h"
#include "evm/execute/evm_fixture.h"

namespace {

using namespace evm_test;
using consensus::Validator;
using evm::EvmState;

// The three callers, each given 1000 VEXO in SetUp; kCarol is also the sender of every read-only
// call made by view.
const evm::Address kAlice = addr(0x02);
const evm::Address kBob = addr(0x03);
const evm::Address kCarol = addr(0x04);
constexpr unsigned __int128 kVexo = kEther;  // one VEXO on the EVM side is 10^18 wei
// The block timestamp of every call unless one is passed; the tick test measures its epoch gaps
// from it (kStart + 3599 refused, kStart + 3600 accepted).
constexpr uint64_t kStart = 1'700'000'000;

// Builds the function selector from the first four bytes of keccak256 of the signature text; send
// and view prepend it to the ABI-encoded arguments.
Bytes selector(std::string_view signature) {
  const auto h = hash::keccak256(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(signature.data()), signature.size()));
  return Bytes(h.begin(), h.begin() + 4);
}

// Widens a 128-bit amount into the 256-bit word type the contract's views return, so expected
// amounts compare directly with view output.
uint256 wei(unsigned __int128 v) { return uint256::from_u128(v); }

TEST(GenesisState, WithoutStakingIsTheDefaultAndWithItAddsOnlyTheContract) {
  EXPECT_EQ(blockchain::genesis_state(false), state::WorldState::make_default());

  const state::WorldState s = blockchain::genesis_state(true);
  state::WorldState rest = s.clone();
  // Clearing the EVM part of a copy must leave the default state, which shows that the staking
  // flag changes nothing outside the EVM state.
  rest.evm = {};
  EXPECT_EQ(rest, state::WorldState::make_default());
  ASSERT_EQ(s.evm.accounts.size(), 1u);
  const auto* account = s.evm.accounts.find(consensus_test::staking_key());
  ASSERT_NE(account, nullptr);
  const auto code = blockchain::staking_runtime_code();
  EXPECT_EQ(account->code, Bytes(code.begin(), code.end()));
  // A size floor, so that an empty or tiny runtime code fails here even when both sides of the
  // equality above agree.
  EXPECT_GT(account->code.size(), 1000u);
  EXPECT_EQ(account->nonce, 1u);
  EXPECT_EQ(account->balance, 0u);
  EXPECT_TRUE(account->storage.empty());
  EXPECT_TRUE(s.evm.receipts.empty());
  // The contract's account is a leaf of the state tree, so the two genesis states differ.
  EXPECT_NE(s.compute_state_root(), state::WorldState::make_default().compute_state_root());
}

class GenesisStaking : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = blockchain::genesis_state(true).evm;
    // 1000 VEXO each covers the largest stake these tests make (150 VEXO) plus the gas of every
    // call.
    for (const auto& a : {kAlice, kBob, kCarol}) state_.faucet_credit(a, 1000 * kVexo);
  }

  // Runs a real transaction in its own block, with the sender's current nonce and a 2,000,000 gas
  // limit. A transaction execute rejects throws, while a revert still returns a receipt with
  // success false.
  evm::EvmReceipt send(const evm::Address& from, std::string_view signature, Bytes args = {},
                       unsigned __int128 value = 0, uint64_t timestamp = kStart) {
    auto tx = make_tx(from, state_.nonce_of(from), staking_, value,
                      concat(selector(signature), args), 2'000'000);
    auto r = evm::execute(state_, tx, ++block_, timestamp);
    if (!r) throw std::runtime_error(r.error());
    // The receipt is looked up by the transaction's key; the dereference relies on execute having
    // stored a receipt for every transaction it accepted.
    return *state_.receipts.find(receipt_key(tx));
  }
  evm::EvmReceipt stake(const evm::Address& from, unsigned __int128 value) {
    return send(from, "stake()", {}, value);
  }
  evm::EvmReceipt unstake(const evm::Address& from, unsigned __int128 amount) {
    // The amount follows the selector as one 32-byte word.
    return send(from, "unstake(uint256)", word(wei(amount)));
  }

  // The contract's answer to a read-only call, as 32-byte words.
  std::vector<uint256> view(std::string_view signature, const Bytes& args = {}) {
    // A dry run sent from kCarol with no value at kStart. An error from dry_run throws, and so
    // does any result that is not a Success.
    auto r = evm::dry_run(state_, kCarol, staking_, 0, concat(selector(signature), args), kStart);
    if (!r) throw std::runtime_error(r.error());
    const auto* ok = std::get_if<evm_engine::Success>(&*r);
    if (ok == nullptr) throw std::runtime_error(std::string(signature) + " did not succeed");
    std::vector<uint256> words;
    // Splits the output into whole 32-byte big-endian words; a trailing piece shorter than 32
    // bytes is dropped, so 100 bytes give 3 words.
    for (size_t i = 0; i + 32 <= ok->output.size(); i += 32)
      words.push_back(mv_uint256::load_be32(ok->output.data() + i));
    return words;
  }
  uint256 view1(std::string_view signature, const Bytes& args = {}) {
    // at(0) throws on empty output rather than reading past the end.
    return view(signature, args).at(0);
  }
  // Four words, in the order staking_storage.h lays out the record: stake, rewardDebt,
  // pendingRewards, active.
  std::vector<uint256> record(const evm::Address& who) {
    return view("validators(address)", word(who));
  }

  // The receipt carries its output as hex text, so the reason is hex-encoded and searched for as a
  // substring; a successful receipt never matches.
  static bool reverted_with(const evm::EvmReceipt& r, std::string_view reason) {
    const std::string text = hex::encode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
    return !r.success && r.output.find(text) != std::string::npos;
  }

  EvmState state_;
  // The contract's address, parsed from the lowercased key the genesis account is stored under.
  evm::Address staking_ = *evm::parse_address(consensus_test::staking_key());
  uint64_t block_ = 0;
};

TEST_F(GenesisStaking, StakesBelowTheMinimumRevertAndKeepTheSetEmpty) {
  struct Case {
    unsigned __int128 value;
    const char* reason;
  };
  // Zero has its own revert reason; 50 VEXO less one wei shows the minimum is inclusive down to
  // the last wei.
  for (const Case& c : {Case{0, "nothing staked"}, Case{kVexo, "stake below minimum"},
                        Case{50 * kVexo - 1, "stake below minimum"}}) {
    const auto r = stake(kAlice, c.value);
    EXPECT_TRUE(reverted_with(r, c.reason)) << c.reason << " " << r.output;
  }
  // A zero balance shows every reverted stake returned its value.
  EXPECT_EQ(state_.balance_of(staking_), 0u);
  EXPECT_EQ(view1("validatorCount()"), uint256{0});
  EXPECT_TRUE(consensus::get_active_validators(state_).empty());

  ASSERT_TRUE(stake(kAlice, 50 * kVexo).success);  // exactly the minimum is enough
  EXPECT_EQ(consensus::get_active_validators(state_),
            (std::vector<Validator>{{EvmState::addr_key(kAlice), 50 * kVexo}}));
}

TEST_F(GenesisStaking, FirstStakeListsTheCallerOnceAndFurtherStakesAddUp) {
  ASSERT_TRUE(stake(kAlice, 50 * kVexo).success);
  ASSERT_TRUE(stake(kBob, 70 * kVexo).success);
  ASSERT_TRUE(stake(kAlice, 10 * kVexo).success);  // above the minimum already: any amount adds
  ASSERT_TRUE(stake(kAlice, 1).success);

  // 50 VEXO + 10 VEXO + 1 wei, summed from Alice's three stakes.
  const unsigned __int128 alice = 60 * kVexo + 1;
  // Alice comes first despite Bob's larger stake: the reader follows the order of the list, which
  // is the order of first stakes.
  EXPECT_EQ(consensus::get_active_validators(state_),
            (std::vector<Validator>{{EvmState::addr_key(kAlice), alice},
                                    {EvmState::addr_key(kBob), 70 * kVexo}}));
  EXPECT_EQ(view1("validatorCount()"), uint256{2});
  EXPECT_EQ(view1("validatorList(uint256)", word(uint256{0})),
            consensus_test::address_word(kAlice));
  EXPECT_EQ(view1("validatorList(uint256)", word(uint256{1})), consensus_test::address_word(kBob));
  // Both reward words are still zero because no tick has run yet.
  EXPECT_EQ(record(kAlice), (std::vector<uint256>{wei(alice), uint256{0}, uint256{0}, uint256{1}}));
  EXPECT_EQ(view1("totalActiveStake()"), wei(alice + 70 * kVexo));
  // The contract's balance equals the total stake, since no reward pool has been funded.
  EXPECT_EQ(state_.balance_of(staking_), alice + 70 * kVexo);
}

TEST_F(GenesisStaking, LeavingTheSetClearsActiveSoTheNodeSkipsIt) {
  ASSERT_TRUE(stake(kAlice, 80 * kVexo).success);
  ASSERT_TRUE(stake(kBob, 60 * kVexo).success);
  const unsigned __int128 before = state_.balance_of(kAlice);

  // 81 VEXO exceeds Alice's 80 staked.
  EXPECT_TRUE(reverted_with(unstake(kAlice, 81 * kVexo), "insufficient stake"));
  EXPECT_TRUE(reverted_with(unstake(kAlice, 0), "nothing to unstake"));
  ASSERT_TRUE(unstake(kAlice, 20 * kVexo).success);  // 60 left: still active
  // Alice's remaining 60 plus Bob's 60.
  EXPECT_EQ(view1("totalActiveStake()"), wei(120 * kVexo));
  ASSERT_TRUE(unstake(kAlice, 20 * kVexo).success);  // 40 left: below the minimum, out of the set
  // Leaving the set keeps the 40 VEXO on the record and only clears the active word.
  EXPECT_EQ(record(kAlice),
            (std::vector<uint256>{wei(40 * kVexo), uint256{0}, uint256{0}, uint256{0}}));
  EXPECT_EQ(consensus::get_active_validators(state_),
            (std::vector<Validator>{{EvmState::addr_key(kBob), 60 * kVexo}}));
  // Only active stake counts, so only Bob's 60 remains.
  EXPECT_EQ(view1("totalActiveStake()"), wei(60 * kVexo));
  EXPECT_EQ(view1("shareOf(address)", word(kAlice)), uint256{0});
  // What was unstaked came back (less the gas of four calls, far below one VEXO).
  EXPECT_TRUE(state_.balance_of(kAlice) > before + 40 * kVexo - kVexo);
  // Alice's remaining 40 plus Bob's 60.
  EXPECT_EQ(state_.balance_of(staking_), 100 * kVexo);

  ASSERT_TRUE(unstake(kAlice, 40 * kVexo).success);  // all of it
  EXPECT_EQ(record(kAlice).at(0), uint256{0});
  // Coming back keeps the old place in the list: listed once, whatever happened meanwhile.
  EXPECT_TRUE(reverted_with(stake(kAlice, 10 * kVexo), "stake below minimum"));
  // 55 VEXO staked from a zero stake reaches the minimum again; the count stays at 2 because Alice
  // is not listed a second time.
  ASSERT_TRUE(stake(kAlice, 55 * kVexo).success);
  EXPECT_EQ(view1("validatorCount()"), uint256{2});
  EXPECT_EQ(consensus::get_active_validators(state_),
            (std::vector<Validator>{{EvmState::addr_key(kAlice), 55 * kVexo},
                                    {EvmState::addr_key(kBob), 60 * kVexo}}));
}

TEST_F(GenesisStaking, ViewsAnswerAsDecided) {
  ASSERT_TRUE(stake(kAlice, 50 * kVexo).success);
  ASSERT_TRUE(stake(kBob, 150 * kVexo).success);
  ASSERT_TRUE(stake(kCarol, 60 * kVexo).success);
  // Carol is left with 40, below the minimum, so she is inactive but still listed.
  ASSERT_TRUE(unstake(kCarol, 20 * kVexo).success);
  struct Case {
    const char* signature;
    Bytes args;
    uint256 expected;
  };
  // Total active stake is 50 + 150 = 200, without Carol's 40. Shares are out of 10000: Alice 50 *
  // 10000 / 200 = 2500, Bob 150 * 10000 / 200 = 7500.
  const std::vector<Case> cases = {
      {"MIN_STAKE()", {}, wei(50 * kVexo)},
      {"REWARD_PER_EPOCH()", {}, wei(kVexo)},
      {"ACC_SCALE()", {}, wei(kEther)},
      {"owner()", {}, uint256{0}},  // nobody deployed the genesis contract
      {"currentEpoch()", {}, uint256{0}},
      {"rewardPool()", {}, uint256{0}},
      {"accRewardPerShare()", {}, uint256{0}},
      {"totalActiveStake()", {}, wei(200 * kVexo)},
      {"validatorCount()", {}, uint256{3}},
      {"shareOf(address)", word(kAlice), uint256{2500}},
      {"shareOf(address)", word(kBob), uint256{7500}},
      {"shareOf(address)", word(kCarol), uint256{0}},
      {"pendingRewardsOf(address)", word(kAlice), uint256{0}},
  };
  for (const Case& c : cases) EXPECT_EQ(view1(c.signature, c.args), c.expected) << c.signature;

  // Three dynamic arrays: offsets, then each array's length and elements.
  const auto v = view("getValidators()");
  // Three offset words, then for each array one length word and three elements: 3 + 3 * 4 = 15.
  ASSERT_EQ(v.size(), 3u + 3 * 4u);
  // Word 3 is the first array's length, so its elements are words 4 to 6; the stake array's length
  // is word 7 with elements 8 to 10, and the active array's is word 11 with elements 12 to 14.
  const std::vector<uint256> addrs(v.begin() + 4, v.begin() + 7);
  const std::vector<uint256> stakes(v.begin() + 8, v.begin() + 11);
  const std::vector<uint256> active(v.begin() + 12, v.begin() + 15);
  EXPECT_EQ(v[3], uint256{3});
  EXPECT_EQ(addrs, (std::vector<uint256>{consensus_test::address_word(kAlice),
                                         consensus_test::address_word(kBob),
                                         consensus_test::address_word(kCarol)}));
  EXPECT_EQ(stakes, (std::vector<uint256>{wei(50 * kVexo), wei(150 * kVexo), wei(40 * kVexo)}));
  EXPECT_EQ(active, (std::vector<uint256>{uint256{1}, uint256{1}, uint256{0}}));

  // No receive function: value sent without a call is refused.
  auto plain = make_tx(kAlice, state_.nonce_of(kAlice), staking_, 60 * kVexo, {}, 100'000);
  // execute accepts the transaction while its receipt fails, so the refusal is a revert inside the
  // contract, not a rejection.
  ASSERT_TRUE(evm::execute(state_, plain, ++block_, kStart));
  EXPECT_FALSE(state_.receipts.find(receipt_key(plain))->success);
}

TEST_F(GenesisStaking, TicksPayThePoolOutByStakeOncePerEpoch) {
  ASSERT_TRUE(stake(kAlice, 50 * kVexo).success);
  ASSERT_TRUE(stake(kBob, 150 * kVexo).success);
  // Funding with zero value reverts.
  EXPECT_TRUE(reverted_with(send(kCarol, "fundRewardPool()"), "nothing funded"));
  ASSERT_TRUE(send(kCarol, "fundRewardPool()", {}, kVexo * 3 / 2).success);
  EXPECT_EQ(view1("rewardPool()"), wei(kVexo * 3 / 2));
  // Nothing is owed before any tick.
  EXPECT_TRUE(reverted_with(send(kAlice, "claimRewards()"), "no rewards"));

  // Anyone may tick; the first at any time, then once an hour has passed.
  ASSERT_TRUE(send(kCarol, "tick()", {}, 0, kStart).success);
  // One second short of an hour after the first tick.
  EXPECT_TRUE(reverted_with(send(kCarol, "tick()", {}, 0, kStart + 3599), "epoch not over"));
  EXPECT_EQ(view1("currentEpoch()"), uint256{1});
  // The first epoch paid 1 VEXO of the 1.5 pool, split 50:150, so Alice gets 0.25 and Bob 0.75.
  EXPECT_EQ(view1("rewardPool()"), wei(kVexo / 2));
  EXPECT_EQ(view1("pendingRewardsOf(address)", word(kAlice)), wei(kVexo / 4));
  EXPECT_EQ(view1("pendingRewardsOf(address)", word(kBob)), wei(kVexo * 3 / 4));

  // The second epoch pays what is left of the pool, less than a full epoch's reward.
  ASSERT_TRUE(send(kCarol, "tick()", {}, 0, kStart + 3600).success);
  // The second epoch pays the remaining 0.5 VEXO: Alice gets 0.125 more (0.375 = 3/8) and Bob
  // 0.375 more (1.125 = 9/8).
  EXPECT_EQ(view1("currentEpoch()"), uint256{2});
  EXPECT_EQ(view1("rewardPool()"), uint256{0});
  EXPECT_EQ(view1("pendingRewardsOf(address)", word(kAlice)), wei(kVexo * 3 / 8));

  const unsigned __int128 before = state_.balance_of(kAlice);
  const auto claim = send(kAlice, "claimRewards()");
  ASSERT_TRUE(claim.success);
  // One hundredth of a VEXO is allowed for the claim's gas.
  EXPECT_TRUE(state_.balance_of(kAlice) > before + kVexo * 3 / 8 - kVexo / 100);
  EXPECT_EQ(view1("pendingRewardsOf(address)", word(kAlice)), uint256{0});
  // Remaining balance: 200 VEXO staked + 1.5 funded - 0.375 claimed = 200 + 9/8, which is exactly
  // Bob's unclaimed reward on top of the stakes.
  EXPECT_TRUE(reverted_with(send(kAlice, "claimRewards()"), "no rewards"));
  // What stays in the contract covers every stake and every reward still owed.
  EXPECT_EQ(state_.balance_of(staking_), 200 * kVexo + kVexo * 9 / 8);

  // With nobody active the epoch still advances and the pool is kept.
  ASSERT_TRUE(unstake(kAlice, 50 * kVexo).success);
  // After this unstake no validator is active.
  ASSERT_TRUE(unstake(kBob, 150 * kVexo).success);
  ASSERT_TRUE(send(kCarol, "fundRewardPool()", {}, kVexo).success);
  // This tick comes an hour after the second one; with no active stake nothing is paid out, so the
  // new 1 VEXO stays in the pool.
  ASSERT_TRUE(send(kCarol, "tick()", {}, 0, kStart + 7200).success);
  EXPECT_EQ(view1("rewardPool()"), wei(kVexo));
  // Bob's earlier 9/8 is still owed after he unstaked.
  EXPECT_EQ(view1("pendingRewardsOf(address)", word(kBob)), wei(kVexo * 9 / 8));
}

}  // namespace
