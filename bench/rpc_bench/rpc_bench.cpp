// JSON-RPC over loopback HTTP, side by side in one run: eth_call of two loops on this node's
// endpoint and on a hardhat node (npm) given the same init code and gas; the same calls in
// interleaved rounds beside anvil (npm), in Mgas/s; and eth_getLogs over a block range of a chain
// that holds 10^5 receipts. Prints medians and their ratios.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/router.h"
#include "api/rpc.h"
#include "api/server.h"
#include "main/node_context.h"
#include "platform/hash/hash.h"
#include "platform/hex/hex.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One keep-alive connection; reconnects when the server closed it.
class Client {
 public:
  explicit Client(uint16_t port) : port_(port) {}
  std::string post(const std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        if (!socket_.is_open()) socket_.connect({asio::ip::address_v4::loopback(), port_});
        http::request<http::string_body> req{http::verb::post, "/", 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
        http::write(socket_, req);
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        http::read(socket_, buffer_, parser);
        if (!parser.get().keep_alive()) socket_.close();
        return std::move(parser.get().body());
      } catch (const std::exception&) {
        socket_ = tcp::socket(io_);
        buffer_.clear();
      }
    }
    return {};
  }

 private:
  uint16_t port_;
  asio::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
};

uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// Loops count a PUSH3 counter down to zero around `body`; the body starts at pc 4. Run as init
// code they return nothing, so the call needs no deployment on either node.
std::string loop(std::string_view body, uint32_t n) {
  char counter[8];
  std::snprintf(counter, sizeof counter, "%06x", n);
  return std::string("62") + counter + "5b600190" + "03" + std::string(body) + "80600457" + "00";
}

struct CallCase {
  std::string name, code;
};

const std::vector<CallCase> kCalls = {
    // ((c*c + c) * 3) / (c | 1), xor c, shl 5.
    {"arithmetic", loop("8080028101600302816001179004811860051b50", 100'000)},
    // keccak256 of 64 bytes of memory, stored back over them.
    {"keccak256", loop("6040600020600052", 100'000)},
};

std::string call_body(const std::string& code) {
  return R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"from":"0x)" +
         std::string(40, '1') + R"(","gas":"0xf42400","data":"0x)" + code + R"("},"latest"]})";
}

double median_ms(const std::function<void()>& once, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    once();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// This node's JSON-RPC route on an ephemeral port, in this process.
struct OwnNode {
  asio::io_context io;
  std::shared_ptr<startup::NodeContext> state;
  std::vector<std::thread> threads;
  uint16_t port = 0;

  OwnNode() {
    state = startup::make_node_context(io.get_executor(), std::nullopt, {std::nullopt, 1000});
    auto router = std::make_shared<api::Router>();
    api::add_rpc_routes(*router, startup::api_parts(state));
    std::promise<std::expected<uint16_t, std::string>> bound;
    api::start_server(router, 0, io.get_executor(), [&](auto p) { bound.set_value(p); });
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    port = bound.get_future().get().value();
  }
  ~OwnNode() {
    io.stop();
    for (auto& t : threads) t.join();
  }
  void edit(const std::function<void(blockchain::Blockchain&)>& fn) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto c = co_await state->chain.lock();
          fn(*c);
        },
        asio::use_future)
        .get();
  }
};

