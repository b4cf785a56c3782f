// Copy-on-write hash map: the one map type of the world state.
//
// Entries live in a hash trie whose nodes carry atomic reference counts. Copying a map copies one
// root handle; a write first makes the path to its entry exclusive, copying only the nodes on
// that path that another map still holds (a node whose count is one is written in place). So a
// copy costs the same at a thousand entries as at a million, and a write after a copy costs a few
// small nodes, not the whole map. A map that nobody else holds is written in place throughout.
//
// Iteration order follows the hash and is not part of any format.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cow_map {

namespace detail {
inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t fold(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
// Keys are mostly 42 to 66 characters of hex: 16 bytes per multiply, where a byte-at-a-time hash
// would cost more than the rest of a look-up. The trie mixes the result again before use.
inline uint64_t text_hash(std::string_view s) {
  constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = k0 ^ n, a = 0, b = 0;
  if (n <= 16) {
    if (n >= 8) {
      a = load64(p);
      b = load64(p + n - 8);
    } else if (n >= 4) {
      a = load32(p);
      b = load32(p + n - 4);
    } else if (n > 0) {
      const auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(p[i])); };
      a = byte(0) << 16 | byte(n >> 1) << 8 | byte(n - 1);
    }
  } else {
    for (; n > 16; p += 16, n -= 16) h = fold(load64(p) ^ k1, load64(p + 8) ^ h);
    a = load64(p + n - 16);
    b = load64(p + n - 8);
  }
  return fold(k1 ^ s.size(), fold(a ^ k1, b ^ h));
}
}  // namespace detail

// Hash with transparent lookup for text keys (a std::string map can be searched by string_view).
template <class K>
struct DefaultHash {
  size_t operator()(const K& k) const { return std::hash<K>{}(k); }
};
template <>
struct DefaultHash<std::string> {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return detail::text_hash(s); }
};

