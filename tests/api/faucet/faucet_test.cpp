// The faucets over real HTTP: a node with its batcher and the two faucet routes, and a claim
// clock the tests move by hand.
#include "api/faucet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <future>
#include <thread>

#include "api/client.h"
#include "api/endpoint_node.h"
#include "api/server.h"
#include "api/submit.h"
#include "batcher/batcher.h"
#include "consensus/staking_storage.h"
#include "crypto/crypto.h"
#include "evm/execute.h"
#include "state/transition.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using api_test::Client;
using api_test::request;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTestSecret =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kTestPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

bool built_with_test_treasury() { return state::treasury_pubkey() == kTestPublic; }

// The claim clock: a count of nanoseconds that only the test moves.
std::atomic<int64_t> g_now_ns{1'000'000'000'000};
Clock::time_point fake_now() {
  return Clock::time_point(std::chrono::nanoseconds(g_now_ns.load()));
}
void advance(std::chrono::nanoseconds d) { g_now_ns += d.count(); }

std::string cooldown(uint64_t minutes) {
  return api::err_json("faucet already claimed for this address -- try again in " +
                       std::to_string(minutes) + " minutes");
}

// One running node with the faucet routes, on the test's clock.
class Node {
 public:
  explicit Node(std::optional<std::string> treasury_key,
                std::optional<std::string> validator = std::nullopt)
      : node_([](api::Router& r, const api::Parts& p) { api::add_faucet_routes(r, p); },
              std::move(treasury_key), nullptr, std::move(validator)) {
    api::faucet_clock = &fake_now;  // read only while requests are served
  }
  ~Node() { api::faucet_clock = &Clock::now; }

  std::string post(const std::string& path, const std::string& body) {
    return node_.post(path, body);
  }
  // The chain and the claim map as they stand, each read under its own lock.
  blockchain::Blockchain chain() { return node_.chain(); }
  void edit(const std::function<void(blockchain::Blockchain&)>& fn) { node_.edit(fn); }
  api::Cooldowns claims() {
    return node_.with_locked(node_.parts.faucet->claims(), [](api::Cooldowns& m) { return m; });
  }

 private:
  api_test::TestNode node_;
};

bool committed(const std::string& reply) { return reply.starts_with(R"({"success":true,)"); }

const std::string kAddr = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";

