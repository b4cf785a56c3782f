// Node processes on loopback, measured side by side in one run: how fast a block crosses three
// nodes, how many bytes of whole chains a ring sends per new block, and how many actions per
// second 64 submitters get from three connected nodes against one node alone and against three
// nodes that are not connected.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/node_process.h"

namespace {

using node_process::Clock;
using node_process::eventually;
using node_process::Node;

const std::string kBinary =
    std::getenv("MV_NODE_BINARY") != nullptr ? std::getenv("MV_NODE_BINARY") : MV_NODE_BINARY;

std::unique_ptr<Node> start(Node::Options options) {
  auto n = std::make_unique<Node>(kBinary, std::move(options));
  if (!n->ready()) {
    std::cerr << "a node did not start\n";
    std::exit(1);
  }
  return n;
}

void wait_peers(const std::vector<std::unique_ptr<Node>>& nodes, const std::string& count) {
  for (const auto& n : nodes)
    if (!eventually([&] { return n->peers() == count; })) {
      std::cerr << "nodes did not connect\n";
      std::exit(1);
    }
}

// Lines a raw peer reads, with the moment each arrived.
class Listener {
 public:
  explicit Listener(uint16_t port) : fd_(node_process::connect_loopback(port)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // When the NewBlock of `index` arrived, once it has.
  std::optional<Clock::time_point> arrival(uint64_t index) {
    std::optional<Clock::time_point> at;
    eventually([&] {
      std::lock_guard lock(mutex_);
      for (const auto& [i, t] : blocks_)
        if (i == index) at = t;
      return at.has_value();
    });
    return at;
  }

 private:
  void run() {
    std::string pending;
    char buf[65536];
    const std::regex index_re("^\\{\"NewBlock\":\\{\"index\":(\\d+)");
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      const auto now = Clock::now();
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
        std::smatch m;
        const std::string line = pending.substr(start, std::min<size_t>(lf - start, 64));
        if (std::regex_search(line, m, index_re)) {
          std::lock_guard lock(mutex_);
          blocks_.emplace_back(std::stoull(m[1]), now);
        }
      }
      pending.erase(0, start);
    }
  }

  int fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<uint64_t, Clock::time_point>> blocks_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// A line a -> b -> c: a block made on a reaches c through b.
void propagation() {
  std::vector<std::unique_ptr<Node>> nodes;
  nodes.push_back(start({}));
  nodes.push_back(start({.peers = {nodes[0]->address()}}));
  nodes.push_back(start({.peers = {nodes[1]->address()}}));
  eventually([&] { return nodes[1]->peers() == "2"; });
  Listener far(nodes[2]->p2p());
  eventually([&] { return nodes[2]->peers() == "2"; });
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const auto sent = Clock::now();
    const auto reply = node_process::http(nodes[0]->rpc(), "POST", "/transfer",
                                          R"({"from":"a","to":"b","amount":1})");
    const auto index = node_process::json_field(reply.body, "finalized_index");
    if (!index) continue;
    const auto at = far.arrival(std::stoull(*index));
    if (at) ms.push_back(std::chrono::duration<double, std::milli>(*at - sent).count());
  }
  std::printf("block propagation a->b->c, %zu blocks: p50 %.2f ms, p99 %.2f ms (from submit)\n",
              ms.size(), percentile(ms, 0.5), percentile(ms, 0.99));
}

// A ring of three: whole-chain answers sent after the connections settle, per new block.
void ring_bytes() {
  const uint16_t closing = node_process::free_port();
  std::vector<std::unique_ptr<Node>> nodes;
  nodes.push_back(start({.peers = {"127.0.0.1:" + std::to_string(closing)}}));
  nodes.push_back(start({.peers = {nodes[0]->address()}}));
  nodes.push_back(start({.peers = {nodes[1]->address()}, .p2p_port = closing}));
  wait_peers(nodes, "2");
  for (auto& n : nodes) n->wait_for("did NOT adopt chain from peer ", 2);
  const size_t settled[3] = {nodes[0]->lines().size(), nodes[1]->lines().size(),
                             nodes[2]->lines().size()};
  constexpr int kBlocks = 100;
  for (int i = 0; i < kBlocks; ++i)
    node_process::submit_transfer(nodes[i % 3]->rpc(), "a" + std::to_string(i), "b", 1);
  for (auto& n : nodes) n->wait_for("[chain] accepted block #", 2 * kBlocks / 3);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto blocks = block::parse_block_list(nodes[0]->chain(), json::Source::text);
  const std::regex asked("requested our chain \\(height (\\d+)\\)");
  size_t answers = 0, bytes = 0;
  for (size_t k = 0; k < 3; ++k) {
    const auto lines = nodes[k]->lines();
    for (size_t i = settled[k]; i < lines.size(); ++i) {
      std::smatch m;
      if (!std::regex_search(lines[i], m, asked)) continue;
      ++answers;
      const size_t height = std::stoull(m[1]);
      std::string text;
      if (blocks && height < blocks->size())
        block::write_compact_list(text, std::span(blocks->data(), height + 1));
      bytes += text.size() + 19;
    }
  }
  std::printf(
      "ring of three, %d new blocks: %zu whole-chain answers, %.1f bytes of whole chains "
      "per new block (goal 0)\n",
      kBlocks, answers, static_cast<double>(bytes) / kBlocks);
}

// 64 submitters for a fixed time, spread over the nodes given; successful answers per second.
double throughput(const std::vector<std::unique_ptr<Node>>& nodes, const std::string& tag) {
  constexpr int kSubmitters = 64;
  constexpr auto kRun = std::chrono::seconds(4);
  std::atomic<size_t> ok{0};
  std::vector<std::thread> threads;
  const auto until = Clock::now() + kRun;
  for (int s = 0; s < kSubmitters; ++s)
    threads.emplace_back([&, s] {
      const uint16_t rpc = nodes[s % nodes.size()]->rpc();
      while (Clock::now() < until)
        if (node_process::submit_transfer(rpc, tag + std::to_string(s), "sink", 1)) ++ok;
    });
  for (auto& t : threads) t.join();
  return static_cast<double>(ok) / std::chrono::duration<double>(kRun).count();
}

void submitters() {
  double alone = 0, apart = 0, three = 0;
  {
    std::vector<std::unique_ptr<Node>> nodes;
    nodes.push_back(start({}));
    alone = throughput(nodes, "one");
  }
  {
    // The same spread over nodes that share nothing: what three batchers with a third of the
    // submitters each can do at all, peers aside.
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i < 3; ++i) nodes.push_back(start({}));
    apart = throughput(nodes, "apart");
  }
  {
    std::vector<std::unique_ptr<Node>> nodes;
    nodes.push_back(start({}));
    nodes.push_back(start({.peers = {nodes[0]->address()}}));
    nodes.push_back(start({.peers = {nodes[0]->address(), nodes[1]->address()}}));
    wait_peers(nodes, "2");
    three = throughput(nodes, "three");
  }
  std::printf(
      "64 submitters: one node alone %.0f actions/s, three connected nodes %.0f actions/s "
      "-> %.0f%% (goal >= 80%%)\n",
      alone, three, 100.0 * three / alone);
  std::printf(
      "64 submitters: three unconnected nodes %.0f actions/s (%.0f%% of one alone); connected "
      "they reach %.0f%% of that\n",
      apart, 100.0 * apart / alone, 100.0 * three / apart);
}

}  // namespace

int main() {
  propagation();
  ring_bytes();
  submitters();
  return 0;
}
