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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/blockchain.h"
#include "crypto/crypto.h"
#include "platform/hex/hex.h"
#include "state/signing.h"
#include "state/transition.h"
#include "support/chain_fixture.h"
#include "support/node_process.h"
#include "support/scratch_dir.h"

namespace {

// What one run of the node left behind: how it ended, and everything it wrote to standard output
// and standard error.
struct Outcome {
  int status = -1;  // exit status, or -1 when the test stopped it
  std::string out, err;
};

// MV_NODE_BINARY in the environment runs the tests against another build of the node.
const char* const kBinary =
    std::getenv("MV_NODE_BINARY") != nullptr ? std::getenv("MV_NODE_BINARY") : MV_NODE_BINARY;

// Runs the node with `args` and `env` added to the environment, as the user `uid` when given.
// With `stop_after` set, the process is stopped once its standard output holds that many lines
// (or after 20 s).
Outcome launch(std::vector<std::string> args, std::map<std::string, std::string> env = {},
               int stop_after = 0, std::optional<uid_t> uid = std::nullopt) {
  // The test keeps the read ends of the two pipes, and the child takes the write ends as its
  // standard output and standard error.
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  const pid_t pid = fork();
  // The child redirects its output and sets its environment before exec, so the node starts with
  // both already in place.
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    ::unsetenv("VEXO_TREASURY_PRIVATE_KEY");
    // This is applied after the inherited treasury key is removed, so the node only gets a
    // VEXO_TREASURY_PRIVATE_KEY when a test passes one here; the overwrite flag 1 lets these
    // entries replace inherited values.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // The group is dropped before the user, because once setuid gives up root, setgid would be
    // refused. The uid is also used as the gid. Exit code 126 marks a failed switch, so it is not
    // confused with a failed exec (127).
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) _exit(126);
    // argv[0] is the binary path. The other pointers point into `args`, a by-value copy that stays
    // alive until execv replaces the process.
    std::vector<char*> argv{const_cast<char*>(kBinary)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // execv only returns when it fails.
    execv(kBinary, argv.data());
    _exit(127);
  }
  // The parent closes its copies of the write ends; if it kept them open, read would never see
  // end-of-file and the loop below would run until the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Non-blocking reads let one loop serve both pipes and check the line count and the deadline,
  // instead of waiting on a pipe that stays silent.
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  Outcome r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool out_open = true, err_open = true, stopped = false;
  // Reads until nothing is waiting. A read of 0 bytes is end-of-file and marks the pipe closed; -1
  // (nothing yet) returns with the pipe still open.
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
  // The loop ends only when both pipes reach end-of-file, which happens once the process has
  // exited or been killed.
  while (out_open || err_open) {
    if (out_open) drain(out_pipe[0], r.out, out_open);
    if (err_open) drain(err_pipe[0], r.err, err_open);
    // Lines are counted by newline characters, so with stop_after 11 the node is killed once its
    // output holds 11 complete lines. A stop_after of 0 never counts as enough.
    const bool enough =
        stop_after > 0 && std::count(r.out.begin(), r.out.end(), '\n') >= stop_after;
    // The kill is sent at most once. The 20 s deadline applies even when stop_after is 0, so a
    // node that never exits still ends the run.
    if (!stopped && (enough || std::chrono::steady_clock::now() > deadline)) {
      kill(pid, SIGKILL);
      stopped = true;
    }
    // A 5 ms pause between passes keeps the loop from spinning on empty pipes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 if the test killed the node, its exit code if it exited on its own, and -2 if it ended any
  // other way, such as a signal it did not get from the test.
  r.status = stopped ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -2);
  close(out_pipe[0]);
  close(err_pipe[0]);
  return r;
}

// Splits on '\n' and drops any text after the last newline: "a\n\nb\nc" gives {"a", "", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// Both spellings must exit 0 and print every option, its environment variable, its default, and
// the refusal messages on standard output.
TEST(Cli, HelpListsEveryOptionAndExitsZero) {
  for (const char* flag : {"--help", "-h"}) {
    const Outcome r = launch({flag});
    EXPECT_EQ(r.status, 0) << flag;
    for (const char* text :
         {"--p2p-port", "P2P_PORT", "7000", "--rpc-port", "RPC_PORT", "8000", "--peers", "PEERS",
          "--gen-keypair", "--data-dir", "DATA_DIR", "--validator-address", "VALIDATOR_ADDRESS",
          "--slot-duration-ms", "SLOT_DURATION_MS", "1000", "--genesis-staking", "Mirovane Chain",
          // What stops a node, and what it refuses.
          "in use by another node", "cannot be bound", "does not replay with this build",
          "\"0x\" and 40 hex digits", "15 s ahead of this node's clock"})
      EXPECT_NE(r.out.find(text), std::string::npos) << flag << " lacks " << text;
  }
}

