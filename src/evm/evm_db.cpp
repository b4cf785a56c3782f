#include "evm/evm_db.h"

#include <array>

#include "evm/text_keys.h"
#include "platform/hash/hash.h"
#include "platform/hex/hex.h"

namespace evm {
namespace {

// Keccak-256 of stored code, remembered for the code buffers this thread saw last. An entry is
// used only when its bytes equal the code asked about, so a reused buffer can never give a
// stale hash; the result is the hash itself in every case.
evm_engine::Hash code_hash(const std::vector<uint8_t>& code) {
  struct Entry {
    const uint8_t* data = nullptr;
    std::vector<uint8_t> code;
    evm_engine::Hash hash{};
  };
  static constexpr size_t kEntries = 16;
  thread_local std::array<Entry, kEntries> entries;
  const size_t index = (reinterpret_cast<uintptr_t>(code.data()) >> 4) % kEntries;
  Entry& e = entries[index];
  if (e.data != code.data() || e.code != code) {
    e.data = code.data();
    e.code = code;
    e.hash = hash::keccak256(code);
  }
  return e.hash;
}

}  // namespace

const EvmDb::Account& EvmDb::account(const evm_engine::Address& address) {
  if (has_last_ && last_.address == address) return last_;
  has_last_ = true;
  if (writable_ == nullptr) {
    last_ = Account{address, state_.accounts.find(AddrKey(address).view()), nullptr};
    return last_;
  }
  for (size_t i = 0; i < account_count_; ++i)
    if (accounts_[i].address == address) return last_ = accounts_[i];
  const auto found = writable_->accounts.find_for_write(AddrKey(address).view());
  last_ = Account{address, found.value, found.writable};
  if (account_count_ < accounts_.size()) accounts_[account_count_++] = last_;
  return last_;
}

std::optional<evm_engine::AccountInfo> EvmDb::basic(const evm_engine::Address& address) {
  const EvmAccountData* a = account(address).data;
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

uint64_t EvmDb::nonce_of(const evm_engine::Address& address) {
  const EvmAccountData* a = account(address).data;
  return a == nullptr ? 0 : a->nonce;
}

uint256 EvmDb::storage(const evm_engine::Address& address, const uint256& slot) {
  const Account& a = account(address);
  if (a.data == nullptr) return {};
  const SlotKey key(slot);
  const std::string* value;
  if (a.writable != nullptr) {
    const auto found = a.writable->storage.find_for_write(key.view());
    value = found.value;
    if (found.writable != nullptr && slot_count_ < slots_.size())
      slots_[slot_count_++] = Slot{a.writable, slot, found.writable};
  } else {
    value = a.data->storage.find(key.view());
  }
  return value == nullptr ? uint256{} : parse_slot_value(*value);
}

EvmAccountData* EvmDb::writable_account(const evm_engine::Address& address) const {
  for (size_t i = 0; i < account_count_; ++i)
    if (accounts_[i].address == address) return accounts_[i].writable;
  return nullptr;
}

std::string* EvmDb::writable_slot(const EvmAccountData* account, const uint256& slot) const {
  for (size_t i = 0; i < slot_count_; ++i)
    if (slots_[i].account == account && slots_[i].slot == slot) return slots_[i].writable;
  return nullptr;
}

evm_engine::Bytes EvmDb::code_by_hash(const evm_engine::Hash&) { return {}; }

evm_engine::Hash EvmDb::block_hash(uint64_t number) {
  return hash::keccak256(mv_uint256::to_be(uint256{number}));
}

uint256 parse_slot_value(std::string_view text) {
  text = hex::strip_0x(text, hex::Prefixes::every);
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
