// Inside the engine: the instruction set as one list, the costs by name, and the running frame
// that the instructions too long for the loop work on.
#pragma once

#include <array>
#include <cstdint>

#include "platform/evm_engine/vm.h"

namespace evm_engine::detail {

// ---- costs ----
inline constexpr int64_t kGasZero = 0;
inline constexpr int64_t kGasJumpdest = 1;
inline constexpr int64_t kGasBase = 2;
inline constexpr int64_t kGasVeryLow = 3;
inline constexpr int64_t kGasLow = 5;
inline constexpr int64_t kGasMid = 8;
inline constexpr int64_t kGasHigh = 10;
inline constexpr int64_t kGasKeccak = 30;
inline constexpr int64_t kGasKeccakWord = 6;
inline constexpr int64_t kGasCopyWord = 3;
inline constexpr int64_t kGasExpByte = 50;
inline constexpr int64_t kGasBlockhash = 20;
inline constexpr int64_t kGasWarmAccess = 100;  // also TLOAD, TSTORE and a warm SLOAD
inline constexpr int64_t kGasColdAccount = 2600;
inline constexpr int64_t kGasColdSload = 2100;
inline constexpr int64_t kGasSstoreSet = 20000;
inline constexpr int64_t kGasSstoreReset = 2900;
inline constexpr int64_t kGasSstoreSentry = 2300;  // SSTORE needs more than this left
inline constexpr int64_t kRefundSstoreClear = 4800;
inline constexpr int64_t kGasCallValue = 9000;
inline constexpr int64_t kGasCallStipend = 2300;
inline constexpr int64_t kGasNewAccount = 25000;
inline constexpr int64_t kGasCreate = 32000;
inline constexpr int64_t kGasInitCodeWord = 2;
inline constexpr int64_t kGasSelfdestruct = 5000;
inline constexpr int64_t kGasLog = 375;
inline constexpr int64_t kGasLogTopic = 375;
inline constexpr int64_t kGasLogByte = 8;
inline constexpr int64_t kGasMemoryWord = 3;
inline constexpr int64_t kGasCodeDepositByte = 200;
// What every transaction pays before it runs.
inline constexpr uint64_t kGasTransaction = 21000;
inline constexpr uint64_t kGasTxDataZero = 4;
inline constexpr uint64_t kGasTxDataNonZero = 16;
inline constexpr uint64_t kGasAccessListAddress = 2400;
inline constexpr uint64_t kGasAccessListSlot = 1900;
inline constexpr uint64_t kGasFloorPerToken = 10;  // EIP-7623, a non-zero byte being four tokens
inline constexpr int64_t kMemoryQuadDivisor = 512;

// ---- instructions ----
// How an instruction sits in a block of code analysed ahead of running:
//   runs   - inside a block, its static cost charged with the block's;
//   ends   - last of its block: it charges more as it runs, reads or passes on the gas left, may
//            halt for a reason other than gas, or moves control; what follows starts a block;
//   mark   - JUMPDEST: no block holds it, the block after it starts there.
enum class Flow : uint8_t { runs, ends, mark };

// name, opcode, stack inputs, stack outputs, static gas, flow.
// clang-format off
#define MV_EVM_PUSHES(X)                   \
  X(PUSH1, 0x60, 0, 1, kGasVeryLow, runs)  \
  X(PUSH2, 0x61, 0, 1, kGasVeryLow, runs)  \
  X(PUSH3, 0x62, 0, 1, kGasVeryLow, runs)  \
  X(PUSH4, 0x63, 0, 1, kGasVeryLow, runs)  \
  X(PUSH5, 0x64, 0, 1, kGasVeryLow, runs)  \
  X(PUSH6, 0x65, 0, 1, kGasVeryLow, runs)  \
  X(PUSH7, 0x66, 0, 1, kGasVeryLow, runs)  \
  X(PUSH8, 0x67, 0, 1, kGasVeryLow, runs)  \
  X(PUSH9, 0x68, 0, 1, kGasVeryLow, runs)  \
  X(PUSH10, 0x69, 0, 1, kGasVeryLow, runs) \
  X(PUSH11, 0x6a, 0, 1, kGasVeryLow, runs) \
  X(PUSH12, 0x6b, 0, 1, kGasVeryLow, runs) \
  X(PUSH13, 0x6c, 0, 1, kGasVeryLow, runs) \
  X(PUSH14, 0x6d, 0, 1, kGasVeryLow, runs) \
  X(PUSH15, 0x6e, 0, 1, kGasVeryLow, runs) \
  X(PUSH16, 0x6f, 0, 1, kGasVeryLow, runs) \
  X(PUSH17, 0x70, 0, 1, kGasVeryLow, runs) \
  X(PUSH18, 0x71, 0, 1, kGasVeryLow, runs) \
  X(PUSH19, 0x72, 0, 1, kGasVeryLow, runs) \
  X(PUSH20, 0x73, 0, 1, kGasVeryLow, runs) \
  X(PUSH21, 0x74, 0, 1, kGasVeryLow, runs) \
  X(PUSH22, 0x75, 0, 1, kGasVeryLow, runs) \
  X(PUSH23, 0x76, 0, 1, kGasVeryLow, runs) \
  X(PUSH24, 0x77, 0, 1, kGasVeryLow, runs) \
  X(PUSH25, 0x78, 0, 1, kGasVeryLow, runs) \
  X(PUSH26, 0x79, 0, 1, kGasVeryLow, runs) \
  X(PUSH27, 0x7a, 0, 1, kGasVeryLow, runs) \
  X(PUSH28, 0x7b, 0, 1, kGasVeryLow, runs) \
  X(PUSH29, 0x7c, 0, 1, kGasVeryLow, runs) \
  X(PUSH30, 0x7d, 0, 1, kGasVeryLow, runs) \
  X(PUSH31, 0x7e, 0, 1, kGasVeryLow, runs) \
  X(PUSH32, 0x7f, 0, 1, kGasVeryLow, runs)

#define MV_EVM_DUPS(X)                      \
  X(DUP1, 0x80, 1, 2, kGasVeryLow, runs)    \
  X(DUP2, 0x81, 2, 3, kGasVeryLow, runs)    \
  X(DUP3, 0x82, 3, 4, kGasVeryLow, runs)    \
  X(DUP4, 0x83, 4, 5, kGasVeryLow, runs)    \
  X(DUP5, 0x84, 5, 6, kGasVeryLow, runs)    \
  X(DUP6, 0x85, 6, 7, kGasVeryLow, runs)    \
  X(DUP7, 0x86, 7, 8, kGasVeryLow, runs)    \
  X(DUP8, 0x87, 8, 9, kGasVeryLow, runs)    \
  X(DUP9, 0x88, 9, 10, kGasVeryLow, runs)   \
  X(DUP10, 0x89, 10, 11, kGasVeryLow, runs) \
  X(DUP11, 0x8a, 11, 12, kGasVeryLow, runs) \
  X(DUP12, 0x8b, 12, 13, kGasVeryLow, runs) \
  X(DUP13, 0x8c, 13, 14, kGasVeryLow, runs) \
  X(DUP14, 0x8d, 14, 15, kGasVeryLow, runs) \
  X(DUP15, 0x8e, 15, 16, kGasVeryLow, runs) \
  X(DUP16, 0x8f, 16, 17, kGasVeryLow, runs)

#define MV_EVM_SWAPS(X)                      \
  X(SWAP1, 0x90, 2, 2, kGasVeryLow, runs)    \
  X(SWAP2, 0x91, 3, 3, kGasVeryLow, runs)    \
  X(SWAP3, 0x92, 4, 4, kGasVeryLow, runs)    \
  X(SWAP4, 0x93, 5, 5, kGasVeryLow, runs)    \
  X(SWAP5, 0x94, 6, 6, kGasVeryLow, runs)    \
  X(SWAP6, 0x95, 7, 7, kGasVeryLow, runs)    \
  X(SWAP7, 0x96, 8, 8, kGasVeryLow, runs)    \
  X(SWAP8, 0x97, 9, 9, kGasVeryLow, runs)    \
  X(SWAP9, 0x98, 10, 10, kGasVeryLow, runs)  \
  X(SWAP10, 0x99, 11, 11, kGasVeryLow, runs) \
  X(SWAP11, 0x9a, 12, 12, kGasVeryLow, runs) \
  X(SWAP12, 0x9b, 13, 13, kGasVeryLow, runs) \
  X(SWAP13, 0x9c, 14, 14, kGasVeryLow, runs) \
  X(SWAP14, 0x9d, 15, 15, kGasVeryLow, runs) \
  X(SWAP15, 0x9e, 16, 16, kGasVeryLow, runs) \
  X(SWAP16, 0x9f, 17, 17, kGasVeryLow, runs)

#define MV_EVM_LOGS(X)                                  \
  X(LOG0, 0xa0, 2, 0, kGasLog, ends)                    \
  X(LOG1, 0xa1, 3, 0, kGasLog + kGasLogTopic, ends)     \
  X(LOG2, 0xa2, 4, 0, kGasLog + 2 * kGasLogTopic, ends) \
  X(LOG3, 0xa3, 5, 0, kGasLog + 3 * kGasLogTopic, ends) \
  X(LOG4, 0xa4, 6, 0, kGasLog + 4 * kGasLogTopic, ends)

// Every other instruction; an opcode in none of the lists is invalid.
#define MV_EVM_SINGLES(X)                          \
  X(STOP, 0x00, 0, 0, kGasZero, ends)              \
  X(ADD, 0x01, 2, 1, kGasVeryLow, runs)            \
  X(MUL, 0x02, 2, 1, kGasLow, runs)                \
  X(SUB, 0x03, 2, 1, kGasVeryLow, runs)            \
  X(DIV, 0x04, 2, 1, kGasLow, runs)                \
  X(SDIV, 0x05, 2, 1, kGasLow, runs)               \
  X(MOD, 0x06, 2, 1, kGasLow, runs)                \
  X(SMOD, 0x07, 2, 1, kGasLow, runs)               \
  X(ADDMOD, 0x08, 3, 1, kGasMid, runs)             \
  X(MULMOD, 0x09, 3, 1, kGasMid, runs)             \
  X(EXP, 0x0a, 2, 1, kGasHigh, ends)               \
  X(SIGNEXTEND, 0x0b, 2, 1, kGasLow, runs)         \
  X(LT, 0x10, 2, 1, kGasVeryLow, runs)             \
  X(GT, 0x11, 2, 1, kGasVeryLow, runs)             \
  X(SLT, 0x12, 2, 1, kGasVeryLow, runs)            \
  X(SGT, 0x13, 2, 1, kGasVeryLow, runs)            \
  X(EQ, 0x14, 2, 1, kGasVeryLow, runs)             \
  X(ISZERO, 0x15, 1, 1, kGasVeryLow, runs)         \
  X(AND, 0x16, 2, 1, kGasVeryLow, runs)            \
  X(OR, 0x17, 2, 1, kGasVeryLow, runs)             \
  X(XOR, 0x18, 2, 1, kGasVeryLow, runs)            \
  X(NOT, 0x19, 1, 1, kGasVeryLow, runs)            \
  X(BYTE, 0x1a, 2, 1, kGasVeryLow, runs)           \
  X(SHL, 0x1b, 2, 1, kGasVeryLow, runs)            \
  X(SHR, 0x1c, 2, 1, kGasVeryLow, runs)            \
  X(SAR, 0x1d, 2, 1, kGasVeryLow, runs)            \
  X(KECCAK256, 0x20, 2, 1, kGasKeccak, ends)       \
  X(ADDRESS, 0x30, 0, 1, kGasBase, runs)           \
  X(BALANCE, 0x31, 1, 1, kGasZero, ends)           \
  X(ORIGIN, 0x32, 0, 1, kGasBase, runs)            \
  X(CALLER, 0x33, 0, 1, kGasBase, runs)            \
  X(CALLVALUE, 0x34, 0, 1, kGasBase, runs)         \
  X(CALLDATALOAD, 0x35, 1, 1, kGasVeryLow, runs)   \
  X(CALLDATASIZE, 0x36, 0, 1, kGasBase, runs)      \
  X(CALLDATACOPY, 0x37, 3, 0, kGasVeryLow, ends)   \
  X(CODESIZE, 0x38, 0, 1, kGasBase, runs)          \
  X(CODECOPY, 0x39, 3, 0, kGasVeryLow, ends)       \
  X(GASPRICE, 0x3a, 0, 1, kGasBase, runs)          \
  X(EXTCODESIZE, 0x3b, 1, 1, kGasZero, ends)       \
  X(EXTCODECOPY, 0x3c, 4, 0, kGasZero, ends)       \
  X(RETURNDATASIZE, 0x3d, 0, 1, kGasBase, runs)    \
  X(RETURNDATACOPY, 0x3e, 3, 0, kGasVeryLow, ends) \
  X(EXTCODEHASH, 0x3f, 1, 1, kGasZero, ends)       \
  X(BLOCKHASH, 0x40, 1, 1, kGasBlockhash, runs)    \
  X(COINBASE, 0x41, 0, 1, kGasBase, runs)          \
  X(TIMESTAMP, 0x42, 0, 1, kGasBase, runs)         \
  X(NUMBER, 0x43, 0, 1, kGasBase, runs)            \
  X(PREVRANDAO, 0x44, 0, 1, kGasBase, runs)        \
  X(GASLIMIT, 0x45, 0, 1, kGasBase, runs)          \
  X(CHAINID, 0x46, 0, 1, kGasBase, runs)           \
  X(SELFBALANCE, 0x47, 0, 1, kGasLow, runs)        \
  X(BASEFEE, 0x48, 0, 1, kGasBase, runs)           \
  X(BLOBHASH, 0x49, 1, 1, kGasVeryLow, runs)       \
  X(BLOBBASEFEE, 0x4a, 0, 1, kGasBase, runs)       \
  X(POP, 0x50, 1, 0, kGasBase, runs)               \
  X(MLOAD, 0x51, 1, 1, kGasVeryLow, ends)          \
  X(MSTORE, 0x52, 2, 0, kGasVeryLow, ends)         \
  X(MSTORE8, 0x53, 2, 0, kGasVeryLow, ends)        \
  X(SLOAD, 0x54, 1, 1, kGasZero, ends)             \
  X(SSTORE, 0x55, 2, 0, kGasZero, ends)            \
  X(JUMP, 0x56, 1, 0, kGasMid, ends)               \
  X(JUMPI, 0x57, 2, 0, kGasHigh, ends)             \
  X(PC, 0x58, 0, 1, kGasBase, runs)                \
  X(MSIZE, 0x59, 0, 1, kGasBase, runs)             \
  X(GAS, 0x5a, 0, 1, kGasBase, ends)               \
  X(JUMPDEST, 0x5b, 0, 0, kGasJumpdest, mark)      \
  X(TLOAD, 0x5c, 1, 1, kGasWarmAccess, runs)       \
  X(TSTORE, 0x5d, 2, 0, kGasWarmAccess, ends)      \
  X(MCOPY, 0x5e, 3, 0, kGasVeryLow, ends)          \
  X(PUSH0, 0x5f, 0, 1, kGasBase, runs)             \
  X(CREATE, 0xf0, 3, 1, kGasCreate, ends)          \
  X(CALL, 0xf1, 7, 1, kGasZero, ends)              \
  X(CALLCODE, 0xf2, 7, 1, kGasZero, ends)          \
  X(RETURN, 0xf3, 2, 0, kGasZero, ends)            \
  X(DELEGATECALL, 0xf4, 6, 1, kGasZero, ends)      \
  X(CREATE2, 0xf5, 4, 1, kGasCreate, ends)         \
  X(STATICCALL, 0xfa, 6, 1, kGasZero, ends)        \
  X(REVERT, 0xfd, 2, 0, kGasZero, ends)            \
  X(SELFDESTRUCT, 0xff, 1, 0, kGasSelfdestruct, ends)

// clang-format on

#define MV_EVM_INSTRUCTIONS(X) \
  MV_EVM_SINGLES(X) MV_EVM_PUSHES(X) MV_EVM_DUPS(X) MV_EVM_SWAPS(X) MV_EVM_LOGS(X)

enum Opcode : uint8_t {
#define MV_OPCODE(name, code, in, out, gas, flow) OP_##name = code,
  MV_EVM_INSTRUCTIONS(MV_OPCODE)
#undef MV_OPCODE
};

struct OpInfo {
  int64_t gas = 0;
  uint8_t inputs = 0;
  uint8_t outputs = 0;
  bool defined = false;
  Flow flow = Flow::ends;  // an invalid opcode ends its block by halting
};

constexpr std::array<OpInfo, 256> make_op_table() {
  std::array<OpInfo, 256> t{};
#define MV_OPINFO(name, code, in, out, gas, flow) t[code] = {gas, in, out, true, Flow::flow};
  MV_EVM_INSTRUCTIONS(MV_OPINFO)
#undef MV_OPINFO
  return t;
}
inline constexpr std::array<OpInfo, 256> kOps = make_op_table();

constexpr unsigned push_size(uint8_t op) {
  return op >= OP_PUSH1 && op <= OP_PUSH32 ? op - 0x5f : 0;
}

inline constexpr int kStackLimit = 1024;
// Memory beyond this is unaffordable with any 64-bit gas amount, so larger offsets run out of gas.
inline constexpr uint64_t kMemoryLimit = 1ull << 32;

inline uint64_t words(uint64_t bytes) { return (bytes + 31) / 32; }

Address to_address(const uint256& v);
uint256 from_address(const Address& a);

// The state of a running frame that the out-of-line instructions work on. The loop keeps the
// stack pointer and the gas in registers and stores them here around each such call.
struct Frame {
  Vm& vm;
  const Message& msg;
  const Code& code;
  Bytes& memory;
  uint256* sp = nullptr;
  int64_t gas = 0;
  Bytes return_data;
  FrameResult result;

