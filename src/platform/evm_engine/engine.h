// An EVM execution engine: runs one transaction over a read-only database and reports the
// outcome with every account it touched. It commits nothing; the caller decides what to write.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/uint256/uint256.h"

namespace evm_engine {

using Address = std::array<uint8_t, 20>;
using Hash = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;

// Keccak-256 of empty input: the code hash of an account without code.
inline constexpr Hash kEmptyCodeHash = {
    0xc5, 0xd2, 0x46, 0x01, 0x86, 0xf7, 0x23, 0x3c, 0x92, 0x7e, 0x7d, 0xb2, 0xdc, 0xc7, 0x03, 0xc0,
    0xe5, 0x00, 0xb6, 0x53, 0xca, 0x82, 0x27, 0x3b, 0x7b, 0xfa, 0xd8, 0x04, 0x5d, 0x85, 0xa4, 0x70};

// ---- the database the engine reads ----

struct AccountInfo {
  uint256 balance;
  uint64_t nonce = 0;
  Hash code_hash = kEmptyCodeHash;
  // Absent: the engine asks code_by_hash when code_hash is not that of empty input.
  std::optional<Bytes> code;
};

// The world state as the engine sees it. Every operation answers; nothing fails.
class Database {
 public:
  virtual ~Database() = default;
  // The account at `address`, or nothing when it does not exist.
  virtual std::optional<AccountInfo> basic(const Address& address) = 0;
  // The stored value of a slot; zero when never written.
  virtual uint256 storage(const Address& address, const uint256& slot) = 0;
  virtual Bytes code_by_hash(const Hash& code_hash) = 0;
  // Hash of a past block; asked only for the 256 blocks before the current one.
  virtual Hash block_hash(uint64_t number) = 0;
  // Whether the account holds any non-zero slot. Only a creation over an address with storage
  // but no code and no nonce needs it (such an address counts as taken); the default says no.
  virtual bool has_storage(const Address& address) {
    (void)address;
    return false;
  }
};

// ---- what to run ----

// The rule set. Prague = Cancun + calldata floor pricing (EIP-7623), the BLS12-381 precompiles
// and the delegation designator (EIP-7702) in loaded code.
enum class Revision { cancun, prague };

struct Block {
  uint64_t chain_id = 1;
  uint64_t number = 0;
  uint64_t timestamp = 0;
  Address coinbase{};
  uint256 gas_limit = uint256::max();
  uint256 base_fee;
  Hash prevrandao{};
  // The blob base fee comes from it (EIP-4844); absent means zero excess.
  uint64_t excess_blob_gas = 0;
};

struct AccessListEntry {
  Address address{};
  std::vector<uint256> slots;
};

struct Transaction {
  Address caller{};
  std::optional<Address> to;  // absent: a contract creation with `data` as init code
  uint256 value;
  Bytes data;
  uint64_t gas_limit = 0;
  // The legacy gas price, or EIP-1559's max fee per gas.
  uint256 gas_price;
  // EIP-1559's max priority fee per gas; absent for a legacy price (all above the base fee).
  std::optional<uint256> max_priority_fee;
  // Absent: no nonce check; the sender's nonce in the database is used.
  std::optional<uint64_t> nonce;
  std::vector<AccessListEntry> access_list;
  std::vector<Hash> blob_hashes;
  uint256 max_fee_per_blob_gas;
  bool blob_transaction = false;  // EIP-4844 type: needs at least one blob hash
};

// Checks a dry run may switch off.
struct Checks {
  // Off: a sender short of gas limit x price + value is run as if it held exactly that.
  bool balance = true;
  bool block_gas_limit = true;
  bool sender_without_code = true;  // EIP-3607
  bool nonce = true;                // only made when Transaction::nonce is set
};

struct Environment {
  Revision revision = Revision::prague;
  Block block;
  Transaction tx;
  Checks checks;
  // Asked each time a frame has spent another `kInterruptGas` since it last asked; once it
  // answers true the run stops where it is and `transact` refuses with `kInterrupted`. Empty:
  // never asked, and the run costs nothing more.
  std::function<bool()> interrupt;
};

inline constexpr int64_t kInterruptGas = 10'000;
// The refusal of a run that `Environment::interrupt` stopped.
inline constexpr std::string_view kInterrupted = "interrupted";

// ---- what comes back ----

struct Log {
  Address address{};
  std::vector<Hash> topics;
  Bytes data;
};

enum class SuccessReason { stop, returned, self_destructed };
enum class HaltReason {
  out_of_gas,
  invalid_opcode,  // INVALID (0xfe) or an undefined opcode
  stack_underflow,
  stack_overflow,
  bad_jump_destination,
  state_change_in_static_call,
  return_data_out_of_bounds,
  create_collision,
  code_size_exceeded,
  invalid_code_prefix,  // deployed code starting with 0xef (EIP-3541)
  precompile_failure,
};

struct Success {
  SuccessReason reason = SuccessReason::stop;
  uint64_t gas_used = 0;
  uint64_t gas_refunded = 0;
  std::vector<Log> logs;
  Bytes output;  // returned bytes; for a creation the deployed runtime code
  std::optional<Address> created;
};
struct Revert {
  uint64_t gas_used = 0;
  Bytes data;
};
struct Halt {
  HaltReason reason = HaltReason::out_of_gas;
  uint64_t gas_used = 0;
};
using Outcome = std::variant<Success, Revert, Halt>;

struct StorageSlot {
  uint256 original;  // value at the start of the transaction
  uint256 present;
};

struct TouchedAccount {
  uint256 balance;
  uint64_t nonce = 0;
  Hash code_hash = kEmptyCodeHash;
  // Present when the code was loaded or created. Code created in this transaction is the
  // runtime code followed by 33 zero bytes; code_hash is that of the runtime code alone.
  std::optional<Bytes> code;
  // Every slot read or written, with its value before the transaction and now.
  std::map<uint256, StorageSlot> storage;
  bool touched = false;          // in the sense of EIP-161
  bool created = false;          // created by this transaction
  bool self_destructed = false;  // to be removed under Ethereum's rules
  bool existed = false;          // the database knew the account
};

struct Execution {
  Outcome outcome;
  std::map<Address, TouchedAccount> state;
};

std::string to_string(HaltReason reason);

// The address that a creation by `sender` with account nonce `nonce` gives (CREATE, and a
// transaction without a recipient), whether or not the creation succeeds.
Address create_address(const Address& sender, uint64_t nonce);

// Runs the transaction. A refusal (the transaction is invalid before it starts) is a text in
// plain English; nothing of it is charged.
[[nodiscard]] std::expected<Execution, std::string> transact(Database& db, const Environment& env);

// Padding that follows code created in a transaction in TouchedAccount::code.
inline constexpr size_t kCreatedCodePadding = 33;

}  // namespace evm_engine
