// The EVM side of the world state: accounts and receipts under their text keys.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "evm/receipt_store.h"
#include "platform/cow_map/cow_map.h"

namespace json {
class Reader;
class Writer;
}  // namespace json

namespace evm {

using u128 = unsigned __int128;
inline constexpr u128 U128_MAX = ~u128{0};

// An Ethereum account address.
using Address = std::array<uint8_t, 20>;

// Slot key to slot value, both "0x" and lowercase hex without leading zeros ("0x0" for zero).
using StorageMap = cow_map::CowMap<std::string, std::string>;

struct EvmAccountData {
  u128 balance = 0;
  uint64_t nonce = 0;
  std::vector<uint8_t> code;
  StorageMap storage;

  friend bool operator==(const EvmAccountData&, const EvmAccountData&) = default;
};

struct EvmLog {
  std::string address;
  std::vector<std::string> topics;
  std::string data;

  friend bool operator==(const EvmLog&, const EvmLog&) = default;
};

struct EvmReceipt {
  uint64_t block_index = 0;
  std::string from;
  std::optional<std::string> to;
  std::optional<std::string> contract_address;
  bool success = false;
  uint64_t gas_used = 0;
  std::string output;
  std::vector<EvmLog> logs;

  friend bool operator==(const EvmReceipt&, const EvmReceipt&) = default;
};

// Account key ("0x" + 40 lowercase hex digits) to account.
using AccountMap = cow_map::CowMap<std::string, EvmAccountData>;
// Receipt key ("0x" + 64 lowercase hex digits of the transaction hash) to receipt.
using ReceiptMap = ReceiptStore;

// Copies share both maps; each is copied (path by path) only where it is written.
struct EvmState {
  AccountMap accounts;
  ReceiptMap receipts;

  // "0x" and the 40 lowercase hex digits of the address.
  static std::string addr_key(const Address& address);
  // Balance and nonce of the account, 0 when it does not exist; never creates it.
  u128 balance_of(const Address& address) const;
  uint64_t nonce_of(const Address& address) const;
  // Adds amount to the balance (saturating at 2^128-1), creating the account when absent.
  void faucet_credit(const Address& address, u128 amount);

  friend bool operator==(const EvmState&, const EvmState&) = default;
};

// 40 hex digits of either case after any number of leading "0x" (lowercase x only).
std::optional<Address> parse_address(std::string_view text);

// Slot key / slot value form of a 256-bit word given as 32 big-endian bytes.
std::string word_key(const std::array<uint8_t, 32>& word);

u128 saturating_add(u128 a, u128 b);

// Decimal digits of a 128-bit count.
std::string u128_to_string(u128 v);

// JSON forms. The writers append to the writer (compact or pretty, as it was made); "code" and
// "storage" are left out of an account when empty. The readers take the value at the reader's
// position, object or array form, and on failure leave `out` as it was.
void write_json(json::Writer& w, const EvmState& s);
void write_json(json::Writer& w, const EvmAccountData& a);
void write_json(json::Writer& w, const EvmReceipt& r);
void write_json(json::Writer& w, const EvmLog& l);
[[nodiscard]] std::expected<void, std::string> read_json(json::Reader& r, EvmState& out);
[[nodiscard]] std::expected<void, std::string> read_json(json::Reader& r, EvmAccountData& out);
[[nodiscard]] std::expected<void, std::string> read_json(json::Reader& r, EvmReceipt& out);
[[nodiscard]] std::expected<void, std::string> read_json(json::Reader& r, EvmLog& out);

}  // namespace evm
