#include "network/shared_state.h"

namespace network {

bool PeerHandle::push(OutboundLine line) {
  {
    std::lock_guard lock(mutex);
    if (closing) return false;
    if (line.kind == LineKind::chain_answer) answer_in_flight = true;
    queue.push_back(std::move(line));
  }
  doorbell.try_send(error_code{});  // a full doorbell has already woken the writer
  return true;
}

std::shared_ptr<SharedState> make_shared_state(const asio::any_io_executor& ex,
                                               std::optional<std::string> data_dir,
                                               std::optional<std::string> validator_address,
                                               uint64_t slot_duration_ms, bool genesis_staking) {
  auto shared = std::make_shared<SharedState>(
      ex, blockchain::Blockchain::load(std::move(data_dir), genesis_staking));
  shared->validator_address = std::move(validator_address);
  shared->slot_duration_ms = slot_duration_ms;
  return shared;
}

}  // namespace network
