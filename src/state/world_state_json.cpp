// JSON forms of the world-state records: compact for the snapshot, pretty for the state view.
#include <string_view>

#include "action/action_fields.h"
#include "platform/cow_map/cow_map_json.h"
#include "platform/json/fields.h"
#include "state/world_state.h"

MV_JSON_FIELDS(state::WorldState, balances, pool, mark_price, positions, vexo, evm, clob);
MV_JSON_FIELDS(state::Erc20Token, name, symbol, total_supply, balances, allowances, reserved);
MV_JSON_FIELDS(state::AmmPool, reserve_a, reserve_b, total_lp_shares, lp_shares);
MV_JSON_FIELDS(state::Position, side, size, entry_price, margin, opened_via_clob);

namespace state {

void write_json(json::Writer& w, const WorldState& s) { json::write_fields(w, s); }
void write_json(json::Writer& w, const Erc20Token& t) { json::write_fields(w, t); }
void write_json(json::Writer& w, const AmmPool& p) { json::write_fields(w, p); }
void write_json(json::Writer& w, const Position& p) { json::write_fields(w, p); }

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

Status read_json(json::Reader& r, WorldState& out) { return json::read_fields(r, out); }
Status read_json(json::Reader& r, Erc20Token& out) { return json::read_fields(r, out); }
Status read_json(json::Reader& r, AmmPool& out) { return json::read_fields(r, out); }
Status read_json(json::Reader& r, Position& out) { return json::read_fields(r, out); }

std::expected<WorldState, std::string> world_state_from_json(std::string_view bytes) {
  WorldState s;
  auto status = json::read_document(bytes, json::Source::bytes,
                                    [&](json::Reader& r) { return read_json(r, s); });
  if (!status) return std::unexpected(std::move(status.error()));
  return s;
}

}  // namespace state
