// A temporary directory of this process alone, empty at the start: parallel test processes and
// separate checkouts on one machine never share one. Every one is removed when the process ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

class ScratchDirs {
 public:
  ~ScratchDirs() {
    std::error_code ignored;
    for (const std::filesystem::path& d : dirs_) std::filesystem::remove_all(d, ignored);
  }
  void keep(const std::filesystem::path& dir) {
    std::lock_guard lock(mutex_);
    dirs_.push_back(dir);
  }

 private:
  std::mutex mutex_;
  std::vector<std::filesystem::path> dirs_;
};

inline std::filesystem::path scratch_dir(const std::string& name) {
  static ScratchDirs made;
  const std::filesystem::path dir =
      std::filesystem::path(testing::TempDir()) / (name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  made.keep(dir);
  return dir;
}

}  // namespace test_support
