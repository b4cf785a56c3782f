// CALL, CALLCODE, DELEGATECALL and STATICCALL: the costs before the inner frame, the gas it is
// given, and what it leaves behind.
#include <algorithm>
#include <cstring>

#include "platform/evm_engine/instructions.h"

namespace evm_engine::detail {

namespace {
// Who the inner frame runs as, for each kind of call.
void address_message(Message& m, const Message& msg, uint8_t op, const Address& target,
                     const uint256& value) {
  // Every call kind sets kind, recipient and sender here; code_address is set by op_call to the
  // target and is never changed here.
  const Address& self = msg.recipient;
  // The inner frame inherits the caller's static flag, so a CALL made from a static frame is still
  // static.
  m.is_static = msg.is_static;
  switch (op) {
    case OP_CALL:
      m.kind = Message::Kind::call;
      m.recipient = target;
      m.sender = self;
      m.value = value;
      break;
    // CALLCODE runs the target's code against this account: recipient stays self while
    // code_address points at the target.
    case OP_CALLCODE:
      m.kind = Message::Kind::callcode;
      m.recipient = self;
      m.sender = self;
      m.value = value;
      break;
    // DELEGATECALL keeps the caller's own sender and value; transfers_value is cleared so Vm::call
    // moves no balance for it.
    case OP_DELEGATECALL:
      m.kind = Message::Kind::delegatecall;
      m.recipient = self;
      m.sender = msg.sender;
      m.value = msg.value;
      m.transfers_value = false;
      break;
    // Every op not matched above is treated as STATICCALL, which forces the static flag on.
    default:
      m.kind = Message::Kind::staticcall;
      m.recipient = target;
      m.sender = self;
      m.is_static = true;
      break;
  }
}
}  // namespace

bool op_call(Frame& f, uint8_t op) {
  // Operands sit below the stack pointer: gas, target, then value only for CALL and CALLCODE, so k
  // shifts the four memory operands; CALL pops 7 words, DELEGATECALL 6.
  const uint256 requested = f.sp[-1];
  const Address target = to_address(f.sp[-2]);
  const bool has_value = op == OP_CALL || op == OP_CALLCODE;
  const uint256 value = has_value ? f.sp[-3] : uint256{};
  const int k = has_value ? 3 : 2;
  const uint256 in_off = f.sp[-k - 1], in_size = f.sp[-k - 2];
  const uint256 out_off = f.sp[-k - 3], out_size = f.sp[-k - 4];
  f.sp -= k + 4;
  if (op == OP_CALL && f.msg.is_static && !value.is_zero())
    return f.halt(HaltReason::state_change_in_static_call);
  // The copies below read only the low word of each offset and size, relying on both expansions
  // having succeeded.
  if (!f.expand(in_off, in_size) || !f.expand(out_off, out_size)) return f.out_of_gas();
  Vm& vm = f.vm;
  int64_t cost = f.access_cost(target);
  Account& dest = vm.account(target);
  std::optional<Address> delegate = vm.delegation_target(vm.code_of(dest));
  if (delegate) cost += f.access_cost(*delegate);
  // Only CALL to an empty account adds the new-account charge on top of the value charge; CALLCODE
  // keeps the value in this account.
  if (!value.is_zero()) {
    cost += kGasCallValue;
    if (op == OP_CALL && vm.account(target).empty()) cost += kGasNewAccount;
  }
  if (!f.charge(cost)) return f.out_of_gas();
  // All but one 64th of what is left, at most.
  const int64_t cap = f.gas - f.gas / 64;
  int64_t call_gas = requested.fits_u64() && requested.w[0] < static_cast<uint64_t>(cap)
                         ? static_cast<int64_t>(requested.w[0])
                         : cap;
  // Only the forwarded amount leaves this frame; the stipend added next costs the caller nothing.
  f.gas -= call_gas;
  if (!value.is_zero()) call_gas += kGasCallStipend;
  Message m;
  m.depth = f.msg.depth + 1;
  m.gas = call_gas;
  m.code_address = target;
  address_message(m, f.msg, op, target, value);
  // The input is copied so that the inner frame may not see its parent's memory change.
  const Bytes input = in_size.is_zero() ? Bytes{}
                                        : Bytes(f.memory.begin() + in_off.w[0],
                                                f.memory.begin() + in_off.w[0] + in_size.w[0]);
  m.input = input;
  FrameResult r = vm.call(m);
  // An interrupted inner frame ends this frame through finish instead of pushing a result.
  if (r.status == FrameStatus::interrupted) return f.finish(std::move(r));
  // Unused inner gas, stipend included, comes back to the caller.
  f.gas += r.gas_left;
  f.return_data = std::move(r.output);
  if (!out_size.is_zero()) {
    // At most out_size bytes are copied: out_size 32 with 10 bytes returned copies 10 and leaves
    // the rest of the range as it was.
    const uint64_t n = std::min<uint64_t>(out_size.w[0], f.return_data.size());
    if (n) std::memcpy(f.memory.data() + out_off.w[0], f.return_data.data(), n);
  }
  *f.sp++ = uint256{r.status == FrameStatus::success};
  return true;
}

}  // namespace evm_engine::detail
