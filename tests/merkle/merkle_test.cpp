#include "merkle/merkle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "merkle/incremental_tree.h"
#include "platform/hex/hex.h"
#include "support/fixtures.h"

namespace {

using merkle::MerkleEntry;
using merkle::MerkleProofStep;
using merkle::MerkleTree;

std::string unhex_text(const std::string& h) {
  auto bytes = hex::decode(h);
  EXPECT_TRUE(bytes.has_value()) << h;
  return std::string(bytes->begin(), bytes->end());
}

struct VectorCase {
  std::string name;
  std::vector<MerkleEntry> entries;
  std::string root;
  std::vector<std::pair<std::string, std::string>> leaves;  // key, leaf hash
  std::vector<std::pair<std::string, std::vector<MerkleProofStep>>> proofs;
};

// Trees computed by gen_merkle_vectors.py with Python's hashlib, apart from this code.
std::vector<VectorCase> load_vectors() {
  std::ifstream in(test_support::source_dir() / "tests/merkle/fixtures/merkle_vectors.txt");
  std::vector<VectorCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    if (tag == "case") {
      cases.emplace_back();
      words >> cases.back().name;
      continue;
    }
    VectorCase& c = cases.back();
    std::string a, b;
    if (tag == "entry") {
      words >> a >> b;
      c.entries.emplace_back(unhex_text(a), *hex::decode(b));
    } else if (tag == "root") {
      words >> c.root;
    } else if (tag == "leaf") {
      words >> a >> b;
      c.leaves.emplace_back(unhex_text(a), b);
    } else if (tag == "proof") {
      words >> a;
      std::vector<MerkleProofStep> steps;
      while (words >> b) steps.push_back({b.substr(0, 64), b.substr(65) == "L"});
      c.proofs.emplace_back(unhex_text(a), steps);
    }
  }
  return cases;
}

TEST(Merkle, TreesMatchIndependentlyComputedVectors) {
  const std::vector<VectorCase> cases = load_vectors();
  ASSERT_GE(cases.size(), 7u);
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const MerkleTree tree = MerkleTree::build(c.entries);
    EXPECT_EQ(hex::encode(tree.root()), c.root);
    ASSERT_EQ(tree.keys.size(), c.leaves.size());
    for (size_t i = 0; i < c.leaves.size(); ++i) {
      EXPECT_EQ(tree.keys[i], c.leaves[i].first);
      EXPECT_EQ(hex::encode(tree.levels[0][i]), c.leaves[i].second);
    }
    for (const auto& [key, steps] : c.proofs) {
      EXPECT_EQ(tree.prove(key), steps) << key;
    }
    for (const MerkleEntry& e : c.entries) {
      EXPECT_EQ(hex::encode(merkle::leaf_hash(e.key, e.value())),
                std::find_if(c.leaves.begin(), c.leaves.end(), [&](const auto& l) {
                  return l.first == e.key;
                })->second);
    }
  }
}

TEST(Merkle, EmptyTreeHasTheFixedRootAndNoProofs) {
  const MerkleTree tree = MerkleTree::build({});
  EXPECT_EQ(hex::encode(tree.root()),
            "d9f8c6d9ec3201e0106d1cbb70b76f7605147a45a8bac64b18f37d34633385b6");
  EXPECT_EQ(tree.levels.size(), 1u);
  EXPECT_TRUE(tree.keys.empty());
  EXPECT_EQ(tree.prove(""), std::nullopt);
}

TEST(Merkle, LeafPreimageLayout) {
  // 7-byte key, value 5: 00 | 00000007 | key | 0000000000000005, 20 bytes in all.
  const std::vector<uint8_t> value = {0, 0, 0, 0, 0, 0, 0, 5};
  std::vector<uint8_t> preimage = {0, 0, 0, 0, 7, 'v', 'e', 'x', 'o', ':', 'a', 'b'};
  preimage.insert(preimage.end(), value.begin(), value.end());
  ASSERT_EQ(preimage.size(), 20u);
  EXPECT_EQ(merkle::leaf_hash("vexo:ab", value), hash::sha256(preimage));
}

