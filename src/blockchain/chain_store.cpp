#include "blockchain/chain_store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "blockchain/blockchain.h"
#include "platform/file/file.h"
#include "platform/log/log.h"

namespace blockchain {
namespace {

using block::Block;
namespace fs = std::filesystem;

std::string joined(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / name).string();
}

uint64_t unix_seconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The blocks read one by one, with where each one ends, so that a torn last block can be cut off.
struct Parsed {
  std::vector<Block> blocks;
  std::vector<size_t> ends;
  json::Status status;
};

Parsed parse_chain(std::string_view text) {
  Parsed p;
  json::Reader r(text, json::Source::bytes);
  p.status = json::read_array(r, "a sequence", [&](json::Reader& rr) -> json::Status {
    auto b = block::read_block(rr);
    if (!b) return std::unexpected(std::move(b.error()));
    p.blocks.push_back(std::move(*b));
    p.ends.push_back(rr.offset());
    return {};
  });
  if (p.status) p.status = r.finish();
  return p;
}

size_t count_of(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An append that stopped part way leaves at most one block after the last complete one, cut off
// at the end of the file, or followed by the room's tabs, or (after a power cut) mixed with
// zeroed bytes or stale tabs. No block's text holds a raw tab or NUL: JSON escapes them.
bool is_torn_tail(const Parsed& p, std::string_view text) {
  if (p.blocks.empty()) return false;
  const std::string_view tail = text.substr(p.ends.back());
  const bool cut_short = p.status.error().find("EOF while parsing") != std::string::npos;
  const bool stale = tail.find_first_of(std::string_view("\0\t", 2)) != std::string_view::npos;
  return (cut_short || stale) && count_of(tail, "{\"index\":") <= 1;
}

// The chain file's compact text of `head`'s blocks followed by `tail`'s, handed to `sink` in
// pieces of about a mebibyte: a rewrite never holds a second copy of a long chain.
file::Status write_chain_text(const file::PieceSink& sink, BlockSpan head, BlockSpan tail) {
  constexpr size_t kPiece = size_t{1} << 20;
  std::string piece = "[";
  bool first = true;
  for (const BlockSpan part : {head, tail})
    for (const Block& b : part) {
      if (!first) piece += ',';
      first = false;
      block::write_compact(piece, b);
      if (piece.size() >= kPiece) {
        if (auto w = sink(piece); !w) return w;
        piece.clear();
      }
    }
  piece += ']';
  return sink(piece);
}

// The room left after the closing bracket when the file must grow: an eighth of the file, at
// least a page and at most kRoomMax, so that the length changes once in many syncs while a
// large block costs about its own bytes on disk.
constexpr uint64_t kRoomShare = 8;
constexpr uint64_t kRoomMax = uint64_t{4} << 20;
constexpr uint64_t kPage = 4096;

}  // namespace

std::string ChainStore::chain_path() const { return joined(dir, CHAIN_FILE); }

bool ChainStore::set_aside(const std::string& why) {
  chain_file.reset();
  const std::string path = chain_path();
  std::error_code ec;
  std::string aside;
  for (uint64_t secs = unix_seconds();; ++secs) {
    aside = path + ".corrupt-" + std::to_string(secs);
    if (!fs::exists(fs::symlink_status(aside, ec))) break;
  }
  if (auto moved = file::rename(path, aside); !moved) {
    logging::line("[chain] could not move " + path + " aside (" + moved.error() + "); " + why);
    set_aside_first = true;
    return false;
  }
  (void)file::sync_entry(aside);
  logging::line("[chain] moved " + path + " aside to " + aside);
  set_aside_first = false;
  return true;
}

std::vector<Block> ChainStore::load_blocks() {
  const std::string path = chain_path();
  const std::vector<Block> fresh{Block::genesis()};
  stored_bytes.reset();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    logging::line("[chain] no existing chain at " + path + " -- starting fresh");
    return fresh;
  }
  const std::string kept = "it is kept, and no block is stored until it can be";
  auto text = file::read_all(path);
  if (!text) {
    logging::line("[chain] no existing chain at " + path + " -- starting fresh");
    set_aside(kept);
    return fresh;
  }
  Parsed p = parse_chain(*text);
  if (!p.status && is_torn_tail(p, *text)) {
    if (!Blockchain::is_structurally_valid(p.blocks)) {
      logging::line("[chain] " + path + " failed structural validation -- starting fresh");
      set_aside(kept);
      return fresh;
    }
    const size_t cut = p.ends.back();
    logging::line("[chain] " + path + " ends in a torn block: dropped " +
                  std::to_string(text->size() - cut) + " byte(s) after block #" +
                  std::to_string(p.blocks.back().index));
    // Cut back once the chain is known to replay: a refused one is left as it is.
    torn_cut = cut;
    logging::line("[chain] loaded " + std::to_string(p.blocks.size()) + " block(s) from " + path);
    return std::move(p.blocks);
  }
  if (!p.status) {
    logging::line("[chain] " + path + " could not be parsed (" + p.status.error() +
                  ") -- starting fresh");
    set_aside(kept);
    return fresh;
  }
  if (!Blockchain::is_structurally_valid(p.blocks)) {
    logging::line("[chain] " + path + " failed structural validation -- starting fresh");
    set_aside(kept);
    return fresh;
  }
  logging::line("[chain] loaded " + std::to_string(p.blocks.size()) + " block(s) from " + path);
  // White space may follow the bracket (the room of a running node): the next block goes over
  // it, and tabs over the rest of it.
  stored_bytes = p.ends.back() + text->substr(p.ends.back()).find(']') + 1;
  scrub_to = text->size();
  return std::move(p.blocks);
}

