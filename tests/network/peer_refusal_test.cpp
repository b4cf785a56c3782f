// A node process refusing what a peer sends, with lines that say why.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "support/node_process.h"

namespace {

using node_process::Node;

// MV_NODE_BINARY in the environment runs the tests against another build of the node.
const std::string kBinary =
    std::getenv("MV_NODE_BINARY") != nullptr ? std::getenv("MV_NODE_BINARY") : MV_NODE_BINARY;

void print_lines_on_failure(const Node& node) {
  if (!testing::Test::HasFailure()) return;
  for (const std::string& line : node.lines())
    std::cerr << "  node: " << line.substr(0, 300) << '\n';
}

uint64_t unix_now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

block::Block empty_block(const block::Block& parent, uint64_t timestamp) {
  block::Block b;
  b.index = parent.index + 1;
  b.timestamp = timestamp;
  b.prev_hash = parent.hash;
  b.hash = block::Block::compute_hash(b);
  return b;
}

std::string chain_line(const std::vector<block::Block>& blocks) {
  std::string line = "{\"ChainResponse\":";
  block::write_compact_list(line, blocks);
  return line + "}\n";
}

// A block stamped far ahead of the node's clock, or far before its parent, is refused on the
// tip and in a whole chain, with both times named; one within the drift is taken.
TEST(PeerRefusal, BlocksThatLieAboutTheirTimeAreRefused) {
  Node node(kBinary, {});
  ASSERT_TRUE(node.ready());
  const int fd = node_process::connect_loopback(node.p2p());
  ASSERT_GE(fd, 0);
  const block::Block genesis = block::Block::genesis();
  const uint64_t now = unix_now();

  const block::Block future = empty_block(genesis, now + 3600);
  ASSERT_TRUE(node_process::send_all(fd, node_process::new_block_line(future)));
  EXPECT_TRUE(node.wait_for("[chain] rejecting block #1: its timestamp " +
                            std::to_string(future.timestamp) +
                            " is more than 15 s ahead of our clock ("));
  ASSERT_TRUE(node_process::send_all(fd, chain_line({genesis, future})));
  EXPECT_TRUE(node.wait_for("validation): bad_time: block #1: its timestamp " +
                            std::to_string(future.timestamp) + " is more than 15 s ahead"));

  const block::Block parent = empty_block(genesis, now);
  ASSERT_TRUE(node_process::send_all(fd, node_process::new_block_line(parent)));
  ASSERT_TRUE(node.wait_for("[chain] accepted block #1 from peer 1"));
  const block::Block older = empty_block(parent, now - 100);
  ASSERT_TRUE(node_process::send_all(fd, node_process::new_block_line(older)));
  EXPECT_TRUE(
      node.wait_for("[chain] rejecting block #2: its timestamp " + std::to_string(older.timestamp) +
                    " is more than 15 s before its parent's (" + std::to_string(now) + ")"));
  const block::Block close_enough = empty_block(parent, now - 10);
  ASSERT_TRUE(node_process::send_all(fd, node_process::new_block_line(close_enough)));
  EXPECT_TRUE(node.wait_for("[chain] accepted block #2 from peer 1"));
  ::close(fd);
  print_lines_on_failure(node);
}

// A chain that does not replay here (made from the other genesis state) is refused with the
// verdict's kind and the block whose replay failed.
TEST(PeerRefusal, ARefusedChainSaysWhy) {
  Node plain(kBinary, {});
  ASSERT_TRUE(plain.ready());
  ASSERT_TRUE(node_process::submit_transfer(plain.rpc(), "alice", "bob", 5));
  Node staking(kBinary, {.peers = {plain.address()}, .extra = {"--genesis-staking"}});
  ASSERT_TRUE(staking.ready());
  EXPECT_TRUE(staking.wait_for(
      "did NOT adopt chain from peer 1: candidate has 2 block(s), we have 1 (rejected -- not "
      "longer, or failed structural/replay validation): state_root: block #1, declared "));
  print_lines_on_failure(staking);
}

}  // namespace
