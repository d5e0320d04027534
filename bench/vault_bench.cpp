// Costs of the vault. Key derivation runs at start and when the passphrase changes (scrypt with
// N = 32768, r = 8: tens of milliseconds and 32 MiB on purpose). A Set rewrites the whole vault
// under the vault lock; with 50 connections stored the goal is under 1 ms without the disk
// sync. The in-memory vault measures exactly that (encode, seal, no write); the on-disk case
// adds the atomic write with its syncs, on whatever disk the temporary folder is (use
// TMPDIR=/dev/shm for a write without a real sync).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "vault/key.h"
#include "vault/vault.h"

namespace zelvor::vault {
namespace {

const std::string kKey(kKeySize, 'k');

// A vault with n connections shaped like real ones, plus the settings entries.
std::shared_ptr<Vault> filledVault(const std::string& path, int n) {
  std::shared_ptr<Vault> v = *Vault::Open(path, kKey);
  for (int i = 0; i < n; ++i) {
    VenueCredentials c;
    c.APIKey = std::string(64, 'a') + std::to_string(i);
    c.APISecret = std::string(64, 's');
    c.Passphrase = "passphrase-" + std::to_string(i);
    c.BaseURL = "https://api.venue.example";
    c.IsTestnet = i % 2 == 0;
    (void)v->Set("9b2f6c1e-1d7a-4c55-8e0b-" + std::to_string(100000000000 + i), c);
  }
  (void)v->SetLLM({.Provider = "anthropic", .Model = "m", .APIKey = std::string(100, 'x')});
  (void)v->SetSession("device", std::string(200, 'r'));
  (void)v->SetProtection({.Enabled = true,
                          .SchemaVersion = 2,
                          .ProtectionMode = "helmward",
                          .Helmward = DefaultHelmwardProtection()});
  return v;
}

void BM_KeyFromPassphrase(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(KeyFromPassphrase("correct horse battery"));
}
BENCHMARK(BM_KeyFromPassphrase)->Unit(benchmark::kMillisecond);

void BM_SetInMemory(benchmark::State& state) {
  std::shared_ptr<Vault> v = filledVault("", static_cast<int>(state.range(0)));
  VenueCredentials c;
  c.APIKey = "key";
  c.APISecret = "secret";
  int i = 0;
  for (auto _ : state) {
    c.APIKey = "key-" + std::to_string(i++ % 8);
    benchmark::DoNotOptimize(v->Set("conn-bench", c));
  }
}
BENCHMARK(BM_SetInMemory)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_SetOnDisk(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vault-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::shared_ptr<Vault> v = filledVault(tmpl + "/vault.bin", static_cast<int>(state.range(0)));
  VenueCredentials c;
  c.APISecret = "secret";
  int i = 0;
  for (auto _ : state) {
    c.APIKey = "key-" + std::to_string(i++ % 8);
    benchmark::DoNotOptimize(v->Set("conn-bench", c));
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_SetOnDisk)->Arg(50)->Unit(benchmark::kMicrosecond);

// The encoding alone, for comparison with the whole Set.
void BM_EncodeEntries(benchmark::State& state) {
  std::shared_ptr<Vault> v = filledVault("", static_cast<int>(state.range(0)));
  Vault::Entries entries;
  for (const std::string& name : v->Venues()) entries.emplace(name, *v->Get(name));
  for (auto _ : state) benchmark::DoNotOptimize(base::json::Marshal(entries));
}
BENCHMARK(BM_EncodeEntries)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelvor::vault

BENCHMARK_MAIN();