// Three leaves: level 1 is (node(l0, l1), node(l2, l2)); the third leaf's proof is (itself, right),
// then (level 1's first hash, left).
TEST(Merkle, ThreeEntriesPairTheOddLeafWithItself) {
  const uint8_t one[] = {1}, two[] = {2}, three[] = {3};
  const MerkleTree tree = MerkleTree::build({{"c", three}, {"a", one}, {"b", two}});
  ASSERT_EQ(tree.levels.size(), 3u);
  const auto& l0 = tree.levels[0];
  ASSERT_EQ(tree.levels[1].size(), 2u);
  EXPECT_EQ(tree.levels[1][0], merkle::node_hash(l0[0], l0[1]));
  EXPECT_EQ(tree.levels[1][1], merkle::node_hash(l0[2], l0[2]));
  EXPECT_EQ(tree.root(), merkle::node_hash(tree.levels[1][0], tree.levels[1][1]));
  const std::vector<MerkleProofStep> expect = {{hex::encode(l0[2]), false},
                                               {hex::encode(tree.levels[1][0]), true}};
  EXPECT_EQ(tree.prove("c"), expect);
  EXPECT_TRUE(tree.prove("b")->front().sibling_is_left);   // odd index
  EXPECT_FALSE(tree.prove("a")->front().sibling_is_left);  // even index
  EXPECT_EQ(tree.prove("d"), std::nullopt);
}

TEST(Merkle, EveryProofFoldsToTheRootWhateverTheInsertionOrder) {
  std::vector<MerkleEntry> entries;
  for (int i = 0; i < 37; ++i) {
    const uint8_t value[8] = {0, 0, 0, 0, 0, 0, 0, uint8_t(i)};
    entries.emplace_back(std::string("vexo:").append(std::to_string(i * 7919)), value);
  }
  const MerkleTree tree = MerkleTree::build(entries);
  std::mt19937 rng(1);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(entries.begin(), entries.end(), rng);
    EXPECT_EQ(MerkleTree::build(entries).root(), tree.root());
  }
  for (const MerkleEntry& e : entries) {
    const auto proof = tree.prove(e.key);
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(proof->size(), tree.levels.size() - 1);
    EXPECT_EQ(merkle::fold_proof(merkle::leaf_hash(e.key, e.value()), *proof), tree.root());
  }
  auto bad = *tree.prove(entries[0].key);
  bad[0].sibling_is_left = !bad[0].sibling_is_left;
  EXPECT_NE(merkle::fold_proof(merkle::leaf_hash(entries[0].key, entries[0].value()), bad),
            tree.root());
}

// The order must be std::string's (unsigned bytes, a key before its extensions, stable for equal
// keys) for key sets whose shared head is longer than the sort prefix, whose keys differ only
// after 16 bytes or only in length, or that hold high bytes, NULs and the empty key.
TEST(Merkle, KeyOrderIsByteOrderForAwkwardKeySets) {
  const std::string head(40, 'x');
  const std::string zeros(20, '\0');
  // Built by append: GCC 12 warns falsely on operator+ of a literal and a string.
  auto cat = [](std::string a, std::string_view b) { return a.append(b); };
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"none", {}},
      {"one", {"a"}},
      {"prefixes", {"abc", "ab", "", "abcd", "a", "b"}},
      {"high bytes", {"\xff", "\x80z", "\x7f", "a\xc3", "a\x01"}},
      {"long shared head",
       {cat(head, "b"), head, cat(head, "ab"), cat(head, "a"), cat(head, "a\xff"), "x"}},
      {"differ after 16 bytes",
       {"0123456789abcdef9", "0123456789abcdef1", "0123456789abcdef", "0123456789abcdef10"}},
      {"padding NULs", {cat("a", zeros), "a", cat(cat("a", zeros), "b"), std::string("a\0", 2)}},
      {"duplicates", {"k", "j", "k", "k", "j"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> views(c.keys.begin(), c.keys.end());
    std::vector<uint32_t> expect(c.keys.size());
    for (uint32_t i = 0; i < expect.size(); ++i) expect[i] = i;
    std::stable_sort(expect.begin(), expect.end(),
                     [&](uint32_t a, uint32_t b) { return c.keys[a] < c.keys[b]; });
    EXPECT_EQ(merkle::key_order(views), expect);
  }
}

