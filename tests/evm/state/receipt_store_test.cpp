#include "evm/receipt_store.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "evm/evm_state.h"
#include "platform/evm_engine/engine.h"
#include "platform/hex/hex.h"

namespace {

using evm::EvmLog;
using evm::EvmReceipt;
using evm::ReceiptStore;

std::string hex_of(std::span<const uint8_t> b) { return "0x" + hex::encode(b); }

ReceiptStore::Hash hash_of(uint64_t seed) {
  ReceiptStore::Hash h{};
  std::mt19937_64 g(seed);
  for (auto& b : h) b = static_cast<uint8_t>(g());
  return h;
}

// A receipt told apart from others by its block index alone.
EvmReceipt numbered(uint64_t n) {
  EvmReceipt r;
  r.block_index = n;
  return r;
}

// Everything a store holds, in the order it gives it.
std::vector<std::pair<std::string, EvmReceipt>> contents(const ReceiptStore& s) {
  std::vector<std::pair<std::string, EvmReceipt>> out;
  s.for_each([&](std::string_view k, const EvmReceipt& r) { out.emplace_back(std::string(k), r); });
  return out;
}

EvmReceipt canonical_receipt() {
  EvmReceipt r;
  r.block_index = 9;
  r.from = "0x" + std::string(40, 'a');
  r.to = "0x" + std::string(38, '0') + "ff";
  r.success = true;
  r.gas_used = 51234;
  r.output = "0x00ff";
  r.logs = {EvmLog{"0x" + std::string(40, 'c'), {"0x" + std::string(64, '1')}, "0x"},
            EvmLog{"0x" + std::string(40, 'd'), {}, "0x0102"}};
  return r;
}

// Receipts in the form execution writes are packed; any other text must come back unchanged.
TEST(ReceiptStore, EveryReceiptReadsBackAsItWasWritten) {
  struct Case {
    std::string name, key;
    EvmReceipt receipt;
  };
  const std::string key = "0x" + std::string(64, 'e');
  std::vector<Case> cases;
  cases.push_back({"packed", key, canonical_receipt()});
  cases.push_back({"default record", key, EvmReceipt{}});
  auto with = [&](std::string name, auto edit) {
    EvmReceipt r = canonical_receipt();
    edit(r);
    cases.push_back({std::move(name), key, std::move(r)});
  };
  with("creation", [](EvmReceipt& r) {
    r.to.reset();
    r.contract_address = "0x" + std::string(40, 'b');
  });
  // Packed words drop leading zeros, numbers are varints and a log by `to` does not repeat it.
  const std::string word_of_one = "0x" + std::string(63, '0') + "1";
  with("32-byte values", [&](EvmReceipt& r) {
    r.output = word_of_one;
    r.logs[0].topics = {word_of_one, "0x" + std::string(64, '0'), "0x" + std::string(64, 'f'),
                        "0x00" + std::string(62, '7'),
                        "0x" + std::string(24, '0') + std::string(40, '9')};
    r.logs[1].data = "0x" + std::string(64, '0');
  });
  with("33- and 31-byte values", [](EvmReceipt& r) {
    r.output = "0x00" + std::string(64, '0');
    r.logs[1].data = "0x" + std::string(62, '0');
  });
  with("logs by the receipt's to", [](EvmReceipt& r) {
    r.logs[0].address = *r.to;
    r.logs.push_back(r.logs[0]);
    r.logs.back().topics.assign(5, "0x" + std::string(64, '2'));
  });
  with("log by to's address, no to", [](EvmReceipt& r) {
    r.logs[0].address = *r.to;
    r.to.reset();
  });
  for (const uint64_t n : {uint64_t{127}, uint64_t{128}, uint64_t{1} << 35, UINT64_MAX})
    with("numbers " + std::to_string(n), [n](EvmReceipt& r) {
      r.block_index = n;
      r.gas_used = n - 1;
    });
  with("upper-case sender", [](EvmReceipt& r) { r.from = "0x" + std::string(40, 'A'); });
  with("short sender", [](EvmReceipt& r) { r.from = "0xab"; });
  with("odd-length output", [](EvmReceipt& r) { r.output = "0x123"; });
  with("output without 0x", [](EvmReceipt& r) { r.output = "00"; });
  with("topic of 31 bytes", [](EvmReceipt& r) { r.logs[0].topics[0].resize(64); });
  with("log data not hex", [](EvmReceipt& r) { r.logs[1].data = "0xzz"; });
  with("text with a NUL", [](EvmReceipt& r) { r.from = std::string("a\0b", 3); });
  cases.push_back({"key of another shape", "0x01", canonical_receipt()});
  cases.push_back({"upper-case key", "0x" + std::string(64, 'E'), canonical_receipt()});
  cases.push_back({"empty key", "", canonical_receipt()});
  for (const Case& c : cases) {
    ReceiptStore s;
    EXPECT_TRUE(s.insert_or_assign(c.key, c.receipt)) << c.name;
    const std::optional<EvmReceipt> back = s.find(c.key);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.receipt) << c.name;
    ASSERT_EQ(contents(s).size(), 1u) << c.name;
    EXPECT_EQ(contents(s)[0].first, c.key) << c.name;
  }
  // Spellings of a key other than the one written find nothing.
  ReceiptStore s;
  s.insert_or_assign(key, canonical_receipt());
  for (const std::string& other :
       {"0x" + std::string(64, 'E'), std::string(64, 'e'), key + "0", key.substr(0, 65)})
    EXPECT_FALSE(s.contains(other)) << other;
}

