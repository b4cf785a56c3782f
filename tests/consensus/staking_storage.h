// Writes the Staking contract's storage by its layout, straight into an EvmState, so tests can
// build validator sets (including ones the contract itself would never write).
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <span>
#include <string>

#include "consensus/consensus.h"
#include "evm/evm_state.h"
#include "evm/text_keys.h"
#include "platform/hash/hash.h"
#include "platform/uint256/uint256.h"

namespace consensus_test {

inline std::string staking_key() {
  std::string key(consensus::STAKING_CONTRACT_ADDRESS);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

inline uint256 keccak_word(std::span<const uint8_t> bytes) {
  return mv_uint256::load_be32(hash::keccak256(bytes).data());
}

// The draw of a slot computed independently: the last 16 bytes of keccak256(slot as 8 bytes
// big-endian), big-endian, before the reduction modulo the total stake.
inline unsigned __int128 slot_draw(uint64_t slot) {
  std::array<uint8_t, 8> be;
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(slot >> (56 - 8 * i));
  const auto h = hash::keccak256(be);
  unsigned __int128 r = 0;
  for (int i = 16; i < 32; ++i) r = (r << 8) | h[i];
  return r;
}

// An address as the array word Solidity stores for it.
inline uint256 address_word(const evm::Address& a) {
  std::array<uint8_t, 32> be{};
  std::copy(a.begin(), a.end(), be.begin() + 12);
  return mv_uint256::load_be32(be.data());
}

struct StakingStorage {
  evm::EvmState state;

  evm::StorageMap& storage() { return state.accounts[staking_key()].storage; }

  // Stores a value text as it stands (canonical or not).
  void set_text(const uint256& slot, std::string text) {
    storage()[std::string(evm::SlotKey(slot).view())] = std::move(text);
  }
  void set(const uint256& slot, const uint256& value) {
    set_text(slot, "0x" + mv_uint256::to_hex(value));
  }

  static uint256 element_slot(uint64_t i) {
    return keccak_word(mv_uint256::to_be(uint256{consensus::VALIDATORS_SLOT})) + uint256{i};
  }
  static uint256 record_slot(const uint256& word) {
    std::array<uint8_t, 64> pre{};
    mv_uint256::store_be32(word, pre.data());
    mv_uint256::store_be32(uint256{consensus::STAKES_SLOT}, pre.data() + 32);
    return keccak_word(pre);
  }

  void set_count(const uint256& n) { set(uint256{consensus::VALIDATORS_SLOT}, n); }
  void set_element(uint64_t i, const uint256& word) { set(element_slot(i), word); }
  void set_record(const uint256& word, const uint256& stake, const uint256& active) {
    set(record_slot(word), stake);
    set(record_slot(word) + uint256{1}, uint256{0xdead});  // rewardDebt: never read
    set(record_slot(word) + uint256{2}, uint256{0xbeef});  // pendingRewards: never read
    set(record_slot(word) + uint256{3}, active);
  }

  // Appends one array element with its record and bumps the count, as a push would.
  void push(const uint256& word, const uint256& stake, const uint256& active = uint256{1}) {
    set_element(count_, word);
    set_record(word, stake, active);
    set_count(uint256{++count_});
  }

 private:
  uint64_t count_ = 0;
};

}  // namespace consensus_test
