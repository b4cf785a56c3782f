// eth_sendRawTransaction: a raw signed transaction becomes an EvmTransaction action, answered
// once its block is made.
#include <array>
#include <memory>

#include "api/rpc_methods.h"
#include "api/rpc_params.h"
#include "api/submit.h"
#include "evm/decode.h"
#include "platform/hex/hex.h"

namespace api::rpc {

namespace asio = boost::asio;

namespace {

// The decoded transaction, or the refusal of a raw text before anything is queued. A malformed
// text is a bad parameter; a well-formed one that is no transaction is the decoder's refusal.
[[nodiscard]] std::expected<evm::DecodedTx, RpcError> check_raw(const json::Value* raw) {
  if (raw == nullptr) return std::unexpected(missing("hex data", param_name(0)));
  const std::string* text = raw->as_string();
  if (text == nullptr || !text->starts_with("0x"))
    return std::unexpected(
        invalid_params(R"(invalid hex data: parameter 0 must be "0x" and hex digits)"));
  auto bytes = hex::decode(hex::strip_0x(*text));
  if (!bytes) return std::unexpected(invalid_params("bad hex: " + bytes.error()));
  auto tx = evm::decode_and_recover(*bytes);
  // A first byte below 0x80 is a typed envelope (EIP-2718), which the decoder cannot read.
  const bool typed = !bytes->empty() && (*bytes)[0] < 0x80;
  if (!tx)
    return std::unexpected(rpc_error(typed ? tx.error() + std::string(kLegacyOnly) : tx.error()));
  return std::move(*tx);
}

// Added to the refusal of a nonce above the account's: its sender sent several transactions at
// once and a later one arrived first. Each is answered only once it is in a block, so several
// are answered together, and a client that pairs answers with sends by their order (forge
// script without --slow) then records other transactions' hashes.
constexpr std::string_view kSendInTurn =
    "; a later transaction arrived before an earlier one: send them one after another, each "
    "once the last is answered (with forge script, pass --slow)";

std::string with_hint(const std::string& error) {
  return error.starts_with("bad nonce: ") && error.ends_with("; nonce too high")
             ? error + std::string(kSendInTurn)
             : error;
}

}  // namespace

asio::awaitable<RpcResult> send_raw_transaction(State shared, const JsonRpcRequest& req) {
  const json::Value* raw = param(req.params, 0);
  std::expected<evm::DecodedTx, RpcError> tx = check_raw(raw);
  if (!tx) co_return std::unexpected(tx.error());
  const std::array<uint8_t, 32> hash = tx->hash;
  // The block uses the transaction as decoded here, so its sender is recovered once.
  action::Action action = action::EvmTransaction{
      *raw->as_string(), std::make_shared<const evm::DecodedTx>(std::move(*tx))};
  const SubmitOutcome outcome = co_await submit_action(shared->actions, std::move(action));
  if (!outcome) co_return std::unexpected(rpc_error(with_hint(outcome.error())));
  co_return json::Value(rpc_bytes(hash));
}

}  // namespace api::rpc