TEST(Merkle, FoldToRootMatchesTheBuiltTree) {
  EXPECT_EQ(merkle::fold_to_root({}), merkle::empty_root());
  for (size_t n : {1u, 2u, 3u, 5u, 8u, 13u}) {
    SCOPED_TRACE(n);
    std::vector<MerkleEntry> entries;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t value[8] = {0, 0, 0, 0, 0, 0, 0, uint8_t(i)};
      entries.emplace_back(std::string("k").append(std::to_string(10 + i)), value);
    }
    const MerkleTree tree = MerkleTree::build(entries);
    EXPECT_EQ(merkle::fold_to_root(tree.levels[0]), tree.root());
    EXPECT_EQ(merkle::leaf_hash("k", "10", entries[0].value()),
              merkle::leaf_hash("k10", entries[0].value()));
  }
}

TEST(IncrementalTree, MatchesIndependentlyComputedVectors) {
  for (const VectorCase& c : load_vectors()) {
    SCOPED_TRACE(c.name);
    std::vector<merkle::LeafChange> changes;
    for (const MerkleEntry& e : c.entries)
      changes.push_back({e.key, merkle::leaf_hash(e.key, e.value())});
    merkle::IncrementalTree tree;
    tree.apply(changes);
    EXPECT_EQ(hex::encode(tree.root()), c.root);
    for (const auto& [key, steps] : c.proofs) EXPECT_EQ(tree.prove(key), steps) << key;
  }
}

