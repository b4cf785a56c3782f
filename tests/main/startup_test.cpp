#include "main/startup.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace {

TEST(Startup, PeerListIsSplitTrimmedAndEmptyPiecesDropped) {
  struct Case {
    std::string text;
    std::vector<std::string> peers;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" , ,", {}},
      {"a:1", {"a:1"}},
      {"  a:1 ,, \tb:2 ,", {"a:1", "b:2"}},
      {"b:2,a:1", {"b:2", "a:1"}},
      {"host name:1", {"host name:1"}},  // inner blanks stay: the resolver judges the address
  };
  for (const Case& c : cases) EXPECT_EQ(startup::split_peers(c.text), c.peers) << c.text;
}

// "0x" and 40 hex digits of any case, kept lower-cased; any other text is not an address.
TEST(Startup, ValidatorAddressIsZeroXAndFortyHexDigitsKeptLowerCased) {
  const std::string digits = "ABCdef0123456789ABCDEF0123456789abcdef01";
  struct Case {
    std::string typed;
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"0x" + digits, "0xabcdef0123456789abcdef0123456789abcdef01"},
      {"0x" + std::string(40, '0'), "0x" + std::string(40, '0')},
      {"0X" + digits, std::nullopt},
      {digits + "00", std::nullopt},                         // no 0x
      {"0x" + digits.substr(1), std::nullopt},               // 39 digits
      {"0x" + digits + "0", std::nullopt},                   // 41 digits
      {"0x" + digits.substr(1) + "g", std::nullopt},         // not hex
      {"0x" + digits.substr(2) + "\xc3\x89", std::nullopt},  // É, two bytes
      {"notanaddress", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(startup::kept_validator_address(c.typed), c.kept) << c.typed;
}

// The node context starts with the genesis block alone, no peers, no claims, peer ids from one,
// the producer it was given, and both faucets' key only when one was given.
TEST(Startup, NodeContextStartsWithGenesisAndEmptyParts) {
  boost::asio::io_context io;
  auto node =
      startup::make_node_context(io.get_executor(), std::nullopt, {std::string("0xabc"), 2000});
  EXPECT_EQ(node->chain.unsafe_get().blocks.size(), 1u);
  EXPECT_EQ(node->chain.view()->tip_index, 0u);
  EXPECT_TRUE(node->peers.map.unsafe_get().empty());
  EXPECT_EQ(node->peers.next_id.load(), 1u);
  EXPECT_EQ(node->producer.validator_address, "0xabc");
  EXPECT_EQ(node->producer.slot_duration_ms, 2000u);
  EXPECT_FALSE(node->faucet->has_key());
  EXPECT_TRUE(node->faucet->claims().unsafe_get().empty());
  EXPECT_TRUE(
      startup::make_node_context(io.get_executor(), std::nullopt, {}, false, std::string("k"))
          ->faucet->has_key());
}

// Runs a node's tasks, closing its action queue at once when asked and with a peer listener
// that can accept or one that was never opened. A node that ran on would end with status 0 once
// the wait is over, long after a stop would have shown.
void run_tasks_then_wait(bool close_queue, bool listener_open) {
  namespace asio = boost::asio;
  asio::thread_pool tasks(2);
  asio::thread_pool batcher(1);
  auto node = startup::make_node_context(tasks.get_executor(), std::nullopt, {});
  asio::ip::tcp::acceptor listener(tasks.get_executor());
  if (listener_open)
    listener = asio::ip::tcp::acceptor(tasks.get_executor(), {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(tasks, startup::run_tasks(node, batcher.get_executor(), std::move(listener), {}),
                 asio::detached);
  if (close_queue) node->actions->close();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::exit(0);
}

// A task the node cannot go on without stops the node when it ends, with one line naming it:
// the batcher once its queue is closed, the peer listener once its acceptor cannot accept.
TEST(Startup, ANodeTaskThatEndsStopsTheNodeWithOneLineNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    bool close_queue;
    bool listener_open;
    const char* line;
  };
  const Case cases[] = {
      {true, true, "mirovane-chain: the batcher stopped \\(it ended, which it never should\\)"},
      {false, false,
       "mirovane-chain: the peer listener stopped \\(it ended, which it never should\\)"},
  };
  for (const Case& c : cases)
    EXPECT_EXIT(run_tasks_then_wait(c.close_queue, c.listener_open), testing::ExitedWithCode(1),
                c.line);
}

// An exception that stops a task is named in the line, and the status is 1.
TEST(Startup, ATaskStoppedByAnExceptionIsReportedWithIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startup::StopsTheNode{"the block announcer"}(
                  std::make_exception_ptr(std::runtime_error("the peer map broke"))),
              testing::ExitedWithCode(1),
              "mirovane-chain: the block announcer stopped \\(the peer map broke\\); the node "
              "cannot go on without it");
}

}  // namespace
