/*
 * Exercises Blockchain: making blocks from batches (finalize_batch), judging a peer's next block
 * (try_append) or whole chain (replace_chain, replace_from), holding the actions an adoption
 * drops, writing to a data directory, and fork choice through accept_block, accept_chain and
 * ChainCandidate. Chains come from fixture helpers, and peer_block makes the block a peer would
 * send from a copy without a data directory, so the chain under test is untouched. Refusals are
 * checked as a Verdict whose error is a Rejection of a given Reject kind, and a refusal must leave
 * blocks and state as they were.
 */
#include "blockchain/blockchain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "blockchain/chain_view.h"
#include "blockchain/fork_choice.h"
#include "consensus/consensus.h"
#include "consensus/staking_storage.h"
#include "support/chain_fixture.h"
#include "support/scratch_dir.h"

namespace {

using action::ActionEnvelope;
using block::Block;
using blockchain::Blockchain;

namespace fs = std::filesystem;

// A directory of this process alone, empty at the start.
fs::path scratch_dir(const std::string& name) {
  // The prefix keeps these directories apart from those of other test files.
  return test_support::scratch_dir("blockchain_" + name);
}

using fixture::captured;
using fixture::env;
using fixture::kAdd;
using fixture::kBadPrice;
using fixture::kFaucet;
using fixture::kFaucetTo;
using fixture::kRemove;
using fixture::read_file;

// kLeader is "0x" followed by forty 'a's, as the LeaderGate case without the prefix shows; kOther
// is a second address that no case makes the sole validator beside kLeader.
const std::string kLeader = fixture::address('a');
const std::string kOther = fixture::address('b');

// A validator set whose one member leads every slot.
evm::EvmState one_validator(const std::string& address) {
  // Stakes 1000 for the one address and returns the resulting EVM state, to be set as
  // chain.state.evm so the validator set has one member.
  consensus_test::StakingStorage s;
  s.push(consensus_test::address_word(*evm::parse_address(address)), uint256{1000});
  return s.state;
}

// Wall-clock seconds, the unit of block timestamps; tests read it around calls that stamp a block
// from the clock.
uint64_t now_seconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The next block a peer would make on top of `chain` with these envelopes.
Block peer_block(const Blockchain& chain, std::vector<ActionEnvelope> actions,
                 std::optional<std::string> proposer = std::nullopt) {
  // The copy drops data_dir, so making the block writes nothing to disk and leaves `chain` as it
  // was.
  Blockchain copy = chain;
  copy.data_dir.reset();
  // No proposer and a slot length of 1000, so no leader gate applies; the block is dereferenced,
  // so the envelopes must succeed.
  auto made = copy.finalize_batch(std::move(actions), std::nullopt, 1000);
  Block b = *made->block;
  // A proposer given here is set after the block was made and the block is rehashed; nothing
  // checks it against the leader at this point.
  if (proposer) {
    b.proposer = std::move(proposer);
    b.hash = Block::compute_hash(b);
  }
  return b;
}

// A failing envelope gets an error in its place among the outcomes but is left out of the block;
// the others keep batch order.
TEST(FinalizeBatch, KeepsTheSucceedingEnvelopesInBatchOrder) {
  Blockchain chain = Blockchain::fresh();
  const uint64_t before = now_seconds();
  auto out = chain.finalize_batch({kFaucet, kBadPrice, kAdd}, std::nullopt, 1000);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->outcomes.size(), 3u);
  EXPECT_TRUE(out->outcomes[0]);
  EXPECT_EQ(out->outcomes[1].error(), "mark price must be non-zero");
  EXPECT_TRUE(out->outcomes[2]);
  ASSERT_TRUE(out->block);
  const Block& b = *out->block;
  EXPECT_EQ(b.actions, (std::vector<ActionEnvelope>{kFaucet, kAdd}));
  EXPECT_EQ(b.index, 1u);
  EXPECT_EQ(b.prev_hash, Block::genesis().hash);
  // The timestamp comes from the clock during finalize_batch, so it lies between the two readings.
  EXPECT_GE(b.timestamp, before);
  EXPECT_LE(b.timestamp, now_seconds());
  // The state root is the chain's state after the block, and no proposer is named when none was
  // given.
  EXPECT_EQ(b.state_root, chain.state.compute_state_root());
  EXPECT_FALSE(b.proposer);
  EXPECT_TRUE(Block::is_valid(b));
  ASSERT_EQ(chain.blocks.size(), 2u);
  EXPECT_EQ(chain.blocks.back(), b);
  // The pool shows only kAdd's effect; the failed envelope between the two changed nothing.
  EXPECT_EQ(chain.state.pool.reserve_a, 100u);
}

TEST(FinalizeBatch, LaterEnvelopesSeeEarlierOnesOfTheSameBatch) {
  Blockchain chain = Blockchain::fresh();
  // Alone kRemove fails, yet the call succeeds and reports the failure in its outcome.
  auto alone = chain.finalize_batch({kRemove}, std::nullopt, 1000);
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->outcomes[0]);
  // Behind kAdd in the same batch kRemove succeeds, since each envelope is applied to the state
  // the previous one left.
  auto both = chain.finalize_batch({kAdd, kRemove}, std::nullopt, 1000);
  ASSERT_TRUE(both && both->outcomes[0] && both->outcomes[1]);
  EXPECT_EQ(both->block->actions.size(), 2u);
}

TEST(FinalizeBatch, NoBlockWhenNothingSucceeds) {
  for (const std::vector<ActionEnvelope>& batch :
       {std::vector<ActionEnvelope>{}, std::vector<ActionEnvelope>{kBadPrice, kRemove}}) {
    // A fresh directory per batch, so the existence check sees only this batch's writes.
    const fs::path dir = scratch_dir("no_block");
    Blockchain chain = Blockchain::fresh(dir.string());
    const state::WorldState before = chain.state;
    // Both an empty batch and one whose envelopes all fail make no block: outcomes still match the
    // batch one for one.
    auto out = chain.finalize_batch(batch, std::nullopt, 1000);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->block);
    EXPECT_EQ(out->outcomes.size(), batch.size());
    EXPECT_EQ(chain.blocks.size(), 1u);
    EXPECT_EQ(chain.state, before);
    // Without a block the data directory is not even created.
    EXPECT_FALSE(fs::exists(dir)) << "nothing is written";
  }
}

TEST(FinalizeBatch, LeaderGate) {
  struct Case {
    const char* name;
    std::optional<std::string> proposer;
    bool with_validator;
    bool made;
    std::optional<std::string> block_proposer;
  };
  // No proposer skips the gate; an empty validator set lets the block be made but names no
  // proposer; otherwise only the exact leader address, 0x included, may make it and is named.
  const std::vector<Case> cases = {
      {"not a validator node", std::nullopt, true, true, std::nullopt},
      {"validator set empty", kLeader, false, true, std::nullopt},
      {"the leader", kLeader, true, true, kLeader},
      {"another address", kOther, true, false, std::nullopt},
      {"the leader without 0x", std::string(40, 'a'), true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Blockchain chain = Blockchain::fresh();
    // kLeader is the one validator, so it leads every slot.
    if (c.with_validator) chain.state.evm = one_validator(kLeader);
    const uint64_t slot_before = now_seconds();
    auto out = chain.finalize_batch({kFaucet}, c.proposer, 1000);
    // A refused batch is an error, not a BatchOutcome, and none of its envelopes is applied.
    if (!c.made) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_TRUE(out.error().starts_with("not the leader for slot ")) << out.error();
      EXPECT_TRUE(out.error().ends_with("; current leader is " + kLeader)) << out.error();
      // substr(24) skips "not the leader for slot " and stoull stops at the ';'; with one-second
      // slots the slot is at least the seconds read before.
      const uint64_t slot = std::stoull(out.error().substr(24));
      EXPECT_GE(slot, slot_before);
      EXPECT_EQ(chain.blocks.size(), 1u) << c.name;
      EXPECT_EQ(chain.state.evm.balance_of(*evm::parse_address(kFaucetTo)), 0u)
          << "nothing applied";
      continue;
    }
    ASSERT_TRUE(out && out->block) << c.name;
    // Comparing optionals checks both that a proposer is present and that it is the right one, or
    // that none is.
    EXPECT_EQ(out->block->proposer, c.block_proposer) << c.name;
  }
}