TEST(Faucet, StartsWithNoClaimsAndNeverPrintsItsKey) {
  asio::io_context io;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  api::Faucet keyed(io.get_executor(), std::string("secret"));
  const api::Faucet keyless(io.get_executor(), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the treasury key is never printed";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(keyed.has_key());
  EXPECT_FALSE(keyless.has_key());
  EXPECT_TRUE(keyed.claims().unsafe_get().empty());
}

TEST(FaucetCooldown, MinutesLeftAreTheRemainingTimeCutToWholeSeconds) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::optional<uint64_t> minutes;
  };
  const std::vector<Case> cases = {
      {-5s, 61},
      {0ns, 61},
      {1ns, 60},
      {1s, 60},
      {60s, 60},
      {60s + 1ns, 59},
      {3540s, 2},
      {3540s + 1ns, 1},
      {3599s, 1},
      {3599s + 500ms, 1},
      {3600s - 1ns, 1},
      {3600s, std::nullopt},
      {3600s + 1ns, std::nullopt},
      {100h, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(api::cooldown_minutes(c.elapsed), c.minutes) << c.elapsed.count() << " ns";
}

// A key whose hour has passed is forgotten: claims from ever new addresses over many hours
// leave the map holding about one hour's keys, and the ones still within it stay refused.
TEST(FaucetClaims, KeysWhoseHourHasPassedAreForgotten) {
  api::Cooldowns claims;
  Clock::time_point now{std::chrono::hours(1000)};
  constexpr size_t kPerHour = 500;
  size_t most = 0;
  for (size_t hour = 0; hour < 10; ++hour) {
    for (size_t i = 0; i < kPerHour; ++i) {
      const std::string key = "h" + std::to_string(hour) + "-" + std::to_string(i);
      ASSERT_FALSE(api::check_and_record_claim(claims, key, now)) << key;
      now += std::chrono::seconds(3600) / kPerHour;
      most = std::max(most, claims.size());
    }
  }
  EXPECT_LE(most, 4 * kPerHour) << "ten hours of keys, about one hour's kept";
  // The last hour's keys are refused; an expired one claims again.
  EXPECT_TRUE(api::check_and_record_claim(claims, "h9-499", now));
  EXPECT_FALSE(api::check_and_record_claim(claims, "h0-0", now));
}

TEST(FaucetMint, ASignatureFailureNeverQuotesTheKey) {
  struct Case {
    std::string key, error;
  };
  const std::vector<Case> cases = {
      {"", "private key must be 32 bytes"},
      {"abc", "Odd number of digits"},
      {std::string(62, 'a'), "private key must be 32 bytes"},
      {"9d61b19dzz", "Invalid character at position 8"},  // the character itself is withheld
      {"9d61b19d'z", "Invalid character at position 8"},
  };
  for (const Case& c : cases) {
    auto mint = api::treasury_mint(c.key, "alice");
    ASSERT_FALSE(mint.has_value()) << c.key;
    EXPECT_EQ(mint.error(), "faucet failed to self-sign: " + c.error);
    if (!c.key.empty()) {
      EXPECT_EQ(mint.error().find(c.key), std::string::npos);
    }
  }
}

TEST(VexoFaucet, ACommittedClaimIsTheTreasurysSignedMintOf50) {
  if (!built_with_test_treasury()) GTEST_SKIP() << "built with another treasury key";
  Node node{std::string(kTestSecret)};
  // Taken as sent: escapes decoded, spaces and letter case kept; the array form works alike.
  struct Case {
    std::string body, to;
  };
  const std::vector<Case> cases = {
      {R"({"to":"alice"})", "alice"},
      {R"({"extra":{"a":[1]},"to":" B\u006fb "})", " Bob "},
      {R"(["carol"])", "carol"},
  };
  for (const Case& c : cases) {
    const std::string reply = node.post("/vxm/faucet", c.body);
    const auto chain = node.chain();
    ASSERT_TRUE(committed(reply)) << reply;
    const action::ActionEnvelope& e = chain.blocks.back().actions.at(0);
    EXPECT_EQ(reply, api::ok_json(e.id, chain.blocks.size() - 1));
    const auto* mint = std::get_if<action::Erc20Mint>(&e.action);
    ASSERT_NE(mint, nullptr);
    EXPECT_EQ(mint->minter, kTestPublic);
    EXPECT_EQ(mint->pubkey, kTestPublic);
    EXPECT_EQ(mint->to, c.to);
    EXPECT_EQ(mint->amount, 50u);
    const std::string message = "vexo_mint:" + std::string(kTestPublic) + ":" + c.to + ":50";
    EXPECT_EQ(mint->sig, *crypto::sign(kTestSecret, message));
    EXPECT_TRUE(crypto::verify(kTestPublic, message, mint->sig).has_value());
    EXPECT_EQ(chain.state.vexo.balances.get_or(c.to, 0), 50u);
    EXPECT_EQ(reply.find(kTestSecret), std::string::npos);
  }
}

// One key through the hour: refusals keep the recorded instant, an accepted claim restarts it.
TEST(VexoFaucet, OneClaimPerKeyPerHour) {
  if (!built_with_test_treasury()) GTEST_SKIP() << "built with another treasury key";
  Node node{std::string(kTestSecret)};
  struct Step {
    std::chrono::nanoseconds wait;
    std::optional<uint64_t> refused_with;  // minutes; nothing when the claim is committed
  };
  const std::vector<Step> steps = {
      {0s, std::nullopt},    {0s, 61},   {1s, 60},           {3598s + 500ms, 1},
      {500ms, std::nullopt}, {3599s, 1}, {1s, std::nullopt}, {1h + 1s, std::nullopt},
  };
  const std::string body = R"({"to":"dave"})";
  size_t blocks = node.chain().blocks.size();
  for (size_t i = 0; i < steps.size(); ++i) {
    advance(steps[i].wait);
    const std::string reply = node.post("/vxm/faucet", body);
    if (steps[i].refused_with) {
      EXPECT_EQ(reply, cooldown(*steps[i].refused_with)) << "step " << i;
    } else {
      EXPECT_TRUE(committed(reply)) << "step " << i << ": " << reply;
      ++blocks;
    }
    EXPECT_EQ(node.chain().blocks.size(), blocks) << "step " << i;
  }
  // Another key was never held back by this one.
  EXPECT_TRUE(committed(node.post("/vxm/faucet", R"({"to":"Dave"})")));
}

TEST(VexoFaucet, SimultaneousClaimsOfOneKeyRecordExactlyOne) {
  Node node{std::string(kTestSecret)};
  constexpr int kClaims = 6;
  std::vector<std::string> replies(kClaims);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClaims; ++i)
    clients.emplace_back([&, i] { replies[i] = node.post("/vxm/faucet", R"({"to":"erin"})"); });
  for (auto& t : clients) t.join();
  int refused = 0;
  for (const std::string& r : replies) refused += r == cooldown(61) ? 1 : 0;
  EXPECT_EQ(refused, kClaims - 1);
  EXPECT_EQ(node.claims().size(), 1u);
}

