#include "network/shared_state.h"

namespace network {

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