// Every verdict on a peer's next block, with what its report needs. No verdict is printed here:
// the peer code reports them.
TEST(TryAppend, AVerdictByKindForEachRuleAndNothingPrinted) {
  using blockchain::Reject;
  using Make = std::function<Block(const Blockchain&)>;
  // Changes a block and recomputes its hash, so the rule under test refuses it rather than
  // bad_hash.
  auto rehashed = [](Block b, const std::function<void(Block&)>& change) {
    change(b);
    b.hash = Block::compute_hash(b);
    return b;
  };
  // The second envelope fails: the block goes, and so does the first envelope's effect.
  auto failing = [&](std::string id) {
    return [=](const Blockchain& c) {
      return rehashed(peer_block(c, {kAdd}), [&](Block& b) {
        // Removing liquidity for a provider with none fails on replay; clearing state_root keeps
        // the root check out of the way.
        b.actions.push_back(env(action::AmmRemoveLiquidity{"nobody", 1}, id));
        b.state_root.reset();
      });
    };
  };
  struct Case {
    const char* name;
    bool validators;  // kLeader is the one validator
    Make make;
    std::optional<blockchain::Rejection> rejected;  // none: appended
  };
  // Builds the expected Rejection at index 1; only wrong_proposer and replay_failed fill `about`,
  // and the proposer case's slot stays 0 until the loop sets it from the block.
  auto why = [](Reject kind, std::string proposer = "", std::optional<std::string> leader = {},
                std::string action_id = "", std::string detail = "") {
    blockchain::Rejection r;
    r.kind = kind;
    r.index = 1;
    if (kind == Reject::wrong_proposer)
      r.about = blockchain::ProposerDetail{std::move(proposer), 0, std::move(leader)};
    if (kind == Reject::replay_failed) r.about = blockchain::ActionDetail{std::move(action_id)};
    r.detail = std::move(detail);
    return r;
  };
  // A block without a proposer is not leader-checked; a proposer while no validator leads is
  // refused; a replay failure names the envelope id cut to its first eight characters and the
  // action's error text.
  const std::vector<Case> cases = {
      {"the next block", false, [](const Blockchain& c) { return peer_block(c, {kFaucet}); }, {}},
      {"no proposer: no leader check, even with validators",
       true,
       [](const Blockchain& c) { return peer_block(c, {kFaucet}); },
       {}},
      {"the leader as proposer",
       true,
       [](const Blockchain& c) { return peer_block(c, {kFaucet}, kLeader); },
       {}},
      {"no state root, any timestamp",
       false,
       [&](const Blockchain& c) {
         return rehashed(peer_block(c, {kFaucet}), [](Block& b) {
           b.state_root.reset();
           b.timestamp = 5;  // long past, and still after its parent, the genesis block
         });
       },
       {}},
      {"an index that skips one", false,
       [&](const Blockchain& c) {
         // Index 2 on a chain whose tip is genesis skips index 1.
         return rehashed(peer_block(c, {kFaucet}), [](Block& b) { b.index = 2; });
       },
       [&] {
         // The reported index is the block's own, 2, not the expected 1.
         auto r = why(Reject::not_next);
         r.index = 2;
         return r;
       }()},
      {"another prev_hash", false,
       [&](const Blockchain& c) {
         // A prev_hash naming no block of ours is refused as not_next as well.
         return rehashed(peer_block(c, {kFaucet}),
                         [](Block& b) { b.prev_hash = std::string(64, 'f'); });
       },
       why(Reject::not_next)},
      {"an upper-case hash", false,
       [](const Blockchain& c) {
         // Upper-casing the hex leaves the digest's value but fails the exact-text hash check, so
         // no rehash here.
         Block b = peer_block(c, {kFaucet});
         for (char& ch : b.hash)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return b;
       },
       why(Reject::bad_hash)},
      {"another proposer", true,
       [](const Blockchain& c) { return peer_block(c, {kFaucet}, kOther); },
       why(Reject::wrong_proposer, kOther, kLeader)},
      {"a proposer while no validator leads", false,
       [](const Blockchain& c) { return peer_block(c, {kFaucet}, kLeader); },
       why(Reject::wrong_proposer, kLeader)},
      {"an action that fails", false, failing("abc"),
       why(Reject::replay_failed, "", {}, "abc", "insufficient LP shares for this provider")},
      {"an action with a long id", false, failing(std::string(64, 'e')),
       why(Reject::replay_failed, "", {}, "eeeeeeee", "insufficient LP shares for this provider")},
      {"a wrong state root", false,
       [&](const Blockchain& c) {
         // A root that no replay yields, rehashed so only the root check refuses it.
         return rehashed(peer_block(c, {kFaucet}),
                         [](Block& b) { b.state_root = std::string(64, '0'); });
       },
       why(Reject::state_root)},
  };
  for (const Case& c : cases) {
    Blockchain chain = Blockchain::fresh();
    if (c.validators) chain.state.evm = one_validator(kLeader);
    // The state before judging, to show a refused block leaves nothing behind.
    const state::WorldState before = chain.state;
    const Block b = c.make(chain);
    blockchain::Verdict verdict;
    // try_append prints nothing whatever its verdict; reporting is left to the caller.
    EXPECT_EQ(captured([&] { verdict = chain.try_append(b); }), "") << c.name;
    if (!c.rejected) {
      EXPECT_TRUE(verdict) << c.name;
      EXPECT_EQ(chain.blocks.back(), b) << c.name;
      // A block without a root is still taken, so the root is compared only when declared.
      if (b.state_root) {
        EXPECT_EQ(chain.state.compute_state_root(), *b.state_root) << c.name;
      }
      continue;
    }
    ASSERT_FALSE(verdict) << c.name;
    blockchain::Rejection want = *c.rejected;
    if (want.kind == Reject::wrong_proposer)  // slots of 1 s
      std::get<blockchain::ProposerDetail>(want.about).slot = b.timestamp;
    // The expected detail replays the envelopes on a clone, ignoring their outcomes, and names
    // both roots as "declared X, replayed Y".
    if (want.kind == Reject::state_root) {
      state::WorldState replayed = chain.state.clone();
      for (const ActionEnvelope& e : b.actions) (void)replayed.apply(e.action, 1, b.timestamp);
      want.detail = "declared " + *b.state_root + ", replayed " + replayed.compute_state_root();
    }
    EXPECT_EQ(verdict.error(), want) << c.name;
    // A refused block leaves the chain length and state as before, including any effect of
    // envelopes before the failing one.
    EXPECT_EQ(chain.blocks.size(), 1u) << c.name;
    EXPECT_EQ(chain.state, before) << c.name;
  }
}

