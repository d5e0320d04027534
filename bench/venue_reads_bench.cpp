// What one automatic entry costs the venue and the desktop: the price check's mark read and the
// entry with its stop and take-profit, through the objects start-up builds (the executor of a
// connection with its public-book ticker, scoped to the entry as the entry road scopes it, the
// connector factory with the opposing-side, liquidity-gate and instrumented decorators) and the
// real Binance futures and Bybit linear connectors, over their loopback fakes.
//
// The fakes run in a child process, so that the process CPU time measured here is the
// client's own: building, signing and reading requests, the HTTP transport's thread, the
// decorators and the lifecycle. Each iteration is one warm entry (the symbol's filters were
// read by an untimed first entry; the program clock moves a minute per entry, so the gate's
// book is never served from an earlier entry) followed by an untimed close, made as the poller
// makes one: the position, then a sweep of the stop and take-profit the entry left (a venue
// such as Binance keeps its close-position orders after the position is gone). Without the
// sweep, the next entry would clear them itself and be charged for it.
//
// Counters, per entry: "venue_requests" (requests that left for the venue) and
// "client_cpu_us" (process CPU time in microseconds). Run it from an optimised build:
//   build-release/bench/venue_reads_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "app/trading.h"
#include "base/context.h"
#include "base/log.h"
#include "broker/binance/binance.h"
#include "broker/bybit/bybit.h"
#include "broker/factory.h"
#include "broker/liquidity/gate.h"
#include "broker/liquidity/gated_connector.h"
#include "broker/venue_transport.h"
#include "circuitbreaker/circuitbreaker.h"
#include "exec/executor.h"
#include "testing/fake_binance.h"
#include "testing/fake_bybit.h"
#include "timeutil/timeutil.h"
#include "vault/vault.h"

