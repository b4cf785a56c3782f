#include "network/link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/connect.h"
#include "support/node_process.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using node_process::kPatience;

std::string wire(const network::Message& m) {
  std::string line = network::to_line(m);
  line.pop_back();
  return line;
}

const std::string kRequest = wire(network::RequestChain{});
const std::string kGenesis = wire(network::NewBlock{block::Block::genesis()});

// What the link told its handler, one entry a call, in order.
class Recorder final : public network::PeerEvents {
 public:
  // Runs inside `connected`, on the connection's strand, before any line is read.
  std::function<void(network::PeerHandle&)> on_connected;

  asio::awaitable<void> connected(uint64_t id, std::shared_ptr<network::PeerHandle> p) override {
    add("connected " + std::to_string(id));
    if (on_connected) on_connected(*p);
    co_return;
  }
  asio::awaitable<void> message(uint64_t id, network::Message m) override {
    add("message " + std::to_string(id) + " " + wire(m));
    co_return;
  }
  asio::awaitable<void> disconnected(uint64_t id) override {
    std::lock_guard lock(mutex_);
    gone_.push_back(id);
    co_return;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The ids `disconnected` was called with, in order.
  std::vector<uint64_t> gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<uint64_t> gone_;
};

struct Received {
  std::string bytes;
  bool ended = false;  // the other side closed the stream
};

// Reads until `at_least` bytes came or the stream ended; patience aside, nothing else stops it.
Received receive(int fd, size_t at_least = SIZE_MAX) {
  Received got;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count();
  char buf[65536];
  while (got.bytes.size() < at_least) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(ms)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      got.ended = n == 0;
      break;
    }
    got.bytes.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A link under test: its runtime on one thread, and the peer map it registers in.
class LinkTest : public testing::Test {
 protected:
  LinkTest() : peers(std::make_shared<network::Peers>(io.get_executor())) {
    thread = std::thread([this] { io.run(); });
  }
  ~LinkTest() override {
    work.reset();
    io.stop();
    thread.join();
    for (int fd : fds) ::close(fd);
  }

