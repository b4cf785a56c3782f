#include "platform/file/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

namespace file {

namespace {
[[nodiscard]] std::unexpected<std::string> system_error() {
  return std::unexpected(std::string(std::strerror(errno)));
}
[[nodiscard]] std::unexpected<std::string> error_of(int error) {
  return std::unexpected(std::string(std::strerror(error)));
}

std::mutex hook_mutex;
std::shared_ptr<const FaultHook> hook;

std::optional<Fault> fault_at(Step step, std::string_view path) {
  std::shared_ptr<const FaultHook> h;
  {
    std::lock_guard lock(hook_mutex);
    h = hook;
  }
  if (!h) return std::nullopt;
  return (*h)(step, path);
}

// pwrite until every byte is down.
[[nodiscard]] Status write_fully(int fd, uint64_t offset, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::pwrite(fd, p, left, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error();
    p += n;
    offset += static_cast<uint64_t>(n);
    left -= static_cast<size_t>(n);
  }
  return {};
}

[[nodiscard]] std::expected<File, std::string> open_with(const std::string& path, int flags) {
  if (auto f = fault_at(Step::open, path)) return error_of(f->error);
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return system_error();
  return File::adopt(fd, path);
}
}  // namespace

void set_fault_hook(FaultHook h) {
  std::lock_guard lock(hook_mutex);
  hook = h ? std::make_shared<const FaultHook>(std::move(h)) : nullptr;
}

std::expected<std::string, std::string> read_all(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error();
  // Read straight into a string of the file's length: a chain file of many megabytes is then
  // neither copied nor grown step by step. statx asks for no time stamps, for the reason
  // File::size gives. A file that grows meanwhile is read to its end.
  struct statx sx {};
  const bool regular =
      ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &sx) == 0 && S_ISREG(sx.stx_mode);
  std::string text(regular ? static_cast<size_t>(sx.stx_size) : 0, '\0');
  size_t have = 0;
  char more[1 << 16];
  for (;;) {
    const bool into_text = have < text.size();
    const ssize_t n =
        into_text ? ::pread(fd, text.data() + have, text.size() - have, static_cast<off_t>(have))
                  : ::pread(fd, more, sizeof more, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = system_error();
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    if (!into_text) text.append(more, static_cast<size_t>(n));
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(have);
  return text;
}

Status write_all(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return system_error();
  if (auto w = write_fully(fd, 0, bytes); !w) {
    ::close(fd);
    return w;
  }
  if (::close(fd) != 0) return system_error();
  return {};
}

File::File(File&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      identity_(std::exchange(o.identity_, std::nullopt)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    identity_ = std::exchange(o.identity_, std::nullopt);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File File::adopt(int fd, std::string path) { return File(fd, std::move(path)); }

std::expected<File, std::string> File::open(const std::string& path) {
  return open_with(path, O_RDWR);
}

std::expected<File, std::string> File::create(const std::string& path) {
  return open_with(path, O_RDWR | O_CREAT | O_TRUNC);
}

Status File::write_at(uint64_t offset, std::string_view bytes) {
  if (auto f = fault_at(Step::write, path_)) {
    if (f->partial) (void)write_fully(fd_, offset, bytes.substr(0, bytes.size() / 2));
    return error_of(f->error);
  }
  return write_fully(fd_, offset, bytes);
}

std::expected<uint64_t, std::string> File::size() const {
  // Not fstat: a change time that was looked at is stamped finely on the next write, which
  // dirties the inode, and a data sync then writes the inode too.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return system_error();
  return static_cast<uint64_t>(end);
}

Status File::truncate(uint64_t length) {
  if (auto f = fault_at(Step::truncate, path_)) return error_of(f->error);
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return system_error();
  return {};
}

Status File::reserve(uint64_t length) {
  if (auto f = fault_at(Step::write, path_)) return error_of(f->error);
  if (length == 0) return {};
  if (const int rc = ::posix_fallocate(fd_, 0, static_cast<off_t>(length)); rc != 0)
    return error_of(rc);
  return {};
}

Status File::sync() {
  if (auto f = fault_at(Step::sync, path_)) return error_of(f->error);
  if (::fdatasync(fd_) != 0) return system_error();
  return {};
}

namespace {
std::optional<std::array<uint64_t, 3>> identity_of(int dir, const char* path, int flags) {
  struct statx sx {};
  if (::statx(dir, path, flags, STATX_INO, &sx) != 0) return std::nullopt;
  return std::array<uint64_t, 3>{sx.stx_dev_major, sx.stx_dev_minor, sx.stx_ino};
}
}  // namespace

bool File::is_at(const std::string& path) const {
  if (!identity_) identity_ = identity_of(fd_, "", AT_EMPTY_PATH);
  const auto named = identity_of(AT_FDCWD, path.c_str(), 0);
  return identity_ && named && *identity_ == *named;
}

Status rename(const std::string& from, const std::string& to) {
  if (auto f = fault_at(Step::rename, to)) return error_of(f->error);
  if (std::rename(from.c_str(), to.c_str()) != 0) return system_error();
  return {};
}

Status sync_entry(const std::string& path) {
  if (auto f = fault_at(Step::sync_entry, path)) return error_of(f->error);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return system_error();
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return error_of(error);
  return {};
}

Status make_dirs(const std::string& path) {
  namespace fs = std::filesystem;
  if (auto f = fault_at(Step::make_dir, path)) return error_of(f->error);
  // The missing directories, innermost first.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = fs::path(path).lexically_normal(); !p.empty() && !fs::exists(p, ec);
       p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(ec.message());
  for (const fs::path& made : missing)
    if (auto s = sync_entry(made.string()); !s) return s;
  return {};
}

std::expected<void, ReplaceError> replace_durably(const std::string& path, std::string_view bytes) {
  auto done = replace_durably(path, [&](const PieceSink& sink) { return sink(bytes); });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<uint64_t, ReplaceError> replace_durably(
    const std::string& path, const std::function<Status(const PieceSink&)>& make) {
  const std::string tmp = path + ".tmp";
  auto at_tmp = [](std::string e) { return std::unexpected(ReplaceError{false, std::move(e)}); };
  auto at_final = [](std::string e) { return std::unexpected(ReplaceError{true, std::move(e)}); };
  uint64_t written = 0;
  {
    auto f = File::create(tmp);
    if (!f) return at_tmp(f.error());
    const PieceSink sink = [&](std::string_view piece) -> Status {
      if (auto w = f->write_at(written, piece); !w) return w;
      written += piece.size();
      return {};
    };
    if (auto made = make(sink); !made) return at_tmp(made.error());
    if (auto s = f->sync(); !s) return at_tmp(s.error());
  }
  if (auto r = rename(tmp, path); !r) return at_final(r.error());
  if (auto s = sync_entry(path); !s) return at_final(s.error());
  return written;
}

Status check_writable(const std::string& dir) {
  const std::string probe =
      (std::filesystem::path(dir) / (".write-check-" + std::to_string(::getpid()))).string();
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return system_error();
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return system_error();
  return {};
}

struct LockAccess {
  static DirLock make(int fd) { return DirLock(fd); }
};

DirLock::DirLock(DirLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
DirLock& DirLock::operator=(DirLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The process holding a whole-file lock on the file `fd` is open on, as /proc/locks lists it
// ("1: FLOCK  ADVISORY  WRITE 4242 08:01:1311 0 EOF"); none where that list is not there.
std::optional<int64_t> lock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    int64_t pid = 0;
    if (!(fields >> number >> kind) || kind == "->") continue;  // a waiter, not the holder
    if (kind != "FLOCK" || !(fields >> mode >> access >> pid >> where)) continue;
    if (where == id) return pid;
  }
  return std::nullopt;
}

}  // namespace

std::expected<DirLock, LockRefusal> lock_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(LockRefusal{false, std::nullopt, std::strerror(errno)});
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    LockRefusal refusal{error == EWOULDBLOCK, std::nullopt, std::strerror(error)};
    if (refusal.held_by_another) refusal.holder = lock_holder(fd);
    ::close(fd);
    return std::unexpected(std::move(refusal));
  }
  return LockAccess::make(fd);
}

}  // namespace file
