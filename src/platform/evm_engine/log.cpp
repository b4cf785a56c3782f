// LOG0..LOG4.
#include "platform/evm_engine/instructions.h"

namespace evm_engine::detail {

// Pops offset and size, then one topic per count, each stored big-endian; memory growth and
// per-byte gas come first, so a failed charge leaves no log behind.
bool op_log(Frame& f, unsigned topics) {
  if (f.msg.is_static) return f.halt(HaltReason::state_change_in_static_call);
  const uint256 off = f.sp[-1], size = f.sp[-2];
  if (!f.expand(off, size)) return f.out_of_gas();
  if (!f.charge(kGasLogByte * static_cast<int64_t>(size.is_zero() ? 0 : size.w[0])))
    return f.out_of_gas();
  Log log;
  log.address = f.msg.recipient;
  for (unsigned i = 0; i < topics; ++i) log.topics.push_back(to_be(f.sp[-3 - static_cast<int>(i)]));
  if (!size.is_zero())
    log.data.assign(f.memory.begin() + off.w[0], f.memory.begin() + off.w[0] + size.w[0]);
  // The pointer drops only after the topics are read, since they sit below offset and size.
  f.sp -= topics + 2;
  f.vm.logs_.push_back(std::move(log));
  return true;
}

}  // namespace evm_engine::detail
