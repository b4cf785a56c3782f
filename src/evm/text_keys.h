// Account and slot keys written into stack buffers, for map look-ups by view without an
// allocation on the engine's hot paths. Same texts as EvmState::addr_key and word_key.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "evm/evm_state.h"
#include "platform/hex/hex.h"
#include "platform/uint256/uint256.h"

namespace evm {

// Account and slot keys built on the stack: the maps are searched by view, with no allocation.
struct AddrKey {
  char text[42];
  explicit AddrKey(const Address& a) {
    text[0] = '0';
    text[1] = 'x';
    hex::encode_to(text + 2, a);
  }
  std::string_view view() const { return {text, sizeof text}; }
};

struct SlotKey {
  char text[66];
  size_t size = 2;
  explicit SlotKey(const uint256& slot) {
    // All 64 digits, then the leading zeros dropped (one "0" stays for zero).
    char digits[64];
    hex::encode_to(digits, mv_uint256::to_be(slot));
    const unsigned skip = slot.is_zero() ? 63 : 64 - (slot.bit_length() + 3) / 4;
    text[0] = '0';
    text[1] = 'x';
    std::memcpy(text + 2, digits + skip, 64 - skip);
    size = 2 + (64 - skip);
  }
  std::string_view view() const { return {text, size}; }
};

}  // namespace evm
