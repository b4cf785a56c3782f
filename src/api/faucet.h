// The two faucets: 50 VEXO minted and self-signed by the treasury, and wei credited to an EVM
// address. Both share one claim map that lets each claim key through once an hour.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "action/action.h"
#include "api/router.h"
#include "evm/evm_state.h"
#include "network/shared_state.h"

namespace api {

inline constexpr uint64_t VEXO_FAUCET_AMOUNT = 50;
inline constexpr uint64_t FAUCET_COOLDOWN_SECS = 3600;

// Where the claim check reads the monotonic time. Tests point it at a clock they move by hand;
// set it only while no request is being served.
using FaucetClock = std::chrono::steady_clock::time_point (*)();
extern FaucetClock faucet_clock;

// The address an EVM faucet body names: 40 hex digits of either case after at most one "0x";
// nothing for any other text.
std::optional<evm::Address> faucet_address(std::string_view to);

// Whole minutes to report to a key that claimed `elapsed` ago (1 to 61), or nothing when the
// key is free again. A negative elapsed time counts as zero.
std::optional<uint64_t> cooldown_minutes(std::chrono::nanoseconds elapsed);

// The check and the record of one claim under a single hold of the map: the refusal text, or
// nothing when `key` is recorded at `now`.
std::optional<std::string> check_and_record_claim(network::Cooldowns& claims,
                                                  const std::string& key,
                                                  std::chrono::steady_clock::time_point now);

// The treasury's mint of 50 VEXO to `to`, signed with `treasury_key`; the refusal text when the
// key cannot sign. The key itself never enters the text.
std::expected<action::Action, std::string> treasury_mint(std::string_view treasury_key,
                                                         std::string_view to);

// The reply texts of the two faucets for a recipient taken as sent.
boost::asio::awaitable<std::string> faucet(std::shared_ptr<network::SharedState> shared,
                                           std::string to);
boost::asio::awaitable<std::string> evm_faucet(std::shared_ptr<network::SharedState> shared,
                                               std::string to);

boost::asio::awaitable<Response> post_vxm_faucet(std::shared_ptr<network::SharedState>, Request);
boost::asio::awaitable<Response> post_evm_faucet(std::shared_ptr<network::SharedState>, Request);

// POST /vxm/faucet and POST /evm/faucet.
void add_faucet_routes(Router& router);

}  // namespace api
