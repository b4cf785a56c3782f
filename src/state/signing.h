// The texts that signed actions sign, and the check the state transition makes on them.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "action/action.h"

namespace state {

// "vexo_transfer:{from}:{to}:{amount}" and the like for the eight signed kinds; nothing for
// the other ten. Texts go in as they are, numbers in decimal, the side as "long"/"short".
std::optional<std::string> signing_message(const action::Action& action);

// The account must be the public key text byte for byte; then the signature must verify over
// the action's signing message.
[[nodiscard]] std::expected<void, std::string> verify_signed_action(const action::Action& action,
                                                                    std::string_view account,
                                                                    std::string_view pubkey,
                                                                    std::string_view sig);

// The account that must sign: the first field of each signed kind.
const std::string& signing_account(const action::Erc20Mint& a);
const std::string& signing_account(const action::Erc20Burn& a);
const std::string& signing_account(const action::Erc20Transfer& a);
const std::string& signing_account(const action::Erc20Approve& a);
const std::string& signing_account(const action::Erc20TransferFrom& a);
const std::string& signing_account(const action::BridgeToEvm& a);
const std::string& signing_account(const action::ClobPlaceOrder& a);
const std::string& signing_account(const action::ClobCancelOrder& a);

// The signature checks of actions about to be applied one after another, made ahead on all
// cores. While one is alive, verify_signed_action on the thread that made it answers each of
// its actions (known by address) with the result it would have computed, so the refusals and
// their texts stay the same. The actions must neither move nor change meanwhile.
class CheckedSignatures {
 public:
  explicit CheckedSignatures(std::span<const action::Action* const> actions);
  ~CheckedSignatures();
  CheckedSignatures(const CheckedSignatures&) = delete;
  CheckedSignatures& operator=(const CheckedSignatures&) = delete;

  // The result for `action`, when it is one of ours.
  const std::expected<void, std::string>* find(const action::Action& action) const;

 private:
  std::unordered_map<const action::Action*, std::expected<void, std::string>> results_;
  CheckedSignatures* outer_;
};

// True for 40 ASCII hex digits, optionally after one lower-case "0x".
bool looks_like_evm_address(std::string_view text);

}  // namespace state
