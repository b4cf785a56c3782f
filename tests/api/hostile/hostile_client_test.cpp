// Clients that try to pin a real node's memory or lock other clients out of it, against the
// node executable run as a process of its own. Memory is read from the process's own records.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../../evm/execute/tx_builder.h"
#include "api/rpc_answers.h"
#include "platform/hash/hash.h"
#include "platform/hex/hex.h"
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

// The answer to one request on `fd`, whose header asks for keep-alive; empty when the
// connection ends first.
std::string read_answer(int fd) {
  std::string in;
  char buf[65536];
  for (;;) {
    const size_t head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      const size_t at = in.find("Content-Length: ");
      const size_t length = std::stoul(in.substr(at + 16));
      if (in.size() >= head + 4 + length) return in.substr(head + 4, length);
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, static_cast<size_t>(n));
  }
}

std::string post_request(std::string_view body, std::string_view path = "/") {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A node whose chain holds about `blocks` blocks of eight transfers, some 8 MB as text.
class BigChainClients : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node_.ready()); }
  static std::filesystem::path data_dir() {
    static const std::filesystem::path dir = [] {
      auto d = std::filesystem::temp_directory_path() /
               ("mv-hostile-chain-" + std::to_string(::getpid()));
      node_process::write_chain_file(d, node_process::chain_file_text(4000, 8));
      return d;
    }();
    return dir;
  }
  void TearDown() override {
    node_.stop();
    std::filesystem::remove_all(data_dir());
  }
  node_process::Node node_{binary(), {.data_dir = data_dir()}};
};

// Thirty clients each make a new tip and ask for the chain without reading it: each answer
// holds the run of blocks it is writing, not a whole text of its own.
TEST_F(BigChainClients, UnreadChainAnswersAtNewTipsHoldAFewPiecesEach) {
  const size_t text = node_.chain().size();
  ASSERT_GT(text, 6u * 1024 * 1024) << "the chain text is big enough to show a copy";
  // The same thirty tips with answers that are read, so that what every tip costs the node
  // anyway is counted before.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(node_process::submit_transfer(node_.rpc(), "a", "b", 1));
    ASSERT_GT(node_.chain().size(), text);
  }
  const uint64_t before_kb = proc_status_kb(node_.pid(), "VmRSS");
  std::vector<Socket> stalled;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(node_process::submit_transfer(node_.rpc(), "a", "b", 1));
    stalled.emplace_back(connect_loopback(node_.rpc(), 4096));
    ASSERT_TRUE(send_all(stalled.back().fd, "GET /chain HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  EXPECT_TRUE(eventually([&] {
    for (const Socket& s : stalled)
      if (waiting(s.fd) == 0) return false;
    return true;
  }));
  const uint64_t after_kb = proc_status_kb(node_.pid(), "VmRSS");
  std::cout << "resident before " << before_kb << " kB, after " << after_kb << " kB; text "
            << text / 1024 << " kB\n";
  EXPECT_LT(after_kb, before_kb + 30 * 512) << "kB; one copy of the text is " << text / 1024;
}

// A transaction with 900 KB of calldata, then a 17 KB batch asking for it a hundred times: the
// answer stays within the answer budget, and small reads on other connections, one of them on
// the same event loop, are answered all along.
TEST_F(HostileClients, ABatchOfHugeAnswersStaysWithinItsBudgetAndHoldsUpNoOtherRead) {
  const auto key = evm_test::test_key(7);
  const std::string address = "0x" + hex::encode(evm_test::address_of(key));
  const auto funded =
      node_process::http(node_.rpc(), "POST", "/evm/faucet", R"({"to":")" + address + R"("})");
  ASSERT_NE(funded.body.find("\"success\":true"), std::string::npos) << funded.body;
  evm_test::UnsignedTx tx;
  tx.to = evm::parse_address(std::string(40, '7')).value();
  tx.gas_limit = 10'000'000;
  tx.data.assign(900 * 1024, 0);
  const std::string raw = "0x" + hex::encode(evm_test::raw_tx(tx, key));
  const std::string hash = "0x" + hex::encode(hash::keccak256(hex::decode(raw.substr(2)).value()));
  const auto sent = node_process::http(
      node_.rpc(), "POST", "/",
      R"({"jsonrpc":"2.0","id":1,"method":"eth_sendRawTransaction","params":[")" + raw + R"("]})");
  ASSERT_NE(sent.body.find(hash), std::string::npos) << sent.body.substr(0, 300);
  std::string batch = "[";
  for (int i = 0; i < 100; ++i)
    batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"eth_getTransactionByHash","params":[")" + hash + R"("]})";
  batch += "]";
  ASSERT_LT(batch.size(), 18u * 1024);

  // Readers on as many connections as the node has event loops, so that one shares the batch's.
  std::vector<Socket> readers;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency() / 2); ++i)
    readers.emplace_back(connect_loopback(node_.rpc()));
  const std::string small = post_request(R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber"})");
  Socket big(connect_loopback(node_.rpc()));
  ASSERT_TRUE(send_all(big.fd, post_request(batch)));
  std::atomic<bool> done = false;
  std::string answer;
  std::thread batch_reader([&] {
    answer = read_answer(big.fd);
    done = true;
  });
  using Clock = std::chrono::steady_clock;
  Clock::duration slowest{};
  size_t reads = 0;
  while (!done || reads < 10) {
    for (const Socket& r : readers) {
      const auto start = Clock::now();
      ASSERT_TRUE(send_all(r.fd, small));
      ASSERT_NE(read_answer(r.fd).find("\"result\""), std::string::npos);
      slowest = std::max(slowest, Clock::now() - start);
      ++reads;
    }
  }
  batch_reader.join();
  std::cout << "batch answer " << answer.size() << " bytes; slowest of " << reads
            << " small reads meanwhile "
            << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() << " us\n";
  EXPECT_LE(answer.size(), api::REQUEST_ANSWER_BYTES + 100 * 200) << "bytes of the batch's answer";
  EXPECT_NE(answer.find(R"("id":0,"jsonrpc":"2.0","result":{)"), std::string::npos);
  EXPECT_NE(answer.find(R"({"error":{"code":-32005,"message":"request answer budget spent)"),
            std::string::npos);
  EXPECT_LT(slowest, std::chrono::milliseconds(500))
      << "the slowest small read took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
}

