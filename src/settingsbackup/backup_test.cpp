#include "settingsbackup/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "testing/temp_dir.h"
#include "vault/vault.h"

namespace zelvor::settingsbackup {
namespace {

using zelvor::testing::TempDir;

const std::string kBackupTestKey(32, 'k');

std::shared_ptr<vault::Vault> OpenBackupTestVault(const std::string& path) {
  base::Result<std::shared_ptr<vault::Vault>> v = vault::Vault::Open(path, kBackupTestKey);
  EXPECT_TRUE(v.has_value());
  return *v;
}

base::Time At(int sec, int nsec = 0) { return base::Time::Date(2026, 3, 4, 5, 6, sec, nsec); }

void MustOK(const base::Result<void>& r) { ASSERT_TRUE(r.has_value()) << r.error().Text(); }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(ExportTest, EmptyVaultHasOnlyTheHeader) {
  auto v = OpenBackupTestVault("");
  base::Result<std::string> text =
      Encode(Export(*v, base::Time::Date(2026, 3, 4, 5, 6, 7, 120000000, 3600)));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"format\": \"zelvor-desktop-settings\",\n"
            "  \"version\": 1,\n"
            "  \"exported_at\": \"2026-03-04T04:06:07.12Z\"\n"
            "}");
}

TEST(ExportTest, CarriesSettingsButNoSecretOrArmedState) {
  auto v = OpenBackupTestVault("");
  vault::ProtectionSettings p;
  p.Enabled = true;
  p.BreakevenAfterPct = 1.5;
  p.PeakMaxAgeSeconds = 3600;
  p.RiskTolerance = "moderate";
  p.MirrorWithoutGate = true;
  p.SchemaVersion = 2;
  p.ProtectionMode = "helmward";
  p.Helmward = vault::DefaultHelmwardProtection();
  p.MigrationNotice = "upgraded";
  MustOK(v->SetProtection(p));
  MustOK(v->SetLLM({.Provider = "openai-compat",
                    .Model = "m1",
                    .APIKey = "sk-AIKEYSECRET",
                    .BaseURL = "https://llm.example.com/v1",
                    .MinConfidence = 0.7}));
  vault::VenueCredentials hook;
  hook.WebhookURL = "https://user:PWSECRET@hooks.example.com:8443/t/PATHSECRET?k=QUERYSECRET";
  hook.WebhookAuthType = "header";
  hook.WebhookAuthKey = "X-Token";
  hook.WebhookAuthValue = "HDRSECRET";
  hook.WebhookHeaders = {{"X-Extra", "EXTRASECRET"}};
  MustOK(v->Set("z-hook", hook));
  MustOK(v->Set("a-hook", vault::VenueCredentials{.WebhookURL = "::not a url"}));
  MustOK(v->Set("binance-main",
                vault::VenueCredentials{.APIKey = "VENUEKEY", .APISecret = "VENUESECRET"}));
  vault::AutoExecSettings ae;
  ae.Agents = {{"zeta", false}, {"alpha", true}};
  ae.LiveAcks["alpha|binance-main"] =
      vault::LiveAck{.Slug = "alpha", .ConnectionID = "binance-main"};
  MustOK(v->SetAutoExec(ae));
  MustOK(v->SetLeverage("c2", "eth/usdt", 2.5));
  MustOK(v->SetLeverage("c1", "BTCUSDT", 10));

  base::Result<std::string> text = Encode(Export(*v, At(7)));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({
  "format": "zelvor-desktop-settings",
  "version": 1,
  "exported_at": "2026-03-04T05:06:07Z",
  "protection": {
    "enabled": false,
    "breakeven_after_pct": 1.5,
    "peak_max_age_seconds": 3600,
    "risk_tolerance": "moderate",
    "schema_version": 2,
    "protection_mode": "helmward",
    "helmward": {
      "mode": "alerts_only",
      "auto_approve_threshold": 0.8,
      "proactive_min_profit_pct": 2,
      "proactive_drawdown_trigger": 30,
      "proactive_min_hold_minutes": 30,
      "proactive_cooldown_minutes": 15,
      "proactive_momentum_threshold": 0.5,
      "proactive_llm_cooldown_minutes": 30,
      "proactive_eval_hourly_limit": 50,
      "trailing": {
        "enabled": true,
        "lookback_candles": 20,
        "candle_interval": "5m",
        "breakeven_enabled": true,
        "breakeven_threshold_pct": 1
      }
    }
  },
  "ai": {
    "provider": "openai-compat",
    "model": "m1",
    "base_url": "https://llm.example.com/v1",
    "min_confidence": 0.7
  },
  "webhooks": [
    {
      "connection_id": "a-hook"
    },
    {
      "connection_id": "z-hook",
      "url_host": "hooks.example.com:8443",
      "auth_type": "header"
    }
  ],
  "auto_exec": {
    "alpha": true,
    "zeta": false
  },
  "leverage": {
    "c1|BTCUSDT": 10,
    "c2|ETHUSDT": 2.5
  }
})");
  for (const char* secret : {"SECRET", "VENUEKEY", "X-Token", "live_acks", "upgraded"}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  }
}

TEST(ExportTest, AIChoiceWithoutKeyAndEmptySwitchesAreLeftOut) {
  auto v = OpenBackupTestVault("");
  MustOK(v->SetLLM({.Provider = "anthropic", .Model = "m"}));
  MustOK(v->SetAutoExec(vault::AutoExecSettings{.LegacyConsentMigrated = true}));
  Backup b = Export(*v, At(1));
  EXPECT_FALSE(b.AI.has_value());
  EXPECT_TRUE(b.AutoExec.empty());
  EXPECT_FALSE(b.Protection.has_value());
}

TEST(ExportTest, EncodedDocumentReadsBackEqual) {
  auto v = OpenBackupTestVault("");
  MustOK(v->SetProtection(
      vault::ProtectionSettings{.Enabled = true, .TrailActivatePct = 2, .TrailGivebackPct = 1}));
  MustOK(v->SetLLM({.Provider = "anthropic", .APIKey = "k"}));
  MustOK(v->SetLeverage("c", "SOLUSDT", 3));
  Backup b = Export(*v, At(3, 5));
  base::Result<std::string> text = Encode(b);
  ASSERT_TRUE(text.has_value());
  base::Result<Backup> back = base::json::Unmarshal<Backup>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, b);
}

