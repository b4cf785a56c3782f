// How many threads a pool of the node's own takes when nobody says.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>

namespace async {

// Half the machine's cores, at least two: the other half stays for the runtime and the batcher.
inline size_t half_the_cores() {
  return std::max<size_t>(2, std::thread::hardware_concurrency() / 2);
}

}  // namespace async