// A peer's block is judged by its timestamp against our clock and its parent's: a little drift
// is fine, more than 15 s is refused, on our tip and in a whole chain alike.
TEST(TryAppend, ABlockStampedFarFromOurClockOrItsParentIsRefused) {
  const uint64_t now = now_seconds();
  // The parent is stamped 100 s ago and is still taken: only more than 15 s ahead of our clock or
  // more than 15 s before the parent is refused.
  const uint64_t parent_time = now - 100;
  struct Case {
    const char* name;
    uint64_t timestamp;
    const char* refusal;  // nullptr: taken
  };
  // Boundaries: parent_time - 15 is taken and - 16 refused; now + 5 is taken while now + 60 and
  // now + 3600 are refused.
  const std::vector<Case> cases = {
      {"as old as its parent allows", parent_time - 15, nullptr},
      {"a second older than that", parent_time - 16, " s before its parent's ("},
      {"a little ahead of our clock", now + 5, nullptr},
      {"a minute ahead", now + 60, " s ahead of our clock ("},
      {"an hour ahead", now + 3600, " s ahead of our clock ("},
  };
  // A block with no actions linked to its parent and hashed, so the time rules are the only ones
  // in play.
  auto block_on = [](const Block& parent, uint64_t timestamp) {
    Block b;
    b.index = parent.index + 1;
    b.timestamp = timestamp;
    b.prev_hash = parent.hash;
    b.hash = Block::compute_hash(b);
    return b;
  };
  for (const Case& c : cases) {
    Blockchain chain = Blockchain::fresh();
    const Block parent = block_on(chain.blocks.back(), parent_time);
    const Block b = block_on(parent, c.timestamp);
    const std::vector<Block> whole{chain.blocks[0], parent, b};
    // The parent goes onto our tip first, so b is judged against it there.
    ASSERT_TRUE(chain.try_append(parent)) << c.name;
    Blockchain from_genesis = Blockchain::fresh();
    // The same block is judged on our tip by try_append and inside a whole chain by replace_chain
    // from genesis; both must give bad_time at index 2.
    for (const blockchain::Verdict& verdict :
         {chain.try_append(b), from_genesis.replace_chain(whole)}) {
      if (c.refusal == nullptr) {
        EXPECT_TRUE(verdict) << c.name;
        continue;
      }
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_EQ(verdict.error().kind, blockchain::Reject::bad_time) << c.name;
      EXPECT_EQ(verdict.error().index, 2u) << c.name;
      // Both times are named: the block's, then ours or its parent's.
      const std::string& detail = verdict.error().detail;
      EXPECT_TRUE(detail.starts_with("its timestamp " + std::to_string(c.timestamp) +
                                     " is more than 15" + c.refusal))
          << c.name << ": " << detail;
      if (std::string(c.refusal).find("parent") != std::string::npos) {
        EXPECT_TRUE(detail.ends_with("(" + std::to_string(parent_time) + ")")) << detail;
      }
    }
    // After a refusal our chain holds genesis and the parent, and the chain from genesis holds
    // genesis alone.
    EXPECT_EQ(chain.blocks.size(), c.refusal ? 2u : 3u) << c.name;
    EXPECT_EQ(from_genesis.blocks.size(), c.refusal ? 1u : 3u) << c.name;
  }
}

// A chain of n blocks made by a node, for the replace rules.
Blockchain made_chain(const std::vector<std::vector<ActionEnvelope>>& batches) {
  return fixture::chain_of(batches);
}

TEST(ReplaceChain, LengthThenTipHashDecide) {
  Blockchain ours = made_chain({{kFaucet}, {kAdd}});
  const Blockchain longer = made_chain({{kFaucet}, {kAdd}, {kRemove}});
  const Blockchain shorter = made_chain({{kFaucet}});
  // A candidate must be longer, or as long with a tip hash that compares smaller as text; else
  // not_longer.
  for (const auto& candidate : {shorter.blocks.to_vector(), ours.blocks.to_vector()}) {
    // An identical copy is refused too: its tip hash is not smaller.
    auto verdict = ours.replace_chain(candidate);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().kind, blockchain::Reject::not_longer);
  }

  // Two different chains of the same length: only the one with the smaller tip hash wins.
  Blockchain rival = made_chain({{kFaucet}, {env(action::AmmAddLiquidity{"lp", 5, 5})}});
  // The second batch differs, so the rival's tip differs from ours while the lengths match.
  ASSERT_NE(rival.blocks.back().hash, ours.blocks.back().hash);
  // Which tip hash is smaller is only known at run time, so the roles are chosen here.
  Blockchain& small = rival.blocks.back().hash < ours.blocks.back().hash ? rival : ours;
  Blockchain& large = &small == &rival ? ours : rival;
  // Copies, so small and large stay unchanged as the reference for the checks.
  Blockchain a = large, b = small;
  EXPECT_TRUE(a.replace_chain(small.blocks.to_vector()));
  EXPECT_EQ(a.blocks, small.blocks);
  EXPECT_EQ(a.state, small.state);
  EXPECT_EQ(b.replace_chain(large.blocks.to_vector()).error().kind, blockchain::Reject::not_longer);

  // Adopting the longer chain replays it, giving the state the longer chain built itself.
  EXPECT_TRUE(ours.replace_chain(longer.blocks.to_vector()));
  EXPECT_EQ(ours.state, longer.state);
}

// What an adoption drops: the envelopes of our blocks past the shared prefix, in chain order,
// less those the adopted chain holds anywhere.
TEST(ReplaceChain, YieldsTheAbandonedEnvelopesTheAdoptedChainLacks) {
  auto faucet = [](const char* id) { return env(action::EvmFaucet{kFaucetTo}, id); };
  const Blockchain base = made_chain({{faucet("shared")}});
  // Each case grows its own copy of base, so ours and theirs share genesis and the "shared" block.
  auto extend = [&](const std::vector<std::vector<ActionEnvelope>>& batches) {
    Blockchain c = base;
    for (const auto& batch : batches) EXPECT_TRUE(c.finalize_batch(batch, std::nullopt, 1000));
    return c;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<ActionEnvelope>> ours, theirs;
    std::vector<std::string> abandoned;
    bool theirs_grows_ours = false;  // theirs is ours and one more block
  };
  // In the first case o1 and o2 are dropped, but "both" is not, since theirs holds the same
  // envelope at another height.
  const std::vector<Case> cases = {
      {"fork past the shared block",
       {{faucet("o1"), faucet("both")}, {faucet("o2")}},
       {{faucet("both")}, {faucet("t1")}, {faucet("t2")}},
       {"o1", "o2"}},
      {"theirs holds ours later on", {{faucet("o1")}}, {{faucet("t1")}, {faucet("o1")}}, {}},
      // The same id for another action does not stand for ours.
      {"theirs reuses our id",
       {{faucet("o1")}},
       {{env(action::EvmFaucet{fixture::address('2')}, "o1")}, {faucet("t1")}},
       {"o1"}},
      {"theirs extends ours", {{faucet("o1")}}, {{faucet("t1")}}, {}, true},
  };
  for (const Case& c : cases) {
    Blockchain ours = extend(c.ours);
    Blockchain theirs = c.theirs_grows_ours ? ours : extend(c.theirs);
    // For the last case theirs starts as a copy of ours and grows one block, so nothing of ours is
    // abandoned.
    if (c.theirs_grows_ours)
      for (const auto& batch : c.theirs)
        EXPECT_TRUE(theirs.finalize_batch(batch, std::nullopt, 1000));
    std::vector<ActionEnvelope> abandoned;
    ASSERT_TRUE(ours.replace_chain(theirs.blocks.to_vector(), &abandoned)) << c.name;
    std::vector<std::string> ids;
    for (const ActionEnvelope& e : abandoned) ids.push_back(e.id);
    EXPECT_EQ(ids, c.abandoned) << c.name;
  }
  // A refused candidate yields nothing.
  Blockchain ours = extend({{faucet("o1")}, {faucet("o2")}});
  std::vector<ActionEnvelope> abandoned;
  EXPECT_FALSE(ours.replace_chain(base.blocks.to_vector(), &abandoned));
  EXPECT_TRUE(abandoned.empty());
}

// A transfer acknowledged in block 1, and a longer chain whose block 1 reuses its id for another
// transfer: after the adoption the acknowledged transfer is applied again.
TEST(ReplaceChain, AnAcknowledgedActionIsNotUnmadeByAReusedId) {
  // Both first blocks hold an envelope with the id "paid" but with another transfer, so ours
  // counts as dropped and waits.
  const ActionEnvelope paid = env(action::Transfer{"alice", "bob", 5}, "paid");
  Blockchain ours = made_chain({{paid}});
  Blockchain theirs = made_chain({{env(action::Transfer{"carol", "dave", 0}, "paid")}, {kAdd}});
  ASSERT_TRUE(ours.replace_chain(theirs.blocks.to_vector()));
  EXPECT_EQ(ours.waiting, std::vector<ActionEnvelope>{paid});
  // With no proposer the waiting transfer goes into one new block on top of the adopted chain's
  // three, and bob receives the 5.
  const blockchain::WaitingBlocks made = ours.make_waiting_blocks(std::nullopt, 1000);
  ASSERT_EQ(made.blocks.size(), 1u);
  EXPECT_EQ(made.blocks[0].actions, std::vector<ActionEnvelope>{paid});
  EXPECT_EQ(ours.blocks.size(), 4u);
  EXPECT_EQ(ours.state.balances.get_or("bob", 0), 5);
  EXPECT_TRUE(ours.waiting.empty());
}

