// The node process: command line, key generation, and bringing up the runtime and its tasks.
#include <CLI/CLI.hpp>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "api/server.h"
#include "blockchain/genesis.h"
#include "crypto/crypto.h"
#include "main/keygen.h"
#include "main/runtime.h"
#include "main/startup.h"
#include "platform/async/listener.h"
#include "platform/file/file.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace {

namespace asio = boost::asio;

// Settings after parsing; the ports, peers and slot length hold the defaults that --help prints,
// and the two optionals stay empty unless their option was given and accepted.
struct Args {
  uint16_t p2p_port = 7000;
  uint16_t rpc_port = 8000;
  std::string peers;
  bool gen_keypair = false;
  std::optional<std::string> data_dir;
  std::optional<std::string> validator_address;
  // Set by main from its own parse of the text; zero, or a value not divisible by 1000, is allowed
  // only when no validator address is given.
  uint64_t slot_duration_ms = 1000;
  bool genesis_staking = false;
};

// Builds the whole banner in one string and logs it with a single call; an absent setting shows
// the text that says what its absence means.
void print_banner(const Args& args, bool has_treasury_key) {
  const std::string rule(55, '=');
  std::ostringstream banner;
  banner << rule << "\n Mirovane Chain node starting\n"
         << " P2P port:    " << args.p2p_port << "\n"
         << " RPC port:    " << args.rpc_port << "\n"
         << " No PoW -- actions finalize immediately on receipt\n"
         << " VEXO faucet: "
         << (has_treasury_key ? "enabled" : "disabled (no VEXO_TREASURY_PRIVATE_KEY set)") << "\n"
         << " Persistence: " << args.data_dir.value_or("disabled (in-memory only)") << "\n"
         << " Validator:   "
         << args.validator_address.value_or(
                "not a validator -- proposes with no leader-rotation gating")
         << "\n"
         << " Slot length: " << args.slot_duration_ms << "ms\n"
         << " Genesis:     "
         << (args.genesis_staking ? "with the Staking contract (--genesis-staking)"
                                  : "default state, without the Staking contract")
         << "\n"
         << rule;
  logging::line(banner.str());
}

// Brings the node up step by step and returns 1 at the first failed step, always before the
// banner: runtime, data-dir lock, both ports, chain load, genesis check. Only then do the API and
// the tasks start.
int run_node(const Args& args) {
  // Connections, data files and peers all take descriptors; the HTTP side caps its share.
  api::raise_descriptor_limit();
  // Held in an optional so that a constructor that throws is caught here and becomes status 1.
  std::optional<startup::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    logging::error(std::string("mirovane-chain: the asynchronous runtime failed to start: ") +
                   e.what());
    return 1;
  }
  std::optional<std::string> treasury_key;
  // A treasury key that is not valid UTF-8 counts as absent, and the banner then reports the
  // faucet as disabled.
  if (const char* v = std::getenv("VEXO_TREASURY_PRIVATE_KEY"); v && json::is_valid_utf8(v))
    treasury_key = v;
  // Starts with no validator address; main has already refused any address that
  // kept_validator_address rejects, so the one set below comes from a text that passed it.
  blockchain::Producer producer{std::nullopt, args.slot_duration_ms};
  if (args.validator_address)
    producer.validator_address = startup::kept_validator_address(*args.validator_address);

  // One node per data directory: a second one would write over the first one's blocks. The
  // lock is held until the process ends.
  std::optional<file::DirLock> data_dir_lock;
  if (args.data_dir) {
    // claim_data_dir gives either the lock or a message; the message is logged as it is and the
    // node stops with 1.
    auto claimed = startup::claim_data_dir(*args.data_dir);
    if (!claimed) {
      logging::error(claimed.error());
      return 1;
    }
    data_dir_lock = std::move(*claimed);
  }
  // Both ports are bound before anything is loaded: a node that cannot serve one of them stops
  // rather than run on half alive.
  const auto ex = runtime->tasks.get_executor();
  // Both listeners are bound on the tasks executor, and each failure names the port and the option
  // that changes it.
  auto rpc_listener = async::listen_on(ex, args.rpc_port);
  if (!rpc_listener) {
    logging::error("failed to bind RPC port: " + rpc_listener.error() + " (port " +
                   std::to_string(args.rpc_port) + "); give the node another one with --rpc-port");
    return 1;
  }
  auto p2p_listener = async::listen_on(ex, args.p2p_port);
  if (!p2p_listener) {
    logging::error("failed to bind listen port: " + p2p_listener.error() + " (port " +
                   std::to_string(args.p2p_port) + "); give the node another one with --p2p-port");
    return 1;
  }

  const bool has_key = treasury_key.has_value();
  // Builds from the genesis state that --genesis-staking selects; a stored chain that does not
  // replay is refused here with its data dir named.
  auto loaded = blockchain::Blockchain::load(args.data_dir, args.genesis_staking);
  if (!loaded) {
    logging::error(startup::replay_refusal_message(*args.data_dir, loaded.error()));
    return 1;
  }
  // The chain, producer and treasury key are moved into the node context, which is why has_key was
  // read beforehand for the banner.
  auto node = startup::make_node_context(ex, std::move(*loaded), std::move(producer),
                                         std::move(treasury_key));
  // The runtime takes the node's calls and text makers before either the API or the tasks start.
  runtime->calls = node->calls;
  runtime->text_makers = node->text_makers;
  // A chain that grew from the other genesis state can never be extended or synced here; the
  // node stops before anything could write over its files.
  if (auto why =
          blockchain::genesis_mismatch(node->chain.unsafe_get().blocks, args.genesis_staking)) {
    // The advice names the flag setting that matches the stored chain: started with
    // --genesis-staking it says to start without, and the other way round.
    logging::error("mirovane-chain: cannot start on " + *args.data_dir + ": " + *why + ". " +
                   (args.genesis_staking ? "Start it without --genesis-staking"
                                         : "Start it with --genesis-staking") +
                   ", or give it another --data-dir; its files are left as they are.");
    return 1;
  }
  // Printed only after every check above has passed, so a node that shows its banner holds its
  // ports, its lock and a matching chain.
  print_banner(args, has_key);
  // The API takes the RPC listener and serves on the runtime's connection executors, apart from
  // the tasks pool.
  api::start_api(std::move(*rpc_listener), startup::api_parts(node), ex, {},
                 runtime->connections.executors());
  // The batcher on a loop of its own: each queued action wakes that one thread, where on a
  // strand of the runtime it woke whichever runtime thread came next, and a batch gathered that
  // much slower.
  asio::co_spawn(runtime->tasks,
                 startup::run_tasks(node, runtime->batcher.executors().front(),
                                    std::move(*p2p_listener), startup::split_peers(args.peers)),
                 startup::StopsTheNode{"the node's tasks"});
  runtime->tasks.join();  // the tasks never end: the node runs until it is stopped from outside
  return 0;
}

}  // namespace

