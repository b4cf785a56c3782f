// The handlers behind WorldState::apply, one per kind, and the arithmetic they share. Each
// handler makes every check before its first change; the signature of a signed kind is
// checked by WorldState::apply before its handler runs.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>

#include "action/action.h"
#include "state/money.h"
#include "state/world_state.h"

namespace state::detail {

using Result = std::expected<void, std::string>;

inline uint64_t at_least_one(uint64_t v) { return v == 0 ? 1 : v; }
// a * b / c, formed and divided in 128 bits, rounded down. Callers take a share of a whole
// (a <= c or b <= c), so the quotient fits.
inline uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b / at_least_one(c));
}
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return checked_add(a, b).value_or(std::numeric_limits<uint64_t>::max());
}
inline uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// A native balance moved by `change`; none when the result leaves the signed 64-bit range.
inline std::optional<int64_t> native_after(int64_t balance, const Money& change) {
  return to_i64(money(balance) + change);
}

// Native balances (apply_transfer.cpp).
[[nodiscard]] Result apply_transfer(WorldState& s, const action::Transfer& a);

// The pool (apply_amm.cpp).
[[nodiscard]] Result apply_amm_add_liquidity(WorldState& s, const action::AmmAddLiquidity& a);
[[nodiscard]] Result apply_amm_remove_liquidity(WorldState& s, const action::AmmRemoveLiquidity& a);
[[nodiscard]] Result apply_amm_swap(WorldState& s, const action::AmmSwap& a);

// Perpetual positions (apply_perp.cpp).
[[nodiscard]] Result apply_perp_set_mark_price(WorldState& s, const action::PerpSetMarkPrice& a);
[[nodiscard]] Result apply_perp_open(WorldState& s, const action::PerpOpen& a);
[[nodiscard]] Result apply_perp_close(WorldState& s, const action::PerpClose& a);
[[nodiscard]] Result apply_perp_liquidate(WorldState& s, const action::PerpLiquidate& a);

// The VEXO token and the bridge (apply_vexo.cpp).
[[nodiscard]] Result apply_erc20_mint(WorldState& s, const action::Erc20Mint& a);
[[nodiscard]] Result apply_erc20_burn(WorldState& s, const action::Erc20Burn& a);
[[nodiscard]] Result apply_erc20_transfer(WorldState& s, const action::Erc20Transfer& a);
[[nodiscard]] Result apply_erc20_approve(WorldState& s, const action::Erc20Approve& a);
[[nodiscard]] Result apply_erc20_transfer_from(WorldState& s, const action::Erc20TransferFrom& a);
[[nodiscard]] Result apply_bridge_to_evm(WorldState& s, const action::BridgeToEvm& a);

// The EVM side (apply_evm.cpp).
[[nodiscard]] Result apply_evm_transaction(WorldState& s, const action::EvmTransaction& a,
                                           uint64_t block_index, uint64_t timestamp);
[[nodiscard]] Result apply_evm_faucet(WorldState& s, const action::EvmFaucet& a);

// The order book (apply_clob.cpp).
[[nodiscard]] Result apply_clob_place_order(WorldState& s, const action::ClobPlaceOrder& a,
                                            uint64_t block_index);
[[nodiscard]] Result apply_clob_cancel_order(WorldState& s, const action::ClobCancelOrder& a);

}  // namespace state::detail
