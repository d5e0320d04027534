// The main road on the desktop's side: from a page with a new signal arriving to the paper order
// placed and the order intents, the twin, the report outbox, the trade log, the signal log and
// the seen marker written, through the program's real objects (the poller, the executor
// resolution of start-up, the kernel executor, the connector factory, the file-backed paper venue
// and every state file the program keeps on this road), with every state file on tmpfs
// (/dev/shm). The cloud's side is left out: the page is served from memory and the reports are
// answered at once, so what is measured is the program's own work per signal. A slower answer
// that still comes in time changes no write: a close report goes into the outbox before the
// position changes and leaves it once answered, however long the answer takes.
//
// BM_SignalToPaperEntry times a "buy" (its closing "exit" runs untimed); BM_SignalToPaperExit
// times the "exit" (its "buy" runs untimed). The trade and signal logs start filled to their
// caps, so their writes are the size they are in a long run. The argument is the number of
// orders the paper account already holds: the account keeps every order it ever filled and
// its file holds them all, so each change writes a file that grows with the history, although
// only the new orders are encoded. Each run adds two orders per iteration to that history, and
// two more in an untimed first round.
//
// Each run also counts the state files written (atomic writes made durable) on the timed road
// and on the untimed one, per signal: "writes_per_entry" and "writes_per_exit" for every state
// file, "paper_writes_per_entry" and "paper_writes_per_exit" for the paper account alone. They
// are the writes the running program makes per entry and per exit of a whole position: the
// order intents, the paper account, the twins, the report outbox, the logs and the seen marker
// (against devcloud, whose agent also exits half a position, such an exit writes no trade log
// row: one write fewer). A write that creeps onto a road (a read that persists, a second save of
// one change) shows here before it shows in the time.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/trading.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "broker/factory.h"
#include "broker/sim/simulated.h"
#include "circuitbreaker/circuitbreaker.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/order_intents.h"
#include "store/paper_account.h"
#include "store/paper_registry.h"
#include "store/report_outbox.h"
#include "store/seen.h"
#include "store/twin_store.h"
#include "testing/temp_dir.h"
#include "timeutil/timeutil.h"
#include "vault/vault.h"
#include "zelvor/reports.h"

namespace zelvor {
namespace {

constexpr std::string_view kSlug = "alpha";

using BenchDir = ::zelvor::testing::TempDir;

// One followed agent whose page holds the newest signal only.
class PageSource final : public poller::SignalSource {
 public:
  base::Result<std::vector<zelvor::FleetAgent>> FollowedAgents(const base::Context&) override {
    return std::vector<zelvor::FleetAgent>{{.Slug = std::string(kSlug), .IsFollowed = true}};
  }
  base::Result<std::vector<zelvor::Signal>> AgentSignals(const base::Context&, std::string_view,
                                                         int) override {
    std::lock_guard lock(mu_);
    return std::vector<zelvor::Signal>{page_};
  }
  void arrive(zelvor::Signal s) {
    std::lock_guard lock(mu_);
    page_ = std::move(s);
  }

 private:
  std::mutex mu_;
  zelvor::Signal page_;
};

class PaperRow final : public poller::ConfigSource {
 public:
  base::Result<std::vector<zelvor::ExecAgentConfig>> ExecutionConfig(
      const base::Context&) override {
    return std::vector<zelvor::ExecAgentConfig>{{.AgentSlug = std::string(kSlug),
                                                 .ConnectionID = "paper-1",
                                                 .BrokerType = "paper",
                                                 .QuantityType = "fixed",
                                                 .QuantityValue = 0.01}};
  }
};

class InstantReporter final : public poller::Reporter {
 public:
  base::Result<zelvor::RealExecutionRecord> TrackRealOpen(
      const base::Context&, const zelvor::TrackRealOpenRequest&) override {
    return zelvor::RealExecutionRecord{.ID = "rec-" + std::to_string(++opens_), .Status = "open"};
  }
  base::Result<void> TrackRealUpdate(const base::Context&,
                                     const zelvor::TrackRealUpdateRequest&) override {
    return {};
  }
  base::Result<void> TrackRealClose(const base::Context&,
                                    const zelvor::TrackRealCloseRequest&) override {
    return {};
  }
  base::Result<void> TrackRealFailure(const base::Context&,
                                      const zelvor::TrackRealFailureRequest&) override {
    return {};
  }