// With a descriptor limit of 600 the node takes 525 connections at once; one address opens
// more than that, each asking for the executable and reading nothing, and a client of another
// address still gets its transfer answered.
TEST(HostileAddress, OneAddressHoldingMostConnectionsLocksOutNoOther) {
  node_process::Node node{binary(), {.descriptor_limit = 600}};
  ASSERT_TRUE(node.ready());
  std::vector<Socket> held;
  for (int i = 0; i < 560; ++i) {
    held.emplace_back(connect_loopback(node.rpc(), 4096));
    ASSERT_GE(held.back().fd, 0);
    send_all(held.back().fd, "GET " + std::string(kDownload) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Wait until the node has seen them all: the last one's answer has begun or it was closed.
  EXPECT_TRUE(eventually([&] {
    char b;
    const ssize_t n = ::recv(held.back().fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }));
  for (int attempt = 0; attempt < 3; ++attempt) {
    Socket other(node_process::connect_loopback_from("127.0.0.2", node.rpc()));
    ASSERT_GE(other.fd, 0);
    ASSERT_TRUE(
        send_all(other.fd, post_request(R"({"from":"a","to":"b","amount":1})", "/transfer")));
    EXPECT_NE(read_answer(other.fd).find("\"success\":true"), std::string::npos) << attempt;
  }
}

// Four hundred connections of one address each loop one endless call of 30M gas after
// another; an ordinary call from another address waits for a place that frees, not for the
// calls queued behind: while it waits, the looping address gets few answers.
TEST_F(HostileClients, LoopingCallsOfOneAddressDelayAnotherByAboutOneCall) {
  const std::string loop = post_request(
      R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"data":"0x5b600056"}]})");
  std::atomic<bool> stop = false;
  std::atomic<size_t> answers = 0;
  std::thread looping([&] {
    std::vector<Socket> conns;
    std::vector<std::string> in(400);
    std::vector<pollfd> polls;
    for (int i = 0; i < 400; ++i) {
      conns.emplace_back(connect_loopback(node_.rpc()));
      send_all(conns.back().fd, loop);
      polls.push_back({conns.back().fd, POLLIN, 0});
    }
    char buf[4096];
    while (!stop) {
      if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (size_t i = 0; i < polls.size(); ++i) {
        if ((polls[i].revents & POLLIN) == 0) continue;
        const ssize_t n = ::recv(polls[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) continue;
        in[i].append(buf, static_cast<size_t>(n));
        const size_t head = in[i].find("\r\n\r\n");
        if (head == std::string::npos) continue;
        const size_t length = std::stoul(in[i].substr(in[i].find("Content-Length: ") + 16));
        if (in[i].size() < head + 4 + length) continue;
        in[i].clear();
        ++answers;
        send_all(polls[i].fd, loop);
      }
    }
  });
  // The pool is full and the line long once every connection has had an answer or two.
  ASSERT_TRUE(eventually([&] { return answers >= 200; }));
  Socket other(node_process::connect_loopback_from("127.0.0.2", node_.rpc()));
  const size_t at_start = answers;
  ASSERT_TRUE(send_all(
      other.fd,
      post_request(R"({"jsonrpc":"2.0","id":7,"method":"eth_call","params":[{"data":"0x"}]})")));
  const std::string reply = read_answer(other.fd);
  const size_t meanwhile = answers - at_start;
  std::cout << "the looping address got " << meanwhile << " answers meanwhile\n";
  stop = true;
  looping.join();
  EXPECT_EQ(reply, R"({"id":7,"jsonrpc":"2.0","result":"0x"})");
  // The calls running when it came, on each of the pool's threads, and little more.
  const size_t threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  EXPECT_LE(meanwhile, 2 * threads + 2) << "answers the looping address got meanwhile";
}

}  // namespace
