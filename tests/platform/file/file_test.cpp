#include "platform/file/file.h"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