 private:
  int opens_ = 0;
};

class AlwaysOn final : public poller::AutoExecPolicy {
 public:
  bool Enabled(std::string_view) const override { return true; }
};

// The poller as start-up builds it for a paper connection, on state files under dir.
class Road {
 public:
  Road(const std::string& dir, int paper_history) {
    if (!seedPaperHistory(dir, paper_history)) return;
    auto v = vault::Vault::Open("", std::string(32, 'k'));
    auto paper = store::NewPaperRegistry(dir);
    paper->SetMarkSource(
        [](const base::Context&, const std::string&) -> base::Result<double> { return 65000.0; });
    std::shared_ptr<broker::ConnectorFactory> factory = broker::NewConnectorFactory(
        nullptr, std::nullopt, circuitbreaker::NewVenueRegistry(),
        {broker::WithPaperConnectorProvider(paper->Provider()),
         broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector)});
    // The files start-up loads, where it keeps them.
    auto seen = store::LoadSeen(dir + "/seen.json");
    auto intents = store::LoadOrderIntents(store::OrderIntentsPathFor(dir + "/seen.json"));
    auto twins = store::LoadTwins(dir + "/twins.json");
    auto outbox = store::LoadReportOutbox(store::ReportOutboxPathFor(dir + "/twins.json"));
    auto trades = store::LoadTradeLog(dir + "/trades.json");
    auto signals = store::LoadSignalLog(dir + "/signals.json");
    if (!v || !seen || !intents || !twins || !outbox || !trades || !signals) return;
    if (!fillLogs(**trades, **signals)) return;

    p.Source = source;
    p.Seen = *seen;
    p.Intents = *intents;
    p.Reporter = std::make_shared<InstantReporter>();
    p.AutoExec = std::make_shared<AlwaysOn>();
    p.Config = std::make_shared<PaperRow>();
    p.Executors = std::make_shared<app::connExecutors>(factory, *v, nullptr, nullptr);
    p.Twins = *twins;
    p.Outbox = *outbox;
    p.TradeLog = *trades;
    p.SignalLog = *signals;
    p.PriceDivergencePct = 5;
    p.Logf = [](std::string_view) {};
    ready = true;
  }

  // An account file whose history holds n filled orders.
  static bool seedPaperHistory(const std::string& dir, int n) {
    store::PaperSnapshot snap = store::NewPaperSnapshot();
    for (int i = 1; i <= n; ++i) {
      const std::string id = "PAPER-1714564800-" + std::to_string(i);
      snap.Orders[id] = broker::OrderResult{.OrderID = id,
                                            .Symbol = "BTCUSDT",
                                            .Side = i % 2 ? "buy" : "sell",
                                            .Type = "market",
                                            .Quantity = 0.01,
                                            .FilledQty = 0.01,
                                            .AvgPrice = 65000,
                                            .Status = "filled",
                                            .CreatedAt = base::Time::Unix(1714564800 + i),
                                            .PriceSource = "mark"};
    }
    snap.OrderSeq = n;
    base::Result<std::string> doc = store::EncodePaperSnapshot(snap);
    return doc && base::WriteFileAtomic(store::PaperAccountPath(dir, ""), *doc, 0600);
  }

  // Trade and signal logs at their caps, with rows as the road writes them.
  static bool fillLogs(store::TradeLog& trades, store::SignalLog& signals) {
    const base::Time at = timeutil::Now();
    for (std::size_t i = 0; i < store::kTradeLogCap; ++i) {
      store::TradeEntry row{.ID = "rec-old-" + std::to_string(i),
                            .Slug = "older",
                            .Symbol = "ETHUSDT",
                            .Side = "long",
                            .Action = "buy",
                            .EntryPrice = 3200,
                            .ExitPrice = 3300,
                            .Qty = 0.5,
                            .OrderID = "PAPER-1-" + std::to_string(i),
                            .CloseOrderID = "PAPER-2-" + std::to_string(i),
                            .OpenedAt = at,
                            .ClosedAt = at,
                            .PnLPct = 3.125,
                            .SignalID = static_cast<std::int64_t>(i)};
      if (!trades.Open(std::move(row))) return false;
    }
    for (std::size_t i = 0; i < store::kSignalLogCap; ++i) {
      store::SignalEntry row{.ID = static_cast<std::int64_t>(i),
                             .Slug = "older",
                             .Symbol = "ETHUSDT",
                             .Action = "buy",
                             .Assessment = "aligned",
                             .Confidence = 0.8,
                             .Outcome = "executed",
                             .Reason = "placed on paper: 0.5 @ 3200 (agent's Helmward 80%)",
                             .Side = "long",
                             .EntryPrice = 3200,
                             .Stop = 3100,
                             .TP = 3400,
                             .ProcessedAt = at};
      if (!signals.Append(std::move(row))) return false;
    }
    return true;
  }

