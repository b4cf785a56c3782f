#include "merkle/incremental_tree.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "platform/async/helpers.h"
#include "platform/hex/hex.h"

namespace merkle {

namespace {

// Runs are cut at kRunMax keys; one that falls under kRunMin is joined to the next. Runs stay
// small enough that copying one to insert into it costs little next to hashing, and few enough
// that the list of them costs little next to a block.
constexpr size_t kRunMax = 512;
constexpr size_t kRunMin = 64;
constexpr size_t kNone = std::numeric_limits<size_t>::max();
// The least suffix of a level worth sharing out with helpers: below it, handing the work over
// costs more than it saves.
constexpr size_t kSpreadNodes = 16 * IncrementalTree::kTileWidth * IncrementalTree::kTileGroup;

using KeyRun = IncrementalTree::KeyRun;

std::shared_ptr<const KeyRun> sealed(KeyRun run) {
  run.seal();
  return std::make_shared<const KeyRun>(std::move(run));
}

void add(KeyRun& run, std::string_view key) {
  run.text.append(key);
  run.ends.push_back(static_cast<uint32_t>(run.text.size()));
}

// Appends `run` to `out`, cut into chunks of at most kRunMax keys of about equal size.
void emit(KeyRun run, std::vector<std::shared_ptr<const KeyRun>>& out) {
  const size_t n = run.size();
  if (n == 0) return;
  if (n <= kRunMax) {
    out.push_back(sealed(std::move(run)));
    return;
  }
  const size_t chunks = (n + kRunMax - 1) / kRunMax;
  for (size_t p = 0; p < chunks; ++p) {
    KeyRun chunk;
    const size_t begin = n * p / chunks, end = n * (p + 1) / chunks;
    for (size_t i = begin; i < end; ++i) add(chunk, run.key(i));
    out.push_back(sealed(std::move(chunk)));
  }
}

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

std::string_view IncrementalTree::KeyRun::key(size_t i) const {
  const size_t begin = i == 0 ? 0 : ends[i - 1];
  return std::string_view(text).substr(begin, ends[i] - begin);
}

IncrementalTree::Tile& IncrementalTree::Tier::writable(size_t t) {
  TileGroup& group = own(groups[t / kTileGroup]);
  return own(group[t % kTileGroup]);
}

IncrementalTree::Tile& IncrementalTree::Tier::overwritten(size_t t) {
  std::shared_ptr<Tile>& tile = own(groups[t / kTileGroup])[t % kTileGroup];
  if (!tile || tile.use_count() > 1) {
    tile = std::make_shared_for_overwrite<Tile>();
  } else {
    std::atomic_thread_fence(std::memory_order_acquire);  // as in own()
  }
  return *tile;
}

void IncrementalTree::Tier::resize(size_t n) {
  // Tiles left past the end in the last group are written again before they are read: a level
  // is rewritten from where it stopped holding its old nodes.
  groups.resize((n + kTileGroup - 1) / kTileGroup);
  tiles = n;
}

// A tile's lowest nodes, when all of them are written, go to a fresh tile: its nodes above are
// past the start of the rewritten suffix of their levels too, so they are written after it.
// Other nodes go to the tile as it was, a tile at a time: one check of its holders, not one a
// node.
template <class Make>
void IncrementalTree::write_run(size_t j, size_t n, size_t to, size_t count, Make&& make) {
  Tier& tier = tiers_[j / kTileHeight];
  const size_t width = kTileWidth >> (j % kTileHeight), end = to + count;
  while (to < end) {
    const size_t stop = std::min(end, (to / width + 1) * width);
    const bool whole = width == kTileWidth && to % width == 0 && (stop - to == width || stop == n);
    const size_t t = tile_of(j, to);
    Hash* dst = (whole ? tier.overwritten(t) : tier.writable(t)).data() + slot_of(j, to);
    for (; to < stop; ++to) *dst++ = make(to);
  }
}

void IncrementalTree::KeyRun::seal() {
  head = 0;
  if (size() > 0) {
    // Keys are in order, so what the first and the last share, every key between them shares.
    const std::string_view first = key(0), last = key(size() - 1);
    while (head < first.size() && head < last.size() && first[head] == last[head]) ++head;
  }
  heads.resize(size());
  for (size_t i = 0; i < size(); ++i) heads[i] = key_word(key(i), head);
}

size_t IncrementalTree::KeyRun::bound(std::string_view k, size_t from, bool past_equal) const {
  const size_t n = size();
  if (from >= n) return n;
  // A key without the run's head is before every key of the run or after every one.
  if (k.substr(0, head) != std::string_view(text).substr(0, head)) return k < key(0) ? from : n;
  const uint64_t number = key_word(k, head);
  size_t lo = from, hi = n;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const bool before = heads[mid] != number ? heads[mid] < number
                        : past_equal         ? key(mid) <= k
                                             : key(mid) < k;
    if (before)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

size_t IncrementalTree::run_for(std::string_view key, size_t first) const {
  if (!index_) return 0;
  // The last run whose first key is not after key; `first` for a key before every later run.
  return index_->firsts.bound(key, first + 1, true) - 1;
}

IncrementalTree::Place IncrementalTree::place(std::string_view key, size_t first_run) const {
  Place at;
  if (!index_) return at;
  at.run = run_for(key, first_run);
  const KeyRun& run = *index_->runs[at.run];
  at.index = run.bound(key, 0, false);
  at.held = at.index < run.size() && run.key(at.index) == key;
  return at;
}

std::optional<size_t> IncrementalTree::position(std::string_view key) const {
  const Place at = place(key);
  if (!at.held) return std::nullopt;
  return index_->starts[at.run] + at.index;
}

std::optional<Hash> IncrementalTree::leaf(std::string_view key) const {
  const std::optional<size_t> pos = position(key);
  if (!pos) return std::nullopt;
  return node_at(0, *pos);
}

Hash IncrementalTree::root() const {
  if (size_ == 0) return empty_root();
  return node_at(height_, 0);
}

std::optional<std::vector<MerkleProofStep>> IncrementalTree::prove(std::string_view key) const {
  const std::optional<size_t> pos = position(key);
  if (!pos) return std::nullopt;
  // A path reads a tile or two a tier, and in a large tree none of them is in cache: the groups
  // and then the tiles of every sibling are fetched at once, so that their misses overlap.
  std::array<size_t, 64> sibling;
  std::array<const TileGroup*, 64> groups;
  std::array<const Tile*, 64> tiles;
  for (size_t j = 0, i = *pos, n = size_; j < height_; ++j, i /= 2, n = (n + 1) / 2) {
    sibling[j] = i % 2 == 1 ? i - 1 : i + 1 < n ? i + 1 : i;
    const TileGroup* group =
        tiers_[j / kTileHeight].groups[tile_of(j, sibling[j]) / kTileGroup].get();
    __builtin_prefetch(&(*group)[tile_of(j, sibling[j]) % kTileGroup]);
    groups[j] = group;
  }
  for (size_t j = 0; j < height_; ++j) {
    tiles[j] = (*groups[j])[tile_of(j, sibling[j]) % kTileGroup].get();
    __builtin_prefetch(&(*tiles[j])[slot_of(j, sibling[j])]);
  }
  std::vector<MerkleProofStep> proof;
  proof.reserve(height_);
  for (size_t j = 0, i = *pos; j < height_; ++j, i /= 2) {
    proof.push_back({hex::encode((*tiles[j])[slot_of(j, sibling[j])]), i % 2 == 1});
  }
  return proof;
}

void IncrementalTree::apply(std::vector<LeafChange> changes) {
  if (changes.empty()) return;
  // 1. The changes in key order, the last of equal keys kept, each with its place among the
  // keys held now. Places are found by search, so a batch reads no key of the runs it skips.
  std::vector<std::string_view> keys(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) keys[i] = changes[i].key;
  std::vector<Edit> edits;
  edits.reserve(changes.size());
  for (uint32_t i : key_order(keys)) {
    if (!edits.empty() && edits.back().change->key == changes[i].key)
      edits.back().change = &changes[i];
    else
      edits.push_back({&changes[i], {}, 0});
  }
  size_t first_run = 0;
  for (Edit& e : edits) {
    e.at = place(e.change->key, first_run);
    first_run = e.at.run;
    e.old_pos = index_ ? index_->starts[e.at.run] + e.at.index : 0;
  }
  std::erase_if(edits, [](const Edit& e) { return !e.at.held && !e.change->leaf; });

  // 2. Values of held keys before the first insert or removal are written where they are
  // (`points`); from that first shift on every leaf has moved and is written again, and every
  // node above it.
  std::vector<size_t> points;
  size_t e = 0;
  for (; e < edits.size() && edits[e].at.held && edits[e].change->leaf; ++e) {
    const Hash& now = *edits[e].change->leaf;
    if (node_at(0, edits[e].old_pos) == now) continue;
    writable(0, edits[e].old_pos) = now;
    points.push_back(edits[e].old_pos);
  }
  if (e == edits.size()) {
    if (!points.empty()) rehash(std::move(points), size_, size_);
    return;
  }
  const std::span<const Edit> shifted(edits.data() + e, edits.size() - e);
  const size_t old_size = size_;
  rebuild_runs(shifted);
  rewrite_leaves(shifted);
  rehash(std::move(points), shifted.front().old_pos, old_size);
}

// Runs that no insert or removal touches are kept as they are; the others are merged with their
// changes, a run that falls short joined to the next.
void IncrementalTree::rebuild_runs(std::span<const Edit> edits) {
  const RunIndex* old = index_.get();
  const size_t nruns = old != nullptr ? old->runs.size() : 0;
  auto next = std::make_shared<RunIndex>();
  next->runs.reserve(nruns + edits.size() / kRunMin + 1);
  KeyRun pending;
  bool building = false;
  size_t k = 0;
  for (size_t r = 0; r < std::max<size_t>(nruns, 1); ++r) {
    size_t end = k;
    bool moves = false;
    for (; end < edits.size() && edits[end].at.run == r; ++end)
      moves |= edits[end].at.held != edits[end].change->leaf.has_value();
    if (!moves && !building) {
      if (r < nruns) next->runs.push_back(old->runs[r]);
      k = end;
      continue;
    }
    building = true;
    const KeyRun* run = r < nruns ? old->runs[r].get() : nullptr;
    const size_t n = run != nullptr ? run->size() : 0;
    const auto keep = [&](std::string_view key) {
      add(pending, key);
      if (pending.size() < kRunMax) return;
      // A full run is let go as soon as it fills, so that a large batch (the first root of a
      // loaded state) copies each key once.
      next->runs.push_back(sealed(std::move(pending)));
      pending = {};
    };
    for (size_t i = 0; i < n || k < end;) {
      if (k == end || i < edits[k].at.index) {
        keep(run->key(i++));
        continue;
      }
      const Edit& ed = edits[k++];
      if (ed.at.held) ++i;
      if (ed.change->leaf) keep(ed.change->key);
    }
    if (pending.size() == 0 || pending.size() >= kRunMin || r + 1 >= nruns) {
      emit(std::move(pending), next->runs);
      pending = {};
      building = false;
    }
  }
  if (next->runs.empty()) {
    index_ = nullptr;
    return;
  }
  next->starts.resize(next->runs.size());
  for (size_t r = 0, at = 0; r < next->runs.size(); at += next->runs[r]->size(), ++r) {
    next->starts[r] = at;
    add(next->firsts, next->runs[r]->key(0));
  }
  next->firsts.seal();
  index_ = std::move(next);
}

// Every leaf from the first shifted one on, copied from where it was or set by its change.
void IncrementalTree::rewrite_leaves(std::span<const Edit> edits) {
  if (tiers_.empty()) tiers_.emplace_back();
  const Tier old = tiers_[0];  // shares every tile, so writes below copy what they write
  const size_t old_size = size_;
  size_t grows = 0, shrinks = 0;
  for (const Edit& ed : edits) {
    grows += !ed.at.held;
    shrinks += !ed.change->leaf;
  }
  size_ = old_size + grows - shrinks;
  tiers_[0].resize((size_ + kTileWidth - 1) / kTileWidth);
  size_t p = edits.front().old_pos, o = p;
  const auto copy_to = [&](size_t o_end) {
    const size_t base_o = o, base_p = p;
    write_run(0, size_, p, o_end - o, [&](size_t q) {
      const size_t at = base_o + (q - base_p);
      return old.tile(tile_of(0, at))[slot_of(0, at)];
    });
    p += o_end - o;
    o = o_end;
  };
  for (const Edit& ed : edits) {
    copy_to(ed.old_pos);
    if (ed.change->leaf) writable(0, p++) = *ed.change->leaf;
    if (ed.at.held) ++o;
  }
  copy_to(old_size);
}

// Recomputes, level by level, the nodes above `points` and every node from `from` on. A node of
// the next level depends on nodes 2q and 2q+1 below (2q twice when 2q+1 is past the end), so a
// level's suffix starts at half the suffix below, and never past what the level held before
// (`old_size` leaves).
void IncrementalTree::rehash(std::vector<size_t> points, size_t from, size_t old_size) {
  size_t n_below = size_, old_below = old_size, j = 0;
  for (; n_below > 1; ++j) {
    const size_t n_up = (n_below + 1) / 2, old_up = old_below > 1 ? (old_below + 1) / 2 : 0;
    const size_t up = j + 1;
    if ((up % kTileHeight) == 0) {
      if (tiers_.size() <= up / kTileHeight) tiers_.emplace_back();
      tiers_[up / kTileHeight].resize((n_up + kTileWidth - 1) / kTileWidth);
    }
    const size_t from_up = std::min(from / 2, old_up);
    std::vector<size_t> next;
    next.reserve(points.size());
    for (size_t p : points) {
      const size_t q = p / 2;
      if (q >= from_up) break;
      if (next.empty() || next.back() != q) next.push_back(q);
    }
    const auto compute = [&](size_t q) {
      const Hash& left = node_at(j, 2 * q);
      const Hash& right = 2 * q + 1 < n_below ? node_at(j, 2 * q + 1) : left;
      return node_hash(left, right);
    };
    for (size_t q : next) writable(up, q) = compute(q);
    const auto write = [&](size_t q, size_t end) { write_run(up, n_up, q, end - q, compute); };
    if (n_up - from_up < kSpreadNodes) {
      write(from_up, n_up);
    } else {
      // A long suffix (an insert near the front of a large tree) is shared out with helpers a
      // group of tiles at a time, so that no two of them write one handle.
      const size_t group_nodes = (kTileWidth >> (up % kTileHeight)) * kTileGroup;
      const size_t first = from_up / group_nodes, last = (n_up - 1) / group_nodes;
      async::helpers().run(last - first + 1, [&](size_t i) {
        const size_t g = first + i;
        write(std::max(from_up, g * group_nodes), std::min(n_up, (g + 1) * group_nodes));
      });
    }
    points = std::move(next);
    from = from_up;
    n_below = n_up;
    old_below = old_up;
  }
  height_ = j;
  tiers_.resize(size_ == 0 ? 0 : j / kTileHeight + 1);
}

}  // namespace merkle
