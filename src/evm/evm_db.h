// The engine's database over an EvmState: accounts and slots looked up by their text keys.
#pragma once

#include <optional>
#include <string_view>

#include "evm/evm_state.h"
#include "platform/evm_engine/engine.h"

namespace evm {

// Read only; the state must outlive the engine run and stay unchanged during it.
class EvmDb final : public evm_engine::Database {
 public:
  explicit EvmDb(const EvmState& state) : state_(state) {}

  std::optional<evm_engine::AccountInfo> basic(const evm_engine::Address& address) override;
  uint256 storage(const evm_engine::Address& address, const uint256& slot) override;
  evm_engine::Bytes code_by_hash(const evm_engine::Hash& code_hash) override;
  evm_engine::Hash block_hash(uint64_t number) override;

 private:
  // The engine asks for one account's slots in runs: its entry is found once per run.
  const EvmAccountData* account(const evm_engine::Address& address);

  const EvmState& state_;
  evm_engine::Address last_address_{};
  const EvmAccountData* last_account_ = nullptr;
  bool has_last_ = false;
};

// A stored slot value read leniently: any number of "0x" prefixes, underscores skipped, at most
// 64 significant hex digits; anything else reads as 0.
uint256 parse_slot_value(std::string_view text);

}  // namespace evm