// A well-formed address, so the cases that use it are refused for their other arguments alone.
const std::string kValidator = "0x" + std::string(40, 'a');

// Each case must exit 2, print nothing on standard output and give a reason on standard error. The
// cases are: ports out of range or not numbers, an unknown option, an option missing its value,
// --gen-keypair with a bad port (still checked), a slot length of 2^64 (one past the largest
// 64-bit value), and validator slot lengths that are not whole multiples of 1000.
TEST(Cli, RefusedCommandLinesExitTwoWithoutStarting) {
  const std::vector<std::vector<std::string>> cases = {
      {"--rpc-port", "65536"},
      {"--p2p-port", "-1"},
      {"--p2p-port", "x"},
      {"--no-such-option"},
      {"--data-dir"},
      {"--gen-keypair", "--rpc-port", "70000"},
      {"--slot-duration-ms", "18446744073709551616"},
      {"--validator-address", kValidator, "--slot-duration-ms", "0"},
      {"--validator-address", kValidator, "--slot-duration-ms", "2500"},
      {"--validator-address", kValidator, "--slot-duration-ms", "999"},
  };
  // With no stop_after, each run lasts until the node exits or 20 s pass.
  for (const auto& args : cases) {
    const Outcome r = launch(args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << r.err;
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err, "") << args[0];
  }
}