  // A loopback connection: the test's end as a descriptor, and the other end as the link's.
  std::pair<int, tcp::socket> connection(int receive_buffer = 0) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const int fd = node_process::connect_loopback(acceptor.local_endpoint().port(), receive_buffer);
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return {fd, acceptor.accept()};
  }
  std::future<bool> run_link(tcp::socket socket, std::shared_ptr<Recorder> events) {
    return asio::co_spawn(io, network::handle_connection(std::move(socket), {peers, events}),
                          asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
  size_t registered() {
    return run([](std::shared_ptr<network::Peers> p) -> asio::awaitable<size_t> {
      co_return (co_await p->map.lock())->size();
    }(peers));
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::shared_ptr<network::Peers> peers;
  std::thread thread;
  std::vector<int> fds;
};

// Framing is the link's: the handler gets whole messages, in order, and nothing of blank or
// malformed lines; a line that is not UTF-8 ends the connection before any later line.
TEST_F(LinkTest, TheHandlerGetsEachMessageInOrderUntilTheReadSideEnds) {
  struct Case {
    const char* name;
    std::string sent;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"the last line needs no line feed", kRequest + "\n" + kGenesis, {kRequest, kGenesis}},
      {"blank and malformed lines are no messages",
       "\n \r\n\xc2\xa0\ngarbage\n{\"Bogus\":1}\n" + kGenesis + "\r\n" + kRequest + "\n",
       {kGenesis, kRequest}},
      {"a line that is not UTF-8 ends the stream",
       kRequest + "\n{\"NewBlock\":\"\xff\"}\n" + kGenesis + "\n",
       {kRequest}},
  };
  uint64_t id = 40;
  for (const Case& c : cases) {
    peers->next_id = id;
    auto events = std::make_shared<Recorder>();
    auto [fd, socket] = connection();
    std::future<bool> done = run_link(std::move(socket), events);
    node_process::send_all(fd, c.sent);
    ::shutdown(fd, SHUT_WR);
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready) << c.name;
    EXPECT_TRUE(done.get()) << c.name;
    std::vector<std::string> expected{"connected " + std::to_string(id)};
    for (const std::string& m : c.messages)
      expected.push_back("message " + std::to_string(id) + " " + m);
    EXPECT_EQ(events->calls(), expected) << c.name;
    EXPECT_TRUE(receive(fd).ended) << c.name;
    EXPECT_EQ(registered(), 0u) << c.name;
    EXPECT_EQ(peers->lines.used(), 0u) << c.name;
    ++id;
  }
}

// Each direction has slots of its own; a freed slot takes the next connection, under a new id.
TEST_F(LinkTest, PeersAdmitUpToTheSlotsOfEachDirection) {
  using network::Direction;
  for (const Direction full : {Direction::inbound, Direction::outbound}) {
    network::Peers map(io.get_executor());
    map.next_id = 7;
    auto handle = [&](Direction d) {
      return std::make_shared<network::PeerHandle>(std::make_shared<tcp::socket>(io), d);
    };
    auto admit = [&](Direction d) { return run(map.admit(handle(d))); };
    const size_t slots = network::slots_of(full);
    for (size_t i = 0; i < slots; ++i) ASSERT_EQ(admit(full), 7 + i);
    EXPECT_EQ(admit(full), std::nullopt) << "the slots are all taken";
    const Direction other = full == Direction::inbound ? Direction::outbound : Direction::inbound;
    EXPECT_EQ(admit(other), 7 + slots) << "the other direction keeps its own";
    run(map.remove(8));
    EXPECT_EQ(run(map.find(8)), nullptr);
    EXPECT_EQ(admit(full), 8 + slots) << "a freed slot is taken under the next id";
    EXPECT_EQ(admit(full), std::nullopt);
  }
}

// A written line's end is told to whoever queued it before the writer takes the next line, so
// that what it queues then goes out after the lines queued before.
TEST_F(LinkTest, AWrittenLineIsToldItsEndBeforeTheNextLineGoesOut) {
  for (const bool again : {true, false}) {
    auto events = std::make_shared<Recorder>();
    auto line = [](const char* text) { return std::make_shared<const std::string>(text); };
    std::mutex mutex;
    std::vector<bool> ends;  // what the first line's callback was told, one entry a call
    events->on_connected = [&](network::PeerHandle& peer) {
      peer.push({line("answer\n"), network::LineKind::direct, {}, [&, p = &peer](bool whole) {
                   {
                     std::lock_guard lock(mutex);
                     ends.push_back(whole);
                   }
                   if (again) p->push({line("again\n"), network::LineKind::direct, {}, {}});
                 }});
      peer.push({line("after\n"), network::LineKind::direct, {}, {}});
    };
    auto [fd, socket] = connection();
    std::future<bool> done = run_link(std::move(socket), events);
    // Once "after" is here, the callback has run: it comes before the next line.
    Received got = receive(fd, std::string("answer\nafter\n").size());
    ::shutdown(fd, SHUT_WR);
    const Received rest = receive(fd);
    EXPECT_TRUE(rest.ended);
    got.bytes += rest.bytes;
    EXPECT_EQ(got.bytes, again ? "answer\nafter\nagain\n" : "answer\nafter\n") << again;
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(ends, std::vector<bool>{true}) << again;
    }
    const uint64_t id = again ? 1 : 2;
    EXPECT_EQ(events->calls(), std::vector<std::string>{"connected " + std::to_string(id)});
    EXPECT_EQ(events->gone(), std::vector<uint64_t>{id}) << "told once the peer is unregistered";
  }
}

