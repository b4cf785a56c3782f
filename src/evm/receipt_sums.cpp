/*
 * Derives Ethereum's per-receipt blooms and trie encodings, and a block's roots, bloom and gas,
 * from receipts whose fields are hex texts. Every hex field goes through bytes_of, and block_sums
 * runs over the block in order, keeping the running gas that each receipt's encoding needs.
 */
#include "evm/receipt_sums.h"

#include "platform/hash/hash.h"
#include "platform/hex/hex.h"
#include "platform/rlp/rlp.h"

namespace evm {

namespace {

// Hex text, with or without "0x", becomes bytes; a text that does not decode gives no bytes rather
// than an error.
std::vector<uint8_t> bytes_of(std::string_view hex_text) {
  auto bytes = hex::decode(hex::strip_0x(hex_text));
  return bytes ? std::move(*bytes) : std::vector<uint8_t>{};
}

mpt::Bytes rlp_index(size_t i) { return rlp::encode_uint(static_cast<uint64_t>(i)); }

}  // namespace

void add_to_bloom(Bloom& into, std::span<const EvmLog> logs) {
  auto add = [&into](std::string_view hex_text) {
    const hash::Digest32 h = hash::keccak256(bytes_of(hex_text));
    for (size_t i = 0; i < 6; i += 2) {
      // Each of the hash's first three byte pairs picks one of 2048 bits by its low 11 bits, and
      // bit 0 is the last byte's lowest bit. For the pair 0x12 0x34: 0x1234 & 2047 = 564, so byte
      // 255 - 70 = 185 gets bit 4.
      const unsigned bit = (static_cast<unsigned>(h[i]) << 8 | h[i + 1]) & 2047u;
      into[255 - bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  };
  for (const EvmLog& log : logs) {
    add(log.address);
    for (const std::string& topic : log.topics) add(topic);
  }
}

std::string bloom_text(const Bloom& bloom) { return hex::encode_prefixed(bloom); }

mpt::Bytes receipt_rlp(const EvmReceipt& r, uint64_t cumulative, const Bloom& bloom) {
  std::vector<rlp::Bytes> logs;
  for (const EvmLog& log : r.logs) {
    std::vector<rlp::Bytes> topics;
    for (const std::string& t : log.topics) topics.push_back(rlp::encode_bytes(bytes_of(t)));
    const std::vector<rlp::Bytes> fields = {rlp::encode_bytes(bytes_of(log.address)),
                                            rlp::encode_list(topics),
                                            rlp::encode_bytes(bytes_of(log.data))};
    logs.push_back(rlp::encode_list(fields));
  }
  const std::vector<rlp::Bytes> fields = {rlp::encode_uint(r.success ? 1 : 0),
                                          rlp::encode_uint(cumulative), rlp::encode_bytes(bloom),
                                          rlp::encode_list(logs)};
  return rlp::encode_list(fields);
}

BlockSums block_sums(std::span<const std::string> raws,
                     std::span<const std::pair<std::string, EvmReceipt>> receipts) {
  BlockSums sums;
  std::vector<mpt::Entry> txs, rs;
  for (size_t i = 0; i < raws.size(); ++i) txs.push_back({rlp_index(i), bytes_of(raws[i])});
  for (size_t i = 0; i < receipts.size(); ++i) {
    const EvmReceipt& r = receipts[i].second;
    // The total is raised before encoding, so each receipt carries the gas of itself and all
    // before it: 21000 then 50000 give 21000 and 71000.
    sums.gas_used += r.gas_used;
    Bloom bloom{};
    add_to_bloom(bloom, r.logs);
    add_to_bloom(sums.bloom, r.logs);
    rs.push_back({rlp_index(i), receipt_rlp(r, sums.gas_used, bloom)});
  }
  sums.transactions_root = mpt::root(std::move(txs));
  sums.receipts_root = mpt::root(std::move(rs));
  return sums;
}

}  // namespace evm
