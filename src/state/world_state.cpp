#include "state/world_state.h"

#include <string_view>
#include <vector>

#include "platform/hex/hex.h"

namespace state {

namespace {

std::array<uint8_t, 8> big_endian(uint64_t v) {
  std::array<uint8_t, 8> out;
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return out;
}

std::array<uint8_t, 16> big_endian(evm::u128 v) {
  std::array<uint8_t, 16> out;
  for (int i = 15; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return out;
}

constexpr std::string_view kVexoPrefix = "vexo:";
constexpr std::string_view kEvmPrefix = "evm:";

std::string prefixed(std::string_view prefix, std::string_view key) {
  std::string out;
  out.reserve(prefix.size() + key.size());
  out.append(prefix).append(key);
  return out;
}

}  // namespace

Erc20Token Erc20Token::make_default() {
  Erc20Token t;
  t.name = "Mirovane VEXO";
  t.symbol = "VEXO";
  return t;
}

WorldState WorldState::make_default() {
  WorldState s;
  s.vexo = Erc20Token::make_default();
  return s;
}

merkle::MerkleTree WorldState::build_merkle_tree() const {
  std::vector<merkle::MerkleEntry> entries;
  entries.reserve(vexo.balances.size() + evm.accounts.size());
  for (const auto& [account, balance] : vexo.balances) {
    entries.emplace_back(prefixed(kVexoPrefix, account), big_endian(balance));
  }
  for (const auto& [key, account] : evm.accounts) {
    entries.emplace_back(prefixed(kEvmPrefix, key), big_endian(account.balance));
  }
  return merkle::MerkleTree::build(std::move(entries));
}

StateTreeCache::StateTreeCache(const StateTreeCache& o) : kept_(o.copy()) {}

StateTreeCache& StateTreeCache::operator=(const StateTreeCache& o) {
  if (this != &o) {
    Kept k = o.copy();
    std::lock_guard lock(mutex_);
    kept_ = std::move(k);
  }
  return *this;
}

StateTreeCache::Kept StateTreeCache::copy() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

std::shared_ptr<const merkle::IncrementalTree> StateTreeCache::tree(
    const AccountMap<uint64_t>& vexo_balances, const evm::AccountMap& evm_accounts) const {
  std::lock_guard lock(mutex_);
  if (!kept_.tree) kept_.tree = std::make_shared<const merkle::IncrementalTree>();
  // Only balances are committed: an EVM account whose nonce, code or storage changed keeps its
  // leaf.
  std::vector<merkle::LeafChange> changes;
  if (kept_.vexo_balances.empty() && kept_.evm_accounts.empty())
    changes.reserve(vexo_balances.size() + evm_accounts.size());
  AccountMap<uint64_t>::diff(
      kept_.vexo_balances, vexo_balances,
      [&](const std::string& key, const uint64_t* was, const uint64_t* now) {
        if (now == nullptr) {
          changes.push_back({prefixed(kVexoPrefix, key), std::nullopt});
        } else if (was == nullptr || *was != *now) {
          changes.push_back(
              {prefixed(kVexoPrefix, key), merkle::leaf_hash(kVexoPrefix, key, big_endian(*now))});
        }
      });
  evm::AccountMap::diff(
      kept_.evm_accounts, evm_accounts,
      [&](const std::string& key, const evm::EvmAccountData* was, const evm::EvmAccountData* now) {
        if (now == nullptr) {
          changes.push_back({prefixed(kEvmPrefix, key), std::nullopt});
        } else if (was == nullptr || was->balance != now->balance) {
          changes.push_back({prefixed(kEvmPrefix, key),
                             merkle::leaf_hash(kEvmPrefix, key, big_endian(now->balance))});
        }
      });
  if (!changes.empty()) {
    auto next = std::make_shared<merkle::IncrementalTree>(*kept_.tree);
    next->apply(std::move(changes));
    kept_.tree = std::move(next);
  }
  kept_.vexo_balances = vexo_balances;
  kept_.evm_accounts = evm_accounts;
  return kept_.tree;
}

std::string WorldState::compute_state_root() const {
  return hex::encode(tree_cache.tree(vexo.balances, evm.accounts)->root());
}

std::optional<std::pair<uint64_t, std::vector<merkle::MerkleProofStep>>>
WorldState::prove_vexo_balance(std::string_view account) const {
  const uint64_t* balance = vexo.balances.find(account);
  if (balance == nullptr) return std::nullopt;
  auto proof = tree_cache.tree(vexo.balances, evm.accounts)->prove(prefixed(kVexoPrefix, account));
  if (!proof) return std::nullopt;  // unreachable: a present entry has a leaf
  return std::pair{*balance, std::move(*proof)};
}

std::optional<std::pair<evm::u128, std::vector<merkle::MerkleProofStep>>>
WorldState::prove_evm_balance(std::string_view account_key) const {
  const evm::EvmAccountData* account = evm.accounts.find(account_key);
  if (account == nullptr) return std::nullopt;
  auto proof =
      tree_cache.tree(vexo.balances, evm.accounts)->prove(prefixed(kEvmPrefix, account_key));
  if (!proof) return std::nullopt;  // unreachable: a present entry has a leaf
  return std::pair{account->balance, std::move(*proof)};
}

mv_uint256::uint256 EvmWeiCount::total(const evm::AccountMap& accounts) {
  using mv_uint256::uint256;
  evm::AccountMap::diff(counted_, accounts,
                        [&](const auto&, const evm::EvmAccountData* before,
                            const evm::EvmAccountData* after) {
                          if (before != nullptr) wei_ = wei_ - uint256::from_u128(before->balance);
                          if (after != nullptr) wei_ = wei_ + uint256::from_u128(after->balance);
                        });
  counted_ = accounts;
  return wei_;
}

}  // namespace state
