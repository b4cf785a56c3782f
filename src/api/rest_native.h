// POST endpoints of the unsigned action kinds: native transfers, the market pool, perpetuals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "action/action.h"
#include "api/parts.h"
#include "api/router.h"

namespace api {

// POST /transfer, /amm/add-liquidity, /amm/remove-liquidity, /amm/swap, /perps/set-price,
// /perps/open, /perps/close and /perps/liquidate.
void add_native_routes(Router& router, const Parts& parts);

}  // namespace api
