/*
 * Tests evm::dry_run, which runs a call or creation against an EvmState and returns the engine
 * outcome, together with EvmDb, the read view that answers the engine from the state's text-keyed
 * accounts and storage. Each dry-run test copies the state first and compares it afterwards, so
 * any write, created account or stored receipt shows up as a mismatch. The tests also show that a
 * dry run accepts a sender that execute refuses, covers a sender's shortfall, stops at the block
 * gas limit and sees the timestamp it is given. The EvmDb tests pin the lenient parsing of stored
 * slot values and the lookup of accounts and slots by their canonical text keys.
 */
#include <gtest/gtest.h>

#include "evm/evm_db.h"
#include "evm/execute.h"
#include "evm/execute/evm_fixture.h"

namespace {

using namespace evm_test;
using evm::EvmState;

// No state built in this file funds this address, so it starts every dry run with no account and
// no balance.
const evm::Address kNobody = addr(0x0e);
const evm::Address kContract = addr(0xcc);

TEST(DryRun, RunsForSendersWithoutFundsOrWithCodeAndCommitsNothing) {
  EvmState s;
  put_code(s, kContract, kWriteSlot1);
  put_code(s, addr(0xc1), kLog1);
  put_code(s, addr(0xc2), kReturn42);
  struct Case {
    const char* name;
    evm::Address from;
    std::optional<evm::Address> to;
    Bytes data;
  };
  // All cases run on the same state s, so a write or a creation leaking from one case would also
  // show up in the comparisons of the cases after it.
  const std::vector<Case> cases = {
      {"unknown sender reads", kNobody, addr(0xc2), {}},
      {"contract as sender", addr(0xc2), addr(0xc2), {}},
      {"storage write", kNobody, kContract, {}},
      {"log", kNobody, addr(0xc1), {}},
      {"creation", kNobody, std::nullopt, deployer(kReturn42)},
  };
  for (const Case& c : cases) {
    const EvmState before = s;
    // The arguments are the state, the sender, the callee (nullopt for a creation), the value, the
    // call data and the block timestamp.
    auto r = evm::dry_run(s, c.from, c.to, 0, c.data, 1000);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    ASSERT_TRUE(std::holds_alternative<evm_engine::Success>(*r)) << c.name;
    EXPECT_EQ(s, before) << c.name;
    // This checks directly that no account was created for the sender, which matters for kNobody,
    // who has none.
    EXPECT_EQ(s.accounts.find(EvmState::addr_key(c.from)) != nullptr,
              before.accounts.find(EvmState::addr_key(c.from)) != nullptr);
    // Receipts come only from committed execution, so a dry run must leave the receipt map empty.
    EXPECT_TRUE(s.receipts.empty());
    // The same run again gives the same outcome.
    auto again = evm::dry_run(s, c.from, c.to, 0, c.data, 1000);
    ASSERT_TRUE(again);
    const auto& a = std::get<evm_engine::Success>(*r);
    const auto& b = std::get<evm_engine::Success>(*again);
    EXPECT_EQ(a.output, b.output) << c.name;
    EXPECT_EQ(a.gas_used, b.gas_used) << c.name;
    EXPECT_EQ(evm::logs_from(a.logs), evm::logs_from(b.logs)) << c.name;
  }
  // The log and the creation came back in the outcome although nothing was stored.
  auto logged = evm::dry_run(s, kNobody, addr(0xc1), 0, {}, 1000);
  EXPECT_EQ(std::get<evm_engine::Success>(*logged).logs.size(), 1u);
  auto created = evm::dry_run(s, kNobody, std::nullopt, 0, deployer(kReturn42), 1000);
  EXPECT_EQ(std::get<evm_engine::Success>(*created).output, kReturn42);
  // execute refuses the contract sender that the dry run accepted.
  EvmState t = s;
  // Gas price 0 and value 0 rule out missing funds, so the sender's code is what gets the
  // transaction refused.
  auto refused = evm::execute(t, make_tx(addr(0xc2), 0, addr(0xc2), 0, {}, 100'000, 0), 1, 1000);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("execution error: "));
}

TEST(DryRun, ShortSendersAreToppedUpToExactlyTheirNeed) {
  EvmState s;
  put_code(s, kContract, hex_bytes("333160005260206000f3"));  // returns BALANCE(CALLER)
  // Only 0x0f holds funds, one ether; kNobody has none and must be topped up.
  s.faucet_credit(addr(0x0f), kEther);
  const unsigned __int128 fee = static_cast<unsigned __int128>(evm::BLOCK_GAS_LIMIT) *
                                evm::GAS_PRICE_WEI;  // 3 x 10^16 wei charged up front
  struct Case {
    evm::Address from;
    unsigned __int128 value;
    unsigned __int128 balance_inside;
  };
  // balance_inside is what the contract sees as BALANCE(CALLER) once the up-front fee and the
  // value have left the sender. kNobody is topped up to exactly fee plus value, so it sees 0
  // whether the value is 0 or 5 ether. 0x0f already holds enough and is not topped up, so it sees
  // 1 ether minus 3 x 10^16 minus 5 wei.
  const std::vector<Case> cases = {
      {kNobody, 0, 0},
      {kNobody, 5 * kEther, 0},
      {addr(0x0f), 5, kEther - fee - 5},
  };
  for (const Case& c : cases) {
    const EvmState before = s;
    auto r = evm::dry_run(s, c.from, kContract, c.value, {}, 1000);
    ASSERT_TRUE(r) << r.error();
    const Bytes& out = std::get<evm_engine::Success>(*r).output;
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(mv_uint256::load_be32(out.data()), uint256::from_u128(c.balance_inside));
    // The top-up exists only inside the run and is not kept in s.
    EXPECT_EQ(s, before);
  }
}

TEST(DryRun, StopsAtThirtyMillionGas) {
  EvmState s;
  // kLoop never ends, so only the gas limit can stop it.
  put_code(s, kContract, kLoop);
  auto r = evm::dry_run(s, kNobody, kContract, 0, {}, 1000);
  ASSERT_TRUE(r) << r.error();
  const auto* halt = std::get_if<evm_engine::Halt>(&*r);
  ASSERT_NE(halt, nullptr);
  EXPECT_EQ(halt->reason, evm_engine::HaltReason::out_of_gas);
  // A dry run gets the whole block gas limit, and an out-of-gas halt consumes all of it.
  EXPECT_EQ(halt->gas_used, evm::BLOCK_GAS_LIMIT);
}

TEST(DryRun, SeesTheTimestampAndTheChainId) {
  EvmState s;
  // TIMESTAMP, CHAINID, NUMBER stored at 0x00, 0x20, 0x40 and returned.
  put_code(s, kContract, hex_bytes("42600052466020524360405260606000f3"));
  auto r = evm::dry_run(s, kNobody, kContract, 0, {}, 1'700'000'123);
  ASSERT_TRUE(r) << r.error();
  const Bytes& out = std::get<evm_engine::Success>(*r).output;
  ASSERT_EQ(out.size(), 96u);
  // The three words come back in the order they were stored: timestamp, chain id, block number.
  EXPECT_EQ(mv_uint256::load_be32(out.data()), uint256{1'700'000'123});
  EXPECT_EQ(mv_uint256::load_be32(out.data() + 32), uint256{evm::CHAIN_ID});
  // A dry run gives NUMBER the value 0.
  EXPECT_EQ(mv_uint256::load_be32(out.data() + 64), uint256{0});
}

TEST(EvmDb, ReadsSlotValueTextsLeniently) {
  struct Case {
    std::string text;
    uint256 value;
  };
  const std::string sixty_four(63, 'f');
  // The cases show the rules. Only a lowercase "0x" prefix is dropped, and a doubled one as well.
  // Underscores are ignored anywhere. Any other non-hex character, a trailing space, or an empty
  // text gives 0. Leading zeros are free, but a value of 2^256 or more gives 0. The last case
  // reads as 0x1 followed by 15 zeros, which is 16^15 = 2^60.
  const std::vector<Case> cases = {
      {"0x0", 0},
      {"0x00ff", 255},
      {"0xFF", 255},
      {"0x0x5", 5},
      {"5", 5},
      {"0xab_cd", 0xabcd},
      {"0x_1_", 1},
      {"0x", 0},
      {"", 0},
      {"0X1", 0},
      {"0xg", 0},
      {"0x1 ", 0},
      {"0x0" + std::string(64, 'f'), uint256::max()},
      {"0x1" + std::string(64, '0'), 0},
      {"0x" + std::string(64, 'f'), uint256::max()},
      {"0x" + std::string(100, '0') + "2", 2},
      {"0x0_0" + std::string(64, 'f'), uint256::max()},
      {"0x1_" + std::string(64, '0'), 0},
      {"0x" + std::string(63, '0') + "_1_" + std::string(15, '0'), uint256{1} << 60},
  };
  for (const Case& c : cases) EXPECT_EQ(evm::parse_slot_value(c.text), c.value) << c.text;
}

TEST(EvmDb, AnswersFromTheStateByTextKeys) {
  EvmState s;
  s.accounts[EvmState::addr_key(addr(1))];  // balance 0, nonce 0, no code
  evm::EvmAccountData& c = s.accounts[EvmState::addr_key(kContract)];
  // This is the largest stored balance, used to check that it reaches the engine's 256-bit balance
  // unchanged.
  c.balance = evm::U128_MAX;
  c.nonce = 9;
  c.code = kReturn42;
  c.storage.insert_or_assign("0x0", "0x2a");
  // The value is written with a doubled prefix and is read leniently as 0x10.
  c.storage.insert_or_assign("0xff", "0x0x10");
  c.storage.insert_or_assign("0x00", "0x99");  // not the slot key of zero: never found
  evm::EvmDb db(s);

  // addr(2) has no account at all, while addr(1) exists with every field empty. basic tells them
  // apart by returning nullopt or a value.
  EXPECT_FALSE(db.basic(addr(2)).has_value());
  auto empty = db.basic(addr(1));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->code_hash, evm_engine::kEmptyCodeHash);
  EXPECT_FALSE(empty->code.has_value());
  auto full = db.basic(kContract);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->balance, uint256::from_u128(evm::U128_MAX));
  EXPECT_EQ(full->nonce, 9u);
  EXPECT_EQ(full->code, kReturn42);
  EXPECT_EQ(full->code_hash, hash::keccak256(kReturn42));

  EXPECT_EQ(db.storage(kContract, 0), uint256{0x2a});
  EXPECT_EQ(db.storage(kContract, 255), uint256{0x10});
  EXPECT_EQ(db.storage(kContract, 1), uint256{0});
  EXPECT_EQ(db.storage(addr(2), 0), uint256{0});
  // Lookup by hash gives empty bytes even for the hash of stored code. basic is where code is
  // returned.
  EXPECT_TRUE(db.code_by_hash(hash::keccak256(kReturn42)).empty());
  // Block hashes are derived, not stored: each is the keccak256 of the block number as a 32-byte
  // big-endian word.
  EXPECT_EQ(db.block_hash(1), hash::keccak256(mv_uint256::to_be(uint256{1})));
}

}  // namespace