namespace zelvor {
namespace {

// The fakes' base URLs, read from the child at start.
std::string binanceURL;
std::string bybitURL;

std::mutex clockMu;
base::Time clockNow = base::Time::Unix(1740830400, 0);

void advanceClock(base::Duration d) {
  std::lock_guard lock(clockMu);
  clockNow = clockNow.Add(d);
}

double processCPUMicros() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The executor start-up builds for one connection of broker at url.
base::Result<std::shared_ptr<exec::Executor>> connectionExecutor(const std::string& broker,
                                                                 const std::string& url) {
  auto v = vault::Vault::Open("", std::string(32, 'k'));
  if (!v) return base::Unexpected(v.error());
  if (auto ok = (*v)->Set(
          "venue-1",
          vault::VenueCredentials{.APIKey = "key-1", .APISecret = "sec-1", .BaseURL = url});
      !ok) {
    return base::Unexpected(ok.error());
  }
  auto gate = broker::liquidity::NewGate(50, true);
  auto factory = broker::NewConnectorFactory(
      nullptr, std::nullopt, circuitbreaker::NewVenueRegistry(),
      {broker::WithLiquidityGate(broker::liquidity::NewLiquidityGateWrapper(gate)),
       broker::WithVenueLoopbackOverride(),
       broker::WithVenueConstructor("binance", broker::binance::CreateBinanceConnector),
       broker::WithVenueConstructor("bybit", broker::bybit::CreateBybitConnector)});
  app::connExecutors executors(factory, *v, nullptr, nullptr, gate);
  return executors.For(zelvor::ExecAgentConfig{.AgentSlug = "alpha",
                                               .ConnectionID = "venue-1",
                                               .BrokerType = broker,
                                               .MaxLeverage = 5,
                                               .QuantityType = "fixed",
                                               .QuantityValue = 0.01});
}

// One entry as the entry road runs it: the price check's mark, then the order with its stop
// and take-profit. False when it did not go through.
bool entry(const std::shared_ptr<exec::Executor>& connection, int n) {
  const base::Context ctx = base::Background();
  std::shared_ptr<exec::Executor> ex = exec::ForEntry(connection);
  auto mark = ex->MarkPrice(ctx, "BTCUSDT");
  if (!mark) return false;
  auto fill = ex->Execute(ctx, exec::Order{.Symbol = "BTCUSDT",
                                           .Side = "long",
                                           .Quantity = 0.01,
                                           .Price = 100,
                                           .StopLoss = 95,
                                           .TakeProfit = 110,
                                           .ClientOrderID = "bench-" + std::to_string(n)});
  return fill && !fill->StopNotAtVenue;
}

void runEntries(benchmark::State& state, const std::string& broker, const std::string& url) {
  base::SetLogToStderr(false);
  timeutil::SetClockForTest([] {
    std::lock_guard lock(clockMu);
    return clockNow;
  });
  broker::binance::resetBinancePriceFilterCache();
  broker::bybit::resetBybitInstrumentCache();
  auto ex = connectionExecutor(broker, url);
  if (!ex) {
    state.SkipWithError(ex.error().Text().c_str());
    return;
  }
  int n = 0;
  auto closeIt = [&] {
    if (!(*ex)->Close(base::Background(), "BTCUSDT", "long", 100)) return false;
    auto* sweeper = dynamic_cast<exec::ProtectiveLegCanceller*>(ex->get());
    if (sweeper == nullptr) return true;
    const exec::CancelledLegs swept =
        sweeper->CancelProtectiveLegs(base::Background(), {.Symbol = "BTCUSDT", .Side = "long"});
    return !swept.Err && !swept.LegOpen;
  };
  // The first entry reads the symbol's filters: a start-up cost, not an entry's.
  if (!entry(*ex, ++n) || !closeIt()) {
    state.SkipWithError("the first entry did not go through");
    return;
  }
  std::int64_t requests = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    advanceClock(base::Minute);
    broker::TakeVenuePassthroughCount();
    const double cpuStart = processCPUMicros();
    state.ResumeTiming();

    const bool ok = entry(*ex, ++n);

    state.PauseTiming();
    cpu += processCPUMicros() - cpuStart;
    requests += broker::TakeVenuePassthroughCount();
    const bool closed = closeIt();
    state.ResumeTiming();
    if (!ok || !closed) {
      state.SkipWithError("an entry did not go through");
      return;
    }
  }
  state.counters["venue_requests"] =
      benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
  state.counters["client_cpu_us"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  timeutil::ResetClockForTest();
}

void BM_WarmEntryBinanceFutures(benchmark::State& state) {
  runEntries(state, "binance", binanceURL);
}
BENCHMARK(BM_WarmEntryBinanceFutures)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_WarmEntryBybitLinear(benchmark::State& state) { runEntries(state, "bybit", bybitURL); }
BENCHMARK(BM_WarmEntryBybitLinear)->Iterations(200)->Unit(benchmark::kMicrosecond);

// The child: serves both fakes until the parent closes its end of `hold`, writing their URLs,
// one a line, to `urls` first.
[[noreturn]] void serveFakes(int urls, int hold) {
  auto binance = testing::FakeBinanceFutures::Start();
  auto bybit = testing::FakeBybitLinear::Start();
  if (!binance || !bybit) _exit(1);
  const std::string lines = (*binance)->URL() + "\n" + (*bybit)->URL() + "\n";
  if (write(urls, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) _exit(1);
  close(urls);
  char c;
  while (read(hold, &c, 1) > 0) {
  }
  _exit(0);
}

bool readLine(FILE* in, std::string* out) {
  char buf[256];
  if (fgets(buf, sizeof buf, in) == nullptr) return false;
  *out = buf;
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return !out->empty();
}

}  // namespace
}  // namespace zelvor

int main(int argc, char** argv) {
  int urls[2];
  int hold[2];
  if (pipe(urls) != 0 || pipe(hold) != 0) return 1;
  // Forked before any thread starts, so the child begins from a clean process.
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(urls[0]);
    close(hold[1]);
    zelvor::serveFakes(urls[1], hold[0]);
  }
  close(urls[1]);
  close(hold[0]);
  FILE* in = fdopen(urls[0], "r");
  const bool ready = in != nullptr && zelvor::readLine(in, &zelvor::binanceURL) &&
                     zelvor::readLine(in, &zelvor::bybitURL);
  if (in != nullptr) fclose(in);
  int status = 1;
  if (ready) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    status = 0;
  }
  close(hold[1]);  // the child sees the end of its pipe and leaves
  waitpid(child, nullptr, 0);
  return status;
}
