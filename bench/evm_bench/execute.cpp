// evm::execute with its commit next to the bare engine on the same ERC20 transfer, measured in
// one run: the bare side reads a native in-memory database and commits nothing.
#include "evm/execute.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <unordered_map>

#include "evm/evm_db.h"
#include "platform/hash/hash.h"
#include "platform/hex/hex.h"
#include "platform/rlp/rlp.h"

namespace {

using Bytes = std::vector<uint8_t>;
using evm::Address;

constexpr size_t kAccounts = 100'000;
constexpr uint64_t kTimestamp = 1'700'000'000;

Address address_of(uint64_t i) {
  Address a{};
  a[0] = 0x5e;
  std::memcpy(a.data() + 12, &i, 8);
  return a;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes word(const uint256& v) {
  auto w = mv_uint256::to_be(v);
  return Bytes(w.begin(), w.end());
}
Bytes word(const Address& a) { return cat(Bytes(12, 0), Bytes(a.begin(), a.end())); }

std::map<std::string, std::string> erc20_fixture() {
  std::ifstream in(std::filesystem::path(MV_SOURCE_DIR) / "tests/evm/execute/fixtures/erc20.txt");
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

struct AddressHash {
  size_t operator()(const Address& a) const {
    uint64_t x, y;
    std::memcpy(&x, a.data() + 4, 8);
    std::memcpy(&y, a.data() + 12, 8);
    return x * 0x9e3779b97f4a7c15ull ^ y;
  }
};

// The engine's database in its plainest form: native keys, no text.
class NativeDb final : public evm_engine::Database {
 public:
  explicit NativeDb(const evm::EvmState& s) {
    for (const auto& [key, a] : s.accounts) {
      const Address address = *evm::parse_address(key);
      evm_engine::AccountInfo info;
      info.balance = uint256::from_u128(a.balance);
      info.nonce = a.nonce;
      if (!a.code.empty()) {
        info.code = a.code;
        info.code_hash = hash::keccak256(a.code);
      }
      accounts_[address] = std::move(info);
      for (const auto& [slot, value] : a.storage)
        storage_[address][*mv_uint256::from_hex(slot)] = evm::parse_slot_value(value);
    }
  }
  std::optional<evm_engine::AccountInfo> basic(const Address& a) override {
    auto it = accounts_.find(a);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
  }
  uint256 storage(const Address& a, const uint256& slot) override {
    auto it = storage_.find(a);
    if (it == storage_.end()) return {};
    auto s = it->second.find(slot);
    return s == it->second.end() ? uint256{} : s->second;
  }
  evm_engine::Bytes code_by_hash(const evm_engine::Hash&) override { return {}; }
  evm_engine::Hash block_hash(uint64_t) override { return {}; }

 private:
  std::unordered_map<Address, evm_engine::AccountInfo, AddressHash> accounts_;
  std::unordered_map<Address, std::map<uint256, uint256>, AddressHash> storage_;
};

evm::DecodedTx make_tx(const Address& from, uint64_t nonce, std::optional<Address> to, Bytes data) {
  evm::DecodedTx tx;
  tx.from = from;
  tx.nonce = nonce;
  tx.to = to;
  tx.data = std::move(data);
  tx.gas_limit = 3'000'000;
  tx.gas_price = 1'000'000'000;
  tx.hash = hash::keccak256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&nonce), 8));
  return tx;
}

// The state of 10^5 funded accounts with the token deployed, built once for every run.
struct Setup {
  evm::EvmState state;
  std::unique_ptr<NativeDb> native;
  evm_engine::Environment env;
  Address alice{}, token{};
  Bytes call;
  std::string error;
};

