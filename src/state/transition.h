// The pieces of the state transition that other code and tests reach directly: the pool's
// square root, the order book's fill cap, settlement and trade history, and the treasury key.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "evm/execute.h"
#include "state/money.h"
#include "state/world_state.h"

namespace state {

inline constexpr uint64_t SWAP_FEE_NUMERATOR = 997;  // over 1000
inline constexpr uint64_t LIQUIDATION_REWARD = 1;
inline constexpr evm::u128 EVM_FAUCET_WEI = 10 * evm::WEI_PER_VEXO;
// One placement matches at most this many rounds.
inline constexpr uint64_t MAX_MATCH_ROUNDS = 10'000;
// The VEXO account that holds what closed book positions leave behind and pays their winners.
// No key can sign for it, so only settlement moves it.
inline constexpr std::string_view BOOK_VAULT_ACCOUNT = "order-book";

using Positions = AccountMap<Position>;

// The build-time treasury public key: 64 lowercase hex digits, the only key that may mint.
std::string_view treasury_pubkey();

// Integer square root, rounded down.
unsigned __int128 isqrt(unsigned __int128 n);

// How much of `quantity` the trader can fill on `side` without turning an opposite position
// into one on the other side, or growing a position past 2^64 - 1.
uint64_t max_fill_without_flip(const Positions& positions, std::string_view trader,
                               PositionSide side, uint64_t quantity);

// Settles one side of one fill: releases `margin_used` from the reservation, then opens, grows
// or reduces the trader's position. Opening and growing move the margin from the balance into
// the position; reducing moves the closed part's margin into the book vault, which then pays
// that part's margin plus PnL as far as it holds.
void settle_clob_fill(Positions& positions, AccountMap<uint64_t>& balances,
                      AccountMap<uint64_t>& reserved, const std::string& trader, PositionSide side,
                      uint64_t fill, uint64_t price, uint64_t margin_used);

// Appends a trade, dropping the oldest beyond MAX_RECENT_TRADES.
void push_trade(std::deque<ClobTrade>& history, const ClobTrade& trade);

// PnL of a position at `price`: the size scaled by the relative move, exact, truncated toward
// zero.
Money position_pnl(const Position& p, uint64_t price);

// A book position's margin `released` goes into the book vault, which then pays `payout` to
// `to`: nothing when it is not positive, never more than the vault holds. Returns what was paid.
uint64_t pay_from_book(AccountMap<uint64_t>& vexo_balances, const std::string& to,
                       uint64_t released, const Money& payout);

}  // namespace state
