#include "platform/cow_map/cow_map.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace {

// Built by append: GCC 12 warns falsely on a literal + std::to_string.
std::string key_of(uint64_t i) { return std::string("k").append(std::to_string(i)); }

using Map = cow_map::CowMap<std::string, uint64_t>;

std::map<std::string, uint64_t> as_std(const Map& m) {
  std::map<std::string, uint64_t> out;
  for (const auto& [k, v] : m) EXPECT_TRUE(out.emplace(k, v).second) << "key seen twice: " << k;
  return out;
}

// Random inserts, overwrites and erases, checked against std::map after every step, with copies
// taken along the way that must keep the contents they had when taken.
TEST(CowMap, MatchesReferenceMapUnderRandomEditsAndCopies) {
  std::mt19937_64 rng(7);
  Map m;
  std::map<std::string, uint64_t> ref;
  std::vector<std::pair<Map, std::map<std::string, uint64_t>>> snapshots;
  for (int step = 0; step < 20000; ++step) {
    const std::string key = key_of(rng() % 3000);
    const uint64_t op = rng() % 10;
    if (op < 6) {
      const uint64_t v = rng();
      EXPECT_EQ(m.insert_or_assign(key, v), !ref.contains(key));
      ref[key] = v;
    } else if (op < 8) {
      EXPECT_EQ(m.erase(key), ref.erase(key) == 1);
    } else if (op < 9) {
      m[key] += 1;
      ref[key] += 1;
    } else {
      m.get_or_insert(std::string_view(key)) += 2;  // by view: the map makes its own key
      ref[key] += 2;
    }
    if (step % 2500 == 0) snapshots.emplace_back(m, ref);
    ASSERT_EQ(m.size(), ref.size());
  }
  EXPECT_EQ(as_std(m), ref);
  for (const auto& [snap, expect] : snapshots) {
    EXPECT_EQ(snap.size(), expect.size());
    EXPECT_EQ(as_std(snap), expect);
  }
}

// Keys of every length up to past several 16-byte blocks, differing only in their last character
// or only in their length: each is found, and none stands for another.
TEST(CowMap, TextKeysOfEveryLengthStayApart) {
  Map m;
  std::map<std::string, uint64_t> ref;
  for (size_t len = 0; len <= 80; ++len) {
    for (char last : {'a', 'b'}) {
      std::string key(len, '0');
      if (len > 0) key.back() = last;
      const uint64_t v = len * 2 + (last == 'b');
      m.insert_or_assign(key, v);
      ref[key] = v;
    }
  }
  EXPECT_EQ(as_std(m), ref);
  for (const auto& [k, v] : ref) EXPECT_EQ(m.get_or(k, 999), v) << k.size();
}

TEST(CowMap, LookupsOfAbsentKeysNeitherInsertNorCopy) {
  Map a{{"x", 1}};
  Map b = a;
  EXPECT_EQ(b.find("y"), nullptr);
  EXPECT_EQ(b.find_mut("y"), nullptr);
  EXPECT_FALSE(b.erase("y"));
  EXPECT_EQ(b.get_or("y", 9), 9u);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_TRUE(b.shares_root_with(a));
}

// Every way a copy can come about: copy of a copy, the source dropped, writes through either side.
TEST(CowMap, CopiesNeverSeeEachOthersWrites) {
  struct Case {
    const char* name;
    int writer;  // 0: source, 1: copy, 2: copy of the copy
  };
  for (const Case c : {Case{"source", 0}, Case{"copy", 1}, Case{"copy of copy", 2}}) {
    SCOPED_TRACE(c.name);
    Map maps[3];
    for (int i = 0; i < 100; ++i) maps[0].insert_or_assign(key_of(i), i);
    maps[1] = maps[0];
    maps[2] = maps[1];
    maps[c.writer]["k5"] = 500;
    maps[c.writer].insert_or_assign("new", 1);
    maps[c.writer].erase("k6");
    for (int i = 0; i < 3; ++i) {
      const bool wrote = i == c.writer;
      EXPECT_EQ(*maps[i].find("k5"), wrote ? 500u : 5u);
      EXPECT_EQ(maps[i].contains("new"), wrote);
      EXPECT_EQ(maps[i].contains("k6"), !wrote);
      EXPECT_EQ(maps[i].size(), 100u);  // one added, one erased
    }
  }
}

