// Receipts of executed EVM transactions, by receipt key ("0x" and the 64 lowercase hex digits of
// the transaction hash).
//
// Receipts are written once and read seldom, so they are kept as packed records in an
// append-only log, with a small index from key hash to record. A receipt whose texts are all in
// the form execution writes is packed as bytes and turned back into the same texts when read;
// any other receipt (read from a file, say) is packed as its texts. Copies share the log and the
// index; a write after a copy extends the shared log in place when nobody else has, and copies
// only what it must otherwise, so no copy ever sees another's later writes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cow_map/cow_map.h"

namespace evm_engine {
struct Log;
}

namespace evm {

struct EvmReceipt;

class ReceiptStore {
 public:
  using Address = std::array<uint8_t, 20>;
  using Hash = std::array<uint8_t, 32>;

  // A receipt as execution makes it, in binary form.
  struct Executed {
    uint64_t block_index = 0;
    Address from{};
    const Address* to = nullptr;
    const Address* contract_address = nullptr;
    bool success = false;
    uint64_t gas_used = 0;
    std::span<const uint8_t> output;
    std::span<const evm_engine::Log> logs;
  };

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  std::optional<EvmReceipt> find(std::string_view key) const;
  bool contains(std::string_view key) const { return locate(key).has_value(); }

  // Sets the receipt of key; true when the key was new.
  bool insert_or_assign(std::string_view key, const EvmReceipt& receipt);
  // Sets the receipt of the transaction with this hash, packed without making its texts.
  bool insert_executed(const Hash& tx_hash, const Executed& receipt);
  // Starts fetching what inserting this transaction's receipt will read, so that work done
  // before the insert hides the wait.
  void prefetch(const Hash& tx_hash) const;
  // Removes key; true when it was present.
  bool erase(std::string_view key);
  void clear() { *this = ReceiptStore(); }

  // Calls f(key, receipt) for every receipt, in the order they were written (a replaced receipt
  // stands where its last version was written).
  void for_each(const std::function<void(std::string_view, const EvmReceipt&)>& f) const;

  // True when both share one log and one index (a copy not written since).
  bool shares_root_with(const ReceiptStore& o) const {
    return log_ != nullptr && log_ == o.log_ && index_.shares_with(o.index_);
  }

  friend bool operator==(const ReceiptStore& a, const ReceiptStore& b);

 private:
  struct Chunk {
    explicit Chunk(uint32_t capacity) : cap(capacity), bytes(new uint8_t[capacity]) {}
    // Bytes written by any holder; those past a holder's own length are not its own.
    std::atomic<uint32_t> used{0};
    const uint32_t cap;
    std::unique_ptr<uint8_t[]> bytes;
  };
  struct Piece {
    std::shared_ptr<Chunk> chunk;
    uint32_t len = 0;  // this log's bytes of the chunk; for the last one, see tail_used_
  };
  struct Log {
    std::vector<Piece> pieces;
  };

  // A record's place: chunk number in the high half, offset in the low half. The index holds
  // ref + 1, so that 0 is free to mean a probe not taken.
  using Ref = uint64_t;
  static constexpr Ref kTombstone = ~Ref{0};

  // Probe to record, as one map: recent writes in a small open-addressing table, which stays in
  // cache, over immutable sorted runs that copies share. A filter over the runs answers most
  // misses without touching them, so a new key costs a few cache misses whatever the size.
  // Either part is written in place while no copy shares it, and copied first otherwise.
  class ProbeIndex {
   public:
    const Ref* find(uint64_t probe) const;
    void set(uint64_t probe, Ref ref);
    void prefetch(uint64_t probe) const;
    bool shares_with(const ProbeIndex& o) const { return young_ == o.young_ && old_ == o.old_; }

   private:
    // Entries are kept under the probe's mixed form, one to one with the probe.
    struct Entry {
      uint64_t key;
      Ref ref;  // 0: a free slot of the young table
    };
    using Run = std::vector<Entry>;  // sorted by key, one entry per key
    struct Young {
      explicit Young(unsigned slot_bits);
      Young(const Young& o);
      size_t slots() const { return size_t{1} << bits; }
      size_t home(uint64_t key) const { return static_cast<size_t>(key >> (64 - bits)); }
      Entry& slot_for(uint64_t key) const;  // its entry, or the free slot where it goes
      Run sorted() const;
      unsigned bits;
      size_t count = 0;
      std::unique_ptr<Entry[]> table;
    };
    struct Old {
      std::vector<std::shared_ptr<const Run>> runs;  // oldest first
      std::vector<uint64_t> filter;                  // blocks of 512 bits
      size_t entries = 0;
      size_t block_of(uint64_t key) const;  // where its block starts in `filter`
      bool may_hold(uint64_t key) const;
      void add_all(const Run& run);
    };
    void flush();

    std::shared_ptr<Young> young_;
    std::shared_ptr<Old> old_;
  };

  struct Slot {
    uint64_t probe;  // key hash plus the number of steps taken past it
    Ref ref;
  };

  static uint64_t key_hash(std::string_view key);
  static EvmReceipt unpack(const uint8_t* record, std::string& key);
  static std::string record_key(const uint8_t* record);
  static bool key_equals(const uint8_t* record, std::string_view key);

  const uint8_t* at(Ref ref) const;
  std::optional<Slot> locate(std::string_view key) const;
  // Claims n bytes at the end of this store's log and gives their place.
  std::pair<uint8_t*, Ref> append(uint32_t n);
  // Points the key hashed to `hash` at a record just appended; `matches` tells whether a
  // record is the key's.
  template <class Matches>
  bool index_with(uint64_t hash, Ref ref, const Matches& matches);

  void for_each_record(const std::function<void(const uint8_t*)>& f) const;

  std::shared_ptr<Log> log_;
  uint32_t tail_used_ = 0;  // this store's bytes in the log's last chunk
  ProbeIndex index_;
  size_t size_ = 0;
  size_t dead_ = 0;  // records in this store's log that no key points to any more
};

}  // namespace evm
