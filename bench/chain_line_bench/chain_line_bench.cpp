// An empty node syncing one peer's whole chain, sent as one line of a size given in MiB: how
// long until it holds the chain, its peak resident memory during the sync beside what it holds
// once it has the chain, read from its /proc status. The landed node (MV_BASE_BINARY) runs the
// same sizes in the same run. MV_CHAIN_LINE_MIB lists the sizes (default "200,600").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/node_bench.h"
#include "support/node_process.h"

namespace {

using node_process::Node;
using Clock = std::chrono::steady_clock;

const std::string kBinary =
    std::getenv("MV_NODE_BINARY") != nullptr ? std::getenv("MV_NODE_BINARY") : MV_NODE_BINARY;

// Blocks of one transfer each whose envelope id is this long: the line's size is in its blocks'
// texts, not in the work of replaying them.
constexpr size_t kIdBytes = size_t{1} << 20;

struct Sync {
  bool synced = false;
  double seconds = 0;
  double peak_mib = 0;  // VmHWM
  double held_mib = 0;  // VmRSS once the chain is held
};

Sync run(const std::string& binary, size_t mib) {
  Node node(binary, {});
  if (!node.ready()) {
    std::cerr << "a node did not start\n";
    std::exit(1);
  }
  const int fd = node_process::connect_loopback(node.p2p());
  node.wait_for("[net] sending initial RequestChain to new peer 1");
  const auto start = Clock::now();
  block::Block tip = block::Block::genesis();
  std::string text = "{\"ChainResponse\":[";
  block::write_compact(text, tip);
  bool open = node_process::send_all(fd, text);
  for (size_t i = 0; open && i < mib; ++i) {
    block::Block b = node_process::filler_block_after(tip, kIdBytes);
    text = ",";
    block::write_compact(text, b);
    open = node_process::send_all(fd, text);
    tip = std::move(b);
  }
  if (open) open = node_process::send_all(fd, "]}\n");
  Sync s;
  const std::string adopted =
      "[chain] adopted a longer chain from peer 1, now at height " + std::to_string(mib);
  s.synced =
      open &&
      node_process::eventually(
          [&] {
            return node.count([&](const std::string& l) {
              return l.starts_with(adopted) && l.find("more of its line") == std::string::npos;
            }) > 0 ||
                   node.count_containing("[net] peer 1 disconnected") > 0;
          },
          std::chrono::seconds(1200)) &&
      node.count_containing("[net] peer 1 disconnected") == 0;
  s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  s.peak_mib = node_process::proc_status_kb(node.pid(), "VmHWM") / 1024.0;
  s.held_mib = node_process::proc_status_kb(node.pid(), "VmRSS") / 1024.0;
  ::close(fd);
  return s;
}

std::string describe(const Sync& s) {
  char out[200];
  if (!s.synced)
    std::snprintf(out, sizeof out, "not synced (peak RSS %.0f MiB)", s.peak_mib);
  else
    std::snprintf(out, sizeof out,
                  "synced in %.1f s, peak RSS %.0f MiB, held %.0f MiB (peak/held %.2f)", s.seconds,
                  s.peak_mib, s.held_mib, s.peak_mib / s.held_mib);
  return out;
}

}  // namespace

int main() {
  const std::optional<std::string> base = bench_support::base_node("chain_line_bench, landed side");
  std::stringstream sizes(bench_support::env_or("MV_CHAIN_LINE_MIB", "200,600"));
  for (std::string item; std::getline(sizes, item, ',');) {
    const size_t mib = std::stoul(item);
    const Sync ours = run(kBinary, mib);
    std::printf("chain line of %zu MiB: this build %s", mib, describe(ours).c_str());
    if (base) {
      const Sync landed = run(*base, mib);
      std::printf("; landed %s", describe(landed).c_str());
      if (ours.synced && landed.synced)
        std::printf("; time ratio %.2f, peak RSS ratio %.2f", ours.seconds / landed.seconds,
                    ours.peak_mib / landed.peak_mib);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