void ChainStore::repair_torn_tail() {
  if (!torn_cut) return;
  const uint64_t cut = *torn_cut;
  torn_cut.reset();
  // The bracket goes back in place of the torn bytes; until that is on disk the next block
  // rewrites the file whole.
  const std::string path = chain_path();
  auto f = file::File::open(path);
  file::Status repaired = f ? f->write_at(cut, "]") : file::Status(std::unexpected(f.error()));
  if (repaired) repaired = f->truncate(cut + 1);
  if (repaired) repaired = f->sync();
  if (repaired)
    stored_bytes = cut + 1;
  else
    logging::line("[chain] failed to write " + path + ": " + repaired.error());
}

std::optional<ChainStore::Snapshot> ChainStore::load_state(BlockSpan blocks) {
  const uint64_t tip = blocks.back().index;
  const auto meta_text = file::read_all(joined(dir, SNAPSHOT_META_FILE));
  if (!meta_text) return std::nullopt;
  const auto meta = parse_snapshot_meta(*meta_text);
  if (!meta) return std::nullopt;
  const uint64_t at = meta->as_of_index;
  if (at > tip) {
    logging::line("[state] snapshot meta is stale (as_of " + std::to_string(at) + " vs chain tip " +
                  std::to_string(tip) + ") -- falling back to replay");
    return std::nullopt;
  }
  const auto body_text = file::read_all(joined(dir, SNAPSHOT_FILE));
  if (!body_text) return std::nullopt;
  auto body = parse_snapshot_file(*body_text);
  if (!body) return std::nullopt;
  if (body->as_of_index != at) {
    logging::line("[state] snapshot body disagrees with its own meta (" +
                  std::to_string(body->as_of_index) + " vs " + std::to_string(at) +
                  ") -- falling back to replay");
    return std::nullopt;
  }
  // The index alone could name a block of another chain: the state must reach that block's root.
  const Block& named = blocks[at];
  if (!named.state_root) {
    logging::line(
        "[state] block #" + std::to_string(at) +
        " declares no state_root to check the snapshot against -- falling back to replay");
    return std::nullopt;
  }
  if (body->state.compute_state_root() != *named.state_root) {
    logging::line("[state] snapshot as of block #" + std::to_string(at) +
                  " does not match that block's state_root -- falling back to replay");
    return std::nullopt;
  }
  snapshot_bytes = body_text->size();
  snapshot_tip = at;
  if (at == tip) {
    logging::line("[state] loaded WorldState snapshot as of block #" + std::to_string(at) +
                  " -- skipping replay");
  } else {
    logging::line("[state] loaded WorldState snapshot as of block #" + std::to_string(at) +
                  " -- replaying " + std::to_string(tip - at) + " later block(s)");
    grown_since_snapshot = snapshot_bytes;  // the replayed blocks are worth a new snapshot
    for (const Block& b : blocks.subspan(at + 1))
      work_since_snapshot += replay_work(b, body->state);
  }
  return Snapshot{at, std::move(body->state)};
}

