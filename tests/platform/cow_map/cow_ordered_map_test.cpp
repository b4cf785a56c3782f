#include "platform/cow_map/cow_ordered_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <vector>

namespace {

using Key = std::pair<uint64_t, uint64_t>;
// Highest first, then lowest second: the order of a book's bids.
struct Desc {
  bool operator()(const Key& a, const Key& b) const {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  }
};
using Map = cow_map::CowOrderedMap<Key, uint64_t, Desc>;
using Ref = std::map<Key, uint64_t, Desc>;

Ref as_std(const Map& m) {
  Ref out;
  const Map::value_type* last = nullptr;
  for (const auto& e : m) {
    if (last != nullptr) EXPECT_TRUE(Desc{}(last->first, e.first)) << "out of order";
    EXPECT_TRUE(out.emplace(e.first, e.second).second);
    last = &e;
  }
  EXPECT_EQ(out.size(), m.size());
  return out;
}

// Random inserts, overwrites, erases by key and from the front, and writes through iterators,
// checked against std::map after every step; copies taken along the way keep what they had.
TEST(CowOrderedMap, MatchesReferenceMapUnderRandomEditsAndCopies) {
  std::mt19937_64 rng(5);
  Map m;
  Ref ref;
  std::vector<std::pair<Map, Ref>> copies;
  for (int step = 0; step < 6000; ++step) {
    const Key key{rng() % 40, rng() % 50};
    const uint64_t op = rng() % 10;
    if (op < 4) {
      const uint64_t v = rng();
      EXPECT_EQ(m.insert_or_assign(key, v), !ref.contains(key));
      ref.insert_or_assign(key, v);
    } else if (op < 5) {
      EXPECT_EQ(m.emplace(key, 1), ref.emplace(key, 1).second);
    } else if (op < 7) {
      EXPECT_EQ(m.erase(key), ref.erase(key) == 1);
    } else if (op < 8) {
      if (!m.empty()) {
        m.erase(m.begin());
        ref.erase(ref.begin());
      }
    } else if (op < 9) {
      if (auto it = m.find(key); it != m.end()) {
        it->second += 1;
        ref[key] += 1;
      } else {
        EXPECT_FALSE(ref.contains(key));
      }
    } else if (!m.empty()) {
      m.begin()->second = 7;
      ref.begin()->second = 7;
    }
    if (step % 500 == 0) copies.emplace_back(m, ref);
    if (step % 97 == 0) ASSERT_EQ(as_std(m), ref) << step;
  }
  EXPECT_EQ(as_std(m), ref);
  for (const auto& [copy, expect] : copies) EXPECT_EQ(as_std(copy), expect);
}

// Writes through a copy, by every way of writing, stay in the copy.
TEST(CowOrderedMap, CopiesNeverSeeEachOthersWrites) {
  Map base;
  for (uint64_t i = 0; i < 300; ++i) base.insert_or_assign({i % 17, i}, i);
  const Ref before = as_std(base);
  const std::function<void(Map&)> writes[] = {
      [](Map& m) { m.begin()->second = 99; },
      [](Map& m) {
        m.find({3, 3})->second = 99;
      },
      [](Map& m) {
        for (auto& e : m) e.second = 0;
      },
      [](Map& m) { m.erase(m.begin()); },
      [](Map& m) {
        m.erase({5, 5});
      },
      [](Map& m) {
        m.insert_or_assign({100, 0}, 1);
      },
      [](Map& m) { m.clear(); },
  };
  for (const auto& write : writes) {
    Map copy = base;
    write(copy);
    EXPECT_EQ(as_std(base), before);
    EXPECT_FALSE(copy == base);
  }
  EXPECT_TRUE(Map(base) == base);
  const Map& view = base;
  EXPECT_EQ(view.find({100, 0}), view.end());
  EXPECT_EQ(view.find({3, 3})->second, 3u);
}

}  // namespace
