// Where the logs of the published chain are, by address and by topic, so that a log query
// looks up the blocks that hold its logs instead of walking every block of its range.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "blockchain/chain_view.h"

namespace api::rpc {

// One log: its block, the position of its transaction among the block's transactions that
// have receipts, and its position in that receipt.
struct LogRef {
  uint64_t block = 0;
  uint32_t tx = 0;
  uint32_t log = 0;
  friend auto operator<=>(const LogRef&, const LogRef&) = default;
};

// Follows the published chain block by block: each query first indexes the blocks added since
// the last one, and forgets the blocks a replaced chain dropped. Beside the keys it keeps how
// many logs each block holds, so a query without a condition learns its answer's size without
// reading a receipt.
class LogIndex {
 public:
  // The logs in blocks `from` to `to` of `view` under one of `keys`, in chain order.
  // Keys are "a" and an address, or "t", the topic's position and the topic (see key_of).
  std::vector<LogRef> find(const blockchain::ChainView& view, const std::vector<std::string>& keys,
                           uint64_t from, uint64_t to);

  // How many logs blocks `from` to `to` of `view` hold.
  uint64_t count(const blockchain::ChainView& view, uint64_t from, uint64_t to);
  // The blocks from `from` to `to` of `view` that hold logs, in chain order.
  std::vector<uint64_t> blocks_with_logs(const blockchain::ChainView& view, uint64_t from,
                                         uint64_t to);

  static std::string address_key(std::string_view address);
  static std::string topic_key(size_t position, std::string_view topic);

 private:
  void follow(const blockchain::ChainView& view);
  void forget_from(uint64_t block);

  std::mutex mutex_;
  std::vector<std::string> hashes_;       // of each indexed block, by index
  std::vector<uint64_t> logs_before_{0};  // logs in the blocks before each index, and in all
  std::unordered_map<std::string, std::vector<LogRef>> refs_;  // each in chain order
};

}  // namespace api::rpc
