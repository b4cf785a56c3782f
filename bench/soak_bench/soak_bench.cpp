// A long run of mixed load on a node with a data directory, for this build's node and the
// landed one at once, under the same load: every few minutes a row of each node's RSS, its
// chain file's bytes, the actions it answered per second and their median latency, the median
// latency of GET /state and GET /chain, and how long an empty peer took to sync its chain.
//
// MV_SOAK_SECONDS: the run's length (default 1800); MV_SOAK_EVERY: seconds between rows
// (default 300); MV_BASE_BINARY: the landed node's executable (without it the bench
// only says so).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "state/signing.h"
#include "support/node_bench.h"
#include "support/node_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using node_process::Node;

using bench_support::env_or;
using bench_support::kTreasury;
using bench_support::kTreasurySecret;
constexpr int kWriters = 16;
constexpr int kSyncPatience = 120;  // seconds

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

std::string mint_body(uint64_t n) {
  action::Erc20Mint m{std::string(kTreasury), "holder" + std::to_string(n % 100'000), 1,
                      std::string(kTreasury), ""};
  m.sig = *crypto::sign(kTreasurySecret, *state::signing_message(m));
  return "{\"minter\":\"" + m.minter + "\",\"to\":\"" + m.to + "\",\"amount\":1,\"pubkey\":\"" +
         m.pubkey + "\",\"sig\":\"" + m.sig + "\"}";
}

// One node under load: writers submit signed mints, EVM faucet claims and native transfers
// in turn; a reader asks for GET /state and GET /chain every 5 s.
class Soaked {
 public:
  Soaked(std::string name, std::string binary)
      : name_(std::move(name)),
        binary_(std::move(binary)),
        dir_(fs::temp_directory_path() / ("soak_" + name_ + "_" + std::to_string(getpid()))) {
    fs::remove_all(dir_);
    node_ = std::make_unique<Node>(binary_, Node::Options{.data_dir = dir_});
    if (!node_->ready()) {
      std::cerr << name_ << ": the node did not start\n";
      std::exit(1);
    }
    for (int w = 0; w < kWriters; ++w) threads_.emplace_back([this, w] { write(w); });
    threads_.emplace_back([this] { read(); });
  }
  ~Soaked() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    node_->stop();
    fs::remove_all(dir_);
  }

  // What the load saw since the last row, and the counts start over.
  struct Counts {
    std::vector<double> actions, states, chains;
    uint64_t answered = 0;
    uint64_t rss_kib = 0, chain_bytes = 0;
  };
  Counts take() {
    Counts c;
    {
      std::lock_guard lock(mutex_);
      c.actions.swap(action_ms_);
      c.states.swap(state_ms_);
      c.chains.swap(chain_ms_);
      c.answered = std::exchange(answered_, 0);
    }
    c.rss_kib = rss_kib(node_->pid());
    std::error_code ec;
    c.chain_bytes = fs::file_size(dir_ / "chain.json", ec);
    if (ec) c.chain_bytes = 0;
    return c;
  }
  // One row of the table; the empty peer's sync is timed now.
  void row(const Counts& c, double minutes, double seconds) {
    const double sync = peer_sync_seconds();
    std::printf(
        "%-7s %6.1f min  rss %7.1f MB  chain.json %7.1f MB  %7.1f actions/s  action %6.1f "
        "ms  state %7.1f ms  chain %8.1f ms  peer sync %6.2f s\n",
        name_.c_str(), minutes, double(c.rss_kib) / 1024.0, double(c.chain_bytes) / 1e6,
        double(c.answered) / seconds, median(c.actions), median(c.states), median(c.chains), sync);
    std::fflush(stdout);
  }

 private:
  void write(int w) {
    uint64_t n = static_cast<uint64_t>(w) << 32;
    while (!stop_) {
      ++n;
      const auto t0 = Clock::now();
      node_process::HttpReply r;
      switch (n % 3) {
        case 0:
          r = node_process::http(node_->rpc(), "POST", "/vxm/mint", mint_body(n));
          break;
        case 1: {
          char addr[43];
          std::snprintf(addr, sizeof addr, "0x%040llx", static_cast<unsigned long long>(n));
          r = node_process::http(node_->rpc(), "POST", "/evm/faucet",
                                 std::string("{\"to\":\"") + addr + "\"}");
          break;
        }
        default:
          r = node_process::http(
              node_->rpc(), "POST", "/amm/add-liquidity",
              "{\"provider\":\"lp" + std::to_string(w) + "\",\"amount_a\":10,\"amount_b\":10}");
      }
      const double ms = ms_since(t0);
      std::lock_guard lock(mutex_);
      if (r.status == 200 && r.body.find("\"success\":true") != std::string::npos) {
        ++answered_;
        action_ms_.push_back(ms);
      }
    }
  }
  void read() {
    while (!stop_) {
      auto t0 = Clock::now();
      node_process::http(node_->rpc(), "GET", "/state");
      const double state = ms_since(t0);
      t0 = Clock::now();
      node_process::http(node_->rpc(), "GET", "/chain");
      const double chain = ms_since(t0);
      {
        std::lock_guard lock(mutex_);
        state_ms_.push_back(state);
        chain_ms_.push_back(chain);
      }
      for (int i = 0; i < 50 && !stop_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // An empty node of the same build dials this one; seconds until it adopted its chain.
  double peer_sync_seconds() {
    const auto t0 = Clock::now();
    Node peer(binary_, Node::Options{.peers = {node_->address()}});
    if (!peer.ready()) return -1;
    // A peer that takes longer than this is shown as -1: it has not synced within the row.
    if (!node_process::eventually(
            [&] { return peer.count_containing("adopted a longer chain from peer") > 0; },
            std::chrono::seconds(kSyncPatience)))
      return -1;
    return ms_since(t0) / 1000;
  }

  std::string name_, binary_;
  fs::path dir_;
  std::unique_ptr<Node> node_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  uint64_t answered_ = 0;
  std::vector<double> action_ms_, state_ms_, chain_ms_;
};

}  // namespace

int main() {
  const std::string ours = env_or("MV_NODE_BINARY", MV_NODE_BINARY);
  const std::optional<std::string> base_binary = bench_support::base_node("soak_bench");
  if (!base_binary) return 0;
  const std::string& base = *base_binary;
  const double total = std::stod(env_or("MV_SOAK_SECONDS", "1800"));
  const double every = std::stod(env_or("MV_SOAK_EVERY", "300"));
  Soaked landed("landed", base), mine("this", ours);
  const auto t0 = Clock::now();
  auto last = t0;
  for (double at = every; at <= total + 0.5; at += every) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(static_cast<int64_t>(at * 1000)));
    const double seconds = ms_since(last) / 1000;
    last = Clock::now();
    const Soaked::Counts a = landed.take(), b = mine.take();
    landed.row(a, at / 60, seconds);
    mine.row(b, at / 60, seconds);
  }
  return 0;
}