TEST(CowMap, DroppingTheSourceLeavesTheCopyIntact) {
  auto copy = [] {
    Map src;
    for (int i = 0; i < 1000; ++i) src.insert_or_assign(std::to_string(i), i);
    Map c = src;
    src["0"] = 77;
    return c;
  }();
  EXPECT_EQ(copy.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(*copy.find(std::to_string(i)), uint64_t(i));
}

// The first write after a copy makes the path private; writing again copies nothing more, so the
// root and the written entry stay where they are.
TEST(CowMap, SecondWriteThroughACopyCopiesNothing) {
  Map src;
  for (int i = 0; i < 10000; ++i) src.insert_or_assign(std::to_string(i), i);
  Map copy = src;
  EXPECT_TRUE(copy.shares_root_with(src));
  EXPECT_FALSE(copy.unique());
  copy["42"] = 1;
  EXPECT_FALSE(copy.shares_root_with(src));
  EXPECT_TRUE(copy.unique());
  EXPECT_TRUE(src.unique());
  const void* root = copy.identity();
  const uint64_t* entry = copy.find("42");
  copy["42"] = 2;
  *copy.find_mut("42") += 1;
  copy["43"] = 7;
  EXPECT_EQ(copy.identity(), root);
  EXPECT_EQ(copy.find("42"), entry);
  EXPECT_EQ(*copy.find("42"), 3u);
  EXPECT_EQ(*src.find("42"), 42u);
  EXPECT_EQ(*src.find("43"), 43u);
}

// A value is offered for writing in place only while nothing on its path is shared.
TEST(CowMap, FindForWriteOffersOnlyUnsharedValues) {
  Map m;
  for (int i = 0; i < 5000; ++i) m.insert_or_assign(std::to_string(i), i);
  EXPECT_EQ(m.find_for_write("absent").value, nullptr);
  EXPECT_EQ(m.find_for_write("absent").writable, nullptr);
  auto alone = m.find_for_write("7");
  ASSERT_NE(alone.writable, nullptr);
  EXPECT_EQ(alone.value, alone.writable);
  EXPECT_EQ(alone.value, m.find("7"));
  Map copy = m;
  for (Map* holder : {&m, &copy}) {
    auto shared = holder->find_for_write("7");
    EXPECT_EQ(*shared.value, 7u);
    EXPECT_EQ(shared.writable, nullptr);
  }
  m["7"] = 70;  // its path is now m's own, a neighbour's entry is not
  ASSERT_NE(m.find_for_write("7").writable, nullptr);
  *m.find_for_write("7").writable = 71;
  EXPECT_EQ(*copy.find("7"), 7u);
  EXPECT_EQ(*m.find("7"), 71u);
  size_t shared_neighbours = 0;
  for (int i = 0; i < 5000; ++i)
    shared_neighbours += m.find_for_write(std::to_string(i)).writable == nullptr;
  EXPECT_EQ(shared_neighbours, 4999u);
}

TEST(CowMap, IntegerKeysAndNestedMaps) {
  cow_map::CowMap<uint64_t, uint64_t> ids;
  for (uint64_t i = 0; i < 5000; ++i) ids.insert_or_assign(i, i * 2);
  for (uint64_t i = 0; i < 5000; ++i) ASSERT_EQ(*ids.find(i), i * 2);
  EXPECT_EQ(ids.find(uint64_t{5000}), nullptr);

  cow_map::CowMap<std::string, Map> outer;
  outer["alice"]["bob"] = 3;
  auto copy = outer;
  copy["alice"]["bob"] = 4;
  copy["alice"]["carol"] = 5;
  EXPECT_EQ(*outer.find("alice")->find("bob"), 3u);
  EXPECT_FALSE(outer.find("alice")->contains("carol"));
  EXPECT_EQ(*copy.find("alice")->find("bob"), 4u);
  EXPECT_FALSE(outer == copy);
  copy["alice"]["bob"] = 3;
  copy["alice"].erase("carol");
  EXPECT_TRUE(outer == copy);
}

// Copies used and written on several threads at once stay independent.
TEST(CowMap, CopiesWrittenOnSeveralThreads) {
  Map base;
  for (int i = 0; i < 2000; ++i) base.insert_or_assign(std::to_string(i), 0);
  std::vector<Map> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Map mine = base;
      for (int round = 0; round < 50; ++round) {
        Map next = mine;
        for (int i = t; i < 2000; i += 8) next[std::to_string(i)] += 1;
        mine = next;
      }
      results[t] = mine;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(*results[t].find(std::to_string(i)), i % 8 == t ? 50u : 0u);
    }
  }
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(*base.find(std::to_string(i)), 0u);
}

