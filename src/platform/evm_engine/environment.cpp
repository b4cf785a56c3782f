// Instructions that read what lies outside the frame: other accounts, call data, past blocks;
// and EXP, whose cost grows with its exponent.
#include <algorithm>
#include <cstring>

#include "platform/evm_engine/instructions.h"

namespace evm_engine::detail {

// Charges 50 gas for each byte of the exponent on top of the static cost; for example, exponent
// 0x100 has 9 bits, so 2 bytes and 100 more gas. The result replaces the exponent slot, and the
// base slot is popped.
bool op_exp(Frame& f) {
  const unsigned bytes = (f.sp[-2].bit_length() + 7) / 8;
  if (!f.charge(kGasExpByte * static_cast<int64_t>(bytes))) return f.out_of_gas();
  f.sp[-2] = exp(f.sp[-1], f.sp[-2]);
  --f.sp;
  return true;
}

bool op_balance(Frame& f) {
  const Address a = to_address(f.sp[-1]);
  if (!f.charge(f.access_cost(a))) return f.out_of_gas();
  f.sp[-1] = f.vm.account(a).balance;
  return true;
}

bool op_extcodesize(Frame& f) {
  const Address a = to_address(f.sp[-1]);
  if (!f.charge(f.access_cost(a))) return f.out_of_gas();
  f.sp[-1] = uint256{f.vm.code_of(f.vm.account(a)).size()};
  return true;
}

bool op_extcodecopy(Frame& f) {
  const Address a = to_address(f.sp[-1]);
  const uint256 dst = f.sp[-2], src = f.sp[-3], size = f.sp[-4];
  f.sp -= 4;
  // All four operands are popped before any charge, so a halt leaves nothing to restore.
  if (!f.charge(f.access_cost(a))) return f.out_of_gas();
  if (!f.expand(dst, size)) return f.out_of_gas();
  if (!f.charge(kGasCopyWord * static_cast<int64_t>(words(size.w[0])))) return f.out_of_gas();
  // A zero-size copy touches no memory, so `dst` is not used then.
  if (!size.is_zero()) f.copy_to_memory(dst.w[0], f.vm.code_of(f.vm.account(a)), src, size.w[0]);
  return true;
}

bool op_extcodehash(Frame& f) {
  const Address a = to_address(f.sp[-1]);
  if (!f.charge(f.access_cost(a))) return f.out_of_gas();
  Account& acc = f.vm.account(a);
  // An empty account gives zero rather than its code hash.
  f.sp[-1] = acc.empty() ? uint256{} : load_be32(acc.code_hash.data());
  return true;
}

uint256 calldata_word(const Message& msg, const uint256& offset) {
  uint8_t buf[32] = {};
  // Bytes past the end of the input read as zero: with 40 bytes of input and offset 20, 20 bytes
  // are copied and 12 stay zero.
  if (offset.fits_u64() && offset.w[0] < msg.input.size()) {
    const uint64_t off = offset.w[0];
    std::memcpy(buf, msg.input.data() + off, std::min<uint64_t>(32, msg.input.size() - off));
  }
  return load_be32(buf);
}

uint256 block_hash(Vm& vm, const uint256& number) {
  const uint64_t current = vm.env_.block.number;
  // Only the 256 blocks before the current one answer: at block 1000 these are 744 to 999, and
  // anything else gives zero.
  if (number.fits_u64() && number.w[0] < current && current - number.w[0] <= 256)
    return from_be(vm.db_.block_hash(number.w[0]));
  return {};
}

}  // namespace evm_engine::detail
