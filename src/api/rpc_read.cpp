// The methods that answer constants, one EVM account, or a plain fact of the chain.
#include "api/rpc_methods.h"
#include "api/rpc_params.h"
#include "evm/decode.h"
#include "evm/execute.h"
#include "platform/hash/hash.h"

namespace api::rpc {

namespace asio = boost::asio;

asio::awaitable<RpcResult> chain_id(State, const JsonRpcRequest&) {
  co_return json::Value(rpc_quantity(evm::CHAIN_ID));
}
asio::awaitable<RpcResult> net_version(State, const JsonRpcRequest&) {
  // The same chain id as `chain_id`, here as decimal digits.
  co_return json::Value(std::to_string(evm::CHAIN_ID));
}
asio::awaitable<RpcResult> client_version(State, const JsonRpcRequest&) {
  co_return json::Value(RPC_CLIENT_VERSION);
}
// Fixed answers whatever the node's state: never syncing, always listening.
asio::awaitable<RpcResult> syncing(State, const JsonRpcRequest&) { co_return json::Value(false); }
asio::awaitable<RpcResult> listening(State, const JsonRpcRequest&) { co_return json::Value(true); }
asio::awaitable<RpcResult> gas_price(State, const JsonRpcRequest&) {
  co_return json::Value(rpc_quantity(evm::GAS_PRICE_WEI));
}
// The node holds no keys, so it signs for no account.
asio::awaitable<RpcResult> accounts(State, const JsonRpcRequest&) {
  co_return json::Value(json::Array{});
}
// Blocks name no EVM beneficiary: fees go to the zero address.
asio::awaitable<RpcResult> coinbase(State, const JsonRpcRequest&) {
  co_return json::Value("0x" + std::string(40, '0'));
}

asio::awaitable<RpcResult> sha3(State, const JsonRpcRequest& req) {
  const json::Value* v = param(req.params, 0);
  if (v == nullptr) co_return std::unexpected(missing("hex data", param_name(0)));
  Read<std::vector<uint8_t>> data = read_data(*v, param_name(0));
  if (!data) co_return std::unexpected(std::move(data.error()));
  // The Keccak of the decoded bytes, not of the hex text.
  co_return json::Value(rpc_bytes(hash::keccak256(*data)));
}

asio::awaitable<RpcResult> block_number(State shared, const JsonRpcRequest&) {
  // Read from the view current at the time of the call.
  co_return json::Value(rpc_quantity(shared->view()->tip_index));
}

namespace {

// Which account fact `account_method` answers; storage is the only kind that takes a second
// parameter.
enum class AccountRead { balance, nonce, code, storage };

// The address of parameter 0, a slot of parameter 1 for storage, and a block parameter after
// them. Only the tip's state is kept: a block of the chain reads it, a block past the tip is
// refused.
asio::awaitable<RpcResult> account_method(State shared, const JsonRpcRequest& req,
                                          AccountRead what) {
  const json::Value* a = param(req.params, 0);
  if (a == nullptr) co_return std::unexpected(missing("address", param_name(0)));
  Read<evm::Address> address = read_address(*a, param_name(0));
  if (!address) co_return std::unexpected(std::move(address.error()));
  std::string slot;
  // The block parameter moves from position 1 to 2 when a slot comes before it, e.g. (address,
  // slot, block) for storage.
  size_t block_at = 1;
  if (what == AccountRead::storage) {
    const json::Value* s = param(req.params, 1);
    if (s == nullptr) co_return std::unexpected(missing("storage slot", param_name(1)));
    Read<std::string> key = read_slot(*s, param_name(1));
    if (!key) co_return std::unexpected(std::move(key.error()));
    slot = std::move(*key);
    block_at = 2;
  }
  // One view is taken and held for both the block check and the state read, so the two agree.
  const std::shared_ptr<const blockchain::ChainView> view = shared->view();
  Read<uint64_t> block =
      read_block(param(req.params, block_at), param_name(block_at), *view, view->tip_index);
  if (!block) co_return std::unexpected(std::move(block.error()));
  // Any block at or below the tip, "earliest" included, reads the tip's state.
  if (*block > view->tip_index)
    co_return std::unexpected(rpc_error("header not found: block " + rpc_quantity(*block)));
  const evm::EvmState& evm = view->state.evm;
  // Null for an address with no account entry; balance and nonce are asked of the state directly,
  // while code and storage fall back to "0x" and "0x0".
  const evm::EvmAccountData* account = evm.accounts.find(evm::EvmState::addr_key(*address));
  switch (what) {
    case AccountRead::balance:
      co_return json::Value(rpc_quantity(evm.balance_of(*address)));
    case AccountRead::nonce:
      co_return json::Value(rpc_quantity(evm.nonce_of(*address)));
    case AccountRead::code:
      co_return json::Value(account ? rpc_bytes(account->code) : std::string("0x"));
    case AccountRead::storage:
      // Storage leaves the switch for the slot lookup below.
      break;
  }
  const std::string* value = account ? account->storage.find(slot) : nullptr;
  // A slot the account does not keep reads as "0x0", put into word form by `rpc_slot_word`.
  co_return json::Value(rpc_slot_word(value ? *value : std::string_view("0x0")));
}

}  // namespace

asio::awaitable<RpcResult> get_balance(State s, const JsonRpcRequest& req) {
  // eth_getBalance: address, then an optional block.
  RpcResult out = co_await account_method(std::move(s), req, AccountRead::balance);
  co_return out;
}
asio::awaitable<RpcResult> get_transaction_count(State s, const JsonRpcRequest& req) {
  // The account's nonce: address, then an optional block.
  RpcResult out = co_await account_method(std::move(s), req, AccountRead::nonce);
  co_return out;
}
asio::awaitable<RpcResult> get_code(State s, const JsonRpcRequest& req) {
  // The account's code: address, then an optional block.
  RpcResult out = co_await account_method(std::move(s), req, AccountRead::code);
  co_return out;
}
asio::awaitable<RpcResult> get_storage_at(State s, const JsonRpcRequest& req) {
  // Address, slot, then an optional block.
  RpcResult out = co_await account_method(std::move(s), req, AccountRead::storage);
  co_return out;
}

}  // namespace api::rpc
