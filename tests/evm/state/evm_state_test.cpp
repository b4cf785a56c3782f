#include "evm/evm_state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using evm::Address;
using evm::EvmState;
using evm::u128;

const std::string kDigits = "00112233445566778899aabbccddeeff0a1b2c3d";

Address addr(uint8_t last) {
  Address a{};
  a[19] = last;
  return a;
}

TEST(EvmState, ParseAddressAcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::string upper = kDigits;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = kDigits;
  for (size_t i = 0; i < mixed.size(); i += 2) {
    mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
  }
  const Case cases[] = {
      {kDigits, true},
      {"0x" + kDigits, true},
      {"0x0x" + kDigits, true},
      {"0x0x0x" + upper, true},
      {upper, true},
      {"0x" + mixed, true},
      {"0X" + kDigits, false},
      {"ab" + kDigits, false},  // 42 hex digits without prefix
      {kDigits.substr(0, 38), false},
      {kDigits + "0", false},
      {kDigits.substr(0, 39) + "g", false},
      {" " + kDigits, false},
      {kDigits + " ", false},
      {"0x " + kDigits, false},
      {"", false},
      {"0x", false},
  };
  const Address expect = *evm::parse_address(kDigits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = evm::parse_address(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(EvmState::addr_key(*got), "0x" + kDigits);
    }
  }
  EXPECT_EQ(evm::parse_address(upper), expect);
}

TEST(EvmState, KeyForms) {
  EXPECT_EQ(EvmState::addr_key(Address{}), "0x" + std::string(40, '0'));
  EXPECT_EQ(EvmState::addr_key(addr(0xab)), "0x" + std::string(38, '0') + "ab");
  struct Case {
    uint8_t last;
    uint8_t first;
    std::string key;
  };
  const Case cases[] = {{0, 0, "0x0"},
                        {5, 0, "0x5"},
                        {255, 0, "0xff"},
                        {0, 1, "0x1" + std::string(62, '0')},
                        {0, 0xff, "0xff" + std::string(62, '0')}};
  for (const Case& c : cases) {
    std::array<uint8_t, 32> w{};
    w[31] = c.last;
    w[0] = c.first;
    EXPECT_EQ(evm::word_key(w), c.key);
  }
  std::array<uint8_t, 32> max;
  max.fill(0xff);
  EXPECT_EQ(evm::word_key(max), "0x" + std::string(64, 'f'));
}

TEST(EvmState, ReadsOfAbsentAccountsAreZeroAndCreateNothing) {
  EvmState s;
  EXPECT_EQ(s.balance_of(addr(1)), u128{0});
  EXPECT_EQ(s.nonce_of(addr(1)), 0u);
  EXPECT_TRUE(s.accounts.empty());
  evm::EvmAccountData a;
  a.balance = 7;
  a.nonce = 3;
  s.accounts[EvmState::addr_key(addr(2))] = a;
  EXPECT_EQ(s.balance_of(addr(2)), u128{7});
  EXPECT_EQ(s.nonce_of(addr(2)), 3u);
  // An entry under a key of another form is held but never found.
  s.accounts["0x" + std::string(38, '0') + "AB"].balance = 9;
  EXPECT_EQ(s.balance_of(addr(0xab)), u128{0});
}

TEST(EvmState, FaucetCreditSaturatesAndCreatesAccounts) {
  struct Case {
    u128 start;  // 0 with no account when `exists` is false
    bool exists;
    u128 amount;
    u128 expect;
  };
  const u128 max = evm::U128_MAX;
  const Case cases[] = {
      {0, false, 0, 0},        {0, false, 10, 10},    {5, true, 10, 15},   {max - 1, true, 1, max},
      {max - 1, true, 2, max}, {max, true, max, max}, {1, true, max, max},
  };
  for (const Case& c : cases) {
    EvmState s;
    if (c.exists) s.accounts[EvmState::addr_key(addr(1))].balance = c.start;
    s.faucet_credit(addr(1), c.amount);
    ASSERT_EQ(s.accounts.size(), 1u);
    EXPECT_TRUE(s.balance_of(addr(1)) == c.expect) << evm::u128_to_string(c.expect);
  }
  EXPECT_EQ(evm::u128_to_string(max), "340282366920938463463374607431768211455");
  EXPECT_EQ(evm::u128_to_string(0), "0");
}

TEST(EvmState, CopiesShareMapsUntilWrittenAndStayIsolated) {
  EvmState src;
  for (uint8_t i = 0; i < 200; ++i) src.faucet_credit(addr(i), 100);
  evm::EvmReceipt r;
  r.block_index = 4;
  src.receipts.insert_or_assign("0x" + std::string(64, '1'), r);

  EvmState copy = src;
  EXPECT_TRUE(copy.accounts.shares_root_with(src.accounts));
  EXPECT_TRUE(copy.receipts.shares_root_with(src.receipts));
  copy.faucet_credit(addr(1), 5);
  EXPECT_EQ(src.balance_of(addr(1)), u128{100});
  EXPECT_EQ(copy.balance_of(addr(1)), u128{105});
  EXPECT_TRUE(copy.receipts.shares_root_with(src.receipts));  // writing accounts leaves receipts

  const void* root = copy.accounts.identity();
  copy.faucet_credit(addr(1), 5);
  EXPECT_EQ(copy.accounts.identity(), root);  // the second credit copies nothing

  EvmState copy2 = copy;
  src.faucet_credit(addr(2), 1);
  copy2.faucet_credit(addr(3), 1);
  EXPECT_EQ(src.balance_of(addr(2)), u128{101});
  EXPECT_EQ(copy.balance_of(addr(2)), u128{100});
  EXPECT_EQ(copy.balance_of(addr(3)), u128{100});
  EXPECT_EQ(copy2.balance_of(addr(3)), u128{101});
  EXPECT_EQ(copy2.balance_of(addr(1)), u128{110});

  src = EvmState();  // dropping the source leaves the copies whole
  EXPECT_EQ(copy.accounts.size(), 200u);
  EXPECT_EQ(copy.receipts.find("0x" + std::string(64, '1'))->block_index, 4u);
}

}  // namespace
