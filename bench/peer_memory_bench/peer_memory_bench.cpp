// What hostile peers make a node process hold, read from its /proc status: peers that send
// large blocks it refuses, and peers that send long lines without their end. With
// MV_BASELINE_BINARY set, another build of the node runs the same load in the same run, and
// the two are printed side by side.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/node_process.h"

namespace {

using node_process::Node;

const std::string kBinary =
    std::getenv("MV_NODE_BINARY") != nullptr ? std::getenv("MV_NODE_BINARY") : MV_NODE_BINARY;

std::unique_ptr<Node> start(const std::string& binary, Node::Options options) {
  auto n = std::make_unique<Node>(binary, std::move(options));
  if (!n->ready()) {
    std::cerr << "a node did not start\n";
    std::exit(1);
  }
  return n;
}

// The growth from `before` to `now`, both in kB, in MiB; negative when memory went back.
double grown_mib(uint64_t now, uint64_t before) {
  return (static_cast<double>(now) - static_cast<double>(before)) / 1024.0;
}

struct Memory {
  double peak = 0;   // MiB over the node's resident memory before the load
  double after = 0;  // MiB of anonymous memory (no pages of the executable) over what it was
};

// `before` holds the node's VmRSS and RssAnon before the load.
struct Before {
  uint64_t rss = 0, anon = 0;
};
Before before_load(const Node& node) {
  return {node_process::proc_status_kb(node.pid(), "VmRSS"),
          node_process::proc_status_kb(node.pid(), "RssAnon")};
}

Memory measured(const Node& node, Before before) {
  Memory m;
  m.peak = grown_mib(node_process::proc_status_kb(node.pid(), "VmHWM"), before.rss);
  // Whatever the node frees, it frees while the peer's disconnect is handled.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  m.after = grown_mib(node_process::proc_status_kb(node.pid(), "RssAnon"), before.anon);
  return m;
}

// 24 blocks of 8 MiB whose parent the node does not hold, then 24 forks that are not longer.
Memory refused_blocks(const std::string& binary) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("peer_memory_bench_" + std::to_string(::getpid()));
  node_process::write_chain_file(dir, node_process::chain_file_text(3, 1));
  Memory m;
  {
    auto node = start(binary, {.data_dir = dir});
    const int fd = node_process::connect_loopback(node->p2p());
    node_process::send_all(fd, "\"RequestChain\"\n");
    node->wait_for("[chain] peer 1 requested our chain");
    const Before before = before_load(*node);
    const std::string genesis = block::Block::genesis().hash;
    constexpr size_t kBlock = size_t{8} << 20;
    for (uint32_t i = 0; i < 24; ++i)
      node_process::send_all(fd, node_process::new_block_line(node_process::heavy_block(
                                     9, std::string(64, 'a'), kBlock, i)));
    for (uint32_t i = 0; i < 24; ++i)
      node_process::send_all(
          fd, node_process::new_block_line(node_process::heavy_block(1, genesis, kBlock, i)));
    node_process::send_all(fd, "\"RequestChain\"\n");
    node->wait_for("[chain] peer 1 requested our chain", 2);
    ::close(fd);
    node->wait_for("[net] peer 1 disconnected");
    m = measured(*node, before);
  }
  std::filesystem::remove_all(dir);
  return m;
}

// Six peers, each sending a line of 80 MiB without its end.
Memory unfinished_lines(const std::string& binary) {
  auto node = start(binary, {});
  const Before before = before_load(*node);
  const std::string spaces(size_t{1} << 20, ' ');
  std::vector<int> fds;
  for (int peer = 0; peer < 6; ++peer) {
    fds.push_back(node_process::connect_loopback(node->p2p()));
    bool open = node_process::send_all(fds.back(), "\"RequestChain\"\n");
    for (int i = 0; open && i < 80; ++i) open = node_process::send_all(fds.back(), spaces);
  }
  node->wait_for("[chain] peer 1 requested our chain");
  const uint64_t peak = node_process::proc_status_kb(node->pid(), "VmHWM");
  for (int fd : fds) ::close(fd);
  node->wait_for("[net] peer 6 disconnected");
  Memory m = measured(*node, before);
  m.peak = grown_mib(peak, before.rss);
  return m;
}

void print(const char* load, const Memory& ours, const std::optional<Memory>& baseline) {
  std::printf(
      "peer memory, %s: peak RSS +%.0f MiB, anonymous memory after the peers left %+.0f MiB", load,
      ours.peak, ours.after);
  if (baseline)
    std::printf(" (baseline build: peak +%.0f MiB, after %+.0f MiB; peak ratio %.2f)",
                baseline->peak, baseline->after, ours.peak / baseline->peak);
  std::printf("\n");
}

}  // namespace

int main() {
  const char* base = std::getenv("MV_BASELINE_BINARY");
  std::optional<Memory> base_blocks, base_lines;
  const Memory blocks = refused_blocks(kBinary);
  if (base != nullptr) base_blocks = refused_blocks(base);
  print("48 refused blocks of 8 MiB (24 without parent, 24 forks not longer)", blocks, base_blocks);
  const Memory lines = unfinished_lines(kBinary);
  if (base != nullptr) base_lines = unfinished_lines(base);
  print("6 peers x 80 MiB unfinished lines", lines, base_lines);
  return 0;
}
