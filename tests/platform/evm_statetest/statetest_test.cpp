#include "platform/evm_statetest/statetest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/hash/hash.h"
#include "support/fixtures.h"

namespace {

using evm_engine::TouchedAccount;
using evm_statetest::AccountState;
using evm_statetest::WorldState;

evm_statetest::Address addr(uint8_t last) {
  evm_statetest::Address a{};
  a[19] = last;
  return a;
}

AccountState funded(uint64_t balance, std::map<uint256, uint256> storage = {}) {
  AccountState a;
  a.balance = balance;
  a.storage = std::move(storage);
  return a;
}

TouchedAccount touched(uint64_t balance, bool existed, bool touched_flag = true) {
  TouchedAccount t;
  t.balance = balance;
  t.existed = existed;
  t.touched = touched_flag;
  return t;
}

TEST(StateTestCommit, AppliesEthereumRulesToTouchedAccounts) {
  struct Case {
    const char* name;
    WorldState pre;
    std::map<evm_statetest::Address, TouchedAccount> touched;
    WorldState expected;
  };
  TouchedAccount destroyed = touched(5, true);
  destroyed.self_destructed = true;
  TouchedAccount created = touched(0, false);
  created.created = true;
  created.nonce = 1;
  created.storage[uint256{1}] = {uint256{}, uint256{9}};
  TouchedAccount slot_cleared = touched(7, true);
  slot_cleared.storage[uint256{1}] = {uint256{4}, uint256{}};
  slot_cleared.storage[uint256{2}] = {uint256{}, uint256{3}};
  AccountState created_state;
  created_state.nonce = 1;
  created_state.storage[uint256{1}] = uint256{9};
  const Case cases[] = {
      {"balance written",
       {{addr(1), funded(1)}},
       {{addr(1), touched(2, true)}},
       {{addr(1), funded(2)}}},
      {"self-destructed account removed",
       {{addr(1), funded(5, {{1, 1}})}},
       {{addr(1), destroyed}},
       {}},
      {"touched account left empty removed",
       {{addr(1), funded(1)}},
       {{addr(1), touched(0, true)}},
       {}},
      {"touched new empty account not created", {}, {{addr(2), touched(0, false)}}, {}},
      {"new account only read not created", {}, {{addr(2), touched(0, false, false)}}, {}},
      {"empty account only read kept",
       {{addr(3), funded(0)}},
       {{addr(3), touched(0, true, false)}},
       {{addr(3), funded(0)}}},
      {"new account with value created",
       {},
       {{addr(2), touched(4, false)}},
       {{addr(2), funded(4)}}},
      {"created account starts with its own storage",
       {{addr(4), funded(0, {{7, 7}})}},
       {{addr(4), created}},
       {{addr(4), created_state}}},
      {"zero slot deleted, new slot kept",
       {{addr(5), funded(7, {{1, 4}})}},
       {{addr(5), slot_cleared}},
       {{addr(5), funded(7, {{2, 3}})}}},
  };
  for (const Case& c : cases) {
    WorldState state = c.pre;
    evm_statetest::commit(state, c.touched);
    ASSERT_EQ(state.size(), c.expected.size()) << c.name;
    for (const auto& [a, want] : c.expected) {
      ASSERT_TRUE(state.contains(a)) << c.name;
      const AccountState& got = state.at(a);
      EXPECT_EQ(got.balance, want.balance) << c.name;
      EXPECT_EQ(got.nonce, want.nonce) << c.name;
      EXPECT_EQ(got.storage, want.storage) << c.name;
      EXPECT_EQ(got.code_hash, want.code_hash) << c.name;
    }
    EXPECT_EQ(evm_statetest::state_root(state), evm_statetest::state_root(c.expected)) << c.name;
  }
}

// Refused transactions leave the pre state, so the fixtures' roots for them check the loader,
// the account encoding and the trie without the engine.
TEST(StateTestLoader, PreStateRootsMatchRootsOfRefusedTransactions) {
  const auto base = test_support::fixtures_dir() / "ethereum-tests/GeneralStateTests";
  REQUIRE_FIXTURE(base);
  size_t checked = 0;
  for (const char* folder : {"stEIP1559", "stTransactionTest", "stEIP3607", "Cancun"}) {
    if (!std::filesystem::exists(base / folder)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(base / folder)) {
      if (e.path().extension() != ".json") continue;
      for (const auto& p : evm_statetest::read_pre_states(e.path(), "Cancun")) {
        const auto root = evm_statetest::state_root(p.pre);
        for (const auto& [exception, want] : p.refused_roots) {
          EXPECT_EQ(root, want) << p.test << " (" << exception << ") in " << e.path();
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 100u);
}

TEST(StateTestRunner, ReportsIdsAndDifferences) {
  const auto file =
      test_support::fixtures_dir() / "ethereum-tests/GeneralStateTests/stExample/add11.json";
  REQUIRE_FIXTURE(file);
  evm_statetest::Options options;
  options.fork = "Cancun";
  const auto result = evm_statetest::run_file(file, options);
  ASSERT_EQ(result.failed.size(), 0u) << result.failed[0].id << ": " << result.failed[0].what;
  ASSERT_FALSE(result.passed.empty());
  EXPECT_EQ(result.passed[0], "add11/Cancun/d0g0v0");
  options.filter = "no such test";
  EXPECT_TRUE(evm_statetest::run_file(file, options).passed.empty());
  EXPECT_EQ(evm_statetest::run_file("/nonexistent.json", options).failed.size(), 1u);
}

// Made by make_prague_state_tests.mjs: roots from another EVM, under Cancun and Prague rules.
std::filesystem::path prague_tests() {
  return test_support::source_dir() / "tests/platform/evm_statetest/prague_state_tests.json";
}

nlohmann::json read_json(const std::filesystem::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in);
}

std::string entry_id(const std::string& test, const std::string& fork, const nlohmann::json& e) {
  const auto& i = e.at("indexes");
  return test + "/" + fork + "/d" + std::to_string(i.at("data").get<int>()) + "g" +
         std::to_string(i.at("gas").get<int>()) + "v" + std::to_string(i.at("value").get<int>());
}

// With short call data the execution's gas decides under both rule sets, so the roots agree;
// every other case is one where Prague's rules change the outcome.
const std::set<std::string> kSameUnderBoth = {"calldataFloorToContract/d0g0v0"};

std::string without_fork(const std::string& id) {
  const size_t a = id.find('/'), b = id.find('/', a + 1);
  return id.substr(0, a) + id.substr(b);
}

TEST(StateTestRunner, RunsEveryRevisionsEntriesUnderItsOwnRules) {
  const auto doc = read_json(prague_tests());
  const auto result = evm_statetest::run_file(prague_tests(), {});
  for (const auto& f : result.failed) ADD_FAILURE() << f.id << ": " << f.what;
  const std::set<std::string> passed(result.passed.begin(), result.passed.end());
  for (const auto& [test, t] : doc.items()) {
    for (const char* fork : {"Cancun", "Prague"}) {
      ASSERT_TRUE(t.at("post").contains(fork)) << test;
      for (const auto& e : t.at("post").at(fork))
        EXPECT_TRUE(passed.contains(entry_id(test, fork, e))) << entry_id(test, fork, e);
    }
  }
  EXPECT_EQ(result.run.at("Prague"), result.run.at("Cancun"));
  EXPECT_TRUE(result.skipped.empty());
}

// The Prague entries run under Cancun rules: where the rule sets part, the engine's root must
// differ from the one the other EVM gave under Prague.
TEST(StateTestRunner, CancunRulesGiveOtherRootsForPragueEntries) {
  auto doc = read_json(prague_tests());
  for (auto& [test, t] : doc.items()) {
    ASSERT_NE(t.at("post").at("Cancun"), t.at("post").at("Prague")) << test;
    t.at("post") = {{"Cancun", t.at("post").at("Prague")}};
  }
  const auto file = std::filesystem::path(testing::TempDir()) / "prague_under_cancun.json";
  std::ofstream(file) << doc.dump();
  const auto result = evm_statetest::run_file(file, {});
  std::filesystem::remove(file);
  std::set<std::string> differing;
  for (const auto& f : result.failed) {
    EXPECT_NE(f.what.find("state root"), std::string::npos) << f.id << ": " << f.what;
    differing.insert(without_fork(f.id));
  }
  for (const std::string& id : result.passed)
    EXPECT_TRUE(kSameUnderBoth.contains(without_fork(id))) << id << " gives Prague's root";
  for (const std::string& id : kSameUnderBoth) EXPECT_FALSE(differing.contains(id)) << id;
  EXPECT_FALSE(differing.empty());
  EXPECT_TRUE(differing.contains("calldataFloorToAccountWithoutCode/d0g0v0"));
  EXPECT_TRUE(differing.contains("calldataFloorToContract/d1g0v0"));
  EXPECT_TRUE(differing.contains("calldataFloorAfterRefund/d0g0v0"));
  EXPECT_TRUE(differing.contains("blsPrecompiles/d0g0v0"));
}

// Entries of revisions without rules here are counted by revision, never run; --fork narrows
// the run to one revision and counts nothing else.
TEST(StateTestRunner, CountsEntriesOfOtherRevisionsApart) {
  auto doc = read_json(prague_tests());
  auto& t = doc.at("calldataFloorAfterRefund");
  const auto entries = t.at("post").at("Prague");
  t.at("post")["Shanghai"] = entries;
  t.at("post")["Osaka"] = nlohmann::json::array({entries[0], entries[0], entries[0]});
  const auto file = std::filesystem::path(testing::TempDir()) / "mixed_revisions.json";
  std::ofstream(file) << nlohmann::json{{"calldataFloorAfterRefund", t}}.dump();

  struct Case {
    std::string fork;
    std::map<std::string, size_t> run, skipped;
  };
  const size_t n = entries.size();
  const Case cases[] = {
      {"", {{"Cancun", n}, {"Prague", n}}, {{"Osaka", 3}, {"Shanghai", n}}},
      {"Prague", {{"Prague", n}}, {}},
      {"Cancun", {{"Cancun", n}}, {}},
  };
  for (const Case& c : cases) {
    evm_statetest::Options options;
    options.fork = c.fork;
    const auto result = evm_statetest::run_file(file, options);
    EXPECT_TRUE(result.failed.empty()) << c.fork;
    EXPECT_EQ(result.run, c.run) << c.fork;
    EXPECT_EQ(result.skipped, c.skipped) << c.fork;
  }
  std::filesystem::remove(file);
}

}  // namespace
