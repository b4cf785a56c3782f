#include "evm/evm_db.h"

#include <mutex>

#include "evm/text_keys.h"
#include "platform/hash/hash.h"
#include "platform/hex/hex.h"

namespace evm {
namespace {

// Keccak-256 of stored code, remembered for the code buffers seen last. An entry is used only
// when its bytes equal the code asked about, so a reused buffer can never give a stale hash;
// the result is the hash itself in every case.
evm_engine::Hash code_hash(const std::vector<uint8_t>& code) {
  struct Entry {
    const uint8_t* data = nullptr;
    std::vector<uint8_t> code;
    evm_engine::Hash hash{};
  };
  static constexpr size_t kEntries = 64;
  static std::mutex mutex;
  static Entry entries[kEntries];
  const size_t index = (reinterpret_cast<uintptr_t>(code.data()) >> 4) % kEntries;
  std::lock_guard lock(mutex);
  Entry& e = entries[index];
  if (e.data != code.data() || e.code != code) {
    e.data = code.data();
    e.code = code;
    e.hash = hash::keccak256(code);
  }
  return e.hash;
}

}  // namespace

const EvmAccountData* EvmDb::account(const evm_engine::Address& address) {
  if (!has_last_ || last_address_ != address) {
    last_account_ = state_.accounts.find(AddrKey(address).view());
    last_address_ = address;
    has_last_ = true;
  }
  return last_account_;
}

std::optional<evm_engine::AccountInfo> EvmDb::basic(const evm_engine::Address& address) {
  const EvmAccountData* a = account(address);
  if (a == nullptr) return std::nullopt;
  evm_engine::AccountInfo info;
  info.balance = uint256::from_u128(a->balance);
  info.nonce = a->nonce;
  // Empty code is reported as no code with the empty-input hash, so code_by_hash is never asked.
  if (!a->code.empty()) {
    info.code_hash = code_hash(a->code);
    info.code = a->code;
  }
  return info;
}

uint256 EvmDb::storage(const evm_engine::Address& address, const uint256& slot) {
  const EvmAccountData* a = account(address);
  if (a == nullptr) return {};
  const std::string* value = a->storage.find(SlotKey(slot).view());
  return value == nullptr ? uint256{} : parse_slot_value(*value);
}

evm_engine::Bytes EvmDb::code_by_hash(const evm_engine::Hash&) { return {}; }

evm_engine::Hash EvmDb::block_hash(uint64_t number) {
  return hash::keccak256(mv_uint256::to_be(uint256{number}));
}

uint256 parse_slot_value(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  // Digits are placed from the last one up, so each costs a shift of one 64-bit word.
  uint256 value;
  unsigned placed = 0;
  size_t rest = 0;  // digits before the 64th significant one: allowed only as leading zeros
  for (size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    if (c == '_') continue;
    const int d = hex::digit_value(c);
    if (d < 0) return {};
    if (placed == 64) {
      rest = i + 1;
      break;
    }
    value.w[placed / 16] |= static_cast<uint64_t>(d) << ((placed % 16) * 4);
    ++placed;
  }
  for (char c : text.substr(0, rest))
    if (c != '_' && c != '0') return {};
  return value;
}

}  // namespace evm
