// Storage and transient storage. SSTORE follows EIP-2200 net metering with the access costs of
// EIP-2929 and the refunds of EIP-3529.
#include "platform/evm_engine/instructions.h"

namespace evm_engine::detail {

bool op_sload(Frame& f) {
  bool cold;
  const uint256 v = f.vm.sload(f.msg.recipient, f.sp[-1], cold);
  if (!f.charge(cold ? kGasColdSload : kGasWarmAccess)) return f.out_of_gas();
  f.sp[-1] = v;
  return true;
}

namespace {
// What SSTORE costs, given the slot's value at the start of the transaction, now, and to be;
// the refund counter moves with it.
int64_t sstore_cost(const uint256& original, const uint256& current, const uint256& value,
                    int64_t& refund) {
  if (current == value) return kGasWarmAccess;
  if (original == current) {
    if (original.is_zero()) return kGasSstoreSet;
    if (value.is_zero()) refund += kRefundSstoreClear;
    return kGasSstoreReset;
  }
  if (!original.is_zero()) {
    if (current.is_zero())
      refund -= kRefundSstoreClear;
    else if (value.is_zero())
      refund += kRefundSstoreClear;
  }
  if (original == value)
    refund +=
        original.is_zero() ? kGasSstoreSet - kGasWarmAccess : kGasSstoreReset - kGasWarmAccess;
  return kGasWarmAccess;
}
}  // namespace

bool op_sstore(Frame& f) {
  if (f.msg.is_static) return f.halt(HaltReason::state_change_in_static_call);
  if (f.gas <= kGasSstoreSentry) return f.out_of_gas();
  const Address& self = f.msg.recipient;
  const uint256 key = f.sp[-1], value = f.sp[-2];
  f.sp -= 2;
  Vm& vm = f.vm;
  Account& acc = vm.account(self);
  Slot& s = vm.slot(acc, self, key);
  int64_t cost = 0;
  if (!s.warm) {
    s.warm = true;
    vm.journal_.push_back({JournalKind::storage_warm, self, key, {}});
    cost += kGasColdSload;
  }
  const uint256 current = s.current;
  cost += sstore_cost(s.original, current, value, vm.refund_);
  if (!f.charge(cost)) return f.out_of_gas();
  if (current != value) {
    vm.touch(self, acc);
    vm.set_storage(self, s, key, value);
  }
  return true;
}

bool op_tstore(Frame& f) {
  if (f.msg.is_static) return f.halt(HaltReason::state_change_in_static_call);
  f.vm.tstore(f.msg.recipient, f.sp[-1], f.sp[-2]);
  f.sp -= 2;
  return true;
}

}  // namespace evm_engine::detail
