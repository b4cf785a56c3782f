// What `GET /chain` costs a node with a large chain: its resident memory once a few whole
// answers have been read and the allocator has returned what was freed (what the answers leave
// behind), its peak while they are written, and the time of one answer. MV_CHAIN_BLOCKS sets the
// chain's blocks of eight transfers (default 20000); the landed node (MV_BASE_BINARY) is measured
// on the same chain in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/node_bench.h"
#include "support/node_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using node_process::proc_status_kb;

constexpr int kAnswers = 5;
// The node's allocator gives freed pages back some ten seconds after they were freed.
constexpr auto kSettle = std::chrono::seconds(12);

struct Figures {
  double idle_mib = 0;   // VmRSS with the chain loaded, before any answer
  double held_mib = 0;   // VmRSS once the answers are read
  double peak_mib = 0;   // VmHWM over the answers
  double answer_ms = 0;  // one answer, on average
  size_t body_bytes = 0;
};

double mib(uint64_t kb) { return static_cast<double>(kb) / 1024; }

Figures measure(const std::string& binary, const std::filesystem::path& dir) {
  // Each node starts from the same chain file.
  const std::filesystem::path data = dir / "data";
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  std::filesystem::copy_file(dir / "chain.json", data / "chain.json");
  node_process::Node node(binary, {.data_dir = data});
  if (!node.ready()) {
    std::fprintf(stderr, "the node did not start: %s\n", binary.c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(kSettle);
  Figures f;
  f.idle_mib = mib(proc_status_kb(node.pid(), "VmRSS"));
  const auto start = Clock::now();
  for (int i = 0; i < kAnswers; ++i) f.body_bytes = node.chain().size();
  f.answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kAnswers;
  std::this_thread::sleep_for(kSettle);
  f.held_mib = mib(proc_status_kb(node.pid(), "VmRSS"));
  f.peak_mib = mib(proc_status_kb(node.pid(), "VmHWM"));
  return f;
}

void report(const char* label, const Figures& f) {
  std::printf(
      "%-12s idle %8.1f MiB  held after %d answers %8.1f MiB (+%.1f)  peak %8.1f MiB (+%.1f)  "
      "answer %8.1f ms  body %.1f MiB\n",
      label, f.idle_mib, kAnswers, f.held_mib, f.held_mib - f.idle_mib, f.peak_mib,
      f.peak_mib - f.idle_mib, f.answer_ms, static_cast<double>(f.body_bytes) / (1 << 20));
}

}  // namespace

int main() {
  const size_t blocks = std::stoull(bench_support::env_or("MV_CHAIN_BLOCKS", "20000"));
  const std::string binary = bench_support::env_or("MV_NODE_BINARY", MV_NODE_BINARY);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("mv-chain-answer-bench-" + std::to_string(::getpid()));
  node_process::write_chain_file(dir, node_process::chain_file_text(blocks, 8));
  const double file_mib =
      static_cast<double>(std::filesystem::file_size(dir / "chain.json")) / (1 << 20);
  std::printf("chain: %zu blocks of 8 transfers, chain.json %.1f MiB\n", blocks, file_mib);
  const Figures ours = measure(binary, dir);
  report("this build", ours);
  if (auto base = bench_support::base_node("chain_answer_bench")) {
    const Figures landed = measure(*base, dir);
    report("landed", landed);
    std::printf("this build / landed: held growth %.3f, peak growth %.3f, answer time %.3f\n",
                (ours.held_mib - ours.idle_mib) / (landed.held_mib - landed.idle_mib),
                (ours.peak_mib - ours.idle_mib) / (landed.peak_mib - landed.idle_mib),
                ours.answer_ms / landed.answer_ms);
    std::printf("held growth / chain.json: this build %.3f, landed %.3f\n",
                (ours.held_mib - ours.idle_mib) / file_mib,
                (landed.held_mib - landed.idle_mib) / file_mib);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
