// Several node processes on loopback: what a network of real nodes keeps, sends and refuses.
#include "support/node_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include "support/scratch_dir.h"

namespace {

using node_process::eventually;
using node_process::Node;
namespace fs = std::filesystem;

// MV_NODE_BINARY in the environment runs the tests against another build of the node.
const std::string kBinary =
    std::getenv("MV_NODE_BINARY") != nullptr ? std::getenv("MV_NODE_BINARY") : MV_NODE_BINARY;

class Network : public testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure())
      for (size_t i = 0; i < nodes.size(); ++i)
        for (const std::string& line : nodes[i]->lines())
          std::cerr << "  node " << i << ": " << line.substr(0, 300) << '\n';
    nodes.clear();
    for (const fs::path& d : dirs) fs::remove_all(d);
  }

  Node& start(Node::Options options) {
    nodes.push_back(std::make_unique<Node>(kBinary, std::move(options)));
    EXPECT_TRUE(nodes.back()->ready());
    return *nodes.back();
  }
  // Three nodes, each dialling the next, the last dialling the first, once every connection is up
  // and each has judged both neighbours' chains.
  void start_ring() {
    const uint16_t closing = node_process::free_port();
    Node& a = start({.peers = {"127.0.0.1:" + std::to_string(closing)}});
    Node& b = start({.peers = {a.address()}});
    Node& c = start({.peers = {b.address()}, .p2p_port = closing});
    for (Node* n : {&a, &b, &c}) {
      ASSERT_TRUE(eventually([&] { return n->peers() == "2"; }));
      ASSERT_TRUE(n->wait_for("did NOT adopt chain from peer ", 2));
    }
  }
  fs::path data_dir(const std::string& name) {
    dirs.push_back(test_support::scratch_dir("net_" + name));
    return dirs.back();
  }
  // Each node's chain view, once all of them show the same one twice in a row.
  std::optional<std::string> agreed_chain() {
    std::string last;
    bool agreed = eventually([&] {
      std::string first = nodes[0]->chain();
      for (size_t i = 1; i < nodes.size(); ++i)
        if (nodes[i]->chain() != first) return false;
      const bool same = !first.empty() && first == last;
      last = std::move(first);
      if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return same;
    });
    if (!agreed) return std::nullopt;
    return last;
  }

  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<fs::path> dirs;
};

// Three nodes in a triangle, each taking one transfer in every round at the same moment:
// their blocks fork, and every node that drops its own block applies its actions again.
TEST_F(Network, EveryAcknowledgedActionEndsUpInTheAgreedChainExactlyOnce) {
  Node& a = start({});
  Node& b = start({.peers = {a.address()}});
  Node& c = start({.peers = {a.address(), b.address()}});
  for (Node* n : {&a, &b, &c}) ASSERT_TRUE(eventually([&] { return n->peers() == "2"; }));

  std::vector<std::string> acknowledged;
  std::mutex mutex;
  for (int round = 0; round < 12; ++round) {
    std::vector<std::thread> submitters;
    for (size_t i = 0; i < 3; ++i)
      submitters.emplace_back([&, i, round] {
        const auto id = node_process::submit_transfer(
            nodes[i]->rpc(), "r" + std::to_string(round) + "n" + std::to_string(i), "sink", 1);
        std::lock_guard lock(mutex);
        if (id) acknowledged.push_back(*id);
      });
    for (auto& t : submitters) t.join();
  }
  ASSERT_EQ(acknowledged.size(), 36u);

  const auto agreed = agreed_chain();
  ASSERT_TRUE(agreed);
  auto blocks = block::parse_block_list(*agreed, json::Source::text);
  ASSERT_TRUE(blocks) << blocks.error();
  std::map<std::string, size_t> seen;
  for (const block::Block& blk : *blocks)
    for (const auto& e : blk.actions) ++seen[e.id];
  for (const std::string& id : acknowledged) {
    const bool failed_again = a.count_containing("re-queued action " + id + " failed") +
                                  b.count_containing("re-queued action " + id + " failed") +
                                  c.count_containing("re-queued action " + id + " failed") >
                              0;
    if (failed_again) continue;
    EXPECT_EQ(seen[id], 1u) << id;
  }
  for (const auto& [id, times] : seen) EXPECT_EQ(times, 1u) << id;
}

