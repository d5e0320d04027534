// Costs of the primitives on the request path: the venue signers compute one HMAC-SHA256 of a
// few hundred bytes per request (goal: well under 1 us), the vault and relay seal small blobs.
#include <benchmark/benchmark.h>

#include <string>

#include "base/crypto.h"

namespace zelvor::base {
namespace {

const std::string kPayload(256, 'p');  // a typical signed query string

std::string key(std::size_t n) { return std::string(n, 'k'); }

void BM_HmacSha256OneShot(benchmark::State& state) {
  const std::string k = key(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(HmacSha256(k, kPayload));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload.size()));
}
BENCHMARK(BM_HmacSha256OneShot)->Arg(32)->Arg(64);

void BM_HmacSha256Signer(benchmark::State& state) {
  const HmacSha256Signer signer(key(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(signer.Sign(kPayload));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload.size()));
}
BENCHMARK(BM_HmacSha256Signer)->Arg(32)->Arg(64);

void BM_HmacSha512OneShot(benchmark::State& state) {
  const std::string k = key(64);
  for (auto _ : state) benchmark::DoNotOptimize(HmacSha512(k, kPayload));
}
BENCHMARK(BM_HmacSha512OneShot);

void BM_Sha256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Sha256(kPayload));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload.size()));
}
BENCHMARK(BM_Sha256);

void BM_AesGcmSeal1KiB(benchmark::State& state) {
  const std::string k(32, 'k');
  const std::string nonce(12, 'n');
  const std::string plaintext(1024, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(AesGcmSeal(k, nonce, plaintext));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plaintext.size()));
}
BENCHMARK(BM_AesGcmSeal1KiB);

}  // namespace
}  // namespace zelvor::base

BENCHMARK_MAIN();
