// Slot-leader election over validator sets written straight into the Staking contract's storage.
#include "consensus/consensus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "consensus/staking_storage.h"
#include "platform/hex/hex.h"

namespace {

using consensus::compute_leader;
using consensus::get_active_validators;
using consensus::read_storage_slot;
using consensus::Validator;
using consensus_test::address_word;
using consensus_test::slot_draw;
using consensus_test::StakingStorage;
using u128 = unsigned __int128;

// All 128 bits set. It serves as the largest stake a validator can carry, and as a stake that
// makes the running sum wrap when another stake is added.
constexpr u128 kMax128 = ~u128{0};

// Only the first and last bytes are set, so each distinct `last` gives a distinct address and key.
// addr(0) is still not the zero address, because byte 0 is 0xab.
evm::Address addr(uint8_t last) {
  evm::Address a{};
  a[0] = 0xab;
  a[19] = last;
  return a;
}
std::string key(const evm::Address& a) { return evm::EvmState::addr_key(a); }

// Sets only the word bit / 64, to 1 << (bit % 64). For example, bit 200 gives w[3] = 1 << 8. The
// bit must fall inside w.
uint256 pow2(unsigned bit) {
  uint256 v;
  v.w[bit / 64] = uint64_t{1} << (bit % 64);
  return v;
}

// Slots 0 to 7 give small draws of both parities. The timestamp-sized values and the two largest
// uint64 values probe overflow at the top of the range.
const std::vector<uint64_t> kSlots = {0,
                                      1,
                                      2,
                                      3,
                                      4,
                                      5,
                                      6,
                                      7,
                                      1'000,
                                      1'700'000'000,
                                      1'700'000'001,
                                      1'765'000'000'123,
                                      UINT64_MAX - 1,
                                      UINT64_MAX};

// ---- read_storage_slot ----

TEST(ReadStorageSlot, ReadsStoredTextsLeniently) {
  struct Case {
    std::string text;
    uint256 expected;
  };
  // 64 hex digits of f are exactly 256 one bits, so one more leading nonzero digit no longer fits.
  const std::string f64(64, 'f');
  const Case cases[] = {
      {"0x2a", uint256{42}},
      {"0x2A", uint256{42}},
      {"0xAbCdEf", uint256{0xabcdef}},
      {"2a", uint256{42}},              // no prefix at all
      {"0x0x2a", uint256{42}},          // the prefix is removed repeatedly
      {"0x1_000_0", uint256{0x10000}},  // underscores skipped
      {"0x_", uint256{0}},
      {"0x", uint256{0}},
      {"", uint256{0}},
      {"0x0", uint256{0}},
      {"0x2g", uint256{0}},  // a non-hex digit spoils the whole word
      {"0X2a", uint256{0}},  // only a lower-case x is a prefix
      {"0x 2a", uint256{0}},
      {"0x" + f64, uint256::max()},
      {"0x000" + f64, uint256::max()},  // leading zeros beyond 64 digits are fine
      {"0x1" + f64, uint256{0}},        // more than 256 bits
  };
  // Each case gets fresh storage and writes the raw text at slot 9. read_storage_slot must
  // therefore parse the stored text itself, not a value already normalised.
  for (const Case& c : cases) {
    StakingStorage s;
    s.set_text(uint256{9}, c.text);
    EXPECT_EQ(read_storage_slot(s.state, uint256{9}), c.expected) << '"' << c.text << '"';
  }
}

TEST(ReadStorageSlot, MissingContractOrSlotReadsZero) {
  StakingStorage s;
  s.set(uint256{9}, uint256{77});
  EXPECT_EQ(read_storage_slot(s.state, uint256{9}), uint256{77});
  EXPECT_EQ(read_storage_slot(s.state, uint256{10}), uint256{0});
  // The same storage under another account is not the Staking contract's.
  evm::EvmState other;
  // The key "0x9" is the text of slot 9, but the account is addr(1), so the lookup must be bound
  // to the Staking contract's account.
  other.accounts[key(addr(1))].storage["0x9"] = "0x4d";
  EXPECT_EQ(read_storage_slot(other, uint256{9}), uint256{0});
  // With no accounts at all, the read also falls back to zero.
  EXPECT_EQ(read_storage_slot(evm::EvmState{}, uint256{9}), uint256{0});
}

TEST(ReadStorageSlot, LooksUpWholeWordSlotKeys) {
  StakingStorage s;
  // max minus 5 keeps the top bits set, so the slot key needs the full 256-bit width.
  const uint256 high = uint256::max() - uint256{5};
  s.set(high, uint256{3});
  s.set(uint256{0}, uint256{4});
  // Slot zero is written under the key "0x0". A read of slot zero finds it only if it forms the
  // same text.
  EXPECT_NE(s.storage().find(std::string("0x0")), nullptr);  // the canonical key of zero
  EXPECT_EQ(read_storage_slot(s.state, high), uint256{3});
  EXPECT_EQ(read_storage_slot(s.state, uint256{0}), uint256{4});
}

// ---- get_active_validators ----

TEST(GetActiveValidators, EmptyEvmSideHasNoValidatorsAndNoLeader) {
  const evm::EvmState empty;
  const auto set = get_active_validators(empty);
  EXPECT_TRUE(set.empty());
  for (uint64_t slot : kSlots) EXPECT_EQ(compute_leader(slot, set), std::nullopt) << slot;
}

TEST(GetActiveValidators, CountZeroOrWiderThan64BitsGivesEmptySet) {
  struct Case {
    uint256 count;
    size_t expected;
  };
  // Any count of 2^64 or more yields an empty set, even when its low 64 bits are 0 or 1.
  const Case cases[] = {
      {uint256{0}, 0}, {uint256{1}, 1},  // one stored element, counted or not
      {pow2(64), 0},   {pow2(64) + uint256{1}, 0},
      {pow2(255), 0},  {uint256::max(), 0},
      {uint256{3}, 3},  // elements 1 and 2 are absent: word 0, whose record is active
  };
  for (const Case& c : cases) {
    StakingStorage s;
    // Exactly one element is really stored. Elements past it are absent from storage.
    s.push(address_word(addr(1)), uint256{10});
    // Absent elements read as word 0, so this record, with stake 4 and active, is the one they all
    // resolve to. With count 3 that gives addr(1) followed by two zero-address entries.
    s.set_record(uint256{0}, uint256{4}, uint256{1});  // the record an absent element points at
    // Written after push, so it overrides whatever count push stored.
    s.set_count(c.count);
    EXPECT_EQ(get_active_validators(s.state).size(), c.expected) << mv_uint256::to_hex(c.count);
  }
}

TEST(GetActiveValidators, AbsentElementsReadAsTheZeroAddress) {
  StakingStorage s;
  s.push(address_word(addr(1)), uint256{10});
  s.set_record(uint256{0}, uint256{4}, uint256{1});
  s.set_count(uint256{2});
  // The absent element keeps its place as the second entry, with the zero address and the stake of
  // word 0's record.
  const std::vector<Validator> expected = {{key(addr(1)), 10}, {"0x" + std::string(40, '0'), 4}};
  EXPECT_EQ(get_active_validators(s.state), expected);
}

TEST(GetActiveValidators, AnyNonzeroActiveWordCounts) {
  struct Case {
    uint256 active;
    bool listed;
  };
  const Case cases[] = {
      {uint256{0}, false}, {uint256{1}, true}, {uint256{2}, true}, {pow2(255), true}};
  for (const Case& c : cases) {
    StakingStorage s;
    // The third argument is the active word. addr(2) is pushed with the default and is expected in
    // every case, as a control.
    s.push(address_word(addr(1)), uint256{1'000}, c.active);
    s.push(address_word(addr(2)), uint256{5});
    std::vector<Validator> expected;
    if (c.listed) expected.push_back({key(addr(1)), 1'000});
    expected.push_back({key(addr(2)), 5});
    EXPECT_EQ(get_active_validators(s.state), expected) << mv_uint256::to_hex(c.active);
  }
}

TEST(GetActiveValidators, StakeAbove128BitsSaturates) {
  struct Case {
    uint256 stake;
    u128 expected;
  };
  // Stakes up to 2^128 - 1 pass through unchanged. Anything with a bit at 128 or above reads as
  // kMax128.
  const Case cases[] = {
      {uint256{0}, 0},  // listed with no weight
      {uint256{7}, 7},           {uint256::from_u128(kMax128), kMax128},
      {pow2(128), kMax128},      {pow2(200), kMax128},
      {uint256::max(), kMax128},
  };
  for (const Case& c : cases) {
    StakingStorage s;
    s.push(address_word(addr(1)), c.stake);
    const std::vector<Validator> expected = {{key(addr(1)), c.expected}};
    EXPECT_EQ(get_active_validators(s.state), expected) << mv_uint256::to_hex(c.stake);
  }
}

TEST(GetActiveValidators, UpperBytesOfArrayWordKeyTheRecordButNotTheAddress) {
  const uint256 plain = address_word(addr(1));
  // Adding 2^200 changes only bits above the 160-bit address, so the low 20 bytes still spell
  // addr(1).
  const uint256 dirty = plain + pow2(200);
  // A record stored for the plain address is not the one of the dirty word.
  StakingStorage s;
  s.set_element(0, dirty);
  s.set_count(uint256{1});
  // Because the record is keyed by the whole array word, this record under the plain word is never
  // consulted.
  s.set_record(plain, uint256{10}, uint256{1});
  EXPECT_TRUE(get_active_validators(s.state).empty());
  // The record stored for the whole word is found; the address is its low 20 bytes.
  s.set_record(dirty, uint256{20}, uint256{1});
  const std::vector<Validator> expected = {{key(addr(1)), 20}};
  EXPECT_EQ(get_active_validators(s.state), expected);
}

TEST(GetActiveValidators, KeepsArrayOrderAndDuplicates) {
  StakingStorage s;
  s.push(address_word(addr(3)), uint256{30});
  s.push(address_word(addr(1)), uint256{10});
  s.push(address_word(addr(3)), uint256{30});
  const std::vector<Validator> expected = {
      {key(addr(3)), 30}, {key(addr(1)), 10}, {key(addr(3)), 30}};
  EXPECT_EQ(get_active_validators(s.state), expected);
}

TEST(GetActiveValidators, ReadsNonCanonicalStoredTexts) {
  StakingStorage s;
  s.push(address_word(addr(1)), uint256{0});
  // Reads as 0x3E8 once the doubled prefix and the underscore are dropped, giving a stake of 1000.
  s.set_text(StakingStorage::record_slot(address_word(addr(1))), "0x0x3_E8");
  // The word three slots past the record reads as zero because of 'g', and addr(1) is left out of
  // the result.
  s.set_text(StakingStorage::record_slot(address_word(addr(1))) + uint256{3}, "0xg");
  s.push(address_word(addr(2)), uint256{0});
  // The upper-case X makes this unreadable, so the stake is 0, but addr(2) is still listed.
  s.set_text(StakingStorage::record_slot(address_word(addr(2))), "0X3E8");  // unreadable: 0
  // The count text reads as 2, overriding the count the two pushes stored.
  s.set_text(uint256{consensus::VALIDATORS_SLOT}, "0x0_2");
  const std::vector<Validator> expected = {{key(addr(2)), 0}};
  EXPECT_EQ(get_active_validators(s.state), expected);
}

// ---- compute_leader ----

TEST(ComputeLeader, NoLeaderWithoutValidatorsOrWithZeroTotal) {
  // The total is summed modulo 2^128. 2^127 + 2^127 = 2^128 and kMax128 + 1 = 2^128 both wrap to
  // zero, so these count as having no stake at all.
  const std::vector<std::vector<u128>> cases = {
      {},           {0},
      {0, 0, 0},    {u128{1} << 127, u128{1} << 127},  // sums to 2^128, which is 0 modulo 2^128
      {kMax128, 1},
  };
  for (const auto& stakes : cases) {
    std::vector<Validator> set;
    for (size_t i = 0; i < stakes.size(); ++i)
      set.push_back({key(addr(static_cast<uint8_t>(i))), stakes[i]});
    for (uint64_t slot : kSlots)
      EXPECT_EQ(compute_leader(slot, set), std::nullopt) << stakes.size() << " entries";
  }
}

TEST(ComputeLeader, SingleValidatorWithStakeLeadsEverySlot) {
  StakingStorage s;
  s.push(address_word(addr(1)), uint256{1});
  const auto set = get_active_validators(s.state);
  for (uint64_t slot : kSlots) EXPECT_EQ(compute_leader(slot, set), key(addr(1))) << slot;
  // A single validator holding the full 128-bit stake still leads every slot, with no overflow in
  // the draw.
  const std::vector<Validator> rich = {{key(addr(2)), kMax128}};
  for (uint64_t slot : kSlots) EXPECT_EQ(compute_leader(slot, rich), key(addr(2))) << slot;
}

// The validator is listed, since the first assertion sees one entry, but a total of zero leaves no
// slot with a leader.
TEST(ComputeLeader, SingleValidatorWithZeroStakeNeverLeads) {
  StakingStorage s;
  s.push(address_word(addr(1)), uint256{0});
  const auto set = get_active_validators(s.state);
  ASSERT_EQ(set.size(), 1u);
  for (uint64_t slot : kSlots) EXPECT_EQ(compute_leader(slot, set), std::nullopt) << slot;
}

TEST(ComputeLeader, TwoEqualStakesFollowParityOfTheDraw) {
  const std::vector<Validator> set = {{key(addr(1)), 1}, {key(addr(2)), 1}};
  std::set<std::string> seen;
  for (uint64_t slot = 0; slot < 64; ++slot) {
    // With a total of 2, the draw modulo 2 picks the first entry on 0 and the second on 1.
    const std::string expected = slot_draw(slot) % 2 == 0 ? key(addr(1)) : key(addr(2));
    EXPECT_EQ(compute_leader(slot, set), expected) << slot;
    seen.insert(expected);
  }
  EXPECT_EQ(seen.size(), 2u);  // both parities occur, so the rule was really checked
}

TEST(ComputeLeader, WeightsFollowRunningSumsInListOrder) {
  struct Case {
    std::vector<std::pair<uint8_t, u128>> entries;  // address byte, stake
    // Address byte of the winner for a draw r already reduced modulo the total.
    uint8_t (*winner)(u128 r);
    std::set<uint8_t> all_winners;  // each of them wins some slot below 96
  };
  const Case cases[] = {
      // An address listed twice wins with both copies: r = 0 and r = 2, twice the weight.
      {{{1, 1}, {2, 1}, {1, 1}}, [](u128 r) -> uint8_t { return r == 1 ? 2 : 1; }, {1, 2}},
      // Zero stakes are never chosen.
      {{{1, 0}, {2, 5}, {3, 0}}, [](u128) -> uint8_t { return 2; }, {2}},
      {{{1, 0}, {2, 2}, {3, 0}, {4, 2}}, [](u128 r) -> uint8_t { return r < 2 ? 2 : 4; }, {2, 4}},
      // Sums wrap: running sums 1, 0, 3 and total 3; the huge stake never wins.
      {{{1, 1}, {2, kMax128}, {3, 3}}, [](u128 r) -> uint8_t { return r == 0 ? 1 : 3; }, {1, 3}},
      // Total 6 after wrapping: the first entry's 2^127 already covers every draw below it.
      {{{1, u128{1} << 127}, {2, u128{1} << 127}, {3, 6}}, [](u128) -> uint8_t { return 1; }, {1}},
  };
  for (const Case& c : cases) {
    std::vector<Validator> set;
    // Summed with the same 128-bit wraparound, so total matches the modulus compute_leader uses.
    // In the kMax128 case: 1 + (2^128 - 1) + 3 wraps to 3.
    u128 total = 0;
    for (const auto& [id, stake] : c.entries) {
      set.push_back({key(addr(id)), stake});
      total += stake;
    }
    std::set<uint8_t> winners;
    for (uint64_t slot = 0; slot < 96; ++slot) {
      // In the wrapping case the running sums are 1, 0 and 3. So r = 0 picks addr(1), r = 1 or 2
      // picks addr(3), and the middle entry is never below r.
      const uint8_t w = c.winner(slot_draw(slot) % total);
      EXPECT_EQ(compute_leader(slot, set), key(addr(w))) << "slot " << slot;
      winners.insert(w);
    }
    // Requires every listed winner to actually occur within the 96 slots, so each branch of the
    // rule is exercised.
    EXPECT_EQ(winners, c.all_winners);
  }
}

// ---- slot_of ----

TEST(SlotOf, NumbersTheSlotFromWholeSecondTimestamps) {
  struct Case {
    uint64_t timestamp, length, slot;
  };
  // The slot is timestamp * 1000 / length, rounded down. For example, 1700000002 * 1000 / 3000 =
  // 566666667.3 gives 566666667, and 7 * 1000 / 1500 = 4.67 gives 4.
  const std::vector<Case> cases = {
      {1700000000, 1000, 1700000000},
      {1700000001, 2000, 850000000},
      {1700000002, 2000, 850000001},
      {1700000002, 3000, 566666667},
      {7, 1500, 4},
      {0, 2000, 0},
      // timestamp * 1000 overflows 64 bits: the product is taken wider.
      {UINT64_MAX / 10, 1000, UINT64_MAX / 10},
  };
  for (const Case& c : cases)
    EXPECT_EQ(consensus::slot_of(c.timestamp, c.length), c.slot) << c.timestamp << "/" << c.length;
}

// ---- current_slot ----

TEST(CurrentSlot, DividesUnixMillisecondsBySlotLength) {
  using namespace std::chrono;
  // The clock moves during the call, so the slot is only bracketed between the readings before and
  // after it. A length of UINT64_MAX always divides down to slot 0.
  for (uint64_t length : {uint64_t{1}, uint64_t{7}, uint64_t{1000}, uint64_t{2000}, UINT64_MAX}) {
    const auto now_ms = [] {
      return static_cast<uint64_t>(
          duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    };
    const uint64_t before = now_ms();
    const uint64_t slot = consensus::current_slot(length);
    const uint64_t after = now_ms();
    EXPECT_LE(before / length, slot) << length;
    EXPECT_LE(slot, after / length) << length;
  }
  // The default length gives Unix seconds; 2000 ms gives half of them, rounded down.
  const uint64_t s0 = static_cast<uint64_t>(std::time(nullptr));
  const uint64_t seconds = consensus::current_slot(1000);
  const uint64_t halves = consensus::current_slot(2000);
  const uint64_t s1 = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_GE(seconds, s0);
  EXPECT_LE(seconds, s1);
  EXPECT_GE(halves, s0 / 2);
  EXPECT_LE(halves, s1 / 2);
}

TEST(CurrentSlot, ZeroLengthIsSlotZeroNotADivisionByZero) {
  // Returns 0 instead of dividing by zero.
  EXPECT_EQ(consensus::current_slot(0), 0u);
}

}  // namespace
