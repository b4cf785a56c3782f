// Message calls and contract creation: the checks before a frame, the value transfer, the
// precompiles, and what a frame's end means for the state.
#include "platform/evm_engine/instructions.h"
#include "platform/evm_precompiles/precompiles.h"

namespace evm_engine::detail {
namespace {

// A frame refused before it starts is reported as a revert with all its gas returned.
FrameResult refused(int64_t gas) {
  FrameResult r;
  r.status = FrameStatus::revert;
  r.gas_left = gas;
  return r;
}

FrameResult failed(HaltReason reason) {
  FrameResult r;
  r.status = FrameStatus::halt;
  r.halt = reason;
  return r;
}

}  // namespace

FrameResult Vm::call(const Message& msg) {
  // Depth and balance checks come before the snapshot, so a refused call touches no state.
  if (msg.depth > kMaxDepth) return refused(msg.gas);
  if (msg.transfers_value && !msg.value.is_zero() && account(msg.sender).balance < msg.value)
    return refused(msg.gas);
  // Everything from here, the touch and the transfer included, is rolled back when the frame does
  // not succeed.
  const Snapshot snap = snapshot();
  Account& target = account(msg.recipient);
  touch(msg.recipient, target);
  if (msg.transfers_value && !msg.value.is_zero()) transfer(msg.sender, msg.recipient, msg.value);

  Account& code_owner = account(msg.code_address);
  std::optional<Address> delegate = delegation_target(code_of(code_owner));
  // A precompile runs only when the account does not delegate; its gas use is taken from msg.gas,
  // and its failure undoes the transfer too.
  if (!delegate && is_precompile(msg.code_address)) {
    const auto out = evm_precompiles::run(msg.code_address[19], msg.input,
                                          static_cast<uint64_t>(msg.gas), prague());
    if (!out.success) {
      revert_to(snap);
      return failed(HaltReason::precompile_failure);
    }
    FrameResult r;
    r.gas_left = msg.gas - static_cast<int64_t>(out.gas_used);
    r.output = out.output;
    return r;
  }
  std::shared_ptr<const Code> code;
  if (delegate) {
    // A delegation to a precompile runs no code.
    Account& d = account(*delegate);
    code = is_precompile(*delegate) ? analyse({}) : analysed_code(d);
  } else {
    code = analysed_code(code_owner);
  }
  // Empty code succeeds at once with all its gas returned, and the transfer stands.
  if (code->size == 0) {
    FrameResult r;
    r.reason = SuccessReason::stop;
    r.gas_left = msg.gas;
    return r;
  }
  FrameResult r = execute(msg, std::move(code));
  // Revert and halt both roll back to the snapshot; the result still carries its gas_left.
  if (r.status != FrameStatus::success) revert_to(snap);
  return r;
}

FrameResult Vm::create(const Message& msg) {
  if (msg.depth > kMaxDepth) return refused(msg.gas);
  Account& creator = account(msg.sender);
  if (creator.balance < msg.value) return refused(msg.gas);
  // A creator whose nonce is at its maximum cannot create, since the increment below would wrap.
  if (creator.nonce == UINT64_MAX) return refused(msg.gas);
  const Address addr = msg.kind == Message::Kind::create2
                           ? create2_address(msg.sender, msg.salt, msg.input)
                           : create_address(msg.sender, creator.nonce);
  // The creator's nonce is raised before the collision check and outside the snapshot, so it stays
  // raised when the address collides.
  set_nonce(msg.sender, creator, creator.nonce + 1);
  warm_account(addr);
  Account& target = account(addr);
  // An address collides when it has a nonce or code, or when it existed before this transaction,
  // was not created in it, and has storage in the database.
  if (target.nonce != 0 || target.code_hash != kEmptyCodeHash ||
      (!target.created && target.existed && db_.has_storage(addr)))
    return failed(HaltReason::create_collision);

  const Snapshot snap = snapshot();
  mark_created(addr, target);
  set_nonce(addr, target, 1);
  if (!msg.value.is_zero()) transfer(msg.sender, addr, msg.value);

  Message m = msg;
  m.recipient = addr;
  m.code_address = addr;
  m.input = {};  // init code sees empty call data
  FrameResult r = execute(m, analyse(msg.input));
  if (r.status != FrameStatus::success) {
    revert_to(snap);
    return r;
  }
  auto fail = [&](HaltReason reason) {
    revert_to(snap);
    return failed(reason);
  };
  // Each check on the returned code reverts everything since the snapshot; 100 bytes of code need
  // 100 times kGasCodeDepositByte of gas left, or the creation fails as out of gas.
  if (r.output.size() > kMaxCodeSize) return fail(HaltReason::code_size_exceeded);
  if (!r.output.empty() && r.output[0] == 0xef) return fail(HaltReason::invalid_code_prefix);
  const int64_t deposit = kGasCodeDepositByte * static_cast<int64_t>(r.output.size());
  if (r.gas_left < deposit) return fail(HaltReason::out_of_gas);
  r.gas_left -= deposit;
  set_code(addr, target, std::move(r.output));
  // The init code's output becomes the account's code rather than return data, so it is cleared
  // and the new address is reported instead.
  r.output.clear();
  r.created = addr;
  return r;
}

}  // namespace evm_engine::detail