// Actions an adoption drops wait, in their order, while the node may not make a block; they are
// never failed for the slot, and go into its next block once it leads.
TEST(Waiting, DroppedActionsWaitForTheNodesOwnSlot) {
  const ActionEnvelope a = env(action::Transfer{"alice", "bob", 1}, "a");
  const ActionEnvelope b = env(action::Transfer{"bob", "carol", 1}, "b");
  Blockchain ours = made_chain({{a}, {b}});
  Blockchain theirs = made_chain({{kFaucet}, {kAdd}, {kRemove}});
  // Adopting drops both blocks of ours, and a and b wait in their original order.
  ASSERT_TRUE(ours.replace_chain(theirs.blocks.to_vector()));
  const std::vector<ActionEnvelope> dropped{a, b};
  EXPECT_EQ(ours.waiting, dropped);

  // With kOther as the one validator, kLeader is not let make a block: nothing is made, nothing
  // fails, and both stay waiting.
  ours.state.evm = one_validator(kOther);
  const auto outside = ours.make_waiting_blocks(kLeader, 1000);
  EXPECT_TRUE(outside.blocks.empty());
  EXPECT_TRUE(outside.failures.empty());
  EXPECT_EQ(outside.left, 2u);
  EXPECT_EQ(ours.waiting, dropped);
  EXPECT_EQ(ours.blocks.size(), 4u);

  // Once kLeader leads, both waiting actions go into a single block naming it as proposer.
  ours.state.evm = one_validator(kLeader);
  const auto inside = ours.make_waiting_blocks(kLeader, 1000);
  ASSERT_EQ(inside.blocks.size(), 1u);
  EXPECT_EQ(inside.blocks[0].actions, dropped);
  EXPECT_EQ(inside.blocks[0].proposer, kLeader);
  EXPECT_EQ(inside.left, 0u);
  EXPECT_TRUE(ours.waiting.empty());
}

// A waiting action goes once a block that holds the same envelope is accepted; a block holding
// its id with another action leaves it waiting.
TEST(Waiting, AnAcceptedBlockHoldingTheEnvelopeSettlesIt) {
  const ActionEnvelope a = env(action::Transfer{"alice", "bob", 1}, "a");
  const ActionEnvelope b = env(action::Transfer{"bob", "carol", 1}, "b");
  Blockchain ours = made_chain({{a, b}});
  Blockchain theirs = made_chain({{kFaucet}, {kAdd}});
  ASSERT_TRUE(ours.replace_chain(theirs.blocks.to_vector()));
  ASSERT_EQ(ours.waiting.size(), 2u);
  // A block holding the id "a" with another transfer settles nothing.
  ASSERT_TRUE(ours.try_append(peer_block(ours, {env(action::Transfer{"x", "y", 2}, "a")})));
  EXPECT_EQ(ours.waiting.size(), 2u);
  // The block holding a's exact envelope settles a and leaves b.
  ASSERT_TRUE(ours.try_append(peer_block(ours, {a})));
  EXPECT_EQ(ours.waiting, std::vector<ActionEnvelope>{b});
  // An adopted chain that holds it settles it too.
  Blockchain longer = ours;
  // longer holds b in a new block and is one block longer than ours, so adopting it settles b.
  ASSERT_TRUE(longer.finalize_batch({b}, std::nullopt, 1000));
  ASSERT_TRUE(longer.finalize_batch({kRemove}, std::nullopt, 1000));
  ASSERT_TRUE(ours.replace_chain(longer.blocks.to_vector()));
  EXPECT_TRUE(ours.waiting.empty());
}

// With a data directory the waiting actions are kept in a file of their own and come back after
// a restart; those the stored chain already holds (a crash between the two writes) do not.
TEST(Waiting, WaitingActionsSurviveARestart) {
  const fs::path dir = scratch_dir("waiting_restart");
  const ActionEnvelope a = env(action::Transfer{"alice", "bob", 1}, "a");
  const ActionEnvelope b = env(action::Transfer{"bob", "carol", 1}, "b");
  Blockchain ours = Blockchain::fresh(dir.string());
  // The batch makes block 1 in the directory; adopting a longer chain then drops a and b and
  // writes them to the waiting file.
  ASSERT_TRUE(ours.finalize_batch({a, b}, std::nullopt, 1000));
  ASSERT_TRUE(ours.replace_chain(made_chain({{kFaucet}, {kAdd}}).blocks.to_vector()));
  // Pending snapshot writes are waited for, so the files are complete when read.
  ours.wait_for_snapshots();
  std::string list;
  action::write_compact_list(list, std::vector<ActionEnvelope>{a, b});
  EXPECT_EQ(read_file(dir / "waiting_actions.json"), list);

  std::string lines;
  Blockchain again;
  // Loading restores the waiting actions and prints how many wait.
  lines = captured([&] { again = Blockchain::load(dir.string()).value(); });
  EXPECT_EQ(again.waiting, (std::vector<ActionEnvelope>{a, b}));
  EXPECT_NE(lines.find("[chain] 2 action(s) of abandoned blocks wait for a block of this node"),
            std::string::npos)
      << lines;

  // A is in a stored block, but the file still lists it.
  ASSERT_TRUE(again.try_append(peer_block(again, {a})));
  again.wait_for_snapshots();
  // Rewrites the file with both envelopes, as after a crash before it was updated; the load must
  // drop a, which the stored chain holds.
  std::ofstream(dir / "waiting_actions.json", std::ios::trunc) << list;
  Blockchain third;
  (void)captured([&] { third = Blockchain::load(dir.string()).value(); });
  EXPECT_EQ(third.waiting, std::vector<ActionEnvelope>{b});
  // Waits for this load's writes too, so none is still pending when the test ends.
  third.wait_for_snapshots();
}

// The proposer numbers its slot from the block's own timestamp, as the checker does, whatever
// the (whole-second) slot length: each block a leader makes passes the leader check of a peer
// with the same slot length.
TEST(SlotRule, ProposerAndCheckerNumberTheSlotFromTheBlockTimestamp) {
  // Two validators with equal stake; each try below asks as both in turn until one is let make the
  // block.
  consensus_test::StakingStorage two;
  two.push(consensus_test::address_word(*evm::parse_address(kLeader)), uint256{1000});
  two.push(consensus_test::address_word(*evm::parse_address(kOther)), uint256{1000});
  // Slot lengths of one, two and three seconds.
  for (const uint64_t length : {1000u, 2000u, 3000u}) {
    Blockchain proposer = Blockchain::fresh();
    proposer.state.evm = two.state;
    Blockchain checker = proposer;
    // Six blocks per length; an iteration that makes none does not count.
    for (int made = 0; made < 6;) {
      std::optional<Block> b;
      for (const std::string& who : {kLeader, kOther}) {
        const uint64_t before = now_seconds();
        auto out = proposer.finalize_batch({kFaucet}, who, length);
        const uint64_t after = now_seconds();
        // A refused try's slot lies between the slots of the clock read before and after it.
        if (!out) {
          const uint64_t slot = std::stoull(out.error().substr(24));
          EXPECT_GE(slot, consensus::slot_of(before, length)) << out.error();
          EXPECT_LE(slot, consensus::slot_of(after, length)) << out.error();
          continue;
        }
        b = out->block;
        break;
      }
      if (!b) continue;  // the slot turned between the two tries
      // The proposer is the leader of the slot numbered from the block's own timestamp.
      EXPECT_EQ(b->proposer,
                consensus::compute_leader(consensus::slot_of(b->timestamp, length),
                                          consensus::get_active_validators(two.state)));
      // A checker with the same slot length accepts every block the proposer made.
      EXPECT_TRUE(checker.try_append(*b, length)) << length;
      ++made;
    }
  }
}

