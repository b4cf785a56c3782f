// The EVM side's wei, counted from what changed since the last count, equals a count of every
// account, whatever was written, removed or copied in between.
#include <gtest/gtest.h>

#include <random>

#include "state/world_state.h"

namespace {

using mv_uint256::uint256;

uint256 counted_whole(const evm::AccountMap& accounts) {
  uint256 wei;
  for (const auto& [key, account] : accounts) wei = wei + uint256::from_u128(account.balance);
  return wei;
}

evm::Address address(uint32_t n) {
  evm::Address a{};
  a[16] = static_cast<uint8_t>(n >> 24);
  a[17] = static_cast<uint8_t>(n >> 16);
  a[18] = static_cast<uint8_t>(n >> 8);
  a[19] = static_cast<uint8_t>(n);
  return a;
}

TEST(EvmWeiCount, FollowsCreditsRemovalsAndCopies) {
  std::mt19937_64 rng(7);
  state::WorldState s = state::WorldState::make_default();
  state::WorldState copy = s.clone();
  for (int step = 0; step < 400; ++step) {
    const uint32_t who = static_cast<uint32_t>(rng() % 300);
    switch (rng() % 4) {
      case 0:
      case 1:
        // Up to 2^127 wei: sums pass 2^128, which a 128-bit count would lose.
        s.evm.faucet_credit(address(who), (static_cast<evm::u128>(rng()) << 63) | rng());
        break;
      case 2:
        s.evm.accounts.erase(evm::EvmState::addr_key(address(who)));
        break;
      default:
        copy = s.clone();  // a copy counts on from the count it was copied with
        break;
    }
    if (step % 7 == 0) ASSERT_EQ(s.evm_wei.total(s.evm.accounts), counted_whole(s.evm.accounts));
    ASSERT_EQ(copy.evm_wei.total(copy.evm.accounts), counted_whole(copy.evm.accounts));
  }
}

}  // namespace