TEST(VexoFaucet, WithoutATreasuryKeyEveryClaimIsDisabledAndNothingRecorded) {
  Node node{std::nullopt};
  const std::string disabled =
      api::err_json("faucet is disabled on this node (no treasury key configured)");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(node.post("/vxm/faucet", R"({"to":"frank"})"), disabled);
  EXPECT_TRUE(node.claims().empty());
  EXPECT_EQ(node.chain().blocks.size(), 1u);
  // The EVM faucet needs no key.
  EXPECT_TRUE(committed(node.post("/evm/faucet", R"({"to":")" + kAddr + R"("})")));
}

// A claim counts only once its action is in a block: every failure after the claim check frees
// the key again, so the same claim meets the same failure, not the cool-down.
TEST(VexoFaucet, FailuresAfterTheClaimCheckFreeTheKey) {
  struct Case {
    std::string key, to, error;
  };
  const std::string guard =
      "recipient looks like an EVM address, not a native VEXO key -- use BridgeToEvm instead, "
      "or this would strand the funds permanently";
  const std::vector<Case> cases = {
      {"", "gina", "faucet failed to self-sign: private key must be 32 bytes"},
      {"xy" + std::string(62, '0'), "gina",
       "faucet failed to self-sign: Invalid character at position 0"},
      {std::string(kTestSecret), "0x" + kAddr, guard},
      {std::string(kTestSecret), kAddr, guard},
      // A well-formed key that is not the treasury's signs a mint the chain refuses.
      {std::string(64, '1'), "gina", "signature does not match"},
  };
  for (const Case& c : cases) {
    Node node{c.key};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(node.post("/vxm/faucet", R"({"to":")" + c.to + R"("})"), api::err_json(c.error))
          << c.to;
      advance(1s);
    }
    EXPECT_TRUE(node.claims().empty()) << c.to;
    EXPECT_EQ(node.chain().blocks.size(), 1u);
  }
}

// At a validator, claims outside its slot are refused by the slot rule and cost nothing: the
// same key is claimed in the validator's own slot. Claims racing for one key still let at most
// one through at a time, so exactly one of them all succeeds.
TEST(Faucets, AClaimRefusedOutsideTheSlotIsClaimedInIt) {
  if (!built_with_test_treasury()) GTEST_SKIP() << "needs the test treasury key";
  struct Case {
    std::string path, to;
  };
  const std::vector<Case> cases = {{"/vxm/faucet", "hana"}, {"/evm/faucet", "0x" + kAddr}};
  for (const Case& c : cases) {
    const std::string ours = "0x" + std::string(40, 'b');
    Node node{std::string(kTestSecret), ours};
    consensus_test::StakingStorage staking;
    staking.push(consensus_test::address_word(*evm::parse_address("0x" + std::string(40, 'a'))),
                 uint256{1});
    staking.push(consensus_test::address_word(*evm::parse_address(ours)), uint256{1});
    node.edit([&](blockchain::Blockchain& chain) { chain.state.evm = staking.state; });

    // Early in a second that another validator leads, a claim is refused by the slot rule.
    const auto validators = consensus::get_active_validators(staking.state);
    for (;;) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const auto secs = std::chrono::floor<std::chrono::seconds>(now);
      if (now - secs < 500ms &&
          consensus::compute_leader(static_cast<uint64_t>(secs.count()), validators) != ours)
        break;
      std::this_thread::sleep_for(10ms);
    }
    const std::string refused = node.post(c.path, R"({"to":")" + c.to + R"("})");
    EXPECT_NE(refused.find("not the leader for slot "), std::string::npos) << refused;
    EXPECT_TRUE(node.claims().empty()) << c.path;

    constexpr int kClaims = 4;
    int successes = 0;
    for (int round = 0; successes == 0; ++round) {
      ASSERT_LT(round, 200) << "no slot of ours came";
      std::vector<std::string> replies(kClaims);
      std::vector<std::thread> clients;
      for (int i = 0; i < kClaims; ++i)
        clients.emplace_back(
            [&, i] { replies[i] = node.post(c.path, R"({"to":")" + c.to + R"("})"); });
      for (auto& t : clients) t.join();
      for (const std::string& r : replies) {
        if (committed(r))
          ++successes;
        else if (r.find("not the leader for slot ") == std::string::npos &&
                 r.find("faucet already claimed") == std::string::npos)
          ADD_FAILURE() << r;
      }
      EXPECT_LE(successes, 1) << c.path;
      if (successes == 0) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(successes, 1) << c.path;
    EXPECT_EQ(node.claims().size(), 1u) << c.path;
    EXPECT_NE(node.post(c.path, R"({"to":")" + c.to + R"("})").find("faucet already claimed"),
              std::string::npos)
        << c.path;
  }
}

