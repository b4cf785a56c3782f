// The node executable run as a process of its own on loopback ports, with its printed lines
// collected, a plain HTTP client for its RPC port, and raw peer sockets. Shared by the
// multi-process tests and the node benchmark.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "action/action.h"
#include "block/block.h"
#include "support/free_port.h"

namespace node_process {

using Clock = std::chrono::steady_clock;

// How long a test waits for what it expects; a loaded machine gets all of it.
inline constexpr auto kPatience = std::chrono::seconds(60);

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds patience = kPatience) {
  const auto deadline = Clock::now() + patience;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

using test_support::free_port;

// Reads `fd` to its end, adding each complete line (without its line feed) to `lines` under
// `mutex`, so that another thread can look at them while they come.
inline void collect_lines(int fd, std::mutex& mutex, std::vector<std::string>& lines) {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      std::lock_guard lock(mutex);
      lines.push_back(pending.substr(start, lf - start));
    }
    pending.erase(0, start);
  }
}

// A connection to the loopback port, from another loopback address such as 127.0.0.2 when
// `source` names one (a client the node tells apart from those of 127.0.0.1). -1 when it cannot
// be made.
inline int connect_loopback_from(const char* source, uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (source != nullptr) {
    ::inet_pton(AF_INET, source, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
  }
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int connect_loopback(uint16_t port, int receive_buffer = 0) {
  return connect_loopback_from(nullptr, port, receive_buffer);
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct HttpReply {
  int status = 0;
  std::string body;
};

// One request on a connection of its own; status 0 when the node could not be reached.
inline HttpReply http(uint16_t port, std::string_view method, std::string_view path,
                      std::string_view body = {}) {
  HttpReply r;
  const int fd = connect_loopback(port);
  if (fd < 0) return r;
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty() || method == "POST")
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  std::string answer;
  if (send_all(fd, request)) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t split = answer.find("\r\n\r\n");
  if (answer.size() < 12 || split == std::string::npos) return r;
  r.status = std::stoi(answer.substr(9, 3));
  r.body = answer.substr(split + 4);
  return r;
}

// A number after `"key":` in a compact JSON reply, or nothing.
inline std::optional<std::string> json_field(const std::string& body, const std::string& key) {
  const std::string tag = "\"" + key + "\":";
  const size_t at = body.find(tag);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + tag.size();
  if (body[start] == '"') {
    const size_t end = body.find('"', start + 1);
    return body.substr(start + 1, end - start - 1);
  }
  size_t end = start;
  while (end < body.size() && body[end] != ',' && body[end] != '}') ++end;
  return body.substr(start, end - start);
}

// A Transfer submitted to a node: the action id when the node answered success.
inline std::optional<std::string> submit_transfer(uint16_t rpc, const std::string& from,
                                                  const std::string& to, uint64_t amount) {
  const HttpReply r = http(rpc, "POST", "/transfer",
                           "{\"from\":\"" + from + "\",\"to\":\"" + to +
                               "\",\"amount\":" + std::to_string(amount) + "}");
  if (r.status != 200 || r.body.find("\"success\":true") == std::string::npos) return std::nullopt;
  return json_field(r.body, "action_id");
}

// The genesis block and `count` blocks of `per_block` transfers each, in the chain file's form.
inline std::string chain_file_text(size_t count, size_t per_block) {
  std::vector<block::Block> blocks{block::Block::genesis()};
  blocks.reserve(count + 1);
  for (size_t i = 0; i < count; ++i) {
    block::Block b;
    b.index = blocks.back().index + 1;
    b.timestamp = 1'700'000'000 + i;
    b.prev_hash = blocks.back().hash;
    for (size_t k = 0; k < per_block; ++k)
      b.actions.push_back(action::ActionEnvelope::make_at(
          action::Transfer{"payer-" + std::to_string(k), "payee-" + std::to_string(i), 1},
          static_cast<uint32_t>(i * per_block + k)));
    b.hash = block::Block::compute_hash(b);
    blocks.push_back(std::move(b));
  }
  std::string text;
  block::write_compact_list(text, blocks);
  return text;
}

// A block that links where it is told, carrying one transfer from an account with a name of
// `bytes` bytes.
inline block::Block heavy_block(uint64_t index, const std::string& prev_hash, size_t bytes,
                                uint32_t n) {
  block::Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + n;
  b.prev_hash = prev_hash;
  b.actions.push_back(
      action::ActionEnvelope::make_at(action::Transfer{std::string(bytes, 'x'), "sink", 1}, n));
  b.hash = block::Block::compute_hash(b);
  return b;
}

inline std::string new_block_line(const block::Block& b) {
  std::string line = "{\"NewBlock\":";
  block::write_compact(line, b);
  return line + "}\n";
}

// True once the other end has closed `fd`, whatever it sent before; false at the deadline.
inline bool closed_by_peer(int fd, Clock::time_point deadline) {
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

inline void write_chain_file(const std::filesystem::path& dir, const std::string& text) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "chain.json", std::ios::binary) << text;
}

// What a process's /proc status says, in kB; 0 when unreadable.
inline uint64_t proc_status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1));
  return 0;
}

