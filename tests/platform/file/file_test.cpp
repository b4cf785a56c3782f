#include "platform/file/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(File, WriteThenReadGivesTheSameBytesAcrossManyBuffers) {
  const fs::path dir = test_support::scratch_dir("file_roundtrip");
  fs::create_directories(dir);
  std::string bytes(200'000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131);
  const std::string path = (dir / "f").string();
  ASSERT_TRUE(file::write_all(path, bytes));
  EXPECT_EQ(file::read_all(path).value(), bytes);
  // A second write truncates what was there.
  ASSERT_TRUE(file::write_all(path, "short"));
  EXPECT_EQ(file::read_all(path).value(), "short");
}

TEST(File, FailuresGiveTheSystemsText) {
  const fs::path dir = test_support::scratch_dir("file_failures");
  fs::create_directories(dir / "sub");
  struct Case {
    std::string path, error;
    bool write;
  };
  const std::vector<Case> cases = {
      {(dir / "missing").string(), "No such file or directory", false},
      {(dir / "sub").string(), "Is a directory", false},
      {(dir / "sub").string(), "Is a directory", true},
      {(dir / "nowhere" / "f").string(), "No such file or directory", true},
  };
  for (const Case& c : cases) {
    const std::string error =
        c.write ? file::write_all(c.path, "x").error() : file::read_all(c.path).error();
    EXPECT_EQ(error, c.error) << c.path << (c.write ? " (write)" : " (read)");
  }
}

// Each step of a durable replace fails as the system would when the hook says so, and a short
// write leaves part of the bytes; without the hook the same replace goes through.
TEST(File, TheFaultHookFailsTheStepItNames) {
  const fs::path dir = test_support::scratch_dir("file_faults");
  fs::create_directories(dir);
  const std::string path = (dir / "f").string();
  struct Case {
    file::Step step;
    file::Fault fault;
    bool at_rename;
    std::string left_in_tmp;  // what the temporary file holds afterwards ("-": no such file)
  };
  const std::vector<Case> cases = {
      {file::Step::open, {EMFILE, false}, false, "-"},
      {file::Step::write, {ENOSPC, false}, false, ""},
      {file::Step::write, {ENOSPC, true}, false, "abc"},
      {file::Step::sync, {EIO, false}, false, "abcdef"},
      {file::Step::rename, {EIO, false}, true, "abcdef"},
      {file::Step::sync_entry, {EIO, false}, true, "-"},
  };
  for (const Case& c : cases) {
    fs::remove(path + ".tmp");
    file::set_fault_hook([&](file::Step step, std::string_view) -> std::optional<file::Fault> {
      return step == c.step ? std::optional(c.fault) : std::nullopt;
    });
    auto done = file::replace_durably(path, "abcdef");
    file::set_fault_hook(nullptr);
    ASSERT_FALSE(done) << int(c.step);
    EXPECT_EQ(done.error().error, std::strerror(c.fault.error)) << int(c.step);
    EXPECT_EQ(done.error().at_rename, c.at_rename) << int(c.step);
    auto tmp = file::read_all(path + ".tmp");
    EXPECT_EQ(tmp ? *tmp : "-", c.left_in_tmp) << int(c.step);
  }
  ASSERT_TRUE(file::replace_durably(path, "abcdef"));
  EXPECT_EQ(file::read_all(path).value(), "abcdef");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// An open file knows whether its name still leads to it.
// A file made piece by piece holds the pieces in order; a maker that fails leaves the old file
// as it was and says so at the temporary name.
TEST(File, AFileReplacedPieceByPieceHoldsThePiecesOrNothingNew) {
  const fs::path dir = test_support::scratch_dir("file_pieces");
  fs::create_directories(dir);
  const std::string path = (dir / "f").string();
  ASSERT_TRUE(file::replace_durably(path, "old"));
  const std::vector<std::string> pieces = {"[", std::string(70'000, 'x'), "", ",", "]"};
  auto done = file::replace_durably(path, [&](const file::PieceSink& sink) -> file::Status {
    for (const std::string& p : pieces)
      if (auto w = sink(p); !w) return w;
    return {};
  });
  ASSERT_TRUE(done);
  std::string whole;
  for (const std::string& p : pieces) whole += p;
  EXPECT_EQ(*done, whole.size());
  EXPECT_EQ(file::read_all(path).value(), whole);

  auto failed = file::replace_durably(path, [&](const file::PieceSink& sink) -> file::Status {
    if (auto w = sink("half"); !w) return w;
    return std::unexpected("made no more");
  });
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().at_rename);
  EXPECT_EQ(failed.error().error, "made no more");
  EXPECT_EQ(file::read_all(path).value(), whole);
}

TEST(File, AnOpenFileIsAtItsNameUntilTheNameLeadsElsewhere) {
  const fs::path dir = test_support::scratch_dir("file_is_at");
  fs::create_directories(dir);
  const std::string path = (dir / "f").string();
  struct Case {
    std::string name;
    std::function<void()> change;
    bool still_at;
  };
  const std::vector<Case> cases = {
      {"untouched", [] {}, true},
      {"written to", [&] { ASSERT_TRUE(file::write_all(path, "more")); }, true},
      {"removed", [&] { fs::remove(path); }, false},
      {"moved", [&] { fs::rename(path, path + ".old"); }, false},
      {"replaced", [&] { ASSERT_TRUE(file::replace_durably(path, "new")); }, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(file::write_all(path, "abc"));
    auto f = file::File::open(path);
    ASSERT_TRUE(f) << f.error();
    c.change();
    EXPECT_EQ(f->is_at(path), c.still_at) << c.name;
  }
}

// A directory's lock is held by one holder at a time and leaves no file behind; the refusal
// names the holder, and the lock is free again once its holder lets it go.
TEST(File, ADirectoryLockHasOneHolderAtATime) {
  const fs::path dir = test_support::scratch_dir("file_lock");
  fs::create_directories(dir);
  {
    auto held = file::lock_dir(dir.string());
    ASSERT_TRUE(held);
    auto second = file::lock_dir(dir.string());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held_by_another);
    EXPECT_EQ(second.error().holder, static_cast<int64_t>(::getpid()));
    file::DirLock moved = std::move(*held);  // the lock goes with the value
    EXPECT_FALSE(file::lock_dir(dir.string()));
  }
  EXPECT_TRUE(file::lock_dir(dir.string()));
  EXPECT_TRUE(fs::is_empty(dir));
  const auto missing = file::lock_dir((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().held_by_another);
  EXPECT_EQ(missing.error().error, std::strerror(ENOENT));
}

}  // namespace