TEST(ReplaceChain, RefusesBrokenCandidatesAndIgnoresProposers) {
  Blockchain ours = Blockchain::fresh();
  const Blockchain good = made_chain({{kFaucet}, {kAdd}});

  // A genesis with a state root or with an action, even correctly hashed, is not our genesis and
  // is refused as not_next.
  std::vector<Block> bad_genesis = good.blocks.to_vector();
  bad_genesis[0].state_root = "r";
  bad_genesis[0].hash = Block::compute_hash(bad_genesis[0]);
  std::vector<Block> genesis_action = good.blocks.to_vector();
  genesis_action[0].actions = {kFaucet};
  genesis_action[0].hash = Block::compute_hash(genesis_action[0]);

  // A block whose action fails on replay, rehashed and relinked so only the replay catches it.
  std::vector<Block> failing = good.blocks.to_vector();
  // At block 2 there is no liquidity yet, so kRemove fails; the root is cleared so the root check
  // does not refuse first.
  failing[2].actions = {kRemove};
  failing[2].state_root.reset();
  failing[2].hash = Block::compute_hash(failing[2]);

  std::vector<Block> wrong_root = good.blocks.to_vector();
  wrong_root[2].state_root = std::string(64, '0');
  wrong_root[2].hash = Block::compute_hash(wrong_root[2]);

  // A skipped index, rehashed, is not_next; one flipped bit in a hash character is bad_hash.
  std::vector<Block> skipping = good.blocks.to_vector();
  skipping[2].index = 3;
  skipping[2].hash = Block::compute_hash(skipping[2]);
  std::vector<Block> bad_hash = good.blocks.to_vector();
  bad_hash[1].hash[0] ^= 1;

  using blockchain::Reject;
  // Each refused candidate must leave our chain at genesis.
  const std::vector<std::pair<std::vector<Block>, Reject>> refused = {
      {bad_genesis, Reject::not_next},  {genesis_action, Reject::not_next},
      {skipping, Reject::not_next},     {bad_hash, Reject::bad_hash},
      {failing, Reject::replay_failed}, {wrong_root, Reject::state_root},
  };
  for (const auto& [candidate, kind] : refused) {
    auto verdict = ours.replace_chain(candidate);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().kind, kind);
    EXPECT_EQ(ours.blocks.size(), 1u);
  }

  // Proposers that led no slot are not judged here.
  std::vector<Block> named = good.blocks.to_vector();
  // Block 1 names a proposer while no validator leads, which try_append refuses; block 2 is
  // relinked to the new hash, and the chain is adopted with the same state.
  named[1].proposer = kOther;
  named[1].hash = Block::compute_hash(named[1]);
  named[2].prev_hash = named[1].hash;
  named[2].hash = Block::compute_hash(named[2]);
  EXPECT_TRUE(ours.replace_chain(named));
  EXPECT_EQ(ours.state, good.state);
}

// A replacement that shares blocks with ours replays only the blocks past the fork when the
// state before it is retained. Every outcome (adopted or not, the blocks, the state and the
// abandoned envelopes) equals the one of the replay from genesis, which a chain without
// retained states makes.
TEST(ReplaceChain, FromTheForkJudgesAsTheReplayFromGenesis) {
  // n single-envelope batches with ids tag0, tag1, and so on; different tags give different
  // blocks.
  auto faucets = [](const std::string& tag, size_t n) {
    std::vector<std::vector<ActionEnvelope>> out;
    for (size_t i = 0; i < n; ++i)
      out.push_back({env(action::EvmFaucet{kFaucetTo}, tag + std::to_string(i))});
    return out;
  };
  auto grow = [](Blockchain c, const std::vector<std::vector<ActionEnvelope>>& batches) {
    for (const auto& batch : batches) EXPECT_TRUE(c.finalize_batch(batch, std::nullopt, 1000));
    return c;
  };
  // Relinks and rehashes every block from `at` on, so an altered block still links and is refused
  // only for its content.
  auto rehash_from = [](std::vector<Block>& blocks, size_t at) {
    for (size_t i = at; i < blocks.size(); ++i) {
      blocks[i].prev_hash = blocks[i - 1].hash;
      blocks[i].hash = Block::compute_hash(blocks[i]);
    }
  };
  // base is genesis plus five blocks, so index 6 is the first block past the shared prefix in the
  // fork cases.
  const Blockchain base = made_chain(faucets("base", 5));
  // Forks of this many blocks reach past the retained states, so judging cannot start from a
  // retained state at the fork.
  const size_t deep = blockchain::RETAINED_STATES + 5;
  struct Case {
    std::string name;
    Blockchain ours;
    std::vector<Block> theirs;
    bool adopted;
  };
  std::vector<Case> cases;
  cases.push_back({"shallow fork", grow(base, faucets("o", 1)),
                   grow(base, faucets("t", 2)).blocks.to_vector(), true});
  cases.push_back({"fork deeper than the retained states", grow(base, faucets("o", deep)),
                   grow(base, faucets("t", deep + 1)).blocks.to_vector(), true});
  cases.push_back({"theirs extends ours", grow(base, faucets("o", 2)),
                   grow(grow(base, faucets("o", 2)), faucets("t", 1)).blocks.to_vector(), true});
  {
    // failing[7] is the second block past the fork; wrong_root[6] is the first.
    std::vector<Block> failing = grow(base, faucets("t", 3)).blocks.to_vector();
    failing[7].actions = {kRemove};  // no pool to remove from
    failing[7].state_root.reset();
    rehash_from(failing, 7);
    cases.push_back({"an action fails past the fork", grow(base, faucets("o", 1)), failing, false});
    std::vector<Block> wrong_root = grow(base, faucets("t", 3)).blocks.to_vector();
    wrong_root[6].state_root = std::string(64, '0');
    rehash_from(wrong_root, 6);
    cases.push_back(
        {"a wrong state root past the fork", grow(base, faucets("o", 1)), wrong_root, false});
    // Block 3 is shared by hash with ours but gets other actions without a rehash; the candidate
    // must be refused although that hash matches the block we hold.
    std::vector<Block> altered = grow(base, faucets("t", 3)).blocks.to_vector();
    altered[3].actions = {kAdd};  // the hash of the block we hold, not of its content
    cases.push_back(
        {"a block altered under our hash", grow(base, faucets("o", 1)), altered, false});
  }
  // A chain of nine blocks from other batches shares only genesis with ours, which has seven.
  cases.push_back({"prefix differs from genesis on", grow(base, faucets("o", 1)),
                   made_chain(faucets("other", 8)).blocks.to_vector(), true});
  {
    // Two rivals of equal length on base; which is smaller is found at run time and used both ways
    // round.
    const Blockchain x = grow(base, faucets("x", 1)), y = grow(base, faucets("y", 1));
    const bool x_smaller = x.blocks.back().hash < y.blocks.back().hash;
    const Blockchain& small = x_smaller ? x : y;
    const Blockchain& large = x_smaller ? y : x;
    cases.push_back({"equal length, smaller tip hash", large, small.blocks.to_vector(), true});
    cases.push_back({"equal length, larger tip hash", small, large.blocks.to_vector(), false});
  }
  for (const Case& c : cases) {
    // fork keeps its retained states; genesis_on has them cleared, so it can only replay from
    // genesis and gives the reference outcome.
    Blockchain fork = c.ours;
    Blockchain genesis_on = c.ours;
    ASSERT_FALSE(fork.recent.empty()) << c.name;
    genesis_on.recent.clear();
    std::vector<ActionEnvelope> from_fork, from_genesis;
    EXPECT_EQ(fork.replace_chain(c.theirs, &from_fork).has_value(), c.adopted) << c.name;
    EXPECT_EQ(genesis_on.replace_chain(c.theirs, &from_genesis).has_value(), c.adopted) << c.name;
    EXPECT_EQ(fork.blocks, genesis_on.blocks) << c.name;
    EXPECT_EQ(fork.state, genesis_on.state) << c.name;
    EXPECT_EQ(from_fork, from_genesis) << c.name;
    EXPECT_EQ(fork.blocks, c.adopted ? c.theirs : c.ours.blocks.to_vector()) << c.name;
    // Whichever way it went, the retained states go on to the tip.
    ASSERT_FALSE(fork.recent.empty()) << c.name;
    EXPECT_EQ(fork.recent.back().hash, fork.blocks.back().hash) << c.name;
    EXPECT_EQ(fork.recent.back().state, fork.state) << c.name;
    if (!c.adopted) continue;
    // The same chain given as our shared blocks and the rest is judged alike.
    Blockchain by_suffix = c.ours;
    // keep counts the leading blocks shared by ours and theirs; replace_from gets that count and
    // only the blocks after it.
    size_t keep = 0;
    while (keep < c.ours.blocks.size() && c.ours.blocks[keep] == c.theirs[keep]) ++keep;
    std::vector<ActionEnvelope> from_suffix;
    EXPECT_TRUE(
        by_suffix.replace_from(keep, {c.theirs.begin() + keep, c.theirs.end()}, &from_suffix))
        << c.name;
    EXPECT_EQ(by_suffix.blocks, fork.blocks) << c.name;
    EXPECT_EQ(by_suffix.state, fork.state) << c.name;
    EXPECT_EQ(from_suffix, from_fork) << c.name;
  }
}