// Waits, a tenth of a second at a time, for a child node's log to show `ready`; false when the
// child exits first (its log is printed) or never shows it.
bool wait_for_child(pid_t& pid, const std::string& log, std::string_view ready,
                    std::string_view name, int tries) {
  for (int i = 0; i < tries; ++i) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find(ready) != std::string::npos) return true;
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::cerr << name << " exited:\n" << text;
      pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void stop_child(pid_t pid) {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

// `npx hardhat node` in a scratch directory with a minimal config, on a free port.
struct Hardhat {
  pid_t pid = -1;
  uint16_t port = 0;
  std::filesystem::path dir;

  bool start() {
#ifndef MV_NODEJS
    return false;
#else
    const std::filesystem::path root = MV_SOURCE_DIR;
    const std::filesystem::path cli = root / "node_modules/hardhat/internal/cli/cli.js";
    if (!std::filesystem::exists(cli)) return false;
    char tmpl[] = "/tmp/mv-rpc-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    std::ofstream(dir / "hardhat.config.js") << "module.exports = {};\n";
    std::filesystem::create_directory_symlink(root / "node_modules", dir / "node_modules");
    port = free_port();
    const std::string log = (dir / "node.log").string();
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      setenv("HARDHAT_DISABLE_TELEMETRY_PROMPT", "true", 1);
      const std::string p = std::to_string(port);
      execl(MV_NODEJS, MV_NODEJS, cli.c_str(), "node", "--hostname", "127.0.0.1", "--port",
            p.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return wait_for_child(pid, log, "Started HTTP", "hardhat node", 1200);
#endif
  }
  ~Hardhat() {
    stop_child(pid);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// anvil (the pinned npm binary) on a free port, its output in a scratch file.
struct Anvil {
  pid_t pid = -1;
  uint16_t port = 0;
  std::filesystem::path log;

  // `flags`: more of anvil's options, e.g. how it mines.
  bool start(std::vector<std::string> flags = {}) {
    const std::filesystem::path bin = std::filesystem::path(MV_SOURCE_DIR) /
                                      "node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil";
    if (!std::filesystem::exists(bin)) return false;
    char tmpl[] = "/tmp/mv-rpc-bench-anvil-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return false;
    close(fd);
    log = tmpl;
    port = free_port();
    std::fflush(nullptr);  // what this process printed must not be printed by the child too
    pid = fork();
    if (pid == 0) {
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      std::vector<std::string> args = {bin.string(), "--host", "127.0.0.1", "--port",
                                       std::to_string(port)};
      args.insert(args.end(), flags.begin(), flags.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    return wait_for_child(pid, log.string(), "Listening on", "anvil", 1200);
  }
  ~Anvil() {
    stop_child(pid);
    if (!log.empty()) std::filesystem::remove(log);
  }
};

double elapsed_ms(const std::function<void()>& once) {
  const auto t0 = std::chrono::steady_clock::now();
  once();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The loops' eth_call beside anvil in rounds, one call on each per round in alternating order,
// so that both see the same state of the machine. Gas is anvil's estimate of the call.
int compare_with_anvil(uint16_t own_port) {
  Anvil anvil;
  if (!anvil.start()) {
    std::cout << "\nanvil unavailable: no comparison with it\n";
    return 0;
  }
  constexpr int kRounds = 21;
  std::printf("\n%-28s %10s %14s %14s %14s\n", "eth_call beside anvil", "Mgas", "node Mgas/s",
              "anvil Mgas/s", "median ratio");
  for (const CallCase& c : kCalls) {
    const std::string body = call_body(c.code);
    Client mine(own_port), theirs(anvil.port);
    std::string estimate = body;
    estimate.replace(estimate.find("eth_call"), 8, "eth_estimateGas");
    const std::string answer = theirs.post(estimate);
    const size_t at = answer.find("\"result\":\"0x");
    if (at == std::string::npos ||
        theirs.post(body).find("\"result\":\"0x\"") == std::string::npos ||
        mine.post(body).find("\"result\":\"0x\"") == std::string::npos) {
      std::cerr << c.name << ": anvil answered " << answer << "\n";
      return 1;
    }
    const double gas = static_cast<double>(std::stoull(answer.substr(at + 12), nullptr, 16));
    std::vector<double> ours, others, ratios;
    for (int round = 0; round < kRounds; ++round) {
      double a, b;
      if (round % 2 == 0) {
        a = elapsed_ms([&] { mine.post(body); });
        b = elapsed_ms([&] { theirs.post(body); });
      } else {
        b = elapsed_ms([&] { theirs.post(body); });
        a = elapsed_ms([&] { mine.post(body); });
      }
      ours.push_back(gas / a / 1000);
      others.push_back(gas / b / 1000);
      ratios.push_back(b / a);
    }
    std::printf("%-28s %10.2f %14.1f %14.1f %13.2fx\n", c.name.c_str(), gas / 1e6, median(ours),
                median(others), median(ratios));
  }
  return 0;
}

std::string keccak_hex(std::string_view raw_hex) {
  return "0x" + hex::encode(hash::keccak256(hex::decode(raw_hex).value()));
}

// Emits ten LOG1 whose topic is the call data's first word.
const std::string kLoggerCode = "600035" + [] {
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "8060006000a1";
  return ten;
}() + "00";

std::string word_of(uint64_t v) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(v));
  return "0x" + std::string(48, '0') + digits;
}

std::string logger_address(uint64_t k) {
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04llx", static_cast<unsigned long long>(k + 1));
  return "0x" + std::string(36, 'c') + digits;
}

std::string rpc_hex(uint64_t v) {
  char digits[20];
  std::snprintf(digits, sizeof digits, "0x%llx", static_cast<unsigned long long>(v));
  return digits;
}

size_t objects_in_result(const std::string& answer) {
  if (answer.find("\"result\":[]") != std::string::npos) return 0;
  return static_cast<size_t>(std::count(answer.begin(), answer.end(), '{') - 1);
}

// eth_getLogs beside anvil on the same logs: 10^4 blocks of one transaction, the b-th of whose
// ten logs come from one of 20 contracts (b % 20) under one of 100 topics (b % 100). The node's
// chain is put in place; anvil's is made by its own transactions. Mining each as it arrives
// takes anvil minutes, so it takes them all into its pool first and then mines the 10^4 blocks
// in one request, with a block gas limit that holds one transaction and no base fee (a full
// block would raise it at every block).
int compare_logs_with_anvil(OwnNode& own) {
  Anvil anvil;
  if (!anvil.start({"--no-mining", "--gas-limit", "50000", "--base-fee", "0"})) {
    std::cout << "\nanvil unavailable: no log comparison with it\n";
    return 0;
  }
  constexpr uint64_t kBlocks = 10'000, kContracts = 20, kTopics = 100;
  Client theirs(anvil.port);
  const std::string dev = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";  // anvil's first account
  for (uint64_t k = 0; k < kContracts; ++k)
    theirs.post(R"({"jsonrpc":"2.0","id":1,"method":"anvil_setCode","params":[")" +
                logger_address(k) + R"(","0x)" + kLoggerCode + R"("]})");
  std::string refused;
  const double sending = elapsed_ms([&] {
    for (uint64_t b = 1; b <= kBlocks && refused.empty(); ++b) {
      const std::string sent = theirs.post(
          R"({"jsonrpc":"2.0","id":1,"method":"eth_sendTransaction","params":[{"from":")" + dev +
          R"(","to":")" + logger_address(b % kContracts) +
          R"(","gas":"0xafc8","gasPrice":"0x3b9aca00","data":")" + word_of(b % kTopics) +
          R"("}]})");
      if (sent.find("\"result\"") == std::string::npos) refused = sent;
    }
  });
  if (!refused.empty()) {
    std::cerr << "anvil refused a transaction: " << refused << "\n";
    return 1;
  }
  const double mining = elapsed_ms([&] {
    theirs.post(R"({"jsonrpc":"2.0","id":1,"method":"anvil_mine","params":[")" + rpc_hex(kBlocks) +
                R"("]})");
  });
  const std::string tip =
      theirs.post(R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})");
  if (tip.find("\"" + rpc_hex(kBlocks) + "\"") == std::string::npos ||
      theirs.post(R"({"jsonrpc":"2.0","id":1,"method":"txpool_status","params":[]})")
              .find(R"("pending":"0x0")") == std::string::npos) {
    std::cerr << "anvil mined to " << tip << " with transactions left in its pool\n";
    return 1;
  }
  std::printf("\nanvil took its %llu transactions in %.0f ms and mined them in %.0f ms\n",
              static_cast<unsigned long long>(kBlocks), sending, mining);
  own.edit([&](blockchain::Blockchain& chain) {
    for (uint64_t b = 1; b <= kBlocks; ++b) {
      block::Block blk;
      blk.index = chain.blocks.size();
      const std::string raw = word_of(b).substr(2) + "01";
      blk.actions.push_back(action::ActionEnvelope::make_at(action::EvmTransaction{"0x" + raw}, 0));
      evm::EvmReceipt r;
      r.block_index = blk.index;
      r.from = dev;
      r.success = true;
      r.logs.assign(10, evm::EvmLog{logger_address(b % kContracts), {word_of(b % kTopics)}, "0x"});
      chain.state.evm.receipts.insert_or_assign(keccak_hex(raw), r);
      chain.blocks.push_back(std::move(blk));
    }
  });
  std::printf("\n%-34s %8s %12s %12s %10s %14s\n", "eth_getLogs beside anvil", "logs", "node ms",
              "anvil ms", "ratio", "node first ms");
  Client mine(own.port);
  const std::string range = R"("fromBlock":"earliest","toBlock":"latest",)";
  for (const auto& [name, filter] : std::vector<std::pair<std::string, std::string>>{
           {"one address", range + R"("address":")" + logger_address(0) + R"(")"},
           {"one topic", range + R"("topics":[")" + word_of(7) + R"("])"},
           {"an address without logs", range + R"("address":")" + logger_address(999) + R"(")"},
           {"no condition, 1,000 blocks", R"("fromBlock":"0x1","toBlock":"0x3e8")"},
       }) {
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"eth_getLogs","params":[{)" + filter + R"(}]})";
    std::string ours_answer;
    const double first = elapsed_ms([&] { ours_answer = mine.post(body); });
    const std::string theirs_answer = theirs.post(body);
    std::vector<double> ours, others, ratios;
    for (int round = 0; round < 11; ++round) {
      const double a = elapsed_ms([&] { mine.post(body); });
      const double b = elapsed_ms([&] { theirs.post(body); });
      ours.push_back(a);
      others.push_back(b);
      ratios.push_back(b / a);
    }
    // A log object holds no nested object on either side, so braces count the logs.
    const size_t count = objects_in_result(ours_answer);
    if (count != objects_in_result(theirs_answer)) {
      std::cerr << name << ": anvil answered " << objects_in_result(theirs_answer) << " logs, "
                << "the node " << count << "\n";
      return 1;
    }
    std::printf("%-34s %8zu %12.2f %12.2f %9.2fx %14.2f\n", name.c_str(), count, median(ours),
                median(others), median(ratios), first);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  OwnNode own;
  // "logs": only the log queries beside anvil.
  if (argc > 1 && std::string_view(argv[1]) == "logs") return compare_logs_with_anvil(own);
  Hardhat hardhat;
  const bool with_hardhat = hardhat.start();
  if (!with_hardhat) std::cout << "hardhat node unavailable: only this node's rows are shown\n";

  std::printf("\n%-28s %14s %14s %10s\n", "eth_call (100k iterations)", "node ms", "hardhat ms",
              "ratio");
  for (const CallCase& c : kCalls) {
    const std::string body = call_body(c.code);
    Client mine(own.port);
    const std::string answer = mine.post(body);
    if (answer.find("\"result\":\"0x\"") == std::string::npos) {
      std::cerr << c.name << ": unexpected answer " << answer << "\n";
      return 1;
    }
    const double ours = median_ms([&] { mine.post(body); }, 21);
    double theirs = 0;
    if (with_hardhat) {
      Client other(hardhat.port);
      const std::string theirs_answer = other.post(body);
      if (theirs_answer.find("\"result\":\"0x\"") == std::string::npos) {
        std::cerr << c.name << ": hardhat answered " << theirs_answer << "\n";
        return 1;
      }
      theirs = median_ms([&] { other.post(body); }, 7);
    }
    std::printf("%-28s %14.3f %14.3f %9.1fx\n", c.name.c_str(), ours, theirs,
                theirs > 0 ? theirs / ours : 0.0);
  }

  if (const int failed = compare_with_anvil(own.port)) return failed;

  // 10^5 receipts in 10^4 blocks of ten EVM transactions, one log each.
  constexpr uint64_t kBlocks = 10'000, kPerBlock = 10;
  own.edit([&](blockchain::Blockchain& chain) {
    const std::string address = "0x" + std::string(40, 'a');
    const std::string topic = "0x" + std::string(64, 'b');
    for (uint64_t b = 1; b <= kBlocks; ++b) {
      block::Block blk;
      blk.index = b;
      for (uint64_t i = 0; i < kPerBlock; ++i) {
        char raw[32];
        std::snprintf(raw, sizeof raw, "%016llx%04llx", static_cast<unsigned long long>(b),
                      static_cast<unsigned long long>(i));
        blk.actions.push_back(
            action::ActionEnvelope::make_at(action::EvmTransaction{std::string("0x") + raw}, 0));
        evm::EvmReceipt r;
        r.block_index = b;
        r.from = address;
        r.success = true;
        r.logs.push_back({address, {topic}, "0x" + std::string(64, '0')});
        chain.state.evm.receipts.insert_or_assign(keccak_hex(raw), r);
      }
      chain.blocks.push_back(std::move(blk));
    }
  });
  std::printf("\n%-44s %10s %10s\n", "eth_getLogs at 10^5 receipts", "ms", "logs");
  Client logs(own.port);
  for (const auto& [name, range] : std::vector<std::pair<std::string, std::string>>{
           {"100 blocks (1,000 logs) at the start", R"("fromBlock":"0x1","toBlock":"0x64")"},
           {"100 blocks (1,000 logs) at the tip", R"("fromBlock":"0x26ad","toBlock":"latest")"},
           {"1,000 blocks (10,000 logs)", R"("fromBlock":"0x3e8","toBlock":"0x7cf")"},
       }) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"eth_getLogs","params":[{)" +
                             range + R"(,"address":"0x)" + std::string(40, 'a') + R"("}]})";
    const std::string answer = logs.post(body);
    const size_t count = static_cast<size_t>(
        std::count_if(answer.begin(), answer.end(), [](char ch) { return ch == '{'; }) - 1);
    const double ms = median_ms([&] { logs.post(body); }, 11);
    std::printf("%-44s %10.3f %10zu\n", name.c_str(), ms, count);
  }
  return 0;
}