// A chain long enough that its answer takes a while to write, on both ends at once.
TEST_F(Network, TwoNodesHoldingTheSameLongChainConnectAndAgreeOnTheNextBlock) {
  const std::string chain = node_process::chain_file_text(20'000, 2);
  const fs::path da = data_dir("long_a"), db = data_dir("long_b");
  node_process::write_chain_file(da, chain);
  node_process::write_chain_file(db, chain);
  Node& a = start({.data_dir = da});
  Node& b = start({.peers = {a.address()}, .data_dir = db});
  const std::string same = "candidate has 20001 block(s), we have 20001";
  ASSERT_TRUE(a.wait_for(same));
  ASSERT_TRUE(b.wait_for(same));

  const auto id = node_process::submit_transfer(a.rpc(), "alice", "bob", 5);
  ASSERT_TRUE(id);
  EXPECT_TRUE(b.wait_for("[chain] accepted block #20001 from peer "));
  for (Node* n : {&a, &b}) {
    EXPECT_EQ(n->count_containing("timed out"), 0u);
    EXPECT_EQ(n->count_containing("malformed"), 0u);
  }
}

size_t chain_requests(const std::vector<std::unique_ptr<Node>>& nodes) {
  size_t n = 0;
  for (const auto& node : nodes) n += node->count_containing(" requested our chain ");
  return n;
}

// Blocks made on one node of a ring go round it as blocks alone: nobody needs a whole chain.
TEST_F(Network, ARingRelaysBlocksWithoutWholeChainTransfers) {
  start_ring();
  ASSERT_FALSE(HasFatalFailure());
  Node &a = *nodes[0], &b = *nodes[1], &c = *nodes[2];
  const size_t at_connect = chain_requests(nodes);

  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(node_process::submit_transfer(a.rpc(), "a", "b", 1));
  EXPECT_TRUE(b.wait_for("[chain] accepted block #20 from peer "));
  EXPECT_TRUE(c.wait_for("[chain] accepted block #20 from peer "));
  ASSERT_TRUE(agreed_chain());
  // One more block, so that every echo of the earlier ones has come round.
  ASSERT_TRUE(node_process::submit_transfer(a.rpc(), "a", "b", 1));
  EXPECT_TRUE(b.wait_for("[chain] accepted block #21 from peer "));
  EXPECT_TRUE(c.wait_for("[chain] accepted block #21 from peer "));
  EXPECT_LE(chain_requests(nodes) - at_connect, 2u);
}

// Each node of a ring takes a transfer at the same moment, round after round, so that their
// blocks fork at every height: each fork is settled from the blocks themselves.
TEST_F(Network, ForksInARingAreSettledWithoutWholeChainTransfers) {
  start_ring();
  ASSERT_FALSE(HasFatalFailure());
  const size_t at_connect = chain_requests(nodes);
  for (int round = 0; round < 10; ++round) {
    std::vector<std::thread> submitters;
    for (size_t i = 0; i < 3; ++i)
      submitters.emplace_back([&, i, round] {
        EXPECT_TRUE(node_process::submit_transfer(
            nodes[i]->rpc(), "f" + std::to_string(round) + "n" + std::to_string(i), "sink", 1));
      });
    for (auto& t : submitters) t.join();
  }
  ASSERT_TRUE(agreed_chain());
  size_t adoptions = 0;
  for (const auto& n : nodes) adoptions += n->count_containing("[chain] adopted a longer chain");
  EXPECT_GT(adoptions, 0u);  // the blocks did fork
  // Only a block that comes before the block it was built on still asks for a chain; asking at
  // every fork made some 40 requests here.
  EXPECT_LE(chain_requests(nodes) - at_connect, 10u);
}

// A node whose chain is far larger than the socket buffers: the answer to a peer that never
// reads makes no progress.
class BigChain : public Network {
 protected:
  Node& start_big() {
    const fs::path dir = data_dir("big");
    node_process::write_chain_file(dir, node_process::chain_file_text(20'000, 2));
    Node& n = start({.data_dir = dir});
    EXPECT_TRUE(n.wait_for("[chain] loaded 20001 block(s)"));
    return n;
  }
};

// The test's end of a peer connection, read line by line on a thread of its own.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Reader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  size_t count_starting(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void run() { node_process::collect_lines(fd_, mutex_, lines_); }

  int fd_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST_F(BigChain, APeerThatNeverReadsIsDroppedWhileAHealthyPeerGetsEveryBlock) {
  Node& node = start_big();
  const int stalled = node_process::connect_loopback(node.p2p(), 4096);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(node.wait_for("[net] sending initial RequestChain to new peer 1"));
  ASSERT_TRUE(node_process::send_all(stalled, "\"RequestChain\"\n"));
  const int healthy_fd = node_process::connect_loopback(node.p2p());
  // A block the node holds: it has spoken, and so it is kept however long the test takes.
  ASSERT_TRUE(
      node_process::send_all(healthy_fd, node_process::new_block_line(block::Block::genesis())));
  Reader healthy(healthy_fd);
  ASSERT_TRUE(node.wait_for("[net] sending initial RequestChain to new peer 2"));

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(node_process::submit_transfer(node.rpc(), "a", "b", 1));
  EXPECT_TRUE(node.wait_for("[net] write to peer 1 timed out after 3s"));
  EXPECT_TRUE(node.wait_for("[net] peer 1 disconnected"));
  EXPECT_TRUE(eventually([&] { return healthy.count_starting("{\"NewBlock\"") == 20; }));
  std::vector<uint64_t> indices;
  for (const std::string& line : healthy.lines()) {
    auto m = block::parse_block(line.substr(12, line.size() - 13), json::Source::text);
    if (line.starts_with("{\"NewBlock\"") && m) indices.push_back(m->index);
  }
  std::vector<uint64_t> expected;
  for (uint64_t i = 20'001; i <= 20'020; ++i) expected.push_back(i);
  EXPECT_EQ(indices, expected) << "every block, in chain order";
  EXPECT_EQ(node.peers(), "1");
  ::close(stalled);
}

TEST_F(BigChain, AClientThatAsksForTheChainAndClosesIsGoneAtOnce) {
  Node& node = start_big();
  const int client = node_process::connect_loopback(node.p2p());
  ASSERT_TRUE(eventually([&] { return node.peers() == "1"; }));
  std::string asks;
  for (int i = 0; i < 30; ++i) asks += "\"RequestChain\"\n";
  ASSERT_TRUE(node_process::send_all(client, asks));
  ::close(client);
  EXPECT_TRUE(eventually([&] { return node.peers() == "0"; }, std::chrono::seconds(5)));
  EXPECT_TRUE(node.wait_for("[net] peer 1 disconnected"));
  EXPECT_LE(node.count_containing("[chain] peer 1 requested our chain"), 2u);
}

TEST_F(Network, ALineLongerThanTheBoundIsRefusedAndMemoryStaysBounded) {
  Node& node = start({});
  const int fd = node_process::connect_loopback(node.p2p());
  ASSERT_TRUE(eventually([&] { return node.peers() == "1"; }));
  // A block the node holds: the peer has spoken, so only the line's length can close it.
  ASSERT_TRUE(node_process::send_all(fd, node_process::new_block_line(block::Block::genesis())));
  const std::string chunk(size_t{1} << 20, 'a');
  size_t sent = 0;
  while (sent < 300 && node_process::send_all(fd, chunk)) ++sent;
  EXPECT_TRUE(
      node.wait_for("[net] line from peer 1 is longer than 256 MiB -- closing the connection"));
  EXPECT_TRUE(eventually([&] { return node.peers() == "0"; }));
  EXPECT_LT(sent, 300u) << "the node closed the connection before the whole line";
  ::close(fd);
  // The line's buffer never grows much past the bound; a doubling buffer would reach 512 MiB.
  const uint64_t peak_kb = node_process::proc_status_kb(node.pid(), "VmHWM");
  EXPECT_GT(peak_kb, 0u);
  EXPECT_LT(peak_kb, 450u * 1024) << "peak resident memory in kB";
  EXPECT_TRUE(eventually([&] {
    return node_process::proc_status_kb(node.pid(), "VmRSS") < 200u * 1024;
  })) << "the line's memory is released";
}

constexpr uint64_t kMiB = 1024;  // in the kB of /proc status

// Blocks a peer sends that we refuse, whether dropped at once or kept as side blocks, leave no
// more memory behind than the side blocks' bound, however many and however large they are.
TEST_F(Network, RefusedPeerBlocksPinNoMoreThanTheSideBlockBound) {
  const fs::path dir = data_dir("side_blocks");
  node_process::write_chain_file(dir, node_process::chain_file_text(3, 1));
  Node& node = start({.data_dir = dir});
  const int fd = node_process::connect_loopback(node.p2p());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(node_process::send_all(fd, "\"RequestChain\"\n"));
  ASSERT_TRUE(node.wait_for("[chain] peer 1 requested our chain"));
  // Anonymous memory only: pages of the executable come in as new code runs.
  const uint64_t before_kb = node_process::proc_status_kb(node.pid(), "RssAnon");
  const std::string genesis = block::Block::genesis().hash;
  constexpr size_t kBlock = size_t{8} << 20;
  // 192 MiB of blocks whose parent we do not hold, then as much of forks that are not longer.
  for (uint32_t i = 0; i < 24; ++i)
    ASSERT_TRUE(node_process::send_all(fd, node_process::new_block_line(node_process::heavy_block(
                                               9, std::string(64, 'a'), kBlock, i))));
  for (uint32_t i = 0; i < 24; ++i)
    ASSERT_TRUE(node_process::send_all(
        fd, node_process::new_block_line(node_process::heavy_block(1, genesis, kBlock, i))));
  ASSERT_TRUE(node_process::send_all(fd, "\"RequestChain\"\n"));
  ASSERT_TRUE(node.wait_for("[chain] peer 1 requested our chain", 2));  // every block judged
  ::close(fd);
  ASSERT_TRUE(node.wait_for("[net] peer 1 disconnected"));
  uint64_t after_kb = 0;
  EXPECT_TRUE(eventually([&] {
    after_kb = node_process::proc_status_kb(node.pid(), "RssAnon");
    return after_kb < before_kb + 200 * kMiB;  // 64 MiB of side blocks, and slack
  })) << "resident memory grew by "
      << (after_kb - before_kb) / kMiB << " MiB";
}

// Many peers that each send a long line without its end take no more than one budget together;
// the one that would pass it is closed.
TEST_F(Network, UnfinishedLinesOfManyPeersStayWithinOneBudget) {
  Node& node = start({});
  const uint64_t before_kb = node_process::proc_status_kb(node.pid(), "VmRSS");
  const std::string spaces(size_t{1} << 20, ' ');
  std::vector<int> fds;
  for (int peer = 0; peer < 6; ++peer) {
    const int fd = node_process::connect_loopback(node.p2p());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    bool open = node_process::send_all(fd, "\"RequestChain\"\n");
    for (int mib = 0; open && mib < 80; ++mib) open = node_process::send_all(fd, spaces);
  }
  EXPECT_TRUE(node.wait_for("[net] unfinished lines of all peers would pass 256 MiB"));
  const uint64_t peak_kb = node_process::proc_status_kb(node.pid(), "VmHWM");
  EXPECT_LT(peak_kb, before_kb + 400 * kMiB)
      << "peak resident memory grew by " << (peak_kb - before_kb) / kMiB << " MiB";
  for (int fd : fds) ::close(fd);
}

// Sockets that connect and never speak fill neither the node's own dials nor, for long, the
// slots of peers that connect later.
TEST_F(Network, IdleSocketsLockOutNeitherDialsNorLaterPeers) {
  const uint16_t later = node_process::free_port();
  Node& node = start({.peers = {"127.0.0.1:" + std::to_string(later)}});
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(node_process::connect_loopback(node.p2p()));
  ASSERT_TRUE(node.wait_for("[net] sending initial RequestChain to new peer ", 48));
  start({.p2p_port = later});          // the peer the node dials
  start({.peers = {node.address()}});  // a peer that dials the node
  EXPECT_TRUE(node.wait_for("[net] connected out to 127.0.0.1:" + std::to_string(later)));
  EXPECT_TRUE(node.wait_for("[chain] did NOT adopt chain from peer ", 2))
      << "both real peers were taken in";
  const auto deadline = node_process::Clock::now() + node_process::kPatience;
  for (int fd : idle) {
    EXPECT_TRUE(node_process::closed_by_peer(fd, deadline));
    ::close(fd);
  }
}

// A peer's chain, written into its line a block at a time, as a peer would send it: the genesis
// block, then `count` blocks of one transfer each whose envelope id takes `id_bytes` bytes.
// The block at `broken` (if any) does not hash to its own hash.
class ChainLineWriter {
 public:
  ChainLineWriter(int fd, size_t id_bytes) : fd_(fd), id_bytes_(id_bytes) {}

  bool head() {
    std::string text = "{\"ChainResponse\":[";
    block::write_compact(text, tip_);
    return node_process::send_all(fd_, text);
  }
  // The next block, whole or only its first `part` bytes.
  bool next(bool broken = false, size_t part = SIZE_MAX) {
    block::Block b = node_process::filler_block_after(tip_, id_bytes_);
    if (broken) b.hash = std::string(64, '0');
    std::string text = ",";
    block::write_compact(text, b);
    sent_ += text.size();
    tip_ = std::move(b);
    return node_process::send_all(fd_, std::string_view(text).substr(0, part));
  }
  bool tail() { return node_process::send_all(fd_, "]}\n"); }
  size_t sent() const { return sent_; }

 private:
  int fd_;
  size_t id_bytes_;
  block::Block tip_ = block::Block::genesis();
  size_t sent_ = 0;
};

// A chain longer than a line could once be syncs, and the node's peak resident memory while it
// does stays within twice what it holds once it has the chain.
TEST_F(Network, AChainPastTheOldLineBoundSyncsWithinTwiceTheMemoryItEndsWith) {
  Node& node = start({});
  const int fd = node_process::connect_loopback(node.p2p());
  ASSERT_GE(fd, 0);
  ChainLineWriter chain(fd, size_t{1} << 20);
  constexpr size_t kBlocks = 288;  // 288 MiB of text, past the 256 MiB a line could hold
  ASSERT_TRUE(chain.head());
  for (size_t i = 0; i < kBlocks; ++i) ASSERT_TRUE(chain.next());
  ASSERT_TRUE(chain.tail());
  ASSERT_GT(chain.sent(), size_t{280} << 20);
  const std::string adopted =
      "[chain] adopted a longer chain from peer 1, now at height " + std::to_string(kBlocks);
  EXPECT_TRUE(node.wait_for(adopted));
  EXPECT_EQ(node.count([&](const std::string& l) { return l == adopted; }), 1u);
  const uint64_t peak_kb = node_process::proc_status_kb(node.pid(), "VmHWM");
  const uint64_t held_kb = node_process::proc_status_kb(node.pid(), "VmRSS");
  EXPECT_GT(held_kb, 280 * kMiB) << "the chain is held";
  EXPECT_LE(peak_kb, 2 * held_kb) << "peak " << peak_kb << " kB, held after " << held_kb << " kB";
  ::close(fd);
}

// A line that stops inside a block, its connection gone, still yields the blocks before it.
TEST_F(Network, AChainLineCutShortYieldsTheBlocksItCarried) {
  Node& node = start({});
  const int fd = node_process::connect_loopback(node.p2p());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(node.wait_for("[net] sending initial RequestChain to new peer 1"));
  ChainLineWriter chain(fd, 16);
  ASSERT_TRUE(chain.head());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(chain.next());
  ASSERT_TRUE(chain.next(false, 40));
  // Our end of the stream, not a close: a close with the node's request still unread here
  // resets the connection, and a reset may drop the line's bytes before the node reads them.
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(node.wait_for(
      "[chain] adopted a longer chain from peer 1, now at height 5 (from a line cut short)"));
  EXPECT_TRUE(node.wait_for("[net] peer 1 disconnected"));
  ::close(fd);
}

// A chain whose third block is broken is refused at that block, and the hundreds of MiB that
// follow it in the line are passed over without being held; the connection goes on.
TEST_F(Network, AChainIsDroppedAtItsFirstFailingBlockWithoutHoldingTheRest) {
  Node& node = start({});
  const int fd = node_process::connect_loopback(node.p2p());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(node.wait_for("[net] sending initial RequestChain to new peer 1"));
  const uint64_t before_kb = node_process::proc_status_kb(node.pid(), "VmHWM");
  ChainLineWriter chain(fd, size_t{1} << 20);
  ASSERT_TRUE(chain.head());
  ASSERT_TRUE(chain.next());
  ASSERT_TRUE(chain.next());
  ASSERT_TRUE(chain.next(true));
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(chain.next());
  ASSERT_TRUE(chain.tail());
  ASSERT_TRUE(node_process::send_all(fd, "\"RequestChain\"\n"));
  EXPECT_TRUE(node.wait_for(
      "[chain] did NOT adopt chain from peer 1: candidate has 4 block(s), we have 1 (rejected -- "
      "not longer, or failed structural/replay validation): bad_hash: block #3 does not hash to "
      "its own hash (the rest of its line was not read)"));
  EXPECT_TRUE(node.wait_for("[chain] peer 1 requested our chain (height 0)"))
      << "the line after it is read";
  const uint64_t peak_kb = node_process::proc_status_kb(node.pid(), "VmHWM");
  EXPECT_LT(peak_kb, before_kb + 64 * kMiB)
      << "peak resident memory grew by " << (peak_kb - before_kb) / kMiB << " MiB";
  EXPECT_EQ(node.peers(), "1");
  ::close(fd);
}

}  // namespace
