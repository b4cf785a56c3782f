// A fixed sequence of writes to a world state, the same in every build: batches of inserts,
// updates and removals of VEXO balances and EVM accounts under awkward keys (a long shared head,
// keys that extend other keys, high bytes), mixed with writes that commit nothing (native
// balances, EVM nonces). gen_root_sequence.cpp prints the root after each step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/world_state.h"

namespace root_sequence {

inline constexpr int kSteps = 120;

inline uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

inline std::string vexo_account(uint64_t r) {
  const uint64_t n = (r >> 8) % 400;
  switch (r % 4) {
    case 0:
      return std::string(180, 'h').append(std::to_string(n));
    case 1:
      return std::string(1 + n % 30, 'a');
    case 2: {
      std::string k = "acct\xc3";  // a two-byte character: account texts are UTF-8
      k.push_back(static_cast<char>(0x80 + n % 64));
      return k.append(std::to_string(n % 7));
    }
    default:
      return std::to_string(n * 2654435761u);
  }
}

inline evm::Address address(uint64_t r) {
  evm::Address a{};
  const uint64_t n = (r >> 8) % 500;
  a[0] = static_cast<uint8_t>(n % 3);  // three groups of addresses with long equal heads
  a[18] = static_cast<uint8_t>(n >> 8);
  a[19] = static_cast<uint8_t>(n);
  return a;
}

// Step `step`: grows fast at first, then churns.
inline void apply_step(state::WorldState& s, int step) {
  uint64_t r = mix(static_cast<uint64_t>(step) * 1000003);
  const int writes = step < 10 ? 150 : 1 + static_cast<int>(r % 40);
  for (int i = 0; i < writes; ++i) {
    r = mix(r);
    const uint64_t op = (r >> 56) % 10;
    if (op < 3) {
      s.vexo.balances.insert_or_assign(vexo_account(r), (r >> 20) % 1000);
    } else if (op < 4) {
      s.vexo.balances.erase(vexo_account(r));
    } else if (op < 6) {
      s.evm.faucet_credit(address(r), evm::u128((r >> 20) % 1000) << 70);
    } else if (op < 7) {
      s.evm.accounts.erase(evm::EvmState::addr_key(address(r)));
    } else if (op < 8) {
      if (auto* a = s.evm.accounts.find_mut(evm::EvmState::addr_key(address(r)))) a->nonce += 1;
    } else if (op < 9) {
      s.balances[vexo_account(r)] += 1;
    } else if (auto* b = s.vexo.balances.find_mut(vexo_account(r))) {
      *b = *b;  // copied, not changed
    }
  }
}

}  // namespace root_sequence
