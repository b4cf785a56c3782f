// The node killed at random moments while clients submit: whatever it answered with success is
// in its chain after every restart.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::free_port;

// One request on a connection of its own; the whole answer, or none when the node is not there.
std::optional<std::string> http(uint16_t port, const std::string& method, const std::string& path,
                                const std::string& body = "") {
  // 10 s send and receive timeouts keep a hung node from blocking a client thread indefinitely.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection means no node is listening.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return std::nullopt;
  }
  // With Connection: close, the node closes the connection after its reply, so reading until
  // end-of-file gets the whole answer.
  const std::string request = method + " " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // MSG_NOSIGNAL keeps a node killed mid-request from raising SIGPIPE in the test process; the
  // short send then counts as no answer.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string answer;
  char buf[65536];
  // Reads until the node closes the connection, an error, or the receive timeout.
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // An answer cut off before the end of its headers, as when the node is killed mid-reply, counts
  // as no answer.
  if (answer.find("\r\n\r\n") == std::string::npos) return std::nullopt;
  return answer;
}

// A node process on ports of its own; pid is -1 once it has been reaped.
struct Node {
  pid_t pid = -1;
  uint16_t rpc = 0;

  // The p2p port is only passed to the node; the test talks to the RPC port alone.
  Node(const fs::path& dir, const fs::path& log) {
    rpc = free_port();
    const std::string p2p = std::to_string(free_port());
    const std::string rpc_text = std::to_string(rpc);
    pid = fork();
    if (pid == 0) {
      // Every round appends to the same log, so its last line belongs to the latest start.
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(out, 2);
      ::unsetenv("VEXO_TREASURY_PRIVATE_KEY");
      execl(MV_NODE_BINARY, MV_NODE_BINARY, "--data-dir", dir.c_str(), "--rpc-port",
            rpc_text.c_str(), "--p2p-port", p2p.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Node() { kill_now(); }

  enum class Start { serving, exited, timed_out };
  // Polls every 20 ms for up to 60 s. Any complete HTTP answer to /peers counts as serving. An
  // exit is reaped here and pid set to -1, so kill_now then does nothing.
  Start wait_until_serving() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (http(rpc, "GET", "/peers")) return Start::serving;
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return Start::exited;
      }
      std::this_thread::sleep_for(20ms);
    }
    return Start::timed_out;
  }
  // Kills and reaps the node; calling it again, or after an exit, does nothing.
  void kill_now() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// The log's last line that is not empty.
std::string last_line_of(const fs::path& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

// The value of "key":"..." in a reply body.
std::string text_field(const std::string& body, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const size_t at = body.find(open);
  if (at == std::string::npos) return "";
  const size_t from = at + open.size();
  return body.substr(from, body.find('"', from) - from);
}

// Each round restarts the node on the same data dir, checks that every acknowledged id is in its
// chain, then lets clients submit until a kill at a random moment.
TEST(Crash, EveryAcknowledgedActionSurvivesKillsAtRandomMoments) {
  const fs::path dir = test_support::scratch_dir("crash_rounds");
  fs::create_directories(dir);
  // The log sits beside the data dir, not inside it.
  const fs::path log = dir.string() + ".log";
  fs::remove(log);
  std::mt19937 random(std::random_device{}());
  std::vector<std::string> acknowledged;
  std::mutex mutex;
  constexpr int kRounds = 24;
  constexpr int kClients = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::optional<Node> started;
    // Up to five starts, each on newly chosen ports.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
      started.emplace(dir, log);
      const Node::Start start = started->wait_until_serving();
      ASSERT_NE(start, Node::Start::timed_out) << "round " << round;
      // A port read back free can be taken by another process's connection before the node
      // binds it; the node then says so and exits, and it is started again on other ports.
      if (start == Node::Start::exited) {
        // The only accepted early exit is a failure to bind a port.
        ASSERT_TRUE(last_line_of(log).starts_with("failed to bind"))
            << "round " << round << ": " << last_line_of(log);
        started.reset();
      }
    }
    ASSERT_TRUE(started) << "round " << round;
    Node& node = *started;

    // Everything acknowledged so far is in the restarted node's chain.
    const std::optional<std::string> chain = http(node.rpc, "GET", "/chain");
    ASSERT_TRUE(chain) << "round " << round;
    {
      std::lock_guard lock(mutex);
      for (const std::string& id : acknowledged)
        ASSERT_NE(chain->find(id), std::string::npos)
            << "round " << round << ": acknowledged action " << id << " is gone";
    }
    // The last round only checks and submits nothing.
    if (round == kRounds - 1) break;

    std::atomic<bool> stop = false;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      // Each client sends transfers with increasing amounts, and stops at the first request that
      // gets no answer.
      clients.emplace_back([&, c] {
        for (uint64_t n = 1; !stop; ++n) {
          const std::string body = "{\"from\":\"c" + std::to_string(c) + "\",\"to\":\"r" +
                                   std::to_string(round) + "\",\"amount\":" + std::to_string(n) +
                                   "}";
          const auto reply = http(node.rpc, "POST", "/transfer", body);
          if (!reply) return;  // the node is gone
          // Only replies reporting success are recorded; the rest are retried with the next
          // amount.
          if (reply->find("\"success\":true") == std::string::npos) continue;
          std::lock_guard lock(mutex);
          acknowledged.push_back(text_field(*reply, "action_id"));
        }
      });
    }
    // The node is killed between 30 and 400 ms into the round, while requests are in flight.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 400)(random)));
    node.kill_now();
    // Clients whose requests fail after the kill return on their own; stop ends the rest.
    stop = true;
    for (std::thread& t : clients) t.join();
  }
  // More acknowledgements than rounds shows the clients actually got transfers through.
  EXPECT_GT(acknowledged.size(), static_cast<size_t>(kRounds)) << "the clients hardly got through";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove(log, ec);
}

}  // namespace
