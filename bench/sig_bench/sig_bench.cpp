// Signed actions against this machine's Ed25519 rate on all cores, for this build's node and the
// landed one side by side in one run: signed mints answered per second at 256 clients, and the
// start-up replay of a chain of signed mints without a snapshot.
//
// MV_BASE_BINARY names the landed node's executable (without it the bench only says so);
// MV_SIG_BENCH_BLOCKS the replayed chain's blocks of 64 mints (default 2000).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "block/block.h"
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

action::Erc20Mint mint() {
  action::Erc20Mint m{std::string(kTreasury), "holder", 1, std::string(kTreasury), ""};
  m.sig = *crypto::sign(kTreasurySecret, *state::signing_message(m));
  return m;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Verifications per second with one thread per core, each checking the mint's signature.
double verify_rate() {
  const action::Erc20Mint m = mint();
  const std::string msg = *state::signing_message(m);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed))
        if (crypto::verify(m.pubkey, msg, m.sig)) done.fetch_add(1, std::memory_order_relaxed);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t start = done.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double rate = double(done.load() - start) / seconds_since(t0);
  stop = true;
  for (auto& t : pool) t.join();
  return rate;
}

// Signed mints answered per second by a node at 256 clients, each posting one after another.
double mints_per_second(const std::string& binary) {
  Node node(binary, {});
  if (!node.ready()) {
    std::cerr << binary << " did not start\n";
    std::exit(1);
  }
  const action::Erc20Mint m = mint();
  const std::string body = "{\"minter\":\"" + m.minter + "\",\"to\":\"" + m.to +
                           "\",\"amount\":1,\"pubkey\":\"" + m.pubkey + "\",\"sig\":\"" + m.sig +
                           "\"}";
  std::atomic<uint64_t> answered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 256; ++c)
    clients.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const auto r = node_process::http(node.rpc(), "POST", "/vxm/mint", body);
        if (r.status == 200 && r.body.find("\"success\":true") != std::string::npos)
          answered.fetch_add(1, std::memory_order_relaxed);
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t start = answered.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double rate = double(answered.load() - start) / seconds_since(t0);
  stop = true;
  for (auto& t : clients) t.join();
  return rate;
}

// A data directory whose chain holds `blocks` blocks of 64 signed mints and no snapshot.
fs::path signed_chain(size_t blocks) {
  const fs::path dir = fs::temp_directory_path() / ("sig_bench_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<block::Block> chain{block::Block::genesis()};
  const action::Erc20Mint m = mint();
  for (size_t i = 1; i <= blocks; ++i) {
    block::Block b;
    b.index = i;
    b.timestamp = 1'700'000'000 + i;
    b.prev_hash = chain.back().hash;
    for (uint32_t k = 0; k < 64; ++k)
      b.actions.push_back(action::ActionEnvelope::make_at(m, static_cast<uint32_t>(i * 64 + k)));
    b.hash = block::Block::compute_hash(b);
    chain.push_back(std::move(b));
  }
  std::string text;
  block::write_compact_list(text, chain);
  std::ofstream(dir / "chain.json", std::ios::binary) << text;
  return dir;
}

// Seconds from the start of the node until both its listeners are up, over a copy of `dir`.
double start_up_seconds(const std::string& binary, const fs::path& dir) {
  const fs::path copy = dir.string() + "_run";
  fs::remove_all(copy);
  fs::copy(dir, copy);
  const auto t0 = Clock::now();
  double s = 0;
  {
    Node node(binary, {.data_dir = copy});
    if (!node.ready()) {
      std::cerr << binary << " did not start\n";
      std::exit(1);
    }
    s = seconds_since(t0);
  }
  fs::remove_all(copy);
  return s;
}

}  // namespace

int main() {
  const std::string ours = env_or("MV_NODE_BINARY", MV_NODE_BINARY);
  const std::optional<std::string> base_binary = bench_support::base_node("sig_bench");
  if (!base_binary) return 0;
  const std::string& base = *base_binary;
  const size_t blocks = std::stoul(env_or("MV_SIG_BENCH_BLOCKS", "2000"));

  const double verify = verify_rate();
  std::printf("ed25519 verifications/s on %u cores: %.0f\n", std::thread::hardware_concurrency(),
              verify);
  // Alternating, so that neither build always runs on a warmer or a busier machine.
  double live[2] = {0, 0};
  for (int round = 0; round < 2; ++round)
    for (int which = 0; which < 2; ++which) {
      const int k = (round + which) % 2;
      live[k] += mints_per_second(k == 0 ? base : ours) / 2;
    }
  std::printf(
      "signed mints/s at 256 clients: landed %.0f (%.2f of verify), this %.0f (%.2f of "
      "verify), this/landed %.2f\n",
      live[0], live[0] / verify, live[1], live[1] / verify, live[1] / live[0]);

  const fs::path dir = signed_chain(blocks);
  double replay[2] = {0, 0};
  for (int round = 0; round < 2; ++round)
    for (int which = 0; which < 2; ++which) {
      const int k = (round + which) % 2;
      replay[k] += start_up_seconds(k == 0 ? base : ours, dir) / 2;
    }
  std::printf("start-up replay of %zu signed mints: landed %.2f s, this %.2f s, landed/this %.2f\n",
              blocks * 64, replay[0], replay[1], replay[0] / replay[1]);
  fs::remove_all(dir);
  return 0;
}
