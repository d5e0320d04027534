// Rat on the path every venue price takes: text -> Rat -> text.
#include <benchmark/benchmark.h>

#include <string>

#include "base/rat.h"

namespace {

using zelvor::base::Rat;

// Both directions are inside the loop; subtracting BM_RatParse gives a rough cost for the
// formatting. The input has five decimals, fewer than the eight requested.
void BM_RatParseFloatString8(benchmark::State& state) {
  for (auto _ : state) {
    Rat r = Rat::Parse("27123.45678").value();
    std::string s = r.FloatString(8);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_RatParseFloatString8);

void BM_RatParse(benchmark::State& state) {
  for (auto _ : state) {
    auto r = Rat::Parse("27123.45678");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RatParse);

// Parsing happens before the loop, so the time is that of the formatting alone.
void BM_RatDecimalString(benchmark::State& state) {
  const Rat r = Rat::Parse("27123.45678").value();
  for (auto _ : state) {
    std::string s = r.DecimalString();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_RatDecimalString);

// The price is not a multiple of the step (it is 2712345.678 steps of 0.01), so there is a
// remainder to drop on each pass.
void BM_RatFloorToStep(benchmark::State& state) {
  const Rat r = Rat::Parse("27123.45678").value();
  const Rat step = Rat::Parse("0.01").value();
  for (auto _ : state) {
    auto f = r.FloorToStep(step);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_RatFloorToStep);

// The exact product is 40.68518517, with more decimals than either factor.
void BM_RatMultiply(benchmark::State& state) {
  const Rat price = Rat::Parse("27123.45678").value();
  const Rat qty = Rat::Parse("0.0015").value();
  for (auto _ : state) {
    Rat notional = price * qty;
    benchmark::DoNotOptimize(notional);
  }
}
BENCHMARK(BM_RatMultiply);

// Thirty digits on each side of the point make 60 significant digits, more than a 128-bit integer
// can hold, in contrast to the ten of the other inputs.
void BM_RatParseBig(benchmark::State& state) {
  for (auto _ : state) {
    auto r = Rat::Parse("123456789012345678901234567890.123456789012345678901234567891");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RatParseBig);

}  // namespace

BENCHMARK_MAIN();
