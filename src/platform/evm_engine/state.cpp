// The journaled world state of one transaction: accounts and slots are loaded from the database
// on first use and every change is journaled, so a failed frame rolls back exactly its own work.
#include <algorithm>
#include <cstring>

#include "platform/evm_engine/vm.h"
#include "platform/evm_precompiles/precompiles.h"
#include "platform/hash/hash.h"

namespace evm_engine::detail {

Hash keccak(std::span<const uint8_t> data) { return hash::keccak256(data); }

namespace {
// The arena's block: enough for the accounts and slots of ordinary transactions.
constexpr size_t kArenaBytes = 64 << 10;
thread_local std::unique_ptr<std::byte[]> arena_block;
thread_local bool arena_block_in_use = false;
}  // namespace

// A transaction run from inside another on the same thread (a database calling back into the
// engine) gets an arena of its own on the heap rather than the one in use.
Vm::Arena::Arena()
    : Arena([]() -> std::byte* {
        if (arena_block_in_use) return nullptr;
        if (!arena_block) arena_block = std::make_unique<std::byte[]>(kArenaBytes);
        arena_block_in_use = true;
        return arena_block.get();
      }()) {}

Vm::Arena::Arena(std::byte* block)
    : owns_block(block != nullptr), resource(block, block ? kArenaBytes : 0) {}

Vm::Arena::~Arena() {
  if (owns_block) arena_block_in_use = false;
}

namespace {
// The journal's buffer outlives the transaction, so that a long one does not fault in fresh
// pages for every run on the same thread.
thread_local std::vector<JournalEntry> spare_journal;
}  // namespace

Vm::Vm(Database& db, const Environment& env) : db_(db), env_(env) {
  blob_base_fee_ = blob_base_fee(env.block.excess_blob_gas, env.revision);
  journal_.swap(spare_journal);
  journal_.clear();
}

Vm::~Vm() {
  trim_stack_pool();
  journal_.clear();
  // Kept up to a few MiB: enough for ordinary transactions without pinning a huge one's buffer.
  constexpr size_t kKeptEntries = 1 << 16;
  if (journal_.capacity() > spare_journal.capacity() && journal_.capacity() <= kKeptEntries)
    journal_.swap(spare_journal);
}

Account& Vm::account(const Address& a) {
  auto it = accounts_.find(a);
  if (it != accounts_.end()) return it->second;
  Account& acc = accounts_[a];
  if (auto info = db_.basic(a)) {
    acc.balance = info->balance;
    acc.nonce = info->nonce;
    acc.code_hash = info->code_hash;
    if (info->code) {
      // Analyses are shared by code hash, so code must never pass under the empty code's hash.
      if (!info->code->empty() && acc.code_hash == kEmptyCodeHash)
        acc.code_hash = keccak(*info->code);
      acc.code = std::move(info->code);
    }
    acc.existed = acc.exists = true;
  }
  return acc;
}

const Bytes& Vm::code_of(Account& acc) {
  if (!acc.code) {
    if (acc.code_hash == kEmptyCodeHash)
      acc.code.emplace();
    else
      acc.code = db_.code_by_hash(acc.code_hash);
  }
  return *acc.code;
}

namespace {
// Analyses outlive the transaction, so that a contract called in every transaction is copied and
// scanned once per thread, not once per run. An entry is used only when its bytes equal the
// code's, so a database that names two codes by one hash still gets each code's own analysis.
struct AnalysisCache {
  std::unordered_map<Hash, std::shared_ptr<const Code>, HashHash> entries;
  size_t bytes = 0;
};
thread_local AnalysisCache analysis_cache;
constexpr size_t kAnalysisCacheBytes = 8 << 20;
}  // namespace

std::shared_ptr<const Code> Vm::analysed_code(Account& acc) {
  const Bytes& bytes = code_of(acc);
  AnalysisCache& cache = analysis_cache;
  auto it = cache.entries.find(acc.code_hash);
  if (it != cache.entries.end()) {
    const Code& cached = *it->second;
    if (cached.size == bytes.size() &&
        (bytes.empty() || std::memcmp(cached.padded.data(), bytes.data(), bytes.size()) == 0))
      return it->second;
  }
  auto code = analyse(bytes);
  const size_t cost = code->bytes();
  if (it != cache.entries.end()) {
    cache.bytes -= it->second->bytes();
    it->second = code;
  } else {
    if (cache.bytes + cost > kAnalysisCacheBytes) {
      cache.entries.clear();
      cache.bytes = 0;
    }
    cache.entries.emplace(acc.code_hash, code);
  }
  cache.bytes += cost;
  return code;
}

Slot& Vm::slot(Account& acc, const Address& a, const uint256& key) {
  auto it = acc.storage.find(key);
  if (it != acc.storage.end()) return it->second;
  // A contract created in this transaction starts with empty storage.
  const uint256 stored = acc.created ? uint256{} : db_.storage(a, key);
  return acc.storage.emplace(key, Slot{stored, stored, false}).first->second;
}

uint256 Vm::sload(const Address& a, const uint256& key, bool& was_cold) {
  Slot& s = slot(account(a), a, key);
  was_cold = !s.warm;
  if (!s.warm) {
    s.warm = true;
    journal_.push_back({JournalKind::storage_warm, a, key, {}});
  }
  return s.current;
}

void Vm::set_storage(const Address& a, Slot& s, const uint256& key, const uint256& value) {
  journal_.push_back({JournalKind::storage, a, key, s.current});
  s.current = value;
}

uint256 Vm::tload(const Address& a, const uint256& key) {
  auto it = transient_.find(a);
  if (it == transient_.end()) return {};
  auto jt = it->second.find(key);
  return jt == it->second.end() ? uint256{} : jt->second;
}

void Vm::tstore(const Address& a, const uint256& key, const uint256& value) {
  uint256& cell = transient_[a][key];
  journal_.push_back({JournalKind::transient, a, key, cell});
  cell = value;
}

void Vm::touch(const Address& a, Account& acc) {
  if (acc.touched) return;
  journal_.push_back({JournalKind::touched, a, {}, uint256{acc.exists ? 1u : 0u}});
  acc.touched = true;
  acc.exists = true;
}

void Vm::set_balance(const Address& a, Account& acc, const uint256& value) {
  touch(a, acc);
  journal_.push_back({JournalKind::balance, a, {}, acc.balance});
  acc.balance = value;
}

void Vm::set_nonce(const Address& a, Account& acc, uint64_t nonce) {
  touch(a, acc);
  journal_.push_back({JournalKind::nonce, a, {}, uint256{acc.nonce}});
  acc.nonce = nonce;
}

bool Vm::warm_account(const Address& a) {
  // Precompiles are warm for the whole transaction; their accounts load only when used.
  if (is_precompile(a)) return false;
  Account& acc = account(a);
  if (acc.warm) return false;
  acc.warm = true;
  journal_.push_back({JournalKind::account_warm, a, {}, {}});
  return true;
}

bool Vm::transfer(const Address& from, const Address& to, const uint256& value) {
  Account& src = account(from);
  if (src.balance < value) return false;
  Account& dst = account(to);
  set_balance(from, src, src.balance - value);
  set_balance(to, dst, dst.balance + value);
  return true;
}

void Vm::set_code(const Address& a, Account& acc, Bytes code) {
  touch(a, acc);
  journal_.push_back({JournalKind::code, a, {}, {}});
  acc.code_hash = keccak(code);
  acc.code = std::move(code);
  acc.code_created = true;
}

void Vm::mark_created(const Address& a, Account& acc) {
  touch(a, acc);
  journal_.push_back({JournalKind::created, a, {}, {}});
  acc.created = true;
}

void Vm::mark_self_destructed(const Address& a, Account& acc) {
  touch(a, acc);
  if (acc.self_destructed) return;
  journal_.push_back({JournalKind::self_destructed, a, {}, {}});
  acc.self_destructed = true;
}

void Vm::revert_to(const Snapshot& s) {
  while (journal_.size() > s.journal) {
    const JournalEntry& e = journal_.back();
    if (e.kind == JournalKind::transient) {
      transient_[e.address][e.key] = e.old;
    } else {
      Account& acc = accounts_.find(e.address)->second;
      switch (e.kind) {
        case JournalKind::balance:
          acc.balance = e.old;
          break;
        case JournalKind::nonce:
          acc.nonce = e.old.w[0];
          break;
        case JournalKind::storage:
          acc.storage.find(e.key)->second.current = e.old;
          break;
        case JournalKind::storage_warm:
          acc.storage.find(e.key)->second.warm = false;
          break;
        case JournalKind::account_warm:
          acc.warm = false;
          break;
        case JournalKind::touched:
          acc.touched = false;
          acc.exists = !e.old.is_zero();
          break;
        case JournalKind::created:
          acc.created = false;
          break;
        case JournalKind::code:
          acc.code_hash = kEmptyCodeHash;
          acc.code.emplace();
          acc.code_created = false;
          break;
        case JournalKind::self_destructed:
          acc.self_destructed = false;
          break;
        case JournalKind::transient:
          break;
      }
    }
    journal_.pop_back();
  }
  logs_.resize(s.logs);
  refund_ = s.refund;
}

std::optional<Address> Vm::delegation_target(const Bytes& code) const {
  if (!prague() || code.size() != 23 || code[0] != 0xef || code[1] != 0x01 || code[2] != 0x00)
    return std::nullopt;
  Address a;
  std::copy(code.begin() + 3, code.end(), a.begin());
  return a;
}

bool Vm::is_precompile(const Address& a) const {
  for (int i = 0; i < 19; ++i)
    if (a[i] != 0) return false;
  return a[19] != 0 && evm_precompiles::exists(a[19], prague());
}

namespace {

void rlp_append_u64(Bytes& out, uint64_t v) {
  if (v == 0) {
    out.push_back(0x80);
  } else if (v < 0x80) {
    out.push_back(static_cast<uint8_t>(v));
  } else {
    uint8_t buf[8];
    int n = 0;
    for (uint64_t x = v; x != 0; x >>= 8) buf[n++] = static_cast<uint8_t>(x);
    out.push_back(static_cast<uint8_t>(0x80 + n));
    while (n > 0) out.push_back(buf[--n]);
  }
}

Address last20(const Hash& h) {
  Address a;
  std::copy(h.begin() + 12, h.end(), a.begin());
  return a;
}

}  // namespace

}  // namespace evm_engine::detail