// Keys whose hashes are all equal pile into one leaf once the hash bits are spent, which must
// grow past its usual size and still copy, erase and iterate like any other.
TEST(CowMap, KeysWithOneHashShareAGrowingLeaf) {
  struct SameHash {
    size_t operator()(std::string_view) const { return 5; }
  };
  using Colliding = cow_map::CowMap<std::string, uint64_t, SameHash>;
  Colliding m;
  std::map<std::string, uint64_t> ref;
  for (uint64_t i = 0; i < 40; ++i) {
    m.insert_or_assign(key_of(i), i);
    ref[key_of(i)] = i;
  }
  const Colliding before = m;
  const std::map<std::string, uint64_t> ref_before = ref;
  for (uint64_t i = 0; i < 40; i += 3) {
    EXPECT_TRUE(m.erase(key_of(i)));
    ref.erase(key_of(i));
  }
  m[key_of(41)] = 7;
  ref[key_of(41)] = 7;
  *m.find_mut(key_of(1)) = 99;
  ref[key_of(1)] = 99;
  using Pair = std::pair<const Colliding*, const std::map<std::string, uint64_t>*>;
  for (const auto& [map, expect] : {Pair{&m, &ref}, Pair{&before, &ref_before}}) {
    std::map<std::string, uint64_t> seen;
    for (const auto& [k, v] : *map) EXPECT_TRUE(seen.emplace(k, v).second) << k;
    EXPECT_EQ(seen, *expect);
    EXPECT_EQ(map->size(), expect->size());
    for (const auto& [k, v] : *expect) EXPECT_EQ(map->get_or(k, 12345), v) << k;
  }
  EXPECT_EQ(m.find(key_of(0)), nullptr);
}

// The differences reported between a map and an earlier copy of it, under random edits (which
// split and empty leaves) and with every hash colliding, are exactly the keys whose values differ
// by the reference maps; keys written back to their old value may be reported, with equal values.
template <class M>
void check_diff_under_random_edits(uint64_t keys, int steps) {
  std::mt19937_64 rng(11);
  M m;
  std::map<std::string, uint64_t> ref;
  for (int round = 0; round < 30; ++round) {
    const M before = m;
    const std::map<std::string, uint64_t> ref_before = ref;
    for (int i = 0; i < steps; ++i) {
      const std::string key = key_of(rng() % keys);
      const uint64_t op = rng() % 4;
      if (op == 0) {
        m.erase(key);
        ref.erase(key);
      } else if (op == 1) {
        if (uint64_t* v = m.find_mut(key)) *v = *v;  // copied, not changed
      } else {
        const uint64_t v = rng() % 3;
        m.insert_or_assign(key, v);
        ref[key] = v;
      }
    }
    std::map<std::string, std::pair<std::optional<uint64_t>, std::optional<uint64_t>>> seen;
    M::diff(before, m, [&](const std::string& k, const uint64_t* was, const uint64_t* now) {
      EXPECT_TRUE(seen.emplace(k, std::pair{was ? std::optional(*was) : std::nullopt,
                                            now ? std::optional(*now) : std::nullopt})
                      .second)
          << "reported twice: " << k;
    });
    for (const auto& [k, change] : seen) {
      const auto b = ref_before.find(k);
      const auto a = ref.find(k);
      EXPECT_EQ(change.first, b == ref_before.end() ? std::nullopt : std::optional(b->second)) << k;
      EXPECT_EQ(change.second, a == ref.end() ? std::nullopt : std::optional(a->second)) << k;
    }
    for (const auto& [k, v] : ref)
      if (!ref_before.contains(k) || ref_before.at(k) != v) EXPECT_TRUE(seen.contains(k)) << k;
    for (const auto& [k, v] : ref_before)
      if (!ref.contains(k)) EXPECT_TRUE(seen.contains(k)) << k;
  }
}

TEST(CowMap, DiffReportsExactlyWhatChangedSinceACopy) {
  struct SameHash {
    size_t operator()(std::string_view) const { return 5; }
  };
  check_diff_under_random_edits<Map>(2000, 300);
  check_diff_under_random_edits<cow_map::CowMap<std::string, uint64_t, SameHash>>(60, 20);
  Map m;
  for (uint64_t i = 0; i < 1000; ++i) m.insert_or_assign(key_of(i), i);
  size_t reported = 0;
  const auto count = [&](const std::string&, const uint64_t*, const uint64_t*) { ++reported; };
  Map::diff(m, Map(m), count);
  EXPECT_EQ(reported, 0u);
  Map::diff(Map(), m, count);
  EXPECT_EQ(reported, 1000u);
}

}  // namespace
