// The lines the node prints while a capture lives, kept in place of standard output and error.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace fixture {

class LogCapture {
 public:
  LogCapture() {
    logging::set_sink([this](logging::Stream stream, std::string_view line) {
      std::lock_guard lock(mutex_);
      std::string& to = stream == logging::Stream::out ? out_ : err_;
      to.append(line);
      to += '\n';
    });
  }
  ~LogCapture() { logging::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // What went to standard output and to standard error, a line feed after each line.
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
};

}  // namespace fixture
