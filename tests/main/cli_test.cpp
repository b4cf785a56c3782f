// The node executable as its users start it: options, exit statuses, key generation, banner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/blockchain.h"
#include "crypto/crypto.h"
#include "platform/hex/hex.h"
#include "support/chain_fixture.h"
#include "support/scratch_dir.h"

namespace {

struct Outcome {
  int status = -1;  // exit status, or -1 when the test stopped it
  std::string out, err;
};

// Runs the node with `args` and `env` added to the environment. With `stop_after` set, the
// process is stopped once its standard output holds that many lines (or after 20 s).
Outcome launch(std::vector<std::string> args, std::map<std::string, std::string> env = {},
               int stop_after = 0) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    ::unsetenv("VEXO_TREASURY_PRIVATE_KEY");
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(MV_NODE_BINARY)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(MV_NODE_BINARY, argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  Outcome r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool out_open = true, err_open = true, stopped = false;
  auto drain = [](int fd, std::string& into, bool& open) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) open = false;
      return;
    }
  };
  while (out_open || err_open) {
    if (out_open) drain(out_pipe[0], r.out, out_open);
    if (err_open) drain(err_pipe[0], r.err, err_open);
    const bool enough =
        stop_after > 0 && std::count(r.out.begin(), r.out.end(), '\n') >= stop_after;
    if (!stopped && (enough || std::chrono::steady_clock::now() > deadline)) {
      kill(pid, SIGKILL);
      stopped = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = stopped ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -2);
  close(out_pipe[0]);
  close(err_pipe[0]);
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

TEST(Cli, HelpListsEveryOptionAndExitsZero) {
  for (const char* flag : {"--help", "-h"}) {
    const Outcome r = launch({flag});
    EXPECT_EQ(r.status, 0) << flag;
    for (const char* text :
         {"--p2p-port", "P2P_PORT", "7000", "--rpc-port", "RPC_PORT", "8000", "--peers", "PEERS",
          "--gen-keypair", "--data-dir", "DATA_DIR", "--validator-address", "VALIDATOR_ADDRESS",
          "--slot-duration-ms", "SLOT_DURATION_MS", "1000", "--genesis-staking", "Mirovane Chain"})
      EXPECT_NE(r.out.find(text), std::string::npos) << flag << " lacks " << text;
  }
}

TEST(Cli, RefusedCommandLinesExitTwoWithoutStarting) {
  const std::vector<std::vector<std::string>> cases = {
      {"--rpc-port", "65536"},
      {"--p2p-port", "-1"},
      {"--p2p-port", "x"},
      {"--no-such-option"},
      {"--data-dir"},
      {"--gen-keypair", "--rpc-port", "70000"},
      {"--slot-duration-ms", "18446744073709551616"},
      {"--validator-address", "0xab", "--slot-duration-ms", "0"},
      {"--validator-address", "0xab", "--slot-duration-ms", "2500"},
      {"--validator-address", "0xab", "--slot-duration-ms", "999"},
  };
  for (const auto& args : cases) {
    const Outcome r = launch(args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << r.err;
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err, "") << args[0];
  }
}

// Block timestamps are whole seconds, and every node numbers a block's slot from it.
TEST(Cli, AValidatorSlotLengthMustBeWholeSeconds) {
  const Outcome refused = launch({"--validator-address", "0xab", "--slot-duration-ms", "1500"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--slot-duration-ms must be a multiple of 1000"), std::string::npos)
      << refused.err;
  // A node that proposes nothing numbers no slots: any length starts.
  const Outcome observer =
      launch({"--p2p-port", "0", "--rpc-port", "0", "--slot-duration-ms", "1500"}, {}, 11);
  EXPECT_EQ(observer.status, -1) << observer.err;
  EXPECT_NE(observer.out.find(" Slot length: 1500ms"), std::string::npos) << observer.out;
}

TEST(Cli, GenKeypairPrintsAMatchingPairAndExitsZero) {
  std::vector<std::string> privates;
  for (int i = 0; i < 2; ++i) {
    const Outcome r = launch({"--gen-keypair", "--rpc-port", "9000"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto l = lines(r.out);
    ASSERT_EQ(l.size(), 2u) << r.out;
    ASSERT_TRUE(l[0].starts_with("private_key: ")) << l[0];
    ASSERT_TRUE(l[1].starts_with("public_key:  ")) << l[1];
    const std::string priv = l[0].substr(13), pub = l[1].substr(13);
    ASSERT_EQ(priv.size(), 64u);
    std::array<uint8_t, 32> seed{};
    ASSERT_TRUE(hex::decode_exact(priv, seed));
    EXPECT_EQ(crypto::keypair_from_seed(seed).public_key, pub);
    EXPECT_EQ(hex::encode(seed), priv) << "lowercase";
    privates.push_back(priv);
  }
  EXPECT_NE(privates[0], privates[1]);
}

const std::string kRule(55, '=');

TEST(Cli, BannerShowsTheDefaults) {
  // Ports 0: the banner shows what was asked; nothing here depends on a free fixed port.
  const Outcome r = launch({"--p2p-port", "0", "--rpc-port", "0"}, {}, 11);
  const auto l = lines(r.out);
  ASSERT_GE(l.size(), 11u) << r.out << r.err;
  const std::vector<std::string> expected = {
      kRule,
      " Mirovane Chain node starting",
      " P2P port:    0",
      " RPC port:    0",
      " No PoW -- actions finalize immediately on receipt",
      " VEXO faucet: disabled (no VEXO_TREASURY_PRIVATE_KEY set)",
      " Persistence: disabled (in-memory only)",
      " Validator:   not a validator -- proposes with no leader-rotation gating",
      " Slot length: 1000ms",
      " Genesis:     default state, without the Staking contract",
      kRule,
  };
  EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 11), expected);
}

TEST(Cli, BannerShowsTheOptionsAsTyped) {
  const std::string dir = testing::TempDir() + "cli_banner_" + std::to_string(getpid());
  const Outcome r =
      launch({"--p2p-port", "0", "--rpc-port", "0", "--data-dir", dir, "--validator-address",
              "0xABCdef", "--slot-duration-ms", "3000", "--genesis-staking"},
             {{"VEXO_TREASURY_PRIVATE_KEY", ""}}, 13);
  const auto l = lines(r.out);
  // The loader's two lines come first, then the banner.
  ASSERT_GE(l.size(), 13u) << r.out << r.err;
  EXPECT_TRUE(l[0].starts_with("[chain] no existing chain at ")) << l[0];
  EXPECT_EQ(l[7], " VEXO faucet: enabled");
  EXPECT_EQ(l[8], " Persistence: " + dir);
  EXPECT_EQ(l[9], " Validator:   0xABCdef");
  EXPECT_EQ(l[10], " Slot length: 3000ms");
  EXPECT_EQ(l[11], " Genesis:     with the Staking contract (--genesis-staking)");
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
}

std::map<std::string, std::string> files_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST(Cli, ADataDirOfTheOtherGenesisStateStopsTheNodeAndKeepsItsFiles) {
  struct Case {
    bool made_with, started_with;
    const char* advice;  // nullptr: the node starts
  };
  for (const Case& c : {Case{false, true, "Start it without --genesis-staking"},
                        Case{true, false, "Start it with --genesis-staking"},
                        Case{true, true, nullptr}, Case{false, false, nullptr}}) {
    const auto dir = test_support::scratch_dir("cli_genesis");
    {
      auto chain = blockchain::Blockchain::fresh(dir.string(), c.made_with);
      ASSERT_TRUE(chain.finalize_batch({fixture::kFaucet}, std::nullopt, 1000));
    }
    const auto before = files_of(dir);
    std::vector<std::string> args = {"--p2p-port", "0",          "--rpc-port",
                                     "0",          "--data-dir", dir.string()};
    if (c.started_with) args.push_back("--genesis-staking");
    const std::string label = std::string("made with ") + (c.made_with ? "" : "out") +
                              ", started with" + (c.started_with ? "" : "out");
    const Outcome r = launch(args, {}, 14);
    if (c.advice == nullptr) {
      EXPECT_EQ(r.status, -1) << label << " " << r.err;  // still running when stopped
      EXPECT_NE(r.out.find(" Mirovane Chain node starting"), std::string::npos) << label;
    } else {
      EXPECT_EQ(r.status, 1) << label << " " << r.out;
      EXPECT_NE(r.err.find(c.advice), std::string::npos) << label << " " << r.err;
      EXPECT_NE(r.err.find(dir.string()), std::string::npos) << label << " " << r.err;
      EXPECT_EQ(r.out.find(" Mirovane Chain node starting"), std::string::npos) << label;
      EXPECT_EQ(files_of(dir), before) << label;
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
