// POST endpoints of the unsigned action kinds: native transfers, the market pool, perpetuals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "action/action.h"
#include "api/parts.h"
#include "api/router.h"

namespace api {

boost::asio::awaitable<Response> post_transfer(std::shared_ptr<batcher::ActionQueue>, Request);
boost::asio::awaitable<Response> post_amm_add_liquidity(std::shared_ptr<batcher::ActionQueue>,
                                                        Request);
boost::asio::awaitable<Response> post_amm_remove_liquidity(std::shared_ptr<batcher::ActionQueue>,
                                                           Request);
boost::asio::awaitable<Response> post_amm_swap(std::shared_ptr<batcher::ActionQueue>, Request);
boost::asio::awaitable<Response> post_perps_set_price(std::shared_ptr<batcher::ActionQueue>,
                                                      Request);
boost::asio::awaitable<Response> post_perps_open(std::shared_ptr<batcher::ActionQueue>, Request);
boost::asio::awaitable<Response> post_perps_close(std::shared_ptr<batcher::ActionQueue>, Request);
boost::asio::awaitable<Response> post_perps_liquidate(std::shared_ptr<batcher::ActionQueue>,
                                                      Request);

// The eight routes above.
void add_native_routes(Router& router, const Parts& parts);

// "long" or "short" in any letter case; else the refusal text that quotes the lower-cased word.
[[nodiscard]] std::expected<action::PositionSide, std::string> read_side_word(
    std::string_view word);

}  // namespace api
