#include "batcher/batcher.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <filesystem>

#include "consensus/staking_storage.h"
#include "platform/file/file.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace {

namespace asio = boost::asio;
using action::ActionEnvelope;
using batcher::QueuedAction;
using batcher::SubmitResult;

ActionEnvelope ok_action(uint64_t n) {
  return ActionEnvelope::make_at(action::Transfer{"a", "b", n}, static_cast<uint32_t>(n));
}
ActionEnvelope bad_action() { return ActionEnvelope::make_at(action::PerpSetMarkPrice{0}, 0); }

// A node without a data directory, its batcher, and submissions made straight into its queue.
struct Node {
  asio::io_context io;
  std::shared_ptr<blockchain::SharedChain> chain;
  blockchain::Producer producer;  // read when the batcher starts
  std::shared_ptr<batcher::ActionQueue> queue;
  std::vector<block::Block> announced;
  std::vector<std::shared_ptr<batcher::ReplyChannel>> replies;
  // What each reply channel held when the block was announced.
  std::vector<std::optional<SubmitResult>> at_announce;

  explicit Node(std::optional<std::string> data_dir = std::nullopt) {
    fixture::LogCapture loader_lines;
    chain = std::make_shared<blockchain::SharedChain>(
        io.get_executor(), blockchain::Blockchain::load(std::move(data_dir)).value());
    queue = batcher::make_action_queue(io.get_executor());
  }

  void submit(ActionEnvelope e) {
    auto reply = std::make_shared<batcher::ReplyChannel>(io.get_executor(), 1);
    replies.push_back(reply);
    ASSERT_TRUE(queue->try_send(batcher::error_code{}, QueuedAction{std::move(e), reply}));
  }

  std::optional<SubmitResult> take_reply(size_t i) {
    std::optional<SubmitResult> out;
    replies[i]->try_receive([&](batcher::error_code, SubmitResult r) { out = std::move(r); });
    return out;
  }

  // Runs the batcher until `done` holds, then closes the queue so the batcher ends.
  void run_until(const std::function<bool()>& done) {
    asio::co_spawn(asio::make_strand(io),
                   batcher::run_batcher(chain, producer, queue,
                                        [this](const block::Block& b) {
                                          announced.push_back(b);
                                          for (size_t i = 0; i < replies.size(); ++i)
                                            at_announce.push_back(take_reply(i));
                                        }),
                   asio::detached);
    // The batcher also wakes at every second while idle, so progress is bounded in all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (io.run_one_for(std::chrono::seconds(10)) == 0 ||
          std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the batcher stopped making progress";
        break;
      }
    }
    queue->close();
    io.run_for(std::chrono::seconds(5));
  }

  // Runs the batcher until every submitter has its reply, and gives the replies in order.
  std::vector<std::optional<SubmitResult>> run_until_replied() {
    std::vector<std::optional<SubmitResult>> got(replies.size());
    run_until([&] {
      bool all = true;
      for (size_t i = 0; i < got.size(); ++i) {
        if (!got[i]) got[i] = take_reply(i);
        all = all && got[i].has_value();
      }
      return all;
    });
    return got;
  }

  size_t height() { return chain->unsafe_get().blocks.size() - 1; }

  // Makes `leader` the one validator, so this node, validating as another, leads no slot.
  void follow(const std::string& leader) {
    consensus_test::StakingStorage staking;
    staking.push(consensus_test::address_word(*evm::parse_address(leader)), uint256{5});
    chain->unsafe_get().state.evm = staking.state;
    producer.validator_address = "0x" + std::string(40, 'b');
  }
};

TEST(Batcher, ALoneActionGetsABlockOfItsOwn) {
  Node node;
  node.submit(ok_action(1));
  node.run_until([&] { return node.announced.size() == 1; });
  ASSERT_EQ(node.announced.size(), 1u);
  EXPECT_EQ(node.announced[0].actions.size(), 1u);
  EXPECT_EQ(node.announced[0].index, 1u);
  ASSERT_EQ(node.at_announce.size(), 1u);
  EXPECT_EQ(node.at_announce[0], SubmitResult(1)) << "the reply precedes the announcement";
  EXPECT_EQ(node.chain->unsafe_get().blocks.back(), node.announced[0]);
}

TEST(Batcher, SixtyFourWaitingActionsFillOneBlockAndTheRestStartTheNext) {
  Node node;
  for (uint64_t i = 1; i <= 65; ++i) node.submit(ok_action(i));
  node.run_until([&] { return node.announced.size() == 2; });
  ASSERT_EQ(node.announced.size(), 2u);
  EXPECT_EQ(node.announced[0].actions.size(), batcher::MAX_BATCH_ACTIONS);
  EXPECT_EQ(node.announced[1].actions.size(), 1u);
  EXPECT_EQ(node.announced[1].actions[0], ok_action(65));
  // Each announcement takes the replies sent so far: the first all 64 of block 1, the second
  // the 65th's.
  ASSERT_EQ(node.at_announce.size(), 2 * 65u);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(node.at_announce[i], SubmitResult(1)) << i;
  EXPECT_FALSE(node.at_announce[64].has_value());
  EXPECT_EQ(node.at_announce[65 + 64], SubmitResult(2));
}

TEST(Batcher, EachSubmitterHearsItsOwnOutcome) {
  Node node;
  node.submit(ok_action(1));
  node.submit(bad_action());
  node.submit(ok_action(2));
  node.run_until([&] { return node.announced.size() == 1; });
  ASSERT_EQ(node.announced.size(), 1u);
  EXPECT_EQ(node.announced[0].actions, (std::vector<ActionEnvelope>{ok_action(1), ok_action(2)}));
  EXPECT_EQ(node.at_announce[0], SubmitResult(1));
  EXPECT_EQ(node.at_announce[1], SubmitResult(std::unexpected("mark price must be non-zero")));
  EXPECT_EQ(node.at_announce[2], SubmitResult(1));
}