// Blocks on disk are judged at start-up as a peer's chain is: one whose action fails is
// refused with the same verdict, and its state is never served.
TEST(ReplaceChain, AChainThatAPeerCouldNotSendIsRefusedAtStartUpToo) {
  const fs::path dir = scratch_dir("skipped");
  Block bad;
  bad.index = 1;
  // Timestamp 5 is after genesis's 0 and far in the past, which the time rules allow.
  bad.timestamp = 5;
  bad.prev_hash = Block::genesis().hash;
  bad.actions = {kRemove};  // fails: there is no pool
  bad.hash = Block::compute_hash(bad);
  const std::vector<Block> blocks{Block::genesis(), bad};
  std::string text;
  block::write_compact_list(text, blocks);
  fs::create_directories(dir);
  // The chain file is written directly, as if stored earlier, so only the load judges it.
  std::ofstream(dir / "chain.json", std::ios::binary) << text;
  std::expected<Blockchain, blockchain::ReplayRefusal> loaded;
  // Output of load is captured so nothing shows; its error holds both the verdict and the failing
  // action.
  captured([&] { loaded = Blockchain::load(dir.string()); });
  ASSERT_FALSE(loaded);
  Blockchain fresh = Blockchain::fresh();
  const blockchain::Verdict from_peer = fresh.replace_chain(blocks);
  ASSERT_FALSE(from_peer);
  // The verdict at start-up equals the one a peer's copy of the same chain gets.
  EXPECT_EQ(loaded.error().why, from_peer.error());
  EXPECT_EQ(loaded.error().action, kRemove.action);
  fs::remove_all(dir);
}

TEST(StructuralCheck, GenesisThenLinkedValidBlocks) {
  const Blockchain good = made_chain({{kFaucet}, {kAdd}});
  // A chain must not be empty and must start with the fixed genesis.
  EXPECT_FALSE(Blockchain::is_structurally_valid({}));
  EXPECT_TRUE(Blockchain::is_structurally_valid(std::vector<Block>{Block::genesis()}));
  EXPECT_TRUE(Blockchain::is_structurally_valid(good.blocks));
  auto broken = [&](auto change) {
    std::vector<Block> blocks = good.blocks.to_vector();
    change(blocks);
    return Blockchain::is_structurally_valid(blocks);
  };
  // Genesis with another timestamp, even correctly hashed, breaks the check, as do a skipped
  // index, a link to the wrong block and a hash that does not hold.
  EXPECT_FALSE(broken([](auto& b) { b[0].timestamp = 1, b[0].hash = Block::compute_hash(b[0]); }));
  EXPECT_FALSE(broken([](auto& b) { b[2].index = 3, b[2].hash = Block::compute_hash(b[2]); }));
  EXPECT_FALSE(
      broken([](auto& b) { b[2].prev_hash = b[0].hash, b[2].hash = Block::compute_hash(b[2]); }));
  EXPECT_FALSE(broken([](auto& b) { b[1].hash[0] ^= 1; }));
}

TEST(Persist, FirstBlockCreatesTheDirectoryAndAllThreeFiles) {
  const fs::path dir = scratch_dir("persist_new") / "nested";
  Blockchain chain = Blockchain::fresh(dir.string());
  // The first block creates the nested directory, its parents included.
  ASSERT_TRUE(chain.finalize_batch({kFaucet}, std::nullopt, 1000));
  ASSERT_TRUE(fs::is_directory(dir));
  chain.wait_for_snapshots();

  std::string list;
  block::write_compact_list(list, chain.blocks.to_vector());
  EXPECT_EQ(read_file(dir / "chain.json"), list);
  auto snapshot = blockchain::parse_snapshot_file(read_file(dir / "state_snapshot.json"));
  ASSERT_TRUE(snapshot) << snapshot.error();
  // The snapshot is of the state after block 1 and reads back equal to the chain's state.
  EXPECT_EQ(snapshot->as_of_index, 1u);
  EXPECT_EQ(snapshot->state, chain.state);
  // The meta file holds only the index the snapshot is as of.
  EXPECT_EQ(read_file(dir / "state_snapshot.meta"), R"({"as_of_index":1})");
  EXPECT_TRUE(read_file(dir / "state_snapshot.json").starts_with(R"({"as_of_index":1,"state":{)"));
  for (const char* tmp : {"chain.json.tmp", "state_snapshot.json.tmp", "state_snapshot.meta.tmp"})
    EXPECT_FALSE(fs::exists(dir / tmp)) << tmp;

  // The chain file follows every accepted change.
  ASSERT_TRUE(chain.try_append(peer_block(chain, {kAdd})));
  auto blocks = block::parse_block_list(read_file(dir / "chain.json"), json::Source::bytes);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(*blocks, chain.blocks);
  chain.wait_for_snapshots();
}

// A snapshot that cannot be written is only reported; a block that cannot be stored is refused.
TEST(Persist, ASnapshotFailureIsReportedAndAChainFailureRefusesTheBlock) {
  struct Case {
    std::string name, in_the_way, line, error;
    bool accepted;
  };
  const fs::path root = scratch_dir("persist_fail");
  // A directory where a .tmp file should be makes that write fail with "Is a directory".
  const std::vector<Case> cases = {
      {"snapshot", "state_snapshot.json.tmp",
       "[state] failed to write " + (root / "snapshot" / "state_snapshot.json.tmp").string() +
           ": Is a directory\n",
       "", true},
      {"chain", "chain.json.tmp",
       "[chain] failed to write " + (root / "chain" / "chain.json.tmp").string() +
           ": Is a directory\n",
       "block could not be stored: Is a directory", false},
  };
  for (const Case& c : cases) {
    const fs::path dir = root / c.name;
    // The obstacle is made before the chain, so the first block's write meets it.
    fs::create_directories(dir / c.in_the_way);
    Blockchain chain = Blockchain::fresh(dir.string());
    std::expected<blockchain::BatchOutcome, std::string> out;
    const std::string lines = captured([&] {
      out = chain.finalize_batch({kFaucet}, std::nullopt, 1000);
      chain.wait_for_snapshots();
    });
    // Each failure prints one line naming the temporary path and the system's reason.
    EXPECT_EQ(lines, c.line) << c.name;
    EXPECT_EQ(out.has_value(), c.accepted) << c.name;
    if (!out) {
      EXPECT_EQ(out.error(), c.error) << c.name;
    }
    // A snapshot failure keeps the block; a chain file failure refuses it, leaving genesis alone
    // and no chain.json.
    EXPECT_EQ(chain.blocks.size(), c.accepted ? 2u : 1u) << c.name;
    EXPECT_EQ(fs::exists(dir / "chain.json"), c.accepted) << c.name;
    EXPECT_FALSE(fs::exists(dir / "state_snapshot.meta")) << c.name;
  }

  // A data directory that cannot be made.
  fs::create_directories(root / "file_parent");
  std::ofstream(root / "file_parent" / "plain") << "x";
  // A regular file as a parent makes creating the directory fail, which refuses the block.
  Blockchain blocked = Blockchain::fresh((root / "file_parent" / "plain" / "sub").string());
  std::expected<blockchain::BatchOutcome, std::string> out;
  const std::string lines =
      captured([&] { out = blocked.finalize_batch({kFaucet}, std::nullopt, 1000); });
  EXPECT_TRUE(lines.starts_with("[chain] failed to create data dir " +
                                (root / "file_parent" / "plain" / "sub").string() + ": "))
      << lines;
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("block could not be stored: ")) << out.error();
  EXPECT_EQ(blocked.blocks.size(), 1u);
}

