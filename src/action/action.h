// The eighteen action kinds a block carries, and the envelope that gives each submission its id.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json.h"

namespace evm {
struct DecodedTx;
}

namespace action {

enum class PositionSide : uint8_t { Long, Short };

// Kinds in their fixed order; fields in declaration order, which is also their JSON order.
struct Transfer {
  std::string from;
  std::string to;
  uint64_t amount = 0;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};
struct AmmAddLiquidity {
  std::string provider;
  uint64_t amount_a = 0;
  uint64_t amount_b = 0;
  friend bool operator==(const AmmAddLiquidity&, const AmmAddLiquidity&) = default;
};
struct AmmRemoveLiquidity {
  std::string provider;
  uint64_t lp_shares = 0;
  friend bool operator==(const AmmRemoveLiquidity&, const AmmRemoveLiquidity&) = default;
};
struct AmmSwap {
  std::string trader;
  uint64_t amount_in = 0;
  bool a_to_b = false;
  uint64_t min_amount_out = 0;
  friend bool operator==(const AmmSwap&, const AmmSwap&) = default;
};
struct PerpSetMarkPrice {
  uint64_t price = 0;
  friend bool operator==(const PerpSetMarkPrice&, const PerpSetMarkPrice&) = default;
};
struct PerpOpen {
  std::string trader;
  PositionSide side = PositionSide::Long;
  uint64_t size = 0;
  uint64_t margin = 0;
  friend bool operator==(const PerpOpen&, const PerpOpen&) = default;
};
struct PerpClose {
  std::string trader;
  friend bool operator==(const PerpClose&, const PerpClose&) = default;
};
struct PerpLiquidate {
  std::string trader;
  std::string liquidator;
  friend bool operator==(const PerpLiquidate&, const PerpLiquidate&) = default;
};
struct Erc20Mint {
  std::string minter;
  std::string to;
  uint64_t amount = 0;
  std::string pubkey;
  std::string sig;
  friend bool operator==(const Erc20Mint&, const Erc20Mint&) = default;
};
struct Erc20Burn {
  std::string from;
  uint64_t amount = 0;
  std::string pubkey;
  std::string sig;
  friend bool operator==(const Erc20Burn&, const Erc20Burn&) = default;
};
struct Erc20Transfer {
  std::string from;
  std::string to;
  uint64_t amount = 0;
  std::string pubkey;
  std::string sig;
  friend bool operator==(const Erc20Transfer&, const Erc20Transfer&) = default;
};
struct Erc20Approve {
  std::string owner;
  std::string spender;
  uint64_t amount = 0;
  std::string pubkey;
  std::string sig;
  friend bool operator==(const Erc20Approve&, const Erc20Approve&) = default;
};
struct Erc20TransferFrom {
  std::string spender;
  std::string from;
  std::string to;
  uint64_t amount = 0;
  std::string pubkey;
  std::string sig;
  friend bool operator==(const Erc20TransferFrom&, const Erc20TransferFrom&) = default;
};
struct BridgeToEvm {
  std::string from;
  std::string to_evm;
  uint64_t amount = 0;
  std::string pubkey;
  std::string sig;
  friend bool operator==(const BridgeToEvm&, const BridgeToEvm&) = default;
};
struct EvmTransaction {
  std::string raw_tx;
  // raw_tx already decoded with its sender recovered, when this node received it and checked it:
  // its block then recovers no signature again. Never serialized nor compared, so it is absent
  // from every block read from a peer or from disk, and those decode raw_tx.
  std::shared_ptr<const evm::DecodedTx> decoded = nullptr;
  friend bool operator==(const EvmTransaction& a, const EvmTransaction& b) {
    return a.raw_tx == b.raw_tx;
  }
};
struct EvmFaucet {
  std::string to;
  friend bool operator==(const EvmFaucet&, const EvmFaucet&) = default;
};
struct ClobPlaceOrder {
  std::string trader;
  PositionSide side = PositionSide::Long;
  uint64_t price = 0;
  uint64_t quantity = 0;
  uint64_t margin = 0;
  uint64_t nonce = 0;
  std::string pubkey;
  std::string sig;
  friend bool operator==(const ClobPlaceOrder&, const ClobPlaceOrder&) = default;
};
struct ClobCancelOrder {
  std::string trader;
  uint64_t order_id = 0;
  uint64_t nonce = 0;
  std::string pubkey;
  std::string sig;
  friend bool operator==(const ClobCancelOrder&, const ClobCancelOrder&) = default;
};

// The variant index is the kind index.
using Action = std::variant<Transfer, AmmAddLiquidity, AmmRemoveLiquidity, AmmSwap,
                            PerpSetMarkPrice, PerpOpen, PerpClose, PerpLiquidate, Erc20Mint,
                            Erc20Burn, Erc20Transfer, Erc20Approve, Erc20TransferFrom, BridgeToEvm,
                            EvmTransaction, EvmFaucet, ClobPlaceOrder, ClobCancelOrder>;

inline constexpr size_t kKindCount = std::variant_size_v<Action>;

// "Transfer", "AmmAddLiquidity", ... in kind order.
std::span<const std::string_view, kKindCount> kind_names();
std::string_view kind_name(size_t kind_index);
inline std::string_view kind_name(const Action& a) { return kind_name(a.index()); }

// "Long" or "Short", the JSON form.
std::string_view side_name(PositionSide side);

struct ActionEnvelope {
  std::string id;
  Action action;

