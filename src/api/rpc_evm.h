// The message of a reverted call, as the JSON-RPC answers give it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "evm/evm_state.h"

namespace api {

// "execution reverted: " and the reason of an Error(string) revert, the named code of a
// Panic(uint256) one, or the revert data in hex for anything else (custom errors included).
std::string revert_message(std::span<const uint8_t> data);

}  // namespace api
