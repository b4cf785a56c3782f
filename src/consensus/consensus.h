// Slot-leader election: the slot clock, the stake-weighted draw, and the validator set read
// straight from the Staking contract's storage on the EVM side. Free functions without state:
// the set is read again on every call, so it changes exactly when committed EVM transactions
// change the contract's storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "evm/evm_state.h"
#include "platform/uint256/uint256.h"

namespace consensus {

// Where the Staking contract lives; account keys are lower case, so it is looked up lower-cased.
inline constexpr std::string_view STAKING_CONTRACT_ADDRESS =
    "0xfcf3DA7268CA21eAB01453c8c418F16A03413483";
// Slot of the validator address array (its length; elements from keccak256(slot) on).
inline constexpr uint64_t VALIDATORS_SLOT = 5;
// Slot of the mapping from an array word to its record {stake, rewardDebt, pendingRewards, active}.
inline constexpr uint64_t STAKES_SLOT = 4;

struct Validator {
  std::string address;  // "0x" and 40 lowercase hex digits
  unsigned __int128 stake = 0;

  friend bool operator==(const Validator&, const Validator&) = default;
};

// The slot the system clock is in now: Unix milliseconds divided by the slot length.
// Precondition: slot_duration_ms >= 1 (the command line refuses 0); 0 returns slot 0.
uint64_t current_slot(uint64_t slot_duration_ms);

// The slot of a block made at `timestamp` (Unix seconds): floor(timestamp * 1000 / slot length).
// Proposer and checker both number slots this way, each with its own slot length; at the
// default 1000 ms the slot is the timestamp itself. Precondition: slot_duration_ms >= 1.
uint64_t slot_of(uint64_t timestamp, uint64_t slot_duration_ms);

// The leader of `slot`, drawn by stake; none when the list is empty or its stakes sum to 0
// (sums taken modulo 2^128).
std::optional<std::string> compute_leader(uint64_t slot, const std::vector<Validator>& validators);

// One storage word of the Staking contract; 0 when the account, the slot or a readable value
// is missing.
uint256 read_storage_slot(const evm::EvmState& evm, const uint256& slot);

// The active validators with their stakes (saturated at 2^128-1), in the contract's array order;
// duplicates are kept. Empty when the array is empty or its length does not fit in 64 bits.
std::vector<Validator> get_active_validators(const evm::EvmState& evm);

}  // namespace consensus
