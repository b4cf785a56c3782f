#include "blockchain/genesis.h"

#include <cctype>
#include <string_view>
#include <vector>

#include "consensus/consensus.h"
#include "platform/hex/hex.h"

// The runtime code is carried as the hex text that contracts/compile.js writes.
asm(".section .rodata\n.balign 16\n.global mv_staking_runtime_hex\nmv_staking_runtime_hex:\n"
    ".incbin \"" MV_STAKING_RUNTIME_HEX
    "\"\n.global mv_staking_runtime_hex_end\nmv_staking_runtime_hex_end:\n.previous\n");
extern "C" const char mv_staking_runtime_hex[];
extern "C" const char mv_staking_runtime_hex_end[];

namespace blockchain {
namespace {

std::vector<uint8_t> decode_runtime() {
  std::string_view text(mv_staking_runtime_hex, mv_staking_runtime_hex_end);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  auto code = hex::decode(text);
  // The build carries the file as compile.js wrote it; anything else is a broken build.
  if (!code || code->empty()) throw std::logic_error("carried Staking runtime code is not hex");
  return std::move(*code);
}

std::string staking_key() {
  std::string key(consensus::STAKING_CONTRACT_ADDRESS);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// The root after replaying blocks up to the first that declares one; nothing when none does.
std::optional<bool> first_root_matches(BlockSpan blocks, state::WorldState state) {
  for (const block::Block& b : blocks.subspan(blocks.empty() ? 0 : 1)) {
    for (const action::ActionEnvelope& e : b.actions)
      (void)state.apply(e.action, b.index, b.timestamp);
    if (b.state_root) return state.compute_state_root() == *b.state_root;
  }
  return std::nullopt;
}

}  // namespace

std::span<const uint8_t> staking_runtime_code() {
  static const std::vector<uint8_t> code = decode_runtime();
  return code;
}

state::WorldState genesis_state(bool staking) {
  state::WorldState s = state::WorldState::make_default();
  if (staking) {
    evm::EvmAccountData account;
    const auto code = staking_runtime_code();
    account.code.assign(code.begin(), code.end());
    account.nonce = 1;
    s.evm.accounts[staking_key()] = std::move(account);
  }
  return s;
}

std::optional<std::string> genesis_mismatch(BlockSpan blocks, bool staking) {
  const auto chosen = first_root_matches(blocks, genesis_state(staking));
  if (!chosen || *chosen) return std::nullopt;
  if (first_root_matches(blocks, genesis_state(!staking)) != true) return std::nullopt;
  return staking ? std::string(
                       "this chain was made without --genesis-staking, and this node was "
                       "started with it: its blocks' state roots do not match")
                 : std::string(
                       "this chain was made with --genesis-staking, and this node was "
                       "started without it: its blocks' state roots do not match");
}

}  // namespace blockchain
