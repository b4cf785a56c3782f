// A node process's peak resident memory while HTTP clients hold it: 20 clients that ask for the
// node's executable and never read. With MV_BASELINE_BINARY set, another build is measured in
// the same run, side by side.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/node_process.h"

namespace {

using node_process::proc_status_kb;

struct Peak {
  double idle_mib = 0, peak_mib = 0, file_mib = 0;
};

size_t waiting(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 ? 1 : 0;
}

Peak stalled(const std::string& binary, int clients, const std::string& path) {
  node_process::Node node(binary, {});
  if (!node.ready()) {
    std::fprintf(stderr, "the node did not start: %s\n", binary.c_str());
    std::exit(1);
  }
  Peak p;
  p.file_mib = static_cast<double>(std::filesystem::file_size(binary)) / (1 << 20);
  p.idle_mib = static_cast<double>(proc_status_kb(node.pid(), "VmRSS")) / 1024;
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    const int fd = node_process::connect_loopback(node.rpc(), 4096);
    node_process::send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    fds.push_back(fd);
  }
  node_process::eventually([&] {
    for (int fd : fds)
      if (waiting(fd) == 0) return false;
    return true;
  });
  // Let every download fill what the sockets take.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  p.peak_mib = static_cast<double>(proc_status_kb(node.pid(), "VmHWM")) / 1024;
  for (int fd : fds) ::close(fd);
  return p;
}

void report(const std::string& label, const Peak& p, int clients) {
  std::printf(
      "%s: peak RSS %.1f MiB with %d unread answers (idle %.1f MiB, +%.1f MiB; the "
      "executable is %.1f MiB)\n",
      label.c_str(), p.peak_mib, clients, p.idle_mib, p.peak_mib - p.idle_mib, p.file_mib);
}

constexpr std::string_view kDownload = "/download/mirovane-chain-linux-x86_64";
// A carried library: what as many unread connections cost without any file behind them.
constexpr std::string_view kCarried = "/ethers.umd.min.js";

}  // namespace

int main() {
  constexpr int kClients = 20;
  const char* env = std::getenv("MV_NODE_BINARY");
  const std::string binary = env != nullptr ? env : MV_NODE_BINARY;
  const Peak carried = stalled(binary, kClients, std::string(kCarried));
  report("this build, carried library", carried, kClients);
  const Peak ours = stalled(binary, kClients, std::string(kDownload));
  report("this build, executable download", ours, kClients);
  std::printf("peak RSS growth, download / carried library: %.2f\n",
              (ours.peak_mib - ours.idle_mib) / (carried.peak_mib - carried.idle_mib));
  if (const char* base = std::getenv("MV_BASELINE_BINARY")) {
    const Peak other = stalled(base, kClients, std::string(kDownload));
    report("baseline, executable download", other, kClients);
    std::printf("peak RSS growth, this build / baseline: %.3f\n",
                (ours.peak_mib - ours.idle_mib) / (other.peak_mib - other.idle_mib));
  }
  return 0;
}
