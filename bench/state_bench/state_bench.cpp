// World-state copies, state roots and snapshots at 10^3 to 10^6 accounts, measured in one run;
// prints how each cost grows from the smallest size to the largest.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "state/world_state.h"
#include "support/run_log.h"

namespace {

evm::Address address_of(uint64_t i) {
  evm::Address a{};
  for (int b = 0; b < 8; ++b) a[size_t(19 - b)] = uint8_t(i >> (8 * b));
  a[0] = 0x5a;
  return a;
}

// N VEXO balances, N native balances, N EVM accounts and N receipts.
const state::WorldState& state_of(int64_t n) {
  static std::map<int64_t, std::unique_ptr<state::WorldState>> cache;
  auto& slot = cache[n];
  if (!slot) {
    slot = std::make_unique<state::WorldState>(state::WorldState::make_default());
    state::WorldState& s = *slot;
    for (int64_t i = 0; i < n; ++i) {
      const std::string account = "acct" + std::to_string(i * 2654435761);
      s.vexo.balances.insert_or_assign(account, uint64_t(i));
      s.balances.insert_or_assign(account, -i);
      s.evm.faucet_credit(address_of(uint64_t(i)), evm::u128(i) * 1'000'000'000'000'000'000ull);
      evm::EvmReceipt r;
      r.block_index = uint64_t(i);
      r.from = evm::EvmState::addr_key(address_of(uint64_t(i)));
      r.gas_used = 21000;
      r.output = "0x";
      s.evm.receipts.insert_or_assign("0x" + std::to_string(i), r);
    }
  }
  return *slot;
}

void BM_CloneAndWriteOne(benchmark::State& st) {
  const state::WorldState& base = state_of(st.range(0));
  uint64_t i = 0;
  for (auto _ : st) {
    state::WorldState copy = base.clone();
    copy.evm.faucet_credit(address_of(i++ % uint64_t(st.range(0))), 1);
    copy.vexo.balances["acct0"] += 1;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_ComputeStateRoot(benchmark::State& st) {
  const state::WorldState& s = state_of(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(s.compute_state_root());
}

void BM_SnapshotWrite(benchmark::State& st) {
  const state::WorldState& s = state_of(st.range(0));
  size_t bytes = 0;
  for (auto _ : st) {
    std::string out = state::to_compact_json(s);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(bytes) * st.iterations());
}

void BM_SnapshotRead(benchmark::State& st) {
  const std::string text = state::to_compact_json(state_of(st.range(0)));
  for (auto _ : st) {
    auto back = state::world_state_from_json(text);
    if (!back) st.SkipWithError(back.error().c_str());
    benchmark::DoNotOptimize(back);
  }
  st.SetBytesProcessed(int64_t(text.size()) * st.iterations());
}

BENCHMARK(BM_CloneAndWriteOne)->RangeMultiplier(10)->Range(1000, 1'000'000);
BENCHMARK(BM_ComputeStateRoot)
    ->RangeMultiplier(10)
    ->Range(1000, 1'000'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotWrite)->Arg(1000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotRead)->Arg(1000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void print_ratio(const bench_support::RunLog& log, const char* label, const std::string& small,
                 const std::string& large, double size_ratio) {
  const double a = log.real_seconds(small), b = log.real_seconds(large);
  if (a == 0 || b == 0) return;
  std::printf("%-22s %12.0f ns -> %14.0f ns: x%.2f (size x%.0f)\n", label, a * 1e9, b * 1e9, b / a,
              size_ratio);
}

// Nanoseconds per committed entry (two per account: VEXO and EVM).
void print_per_entry(const bench_support::RunLog& log, const std::string& name, double entries) {
  if (const double a = log.real_seconds(name); a != 0) {
    std::printf("%-34s %.0f ns per entry\n", name.c_str(), a * 1e9 / entries);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::RunLog reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nGrowth from 10^3 to 10^6 accounts:\n");
  print_ratio(reporter, "clone + one write", "BM_CloneAndWriteOne/1000",
              "BM_CloneAndWriteOne/1000000", 1000);
  print_ratio(reporter, "compute_state_root", "BM_ComputeStateRoot/1000",
              "BM_ComputeStateRoot/1000000", 1000);
  print_ratio(reporter, "snapshot write", "BM_SnapshotWrite/1000", "BM_SnapshotWrite/1000000",
              1000);
  print_ratio(reporter, "snapshot read", "BM_SnapshotRead/1000", "BM_SnapshotRead/1000000", 1000);
  for (int64_t n = 1000; n <= 1'000'000; n *= 10) {
    print_per_entry(reporter, "BM_ComputeStateRoot/" + std::to_string(n), 2.0 * double(n));
  }
  benchmark::Shutdown();
}
