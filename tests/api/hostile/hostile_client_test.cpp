// Clients that try to pin a real node's memory or lock other clients out of it, against the
// node executable run as a process of its own. Memory is read from the process's own records.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/node_process.h"

namespace {

using node_process::connect_loopback;
using node_process::eventually;
using node_process::proc_status_kb;
using node_process::send_all;

std::string binary() {
  const char* other = std::getenv("MV_NODE_BINARY_UNDER_TEST");
  return other != nullptr ? other : MV_NODE_BINARY;
}

struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Socket(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Bytes waiting to be read on `fd`, without reading them.
size_t waiting(int fd) {
  char buf[1];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// What the process has read from files and sockets so far, in bytes.
uint64_t bytes_read(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// The whole answer on a connection the node closes after it.
std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class HostileClients : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node_.ready()); }
  node_process::Node node_{binary(), {}};
};

constexpr std::string_view kDownload = "/download/mirovane-chain-linux-x86_64";

// Clients that ask for the executable and never read hold a piece of it each, not a copy.
TEST_F(HostileClients, DownloadsThatAreNotReadHoldNoCopyOfTheFile) {
  const uint64_t file_kb = std::filesystem::file_size(binary()) / 1024;
  ASSERT_GT(file_kb, 8u * 1024) << "the executable is big enough to show a copy";
  const uint64_t before_kb = proc_status_kb(node_.pid(), "VmRSS");
  std::vector<Socket> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.emplace_back(connect_loopback(node_.rpc(), 4096));
    ASSERT_GE(stalled.back().fd, 0);
    ASSERT_TRUE(send_all(stalled.back().fd,
                         "GET " + std::string(kDownload) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Every download has begun: its first bytes wait unread at its client.
  EXPECT_TRUE(eventually([&] {
    for (const Socket& s : stalled)
      if (waiting(s.fd) == 0) return false;
    return true;
  }));
  // Twenty open connections cost some memory of their own; a copy of the file each would be
  // twenty copies.
  const uint64_t peak_kb = proc_status_kb(node_.pid(), "VmHWM");
  EXPECT_LT(peak_kb, before_kb + 2 * file_kb)
      << "peak resident kB; one copy of the file is " << file_kb << " kB";
  EXPECT_EQ(node_process::http(node_.rpc(), "GET", "/peers").body, "0");
}

// HEAD of a download tells the length without reading the file.
TEST_F(HostileClients, HeadOfADownloadReadsNoFileBytes) {
  const uint64_t file_bytes = std::filesystem::file_size(binary());
  const uint64_t before = bytes_read(node_.pid());
  for (int i = 0; i < 4; ++i) {
    Socket s(connect_loopback(node_.rpc()));
    ASSERT_TRUE(send_all(s.fd, "HEAD " + std::string(kDownload) +
                                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answer = read_to_end(s.fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(file_bytes) + "\r\n"),
              std::string::npos)
        << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << "no body";
  }
  EXPECT_LT(bytes_read(node_.pid()) - before, file_bytes) << "bytes the node read";
}

// Connections that promise whole bodies and send a trickle hold only what they sent: every
// other POST is still served while they stay.
TEST_F(HostileClients, SlowUploadersLockOutNoOtherPost) {
  const std::string declared = std::to_string(2 * 1024 * 1024);
  std::vector<Socket> slow;
  for (int i = 0; i < 40; ++i) {
    slow.emplace_back(connect_loopback(node_.rpc()));
    ASSERT_GE(slow.back().fd, 0);
    ASSERT_TRUE(send_all(slow.back().fd, "POST /transfer HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                             declared + "\r\n\r\n" + std::string(1024, ' ')));
  }
  // Together they declare more than the whole body budget.
  for (int i = 0; i < 8; ++i) {
    const auto reply =
        node_process::http(node_.rpc(), "POST", "/transfer", R"({"from":"a","to":"b","amount":1})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto rpc = node_process::http(node_.rpc(), "POST", "/",
                                        R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId"})");
    EXPECT_EQ(rpc.status, 200) << rpc.body;
  }
  for (const Socket& s : slow) EXPECT_EQ(waiting(s.fd), 0u) << "the uploaders wait, unanswered";
}

// Seventy connections post batches of endless loops without pause; a caller on a connection of
// its own is still answered with its result, never told the node is busy.
TEST_F(HostileClients, OtherCallersAreAnsweredWhileOneClientFloodsTheCallPool) {
  std::string batch = "[";
  for (int i = 0; i < 6; ++i)
    batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"eth_call","params":[{"data":"0x5b600056"}]})";
  batch += "]";
  std::atomic<bool> stop = false;
  std::atomic<size_t> flood_answers = 0;
  std::vector<std::thread> flood;
  for (int i = 0; i < 70; ++i)
    flood.emplace_back([&] {
      while (!stop) {
        const auto reply = node_process::http(node_.rpc(), "POST", "/", batch);
        if (reply.status == 200) ++flood_answers;
      }
    });
  ASSERT_TRUE(eventually([&] { return flood_answers >= 70; }));
  for (int i = 0; i < 3; ++i) {
    const auto reply = node_process::http(
        node_.rpc(), "POST", "/",
        R"({"jsonrpc":"2.0","id":7,"method":"eth_call","params":[{"data":"0x"}]})");
    EXPECT_EQ(reply.body, R"({"id":7,"jsonrpc":"2.0","result":"0x"})");
  }
  stop = true;
  for (std::thread& t : flood) t.join();
}

}  // namespace
