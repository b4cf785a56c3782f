// How long an empty peer takes to sync a chain against how long the node holding it takes to
// replay it at start-up (no snapshot), as a ratio. The chain is made in this process: signed
// VEXO mints from the treasury and signed transfers from 64 keyed holders, each to the next
// holder, so the state grows with every block until there are MV_SYNC_HOLDERS holders; later
// actions pay holders that exist. A new holder is a new leaf of the state tree, which moves every
// leaf after it, so a block that adds holders costs a peer a root over the leaves after them,
// while the start-up replay computes one root at the end. With MV_BASE_BINARY set, that build of
// the node runs the same chains in the same run.
//
// MV_SYNC_BLOCKS: the chain lengths, comma-separated (default 1000,100000).
// MV_SYNC_ACTIONS: actions per block (default 2: one mint, one transfer).
// MV_SYNC_HOLDERS: the number of holders the chain makes (default 10000).
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "blockchain/blockchain.h"
#include "crypto/crypto.h"
#include "state/signing.h"
#include "support/node_bench.h"
#include "support/node_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_support::env_or;
using bench_support::kTreasury;
using bench_support::kTreasurySecret;
using node_process::Node;

constexpr size_t kKeys = 64;
constexpr auto kPatience = std::chrono::minutes(30);

struct Key {
  std::string secret, pub;
};

std::vector<Key> keys() {
  std::vector<Key> out;
  for (size_t i = 0; i < kKeys; ++i) {
    std::array<uint8_t, 32> seed{};
    seed[0] = static_cast<uint8_t>(i + 1);
    seed[31] = 0x5e;
    crypto::KeyPair kp = crypto::keypair_from_seed(seed);
    out.push_back({kp.private_key, kp.public_key});
  }
  return out;
}

action::Action mint(const std::string& to, uint64_t amount) {
  action::Erc20Mint m{std::string(kTreasury), to, amount, std::string(kTreasury), ""};
  m.sig = *crypto::sign(kTreasurySecret, *state::signing_message(m));
  return m;
}

action::Action transfer(const Key& k, const std::string& to) {
  action::Erc20Transfer t{k.pub, to, 1, k.pub, ""};
  t.sig = *crypto::sign(k.secret, *state::signing_message(t));
  return t;
}

// Lines the chain prints would drown the table.
struct Quiet {
  std::streambuf* saved = std::cout.rdbuf();
  std::ostringstream sink;
  Quiet() { std::cout.rdbuf(sink.rdbuf()); }
  ~Quiet() { std::cout.rdbuf(saved); }
};

// A data directory holding only the chain file of `blocks` blocks after genesis.
fs::path make_chain(const fs::path& dir, size_t blocks, size_t per_block, size_t cap) {
  const std::vector<Key> holders = keys();
  Quiet quiet;
  blockchain::Blockchain chain = blockchain::Blockchain::fresh();
  uint32_t nanos = 1;
  std::vector<action::ActionEnvelope> first;
  for (const Key& k : holders)
    first.push_back(action::ActionEnvelope::make_at(mint(k.pub, uint64_t{1} << 40), nanos++));
  if (!chain.finalize_batch(first, std::nullopt, 1000)) std::exit(1);
  uint64_t holder = 0;
  for (size_t b = 1; b < blocks; ++b) {
    std::vector<action::ActionEnvelope> batch;
    for (size_t i = 0; i < per_block; ++i, ++holder) {
      const std::string to = "holder" + std::to_string(holder % cap);
      batch.push_back(action::ActionEnvelope::make_at(
          i % 2 == 0 ? mint(to, 1 + holder % 1000) : transfer(holders[holder % kKeys], to),
          nanos++));
    }
    auto made = chain.finalize_batch(std::move(batch), std::nullopt, 1000);
    if (!made) {
      std::cerr << "block " << b << " was refused: " << made.error() << "\n";
      std::exit(1);
    }
  }
  std::string text;
  block::write_compact_list(text, chain.blocks.to_vector());
  node_process::write_chain_file(dir, text);
  return dir / blockchain::CHAIN_FILE;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A fresh copy of the chain file alone, so every start replays from genesis.
fs::path copy_of(const fs::path& chain_file, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(chain_file, dir / blockchain::CHAIN_FILE);
  return dir;
}

struct Row {
  double replay = -1, sync = -1;
  double dialled = -1;  // from the peer's connection on: the node waits a moment before it dials
};

Row measure(const std::string& binary, const fs::path& chain_file, const fs::path& work) {
  Row row;
  const fs::path dir = copy_of(chain_file, work / "replay");
  Clock::time_point t0 = Clock::now();
  auto holder = std::make_unique<Node>(binary, Node::Options{.data_dir = dir});
  const std::string rpc_line = "[api] RPC listening on 0.0.0.0:" + std::to_string(holder->rpc());
  if (!node_process::eventually([&] { return holder->count_containing(rpc_line) > 0; }, kPatience))
    return row;
  row.replay = seconds_since(t0);
  if (!holder->ready()) return row;

  t0 = Clock::now();
  Node peer(binary, Node::Options{.peers = {holder->address()}});
  if (!node_process::eventually([&] { return peer.count_containing("[net] connected out to") > 0; },
                                kPatience))
    return row;
  const Clock::time_point connected = Clock::now();
  if (node_process::eventually(
          [&] { return peer.count_containing("adopted a longer chain from peer") > 0; },
          kPatience)) {
    row.sync = seconds_since(t0);
    row.dialled = seconds_since(connected);
  }
  peer.stop();
  holder->stop();
  fs::remove_all(dir);
  return row;
}

std::vector<size_t> sizes() {
  std::vector<size_t> out;
  std::stringstream list(env_or("MV_SYNC_BLOCKS", "1000,100000"));
  for (std::string item; std::getline(list, item, ',');) out.push_back(std::stoull(item));
  return out;
}

void print(const char* build, size_t blocks, size_t per_block, const Row& r) {
  const auto ratio = [&](double sync) { return r.replay > 0 && sync > 0 ? sync / r.replay : -1.0; };
  std::printf(
      "%-5s %7zu blocks x %zu actions: replay %7.2f s  peer sync %7.2f s (%7.2f s from its "
      "connection)  sync/replay %.2f (%.2f)\n",
      build, blocks, per_block, r.replay, r.sync, r.dialled, ratio(r.sync), ratio(r.dialled));
  std::fflush(stdout);
}

}  // namespace

int main() {
  const std::string ours = env_or("MV_NODE_BINARY", MV_NODE_BINARY);
  const std::string base = env_or("MV_BASE_BINARY", "");
  const size_t per_block = std::stoull(env_or("MV_SYNC_ACTIONS", "2"));
  const size_t holders = std::stoull(env_or("MV_SYNC_HOLDERS", "10000"));
  const fs::path work = fs::temp_directory_path() / ("sync_bench_" + std::to_string(::getpid()));
  for (size_t blocks : sizes()) {
    const auto t0 = Clock::now();
    const fs::path chain_file = make_chain(work / "made", blocks, per_block, holders);
    std::printf("made %zu blocks, up to %zu holders (%.0f MiB of chain file) in %.1f s\n", blocks,
                holders, static_cast<double>(fs::file_size(chain_file)) / (1 << 20),
                seconds_since(t0));
    print("this", blocks, per_block, measure(ours, chain_file, work));
    if (!base.empty()) print("base", blocks, per_block, measure(base, chain_file, work));
  }
  fs::remove_all(work);
  return 0;
}