// The receipt an executed transaction stores is the one its texts would give.
TEST(ReceiptStore, ExecutedReceiptEqualsItsTextForm) {
  const ReceiptStore::Address from{1, 2, 3}, to{0xff}, created{9, 9};
  const std::vector<uint8_t> output = {0xde, 0xad};
  std::vector<evm_engine::Log> logs(2);
  logs[0].address = to;
  logs[0].topics = {hash_of(1), hash_of(2)};
  logs[0].data = {1, 2, 3};
  logs[1].address = created;
  struct Case {
    const ReceiptStore::Address* to;
    const ReceiptStore::Address* contract;
    bool success;
    bool with_logs;
  };
  for (const Case& c : std::vector<Case>{{&to, nullptr, true, true},
                                         {nullptr, &created, true, false},
                                         {&to, nullptr, false, false}}) {
    ReceiptStore::Executed e;
    e.block_index = 77;
    e.from = from;
    e.to = c.to;
    e.contract_address = c.contract;
    e.success = c.success;
    e.gas_used = 21000;
    e.output = output;
    if (c.with_logs) e.logs = logs;
    ReceiptStore s;
    const ReceiptStore::Hash h = hash_of(42);
    EXPECT_TRUE(s.insert_executed(h, e));

    EvmReceipt want;
    want.block_index = 77;
    want.from = hex_of(from);
    if (c.to) want.to = hex_of(*c.to);
    if (c.contract) want.contract_address = hex_of(*c.contract);
    want.success = c.success;
    want.gas_used = 21000;
    want.output = "0xdead";
    if (c.with_logs) {
      want.logs = {EvmLog{hex_of(to), {hex_of(hash_of(1)), hex_of(hash_of(2))}, "0x010203"},
                   EvmLog{hex_of(created), {}, "0x"}};
    }
    EXPECT_EQ(s.find(hex_of(h)), want);
    ReceiptStore texts;
    texts.insert_or_assign(hex_of(h), want);
    EXPECT_EQ(s, texts);
  }
}

// Keys whose first 16 digits agree share a hash; each must still find its own receipt, also
// around an erased one.
TEST(ReceiptStore, KeysOfOneHashStayApartThroughErase) {
  const std::string prefix = "0x" + std::string(16, '7');
  std::vector<std::string> keys;
  for (char c : std::string("0123")) keys.push_back(prefix + std::string(48, c));
  ReceiptStore s;
  for (size_t i = 0; i < keys.size(); ++i) {
    EvmReceipt r;
    r.block_index = i;
    s.insert_or_assign(keys[i], r);
  }
  EXPECT_TRUE(s.erase(keys[1]));
  EXPECT_FALSE(s.erase(keys[1]));
  EXPECT_FALSE(s.contains(keys[1]));
  EXPECT_EQ(s.find(keys[2])->block_index, 2u);
  EXPECT_EQ(s.find(keys[3])->block_index, 3u);
  EvmReceipt again;
  again.block_index = 10;
  EXPECT_TRUE(s.insert_or_assign(keys[1], again));
  EXPECT_FALSE(s.insert_or_assign(keys[3], again));
  EXPECT_EQ(s.size(), 4u);
  std::vector<uint64_t> order;
  for (const auto& [k, r] : contents(s)) order.push_back(r.block_index);
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 2, 10, 10}));  // rewritten ones stand at the end
}

