// eth_getLogs: the logs of a block range, or of one block by hash, that match a filter.
#include <algorithm>

#include "api/rpc_log_index.h"
#include "api/rpc_methods.h"
#include "api/rpc_objects.h"
#include "api/rpc_params.h"

namespace api::rpc {

namespace asio = boost::asio;

namespace {

inline constexpr size_t kMaxLogs = 10'000;
// Ethereum logs carry at most four topics, so a longer condition could match nothing.
inline constexpr size_t kMaxTopics = 4;

// A list of alternatives; none: any value matches. Texts are lowercase, as logs store them.
using AnyOf = std::optional<std::vector<std::string>>;

struct LogFilter {
  uint64_t from = 0, to = 0;
  AnyOf addresses;
  std::vector<AnyOf> topics;  // by position

  bool matches(const evm::EvmLog& log) const {
    if (addresses && std::ranges::find(*addresses, log.address) == addresses->end()) return false;
    if (topics.size() > log.topics.size()) return false;
    for (size_t i = 0; i < topics.size(); ++i)
      if (topics[i] && std::ranges::find(*topics[i], log.topics[i]) == topics[i]->end())
        return false;
    return true;
  }
};

[[nodiscard]] Read<std::string> address_key(const json::Value& v, std::string_view name) {
  Read<evm::Address> a = read_address(v, name);
  if (!a) return std::unexpected(std::move(a.error()));
  return evm::EvmState::addr_key(*a);
}

// One value or an array of alternatives; an empty array, like null, is no condition.
[[nodiscard]] Read<AnyOf> any_of(const json::Value* v, std::string_view name,
                                 Read<std::string> (*reader)(const json::Value&,
                                                             std::string_view)) {
  if (v == nullptr) return AnyOf();
  std::vector<std::string> out;
  if (const json::Array* many = v->as_array()) {
    for (const json::Value& e : *many) {
      if (e.is_null()) return AnyOf();  // a null among the alternatives matches anything
      Read<std::string> one = reader(e, name);
      if (!one) return std::unexpected(std::move(one.error()));
      out.push_back(std::move(*one));
    }
    if (out.empty()) return AnyOf();
    return AnyOf(std::move(out));
  }
  Read<std::string> one = reader(*v, name);
  if (!one) return std::unexpected(std::move(one.error()));
  out.push_back(std::move(*one));
  return AnyOf(std::move(out));
}

// The range of a filter: one block by hash, or `fromBlock` to `toBlock`, each the latest block
// when absent. A range past the tip ends at the tip.
[[nodiscard]] Read<std::pair<uint64_t, uint64_t>> read_range(const json::Object& o,
                                                             const blockchain::ChainView& view) {
  const json::Value* hash = member(o, "blockHash");
  const json::Value* from = member(o, "fromBlock");
  const json::Value* to = member(o, "toBlock");
  const uint64_t tip = view.tip_index;
  if (hash != nullptr) {
    if (from != nullptr || to != nullptr)
      return std::unexpected(invalid_params(
          "invalid params: blockHash cannot be given together with fromBlock or toBlock"));
    Read<std::string> h = read_hash(*hash, "blockHash");
    if (!h) return std::unexpected(std::move(h.error()));
    const std::optional<uint64_t> n = find_block(view, *h);
    if (!n) return std::unexpected(rpc_error("unknown block: " + *h));
    return std::pair{*n, *n};
  }
  Read<uint64_t> first = read_block(from, "fromBlock", view, tip);
  if (!first) return std::unexpected(std::move(first.error()));
  Read<uint64_t> last = read_block(to, "toBlock", view, tip);
  if (!last) return std::unexpected(std::move(last.error()));
  if (*first > *last)
    return std::unexpected(invalid_params("invalid params: fromBlock " + rpc_quantity(*first) +
                                          " is after toBlock " + rpc_quantity(*last)));
  return std::pair{*first, std::min(*last, tip)};
}

[[nodiscard]] Read<LogFilter> read_log_filter(const json::Array& params,
                                              const blockchain::ChainView& view) {
  const json::Value* p = param(params, 0);
  if (p == nullptr) return std::unexpected(missing("object", param_name(0)));
  Read<const json::Object*> o = read_object(*p, param_name(0));
  if (!o) return std::unexpected(std::move(o.error()));
  LogFilter f;
  Read<std::pair<uint64_t, uint64_t>> range = read_range(**o, view);
  if (!range) return std::unexpected(std::move(range.error()));
  std::tie(f.from, f.to) = *range;
  Read<AnyOf> addresses = any_of(member(**o, "address"), "address", address_key);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  f.addresses = std::move(*addresses);
  if (const json::Value* t = member(**o, "topics")) {
    const json::Array* positions = t->as_array();
    if (positions == nullptr || positions->size() > kMaxTopics)
      return std::unexpected(
          invalid_params("invalid params: topics must be an array of at most 4 positions"));
    for (size_t i = 0; i < positions->size(); ++i) {
      const json::Value& at = (*positions)[i];
      Read<AnyOf> any =
          any_of(at.is_null() ? nullptr : &at, "topics[" + std::to_string(i) + "]", read_hash);
      if (!any) return std::unexpected(std::move(any.error()));
      f.topics.push_back(std::move(*any));
    }
  }
  return f;
}

RpcError too_many_logs() {
  return rpc_error("log query covers more than " + std::to_string(kMaxLogs) +
                   " logs; ask for a narrower block range");
}

}  // namespace

namespace {

// The index keys of the filter's most selective condition: its addresses, else the topics of
// its first position that names some; none when it names neither.
std::vector<std::string> index_keys(const LogFilter& f) {
  std::vector<std::string> keys;
  if (f.addresses) {
    for (const std::string& a : *f.addresses) keys.push_back(LogIndex::address_key(a));
    return keys;
  }
  for (size_t p = 0; p < f.topics.size(); ++p) {
    if (!f.topics[p]) continue;
    for (const std::string& t : *f.topics[p]) keys.push_back(LogIndex::topic_key(p, t));
    return keys;
  }
  return keys;
}

// Matching logs of the blocks that hold logs under one of the filter's keys.
[[nodiscard]] RpcResult logs_by_index(LogIndex& index, const blockchain::ChainView& view,
                                      const LogFilter& f, const std::vector<std::string>& keys) {
  json::Array out;
  std::vector<PlacedTx> txs;
  uint64_t txs_of = UINT64_MAX;
  for (const LogRef& ref : index.find(view, keys, f.from, f.to)) {
    const block::Block& block = view.blocks[ref.block];
    if (txs_of != ref.block) {
      txs = placed_txs(block, view.state.evm);
      txs_of = ref.block;
    }
    if (ref.tx >= txs.size() || ref.log >= txs[ref.tx].receipt.logs.size()) continue;
    const PlacedTx& tx = txs[ref.tx];
    const evm::EvmLog& log = tx.receipt.logs[ref.log];
    if (!f.matches(log)) continue;
    if (out.size() == kMaxLogs) return std::unexpected(too_many_logs());
    out.push_back(log_object(log, block, tx.first_log + ref.log, tx));
  }
  return json::Value(std::move(out));
}

}  // namespace

asio::awaitable<RpcResult> get_logs(State shared, const JsonRpcRequest& req) {
  const std::shared_ptr<const blockchain::ChainView> view = shared->view();
  const Read<LogFilter> filter = read_log_filter(req.params, *view);
  if (!filter) co_return std::unexpected(filter.error());
  // Every query is refused only for the size of its answer. One with an address or a topic
  // looks its logs up; one without either reads only the blocks that hold logs, once the count
  // kept beside the index shows its answer fits.
  std::vector<uint64_t> blocks;
  if (LogIndex* index = shared->log_index.get()) {
    if (const std::vector<std::string> keys = index_keys(*filter); !keys.empty())
      co_return logs_by_index(*index, *view, *filter, keys);
    // Null topic positions still pass over logs with fewer topics, so only a filter without
    // positions answers every log the count holds.
    if (filter->topics.empty() && index->count(*view, filter->from, filter->to) > kMaxLogs)
      co_return std::unexpected(too_many_logs());
    blocks = index->blocks_with_logs(*view, filter->from, filter->to);
  } else {
    for (uint64_t b = filter->from; b <= filter->to; ++b) blocks.push_back(b);
  }
  json::Array out;
  for (const uint64_t b : blocks) {
    const block::Block& block = view->blocks[b];
    for (const PlacedTx& tx : placed_txs(block, view->state.evm)) {
      for (size_t i = 0; i < tx.receipt.logs.size(); ++i) {
        if (!filter->matches(tx.receipt.logs[i])) continue;
        if (out.size() == kMaxLogs) co_return std::unexpected(too_many_logs());
        out.push_back(log_object(tx.receipt.logs[i], block, tx.first_log + i, tx));
      }
    }
  }
  co_return json::Value(std::move(out));
}

}  // namespace api::rpc