// The block after `tip` that a generated chain line carries: one transfer whose id is
// `id_bytes` of filler, so that a chain of any text size costs little to replay.
inline block::Block filler_block_after(const block::Block& tip, size_t id_bytes) {
  block::Block b;
  b.index = tip.index + 1;
  b.timestamp = 1'700'000'000 + b.index;
  b.prev_hash = tip.hash;
  b.actions.push_back({std::string(id_bytes, 'x') + std::to_string(b.index),
                       action::Transfer{"payer", "payee", 1}});
  b.hash = block::Block::compute_hash(b);
  return b;
}

class Node {
 public:
  struct Options {
    std::vector<std::string> peers{};
    std::optional<std::filesystem::path> data_dir{};
    std::vector<std::string> extra{};  // further command-line arguments
    uint16_t p2p_port = 0;             // 0: a free one
    uint64_t descriptor_limit = 0;     // the process's limit on open descriptors; 0: inherited
  };

  Node(const std::string& binary, Options options) {
    p2p_ = options.p2p_port != 0 ? options.p2p_port : free_port();
    rpc_ = free_port();
    std::vector<std::string> args{binary, "--p2p-port", std::to_string(p2p_), "--rpc-port",
                                  std::to_string(rpc_)};
    if (!options.peers.empty()) {
      std::string list;
      for (const auto& p : options.peers) list += (list.empty() ? "" : ",") + p;
      args.insert(args.end(), {"--peers", list});
    }
    if (options.data_dir) args.insert(args.end(), {"--data-dir", options.data_dir->string()});
    args.insert(args.end(), options.extra.begin(), options.extra.end());
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      ::close(out[1]);
      ::unsetenv("VEXO_TREASURY_PRIVATE_KEY");
      if (options.descriptor_limit != 0) {
        const rlimit r{options.descriptor_limit, options.descriptor_limit};
        ::setrlimit(RLIMIT_NOFILE, &r);
      }
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] { collect(fd); });
  }
  Node(const Node&) = delete;
  ~Node() { stop(); }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  // Both listeners are up.
  bool ready() const {
    return wait_for("[api] RPC listening on 0.0.0.0:" + std::to_string(rpc_)) &&
           wait_for("[net] listening on 0.0.0.0:" + std::to_string(p2p_));
  }

  uint16_t p2p() const { return p2p_; }
  uint16_t rpc() const { return rpc_; }
  pid_t pid() const { return pid_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(p2p_); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t count(const std::function<bool(const std::string&)>& match) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const std::string& l : lines_) n += match(l) ? 1 : 0;
    return n;
  }
  size_t count_containing(const std::string& part) const {
    return count([&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  bool wait_for(const std::string& part, size_t times = 1) const {
    return eventually([&] { return count_containing(part) >= times; });
  }
  std::string peers() const { return http(rpc_, "GET", "/peers").body; }
  std::string chain() const { return http(rpc_, "GET", "/chain").body; }

 private:
  void collect(int fd) {
    collect_lines(fd, mutex_, lines_);
    ::close(fd);
  }

  uint16_t p2p_ = 0, rpc_ = 0;
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace node_process
