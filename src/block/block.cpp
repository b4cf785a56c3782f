/*
 * Gives a block its text forms: the hash preimage, compact and indented JSON, and readers for one
 * block or a list of blocks. compute_hash builds a canonical JSON object whose keys are in byte
 * order and whose actions are reduced to a SHA-256 digest of their compact list; the hex SHA-256
 * of that text is the block's hash, and is_valid recomputes it. The writers emit the fields in
 * kFieldNames order and write null for an absent option. read_block accepts the same fields under
 * kShape, and the parse functions also require the whole input to be consumed.
 */
#include "block/block.h"

#include <array>

#include "platform/hash/hash.h"
#include "platform/hex/hex.h"

namespace block {
namespace {

// Two spaces per level.
void indent(std::string& out, int level) { out.append(2 * static_cast<size_t>(level), ' '); }

void quoted(std::string& out, std::string_view text) {
  out += '"';
  json::escape_append(out, text);
  out += '"';
}

void optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text)
    quoted(out, *text);
  else
    out += "null";
}

// Pretty: `,` newline, indentation, `"key": `; the first key has no comma before it.
void pretty_key(std::string& out, std::string_view key, int level, bool first = false) {
  // The first key of an object follows the opening brace directly, so it gets no comma.
  if (!first) out += ',';
  out += '\n';
  indent(out, level);
  quoted(out, key);
  out += ": ";
}

// The position of each name is the field number that read_block's switch dispatches on, so the
// order must stay in step with it.
constexpr std::array<std::string_view, 7> kFieldNames = {
    "index", "timestamp", "prev_hash", "actions", "state_root", "proposer", "hash"};
// Mask bits 4 and 5 let state_root and proposer be absent; an absent one stays empty in the Block.
constexpr json::RecordShape kShape{"struct Block", "struct Block with 7 elements", kFieldNames,
                                   (uint64_t{1} << 4) | (uint64_t{1} << 5)};

}  // namespace

// The hex SHA-256 of the actions' compact list, so the preimage's size does not grow with the
// number of actions.
std::string Block::actions_digest(std::span<const action::ActionEnvelope> actions) {
  std::string list;
  action::write_compact_list(list, actions);
  return hex::encode(hash::sha256(list));
}

std::string Block::compute_hash(const Block& block) {
  // Members in the byte order of their keys; an absent option leaves no member at all.
  std::string preimage = "{\"actions_hash\":\"";
  preimage += actions_digest(block.actions);
  preimage += "\",\"index\":";
  preimage += std::to_string(block.index);
  preimage += ",\"prev_hash\":";
  quoted(preimage, block.prev_hash);
  // An absent proposer or state_root leaves no member at all, whereas write_compact writes null
  // for it; only the preimage's form affects the hash.
  if (block.proposer) {
    preimage += ",\"proposer\":";
    quoted(preimage, *block.proposer);
  }
  if (block.state_root) {
    preimage += ",\"state_root\":";
    quoted(preimage, *block.state_root);
  }
  preimage += ",\"timestamp\":";
  preimage += std::to_string(block.timestamp);
  preimage += '}';
  return hex::encode(hash::sha256(preimage));
}

Block Block::genesis() {
  Block b;
  // Sixty-four '0' characters; index, timestamp and the options keep their defaults, and the hash
  // is computed from those.
  b.prev_hash = std::string(64, '0');
  b.hash = compute_hash(b);
  return b;
}

// The stored hash is not part of the preimage, so changing any other field makes this false.
bool Block::is_valid(const Block& block) { return compute_hash(block) == block.hash; }

void write_compact(std::string& out, const Block& block) {
  out += "{\"index\":";
  out += std::to_string(block.index);
  out += ",\"timestamp\":";
  out += std::to_string(block.timestamp);
  out += ",\"prev_hash\":";
  quoted(out, block.prev_hash);
  action::write_actions_entry_compact(out, block.actions);
  out += ",\"state_root\":";
  optional_text(out, block.state_root);
  out += ",\"proposer\":";
  optional_text(out, block.proposer);
  out += ",\"hash\":";
  quoted(out, block.hash);
  out += '}';
}

// `level` is the indentation of the closing brace, and keys sit one level deeper: with level 1,
// keys are indented four spaces and the brace two.
void write_pretty(std::string& out, const Block& block, int level) {
  out += '{';
  pretty_key(out, "index", level + 1, true);
  out += std::to_string(block.index);
  pretty_key(out, "timestamp", level + 1);
  out += std::to_string(block.timestamp);
  pretty_key(out, "prev_hash", level + 1);
  quoted(out, block.prev_hash);
  action::write_actions_entry_pretty(out, block.actions, level + 1);
  pretty_key(out, "state_root", level + 1);
  optional_text(out, block.state_root);
  pretty_key(out, "proposer", level + 1);
  optional_text(out, block.proposer);
  pretty_key(out, "hash", level + 1);
  quoted(out, block.hash);
  out += '\n';
  indent(out, level);
  out += '}';
}

void write_compact_list(std::string& out, std::span<const Block> blocks) {
  out += '[';
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += ',';
    write_compact(out, blocks[i]);
  }
  out += ']';
}

void write_pretty_list(std::string& out, std::span<const Block> blocks) {
  out += '[';
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The first block follows only a line break, and later ones follow ",\n", matching the run
    // text that the chain view builds.
    out += i > 0 ? ",\n" : "\n";
    indent(out, 1);
    write_pretty(out, blocks[i], 1);
  }
  // An empty list is written as "[]" with no line break.
  if (!blocks.empty()) out += '\n';
  out += ']';
}

json::Result<Block> read_block(json::Reader& reader) {
  Block b;
  auto present = json::read_record(reader, kShape, [&](json::Reader& r, size_t field) {
    switch (field) {
      case 0:
        return json::read_into(r.read_u64(), b.index);
      case 1:
        return json::read_into(r.read_u64(), b.timestamp);
      case 2:
        return json::read_into(r.read_string(), b.prev_hash);
      case 3:
        return json::read_into(action::read_envelope_list(r), b.actions);
      case 4:
        return r.read_optional_string(b.state_root);
      case 5:
        return r.read_optional_string(b.proposer);
      default:
        // Field 6, the hash, is the only one left for the default case.
        return json::read_into(r.read_string(), b.hash);
    }
  });
  // A missing required field or a malformed value comes back as the JSON reader's error, and the
  // partly filled block is discarded.
  if (!present) return std::unexpected(std::move(present.error()));
  return b;
}

json::Result<std::vector<Block>> read_block_list(json::Reader& reader) {
  std::vector<Block> blocks;
  auto status = json::read_array(reader, "a sequence", [&](json::Reader& r) -> json::Status {
    auto b = read_block(r);
    if (!b) return std::unexpected(std::move(b.error()));
    blocks.push_back(std::move(*b));
    return {};
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return blocks;
}

json::Result<Block> parse_block(std::string_view input, json::Source source) {
  json::Reader reader(input, source);
  auto b = read_block(reader);
  if (!b) return b;
  // finish fails when input remains after the block, so a valid block followed by more text is
  // refused as a whole.
  if (auto e = reader.finish(); !e) return std::unexpected(std::move(e.error()));
  return b;
}

json::Result<std::vector<Block>> parse_block_list(std::string_view input, json::Source source) {
  json::Reader reader(input, source);
  auto blocks = read_block_list(reader);
  if (!blocks) return blocks;
  if (auto e = reader.finish(); !e) return std::unexpected(std::move(e.error()));
  return blocks;
}

}  // namespace block
