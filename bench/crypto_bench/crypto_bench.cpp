// Ed25519 verification: ours next to libsodium's on the same valid signatures in one run, with
// the ratio printed at the end. Both sides take raw bytes; a third row adds our hex decoding.
// Keccak-256 next to OpenSSL's SHA3-256, which runs the same permutation in OpenSSL's own
// assembly and differs only in its padding byte: a 64-byte input (one permutation, what
// KECCAK256 of two words costs) and 1,088 bytes (nine).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/ed25519.h"
#include "platform/hash/hash.h"
#include "platform/hex/hex.h"
#include "support/run_log.h"

namespace {

namespace ed = crypto::ed25519;

struct Signed {
  ed::Bytes32 key;
  std::vector<uint8_t> message;
  std::array<uint8_t, 64> signature;
  std::string key_hex, signature_hex;
};

// Distinct keys and messages, so neither side gains from a warm per-key cache.
const std::vector<Signed>& samples() {
  static const std::vector<Signed> all = [] {
    if (sodium_init() < 0) std::abort();
    std::vector<Signed> out;
    for (int i = 0; i < 64; ++i) {
      std::array<uint8_t, 32> seed{};
      for (size_t j = 0; j < seed.size(); ++j) seed[j] = static_cast<uint8_t>(i * 31 + j * 7 + 1);
      const auto pair = crypto::keypair_from_seed(seed);
      Signed s;
      s.message.resize(120);
      for (size_t j = 0; j < s.message.size(); ++j) s.message[j] = static_cast<uint8_t>(i + j);
      s.key_hex = pair.public_key;
      s.signature_hex = crypto::sign(pair.private_key, s.message).value();
      if (!hex::decode_exact(s.key_hex, s.key) || !hex::decode_exact(s.signature_hex, s.signature))
        std::abort();
      out.push_back(std::move(s));
    }
    return out;
  }();
  return all;
}

void BM_OurVerify(benchmark::State& state) {
  const auto& all = samples();
  size_t i = 0;
  for (auto _ : state) {
    const Signed& s = all[i++ % all.size()];
    const auto point = ed::decompress(s.key);
    const bool ok = point && ed::signature_matches(*point, s.key, s.message, s.signature);
    if (!ok) state.SkipWithError("refused a valid signature");
    benchmark::DoNotOptimize(ok);
  }
}

void BM_SodiumVerify(benchmark::State& state) {
  const auto& all = samples();
  size_t i = 0;
  for (auto _ : state) {
    const Signed& s = all[i++ % all.size()];
    const bool ok = crypto_sign_verify_detached(s.signature.data(), s.message.data(),
                                                s.message.size(), s.key.data()) == 0;
    if (!ok) state.SkipWithError("refused a valid signature");
    benchmark::DoNotOptimize(ok);
  }
}

void BM_OurVerifyFromHex(benchmark::State& state) {
  const auto& all = samples();
  size_t i = 0;
  for (auto _ : state) {
    const Signed& s = all[i++ % all.size()];
    const bool ok = crypto::verify(s.key_hex, s.message, s.signature_hex).has_value();
    if (!ok) state.SkipWithError("refused a valid signature");
    benchmark::DoNotOptimize(ok);
  }
}

BENCHMARK(BM_OurVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SodiumVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OurVerifyFromHex)->Unit(benchmark::kMicrosecond);

// Each digest is hashed again, so one hash waits for the last, as in a KECCAK256 loop.
void BM_OurKeccak256(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 7);
  for (auto _ : state) {
    const hash::Digest32 d = hash::keccak256(data);
    std::copy(d.begin(), d.end(), data.begin());
  }
  benchmark::DoNotOptimize(data.data());
}

void BM_OpensslSha3_256(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 7);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (md == nullptr || ctx == nullptr) state.SkipWithError("SHA3-256 unavailable");
  for (auto _ : state) {
    unsigned int length = 0;
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, data.data(), &length) != 1) {
      state.SkipWithError("SHA3-256 failed");
      break;
    }
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  benchmark::DoNotOptimize(data.data());
}

BENCHMARK(BM_OurKeccak256)->Arg(64)->Arg(1088);
BENCHMARK(BM_OpensslSha3_256)->Arg(64)->Arg(1088);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::RunLog reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // CPU microseconds per verification.
  auto at = [&](const char* name) { return reporter.cpu_seconds(name) * 1e6; };
  const double ours = at("BM_OurVerify"), sodium = at("BM_SodiumVerify");
  if (ours > 0 && sodium > 0) {
    std::printf("\nverify: ours %.1f us, libsodium %.1f us; ours / libsodium = %.2f\n", ours,
                sodium, ours / sodium);
  }
  for (const char* size : {"64", "1088"}) {
    const double keccak = at((std::string("BM_OurKeccak256/") + size).c_str());
    const double sha3 = at((std::string("BM_OpensslSha3_256/") + size).c_str());
    if (keccak > 0 && sha3 > 0) {
      std::printf("%s bytes: Keccak-256 %.3f us, OpenSSL SHA3-256 %.3f us; OpenSSL / ours = %.2f\n",
                  size, keccak, sha3, sha3 / keccak);
    }
  }
  benchmark::Shutdown();
  return 0;
}