std::expected<void, std::string> ChainStore::write_whole(BlockSpan head, BlockSpan tail,
                                                         BlockSpan current) {
  if (set_aside_first && !set_aside("no block is stored until it can be"))
    return std::unexpected("could not move the unusable " + chain_path() + " aside");
  if (auto made = file::make_dirs(dir); !made)
    return failed("failed to create data dir " + dir, std::move(made.error()));
  chain_file.reset();  // the file is replaced by another
  const std::string path = chain_path();
  std::error_code exists_ec;
  const bool had_file = fs::exists(fs::symlink_status(path, exists_ec));
  auto done = file::replace_durably(
      path, [&](const file::PieceSink& sink) { return write_chain_text(sink, head, tail); });
  if (!done) {
    auto why = failed(
        done.error().at_rename ? "failed to finalize " + path : "failed to write " + path + ".tmp",
        std::move(done.error().error));
    if (done.error().at_rename) {
      // The new file may already stand under the final name: best effort, the chain as it was.
      stored_bytes.reset();
      std::error_code ec;
      if (!had_file) {
        fs::remove(path, ec);
      } else {
        auto previous = file::replace_durably(
            path, [&](const file::PieceSink& sink) { return write_chain_text(sink, current, {}); });
        if (previous) stored_bytes = *previous;
      }
    }
    return why;
  }
  stored_bytes = *done;
  scrub_to = 0;
  dir_synced = true;
  failure.reset();
  return {};
}

std::vector<action::ActionEnvelope> ChainStore::load_waiting() {
  const std::string path = joined(dir, WAITING_FILE);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  auto text = file::read_all(path);
  if (!text) {
    logging::line("[chain] could not read " + path + ": " + text.error());
    return {};
  }
  auto list = action::parse_envelope_list(*text, json::Source::bytes);
  if (!list) {
    logging::line("[chain] ignoring unreadable " + path + ": " + list.error());
    return {};
  }
  return std::move(*list);
}

std::expected<void, std::string> ChainStore::store_waiting(
    std::span<const action::ActionEnvelope> waiting) {
  if (auto made = file::make_dirs(dir); !made)
    return failed("failed to create data dir " + dir, std::move(made.error()));
  std::string text;
  action::write_compact_list(text, waiting);
  const std::string path = joined(dir, WAITING_FILE);
  auto done = file::replace_durably(path, text);
  if (!done) return failed("failed to write " + path, std::move(done.error().error));
  return {};
}

std::expected<void, std::string> ChainStore::rewrite(BlockSpan current, size_t keep,
                                                     BlockSpan added) {
  return write_whole(current.first(keep), added, current);
}

