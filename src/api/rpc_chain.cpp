// The methods that read blocks, transactions and receipts from the published chain.
#include "api/rpc_methods.h"
#include "api/rpc_objects.h"
#include "api/rpc_params.h"

namespace api::rpc {

namespace asio = boost::asio;

namespace {

using View = std::shared_ptr<const blockchain::ChainView>;

// The transaction under a hash, in the block that holds it.
struct Found {
  PlacedTx tx;
  const block::Block* block = nullptr;
};

// Looks up the receipt stored under the hash and uses its block index to pick the block. It then
// rebuilds that block's placed transactions to find the one with the same hash. The result is
// empty when there is no receipt, when the receipt's block lies past the view's blocks, or when no
// placed transaction of that block has the hash.
std::optional<Found> find_transaction(const blockchain::ChainView& view, const std::string& hash) {
  const std::optional<evm::EvmReceipt> r = view.state.evm.receipts.find(hash);
  // The bounds check keeps a receipt that names a block this view does not hold from indexing past
  // view.blocks.
  if (!r || r->block_index >= view.blocks.size()) return std::nullopt;
  const block::Block& b = view.blocks[r->block_index];
  // placed_txs returns a fresh vector, so the matching entry can be moved out of it.
  for (PlacedTx& tx : placed_txs(b, view.state.evm))
    if (tx.hash == hash) return Found{std::move(tx), &b};
  return std::nullopt;
}

enum class TxRead { receipt, transaction };

// Parameter 0 must be a hash: a missing or malformed one is an error, while a well-formed hash of
// no known transaction is answered with JSON null.
[[nodiscard]] RpcResult tx_method(const View& view, const JsonRpcRequest& req, TxRead what) {
  const json::Value* p = param(req.params, 0);
  if (p == nullptr) return std::unexpected(missing("hash", param_name(0)));
  Read<std::string> hash = read_hash(*p, param_name(0));
  if (!hash) return std::unexpected(std::move(hash.error()));
  const std::optional<Found> f = find_transaction(*view, *hash);
  if (!f) return json::Value();
  // The block pointer in Found points into view.blocks, which the shared view keeps alive for this
  // call.
  return what == TxRead::receipt ? receipt_object(f->tx, *f->block)
                                 : transaction_object(f->tx, *f->block);
}

// The block parameter i names by number or tag; nothing for a number past the tip.
[[nodiscard]] Read<const block::Block*> block_at_number(const blockchain::ChainView& view,
                                                        const JsonRpcRequest& req, size_t i) {
  const json::Value* p = param(req.params, i);
  if (p == nullptr) return std::unexpected(missing("block", param_name(i)));
  Read<uint64_t> n = read_block(p, param_name(i), view, view.tip_index);
  if (!n) return std::unexpected(std::move(n.error()));
  // A number past the tip gives a null pointer rather than an error; with tip 9, block 12 yields
  // nullptr, which with_block turns into JSON null.
  return *n <= view.tip_index ? &view.blocks[*n] : nullptr;
}

// The block whose hash parameter i holds; nothing for a hash of no block of the chain.
[[nodiscard]] Read<const block::Block*> block_at_hash(const blockchain::ChainView& view,
                                                      const JsonRpcRequest& req, size_t i) {
  const json::Value* p = param(req.params, i);
  if (p == nullptr) return std::unexpected(missing("hash", param_name(i)));
  Read<std::string> hash = read_hash(*p, param_name(i));
  if (!hash) return std::unexpected(std::move(hash.error()));
  const std::optional<uint64_t> n = find_block(view, *hash);
  // find_block gives the block's index in this view, so a hash of no block here also yields a null
  // pointer.
  return n ? &view.blocks[*n] : nullptr;
}

using BlockFinder = Read<const block::Block*> (*)(const blockchain::ChainView&,
                                                  const JsonRpcRequest&, size_t);

// A block as parameter 0 names it, and what `answer` makes of it; null for no such block.
template <class F>
[[nodiscard]] RpcResult with_block(const View& view, const JsonRpcRequest& req, BlockFinder find,
                                   F answer) {
  // There are three outcomes: a parameter error is passed on, a missing block becomes JSON null,
  // and otherwise `answer` builds the result.
  Read<const block::Block*> b = find(*view, req, 0);
  if (!b) return std::unexpected(std::move(b.error()));
  if (*b == nullptr) return json::Value();
  return answer(**b);
}

[[nodiscard]] RpcResult block_method(const View& view, const JsonRpcRequest& req,
                                     BlockFinder find) {
  // Parameter 1 is optional and defaults to hashes only. It is read before the block, so a
  // malformed flag is refused even for an unknown block.
  bool full = false;
  if (const json::Value* p = param(req.params, 1)) {
    Read<bool> f = read_bool(*p, param_name(1));
    if (!f) return std::unexpected(std::move(f.error()));
    full = *f;
  }
  // The lambda captures `full` by reference; with_block calls it before returning, so the
  // reference is still live.
  return with_block(view, req, find, [&](const block::Block& b) -> RpcResult {
    return block_object(b, view->state.evm, full);
  });
}

[[nodiscard]] RpcResult tx_count(const View& view, const JsonRpcRequest& req, BlockFinder find) {
  return with_block(view, req, find, [](const block::Block& b) -> RpcResult {
    // This counts every EVM transaction action of the block, taken from evm_raw_txs, not only
    // those that placed_txs pairs with a receipt.
    return json::Value(rpc_quantity(evm_raw_txs(b).size()));
  });
}

// The transaction at the index of parameter 1; null past the block's last.
[[nodiscard]] RpcResult tx_by_index(const View& view, const JsonRpcRequest& req, BlockFinder find) {
  const json::Value* p = param(req.params, 1);
  if (p == nullptr) return std::unexpected(missing("quantity", param_name(1)));
  // Parameter 1 is checked before parameter 0's block is looked up, so a bad index is refused even
  // when the block is unknown.
  Read<uint64_t> index = read_u64(*p, param_name(1));
  if (!index) return std::unexpected(std::move(index.error()));
  return with_block(view, req, find, [&](const block::Block& b) -> RpcResult {
    // tx.index is the position among all of the block's EVM transactions. A request for "0x2"
    // therefore asks for the third one, and gives null if that one has no receipt.
    for (const PlacedTx& tx : placed_txs(b, view->state.evm))
      if (tx.index == *index) return transaction_object(tx, b);
    return json::Value();
  });
}

// Blocks here have no uncles: a block of the chain has none to count or to show.
[[nodiscard]] RpcResult uncle_count(const View& view, const JsonRpcRequest& req, BlockFinder find) {
  // An existing block always answers "0x0"; a missing one answers null through with_block.
  return with_block(view, req, find,
                    [](const block::Block&) -> RpcResult { return json::Value("0x0"); });
}

}  // namespace

asio::awaitable<RpcResult> get_receipt(State s, const JsonRpcRequest& req) {
  // Each entry point takes one snapshot of the view and passes it to a synchronous helper, so the
  // answer reads a single consistent chain.
  co_return tx_method(s->view(), req, TxRead::receipt);
}
asio::awaitable<RpcResult> get_transaction(State s, const JsonRpcRequest& req) {
  co_return tx_method(s->view(), req, TxRead::transaction);
}
asio::awaitable<RpcResult> block_by_number(State s, const JsonRpcRequest& req) {
  co_return block_method(s->view(), req, block_at_number);
}
asio::awaitable<RpcResult> block_by_hash(State s, const JsonRpcRequest& req) {
  co_return block_method(s->view(), req, block_at_hash);
}
asio::awaitable<RpcResult> tx_count_by_number(State s, const JsonRpcRequest& req) {
  co_return tx_count(s->view(), req, block_at_number);
}
asio::awaitable<RpcResult> tx_count_by_hash(State s, const JsonRpcRequest& req) {
  co_return tx_count(s->view(), req, block_at_hash);
}
asio::awaitable<RpcResult> tx_by_number_and_index(State s, const JsonRpcRequest& req) {
  co_return tx_by_index(s->view(), req, block_at_number);
}
asio::awaitable<RpcResult> tx_by_hash_and_index(State s, const JsonRpcRequest& req) {
  co_return tx_by_index(s->view(), req, block_at_hash);
}
asio::awaitable<RpcResult> uncle_count_by_number(State s, const JsonRpcRequest& req) {
  co_return uncle_count(s->view(), req, block_at_number);
}
asio::awaitable<RpcResult> uncle_count_by_hash(State s, const JsonRpcRequest& req) {
  co_return uncle_count(s->view(), req, block_at_hash);
}

// Both parameters are validated with the same errors as the other methods, index first. The answer
// is then null for any block, because no block holds uncles.
asio::awaitable<RpcResult> uncle_by_number_and_index(State s, const JsonRpcRequest& req) {
  const View view = s->view();
  const json::Value* p = param(req.params, 1);
  if (p == nullptr) co_return std::unexpected(missing("quantity", param_name(1)));
  if (Read<uint64_t> i = read_u64(*p, param_name(1)); !i) co_return std::unexpected(i.error());
  Read<const block::Block*> b = block_at_number(*view, req, 0);
  if (!b) co_return std::unexpected(std::move(b.error()));
  co_return json::Value();
}

// The receipts of a block named by a number, a tag, or a hash (as text or {"blockHash": ...}).
asio::awaitable<RpcResult> block_receipts(State s, const JsonRpcRequest& req) {
  const View view = s->view();
  const json::Value* p = param(req.params, 0);
  const std::string* text = p ? p->as_string() : nullptr;
  // 66 characters is "0x" followed by 64 hex digits, the length of a hash string. Any other
  // string, a non-string value or a missing parameter goes through block_at_number, which reports
  // the missing case.
  const BlockFinder find = text && text->size() == 66 ? block_at_hash : block_at_number;
  co_return with_block(view, req, find, [&](const block::Block& b) -> RpcResult {
    json::Array out;
    // Only transactions with a receipt in this block appear, in block order.
    for (const PlacedTx& tx : placed_txs(b, view->state.evm)) out.push_back(receipt_object(tx, b));
    return json::Value(std::move(out));
  });
}

}  // namespace api::rpc
