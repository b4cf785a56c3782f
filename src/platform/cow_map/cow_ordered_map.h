// Copy-on-write ordered map: entries sorted by a comparator, held in small sorted runs that
// copies share. Copying a map copies one handle; a write copies the list of run handles (when
// another map holds it) and the one run it changes, so a copy written a few times costs a few
// runs, not the whole map.
//
// A writable iterator (from a map that is not const) makes its run exclusive when it reaches
// it, so values may be changed through it; one from a const map copies nothing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace cow_map {

template <class K, class V, class Cmp = std::less<K>>
class CowOrderedMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using key_compare = Cmp;
  using value_type = std::pair<K, V>;

 private:
  // A run splits in two past kRunMax entries; copying one to change it stays cheap.
  static constexpr size_t kRunMax = 64;
  using Run = std::vector<value_type>;
  using Runs = std::vector<std::shared_ptr<Run>>;

  static bool less(const K& a, const K& b) { return Cmp{}(a, b); }

  // The run that holds key or would hold it: the first whose last key is not before key, or the
  // last run.
  size_t run_for(const K& key) const {
    const Runs& runs = *runs_;
    size_t lo = 0, hi = runs.size() - 1;
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (less(runs[mid]->back().first, key))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }
  static size_t slot_in(const Run& run, const K& key) {
    return static_cast<size_t>(
        std::lower_bound(run.begin(), run.end(), key,
                         [](const value_type& e, const K& k) { return less(e.first, k); }) -
        run.begin());
  }
  // Makes the run list, and run r when r is a run, exclusive to this map.
  void own(size_t r) {
    if (!runs_) runs_ = std::make_shared<Runs>();
    if (!exclusive(runs_)) runs_ = std::make_shared<Runs>(*runs_);
    if (r < runs_->size()) {
      std::shared_ptr<Run>& run = (*runs_)[r];
      if (!exclusive(run)) run = std::make_shared<Run>(*run);
    }
  }
  template <class T>
  static bool exclusive(const std::shared_ptr<T>& p) {
    if (p.use_count() > 1) return false;
    // The last other holder may have let go on another thread just now: its reads come before
    // our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }

  template <class Map, class Ref>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = CowOrderedMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::remove_reference_t<Ref>*;
    using reference = Ref;

    Iter() = default;
    reference operator*() const { return (*(*map_->runs_)[run_])[index_]; }
    pointer operator->() const { return &**this; }
    Iter& operator++() {
      if (++index_ == (*map_->runs_)[run_]->size()) {
        ++run_;
        index_ = 0;
        reach();
      }
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++*this;
      return t;
    }
    template <class M, class R>
    bool operator==(const Iter<M, R>& o) const {
      return run_ == o.run_ && index_ == o.index_;
    }

   private:
    friend class CowOrderedMap;
    template <class, class>
    friend class Iter;
    Iter(Map* map, size_t run, size_t index) : map_(map), run_(run), index_(index) { reach(); }
    void reach() {
      if constexpr (!std::is_const_v<Map>) {
        if (map_->runs_ && run_ < map_->runs_->size()) map_->own(run_);
      }
    }

    Map* map_ = nullptr;
    size_t run_ = 0;
    size_t index_ = 0;
  };

 public:
  using iterator = Iter<CowOrderedMap, value_type&>;
  using const_iterator = Iter<const CowOrderedMap, const value_type&>;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator begin() const { return const_iterator(this, 0, 0); }
  const_iterator end() const { return const_iterator(this, run_count(), 0); }
  iterator begin() { return iterator(this, 0, 0); }
  iterator end() { return iterator(this, run_count(), 0); }

  const_iterator find(const K& key) const {
    if (empty()) return end();
    const size_t r = run_for(key);
    const Run& run = *(*runs_)[r];
    const size_t i = slot_in(run, key);
    if (i == run.size() || less(key, run[i].first)) return end();
    return const_iterator(this, r, i);
  }
  iterator find(const K& key) {
    const const_iterator it = std::as_const(*this).find(key);
    return iterator(this, it.run_, it.index_);
  }
  bool contains(const K& key) const { return find(key) != end(); }
  // The value of a present key; an absent key is a program fault.
  const V& at(const K& key) const {
    const const_iterator it = find(key);
    if (it == end()) throw std::out_of_range("CowOrderedMap::at: no such key");
    return it->second;
  }

  // Sets key to value; true when the key was new.
  template <class VV>
  bool insert_or_assign(const K& key, VV&& value) {
    return put(key, std::forward<VV>(value), true);
  }
  // Adds key with value when key is absent; true when it was added.
  template <class VV>
  bool emplace(const K& key, VV&& value) {
    return put(key, std::forward<VV>(value), false);
  }
  template <class It, class VV>
  bool emplace_hint(It, const K& key, VV&& value) {
    return emplace(key, std::forward<VV>(value));
  }

  // Removes key; true when it was present. Nothing is copied when it is absent.
  bool erase(const K& key) {
    const const_iterator it = std::as_const(*this).find(key);
    if (it == end()) return false;
    remove(it.run_, it.index_);
    return true;
  }
  void erase(iterator it) { remove(it.run_, it.index_); }

  void clear() {
    runs_.reset();
    size_ = 0;
  }

  friend bool operator==(const CowOrderedMap& a, const CowOrderedMap& b) {
    if (a.size_ != b.size_) return false;
    if (a.runs_ == b.runs_) return true;
    return std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  size_t run_count() const { return runs_ ? runs_->size() : 0; }

  template <class VV>
  bool put(const K& key, VV&& value, bool assign) {
    if (empty()) {
      own(0);
      runs_->clear();
      runs_->push_back(std::make_shared<Run>());
      runs_->back()->emplace_back(key, std::forward<VV>(value));
      size_ = 1;
      return true;
    }
    const size_t r = run_for(key);
    const Run& peek = *(*runs_)[r];
    const size_t i = slot_in(peek, key);
    const bool found = i < peek.size() && !less(key, peek[i].first);
    if (found && !assign) return false;
    own(r);
    Run& run = *(*runs_)[r];
    if (found) {
      run[i].second = std::forward<VV>(value);
      return false;
    }
    run.emplace(run.begin() + static_cast<std::ptrdiff_t>(i), key, std::forward<VV>(value));
    ++size_;
    if (run.size() > kRunMax) {
      auto upper = std::make_shared<Run>(std::make_move_iterator(run.begin() + kRunMax / 2),
                                         std::make_move_iterator(run.end()));
      run.erase(run.begin() + kRunMax / 2, run.end());
      runs_->insert(runs_->begin() + static_cast<std::ptrdiff_t>(r) + 1, std::move(upper));
    }
    return true;
  }

  void remove(size_t r, size_t i) {
    own(r);
    Run& run = *(*runs_)[r];
    run.erase(run.begin() + static_cast<std::ptrdiff_t>(i));
    --size_;
    if (run.empty()) runs_->erase(runs_->begin() + static_cast<std::ptrdiff_t>(r));
  }

  std::shared_ptr<Runs> runs_;
  size_t size_ = 0;
};

}  // namespace cow_map
