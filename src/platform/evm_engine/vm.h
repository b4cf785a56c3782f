// Inside the engine: the journaled world state of one transaction and the machine that runs
// frames over it. Not part of the public interface.
#pragma once

#include <memory>
#include <memory_resource>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/evm_engine/engine.h"

namespace evm_engine::detail {

using namespace mv_uint256;

struct AddressHash {
  size_t operator()(const Address& a) const {
    uint64_t x, y;
    __builtin_memcpy(&x, a.data(), 8);
    __builtin_memcpy(&y, a.data() + 12, 8);
    return static_cast<size_t>(x * 0x9e3779b97f4a7c15ull ^ y);
  }
};
struct WordHash {
  size_t operator()(const uint256& v) const {
    return static_cast<size_t>((v.w[0] * 0x9e3779b97f4a7c15ull) ^ v.w[1] ^ (v.w[2] << 1) ^
                               (v.w[3] << 2));
  }
};

struct HashHash {
  size_t operator()(const Hash& h) const {
    uint64_t x;
    __builtin_memcpy(&x, h.data(), 8);
    return static_cast<size_t>(x);
  }
};

// A run of instructions entered only at its start: what it needs of the stack and the gas of
// its instructions, checked and charged once when it starts.
struct CodeBlock {
  int64_t gas = 0;       // the static costs of its instructions
  int32_t stack_in = 0;  // the stack height it needs at its start
  int32_t growth = 0;    // the most it grows the stack by at any instruction
};

// Code ready to run: the bytes followed by 33 zeros (so a PUSH32 at the end reads zeros and the
// loop needs no bounds check), a bit per position that is a JUMPDEST instruction, the value of
// each PUSH decoded, and its blocks. `aux` says, at a PUSH, which of `pushes` it pushes and, at
// the last instruction of a block or at a JUMPDEST, which of `blocks` starts after it.
struct Code {
  Bytes padded;
  size_t size = 0;
  std::vector<uint64_t> jumpdests;
  std::vector<uint32_t> aux;
  std::vector<uint256> pushes;
  std::vector<CodeBlock> blocks;  // the first starts at position 0
  bool is_jumpdest(uint64_t pc) const {
    return pc < size && ((jumpdests[pc / 64] >> (pc % 64)) & 1) != 0;
  }
  size_t bytes() const {
    return padded.size() + jumpdests.size() * 8 + aux.size() * 4 + pushes.size() * 32 +
           blocks.size() * sizeof(CodeBlock);
  }
};
std::shared_ptr<const Code> analyse(std::span<const uint8_t> code);

struct Slot {
  uint256 original;
  uint256 current;
  bool warm = false;
};

struct Account {
  uint256 balance;
  uint64_t nonce = 0;
  Hash code_hash = kEmptyCodeHash;
  std::optional<Bytes> code;  // loaded on first use
  bool existed = false;       // known to the database
  bool exists = false;        // existed, touched or created so far
  bool touched = false;
  bool created = false;
  bool self_destructed = false;
  bool warm = false;
  bool code_created = false;  // code set by a creation in this transaction
  std::pmr::unordered_map<uint256, Slot, WordHash> storage;

  // The slots come from the same per-transaction arena as the account itself.
  using allocator_type = std::pmr::polymorphic_allocator<std::byte>;
  Account() = default;
  explicit Account(const allocator_type& alloc) : storage(alloc) {}