TEST(SnapshotRecords, ObjectAndArrayFormsAndRefusals) {
  Blockchain chain = made_chain({{kFaucet}});
  const std::string state_json = state::to_compact_json(chain.state);
  struct Case {
    std::string text;
    bool ok;
  };
  // A snapshot file is an object with as_of_index and state in any order, whitespace around it and
  // unknown keys allowed, or a two-value array; a missing state, a duplicate key or trailing text
  // is refused.
  const std::vector<Case> files = {
      {R"({"as_of_index":4,"state":)" + state_json + "}", true},
      {R"( {"state":)" + state_json +
           R"(,"extra":[1],"as_of_index":4} )"
           "\n",
       true},
      {"[4," + state_json + "]", true},
      {R"({"as_of_index":4})", false},
      {R"({"as_of_index":4,"as_of_index":4,"state":)" + state_json + "}", false},
      {R"({"as_of_index":4,"state":)" + state_json + "} x", false},
  };
  for (const Case& c : files) {
    auto r = blockchain::parse_snapshot_file(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 60) << (r ? "" : " " + r.error());
    if (r) {
      EXPECT_EQ(r->as_of_index, 4u);
      EXPECT_EQ(r->state, chain.state);
    }
  }
  // A meta is an object with as_of_index, unknown keys allowed, or a one-value array; an empty
  // object, a longer array or a negative index is refused.
  const std::vector<Case> metas = {
      {R"({"as_of_index":4})", true},
      {"[4]", true},
      {R"({"x":1,"as_of_index":4})", true},
      {"{}", false},
      {"[4,5]", false},
      {R"({"as_of_index":-4})", false},
  };
  for (const Case& c : metas) {
    auto r = blockchain::parse_snapshot_meta(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->as_of_index, 4u);
    }
  }
}

using fixture::heavy_block;

TEST(SideBlocks, AreBoundedInBytesDroppingTheOldestFirst) {
  blockchain::SideBlocks side;
  const Block genesis = Block::genesis();
  std::vector<Block> sent;
  for (uint32_t i = 0; i < 70; ++i) {
    // Blocks from heavy_block with a size of 1 << 20 each; seventy of them exceed
    // SIDE_BLOCK_BYTES, so older ones must go.
    sent.push_back(heavy_block(genesis, size_t{1} << 20, i));
    side.remember(sent.back());
    EXPECT_LE(side.bytes(), blockchain::SIDE_BLOCK_BYTES);
  }
  // The total stays within two such blocks of the bound, so dropping removes no more than it
  // needs.
  EXPECT_GT(side.bytes(), blockchain::SIDE_BLOCK_BYTES - (size_t{2} << 20)) << "the bound is used";
  EXPECT_NE(side.find(sent.back().hash, 1), nullptr) << "the newest is kept";
  EXPECT_EQ(side.find(sent.front().hash, 1), nullptr) << "the oldest went first";
  const size_t before = side.bytes();
  // A block given the bound's full size is not kept at all.
  side.remember(heavy_block(genesis, blockchain::SIDE_BLOCK_BYTES, 999));
  EXPECT_EQ(side.bytes(), before) << "a block larger than the bound is not kept";
  EXPECT_NE(side.find(sent.back().hash, 1), nullptr) << "and drops nothing";
}

// Our chain holds one block of our own; a peer's blocks arrive one after another, and each is
// held, appended, adopted as the end of a better chain, refused, or asks for the peer's chain.
TEST(ForkChoice, EachBlockOfAPeerGetsItsOutcome) {
  using blockchain::BlockOutcome;
  using blockchain::Reject;
  // Our chain: genesis and one block of our own, with the id "ours".
  Blockchain base = Blockchain::fresh();
  ASSERT_TRUE(base.finalize_batch({env(action::EvmFaucet{kFaucetTo}, "ours")}, std::nullopt, 1000));
  const Block ours = base.blocks.back();
  // Rivals of our block on the genesis block, with smaller and larger hashes than ours.
  std::optional<Block> smaller, larger;
  // Makes rival first blocks with other ids until one hash is below ours and one above; the loop
  // ends when both exist.
  for (uint32_t n = 0; !smaller || !larger; ++n) {
    Blockchain other = Blockchain::fresh();
    ASSERT_TRUE(other.finalize_batch({env(action::EvmFaucet{kFaucetTo}, std::to_string(n))},
                                     std::nullopt, 1000));
    (other.blocks.back().hash < ours.hash ? smaller : larger) = other.blocks.back();
  }
  // after_larger extends the larger rival, making that branch one block longer than ours.
  Blockchain on_larger = Blockchain::fresh();
  ASSERT_TRUE(on_larger.try_append(*larger));
  const Block after_larger = peer_block(on_larger, {kAdd});
  // bad_root extends our tip but declares a root no replay gives.
  Block bad_root = peer_block(base, {kFaucet});
  bad_root.state_root = std::string(64, '0');
  bad_root.hash = Block::compute_hash(bad_root);
  // unknown_parent names a parent we do not hold, at an index that is not our next.
  Block unknown_parent = heavy_block(ours, 10, 1);
  unknown_parent.index = 5;
  unknown_parent.prev_hash = std::string(64, 'a');
  unknown_parent.hash = Block::compute_hash(unknown_parent);

  struct Step {
    Block block;
    BlockOutcome outcome;
    // on_tip is the verdict kind on our tip, as_chain that of judging the chain the block ends;
    // nullopt means accepted or not judged.
    std::optional<Reject> on_tip = std::nullopt;
    std::optional<Reject> as_chain = std::nullopt;
    bool kept = false;  // remembered among the side blocks
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Block> tip;  // our chain at the end
    size_t orphans = 0;      // of the last step
  };
  // The larger-hash rival is refused but kept among side blocks, so a block on it later makes a
  // longer chain that is adopted; a block we cannot place asks for the peer's chain.
  const std::vector<Case> cases = {
      {"an echo of a block we hold", {{ours, BlockOutcome::held}}, {Block::genesis(), ours}},
      {"our next block",
       {{peer_block(base, {kAdd}), BlockOutcome::appended}},
       {Block::genesis(), ours, peer_block(base, {kAdd})}},
      {"a rival with a larger hash, not longer",
       {{*larger, BlockOutcome::refused, Reject::not_next, Reject::not_longer, true}},
       {Block::genesis(), ours}},
      {"a rival with a smaller hash",
       {{*smaller, BlockOutcome::adopted, Reject::not_next}},
       {Block::genesis(), *smaller},
       1},
      {"a block on a refused rival",
       {{*larger, BlockOutcome::refused, Reject::not_next, Reject::not_longer, true},
        {after_larger, BlockOutcome::adopted, Reject::not_next}},
       {Block::genesis(), *larger, after_larger},
       1},
      {"on our tip but refused",
       {{bad_root, BlockOutcome::ask_for_chain, Reject::state_root}},
       {Block::genesis(), ours}},
      {"a parent we do not hold",
       {{unknown_parent, BlockOutcome::ask_for_chain, Reject::not_next}},
       {Block::genesis(), ours}},
  };
  for (const Case& c : cases) {
    // Each case starts from a copy of base, and its steps run in order on that copy.
    Blockchain chain = base;
    blockchain::Judged last;
    for (const Step& s : c.steps) {
      last = blockchain::accept_block(chain, s.block, {});
      EXPECT_EQ(last.outcome, s.outcome) << c.name;
      // A successful verdict maps to nullopt, so each step compares verdict kinds only.
      EXPECT_EQ(last.on_tip ? std::nullopt : std::optional(last.on_tip.error().kind), s.on_tip)
          << c.name;
      EXPECT_EQ(last.verdict ? std::nullopt : std::optional(last.verdict.error().kind), s.as_chain)
          << c.name;
      EXPECT_EQ(chain.side.find(s.block.hash, s.block.index) != nullptr, s.kept) << c.name;
    }
    // Only the leading blocks are compared, since an adoption adds a block for our abandoned
    // action at the tip.
    ASSERT_GE(chain.blocks.size(), c.tip.size()) << c.name;
    EXPECT_EQ(std::vector<Block>(chain.blocks.begin(), chain.blocks.begin() + c.tip.size()), c.tip)
        << c.name;
    EXPECT_EQ(last.orphans, c.orphans) << c.name;
    if (last.outcome != BlockOutcome::adopted) continue;
    // offered is the adopted chain's length, and our dropped block joins the side blocks.
    EXPECT_EQ(last.offered, c.tip.size()) << c.name;
    EXPECT_NE(chain.side.find(ours.hash, ours.index), nullptr) << "our dropped block is kept";
    // Our abandoned action goes again on top of the adopted tip, in a block to announce.
    ASSERT_EQ(last.again.blocks.size(), 1u) << c.name;
    EXPECT_EQ(last.again.blocks[0].actions, ours.actions) << c.name;
    EXPECT_EQ(chain.blocks.back(), last.again.blocks[0]) << c.name;
  }
}

