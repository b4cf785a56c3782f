/*
 * Registers the POST routes of the signed action kinds, six for the VEXO token and two for the
 * order book, each as a path paired with a post_body instance of its action type and body name,
 * handed to add_action_routes.
 */
#include "api/rest_signed.h"

#include <expected>
#include <string>
#include <string_view>

#include "action/action.h"
#include "api/rest_native.h"
#include "api/submit.h"

namespace api {

void add_vexo_routes(Router& router, const Parts& parts) {
  add_action_routes(
      router, parts,
      {
          {"/vxm/mint", post_body<action::Erc20Mint, "Erc20MintBody">},
          {"/vxm/burn", post_body<action::Erc20Burn, "Erc20BurnBody">},
          {"/vxm/transfer", post_body<action::Erc20Transfer, "Erc20TransferBody">},
          {"/vxm/approve", post_body<action::Erc20Approve, "Erc20ApproveBody">},
          {"/vxm/transfer-from", post_body<action::Erc20TransferFrom, "Erc20TransferFromBody">},
          {"/vxm/bridge-to-evm", post_body<action::BridgeToEvm, "BridgeToEvmBody">},
      });
}

// The order book's two routes are registered on their own; build_router calls this right after
// add_vexo_routes.
void add_clob_routes(Router& router, const Parts& parts) {
  add_action_routes(
      router, parts,
      {
          {"/clob/place-order", post_body<action::ClobPlaceOrder, "ClobPlaceOrderBody">},
          {"/clob/cancel-order", post_body<action::ClobCancelOrder, "ClobCancelOrderBody">},
      });
}

}  // namespace api
