/*
 * Checks how network::sync_lines turns a Judged (the outcome of judging a peer's block or chain)
 * into the node's log lines. The helpers below build Judged and Rejection values with fixed
 * numbers, so every expected line can be written out in full. The first test runs a table of
 * outcomes through sync_lines with peer id 42 and a requesting flag and compares whole line lists.
 * The second builds one refused chain per rejection kind and checks only the line's fixed prefix
 * and its kind-specific ending.
 */
#include "network/sync_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using blockchain::BlockOutcome;
using blockchain::Judged;
using blockchain::Reject;
using blockchain::Rejection;

// Two distinct addresses, so a line naming the declared proposer and the leader shows which is
// which.
const std::string kLeader = "0x" + std::string(40, 'a');
const std::string kOther = "0x" + std::string(40, 'b');
// 64 characters whose first 12 differ from the rest, so the appended line shows the hash cut to
// its first 12 followed by "...".
const std::string kHash = std::string(12, 'c') + std::string(52, 'd');

// With the defaults, an appended block prints as #7 and a refused chain as "candidate has 8
// block(s), we have 3".
Judged judged(BlockOutcome outcome, uint64_t index = 7, size_t offered = 8, size_t ours = 3) {
  Judged j;
  j.outcome = outcome;
  j.index = index;
  j.hash = kHash;
  j.offered = offered;
  j.ours = ours;
  return j;
}

// The Judged takes its index from the rejection, so lines about the tip name the rejection's
// block: #3 by default, #1 for a replay failure made with index 1.
Judged on_tip(Rejection why, BlockOutcome outcome = BlockOutcome::ask_for_chain) {
  Judged j = judged(outcome, why.index);
  j.on_tip = std::unexpected(std::move(why));
  return j;
}

Rejection rejected(Reject kind, uint64_t index = 3) {
  Rejection r;
  r.kind = kind;
  r.index = index;
  return r;
}

// The wording of every line the node prints about a peer's block or chain.
TEST(SyncLines, EachOutcomeIsReportedInItsOwnWords) {
  // The same proposer and slot with and without a leader, printed as Some("...") or None in the
  // tip line.
  Rejection wrong = rejected(Reject::wrong_proposer);
  wrong.about = blockchain::ProposerDetail{kOther, 1234, kLeader};
  Rejection leaderless = wrong;
  leaderless.about = blockchain::ProposerDetail{kOther, 1234, std::nullopt};
  Rejection failed = rejected(Reject::replay_failed, 1);
  failed.about = blockchain::ActionDetail{"abc"};
  failed.detail = "insufficient LP shares for this provider";

  Rejection wrong_root = rejected(Reject::state_root);
  wrong_root.detail = "declared 00, replayed 11";
  Rejection future = rejected(Reject::bad_time);
  future.detail = "its timestamp 5000 is more than 15 s ahead of our clock (1000)";
  // Puts the rejection in verdict rather than on_tip, which is where the refused-chain line reads
  // it.
  auto refused_by = [](Rejection why) {
    Judged j = judged(BlockOutcome::refused);
    j.verdict = std::unexpected(std::move(why));
    return j;
  };

  // The adopted height is one less than the blocks offered: 4 gives height 3 here, and 6 gives 5
  // below. Three orphans, one failed re-queued action and two left waiting each add one line after
  // the adoption.
  Judged again = judged(BlockOutcome::adopted, 0, 4);
  again.orphans = 3;
  again.again.failures = {{"id-1", "insufficient balance"}};
  again.again.left = 2;
  Judged no_orphans = judged(BlockOutcome::adopted, 0, 6);

  // Printed after a tip rejection only when requesting is true, as the not_next and led-proposer
  // cases show.
  const std::string ask =
      "[chain] block #3 from peer 42 didn't extend our tip, requesting full chain";
  // requesting is passed to sync_lines as its third argument; the same not_next rejection yields
  // the ask line with true and no lines with false.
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
       refused_by(failed),
       true,
       {"[chain] did NOT adopt chain from peer 42: candidate has 8 block(s), we have 3 "
        "(rejected -- not longer, or failed structural/replay validation): replay_failed: "
        "block #1, action abc: insufficient LP shares for this provider"}},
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
      {"asks for the chain", on_tip(rejected(Reject::not_next)), true, {ask}},
      {"a request is open already", on_tip(rejected(Reject::not_next)), false, {}},
      {"a bad hash is not reported", on_tip(rejected(Reject::bad_hash)), false, {}},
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
       on_tip(rejected(Reject::not_stored), BlockOutcome::unstored),
       true,
       {}},
      {"a chain we could not store", judged(BlockOutcome::unstored), true, {}},
      {"a wrong state root",
       on_tip(wrong_root),
       false,
       {"[chain] rejecting block #3: declared state_root does not match replayed state "
        "(declared 00, replayed 11)"}},
      {"a block from the future",
       on_tip(future),
       false,
       {"[chain] rejecting block #3: its timestamp 5000 is more than 15 s ahead of our clock "
        "(1000)"}},
  };
  // The whole list is compared, so an extra or reordered line fails the case.
  for (const Case& c : cases)
    EXPECT_EQ(network::sync_lines(42, c.judged, c.requesting), c.lines) << c.name;
}

// A refused chain's line ends with the verdict's kind and what it says of the block.
TEST(SyncLines, ARefusedChainNamesTheKindAndDetailOfItsVerdict) {
  // No leader, so the reason ends "led by nobody" rather than naming one.
  Rejection wrong = rejected(Reject::wrong_proposer);
  wrong.about = blockchain::ProposerDetail{kOther, 9, std::nullopt};
  // A storage failure's detail is appended after the block number.
  Rejection stored = rejected(Reject::not_stored);
  stored.detail = "No space left on device";
  Rejection late = rejected(Reject::bad_time);
  late.detail = "its timestamp 10 is more than 15 s before its parent's (40)";
  struct Case {
    Rejection why;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {rejected(Reject::not_next),
       "not_next: block #3 does not follow the block before it (index or prev_hash)"},
      {rejected(Reject::bad_hash), "bad_hash: block #3 does not hash to its own hash"},
      {wrong,
       "wrong_proposer: block #3 names proposer " + kOther + ", but slot 9 is led by nobody"},
      {rejected(Reject::not_longer),
       "not_longer: the chain ending in block #3 is not longer than ours (nor as long with a "
       "smaller tip hash)"},
      {stored, "not_stored: block #3 could not be stored: No space left on device"},
      {late, "bad_time: block #3: its timestamp 10 is more than 15 s before its parent's (40)"},
  };
  for (const Case& c : cases) {
    Judged j = judged(BlockOutcome::refused);
    j.verdict = std::unexpected(c.why);
    // Called without the requesting flag; a refused chain is expected to yield exactly one line
    // either way.
    const std::vector<std::string> lines = network::sync_lines(42, j);
    ASSERT_EQ(lines.size(), 1u) << c.reason;
    EXPECT_TRUE(
        lines[0].starts_with("[chain] did NOT adopt chain from peer 42: candidate has 8 "
                             "block(s), we have 3 (rejected -- not longer, or failed "
                             "structural/replay validation): "))
        << lines[0];
    // Together with the starts_with check, this ties the line to the fixed prefix followed
    // directly by the kind's reason.
    EXPECT_TRUE(lines[0].ends_with("validation): " + c.reason)) << lines[0];
  }
}

}  // namespace
