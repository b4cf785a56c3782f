// CREATE and CREATE2 from a running frame.
#include "platform/evm_engine/instructions.h"

namespace evm_engine::detail {

bool op_create(Frame& f, bool create2) {
  if (f.msg.is_static) return f.halt(HaltReason::state_change_in_static_call);
  const uint256 value = f.sp[-1], off = f.sp[-2], size = f.sp[-3];
  const uint256 salt = create2 ? f.sp[-4] : uint256{};
  f.sp -= create2 ? 4 : 3;
  if (!f.expand(off, size)) return f.out_of_gas();
  if (!size.is_zero() && size.w[0] > kMaxInitCodeSize) return f.out_of_gas();
  const int64_t init_words = static_cast<int64_t>(words(size.is_zero() ? 0 : size.w[0]));
  // CREATE2 also pays for hashing the init code into the address.
  if (!f.charge(kGasInitCodeWord * init_words + (create2 ? kGasKeccakWord * init_words : 0)))
    return f.out_of_gas();
  f.return_data.clear();
  Message m;
  m.kind = create2 ? Message::Kind::create2 : Message::Kind::create;
  m.depth = f.msg.depth + 1;
  m.gas = f.gas - f.gas / 64;
  m.sender = f.msg.recipient;
  m.value = value;
  m.salt = salt;
  f.gas -= m.gas;
  // The init code is copied so that the frame may not see its parent's memory change.
  const Bytes init =
      size.is_zero() ? Bytes{}
                     : Bytes(f.memory.begin() + off.w[0], f.memory.begin() + off.w[0] + size.w[0]);
  m.input = init;
  FrameResult r = f.vm.create(m);
  if (r.status == FrameStatus::interrupted) return f.finish(std::move(r));
  f.gas += r.gas_left;
  if (r.status == FrameStatus::revert) f.return_data = std::move(r.output);
  *f.sp++ = r.status == FrameStatus::success ? from_address(r.created) : uint256{};
  return true;
}

}  // namespace evm_engine::detail
