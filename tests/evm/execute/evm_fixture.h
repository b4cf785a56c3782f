// Small helpers for execution tests: hand-made contracts, transactions and outcome access.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "evm/decode.h"
#include "evm/evm_state.h"
#include "evm/execute.h"
#include "platform/hash/hash.h"
#include "platform/hex/hex.h"
#include "platform/rlp/rlp.h"

namespace evm_test {

using Bytes = std::vector<uint8_t>;
inline constexpr unsigned __int128 kEther = 1'000'000'000'000'000'000ull;

inline Bytes hex_bytes(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  auto b = hex::decode(text);
  if (!b) throw std::runtime_error(b.error());
  return *b;
}

inline Bytes concat(const Bytes& a, std::span<const uint8_t> b) {
  Bytes out(a.size() + b.size());
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(a.size()));
  return out;
}

inline evm::Address addr(uint8_t last) {
  evm::Address a{};
  a[0] = 0xa0;
  a[19] = last;
  return a;
}

inline void put_code(evm::EvmState& s, const evm::Address& a, const Bytes& code) {
  s.accounts[evm::EvmState::addr_key(a)].code = code;
}

// The address CREATE gives for a sender and nonce.
inline evm::Address create_address(const evm::Address& sender, uint64_t nonce) {
  std::vector<Bytes> items = {rlp::encode_bytes(sender), rlp::encode_uint(nonce)};
  const hash::Digest32 h = hash::keccak256(rlp::encode_list(items));
  evm::Address a;
  std::copy(h.end() - 20, h.end(), a.begin());
  return a;
}

// A decoded transaction as the decoder would give it; the hash only has to be distinct.
inline evm::DecodedTx make_tx(const evm::Address& from, uint64_t nonce,
                              std::optional<evm::Address> to, unsigned __int128 value = 0,
                              Bytes data = {}, uint64_t gas_limit = 100'000,
                              unsigned __int128 gas_price = 1'000'000'000) {
  static uint64_t counter = 0;
  evm::DecodedTx tx;
  tx.from = from;
  tx.nonce = nonce;
  tx.to = to;
  tx.value = value;
  tx.data = std::move(data);
  tx.gas_limit = gas_limit;
  tx.gas_price = gas_price;
  const uint64_t c = ++counter;
  tx.hash = hash::keccak256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&c), 8));
  return tx;
}

inline std::string receipt_key(const evm::DecodedTx& tx) { return "0x" + hex::encode(tx.hash); }

inline uint64_t gas_used(const evm::ExecutionResult& r) {
  return std::visit([](const auto& o) { return o.gas_used; }, r);
}

// Runtime code wrapped in init code that returns it.
inline Bytes deployer(const Bytes& runtime) {
  if (runtime.size() > 255) throw std::runtime_error("runtime too long for this helper");
  const uint8_t n = static_cast<uint8_t>(runtime.size());
  return concat({0x60, n, 0x60, 12, 0x60, 0x00, 0x39, 0x60, n, 0x60, 0x00, 0xf3}, runtime);
}

// Contracts used by several tests.
inline const Bytes kReturn42 = hex_bytes("602a60005260206000f3");
inline const Bytes kReadSlot7 = hex_bytes("6007545000");           // SLOAD(7), STOP
inline const Bytes kWriteSlot1 = hex_bytes("600560015500");        // SSTORE(1, 5)
inline const Bytes kLoop = hex_bytes("5b600056");                  // JUMPDEST, JUMP(0)
inline const Bytes kRevertAA = hex_bytes("60aa60005360016000fd");  // REVERT(0xaa)
// MSTORE8(0, 0x55), LOG1(offset 0, size 1, topic 0x99)
inline const Bytes kLog1 = hex_bytes("6055600053609960016000a100");

// Calls the bridge address with this call's value and 32 zero bytes of data.
inline const Bytes kForwardToBridge = hex_bytes("600060006020600034610bb15af100");

// Returns EXTCODESIZE of the address.
inline Bytes extcodesize_of(const evm::Address& a) {
  return concat(concat({0x73}, a), hex_bytes("3b60005260206000f3"));
}

// A fixture of "name value" lines (made by the compile scripts): name to value.
inline std::map<std::string, std::string> load_named_values(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// ABI words: a number, or an address right-aligned in 32 bytes.
inline Bytes word(const uint256& v) {
  const auto b = mv_uint256::to_be(v);
  return Bytes(b.begin(), b.end());
}
inline Bytes word(const evm::Address& a) { return concat(Bytes(12, 0), a); }

}  // namespace evm_test
