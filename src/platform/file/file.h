// Whole-file reads and writes, and the steps of durable storage (writes at an offset, syncs,
// renames, directory syncs), each failing with the system's error text. Tests can make any
// step fail through a fault hook, as a full disk or a broken device would.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace file {

using Status = std::expected<void, std::string>;

// The whole file, or the system's error text (a directory in its place fails too).
[[nodiscard]] std::expected<std::string, std::string> read_all(const std::string& path);

// Creates or truncates the file and writes all of `bytes`; the system's error text on failure.
[[nodiscard]] Status write_all(const std::string& path, std::string_view bytes);

// --- durable storage ---

enum class Step { make_dir, open, write, truncate, sync, rename, sync_entry };

struct Fault {
  int error = 0;         // the errno value the step fails with
  bool partial = false;  // a write puts down the first half of its bytes before it fails
};

// Asked before every step with the path the step works on; a fault makes the step fail as the
// system would have. Process-wide; none (the default) means no faults.
using FaultHook = std::function<std::optional<Fault>(Step, std::string_view path)>;
void set_fault_hook(FaultHook hook);

// An open file; closed when it goes.
class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // An existing file for reading and writing.
  [[nodiscard]] static std::expected<File, std::string> open(const std::string& path);
  // Created, or truncated when present.
  [[nodiscard]] static std::expected<File, std::string> create(const std::string& path);
  // Takes over an open descriptor.
  static File adopt(int fd, std::string path);

  // All of `bytes` at `offset`, however many calls the system needs.
  [[nodiscard]] Status write_at(uint64_t offset, std::string_view bytes);
  // The length, read without looking at the file's times.
  [[nodiscard]] std::expected<uint64_t, std::string> size() const;
  [[nodiscard]] Status truncate(uint64_t length);
  // Room for `length` bytes from the start, taken on the device without writing them (a write
  // step for the fault hook): fails as a write of that much would on a full disk.
  [[nodiscard]] Status reserve(uint64_t length);
  // The data (and the length) on stable storage.
  [[nodiscard]] Status sync();
  // Whether `path` still names this file: false once it was removed, moved or replaced. Looks
  // at no time stamps.
  bool is_at(const std::string& path) const;

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  // Device and inode of the open file, asked for once: they never change.
  mutable std::optional<std::array<uint64_t, 3>> identity_;
};

// Replaces `to` by `from` in one step.
[[nodiscard]] Status rename(const std::string& from, const std::string& to);
// Puts the entry of `path` (a name made or renamed) on stable storage by syncing the directory
// that holds it.
[[nodiscard]] Status sync_entry(const std::string& path);
// Creates the directory and its missing parents (0777 less the creation mask); each parent that
// gained an entry is synced.
[[nodiscard]] Status make_dirs(const std::string& path);

// Whether files can be made in the directory: a probe file is created and removed again; the
// system's error text when it cannot be.
[[nodiscard]] Status check_writable(const std::string& dir);

// An exclusive lock on a directory, held while the value lives. It is the system's lock on the
// open directory, so it goes with the process however that ends, and no file is left behind.
class DirLock {
 public:
  DirLock() = default;
  DirLock(DirLock&& o) noexcept;
  DirLock& operator=(DirLock&& o) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  friend struct LockAccess;
  int fd_ = -1;
};

struct LockRefusal {
  bool held_by_another = false;   // else the directory could not be opened or locked
  std::optional<int64_t> holder;  // the process holding it, when the system says
  std::string error;              // the system's error text
};
[[nodiscard]] std::expected<DirLock, LockRefusal> lock_dir(const std::string& dir);

// `bytes` under `path` through "<path>.tmp": written, synced, renamed over `path`, and the
// directory synced. On failure, which of the two names the failing step concerned: the
// temporary one while writing, the final one from the rename on.
struct ReplaceError {
  bool at_rename = false;
  std::string error;
};
[[nodiscard]] std::expected<void, ReplaceError> replace_durably(const std::string& path,
                                                                std::string_view bytes);
// The same with bytes made piece by piece: `make` hands each piece to the sink in order, so a
// large file is never held whole. Its error (or the sink's) fails the write at the temporary
// name. Returns the bytes written.
using PieceSink = std::function<Status(std::string_view)>;
[[nodiscard]] std::expected<uint64_t, ReplaceError> replace_durably(
    const std::string& path, const std::function<Status(const PieceSink&)>& make);

}  // namespace file
