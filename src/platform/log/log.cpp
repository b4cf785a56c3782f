#include "platform/log/log.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace logging {
namespace {

struct Writer {
  std::mutex mutex;
  Sink sink;
};

Writer& writer() {
  static Writer w;
  return w;
}

void write(Stream stream, std::string_view text) {
  std::string whole;
  whole.reserve(text.size() + 1);
  whole.append(text);
  whole += '\n';
  Writer& w = writer();
  std::lock_guard lock(w.mutex);
  if (w.sink) {
    w.sink(stream, text);
    return;
  }
  std::FILE* to = stream == Stream::out ? stdout : stderr;
  std::fwrite(whole.data(), 1, whole.size(), to);
  std::fflush(to);
}

}  // namespace

void line(std::string_view text) { write(Stream::out, text); }

void error(std::string_view text) { write(Stream::err, text); }

void set_sink(Sink sink) {
  Writer& w = writer();
  std::lock_guard lock(w.mutex);
  w.sink = std::move(sink);
}

}  // namespace logging
