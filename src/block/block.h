// A block: an ordered list of action envelopes committed to the chain under one hash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "action/action.h"
#include "platform/json/json.h"

namespace block {

struct Block {
  uint64_t index = 0;
  uint64_t timestamp = 0;  // Unix seconds; 0 for the genesis block
  std::string prev_hash;   // the preceding block's hash
  std::vector<action::ActionEnvelope> actions;
  std::optional<std::string> state_root;  // lowercase hex, after the block's actions
  std::optional<std::string> proposer;    // "0x" + 40 lowercase hex of the slot's leader
  std::string hash;                       // compute_hash of the block, 64 lowercase hex

  // Lowercase hex SHA-256 of the envelopes' compact JSON array: the value of the block's
  // "actions" key, byte for byte.
  static std::string actions_digest(std::span<const action::ActionEnvelope> actions);
  // The hash of everything but `hash` itself; the actions enter only through their digest.
  static std::string compute_hash(const Block& block);
  // The fixed first block, the same on every node and every call.
  static Block genesis();
  // The stored hash equals the computed one, byte for byte.
  [[nodiscard]] static bool is_valid(const Block& block);

  friend bool operator==(const Block&, const Block&) = default;
};

// Compact forms are what the chain file and peers carry; pretty forms serve the chain view,
// indented by two spaces from `level` (the block's own line).
void write_compact(std::string& out, const Block& block);
void write_pretty(std::string& out, const Block& block, int level = 0);
void write_compact_list(std::string& out, std::span<const Block> blocks);
void write_pretty_list(std::string& out, std::span<const Block> blocks);

// Readers at the reader's position: a block in object or array form, or an array of them.
// Errors are the JSON reader's texts with their position; a failed read keeps nothing.
[[nodiscard]] json::Result<Block> read_block(json::Reader& reader);
[[nodiscard]] json::Result<std::vector<Block>> read_block_list(json::Reader& reader);

// Whole documents: the value and nothing but whitespace after it. The chain file is read with
// Source::bytes, which also refuses texts that are not valid UTF-8.
[[nodiscard]] json::Result<Block> parse_block(std::string_view input, json::Source source);
[[nodiscard]] json::Result<std::vector<Block>> parse_block_list(std::string_view input,
                                                                json::Source source);

}  // namespace block
