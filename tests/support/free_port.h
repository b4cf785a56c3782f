// A port for a node a test starts. The kernel hands out the ports of its local range to
// outgoing connections too, so a port read back free there can be taken by another test's
// client before the node binds it; the ports just below that range are handed out to no one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>

namespace test_support {

// Whether a listener could bind `port` on every address right now (0: any port; the one bound
// is written back).
inline bool bindable(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  socklen_t len = sizeof a;
  if (ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  ::close(fd);
  return ok;
}

// A port nobody listens on right now, below the kernel's local range where it leaves room.
inline uint16_t free_port() {
  static std::mutex mutex;
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::lock_guard lock(mutex);
  unsigned low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low >= 2048) {
    std::uniform_int_distribution<unsigned> pick(low >= 13024 ? low - 12000 : 1024, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      uint16_t port = static_cast<uint16_t>(pick(random));
      if (bindable(port)) return port;
    }
  }
  uint16_t any = 0;
  return bindable(any) ? any : 0;
}

}  // namespace test_support
