// JSON forms of the EVM state records.
#include <string_view>

#include "evm/evm_state.h"
#include "platform/cow_map/cow_map_json.h"
#include "platform/json/fields.h"

// The receipts as an object keyed by transaction hash.
template <>
struct json::Codec<evm::ReceiptStore> {
  static void write(Writer& w, const evm::ReceiptStore& receipts) {
    w.begin_object();
    receipts.for_each([&](std::string_view key, const evm::EvmReceipt& r) {
      w.key(key);
      evm::write_json(w, r);
    });
    w.end_object();
  }
  static Status read(Reader& r, evm::ReceiptStore& out) {
    return read_map(r, "a map", [&](Reader& rv, std::string_view key) -> Status {
      std::string k(key);  // the view lasts only until the next read
      evm::EvmReceipt receipt;
      if (auto e = evm::read_json(rv, receipt); !e) return e;
      out.insert_or_assign(k, receipt);
      return {};
    });
  }
};

// "code" and "storage" are left out when empty, and may be absent; a receipt's "to" and
// "contract_address" may be absent.
template <>
inline constexpr uint8_t json::field_flags<&evm::EvmAccountData::code> =
    json::optional_field | json::omit_empty;
template <>
inline constexpr uint8_t json::field_flags<&evm::EvmAccountData::storage> =
    json::optional_field | json::omit_empty;
template <>
inline constexpr uint8_t json::field_flags<&evm::EvmReceipt::to> = json::optional_field;
template <>
inline constexpr uint8_t json::field_flags<&evm::EvmReceipt::contract_address> =
    json::optional_field;

MV_JSON_FIELDS(evm::EvmState, accounts, receipts);
MV_JSON_FIELDS(evm::EvmAccountData, balance, nonce, code, storage);
MV_JSON_FIELDS(evm::EvmReceipt, block_index, from, to, contract_address, success, gas_used, output,
               logs);
MV_JSON_FIELDS(evm::EvmLog, address, topics, data);

namespace evm {

void write_json(json::Writer& w, const EvmState& s) { json::write_fields(w, s); }
void write_json(json::Writer& w, const EvmAccountData& a) { json::write_fields(w, a); }
void write_json(json::Writer& w, const EvmReceipt& r) { json::write_fields(w, r); }
void write_json(json::Writer& w, const EvmLog& l) { json::write_fields(w, l); }

json::Status read_json(json::Reader& r, EvmState& out) { return json::read_fields(r, out); }
json::Status read_json(json::Reader& r, EvmAccountData& out) { return json::read_fields(r, out); }
json::Status read_json(json::Reader& r, EvmReceipt& out) { return json::read_fields(r, out); }
json::Status read_json(json::Reader& r, EvmLog& out) { return json::read_fields(r, out); }

}  // namespace evm