  // One pass over a page whose newest signal is new; false when it did not do what it should.
  bool pass(std::string_view action) {
    zelvor::Signal s;
    s.ID = ++lastID_;
    s.Symbol = "BTCUSDT";
    s.Action = std::string(action);
    s.CreatedAt = timeutil::Now().RFC3339Nano();
    s.Confidence = 0.8;
    if (action == "buy") {
      s.EntryPrice = 65000;
      s.StopLossPrice = 63700;
      s.TakeProfitPrice = 67600;
    }
    source->arrive(std::move(s));
    base::Result<std::vector<poller::Outcome>> out = p.PollOnce(base::Background());
    return out && out->size() == 1 && (*out)[0].Executed;
  }

  std::shared_ptr<PageSource> source = std::make_shared<PageSource>();
  poller::Poller p;
  bool ready = false;

 private:
  std::int64_t lastID_ = 0;
};

// Counts the state files written while it lives, all of them and the paper account's alone.
class WriteCount {
 public:
  explicit WriteCount(std::string paper_path) : paper_(std::move(paper_path)) {
    base::SetFileSeamForTest({.afterWrite = [this](std::string_view path) {
      all_.fetch_add(1, std::memory_order_relaxed);
      if (path == paper_) paper_writes_.fetch_add(1, std::memory_order_relaxed);
    }});
  }
  WriteCount(const WriteCount&) = delete;
  WriteCount& operator=(const WriteCount&) = delete;
  ~WriteCount() { base::SetFileSeamForTest({}); }

  struct Counts {
    std::int64_t all = 0;
    std::int64_t paper = 0;
  };
  Counts now() const {
    return {all_.load(std::memory_order_relaxed), paper_writes_.load(std::memory_order_relaxed)};
  }

 private:
  const std::string paper_;
  std::atomic<std::int64_t> all_{0};
  std::atomic<std::int64_t> paper_writes_{0};
};

void runRoad(benchmark::State& state, bool time_entry) {
  if (!std::filesystem::is_directory("/dev/shm")) {
    state.SkipWithError("no /dev/shm on this machine");
    return;
  }
  base::SetLogToStderr(false);
  BenchDir dir("/dev/shm");
  Road road(dir.path(), static_cast<int>(state.range(0)));
  if (dir.path().empty() || !road.ready) {
    state.SkipWithError("cannot build the road");
    return;
  }
  // One round before the clock starts, as a running program has had: the first signal opens
  // the paper connection, reading and decoding the whole account, which is start-up's cost.
  if (!road.pass("buy") || !road.pass("exit")) {
    state.SkipWithError("a signal did not execute");
    return;
  }
  WriteCount writes(store::PaperAccountPath(dir.path(), ""));
  WriteCount::Counts entry, exit;
  for (auto _ : state) {
    if (!time_entry) state.PauseTiming();
    WriteCount::Counts before = writes.now();
    const bool opened = road.pass("buy");
    WriteCount::Counts after = writes.now();
    entry.all += after.all - before.all;
    entry.paper += after.paper - before.paper;
    if (!time_entry) state.ResumeTiming();
    if (time_entry) state.PauseTiming();
    before = after;
    const bool closed = road.pass("exit");
    after = writes.now();
    exit.all += after.all - before.all;
    exit.paper += after.paper - before.paper;
    if (time_entry) state.ResumeTiming();
    if (!opened || !closed) {
      state.SkipWithError("a signal did not execute");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["writes_per_entry"] = static_cast<double>(entry.all) / n;
  state.counters["writes_per_exit"] = static_cast<double>(exit.all) / n;
  state.counters["paper_writes_per_entry"] = static_cast<double>(entry.paper) / n;
  state.counters["paper_writes_per_exit"] = static_cast<double>(exit.paper) / n;
  state.SetLabel(std::to_string(state.range(0)) +
                 " orders in the paper history at start, 2 more per iteration; files on /dev/shm");
}

void BM_SignalToPaperEntry(benchmark::State& state) { runRoad(state, true); }
BENCHMARK(BM_SignalToPaperEntry)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

void BM_SignalToPaperExit(benchmark::State& state) { runRoad(state, false); }
BENCHMARK(BM_SignalToPaperExit)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelvor

BENCHMARK_MAIN();
