#include "api/rest_signed.h"

#include <expected>
#include <string>
#include <string_view>

#include "action/action.h"
#include "api/rest_native.h"
#include "api/submit.h"

namespace api {

namespace asio = boost::asio;
using Actions = std::shared_ptr<batcher::ActionQueue>;
using Built = BuiltAction;

namespace {

// Each builder reads its record straight into the action's fields, which have the same names
// and order; plain functions, so the field lists never live in a coroutine frame.
Built mint(std::string_view body) {
  action::Erc20Mint a;
  return built(read_body(body, "Erc20MintBody",
                         {{"minter", &a.minter},
                          {"to", &a.to},
                          {"amount", &a.amount},
                          {"pubkey", &a.pubkey},
                          {"sig", &a.sig}}),
               a);
}

Built burn(std::string_view body) {
  action::Erc20Burn a;
  return built(
      read_body(body, "Erc20BurnBody",
                {{"from", &a.from}, {"amount", &a.amount}, {"pubkey", &a.pubkey}, {"sig", &a.sig}}),
      a);
}

Built transfer(std::string_view body) {
  action::Erc20Transfer a;
  return built(read_body(body, "Erc20TransferBody",
                         {{"from", &a.from},
                          {"to", &a.to},
                          {"amount", &a.amount},
                          {"pubkey", &a.pubkey},
                          {"sig", &a.sig}}),
               a);
}

Built approve(std::string_view body) {
  action::Erc20Approve a;
  return built(read_body(body, "Erc20ApproveBody",
                         {{"owner", &a.owner},
                          {"spender", &a.spender},
                          {"amount", &a.amount},
                          {"pubkey", &a.pubkey},
                          {"sig", &a.sig}}),
               a);
}

Built transfer_from(std::string_view body) {
  action::Erc20TransferFrom a;
  return built(read_body(body, "Erc20TransferFromBody",
                         {{"spender", &a.spender},
                          {"from", &a.from},
                          {"to", &a.to},
                          {"amount", &a.amount},
                          {"pubkey", &a.pubkey},
                          {"sig", &a.sig}}),
               a);
}

Built bridge_to_evm(std::string_view body) {
  action::BridgeToEvm a;
  return built(read_body(body, "BridgeToEvmBody",
                         {{"from", &a.from},
                          {"to_evm", &a.to_evm},
                          {"amount", &a.amount},
                          {"pubkey", &a.pubkey},
                          {"sig", &a.sig}}),
               a);
}

Built place_order(std::string_view body) {
  action::ClobPlaceOrder a;
  std::string side;
  auto r = read_body(body, "ClobPlaceOrderBody",
                     {{"trader", &a.trader},
                      {"side", &side},
                      {"price", &a.price},
                      {"quantity", &a.quantity},
                      {"margin", &a.margin},
                      {"nonce", &a.nonce},
                      {"pubkey", &a.pubkey},
                      {"sig", &a.sig}});
  if (!r) return std::unexpected(std::move(r.error()));
  auto s = read_side_word(side);
  if (!s) return std::unexpected(std::move(s.error()));
  a.side = *s;
  return a;
}

Built cancel_order(std::string_view body) {
  action::ClobCancelOrder a;
  return built(read_body(body, "ClobCancelOrderBody",
                         {{"trader", &a.trader},
                          {"order_id", &a.order_id},
                          {"nonce", &a.nonce},
                          {"pubkey", &a.pubkey},
                          {"sig", &a.sig}}),
               a);
}

}  // namespace

asio::awaitable<Response> post_vxm_mint(Actions s, Request r) {
  return post_action<mint>(std::move(s), std::move(r));
}
asio::awaitable<Response> post_vxm_burn(Actions s, Request r) {
  return post_action<burn>(std::move(s), std::move(r));
}
asio::awaitable<Response> post_vxm_transfer(Actions s, Request r) {
  return post_action<transfer>(std::move(s), std::move(r));
}
asio::awaitable<Response> post_vxm_approve(Actions s, Request r) {
  return post_action<approve>(std::move(s), std::move(r));
}
asio::awaitable<Response> post_vxm_transfer_from(Actions s, Request r) {
  return post_action<transfer_from>(std::move(s), std::move(r));
}
asio::awaitable<Response> post_vxm_bridge_to_evm(Actions s, Request r) {
  return post_action<bridge_to_evm>(std::move(s), std::move(r));
}

asio::awaitable<Response> post_clob_place_order(Actions s, Request r) {
  return post_action<place_order>(std::move(s), std::move(r));
}
asio::awaitable<Response> post_clob_cancel_order(Actions s, Request r) {
  return post_action<cancel_order>(std::move(s), std::move(r));
}

void add_vexo_routes(Router& router, const Parts& parts) {
  add_action_routes(router, parts,
                    {
                        {"/vxm/mint", post_vxm_mint},
                        {"/vxm/burn", post_vxm_burn},
                        {"/vxm/transfer", post_vxm_transfer},
                        {"/vxm/approve", post_vxm_approve},
                        {"/vxm/transfer-from", post_vxm_transfer_from},
                        {"/vxm/bridge-to-evm", post_vxm_bridge_to_evm},
                    });
}

void add_clob_routes(Router& router, const Parts& parts) {
  add_action_routes(router, parts,
                    {
                        {"/clob/place-order", post_clob_place_order},
                        {"/clob/cancel-order", post_clob_cancel_order},
                    });
}

}  // namespace api
