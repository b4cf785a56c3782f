/*
 * Keeps an incremental index of the chain's logs that every query first brings up to date under
 * one mutex. follow compares stored block hashes with the view, drops what a replaced chain no
 * longer shares, then indexes the remaining blocks in order. Since blocks are appended in order,
 * each key's reference list stays sorted by block, which lets find binary-search a range and
 * forget_from trim from the back. logs_before_ holds prefix sums of log counts, from which count
 * and blocks_with_logs answer without reading receipts.
 */
#include "api/rpc_log_index.h"

#include <algorithm>

#include "api/rpc_objects.h"

namespace api::rpc {

std::string LogIndex::address_key(std::string_view address) { return "a" + std::string(address); }

std::string LogIndex::topic_key(size_t position, std::string_view topic) {
  // The position is part of the key, so the same topic at positions 0 and 1 falls under different
  // keys.
  return "t" + std::to_string(position) + std::string(topic);
}

void LogIndex::forget_from(uint64_t block) {
  for (auto& [key, refs] : refs_)
    while (!refs.empty() && refs.back().block >= block) refs.pop_back();
  hashes_.resize(block);
  // The prefix sums keep one entry more than the block count, for the leading zero.
  logs_before_.resize(block + 1);
}

void LogIndex::follow(const blockchain::ChainView& view) {
  // A replaced chain keeps a prefix of the blocks indexed; the rest are indexed again. A view
  // older than the index reads the blocks it shares with it.
  const size_t shared = std::min(hashes_.size(), view.blocks.size());
  size_t kept = shared;
  while (kept > 0 && hashes_[kept - 1] != view.blocks[kept - 1].hash) --kept;
  if (kept < shared) forget_from(kept);
  // Indexing resumes at hashes_.size(), which after a trim is `kept`.
  for (uint64_t b = hashes_.size(); b < view.blocks.size(); ++b) {
    const block::Block& block = view.blocks[b];
    const std::vector<PlacedTx> txs = placed_txs(block, view.state.evm);
    uint64_t held = 0;
    // t counts only the transactions with a receipt, which is the meaning of LogRef::tx.
    for (uint32_t t = 0; t < txs.size(); ++t) {
      const std::vector<evm::EvmLog>& logs = txs[t].receipt.logs;
      held += logs.size();
      for (uint32_t l = 0; l < logs.size(); ++l) {
        const LogRef ref{b, t, l};
        refs_[address_key(logs[l].address)].push_back(ref);
        for (size_t p = 0; p < logs[l].topics.size(); ++p)
          refs_[topic_key(p, logs[l].topics[p])].push_back(ref);
      }
    }
    hashes_.push_back(block.hash);
    // With sums [0, 3] and a block holding 2 logs, 5 is appended.
    logs_before_.push_back(logs_before_.back() + held);
  }
}

uint64_t LogIndex::count(const blockchain::ChainView& view, uint64_t from, uint64_t to) {
  const std::lock_guard lock(mutex_);
  follow(view);
  if (from > to || from >= hashes_.size()) return 0;
  // With sums [0, 3, 3, 5], from 1 and to 9 clamp to block 2 and give 5 - 3 = 2.
  to = std::min<uint64_t>(to, hashes_.size() - 1);
  return logs_before_[to + 1] - logs_before_[from];
}

std::vector<uint64_t> LogIndex::blocks_with_logs(const blockchain::ChainView& view, uint64_t from,
                                                 uint64_t to) {
  const std::lock_guard lock(mutex_);
  follow(view);
  std::vector<uint64_t> out;
  for (uint64_t b = from; b <= to && b < hashes_.size(); ++b)
    if (logs_before_[b + 1] != logs_before_[b]) out.push_back(b);
  return out;
}

std::vector<LogRef> LogIndex::find(const blockchain::ChainView& view,
                                   const std::vector<std::string>& keys, uint64_t from,
                                   uint64_t to) {
  std::vector<LogRef> out;
  {
    const std::lock_guard lock(mutex_);
    follow(view);
    for (const std::string& key : keys) {
      const auto it = refs_.find(key);
      if (it == refs_.end()) continue;
      const std::vector<LogRef>& refs = it->second;
      // Both bounds search by block and rely on each list being in chain order.
      auto first = std::ranges::lower_bound(refs, from, {}, &LogRef::block);
      auto last = std::ranges::upper_bound(refs, to, {}, &LogRef::block);
      out.insert(out.end(), first, last);
    }
  }
  // Several keys concatenate separate sorted runs, and repeated keys repeat references. Sorting
  // restores chain order, and unique drops the repeats. This happens after the lock is released,
  // since `out` is local.
  if (keys.size() > 1) {
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

}  // namespace api::rpc