// Block timestamps are whole seconds, and every node numbers a block's slot from it.
TEST(Cli, AValidatorSlotLengthMustBeWholeSeconds) {
  // 1500 ms is a validator slot length that is not a whole number of seconds.
  const Outcome refused = launch({"--validator-address", kValidator, "--slot-duration-ms", "1500"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--slot-duration-ms must be a multiple of 1000"), std::string::npos)
      << refused.err;
  // A node that proposes nothing numbers no slots: any length starts.
  const Outcome observer =
      launch({"--p2p-port", "0", "--rpc-port", "0", "--slot-duration-ms", "1500"}, {}, 11);
  // -1 means the node was still running when the test stopped it after the banner.
  EXPECT_EQ(observer.status, -1) << observer.err;
  EXPECT_NE(observer.out.find(" Slot length: 1500ms"), std::string::npos) << observer.out;
}

// Run twice: each run must print a private key whose derived public key matches the printed one,
// and the two private keys must differ.
TEST(Cli, GenKeypairPrintsAMatchingPairAndExitsZero) {
  std::vector<std::string> privates;
  for (int i = 0; i < 2; ++i) {
    // A valid --rpc-port given with --gen-keypair does not stop key generation.
    const Outcome r = launch({"--gen-keypair", "--rpc-port", "9000"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto l = lines(r.out);
    ASSERT_EQ(l.size(), 2u) << r.out;
    ASSERT_TRUE(l[0].starts_with("private_key: ")) << l[0];
    ASSERT_TRUE(l[1].starts_with("public_key:  ")) << l[1];
    // "private_key: " and "public_key:  " are both 13 characters long, so both values start at the
    // same column.
    const std::string priv = l[0].substr(13), pub = l[1].substr(13);
    ASSERT_EQ(priv.size(), 64u);
    std::array<uint8_t, 32> seed{};
    // 64 hex digits decode to exactly the 32-byte seed.
    ASSERT_TRUE(hex::decode_exact(priv, seed));
    EXPECT_EQ(crypto::keypair_from_seed(seed).public_key, pub);
    // Encoding the decoded seed again gives the printed text only if that text was lowercase.
    EXPECT_EQ(hex::encode(seed), priv) << "lowercase";
    privates.push_back(priv);
  }
  EXPECT_NE(privates[0], privates[1]);
}

// The 55 '=' rule printed above and below the banner.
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
  // Only the first 11 lines are compared; anything printed after the banner is ignored.
  EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 11), expected);
}

TEST(Cli, BannerShowsTheOptionsAsTyped) {
  // The pid in the name keeps runs in parallel processes from sharing a data dir.
  const std::string dir = testing::TempDir() + "cli_banner_" + std::to_string(getpid());
  const Outcome r = launch({"--p2p-port", "0", "--rpc-port", "0", "--data-dir", dir,
                            "--validator-address", "0xABCdef0123456789ABCDEF0123456789abcdef01",
                            "--slot-duration-ms", "3000", "--genesis-staking"},
                           {{"VEXO_TREASURY_PRIVATE_KEY", ""}}, 13);
  const auto l = lines(r.out);
  // The loader's two lines come first, then the banner.
  ASSERT_GE(l.size(), 13u) << r.out << r.err;
  // Banner lines shift by two, so l[7] is the faucet line, not l[5] as in the default banner.
  EXPECT_TRUE(l[0].starts_with("[chain] no existing chain at ")) << l[0];
  EXPECT_EQ(l[7], " VEXO faucet: enabled");
  EXPECT_EQ(l[8], " Persistence: " + dir);
  // The address is shown exactly as typed, with its mixed case kept.
  EXPECT_EQ(l[9], " Validator:   0xABCdef0123456789ABCDEF0123456789abcdef01");
  EXPECT_EQ(l[10], " Slot length: 3000ms");
  EXPECT_EQ(l[11], " Genesis:     with the Staking contract (--genesis-staking)");
  // Nothing on standard output contains "secret".
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
}

// Maps each file directly in `dir` (not in subdirectories) to its bytes, so two calls can be
// compared byte for byte.
std::map<std::string, std::string> files_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Each case makes a data dir with or without the Staking contract at genesis, then starts the node
// with or without --genesis-staking. Only a mismatch stops it, with advice naming the flag that
// matches the dir.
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
      // The inner block ends this chain object's life before the node is launched on the same dir.
      auto chain = blockchain::Blockchain::fresh(dir.string(), c.made_with);
      ASSERT_TRUE(chain.finalize_batch({fixture::kFaucet}, std::nullopt, 1000));
    }
    const auto before = files_of(dir);
    std::vector<std::string> args = {"--p2p-port", "0",          "--rpc-port",
                                     "0",          "--data-dir", dir.string()};
    if (c.started_with) args.push_back("--genesis-staking");
    // For example: "made without, started with".
    const std::string label = std::string("made with ") + (c.made_with ? "" : "out") +
                              ", started with" + (c.started_with ? "" : "out");
    // Fourteen lines leave room for the loader's lines and the banner when the node starts.
    const Outcome r = launch(args, {}, 14);
    if (c.advice == nullptr) {
      EXPECT_EQ(r.status, -1) << label << " " << r.err;  // still running when stopped
      EXPECT_NE(r.out.find(" Mirovane Chain node starting"), std::string::npos) << label;
    } else {
      // A refused start exits 1 and names the dir, the advice, and prints no banner.
      EXPECT_EQ(r.status, 1) << label << " " << r.out;
      EXPECT_NE(r.err.find(c.advice), std::string::npos) << label << " " << r.err;
      EXPECT_NE(r.err.find(dir.string()), std::string::npos) << label << " " << r.err;
      EXPECT_EQ(r.out.find(" Mirovane Chain node starting"), std::string::npos) << label;
      // A refused start leaves every file exactly as it was.
      EXPECT_EQ(files_of(dir), before) << label;
    }
    std::filesystem::remove_all(dir);
  }
}

// The banner's second line; its presence shows the node got past every startup check.
const std::string kBanner = " Mirovane Chain node starting";

// Both ports are 0, so these runs do not depend on any fixed port being free.
std::vector<std::string> node_args(const std::filesystem::path& dir) {
  return {"--p2p-port", "0", "--rpc-port", "0", "--data-dir", dir.string()};
}