// A peer's whole chain is adopted or refused with the verdict of the chain rules.
TEST(ForkChoice, APeersChainIsAdoptedOrRefused) {
  using blockchain::BlockOutcome;
  const Blockchain ours = made_chain({{kFaucet}, {kAdd}});
  const Blockchain longer = made_chain({{kFaucet}, {kAdd}, {kRemove}});
  const Blockchain shorter = made_chain({{kFaucet}});
  Blockchain chain = ours;
  auto refused = blockchain::accept_chain(chain, shorter.blocks.to_vector(), {});
  EXPECT_EQ(refused.outcome, BlockOutcome::refused);
  EXPECT_EQ(refused.verdict.error().kind, blockchain::Reject::not_longer);
  // offered counts the candidate's blocks and ours our own, whether refused or adopted.
  EXPECT_EQ(refused.offered, 2u);
  EXPECT_EQ(refused.ours, 3u);
  auto adopted = blockchain::accept_chain(chain, longer.blocks.to_vector(), {});
  EXPECT_EQ(adopted.outcome, BlockOutcome::adopted);
  EXPECT_EQ(adopted.offered, 4u);
  EXPECT_EQ(adopted.ours, 3u);
  // Adopting a chain that extends ours orphans nothing.
  EXPECT_EQ(adopted.orphans, 0u);
  EXPECT_EQ(chain.blocks, longer.blocks);
}

// A peer's chain judged a block at a time as it arrives, away from the chain, gets the verdict
// that the whole chain gets, and leaves the chain as the whole chain's judgement does.
TEST(ForkChoice, AChainJudgedAsItArrivesGetsTheWholeChainsVerdict) {
  using blockchain::BlockOutcome;
  using blockchain::Reject;
  const Blockchain ours = made_chain({{kFaucet}, {kAdd}});
  const Blockchain longer = made_chain({{kFaucet}, {kAdd}, {kRemove}});
  const Blockchain fork = made_chain({{kFaucet}, {fixture::faucet(7)}, {kAdd}});
  // Changes the block at `at` and rehashes only it; later blocks keep their prev_hash.
  auto relinked = [](std::vector<Block> blocks, size_t at, std::function<void(Block&)> change) {
    change(blocks[at]);
    blocks[at].hash = Block::compute_hash(blocks[at]);
    return blocks;
  };
  struct Case {
    std::string name;
    std::vector<Block> candidate;
    BlockOutcome outcome;
    std::optional<Reject> why;
  };
  // The empty, shorter and equal candidates are refused as not_longer; every other refusal comes
  // from the chain rules on one block.
  const std::vector<Case> cases = {
      {"empty", {}, BlockOutcome::refused, Reject::not_longer},
      {"shorter", std::vector<Block>(ours.blocks.begin(), ours.blocks.end() - 1),
       BlockOutcome::refused, Reject::not_longer},
      {"ours", ours.blocks.to_vector(), BlockOutcome::refused, Reject::not_longer},
      {"longer", longer.blocks.to_vector(), BlockOutcome::adopted, std::nullopt},
      {"a longer fork", fork.blocks.to_vector(), BlockOutcome::adopted, std::nullopt},
      {"another genesis",
       relinked(longer.blocks.to_vector(), 0, [](Block& b) { b.timestamp += 1; }),
       BlockOutcome::refused, Reject::not_next},
      {"a block that does not link",
       relinked(longer.blocks.to_vector(), 3, [](Block& b) { b.prev_hash = std::string(64, 'a'); }),
       BlockOutcome::refused, Reject::not_next},
      {"a block whose hash does not hold",
       [&] {
         std::vector<Block> blocks = longer.blocks.to_vector();
         blocks[3].hash = std::string(64, 'b');
         return blocks;
       }(),
       BlockOutcome::refused, Reject::bad_hash},
      {"an action that fails",
       relinked(longer.blocks.to_vector(), 3, [](Block& b) { b.actions.push_back(kBadPrice); }),
       BlockOutcome::refused, Reject::replay_failed},
      {"a wrong state root",
       relinked(longer.blocks.to_vector(), 3,
                [](Block& b) { b.state_root = std::string(64, 'c'); }),
       BlockOutcome::refused, Reject::state_root},
  };
  for (const Case& c : cases) {
    // The reference: the whole candidate judged at once on its own copy.
    Blockchain whole_chain = ours;
    const blockchain::Judged whole = blockchain::accept_chain(whole_chain, c.candidate, {});
    Blockchain chain = ours;
    // The streamed path judges against a published view of the chain rather than the chain itself.
    blockchain::ViewPublisher views;
    views.publish(chain);
    blockchain::ChainCandidate candidate(views.current());
    blockchain::Judged streamed;
    streamed.outcome = BlockOutcome::refused;
    bool judged = false;
    for (const Block& b : c.candidate) {
      // When a block needs the state at the fork, it is taken from the chain and handed in before
      // the block is added.
      if (auto at = candidate.fork_wanted(b))
        candidate.set_fork(blockchain::fork_state(chain, *at));
      // The first refused block ends the stream with its verdict.
      if (auto v = candidate.add(b, 100); !v) {
        streamed.verdict = v;
        judged = true;
        break;
      }
    }
    // finish gives the verdict once all blocks are in, such as not_longer for a short candidate;
    // only then is the candidate applied with accept_candidate.
    if (!judged) {
      if (auto v = candidate.finish(); !v)
        streamed.verdict = v;
      else
        streamed = blockchain::accept_candidate(chain, candidate, {}, true);
    }
    EXPECT_EQ(whole.outcome, c.outcome) << c.name;
    EXPECT_EQ(streamed.outcome, c.outcome) << c.name;
    const auto kind = [](const blockchain::Judged& j) {
      return j.verdict ? std::nullopt : std::optional(j.verdict.error().kind);
    };
    EXPECT_EQ(kind(whole), c.why) << c.name;
    EXPECT_EQ(kind(streamed), c.why) << c.name;
    // Both ways leave the blocks, state and waiting actions alike.
    EXPECT_EQ(chain.blocks, whole_chain.blocks) << c.name;
    EXPECT_TRUE(chain.state == whole_chain.state) << c.name;
    EXPECT_EQ(chain.waiting, whole_chain.waiting) << c.name;
  }
}

}  // namespace

// The older retained states share the newest state's tree, so each one's root is brought back
// by what differs: it must still be the root its block declared.
TEST(RetainedStates, EachReachesTheRootItsBlockDeclared) {
  std::vector<std::vector<ActionEnvelope>> batches;
  // Two faucets per batch, one to a fixed address and one whose address takes the two digits of i
  // in reverse order, distinct while i is below 100.
  for (size_t i = 0; i < blockchain::RETAINED_STATES + 8; ++i)
    batches.push_back({env(action::EvmFaucet{kFaucetTo}, "r" + std::to_string(i)),
                       env(action::EvmFaucet{"0x" + std::string(38, '0') + std::to_string(i % 10) +
                                             std::to_string(i / 10)},
                           "n" + std::to_string(i))});
  const Blockchain chain = made_chain(batches);
  // More blocks than RETAINED_STATES were made, so the retained list is full.
  ASSERT_EQ(chain.recent.size(), blockchain::RETAINED_STATES);
  // Oldest last, so each tree is brought back across the most blocks first.
  for (auto it = chain.recent.rbegin(); it != chain.recent.rend(); ++it) {
    // Finds the block of each retained state by hash; its declared root must equal the root
    // computed from the retained state.
    const auto block = std::find_if(chain.blocks.begin(), chain.blocks.end(),
                                    [&](const Block& b) { return b.hash == it->hash; });
    ASSERT_NE(block, chain.blocks.end());
    ASSERT_TRUE(block->state_root.has_value());
    EXPECT_EQ(it->state.compute_state_root(), *block->state_root) << block->index;
  }
}
