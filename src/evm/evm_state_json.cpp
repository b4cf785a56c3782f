// JSON forms of the EVM state records.
#include <string_view>

#include "evm/evm_state.h"
#include "platform/cow_map/cow_map_json.h"
#include "platform/json/json.h"

namespace evm {

namespace {

using json::Reader;
using json::Status;

[[nodiscard]] Status fail(std::string e) { return std::unexpected(std::move(e)); }

using json::read_into;

[[nodiscard]] Status read_string_list(Reader& r, std::vector<std::string>& out) {
  return json::read_array(r, "a sequence", [&](Reader& rr) -> Status {
    std::string s;
    if (auto e = read_into(rr.read_string(), s); !e) return e;
    out.push_back(std::move(s));
    return {};
  });
}

[[nodiscard]] Status read_text(Reader& r, std::string& out) {
  return read_into(r.read_string(), out);
}

template <class T>
[[nodiscard]] Status read_record_value(Reader& r, T& out) {
  return read_json(r, out);
}

void write_text(json::Writer& w, const std::string& s) { w.string(s); }

template <class T>
void write_record_value(json::Writer& w, const T& v) {
  write_json(w, v);
}

constexpr std::string_view kStateFields[] = {"accounts", "receipts"};
constexpr json::RecordShape kStateShape{"struct EvmState", "struct EvmState with 2 elements",
                                        kStateFields};
constexpr std::string_view kAccountFields[] = {"balance", "nonce", "code", "storage"};
constexpr json::RecordShape kAccountShape{
    "struct EvmAccountData", "struct EvmAccountData with 4 elements", kAccountFields, 0b1100};
constexpr std::string_view kReceiptFields[] = {
    "block_index", "from", "to", "contract_address", "success", "gas_used", "output", "logs"};
constexpr json::RecordShape kReceiptShape{"struct EvmReceipt", "struct EvmReceipt with 8 elements",
                                          kReceiptFields, 0b1100};
constexpr std::string_view kLogFields[] = {"address", "topics", "data"};
constexpr json::RecordShape kLogShape{"struct EvmLog", "struct EvmLog with 3 elements", kLogFields};

}  // namespace

void write_json(json::Writer& w, const EvmState& s) {
  w.begin_object();
  w.key("accounts");
  cow_map::write_json_map(w, s.accounts, write_record_value<EvmAccountData>);
  w.key("receipts");
  w.begin_object();
  s.receipts.for_each([&](std::string_view key, const EvmReceipt& r) {
    w.key(key);
    write_json(w, r);
  });
  w.end_object();
  w.end_object();
}

void write_json(json::Writer& w, const EvmAccountData& a) {
  w.begin_object();
  w.key("balance");
  w.u128(a.balance);
  w.key("nonce");
  w.u64(a.nonce);
  if (!a.code.empty()) {
    w.key("code");
    w.begin_array();
    for (uint8_t b : a.code) w.u64(b);
    w.end_array();
  }
  if (!a.storage.empty()) {
    w.key("storage");
    cow_map::write_json_map(w, a.storage, write_text);
  }
  w.end_object();
}

void write_json(json::Writer& w, const EvmReceipt& r) {
  auto optional_string = [&](const std::optional<std::string>& s) {
    if (s)
      w.string(*s);
    else
      w.null();
  };
  w.begin_object();
  w.key("block_index");
  w.u64(r.block_index);
  w.key("from");
  w.string(r.from);
  w.key("to");
  optional_string(r.to);
  w.key("contract_address");
  optional_string(r.contract_address);
  w.key("success");
  w.boolean(r.success);
  w.key("gas_used");
  w.u64(r.gas_used);
  w.key("output");
  w.string(r.output);
  w.key("logs");
  w.begin_array();
  for (const EvmLog& l : r.logs) write_json(w, l);
  w.end_array();
  w.end_object();
}

void write_json(json::Writer& w, const EvmLog& l) {
  w.begin_object();
  w.key("address");
  w.string(l.address);
  w.key("topics");
  w.begin_array();
  for (const std::string& t : l.topics) w.string(t);
  w.end_array();
  w.key("data");
  w.string(l.data);
  w.end_object();
}

Status read_json(Reader& r, EvmState& out) {
  EvmState s;
  auto present = json::read_record(r, kStateShape, [&](Reader& rr, size_t i) -> Status {
    return i == 0 ? cow_map::read_json_map(rr, s.accounts, read_record_value<EvmAccountData>)
                  : json::read_map(rr, "a map", [&](Reader& rv, std::string_view key) -> Status {
                      std::string k(key);  // the view lasts only until the next read
                      EvmReceipt receipt;
                      if (auto e = read_json(rv, receipt); !e) return e;
                      s.receipts.insert_or_assign(k, receipt);
                      return {};
                    });
  });
  if (!present) return fail(std::move(present.error()));
  out = std::move(s);
  return {};
}

Status read_json(Reader& r, EvmAccountData& out) {
  EvmAccountData a;
  auto present = json::read_record(r, kAccountShape, [&](Reader& rr, size_t i) -> Status {
    switch (i) {
      case 0:
        return read_into(rr.read_u128(), a.balance);
      case 1:
        return read_into(rr.read_u64(), a.nonce);
      case 2:
        a.code.clear();
        return json::read_array(rr, "a sequence", [&](Reader& r3) -> Status {
          auto b = r3.read_u8();
          if (!b) return fail(std::move(b.error()));
          a.code.push_back(*b);
          return {};
        });
      default:
        a.storage.clear();
        return cow_map::read_json_map(rr, a.storage, read_text);
    }
  });
  if (!present) return fail(std::move(present.error()));
  out = std::move(a);
  return {};
}

Status read_json(Reader& r, EvmReceipt& out) {
  EvmReceipt x;
  auto present = json::read_record(r, kReceiptShape, [&](Reader& rr, size_t i) -> Status {
    switch (i) {
      case 0:
        return read_into(rr.read_u64(), x.block_index);
      case 1:
        return read_into(rr.read_string(), x.from);
      case 2:
        return rr.read_optional_string(x.to);
      case 3:
        return rr.read_optional_string(x.contract_address);
      case 4:
        return read_into(rr.read_bool(), x.success);
      case 5:
        return read_into(rr.read_u64(), x.gas_used);
      case 6:
        return read_into(rr.read_string(), x.output);
      default:
        x.logs.clear();
        return json::read_array(rr, "a sequence", [&](Reader& r3) -> Status {
          EvmLog l;
          if (auto e = read_json(r3, l); !e) return e;
          x.logs.push_back(std::move(l));
          return {};
        });
    }
  });
  if (!present) return fail(std::move(present.error()));
  out = std::move(x);
  return {};
}

Status read_json(Reader& r, EvmLog& out) {
  EvmLog l;
  auto present = json::read_record(r, kLogShape, [&](Reader& rr, size_t i) -> Status {
    switch (i) {
      case 0:
        return read_into(rr.read_string(), l.address);
      case 1:
        l.topics.clear();
        return read_string_list(rr, l.topics);
      default:
        return read_into(rr.read_string(), l.data);
    }
  });
  if (!present) return fail(std::move(present.error()));
  out = std::move(l);
  return {};
}

}  // namespace evm
