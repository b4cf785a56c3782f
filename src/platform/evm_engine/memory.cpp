// Memory, hashing and the copies into memory; the frame's end by RETURN or REVERT.
#include <algorithm>
#include <cstring>

#include "platform/evm_engine/instructions.h"

namespace evm_engine::detail {

namespace {
// Total gas for a memory of the given number of 32-byte words: a linear part plus a quadratic
// part; expand charges only the difference between the new and the old totals.
int64_t memory_cost(uint64_t words) {
  return static_cast<int64_t>(kGasMemoryWord * words + words * words / kMemoryQuadDivisor);
}
}  // namespace

// A zero size never grows memory or checks its offset, so callers read the offset's low word only
// when the size is nonzero; false means gas ran out or a part is not below kMemoryLimit.
bool Frame::expand(const uint256& offset, const uint256& size) {
  if (size.is_zero()) return true;
  if (!offset.fits_u64() || !size.fits_u64() || offset.w[0] >= kMemoryLimit ||
      size.w[0] >= kMemoryLimit)
    return false;
  const uint64_t end = offset.w[0] + size.w[0];
  if (end <= memory.size()) return true;
  const uint64_t new_words = words(end);
  // Gas is taken before resizing, so a negative balance fails the frame while memory keeps its old
  // size.
  gas -= memory_cost(new_words) - memory_cost(memory.size() / 32);
  if (gas < 0) return false;
  memory.resize(new_words * 32, 0);
  return true;
}

// Expects memory already expanded over dst..dst+size; copies what the source holds from src_off on
// and zero-fills the rest, e.g. a 10-byte source, src_off 8, size 5 copies two bytes and zeroes
// three; an offset past the end or above 64 bits gives all zeros.
void Frame::copy_to_memory(uint64_t dst, std::span<const uint8_t> src, const uint256& src_off,
                           uint64_t size) {
  if (size == 0) return;
  uint64_t have = 0;
  if (src_off.fits_u64() && src_off.w[0] < src.size())
    have = std::min<uint64_t>(size, src.size() - src_off.w[0]);
  if (have) std::memcpy(memory.data() + dst, src.data() + src_off.w[0], have);
  if (have < size) std::memset(memory.data() + dst + have, 0, size - have);
}

bool op_keccak256(Frame& f) {
  const uint256 off = f.sp[-1], size = f.sp[-2];
  if (!f.expand(off, size)) return f.out_of_gas();
  if (!f.charge(kGasKeccakWord * static_cast<int64_t>(words(size.w[0])))) return f.out_of_gas();
  const Hash h =
      size.is_zero() ? keccak({}) : keccak(std::span(f.memory.data() + off.w[0], size.w[0]));
  // The hash replaces the size slot and the pointer drops one, so two inputs leave one result.
  f.sp[-2] = load_be32(h.data());
  --f.sp;
  return true;
}

bool op_copy(Frame& f, uint8_t op) {
  const uint256 dst = f.sp[-1], src = f.sp[-2], size = f.sp[-3];
  f.sp -= 3;
  std::span<const uint8_t> data = f.msg.input;
  // Only the first code.size bytes count, so reads past the code's end come from zero-fill in
  // copy_to_memory.
  if (op == OP_CODECOPY) data = std::span<const uint8_t>(f.code.padded.data(), f.code.size);
  if (op == OP_RETURNDATACOPY) {
    data = f.return_data;
    // Reading past the end of the return data is an error, not zero-fill.
    const auto [end, overflow] = add_overflow(src, size);
    // Example: 32 bytes of return data, src 16, size 20 gives end 36, which halts.
    if (overflow || end > uint256{f.return_data.size()})
      return f.halt(HaltReason::return_data_out_of_bounds);
  }
  if (!f.expand(dst, size)) return f.out_of_gas();
  if (!f.charge(kGasCopyWord * static_cast<int64_t>(words(size.w[0])))) return f.out_of_gas();
  // A zero size passes 0, so the copy returns at once without touching dst.
  f.copy_to_memory(dst.w[0], data, src, size.is_zero() ? 0 : size.w[0]);
  return true;
}

bool op_mcopy(Frame& f) {
  const uint256 dst = f.sp[-1], src = f.sp[-2], size = f.sp[-3];
  f.sp -= 3;
  if (size.is_zero()) return true;
  // Both ranges share the size, so expanding to the larger offset covers both; memmove allows them
  // to overlap.
  if (!f.expand(dst > src ? dst : src, size)) return f.out_of_gas();
  if (!f.charge(kGasCopyWord * static_cast<int64_t>(words(size.w[0])))) return f.out_of_gas();
  std::memmove(f.memory.data() + dst.w[0], f.memory.data() + src.w[0], size.w[0]);
  return true;
}

bool op_mload(Frame& f) {
  if (!f.expand(f.sp[-1], uint256{32})) return f.out_of_gas();
  f.sp[-1] = load_be32(f.memory.data() + f.sp[-1].w[0]);
  return true;
}

bool op_mstore(Frame& f) {
  if (!f.expand(f.sp[-1], uint256{32})) return f.out_of_gas();
  store_be32(f.sp[-2], f.memory.data() + f.sp[-1].w[0]);
  f.sp -= 2;
  return true;
}

bool op_mstore8(Frame& f) {
  if (!f.expand(f.sp[-1], uint256{1})) return f.out_of_gas();
  // Only the value's low byte is written.
  f.memory[f.sp[-1].w[0]] = static_cast<uint8_t>(f.sp[-2].w[0]);
  f.sp -= 2;
  return true;
}

bool op_return(Frame& f, bool revert) {
  const uint256 off = f.sp[-1], size = f.sp[-2];
  // A zero size leaves the output empty without reading the offset.
  if (!f.expand(off, size)) return f.out_of_gas();
  if (!size.is_zero())
    f.result.output.assign(f.memory.begin() + off.w[0], f.memory.begin() + off.w[0] + size.w[0]);
  f.result.status = revert ? FrameStatus::revert : FrameStatus::success;
  f.result.gas_left = f.gas;
  // False ends the frame, as halts do; the result now holds output, status and remaining gas.
  return false;
}

}  // namespace evm_engine::detail