TEST(URLHostTest, HostAndPortOnly) {
  struct Case {
    std::string url, want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://hooks.example.com/path?token=x", "hooks.example.com"},
           {"http://u:p@10.0.0.1:8080/x", "10.0.0.1:8080"},
           {"https://[::1]:9000/", "[::1]:9000"},
           {"hooks.example.com/abc", ""},
           {"http://bad host/", ""},
           {"", ""},
       }) {
    EXPECT_EQ(URLHost(c.url), c.want) << c.url;
  }
}

TEST(RollingNameTest, SortableUTCNameWithNineNanosecondDigits) {
  EXPECT_EQ(RollingName(base::Time::Date(2026, 3, 4, 5, 6, 7, 42)),
            "settings-20260304-050607.000000042.json");
  EXPECT_EQ(RollingName(base::Time::Date(2026, 12, 31, 23, 0, 0, 0, -3600)),
            "settings-20270101-000000.000000000.json");
  EXPECT_LT(RollingName(At(7, 999999999)), RollingName(At(8)));
}

TEST(BackupFolderTest, BesideTheVault) {
  EXPECT_EQ(BackupFolder("/home/u/state/vault.enc"), "/home/u/state/settings-backups");
  EXPECT_EQ(BackupFolder("vault.enc"), "./settings-backups");
}

TEST(WriteRollingTest, CreatesPrivateFolderAndFile) {
  TempDir dir;
  std::string folder = dir.path() + "/a/settings-backups";
  auto v = OpenBackupTestVault("");
  Backup b = Export(*v, At(7));
  RollingResult r = WriteRolling(folder, At(7, 5), b);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Path, folder + "/settings-20260304-050607.000000005.json");
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(r.Path), 0600u);
  base::Result<std::string> bytes = base::ReadFile(r.Path);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, *Encode(b));
}

