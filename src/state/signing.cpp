#include "state/signing.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <type_traits>
#include <variant>
#include <vector>

#include "crypto/crypto.h"
#include "platform/async/helpers.h"
#include "platform/hex/hex.h"

namespace state {

namespace {

using namespace action;

// prefix, then ":" and each part.
template <class... Parts>
std::string message(std::string_view prefix, const Parts&... parts) {
  std::string out(prefix);
  auto append = [&out](const auto& part) {
    out += ':';
    if constexpr (std::is_same_v<std::decay_t<decltype(part)>, uint64_t>) {
      out += std::to_string(part);
    } else if constexpr (std::is_same_v<std::decay_t<decltype(part)>, PositionSide>) {
      out += part == PositionSide::Long ? "long" : "short";
    } else {
      out += part;
    }
  };
  (append(parts), ...);
  return out;
}

struct MessageOf {
  std::optional<std::string> operator()(const Erc20Mint& a) const {
    return message("vexo_mint", a.minter, a.to, a.amount);
  }
  std::optional<std::string> operator()(const Erc20Burn& a) const {
    return message("vexo_burn", a.from, a.amount);
  }
  std::optional<std::string> operator()(const Erc20Transfer& a) const {
    return message("vexo_transfer", a.from, a.to, a.amount);
  }
  std::optional<std::string> operator()(const Erc20Approve& a) const {
    return message("vexo_approve", a.owner, a.spender, a.amount);
  }
  std::optional<std::string> operator()(const Erc20TransferFrom& a) const {
    return message("vexo_transfer_from", a.spender, a.from, a.to, a.amount);
  }
  std::optional<std::string> operator()(const BridgeToEvm& a) const {
    return message("vexo_bridge_to_evm", a.from, a.to_evm, a.amount);
  }
  std::optional<std::string> operator()(const ClobPlaceOrder& a) const {
    return message("clob_place_order", a.trader, a.side, a.price, a.quantity, a.margin, a.nonce);
  }
  std::optional<std::string> operator()(const ClobCancelOrder& a) const {
    return message("clob_cancel_order", a.trader, a.order_id, a.nonce);
  }
  template <class Unsigned>
  std::optional<std::string> operator()(const Unsigned&) const {
    return std::nullopt;
  }
};

template <class T>
concept SignedKind = requires(const T& a) {
  a.pubkey;
  a.sig;
};

thread_local CheckedSignatures* checked_here = nullptr;

bool is_signed(const Action& action) {
  return std::visit([](const auto& a) { return SignedKind<std::decay_t<decltype(a)>>; }, action);
}

// The check itself, as verify_signed_action makes it for a signed kind; none for the others.
std::optional<std::expected<void, std::string>> check_signature(const Action& action) {
  return std::visit(
      [&](const auto& a) -> std::optional<std::expected<void, std::string>> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (SignedKind<T>)
          return verify_signed_action(action, signing_account(a), a.pubkey, a.sig);
        else
          return std::nullopt;
      },
      action);
}

}  // namespace

const std::string& signing_account(const Erc20Mint& a) { return a.minter; }
const std::string& signing_account(const Erc20Burn& a) { return a.from; }
const std::string& signing_account(const Erc20Transfer& a) { return a.from; }
const std::string& signing_account(const Erc20Approve& a) { return a.owner; }
const std::string& signing_account(const Erc20TransferFrom& a) { return a.spender; }
const std::string& signing_account(const BridgeToEvm& a) { return a.from; }
const std::string& signing_account(const ClobPlaceOrder& a) { return a.trader; }
const std::string& signing_account(const ClobCancelOrder& a) { return a.trader; }

CheckedSignatures::CheckedSignatures(std::span<const Action* const> actions)
    : outer_(checked_here) {
  std::vector<const Action*> signed_ones;
  for (const Action* a : actions)
    if (is_signed(*a)) signed_ones.push_back(a);
  std::vector<std::optional<std::expected<void, std::string>>> results(signed_ones.size());
  async::helpers().run(signed_ones.size(),
                       [&](size_t i) { results[i] = check_signature(*signed_ones[i]); });
  results_.reserve(signed_ones.size());
  for (size_t i = 0; i < signed_ones.size(); ++i)
    results_.emplace(signed_ones[i], std::move(*results[i]));
  checked_here = this;
}

CheckedSignatures::~CheckedSignatures() { checked_here = outer_; }

const std::expected<void, std::string>* CheckedSignatures::find(const Action& action) const {
  auto it = results_.find(&action);
  return it == results_.end() ? nullptr : &it->second;
}

std::optional<std::string> signing_message(const Action& action) {
  return std::visit(MessageOf{}, action);
}

std::expected<void, std::string> verify_signed_action(const Action& action,
                                                      std::string_view account,
                                                      std::string_view pubkey,
                                                      std::string_view sig) {
  if (checked_here != nullptr)
    if (const auto* known = checked_here->find(action)) return *known;
  // Compared as written: the same key in two letter cases is two accounts.
  if (account != pubkey) {
    return std::unexpected("signing account must equal the provided public key");
  }
  const auto msg = signing_message(action);
  if (!msg) return std::unexpected("verify_signed_action only called for Erc20*/Clob* actions");
  return crypto::verify(pubkey, *msg, sig);
}

bool looks_like_evm_address(std::string_view text) {
  if (text.size() < 2) return false;
  text = hex::strip_0x(text);
  return text.size() == 40 &&
         std::all_of(text.begin(), text.end(), [](char c) { return hex::digit_value(c) >= 0; });
}

}  // namespace state