TEST(ReceiptStore, ReceiptLargerThanAChunk) {
  ReceiptStore s;
  EvmReceipt big = canonical_receipt();
  big.output = "0x" + std::string(300'000, 'a');
  s.insert_or_assign("0x" + std::string(64, '1'), canonical_receipt());
  s.insert_or_assign("0x" + std::string(64, '2'), big);
  s.insert_or_assign("0x" + std::string(64, '3'), canonical_receipt());
  EXPECT_EQ(s.find("0x" + std::string(64, '2')), big);
  EXPECT_EQ(contents(s).size(), 3u);
}

// Copies and writes in random order, each store checked against a plain map of what it should
// hold: no copy may see another's writes, whichever of them extends a shared log first.
void random_copies_and_writes(uint64_t steps, uint64_t keys) {
  struct Twin {
    ReceiptStore store;
    std::map<std::string, EvmReceipt> model;
  };
  std::vector<Twin> twins(1);
  std::mt19937_64 g(7);
  auto receipt = [&](uint64_t n) {
    EvmReceipt r = canonical_receipt();
    r.block_index = n;
    r.output = "0x" + std::string(2 * (n % 700), 'b');  // records of many sizes cross chunks
    if (n % 5 == 0) r.from = "not hex " + std::to_string(n);
    return r;
  };
  for (uint64_t step = 0; step < steps; ++step) {
    Twin& t = twins[g() % twins.size()];
    const uint64_t op = g() % 100;
    const std::string key = hex_of(hash_of(g() % keys));
    if (op < 5) {
      // Copies keep being made, so that writes after a copy reach every part of the index.
      if (twins.size() < 12) {
        twins.push_back(t);
      } else {
        twins[g() % twins.size()] = Twin(t);
      }
    } else if (op < 15) {
      EXPECT_EQ(t.store.erase(key), t.model.erase(key) == 1);
    } else if (op < 55) {
      const EvmReceipt r = receipt(step);
      EXPECT_EQ(t.store.insert_or_assign(key, r), !t.model.contains(key));
      t.model[key] = r;
    } else {
      ReceiptStore::Executed e;
      e.block_index = step;
      e.from[0] = static_cast<uint8_t>(step);
      e.gas_used = step;
      ReceiptStore::Hash h{};
      const std::vector<uint8_t> bytes = *hex::decode(key.substr(2));
      std::copy(bytes.begin(), bytes.end(), h.begin());
      EXPECT_EQ(t.store.insert_executed(h, e), !t.model.contains(key));
      EvmReceipt as_text;
      as_text.block_index = step;
      as_text.from = hex_of(e.from);
      as_text.gas_used = step;
      as_text.output = "0x";
      t.model[key] = as_text;
    }
  }
  for (const Twin& t : twins) {
    ASSERT_EQ(t.store.size(), t.model.size());
    const auto all = contents(t.store);
    ASSERT_EQ(all.size(), t.model.size());
    for (const auto& [k, r] : all) EXPECT_EQ(t.model.at(k), r) << k;
    for (const auto& [k, r] : t.model) EXPECT_EQ(t.store.find(k), r) << k;
  }
}

// Small runs stay in the recent-writes map; long ones move through the sorted runs and their
// merges as well.
TEST(ReceiptStore, CopiesNeverSeeEachOthersWrites) {
  struct Run {
    uint64_t steps, keys;
  };
  for (const Run& run : {Run{6000, 400}, Run{60000, 30000}}) {
    SCOPED_TRACE(run.keys);
    random_copies_and_writes(run.steps, run.keys);
  }
}

// A receipt rewritten or erased long after it was first written must keep its newest state
// while later writes move both versions through the index's merges.
TEST(ReceiptStore, NewestVersionWinsAcrossManyLaterWrites) {
  ReceiptStore s;
  const std::string rewritten = hex_of(hash_of(0)), erased = hex_of(hash_of(1));
  uint64_t newest = 0;
  for (uint64_t next = 0; next < 60'000; ++next) {
    s.insert_or_assign(hex_of(hash_of(next)), numbered(next));
    if (next == 2) {
      EXPECT_TRUE(s.erase(erased));
    }
    if (next % 3'001 == 0 && next != 0) {  // rewritten again and again, at many index shapes
      newest = 1'000'000 + next;
      EXPECT_FALSE(s.insert_or_assign(rewritten, numbered(newest)));
    }
    if (next % 250 == 0 && next > 2) {
      ASSERT_EQ(s.find(rewritten)->block_index, newest) << next;
      ASSERT_FALSE(s.contains(erased)) << next;
      ASSERT_EQ(s.find(hex_of(hash_of(next / 2 + 2)))->block_index, next / 2 + 2) << next;
    }
  }
  EXPECT_EQ(s.size(), 59'999u);
  size_t seen = 0;
  s.for_each([&](std::string_view key, const EvmReceipt& r) {
    ++seen;
    EXPECT_NE(key, erased);
    if (key == rewritten) {
      EXPECT_EQ(r.block_index, newest);
    }
  });
  EXPECT_EQ(seen, 59'999u);
}

// Both the recent writes and the older index are shared after a copy: a copy that rewrites the
// original's keys and adds enough to reorganise its index must leave the original as it was.
TEST(ReceiptStore, ACopyReorganisingItsIndexLeavesTheOriginalAsItWas) {
  for (const uint64_t before : {100u, 9'000u, 20'000u}) {
    SCOPED_TRACE(before);
    ReceiptStore original;
    for (uint64_t k = 0; k < before; ++k)
      original.insert_or_assign(hex_of(hash_of(k)), numbered(k));
    ReceiptStore copy = original;
    for (uint64_t k = 0; k < before + 10'000; ++k)
      copy.insert_or_assign(hex_of(hash_of(k)), numbered(1'000'000 + k));
    ASSERT_EQ(original.size(), before);
    for (uint64_t k = 0; k < before + 10'000; ++k) {
      const std::optional<EvmReceipt> mine = original.find(hex_of(hash_of(k)));
      if (k < before) {
        ASSERT_TRUE(mine) << k;
        ASSERT_EQ(mine->block_index, k);
      } else {
        ASSERT_FALSE(mine) << k;
      }
      ASSERT_EQ(copy.find(hex_of(hash_of(k)))->block_index, 1'000'000 + k);
    }
    EXPECT_EQ(contents(original).size(), before);
  }
}

// A store that has moved on to a new chunk must not read what a copy later adds to the old one.
TEST(ReceiptStore, ACopyWritingIntoAChunkTheOriginalLeftStaysItsOwn) {
  auto sized = [](size_t bytes, uint64_t n) {
    EvmReceipt r = canonical_receipt();
    r.block_index = n;
    r.output = "0x" + std::string(2 * bytes, 'c');
    return r;
  };
  ReceiptStore a;
  a.insert_or_assign(hex_of(hash_of(1)), sized(1000, 1));
  ReceiptStore b = a;
  a.insert_or_assign(hex_of(hash_of(2)), sized(3500, 2));  // does not fit: a new chunk
  b.insert_or_assign(hex_of(hash_of(3)), sized(2000, 3));  // fits where a stopped
  auto indexes = [](const ReceiptStore& s) {
    std::vector<uint64_t> out;
    for (const auto& [k, r] : contents(s)) out.push_back(r.block_index);
    return out;
  };
  EXPECT_EQ(indexes(a), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(indexes(b), (std::vector<uint64_t>{1, 3}));
}

TEST(ReceiptStore, EqualityIgnoresWritingOrderAndCopiesShareUntilWritten) {
  ReceiptStore a, b;
  const std::string k1 = hex_of(hash_of(1)), k2 = hex_of(hash_of(2));
  a.insert_or_assign(k1, canonical_receipt());
  a.insert_or_assign(k2, EvmReceipt{});
  b.insert_or_assign(k2, EvmReceipt{});
  b.insert_or_assign(k1, canonical_receipt());
  EXPECT_EQ(a, b);
  b.insert_or_assign(k1, EvmReceipt{});
  EXPECT_NE(a, b);

  ReceiptStore copy = a;
  EXPECT_TRUE(copy.shares_root_with(a));
  copy.insert_or_assign(hex_of(hash_of(3)), EvmReceipt{});
  EXPECT_FALSE(copy.shares_root_with(a));
  EXPECT_EQ(a.size(), 2u);
  EXPECT_FALSE(a.contains(hex_of(hash_of(3))));
}

}  // namespace