// Random batches of inserts, updates and removals over key sets built to be awkward: long shared
// heads, keys that extend other keys, high bytes. After every batch the kept tree has the root and
// the proofs of a tree built from scratch, and a copy taken before the batch still has its own
// root and proofs.
TEST(IncrementalTree, EveryBatchGivesTheRootAndProofsOfATreeBuiltFromScratch) {
  const std::string head(300, 'h');
  struct Case {
    const char* name;
    std::function<std::string(std::mt19937&)> key;
    size_t max_batch;
    int steps;
    size_t fill = 0;  // changes in the first batch, when more than max_batch
    bool removes = true;
  };
  const Case cases[] = {
      {"short random keys",
       [](std::mt19937& rng) { return "vexo:" + std::to_string(rng() % 5000); }, 700, 40},
      {"long shared head", [&](std::mt19937& rng) { return head + std::to_string(rng() % 3000); },
       300, 30},
      {"keys extending keys",
       [](std::mt19937& rng) { return std::string(1 + rng() % 40, char('a' + rng() % 2)); }, 20,
       60},
      {"high bytes and groups",
       [](std::mt19937& rng) {
         std::string k = rng() % 2 ? "evm:0x" : "vexo:";
         for (int i = 0; i < 3; ++i) k.push_back(char(rng() % 4 == 0 ? 0xff : 'a' + rng() % 3));
         return k;
       },
       30, 60},
      {"small batches over many runs",
       [](std::mt19937& rng) { return "evm:" + std::to_string(rng() % 40000); }, 6, 40, 30000},
      // Mostly values of keys already held, which patch runs in place, among a few inserts.
      {"updates of a filled tree",
       [](std::mt19937& rng) { return "vexo:" + std::to_string(rng() % 20000); }, 40, 40, 20000,
       false},
      // Large enough that an insert near the front shares its levels' rehashing with helpers.
      {"inserts before a long suffix",
       [](std::mt19937& rng) { return "evm:" + std::to_string(rng() % 400000); }, 8, 4, 80000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    std::map<std::string, uint64_t> model;
    merkle::IncrementalTree tree;
    for (int step = 0; step < c.steps; ++step) {
      const merkle::IncrementalTree before = tree;
      const std::map<std::string, uint64_t> model_before = model;
      std::vector<merkle::LeafChange> changes;
      const size_t n = step == 0 && c.fill > 0 ? c.fill : 1 + rng() % c.max_batch;
      for (size_t i = 0; i < n; ++i) {
        std::string key = c.key(rng);
        if (c.removes && rng() % 3 == 0) {
          model.erase(key);
          changes.push_back({key, std::nullopt});
        } else {
          const uint64_t v = rng() % 4;  // small values: some updates leave the leaf as it was
          model[key] = v;
          const uint8_t value[8] = {0, 0, 0, 0, 0, 0, 0, uint8_t(v)};
          changes.push_back({key, merkle::leaf_hash(key, value)});
        }
      }
      tree.apply(std::move(changes));

      const auto built_of = [](const std::map<std::string, uint64_t>& m) {
        std::vector<MerkleEntry> entries;
        for (const auto& [k, v] : m) {
          const uint8_t value[8] = {0, 0, 0, 0, 0, 0, 0, uint8_t(v)};
          entries.emplace_back(k, value);
        }
        return MerkleTree::build(std::move(entries));
      };
      const MerkleTree built = built_of(model);
      ASSERT_EQ(tree.size(), model.size()) << step;
      ASSERT_EQ(tree.root(), built.root()) << step;
      for (size_t i = 0; i < built.keys.size(); i += 1 + built.keys.size() / 50) {
        const auto proof = tree.prove(built.keys[i]);
        ASSERT_EQ(proof, built.prove(built.keys[i])) << step << " " << i;
        EXPECT_EQ(merkle::fold_proof(built.levels[0][i], *proof), tree.root());
      }
      EXPECT_EQ(tree.prove(c.key(rng) + "\x01"), std::nullopt);
      // The copy kept its own leaves as well as its root: its proofs still fold to its root.
      const MerkleTree built_before = built_of(model_before);
      EXPECT_EQ(before.root(), built_before.root()) << step;
      for (size_t i = 0; i < built_before.keys.size(); i += 1 + built_before.keys.size() / 20)
        ASSERT_EQ(before.prove(built_before.keys[i]), built_before.prove(built_before.keys[i]))
            << step << " " << i;
    }
  }
}

// Nodes are kept in tiles several levels high: a tree that grows one leaf at a time and shrinks
// again passes every height where a level starts a tier of tiles or leaves it, with inserts and
// removals anywhere in the order.
TEST(IncrementalTree, GrowingAndShrinkingOneLeafAtATimeAcrossTiers) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1100; ++i) keys.push_back("k" + std::to_string(i * 7919 % 1100));
  std::map<std::string, uint64_t> model;
  merkle::IncrementalTree tree;
  const uint8_t value[8] = {0, 0, 0, 0, 0, 0, 0, 5};
  const auto check = [&] {
    std::vector<MerkleEntry> entries;
    for (const auto& [k, v] : model) entries.emplace_back(k, value);
    const MerkleTree built = MerkleTree::build(std::move(entries));
    ASSERT_EQ(tree.root(), built.root()) << model.size();
    for (size_t i : {size_t{0}, built.keys.size() / 2, built.keys.size() - 1}) {
      if (i >= built.keys.size()) continue;
      ASSERT_EQ(tree.prove(built.keys[i]), built.prove(built.keys[i])) << model.size();
    }
  };
  for (const std::string& k : keys) {
    model[k] = 5;
    tree.apply({{k, merkle::leaf_hash(k, value)}});
    check();
  }
  for (const std::string& k : keys) {
    model.erase(k);
    tree.apply({{k, std::nullopt}});
    check();
  }
  EXPECT_EQ(tree.root(), merkle::empty_root());
}

TEST(IncrementalTree, SmallTreesAndEmptyingAgain) {
  merkle::IncrementalTree tree;
  EXPECT_EQ(tree.root(), merkle::empty_root());
  EXPECT_EQ(tree.prove("a"), std::nullopt);
  const uint8_t one[] = {1};
  tree.apply({{"a", merkle::leaf_hash("a", one)}});
  EXPECT_EQ(tree.root(), merkle::leaf_hash("a", one));
  EXPECT_EQ(tree.prove("a"), std::vector<MerkleProofStep>{});
  tree.apply({{"b", merkle::leaf_hash("b", one)}, {"c", std::nullopt}});
  EXPECT_EQ(tree.root(), MerkleTree::build({{"a", one}, {"b", one}}).root());
  tree.apply({{"a", std::nullopt}, {"b", std::nullopt}});
  EXPECT_EQ(tree.size(), 0u);
  EXPECT_EQ(tree.root(), merkle::empty_root());
}

}  // namespace
