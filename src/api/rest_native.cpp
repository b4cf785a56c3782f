#include "api/rest_native.h"

#include "api/submit.h"
#include "platform/unicode/unicode.h"

namespace api {

namespace asio = boost::asio;
using Actions = std::shared_ptr<batcher::ActionQueue>;
using Built = BuiltAction;

namespace {

// Builders read the body and make the action; they are plain functions, so no brace-list
// temporary has to live inside a coroutine frame.
Built transfer(std::string_view body) {
  action::Transfer a;
  return built(
      read_body(body, "TransferBody", {{"from", &a.from}, {"to", &a.to}, {"amount", &a.amount}}),
      a);
}

Built add_liquidity(std::string_view body) {
  action::AmmAddLiquidity a;
  return built(
      read_body(body, "AddLiquidityBody",
                {{"provider", &a.provider}, {"amount_a", &a.amount_a}, {"amount_b", &a.amount_b}}),
      a);
}

Built remove_liquidity(std::string_view body) {
  action::AmmRemoveLiquidity a;
  return built(read_body(body, "RemoveLiquidityBody",
                         {{"provider", &a.provider}, {"lp_shares", &a.lp_shares}}),
               a);
}

Built swap(std::string_view body) {
  action::AmmSwap a;
  a.min_amount_out = 0;  // the one optional field of these records
  return built(read_body(body, "SwapBody",
                         {{"trader", &a.trader},
                          {"amount_in", &a.amount_in},
                          {"a_to_b", &a.a_to_b},
                          {"min_amount_out", &a.min_amount_out}},
                         uint64_t{1} << 3),
               a);
}

Built set_price(std::string_view body) {
  action::PerpSetMarkPrice a;
  return built(read_body(body, "SetPriceBody", {{"price", &a.price}}), a);
}

Built open_position(std::string_view body) {
  action::PerpOpen a;
  std::string side;
  auto r =
      read_body(body, "OpenPositionBody",
                {{"trader", &a.trader}, {"side", &side}, {"size", &a.size}, {"margin", &a.margin}});
  if (!r) return std::unexpected(std::move(r.error()));
  auto s = read_side_word(side);
  if (!s) return std::unexpected(std::move(s.error()));
  a.side = *s;
  return a;
}

Built close_position(std::string_view body) {
  action::PerpClose a;
  return built(read_body(body, "TraderOnlyBody", {{"trader", &a.trader}}), a);
}

Built liquidate(std::string_view body) {
  action::PerpLiquidate a;
  return built(
      read_body(body, "LiquidateBody", {{"trader", &a.trader}, {"liquidator", &a.liquidator}}), a);
}

}  // namespace

std::expected<action::PositionSide, std::string> read_side_word(std::string_view word) {
  const std::string lower = unicode::to_lower(word);
  if (lower == "long") return action::PositionSide::Long;
  if (lower == "short") return action::PositionSide::Short;
  return std::unexpected("side must be \"long\" or \"short\", got \"" + lower + "\"");
}

asio::awaitable<Response> post_transfer(Actions s, Request r) {
  return post_action<transfer>(std::move(s), std::move(r));
}
asio::awaitable<Response> post_amm_add_liquidity(Actions s, Request r) {
  return post_action<add_liquidity>(std::move(s), std::move(r));
}
asio::awaitable<Response> post_amm_remove_liquidity(Actions s, Request r) {
  return post_action<remove_liquidity>(std::move(s), std::move(r));
}
asio::awaitable<Response> post_amm_swap(Actions s, Request r) {
  return post_action<swap>(std::move(s), std::move(r));
}
asio::awaitable<Response> post_perps_set_price(Actions s, Request r) {
  return post_action<set_price>(std::move(s), std::move(r));
}
asio::awaitable<Response> post_perps_open(Actions s, Request r) {
  return post_action<open_position>(std::move(s), std::move(r));
}
asio::awaitable<Response> post_perps_close(Actions s, Request r) {
  return post_action<close_position>(std::move(s), std::move(r));
}
asio::awaitable<Response> post_perps_liquidate(Actions s, Request r) {
  return post_action<liquidate>(std::move(s), std::move(r));
}

void add_native_routes(Router& router, const Parts& parts) {
  add_action_routes(router, parts,
                    {
                        {"/transfer", post_transfer},
                        {"/amm/add-liquidity", post_amm_add_liquidity},
                        {"/amm/remove-liquidity", post_amm_remove_liquidity},
                        {"/amm/swap", post_amm_swap},
                        {"/perps/set-price", post_perps_set_price},
                        {"/perps/open", post_perps_open},
                        {"/perps/close", post_perps_close},
                        {"/perps/liquidate", post_perps_liquidate},
                    });
}

}  // namespace api