// Parses and checks the command line before anything starts: help exits with 0, a bad option or
// value with 2, and key generation prints and exits; otherwise run_node gives the status.
int main(int argc, char** argv) {
  Args args;
  // The usage line shows the program's base name, so "/opt/bin/node" becomes "node"; with no
  // argv[0] a fixed name is used.
  std::string program = argc > 0 ? argv[0] : "mirovane-chain";
  if (const size_t slash = program.rfind('/'); slash != std::string::npos)
    program = program.substr(slash + 1);
  CLI::App app(
      "Mirovane Chain: a minimal blockchain node with a gossiping P2P network, longest-valid-chain "
      "sync and a small HTTP RPC surface for driving it by hand.",
      program);
  app.add_option("--p2p-port", args.p2p_port,
                 "P2P port this node listens on for other nodes to connect to")
      ->type_name("P2P_PORT")
      ->capture_default_str();
  app.add_option("--rpc-port", args.rpc_port,
                 "Port of the HTTP RPC interface: REST, Ethereum JSON-RPC and the pages")
      ->type_name("RPC_PORT")
      ->capture_default_str();
  app.add_option("--peers", args.peers,
                 "Comma-separated \"host:port\" list of peers to connect out to on startup")
      ->type_name("PEERS")
      ->capture_default_str();
  app.add_flag("--gen-keypair", args.gen_keypair,
               "One-off mode: print a fresh ed25519 keypair (hex) and exit immediately -- "
               "doesn't start a node. Makes a VEXO treasury key: the node is built with its "
               "public key (TREASURY_PUBKEY) and started with its private key "
               "(VEXO_TREASURY_PRIVATE_KEY); `make run` does this once for a local chain. The "
               "wallet page generates its own keypairs client-side for everyday accounts");
  // Kept as plain strings and copied into Args only when their option's count is above zero, so an
  // option given with an empty value still counts as given.
  std::string data_dir, validator;
  auto* data_dir_opt =
      app.add_option("--data-dir", data_dir,
                     "Directory to persist the chain in (as chain.json). If omitted, the chain "
                     "is purely in-memory and a restart resets it to genesis -- the original "
                     "behavior, still the default")
          ->type_name("DATA_DIR");
  auto* validator_opt =
      app.add_option(
             "--validator-address", validator,
             "This node's own EVM address, if it's a staked validator participating in leader "
             "rotation (must match an address with an active stake in the Staking contract). "
             "Omit this to run as a non-proposing node -- it still replicates and serves RPC "
             "exactly as before, and its own local submissions finalize the old, ungated way "
             "(unaffected by the leader-rotation upgrade entirely -- this flag opts a node INTO "
             "the new gating, it doesn't force it on anyone). \"0x\" and 40 hex digits, of any "
             "case")
          ->type_name("VALIDATOR_ADDRESS");
  // Read as text so that main converts it itself; the "1000" here is what --help shows as the
  // default.
  std::string slot_text = "1000";
  app.add_option("--slot-duration-ms", slot_text,
                 "Length of a leader-rotation slot in milliseconds. Every node in the same "
                 "validator set must agree on this, same as it must agree on which Staking "
                 "contract governs leadership")
      ->type_name("SLOT_DURATION_MS")
      ->capture_default_str();
  app.add_flag("--genesis-staking", args.genesis_staking,
               "Start from a genesis state that holds the Staking contract at "
               "0xfcf3DA7268CA21eAB01453c8c418F16A03413483, so that validators can stake and "
               "leader rotation can actually run. Every node of a network that runs validators "
               "must use this, from the first start of its data dir on -- a chain made with it "
               "does not replay without it, or the other way round. Off by default: the genesis "
               "state is then the original empty one, as before");
  app.footer(
      "A node that cannot serve what it was given does not start: it exits with status 1, "
      "before its banner, when its --data-dir is in use by another node (one node per data "
      "dir; the message names the holder's pid), cannot be made (missing parents are made) or "
      "written, or holds a chain that does not replay with this build (for example mints "
      "signed by another treasury key than the one it was built with) -- the data dir's files "
      "are then left as they are; and when --rpc-port or --p2p-port cannot be bound. A "
      "--validator-address that is not \"0x\" and 40 hex digits is refused with status 2. A "
      "peer's block stamped more than 15 s ahead of this node's clock, or more than 15 s before "
      "its parent, is refused.");
  // Every refusal prints the error and a usage hint to standard error and gives exit status 2.
  auto refuse = [&](const std::string& what) {
    std::cerr << "error: " << what << "\n\nUsage: " << program << " [OPTIONS]\n"
              << "For more information, try '--help'.\n";
    return 2;
  };
  // A help request prints to standard output and exits with 0; any other parse error is refused
  // with 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    return refuse(e.what());
  }
  // Exact 64-bit range: the parser's own conversion would saturate a larger number.
  {
    const char* end = slot_text.data() + slot_text.size();
    // The whole text must be digits: "12x" stops early, "-5" and "" fail to convert, and
    // "18446744073709551616" is out of range, so each is refused.
    const auto [ptr, ec] = std::from_chars(slot_text.data(), end, args.slot_duration_ms);
    if (ec != std::errc() || ptr != end || slot_text.empty())
      return refuse("invalid value '" + slot_text + "' for '--slot-duration-ms': expected a " +
                    "whole number from 0 to 18446744073709551615");
  }
  if (data_dir_opt->count() > 0) args.data_dir = data_dir;
  // The address is checked by the same call run_node later uses to keep it, so only a text that
  // passes reaches Args.
  if (validator_opt->count() > 0) {
    if (!startup::kept_validator_address(validator))
      return refuse("--validator-address must be \"0x\" and 40 hex digits, not '" + validator +
                    "'");
    args.validator_address = validator;
  }

  // Key generation is chosen only after the options have been parsed and checked, so --gen-keypair
  // with a bad --validator-address or an unparsable slot length still exits with 2.
  if (args.gen_keypair) return keygen::print_new_keypair();
  if (args.validator_address && args.slot_duration_ms == 0) {
    // Slots are numbered by dividing by their length: a validator cannot work with none.
    return refuse("--slot-duration-ms must be at least 1 on a validator node");
  }
  // A validator's slot length must be whole seconds: 2000 passes and 1500 is refused, while a node
  // without --validator-address accepts any value, zero included.
  if (args.validator_address && args.slot_duration_ms % 1000 != 0) {
    // Slots are numbered from block timestamps, which are whole seconds.
    return refuse(
        "--slot-duration-ms must be a multiple of 1000 on a validator node (block "
        "timestamps are whole seconds); got " +
        std::to_string(args.slot_duration_ms));
  }
  return run_node(args);
}
