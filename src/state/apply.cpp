#include <type_traits>
#include <variant>

#include "state/handlers.h"
#include "state/signing.h"
#include "state/transition.h"

namespace state {

using namespace action;

namespace {

template <class T>
concept SignedKind = requires(const T& a) {
  a.pubkey;
  a.sig;
};

}  // namespace

std::expected<void, std::string> WorldState::apply(const Action& action, uint64_t block_index,
                                                   uint64_t timestamp) {
  return std::visit(
      [&](const auto& a) -> detail::Result {
        using T = std::decay_t<decltype(a)>;
        // The signature comes before every other check of a signed kind.
        if constexpr (SignedKind<T>) {
          auto ok = verify_signed_action(action, signing_account(a), a.pubkey, a.sig);
          if (!ok) return ok;
        }
        if constexpr (std::is_same_v<T, Transfer>)
          return detail::apply_transfer(*this, a);
        else if constexpr (std::is_same_v<T, AmmAddLiquidity>)
          return detail::apply_amm_add_liquidity(*this, a);
        else if constexpr (std::is_same_v<T, AmmRemoveLiquidity>)
          return detail::apply_amm_remove_liquidity(*this, a);
        else if constexpr (std::is_same_v<T, AmmSwap>)
          return detail::apply_amm_swap(*this, a);
        else if constexpr (std::is_same_v<T, PerpSetMarkPrice>)
          return detail::apply_perp_set_mark_price(*this, a);
        else if constexpr (std::is_same_v<T, PerpOpen>)
          return detail::apply_perp_open(*this, a);
        else if constexpr (std::is_same_v<T, PerpClose>)
          return detail::apply_perp_close(*this, a);
        else if constexpr (std::is_same_v<T, PerpLiquidate>)
          return detail::apply_perp_liquidate(*this, a);
        else if constexpr (std::is_same_v<T, Erc20Mint>)
          return detail::apply_erc20_mint(*this, a);
        else if constexpr (std::is_same_v<T, Erc20Burn>)
          return detail::apply_erc20_burn(*this, a);
        else if constexpr (std::is_same_v<T, Erc20Transfer>)
          return detail::apply_erc20_transfer(*this, a);
        else if constexpr (std::is_same_v<T, Erc20Approve>)
          return detail::apply_erc20_approve(*this, a);
        else if constexpr (std::is_same_v<T, Erc20TransferFrom>)
          return detail::apply_erc20_transfer_from(*this, a);
        else if constexpr (std::is_same_v<T, BridgeToEvm>)
          return detail::apply_bridge_to_evm(*this, a);
        else if constexpr (std::is_same_v<T, EvmTransaction>)
          return detail::apply_evm_transaction(*this, a, block_index, timestamp);
        else if constexpr (std::is_same_v<T, EvmFaucet>)
          return detail::apply_evm_faucet(*this, a);
        else if constexpr (std::is_same_v<T, ClobPlaceOrder>)
          return detail::apply_clob_place_order(*this, a, block_index);
        else {
          static_assert(std::is_same_v<T, ClobCancelOrder>, "every kind has a handler");
          return detail::apply_clob_cancel_order(*this, a);
        }
      },
      action);
}

uint64_t Erc20Token::spendable_balance_of(std::string_view account) const {
  const uint64_t b = balances.get_or(account, 0);
  const uint64_t* r = reserved.find(account);
  if (r == nullptr) return b;
  return *r > b ? 0 : b - *r;
}

}  // namespace state
