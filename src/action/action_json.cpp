// JSON forms of actions, envelopes and envelope lists. The compact writer builds the bytes
// itself (it runs for every id and block digest); readers go through the shared JSON reader.
#include <array>
#include <charconv>
#include <string>
#include <tuple>
#include <utility>

#include "action/action.h"
#include "action/action_fields.h"

namespace action {

namespace {

// ---- writing ----

void indent(std::string& out, int level) { out.append(2 * static_cast<size_t>(level), ' '); }

// Whether any byte would need an escape. Written as a branch-free reduction so that the
// compiler vectorises it: most texts are long hex and take the plain copy below.
bool needs_escape(std::string_view s) {
  unsigned bad = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c == '"') |
           static_cast<unsigned>(c == '\\');
  }
  return bad != 0;
}

void put_string(std::string& out, std::string_view s) {
  out += '"';
  if (needs_escape(s)) {
    json::escape_append(out, s);
  } else {
    out += s;
  }
  out += '"';
}

// Kind and field names are plain ASCII identifiers: nothing to escape.
void put_name(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += '"';
}

void put_value(std::string& out, const std::string& s) { put_string(out, s); }
void put_value(std::string& out, uint64_t v) {
  char buf[20];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
void put_value(std::string& out, bool b) { out += b ? "true" : "false"; }
void put_value(std::string& out, PositionSide s) { put_name(out, side_name(s)); }

// level < 0 writes the compact form.
void write_action(std::string& out, const Action& action, int level) {
  const bool pretty = level >= 0;
  out += '{';
  if (pretty) {
    out += '\n';
    indent(out, level + 1);
  }
  put_name(out, kind_name(action));
  out += pretty ? ": {" : ":{";
  std::visit(
      [&](const auto& kind) {
        bool first = true;
        json::for_each_field(kind, [&](std::string_view name, const auto& value) {
          if (!first) out += ',';
          first = false;
          if (pretty) {
            out += '\n';
            indent(out, level + 2);
          }
          put_name(out, name);
          out += pretty ? ": " : ":";
          put_value(out, value);
        });
      },
      action);
  if (pretty) {
    out += '\n';
    indent(out, level + 1);
    out += "}\n";
    indent(out, level);
    out += '}';
  } else {
    out += "}}";
  }
}

void write_envelope(std::string& out, const ActionEnvelope& e, int level) {
  if (level < 0) {
    out += "{\"id\":";
    put_string(out, e.id);
    out += ",\"action\":";
    write_action(out, e.action, -1);
    out += '}';
    return;
  }
  out += "{\n";
  indent(out, level + 1);
  out += "\"id\": ";
  put_string(out, e.id);
  out += ",\n";
  indent(out, level + 1);
  out += "\"action\": ";
  write_action(out, e.action, level + 1);
  out += '\n';
  indent(out, level);
  out += '}';
}

void write_list(std::string& out, std::span<const ActionEnvelope> list, int level) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    if (level >= 0) {
      out += '\n';
      indent(out, level + 1);
    }
    write_envelope(out, list[i], level < 0 ? -1 : level + 1);
  }
  if (level >= 0 && !list.empty()) {
    out += '\n';
    indent(out, level);
  }
  out += ']';
}

// ---- reading ----

constexpr std::array<std::string_view, 2> kSideNames = {"Long", "Short"};

// The record shape of each kind, with the texts its errors name. Built in place once: the
// shapes hold views into the name strings beside them, so the table is never copied.
class KindShapes {
 public:
  KindShapes() {
    [this]<size_t... I>(std::index_sequence<I...>) { (init<I>(), ...); }
    (std::make_index_sequence<kKindCount>());
  }
  KindShapes(const KindShapes&) = delete;
  KindShapes& operator=(const KindShapes&) = delete;

  const json::RecordShape& operator[](size_t kind) const { return shapes_[kind]; }

 private:
  template <size_t I>
  void init() {
    const auto& names = json::field_names<std::variant_alternative_t<I, Action>>;
    name_[I] = "struct variant Action::" + std::string(kind_name(I));
    length_name_[I] = name_[I] + " with " + std::to_string(names.size()) +
                      (names.size() == 1 ? " element" : " elements");
    shapes_[I] = json::RecordShape{name_[I], length_name_[I], names, 0};
  }

  std::array<std::string, kKindCount> name_;
  std::array<std::string, kKindCount> length_name_;
  std::array<json::RecordShape, kKindCount> shapes_;
};

