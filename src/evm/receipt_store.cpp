#include "evm/receipt_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "evm/evm_state.h"
#include "platform/evm_engine/engine.h"
#include "platform/hex/hex.h"

namespace evm {
namespace {

// Chunks double from a page to 2 MiB: small states stay small, and a large log sits in few
// huge pages.
constexpr uint32_t kFirstChunk = 4096, kMaxChunk = 2 * 1024 * 1024;
constexpr uint8_t kPacked = 0, kTexts = 1;
constexpr uint8_t kHasTo = 1, kHasContract = 2, kSuccess = 4;

// "0x" and exactly 2 * bytes lowercase hex digits (any even count when bytes < 0).
bool is_hex_text(std::string_view s, long bytes) {
  if (s.size() < 2 || s[0] != '0' || s[1] != 'x') return false;
  const size_t digits = s.size() - 2;
  if (bytes >= 0 ? digits != static_cast<size_t>(bytes) * 2 : digits % 2 != 0) return false;
  return std::all_of(s.begin() + 2, s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool packable(std::string_view key, const EvmReceipt& r) {
  if (!is_hex_text(key, 32) || !is_hex_text(r.from, 20) || !is_hex_text(r.output, -1)) return false;
  if (r.to && !is_hex_text(*r.to, 20)) return false;
  if (r.contract_address && !is_hex_text(*r.contract_address, 20)) return false;
  for (const EvmLog& l : r.logs) {
    if (!is_hex_text(l.address, 20) || !is_hex_text(l.data, -1)) return false;
    for (const std::string& t : l.topics)
      if (!is_hex_text(t, 32)) return false;
  }
  return true;
}

// Hex text known to be in the packable form, as its bytes.
void unhex(std::string_view text, uint8_t* out) {
  hex::decode_exact(text.substr(2), std::span<uint8_t>(out, (text.size() - 2) / 2));
}

// Writes a record's fields, or with no place to write only counts their bytes, so that a
// record is measured first and then written in place.
class Writer {
 public:
  explicit Writer(uint8_t* p) : p_(p) {}
  size_t size() const { return n_; }
  template <class T>
  void put(T v) {
    if (p_ != nullptr) std::memcpy(p_ + n_, &v, sizeof v);
    n_ += sizeof v;
  }
  void bytes(const uint8_t* b, size_t n) {
    if (p_ != nullptr && n != 0) std::memcpy(p_ + n_, b, n);
    n_ += n;
  }
  template <size_t N>
  void bytes(const std::array<uint8_t, N>& a) {
    bytes(a.data(), N);
  }
  void varint(uint64_t v) {
    for (; v >= 0x80; v >>= 7) byte(static_cast<uint8_t>(v | 0x80));
    byte(static_cast<uint8_t>(v));
  }
  // A 32-byte word without its leading zero bytes: numbers and padded addresses are short.
  void word(const uint8_t* w) {
    size_t zeros = 0;
    for (; zeros < 32; zeros += 8) {  // eight bytes a step; the first non-zero one ends it
      uint64_t eight;
      std::memcpy(&eight, w + zeros, 8);
      if (eight != 0) {
        zeros += static_cast<size_t>(std::endian::native == std::endian::little
                                         ? __builtin_ctzll(eight)
                                         : __builtin_clzll(eight)) /
                 8;
        break;
      }
    }
    byte(static_cast<uint8_t>(32 - zeros));
    bytes(w + zeros, 32 - zeros);
  }
  // Bytes of any length; 32 of them, as most outputs and log data are, as a word.
  void data(std::span<const uint8_t> b) {
    if (b.size() == 32) {
      varint(1);
      word(b.data());
    } else {
      varint(uint64_t{b.size()} << 1);
      bytes(b.data(), b.size());
    }
  }
  void text(std::string_view s) {
    put(static_cast<uint32_t>(s.size()));
    bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

 private:
  void byte(uint8_t v) {
    if (p_ != nullptr) p_[n_] = v;
    ++n_;
  }
  uint8_t* p_;
  size_t n_ = 0;
};

class Reader {
 public:
  explicit Reader(const uint8_t* p) : p_(p) {}
  template <class T>
  T get() {
    T v;
    std::memcpy(&v, p_, sizeof v);
    p_ += sizeof v;
    return v;
  }
  uint64_t varint() {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      const uint8_t b = *p_++;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return v;
    }
  }
  std::string hex(size_t n) {
    std::string s = hex::encode_prefixed(std::span<const uint8_t>(p_, n));
    p_ += n;
    return s;
  }
  std::string word() {
    std::array<uint8_t, 32> w{};
    const uint8_t n = *p_++;
    std::memcpy(w.data() + 32 - n, p_, n);
    p_ += n;
    return hex::encode_prefixed(w);
  }
  std::string data() {
    const uint64_t head = varint();
    return (head & 1) != 0 ? word() : hex(static_cast<size_t>(head >> 1));
  }
  std::string text() {
    const uint32_t n = get<uint32_t>();
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  const uint8_t* here() const { return p_; }

 private:
  const uint8_t* p_;
};

// A part is written in place only by its sole holder. The fence orders that holder's writes
// after the reads of a copy released on another thread.
template <class T>
bool sole(const std::shared_ptr<T>& p) {
  if (p.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

// Record: u32 length, u8 form, then the fields in the form's layout.
constexpr uint32_t kHeader = 5;

}  // namespace

uint64_t ReceiptStore::key_hash(std::string_view key) {
  // A receipt key is a hash already: its first 16 digits serve, with no text hashing.
  if (is_hex_text(key, 32)) {
    uint8_t b[8];
    unhex(key.substr(0, 18), b);
    uint64_t h;
    std::memcpy(&h, b, 8);
    return h;
  }
  return std::hash<std::string_view>{}(key);
}

const uint8_t* ReceiptStore::at(Ref ref) const {
  return log_->pieces[ref >> 32].chunk->bytes.get() + static_cast<uint32_t>(ref);
}

bool ReceiptStore::key_equals(const uint8_t* record, std::string_view key) {
  Reader r(record + 4);
  if (r.get<uint8_t>() == kPacked) {
    if (!is_hex_text(key, 32)) return false;
    uint8_t hash[32];
    unhex(key, hash);
    return std::memcmp(hash, r.here(), 32) == 0;
  }
  const uint32_t n = r.get<uint32_t>();
  return key == std::string_view(reinterpret_cast<const char*>(r.here()), n);
}

std::optional<ReceiptStore::Slot> ReceiptStore::locate(std::string_view key) const {
  const uint64_t h = key_hash(key);
  for (uint64_t probe = h;; ++probe) {
    const Ref* stored = index_.find(probe);
    if (stored == nullptr) return std::nullopt;
    if (*stored != kTombstone && key_equals(at(*stored - 1), key)) return Slot{probe, *stored - 1};
  }
}

std::optional<EvmReceipt> ReceiptStore::find(std::string_view key) const {
  const std::optional<Slot> slot = locate(key);
  if (!slot) return std::nullopt;
  std::string ignored;
  return unpack(at(slot->ref), ignored);
}

std::pair<uint8_t*, ReceiptStore::Ref> ReceiptStore::append(uint32_t n) {
  auto own_log = [&] {
    if (!log_) {
      log_ = std::make_shared<Log>();
    } else if (!sole(log_)) {
      log_ = std::make_shared<Log>(*log_);
    }
  };
  if (log_ && !log_->pieces.empty()) {
    Chunk& last = *log_->pieces.back().chunk;
    if (last.cap - tail_used_ >= n) {
      uint32_t expected = tail_used_;
      if (last.used.compare_exchange_strong(expected, tail_used_ + n, std::memory_order_acq_rel)) {
        const Ref ref = (static_cast<Ref>(log_->pieces.size() - 1) << 32) | tail_used_;
        uint8_t* p = last.bytes.get() + tail_used_;
        tail_used_ += n;
        return {p, ref};
      }
    }
    // Full, or another holder has written past this store's end: this store goes on in a chunk
    // of its own, keeping its bytes of the old one.
    own_log();
    Piece& back = log_->pieces.back();
    if (last.cap - tail_used_ >= n) {
      auto copy = std::make_shared<Chunk>(std::max(last.cap, tail_used_ + n));
      std::memcpy(copy->bytes.get(), last.bytes.get(), tail_used_);
      copy->used.store(tail_used_ + n, std::memory_order_relaxed);
      back.chunk = std::move(copy);
      const Ref ref = (static_cast<Ref>(log_->pieces.size() - 1) << 32) | tail_used_;
      uint8_t* p = back.chunk->bytes.get() + tail_used_;
      tail_used_ += n;
      return {p, ref};
    }
    back.len = tail_used_;
  } else {
    own_log();
  }
  const uint32_t grown =
      log_->pieces.empty() ? kFirstChunk : std::min(kMaxChunk, 2 * log_->pieces.back().chunk->cap);
  auto fresh = std::make_shared<Chunk>(std::max(grown, n));
  fresh->used.store(n, std::memory_order_relaxed);
  log_->pieces.push_back(Piece{std::move(fresh), 0});
  tail_used_ = n;
  return {log_->pieces.back().chunk->bytes.get(), static_cast<Ref>(log_->pieces.size() - 1) << 32};
}

template <class Matches>
bool ReceiptStore::index_with(uint64_t hash, Ref ref, const Matches& matches) {
  for (uint64_t probe = hash;; ++probe) {
    const Ref* stored = index_.find(probe);
    if (stored == nullptr) {
      index_.set(probe, ref + 1);
      ++size_;
      return true;
    }
    if (*stored != kTombstone && matches(at(*stored - 1))) {
      index_.set(probe, ref + 1);
      ++dead_;
      return false;
    }
  }
}

namespace {

constexpr size_t kYoungMax = 4096;
constexpr unsigned kYoungFirstBits = 8;  // a young table starts at 2^8 slots
constexpr size_t kFilterBitsPerEntry = 16;
constexpr unsigned kFilterProbes = 6;

// A bijection, so an entry can be stored under the mixed probe in place of the probe: probes
// are hashes, and steps past one are consecutive, but mixed they spread evenly.
uint64_t mix(uint64_t x) {
  x ^= x >> 31;
  x *= 0x7fb5d329728ea185ull;
  x ^= x >> 27;
  x *= 0x81dadef4bc2dd44dull;
  return x ^ (x >> 33);
}

}  // namespace

// Blocked filter: every key sets and tests bits of one 512-bit block (one cache line). The
// block follows the key's top bits, so keys added in order walk the filter from end to end.
size_t ReceiptStore::ProbeIndex::Old::block_of(uint64_t key) const {
  const uint64_t blocks = filter.size() / 8;
  return static_cast<size_t>((static_cast<unsigned __int128>(key) * blocks) >> 64) * 8;
}

bool ReceiptStore::ProbeIndex::Old::may_hold(uint64_t key) const {
  if (filter.empty()) return false;
  const uint64_t* block = filter.data() + block_of(key);
  uint64_t bits = key;
  for (unsigned i = 0; i < kFilterProbes; ++i, bits >>= 9)
    if ((block[(bits >> 6) & 7] & (uint64_t{1} << (bits & 63))) == 0) return false;
  return true;
}

void ReceiptStore::ProbeIndex::Old::add_all(const Run& run) {
  for (const Entry& e : run) {
    uint64_t* block = filter.data() + block_of(e.key);
    uint64_t bits = e.key;
    for (unsigned i = 0; i < kFilterProbes; ++i, bits >>= 9)
      block[(bits >> 6) & 7] |= uint64_t{1} << (bits & 63);
  }
}

ReceiptStore::ProbeIndex::Young::Young(unsigned slot_bits)
    : bits(slot_bits), table(new Entry[size_t{1} << slot_bits]()) {}

ReceiptStore::ProbeIndex::Young::Young(const Young& o)
    : bits(o.bits), count(o.count), table(new Entry[o.slots()]) {
  std::copy(o.table.get(), o.table.get() + slots(), table.get());
}

// Linear probing from the slot of the key's top bits: the table holds its keys nearly in order.
ReceiptStore::ProbeIndex::Entry& ReceiptStore::ProbeIndex::Young::slot_for(uint64_t key) const {
  const size_t mask = slots() - 1;
  for (size_t i = home(key);; i = (i + 1) & mask) {
    Entry& e = table[i];
    if (e.ref == 0 || e.key == key) return e;
  }
}

// The young entries in key order. A scan meets them nearly sorted: those pushed past the end
// of the table wrapped round into the run of slots at its start and go last, and an insertion
// pass puts right the short displacements of linear probing. Keys made to crowd one part of
// the table would make that pass long, so past a budget a plain sort finishes.
ReceiptStore::ProbeIndex::Run ReceiptStore::ProbeIndex::Young::sorted() const {
  Run out, wrapped;
  out.reserve(count);
  size_t i = 0;
  for (; i < slots() && table[i].ref != 0; ++i)
    (home(table[i].key) > i ? wrapped : out).push_back(table[i]);
  for (; i < slots(); ++i)
    if (table[i].ref != 0) out.push_back(table[i]);
  out.insert(out.end(), wrapped.begin(), wrapped.end());
  size_t budget = 8 * out.size();
  for (size_t k = 1; k < out.size(); ++k) {
    const Entry e = out[k];
    size_t j = k;
    for (; j > 0 && out[j - 1].key > e.key; --j) out[j] = out[j - 1];
    out[j] = e;
    if ((budget -= std::min(budget, k - j)) == 0) {
      std::sort(out.begin(), out.end(),
                [](const Entry& x, const Entry& y) { return x.key < y.key; });
      break;
    }
  }
  return out;
}

const ReceiptStore::Ref* ReceiptStore::ProbeIndex::find(uint64_t probe) const {
  const uint64_t key = mix(probe);
  if (young_) {
    const Entry& e = young_->slot_for(key);
    if (e.ref != 0) return &e.ref;
  }
  if (!old_ || !old_->may_hold(key)) return nullptr;
  for (auto run = old_->runs.rbegin(); run != old_->runs.rend(); ++run) {
    const Run& r = **run;
    auto it = std::lower_bound(r.begin(), r.end(), key,
                               [](const Entry& e, uint64_t k) { return e.key < k; });
    if (it != r.end() && it->key == key) return &it->ref;
  }
  return nullptr;
}

void ReceiptStore::ProbeIndex::prefetch(uint64_t probe) const {
  const uint64_t key = mix(probe);
  if (young_) __builtin_prefetch(&young_->table[young_->home(key)], 1);
  if (old_ && !old_->filter.empty()) __builtin_prefetch(old_->filter.data() + old_->block_of(key));
}

void ReceiptStore::prefetch(const Hash& tx_hash) const {
  uint64_t h;
  std::memcpy(&h, tx_hash.data(), 8);
  index_.prefetch(h);
}

void ReceiptStore::ProbeIndex::set(uint64_t probe, Ref ref) {
  const uint64_t key = mix(probe);
  if (!young_) {
    young_ = std::make_shared<Young>(kYoungFirstBits);
  } else if (!sole(young_)) {
    young_ = std::make_shared<Young>(*young_);
  }
  Entry& e = young_->slot_for(key);
  if (e.ref != 0) {
    e.ref = ref;
    return;
  }
  e = Entry{key, ref};
  if (++young_->count >= kYoungMax) {
    flush();
  } else if (2 * young_->count > young_->slots()) {
    // At most half full, so that a search ends within a few slots.
    auto grown = std::make_shared<Young>(young_->bits + 1);
    for (size_t i = 0; i < young_->slots(); ++i) {
      const Entry& old = young_->table[i];
      if (old.ref != 0) grown->slot_for(old.key) = old;
    }
    grown->count = young_->count;
    young_ = std::move(grown);
  }
}

namespace {

// Merges two runs, the newer entry standing where both hold a key. Keys are hashes, so which
// side comes next is a coin toss: chosen without branches, the loop does not stall on guesses.
template <class Entry>
std::vector<Entry> merge_runs(const std::vector<Entry>& older, const std::vector<Entry>& newer) {
  std::vector<Entry> out;
  out.reserve(older.size() + newer.size());
  const Entry *a = older.data(), *a_end = a + older.size();
  const Entry *b = newer.data(), *b_end = b + newer.size();
  while (a != a_end && b != b_end) {
    const bool take_b = b->key <= a->key;
    out.push_back(take_b ? *b : *a);
    a += (!take_b) | (b->key == a->key);
    b += take_b;
  }
  out.insert(out.end(), a, a_end);
  out.insert(out.end(), b, b_end);
  return out;
}

}  // namespace

// The recent writes become a run; runs of like size merge, so that a store of n entries holds
// about log2(n / kYoungMax) runs.
void ReceiptStore::ProbeIndex::flush() {
  auto fresh = std::make_shared<const Run>(young_->sorted());
  young_.reset();
  if (!old_) {
    old_ = std::make_shared<Old>();
  } else if (!sole(old_)) {
    old_ = std::make_shared<Old>(*old_);
  }
  Old& next = *old_;
  std::shared_ptr<const Run> newest = fresh;
  while (!next.runs.empty() && next.runs.back()->size() <= 2 * newest->size()) {
    newest = std::make_shared<const Run>(merge_runs(*next.runs.back(), *newest));
    next.runs.pop_back();
  }
  next.runs.push_back(newest);
  // The filter is rebuilt from the runs, at twice the room it needs, whenever it fills up.
  size_t entries = 0;
  for (const auto& run : next.runs) entries += run->size();
  next.entries = entries;
  const size_t blocks_needed = (entries * kFilterBitsPerEntry + 511) / 512;
  if (next.filter.size() / 8 >= blocks_needed) {
    next.add_all(*fresh);
  } else {
    next.filter.assign(std::max<size_t>(1, 2 * blocks_needed) * 8, 0);
    for (const auto& run : next.runs) next.add_all(*run);
  }
}

namespace {

uint8_t flags_of(bool to, bool contract_address, bool success) {
  return static_cast<uint8_t>((to ? kHasTo : 0) | (contract_address ? kHasContract : 0) |
                              (success ? kSuccess : 0));
}

// The packed record: the key, then the fields, numbers as varints and words without their
// leading zeros. A log emitted by the receipt's `to` (the usual case) does not repeat it.
void write_packed(Writer& w, uint32_t n, const ReceiptStore::Hash& key,
                  const ReceiptStore::Executed& r) {
  w.put(n);
  w.put(kPacked);
  w.bytes(key);
  w.varint(r.block_index);
  w.bytes(r.from);
  w.put(flags_of(r.to != nullptr, r.contract_address != nullptr, r.success));
  if (r.to) w.bytes(*r.to);
  if (r.contract_address) w.bytes(*r.contract_address);
  w.varint(r.gas_used);
  w.data(r.output);
  w.varint(r.logs.size());
  for (const evm_engine::Log& l : r.logs) {
    const bool by_to = r.to != nullptr && l.address == *r.to;
    w.varint(uint64_t{l.topics.size()} << 1 | (by_to ? 1 : 0));
    if (!by_to) w.bytes(l.address);
    for (const evm_engine::Hash& t : l.topics) w.word(t.data());
    w.data(l.data);
  }
}

void write_texts(Writer& w, uint32_t n, std::string_view key, const EvmReceipt& r) {
  w.put(n);
  w.put(kTexts);
  w.text(key);
  w.put(r.block_index);
  w.text(r.from);
  w.put(flags_of(r.to.has_value(), r.contract_address.has_value(), r.success));
  if (r.to) w.text(*r.to);
  if (r.contract_address) w.text(*r.contract_address);
  w.put(r.gas_used);
  w.text(r.output);
  w.put(static_cast<uint32_t>(r.logs.size()));
  for (const EvmLog& l : r.logs) {
    w.text(l.address);
    w.put(static_cast<uint32_t>(l.topics.size()));
    for (const std::string& t : l.topics) w.text(t);
    w.text(l.data);
  }
}

std::vector<uint8_t> unhexed(std::string_view text) {
  std::vector<uint8_t> out((text.size() - 2) / 2);
  unhex(text, out.data());
  return out;
}

}  // namespace

bool ReceiptStore::insert_or_assign(std::string_view key, const EvmReceipt& r) {
  if (packable(key, r)) {
    // The form execution writes: packed from its bytes, exactly as execution packs it.
    Hash hash;
    unhex(key, hash.data());
    Executed e;
    e.block_index = r.block_index;
    unhex(r.from, e.from.data());
    Address to{}, contract{};
    if (r.to) {
      unhex(*r.to, to.data());
      e.to = &to;
    }
    if (r.contract_address) {
      unhex(*r.contract_address, contract.data());
      e.contract_address = &contract;
    }
    e.success = r.success;
    e.gas_used = r.gas_used;
    const std::vector<uint8_t> output = unhexed(r.output);
    e.output = output;
    std::vector<evm_engine::Log> logs(r.logs.size());
    for (size_t i = 0; i < logs.size(); ++i) {
      unhex(r.logs[i].address, logs[i].address.data());
      for (const std::string& t : r.logs[i].topics) unhex(t, logs[i].topics.emplace_back().data());
      logs[i].data = unhexed(r.logs[i].data);
    }
    e.logs = logs;
    return insert_executed(hash, e);
  }
  Writer measure(nullptr);
  write_texts(measure, 0, key, r);
  const uint32_t n = static_cast<uint32_t>(measure.size());
  const auto [p, ref] = append(n);
  Writer w(p);
  write_texts(w, n, key, r);
  return index_with(key_hash(key), ref,
                    [&](const uint8_t* record) { return key_equals(record, key); });
}

bool ReceiptStore::insert_executed(const Hash& tx_hash, const Executed& r) {
  // Packed once into a buffer at least as large as the unpacked fields, then copied: the
  // record's size is known only once it is packed.
  size_t bound = kHeader + 32 + 10 + 20 + 1 + 20 + 20 + 10 + 10 + r.output.size() + 10;
  for (const evm_engine::Log& l : r.logs)
    bound += 10 + 20 + 33 * l.topics.size() + 10 + l.data.size();
  // A buffer for the usual sizes stays with the thread; a larger one is let go after use.
  constexpr size_t kKept = 16 * 1024;
  thread_local std::unique_ptr<uint8_t[]> kept;
  std::unique_ptr<uint8_t[]> large;
  uint8_t* buffer;
  if (bound <= kKept) {
    if (!kept) kept = std::make_unique_for_overwrite<uint8_t[]>(kKept);
    buffer = kept.get();
  } else {
    large = std::make_unique_for_overwrite<uint8_t[]>(bound);
    buffer = large.get();
  }
  Writer packed(buffer);
  write_packed(packed, 0, tx_hash, r);
  const uint32_t n = static_cast<uint32_t>(packed.size());
  std::memcpy(buffer, &n, sizeof n);
  const auto [p, ref] = append(n);
  std::memcpy(p, buffer, n);
  uint64_t h;
  std::memcpy(&h, tx_hash.data(), 8);
  // A key's text is made only to compare it with a record in text form, which is seldom.
  return index_with(h, ref, [&](const uint8_t* record) {
    if (record[4] == kPacked) return std::memcmp(record + kHeader, tx_hash.data(), 32) == 0;
    return key_equals(record, "0x" + hex::encode(tx_hash));
  });
}

bool ReceiptStore::erase(std::string_view key) {
  const std::optional<Slot> slot = locate(key);
  if (!slot) return false;
  index_.set(slot->probe, kTombstone);
  --size_;
  ++dead_;
  return true;
}

std::string ReceiptStore::record_key(const uint8_t* record) {
  Reader r(record + 4);
  return r.get<uint8_t>() == kPacked ? r.hex(32) : r.text();
}

EvmReceipt ReceiptStore::unpack(const uint8_t* record, std::string& key) {
  Reader r(record + 4);
  EvmReceipt out;
  if (r.get<uint8_t>() == kPacked) {
    key = r.hex(32);
    out.block_index = r.varint();
    out.from = r.hex(20);
    const auto flags = r.get<uint8_t>();
    if (flags & kHasTo) out.to = r.hex(20);
    if (flags & kHasContract) out.contract_address = r.hex(20);
    out.success = (flags & kSuccess) != 0;
    out.gas_used = r.varint();
    out.output = r.data();
    out.logs.resize(r.varint());
    for (EvmLog& l : out.logs) {
      const uint64_t head = r.varint();
      l.address = (head & 1) != 0 ? *out.to : r.hex(20);
      l.topics.resize(head >> 1);
      for (std::string& t : l.topics) t = r.word();
      l.data = r.data();
    }
    return out;
  }
  key = r.text();
  out.block_index = r.get<uint64_t>();
  out.from = r.text();
  const auto flags = r.get<uint8_t>();
  if (flags & kHasTo) out.to = r.text();
  if (flags & kHasContract) out.contract_address = r.text();
  out.success = (flags & kSuccess) != 0;
  out.gas_used = r.get<uint64_t>();
  out.output = r.text();
  out.logs.resize(r.get<uint32_t>());
  for (EvmLog& l : out.logs) {
    l.address = r.text();
    l.topics.resize(r.get<uint32_t>());
    for (std::string& t : l.topics) t = r.text();
    l.data = r.text();
  }
  return out;
}

void ReceiptStore::for_each(
    const std::function<void(std::string_view, const EvmReceipt&)>& f) const {
  for_each_record([&](const uint8_t* record) {
    std::string key;
    const EvmReceipt receipt = unpack(record, key);
    f(key, receipt);
  });
}

void ReceiptStore::for_each_record(const std::function<void(const uint8_t*)>& f) const {
  if (!log_) return;
  for (size_t c = 0; c < log_->pieces.size(); ++c) {
    const Piece& piece = log_->pieces[c];
    const uint32_t len = c + 1 == log_->pieces.size() ? tail_used_ : piece.len;
    const uint8_t* bytes = piece.chunk->bytes.get();
    for (uint32_t off = 0; off < len;) {
      const uint8_t* record = bytes + off;
      uint32_t n;
      std::memcpy(&n, record, 4);
      // A record no key points to any more was replaced or erased.
      bool live = true;
      if (dead_ != 0) {
        const std::optional<Slot> slot = locate(record_key(record));
        live = slot && slot->ref == ((static_cast<Ref>(c) << 32) | off);
      }
      if (live) f(record);
      off += n;
    }
  }
}

bool operator==(const ReceiptStore& a, const ReceiptStore& b) {
  if (a.size_ != b.size_) return false;
  bool same = true;
  a.for_each([&](std::string_view key, const EvmReceipt& r) {
    if (!same) return;
    const std::optional<EvmReceipt> other = b.find(key);
    same = other && *other == r;
  });
  return same;
}

}  // namespace evm