template <class K, class V, class Hash = DefaultHash<K>, class Eq = std::equal_to<>>
class CowMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;

 private:
  static constexpr unsigned kBits = 4;
  static constexpr unsigned kFan = 1u << kBits;
  static constexpr unsigned kMaxDepth = (64 + kBits - 1) / kBits;
  // A leaf splits into a branch once it holds more entries than this (unless the hash is spent).
  static constexpr size_t kLeafMax = 8;

  struct Counted {
    mutable std::atomic<uint32_t> refs{1};
    void retain() const { refs.fetch_add(1, std::memory_order_relaxed); }
    bool unique() const { return refs.load(std::memory_order_acquire) == 1; }
  };

  struct Entry : Counted {
    uint64_t hash;
    value_type kv;
    template <class... A>
    Entry(uint64_t h, A&&... a) : hash(h), kv(std::forward<A>(a)...) {}
  };

  struct Node : Counted {
    bool leaf;
    explicit Node(bool is_leaf) : leaf(is_leaf) {}
  };
  // A leaf's entry handles with their hashes, inline up to kLeafMax so that a leaf is one
  // allocation (and one cache miss) rather than two, and a search reads no entry but the one
  // whose hash matches; only a leaf whose hash bits are spent grows onto the heap.
  class Slots {
   public:
    Slots() = default;
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots& o) {
      if (this != &o) {
        reserve(o.size_);
        std::copy(o.begin(), o.end(), data());
        std::copy(o.hashes(), o.hashes() + o.size_, hashes());
        size_ = o.size_;
      }
      return *this;
    }
    Entry** begin() { return data(); }
    Entry** end() { return data() + size_; }
    Entry* const* begin() const { return data(); }
    Entry* const* end() const { return data() + size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Entry*& operator[](size_t i) { return data()[i]; }
    Entry* operator[](size_t i) const { return data()[i]; }
    uint64_t hash(size_t i) const { return hashes()[i]; }
    Entry*& back() { return data()[size_ - 1]; }
    void push_back(Entry* e, uint64_t h) {
      if (size_ == cap_) reserve(size_t{cap_} * 2);
      data()[size_] = e;
      hashes()[size_] = h;
      ++size_;
    }
    void erase(size_t i) {
      std::copy(begin() + i + 1, end(), begin() + i);
      std::copy(hashes() + i + 1, hashes() + size_, hashes() + i);
      --size_;
    }
    void clear() { size_ = 0; }

   private:
    Entry** data() { return heap_ ? heap_.get() : inline_.data(); }
    Entry* const* data() const { return heap_ ? heap_.get() : inline_.data(); }
    uint64_t* hashes() { return heap_ ? heap_hashes_.get() : inline_hashes_.data(); }
    const uint64_t* hashes() const { return heap_ ? heap_hashes_.get() : inline_hashes_.data(); }
    void reserve(size_t n) {
      if (n <= cap_) return;
      auto grown = std::make_unique<Entry*[]>(n);
      auto grown_hashes = std::make_unique<uint64_t[]>(n);
      std::copy(begin(), end(), grown.get());
      std::copy(hashes(), hashes() + size_, grown_hashes.get());
      heap_ = std::move(grown);
      heap_hashes_ = std::move(grown_hashes);
      cap_ = static_cast<uint32_t>(n);
    }

    std::array<Entry*, kLeafMax> inline_;
    std::array<uint64_t, kLeafMax> inline_hashes_;
    std::unique_ptr<Entry*[]> heap_;
    std::unique_ptr<uint64_t[]> heap_hashes_;
    uint32_t size_ = 0;
    uint32_t cap_ = kLeafMax;
  };

  struct Leaf : Node {
    Slots entries;
    Leaf() : Node(true) {}
  };
  struct Branch : Node {
    std::array<Node*, kFan> child{};
    Branch() : Node(false) {}
  };

  static void release(const Entry* e) {
    if (e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete e;
  }
  static void release(const Node* n) {
    if (n == nullptr) return;
    if (n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (n->leaf) {
      const Leaf* l = static_cast<const Leaf*>(n);
      for (const Entry* e : l->entries) release(e);
      delete l;
    } else {
      const Branch* b = static_cast<const Branch*>(n);
      for (const Node* c : b->child) release(c);
      delete b;
    }
  }

  // Copies of a node share its children (or entries); each gains one reference.
  static Node* clone(const Node* n) {
    if (n->leaf) {
      const Leaf* l = static_cast<const Leaf*>(n);
      Leaf* c = new Leaf();
      c->entries = l->entries;
      // Children of a large map are seldom in cache: fetch them all first so that the misses
      // overlap, since each atomic increment waits for its own line.
      for (const Entry* e : c->entries) __builtin_prefetch(e, 1);
      for (const Entry* e : c->entries) e->retain();
      return c;
    }
    const Branch* b = static_cast<const Branch*>(n);
    Branch* c = new Branch();
    c->child = b->child;
    for (const Node* ch : c->child)
      if (ch != nullptr) __builtin_prefetch(ch, 1);
    for (const Node* ch : c->child)
      if (ch != nullptr) ch->retain();
    return c;
  }

  // Makes *slot exclusive to this map: a shared node is replaced by a private copy.
  static void own(Node*& slot) {
    if (slot->unique()) return;
    Node* c = clone(slot);
    release(slot);
    slot = c;
  }
  static void own(Entry*& slot) {
    if (slot->unique()) return;
    Entry* c = new Entry(slot->hash, slot->kv.first, slot->kv.second);
    release(slot);
    slot = c;
  }

  // Spreads the hash so that small integer keys do not all fill the same subtrees.
  template <class Q>
  static uint64_t hash_of(const Q& key) {
    uint64_t x = static_cast<uint64_t>(Hash{}(key));
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
  }
  static unsigned slot_of(uint64_t h, unsigned depth) {
    return static_cast<unsigned>((h >> (depth * kBits)) & (kFan - 1));
  }

  template <class Q>
  const Entry* find_entry(const Q& key) const {
    const uint64_t h = hash_of(key);
    const Node* n = root_;
    for (unsigned depth = 0; n != nullptr; ++depth) {
      if (n->leaf) {
        const Slots& entries = static_cast<const Leaf*>(n)->entries;
        for (size_t i = 0; i < entries.size(); ++i)
          if (entries.hash(i) == h && Eq{}(entries[i]->kv.first, key)) return entries[i];
        return nullptr;
      }
      n = static_cast<const Branch*>(n)->child[slot_of(h, depth)];
    }
    return nullptr;
  }

  // Splits a full leaf at `depth` into a branch of leaves one level down.
  static Node* split(Leaf* l, unsigned depth) {
    Branch* b = new Branch();
    for (size_t i = 0; i < l->entries.size(); ++i) {
      Entry* e = l->entries[i];
      Node*& c = b->child[slot_of(l->entries.hash(i), depth)];
      if (c == nullptr) c = new Leaf();
      static_cast<Leaf*>(c)->entries.push_back(e, l->entries.hash(i));
    }
    l->entries.clear();
    release(l);
    return b;
  }

  // Walks to the entry of key, making every node on the way exclusive; creates it when absent.
  template <class Q, class Make>
  Entry*& locate(const Q& key, Make&& make) {
    const uint64_t h = hash_of(key);
    Node** slot = &root_;
    for (unsigned depth = 0;; ++depth) {
      if (*slot == nullptr) *slot = new Leaf();
      own(*slot);
      if ((*slot)->leaf) {
        Leaf* l = static_cast<Leaf*>(*slot);
        for (size_t i = 0; i < l->entries.size(); ++i) {
          Entry*& e = l->entries[i];
          if (l->entries.hash(i) == h && Eq{}(e->kv.first, key)) {
            own(e);
            return e;
          }
        }
        if (l->entries.size() >= kLeafMax && depth + 1 < kMaxDepth) {
          *slot = split(l, depth);
        } else {
          l->entries.push_back(make(h), h);
          ++size_;
          return l->entries.back();
        }
      }
      slot = &static_cast<Branch*>(*slot)->child[slot_of(h, depth)];
    }
  }

  static void collect(const Node* n, std::vector<const Entry*>& out) {
    if (n == nullptr) return;
    if (n->leaf) {
      const Slots& entries = static_cast<const Leaf*>(n)->entries;
      out.insert(out.end(), entries.begin(), entries.end());
      return;
    }
    for (const Node* c : static_cast<const Branch*>(n)->child) collect(c, out);
  }

  template <class F>
  static void each_entry(const Node* n, F&& f) {
    if (n == nullptr) return;
    if (n->leaf) {
      for (const Entry* e : static_cast<const Leaf*>(n)->entries) f(e);
      return;
    }
    for (const Node* c : static_cast<const Branch*>(n)->child) each_entry(c, f);
  }

  template <class F>
  static void diff_nodes(const Node* a, const Node* b, F& on_change) {
    if (a == b) return;
    // One side empty (a first comparison with an empty map): a plain walk of the other.
    if (a == nullptr || b == nullptr) {
      each_entry(a, [&](const Entry* e) {
        on_change(e->kv.first, &e->kv.second, static_cast<const V*>(nullptr));
      });
      each_entry(b, [&](const Entry* e) {
        on_change(e->kv.first, static_cast<const V*>(nullptr), &e->kv.second);
      });
      return;
    }
    if (a != nullptr && b != nullptr && !a->leaf && !b->leaf) {
      const auto* ab = static_cast<const Branch*>(a);
      const auto* bb = static_cast<const Branch*>(b);
      for (unsigned c = 0; c < kFan; ++c) diff_nodes(ab->child[c], bb->child[c], on_change);
      return;
    }
    // A leaf on either side: its subtree on the other side holds about as many entries as were
    // written under it, so both sides are gathered and matched by hash and key. A side with
    // nothing needs no matching, which keeps a comparison with an empty map a plain walk.
    std::vector<const Entry*> ea, eb;
    collect(a, ea);
    collect(b, eb);
    if (ea.empty() || eb.empty()) {
      for (const Entry* e : ea)
        on_change(e->kv.first, &e->kv.second, static_cast<const V*>(nullptr));
      for (const Entry* e : eb)
        on_change(e->kv.first, static_cast<const V*>(nullptr), &e->kv.second);
      return;
    }
    const auto before = [](const Entry* x, const Entry* y) {
      return x->hash != y->hash ? x->hash < y->hash : x->kv.first < y->kv.first;
    };
    std::sort(ea.begin(), ea.end(), before);
    std::sort(eb.begin(), eb.end(), before);
    size_t i = 0, j = 0;
    while (i < ea.size() || j < eb.size()) {
      if (j == eb.size() || (i < ea.size() && before(ea[i], eb[j]))) {
        on_change(ea[i]->kv.first, &ea[i]->kv.second, static_cast<const V*>(nullptr));
        ++i;
      } else if (i == ea.size() || before(eb[j], ea[i])) {
        on_change(eb[j]->kv.first, static_cast<const V*>(nullptr), &eb[j]->kv.second);
        ++j;
      } else {
        if (ea[i] != eb[j]) on_change(eb[j]->kv.first, &ea[i]->kv.second, &eb[j]->kv.second);
        ++i, ++j;
      }
    }
  }

 public:
  CowMap() = default;
  CowMap(std::initializer_list<value_type> init) {
    for (const auto& kv : init) insert_or_assign(kv.first, kv.second);
  }
  CowMap(const CowMap& o) : root_(o.root_), size_(o.size_) {
    if (root_ != nullptr) root_->retain();
  }
  CowMap(CowMap&& o) noexcept : root_(std::exchange(o.root_, nullptr)), size_(o.size_) {
    o.size_ = 0;
  }
  CowMap& operator=(const CowMap& o) {
    if (this != &o) {
      if (o.root_ != nullptr) o.root_->retain();
      release(root_);
      root_ = o.root_;
      size_ = o.size_;
    }
    return *this;
  }
  CowMap& operator=(CowMap&& o) noexcept {
    if (this != &o) {
      release(root_);
      root_ = std::exchange(o.root_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~CowMap() { release(root_); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  template <class Q>
  const V* find(const Q& key) const {
    const Entry* e = find_entry(key);
    return e == nullptr ? nullptr : &e->kv.second;
  }
  template <class Q>
  bool contains(const Q& key) const {
    return find_entry(key) != nullptr;
  }
  // The value of key, or `fallback` when absent.
  template <class Q>
  V get_or(const Q& key, V fallback) const {
    const V* v = find(key);
    return v == nullptr ? std::move(fallback) : *v;
  }

  // Writable value of an existing key, or nullptr (then nothing is copied).
  template <class Q>
  V* find_mut(const Q& key) {
    if (find_entry(key) == nullptr) return nullptr;
    return &locate(key, [](uint64_t) -> Entry* { return nullptr; })->kv.second;
  }

  // The value of key, and when neither its entry nor any node on its path is shared with
  // another map, the same value writable: writing it in place is then what a write through the
  // map would do. Nothing is copied.
  struct Found {
    const V* value = nullptr;
    V* writable = nullptr;
  };
  template <class Q>
  Found find_for_write(const Q& key) {
    const uint64_t h = hash_of(key);
    bool exclusive = true;
    Node* n = root_;
    for (unsigned depth = 0; n != nullptr; ++depth) {
      exclusive = exclusive && n->unique();
      if (n->leaf) {
        Slots& entries = static_cast<Leaf*>(n)->entries;
        for (size_t i = 0; i < entries.size(); ++i) {
          Entry* e = entries[i];
          if (entries.hash(i) == h && Eq{}(e->kv.first, key))
            return {&e->kv.second, exclusive && e->unique() ? &e->kv.second : nullptr};
        }
        return {};
      }
      n = static_cast<Branch*>(n)->child[slot_of(h, depth)];
    }
    return {};
  }

  // Writable value of key, inserting a default-constructed value when absent.
  V& operator[](const K& key) {
    return locate(key, [&](uint64_t h) { return new Entry(h, key, V{}); })->kv.second;
  }

  // Writable value of key, inserting a default-constructed value (under a key made from `key`)
  // when absent: one walk, where find_mut and operator[] would take two.
  template <class Q>
  V& get_or_insert(const Q& key) {
    return locate(key, [&](uint64_t h) { return new Entry(h, K(key), V{}); })->kv.second;
  }

  // Sets key to value; true when the key was new.
  template <class KK = const K&, class VV = V>
  bool insert_or_assign(KK&& key, VV&& value) {
    bool added = false;
    Entry*& e = locate(key, [&](uint64_t h) {
      added = true;
      return new Entry(h, std::forward<KK>(key), std::forward<VV>(value));
    });
    if (!added) e->kv.second = std::forward<VV>(value);
    return added;
  }

  // Removes key; true when it was present. Nothing is copied when it is absent.
  template <class Q>
  bool erase(const Q& key) {
    if (find_entry(key) == nullptr) return false;
    const uint64_t h = hash_of(key);
    Node** slot = &root_;
    for (unsigned depth = 0;; ++depth) {
      own(*slot);
      if ((*slot)->leaf) {
        auto& entries = static_cast<Leaf*>(*slot)->entries;
        for (size_t i = 0; i < entries.size(); ++i) {
          if (entries.hash(i) == h && Eq{}(entries[i]->kv.first, key)) {
            release(entries[i]);
            entries.erase(i);
            --size_;
            return true;
          }
        }
        return false;  // unreachable: the key was found above
      }
      slot = &static_cast<Branch*>(*slot)->child[slot_of(h, depth)];
    }
  }

  void clear() {
    release(root_);
    root_ = nullptr;
    size_ = 0;
  }

  // Calls on_change(key, value before or nullptr, value after or nullptr) for each key whose
  // entry is not the very same in both maps; an entry copied but not changed may be reported
  // with equal values. Subtrees the maps share are skipped, so a map compared with an earlier
  // copy of itself costs what was written since, not its size.
  template <class F>
  static void diff(const CowMap& before, const CowMap& after, F&& on_change) {
    diff_nodes(before.root_, after.root_, on_change);
  }

  // True when no other map shares this map's root, so a write copies nothing.
  bool unique() const { return root_ == nullptr || root_->unique(); }
  // True when both maps hold the very same root (a copy not yet written through either).
  bool shares_root_with(const CowMap& o) const { return root_ != nullptr && root_ == o.root_; }
  // The root node's address, for checking that a write happened in place.
  const void* identity() const { return root_; }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = CowMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return leaf_->entries[index_]->kv; }
    pointer operator->() const { return &leaf_->entries[index_]->kv; }
    const_iterator& operator++() {
      if (++index_ >= leaf_->entries.size()) next_leaf();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const const_iterator& o) const {
      return leaf_ == o.leaf_ && index_ == o.index_;
    }

   private:
    friend class CowMap;
    struct Frame {
      const Branch* branch;
      unsigned next;
    };
    explicit const_iterator(const Node* root) {
      if (root == nullptr) return;
      if (root->leaf) {
        leaf_ = static_cast<const Leaf*>(root);
        if (leaf_->entries.empty()) leaf_ = nullptr;
        return;
      }
      push(static_cast<const Branch*>(root));
      next_leaf();
    }
    // Nodes are separate allocations, seldom in cache in a large map: a branch's children are
    // fetched together when the walk enters it, so that their misses overlap.
    void push(const Branch* b) {
      for (const Node* c : b->child)
        if (c != nullptr) __builtin_prefetch(c);
      stack_[depth_++] = {b, 0};
    }
    // Depth-first walk to the next non-empty leaf; the end iterator has no leaf.
    void next_leaf() {
      index_ = 0;
      leaf_ = nullptr;
      while (depth_ > 0) {
        Frame& f = stack_[depth_ - 1];
        if (f.next == kFan) {
          --depth_;
          continue;
        }
        const Node* c = f.branch->child[f.next++];
        if (c == nullptr) continue;
        if (c->leaf) {
          const Leaf* l = static_cast<const Leaf*>(c);
          if (!l->entries.empty()) {
            leaf_ = l;
            // The entries are separate allocations: fetch them together so their misses overlap.
            for (const Entry* e : l->entries) __builtin_prefetch(e);
            return;
          }
        } else {
          push(static_cast<const Branch*>(c));
        }
      }
    }

    std::array<Frame, kMaxDepth + 1> stack_{};
    unsigned depth_ = 0;
    const Leaf* leaf_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return const_iterator(root_); }
  const_iterator end() const { return const_iterator(); }

  // Equal when both hold the same keys with equal values, whatever their history.
  friend bool operator==(const CowMap& a, const CowMap& b) {
    if (a.size_ != b.size_) return false;
    if (a.root_ == b.root_) return true;
    for (const auto& [k, v] : a) {
      const V* o = b.find(k);
      if (o == nullptr || !(*o == v)) return false;
    }
    return true;
  }

 private:
  Node* root_ = nullptr;
  size_t size_ = 0;
};

}  // namespace cow_map
