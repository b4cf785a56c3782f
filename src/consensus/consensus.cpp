#include "consensus/consensus.h"

#include <array>
#include <chrono>
#include <cstring>

#include "evm/evm_db.h"
#include "evm/text_keys.h"
#include "platform/hash/hash.h"
#include "platform/hex/hex.h"

namespace consensus {
namespace {

using u128 = unsigned __int128;

constexpr std::array<char, 42> lower_case(std::string_view text) {
  std::array<char, 42> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = text[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

constexpr std::array<char, 42> kStakingKey = lower_case(STAKING_CONTRACT_ADDRESS);
static_assert(STAKING_CONTRACT_ADDRESS.size() == kStakingKey.size());

const evm::StorageMap* staking_storage(const evm::EvmState& evm) {
  const evm::EvmAccountData* account =
      evm.accounts.find(std::string_view(kStakingKey.data(), kStakingKey.size()));
  return account == nullptr ? nullptr : &account->storage;
}

uint256 read_word(const evm::StorageMap* storage, const uint256& slot) {
  if (storage == nullptr) return {};
  const std::string* value = storage->find(evm::SlotKey(slot).view());
  return value == nullptr ? uint256{} : evm::parse_slot_value(*value);
}

uint256 keccak_word(std::span<const uint8_t> bytes) {
  return mv_uint256::load_be32(hash::keccak256(bytes).data());
}

// First slot of the stake record that the mapping keeps for key word w.
uint256 record_slot(const uint256& w) {
  std::array<uint8_t, 64> preimage;
  mv_uint256::store_be32(w, preimage.data());
  mv_uint256::store_be32(uint256{STAKES_SLOT}, preimage.data() + 32);
  return keccak_word(preimage);
}

std::string address_of_word(const uint256& w) {
  const std::array<uint8_t, 32> be = mv_uint256::to_be(w);
  std::string out(42, '0');
  out[1] = 'x';
  hex::encode_to(out.data() + 2, std::span<const uint8_t>(be).subspan(12));
  return out;
}

}  // namespace

uint64_t current_slot(uint64_t slot_duration_ms) {
  if (slot_duration_ms == 0) return 0;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock before the epoch is outside the range; it counts as slot 0 rather than wrapping.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms) / slot_duration_ms;
}

uint64_t slot_of(uint64_t timestamp, uint64_t slot_duration_ms) {
  if (slot_duration_ms == 0) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(timestamp) * 1000 / slot_duration_ms);
}

std::optional<std::string> compute_leader(uint64_t slot, const std::vector<Validator>& validators) {
  // 1. No validators, no leader.
  if (validators.empty()) return std::nullopt;
  // 2-3. Total stake modulo 2^128; a zero total has no leader.
  u128 total = 0;
  for (const Validator& v : validators) total += v.stake;
  if (total == 0) return std::nullopt;
  // 4-5. The draw: the last 16 bytes of keccak256(slot as 8 big-endian bytes), modulo total.
  std::array<uint8_t, 8> slot_be;
  for (int i = 0; i < 8; ++i) slot_be[i] = static_cast<uint8_t>(slot >> (56 - 8 * i));
  const hash::Digest32 h = hash::keccak256(slot_be);
  u128 r = 0;
  for (size_t i = 16; i < 32; ++i) r = (r << 8) | h[i];
  r %= total;
  // 6. The first entry whose running sum (modulo 2^128) passes r.
  u128 running = 0;
  for (const Validator& v : validators) {
    running += v.stake;
    if (r < running) return v.address;
  }
  // 7. Kept for sums that wrap; the last running sum equals total, so the loop always decides.
  return validators.back().address;
}

uint256 read_storage_slot(const evm::EvmState& evm, const uint256& slot) {
  return read_word(staking_storage(evm), slot);
}

std::vector<Validator> get_active_validators(const evm::EvmState& evm) {
  // The account is found once; every word below is read from its storage map.
  const evm::StorageMap* storage = staking_storage(evm);
  // 1. The array length; zero or wider than 64 bits means no validators.
  const uint256 count = read_word(storage, uint256{VALIDATORS_SLOT});
  if (count.is_zero() || !count.fits_u64()) return {};
  // 2. Elements start at keccak256 of the slot number's 32 big-endian bytes.
  const uint256 base = keccak_word(mv_uint256::to_be(uint256{VALIDATORS_SLOT}));
  // 3. Each element in array order.
  std::vector<Validator> out;
  for (uint64_t i = 0; i < count.low64(); ++i) {
    const uint256 w = read_word(storage, base + uint256{i});
    // The whole word is the mapping key; only its low 20 bytes make the address.
    const uint256 record = record_slot(w);
    if (read_word(storage, record + uint256{3}).is_zero()) continue;
    const uint256 s = read_word(storage, record);
    const u128 stake = s.bit_length() > 128 ? evm::U128_MAX : s.low128();
    out.push_back({address_of_word(w), stake});
  }
  // 4.
  return out;
}

}  // namespace consensus