// A line far larger than both socket buffers: it is written whole to a peer that reads, times
// out at a peer that never reads, and fails at a peer that is gone.
TEST_F(LinkTest, AWriteEndsDoneTimedOutOrFailedByWhatThePeerDoes) {
  enum class Peer { reads, stalls, closed };
  struct Case {
    Peer peer;
    network::WriteEnd end;
  };
  const std::vector<Case> cases = {
      {Peer::reads, network::WriteEnd::done},
      {Peer::stalls, network::WriteEnd::timed_out},
      {Peer::closed, network::WriteEnd::failed},
  };
  const std::string text(size_t{32} << 20, 'w');
  for (const Case& c : cases) {
    auto [fd, socket] = connection(c.peer == Peer::stalls ? 4096 : 0);
    if (c.peer == Peer::closed) {
      ::close(fd);
      fds.pop_back();
    }
    std::future<Received> read;
    if (c.peer == Peer::reads) read = std::async(std::launch::async, [fd] { return receive(fd); });
    const network::WriteEnd end = run(network::write_with_progress(socket, text));
    EXPECT_EQ(end, c.end) << static_cast<int>(c.peer);
    socket.close();
    if (c.peer == Peer::reads) {
      EXPECT_EQ(read.get().bytes.size(), text.size());
    }
  }
}

// What the link told a chain line: "block N" for each block, then "end" and how it ended.
class ChainLineRecorder final : public network::PeerEvents {
 public:
  asio::awaitable<void> connected(uint64_t, std::shared_ptr<network::PeerHandle>) override {
    co_return;
  }
  asio::awaitable<void> message(uint64_t, network::Message) override { co_return; }
  std::unique_ptr<network::ChainLine> chain_line(uint64_t) override {
    return std::make_unique<Line>(*this);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  class Line final : public network::ChainLine {
   public:
    explicit Line(ChainLineRecorder& to) : to_(to) {}
    asio::awaitable<bool> block(block::Block b, size_t) override {
      to_.add("block " + std::to_string(b.index));
      co_return true;
    }
    asio::awaitable<void> end(network::LineEnd how) override {
      to_.add(how == network::LineEnd::whole       ? "end whole"
              : how == network::LineEnd::cut_short ? "end cut short"
                                                   : "end malformed");
      co_return;
    }

   private:
    ChainLineRecorder& to_;
  };
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A whole chain's line is bounded in time, not by its progress: one that goes on arriving, a
// byte now and then, is cut short once its time is up, and the blocks it carried stand.
TEST_F(LinkTest, AChainLineStillArrivingWhenItsTimeIsUpIsCutShort) {
  auto [fd, socket] = connection();
  auto events = std::make_shared<ChainLineRecorder>();
  network::Links links{peers, events};
  links.chain_line_time = std::chrono::seconds(1);
  std::future<bool> linked =
      asio::co_spawn(io, network::handle_connection(std::move(socket), links), asio::use_future);
  const std::string whole = wire(network::ChainResponse{{block::Block::genesis()}});
  const std::string head = whole.substr(0, whole.size() - 2) + ",";  // before "]}"
  ASSERT_TRUE(node_process::send_all(fd, head));
  // White space between blocks, well inside every other bound, until the link lets go.
  bool closed = false;
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       !closed && std::chrono::steady_clock::now() < until;) {
    closed = !node_process::send_all(fd, " ");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) closed = receive(fd).ended || closed;
  }
  EXPECT_TRUE(closed) << "the link still reads the line";
  ASSERT_EQ(linked.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(linked.get());
  EXPECT_EQ(events->calls(), (std::vector<std::string>{"block 0", "end cut short"}));
}

TEST(SplitAddress, TakesTheLastColonAndAPortOfAtMostFiveDigitsUpTo65535) {
  struct Case {
    std::string address;
    std::string host;  // empty with an error
    std::string port_or_error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:7000", "127.0.0.1", "7000"},
      {"[::1]:65535", "::1", "65535"},
      {"::1:80", "::1", "80"},
      {"localhost", "", "invalid socket address"},
      {"localhost:", "", "invalid port value"},
      {"localhost:65536", "", "invalid port value"},
      {"localhost:000080", "", "invalid port value"},
      {"localhost:+80", "", "invalid port value"},
  };
  for (const Case& c : cases) {
    const auto got = network::split_address(c.address);
    if (c.host.empty()) {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error(), c.port_or_error) << c.address;
    } else {
      ASSERT_TRUE(got) << c.address;
      EXPECT_EQ(got->host, c.host) << c.address;
      EXPECT_EQ(got->port, c.port_or_error) << c.address;
    }
  }
}

}  // namespace
