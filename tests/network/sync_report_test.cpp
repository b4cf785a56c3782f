#include "network/sync_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using blockchain::BlockOutcome;
using blockchain::Judged;
using blockchain::Rejected;
using blockchain::Rejection;

const std::string kLeader = "0x" + std::string(40, 'a');
const std::string kOther = "0x" + std::string(40, 'b');
const std::string kHash = std::string(12, 'c') + std::string(52, 'd');

Judged judged(BlockOutcome outcome, uint64_t index = 7, size_t offered = 8, size_t ours = 3) {
  Judged j;
  j.outcome = outcome;
  j.index = index;
  j.hash = kHash;
  j.offered = offered;
  j.ours = ours;
  return j;
}

Judged on_tip(Rejected why, BlockOutcome outcome = BlockOutcome::ask_for_chain) {
  Judged j = judged(outcome, why.index);
  j.on_tip = std::unexpected(std::move(why));
  return j;
}

Rejected rejected(Rejection kind, uint64_t index = 3) {
  Rejected r;
  r.kind = kind;
  r.index = index;
  return r;
}

// The wording of every line the node prints about a peer's block or chain.
TEST(SyncLines, EachOutcomeIsReportedInItsOwnWords) {
  Rejected wrong = rejected(Rejection::wrong_proposer);
  wrong.proposer = kOther;
  wrong.slot = 1234;
  wrong.leader = kLeader;
  Rejected leaderless = wrong;
  leaderless.leader.reset();
  Rejected failed = rejected(Rejection::replay_failed, 1);
  failed.action_id = "abc";
  failed.detail = "insufficient LP shares for this provider";

  Judged again = judged(BlockOutcome::adopted, 0, 4);
  again.orphans = 3;
  again.again.failures = {{"id-1", "insufficient balance"}};
  again.again.left = 2;
  Judged no_orphans = judged(BlockOutcome::adopted, 0, 6);

  const std::string ask =
      "[chain] block #3 from peer 42 didn't extend our tip, requesting full chain";
  struct Case {
    const char* name;
    Judged judged;
    bool requesting;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"an echo", judged(BlockOutcome::held), true, {}},
      {"appended",
       judged(BlockOutcome::appended),
       true,
       {"[chain] accepted block #7 from peer 42 (hash cccccccccccc...)"}},
      {"refused",
       judged(BlockOutcome::refused),
       true,
       {"[chain] did NOT adopt chain from peer 42: candidate has 8 block(s), we have 3 "
        "(rejected -- not longer, or failed structural/replay validation)"}},
      {"adopted",
       no_orphans,
       true,
       {"[chain] adopted a longer chain from peer 42, now at height 5"}},
      {"adopted, with actions to apply again",
       again,
       true,
       {"[chain] adopted a longer chain from peer 42, now at height 3",
        "[chain] re-queued 3 action(s) of abandoned blocks on top of the adopted chain",
        "[chain] re-queued action id-1 failed: insufficient balance",
        "[chain] 2 re-queued action(s) wait for a block of this node"}},
      {"asks for the chain", on_tip(rejected(Rejection::not_next)), true, {ask}},
      {"a request is open already", on_tip(rejected(Rejection::not_next)), false, {}},
      {"a bad hash is not reported", on_tip(rejected(Rejection::bad_hash)), false, {}},
      {"a proposer who does not lead",
       on_tip(wrong),
       true,
       {"[chain] rejecting block #3: declared proposer " + kOther +
            " does not match the stake-weighted leader for slot 1234 (Some(\"" + kLeader + "\"))",
        ask}},
      {"a proposer while nobody leads",
       on_tip(leaderless),
       false,
       {"[chain] rejecting block #3: declared proposer " + kOther +
        " does not match the stake-weighted leader for slot 1234 (None)"}},
      {"an action that fails",
       on_tip(failed),
       false,
       {"[chain] rejecting block #1: action abc failed to replay: "
        "insufficient LP shares for this provider"}},
      {"a block we could not store, which is no fault of the peer's",
       on_tip(rejected(Rejection::not_stored), BlockOutcome::unstored),
       true,
       {}},
      {"a chain we could not store", judged(BlockOutcome::unstored), true, {}},
      {"a wrong state root",
       on_tip(rejected(Rejection::state_root)),
       false,
       {"[chain] rejecting block #3: declared state_root does not match replayed state"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(network::sync_lines(42, c.judged, c.requesting), c.lines) << c.name;
}

}  // namespace
