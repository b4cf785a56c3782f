// Latency of small reads (eth_blockNumber, GET /peers) on connections of their own, with the
// node idle and while 8 clients ask for light proofs without pause, on a node that starts from a
// snapshot of a large synthetic state (half VEXO balances, half EVM accounts). This build's node
// runs beside the landed one (MV_BASE_BINARY) on the same data.
//
//   light_bench [--entries N] [--reads N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/blockchain.h"
#include "platform/file/file.h"
#include "support/node_bench.h"
#include "support/node_process.h"

namespace {

using node_process::Clock;
using node_process::http;
using node_process::Node;

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::string vexo_account(uint64_t i) { return "acct" + std::to_string(mix(i)); }

evm::Address address_of(uint64_t i) {
  evm::Address a{};
  for (size_t b = 0; b < a.size(); ++b) a[b] = uint8_t(mix(i * 3 + b / 8) >> (8 * (b % 8)));
  return a;
}

// A chain of genesis and one native transfer whose state holds `entries` committed entries,
// with a snapshot of that state, so the node starts without a replay.
void write_data_dir(const std::filesystem::path& dir, uint64_t entries) {
  blockchain::Blockchain chain = blockchain::Blockchain::fresh();
  for (uint64_t i = 0; i < entries / 2; ++i) {
    chain.state.vexo.balances.insert_or_assign(vexo_account(i), 1'000'000 + i);
    chain.state.evm.faucet_credit(address_of(i), evm::u128(1'000'000'000'000'000'000ull) + i);
  }
  std::vector<action::ActionEnvelope> batch;
  batch.push_back(action::ActionEnvelope::make(action::Transfer{"bench-bank", "bench-to", 1}));
  auto outcome = chain.finalize_batch(std::move(batch), std::nullopt, 1000);
  if (!outcome || !outcome->block) {
    std::fprintf(stderr, "the block was not made\n");
    std::exit(1);
  }
  std::filesystem::create_directories(dir);
  std::string text;
  block::write_compact_list(text, chain.blocks.to_vector());
  const auto write = [&](std::string_view name, const std::string& body) {
    if (auto w = file::write_all((dir / name).string(), body); !w) {
      std::fprintf(stderr, "%s\n", w.error().c_str());
      std::exit(1);
    }
  };
  write(blockchain::CHAIN_FILE, text);
  const uint64_t tip = chain.blocks.back().index;
  write(blockchain::SNAPSHOT_FILE,
        blockchain::to_compact_json(blockchain::SnapshotFile{tip, chain.state.clone()}));
  write(blockchain::SNAPSHOT_META_FILE, blockchain::to_compact_json(blockchain::SnapshotMeta{tip}));
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Latency {
  double p50 = 0, p90 = 0, max = 0;
};

Latency summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double p) { return v[std::min(v.size() - 1, size_t(p * double(v.size())))]; };
  return {at(0.5), at(0.9), v.back()};
}

// `reads` small reads one after another, each on a new connection, alternating the two kinds.
Latency small_reads(uint16_t port, int reads) {
  std::vector<double> t;
  for (int i = 0; i < reads; ++i) {
    const auto t0 = Clock::now();
    const auto r = i % 2 == 0 ? http(port, "POST", "/",
                                     R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber"})")
                              : http(port, "GET", "/peers");
    t.push_back(ms_since(t0));
    if (r.status != 200) {
      std::fprintf(stderr, "a small read failed\n");
      std::exit(1);
    }
  }
  return summary(std::move(t));
}

struct Run {
  Latency idle, proving, reading, proof;
  size_t proofs = 0;
};

// Small reads while 8 clients, each on connections of its own, send requests without pause:
// light proofs of random accounts, or (as a yardstick) small reads themselves. The times of the
// clients' requests are added to `times` when given.
Latency busy_reads(uint16_t port, uint64_t entries, int reads, bool prove,
                   std::vector<double>* times) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> each(8);
  std::vector<std::thread> clients;
  for (size_t c = 0; c < each.size(); ++c) {
    clients.emplace_back([&, c] {
      for (uint64_t i = c; !stop.load(); i += each.size()) {
        const uint64_t id = mix(i + 77) % (entries / 2);
        const std::string path =
            !prove       ? "/peers"
            : i % 2 == 0 ? "/light/proof/vexo/" + vexo_account(id)
                         : "/light/proof/evm/" + evm::EvmState::addr_key(address_of(id));
        const auto t0 = Clock::now();
        if (http(port, "GET", path).status != 200) {
          std::fprintf(stderr, "a client's request failed\n");
          std::exit(1);
        }
        each[c].push_back(ms_since(t0));
      }
    });
  }
  // Reads start once every client has sent its first request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Latency l = small_reads(port, reads);
  stop = true;
  for (auto& t : clients) t.join();
  if (times != nullptr)
    for (const auto& t : each) times->insert(times->end(), t.begin(), t.end());
  return l;
}

