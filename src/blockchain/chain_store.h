// The data directory of one chain: chain.json grown in place one block at a time, and the
// state snapshot written now and then by a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "block/block.h"
#include "blockchain/block_list.h"
#include "platform/file/file.h"
#include "state/world_state.h"

namespace blockchain {

// Writes the latest snapshot it is given, one at a time, away from the chain lock. A snapshot
// given while another is being written waits; a newer one replaces it.
class SnapshotWriter {
 public:
  explicit SnapshotWriter(std::string dir);
  ~SnapshotWriter();  // writes what is waiting, then stops
  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;

  void offer(uint64_t as_of_index, state::WorldState state);
  // Returns once nothing is waiting or being written.
  void wait_idle();
  // The length of the last snapshot written; 0 before the first.
  uint64_t last_size() const { return last_size_.load(std::memory_order_relaxed); }

 private:
  struct Job {
    uint64_t index;
    state::WorldState state;
  };
  void run();
  void write(const Job& job);

  std::string dir_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Job> waiting_;
  bool busy_ = false;
  bool stopping_ = false;
  std::atomic<uint64_t> last_size_{0};
  std::thread thread_;
};

struct ChainStore {
  explicit ChainStore(std::string dir) : dir(std::move(dir)) {}

  std::string dir;  // as given on the command line
  // Where the chain's blocks end in chain.json, just after its `]`: the next block goes in place
  // of that bracket. Tabs may follow (room for the next blocks). None: the next store rewrites
  // the file whole.
  std::optional<uint64_t> stored_bytes;
  // The bytes after the bracket up to here may not be white space (left by a failed append, or
  // found at start-up): the next append writes tabs over them.
  uint64_t scrub_to = 0;
  // chain.json as last appended to, kept open between blocks; reopened when the name no longer
  // leads to it, and after any failure.
  std::optional<file::File> chain_file;
  // chain.json holds something this node could not use; it is moved aside, never overwritten.
  bool set_aside_first = false;
  bool dir_synced = false;
  // A snapshot is due once the chain file has grown by twice as many bytes as the last
  // snapshot held, so snapshots cost about half as much disk as the blocks themselves, and a
  // restart replays at most that much. Each one also costs four syncs, which a small state
  // would pay every few blocks: never more often than once in kSnapshotMinBlocks blocks, a
  // tail that a restart replays in milliseconds.
  static constexpr uint64_t kSnapshotEvery = 2;
  static constexpr uint64_t kSnapshotMinBlocks = 256;
  // Whatever the bytes, a snapshot is also due once the blocks since the last one would cost a
  // restart about this much replay work (replay_work's units): heavy actions in few blocks are
  // not replayed for long.
  static constexpr uint64_t kSnapshotWork = 1'000'000;
  uint64_t snapshot_bytes = 0;
  uint64_t grown_since_snapshot = 0;
  uint64_t work_since_snapshot = 0;
  std::optional<uint64_t> snapshot_tip;  // the index of the last snapshot, once there is one
  // The line the last failed store printed (without "[chain] "), until a store succeeds: while
  // it stands, a whole chain from a peer could not be stored either.
  std::optional<std::string> failure;
  std::optional<SnapshotWriter> snapshots;

  std::string chain_path() const;

  // The blocks of chain.json (a torn last block left out, an unusable file set aside), or the
  // genesis block alone; each finding printed.
  std::vector<block::Block> load_blocks();
  // Where a torn last block found at start-up begins, until repair_torn_tail cuts it off.
  std::optional<uint64_t> torn_cut;
  // Cuts a torn last block off chain.json, once the chain before it is known to replay.
  void repair_torn_tail();
  // The snapshot's state and the index of its block, when its meta and body agree and it
  // reaches that block's state root; none (after printing why) otherwise. The blocks after it
  // are the caller's to replay.
  struct Snapshot {
    uint64_t as_of_index = 0;
    state::WorldState state;
  };
  std::optional<Snapshot> load_state(BlockSpan blocks);

  // Stores `next` after `before` (the chain as it is) and syncs it, or the system's error text
  // after printing the failure line. Nothing of the chain changes on failure.
  [[nodiscard]] std::expected<void, std::string> append(BlockSpan before, const block::Block& next);
  // Rewrites chain.json whole with the first `keep` blocks of `current` followed by `added`.
  [[nodiscard]] std::expected<void, std::string> rewrite(BlockSpan current, size_t keep,
                                                         BlockSpan added);
  // The actions waiting for a block of ours, as WAITING_FILE holds them; none when it is absent
  // or unreadable (printed).
  std::vector<action::ActionEnvelope> load_waiting();
  // Replaces WAITING_FILE durably with `waiting`, or the system's error text after printing it.
  [[nodiscard]] std::expected<void, std::string> store_waiting(
      std::span<const action::ActionEnvelope> waiting);
  // Whether a rewrite of the whole chain would find room now: the room is taken for the
  // temporary file and given back. A failure prints its line and stands as `failure`.
  bool room_for_rewrite();
  // After a stored change worth `work` of replay: hands the state to the snapshot writer when a
  // snapshot is due.
  void stored(uint64_t tip, const state::WorldState& state, bool force, uint64_t work = 0);

 private:
  // Replaces the file with the text of `head`'s blocks followed by `tail`'s; on a failure past
  // the rename, puts back the text of `current`.
  [[nodiscard]] std::expected<void, std::string> write_whole(BlockSpan head, BlockSpan tail,
                                                             BlockSpan current);
  bool set_aside(const std::string& why);
  // Prints "[chain] {what}: {error}" and keeps it as `failure`; the error text is returned.
  [[nodiscard]] std::unexpected<std::string> failed(const std::string& what, std::string error);
};

}  // namespace blockchain
