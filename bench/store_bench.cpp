// The twin store's write path: opening one twin in a store that already holds 1,000 rewrites
// and syncs the whole twin file. Run on tmpfs (/dev/shm) the sync is nearly free, which
// leaves the encoding and the atomic rename; the disk variant adds the real syncs.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "store/twin_store.h"
#include "testing/temp_dir.h"

namespace {

using zelvor::base::Time;
using zelvor::store::Twin;
using zelvor::store::TwinStore;

constexpr int kTwins = 1000;

Twin benchTwin(int i) {
  Twin t;
  t.Slug = "agent-" + std::to_string(i % 17);
  t.Symbol = "SYM" + std::to_string(i) + "USDT";
  t.Side = i % 2 == 0 ? "long" : "short";
  t.EntryPrice = 100.25 + i;
  t.Qty = 0.015 * (i + 1);
  t.Stop = t.EntryPrice * 0.97;
  t.TP = t.EntryPrice * 1.05;
  t.RealRecordID = "rec-" + std::to_string(i);
  t.OpenedAt = Time::Unix(1714564800 + i, 123456789);
  t.PeakPrice = t.EntryPrice * 1.01;
  t.PeakPnLPct = 1.0;
  t.PeakRecordedAt = Time::Unix(1714568400 + i);
  t.ProtectOrderID = "stop-" + std::to_string(i);
  t.Origin = "mirror";
  t.ConnectionID = "conn-" + std::to_string(i % 3);
  return t;
}

std::map<std::string, Twin> benchTwins() {
  std::map<std::string, Twin> twins;
  for (int i = 0; i < kTwins; ++i) {
    Twin t = benchTwin(i);
    twins.emplace(zelvor::store::FullTwinKey(t).value(), t);
  }
  return twins;
}

using BenchDir = ::zelvor::testing::TempDir;

// A store of kTwins loaded from a file written in one go (opening them one by one would
// rewrite the file a thousand times).
std::shared_ptr<TwinStore> loadedStore(const std::string& path) {
  std::string doc =
      "{\"version\":5,\"twins\":" + zelvor::base::json::Marshal(benchTwins()).value() + "}";
  if (!zelvor::base::WriteFileAtomic(path, doc, 0600)) return nullptr;
  auto store = zelvor::store::LoadTwins(path);
  return store ? *store : nullptr;
}

void runOpen(benchmark::State& state, const std::string& folder) {
  BenchDir dir(folder);
  if (dir.path().empty()) {
    state.SkipWithError("cannot create a folder for the twin file");
    return;
  }
  std::shared_ptr<TwinStore> store = loadedStore(dir.path() + "/twins.json");
  if (!store || store->Count() != kTwins) {
    state.SkipWithError("cannot build the store");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    // Replaces an existing leg, so that the store keeps 1,000 twins.
    Twin t = benchTwin(i % kTwins);
    t.Stop = t.EntryPrice * 0.98;
    auto r = store->Open(t.Symbol, t);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    ++i;
  }
  state.SetLabel("1000 twins, " +
                 std::to_string(std::filesystem::file_size(dir.path() + "/twins.json")) +
                 " bytes per rewrite");
}

void BM_OpenTwinIn1000_Tmpfs(benchmark::State& state) {
  if (!std::filesystem::is_directory("/dev/shm")) {
    state.SkipWithError("no /dev/shm on this machine");
    return;
  }
  runOpen(state, "/dev/shm");
}
BENCHMARK(BM_OpenTwinIn1000_Tmpfs)->Unit(benchmark::kMillisecond);

void BM_OpenTwinIn1000_Disk(benchmark::State& state) {
  runOpen(state, std::filesystem::temp_directory_path().string());
}
BENCHMARK(BM_OpenTwinIn1000_Disk)->Unit(benchmark::kMillisecond);

// The encoding alone: the part of every rewrite that does not depend on the disk.
void BM_EncodeTwinFile1000(benchmark::State& state) {
  const std::map<std::string, Twin> twins = benchTwins();
  for (auto _ : state) {
    auto doc = zelvor::base::json::Marshal(twins);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_EncodeTwinFile1000)->Unit(benchmark::kMillisecond);

void BM_LoadTwins1000(benchmark::State& state) {
  BenchDir dir(std::filesystem::temp_directory_path().string());
  const std::string path = dir.path() + "/twins.json";
  if (!loadedStore(path)) {
    state.SkipWithError("cannot build the store");
    return;
  }
  for (auto _ : state) {
    auto store = zelvor::store::LoadTwins(path);
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_LoadTwins1000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