  // Wraps the action with a fresh id made from its compact JSON and the wall clock's
  // sub-second nanoseconds.
  static ActionEnvelope make(Action action);
  // The same with the clock reading given, for callers that already hold one and for tests.
  static ActionEnvelope make_at(Action action, uint32_t subsec_nanos);

  ActionEnvelope clone() const { return *this; }

  friend bool operator==(const ActionEnvelope&, const ActionEnvelope&) = default;
};

// The number mixed into the id preimage: s XOR (s rotated left by 13 within 32 bits).
constexpr uint32_t mix_subsec_nanos(uint32_t s) { return s ^ (s << 13 | s >> 19); }

// ---- JSON ----
// Compact forms are consensus bytes: envelope ids and block digests hash them. Pretty forms
// indent by two spaces from `level` and serve only the chain view.

void write_compact(std::string& out, const Action& action);
void write_pretty(std::string& out, const Action& action, int level);
void write_compact(std::string& out, const ActionEnvelope& envelope);
void write_pretty(std::string& out, const ActionEnvelope& envelope, int level);
void write_compact_list(std::string& out, std::span<const ActionEnvelope> envelopes);
void write_pretty_list(std::string& out, std::span<const ActionEnvelope> envelopes, int level);

// A block's `actions` entry, written after at least one other key of the block object:
// `,"actions":[...]`, or pretty `,` newline, the indentation of `key_level`, `"actions": ` and
// the list at that level.
void write_actions_entry_compact(std::string& out, std::span<const ActionEnvelope> envelopes);
void write_actions_entry_pretty(std::string& out, std::span<const ActionEnvelope> envelopes,
                                int key_level);

// A side as a text value of a generic JSON tree (the order-book view).
inline json::Value side_value(PositionSide side) { return json::Value(side_name(side)); }

// Readers at the reader's position. Errors are the JSON reader's texts with their position.
[[nodiscard]] json::Result<PositionSide> read_side(json::Reader& reader);
[[nodiscard]] json::Result<Action> read_action(json::Reader& reader);
[[nodiscard]] json::Result<ActionEnvelope> read_envelope(json::Reader& reader);
// The value of a block's `actions` key; any failure keeps no envelope.
[[nodiscard]] json::Result<std::vector<ActionEnvelope>> read_envelope_list(json::Reader& reader);

// Whole documents: the value and nothing but whitespace after it. Source::bytes also refuses
// strings that are not valid UTF-8; Source::text skips that check, so it is only for input
// already known to be valid UTF-8. Texts that are not would be written back as they are and
// then refused when the chain file is read.
[[nodiscard]] json::Result<Action> parse_action(std::string_view input, json::Source source);
[[nodiscard]] json::Result<std::vector<ActionEnvelope>> parse_envelope_list(std::string_view input,
                                                                            json::Source source);

}  // namespace action
