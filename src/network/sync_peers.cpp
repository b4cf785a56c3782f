#include "network/sync_peers.h"

#include <algorithm>
#include <utility>

namespace network {

bool SyncPeer::ask() {
  std::lock_guard lock(mutex_);
  return !std::exchange(chain_requested_, true);
}

void SyncPeer::answered() {
  std::lock_guard lock(mutex_);
  chain_requested_ = false;
}

bool SyncPeer::asked() {
  std::lock_guard lock(mutex_);
  if (answer_in_flight_) {
    answer_wanted_ = true;
    return false;
  }
  answer_in_flight_ = true;
  return true;
}

bool SyncPeer::answer_ended(bool whole) {
  std::lock_guard lock(mutex_);
  answer_in_flight_ = std::exchange(answer_wanted_, false) && whole;
  return answer_in_flight_;
}

void SyncPeer::answer_withheld() {
  std::lock_guard lock(mutex_);
  answer_in_flight_ = false;
  answer_wanted_ = false;
}

std::optional<std::string> AnswerGate::held(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(address);
  if (it == records_.end() || now >= it->second.until) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::seconds>(it->second.until - now);
  return "the last one to " + address + " did not go out whole; the next in " +
         std::to_string(left.count()) + "s";
}

void AnswerGate::ended(const std::string& address, bool whole, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (whole) {
    records_.erase(address);
    return;
  }
  // Records long past their wait keep no memory: at most one per address that cut off lately.
  std::erase_if(records_, [&](const auto& r) { return now >= r.second.until + kLongestWait; });
  Record& r = records_[address];
  r.wait = r.wait == Clock::duration{} ? Clock::duration(kFirstWait)
                                       : std::min<Clock::duration>(2 * r.wait, kLongestWait);
  r.until = now + r.wait;
}

std::shared_ptr<SyncPeer> SyncPeers::add(uint64_t peer_id) {
  auto record = std::make_shared<SyncPeer>();
  std::lock_guard lock(mutex_);
  records_[peer_id] = record;
  return record;
}

std::shared_ptr<SyncPeer> SyncPeers::find(uint64_t peer_id) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(peer_id);
  return it == records_.end() ? nullptr : it->second;
}

void SyncPeers::drop(uint64_t peer_id) {
  std::lock_guard lock(mutex_);
  records_.erase(peer_id);
}

}  // namespace network
