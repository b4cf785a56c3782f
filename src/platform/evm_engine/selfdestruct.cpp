// SELFDESTRUCT under EIP-6780: the balance always moves to the heir, the account goes only
// when it was created in the same transaction.
#include "platform/evm_engine/instructions.h"

namespace evm_engine::detail {

bool op_selfdestruct(Frame& f) {
  if (f.msg.is_static) return f.halt(HaltReason::state_change_in_static_call);
  Vm& vm = f.vm;
  const Address& self = f.msg.recipient;
  const Address heir = to_address(f.sp[-1]);
  --f.sp;
  int64_t cost = vm.warm_account(heir) ? kGasColdAccount : 0;
  Account& me = vm.account(self);
  if (!me.balance.is_zero() && vm.account(heir).empty()) cost += kGasNewAccount;
  if (!f.charge(cost)) return f.out_of_gas();
  const uint256 balance = me.balance;
  Account& heir_acc = vm.account(heir);
  if (heir != self) {
    vm.set_balance(heir, heir_acc, heir_acc.balance + balance);
    vm.set_balance(self, me, uint256{});
  } else {
    vm.touch(heir, heir_acc);
  }
  if (me.created) {
    vm.set_balance(self, me, uint256{});
    vm.mark_self_destructed(self, me);
  }
  f.result.reason = SuccessReason::self_destructed;
  f.result.gas_left = f.gas;
  return false;
}

}  // namespace evm_engine::detail