TEST(WriteRollingTest, KeepsTheNewestTenAndLeavesOtherFilesAlone) {
  TempDir dir;
  std::string folder = dir.path() + "/settings-backups";
  auto v = OpenBackupTestVault("");
  Backup b = Export(*v, At(0));
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(WriteRolling(folder, At(i), b).Err);
  MustOK(base::WriteFileAtomic(folder + "/notes.txt", "mine", 0600));
  MustOK(base::WriteFileAtomic(folder + "/settings-old.txt", "mine", 0600));
  MustOK(base::MkdirAll(folder + "/settings-folder.json", 0700));
  base::Result<std::vector<std::string>> before = base::ListDir(folder);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->size(), 13u);

  RollingResult r = WriteRolling(folder, At(10), b);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  base::Result<std::vector<std::string>> after = base::ListDir(folder);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), 13u);
  EXPECT_FALSE(base::FileExists(folder + "/" + RollingName(At(0))));
  EXPECT_TRUE(base::FileExists(folder + "/" + RollingName(At(1))));
  EXPECT_TRUE(base::FileExists(r.Path));
  EXPECT_TRUE(base::FileExists(folder + "/notes.txt"));
  EXPECT_TRUE(base::FileExists(folder + "/settings-old.txt"));
  EXPECT_TRUE(base::FileExists(folder + "/settings-folder.json"));

  // Two more writes: still ten backups, the oldest two gone.
  ASSERT_FALSE(WriteRolling(folder, At(11), b).Err);
  ASSERT_FALSE(WriteRolling(folder, At(12), b).Err);
  int backups = 0;
  base::Result<std::vector<std::string>> last = base::ListDir(folder);
  ASSERT_TRUE(last.has_value());
  for (const std::string& name : *last) {
    if (name.starts_with("settings-2026")) ++backups;
  }
  EXPECT_EQ(backups, 10);
  EXPECT_FALSE(base::FileExists(folder + "/" + RollingName(At(2))));
  EXPECT_TRUE(base::FileExists(folder + "/" + RollingName(At(3))));
}

TEST(WriteRollingTest, FailuresNameTheStep) {
  TempDir dir;
  auto v = OpenBackupTestVault("");
  Backup b = Export(*v, At(0));

  std::string blocker = dir.path() + "/file";
  MustOK(base::WriteFileAtomic(blocker, "x", 0600));
  RollingResult r = WriteRolling(blocker + "/settings-backups", At(1), b);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err.Text().starts_with("create backup folder: ")) << r.Err.Text();
  EXPECT_EQ(r.Path, "");

  base::SetWriteFileAtomicFaultForTest([](std::string_view step) {
    return step == "rename" ? base::NewError("disk full") : base::Error();
  });
  r = WriteRolling(dir.path() + "/b", At(1), b);
  base::SetWriteFileAtomicFaultForTest(nullptr);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err.Text().starts_with("write backup: ")) << r.Err.Text();
  EXPECT_EQ(r.Path, "");
  EXPECT_FALSE(Latest(dir.path() + "/b").has_value());
}

TEST(LatestTest, NewestModificationTimeOfBackups) {
  TempDir dir;
  std::string folder = dir.path() + "/settings-backups";
  EXPECT_FALSE(Latest(folder).has_value());
  MustOK(base::MkdirAll(folder + "/settings-dir", 0700));
  MustOK(base::WriteFileAtomic(folder + "/notes.txt", "x", 0600));
  EXPECT_FALSE(Latest(folder).has_value());

  auto v = OpenBackupTestVault("");
  RollingResult a = WriteRolling(folder, At(1), Export(*v, At(1)));
  RollingResult b = WriteRolling(folder, At(2), Export(*v, At(2)));
  ASSERT_FALSE(a.Err);
  ASSERT_FALSE(b.Err);
  auto now = std::filesystem::last_write_time(a.Path);
  std::filesystem::last_write_time(a.Path, now + std::chrono::hours(1));
  std::filesystem::last_write_time(b.Path, now - std::chrono::hours(1));

  std::optional<base::Time> latest = Latest(folder);
  ASSERT_TRUE(latest.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(a.Path.c_str(), &st), 0);
  EXPECT_EQ(*latest, base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
}

}  // namespace
}  // namespace zelvor::settingsbackup
