/*
 * Builds the JSON-RPC objects for logs, receipts, transactions and blocks from stored blocks.
 * placed_txs is the common step: it walks a block's EVM transaction actions and pairs each one
 * that has a receipt in that block with its hash, position, running gas total and first block-wide
 * log index. Transaction and receipt objects read fields by decoding the raw hex as a nine-item
 * legacy RLP list. block_object combines both views, the raw list for sums and hashes and the
 * placed list for full objects.
 */
#include "api/rpc_objects.h"

#include <array>
#include <span>

#include "api/rpc.h"
#include "api/rpc_params.h"
#include "evm/decode.h"
#include "evm/execute.h"
#include "evm/receipt_sums.h"
#include "platform/hash/hash.h"
#include "platform/hex/hex.h"
#include "platform/rlp/rlp.h"

namespace api::rpc {

namespace {

std::optional<std::vector<uint8_t>> raw_bytes(std::string_view raw) {
  // Any "0x" prefix is removed before the hex is decoded; bad hex gives nothing.
  auto bytes = hex::decode(hex::strip_0x(raw));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// The fields of a legacy transaction as its block holds it. The block's execution checked its
// signature and recorded its sender in the receipt, so it is read here without recovering it.
struct SignedFields {
  uint64_t nonce = 0, gas_limit = 0;
  evm::u128 gas_price = 0, value = 0;
  std::optional<std::string> to;  // an account key; none for a creation
  std::vector<uint8_t> data;
  // v, r and s are kept as ready quantity strings.
  std::array<std::string, 3> v_r_s;
};

// Leading zero digits are dropped: bytes 00 1b give "0x1b", and empty or all-zero input gives
// "0x0".
std::string word_quantity(rlp::View minimal_be) {
  std::string digits = hex::encode(minimal_be);
  const size_t first = digits.find_first_not_of('0');
  return "0x" + (first == std::string::npos ? "0" : digits.substr(first));
}

std::optional<SignedFields> signed_fields(std::string_view raw_text) {
  const auto raw = raw_bytes(raw_text);
  if (!raw) return std::nullopt;
  auto list = rlp::decode(*raw);
  // The decoded value must yield nine items, the shape of a signed legacy transaction.
  auto items = list ? rlp::list_items(*list, 9) : std::unexpected(std::string());
  if (!items) return std::nullopt;
  const auto& it = *items;
  auto nonce = rlp::as_u64(it[0]);
  auto price = rlp::as_u128(it[1]);
  auto gas = rlp::as_u64(it[2]);
  auto to = rlp::as_bytes(it[3]);
  auto value = rlp::as_u128(it[4]);
  auto data = rlp::as_bytes(it[5]);
  if (!nonce || !price || !gas || !to || !value || !data) return std::nullopt;
  // The recipient is empty for a creation or 20 bytes for an address; any other length fails the
  // whole decode.
  if (!to->empty() && to->size() != 20) return std::nullopt;
  // The positional order follows the member order: nonce, gas limit, gas price, value.
  SignedFields f{*nonce, *gas, *price, *value, std::nullopt, {data->begin(), data->end()}, {}};
  if (!to->empty()) f.to = rpc_bytes(*to);
  for (size_t i = 0; i < 3; ++i) {
    auto word = rlp::as_uint_bytes(it[6 + i], 32);
    // A v, r or s that does not read as an integer of at most 32 bytes becomes "0x0" rather than
    // failing the transaction.
    f.v_r_s[i] = word ? word_quantity(*word) : "0x0";
  }
  return f;
}

// Keccak-256 of the RLP of an empty list: the uncle hash of a block without uncles.
constexpr std::string_view kNoUnclesHash =
    "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347";
const std::string kZeroWord = "0x" + std::string(64, '0');

}  // namespace

std::optional<std::string> raw_tx_hash(std::string_view raw) {
  const auto bytes = raw_bytes(raw);
  if (!bytes) return std::nullopt;
  // The transaction hash is Keccak-256 over the raw bytes.
  return rpc_bytes(hash::keccak256(*bytes));
}

std::vector<std::string> evm_raw_txs(const block::Block& b) {
  std::vector<std::string> out;
  // Every EVM transaction action is listed in block order, including those without a receipt.
  for (const action::ActionEnvelope& e : b.actions)
    if (const auto* tx = std::get_if<action::EvmTransaction>(&e.action)) out.push_back(tx->raw_tx);
  return out;
}

std::vector<PlacedTx> placed_txs(const block::Block& b, const evm::EvmState& evm) {
  std::vector<PlacedTx> out;
  uint64_t index = 0, gas = 0, logs = 0;
  for (const action::ActionEnvelope& e : b.actions) {
    const auto* tx = std::get_if<action::EvmTransaction>(&e.action);
    if (tx == nullptr) continue;
    // The position counts every EVM transaction, even skipped ones. If the second of three has no
    // receipt, the third keeps index 2.
    const uint64_t at = index++;
    std::optional<std::string> hash = raw_tx_hash(tx->raw_tx);
    if (!hash) continue;
    std::optional<evm::EvmReceipt> r = evm.receipts.find(*hash);
    // A receipt is used only if it belongs to this block, not one recorded under the same hash in
    // another block.
    if (!r || r->block_index != b.index) continue;
    // The cumulative gas includes the current transaction and only those placed before it.
    gas += r->gas_used;
    // first_log counts the logs of earlier placed transactions, so log indexes run across the
    // whole block.
    const uint64_t first_log = logs;
    logs += r->logs.size();
    out.push_back(PlacedTx{std::move(*hash), tx->raw_tx, at, std::move(*r), gas, first_log});
  }
  return out;
}

json::Value log_object(const evm::EvmLog& log, const block::Block& b, uint64_t log_index,
                       const PlacedTx& tx) {
  json::Array topics(log.topics.begin(), log.topics.end());
  return json::Object{
      {"address", log.address},
      {"blockHash", block_hash(b)},
      {"blockNumber", rpc_quantity(b.index)},
      {"data", log.data},
      {"logIndex", rpc_quantity(log_index)},
      {"removed", false},
      {"topics", std::move(topics)},
      {"transactionHash", tx.hash},
      {"transactionIndex", rpc_quantity(tx.index)},
  };
}

json::Value receipt_object(const PlacedTx& tx, const block::Block& b) {
  const evm::EvmReceipt& r = tx.receipt;
  json::Array logs;
  for (size_t i = 0; i < r.logs.size(); ++i)
    logs.push_back(log_object(r.logs[i], b, tx.first_log + i, tx));
  // The receipt's bloom covers only this transaction's logs.
  evm::Bloom bloom{};
  evm::add_to_bloom(bloom, r.logs);
  // There is no base fee: a legacy transaction pays the gas price it was signed with.
  const std::optional<SignedFields> signed_tx = signed_fields(tx.raw);
  return json::Object{
      {"blockHash", block_hash(b)},
      {"blockNumber", rpc_quantity(b.index)},
      {"contractAddress", text_or_null(r.contract_address)},
      {"cumulativeGasUsed", rpc_quantity(tx.cumulative_gas)},
      {"effectiveGasPrice", rpc_quantity(signed_tx ? signed_tx->gas_price : evm::GAS_PRICE_WEI)},
      {"from", r.from},
      {"gasUsed", rpc_quantity(r.gas_used)},
      {"logs", std::move(logs)},
      {"logsBloom", evm::bloom_text(bloom)},
      {"status", r.success ? "0x1" : "0x0"},
      {"to", text_or_null(r.to)},
      {"transactionHash", tx.hash},
      {"transactionIndex", rpc_quantity(tx.index)},
      {"type", "0x0"},
  };
}

json::Value transaction_object(const PlacedTx& tx, const block::Block& b) {
  const std::optional<SignedFields> f = signed_fields(tx.raw);
  // An undecodable raw transaction gives JSON null; in a full block it becomes a null entry.
  if (!f) return json::Value();
  return json::Object{
      {"blockHash", block_hash(b)},
      {"blockNumber", rpc_quantity(b.index)},
      {"chainId", rpc_quantity(evm::CHAIN_ID)},
      {"from", tx.receipt.from},
      {"gas", rpc_quantity(f->gas_limit)},
      {"gasPrice", rpc_quantity(f->gas_price)},
      {"hash", tx.hash},
      {"input", rpc_bytes(f->data)},
      {"nonce", rpc_quantity(f->nonce)},
      {"r", f->v_r_s[1]},
      {"s", f->v_r_s[2]},
      {"to", f->to ? json::Value(*f->to) : json::Value()},
      {"transactionIndex", rpc_quantity(tx.index)},
      {"type", "0x0"},
      {"v", f->v_r_s[0]},
      {"value", rpc_quantity(f->value)},
  };
}

json::Value block_object(const block::Block& b, const evm::EvmState& evm, bool full) {
  const std::vector<std::string> raws = evm_raw_txs(b);
  const std::vector<PlacedTx> placed = placed_txs(b, evm);
  std::vector<std::pair<std::string, evm::EvmReceipt>> receipts;
  for (const PlacedTx& tx : placed) receipts.emplace_back(tx.hash, tx.receipt);
  // The sums take every raw transaction together with the receipts of the placed ones.
  const evm::BlockSums sums = evm::block_sums(raws, receipts);
  json::Array transactions;
  if (full) {
    for (const PlacedTx& tx : placed) transactions.push_back(transaction_object(tx, b));
  } else {
    // The hash list keeps every raw transaction whose hex decodes. The full list above keeps only
    // placed ones, so the two lists can differ in length.
    for (const std::string& raw : raws)
      if (std::optional<std::string> hash = raw_tx_hash(raw)) transactions.push_back(*hash);
  }
  std::string compact;
  // The block's size is the length of its compact encoding.
  block::write_compact(compact, b);
  // difficulty, extraData, nonce, mixHash and the roots are what the Ethereum libraries' block
  // readers insist on; the state root is the node's own. No baseFeePerGas, so that clients
  // price transactions by the legacy gas price.
  return json::Object{
      {"difficulty", "0x0"},
      {"extraData", "0x"},
      {"gasLimit", rpc_quantity(evm::BLOCK_GAS_LIMIT)},
      {"gasUsed", rpc_quantity(sums.gas_used)},
      {"hash", block_hash(b)},
      {"logsBloom", evm::bloom_text(sums.bloom)},
      {"miner", "0x" + std::string(40, '0')},
      {"mixHash", kZeroWord},
      {"nonce", "0x0000000000000000"},
      {"number", rpc_quantity(b.index)},
      {"parentHash", "0x" + b.prev_hash},
      {"receiptsRoot", rpc_bytes(sums.receipts_root)},
      {"sha3Uncles", std::string(kNoUnclesHash)},
      {"size", rpc_quantity(compact.size())},
      {"stateRoot", b.state_root ? "0x" + *b.state_root : kZeroWord},
      {"timestamp", rpc_quantity(b.timestamp)},
      {"totalDifficulty", "0x0"},
      {"transactions", std::move(transactions)},
      {"transactionsRoot", rpc_bytes(sums.transactions_root)},
      {"uncles", json::Array{}},
  };
}

}  // namespace api::rpc
