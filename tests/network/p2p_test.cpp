#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/node_context.h"
#include "network/connect.h"
#include "network/sync.h"
#include "platform/log/log.h"
#include "support/chain_fixture.h"
#include "support/node_process.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using block::Block;
using blockchain::BlockOutcome;
using Clock = std::chrono::steady_clock;

// How long a test waits for what it expects; a loaded machine gets all of it, a quick one
// none of it.
constexpr auto kPatience = std::chrono::seconds(20);

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + kPatience;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Every line the nodes of a test print, in order.
class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t count(const std::function<bool(const std::string&)>& match) const {
    size_t n = 0;
    for (const std::string& line : all()) n += match(line) ? 1 : 0;
    return n;
  }
  size_t count(const std::string& line) const {
    return count([&](const std::string& l) { return l == line; });
  }
  bool wait_for(const std::string& line, size_t times = 1) const {
    return eventually([&] { return count(line) >= times; });
  }
  bool wait_for_prefix(const std::string& prefix) const {
    return eventually(
        [&] { return count([&](const std::string& l) { return l.starts_with(prefix); }) > 0; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

Block next_block(const Block& tip, uint64_t timestamp) {
  Block b;
  b.index = tip.index + 1;
  b.timestamp = timestamp;
  b.prev_hash = tip.hash;
  b.hash = Block::compute_hash(b);
  return b;
}

// The genesis block and `more` empty blocks after it.
std::vector<Block> chain_of(size_t more, uint64_t timestamp = 1000) {
  std::vector<Block> blocks{Block::genesis()};
  for (size_t i = 0; i < more; ++i) blocks.push_back(next_block(blocks.back(), timestamp + i));
  return blocks;
}

std::string wire(const network::Message& m) {
  std::string line = network::to_line(m);
  line.pop_back();
  return line;
}

asio::awaitable<std::vector<Block>> copy_blocks(std::shared_ptr<startup::NodeContext> s) {
  auto chain = co_await s->chain.lock();
  co_return chain->blocks.to_vector();
}

asio::awaitable<std::vector<uint64_t>> peer_ids(std::shared_ptr<startup::NodeContext> s) {
  auto peers = co_await s->peers.map.lock();
  std::vector<uint64_t> ids;
  for (const auto& entry : *peers) ids.push_back(entry.first);
  co_return ids;
}

// Coroutines the tests run on a node; messages are named locals, never temporaries inside a
// co_await expression.
asio::awaitable<void> append_and_announce(std::shared_ptr<startup::NodeContext> s, Block b) {
  {
    auto chain = co_await s->chain.lock();
    EXPECT_TRUE(chain->try_append(b));
  }
  const network::Message announce = network::NewBlock{b};
  co_await network::broadcast(s->peers, announce, std::nullopt);
}

asio::awaitable<void> append_only(std::shared_ptr<startup::NodeContext> s, Block b) {
  auto chain = co_await s->chain.lock();
  EXPECT_TRUE(chain->try_append(b));
}

asio::awaitable<void> send_one(std::shared_ptr<startup::NodeContext> s, uint64_t id,
                               network::Message m) {
  co_await network::send_to(s->peers, id, m);
}

asio::awaitable<void> broadcast_all(std::shared_ptr<startup::NodeContext> s, network::Message m) {
  co_await network::broadcast(s->peers, m, std::nullopt);
}

// A node on a runtime of two threads, listening on a loopback port of its own. Its peer ids
// start at `first_peer_id`, so that lines of different nodes can be told apart.
struct Node {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::shared_ptr<startup::NodeContext> shared;
  uint16_t port = 0;
  std::vector<std::thread> threads;

  Node(uint64_t first_peer_id, std::vector<Block> blocks) {
    auto chain = blockchain::Blockchain::fresh();
    chain.blocks = std::move(blocks);  // empty blocks leave the default state as it is
    shared = std::make_shared<startup::NodeContext>(io.get_executor(), std::move(chain),
                                                    blockchain::Producer{}, std::nullopt);
    shared->peers.next_id = first_peer_id;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io,
                   network::start_listener(network::sync_links(startup::sync_parts(shared)),
                                           std::move(acceptor)),
                   asio::detached);
    work.emplace(io.get_executor());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Node() {
    io.stop();
    for (auto& t : threads) t.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  void dial(const std::string& address) {
    asio::co_spawn(io,
                   network::maintain_peer_connection(
                       network::sync_links(startup::sync_parts(shared)), address),
                   asio::detached);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
  std::vector<Block> blocks() { return run(copy_blocks(shared)); }
  std::vector<uint64_t> peers() { return run(peer_ids(shared)); }
  // What became of the peers' blocks and chains so far.
  uint64_t blocks_with(BlockOutcome o) const { return shared->sync.blocks_with(o); }
  uint64_t chains_with(BlockOutcome o) const { return shared->sync.chains_with(o); }
  const network::LinkCounts& links() const { return shared->peers.counts; }
  bool holds(uint64_t peer_id) {
    const std::vector<uint64_t> ids = peers();
    return std::find(ids.begin(), ids.end(), peer_id) != ids.end();
  }
  // Once the node has closed `peer_id`, its `closed`-th connection to end.
  bool lost(uint64_t peer_id, uint64_t closed) {
    return eventually([&] { return links().disconnected >= closed && !holds(peer_id); });
  }
};

// The test's own end of a connection, written and read byte for byte.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  RawPeer(const RawPeer&) = delete;
  ~RawPeer() { close(); }

  bool ok() const { return fd_ >= 0; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // The next line without its line feed; nothing once the stream ends or patience runs out.
  std::optional<std::string> read_line() {
    for (;;) {
      if (const size_t lf = pending_.find('\n'); lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // True when the other side ends the stream and nothing but complete lines came before.
  bool reaches_end() {
    while (fill()) {
    }
    return eof_ && pending_.find('\n') == std::string::npos && pending_.empty();
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count();
    if (::poll(&p, 1, static_cast<int>(ms)) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = n == 0;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
  bool eof_ = false;
};

class P2p : public testing::Test {
 protected:
  void SetUp() override {
    logging::set_sink([this](logging::Stream stream, std::string_view line) {
      (stream == logging::Stream::err ? errors : lines).add(line);
    });
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : lines.all()) std::cerr << "  printed: " << line << '\n';
    raw.clear();
    nodes.clear();
    logging::set_sink({});
  }

  // Stops the nodes and raw peers of an earlier case, then forgets what was printed.
  void start_over() {
    raw.clear();
    nodes.clear();
    lines.clear();
  }
  Node& add_node(uint64_t first_peer_id, std::vector<Block> blocks = chain_of(0)) {
    nodes.push_back(std::make_unique<Node>(first_peer_id, std::move(blocks)));
    return *nodes.back();
  }
  // A node whose chain's text is far larger than the socket buffers (a 32 MiB block on
  // genesis), so that an answer of its chain stays on its way.
  Node& add_node_with_a_huge_tip(uint64_t first_peer_id) {
    Node& node = add_node(first_peer_id, chain_of(0));
    Block huge = next_block(Block::genesis(), 5);
    huge.actions.push_back(action::ActionEnvelope::make_at(
        action::Transfer{std::string(size_t{32} << 20, 'f'), "to", 1}, 1));
    huge.hash = Block::compute_hash(huge);
    node.run(append_only(node.shared, huge));
    return node;
  }
  // A raw peer connected to `node`, once the node has registered it under `expected_id`.
  RawPeer& connect_raw(Node& node, uint64_t expected_id, int receive_buffer = 0) {
    raw.push_back(
        std::make_unique<RawPeer>(node_process::connect_loopback(node.port, receive_buffer)));
    EXPECT_TRUE(raw.back()->ok());
    EXPECT_TRUE(eventually([&] { return node.holds(expected_id); })) << expected_id;
    return *raw.back();
  }

  Lines lines;
  Lines errors;  // what went to standard error
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::unique_ptr<RawPeer>> raw;
};

const std::string kRequest = "\"RequestChain\"";
// A message the node takes without a word: a block it holds. A raw peer that sends it has
// spoken, so the node keeps it past the first-message limit.
const std::string kQuiet = wire(network::NewBlock{Block::genesis()});

std::string requested(uint64_t peer, size_t blocks) {
  return "[chain] peer " + std::to_string(peer) + " requested our chain (height " +
         std::to_string(blocks - 1) + "), sending " + std::to_string(blocks) + " block(s)";
}

TEST_F(P2p, TwoNodesWithTheSameChainAskEachOtherAndNeitherAdopts) {
  Node& a = add_node(100);
  Node& b = add_node(200);
  ASSERT_TRUE(lines.wait_for("[net] listening on " + a.address()));
  b.dial(a.address());
  // a knows b as peer 100, b knows a as peer 200.
  for (const std::string& line : {
           "[net] connected out to " + a.address(),
           std::string("[net] sending initial RequestChain to new peer 100"),
           std::string("[net] sending initial RequestChain to new peer 200"),
           requested(100, 1),
           requested(200, 1),
       })
    EXPECT_TRUE(lines.wait_for(line)) << line;
  for (Node* n : {&a, &b})
    EXPECT_TRUE(eventually([&] { return n->chains_with(BlockOutcome::refused) == 1; }));
  EXPECT_TRUE(lines.wait_for_prefix("[net] inbound connection from 127.0.0.1:"));
  EXPECT_EQ(a.peers(), std::vector<uint64_t>{100});
  EXPECT_EQ(b.peers(), std::vector<uint64_t>{200});
}

TEST_F(P2p, TheShorterSideAdoptsTheLongerChain) {
  Node& a = add_node(100, chain_of(2));
  Node& b = add_node(200);
  b.dial(a.address());
  EXPECT_TRUE(eventually([&] { return b.chains_with(BlockOutcome::adopted) == 1; }));
  EXPECT_TRUE(eventually([&] { return a.chains_with(BlockOutcome::refused) == 1; }));
  EXPECT_EQ(b.blocks(), chain_of(2));
  EXPECT_EQ(a.blocks(), chain_of(2));
}

// a, b and c in a ring: a's block reaches each other node twice, once directly and once
// relayed; the second copy is one the node already holds, so it is dropped without a word and
// no chain changes hands.
TEST_F(P2p, ABlockGoingRoundARingIsTakenOnceByEachNodeAndItsEchoesAreIgnored) {
  Node& a = add_node(100);
  Node& b = add_node(200);
  Node& c = add_node(300);
  a.dial(b.address());
  b.dial(c.address());
  c.dial(a.address());
  auto total = [&](BlockOutcome o, bool of_chains) {
    uint64_t n = 0;
    for (Node* node : {&a, &b, &c}) n += of_chains ? node->chains_with(o) : node->blocks_with(o);
    return n;
  };
  ASSERT_TRUE(eventually([&] { return total(BlockOutcome::refused, true) == 6; }));
  auto count_with = [&](const std::string& part) {
    return lines.count([&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  const size_t asked_at_connect = count_with(" requested our chain ");

  const Block one = next_block(Block::genesis(), 5);
  a.run(append_and_announce(a.shared, one));
  EXPECT_TRUE(eventually([&] { return total(BlockOutcome::appended, false) == 2; }));
  for (Node* n : {&a, &b, &c}) EXPECT_TRUE(eventually([&] { return n->blocks().size() == 2; }));
  // The echoes arrive after the relays that carry them; one more block flushes them through.
  const Block two = next_block(one, 6);
  a.run(append_and_announce(a.shared, two));
  EXPECT_TRUE(eventually([&] { return total(BlockOutcome::appended, false) == 4; }));
  for (Node* n : {&a, &b, &c})
    EXPECT_TRUE(eventually([&] {
      return n->blocks() == std::vector<Block>{Block::genesis(), one, two};
    }));
  EXPECT_EQ(total(BlockOutcome::ask_for_chain, false), 0u);
  EXPECT_EQ(total(BlockOutcome::adopted, false) + total(BlockOutcome::refused, false), 0u);
  EXPECT_EQ(count_with(" requested our chain "), asked_at_connect);
}

TEST_F(P2p, AnAcceptedBlockIsRelayedToOtherPeersButNotBackToItsSender) {
  Node& node = add_node(100);
  RawPeer& sender = connect_raw(node, 100);
  RawPeer& other = connect_raw(node, 101);
  EXPECT_EQ(sender.read_line(), kRequest);
  EXPECT_EQ(other.read_line(), kRequest);

  const Block one = next_block(Block::genesis(), 5);
  sender.send(wire(network::NewBlock{one}) + "\n");
  EXPECT_TRUE(eventually([&] { return node.blocks_with(BlockOutcome::appended) == 1; }));
  EXPECT_EQ(other.read_line(), wire(network::NewBlock{one}));
  // The node reports it as the report's wording says.
  EXPECT_EQ(lines.count("[chain] accepted block #1 from peer 100 (hash " + one.hash.substr(0, 12) +
                        "...)"),
            1u);
  // The connection handles its lines in order, so an echo of the block would come first.
  sender.send(kRequest + "\n");
  EXPECT_EQ(sender.read_line(), wire(network::ChainResponse{{Block::genesis(), one}}));
}

// Blocks that do not fit ask for the chain once; until the answer comes, more of them ask for
// nothing (the request at connection time counts too).
TEST_F(P2p, BlocksThatDoNotFitAskForTheChainOnceUntilItIsAnswered) {
  Node& node = add_node(100);
  RawPeer& peer = connect_raw(node, 100);
  EXPECT_EQ(peer.read_line(), kRequest);
  const std::vector<Block> longer = chain_of(6);
  const std::string didnt_extend = " from peer 100 didn't extend our tip, requesting full chain";
  peer.send(wire(network::NewBlock{longer[4]}) + "\n");  // the connection's request is open
  peer.send(wire(network::ChainResponse{chain_of(0)}) + "\n");
  ASSERT_TRUE(eventually([&] { return node.chains_with(BlockOutcome::refused) == 1; }));
  for (size_t i : {5, 3, 5}) peer.send(wire(network::NewBlock{longer[i]}) + "\n");
  EXPECT_EQ(peer.read_line(), kRequest);
  peer.send(wire(network::ChainResponse{std::vector<Block>(longer.begin(), longer.end() - 1)}) +
            "\n");
  EXPECT_TRUE(eventually([&] { return node.chains_with(BlockOutcome::adopted) == 1; }));
  EXPECT_EQ(node.blocks(), std::vector<Block>(longer.begin(), longer.end() - 1));
  EXPECT_EQ(node.blocks_with(BlockOutcome::ask_for_chain), 4u) << "each asks, one request goes";
  EXPECT_EQ(lines.count("[chain] block #5" + didnt_extend), 1u);
  EXPECT_EQ(lines.count("[chain] block #3" + didnt_extend), 0u);
  EXPECT_EQ(lines.count("[chain] block #4" + didnt_extend), 0u);
  // Answered: the next block that does not fit asks again.
  peer.send(wire(network::NewBlock{next_block(longer[6], 9)}) + "\n");
  EXPECT_EQ(peer.read_line(), kRequest);
  EXPECT_EQ(lines.count("[chain] block #7" + didnt_extend), 1u) << "printed before it is sent";
}

asio::awaitable<Block> finalize_one(std::shared_ptr<startup::NodeContext> s,
                                    action::ActionEnvelope e) {
  auto chain = co_await s->chain.lock();
  auto made = chain->finalize_batch({std::move(e)}, std::nullopt, 1000);
  EXPECT_TRUE(made && made->block);
  co_return made && made->block ? *made->block : Block{};
}

// The block a peer would make on `blocks` with one faucet claim.
Block made_on(const std::vector<Block>& blocks, uint32_t nanos) {
  auto chain = blockchain::Blockchain::fresh();
  for (size_t i = 1; i < blocks.size(); ++i) EXPECT_TRUE(chain.try_append(blocks[i]));
  return *chain.finalize_batch({fixture::faucet(nanos)}, std::nullopt, 1000)->block;
}

// A block at our tip's height that links to the block before our tip, or to a rival block we
// were sent before, ends a chain whose every block we hold: it is judged as that whole chain
// would be, without asking the peer for it.
TEST_F(P2p, ARivalOfOurTipIsJudgedWithoutAskingForTheChain) {
  struct Case {
    const char* name;
    bool smaller;      // the rival's hash sorts before our tip's
    bool built_on_it;  // then a block on the rival follows it
  };
  const std::vector<Case> cases = {
      {"a rival with a smaller hash is adopted", true, false},
      {"a rival with a larger hash is refused", false, false},
      {"a block on a refused rival is adopted", false, true},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    start_over();
    Node& node = add_node(id);
    RawPeer& peer = connect_raw(node, id);
    EXPECT_EQ(peer.read_line(), kRequest);
    peer.send(wire(network::ChainResponse{chain_of(0)}) + "\n");
    ASSERT_TRUE(eventually([&] { return node.chains_with(BlockOutcome::refused) == 1; }));
    const Block ours = node.run(finalize_one(node.shared, fixture::faucet(1)));
    std::optional<Block> rival;
    for (uint32_t n = 2; !rival; ++n) {
      Block b = made_on(chain_of(0), n);
      if ((b.hash < ours.hash) == c.smaller) rival = std::move(b);
    }
    std::vector<Block> theirs{Block::genesis(), *rival};
    peer.send(wire(network::NewBlock{*rival}) + "\n");
    if (!c.smaller) {
      EXPECT_TRUE(eventually([&] { return node.blocks_with(BlockOutcome::refused) == 1; }))
          << c.name;
    }
    if (c.built_on_it) {
      theirs.push_back(made_on(theirs, 0));
      peer.send(wire(network::NewBlock{theirs.back()}) + "\n");
    }
    // Lines are handled in order: what the blocks made the node send comes before the answer.
    peer.send(kRequest + "\n");
    const bool adopted = c.smaller || c.built_on_it;
    std::vector<Block> expected{Block::genesis(), ours};
    if (adopted) {
      EXPECT_TRUE(eventually([&] { return node.blocks_with(BlockOutcome::adopted) == 1; }))
          << c.name;
      EXPECT_EQ(node.shared->sync.requeued.load(), 1u) << c.name;
      // Our abandoned action, applied again on top of theirs, is announced.
      const auto line = peer.read_line();
      ASSERT_TRUE(line) << c.name;
      auto message = network::parse_message(*line);
      ASSERT_TRUE(message && std::holds_alternative<network::NewBlock>(*message)) << *line;
      const Block again = std::get<network::NewBlock>(*message).block;
      EXPECT_EQ(again.prev_hash, theirs.back().hash) << c.name;
      EXPECT_EQ(again.actions, ours.actions) << c.name;
      expected = theirs;
      expected.push_back(again);
    }
    EXPECT_EQ(peer.read_line(), wire(network::ChainResponse{expected})) << c.name;
    EXPECT_EQ(node.blocks(), expected) << c.name;
    EXPECT_EQ(node.blocks_with(BlockOutcome::ask_for_chain), 0u) << c.name;
    id += 100;
  }
}

TEST_F(P2p, EachLineIsJudgedAloneMalformedOnesReportedBlankOnesSilent) {
  Node& node = add_node(100);
  RawPeer& peer = connect_raw(node, 100);
  const std::string malformed = "[net] malformed message from peer 100: ";
  struct Case {
    std::string sent;
    std::optional<std::string> printed;
  };
  const std::vector<Case> cases = {
      {"garbage\n", malformed + "expected value at line 1 column 1"},
      {"RequestChain\n", malformed + "expected value at line 1 column 1"},
      {"\n", std::nullopt},
      {" \t \n", std::nullopt},
      {"\xc2\xa0\xe3\x80\x80\n", std::nullopt},  // no-break and ideographic spaces
      {"\r\n", std::nullopt},
      {kRequest + "\r\n", requested(100, 1)},
      {" {\"RequestChain\":null} \n", requested(100, 1)},
      {"{\"Bogus\":1}\n", malformed + "unknown variant `Bogus`, expected one of `NewBlock`, "
                                      "`RequestChain`, `ChainResponse` at line 1 column 8"},
      {"{\"NewBlock\":{}}\n", malformed + "missing field `index` at line 1 column 14"},
      {kRequest + "\n", requested(100, 1)},  // the last one: the others are done by then
  };
  // Each request's answer is read before the next line goes: a request that comes while an
  // answer is on its way is served by that answer.
  EXPECT_EQ(peer.read_line(), kRequest);
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    peer.send(c.sent);
    if (c.printed) expected.push_back(*c.printed);
    if (c.printed == requested(100, 1)) {
      EXPECT_EQ(peer.read_line(), wire(network::ChainResponse{chain_of(0)})) << c.sent;
    }
  }
  ASSERT_TRUE(lines.wait_for(requested(100, 1), 3));
  std::vector<std::string> printed;
  for (const std::string& line : lines.all())
    if (line.starts_with(malformed) || line == requested(100, 1)) printed.push_back(line);
  EXPECT_EQ(printed, expected);
  EXPECT_EQ(node.peers(), std::vector<uint64_t>{100}) << "malformed lines keep the connection";
}

TEST_F(P2p, ALastLineWithoutLineFeedIsHandledBeforeTheDisconnect) {
  Node& node = add_node(100);
  RawPeer& peer = connect_raw(node, 100);
  peer.send(kRequest);
  peer.shutdown_write();
  ASSERT_TRUE(node.lost(100, 1));
  ASSERT_EQ(lines.count("[net] peer 100 disconnected"), 1u);
  const auto all = lines.all();
  const auto asked = std::find(all.begin(), all.end(), requested(100, 1));
  EXPECT_LT(asked - all.begin(),
            std::find(all.begin(), all.end(), "[net] peer 100 disconnected") - all.begin());
  EXPECT_EQ(peer.read_line(), kRequest);
  EXPECT_EQ(peer.read_line(), wire(network::ChainResponse{chain_of(0)}));
  EXPECT_TRUE(peer.reaches_end());
  EXPECT_TRUE(node.peers().empty());
}

TEST_F(P2p, ALineThatIsNotUtf8EndsTheConnection) {
  Node& node = add_node(100);
  RawPeer& peer = connect_raw(node, 100);
  peer.send("{\"NewBlock\":\"\xff\"}\n" + kRequest + "\n");
  ASSERT_TRUE(node.lost(100, 1));
  EXPECT_EQ(peer.read_line(), kRequest);
  EXPECT_TRUE(peer.reaches_end()) << "the request after the bad line is never answered";
  EXPECT_EQ(
      lines.count([](const std::string& l) { return l.find("peer 100:") != std::string::npos; }),
      0u)
      << "no malformed-message line";
  EXPECT_EQ(lines.count(requested(100, 1)), 0u);
  EXPECT_TRUE(node.peers().empty());
}

TEST_F(P2p, SendingToAPeerThatIsGoneDoesNothing) {
  Node& node = add_node(100);
  RawPeer& peer = connect_raw(node, 100);
  peer.close();
  ASSERT_TRUE(node.lost(100, 1));
  const size_t before = lines.all().size();
  node.run(send_one(node.shared, 100, network::RequestChain{}));
  node.run(send_one(node.shared, 7777, network::RequestChain{}));
  node.run(broadcast_all(node.shared, network::RequestChain{}));
  EXPECT_EQ(lines.all().size(), before);
}

// The stalled peer shrinks its receive window and never reads: a line far larger than both
// socket buffers makes no progress, so the connection ends, while a peer that reads gets
// every line.
TEST_F(P2p, APeerThatStopsReadingIsDroppedAndTheOthersStillGetEveryLine) {
  struct Case {
    bool broadcast;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {false, "[net] write to peer 100 timed out after 3s -- treating as a dead connection"},
      {true, "[net] broadcast write to a peer timed out after 3s -- treating as a dead connection"},
  };
  uint64_t next_id = 100;
  for (const Case& c : cases) {
    start_over();
    Node& node = add_node(next_id);
    RawPeer& stalled = connect_raw(node, next_id, 4096);
    RawPeer& healthy = connect_raw(node, next_id + 1);
    for (RawPeer* p : {&stalled, &healthy}) p->send(kQuiet + "\n");
    EXPECT_EQ(healthy.read_line(), kRequest);
    Block huge = Block::genesis();
    huge.prev_hash.assign(size_t{32} << 20, 'a');
    const network::Message big = network::NewBlock{huge};
    if (c.broadcast) {
      node.run(broadcast_all(node.shared, big));
    } else {
      node.run(send_one(node.shared, next_id, big));
    }
    const std::vector<Block> small = chain_of(3);
    for (size_t i = 1; i < small.size(); ++i)
      node.run(broadcast_all(node.shared, network::NewBlock{small[i]}));
    if (c.broadcast) {
      EXPECT_EQ(healthy.read_line(), wire(big));
    }
    for (size_t i = 1; i < small.size(); ++i)
      EXPECT_EQ(healthy.read_line(), wire(network::NewBlock{small[i]})) << i;
    EXPECT_TRUE(lines.wait_for(c.printed)) << c.broadcast;
    EXPECT_TRUE(node.lost(next_id, 1));
    EXPECT_EQ(node.peers(), std::vector<uint64_t>{next_id + 1});
    stalled.close();
    next_id += 100;
  }
}

TEST_F(P2p, RepeatedChainRequestsWhileTheAnswerIsOnItsWayAreAnsweredOnce) {
  Node& node = add_node_with_a_huge_tip(100);
  RawPeer& peer = connect_raw(node, 100, 4096);
  std::string requests;
  for (int i = 0; i < 30; ++i) requests += kRequest + "\n";
  peer.send(requests);
  peer.send(kRequest + "\n");
  ASSERT_TRUE(lines.wait_for(requested(100, 2)));
  // The last request is handled once every earlier one is; the reader is never held up.
  EXPECT_TRUE(eventually([&] {
    return lines.count([](const std::string& l) { return l.starts_with("[net] write to peer"); }) ==
           1;
  }));
  EXPECT_EQ(lines.count(requested(100, 2)), 1u);
  EXPECT_TRUE(node.lost(100, 1));
}

// A whole chain that a peer dropped costs that address a wait before the next one: the wait
// doubles with each answer cut off in a row, up to its cap, and starts over once one goes out.
TEST(AnswerGate, AnAnswerCutOffHoldsItsAddressBackForAWaitThatDoubles) {
  using network::AnswerGate;
  using std::chrono::seconds;
  AnswerGate gate;
  AnswerGate::Clock::time_point now{};
  struct Step {
    const char* name;
    std::optional<bool> ended;  // an answer to "a" went out whole, or was cut off
    seconds later;              // then the time moves on by this much
    bool a_held, b_held;
  };
  const std::vector<Step> steps = {
      {"nothing sent yet", std::nullopt, seconds(0), false, false},
      {"cut off", false, seconds(0), true, false},
      {"the first wait, less a second", std::nullopt, seconds(4), true, false},
      {"the first wait over", std::nullopt, seconds(1), false, false},
      {"cut off again", false, seconds(9), true, false},
      {"the second wait over", std::nullopt, seconds(1), false, false},
      {"a third cut-off waits 20s", false, seconds(19), true, false},
      {"whole: the wait starts over", true, seconds(0), false, false},
      {"cut off after a whole one", false, seconds(4), true, false},
      {"and waits the first wait", std::nullopt, seconds(1), false, false},
  };
  for (const Step& s : steps) {
    if (s.ended) gate.ended("a", *s.ended, now);
    now += s.later;
    EXPECT_EQ(gate.held("a", now).has_value(), s.a_held) << s.name;
    EXPECT_EQ(gate.held("b", now).has_value(), s.b_held) << s.name;
  }
  for (int i = 0; i < 20; ++i) gate.ended("a", false, now);
  EXPECT_TRUE(gate.held("a", now + AnswerGate::kLongestWait - seconds(1)));
  EXPECT_FALSE(gate.held("a", now + AnswerGate::kLongestWait)) << "the wait has a cap";
}

// A joining peer that drops the long answer and dials again is not sent the whole chain again
// at once; the node says why in one line.
TEST_F(P2p, APeerThatDropsTheChainAndAsksAgainIsHeldBack) {
  Node& node = add_node_with_a_huge_tip(100);
  RawPeer& dropping = connect_raw(node, 100, 4096);
  dropping.send(kRequest + "\n");
  ASSERT_TRUE(lines.wait_for(requested(100, 2)));
  dropping.close();
  network::SyncPeers& peers = node.shared->sync_peers;
  ASSERT_TRUE(
      eventually([&] { return peers.answers.held("127.0.0.1", Clock::now()).has_value(); }));

  RawPeer& again = connect_raw(node, 101);
  EXPECT_EQ(again.read_line(), kRequest);
  again.send(kRequest + "\n");
  const std::string held =
      "[chain] peer 101 requested our chain (height 1), not sending it: the last one to "
      "127.0.0.1 did not go out whole; the next in ";
  EXPECT_TRUE(eventually(
      [&] { return lines.count([&](const std::string& l) { return l.starts_with(held); }) == 1; }));
  EXPECT_EQ(lines.count(requested(101, 2)), 0u) << "no whole chain went out";
}

TEST_F(P2p, InboundConnectionsBeyondTheirSlotsAreRefusedWhileDialsStillGetIn) {
  Node& node = add_node(1);
  for (size_t i = 1; i <= network::MAX_INBOUND_PEERS; ++i)
    connect_raw(node, i).send(kRequest + "\n");
  raw.push_back(std::make_unique<RawPeer>(node_process::connect_loopback(node.port, 0)));
  EXPECT_TRUE(eventually([&] { return node.links().refused_in == 1; }));
  EXPECT_EQ(lines.count([](const std::string& l) {
    return l.starts_with("[net] refusing peer connection 127.0.0.1:") &&
           l.ends_with(": already 48 inbound peer connections open");
  }),
            1u);
  EXPECT_TRUE(raw.back()->reaches_end()) << "the refused connection is closed, never asked";
  EXPECT_EQ(node.peers().size(), network::MAX_INBOUND_PEERS);
  // Our own dial has slots of its own.
  Node& other = add_node(1000);
  node.dial(other.address());
  EXPECT_TRUE(eventually([&] { return node.links().dialled == 1; }));
  EXPECT_TRUE(eventually([&] { return node.peers().size() == network::MAX_INBOUND_PEERS + 1; }));
  EXPECT_TRUE(eventually([&] { return other.peers().size() == 1; }));
  // A slot that frees up takes the next inbound connection.
  raw.front()->close();
  EXPECT_TRUE(node.lost(1, 1));
  connect_raw(node, network::MAX_INBOUND_PEERS + 2);
}

// Only a complete message counts: blank lines and a line that never ends keep no slot.
TEST_F(P2p, APeerThatSendsNoMessageInTimeIsClosed) {
  Node& node = add_node(100);
  struct Case {
    const char* name;
    std::string sent;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"silent", "", true},
      {"blank lines", "\n \r\n\n", true},
      {"a line that never ends", "{\"NewBlock\":{\"index\":", true},
      {"a malformed line", "garbage\n", true},
      {"a request", kRequest + "\n", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) connect_raw(node, 100 + i).send(cases[i].sent);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string closing = "[net] peer " + std::to_string(100 + i) +
                                " sent no message within 10s -- closing the connection";
    if (cases[i].closed) {
      EXPECT_TRUE(lines.wait_for(closing)) << cases[i].name;
      EXPECT_TRUE(node.lost(100 + i, i + 1)) << cases[i].name;
    } else {
      EXPECT_EQ(lines.count(closing), 0u) << cases[i].name;
    }
  }
  EXPECT_EQ(node.peers(), std::vector<uint64_t>{104});
  RawPeer& speaker = *raw.back();
  EXPECT_EQ(speaker.read_line(), kRequest);
  EXPECT_EQ(speaker.read_line(), wire(network::ChainResponse{chain_of(0)}));
  speaker.send(kRequest + "\n");
  EXPECT_EQ(speaker.read_line(), wire(network::ChainResponse{chain_of(0)})) << "still served";
}

using fixture::heavy_block;

asio::awaitable<std::vector<bool>> side_holds(std::shared_ptr<startup::NodeContext> s,
                                              std::vector<Block> blocks) {
  auto chain = co_await s->chain.lock();
  std::vector<bool> held;
  for (const Block& b : blocks) held.push_back(chain->side.find(b.hash, b.index) != nullptr);
  co_return held;
}

// A refused block is remembered only when it could still end a winning chain: its own hash
// holds and it is built on a block we hold.
TEST_F(P2p, OnlyRefusedBlocksThatPassTheStatelessChecksAreKept) {
  const std::vector<Block> ours = chain_of(3);
  Node& node = add_node(100, ours);
  RawPeer& peer = connect_raw(node, 100);
  EXPECT_EQ(peer.read_line(), kRequest);
  struct Case {
    const char* name;
    Block block;
    bool kept;
  };
  Block bad_hash = heavy_block(ours[0], 1000, 2);
  bad_hash.hash = std::string(64, 'f');
  Block unknown_parent = heavy_block(ours[0], 1000, 3);
  unknown_parent.index = 7;
  unknown_parent.prev_hash = std::string(64, 'a');
  unknown_parent.hash = Block::compute_hash(unknown_parent);
  Block bad_root = next_block(ours.back(), 9);
  bad_root.state_root = std::string(64, '0');
  bad_root.hash = Block::compute_hash(bad_root);
  const Block fork = heavy_block(ours[0], 1000, 1);
  const std::vector<Case> cases = {
      {"a fork on a block we hold, not longer", fork, true},
      {"on the fork we kept, still not longer", heavy_block(fork, 0, 5), true},
      {"a wrong own hash", bad_hash, false},
      {"a parent we do not hold", unknown_parent, false},
      {"on our tip, refused by its state root", bad_root, false},
  };
  std::vector<Block> blocks;
  for (const Case& c : cases) {
    peer.send(wire(network::NewBlock{c.block}) + "\n");
    blocks.push_back(c.block);
  }
  // Lines are handled in order: once this is answered, every block has been judged.
  peer.send(kRequest + "\n");
  std::optional<std::string> answer;
  do answer = peer.read_line();
  while (answer && !answer->starts_with("{\"ChainResponse\""));
  ASSERT_TRUE(answer);
  const std::vector<bool> held = node.run(side_holds(node.shared, blocks));
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(held[i], cases[i].kept) << cases[i].name;
  EXPECT_EQ(node.blocks(), ours);
}

// One peer's line near the line bound is read whole while nobody else holds the budget; a
// second peer that would pass the budget meanwhile is closed, and the first is not.
TEST_F(P2p, UnfinishedLinesOfAllPeersShareOneBudget) {
  Node& node = add_node(100);
  RawPeer& big = connect_raw(node, 100);
  RawPeer& second = connect_raw(node, 101);
  for (RawPeer* p : {&big, &second}) p->send(kRequest + "\n");  // both have spoken
  const std::string spaces(size_t{1} << 20, ' ');
  const size_t big_mib = 200;
  for (size_t i = 0; i < big_mib; ++i) big.send(spaces);
  EXPECT_TRUE(eventually([&] { return node.shared->peers.lines.used() >= big_mib << 20; }));
  EXPECT_LE(node.shared->peers.lines.used(), network::PEER_LINE_BUDGET);
  for (size_t i = 0; i < 100 && node.peers().size() == 2; ++i) second.send(spaces);
  EXPECT_TRUE(node.lost(101, 1));
  EXPECT_EQ(lines.count("[net] unfinished lines of all peers would pass 256 MiB -- closing "
                        "the connection to peer 101"),
            1u);
  EXPECT_LE(node.shared->peers.lines.used(), network::PEER_LINE_BUDGET);
  // The long line ends in a whole chain, which is adopted; the budget is free again.
  const std::vector<Block> longer = chain_of(3);
  big.send(wire(network::ChainResponse{longer}) + "\n");
  EXPECT_TRUE(eventually([&] { return node.chains_with(BlockOutcome::adopted) == 1; }));
  EXPECT_EQ(node.blocks(), longer);
  EXPECT_TRUE(eventually([&] { return node.shared->peers.lines.used() == 0; }));
  EXPECT_EQ(node.peers(), std::vector<uint64_t>{100});
}

TEST_F(P2p, APortThatCannotBeBoundEndsOnlyTheListener) {
  Node& node = add_node(100);
  ASSERT_TRUE(eventually([&] { return node.links().listening == 1; }));
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::any(), 0));
  node.run(network::start_listener(network::sync_links(startup::sync_parts(node.shared)),
                                   taken.local_endpoint().port()));
  ASSERT_EQ(errors.all().size(), 1u);
  const std::string report = errors.all().front();
  EXPECT_TRUE(report.starts_with("failed to bind listen port: ")) << report;
  EXPECT_EQ(lines.all().size(), 1u) << "no listening line for the port that failed";
  // The node still takes connections on its other listener.
  connect_raw(node, 100);
}

uint16_t unused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

TEST_F(P2p, AnUnreachablePeerIsRetriedWithAGrowingWait) {
  Node& node = add_node(100);
  const std::string address = "127.0.0.1:" + std::to_string(unused_port());
  node.dial(address);
  const std::string refused = "[net] could not connect to " + address + ": Connection refused";
  EXPECT_TRUE(lines.wait_for(refused + " (retrying in 2s)"));
  EXPECT_TRUE(lines.wait_for(refused + " (retrying in 4s)"));
}

TEST_F(P2p, AnAddressWithoutPortIsRefusedAndRetried) {
  Node& node = add_node(100);
  node.dial("localhost");
  EXPECT_TRUE(lines.wait_for(
      "[net] could not connect to localhost: invalid socket address (retrying in 2s)"));
}

// The test accepts the node's connection itself, twice, and drops the first.
TEST_F(P2p, ALostConnectionIsRedialledAfterTwoSecondsUnderAFreshPeerId) {
  Node& node = add_node(100);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  node.dial(address);

  auto accept_one = [&]() {
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(kPatience / std::chrono::milliseconds(1))), 1);
    return std::make_unique<RawPeer>(::accept(acceptor.native_handle(), nullptr, nullptr));
  };
  auto first = accept_one();
  EXPECT_EQ(first->read_line(), kRequest);
  first->close();
  EXPECT_TRUE(node.lost(100, 1));
  EXPECT_TRUE(lines.wait_for("[net] connection to " + address + " lost, will redial in 2s"));

  auto second = accept_one();
  EXPECT_EQ(second->read_line(), kRequest);
  EXPECT_TRUE(eventually([&] { return node.holds(101); }));
  EXPECT_EQ(node.links().dialled, 2u);
}

}  // namespace
