#include "api/rest_signed.h"

#include <expected>
#include <string>
#include <string_view>

#include "action/action.h"
#include "api/rest_native.h"
#include "api/submit.h"

namespace api {

namespace asio = boost::asio;
using State = std::shared_ptr<network::SharedState>;
using Built = BuiltAction;

namespace {

// Each builder reads its record straight into the action's fields, which have the same names
// and order; plain functions, so the field lists never live in a coroutine frame.
Built mint(std::string_view body) {
  action::Erc20Mint a;
  auto r = read_body(body, "Erc20MintBody",
                     {{"minter", &a.minter},
                      {"to", &a.to},
                      {"amount", &a.amount},
                      {"pubkey", &a.pubkey},
                      {"sig", &a.sig}});
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

Built burn(std::string_view body) {
  action::Erc20Burn a;
  auto r =
      read_body(body, "Erc20BurnBody",
                {{"from", &a.from}, {"amount", &a.amount}, {"pubkey", &a.pubkey}, {"sig", &a.sig}});
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

Built transfer(std::string_view body) {
  action::Erc20Transfer a;
  auto r = read_body(body, "Erc20TransferBody",
                     {{"from", &a.from},
                      {"to", &a.to},
                      {"amount", &a.amount},
                      {"pubkey", &a.pubkey},
                      {"sig", &a.sig}});
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

Built approve(std::string_view body) {
  action::Erc20Approve a;
  auto r = read_body(body, "Erc20ApproveBody",
                     {{"owner", &a.owner},
                      {"spender", &a.spender},
                      {"amount", &a.amount},
                      {"pubkey", &a.pubkey},
                      {"sig", &a.sig}});
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

Built transfer_from(std::string_view body) {
  action::Erc20TransferFrom a;
  auto r = read_body(body, "Erc20TransferFromBody",
                     {{"spender", &a.spender},
                      {"from", &a.from},
                      {"to", &a.to},
                      {"amount", &a.amount},
                      {"pubkey", &a.pubkey},
                      {"sig", &a.sig}});
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

Built bridge_to_evm(std::string_view body) {
  action::BridgeToEvm a;
  auto r = read_body(body, "BridgeToEvmBody",
                     {{"from", &a.from},
                      {"to_evm", &a.to_evm},
                      {"amount", &a.amount},
                      {"pubkey", &a.pubkey},
                      {"sig", &a.sig}});
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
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
  auto r = read_body(body, "ClobCancelOrderBody",
                     {{"trader", &a.trader},
                      {"order_id", &a.order_id},
                      {"nonce", &a.nonce},
                      {"pubkey", &a.pubkey},
                      {"sig", &a.sig}});
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

}  // namespace

asio::awaitable<Response> post_vxm_mint(State s, Request r) {
  Built action = mint(r.body);
  co_return co_await post_built(std::move(s), std::move(action));
}
asio::awaitable<Response> post_vxm_burn(State s, Request r) {
  Built action = burn(r.body);
  co_return co_await post_built(std::move(s), std::move(action));
}
asio::awaitable<Response> post_vxm_transfer(State s, Request r) {
  Built action = transfer(r.body);
  co_return co_await post_built(std::move(s), std::move(action));
}
asio::awaitable<Response> post_vxm_approve(State s, Request r) {
  Built action = approve(r.body);
  co_return co_await post_built(std::move(s), std::move(action));
}
asio::awaitable<Response> post_vxm_transfer_from(State s, Request r) {
  Built action = transfer_from(r.body);
  co_return co_await post_built(std::move(s), std::move(action));
}
asio::awaitable<Response> post_vxm_bridge_to_evm(State s, Request r) {
  Built action = bridge_to_evm(r.body);
  co_return co_await post_built(std::move(s), std::move(action));
}

asio::awaitable<Response> post_clob_place_order(State s, Request r) {
  Built action = place_order(r.body);
  co_return co_await post_built(std::move(s), std::move(action));
}
asio::awaitable<Response> post_clob_cancel_order(State s, Request r) {
  Built action = cancel_order(r.body);
  co_return co_await post_built(std::move(s), std::move(action));
}

void add_vexo_routes(Router& router) {
  router.post("/vxm/mint", post_vxm_mint)
      .post("/vxm/burn", post_vxm_burn)
      .post("/vxm/transfer", post_vxm_transfer)
      .post("/vxm/approve", post_vxm_approve)
      .post("/vxm/transfer-from", post_vxm_transfer_from)
      .post("/vxm/bridge-to-evm", post_vxm_bridge_to_evm);
}

void add_clob_routes(Router& router) {
  router.post("/clob/place-order", post_clob_place_order)
      .post("/clob/cancel-order", post_clob_cancel_order);
}

}  // namespace api
