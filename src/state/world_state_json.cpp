// JSON forms of the world-state records: compact for the snapshot, pretty for the state view.
#include <string_view>

#include "platform/cow_map/cow_map_json.h"
#include "platform/json/json.h"
#include "state/world_state.h"

namespace state {

namespace {

using json::Reader;

[[nodiscard]] Status fail(std::string e) { return std::unexpected(std::move(e)); }

using json::read_into;

[[nodiscard]] Status read_u64_value(Reader& r, uint64_t& v) { return read_into(r.read_u64(), v); }
Status read_side(Reader& r, PositionSide& out) { return read_into(action::read_side(r), out); }
[[nodiscard]] Status read_i64_value(Reader& r, int64_t& v) { return read_into(r.read_i64(), v); }
void write_u64_value(json::Writer& w, uint64_t v) { w.u64(v); }
void write_i64_value(json::Writer& w, int64_t v) { w.i64(v); }

constexpr std::string_view kWorldFields[] = {"balances", "pool", "mark_price", "positions",
                                             "vexo",     "evm",  "clob"};
constexpr json::RecordShape kWorldShape{"struct WorldState", "struct WorldState with 7 elements",
                                        kWorldFields};
constexpr std::string_view kTokenFields[] = {"name",     "symbol",     "total_supply",
                                             "balances", "allowances", "reserved"};
constexpr json::RecordShape kTokenShape{"struct Erc20Token", "struct Erc20Token with 6 elements",
                                        kTokenFields};
constexpr std::string_view kPoolFields[] = {"reserve_a", "reserve_b", "total_lp_shares",
                                            "lp_shares"};
constexpr json::RecordShape kPoolShape{"struct AmmPool", "struct AmmPool with 4 elements",
                                       kPoolFields};
constexpr std::string_view kPositionFields[] = {"side", "size", "entry_price", "margin",
                                                "opened_via_clob"};
constexpr json::RecordShape kPositionShape{"struct Position", "struct Position with 5 elements",
                                           kPositionFields};

}  // namespace

void write_json(json::Writer& w, const WorldState& s) {
  w.begin_object();
  w.key("balances");
  cow_map::write_json_map(w, s.balances, write_i64_value);
  w.key("pool");
  write_json(w, s.pool);
  w.key("mark_price");
  w.u64(s.mark_price);
  w.key("positions");
  cow_map::write_json_map(w, s.positions,
                          [](json::Writer& ww, const Position& p) { write_json(ww, p); });
  w.key("vexo");
  write_json(w, s.vexo);
  w.key("evm");
  evm::write_json(w, s.evm);
  w.key("clob");
  write_json(w, s.clob);
  w.end_object();
}

void write_json(json::Writer& w, const Erc20Token& t) {
  w.begin_object();
  w.key("name");
  w.string(t.name);
  w.key("symbol");
  w.string(t.symbol);
  w.key("total_supply");
  w.u64(t.total_supply);
  w.key("balances");
  cow_map::write_json_map(w, t.balances, write_u64_value);
  w.key("allowances");
  cow_map::write_json_map(w, t.allowances, [](json::Writer& ww, const AccountMap<uint64_t>& m) {
    cow_map::write_json_map(ww, m, write_u64_value);
  });
  w.key("reserved");
  cow_map::write_json_map(w, t.reserved, write_u64_value);
  w.end_object();
}

void write_json(json::Writer& w, const AmmPool& p) {
  w.begin_object();
  w.key("reserve_a");
  w.u64(p.reserve_a);
  w.key("reserve_b");
  w.u64(p.reserve_b);
  w.key("total_lp_shares");
  w.u64(p.total_lp_shares);
  w.key("lp_shares");
  cow_map::write_json_map(w, p.lp_shares, write_u64_value);
  w.end_object();
}

void write_json(json::Writer& w, const Position& p) {
  w.begin_object();
  w.key("side");
  w.string(action::side_name(p.side));
  w.key("size");
  w.u64(p.size);
  w.key("entry_price");
  w.u64(p.entry_price);
  w.key("margin");
  w.u64(p.margin);
  w.key("opened_via_clob");
  w.boolean(p.opened_via_clob);
  w.end_object();
}

std::string to_compact_json(const WorldState& s) {
  std::string out;
  json::Writer w(out);
  write_json(w, s);
  return out;
}

std::string to_pretty_json(const WorldState& s) {
  std::string out;
  json::Writer w(out, true);
  write_json(w, s);
  return out;
}

Status read_json(Reader& r, WorldState& out) {
  WorldState s;
  auto present = json::read_record(r, kWorldShape, [&](Reader& rr, size_t i) -> Status {
    switch (i) {
      case 0:
        return cow_map::read_json_map(rr, s.balances, read_i64_value);
      case 1:
        return read_json(rr, s.pool);
      case 2:
        return read_into(rr.read_u64(), s.mark_price);
      case 3:
        return cow_map::read_json_map(rr, s.positions,
                                      [](Reader& r3, Position& p) { return read_json(r3, p); });
      case 4:
        return read_json(rr, s.vexo);
      case 5:
        return evm::read_json(rr, s.evm);
      default:
        return read_json(rr, s.clob);
    }
  });
  if (!present) return fail(std::move(present.error()));
  out = std::move(s);
  return {};
}

Status read_json(Reader& r, Erc20Token& out) {
  Erc20Token t;
  auto present = json::read_record(r, kTokenShape, [&](Reader& rr, size_t i) -> Status {
    switch (i) {
      case 0:
        return read_into(rr.read_string(), t.name);
      case 1:
        return read_into(rr.read_string(), t.symbol);
      case 2:
        return read_into(rr.read_u64(), t.total_supply);
      case 3:
        return cow_map::read_json_map(rr, t.balances, read_u64_value);
      case 4:
        return cow_map::read_json_map(rr, t.allowances, [](Reader& r3, AccountMap<uint64_t>& m) {
          return cow_map::read_json_map(r3, m, read_u64_value);
        });
      default:
        return cow_map::read_json_map(rr, t.reserved, read_u64_value);
    }
  });
  if (!present) return fail(std::move(present.error()));
  out = std::move(t);
  return {};
}

Status read_json(Reader& r, AmmPool& out) {
  AmmPool p;
  auto present = json::read_record(r, kPoolShape, [&](Reader& rr, size_t i) -> Status {
    switch (i) {
      case 0:
        return read_into(rr.read_u64(), p.reserve_a);
      case 1:
        return read_into(rr.read_u64(), p.reserve_b);
      case 2:
        return read_into(rr.read_u64(), p.total_lp_shares);
      default:
        return cow_map::read_json_map(rr, p.lp_shares, read_u64_value);
    }
  });
  if (!present) return fail(std::move(present.error()));
  out = std::move(p);
  return {};
}

Status read_json(Reader& r, Position& out) {
  Position p;
  auto present = json::read_record(r, kPositionShape, [&](Reader& rr, size_t i) -> Status {
    switch (i) {
      case 0:
        return read_side(rr, p.side);
      case 1:
        return read_into(rr.read_u64(), p.size);
      case 2:
        return read_into(rr.read_u64(), p.entry_price);
      case 3:
        return read_into(rr.read_u64(), p.margin);
      default:
        return read_into(rr.read_bool(), p.opened_via_clob);
    }
  });
  if (!present) return fail(std::move(present.error()));
  out = p;
  return {};
}

std::expected<WorldState, std::string> world_state_from_json(std::string_view bytes) {
  WorldState s;
  auto status =
      json::read_document(bytes, json::Source::bytes, [&](Reader& r) { return read_json(r, s); });
  if (!status) return std::unexpected(std::move(status.error()));
  return s;
}

}  // namespace state
