/*
 * Tests evm::execute, which applies one decoded transaction to an EvmState. It checks the nonce
 * and the engine's preconditions, runs the call or creation, and commits the outcome with a
 * receipt keyed by the transaction hash. Refusals return an error and leave the state equal to a
 * copy taken before. Reverts, halts and successes are all committed, and each charges gas used
 * times price to the zero address. The tests follow the stored forms: code as the constructor
 * returned it, touched slots and logs as hex text, and balances saturated at 2^128 - 1. They also
 * cover self-destruct, withdrawals through the bridge address, and copies of the state that later
 * writes must not reach.
 */
#include "evm/execute.h"

#include <gtest/gtest.h>

#include "evm/execute/evm_fixture.h"
#include "platform/json/json.h"

namespace {

using namespace evm_test;
using evm::EvmState;

const evm::Address kAlice = addr(0x01);
const evm::Address kContract = addr(0xcc);
// This is the text key of the zero address, which collects every fee.
const std::string kZeroKey = "0x0000000000000000000000000000000000000000";

// Alice gets 1000 ether, enough for every transaction here except the one meant to exceed it.
EvmState funded() {
  EvmState s;
  s.faucet_credit(kAlice, 1000 * kEther);
  return s;
}

// Throws instead of returning null, so a missing account fails the test with its key in the
// message.
const evm::EvmAccountData& account(const EvmState& s, const evm::Address& a) {
  const evm::EvmAccountData* d = s.accounts.find(EvmState::addr_key(a));
  if (d == nullptr) throw std::runtime_error("no account " + EvmState::addr_key(a));
  return *d;
}

TEST(Execute, RefusesAWrongNonceAndChangesNothing) {
  struct Case {
    uint64_t state_nonce;
    uint64_t tx_nonce;
    std::string message;
  };
  // The message names the expected nonce first, then says whether the transaction's nonce is too
  // high or too low.
  const std::vector<Case> cases = {
      {0, 1, "bad nonce: expected 0, got 1; nonce too high"},
      {5, 4, "bad nonce: expected 5, got 4; nonce too low"},
      {5, 6, "bad nonce: expected 5, got 6; nonce too high"},
  };
  for (const Case& c : cases) {
    EvmState s;
    // Nonce 0 needs no account, so the first case runs with Alice absent.
    if (c.state_nonce != 0) s.accounts[EvmState::addr_key(kAlice)].nonce = c.state_nonce;
    const EvmState before = s;
    auto r = evm::execute(s, make_tx(kAlice, c.tx_nonce, addr(2)), 1, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(s, before);
  }
}

TEST(Execute, EngineRefusalsAreExecutionErrorsAndChangeNothing) {
  struct Case {
    const char* name;
    evm::DecodedTx tx;
    std::string phrase;  // what client libraries sort the refusal by, at its end
  };
  EvmState s = funded();
  put_code(s, kContract, kReturn42);
  s.faucet_credit(kContract, 1000 * kEther);
  // Sending 1000 ether leaves nothing for the fee. 20,999 is one below the 21,000 intrinsic gas of
  // a plain call. kContract is funded and has code, so only its code can cause its refusal.
  const std::vector<Case> cases = {
      {"balance below gas x price + value", make_tx(kAlice, 0, addr(2), 1000 * kEther),
       "; insufficient funds for gas * price + value"},
      {"gas limit below the intrinsic gas", make_tx(kAlice, 0, addr(2), 0, {}, 20'999),
       "; intrinsic gas too low"},
      {"sender with code", make_tx(kContract, 0, addr(2)), ""},
  };
  for (const Case& c : cases) {
    const EvmState before = s;
    auto r = evm::execute(s, c.tx, 1, 1000);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with("execution error: ")) << c.name << ": " << r.error();
    // The error must say more than the prefix and the phrase, so the engine's own description
    // stays in front of the phrase.
    EXPECT_GT(r.error().size(), std::string("execution error: ").size() + c.phrase.size());
    EXPECT_TRUE(r.error().ends_with(c.phrase)) << c.name << ": " << r.error();
    // The sorting phrases appear only where they are expected: a sender with code must not be
    // reported as too low or as short of funds.
    EXPECT_EQ(r.error().find("too low") != std::string::npos ||
                  r.error().find("insufficient funds") != std::string::npos,
              !c.phrase.empty())
        << r.error();
    EXPECT_EQ(s, before) << c.name;
  }
}

TEST(Execute, FreeCallFromAnUnknownSenderCreatesItsAccountWithNonceOne) {
  EvmState s;
  // Gas price 0 makes the fee zero, so a sender with no account can pay for exactly the 21,000
  // intrinsic gas.
  const evm::DecodedTx tx = make_tx(kAlice, 0, addr(2), 0, {}, 21'000, 0);
  auto r = evm::execute(s, tx, 7, 1000);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(std::holds_alternative<evm_engine::Success>(r->result));
  EXPECT_EQ(account(s, kAlice).nonce, 1u);
  EXPECT_TRUE(account(s, kAlice).balance == 0);
  // The empty callee and the fee collector are touched and stored too.
  EXPECT_TRUE(account(s, addr(2)).balance == 0);
  // The zero address is stored even though it collected a zero fee.
  EXPECT_NE(s.accounts.find(kZeroKey), nullptr);
  const std::optional<evm::EvmReceipt> rc = s.receipts.find(receipt_key(tx));
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->block_index, 7u);
  EXPECT_EQ(rc->from, EvmState::addr_key(kAlice));
  EXPECT_EQ(rc->to, EvmState::addr_key(addr(2)));
  EXPECT_TRUE(rc->success);
  EXPECT_EQ(rc->gas_used, 21'000u);
  EXPECT_EQ(rc->output, "0x");
}

// Returns EXTCODESIZE and EXTCODEHASH of the address, one word each.
Bytes size_and_hash_of(const evm::Address& a) {
  return concat(concat({0x73}, a), hex_bytes("803b6000523f60205260406000f3"));
}

// Creates a contract from the init code that follows this 15-byte prefix: CODECOPY it to
// memory, then CREATE(0, 0, n).
Bytes factory_of(const Bytes& init) {
  // The length fits in one byte, so init code over 255 bytes does not fit this prefix. The 15 in
  // the second push is the prefix's own length, which is the offset CODECOPY reads from.
  const auto n = static_cast<uint8_t>(init.size());
  return concat({0x60, n, 0x60, 15, 0x60, 0x00, 0x39, 0x60, n, 0x60, 0x00, 0x60, 0x00, 0xf0, 0x00},
                init);
}

TEST(Execute, CreatedCodeIsStoredAsTheConstructorReturnedIt) {
  struct Case {
    const char* name;
    Bytes runtime;
    bool by_contract;  // CREATE inside a call rather than a creation transaction
  };
  // Trailing zero bytes and empty code must be kept exactly, not trimmed or treated as absent.
  const std::vector<Case> cases = {
      {"runtime code", kReturn42, false},
      {"runtime code ending in zero bytes", concat(kReturn42, Bytes(3, 0)), false},
      {"empty runtime code", {}, false},
      {"created by a contract", kReturn42, true},
  };
  const evm::Address factory = addr(0xfa);
  const evm::Address probe = addr(0xb0);
  for (const Case& c : cases) {
    EvmState s = funded();
    // The factory is stored in every case but is only called when by_contract is set.
    put_code(s, factory, factory_of(deployer(c.runtime)));
    const evm::DecodedTx tx =
        c.by_contract ? make_tx(kAlice, 0, factory, 0, {}, 200'000)
                      : make_tx(kAlice, 0, std::nullopt, 0, deployer(c.runtime), 200'000);
    auto r = evm::execute(s, tx, 3, 1000);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    ASSERT_TRUE(std::holds_alternative<evm_engine::Success>(r->result)) << c.name;
    // The factory's first CREATE uses its nonce 0, just as Alice's first transaction does.
    const evm::Address created = create_address(c.by_contract ? factory : kAlice, 0);
    EXPECT_EQ(account(s, created).code, c.runtime) << c.name;
    EXPECT_EQ(account(s, created).nonce, 1u) << c.name;  // EIP-161: contracts start at nonce 1
    if (!c.by_contract) {
      const evm::EvmReceipt rc = *s.receipts.find(receipt_key(tx));
      EXPECT_EQ(rc.contract_address, EvmState::addr_key(created)) << c.name;
      EXPECT_EQ(rc.output, "0x" + hex::encode(c.runtime)) << c.name;
    }

    // A later transaction sees the returned code's own size and hash.
    put_code(s, probe, size_and_hash_of(created));
    // Nonce 1 is used because the first transaction used 0, in both kinds of case.
    auto seen = evm::execute(s, make_tx(kAlice, 1, probe), 4, 1000);
    ASSERT_TRUE(seen) << c.name << ": " << seen.error();
    const Bytes& out = std::get<evm_engine::Success>(seen->result).output;
    const Bytes size(out.begin(), out.begin() + 32);
    const Bytes hash(out.begin() + 32, out.end());
    // EXTCODESIZE comes back as a 32-byte word, hence the comparison with word().
    EXPECT_EQ(size, word(uint256{c.runtime.size()})) << c.name;
    const hash::Digest32 expected_hash = hash::keccak256(c.runtime);
    EXPECT_EQ(hash, Bytes(expected_hash.begin(), expected_hash.end())) << c.name;
  }
}

TEST(Execute, FailedOutcomesAreCommittedWithTheirReceipts) {
  struct Case {
    const char* name;
    bool creation;
    Bytes code;  // init code for a creation, callee code otherwise
    uint64_t gas_limit;
    std::string output;
    bool all_gas;
  };
  // Init code returning runtime code that starts with 0xef, and runtime code one byte too long.
  const Bytes kReturnEF = hex_bytes("60ef60005360016000f3");
  const Bytes kReturnOversized = hex_bytes("620060016000f3");
  // Reverts return their data (0xaa) and charge only the gas used. The other failures consume the
  // whole gas limit and return no output, and these include code rejected after the constructor
  // returns.
  const std::vector<Case> cases = {
      {"reverted creation", true, kRevertAA, 100'000, "0xaa", false},
      {"creation of code starting with 0xef", true, kReturnEF, 100'000, "0x", true},
      {"creation of code above the size limit", true, kReturnOversized, 200'000, "0x", true},
      {"creation out of gas", true, kLoop, 100'000, "0x", true},
      {"reverted call", false, kRevertAA, 100'000, "0xaa", false},
      {"out of gas", false, kLoop, 50'000, "0x", true},
      {"invalid opcode", false, Bytes{0xfe}, 60'000, "0x", true},
  };
  for (const Case& c : cases) {
    EvmState s = funded();
    put_code(s, kContract, c.code);
    // This is make_tx's default gas price, used below to recompute the fee.
    const uint64_t price = 1'000'000'000;
    const evm::DecodedTx tx = c.creation ? make_tx(kAlice, 0, std::nullopt, 0, c.code, c.gas_limit)
                                         : make_tx(kAlice, 0, kContract, 0, {}, c.gas_limit);
    auto r = evm::execute(s, tx, 9, 1000);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_FALSE(std::holds_alternative<evm_engine::Success>(r->result)) << c.name;
    const evm::EvmReceipt rc = *s.receipts.find(receipt_key(tx));
    EXPECT_FALSE(rc.success) << c.name;
    // A creation names the address it would have made, as a call names none.
    const std::optional<std::string> contract =
        c.creation ? std::optional(EvmState::addr_key(create_address(kAlice, 0))) : std::nullopt;
    EXPECT_EQ(rc.contract_address, contract) << c.name;
    EXPECT_EQ(rc.output, c.output) << c.name;
    EXPECT_TRUE(rc.logs.empty()) << c.name;
    EXPECT_EQ(rc.gas_used, gas_used(r->result)) << c.name;
    if (c.all_gas) {
      EXPECT_EQ(rc.gas_used, c.gas_limit) << c.name;
    }
    EXPECT_EQ(account(s, kAlice).nonce, 1u) << c.name;
    if (c.creation) {
      // A failed creation leaves no account at that address.
      EXPECT_EQ(s.accounts.find(*contract), nullptr) << c.name;
    }
    // For example, an out-of-gas call with a 50,000 limit costs 50,000 x 10^9 = 5 x 10^13 wei,
    // taken from Alice and given to the zero address.
    const unsigned __int128 fee = static_cast<unsigned __int128>(rc.gas_used) * price;
    EXPECT_TRUE(account(s, kAlice).balance == 1000 * kEther - fee) << c.name;
    EXPECT_TRUE(s.accounts.find(kZeroKey)->balance == fee) << c.name;
  }
}

// The address CREATE2 gives for a creator, salt 0 and init code.
evm::Address create2_address(const evm::Address& creator, const Bytes& init) {
  const hash::Digest32 init_hash = hash::keccak256(init);
  // The preimage is 0xff, the creator's 20 bytes, a 32-byte zero salt and the init code's
  // keccak256. The address is the last 20 bytes of its hash.
  const Bytes preimage = concat(concat(concat({0xff}, creator), Bytes(32, 0)), init_hash);
  const hash::Digest32 h = hash::keccak256(preimage);
  evm::Address a;
  std::copy(h.end() - 20, h.end(), a.begin());
  return a;
}

TEST(Execute, AContractCreatedAndDestroyedInOneTransactionIsGone) {
  // The child's constructor writes slot 1 and returns runtime code that self-destructs to its
  // caller (CALLER, SELFDESTRUCT). The factory makes the child with CREATE2 (salt 0), keeps the
  // address it got in slot 0 (0 on a collision) and calls the child once.
  const Bytes child_init = hex_bytes(
      "6005600155"
      "6133ff600052"
      "6002601ef3");
  const Bytes factory_code =
      concat(concat({0x6f}, child_init), hex_bytes("600052"
                                                   "6000601060106000f5"
                                                   "8060005560006000600060006000855af100"));
  const evm::Address factory = addr(0xfa);
  // This is the address CREATE2 must produce, computed separately from the engine.
  const evm::Address child = create2_address(factory, child_init);
  const std::string child_key = EvmState::addr_key(child);
  // The factory stores the child's address as a right-aligned 32-byte word, so the expected slot
  // text is built from the same word.
  std::array<uint8_t, 32> child_as_word{};
  std::copy(child.begin(), child.end(), child_as_word.begin() + 12);
  const std::string child_word = evm::word_key(child_as_word);
  EvmState s = funded();
  put_code(s, factory, factory_code);

  // Each run sends from Alice at the given nonce with 300,000 gas and must succeed. It returns the
  // gas used so that plain transfers show as 21,000.
  auto run = [&](uint64_t nonce, const evm::Address& to, unsigned __int128 value) {
    auto r = evm::execute(s, make_tx(kAlice, nonce, to, value, {}, 300'000), 1, 1000);
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(r && std::holds_alternative<evm_engine::Success>(r->result));
    return r ? gas_used(r->result) : 0;
  };
  // Made, written to and destroyed: no balance, nonce, code or slot of it stays.
  run(0, factory, 0);
  EXPECT_EQ(*account(s, factory).storage.find("0x0"), child_word);
  EXPECT_EQ(s.accounts.find(child_key), nullptr);
  // A call to it runs no code, and value sent to it stays with it as with any plain address.
  EXPECT_EQ(run(1, child, 0), 21'000u);
  EXPECT_EQ(run(2, child, kEther), 21'000u);
  // The ether sent at nonce 2 sits at the destroyed address as a plain balance, with nonce 0 and
  // no code or storage.
  EXPECT_TRUE(s.balance_of(child) == kEther);
  EXPECT_EQ(account(s, child).nonce, 0u);
  EXPECT_TRUE(account(s, child).code.empty());
  EXPECT_TRUE(account(s, child).storage.empty());
  // The same salt makes it again at the same address rather than colliding; destroyed again,
  // its balance goes to the factory.
  s.accounts[EvmState::addr_key(factory)].storage.insert_or_assign("0x0", "0x0");
  run(3, factory, 0);
  EXPECT_EQ(*account(s, factory).storage.find("0x0"), child_word);
  EXPECT_EQ(s.accounts.find(child_key), nullptr);
  // The child self-destructs to its caller, the factory, so the ether held at the address before
  // it was recreated ends up with the factory.
  EXPECT_TRUE(s.balance_of(factory) == kEther);
}

TEST(Execute, AnOlderContractThatSelfDestructsOnlyGivesAwayItsBalance) {
  struct Case {
    const char* name;
    evm::Address heir;
    unsigned __int128 left;  // the contract's balance afterwards
  };
  // Sending to itself leaves the 5 ether in place, because a contract not created in this
  // transaction is not removed.
  const std::vector<Case> cases = {
      {"to another account", addr(0x77), 0},
      {"to itself", kContract, 5 * kEther},
  };
  for (const Case& c : cases) {
    EvmState s = funded();
    const Bytes code = concat(concat({0x73}, c.heir), Bytes{0xff});  // SELFDESTRUCT(heir)
    put_code(s, kContract, code);
    s.faucet_credit(kContract, 5 * kEther);
    // Nonce 1 and slot 1 are set so the checks below can show that they survive the self-destruct.
    s.accounts[EvmState::addr_key(kContract)].nonce = 1;
    s.accounts[EvmState::addr_key(kContract)].storage.insert_or_assign("0x1", "0x5");
    auto r = evm::execute(s, make_tx(kAlice, 0, kContract), 1, 1000);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    ASSERT_TRUE(std::holds_alternative<evm_engine::Success>(r->result)) << c.name;
    const evm::EvmAccountData& after = account(s, kContract);
    EXPECT_TRUE(after.balance == c.left) << c.name;
    // The heir receives the 5 ether, except when the heir is the contract itself, whose balance
    // simply stays.
    EXPECT_TRUE(s.balance_of(c.heir) == (c.heir == kContract ? c.left : 5 * kEther)) << c.name;
    EXPECT_EQ(after.code, code) << c.name;
    EXPECT_EQ(after.nonce, 1u) << c.name;
    EXPECT_EQ(*after.storage.find("0x1"), "0x5") << c.name;
  }
}

TEST(Execute, EveryTouchedSlotIsStoredAsItsPresentValue) {
  EvmState s = funded();
  put_code(s, kContract, kReadSlot7);
  put_code(s, addr(0xcd), kWriteSlot1);
  s.accounts[EvmState::addr_key(addr(0xcd))].storage.insert_or_assign("0x9", "0x1");
  // A read of slot 7 and then a write of slot 1 by a second contract, in two transactions with
  // nonces 0 and 1.
  ASSERT_TRUE(evm::execute(s, make_tx(kAlice, 0, kContract), 1, 1000));
  ASSERT_TRUE(evm::execute(s, make_tx(kAlice, 1, addr(0xcd)), 1, 1000));
  const auto& read = account(s, kContract).storage;
  ASSERT_EQ(read.size(), 1u);
  // A slot that was only read is stored too, as its present value 0.
  EXPECT_EQ(*read.find("0x7"), "0x0");
  const auto& written = account(s, addr(0xcd)).storage;
  EXPECT_EQ(written.size(), 2u);
  EXPECT_EQ(*written.find("0x1"), "0x5");
  EXPECT_EQ(*written.find("0x9"), "0x1");               // untouched slots stay
  EXPECT_EQ(account(s, addr(0xcd)).code, kWriteSlot1);  // loaded code is kept as stored
}

TEST(Execute, LogsAreWrittenInTheirTextForms) {
  EvmState s = funded();
  put_code(s, kContract, kLog1);
  const evm::DecodedTx tx = make_tx(kAlice, 0, kContract);
  auto r = evm::execute(s, tx, 1, 1000);
  ASSERT_TRUE(r) << r.error();
  const evm::EvmReceipt rc = *s.receipts.find(receipt_key(tx));
  ASSERT_EQ(rc.logs.size(), 1u);
  EXPECT_EQ(rc.logs[0].address, EvmState::addr_key(kContract));
  // The topic 0x99 is stored as a full 32-byte word: 62 zeros before 99.
  EXPECT_EQ(rc.logs[0].topics, std::vector<std::string>{"0x" + std::string(62, '0') + "99"});
  EXPECT_EQ(rc.logs[0].data, "0x55");
  EXPECT_EQ(rc.logs, evm::logs_from(std::get<evm_engine::Success>(r->result).logs));
  // A default log converts to the zero address key, no topics, and empty data written as 0x.
  EXPECT_EQ(evm::logs_from({evm_engine::Log{}}), (std::vector<evm::EvmLog>{{kZeroKey, {}, "0x"}}));
}

TEST(Execute, TheZeroAddressCollectsEveryFee) {
  EvmState s = funded();
  unsigned __int128 fees = 0;
  const std::vector<std::pair<uint64_t, unsigned __int128>> txs = {
      {21'000, 1'000'000'000}, {30'000, 7}, {21'000, 0}, {40'000, 123'456'789}};
  for (size_t i = 0; i < txs.size(); ++i) {
    auto r =
        evm::execute(s, make_tx(kAlice, i, addr(2), 1, {}, txs[i].first, txs[i].second), 1, 1000);
    ASSERT_TRUE(r) << r.error();
    // Each fee is gas used times that transaction's price, summed into the zero address's expected
    // balance.
    fees += static_cast<unsigned __int128>(gas_used(r->result)) * txs[i].second;
    EXPECT_TRUE(s.accounts.find(kZeroKey)->balance == fees) << i;
  }
  // Each transaction sent 1 wei to addr(2), so it holds 4.
  EXPECT_TRUE(account(s, addr(2)).balance == txs.size());
}

TEST(Execute, BalancesBeyondOneHundredTwentyEightBitsAreStoredSaturated) {
  // The fee collector already holds the most a stored balance can; the engine's 256-bit sum
  // exceeds it and is kept at 2^128 - 1, never wrapped.
  EvmState s = funded();
  // Both recipients already hold U128_MAX, so the fee and the 5 wei can only push past it.
  s.faucet_credit(evm::Address{}, evm::U128_MAX);
  s.faucet_credit(addr(2), evm::U128_MAX);
  auto r = evm::execute(s, make_tx(kAlice, 0, addr(2), 5), 1, 1000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(s.balance_of(evm::Address{}) == evm::U128_MAX);
  EXPECT_TRUE(s.balance_of(addr(2)) == evm::U128_MAX);
  // Alice still loses the value and the fee, even though the recipients' balances could not grow.
  EXPECT_TRUE(s.balance_of(kAlice) <
              1000 * kEther - 5);  // the sender still paid the value and the fee
}

TEST(Execute, WithdrawsToVexoOnlyForAPlainBridgeCall) {
  const evm::Address bridge = evm::bridge_address();
  EXPECT_EQ(EvmState::addr_key(bridge), "0x" + std::string(evm::BRIDGE_ADDRESS_HEX));
  const Bytes account32(32, 0xab);
  struct Case {
    const char* name;
    unsigned __int128 value;
    Bytes data;
    bool via_forwarder;
    bool bridge_reverts;
    std::optional<uint64_t> amount;
    unsigned __int128 bridge_left;
  };
  // bridge_out appears only for a direct call to the bridge with exactly 32 data bytes and a value
  // of at least one whole VEXO. Its amount is the value divided by 10^18, rounded down, and the
  // bridge is emptied. Otherwise the value stays with the bridge, except after a revert, when the
  // bridge holds 0.
  const std::vector<Case> cases = {
      {"2.5 VEXO", 25 * kEther / 10, account32, false, false, 2, 0},
      {"exactly 1 VEXO", kEther, account32, false, false, 1, 0},
      {"0.5 VEXO stays", kEther / 2, account32, false, false, std::nullopt, kEther / 2},
      {"31 data bytes", 2 * kEther, Bytes(31, 0xab), false, false, std::nullopt, 2 * kEther},
      {"33 data bytes", 2 * kEther, Bytes(33, 0xab), false, false, std::nullopt, 2 * kEther},
      {"no value", 0, account32, false, false, std::nullopt, 0},
      {"inner call", 3 * kEther, {}, true, false, std::nullopt, 3 * kEther},
      {"reverting call", 2 * kEther, account32, false, true, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    EvmState s = funded();
    put_code(s, kContract, kForwardToBridge);
    // Code at the bridge address that reverts makes the withdrawal call fail.
    if (c.bridge_reverts) put_code(s, bridge, kRevertAA);
    auto tx = make_tx(kAlice, 0, c.via_forwarder ? kContract : bridge, c.value, c.data);
    auto r = evm::execute(s, tx, 1, 1000);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    if (c.amount) {
      ASSERT_TRUE(r->bridge_out.has_value()) << c.name;
      EXPECT_EQ(r->bridge_out->amount, *c.amount) << c.name;
      // Builds "ab" followed by the hex of 31 bytes of 0xab, which equals the hex of all 32 data
      // bytes.
      EXPECT_EQ(r->bridge_out->to,
                std::string(64, 'a').replace(1, 1, "b").substr(0, 2) + hex::encode(Bytes(31, 0xab)))
          << c.name;
    } else {
      EXPECT_FALSE(r->bridge_out.has_value()) << c.name;
    }
    EXPECT_TRUE(s.balance_of(bridge) == c.bridge_left) << c.name;
  }
}

TEST(Execute, WithdrawalTakesEverythingTheBridgeHeld) {
  const evm::Address bridge = evm::bridge_address();
  EvmState s = funded();
  const Bytes to(32, 0x01);
  auto first = evm::execute(s, make_tx(kAlice, 0, bridge, kEther / 2, to), 1, 1000);
  ASSERT_TRUE(first);
  // Half an ether makes no whole VEXO, so the first call only leaves 0.5 ether at the bridge.
  EXPECT_FALSE(first->bridge_out);
  auto second = evm::execute(s, make_tx(kAlice, 1, bridge, kEther, to), 2, 1000);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->bridge_out);
  // The 1.5 ether held gives amount 1, and the remaining half ether is taken too, leaving 0.
  EXPECT_EQ(*second->bridge_out, (evm::BridgeOut{hex::encode(to), 1}));
  EXPECT_TRUE(s.balance_of(bridge) == 0);
}

TEST(Execute, AQuotientBeyondSixtyFourBitsStaysInTheBridge) {
  const evm::Address bridge = evm::bridge_address();
  const unsigned __int128 two64 = static_cast<unsigned __int128>(1) << 64;
  struct Case {
    unsigned __int128 value;
    std::optional<uint64_t> amount;
  };
  // (2^64 - 1) ether gives the largest amount that fits. 2^64 ether and U128_MAX - 10^18 wei both
  // give quotients of 2^64 or more, so no withdrawal happens and the value stays.
  const std::vector<Case> cases = {
      {(two64 - 1) * kEther, UINT64_MAX},
      {two64 * kEther, std::nullopt},
      {evm::U128_MAX - kEther, std::nullopt},
  };
  for (const Case& c : cases) {
    EvmState s;
    // Funding with U128_MAX lets the largest values and their fee be paid.
    s.faucet_credit(kAlice, evm::U128_MAX);
    auto r = evm::execute(s, make_tx(kAlice, 0, bridge, c.value, Bytes(32, 0x02)), 1, 1000);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bridge_out.has_value(), c.amount.has_value());
    if (c.amount) {
      EXPECT_EQ(r->bridge_out->amount, *c.amount);
    }
    EXPECT_TRUE(s.balance_of(bridge) == (c.amount ? 0 : c.value));
  }
}

TEST(Execute, SharedCopiesAreNotDisturbed) {
  EvmState s = funded();
  put_code(s, kContract, kWriteSlot1);
  // Both copies are taken before execution from the same state, so the copy must still equal the
  // snapshot afterwards.
  const EvmState copy = s;
  const EvmState snapshot = s;
  ASSERT_TRUE(evm::execute(s, make_tx(kAlice, 0, kContract), 1, 1000));
  EXPECT_EQ(copy, snapshot);
  EXPECT_NE(s, snapshot);
}

// Execution writes in place what it finds unshared: the first transaction after a copy meets
// shared entries, the next ones do not, and no copy may see any of their writes.
TEST(Execute, WritesAfterACopyNeverReachIt) {
  // Serialises a state to JSON text, so each copy can be compared with how it looked when it was
  // taken.
  auto text = [](const EvmState& st) {
    std::string out;
    json::Writer w(out);
    evm::write_json(w, st);
    return out;
  };
  EvmState s = funded();
  put_code(s, kContract, hex_bytes("60015460010160015500"));  // slot 1 += 1
  std::vector<std::pair<EvmState, std::string>> copies;
  for (uint64_t n = 0; n < 6; ++n) {
    if (n % 2 == 0) {
      // Copies are taken at n = 0, 2 and 4, each right before a transaction. This covers both the
      // first transaction after a copy and the one after it.
      copies.emplace_back(s, text(s));
    }
    ASSERT_TRUE(evm::execute(s, make_tx(kAlice, n, kContract), 1, 1000));
  }
  for (const auto& [copy, was] : copies) EXPECT_EQ(text(copy), was);
  // Six increments of slot 1, starting from 0, give 0x6.
  EXPECT_EQ(*account(s, kContract).storage.find("0x1"), "0x6");
  EXPECT_EQ(account(s, kAlice).nonce, 6u);
  EXPECT_EQ(s.receipts.size(), 6u);
}

}  // namespace