// One node per data dir: the second is refused, naming the dir and the holder; the lock goes
// with the holder, so a restart after kill -9 starts.
TEST(Cli, ASecondNodeOnADataDirInUseExitsAndTheLockGoesWithItsHolder) {
  const auto dir = test_support::scratch_dir("cli_locked");
  // A node started through node_process holds the dir for the first half of the test.
  node_process::Node holder(kBinary, {.data_dir = dir});
  ASSERT_TRUE(holder.ready());
  const Outcome second = launch(node_args(dir), {}, 14);
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_NE(second.err.find(dir.string()), std::string::npos) << second.err;
  // The refusal names the holder's pid.
  EXPECT_NE(second.err.find("in use by another node (pid " + std::to_string(holder.pid()) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out.find(kBanner), std::string::npos) << second.out;
  // No "[chain]" line shows the second node was refused before it read anything from the dir.
  EXPECT_EQ(second.out.find("[chain]"), std::string::npos) << "nothing read: " << second.out;
  holder.stop();  // kill -9
  // Once the holder is gone, the same arguments start a node, so the lock did not outlive its
  // process.
  const Outcome restarted = launch(node_args(dir), {}, 14);
  EXPECT_EQ(restarted.status, -1) << restarted.err;  // still running when stopped
  EXPECT_NE(restarted.out.find(kBanner), std::string::npos) << restarted.out;
}

// A missing data dir is made with its parents; one that cannot be made or written stops the
// node before the banner, naming the dir and the system's error.
TEST(Cli, ADataDirIsMadeOrItsFaultStopsTheNode) {
  namespace fs = std::filesystem;
  const auto scratch = test_support::scratch_dir("cli_dirs");
  // "new" exists and is writable, so the node must create "parents/data" beneath it.
  fs::create_directories(scratch / "new");
  fs::create_directories(scratch / "locked");
  // A regular file, so no directory can be made beneath it and the system reports "Not a
  // directory".
  std::ofstream(scratch / "a-file") << "x";
  fs::permissions(scratch / "new", fs::perms(0777));
  // Read and search only: nothing can be created in "locked" or beneath it.
  fs::permissions(scratch / "locked", fs::perms(0555));
  // Root writes anywhere: there the node runs as an unprivileged user.
  const std::optional<uid_t> as = ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt;
  struct Case {
    fs::path dir;
    const char* error;  // nullptr: the node starts
  };
  // Cases: parents made as needed; a parent that is a file; a parent without write permission; and
  // an existing dir that cannot be written.
  const std::vector<Case> cases = {
      {scratch / "new" / "parents" / "data", nullptr},
      {scratch / "a-file" / "data", "it cannot be created: Not a directory"},
      {scratch / "locked" / "data", "it cannot be created: Permission denied"},
      {scratch / "locked", "files cannot be made in it: Permission denied"},
  };
  for (const Case& c : cases) {
    // When the test runs as root, the node runs as uid 65534, so the permission cases fail as they
    // would for an ordinary user.
    const Outcome r = launch(node_args(c.dir), {}, 14, as);
    if (c.error == nullptr) {
      EXPECT_EQ(r.status, -1) << c.dir << " " << r.err;
      EXPECT_TRUE(fs::is_directory(c.dir)) << c.dir;
      EXPECT_NE(r.out.find(kBanner), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.dir << " " << r.out;
    EXPECT_NE(r.err.find("cannot use --data-dir " + c.dir.string() + ": " + c.error),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find(kBanner), std::string::npos) << r.out;
  }
  // The refused runs left nothing behind in "locked".
  EXPECT_TRUE(fs::is_empty(scratch / "locked"));
  // Write permission is given back to "locked".
  fs::permissions(scratch / "locked", fs::perms(0755));
}

// A port that cannot be bound stops the node with the port, the system's error and the option.
TEST(Cli, APortInUseStopsTheNodeNamingItsOption) {
  // Binding port 0 makes the system pick a free port; listen keeps it in use for the rest of the
  // test, and getsockname reads back which port it is.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  struct Case {
    std::string option, other, error;
  };
  // Each case puts the taken port on one option and gives the other option port 0, so only the
  // named option can fail to bind.
  const std::vector<Case> cases = {
      {"--rpc-port", "--p2p-port", "failed to bind RPC port: Address already in use (port "},
      {"--p2p-port", "--rpc-port", "failed to bind listen port: Address already in use (port "},
  };
  for (const Case& c : cases) {
    const Outcome r = launch({c.option, port, c.other, "0"}, {}, 14);
    EXPECT_EQ(r.status, 1) << r.out;
    // The message must begin with the error and end with the port in parentheses.
    EXPECT_TRUE(r.err.starts_with(c.error + port + ")")) << r.err;
    // The message must also suggest another value for the option that failed.
    EXPECT_NE(r.err.find("another one with " + c.option), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(kBanner), std::string::npos) << r.out;
  }
  ::close(taken);
}

TEST(Cli, AValidatorAddressMustBeAnAddress) {
  // Refused forms: no "0x", too short, 39 and 41 digits, a non-hex digit, and 42 characters
  // without the prefix.
  for (const std::string& typed :
       {std::string("notanaddress"), std::string("0xab"), "0x" + std::string(39, 'a'),
        "0x" + std::string(41, 'a'), "0x" + std::string(39, 'a') + "g", std::string(42, 'a')}) {
    const Outcome r = launch({"--validator-address", typed});
    EXPECT_EQ(r.status, 2) << typed;
    // The refusal quotes the value as typed.
    EXPECT_NE(r.err.find("--validator-address must be \"0x\" and 40 hex digits, not '" + typed),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "") << typed;
  }
}

// The data dir of a chain whose mints another treasury key signed, as a build trusting that key
// leaves it: one mint in each of two blocks, and, when `snapshot`, the snapshot after the first.
std::string foreign_mint_dir(const std::filesystem::path& dir, bool snapshot) {
  // A fixed seed gives the same signer key on every run.
  std::array<uint8_t, 32> seed{};
  seed.fill(0x42);
  const crypto::KeyPair other = crypto::keypair_from_seed(seed);
  state::WorldState st = state::WorldState::make_default();
  // The chain starts from the genesis block; each mint then gets a block of its own.
  std::vector<block::Block> blocks{block::Block::genesis()};
  std::optional<state::WorldState> after_first;
  for (uint64_t amount : {1000u, 50u}) {
    action::Erc20Mint mint{other.public_key, "alice", amount, other.public_key, ""};
    // The mint is signed over the message state::signing_message builds for it.
    mint.sig = *crypto::sign(other.private_key, *state::signing_message(mint));
    // What that build's state became: the supply and the balance grow by the amount.
    st.vexo.total_supply += amount;
    st.vexo.balances["alice"] += amount;
    block::Block b;
    // Taken before the push, so the blocks are numbered 1 and 2, with timestamps 1'700'000'001 and
    // 1'700'000'002.
    b.index = blocks.size();
    b.timestamp = 1'700'000'000 + b.index;
    b.prev_hash = blocks.back().hash;
    b.actions.push_back(fixture::env(mint, static_cast<uint32_t>(amount)));
    // The state root and the hash are computed only after every other field is set, since both
    // cover those fields.
    b.state_root = st.compute_state_root();
    b.hash = block::Block::compute_hash(b);
    blocks.push_back(std::move(b));
    // Only the first pass sets it: the state after the 1000 mint, before the 50.
    if (!after_first) after_first = st.clone();
  }
  std::string text;
  block::write_compact_list(text, blocks);
  node_process::write_chain_file(dir, text);
  // The snapshot files record block 1 and its state, so a loader can resume from there.
  if (snapshot) {
    std::ofstream(dir / "state_snapshot.json", std::ios::binary)
        << blockchain::to_compact_json(blockchain::SnapshotFile{1, *after_first});
    std::ofstream(dir / "state_snapshot.meta", std::ios::binary)
        << blockchain::to_compact_json(blockchain::SnapshotMeta{1});
  }
  // The signer's public key, which the refusal must name.
  return other.public_key;
}

// Mints that this build's treasury key did not sign are never skipped: the node stops, naming
// the block, the action, both keys and what to do, and leaves the files as they were.
TEST(Cli, ADataDirWhoseMintsAnotherTreasuryKeySignedStopsTheNode) {
  struct Case {
    bool snapshot;
    uint64_t refused;  // the block named
  };
  // Without a snapshot, replay refuses block 1. With the snapshot at block 1, the block named is
  // 2, the first one after it.
  for (const Case& c : {Case{false, 1}, Case{true, 2}}) {
    const auto dir = test_support::scratch_dir("cli_foreign_mints");
    const std::string signer = foreign_mint_dir(dir, c.snapshot);
    const auto before = files_of(dir);
    // Stopping after 14 lines would catch a banner if the node wrongly started.
    const Outcome r = launch(node_args(dir), {}, 14);
    EXPECT_EQ(r.status, 1) << r.out;
    // The refusal must name the dir, the block, the rule broken, the signer, the key this build
    // trusts, both ways out, and that the files are kept.
    for (const std::string& part :
         {"cannot start on " + dir.string() + ": block #" + std::to_string(c.refused) +
              " of its chain does not replay: action ",
          std::string("only the VEXO treasury key may mint"), "signed by " + signer,
          "the treasury key this build trusts (" + std::string(state::treasury_pubkey()) + ")",
          "make run TREASURY_PUBKEY=" + signer + "), or move " + dir.string() + " aside",
          std::string("its files are left as they are")})
      EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    EXPECT_EQ(r.out.find(kBanner), std::string::npos) << r.out;
    EXPECT_EQ(files_of(dir), before) << "byte for byte";
  }
}

}  // namespace