std::expected<void, std::string> ChainStore::append(BlockSpan before, const Block& next) {
  if (!stored_bytes || set_aside_first) {
    const std::optional<uint64_t> old = stored_bytes;
    auto done = write_whole(before, std::span<const Block>(&next, 1), before);
    if (done)
      grown_since_snapshot += *stored_bytes - std::min(old.value_or(*stored_bytes), *stored_bytes);
    return done;
  }
  const std::string path = chain_path();
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    return failed("failed to write " + path, std::move(error));
  };
  std::string piece = ",";
  block::write_compact(piece, next);
  piece += ']';
  const uint64_t at = *stored_bytes - 1;  // the closing bracket
  const uint64_t end = at + piece.size();
  // A file kept open but moved, removed or replaced since would take the block where no
  // restart finds it.
  if (chain_file && !chain_file->is_at(path)) chain_file.reset();
  if (!chain_file) {
    auto opened = file::File::open(path);
    if (!opened) {
      if (!fs::exists(path)) stored_bytes.reset();  // gone: the next store writes it whole
      return fail(opened.error());
    }
    chain_file = std::move(*opened);
  }
  file::File& f = *chain_file;
  auto size = f.size();
  if (!size) {
    chain_file.reset();
    return fail(size.error());
  }
  // Tabs after the bracket keep the file valid JSON while its length stays put, so the sync
  // writes the block's pages alone and no inode. They also cover whatever an earlier failed
  // append left there.
  uint64_t fill_to = std::max(end, std::min(scrub_to, *size));
  if (end > *size) {
    const uint64_t room = std::clamp(end / kRoomShare, kPage, kRoomMax);
    fill_to = std::max(fill_to, (end + room) / kPage * kPage);
  }
  piece.append(fill_to - end, '\t');
  file::Status done = f.write_at(at, piece);
  if (done) done = f.sync();
  if (done && !dir_synced) done = file::sync_entry(path);
  if (!done) {
    // Best effort: the file as it was, so that a crash now finds no block nobody was told of.
    scrub_to = std::max(scrub_to, fill_to);
    (void)f.write_at(at, "]");
    (void)f.truncate(*stored_bytes);
    chain_file.reset();  // after a failed sync the cached pages cannot be trusted
    return fail(done.error());
  }
  dir_synced = true;
  stored_bytes = end;
  scrub_to = 0;
  failure.reset();
  grown_since_snapshot += end - at - 1;
  return {};
}

std::unexpected<std::string> ChainStore::failed(const std::string& what, std::string error) {
  failure = what + ": " + error;
  logging::line("[chain] " + *failure);
  return std::unexpected(std::move(error));
}

bool ChainStore::room_for_rewrite() {
  const std::string tmp = chain_path() + ".tmp";
  auto f = file::File::create(tmp);
  file::Status room = f ? f->reserve(stored_bytes.value_or(0)) : std::unexpected(f.error());
  if (f) {
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  if (!room) {
    (void)failed("failed to write " + tmp, std::move(room.error()));
    return false;
  }
  failure.reset();
  return true;
}

void ChainStore::stored(uint64_t tip, const state::WorldState& state, bool force, uint64_t work) {
  const uint64_t last = snapshots ? snapshots->last_size() : 0;
  work_since_snapshot += work;
  const bool due =
      work_since_snapshot >= kSnapshotWork ||
      (grown_since_snapshot >= kSnapshotEvery * (last > 0 ? last : snapshot_bytes) &&
       (!snapshot_tip || tip < *snapshot_tip || tip - *snapshot_tip >= kSnapshotMinBlocks));
  if (!force && !due) return;
  if (!snapshots) snapshots.emplace(dir);
  snapshots->offer(tip, state.clone());
  grown_since_snapshot = 0;
  work_since_snapshot = 0;
  snapshot_tip = tip;
}

SnapshotWriter::SnapshotWriter(std::string dir) : dir_(std::move(dir)) {
  thread_ = std::thread([this] { run(); });
}

SnapshotWriter::~SnapshotWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SnapshotWriter::offer(uint64_t as_of_index, state::WorldState state) {
  {
    std::lock_guard lock(mutex_);
    waiting_ = Job{as_of_index, std::move(state)};
  }
  changed_.notify_all();
}

void SnapshotWriter::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !waiting_ && !busy_; });
}

void SnapshotWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return waiting_ || stopping_; });
    if (!waiting_) return;
    Job job = std::move(*waiting_);
    waiting_.reset();
    busy_ = true;
    lock.unlock();
    write(job);
    job = Job{};
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void SnapshotWriter::write(const Job& job) {
  // The body first, then the meta that commits it.
  const std::pair<std::string_view, std::string> files[] = {
      {SNAPSHOT_FILE, to_compact_json(SnapshotFile{job.index, job.state})},
      {SNAPSHOT_META_FILE, to_compact_json(SnapshotMeta{job.index})},
  };
  for (const auto& [name, text] : files) {
    const std::string path = joined(dir_, name);
    if (auto done = file::replace_durably(path, text); !done) {
      if (done.error().at_rename)
        logging::line("[state] failed to finalize " + path + ": " + done.error().error);
      else
        logging::line("[state] failed to write " + path + ".tmp: " + done.error().error);
      return;
    }
  }
  last_size_.store(files[0].second.size(), std::memory_order_relaxed);
}

}  // namespace blockchain
