/*
 * Registers the eight POST routes of the unsigned action kinds as one table handed to
 * add_action_routes: each row pairs a path with a post_body instance naming the action type and a
 * body name.
 */
#include "api/rest_native.h"

#include "api/submit.h"

namespace api {

void add_native_routes(Router& router, const Parts& parts) {
  // Only the swap row passes post_body a third template argument; the other seven leave it out.
  add_action_routes(
      router, parts,
      {
          {"/transfer", post_body<action::Transfer, "TransferBody">},
          {"/amm/add-liquidity", post_body<action::AmmAddLiquidity, "AddLiquidityBody">},
          {"/amm/remove-liquidity", post_body<action::AmmRemoveLiquidity, "RemoveLiquidityBody">},
          {"/amm/swap", post_body<action::AmmSwap, "SwapBody", uint64_t{1} << 3>},
          {"/perps/set-price", post_body<action::PerpSetMarkPrice, "SetPriceBody">},
          {"/perps/open", post_body<action::PerpOpen, "OpenPositionBody">},
          {"/perps/close", post_body<action::PerpClose, "TraderOnlyBody">},
          {"/perps/liquidate", post_body<action::PerpLiquidate, "LiquidateBody">},
      });
}

}  // namespace api
