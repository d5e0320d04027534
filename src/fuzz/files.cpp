// The files the program reopens after a restart, as a crash or a failing disk may leave them:
// the input's first byte chooses the kind of file, the rest becomes its content, and the real
// reader opens it. A damaged file must be refused (or moved aside) with an error, and never
// lost: after the reader ran, the bytes are still at the path or in the copy it moved aside.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "fuzz/targets.h"
#include "settingsbackup/backup.h"
#include "settingsbackup/import.h"
#include "store/logs.h"
#include "store/order_intents.h"
#include "store/paper_connector.h"
#include "store/report_outbox.h"
#include "store/seen.h"
#include "store/twin_store.h"
#include "vault/vault.h"
#include "vcr/cassette.h"
#include "vcr/llmtape/llmtape.h"

namespace zelvor::fuzz {
namespace {

namespace fs = std::filesystem;

// A fixed test key: the vault's own key derivation is not what is fuzzed here.
constexpr std::string_view kVaultKey = "fuzz-vault-key-0123456789abcdef!";
static_assert(kVaultKey.size() == vault::kKeySize);
constexpr std::string_view kVaultNonce = "fuzz-nonce12";

// One folder for the whole run, in memory where the machine offers it (the readers that move a
// file aside sync their writes), removed when the process ends.
struct runDir {
  std::string path;
  runDir() {
    base::SetLogToStderr(false);
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = (base / "zelvor-fuzz-files-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) std::abort();
  }
  ~runDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const std::string& workDir() {
  static const runDir dir;
  return dir.path;
}

void writeRaw(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

void clearDir(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

// Whether the content is still at the path or in a copy the reader moved aside beside it.
bool keptSomewhere(const std::string& dir, const std::string& path, std::string_view content) {
  if (auto now = base::ReadFile(path); now && *now == content) return true;
  const std::string aside = fs::path(path).filename().string() + ".corrupt.";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.path().filename().string().starts_with(aside)) continue;
    if (auto moved = base::ReadFile(entry.path().string()); moved && *moved == content) return true;
  }
  return false;
}

void readVault(const std::shared_ptr<vault::Vault>& v) {
  (void)v->Venues();
  (void)v->LLM();
  (void)v->LLMChoice();
  (void)v->LLMHealth();
  (void)v->Session();
  (void)v->Protection();
  (void)v->AutoExec();
  (void)v->RelayKey();
  (void)v->StoredRelayKey();
  (void)v->RelayChannels();
  for (const std::string& name : v->Venues()) (void)v->Get(name);
}

enum Kind : uint8_t {
  kVaultFile,
  kVaultPayload,
  kTwins,
  kTwinsStartingEmpty,
  kPaper,
  kSeen,
  kSeenProtection,
  kTradeLog,
  kSignalLog,
  kProtectionLog,
  kOrderIntents,
  kReportOutbox,
  kCassette,
  kLLMTape,
  kSettingsBackup,
  kKinds,
};

// Opens the file at path with the reader of its kind and reads what it gives.
void openAs(Kind kind, const std::string& dir, const std::string& path, std::string_view body) {
  const base::Context ctx = base::Background();
  switch (kind) {
    case kVaultFile:
    case kVaultPayload:
      if (auto v = vault::Vault::Open(path, kVaultKey)) readVault(*v);
      break;
    case kTwins:
    case kTwinsStartingEmpty: {
      auto twins = kind == kTwins ? store::LoadTwins(path) : store::LoadTwinsStartingEmpty(path);
      if (twins) {
        for (const store::Twin& t : (*twins)->All()) (void)(*twins)->GetTwin(t);
        (void)(*twins)->OpenSymbols();
        (void)(*twins)->HeldSides();
      }
      break;
    }
    case kPaper:
      if (auto paper = store::LoadPaperConnector(path, false)) {
        (void)(*paper)->GetOpenOrders(ctx);
        (void)(*paper)->GetPositions(ctx);
        (void)(*paper)->GetBalance(ctx);
        (void)(*paper)->GetAccountInfo(ctx);
      }
      break;
    case kSeen:
      if (auto seen = store::LoadSeen(path)) {
        (void)(*seen)->Highest("agent");
        (void)(*seen)->MarkersLost();
      }
      break;
    case kSeenProtection:
      (void)store::LoadSeenProtection(path);
      break;
    case kTradeLog:
      if (auto log = store::LoadTradeLog(path)) (void)(*log)->Recent(50);
      break;
    case kSignalLog:
      if (auto log = store::LoadSignalLog(path)) (void)(*log)->Recent(50);
      break;
    case kProtectionLog:
      if (auto log = store::LoadProtectionLog(path)) (void)(*log)->Recent(50);
      break;
    case kOrderIntents:
      if (auto intents = store::LoadOrderIntents(path)) (void)(*intents)->All();
      break;
    case kReportOutbox:
      if (auto outbox = store::LoadReportOutbox(path)) (void)(*outbox)->All();
      break;
    case kCassette:
      if (auto c = vcr::LoadCassette(path)) (void)vcr::EncodeCassette(*c);
      break;
    case kLLMTape:
      (void)vcr::llmtape::OpenDesktopLLMCassette("replay", dir, "tape");
      break;
    case kSettingsBackup: {
      (void)settingsbackup::Latest(dir);
      auto backup = settingsbackup::Parse(body, settingsbackup::DefaultProtectionChecks());
      if (!backup) break;
      // A vault in memory only: the plan and its writes touch no file.
      auto v = vault::Vault::Open("", kVaultKey);
      if (!v) std::abort();
      const settingsbackup::NeedsAck needs_ack = [](std::string_view) { return false; };
      const settingsbackup::Plan plan = settingsbackup::PlanImport(**v, needs_ack, *backup);
      (void)settingsbackup::Apply(**v, needs_ack, plan);
      readVault(*v);
      break;
    }
    case kKinds:
      break;
  }
}

std::string fileName(Kind kind) {
  switch (kind) {
    case kLLMTape:
      return "tape.yaml";
    case kSettingsBackup:
      return "settings-20240101-000000.000000000.json";
    default:
      return "state.json";
  }
}

}  // namespace

int FuzzFiles(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<Kind>(data[0] % kKinds);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string& dir = workDir();
  clearDir(dir);
  const std::string path = dir + "/" + fileName(kind);

  std::string content(body);
  if (kind == kVaultPayload) {
    // The payload as the vault seals it, so that the decoder behind the decryption is reached.
    auto sealed = base::AesGcmSeal(kVaultKey, kVaultNonce, body);
    if (!sealed) std::abort();
    content = std::string(kVaultNonce) + *sealed;
  }
  writeRaw(path, content);

  openAs(kind, dir, path, body);

  // Whatever the reader thought of the file, its bytes are not lost.
  if (!keptSomewhere(dir, path, content)) {
    std::fprintf(stderr, "files: the reader of kind %d lost the file's content\n", kind);
    std::abort();
  }
  clearDir(dir);
  return 0;
}

}  // namespace zelvor::fuzz