const KindShapes& kind_shapes() {
  static const KindShapes shapes;
  return shapes;
}

using Factory = Action (*)();
constexpr auto kFactories = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<Factory, kKindCount>{+[]() { return Action(std::in_place_index<I>); }...};
}
(std::make_index_sequence<kKindCount>());

const json::RecordShape kEnvelopeShape = [] {
  static constexpr std::array<std::string_view, 2> fields = {"id", "action"};
  return json::RecordShape{"struct ActionEnvelope", "struct ActionEnvelope with 2 elements", fields,
                           0};
}();

}  // namespace

void write_compact(std::string& out, const Action& action) { write_action(out, action, -1); }
void write_pretty(std::string& out, const Action& action, int level) {
  write_action(out, action, level);
}
void write_compact(std::string& out, const ActionEnvelope& envelope) {
  write_envelope(out, envelope, -1);
}
void write_pretty(std::string& out, const ActionEnvelope& envelope, int level) {
  write_envelope(out, envelope, level);
}
void write_compact_list(std::string& out, std::span<const ActionEnvelope> envelopes) {
  write_list(out, envelopes, -1);
}
void write_pretty_list(std::string& out, std::span<const ActionEnvelope> envelopes, int level) {
  write_list(out, envelopes, level);
}

void write_actions_entry_compact(std::string& out, std::span<const ActionEnvelope> envelopes) {
  out += ",\"actions\":";
  write_list(out, envelopes, -1);
}

void write_actions_entry_pretty(std::string& out, std::span<const ActionEnvelope> envelopes,
                                int key_level) {
  out += ",\n";
  indent(out, key_level);
  out += "\"actions\": ";
  write_list(out, envelopes, key_level);
}

json::Result<PositionSide> read_side(json::Reader& reader) {
  auto index = reader.read_unit_enum(kSideNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return *index == 0 ? PositionSide::Long : PositionSide::Short;
}

void write_json(json::Writer& w, PositionSide side) { w.string(side_name(side)); }

json::Status read_json(json::Reader& r, PositionSide& out) {
  return json::read_into(read_side(r), out);
}

json::Result<Action> read_action(json::Reader& reader) {
  auto tag = reader.read_tag(kind_names());
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (tag->bare) return std::unexpected(reader.invalid_type("unit variant", "struct variant"));
  Action action = kFactories[tag->index]();
  const json::RecordShape& shape = kind_shapes()[tag->index];
  json::Status status =
      std::visit([&](auto& kind) { return json::read_fields_into(reader, shape, kind); }, action);
  if (!status) return std::unexpected(std::move(status.error()));
  if (auto e = reader.end_tag(); !e) return std::unexpected(std::move(e.error()));
  return action;
}

json::Result<ActionEnvelope> read_envelope(json::Reader& reader) {
  ActionEnvelope envelope;
  auto present = json::read_record(reader, kEnvelopeShape, [&](json::Reader& r, size_t index) {
    if (index == 0) return r.read_string_into(envelope.id);
    auto action = read_action(r);
    if (!action) return json::Status(std::unexpected(std::move(action.error())));
    envelope.action = std::move(*action);
    return json::Status{};
  });
  if (!present) return std::unexpected(std::move(present.error()));
  return envelope;
}

json::Result<std::vector<ActionEnvelope>> read_envelope_list(json::Reader& reader) {
  std::vector<ActionEnvelope> list;
  auto status = json::read_array(reader, "a sequence", [&](json::Reader& r) {
    auto envelope = read_envelope(r);
    if (!envelope) return json::Status(std::unexpected(std::move(envelope.error())));
    list.push_back(std::move(*envelope));
    return json::Status{};
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return list;
}

json::Result<Action> parse_action(std::string_view input, json::Source source) {
  json::Reader reader(input, source);
  auto action = read_action(reader);
  if (!action) return action;
  if (auto e = reader.finish(); !e) return std::unexpected(std::move(e.error()));
  return action;
}

json::Result<std::vector<ActionEnvelope>> parse_envelope_list(std::string_view input,
                                                              json::Source source) {
  json::Reader reader(input, source);
  auto list = read_envelope_list(reader);
  if (!list) return list;
  if (auto e = reader.finish(); !e) return std::unexpected(std::move(e.error()));
  return list;
}

}  // namespace action
