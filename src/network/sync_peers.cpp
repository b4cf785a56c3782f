/*
 * Per-peer chain sync state under mutexes: SyncPeer flags pace our requests and our answers,
 * AnswerGate backs off whole chains to an address after cut-off answers, and SyncPeers maps peer
 * ids to shared records.
 */
#include "network/sync_peers.h"

#include <algorithm>
#include <utility>

namespace network {

// chain_requested starts true, so this stays false until answered() clears it.
bool SyncPeer::ask() { return !std::exchange(flags_.lock()->chain_requested, true); }

void SyncPeer::answered() { flags_.lock()->chain_requested = false; }

bool SyncPeer::asked() {
  auto flags = flags_.lock();
  if (flags->answer_in_flight) {
    flags->answer_wanted = true;
    return false;
  }
  flags->answer_in_flight = true;
  return true;
}

bool SyncPeer::answer_ended(bool whole) {
  auto flags = flags_.lock();
  // A request that came while an answer was out is served only if that answer went out whole;
  // either way answer_wanted is cleared.
  flags->answer_in_flight = std::exchange(flags->answer_wanted, false) && whole;
  return flags->answer_in_flight;
}

void SyncPeer::answer_withheld() {
  auto flags = flags_.lock();
  flags->answer_in_flight = false;
  flags->answer_wanted = false;
}

std::optional<std::string> AnswerGate::held(const std::string& address, Clock::time_point now) {
  auto records = records_.lock();
  auto it = records->find(address);
  if (it == records->end() || now >= it->second.until) return std::nullopt;
  // Rounded up, so 4.2s left shows as 5s.
  const auto left = std::chrono::ceil<std::chrono::seconds>(it->second.until - now);
  return "the last one to " + address + " did not go out whole; the next in " +
         std::to_string(left.count()) + "s";
}

void AnswerGate::ended(const std::string& address, bool whole, Clock::time_point now) {
  auto records = records_.lock();
  if (whole) {
    records->erase(address);
    return;
  }
  // Records long past their wait keep no memory: at most one per address that cut off lately.
  std::erase_if(*records, [&](const auto& r) { return now >= r.second.until + kLongestWait; });
  // Pruning runs first, so an address whose own record is that long past starts over at
  // kFirstWait.
  Record& r = (*records)[address];
  // Waits go 5, 10, 20, 40, 80, 160, then stay at 300 seconds.
  r.wait = r.wait == Clock::duration{} ? Clock::duration(kFirstWait)
                                       : std::min<Clock::duration>(2 * r.wait, kLongestWait);
  r.until = now + r.wait;
}

std::shared_ptr<SyncPeer> SyncPeers::add(uint64_t peer_id) {
  auto record = std::make_shared<SyncPeer>();
  (*records_.lock())[peer_id] = record;
  return record;
}

std::shared_ptr<SyncPeer> SyncPeers::find(uint64_t peer_id) {
  auto records = records_.lock();
  auto it = records->find(peer_id);
  return it == records->end() ? nullptr : it->second;
}

void SyncPeers::drop(uint64_t peer_id) { records_.lock()->erase(peer_id); }

}  // namespace network
