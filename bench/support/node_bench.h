// What the benches that start nodes share: the published test treasury key pair that the test
// build trusts, and settings read from the environment.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace bench_support {

inline constexpr std::string_view kTreasurySecret =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kTreasury =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The variable's value, or `fallback` when it is unset or empty.
inline std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The earlier build's node executable, from MV_BASE_BINARY; without it the bench says that it
// skips its run.
inline std::optional<std::string> base_node(std::string_view bench) {
  std::string base = env_or("MV_BASE_BINARY", "");
  if (base.empty()) {
    std::printf("%.*s: skipped; set MV_BASE_BINARY to the landed node's executable to compare\n",
                static_cast<int>(bench.size()), bench.data());
    return std::nullopt;
  }
  return base;
}

}  // namespace bench_support
