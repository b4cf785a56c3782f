// The methods of the JSON-RPC endpoint, by the job they do; rpc.cpp holds their table. Each
// returns its result or a typed error, and never makes an envelope.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/rpc.h"

namespace api::rpc {

using State = std::shared_ptr<const RpcParts>;
using Method = boost::asio::awaitable<RpcResult> (*)(State, const JsonRpcRequest&);

// Added to the refusal of what only fee-market transactions need.
inline constexpr std::string_view kLegacyOnly =
    "; only legacy transactions are accepted (with cast and forge, pass --legacy)";

// rpc_read.cpp: constants, accounts, and the chain's plain facts.
boost::asio::awaitable<RpcResult> chain_id(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> net_version(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> client_version(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> syncing(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> listening(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> gas_price(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> accounts(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> coinbase(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> sha3(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> block_number(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> get_balance(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> get_transaction_count(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> get_code(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> get_storage_at(State, const JsonRpcRequest&);

// rpc_call.cpp: dry runs.
boost::asio::awaitable<RpcResult> eth_call(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> estimate_gas(State, const JsonRpcRequest&);

// rpc_send.cpp
boost::asio::awaitable<RpcResult> send_raw_transaction(State, const JsonRpcRequest&);

// rpc_chain.cpp: blocks, transactions and receipts.
boost::asio::awaitable<RpcResult> get_receipt(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> get_transaction(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> block_by_number(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> block_by_hash(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> block_receipts(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> tx_count_by_number(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> tx_count_by_hash(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> tx_by_number_and_index(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> tx_by_hash_and_index(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> uncle_count_by_number(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> uncle_count_by_hash(State, const JsonRpcRequest&);
boost::asio::awaitable<RpcResult> uncle_by_number_and_index(State, const JsonRpcRequest&);

// rpc_logs.cpp
boost::asio::awaitable<RpcResult> get_logs(State, const JsonRpcRequest&);

}  // namespace api::rpc