namespace evm_engine {

Address create_address(const Address& sender, uint64_t nonce) {
  Bytes body;
  body.push_back(0x94);
  body.insert(body.end(), sender.begin(), sender.end());
  detail::rlp_append_u64(body, nonce);
  Bytes rlp;
  rlp.push_back(static_cast<uint8_t>(0xc0 + body.size()));
  rlp.insert(rlp.end(), body.begin(), body.end());
  return detail::last20(detail::keccak(rlp));
}

}  // namespace evm_engine

namespace evm_engine::detail {

Address create2_address(const Address& sender, const uint256& salt,
                        std::span<const uint8_t> init_code) {
  uint8_t buf[85];
  buf[0] = 0xff;
  std::copy(sender.begin(), sender.end(), buf + 1);
  store_be32(salt, buf + 21);
  const Hash code_hash = keccak(init_code);
  std::copy(code_hash.begin(), code_hash.end(), buf + 53);
  return last20(keccak(buf));
}

// fake_exponential of EIP-4844: factor * e^(numerator / denominator) in integers.
uint256 blob_base_fee(uint64_t excess_blob_gas, Revision rev) {
  const uint256 factor{1};
  const uint256 numerator{excess_blob_gas};
  const uint256 denominator{rev == Revision::prague ? 5007716u : 3338477u};
  uint256 output{0};
  uint256 accum = factor * denominator;
  for (uint64_t i = 1; !accum.is_zero(); ++i) {
    output = output + accum;
    accum = (accum * numerator) / (denominator * uint256{i});
  }
  return output / denominator;
}

}  // namespace evm_engine::detail
