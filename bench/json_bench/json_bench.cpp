// Typed reading and writing of ~50 MB of action-like records, driven by their field lists,
// against a general-purpose DOM parser and printer on the same bytes. Prints MB/s for each and the
// typed-read/DOM-parse ratio.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/json/fields.h"
#include "support/run_log.h"

namespace {

struct Meta {
  uint64_t price = 0;
  std::string memo;
};

struct Rec {
  std::string id;
  std::string from;
  std::string to;
  uint64_t amount = 0;
  uint64_t nonce = 0;
  bool a_to_b = false;
  Meta meta;
};

void write_json(json::Writer& w, const Meta& m);
json::Status read_json(json::Reader& r, Meta& m);

}  // namespace

// The records' one field lists drive their writers and readers, as the node's records do.
MV_JSON_FIELDS(Meta, price, memo);
MV_JSON_FIELDS(Rec, id, from, to, amount, nonce, a_to_b, meta);

namespace {

void write_json(json::Writer& w, const Meta& m) { json::write_fields(w, m); }
json::Status read_json(json::Reader& r, Meta& m) {
  return json::read_fields_into(r, json::shape_of<Meta>(), m);
}

void write_rec(json::Writer& w, const Rec& r) { json::write_fields(w, r); }
json::Status read_rec(json::Reader& r, Rec& rec) {
  return json::read_fields_into(r, json::shape_of<Rec>(), rec);
}

std::string hex_of(uint64_t& state, size_t digits) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < digits; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    s += d[state >> 60];
  }
  return s;
}

const std::vector<Rec>& records() {
  static const std::vector<Rec> recs = [] {
    std::vector<Rec> out;
    uint64_t s = 42;
    size_t bytes = 0;
    while (bytes < 50u * 1000 * 1000) {
      Rec r;
      r.id = hex_of(s, 64);
      r.from = hex_of(s, 64);
      r.to = hex_of(s, 40);
      r.amount = s >> 20;
      r.nonce = out.size();
      r.a_to_b = (s & 1) != 0;
      r.meta.price = s % 1000003;
      r.meta.memo = out.size() % 16 == 0 ? "line\nwith \"quotes\"" : "plain memo text";
      bytes += r.id.size() + r.from.size() + r.to.size() + 120;
      out.push_back(std::move(r));
    }
    return out;
  }();
  return recs;
}

const std::string& document() {
  static const std::string doc = [] {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const Rec& r : records()) write_rec(w, r);
    w.end_array();
    return out;
  }();
  return doc;
}

void BM_TypedRead(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    std::vector<Rec> recs;
    recs.reserve(records().size());
    json::Reader r(doc, json::Source::bytes);
    auto st = json::read_array(r, "a sequence", [&](json::Reader& rr) {
      recs.emplace_back();
      return read_rec(rr, recs.back());
    });
    if (!st || !r.finish()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(recs.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Write(benchmark::State& state) {
  const auto& recs = records();
  size_t size = 0;
  // The buffer is reused, as a writer appending to a long-lived buffer would; a fresh 50 MB
  // string per run would measure page faults.
  std::string out;
  out.reserve(document().size());
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    w.begin_array();
    for (const Rec& r : recs) write_rec(w, r);
    w.end_array();
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_DomParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(&j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_DomDump(benchmark::State& state) {
  const auto j = nlohmann::json::parse(document());
  size_t size = 0;
  for (auto _ : state) {
    std::string out = j.dump();
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_TypedRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DomParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DomDump)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("document: %.1f MB, %zu records\n", document().size() / 1e6, records().size());
  bench_support::RunLog reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // MB/s of the first row whose name starts with the prefix.
  auto rate = [&](const char* prefix) {
    for (const auto& [name, run] : reporter.runs())
      if (name.rfind(prefix, 0) == 0) return reporter.counter(name, "bytes_per_second") / 1e6;
    return 0.0;
  };
  const double typed = rate("BM_TypedRead"), write = rate("BM_Write");
  const double parse = rate("BM_DomParse"), dump = rate("BM_DomDump");
  std::printf("typed read %.0f MB/s, writer %.0f MB/s, DOM parse %.0f MB/s, DOM dump %.0f MB/s\n",
              typed, write, parse, dump);
  if (parse > 0) std::printf("ratio typed-read / DOM-parse: %.2fx\n", typed / parse);
  if (dump > 0) std::printf("ratio writer / DOM-dump: %.2fx\n", write / dump);
  benchmark::Shutdown();
  return 0;
}
