/*
 * Keeps the registry of open connections and each connection's outgoing queue. admit counts the
 * registered peers of the same direction under the map lock and refuses once the slots are full.
 * Ids come from an atomic counter and are never reused. find copies the handle out so that callers
 * work without the lock. send_to and broadcast only queue lines, and push rings the writer's
 * doorbell.
 */
#include "network/peers.h"

#include <algorithm>
#include <vector>

namespace network {

bool PeerHandle::push(OutboundLine line) {
  {
    auto q = queue.lock();
    // Once the connection is closing, the line is dropped and the caller is told false.
    if (q->closing) return false;
    q->lines.push_back(std::move(line));
  }
  // The doorbell holds one signal. When it is already full, try_send fails harmlessly, since one
  // ring wakes the writer for every line queued so far.
  doorbell.try_send(error_code{});  // a full doorbell has already woken the writer
  return true;
}

asio::awaitable<std::optional<uint64_t>> Peers::admit(std::shared_ptr<PeerHandle> peer) {
  auto registered = co_await map.lock();
  const auto taken = std::count_if(registered->begin(), registered->end(), [&](const auto& entry) {
    return entry.second->direction == peer->direction;
  });
  // For example, with 48 inbound peers registered, the 49th inbound peer is refused while outbound
  // slots stay open.
  if (static_cast<size_t>(taken) >= slots_of(peer->direction)) co_return std::nullopt;
  const uint64_t id = next_id.fetch_add(1);
  registered->emplace(id, std::move(peer));
  co_return id;
}

asio::awaitable<void> Peers::remove(uint64_t peer_id) {
  auto registered = co_await map.lock();
  registered->erase(peer_id);
}

asio::awaitable<std::shared_ptr<PeerHandle>> Peers::find(uint64_t peer_id) {
  std::shared_ptr<PeerHandle> peer;
  {
    auto registered = co_await map.lock();
    if (auto it = registered->find(peer_id); it != registered->end()) peer = it->second;
  }
  co_return peer;
}

asio::awaitable<void> send_to(Peers& peers, uint64_t peer_id, const Message& message) {
  std::shared_ptr<PeerHandle> peer = co_await peers.find(peer_id);
  if (!peer) co_return;
  peer->push({std::make_shared<const std::string>(to_line(message)), LineKind::direct, {}, {}});
}

asio::awaitable<void> broadcast(Peers& peers, const Message& message,
                                std::optional<uint64_t> except) {
  std::vector<std::shared_ptr<PeerHandle>> targets;
  {
    auto registered = co_await peers.map.lock();
    targets.reserve(registered->size());
    for (const auto& [id, handle] : *registered)
      if (id != except) targets.push_back(handle);
  }
  if (targets.empty()) co_return;
  // The message is serialized once, and all peers share that text.
  auto line = std::make_shared<const std::string>(to_line(message));
  for (auto& peer : targets) peer->push({line, LineKind::broadcast, {}, {}});
}

}  // namespace network
