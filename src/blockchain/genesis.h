// The world state the genesis block leads to. The genesis block declares no state root, so a
// network chooses its genesis state by how its nodes are started; every node of one network
// must choose the same.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "block/block.h"
#include "blockchain/block_list.h"
#include "state/world_state.h"

namespace blockchain {

// The Staking contract's runtime code, as compiled from contracts/Staking.sol.
std::span<const uint8_t> staking_runtime_code();

// WorldState::make_default, plus with `staking` the Staking contract's account at
// STAKING_CONTRACT_ADDRESS: its runtime code, zero balance, nonce 1 and empty storage.
state::WorldState genesis_state(bool staking);

// Why a chain cannot have grown from the chosen genesis state although it does from the other
// one: the first block that declares a state root is replayed from both. Nothing when it
// matches the chosen one, when no block declares a root, or when neither matches (a chain
// that is broken in some other way is the loader's to judge).
std::optional<std::string> genesis_mismatch(BlockSpan blocks, bool staking);

}  // namespace blockchain
