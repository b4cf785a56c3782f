// Runs Ethereum's state-test fixtures through the engine: every post entry is a case, run under
// the rules of its revision, whose state root and logs hash, after Ethereum's commit rules, must
// match the fixture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/evm_engine/engine.h"

namespace evm_statetest {

using evm_engine::Address;
using evm_engine::Bytes;
using evm_engine::Hash;

struct AccountState {
  uint256 balance;
  uint64_t nonce = 0;
  Bytes code;
  Hash code_hash = evm_engine::kEmptyCodeHash;
  std::map<uint256, uint256> storage;  // no zero values
};
using WorldState = std::map<Address, AccountState>;

// Writes what the engine touched onto `state` by Ethereum's rules: self-destructed accounts are
// removed, touched accounts left empty are removed (EIP-161), accounts only read stay as they
// were, and zero slots are deleted.
void commit(WorldState& state, const std::map<Address, evm_engine::TouchedAccount>& touched);

Hash state_root(const WorldState& state);

// The engine's rules for a revision as the fixtures name it ("Cancun"); nothing for a revision
// the engine has no rules for.
std::optional<evm_engine::Revision> revision_of(std::string_view fork);

struct Options {
  std::string fork;    // runs only the post entries of this revision; empty: of every revision
  std::string filter;  // runs only tests whose name contains it
};

struct Failure {
  std::string id;    // test name, revision and indexes: "name/Cancun/d0g1v0"
  std::string what;  // what differed
};

struct FileResult {
  std::vector<std::string> passed;  // ids
  std::vector<Failure> failed;
  std::map<std::string, size_t> run;      // cases run (passed or failed), by revision
  std::map<std::string, size_t> skipped;  // cases of revisions without rules here, by revision
};

// Runs the cases of one fixture file. A file that cannot be read is one failure.
FileResult run_file(const std::filesystem::path& file, const Options& options);

// The pre state of every test in a fixture file, by test name, with the post entries' expected
// roots; exposed so that tests can check the loader and the root without the engine.
struct PreState {
  std::string test;
  WorldState pre;
  std::vector<std::pair<std::string, Hash>> refused_roots;  // exception text, expected root
};
std::vector<PreState> read_pre_states(const std::filesystem::path& file, const std::string& fork);

}  // namespace evm_statetest
