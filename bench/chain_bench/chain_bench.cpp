// The cost of keeping the chain on disk: the time to make one block durable as the chain and the
// state grow, the bytes written per block with snapshots included, the start-up time of a large
// data directory, and the throughput of 64 waiting clients with a data directory and without,
// both through the batcher in this process and over HTTP against the node executable.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batcher/batcher.h"
#include "blockchain/blockchain.h"
#include "blockchain/shared_chain.h"
#include "platform/async/event_loops.h"
#include "support/node_process.h"
#include "support/run_log.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using block::Block;
using blockchain::Blockchain;

std::string account(uint64_t i) { return "acct" + std::to_string(i); }

fs::path bench_root() {
  static const fs::path root =
      fs::temp_directory_path() / ("chain_bench_" + std::to_string(getpid()));
  return root;
}

// Lines the loader prints would drown the table.
struct Quiet {
  std::streambuf* saved = std::cout.rdbuf();
  std::ostringstream sink;
  Quiet() { std::cout.rdbuf(sink.rdbuf()); }
  ~Quiet() { std::cout.rdbuf(saved); }
};

state::WorldState accounts_state(uint64_t accounts) {
  state::WorldState s = state::WorldState::make_default();
  for (uint64_t i = 0; i < accounts; ++i) {
    s.balances.insert_or_assign(account(i), 1'000'000'000);
    s.vexo.balances.insert_or_assign(account(i), 1'000'000);
  }
  return s;
}

action::ActionEnvelope transfer(uint64_t accounts, uint64_t n) {
  return action::ActionEnvelope::make_at(
      action::Transfer{account(n % accounts), account((n * 7 + 1) % accounts), 1},
      static_cast<uint32_t>(n));
}

// The next `actions` transfers, numbered on from `n`.
std::vector<action::ActionEnvelope> transfers(uint64_t accounts, uint64_t actions, uint64_t& n) {
  std::vector<action::ActionEnvelope> batch;
  for (uint64_t i = 0; i < actions; ++i) batch.push_back(transfer(accounts, ++n));
  return batch;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A data directory of `blocks` blocks of one transfer each, whose snapshot of `accounts`
// accounts stands at block `snapshot_at` and reaches that block's state root. Made once.
fs::path data_dir(uint64_t blocks, uint64_t accounts, uint64_t snapshot_at) {
  const fs::path dir =
      bench_root() / ("chain_" + std::to_string(blocks) + "_" + std::to_string(accounts) + "_" +
                      std::to_string(snapshot_at));
  if (fs::exists(dir / "chain.json")) return dir;
  fs::create_directories(dir);
  const state::WorldState state = accounts_state(accounts);
  const std::string root = state.compute_state_root();
  std::vector<Block> list{Block::genesis()};
  for (uint64_t i = 1; i < blocks; ++i) {
    Block b;
    b.index = i;
    b.timestamp = 1'700'000'000 + i;
    b.prev_hash = list.back().hash;
    b.actions = {transfer(accounts, i)};
    b.state_root = root;  // transfers move native balances, which the root does not commit
    b.hash = Block::compute_hash(b);
    list.push_back(std::move(b));
  }
  std::string text;
  block::write_compact_list(text, list);
  std::ofstream(dir / "chain.json", std::ios::binary) << text;
  std::ofstream(dir / "state_snapshot.json", std::ios::binary)
      << blockchain::to_compact_json(blockchain::SnapshotFile{snapshot_at, state});
  std::ofstream(dir / "state_snapshot.meta", std::ios::binary)
      << blockchain::to_compact_json(blockchain::SnapshotMeta{snapshot_at});
  return dir;
}

// A working copy of a prepared directory, so that rows never see each other's blocks.
fs::path working_copy(const fs::path& from, const std::string& name = "work") {
  const fs::path to = bench_root() / name;
  fs::remove_all(to);
  fs::copy(from, to);
  return to;
}

// The length of chain.json's blocks, without the room a running node keeps after them.
uint64_t chain_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  return text.find_last_not_of(" \t\r\n") + 1;
}

uint64_t bytes_written_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// One block of `actions` transfers made and stored, on chains of 10^2, 10^4 and 10^5 blocks on
// disk and of 10^5 blocks in memory, all with a state of `accounts` accounts. The host's disk
// drifts over a run, so the four chains take turns, one block each, and each one's median is
// reported: every chain meets the disk as it is at the same moment.
void BM_MakeBlock(benchmark::State& st) {
  const uint64_t accounts = static_cast<uint64_t>(st.range(0));
  const uint64_t actions = static_cast<uint64_t>(st.range(1));
  struct Kind {
    const char* name;
    uint64_t blocks;
    bool on_disk;
  };
  const Kind kinds[] = {{"disk_100", 100, true},
                        {"disk_10000", 10'000, true},
                        {"disk_100000", 100'000, true},
                        {"memory_100000", 100'000, false}};
  // Enough turns for a stable median, fewer where a block costs a whole state's root.
  const int turns = accounts > 10'000 ? 12 : 400;
  for (auto _ : st) {
    std::vector<Blockchain> chains;
    for (const Kind& k : kinds) {
      Quiet quiet;
      chains.push_back(
          Blockchain::load(
              working_copy(data_dir(k.blocks, accounts, k.blocks - 1), k.name).string())
              .value());
      if (!k.on_disk) chains.back().data_dir.reset();
    }
    std::vector<std::vector<double>> ms(std::size(kinds));
    uint64_t n = 0;
    for (int turn = 0; turn < turns; ++turn)
      for (size_t k = 0; k < chains.size(); ++k) {
        auto batch = transfers(accounts, actions, n);
        const auto t0 = std::chrono::steady_clock::now();
        auto out = chains[k].finalize_batch(std::move(batch), std::nullopt, 1000);
        ms[k].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        if (!out || !out->block) st.SkipWithError("the block was not made");
      }
    for (Blockchain& c : chains) c.wait_for_snapshots();
    for (size_t k = 0; k < chains.size(); ++k)
      st.counters[std::string(kinds[k].name) + "_ms"] = median(ms[k]);
  }
}
BENCHMARK(BM_MakeBlock)
    ->ArgsProduct({{1000, 100'000}, {1, 64}})
    ->ArgNames({"accounts", "actions"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Every byte the process writes while it makes 600 blocks, snapshots included, against the
// bytes those blocks add to chain.json.
void BM_BytesPerBlock(benchmark::State& st) {
  const uint64_t accounts = static_cast<uint64_t>(st.range(0));
  const uint64_t actions = static_cast<uint64_t>(st.range(1));
  constexpr uint64_t kBlocks = 600;
  for (auto _ : st) {
    Blockchain chain;
    {
      Quiet quiet;
      chain = Blockchain::load(working_copy(data_dir(100, accounts, 99)).string()).value();
    }
    const uint64_t chain_before = chain_bytes(*chain.data_dir + "/chain.json");
    const uint64_t written_before = bytes_written_by_process();
    uint64_t n = 0;
    for (uint64_t b = 0; b < kBlocks; ++b) {
      if (!chain.finalize_batch(transfers(accounts, actions, n), std::nullopt, 1000))
        st.SkipWithError("the block was not made");
    }
    chain.wait_for_snapshots();
    const double written = double(bytes_written_by_process() - written_before);
    const double grown = double(chain_bytes(*chain.data_dir + "/chain.json") - chain_before);
    st.counters["written_per_block"] = written / kBlocks;
    st.counters["block_bytes"] = grown / kBlocks;
    st.counters["ratio"] = written / grown;
  }
}
// A snapshot of 10^5 accounts is due only after thousands of one-action blocks: that row is
// left out so that the run stays short; the rule bounds it the same way.
BENCHMARK(BM_BytesPerBlock)
    ->Args({1000, 1})
    ->Args({1000, 64})
    ->Args({100'000, 64})
    ->ArgNames({"accounts", "actions"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Start-up from 10^5 blocks and 10^5 accounts: with the snapshot at the tip, and with it as far
// behind as the snapshot rule lets it fall (the chain grown by two snapshots' bytes).
void BM_StartUp(benchmark::State& st) {
  const uint64_t blocks = 100'000, accounts = 100'000;
  const uint64_t behind = static_cast<uint64_t>(st.range(0));
  const fs::path dir = data_dir(blocks, accounts, blocks - 1 - behind);
  for (auto _ : st) {
    Quiet quiet;
    Blockchain chain = Blockchain::load(dir.string()).value();
    benchmark::DoNotOptimize(chain.blocks.size());
  }
}
BENCHMARK(BM_StartUp)
    ->Arg(0)
    ->Arg(24'000)
    ->ArgName("behind")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Counts the answers `done` holds over one round, after a warm-up.
double rate_over_a_round(const std::atomic<uint64_t>& done) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t start = done.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const uint64_t count = done.load() - start;
  return double(count) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The host's disk swings from one second to the next, so a ratio is taken from rounds on disk
// and in memory that alternate (which goes first alternates too), each begun on a settled disk;
// the median of the pairs' ratios is reported with their range.
void alternate(benchmark::State& st, const std::function<double(bool on_disk)>& round) {
  constexpr int kPairs = 5;
  std::vector<double> memory, disk, ratios;
  for (int pair = 0; pair < kPairs; ++pair) {
    double rates[2];
    for (const bool on_disk : {pair % 2 == 1, pair % 2 == 0}) {
      // What the rows before left for the kernel to write back would be written during the
      // round, beside the blocks: it is put down first.
      ::sync();
      rates[on_disk] = round(on_disk);
    }
    memory.push_back(rates[0]);
    disk.push_back(rates[1]);
    ratios.push_back(rates[0] > 0 ? rates[1] / rates[0] : 0);
  }
  st.counters["memory_per_s"] = median(memory);
  st.counters["disk_per_s"] = median(disk);
  st.counters["ratio"] = median(ratios);
  st.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  st.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

// One round of 64 clients that each submit one transfer, wait for its reply and submit the
// next, through the batcher of a node with a data directory or in memory.
double batcher_round(uint64_t accounts, bool on_disk) {
  constexpr int kClients = 64;
  asio::thread_pool pool(4);
  std::optional<std::string> dir;
  if (on_disk) dir = working_copy(data_dir(100, accounts, 99)).string();
  std::shared_ptr<blockchain::SharedChain> shared = [&] {
    Quiet quiet;
    auto s = std::make_shared<blockchain::SharedChain>(pool.get_executor(),
                                                       blockchain::Blockchain::load(dir).value());
    if (!on_disk) s->unsafe_get().state = accounts_state(accounts);
    return s;
  }();
  auto actions = batcher::make_action_queue(pool.get_executor());
  // The batcher on a loop of its own, as the node runs it.
  async::EventLoops loop(1);
  asio::co_spawn(loop.executors().front(),
                 batcher::run_batcher(shared, {std::nullopt, 1000}, actions, {}), asio::detached);
  std::atomic<uint64_t> done = 0;
  std::atomic<bool> stop = false;
  std::atomic<int> running = kClients;
  for (int c = 0; c < kClients; ++c) {
    asio::co_spawn(
        pool,
        [&, c]() -> asio::awaitable<void> {
          for (uint64_t n = 0; !stop; ++n) {
            auto channel = std::make_shared<batcher::ReplyChannel>(pool.get_executor(), 1);
            batcher::QueuedAction entry{transfer(accounts, n * kClients + c),
                                        batcher::reply_handle(channel)};
            std::tuple<batcher::error_code> sent = co_await actions->async_send(
                batcher::error_code{}, std::move(entry), asio::as_tuple(asio::use_awaitable));
            if (std::get<0>(sent)) break;
            std::tuple<batcher::error_code, batcher::SubmitResult> got =
                co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
            if (!std::get<0>(got) && std::get<1>(got)) ++done;
          }
          --running;
        },
        asio::detached);
  }
  const double rate = rate_over_a_round(done);
  stop = true;
  while (running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  actions->close();
  pool.join();
  shared->unsafe_get().wait_for_snapshots();
  return rate;
}

void BM_Clients64(benchmark::State& st) {
  const uint64_t accounts = static_cast<uint64_t>(st.range(0));
  for (auto _ : st) alternate(st, [&](bool on_disk) { return batcher_round(accounts, on_disk); });
}
BENCHMARK(BM_Clients64)
    ->Arg(1000)
    ->Arg(100'000)
    ->ArgName("accounts")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The node executable built beside this bench, or another one to compare with.
std::string node_binary() {
  const char* other = std::getenv("MV_NODE_BINARY");
  return other != nullptr ? other : MV_NODE_BINARY;
}

// A client on one kept-alive connection: posts a body and reads the answer by its length.
class KeptConnection {
 public:
  explicit KeptConnection(uint16_t port) : fd_(node_process::connect_loopback(port)) {}
  ~KeptConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // The answer's body when it came with status 200; none once the connection is lost.
  std::optional<std::string> post(std::string_view path, std::string_view body) {
    if (fd_ < 0) return std::nullopt;
    const std::string request = "POST " + std::string(path) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    if (!node_process::send_all(fd_, request)) return lost();
    size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!receive()) return lost();
    const std::string head = pending_.substr(0, head_end);
    const size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return lost();
    const size_t length = std::stoull(head.substr(at + 16));
    while (pending_.size() < head_end + 4 + length)
      if (!receive()) return lost();
    std::string answer = pending_.substr(head_end + 4, length);
    pending_.erase(0, head_end + 4 + length);
    if (!head.starts_with("HTTP/1.1 200")) return std::nullopt;
    return answer;
  }

 private:
  bool receive() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  std::nullopt_t lost() {
    ::close(fd_);
    fd_ = -1;
    return std::nullopt;
  }

  int fd_;
  std::string pending_;
};

// One round of 64 clients over HTTP, each on a connection of its own, posting a transfer,
// waiting for its answer and posting the next: the node executable with a fresh data directory
// or in memory, as a wallet reaches it.
double node_round(bool on_disk) {
  constexpr int kClients = 64;
  node_process::Node::Options options;
  if (on_disk) {
    options.data_dir = bench_root() / "node";
    fs::remove_all(*options.data_dir);
  }
  node_process::Node node(node_binary(), options);
  if (!node.ready()) return 0;
  std::atomic<uint64_t> done = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      KeptConnection connection(node.rpc());
      const std::string body =
          R"({"from":"client)" + std::to_string(c) + R"(","to":"sink","amount":1})";
      while (!stop) {
        auto answer = connection.post("/transfer", body);
        if (!answer) break;
        if (answer->find("\"success\":true") != std::string::npos) ++done;
      }
    });
  const double rate = rate_over_a_round(done);
  stop = true;
  for (std::thread& t : clients) t.join();
  node.stop();
  return rate;
}

void BM_NodeClients64(benchmark::State& st) {
  for (auto _ : st) alternate(st, node_round);
}
BENCHMARK(BM_NodeClients64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::RunLog log;
  benchmark::RunSpecifiedBenchmarks(&log);
  std::printf(
      "\nOne durable block, medians of chains taking turns (goal: 10^2 -> 10^5 blocks within "
      "x1.3):\n");
  for (const char* accounts : {"1000", "100000"})
    for (const char* actions : {"1", "64"}) {
      const std::string name = std::string("BM_MakeBlock/accounts:") + accounts +
                               "/actions:" + actions + "/iterations:1/real_time";
      const double at100 = log.counter(name, "disk_100_ms");
      const double at10k = log.counter(name, "disk_10000_ms");
      const double at100k = log.counter(name, "disk_100000_ms");
      const double memory = log.counter(name, "memory_100000_ms");
      if (at100 == 0) continue;
      std::printf(
          "accounts %-6s actions %-2s on disk %7.3f / %7.3f / %7.3f ms at 10^2 / 10^4 / 10^5 "
          "blocks: x%.2f / x%.2f; in memory at 10^5 %7.3f ms (disk x%.2f)\n",
          accounts, actions, at100, at10k, at100k, at10k / at100, at100k / at100, memory,
          at100k / memory);
    }
  std::printf("\nBytes written per block, snapshots included (goal: within x3 of the block):\n");
  for (const auto& [accounts, actions] :
       {std::pair{"1000", "1"}, std::pair{"1000", "64"}, std::pair{"100000", "64"}}) {
    {
      const std::string name = std::string("BM_BytesPerBlock/accounts:") + accounts +
                               "/actions:" + actions + "/iterations:1/real_time";
      std::printf("accounts %-7s actions %-3s %10.0f bytes written for a %8.0f byte block: x%.2f\n",
                  accounts, actions, log.counter(name, "written_per_block"),
                  log.counter(name, "block_bytes"), log.counter(name, "ratio"));
    }
  }
  std::printf(
      "\n64 clients, actions/s with a data directory against in memory, medians of 5 alternating "
      "pairs (goal: >= 80%%):\n");
  const std::pair<std::string, std::string> rows[] = {
      {"batcher, 1000 accounts", "BM_Clients64/accounts:1000/iterations:1/real_time"},
      {"batcher, 100000 accounts", "BM_Clients64/accounts:100000/iterations:1/real_time"},
      {"the node over HTTP", "BM_NodeClients64/iterations:1/real_time"},
  };
  for (const auto& [label, name] : rows)
    if (log.counter(name, "memory_per_s") > 0)
      std::printf("%-26s %9.0f in memory, %9.0f on disk: %.0f%% (pairs %.0f%% to %.0f%%)\n",
                  label.c_str(), log.counter(name, "memory_per_s"), log.counter(name, "disk_per_s"),
                  100 * log.counter(name, "ratio"), 100 * log.counter(name, "ratio_min"),
                  100 * log.counter(name, "ratio_max"));
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  benchmark::Shutdown();
}
