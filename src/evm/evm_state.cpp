/*
 * Looks up and credits accounts in the state's account map by text key, and converts addresses,
 * 256-bit words and 128-bit counts to and from text; lookups never insert, while a credit creates
 * the account first.
 */
#include "evm/evm_state.h"

#include <algorithm>

#include "evm/text_keys.h"
#include "platform/hex/hex.h"

namespace evm {

std::string EvmState::addr_key(const Address& address) {
  std::string key = "0x";
  hex::encode_append(key, address);
  return key;
}

u128 EvmState::balance_of(const Address& address) const {
  const EvmAccountData* a = accounts.find(AddrKey(address).view());
  return a == nullptr ? 0 : a->balance;
}

uint64_t EvmState::nonce_of(const Address& address) const {
  const EvmAccountData* a = accounts.find(AddrKey(address).view());
  return a == nullptr ? 0 : a->nonce;
}

void EvmState::faucet_credit(const Address& address, u128 amount) {
  EvmAccountData& a = accounts.get_or_insert(AddrKey(address).view());
  a.balance = saturating_add(a.balance, amount);
}

std::optional<Address> parse_address(std::string_view text) {
  text = hex::strip_0x(text, hex::Prefixes::every);
  Address out{};
  if (text.size() != 40 || !hex::decode_exact(text, out)) return std::nullopt;
  return out;
}

std::string word_key(const std::array<uint8_t, 32>& word) {
  std::string digits = hex::encode(word);
  // Leading zeros are stripped after encoding: bytes ending 01 0a after zeros give "0x10a"; an
  // all-zero word has no non-zero digit and yields "0x0".
  const size_t first = digits.find_first_not_of('0');
  return "0x" + (first == std::string::npos ? std::string("0") : digits.substr(first));
}

// Checks before adding so the sum cannot wrap: a = U128_MAX - 1 and b = 2 give U128_MAX.
u128 saturating_add(u128 a, u128 b) { return a > U128_MAX - b ? U128_MAX : a + b; }

std::string u128_to_string(u128 v) {
  if (v == 0) return "0";
  std::string s;
  // Digits come least significant first and are reversed afterwards: 120 builds "021", then "120".
  while (v != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

}  // namespace evm