  bool empty() const { return nonce == 0 && balance.is_zero() && code_hash == kEmptyCodeHash; }
};

enum class JournalKind : uint8_t {
  balance,
  nonce,
  storage,
  storage_warm,
  account_warm,
  touched,
  created,
  code,
  self_destructed,
  transient,
};

struct JournalEntry {
  JournalKind kind;
  Address address;
  uint256 key;
  uint256 old;  // previous value: balance, nonce, slot or transient value
};

struct Snapshot {
  size_t journal = 0;
  size_t logs = 0;
  int64_t refund = 0;
};

// Result of running one frame (a call or a creation's init code). An interrupted frame ends
// every frame above it as well, and the transaction with it.
enum class FrameStatus { success, revert, halt, interrupted };
struct FrameResult {
  FrameStatus status = FrameStatus::success;
  HaltReason halt = HaltReason::out_of_gas;
  SuccessReason reason = SuccessReason::returned;
  int64_t gas_left = 0;
  Bytes output;
  Address created{};
};

struct Message {
  enum class Kind : uint8_t { call, callcode, delegatecall, staticcall, create, create2 };
  Kind kind = Kind::call;
  bool is_static = false;
  int depth = 0;
  int64_t gas = 0;
  Address recipient{};  // whose storage and balance the code works on
  Address sender{};     // CALLER
  Address code_address{};
  uint256 value;                // CALLVALUE (for DELEGATECALL the parent's)
  bool transfers_value = true;  // false for DELEGATECALL
  std::span<const uint8_t> input;
  uint256 salt;  // CREATE2
};

class Vm {
 public:
  Vm(Database& db, const Environment& env);
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // ---- world state ----
  Account& account(const Address& a);  // loads from the database on first use
  const Bytes& code_of(Account& acc);
  std::shared_ptr<const Code> analysed_code(Account& acc);
  uint256 sload(const Address& a, const uint256& key, bool& was_cold);
  Slot& slot(Account& acc, const Address& a, const uint256& key);
  void set_storage(const Address& a, Slot& s, const uint256& key, const uint256& value);
  uint256 tload(const Address& a, const uint256& key);
  void tstore(const Address& a, const uint256& key, const uint256& value);
  void set_balance(const Address& a, Account& acc, const uint256& value);
  void set_nonce(const Address& a, Account& acc, uint64_t nonce);
  void touch(const Address& a, Account& acc);
  bool warm_account(const Address& a);  // marks warm; returns whether it was cold
  bool transfer(const Address& from, const Address& to, const uint256& value);
  void set_code(const Address& a, Account& acc, Bytes code);
  void mark_created(const Address& a, Account& acc);
  void mark_self_destructed(const Address& a, Account& acc);

  Snapshot snapshot() const { return {journal_.size(), logs_.size(), refund_}; }
  void revert_to(const Snapshot& s);

  // ---- execution ----
  FrameResult call(const Message& msg);
  FrameResult create(const Message& msg);
  FrameResult execute(const Message& msg, std::shared_ptr<const Code> code);

  // Where a delegation designator (0xef0100 || address) in `code` points, under Prague.
  std::optional<Address> delegation_target(const Bytes& code) const;
  bool prague() const { return env_.revision == Revision::prague; }
  bool is_precompile(const Address& a) const;
  // Whether the environment's interrupt asked the run to stop, now or before.
  bool interrupted() {
    if (!interrupted_) interrupted_ = env_.interrupt();
    return interrupted_;
  }

  // What the transaction's maps allocate comes from one arena: a per-thread block reused by
  // every transaction, growing from the heap only for a large one, and dropped whole at the end.
  struct Arena {
    Arena();
    explicit Arena(std::byte* block);  // null: the block is in use, start on the heap
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    bool owns_block = false;
    std::pmr::monotonic_buffer_resource resource;
  };

  Arena arena_;
  Database& db_;
  const Environment& env_;
  uint256 gas_price_;  // effective gas price of the transaction
  uint256 blob_base_fee_;
  std::pmr::unordered_map<Address, Account, AddressHash> accounts_{&arena_.resource};
  std::pmr::unordered_map<Address, std::pmr::unordered_map<uint256, uint256, WordHash>, AddressHash>
      transient_{&arena_.resource};
  std::vector<JournalEntry> journal_;
  std::vector<Log> logs_;
  int64_t refund_ = 0;
  bool interrupted_ = false;
};

// Frees the per-depth stacks a deep transaction left on this thread.
void trim_stack_pool();

Address create2_address(const Address& sender, const uint256& salt,
                        std::span<const uint8_t> init_code);
Hash keccak(std::span<const uint8_t> data);
uint256 blob_base_fee(uint64_t excess_blob_gas, Revision rev);

inline constexpr int kMaxDepth = 1024;
inline constexpr size_t kMaxCodeSize = 24576;
inline constexpr size_t kMaxInitCodeSize = 2 * kMaxCodeSize;

}  // namespace evm_engine::detail
