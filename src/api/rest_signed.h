// POST endpoints of the signed action kinds: the six of the VEXO token and the two of the
// order book. They sign and check nothing but the order's side word: signature, signer,
// nonce and the token and book rules are judged when the block applies the action.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/parts.h"
#include "api/router.h"

namespace api {

boost::asio::awaitable<Response> post_vxm_mint(std::shared_ptr<batcher::ActionQueue>, Request);
boost::asio::awaitable<Response> post_vxm_burn(std::shared_ptr<batcher::ActionQueue>, Request);
boost::asio::awaitable<Response> post_vxm_transfer(std::shared_ptr<batcher::ActionQueue>, Request);
boost::asio::awaitable<Response> post_vxm_approve(std::shared_ptr<batcher::ActionQueue>, Request);
boost::asio::awaitable<Response> post_vxm_transfer_from(std::shared_ptr<batcher::ActionQueue>,
                                                        Request);
boost::asio::awaitable<Response> post_vxm_bridge_to_evm(std::shared_ptr<batcher::ActionQueue>,
                                                        Request);

// The six routes above, under /vxm/.
void add_vexo_routes(Router& router, const Parts& parts);

boost::asio::awaitable<Response> post_clob_place_order(std::shared_ptr<batcher::ActionQueue>,
                                                       Request);
boost::asio::awaitable<Response> post_clob_cancel_order(std::shared_ptr<batcher::ActionQueue>,
                                                        Request);

// POST /clob/place-order and POST /clob/cancel-order.
void add_clob_routes(Router& router, const Parts& parts);

}  // namespace api
