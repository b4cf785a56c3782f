// Envelopes and chains the chain tests build on. The envelopes carry a fixed clock reading, so
// their ids are the same on every run and two copies of one envelope compare equal.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "action/action.h"
#include "blockchain/blockchain.h"
#include "support/log_capture.h"

namespace fixture {

// An address of forty copies of one hex digit, with its 0x.
inline std::string address(char digit) { return "0x" + std::string(40, digit); }

inline action::ActionEnvelope env(action::Action a, uint32_t subsec_nanos = 1) {
  return action::ActionEnvelope::make_at(std::move(a), subsec_nanos);
}
// The same action under an id of the test's choosing, for the tests about which ids a chain holds.
inline action::ActionEnvelope env(action::Action a, std::string id) {
  action::ActionEnvelope e = env(std::move(a));
  e.id = std::move(id);
  return e;
}

inline const std::string kFaucetTo = address('1');
inline action::ActionEnvelope faucet(uint32_t subsec_nanos = 1) {
  return env(action::EvmFaucet{kFaucetTo}, subsec_nanos);
}

inline const action::ActionEnvelope kFaucet = faucet();
inline const action::ActionEnvelope kAdd = env(action::AmmAddLiquidity{"lp", 100, 100});
inline const action::ActionEnvelope kRemove = env(action::AmmRemoveLiquidity{"lp", 10});
// Refused by the state: a mark price is never zero.
inline const action::ActionEnvelope kBadPrice = env(action::PerpSetMarkPrice{0});

// A chain in memory with one block for each batch.
inline blockchain::Blockchain chain_of(
    const std::vector<std::vector<action::ActionEnvelope>>& batches, bool genesis_staking = false) {
  blockchain::Blockchain chain = blockchain::Blockchain::fresh(std::nullopt, genesis_staking);
  for (const auto& batch : batches) EXPECT_TRUE(chain.finalize_batch(batch, std::nullopt, 1000));
  return chain;
}

// A block of about `bytes` bytes on `parent`: one transfer from an account with a long name.
inline block::Block heavy_block(const block::Block& parent, size_t bytes, uint32_t nanos) {
  block::Block b;
  b.index = parent.index + 1;
  b.timestamp = 5000 + nanos;
  b.prev_hash = parent.hash;
  b.actions.push_back(env(action::Transfer{std::string(bytes, 'x'), "sink", 1}, nanos));
  b.hash = block::Block::compute_hash(b);
  return b;
}

// What `run` printed to standard output.
inline std::string captured(const std::function<void()>& run) {
  LogCapture capture;
  run();
  return capture.out();
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace fixture