  // Grows memory to cover [offset, offset + size) and charges for it; false when out of gas.
  bool expand(const uint256& offset, const uint256& size);
  bool charge(int64_t amount) { return (gas -= amount) >= 0; }
  // Ends the frame with an exceptional halt; always false, for `return f.halt(...)`.
  bool halt(HaltReason reason) {
    result.status = FrameStatus::halt;
    result.halt = reason;
    result.gas_left = 0;
    return false;
  }
  bool out_of_gas() { return halt(HaltReason::out_of_gas); }
  // Ends the frame as it stands: a nested frame's interruption, or a frame that finished.
  bool finish(FrameResult r) {
    result = std::move(r);
    return false;
  }
  // Copies [src_off, src_off + size) of `src` to memory at `dst`, zero-filled past its end.
  void copy_to_memory(uint64_t dst, std::span<const uint8_t> src, const uint256& src_off,
                      uint64_t size);
  int64_t access_cost(const Address& a) {
    return vm.warm_account(a) ? kGasColdAccount : kGasWarmAccess;
  }
};

// The instructions that do not fit on a line of the loop, by family. Each works on the frame's
// stack and gas and returns false when the frame ends, with `result` set.
// Memory and hashing:
bool op_keccak256(Frame& f);
bool op_copy(Frame& f, uint8_t op);  // CALLDATACOPY, CODECOPY, RETURNDATACOPY
bool op_mcopy(Frame& f);
bool op_mload(Frame& f);
bool op_mstore(Frame& f);
bool op_mstore8(Frame& f);
bool op_return(Frame& f, bool revert);
// The world outside the frame:
bool op_exp(Frame& f);
bool op_balance(Frame& f);
bool op_extcodesize(Frame& f);
bool op_extcodecopy(Frame& f);
bool op_extcodehash(Frame& f);
uint256 calldata_word(const Message& msg, const uint256& offset);
uint256 block_hash(Vm& vm, const uint256& number);
// Storage:
bool op_sload(Frame& f);
bool op_sstore(Frame& f);
bool op_tstore(Frame& f);
// Logs:
bool op_log(Frame& f, unsigned topics);
// The call family and creation:
bool op_call(Frame& f, uint8_t op);  // CALL, CALLCODE, DELEGATECALL, STATICCALL
bool op_create(Frame& f, bool create2);
bool op_selfdestruct(Frame& f);

}  // namespace evm_engine::detail
