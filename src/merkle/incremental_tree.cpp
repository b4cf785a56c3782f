#include "merkle/incremental_tree.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "platform/async/helpers.h"
#include "platform/hex/hex.h"

namespace merkle {

namespace {

// Runs are cut at kRunMax leaves; one that falls under kRunMin is joined to the next. Runs stay
// small enough that copying one to change it costs little next to hashing, and few enough that
// copying the list of them costs little next to a block.
constexpr size_t kRunMax = 512;
constexpr size_t kRunMin = 64;
constexpr size_t kNone = std::numeric_limits<size_t>::max();
// Nodes of one level written by one helper at a time, and the least suffix worth sharing out:
// below it, handing the work over costs more than it saves.
constexpr size_t kGroupNodes = IncrementalTree::kLevelBlock * IncrementalTree::kBlockGroup;
constexpr size_t kSpreadNodes = 4 * kGroupNodes;

using LeafRun = IncrementalTree::LeafRun;

void add(LeafRun& run, std::string_view key, const Hash& h) {
  run.text.append(key);
  run.ends.push_back(static_cast<uint32_t>(run.text.size()));
  run.hashes.push_back(h);
}

// Appends `run` to `out`, cut into chunks of at most kRunMax leaves of about equal size.
void emit(LeafRun run, std::vector<std::shared_ptr<const LeafRun>>& out) {
  const size_t n = run.size();
  if (n == 0) return;
  if (n <= kRunMax) {
    out.push_back(std::make_shared<const LeafRun>(std::move(run)));
    return;
  }
  const size_t chunks = (n + kRunMax - 1) / kRunMax;
  for (size_t p = 0; p < chunks; ++p) {
    LeafRun chunk;
    const size_t begin = n * p / chunks, end = n * (p + 1) / chunks;
    for (size_t i = begin; i < end; ++i) add(chunk, run.key(i), run.hashes[i]);
    out.push_back(std::make_shared<const LeafRun>(std::move(chunk)));
  }
}

}  // namespace

std::string_view IncrementalTree::LeafRun::key(size_t i) const {
  const size_t begin = i == 0 ? 0 : ends[i - 1];
  return std::string_view(text).substr(begin, ends[i] - begin);
}

namespace {

// The sole holder's copy of *p: p itself when nobody else holds it, else a fresh copy (or a new
// value when there is none).
template <class T>
T& own(std::shared_ptr<T>& p) {
  if (!p) {
    p = std::make_shared<T>();
  } else if (p.use_count() > 1) {
    p = std::make_shared<T>(*p);
  } else {
    // The last other holder may have dropped its handle on another thread just now: its reads
    // come before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *p;
}

}  // namespace

Hash& IncrementalTree::Level::writable(size_t i) {
  const size_t b = i / kLevelBlock;
  BlockGroup& group = own(groups[b / kBlockGroup]);
  return own(group[b % kBlockGroup])[i % kLevelBlock];
}

void IncrementalTree::Level::resize(size_t n) {
  // Blocks left past the end in the last group are written again before they are read: a level
  // is rewritten from where it stopped holding its old nodes.
  const size_t blocks = (n + kLevelBlock - 1) / kLevelBlock;
  groups.resize((blocks + kBlockGroup - 1) / kBlockGroup);
  size = n;
}

const Hash& IncrementalTree::leaf_at(size_t pos, size_t& hint) const {
  const auto holds = [&](size_t r) {
    return r < runs_.size() && starts_[r] <= pos && pos < starts_[r] + runs_[r]->size();
  };
  if (!holds(hint)) {
    if (holds(hint + 1)) {
      ++hint;
    } else {
      hint = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) -
                                 starts_.begin()) -
             1;
    }
  }
  return runs_[hint]->hashes[pos - starts_[hint]];
}

