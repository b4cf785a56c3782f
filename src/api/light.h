// Light-client endpoints: block headers from an index, and Merkle proofs of one VEXO or EVM
// balance against the tip block's state root.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "api/parts.h"
#include "api/router.h"
#include "blockchain/blockchain.h"

namespace api {

boost::asio::awaitable<Response> light_headers(Published, Request);
boost::asio::awaitable<Response> light_proof_vexo(Published, Request);
boost::asio::awaitable<Response> light_proof_evm(Published, Request);

// The three routes above.
void add_light_routes(Router& router, const Parts& parts);

// The `from` value of a query string read as form data: digits with one optional leading
// "+", else 0 (also past 2^64-1). An error text when a decoded key or value is not UTF-8.
[[nodiscard]] std::expected<uint64_t, std::string> read_from_query(std::string_view query);

// The indented header list of every block from position `from` to the tip.
std::string headers_json(blockchain::BlockSpan blocks, uint64_t from);
// The compact answers, from a tip and the state after it.
std::string vexo_proof_json(const block::Block& tip, const state::WorldState& state,
                            std::string_view pubkey);
std::string evm_proof_json(const block::Block& tip, const state::WorldState& state,
                           std::string_view account_key);
std::string vexo_proof_json(const blockchain::Blockchain& chain, std::string_view pubkey);
std::string evm_proof_json(const blockchain::Blockchain& chain, std::string_view account_key);
std::string invalid_evm_address_json();

}  // namespace api
