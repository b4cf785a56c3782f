// The two faucets: 50 VEXO minted and self-signed by the treasury, and wei credited to an EVM
// address. Both share one claim map that lets each claim key through once an hour.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "action/action.h"
#include "api/parts.h"
#include "api/router.h"
#include "evm/evm_state.h"
#include "platform/async/mutex.h"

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

// When each claim key last claimed.
using Cooldowns = std::unordered_map<std::string, std::chrono::steady_clock::time_point>;

// The check and the record of one claim under a single hold of the map: the refusal text, or
// nothing when `key` is recorded at `now`.
[[nodiscard]] std::optional<std::string> check_and_record_claim(
    Cooldowns& claims, const std::string& key, std::chrono::steady_clock::time_point now);

// The treasury's mint of 50 VEXO to `to`, signed with `treasury_key`; the refusal text when the
// key cannot sign. The key itself never enters the text.
[[nodiscard]] std::expected<action::Action, std::string> treasury_mint(
    std::string_view treasury_key, std::string_view to);

// The treasury key both faucets sign with and the claim times they share. The key never leaves
// it, not even in a refusal's text.
class Faucet {
 public:
  // A claim held for `key` from `at`: recorded, so that a racing claim of the key is refused.
  struct Held {
    std::string key;
    std::chrono::steady_clock::time_point at;
  };

  // Without a key the VEXO faucet is disabled; the EVM faucet needs none.
  Faucet(const boost::asio::any_io_executor& ex, std::optional<std::string> treasury_key)
      : treasury_key_(std::move(treasury_key)), claims_(ex) {}

  bool has_key() const { return treasury_key_.has_value(); }
  // The treasury's mint of 50 VEXO to `to`; for a faucet with a key.
  [[nodiscard]] std::expected<action::Action, std::string> mint(std::string_view to) const {
    return treasury_mint(*treasury_key_, to);
  }

  // Records a claim of `key` now, or gives the refusal text.
  boost::asio::awaitable<std::expected<Held, std::string>> claim(std::string key);
  // A claim counts only once its action is in a block: a refused one frees the key again.
  boost::asio::awaitable<void> settle(const Held& held, bool in_block);

  async::Locked<Cooldowns>& claims() { return claims_; }

 private:
  std::optional<std::string> treasury_key_;
  async::Locked<Cooldowns> claims_;
};

// The reply texts of the two faucets for a recipient taken as sent.
boost::asio::awaitable<std::string> faucet(std::shared_ptr<Faucet> faucet,
                                           std::shared_ptr<batcher::ActionQueue> actions,
                                           std::string to);
boost::asio::awaitable<std::string> evm_faucet(std::shared_ptr<Faucet> faucet,
                                               std::shared_ptr<batcher::ActionQueue> actions,
                                               std::string to);

// What a faucet's endpoint uses: the faucet itself and the road into the batcher.
struct FaucetParts {
  std::shared_ptr<Faucet> faucet;
  std::shared_ptr<batcher::ActionQueue> actions;
};

boost::asio::awaitable<Response> post_vxm_faucet(FaucetParts, Request);
boost::asio::awaitable<Response> post_evm_faucet(FaucetParts, Request);

// POST /vxm/faucet and POST /evm/faucet.
void add_faucet_routes(Router& router, const Parts& parts);

}  // namespace api
