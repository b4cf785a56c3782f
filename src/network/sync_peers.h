// What chain sync keeps of its peers, beside their links: for each registered peer its "one
// request, one answer" record both ways, and for each address the gate on whole chains.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/async/guarded.h"

namespace network {

// One peer, as chain sync deals with it: one RequestChain of ours open at a time, since later
// blocks that do not fit would only ask for the same chain again; and one answer of ours on its
// way at a time, with a request that comes meanwhile answered, with the tip of that moment, once
// that one is out.
class SyncPeer {
 public:
  // Our first RequestChain goes out as the peer is registered.
  SyncPeer() = default;

  // A block of the peer does not fit: true when our RequestChain is to go out, false while the
  // last one is not answered yet.
  [[nodiscard]] bool ask();
  // The peer's answer to our request began.
  void answered();
  // The peer asks for our chain: true when an answer is to be queued now (it is then on its
  // way); false when one is on its way already, and another is to follow it.
  [[nodiscard]] bool asked();
  // Our answer ended, whole or not: true when a request that came meanwhile is to be answered
  // now (that answer is then on its way). A request waits on no answer that was cut off.
  [[nodiscard]] bool answer_ended(bool whole);
  // The answer that was to go out did not: it was held back, or the connection is closing.
  void answer_withheld();

 private:
  struct Flags {
    bool chain_requested = true;    // our RequestChain is not answered yet
    bool answer_in_flight = false;  // our ChainResponse is queued or being written
    bool answer_wanted = false;     // a request came meanwhile
  };
  async::Guarded<Flags> flags_;
};

// Whole chains answered per peer address. An answer that did not go out whole (the peer
// dropped it, or stopped reading) holds the next one to that address back, for a wait that
// doubles with each answer cut off in a row and starts over once one goes out whole: a peer
// that drops a long chain and dials again to ask for it costs a whole chain at that rate
// only. The address is the peer's IP, since a redial comes from another port.
class AnswerGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirstWait{5};
  static constexpr std::chrono::seconds kLongestWait{300};

  // Nothing when `address` may have a whole chain at `now`; else why not, for the log line.
  [[nodiscard]] std::optional<std::string> held(const std::string& address, Clock::time_point now);
  void ended(const std::string& address, bool whole, Clock::time_point now);

 private:
  struct Record {
    Clock::time_point until;
    Clock::duration wait{};
  };
  async::Guarded<std::unordered_map<std::string, Record>> records_;
};

// Chain sync's records of every connection of the node, whichever handler it was given, under
// the ids of the peer map.
class SyncPeers {
 public:
  // The record of a newly registered peer.
  std::shared_ptr<SyncPeer> add(uint64_t peer_id);
  // Nothing before add() or after drop().
  [[nodiscard]] std::shared_ptr<SyncPeer> find(uint64_t peer_id);
  void drop(uint64_t peer_id);

  AnswerGate answers;

 private:
  async::Guarded<std::unordered_map<uint64_t, std::shared_ptr<SyncPeer>>> records_;
};

}  // namespace network
