// The node's diagnostic lines: each one is written whole, never interleaved with another line
// written from another thread at the same moment.
#pragma once

#include <functional>
#include <string_view>

namespace logging {

enum class Stream { out, err };

// One line on standard output; a line feed is added.
void line(std::string_view text);
// One line on standard error, for what stopped or failed to start.
void error(std::string_view text);

// Where lines go instead of the two streams; an empty sink restores them. For tests.
using Sink = std::function<void(Stream, std::string_view text)>;
void set_sink(Sink sink);

}  // namespace logging