Setup make_setup() {
  Setup out;
  const auto fixture = erc20_fixture();
  if (!fixture.contains("creation")) {
    out.error = "tests/evm/execute/fixtures/erc20.txt missing";
    return out;
  }
  evm::EvmState& s = out.state;
  for (uint64_t i = 0; i < kAccounts; ++i)
    s.faucet_credit(address_of(i), evm::WEI_PER_VEXO * (i + 1));
  const Address alice = address_of(0), bob = address_of(1);
  s.faucet_credit(alice, evm::U128_MAX / 2);  // enough gas money for any number of runs
  auto hex_bytes = [](const std::string& h) { return *hex::decode(h); };
  auto deploy = evm::execute(
      s,
      make_tx(alice, 0, std::nullopt, cat(hex_bytes(fixture.at("creation")), word(1'000'000'000))),
      0, kTimestamp);
  const auto* created = deploy ? std::get_if<evm_engine::Success>(&deploy->result) : nullptr;
  if (created == nullptr || !created->created) {
    out.error = "deployment failed";
    return out;
  }
  const Address token = *created->created;
  const Bytes transfer = hex_bytes(fixture.at("transfer(address,uint256)"));
  // Bob holds tokens already, so every measured transfer rewrites two non-zero slots.
  (void)evm::execute(s, make_tx(alice, 1, token, cat(cat(transfer, word(bob)), word(1000))), 1,
                     kTimestamp);
  out.call = cat(cat(transfer, word(bob)), word(1));
  // As many earlier transfers as accounts, so that each new receipt meets a map of that size.
  for (uint64_t i = 0; i < kAccounts; ++i) {
    if (!evm::execute(s, make_tx(alice, s.nonce_of(alice), token, out.call), 1, kTimestamp)) {
      out.error = "a setup transfer was refused";
      return out;
    }
  }
  out.native = std::make_unique<NativeDb>(s);
  out.alice = alice;
  out.token = token;
  evm_engine::Environment& env = out.env;
  env.revision = evm_engine::Revision::prague;
  env.block.chain_id = evm::CHAIN_ID;
  env.block.timestamp = kTimestamp;
  env.tx.caller = alice;
  env.tx.to = token;
  env.tx.data = out.call;
  env.tx.gas_limit = 3'000'000;
  env.tx.gas_price = 1'000'000'000;
  // The bare side checks no nonce: it commits nothing, so the nonce never moves.
  return out;
}

bool succeeded(const evm_engine::Outcome& o) {
  return std::holds_alternative<evm_engine::Success>(o);
}

// Each iteration runs a block's worth of the same transfer three ways, one after the other:
// the bare engine, the engine over EvmDb, and evm::execute with its commit and receipt. Runs of
// one kind are batched so that each meets the heap as a run of its own kind left it. The state
// holds 10^5 accounts throughout and starts with 10^5 receipts, which accumulate as on a node.
void execute_vs_engine(benchmark::State& state) {
  static Setup setup = make_setup();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  constexpr int kBatch = 64;
  evm::EvmState& s = setup.state;
  NativeDb& native = *setup.native;
  const evm_engine::Environment& env = setup.env;
  using clock = std::chrono::steady_clock;
  clock::duration engine{}, adapter{}, full{};
  static uint64_t block = 2;
  bool ok = true;
  for (auto _ : state) {
    // The transactions come decoded, as the bare side's environment does: only execution counts.
    std::vector<evm::DecodedTx> txs;
    txs.reserve(kBatch);
    const uint64_t nonce = s.nonce_of(setup.alice);
    for (int i = 0; i < kBatch; ++i)
      txs.push_back(
          make_tx(setup.alice, nonce + static_cast<uint64_t>(i), setup.token, setup.call));
    const auto t0 = clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto bare = evm_engine::transact(native, env);
      ok &= bare && succeeded(bare->outcome);
    }
    const auto t1 = clock::now();
    for (int i = 0; i < kBatch; ++i) {
      evm::EvmDb db(s);
      auto run = evm_engine::transact(db, env);
      ok &= run && succeeded(run->outcome);
    }
    const auto t2 = clock::now();
    for (const evm::DecodedTx& tx : txs) {
      auto ours = evm::execute(s, tx, block++, kTimestamp);
      ok &= ours && succeeded(ours->result);
    }
    const auto t3 = clock::now();
    if (!ok) {
      state.SkipWithError("a transfer was refused or failed");
      return;
    }
    engine += t1 - t0;
    adapter += t2 - t1;
    full += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  const double engine_ns = std::chrono::duration<double, std::nano>(engine).count() / n;
  const double adapter_ns = std::chrono::duration<double, std::nano>(adapter).count() / n;
  const double full_ns = std::chrono::duration<double, std::nano>(full).count() / n;
  state.counters["engine_us"] = engine_ns / 1e3;
  state.counters["adapter_us"] = adapter_ns / 1e3;
  state.counters["execute_us"] = full_ns / 1e3;
  state.counters["adapter/engine"] = adapter_ns / engine_ns;
  state.counters["execute/engine"] = full_ns / engine_ns;
  state.counters["accounts"] = static_cast<double>(s.accounts.size());
  state.counters["receipts"] = static_cast<double>(s.receipts.size());
}

BENCHMARK(execute_vs_engine)
    ->Name("evm_execute/erc20_transfer_vs_bare_engine")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
