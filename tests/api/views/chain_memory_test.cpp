// What the chain's answers leave in the node's heap: an answer holds the run of blocks it is
// writing, not the chain's whole text, and no text outlives the answers.
#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <string>

#include "api/client.h"
#include "api/endpoint_node.h"
#include "api/views.h"
#include "block/block.h"
#include "support/node_process.h"

namespace api_test {
namespace {

// Bytes the allocator has handed out and not had back, over every arena.
size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}
size_t held_since(size_t before) {
  const size_t now = heap_in_use();
  return now > before ? now - before : 0;
}

// The process's resident set now, and at its peak since the peak was last reset, in bytes.
uint64_t resident(const char* key) { return node_process::proc_status_kb(::getpid(), key) * 1024; }
void reset_resident_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Reads an answer to its end without keeping it; false when the node stops sending for a
// minute first.
bool read_past(int fd) {
  const timeval patience{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

bool waiting(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A node whose chain is some 13 MB as text, in twenty runs of blocks.
class ChainMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    node_.edit([](blockchain::Blockchain& c) {
      for (uint32_t i = 0; i < 1280; ++i)
        c.blocks.push_back(
            node_process::heavy_block(c.blocks.back().index + 1, c.blocks.back().hash, 10'000, i));
    });
    std::string text;
    block::write_pretty_list(text, node_.chain().blocks.to_vector());
    text_ = text.size();
    ASSERT_GT(text_, 12u * 1000 * 1000);
  }

  TestNode node_{[](api::Router& r, const api::Parts& p) { api::add_view_routes(r, p); }};
  size_t text_ = 0;
};

TEST_F(ChainMemoryTest, AnUnreadAnswerHoldsTheRunItWritesNotTheWholeText) {
  const size_t before = heap_in_use();
  const int stalled = node_process::connect_loopback(node_.port, 4096);
  ASSERT_TRUE(node_process::send_all(stalled, "GET /chain HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(node_process::eventually([&] { return waiting(stalled); }));
  const size_t held = held_since(before);
  ::close(stalled);
  EXPECT_LT(held, text_ / 3) << "bytes held; the whole text is " << text_;
}

// The first answer measures every run by making it, and still holds only a few at a time.
TEST_F(ChainMemoryTest, TheFirstAnswerNeverHoldsTheWholeText) {
  const uint64_t before = resident("VmRSS");
  reset_resident_peak();
  const int fd = node_process::connect_loopback(node_.port);
  ASSERT_TRUE(
      node_process::send_all(fd, "GET /chain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(read_past(fd));
  ::close(fd);
  const uint64_t peak = resident("VmHWM");
  EXPECT_LT(peak - std::min(peak, before), text_ / 2)
      << "bytes over the resident set before; the whole text is " << text_;
}

TEST_F(ChainMemoryTest, NoTextOfTheChainOutlivesItsAnswers) {
  const size_t before = heap_in_use();
  {
    Client client(node_.port);
    for (int i = 0; i < 3; ++i) {
      if (i == 2)
        node_.edit([](blockchain::Blockchain& c) {
          c.blocks.push_back(
              node_process::heavy_block(c.blocks.back().index + 1, c.blocks.back().hash, 10, 9999));
        });
      auto reply = client.send(request(http::verb::get, "/chain"));
      ASSERT_TRUE(reply);
      EXPECT_GE(reply->body.size(), text_);
    }
  }
  // The server lets go of an answer just after its last bytes have gone.
  size_t held = 0;
  const bool dropped = node_process::eventually(
      [&] {
        held = held_since(before);
        return held < text_ / 4;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(dropped) << held << " bytes held after the answers; the whole text is " << text_;
}

}  // namespace
}  // namespace api_test