TEST(Batcher, NothingSucceedsNoBlockNoAnnouncement) {
  Node node;
  node.submit(bad_action());
  node.submit(bad_action());
  const std::vector<std::optional<SubmitResult>> got = node.run_until_replied();
  EXPECT_TRUE(node.announced.empty());
  EXPECT_EQ(node.height(), 0u);
  EXPECT_EQ(got[0], SubmitResult(std::unexpected("mark price must be non-zero")));
}

TEST(Batcher, OutsideItsSlotEveryActionHearsTheSameRefusal) {
  Node node;
  const std::string leader = "0x" + std::string(40, 'a');
  node.follow(leader);
  node.submit(ok_action(1));
  node.submit(ok_action(2));
  const std::vector<std::optional<SubmitResult>> got = node.run_until_replied();
  EXPECT_TRUE(node.announced.empty());
  EXPECT_EQ(node.height(), 0u);
  for (const auto& r : got) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().starts_with("not the leader for slot ")) << r->error();
    EXPECT_TRUE(r->error().ends_with("; current leader is " + leader)) << r->error();
  }
  EXPECT_EQ(got[0], got[1]);
}

TEST(Batcher, ASubmitterThatLeftDoesNotStopItsAction) {
  Node node;
  node.submit(ok_action(1));
  node.replies[0]->close();  // nobody waits for this reply any more
  node.run_until([&] { return node.announced.size() == 1; });
  EXPECT_EQ(node.height(), 1u);
  EXPECT_EQ(node.announced[0].actions.size(), 1u);
}

// A block that cannot be stored is not made: every submitter of its batch hears why, nothing is
// announced, and the next batch is stored once the disk has room again.
TEST(Batcher, ABlockThatCannotBeStoredIsRefusedToEverySubmitter) {
  const std::filesystem::path dir = test_support::scratch_dir("batcher_full_disk");
  Node node(dir.string());
  file::set_fault_hook([](file::Step step, std::string_view path) -> std::optional<file::Fault> {
    if (path.find("chain.json") == std::string_view::npos) return std::nullopt;
    return step == file::Step::write ? std::optional(file::Fault{ENOSPC, true}) : std::nullopt;
  });
  node.submit(ok_action(1));
  node.submit(bad_action());
  node.submit(ok_action(2));
  std::vector<std::optional<SubmitResult>> got;
  std::string lines;
  {
    fixture::LogCapture capture;
    got = node.run_until_replied();
    lines = capture.out();
  }
  file::set_fault_hook(nullptr);
  EXPECT_TRUE(lines.starts_with("[chain] failed to write ")) << lines;
  for (const auto& r : got)
    EXPECT_EQ(r,
              SubmitResult(std::unexpected("block could not be stored: No space left on device")));
  EXPECT_TRUE(node.announced.empty());
  EXPECT_EQ(node.height(), 0u);
  EXPECT_EQ(node.chain->unsafe_get().state, state::WorldState::make_default());

  Node again(dir.string());
  again.submit(ok_action(3));
  again.run_until([&] { return again.announced.size() == 1; });
  ASSERT_EQ(again.at_announce.size(), 1u);
  EXPECT_EQ(again.at_announce[0], SubmitResult(1));
  again.chain->unsafe_get().wait_for_snapshots();
}

}  // namespace

namespace {

// Actions of abandoned blocks that wait for this node: they go first into its next block, and
// without any submission the start of a slot it leads is enough.
TEST(Batcher, WaitingActionsGoFirstIntoTheNextBlock) {
  {
    Node node;
    node.chain->unsafe_get().waiting = {ok_action(7), ok_action(8)};
    node.submit(ok_action(1));
    node.run_until([&] { return node.announced.size() == 2; });
    ASSERT_EQ(node.announced.size(), 2u);
    EXPECT_EQ(node.announced[0].actions, (std::vector<ActionEnvelope>{ok_action(7), ok_action(8)}));
    EXPECT_EQ(node.announced[1].actions, std::vector<ActionEnvelope>{ok_action(1)});
    // Its reply is there once its own block is announced, not before.
    EXPECT_EQ(node.at_announce, (std::vector<std::optional<SubmitResult>>{std::nullopt, 2}));
    EXPECT_TRUE(node.chain->unsafe_get().waiting.empty());
  }
  {
    Node idle;
    idle.chain->unsafe_get().waiting = {ok_action(9)};
    idle.run_until([&] { return idle.announced.size() == 1; });
    EXPECT_EQ(idle.announced.at(0).actions, std::vector<ActionEnvelope>{ok_action(9)});
    EXPECT_TRUE(idle.chain->unsafe_get().waiting.empty());
  }
}

// Outside its slot a validator refuses new submissions at once, and the waiting actions stay.
TEST(Batcher, OutsideItsSlotWaitingActionsStayAndSubmissionsAreRefused) {
  Node node;
  node.follow("0x" + std::string(40, 'a'));
  node.chain->unsafe_get().waiting = {ok_action(7)};
  node.submit(ok_action(1));
  const std::vector<std::optional<SubmitResult>> got = node.run_until_replied();
  ASSERT_FALSE(*got[0]);
  EXPECT_TRUE(got[0]->error().starts_with("not the leader for slot ")) << got[0]->error();
  EXPECT_TRUE(node.announced.empty());
  EXPECT_EQ(node.chain->unsafe_get().waiting, std::vector<ActionEnvelope>{ok_action(7)});
}

}  // namespace