Run measure(const std::string& binary, const std::filesystem::path& data, uint64_t entries,
            int reads) {
  const std::filesystem::path dir = data.string() + "-run";
  std::filesystem::remove_all(dir);
  std::filesystem::copy(data, dir);
  Node node(binary, {.data_dir = dir});
  // A large snapshot takes a while to read: bounded all the same.
  const auto started = Clock::now();
  while (http(node.rpc(), "GET", "/peers").status != 200) {
    if (ms_since(started) > 600'000 || ::waitpid(node.pid(), nullptr, WNOHANG) == node.pid()) {
      std::fprintf(stderr, "the node did not start:\n");
      for (const std::string& line : node.lines()) std::fprintf(stderr, "  %s\n", line.c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Run run;
  small_reads(node.rpc(), 20);  // warm
  run.idle = small_reads(node.rpc(), reads);
  std::vector<double> proofs;
  run.proving = busy_reads(node.rpc(), entries, reads, true, &proofs);
  run.reading = busy_reads(node.rpc(), entries, reads, false, nullptr);
  run.proofs = proofs.size();
  run.proof = summary(std::move(proofs));
  node.stop();
  std::filesystem::remove_all(dir);
  return run;
}

// measure() in a child process, so that each node is started by a process whose allocator has
// no threads yet (a fork after the clients' threads could leave the child waiting on a lock).
Run measure_apart(const std::string& binary, const std::filesystem::path& data, uint64_t entries,
                  int reads) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const Run run = measure(binary, data, entries, reads);
    const bool sent = ::write(fds[1], &run, sizeof run) == ssize_t(sizeof run);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  Run run;
  const bool got = child > 0 && ::read(fds[0], &run, sizeof run) == ssize_t(sizeof run);
  ::close(fds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  if (!got) {
    std::fprintf(stderr, "a measurement failed\n");
    std::exit(1);
  }
  return run;
}

void print(const char* name, const Run& r) {
  std::printf(
      "%-7s %8.3f %8.3f | %8.3f %8.3f %8.3f %6.2f %6.2f | %8.3f %8.3f %6.2f %6.2f | %9.3f %7zu\n",
      name, r.idle.p50, r.idle.p90, r.proving.p50, r.proving.p90, r.proving.max,
      r.proving.p50 / r.idle.p50, r.proving.p90 / r.idle.p90, r.reading.p50, r.reading.p90,
      r.reading.p50 / r.idle.p50, r.reading.p90 / r.idle.p90, r.proof.p50, r.proofs);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t entries = 1'000'000;
  int reads = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--entries") == 0) entries = std::strtoull(argv[++i], nullptr, 10);
    if (std::strcmp(argv[i], "--reads") == 0) reads = std::atoi(argv[++i]);
  }
  const std::string binary = bench_support::env_or("MV_NODE_BINARY", MV_NODE_BINARY);
  const auto base = bench_support::base_node("light_bench");
  char tmpl[] = "/tmp/light-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path data = std::filesystem::path(tmpl) / "data";
  // The large state is made in a child process: this one starts nodes with fork, which must not
  // find the allocator's threads busy with a heap of this size.
  const pid_t maker = ::fork();
  if (maker == 0) {
    write_data_dir(data, entries);
    ::_exit(0);
  }
  int status = 0;
  if (maker < 0 || ::waitpid(maker, &status, 0) != maker || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the data directory was not made\n");
    return 1;
  }
  std::printf(
      "%llu committed entries; small reads in ms: idle, while 8 clients prove, and while 8\n"
      "clients make small reads themselves (the yardstick of a node kept as busy); x: over idle\n",
      (unsigned long long)entries);
  std::printf("%-7s %8s %8s | %8s %8s %8s %6s %6s | %8s %8s %6s %6s | %9s %7s\n", "node",
              "idle p50", "p90", "prove p50", "p90", "max", "p50 x", "p90 x", "read p50", "p90",
              "p50 x", "p90 x", "proof p50", "proofs");
  std::fflush(stdout);
  print("this", measure_apart(binary, data, entries, reads));
  std::fflush(stdout);
  if (base) print("landed", measure_apart(*base, data, entries, reads));
  std::filesystem::remove_all(tmpl);
  return 0;
}
