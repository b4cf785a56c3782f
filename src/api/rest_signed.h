// POST endpoints of the signed action kinds: the six of the VEXO token and the two of the
// order book. They sign and check nothing but the order's side word: signature, signer,
// nonce and the token and book rules are judged when the block applies the action.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/parts.h"
#include "api/router.h"

namespace api {

// POST /vxm/mint, /vxm/burn, /vxm/transfer, /vxm/approve, /vxm/transfer-from and
// /vxm/bridge-to-evm.
void add_vexo_routes(Router& router, const Parts& parts);

// POST /clob/place-order and POST /clob/cancel-order.
void add_clob_routes(Router& router, const Parts& parts);

}  // namespace api
