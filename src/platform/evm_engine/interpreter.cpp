// The instruction loop: one table of static gas and stack effects, one switch, a fixed stack.
#include <algorithm>
#include <array>
#include <cstring>

#include "platform/evm_engine/vm.h"

namespace evm_engine::detail {
namespace {

struct OpInfo {
  int16_t gas = 0;
  uint8_t inputs = 0;
  uint8_t outputs = 0;
  bool defined = false;
};

constexpr std::array<OpInfo, 256> make_table() {
  std::array<OpInfo, 256> t{};
  auto def = [&t](int op, int gas, int in, int out) {
    t[op] = {static_cast<int16_t>(gas), static_cast<uint8_t>(in), static_cast<uint8_t>(out), true};
  };
  def(0x00, 0, 0, 0);
  def(0x01, 3, 2, 1);
  def(0x02, 5, 2, 1);
  def(0x03, 3, 2, 1);
  def(0x04, 5, 2, 1);
  def(0x05, 5, 2, 1);
  def(0x06, 5, 2, 1);
  def(0x07, 5, 2, 1);
  def(0x08, 8, 3, 1);
  def(0x09, 8, 3, 1);
  def(0x0a, 10, 2, 1);
  def(0x0b, 5, 2, 1);
  for (int op = 0x10; op <= 0x14; ++op) def(op, 3, 2, 1);
  def(0x15, 3, 1, 1);
  for (int op = 0x16; op <= 0x18; ++op) def(op, 3, 2, 1);
  def(0x19, 3, 1, 1);
  for (int op = 0x1a; op <= 0x1d; ++op) def(op, 3, 2, 1);
  def(0x20, 30, 2, 1);
  def(0x30, 2, 0, 1);
  def(0x31, 0, 1, 1);
  def(0x32, 2, 0, 1);
  def(0x33, 2, 0, 1);
  def(0x34, 2, 0, 1);
  def(0x35, 3, 1, 1);
  def(0x36, 2, 0, 1);
  def(0x37, 3, 3, 0);
  def(0x38, 2, 0, 1);
  def(0x39, 3, 3, 0);
  def(0x3a, 2, 0, 1);
  def(0x3b, 0, 1, 1);
  def(0x3c, 0, 4, 0);
  def(0x3d, 2, 0, 1);
  def(0x3e, 3, 3, 0);
  def(0x3f, 0, 1, 1);
  def(0x40, 20, 1, 1);
  for (int op = 0x41; op <= 0x46; ++op) def(op, 2, 0, 1);
  def(0x47, 5, 0, 1);
  def(0x48, 2, 0, 1);
  def(0x49, 3, 1, 1);
  def(0x4a, 2, 0, 1);
  def(0x50, 2, 1, 0);
  def(0x51, 3, 1, 1);
  def(0x52, 3, 2, 0);
  def(0x53, 3, 2, 0);
  def(0x54, 0, 1, 1);
  def(0x55, 0, 2, 0);
  def(0x56, 8, 1, 0);
  def(0x57, 10, 2, 0);
  def(0x58, 2, 0, 1);
  def(0x59, 2, 0, 1);
  def(0x5a, 2, 0, 1);
  def(0x5b, 1, 0, 0);
  def(0x5c, 100, 1, 1);
  def(0x5d, 100, 2, 0);
  def(0x5e, 3, 3, 0);
  def(0x5f, 2, 0, 1);
  for (int op = 0x60; op <= 0x7f; ++op) def(op, 3, 0, 1);
  for (int n = 1; n <= 16; ++n) def(0x7f + n, 3, n, n + 1);
  for (int n = 1; n <= 16; ++n) def(0x8f + n, 3, n + 1, n + 1);
  for (int n = 0; n <= 4; ++n) def(0xa0 + n, 375 + 375 * n, n + 2, 0);
  def(0xf0, 32000, 3, 1);
  def(0xf1, 0, 7, 1);
  def(0xf2, 0, 7, 1);
  def(0xf3, 0, 2, 0);
  def(0xf4, 0, 6, 1);
  def(0xf5, 32000, 4, 1);
  def(0xfa, 0, 6, 1);
  def(0xfd, 0, 2, 0);
  def(0xff, 5000, 1, 0);
  return t;
}

constexpr std::array<OpInfo, 256> kOps = make_table();
constexpr int kStackLimit = 1024;
// Memory beyond this is unaffordable with any 64-bit gas amount, so larger offsets run out of gas.
constexpr uint64_t kMemoryLimit = 1ull << 32;

int64_t memory_cost(uint64_t words) {
  return static_cast<int64_t>(3 * words + words * words / 512);
}

uint64_t words(uint64_t bytes) { return (bytes + 31) / 32; }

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

FrameResult Vm::execute(const Message& msg, std::shared_ptr<const Code> code_ptr) {
  const Code& code = *code_ptr;
  const uint8_t* const c = code.padded.data();
  uint256* const base = stack_pool.at(msg.depth);
  uint256* sp = base;  // next free cell; the top is sp[-1]
  Bytes& memory = stack_pool.memory_at(msg.depth);
  Bytes return_data;
  int64_t gas = msg.gas;
  uint64_t pc = 0;
  const Address& self = msg.recipient;
  FrameResult result;

  // Grows memory to cover [offset, offset + size) and charges for it; false when out of gas.
  auto expand = [&](const uint256& offset, const uint256& size) -> bool {
    if (size.is_zero()) return true;
    if (!offset.fits_u64() || !size.fits_u64() || offset.w[0] >= kMemoryLimit ||
        size.w[0] >= kMemoryLimit)
      return false;
    const uint64_t end = offset.w[0] + size.w[0];
    if (end <= memory.size()) return true;
    const uint64_t new_words = words(end);
    gas -= memory_cost(new_words) - memory_cost(memory.size() / 32);
    if (gas < 0) return false;
    memory.resize(new_words * 32, 0);
    return true;
  };
  // Copies [src_off, src_off+size) of `src` into memory (zero-filled beyond src).
  auto copy_to_memory = [&](uint64_t dst, std::span<const uint8_t> src, const uint256& src_off,
                            uint64_t size) {
    if (size == 0) return;
    uint64_t have = 0;
    if (src_off.fits_u64() && src_off.w[0] < src.size())
      have = std::min<uint64_t>(size, src.size() - src_off.w[0]);
    if (have) std::memcpy(memory.data() + dst, src.data() + src_off.w[0], have);
    if (have < size) std::memset(memory.data() + dst + have, 0, size - have);
  };
  auto halt = [&](HaltReason r) {
    result.status = FrameStatus::halt;
    result.halt = r;
    result.gas_left = 0;
    return result;
  };
  auto access_cost = [&](const Address& a) -> int64_t { return warm_account(a) ? 2600 : 100; };

#define MV_OOG() return halt(HaltReason::out_of_gas)
#define MV_CHARGE(amount)                \
  do {                                   \
    if ((gas -= (amount)) < 0) MV_OOG(); \
  } while (0)

  // Without an interrupt to ask, the frame's gas never falls below this.
  int64_t next_poll = env_.interrupt ? gas - kInterruptGas : INT64_MIN;

  for (;;) {
    const uint8_t op = c[pc];
    const OpInfo info = kOps[op];
    if (!info.defined) return halt(HaltReason::invalid_opcode);
    const ptrdiff_t height = sp - base;
    if (height < info.inputs) return halt(HaltReason::stack_underflow);
    if (height - info.inputs + info.outputs > kStackLimit) return halt(HaltReason::stack_overflow);
    if ((gas -= info.gas) < 0) MV_OOG();
    if (gas < next_poll) {
      if (interrupted()) {
        result.status = FrameStatus::interrupted;
        return result;
      }
      next_poll = gas - kInterruptGas;
    }

    switch (op) {
      case 0x00:  // STOP
        result.reason = SuccessReason::stop;
        result.gas_left = gas;
        return result;
      case 0x01:
        sp[-2] = sp[-1] + sp[-2];
        --sp;
        break;
      case 0x02:
        sp[-2] = sp[-1] * sp[-2];
        --sp;
        break;
      case 0x03:
        sp[-2] = sp[-1] - sp[-2];
        --sp;
        break;
      case 0x04:
        sp[-2] = sp[-1] / sp[-2];
        --sp;
        break;
      case 0x05:
        sp[-2] = sdiv(sp[-1], sp[-2]);
        --sp;
        break;
      case 0x06:
        sp[-2] = sp[-1] % sp[-2];
        --sp;
        break;
      case 0x07:
        sp[-2] = smod(sp[-1], sp[-2]);
        --sp;
        break;
      case 0x08:
        sp[-3] = addmod(sp[-1], sp[-2], sp[-3]);
        sp -= 2;
        break;
      case 0x09:
        sp[-3] = mulmod(sp[-1], sp[-2], sp[-3]);
        sp -= 2;
        break;
      case 0x0a: {  // EXP
        const unsigned bytes = (sp[-2].bit_length() + 7) / 8;
        MV_CHARGE(50 * static_cast<int64_t>(bytes));
        sp[-2] = exp(sp[-1], sp[-2]);
        --sp;
        break;
      }
      case 0x0b:
        sp[-2] = signextend(sp[-1], sp[-2]);
        --sp;
        break;
      case 0x10:
        sp[-2] = uint256{sp[-1] < sp[-2]};
        --sp;
        break;
      case 0x11:
        sp[-2] = uint256{sp[-1] > sp[-2]};
        --sp;
        break;
      case 0x12:
        sp[-2] = uint256{slt(sp[-1], sp[-2])};
        --sp;
        break;
      case 0x13:
        sp[-2] = uint256{sgt(sp[-1], sp[-2])};
        --sp;
        break;
      case 0x14:
        sp[-2] = uint256{sp[-1] == sp[-2]};
        --sp;
        break;
      case 0x15:
        sp[-1] = uint256{sp[-1].is_zero()};
        break;
      case 0x16:
        sp[-2] = sp[-1] & sp[-2];
        --sp;
        break;
      case 0x17:
        sp[-2] = sp[-1] | sp[-2];
        --sp;
        break;
      case 0x18:
        sp[-2] = sp[-1] ^ sp[-2];
        --sp;
        break;
      case 0x19:
        sp[-1] = ~sp[-1];
        break;
      case 0x1a:
        sp[-2] = byte_at(sp[-1], sp[-2]);
        --sp;
        break;
      case 0x1b:
        sp[-2] = shl(sp[-2], shift_amount(sp[-1]));
        --sp;
        break;
      case 0x1c:
        sp[-2] = shr(sp[-2], shift_amount(sp[-1]));
        --sp;
        break;
      case 0x1d:
        sp[-2] = sar(sp[-2], shift_amount(sp[-1]));
        --sp;
        break;
      case 0x20: {  // KECCAK256
        const uint256 off = sp[-1], size = sp[-2];
        if (!expand(off, size)) MV_OOG();
        MV_CHARGE(6 * static_cast<int64_t>(words(size.w[0])));
        const Hash h =
            size.is_zero() ? keccak({}) : keccak(std::span(memory.data() + off.w[0], size.w[0]));
        sp[-2] = load_be32(h.data());
        --sp;
        break;
      }
      case 0x30:
        *sp++ = from_address(self);
        break;
      case 0x31: {  // BALANCE
        const Address a = to_address(sp[-1]);
        MV_CHARGE(access_cost(a));
        sp[-1] = account(a).balance;
        break;
      }
      case 0x32:
        *sp++ = from_address(env_.tx.caller);
        break;
      case 0x33:
        *sp++ = from_address(msg.sender);
        break;
      case 0x34:
        *sp++ = msg.value;
        break;
      case 0x35: {  // CALLDATALOAD
        uint8_t buf[32] = {};
        if (sp[-1].fits_u64() && sp[-1].w[0] < msg.input.size()) {
          const uint64_t off = sp[-1].w[0];
          std::memcpy(buf, msg.input.data() + off, std::min<uint64_t>(32, msg.input.size() - off));
        }
        sp[-1] = load_be32(buf);
        break;
      }
      case 0x36:
        *sp++ = uint256{msg.input.size()};
        break;
      case 0x37:    // CALLDATACOPY
      case 0x39:    // CODECOPY
      case 0x3e: {  // RETURNDATACOPY
        const uint256 dst = sp[-1], src = sp[-2], size = sp[-3];
        sp -= 3;
        std::span<const uint8_t> data =
            op == 0x37 ? msg.input
                       : (op == 0x39 ? std::span<const uint8_t>(c, code.size) : return_data);
        if (op == 0x3e) {
          // Reading past the end of the return data is an error, not zero-fill.
          const auto [end, overflow] = add_overflow(src, size);
          if (overflow || end > uint256{return_data.size()})
            return halt(HaltReason::return_data_out_of_bounds);
        }
        if (!expand(dst, size)) MV_OOG();
        MV_CHARGE(3 * static_cast<int64_t>(words(size.w[0])));
        copy_to_memory(dst.w[0], data, src, size.is_zero() ? 0 : size.w[0]);
        break;
      }
      case 0x38:
        *sp++ = uint256{code.size};
        break;
      case 0x3a:
        *sp++ = gas_price_;
        break;
      case 0x3b: {  // EXTCODESIZE
        const Address a = to_address(sp[-1]);
        MV_CHARGE(access_cost(a));
        sp[-1] = uint256{code_of(account(a)).size()};
        break;
      }
      case 0x3c: {  // EXTCODECOPY
        const Address a = to_address(sp[-1]);
        const uint256 dst = sp[-2], src = sp[-3], size = sp[-4];
        sp -= 4;
        MV_CHARGE(access_cost(a));
        if (!expand(dst, size)) MV_OOG();
        MV_CHARGE(3 * static_cast<int64_t>(words(size.w[0])));
        if (!size.is_zero()) copy_to_memory(dst.w[0], code_of(account(a)), src, size.w[0]);
        break;
      }
      case 0x3d:
        *sp++ = uint256{return_data.size()};
        break;
      case 0x3f: {  // EXTCODEHASH
        const Address a = to_address(sp[-1]);
        MV_CHARGE(access_cost(a));
        Account& acc = account(a);
        sp[-1] = acc.empty() ? uint256{} : load_be32(acc.code_hash.data());
        break;
      }
      case 0x40: {  // BLOCKHASH
        const uint256 n = sp[-1];
        const uint64_t cur = env_.block.number;
        uint256 h;
        if (n.fits_u64() && n.w[0] < cur && cur - n.w[0] <= 256)
          h = from_be(db_.block_hash(n.w[0]));
        sp[-1] = h;
        break;
      }
      case 0x41:
        *sp++ = from_address(env_.block.coinbase);
        break;
      case 0x42:
        *sp++ = uint256{env_.block.timestamp};
        break;
      case 0x43:
        *sp++ = uint256{env_.block.number};
        break;
      case 0x44:
        *sp++ = load_be32(env_.block.prevrandao.data());
        break;
      case 0x45:
        *sp++ = env_.block.gas_limit;
        break;
      case 0x46:
        *sp++ = uint256{env_.block.chain_id};
        break;
      case 0x47:
        *sp++ = account(self).balance;
        break;
      case 0x48:
        *sp++ = env_.block.base_fee;
        break;
      case 0x49: {  // BLOBHASH
        const auto& hashes = env_.tx.blob_hashes;
        sp[-1] = sp[-1].fits_u64() && sp[-1].w[0] < hashes.size()
                     ? load_be32(hashes[sp[-1].w[0]].data())
                     : uint256{};
        break;
      }
      case 0x4a:
        *sp++ = blob_base_fee_;
        break;
      case 0x50:
        --sp;
        break;
      case 0x51: {  // MLOAD
        if (!expand(sp[-1], uint256{32})) MV_OOG();
        sp[-1] = load_be32(memory.data() + sp[-1].w[0]);
        break;
      }
      case 0x52: {  // MSTORE
        if (!expand(sp[-1], uint256{32})) MV_OOG();
        store_be32(sp[-2], memory.data() + sp[-1].w[0]);
        sp -= 2;
        break;
      }
      case 0x53: {  // MSTORE8
        if (!expand(sp[-1], uint256{1})) MV_OOG();
        memory[sp[-1].w[0]] = static_cast<uint8_t>(sp[-2].w[0]);
        sp -= 2;
        break;
      }
      case 0x54: {  // SLOAD
        bool cold;
        const uint256 v = sload(self, sp[-1], cold);
        MV_CHARGE(cold ? 2100 : 100);
        sp[-1] = v;
        break;
      }
      case 0x55: {  // SSTORE (EIP-2200 with EIP-2929 and EIP-3529)
        if (msg.is_static) return halt(HaltReason::state_change_in_static_call);
        if (gas <= 2300) MV_OOG();
        const uint256 key = sp[-1], value = sp[-2];
        sp -= 2;
        Account& acc = account(self);
        Slot& s = slot(acc, self, key);
        int64_t cost = 0;
        if (!s.warm) {
          s.warm = true;
          journal_.push_back({JournalKind::storage_warm, self, key, {}});
          cost += 2100;
        }
        const uint256 original = s.original, current = s.current;
        if (current == value) {
          cost += 100;
        } else if (original == current) {
          if (original.is_zero()) {
            cost += 20000;
          } else {
            cost += 2900;
            if (value.is_zero()) refund_ += 4800;
          }
        } else {
          cost += 100;
          if (!original.is_zero()) {
            if (current.is_zero())
              refund_ -= 4800;
            else if (value.is_zero())
              refund_ += 4800;
          }
          if (original == value) refund_ += original.is_zero() ? 19900 : 2800;
        }
        MV_CHARGE(cost);
        if (current != value) {
          touch(self, acc);
          set_storage(self, s, key, value);
        }
        break;
      }
      case 0x56: {  // JUMP
        const uint256 dst = sp[-1];
        --sp;
        if (!dst.fits_u64() || !code.is_jumpdest(dst.w[0]))
          return halt(HaltReason::bad_jump_destination);
        pc = dst.w[0];
        continue;
      }
      case 0x57: {  // JUMPI
        const uint256 dst = sp[-1], cond = sp[-2];
        sp -= 2;
        if (!cond.is_zero()) {
          if (!dst.fits_u64() || !code.is_jumpdest(dst.w[0]))
            return halt(HaltReason::bad_jump_destination);
          pc = dst.w[0];
          continue;
        }
        break;
      }
      case 0x58:
        *sp++ = uint256{pc};
        break;
      case 0x59:
        *sp++ = uint256{memory.size()};
        break;
      case 0x5a:
        *sp++ = uint256{static_cast<uint64_t>(gas)};
        break;
      case 0x5b:
        break;
      case 0x5c:
        sp[-1] = tload(self, sp[-1]);
        break;
      case 0x5d:  // TSTORE
        if (msg.is_static) return halt(HaltReason::state_change_in_static_call);
        tstore(self, sp[-1], sp[-2]);
        sp -= 2;
        break;
      case 0x5e: {  // MCOPY
        const uint256 dst = sp[-1], src = sp[-2], size = sp[-3];
        sp -= 3;
        if (!size.is_zero()) {
          if (!expand(dst > src ? dst : src, size)) MV_OOG();
          MV_CHARGE(3 * static_cast<int64_t>(words(size.w[0])));
          std::memmove(memory.data() + dst.w[0], memory.data() + src.w[0], size.w[0]);
        }
        break;
      }
      case 0x5f:
        *sp++ = uint256{};
        break;
      case 0xf3:    // RETURN
      case 0xfd: {  // REVERT
        const uint256 off = sp[-1], size = sp[-2];
        if (!expand(off, size)) MV_OOG();
        if (!size.is_zero())
          result.output.assign(memory.begin() + off.w[0], memory.begin() + off.w[0] + size.w[0]);
        result.status = op == 0xf3 ? FrameStatus::success : FrameStatus::revert;
        result.gas_left = gas;
        return result;
      }
      case 0xf0:    // CREATE
      case 0xf5: {  // CREATE2
        if (msg.is_static) return halt(HaltReason::state_change_in_static_call);
        const uint256 value = sp[-1], off = sp[-2], size = sp[-3];
        const uint256 salt = op == 0xf5 ? sp[-4] : uint256{};
        sp -= op == 0xf5 ? 4 : 3;
        if (!expand(off, size)) MV_OOG();
        if (!size.is_zero() && size.w[0] > kMaxInitCodeSize) MV_OOG();
        const int64_t init_words = static_cast<int64_t>(words(size.is_zero() ? 0 : size.w[0]));
        MV_CHARGE(2 * init_words + (op == 0xf5 ? 6 * init_words : 0));
        return_data.clear();
        Message m;
        m.kind = op == 0xf5 ? Message::Kind::create2 : Message::Kind::create;
        m.depth = msg.depth + 1;
        m.gas = gas - gas / 64;
        m.sender = self;
        m.value = value;
        m.salt = salt;
        m.input = size.is_zero() ? std::span<const uint8_t>()
                                 : std::span<const uint8_t>(memory.data() + off.w[0], size.w[0]);
        gas -= m.gas;
        // The init code is copied so that the frame may not see its parent's memory change.
        const Bytes init(m.input.begin(), m.input.end());
        m.input = init;
        FrameResult r = create(m);
        if (r.status == FrameStatus::interrupted) return r;
        gas += r.gas_left;
        if (r.status == FrameStatus::revert) return_data = std::move(r.output);
        *sp++ = r.status == FrameStatus::success ? from_address(r.created) : uint256{};
        break;
      }
      case 0xf1:    // CALL
      case 0xf2:    // CALLCODE
      case 0xf4:    // DELEGATECALL
      case 0xfa: {  // STATICCALL
        const uint256 requested = sp[-1];
        const Address target = to_address(sp[-2]);
        const bool has_value = op == 0xf1 || op == 0xf2;
        const uint256 value = has_value ? sp[-3] : uint256{};
        const int k = has_value ? 3 : 2;
        const uint256 in_off = sp[-k - 1], in_size = sp[-k - 2];
        const uint256 out_off = sp[-k - 3], out_size = sp[-k - 4];
        sp -= k + 4;
        if (op == 0xf1 && msg.is_static && !value.is_zero())
          return halt(HaltReason::state_change_in_static_call);
        if (!expand(in_off, in_size) || !expand(out_off, out_size)) MV_OOG();
        int64_t cost = access_cost(target);
        Account& dest = account(target);
        std::optional<Address> delegate = delegation_target(code_of(dest));
        if (delegate) cost += access_cost(*delegate);
        if (!value.is_zero()) {
          cost += 9000;
          if (op == 0xf1 && account(target).empty()) cost += 25000;
        }
        MV_CHARGE(cost);
        const int64_t cap = gas - gas / 64;
        int64_t call_gas = requested.fits_u64() && requested.w[0] < static_cast<uint64_t>(cap)
                               ? static_cast<int64_t>(requested.w[0])
                               : cap;
        gas -= call_gas;
        if (!value.is_zero()) call_gas += 2300;
        Message m;
        m.depth = msg.depth + 1;
        m.gas = call_gas;
        m.code_address = target;
        m.input = in_size.is_zero()
                      ? std::span<const uint8_t>()
                      : std::span<const uint8_t>(memory.data() + in_off.w[0], in_size.w[0]);
        switch (op) {
          case 0xf1:
            m.kind = Message::Kind::call;
            m.recipient = target;
            m.sender = self;
            m.value = value;
            m.is_static = msg.is_static;
            break;
          case 0xf2:
            m.kind = Message::Kind::callcode;
            m.recipient = self;
            m.sender = self;
            m.value = value;
            m.is_static = msg.is_static;
            break;
          case 0xf4:
            m.kind = Message::Kind::delegatecall;
            m.recipient = self;
            m.sender = msg.sender;
            m.value = msg.value;
            m.transfers_value = false;
            m.is_static = msg.is_static;
            break;
          default:
            m.kind = Message::Kind::staticcall;
            m.recipient = target;
            m.sender = self;
            m.is_static = true;
            break;
        }
        const Bytes input(m.input.begin(), m.input.end());
        m.input = input;
        FrameResult r = call(m);
        if (r.status == FrameStatus::interrupted) return r;
        gas += r.gas_left;
        return_data = std::move(r.output);
        if (!out_size.is_zero()) {
          const uint64_t n = std::min<uint64_t>(out_size.w[0], return_data.size());
          if (n) std::memcpy(memory.data() + out_off.w[0], return_data.data(), n);
        }
        *sp++ = uint256{r.status == FrameStatus::success};
        break;
      }
      case 0xff: {  // SELFDESTRUCT (EIP-6780)
        if (msg.is_static) return halt(HaltReason::state_change_in_static_call);
        const Address heir = to_address(sp[-1]);
        --sp;
        int64_t cost = warm_account(heir) ? 2600 : 0;
        Account& me = account(self);
        if (!me.balance.is_zero() && account(heir).empty()) cost += 25000;
        MV_CHARGE(cost);
        const uint256 balance = me.balance;
        Account& heir_acc = account(heir);
        if (heir != self) {
          set_balance(heir, heir_acc, heir_acc.balance + balance);
          set_balance(self, me, uint256{});
        } else {
          touch(heir, heir_acc);
        }
        if (me.created) {
          set_balance(self, me, uint256{});
          mark_self_destructed(self, me);
        }
        result.reason = SuccessReason::self_destructed;
        result.gas_left = gas;
        return result;
      }
      default:
        if (op >= 0x60 && op <= 0x7f) {  // PUSH1..PUSH32
          const unsigned n = op - 0x5f;
          uint8_t buf[32] = {};
          std::memcpy(buf + 32 - n, c + pc + 1, n);
          *sp++ = load_be32(buf);
          pc += n;
        } else if (op >= 0x80 && op <= 0x8f) {  // DUP
          const int n = op - 0x7f;
          *sp = sp[-n];
          ++sp;
        } else if (op >= 0x90 && op <= 0x9f) {  // SWAP
          const int n = op - 0x8f;
          std::swap(sp[-1], sp[-1 - n]);
        } else if (op >= 0xa0 && op <= 0xa4) {  // LOG
          if (msg.is_static) return halt(HaltReason::state_change_in_static_call);
          const unsigned n = op - 0xa0;
          const uint256 off = sp[-1], size = sp[-2];
          if (!expand(off, size)) MV_OOG();
          MV_CHARGE(8 * static_cast<int64_t>(size.is_zero() ? 0 : size.w[0]));
          Log log;
          log.address = self;
          for (unsigned i = 0; i < n; ++i)
            log.topics.push_back(to_be(sp[-3 - static_cast<int>(i)]));
          if (!size.is_zero())
            log.data.assign(memory.begin() + off.w[0], memory.begin() + off.w[0] + size.w[0]);
          sp -= n + 2;
          logs_.push_back(std::move(log));
        }
        break;
    }
    ++pc;
  }
#undef MV_CHARGE
#undef MV_OOG
}

}  // namespace evm_engine::detail