// Case and the "0x" are spelling, not another address: one claim an hour for all of them.
TEST(EvmFaucet, EverySpellingOfAnAddressSharesOneClaim) {
  Node node{std::nullopt};
  std::string upper = kAddr;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string first = "0x" + upper;
  const std::string reply = node.post("/evm/faucet", R"({"to":")" + first + R"("})");
  ASSERT_TRUE(committed(reply)) << reply;
  EXPECT_EQ(node.chain().blocks.back().actions.at(0).action,
            action::Action(action::EvmFaucet{first}));
  for (const std::string& to : {kAddr, upper, "0x" + kAddr, first})
    EXPECT_EQ(node.post("/evm/faucet", R"({"to":")" + to + R"("})"), cooldown(61)) << to;
  const auto chain = node.chain();
  EXPECT_EQ(chain.blocks.size(), 2u);
  EXPECT_TRUE(chain.state.evm.balance_of(*evm::parse_address(kAddr)) == state::EVM_FAUCET_WEI);
  const api::Cooldowns claims = node.claims();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims.begin()->first, "evm:0x" + kAddr);
}

TEST(EvmFaucet, TextsThatAreNoAddressAreRefusedAndRecordNothing) {
  Node node{std::nullopt};
  const std::vector<std::string> refused = {
      "",          kAddr.substr(1), kAddr + "0",    "0X" + kAddr,   "0x" + kAddr.substr(1) + "g",
      " " + kAddr, "evm:" + kAddr,  "0x0x" + kAddr, "0x0X" + kAddr,
  };
  for (const std::string& to : refused)
    EXPECT_EQ(node.post("/evm/faucet", R"({"to":")" + to + R"("})"),
              api::err_json("invalid EVM address"))
        << to;
  EXPECT_TRUE(node.claims().empty());
  EXPECT_EQ(node.chain().blocks.size(), 1u);
}

TEST(Faucets, AVexoClaimForEvmColonAddressSharesTheEvmClaimKey) {
  Node node{std::string(kTestSecret)};
  const std::string other = "0x" + std::string(40, 'c');
  // EVM first, then the VEXO text that spells its key; and the reverse order for another one.
  EXPECT_TRUE(committed(node.post("/evm/faucet", R"({"to":")" + kAddr + R"("})")));
  EXPECT_EQ(node.post("/vxm/faucet", R"({"to":"evm:0x)" + kAddr + R"("})"), cooldown(61));
  const std::string vexo = node.post("/vxm/faucet", R"({"to":"evm:)" + other + R"("})");
  EXPECT_NE(vexo, cooldown(61));
  EXPECT_EQ(node.post("/evm/faucet", R"({"to":")" + other + R"("})"), cooldown(61));
  EXPECT_EQ(node.claims().size(), 2u);
}

TEST(Faucets, BodiesThatAreNoRecordAreRefusedAndRecordNothing) {
  Node node{std::string(kTestSecret)};
  struct Case {
    std::string path, body, error;
  };
  const std::vector<Case> cases = {
      {"/vxm/faucet", "{}", "missing field `to` at line 1 column 2"},
      {"/evm/faucet", "{}", "missing field `to` at line 1 column 2"},
      {"/vxm/faucet", "[]",
       "invalid length 0, expected struct FaucetBody with 1 element at line 1 column 2"},
      {"/evm/faucet", "[]",
       "invalid length 0, expected struct EvmFaucetBody with 1 element at line 1 column 2"},
      {"/vxm/faucet", "", "EOF while parsing a value at line 1 column 0"},
      {"/evm/faucet", R"({"to":5})",
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"/vxm/faucet", R"("alice")",
       R"(invalid type: string \"alice\", expected struct FaucetBody at line 1 column 7)"},
      {"/vxm/faucet", R"({"to":"a","to":"a"})", "duplicate field `to` at line 1 column 14"},
      {"/evm/faucet", R"({"to":")" + kAddr + R"("} x)", "trailing characters at line 1 column 51"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(node.post(c.path, c.body), R"({"success":false,"error":")" + c.error + R"("})")
        << c.path << " " << c.body;
  EXPECT_TRUE(node.claims().empty());
  EXPECT_EQ(node.chain().blocks.size(), 1u);
}

}  // namespace
