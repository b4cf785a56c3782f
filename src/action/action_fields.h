// The field list of each action kind, in declaration order: the keys of its JSON form, of its
// REST body, and of the errors that name them.
#pragma once

#include <tuple>

#include "action/action.h"
#include "platform/json/fields.h"

namespace action {

// A side as a field of a record: "Long" or "Short"; and as a generic value, by the name the
// field lists look for.
void write_json(json::Writer& w, PositionSide side);
json::Status read_json(json::Reader& r, PositionSide& out);
inline json::Value to_value(PositionSide side) { return side_value(side); }

}  // namespace action

MV_JSON_FIELDS(action::Transfer, from, to, amount);
MV_JSON_FIELDS(action::AmmAddLiquidity, provider, amount_a, amount_b);
MV_JSON_FIELDS(action::AmmRemoveLiquidity, provider, lp_shares);
MV_JSON_FIELDS(action::AmmSwap, trader, amount_in, a_to_b, min_amount_out);
MV_JSON_FIELDS(action::PerpSetMarkPrice, price);
MV_JSON_FIELDS(action::PerpOpen, trader, side, size, margin);
MV_JSON_FIELDS(action::PerpClose, trader);
MV_JSON_FIELDS(action::PerpLiquidate, trader, liquidator);
MV_JSON_FIELDS(action::Erc20Mint, minter, to, amount, pubkey, sig);
MV_JSON_FIELDS(action::Erc20Burn, from, amount, pubkey, sig);
MV_JSON_FIELDS(action::Erc20Transfer, from, to, amount, pubkey, sig);
MV_JSON_FIELDS(action::Erc20Approve, owner, spender, amount, pubkey, sig);
MV_JSON_FIELDS(action::Erc20TransferFrom, spender, from, to, amount, pubkey, sig);
MV_JSON_FIELDS(action::BridgeToEvm, from, to_evm, amount, pubkey, sig);
MV_JSON_FIELDS(action::EvmTransaction, raw_tx);
MV_JSON_FIELDS(action::EvmFaucet, to);
MV_JSON_FIELDS(action::ClobPlaceOrder, trader, side, price, quantity, margin, nonce, pubkey, sig);
MV_JSON_FIELDS(action::ClobCancelOrder, trader, order_id, nonce, pubkey, sig);
