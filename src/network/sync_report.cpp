/*
 * Turns the fork choice's verdicts on a peer's block or chain into printed lines and running
 * counts. refusal_reason names any refusal, rejection_line reports only those refusals of a block
 * on our tip that get a line, and sync_lines puts that line before the outcome's own. count_block
 * and count_chain bump atomic counters indexed by outcome and by refusal kind.
 */
#include "network/sync_report.h"

namespace network {
namespace {

using blockchain::BlockOutcome;
using blockchain::Reject;

std::string block_name(const blockchain::Rejection& r) {
  return "block #" + std::to_string(r.index);
}

}  // namespace

// Each kind names the block by index; the proposer and action refusals also read the typed detail
// the rejection carries.
std::string refusal_reason(const blockchain::Rejection& r) {
  const std::string block = block_name(r);
  switch (r.kind) {
    case Reject::not_next:
      return "not_next: " + block + " does not follow the block before it (index or prev_hash)";
    case Reject::bad_hash:
      return "bad_hash: " + block + " does not hash to its own hash";
    case Reject::wrong_proposer: {
      const auto p = r.told<blockchain::ProposerDetail>();
      return "wrong_proposer: " + block + " names proposer " + p.proposer + ", but slot " +
             std::to_string(p.slot) + " is led by " + p.leader.value_or("nobody");
    }
    case Reject::replay_failed:
      return "replay_failed: " + block + ", action " +
             r.told<blockchain::ActionDetail>().action_id + ": " + r.detail;
    case Reject::state_root:
      return "state_root: " + block + ", " + r.detail;
    case Reject::not_longer:
      return "not_longer: the chain ending in " + block +
             " is not longer than ours (nor as long with a smaller tip hash)";
    case Reject::not_stored:
      return "not_stored: " + block + " could not be stored: " + r.detail;
    case Reject::bad_time:
      return "bad_time: " + block + ": " + r.detail;
  }
  // Reached only for a kind value outside the listed enumerators, since every case returns.
  return "unknown refusal of " + block;
}

namespace {

// The refusals of a block on our tip that are reported; a block that does not link on, or
// whose hash does not hold, is dropped without a word.
std::optional<std::string> rejection_line(const blockchain::Rejection& r) {
  const std::string head = "[chain] rejecting block #" + std::to_string(r.index) + ": ";
  switch (r.kind) {
    case Reject::wrong_proposer: {
      const auto p = r.told<blockchain::ProposerDetail>();
      return head + "declared proposer " + p.proposer +
             " does not match the stake-weighted leader for slot " + std::to_string(p.slot) + " (" +
             (p.leader ? "Some(\"" + *p.leader + "\")" : "None") + ")";
    }
    case Reject::replay_failed:
      return head + "action " + r.told<blockchain::ActionDetail>().action_id +
             " failed to replay: " + r.detail;
    case Reject::state_root:
      return head + "declared state_root does not match replayed state (" + r.detail + ")";
    case Reject::bad_time:
      return head + r.detail;
    // not_next, bad_hash, not_longer and not_stored give no line here.
    default:
      return std::nullopt;
  }
}

void adoption_lines(std::vector<std::string>& out, const std::string& peer,
                    const blockchain::Judged& j) {
  // offered counts blocks, so the tip's height is one less: a chain of 10 blocks reports height 9.
  out.push_back("[chain] adopted a longer chain from peer " + peer + ", now at height " +
                std::to_string(j.offered - 1));
  // With no orphaned actions nothing was re-queued, so the adoption takes one line.
  if (j.orphans == 0) return;
  out.push_back("[chain] re-queued " + std::to_string(j.orphans) +
                " action(s) of abandoned blocks on top of the adopted chain");
  for (const auto& [id, error] : j.again.failures)
    out.push_back("[chain] re-queued action " + id + " failed: " + error);
  if (j.again.left > 0)
    out.push_back("[chain] " + std::to_string(j.again.left) +
                  " re-queued action(s) wait for a block of this node");
}

}  // namespace

std::vector<std::string> sync_lines(uint64_t peer_id, const blockchain::Judged& j,
                                    bool requesting) {
  std::vector<std::string> out;
  const std::string peer = std::to_string(peer_id);
  // A refusal on our tip comes ahead of the outcome's line, and only when rejection_line gives
  // one.
  if (!j.on_tip)
    if (auto line = rejection_line(j.on_tip.error())) out.push_back(std::move(*line));
  switch (j.outcome) {
    case BlockOutcome::held:
      break;
    case BlockOutcome::appended:
      // Only the first 12 characters of the hash are shown; substr keeps a shorter hash whole.
      out.push_back("[chain] accepted block #" + std::to_string(j.index) + " from peer " + peer +
                    " (hash " + j.hash.substr(0, 12) + "...)");
      break;
    case BlockOutcome::adopted:
      adoption_lines(out, peer, j);
      break;
    case BlockOutcome::refused:
      out.push_back(
          "[chain] did NOT adopt chain from peer " + peer + ": candidate has " +
          std::to_string(j.offered) + " block(s), we have " + std::to_string(j.ours) +
          " (rejected -- not longer, or failed structural/replay validation): " +
          (j.verdict ? std::string("no reason given") : refusal_reason(j.verdict.error())));
      break;
    case BlockOutcome::unstored:
      break;  // the store printed its own line: the file and the system's error
    case BlockOutcome::ask_for_chain:
      // When a RequestChain is already open the caller passes false, and this outcome prints
      // nothing.
      if (requesting)
        out.push_back("[chain] block #" + std::to_string(j.index) + " from peer " + peer +
                      " didn't extend our tip, requesting full chain");
      break;
  }
  return out;
}

void SyncCounts::count_block(const blockchain::Judged& j) {
  // outcome and kind index the arrays directly: blocks and chains hold 6 outcomes, rejections 8
  // kinds.
  ++blocks[static_cast<size_t>(j.outcome)];
  requeued += j.orphans;
  // A block can count two refusals: one for failing on our tip and one for the chain verdict.
  if (!j.on_tip) ++rejections[static_cast<size_t>(j.on_tip.error().kind)];
  if (!j.verdict) ++rejections[static_cast<size_t>(j.verdict.error().kind)];
}

void SyncCounts::count_chain(const blockchain::Judged& j) {
  ++chains[static_cast<size_t>(j.outcome)];
  requeued += j.orphans;
  // A chain has no on-tip check, so only its verdict's refusal is counted.
  if (!j.verdict) ++rejections[static_cast<size_t>(j.verdict.error().kind)];
}

}  // namespace network
