// Whole-file reads and writes with the system's error text, for the node's data files and
// downloads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace file {

// The whole file, or the system's error text (a directory in its place fails too).
std::expected<std::string, std::string> read_all(const std::string& path);

// Creates or truncates the file and writes all of `bytes`; the system's error text on failure.
std::expected<void, std::string> write_all(const std::string& path, std::string_view bytes);

}  // namespace file
