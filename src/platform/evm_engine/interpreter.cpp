// The instruction loop: threaded dispatch over analysed code. A block's stack needs and static
// gas are checked once at its start; when either falls short the block runs checked instruction
// by instruction instead, so that it halts where and why it would one at a time.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/evm_engine/instructions.h"

namespace evm_engine::detail {

Address to_address(const uint256& v) {
  Address a;
  const auto be = to_be(v);
  std::copy(be.begin() + 12, be.end(), a.begin());
  return a;
}

uint256 from_address(const Address& a) {
  uint32_t top;
  uint64_t mid, low;
  std::memcpy(&top, a.data(), 4);
  std::memcpy(&mid, a.data() + 4, 8);
  std::memcpy(&low, a.data() + 12, 8);
  return {__builtin_bswap64(low), __builtin_bswap64(mid), __builtin_bswap32(top), 0};
}

namespace {

// A fixed stack and a memory buffer per call depth, reused by every frame at that depth, so
// that a transaction's frames find their buffers allocated by the ones before. Both live behind
// pointers: a deeper frame growing the pool must not move a running frame's buffers.
struct StackPool {
  std::vector<std::unique_ptr<uint256[]>> stacks;
  std::vector<std::unique_ptr<Bytes>> memories;
  uint256* at(int depth) {
    if (static_cast<size_t>(depth) >= stacks.size()) stacks.resize(depth + 1);
    if (!stacks[depth]) stacks[depth].reset(new uint256[kStackLimit]);
    return stacks[depth].get();
  }
  Bytes& memory_at(int depth) {
    if (static_cast<size_t>(depth) >= memories.size()) memories.resize(depth + 1);
    if (!memories[depth]) memories[depth] = std::make_unique<Bytes>();
    memories[depth]->clear();
    return *memories[depth];
  }
};
thread_local StackPool stack_pool;

uint256 blob_hash(const Environment& env, const uint256& index) {
  const auto& hashes = env.tx.blob_hashes;
  return index.fits_u64() && index.w[0] < hashes.size() ? load_be32(hashes[index.w[0]].data())
                                                        : uint256{};
}

// Stack words are moved a limb at a time. Arithmetic writes them so, and a wider read of what
// was just written that way would wait for the stores to drain rather than be forwarded.
[[gnu::always_inline]] inline void put(uint256& to, const uint256& from) {
  const uint64_t a = from.w[0], b = from.w[1], c = from.w[2], d = from.w[3];
  to.w[0] = a;
  to.w[1] = b;
  to.w[2] = c;
  to.w[3] = d;
}

[[gnu::always_inline]] inline void swap_words(uint256& x, uint256& y) {
  const uint256 t = x;
  put(x, y);
  put(y, t);
}

// Whether [offset, offset + size) lies in memory as it is, so that nothing is charged for it.
inline bool in_memory(const uint256& offset, uint64_t size, const Bytes& memory) {
  return offset.fits_u64() && memory.size() >= size && offset.w[0] <= memory.size() - size;
}

FrameResult stopped(int64_t gas_left) {
  FrameResult r;
  r.reason = SuccessReason::stop;
  r.gas_left = gas_left;
  return r;
}

FrameResult interrupted_frame() {
  FrameResult r;
  r.status = FrameStatus::interrupted;
  return r;
}

// The loop's two dispatch tables: `fast` runs an instruction whose block was checked at its
// start, `checked` first checks the instruction itself. Filled once from the loop's own labels.
struct DispatchTables {
  const void* fast[256];
  const void* checked[256];
  std::atomic<bool> ready{false};
  std::mutex filling;
};
DispatchTables dispatch_tables;

}  // namespace

void trim_stack_pool() {
  // Shallow stacks serve every transaction; deep ones are rare and 32 KiB each.
  constexpr size_t kKept = 16;
  if (stack_pool.stacks.size() > kKept) stack_pool.stacks.resize(kKept);
  if (stack_pool.memories.size() > kKept) stack_pool.memories.resize(kKept);
  // A memory buffer is kept only up to a size ordinary contracts reach.
  constexpr size_t kKeptMemory = 64 << 10;
  for (auto& m : stack_pool.memories)
    if (m && m->capacity() > kKeptMemory) m.reset();
}

// The loop's vocabulary. Each names the registers of `Vm::execute`: `pc`, `sp`, `gas`, `table`.
#define MV_DISPATCH() goto* table[c[pc]]
#define MV_NEXT(n) \
  do {             \
    pc += (n);     \
    MV_DISPATCH(); \
  } while (0)
#define MV_HALT(reason)         \
  do {                          \
    f.halt(HaltReason::reason); \
    return std::move(f.result); \
  } while (0)
#define MV_BINARY(expr) \
  do {                  \
    put(sp[-2], expr);  \
    --sp;               \
    MV_NEXT(1);         \
  } while (0)
#define MV_UNARY(expr) \
  do {                 \
    put(sp[-1], expr); \
    MV_NEXT(1);        \
  } while (0)
#define MV_PUSH(value) \
  do {                 \
    put(*sp++, value); \
    MV_NEXT(1);        \
  } while (0)
// Starts block `index`: charged and run fast when its needs are met, checked otherwise.
#define MV_ENTER(index)                                                              \
  do {                                                                               \
    const CodeBlock& b = blocks[index];                                              \
    const ptrdiff_t h = sp - base;                                                   \
    if (gas >= b.gas && h >= b.stack_in && h + b.growth <= kStackLimit) [[likely]] { \
      gas -= b.gas;                                                                  \
      table = tables.fast;                                                           \
    } else {                                                                         \
      table = tables.checked;                                                        \
    }                                                                                \
    if (gas < next_poll) [[unlikely]] {                                              \
      if (interrupted()) return interrupted_frame();                                 \
      next_poll = gas - kInterruptGas;                                               \
    }                                                                                \
  } while (0)
// After the last instruction of a block: on to the block that follows it.
#define MV_FOLLOW()                  \
  do {                               \
    const uint32_t next = aux[pc++]; \
    MV_ENTER(next);                  \
    MV_DISPATCH();                   \
  } while (0)
// An instruction run out of line, with the registers handed over and taken back.
#define MV_OUT(call)                     \
  do {                                   \
    f.sp = sp;                           \
    f.gas = gas;                         \
    const bool go = (call);              \
    sp = f.sp;                           \
    gas = f.gas;                         \
    if (!go) return std::move(f.result); \
  } while (0)

FrameResult Vm::execute(const Message& msg, std::shared_ptr<const Code> code_ptr) {
  DispatchTables& tables = dispatch_tables;
  if (!tables.ready.load(std::memory_order_acquire)) {
    std::lock_guard lock(tables.filling);
    if (!tables.ready.load(std::memory_order_relaxed)) {
      std::fill(std::begin(tables.fast), std::end(tables.fast), &&L_INVALID);
      std::fill(std::begin(tables.checked), std::end(tables.checked), &&L_INVALID);
#define MV_FILL(name, code, in, out, gas, flow) \
  tables.fast[code] = &&L_##name;               \
  tables.checked[code] = Flow::flow == Flow::mark ? &&L_##name : &&L_CHECKED;
      MV_EVM_INSTRUCTIONS(MV_FILL)
#undef MV_FILL
      tables.ready.store(true, std::memory_order_release);
    }
  }
  const Code& code = *code_ptr;
  const uint8_t* const c = code.padded.data();
  const uint32_t* const aux = code.aux.data();
  const uint256* const pushes = code.pushes.data();
  const CodeBlock* const blocks = code.blocks.data();
  const Address& self = msg.recipient;
  uint256* const base = stack_pool.at(msg.depth);
  Frame f{*this, msg, code, stack_pool.memory_at(msg.depth), nullptr, 0, {}, {}};
  uint256* sp = base;  // next free cell; the top is sp[-1]
  int64_t gas = msg.gas;
  uint64_t pc = 0;
  const void* const* table = tables.fast;
  // Without an interrupt to ask, the frame's gas never falls below this.
  int64_t next_poll = env_.interrupt ? gas - kInterruptGas : INT64_MIN;

  MV_ENTER(0);
  MV_DISPATCH();

  // clang-format off

L_CHECKED: {
  const OpInfo& info = kOps[c[pc]];
  const ptrdiff_t height = sp - base;
  if (height < info.inputs) MV_HALT(stack_underflow);
  if (height - info.inputs + info.outputs > kStackLimit) MV_HALT(stack_overflow);
  if ((gas -= info.gas) < 0) MV_HALT(out_of_gas);
  goto* tables.fast[c[pc]];
}
L_INVALID: MV_HALT(invalid_opcode);
L_STOP: return stopped(gas);
L_ADD: MV_BINARY(sp[-1] + sp[-2]);
L_MUL: MV_BINARY(sp[-1] * sp[-2]);
L_SUB: MV_BINARY(sp[-1] - sp[-2]);
L_DIV: MV_BINARY(sp[-1] / sp[-2]);
L_SDIV: MV_BINARY(sdiv(sp[-1], sp[-2]));
L_MOD: MV_BINARY(sp[-1] % sp[-2]);
L_SMOD: MV_BINARY(smod(sp[-1], sp[-2]));
L_ADDMOD: sp[-3] = addmod(sp[-1], sp[-2], sp[-3]); sp -= 2; MV_NEXT(1);
L_MULMOD: sp[-3] = mulmod(sp[-1], sp[-2], sp[-3]); sp -= 2; MV_NEXT(1);
L_EXP: MV_OUT(op_exp(f)); MV_FOLLOW();
L_SIGNEXTEND: MV_BINARY(signextend(sp[-1], sp[-2]));
L_LT: MV_BINARY(uint256{sp[-1] < sp[-2]});
L_GT: MV_BINARY(uint256{sp[-1] > sp[-2]});
L_SLT: MV_BINARY(uint256{slt(sp[-1], sp[-2])});
L_SGT: MV_BINARY(uint256{sgt(sp[-1], sp[-2])});
L_EQ: MV_BINARY(uint256{sp[-1] == sp[-2]});
L_ISZERO: MV_UNARY(uint256{sp[-1].is_zero()});
L_AND: MV_BINARY(sp[-1] & sp[-2]);
L_OR: MV_BINARY(sp[-1] | sp[-2]);
L_XOR: MV_BINARY(sp[-1] ^ sp[-2]);
L_NOT: MV_UNARY(~sp[-1]);
L_BYTE: MV_BINARY(byte_at(sp[-1], sp[-2]));
L_SHL: MV_BINARY(shl(sp[-2], shift_amount(sp[-1])));
L_SHR: MV_BINARY(shr(sp[-2], shift_amount(sp[-1])));
L_SAR: MV_BINARY(sar(sp[-2], shift_amount(sp[-1])));
L_KECCAK256: MV_OUT(op_keccak256(f)); MV_FOLLOW();
L_ADDRESS: MV_PUSH(from_address(self));
L_BALANCE: MV_OUT(op_balance(f)); MV_FOLLOW();
L_ORIGIN: MV_PUSH(from_address(env_.tx.caller));
L_CALLER: MV_PUSH(from_address(msg.sender));
L_CALLVALUE: MV_PUSH(msg.value);
L_CALLDATALOAD: MV_UNARY(calldata_word(msg, sp[-1]));
L_CALLDATASIZE: MV_PUSH(uint256{msg.input.size()});
L_CALLDATACOPY: MV_OUT(op_copy(f, OP_CALLDATACOPY)); MV_FOLLOW();
L_CODESIZE: MV_PUSH(uint256{code.size});
L_CODECOPY: MV_OUT(op_copy(f, OP_CODECOPY)); MV_FOLLOW();
L_GASPRICE: MV_PUSH(gas_price_);
L_EXTCODESIZE: MV_OUT(op_extcodesize(f)); MV_FOLLOW();
L_EXTCODECOPY: MV_OUT(op_extcodecopy(f)); MV_FOLLOW();
L_RETURNDATASIZE: MV_PUSH(uint256{f.return_data.size()});
L_RETURNDATACOPY: MV_OUT(op_copy(f, OP_RETURNDATACOPY)); MV_FOLLOW();
L_EXTCODEHASH: MV_OUT(op_extcodehash(f)); MV_FOLLOW();
L_BLOCKHASH: MV_UNARY(block_hash(*this, sp[-1]));
L_COINBASE: MV_PUSH(from_address(env_.block.coinbase));
L_TIMESTAMP: MV_PUSH(uint256{env_.block.timestamp});
L_NUMBER: MV_PUSH(uint256{env_.block.number});
L_PREVRANDAO: MV_PUSH(load_be32(env_.block.prevrandao.data()));
L_GASLIMIT: MV_PUSH(env_.block.gas_limit);
L_CHAINID: MV_PUSH(uint256{env_.block.chain_id});
L_SELFBALANCE: MV_PUSH(account(self).balance);
L_BASEFEE: MV_PUSH(env_.block.base_fee);
L_BLOBHASH: MV_UNARY(blob_hash(env_, sp[-1]));
L_BLOBBASEFEE: MV_PUSH(blob_base_fee_);
L_POP: --sp; MV_NEXT(1);
L_MLOAD: if (in_memory(sp[-1], 32, f.memory)) put(sp[-1], load_be32(f.memory.data() + sp[-1].w[0])); else MV_OUT(op_mload(f)); MV_FOLLOW();
L_MSTORE: if (in_memory(sp[-1], 32, f.memory)) { store_be32(sp[-2], f.memory.data() + sp[-1].w[0]); sp -= 2; } else MV_OUT(op_mstore(f)); MV_FOLLOW();
L_MSTORE8: MV_OUT(op_mstore8(f)); MV_FOLLOW();
L_SLOAD: MV_OUT(op_sload(f)); MV_FOLLOW();
L_SSTORE: MV_OUT(op_sstore(f)); MV_FOLLOW();
L_JUMP: if (--sp; !sp->fits_u64() || !code.is_jumpdest(sp->w[0])) MV_HALT(bad_jump_destination); pc = sp->w[0]; MV_DISPATCH();
L_JUMPI: if (sp -= 2; !sp[0].is_zero()) { if (!sp[1].fits_u64() || !code.is_jumpdest(sp[1].w[0])) MV_HALT(bad_jump_destination); pc = sp[1].w[0]; MV_DISPATCH(); } MV_FOLLOW();
L_PC: MV_PUSH(uint256{pc});
L_MSIZE: MV_PUSH(uint256{f.memory.size()});
L_GAS: *sp++ = uint256{static_cast<uint64_t>(gas)}; MV_FOLLOW();
L_JUMPDEST: if ((gas -= kGasJumpdest) < 0) MV_HALT(out_of_gas); MV_FOLLOW();
L_TLOAD: MV_UNARY(tload(self, sp[-1]));
L_TSTORE: MV_OUT(op_tstore(f)); MV_FOLLOW();
L_MCOPY: MV_OUT(op_mcopy(f)); MV_FOLLOW();
L_PUSH0: MV_PUSH(uint256{});
#define MV_PUSH_N(name, code, in, out, gas, flow) L_##name: put(*sp++, pushes[aux[pc]]); MV_NEXT(code - 0x5e);
  MV_EVM_PUSHES(MV_PUSH_N)
#define MV_DUP_N(name, code, in, out, gas, flow) L_##name: put(*sp, sp[-(code - 0x7f)]); ++sp; MV_NEXT(1);
  MV_EVM_DUPS(MV_DUP_N)
#define MV_SWAP_N(name, code, in, out, gas, flow) L_##name: swap_words(sp[-1], sp[-1 - (code - 0x8f)]); MV_NEXT(1);
  MV_EVM_SWAPS(MV_SWAP_N)
#define MV_LOG_N(name, code, in, out, gas, flow) L_##name: MV_OUT(op_log(f, code - 0xa0)); MV_FOLLOW();
  MV_EVM_LOGS(MV_LOG_N)
L_CREATE: MV_OUT(op_create(f, false)); MV_FOLLOW();
L_CALL: MV_OUT(op_call(f, OP_CALL)); MV_FOLLOW();
L_CALLCODE: MV_OUT(op_call(f, OP_CALLCODE)); MV_FOLLOW();
L_RETURN: MV_OUT(op_return(f, false)); MV_FOLLOW();
L_DELEGATECALL: MV_OUT(op_call(f, OP_DELEGATECALL)); MV_FOLLOW();
L_CREATE2: MV_OUT(op_create(f, true)); MV_FOLLOW();
L_STATICCALL: MV_OUT(op_call(f, OP_STATICCALL)); MV_FOLLOW();
L_REVERT: MV_OUT(op_return(f, true)); MV_FOLLOW();
L_SELFDESTRUCT: MV_OUT(op_selfdestruct(f)); MV_FOLLOW();
  // clang-format on
}

#undef MV_PUSH_N
#undef MV_DUP_N
#undef MV_SWAP_N
#undef MV_LOG_N
#undef MV_OUT
#undef MV_FOLLOW
#undef MV_ENTER
#undef MV_PUSH
#undef MV_UNARY
#undef MV_BINARY
#undef MV_HALT
#undef MV_NEXT
#undef MV_DISPATCH

}  // namespace evm_engine::detail
