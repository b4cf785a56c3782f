// CPU per block of what a block does to the state root, as the committed entries (VEXO balances
// and EVM accounts, half each) grow from 10^3 to 10^6: 64 transfers between existing accounts,
// 64 transfers to new accounts, one native transfer (which commits nothing), and one light proof
// read from the published state. "new floor" is what any build must spend on a block of 64 new
// accounts while leaves are paired by position: an insert shifts every later leaf, so every inner
// node from the first insert on is hashed again, about N·(1 - 1/66) node hashes here (the first
// of 32 random EVM inserts lands near 1/33 into the N/2 EVM leaves), at the node hash's own cost.
// Uses only the state's public calls, so the same source builds against the landed tree too (see
// run).
//
//   root_bench [--long-heads] [--min N] [--max N] [--blocks N] [--wall]
// --long-heads gives every VEXO account a 200-byte shared head. Times are the CPU of every
// thread of the process (helpers that hash a large part of the tree included); --wall gives
// elapsed time instead. --blocks sets the least number of blocks of each kind per size (3
// unless given; small sizes run more, up to 30).
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "merkle/merkle.h"
#include "state/world_state.h"

namespace {

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

evm::Address address_of(uint64_t i) {
  evm::Address a{};
  for (size_t b = 0; b < a.size(); ++b) a[b] = uint8_t(mix(i * 3 + b / 8) >> (8 * (b % 8)));
  return a;
}

clockid_t clock_used = CLOCK_PROCESS_CPUTIME_ID;
uint64_t least_blocks = 3;

double cpu_ms() {
  timespec t{};
  clock_gettime(clock_used, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Bench {
  std::string head;
  uint64_t accounts = 0;  // per ledger: VEXO ids and EVM ids 0 .. accounts-1 exist
  uint64_t next_new = 0;  // ids from here on are new
  uint64_t rng = 1;

  std::string vexo_account(uint64_t i) const { return head + std::to_string(mix(i)); }
  uint64_t pick() { return mix(rng++) % accounts; }

  state::WorldState grow() const {
    state::WorldState s = state::WorldState::make_default();
    for (uint64_t i = 0; i < accounts; ++i) {
      s.vexo.balances.insert_or_assign(vexo_account(i), 1'000'000 + i);
      s.evm.faucet_credit(address_of(i), evm::u128(1'000'000'000'000'000'000ull) + i);
    }
    return s;
  }

  void transfer_existing(state::WorldState& s) {
    for (int t = 0; t < 32; ++t) {
      s.vexo.balances[vexo_account(pick())] -= 1;
      s.vexo.balances[vexo_account(pick())] += 1;
    }
    for (int t = 0; t < 32; ++t) {
      s.evm.accounts.find_mut(evm::EvmState::addr_key(address_of(pick())))->balance -= 1;
      s.evm.faucet_credit(address_of(pick()), 1);
    }
  }

  void transfer_new(state::WorldState& s) {
    for (int t = 0; t < 32; ++t) {
      s.vexo.balances[vexo_account(pick())] -= 1;
      s.vexo.balances.insert_or_assign(vexo_account(next_new++), uint64_t(1));
    }
    for (int t = 0; t < 32; ++t) {
      s.evm.accounts.find_mut(evm::EvmState::addr_key(address_of(pick())))->balance -= 1;
      s.evm.faucet_credit(address_of(next_new++), 1);
    }
  }

  void transfer_native(state::WorldState& s) {
    const std::string a = vexo_account(pick()), b = vexo_account(pick());
    s.balances[a] -= 1;
    s.balances[b] += 1;
  }
};

struct Row {
  uint64_t entries;
  double start, existing, fresh, native, proof, floor;
};

// CPU ms of one node hash, measured single-threaded.
double node_hash_ms() {
  merkle::Hash h{};
  constexpr int kHashes = 200'000;
  const double t0 = cpu_ms();
  for (int i = 0; i < kHashes; ++i) h = merkle::node_hash(h, h);
  const double t = cpu_ms() - t0;
  static volatile uint8_t sink;
  sink = h[0];  // keeps the loop
  return t / kHashes;
}

// Node hashes a block of 64 new accounts cannot avoid, as above.
double floor_hashes(uint64_t entries) { return double(entries) * (1.0 - 1.0 / 66.0); }

// A chain of blocks, each applied to a copy of the tip as the chain rules do; the tip before it
// stays retained, as the chain keeps recent states and publishes a view.
template <class Change>
double per_block(Bench& b, std::deque<state::WorldState>& chain, int blocks, Change change) {
  double total = 0;
  for (int i = 0; i < blocks; ++i) {
    const double t0 = cpu_ms();
    state::WorldState working = chain.back().clone();
    change(b, working);
    const std::string root = working.compute_state_root();
    total += cpu_ms() - t0;
    if (root.size() != 64) std::abort();
    chain.push_back(std::move(working));
    if (chain.size() > 3) chain.pop_front();
  }
  return total / blocks;
}

Row measure(uint64_t entries, const std::string& head) {
  Bench b;
  b.head = head;
  b.accounts = entries / 2;
  b.next_new = 1ull << 40;
  std::deque<state::WorldState> chain;
  chain.push_back(b.grow());
  Row r{entries, 0, 0, 0, 0, 0, 0};
  {
    const double t0 = cpu_ms();
    if (chain.back().compute_state_root().size() != 64) std::abort();
    r.start = cpu_ms() - t0;
  }
  const int blocks =
      int(std::max<uint64_t>(least_blocks, std::min<uint64_t>(30, 300'000 / entries)));
  r.existing =
      per_block(b, chain, blocks, [](Bench& x, state::WorldState& s) { x.transfer_existing(s); });
  r.fresh = per_block(b, chain, blocks, [](Bench& x, state::WorldState& s) { x.transfer_new(s); });
  r.native =
      per_block(b, chain, blocks, [](Bench& x, state::WorldState& s) { x.transfer_native(s); });
  const state::WorldState published = chain.back().clone();
  // As many proofs as blocks, and more until they add up to 50 ms: a proof read from a kept tree
  // is a few microseconds, and the first one reads cold memory (the clock is read once in 64).
  int proofs = 0;
  const double t0 = cpu_ms();
  for (int i = 0; i < blocks || i % 64 != 0 || cpu_ms() - t0 < 50; ++i, ++proofs) {
    const auto p = i % 2 == 0
                       ? published.prove_vexo_balance(b.vexo_account(b.pick())).has_value()
                       : published.prove_evm_balance(evm::EvmState::addr_key(address_of(b.pick())))
                             .has_value();
    if (!p) std::abort();
  }
  r.proof = (cpu_ms() - t0) / proofs;
  r.floor = floor_hashes(entries) * node_hash_ms();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string head;
  uint64_t min = 1000, max = 1'000'000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--long-heads") == 0) head = std::string(200, 'h');
    if (std::strcmp(argv[i], "--wall") == 0) clock_used = CLOCK_MONOTONIC;
    if (std::strcmp(argv[i], "--max") == 0 && i + 1 < argc)
      max = std::strtoull(argv[++i], nullptr, 10);
    if (std::strcmp(argv[i], "--min") == 0 && i + 1 < argc)
      min = std::strtoull(argv[++i], nullptr, 10);
    if (std::strcmp(argv[i], "--blocks") == 0 && i + 1 < argc)
      least_blocks = std::strtoull(argv[++i], nullptr, 10);
  }
  std::printf("%-10s %12s %14s %14s %12s %10s %10s   (%s)\n", "entries", "first root",
              "64 existing", "64 new", "1 native", "1 proof", "new floor",
              clock_used == CLOCK_MONOTONIC ? "wall ms" : "CPU ms");
  std::vector<Row> rows;
  for (uint64_t n = min; n <= max; n *= 10) {
    rows.push_back(measure(n, head));
    const Row& r = rows.back();
    std::printf("%-10llu %12.3f %14.3f %14.3f %12.3f %10.4f %10.3f\n",
                (unsigned long long)r.entries, r.start, r.existing, r.fresh, r.native, r.proof,
                r.floor);
    std::fflush(stdout);
  }
  if (rows.size() > 1) {
    const Row &a = rows.front(), &z = rows.back();
    std::printf("\nfrom %llu to %llu entries: 64 existing x%.2f, 1 proof x%.2f\n",
                (unsigned long long)a.entries, (unsigned long long)z.entries,
                z.existing / a.existing, z.proof / a.proof);
    std::printf("64 new at %llu entries: at least %.0f node hashes a block = %.3f ms\n",
                (unsigned long long)z.entries, floor_hashes(z.entries), z.floor);
  }
  return 0;
}
