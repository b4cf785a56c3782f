// The world state: native balances, the market pool, perpetual positions, the VEXO token, the
// EVM side and the order book.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "action/action.h"
#include "evm/evm_state.h"
#include "merkle/incremental_tree.h"
#include "merkle/merkle.h"
#include "platform/cow_map/cow_map.h"
#include "platform/uint256/uint256.h"
#include "state/clob.h"

namespace state {

// Account text to amount. Every map of the state is a copy-on-write map, so a copy of the
// whole state costs a handful of handle copies.
template <class V>
using AccountMap = cow_map::CowMap<std::string, V>;

struct AmmPool {
  uint64_t reserve_a = 0;
  uint64_t reserve_b = 0;
  uint64_t total_lp_shares = 0;
  AccountMap<uint64_t> lp_shares;

  friend bool operator==(const AmmPool&, const AmmPool&) = default;
};

struct Position {
  PositionSide side = PositionSide::Long;
  uint64_t size = 0;
  uint64_t entry_price = 0;
  uint64_t margin = 0;
  bool opened_via_clob = false;

  friend bool operator==(const Position&, const Position&) = default;
};

struct Erc20Token {
  std::string name;
  std::string symbol;
  uint64_t total_supply = 0;
  AccountMap<uint64_t> balances;
  AccountMap<AccountMap<uint64_t>> allowances;  // owner -> spender -> amount
  AccountMap<uint64_t> reserved;

  // The token at genesis: "Mirovane VEXO", "VEXO", nothing minted.
  static Erc20Token make_default();
  // The balance less the margin that resting orders lock, floored at 0.
  uint64_t spendable_balance_of(std::string_view account) const;

  friend bool operator==(const Erc20Token&, const Erc20Token&) = default;
};

// The state's Merkle tree kept between roots, with the two committed maps as they were when it
// was last brought up to date: the next root re-hashes only what differs between those maps and
// the maps now, so a block pays for what it changed. Copies of a state share the tree (and its
// unchanged blocks); it is a cache, not part of the state's value, so equality ignores it.
class StateTreeCache {
 public:
  StateTreeCache() = default;
  StateTreeCache(const StateTreeCache& o);
  StateTreeCache& operator=(const StateTreeCache& o);
  friend bool operator==(const StateTreeCache&, const StateTreeCache&) { return true; }

  // The tree over these maps, brought up to date first. Safe from several threads at once.
  std::shared_ptr<const merkle::IncrementalTree> tree(const AccountMap<uint64_t>& vexo_balances,
                                                      const evm::AccountMap& evm_accounts) const;

 private:
  struct Kept {
    std::shared_ptr<const merkle::IncrementalTree> tree;
    AccountMap<uint64_t> vexo_balances;
    evm::AccountMap evm_accounts;
  };
  Kept copy() const;

  mutable std::mutex mutex_;
  mutable Kept kept_;
};

// All wei on the EVM side, kept with the account map it was counted over: the next count adds
// only the accounts written since, so a mint pays for what the EVM side changed, not its size.
// A cache, not part of the state's value, so equality ignores it.
class EvmWeiCount {
 public:
  mv_uint256::uint256 total(const evm::AccountMap& accounts);
  friend bool operator==(const EvmWeiCount&, const EvmWeiCount&) { return true; }

 private:
  evm::AccountMap counted_;
  mv_uint256::uint256 wei_;
};

struct WorldState {
  AccountMap<int64_t> balances;
  AmmPool pool;
  uint64_t mark_price = 0;
  AccountMap<Position> positions;
  Erc20Token vexo;
  evm::EvmState evm;
  ClobState clob;
  StateTreeCache tree_cache;
  EvmWeiCount evm_wei;

  // The empty state of the genesis block.
  static WorldState make_default();
  // An independent copy: maps are shared and copied where either side writes them.
  WorldState clone() const { return *this; }

  // Applies one action of the block at `block_index` with that block's timestamp. A refusal
  // leaves the state exactly as it was: every check comes before every change.
  [[nodiscard]] std::expected<void, std::string> apply(const action::Action& action,
                                                       uint64_t block_index, uint64_t timestamp);

  // The SHA-256 Merkle tree over the VEXO balances and the EVM account balances, built from
  // scratch.
  merkle::MerkleTree build_merkle_tree() const;
  // Its root as 64 lowercase hex digits, from the kept tree: the cost follows the entries
  // changed since the tree was last brought up to date.
  std::string compute_state_root() const;
  // The stored balance and its proof; none when the map has no entry under exactly this text.
  std::optional<std::pair<uint64_t, std::vector<merkle::MerkleProofStep>>> prove_vexo_balance(
      std::string_view account) const;
  std::optional<std::pair<evm::u128, std::vector<merkle::MerkleProofStep>>> prove_evm_balance(
      std::string_view account_key) const;

  friend bool operator==(const WorldState&, const WorldState&) = default;
};

// JSON forms: the compact one is the snapshot's, the pretty one the state view's.
void write_json(json::Writer& w, const WorldState& s);
void write_json(json::Writer& w, const Erc20Token& t);
void write_json(json::Writer& w, const AmmPool& p);
void write_json(json::Writer& w, const Position& p);
std::string to_compact_json(const WorldState& s);
std::string to_pretty_json(const WorldState& s);

// Readers of the value at the reader's position; `out` is left as it was on failure.
[[nodiscard]] Status read_json(json::Reader& r, WorldState& out);
[[nodiscard]] Status read_json(json::Reader& r, Erc20Token& out);
[[nodiscard]] Status read_json(json::Reader& r, AmmPool& out);
[[nodiscard]] Status read_json(json::Reader& r, Position& out);
// A whole document of bytes (strings must be valid UTF-8); only whitespace may follow.
[[nodiscard]] std::expected<WorldState, std::string> world_state_from_json(std::string_view bytes);

}  // namespace state