size_t IncrementalTree::run_for(std::string_view key, size_t first) const {
  if (runs_.empty()) return 0;
  // The last run whose first key is not after key; `first` for a key before every later run.
  size_t lo = first + 1, hi = runs_.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (runs_[mid]->key(0) <= key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo - 1;
}

std::optional<size_t> IncrementalTree::position(std::string_view key) const {
  if (runs_.empty()) return std::nullopt;
  const size_t r = run_for(key);
  const LeafRun& run = *runs_[r];
  size_t lo = 0, hi = run.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (run.key(mid) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == run.size() || run.key(lo) != key) return std::nullopt;
  return starts_[r] + lo;
}

std::optional<Hash> IncrementalTree::leaf(std::string_view key) const {
  const std::optional<size_t> pos = position(key);
  if (!pos) return std::nullopt;
  size_t hint = 0;
  return leaf_at(*pos, hint);
}

Hash IncrementalTree::root() const {
  if (size_ == 0) return empty_root();
  if (size_ == 1) return runs_.front()->hashes.front();
  return levels_.back().at(0);
}

std::optional<std::vector<MerkleProofStep>> IncrementalTree::prove(std::string_view key) const {
  const std::optional<size_t> pos = position(key);
  if (!pos) return std::nullopt;
  std::vector<MerkleProofStep> proof;
  proof.reserve(levels_.size());
  size_t i = *pos, n = size_, hint = 0;
  for (size_t j = 0; j < levels_.size(); ++j) {
    const auto at = [&](size_t p) -> const Hash& {
      return j == 0 ? leaf_at(p, hint) : levels_[j - 1].at(p);
    };
    if (i % 2 == 1) {
      proof.push_back({hex::encode(at(i - 1)), true});
    } else {
      proof.push_back({hex::encode(at(i + 1 < n ? i + 1 : i)), false});
    }
    i /= 2;
    n = (n + 1) / 2;
  }
  return proof;
}

void IncrementalTree::apply(std::vector<LeafChange> changes) {
  if (changes.empty()) return;
  // 1. The changes in key order, the last of equal keys kept.
  std::vector<std::string_view> keys(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) keys[i] = changes[i].key;
  std::vector<const LeafChange*> sorted;
  sorted.reserve(changes.size());
  for (uint32_t i : key_order(keys)) {
    if (!sorted.empty() && sorted.back()->key == changes[i].key)
      sorted.back() = &changes[i];
    else
      sorted.push_back(&changes[i]);
  }

  // 2. Runs with no change are kept as they are; the others are merged with their changes.
  // Positions are counted in the new order: leaves changed in place before the first insert or
  // removal are `points`, and from that first shift on every leaf has moved (`from`).
  const size_t old_size = size_;
  std::vector<size_t> points;
  size_t from = kNone;
  std::vector<std::shared_ptr<const LeafRun>> out;
  out.reserve(runs_.size() + sorted.size() / kRunMin + 1);
  LeafRun pending;
  bool building = false;
  size_t pos = 0, k = 0;
  const size_t nruns = runs_.size();
  for (size_t r = 0; r < std::max<size_t>(nruns, 1); ++r) {
    if (!building && k == sorted.size()) {
      for (; r < nruns; ++r) {
        pos += runs_[r]->size();
        out.push_back(std::move(runs_[r]));
      }
      break;
    }
    if (!building && r + 1 < nruns) {
      // Runs before the one that holds the next change are kept whole; they are found by
      // search, so a batch reads no key of the runs it skips.
      const size_t to = run_for(sorted[k]->key, r);  // runs before r are moved out already
      for (; r < to; ++r) {
        pos += runs_[r]->size();
        out.push_back(std::move(runs_[r]));
      }
    }
    size_t end_k = sorted.size();
    if (r + 1 < nruns) {
      const std::string_view next_first = runs_[r + 1]->key(0);
      end_k = k;
      while (end_k < sorted.size() && sorted[end_k]->key < next_first) ++end_k;
    }
    if (end_k == k && !building) {
      pos += runs_[r]->size();
      out.push_back(std::move(runs_[r]));
      continue;
    }
    if (!building && r < nruns) {
      // A run whose changes all set keys it holds keeps its keys and order: its hashes are
      // patched in a copy, found by search, with no key compared past the ones changed.
      const LeafRun& run = *runs_[r];
      std::vector<size_t> at;
      at.reserve(end_k - k);
      for (size_t c = k, lo = 0; c < end_k; ++c) {
        if (!sorted[c]->leaf) break;
        size_t hi = run.size();
        while (lo < hi) {
          const size_t mid = (lo + hi) / 2;
          if (run.key(mid) < sorted[c]->key)
            lo = mid + 1;
          else
            hi = mid;
        }
        if (lo == run.size() || run.key(lo) != sorted[c]->key) break;
        at.push_back(lo++);
      }
      if (at.size() == end_k - k) {
        auto copy = std::make_shared<LeafRun>(run);
        for (size_t c = 0; c < at.size(); ++c) {
          Hash& h = copy->hashes[at[c]];
          const Hash& now = *sorted[k + c]->leaf;
          if (now != h && from == kNone) points.push_back(pos + at[c]);
          h = now;
        }
        k = end_k;
        pos += run.size();
        out.push_back(std::move(copy));
        continue;
      }
    }
    const LeafRun* old = r < nruns ? runs_[r].get() : nullptr;
    const size_t n = old != nullptr ? old->size() : 0;
    // A full run is let go as soon as it fills, so that a large batch (the first root of a
    // loaded state) copies each leaf once.
    const auto start_run = [&] {
      const size_t expect = std::min(kRunMax, n + end_k - k);
      pending.text.reserve(expect *
                           (old != nullptr ? old->text.size() / std::max<size_t>(n, 1) : 48));
      pending.ends.reserve(expect);
      pending.hashes.reserve(expect);
    };
    const auto added = [&] {
      if (pending.size() < kRunMax) return;
      out.push_back(std::make_shared<const LeafRun>(std::move(pending)));
      pending = {};
    };
    if (!building) start_run();
    building = true;
    for (size_t i = 0; i < n || k < end_k;) {
      const int c = i == n ? 1 : k == end_k ? -1 : old->key(i).compare(sorted[k]->key);
      if (c < 0) {
        add(pending, old->key(i), old->hashes[i]);
        added();
        ++pos, ++i;
        continue;
      }
      const LeafChange& ch = *sorted[k++];
      if (c > 0 && !ch.leaf) continue;  // removing an absent key
      if (c > 0 || !ch.leaf) {
        if (from == kNone) from = pos;
      } else if (*ch.leaf != old->hashes[i] && from == kNone) {
        points.push_back(pos);
      }
      if (ch.leaf) {
        add(pending, ch.key, *ch.leaf);
        added();
        ++pos;
      }
      if (c == 0) ++i;
    }
    if (pending.size() == 0 || pending.size() >= kRunMin || r + 1 >= nruns) {
      emit(std::move(pending), out);
      pending = {};
      building = false;
    }
  }
  runs_ = std::move(out);
  size_ = pos;
  starts_.resize(runs_.size());
  for (size_t r = 0, at = 0; r < runs_.size(); at += runs_[r]->size(), ++r) starts_[r] = at;
  if (from == kNone) from = size_;
  if (points.empty() && from == size_ && size_ == old_size) return;
  rehash(std::move(points), from);
}

// Recomputes, level by level, the nodes above `points` and every node from `from` on. A node of
// the next level depends on nodes 2q and 2q+1 below (2q twice when 2q+1 is past the end), so a
// level's suffix starts at half the suffix below, and never past what the level held before.
void IncrementalTree::rehash(std::vector<size_t> points, size_t from) {
  size_t n_below = size_, hint = 0, j = 0;
  for (; n_below > 1; ++j) {
    const size_t n_up = (n_below + 1) / 2;
    if (levels_.size() <= j) levels_.emplace_back();
    Level& up = levels_[j];
    const size_t from_up = std::min(from / 2, up.size);
    up.resize(n_up);
    std::vector<size_t> next;
    next.reserve(points.size());
    for (size_t p : points) {
      const size_t q = p / 2;
      if (q >= from_up) break;
      if (next.empty() || next.back() != q) next.push_back(q);
    }
    const auto compute = [&](size_t q, size_t& hint) {
      const auto at = [&](size_t p) -> const Hash& {
        return j == 0 ? leaf_at(p, hint) : levels_[j - 1].at(p);
      };
      const Hash& left = at(2 * q);
      const Hash& right = 2 * q + 1 < n_below ? at(2 * q + 1) : left;
      return node_hash(left, right);
    };
    for (size_t q : next) up.writable(q) = compute(q, hint);
    // The suffix is written a block at a time: one check of the block's holders, not one a node.
    const auto write = [&](size_t q, size_t end, size_t& hint) {
      while (q < end) {
        Hash* out = &up.writable(q);
        for (const size_t stop = std::min(end, (q / kLevelBlock + 1) * kLevelBlock); q < stop; ++q)
          *out++ = compute(q, hint);
      }
    };
    if (n_up - from_up < kSpreadNodes) {
      write(from_up, n_up, hint);
    } else {
      // A long suffix (an insert near the front of a large tree) is shared out with helpers a
      // group at a time, so that no two of them write one handle.
      const size_t first = from_up / kGroupNodes, last = (n_up - 1) / kGroupNodes;
      async::helpers().run(last - first + 1, [&](size_t i) {
        const size_t g = first + i;
        size_t own_hint = 0;
        write(std::max(from_up, g * kGroupNodes), std::min(n_up, (g + 1) * kGroupNodes), own_hint);
      });
    }
    points = std::move(next);
    from = from_up;
    n_below = n_up;
  }
  levels_.resize(j);
}

}  // namespace merkle
