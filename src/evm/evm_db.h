// The engine's database over an EvmState: accounts and slots looked up by their text keys.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "evm/evm_state.h"
#include "platform/evm_engine/engine.h"

namespace evm {

// The state must outlive the engine run and stay unchanged during it.
class EvmDb final : public evm_engine::Database {
 public:
  // Read only.
  explicit EvmDb(const EvmState& state) : state_(state) {}
  // Over a state that is written right after the run: the accounts and slots found unshared
  // are remembered, so that the write reaches them without searching again.
  struct ForCommit {};
  EvmDb(EvmState& state, ForCommit) : state_(state), writable_(&state) {}

  std::optional<evm_engine::AccountInfo> basic(const evm_engine::Address& address) override;
  uint256 storage(const evm_engine::Address& address, const uint256& slot) override;
  evm_engine::Bytes code_by_hash(const evm_engine::Hash& code_hash) override;
  evm_engine::Hash block_hash(uint64_t number) override;

  uint64_t nonce_of(const evm_engine::Address& address);
  // An account or slot this run found and that may be written in place, or nullptr. Valid until
  // the state is copied or an entry is removed; other writes leave them in place.
  EvmAccountData* writable_account(const evm_engine::Address& address) const;
  std::string* writable_slot(const EvmAccountData* account, const uint256& slot) const;

 private:
  struct Account {
    evm_engine::Address address{};
    const EvmAccountData* data = nullptr;
    EvmAccountData* writable = nullptr;
  };
  struct Slot {
    const EvmAccountData* account = nullptr;
    uint256 slot;
    std::string* writable = nullptr;
  };
  // The engine asks for one account's slots in runs: its entry is found once per run.
  const Account& account(const evm_engine::Address& address);

  const EvmState& state_;
  EvmState* writable_ = nullptr;
  Account last_;
  bool has_last_ = false;
  // A transaction touches few accounts and slots; past these bounds they are searched again.
  std::array<Account, 8> accounts_{};
  size_t account_count_ = 0;
  std::array<Slot, 16> slots_{};
  size_t slot_count_ = 0;
};

// A stored slot value read leniently: any number of "0x" prefixes, underscores skipped, at most
// 64 significant hex digits; anything else reads as 0.
uint256 parse_slot_value(std::string_view text);

}  // namespace evm
