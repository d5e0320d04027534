// The reserved entries: what each accessor stores, what it reads back, and the stored JSON.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/time.h"
#include "trading/protection_settings.h"
#include "vault/records.h"
#include "vault/test_helpers.h"
#include "vault/vault.h"

namespace zelvor::vault {
namespace settings_test {

using testing::FaultGuard;
using ::testing::IsEmpty;
using testing::MustOpen;
using testing::MustRead;
using testing::Plaintext;
using ::testing::StartsWith;
using testing::TempDir;

// Moments on one fixed day, counted from noon UTC, so tests can order events by the minute alone:
// At(1) is 12:01:00 and comes before At(2).
base::Time At(int minute, int second = 0) {
  return base::Time::Date(2024, 5, 1, 12, minute, second);
}

// ---- AI key ----

TEST(VaultLLM, KeyDecidesFoundButTheChoiceIsKeptWithoutOne) {
  std::shared_ptr<Vault> v = MustOpen("");
  EXPECT_FALSE(v->LLM().has_value());
  EXPECT_FALSE(v->LLMChoice().has_value());

  // The entry now exists but its key is empty, which is the case where the two readers must
  // disagree: LLM finds nothing while LLMChoice returns the provider and model.
  ASSERT_TRUE(v->SetLLM({.Provider = "openai", .Model = "gpt-x", .APIKey = ""}));
  EXPECT_FALSE(v->LLM().has_value());
  ASSERT_TRUE(v->LLMChoice().has_value());
  EXPECT_EQ(v->LLMChoice()->Provider, "openai");
  EXPECT_EQ(v->LLMChoice()->Model, "gpt-x");

  // Each field that SetLLM copies has a value here, so the whole-struct comparisons below catch
  // one that is lost on the way in or out.
  const LLMCredentials full{.Provider = "openai-compat",
                            .Model = "m",
                            .APIKey = "sk-1",
                            .BaseURL = "http://localhost:8080/v1",
                            .MinConfidence = 0.7};
  ASSERT_TRUE(v->SetLLM(full));
  EXPECT_EQ(v->LLM(), full);
  EXPECT_EQ(v->LLMChoice(), full);

  // LLMChoice ignores the key, so its empty answer afterwards proves that the entry is gone and
  // not merely its key blanked.
  ASSERT_TRUE(v->ClearLLM());
  EXPECT_FALSE(v->LLMChoice().has_value());
}

TEST(VaultLLM, SettersReplaceTheWholeEntry) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  // A record written through the general Set under the reserved name, with fields that SetLLM does
  // not fill.
  VenueCredentials stray;
  stray.APIKey = "old";
  stray.Username = "left-over";
  stray.RefreshToken = "rt";
  ASSERT_TRUE(v->Set("__llm__", stray));
  ASSERT_TRUE(v->SetLLM({.Provider = "anthropic", .Model = "m", .APIKey = "sk"}));
  // The full text is compared so that a surviving username or refresh_token would show. It also
  // pins the layout: api_secret is written even when empty, while the unset base URL and
  // confidence are left out.
  EXPECT_EQ(Plaintext(path),
            R"({"__llm__":{"api_key":"sk","api_secret":"","provider":"anthropic","model":"m"}})");
}

TEST(VaultLLM, HealthIsStoredBesideTheKeyAndDroppedWithIt) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  EXPECT_EQ(v->LLMHealth(), KeyHealth{});

  // Without an AI entry there is nothing to describe: no change, no write, no failure.
  ASSERT_TRUE(v->SetLLMHealth({.LastOKAt = At(1)}));
  // Neither opening the vault nor the refused health update may create the file.
  EXPECT_FALSE(base::FileExists(path));
  EXPECT_EQ(v->LLMHealth(), KeyHealth{});
  EXPECT_FALSE(v->LLMChoice().has_value());

  // MinConfidence is set so that there is a field besides the key which a careless health update
  // could lose.
  ASSERT_TRUE(v->SetLLM({.Provider = "anthropic", .APIKey = "sk", .MinConfidence = 0.6}));
  const KeyHealth health{.LastOKAt = At(1), .LastErrorAt = At(2), .LastError = "401"};
  ASSERT_TRUE(v->SetLLMHealth(health));
  EXPECT_EQ(v->LLMHealth(), health);
  // The value_or fallback turns a missing key into a failed comparison instead of a read from an
  // empty optional.
  EXPECT_EQ(v->LLM().value_or(LLMCredentials{}).MinConfidence, 0.6);  // other fields kept
  // A second vault opened on the same path shows that the health reached the file and not just the
  // memory of the first one.
  EXPECT_EQ(MustOpen(path)->LLMHealth(), health);

  // SetLLM builds a new record, so the "401" noted for "sk" must not be reported against "sk2".
  ASSERT_TRUE(v->SetLLM({.Provider = "anthropic", .APIKey = "sk2"}));
  EXPECT_EQ(v->LLMHealth(), KeyHealth{});
}

TEST(VaultLLM, HealthWithoutAnEntryLeavesAnExistingFileUntouched) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  // An unrelated entry makes the file exist. The previous test covers the case without a file;
  // this one covers a file that must keep its contents.
  ASSERT_TRUE(v->Set("binance", VenueCredentials{.APIKey = "k"}));
  // Read after the Set, so that its write is not mistaken for a change made by SetLLMHealth.
  const std::string before = MustRead(path);
  ASSERT_TRUE(v->SetLLMHealth({.LastOKAt = At(1)}));
  EXPECT_EQ(MustRead(path), before);
}

TEST(KeyHealth, RecordKeepsTheOtherSideAndCutsLongFailures) {
  // Record returns a new value, so the test forms a chain: none, failed, recovered, failed_again.
  // Each step starts from the one before and shows which side of the health is carried along.
  const KeyHealth none;
  // A message of 500 characters is cut to its first 300. The success side has no moment yet and
  // stays zero.
  const KeyHealth failed = none.Record(base::NewError(std::string(500, 'e')), At(1));
  EXPECT_EQ(failed.LastError, std::string(300, 'e'));
  EXPECT_EQ(failed.LastErrorAt, At(1));
  EXPECT_TRUE(failed.LastOKAt.IsZero());
  EXPECT_EQ(none, KeyHealth{});  // the receiver is not changed

  // An empty error means success. It moves LastOKAt to At(2) and leaves the time and text of the
  // earlier failure for the user to see.
  const KeyHealth recovered = failed.Record(base::Error(), At(2));
  EXPECT_EQ(recovered.LastOKAt, At(2));
  EXPECT_EQ(recovered.LastErrorAt, At(1));
  EXPECT_EQ(recovered.LastError, std::string(300, 'e'));  // a success does not erase it

  // A new failure replaces the old text as a whole, and the success at At(2) is kept.
  const KeyHealth failed_again = recovered.Record(base::NewError("timeout"), At(3));
  EXPECT_EQ(failed_again.LastOKAt, At(2));
  EXPECT_EQ(failed_again.LastError, "timeout");
}

TEST(KeyHealth, Working) {
  struct Case {
    const char* name;
    KeyHealth health;
    bool working;
  };
  // Working needs a recorded success that is not older than the last failure. A tie at At(1)
  // counts as working, but two unset times do not, although they are equal too: a key that was
  // never used has proved nothing.
  const Case cases[] = {
      {"never used", {}, false},
      {"only failed", {.LastErrorAt = At(1), .LastError = "x"}, false},
      {"only succeeded", {.LastOKAt = At(1)}, true},
      {"success after failure", {.LastOKAt = At(2), .LastErrorAt = At(1)}, true},
      {"failure after success", {.LastOKAt = At(1), .LastErrorAt = At(2)}, false},
      {"same instant", {.LastOKAt = At(1), .LastErrorAt = At(1)}, true},
  };
  // The streamed name tells which row failed, since the loop shares a single expectation.
  for (const Case& c : cases) EXPECT_EQ(c.health.Working(), c.working) << c.name;
}

TEST(KeyHealth, JsonWritesUnsetTimesAsTheZeroTime) {
  // Both times are written even when unset, whereas an empty last_error is left out.
  base::Result<std::string> text = base::json::Marshal(KeyHealth{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"last_ok_at":"0001-01-01T00:00:00Z","last_error_at":"0001-01-01T00:00:00Z"})");
  // The year 1 text must read back as an unset time. Otherwise a key that was never used could
  // look as if it had succeeded once after a reload.
  base::Result<KeyHealth> back = base::json::Unmarshal<KeyHealth>(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->LastOKAt.IsZero());
  EXPECT_FALSE(back->Working());

  // The second argument is in nanoseconds: 5000 of them are 5 microseconds, which gives the
  // fraction .000005 in the text below.
  const KeyHealth h{.LastOKAt = base::Time::Unix(1700000000, 5000), .LastError = "bad key"};
  text = base::json::Marshal(h);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"last_ok_at":"2023-11-14T22:13:20.000005Z","last_error_at":"0001-01-01T00:00:00Z",)"
            R"("last_error":"bad key"})");
}

// ---- Session ----

TEST(VaultSession, FoundOnlyWithARefreshToken) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  EXPECT_FALSE(v->Session().has_value());
  // The entry is stored, but without a refresh token it cannot serve as a session, so the reader
  // reports none.
  ASSERT_TRUE(v->SetSession("dev-1", ""));
  EXPECT_FALSE(v->Session().has_value());
  ASSERT_TRUE(v->SetSession("dev-1", "rt-1"));
  // Read through a freshly opened vault, so both values must have come from the file.
  std::optional<SavedSession> s = MustOpen(path)->Session();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->DeviceID, "dev-1");
  EXPECT_EQ(s->RefreshToken, "rt-1");
  // The session shares the record type of the venue entries, which is why the empty api_key and
  // api_secret appear beside its own two fields.
  EXPECT_EQ(
      Plaintext(path),
      R"({"__session__":{"api_key":"","api_secret":"","refresh_token":"rt-1","device_id":"dev-1"}})");
  ASSERT_TRUE(v->ClearSession());
  EXPECT_FALSE(v->Session().has_value());
  // Clearing removes the entry from the map and keeps the file, whose content is then an empty
  // object.
  EXPECT_EQ(Plaintext(path), "{}");
}

// ---- Protection settings ----

TEST(VaultProtection, StoredFormWithHelmwardKeysAtTheirOwnLevel) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  // TrailActivatePct is left unset on purpose of contrast: the fields given here appear in the
  // stored text, and that one does not.
  ProtectionSettings settings{.Enabled = true,
                              .BreakevenAfterPct = 1.5,
                              .PeakMaxAgeSeconds = 1800,
                              .RiskTolerance = "moderate",
                              .MirrorWithoutGate = true,
                              .SchemaVersion = 2,
                              .ProtectionMode = "helmward",
                              .Helmward = DefaultHelmwardProtection()};
  ASSERT_TRUE(v->SetProtection(settings));
  // The proactive_ fields belong to a base class of the Helmward settings, yet they are written at
  // the same level as "mode", not in an object of their own. Just "trailing" opens a nested
  // object. Moving a field between the classes must not alter this text, or stored settings would
  // no longer be read.
  EXPECT_EQ(Plaintext(path),
            R"({"__protect__":{"api_key":"","api_secret":"","local_protection":{"enabled":true,)"
            R"("breakeven_after_pct":1.5,"peak_max_age_seconds":1800,"risk_tolerance":"moderate",)"
            R"("mirror_without_gate":true,"schema_version":2,"protection_mode":"helmward",)"
            R"("helmward":{"mode":"alerts_only","auto_approve_threshold":0.8,)"
            R"("proactive_min_profit_pct":2,"proactive_drawdown_trigger":30,)"
            R"("proactive_min_hold_minutes":30,"proactive_cooldown_minutes":15,)"
            R"("proactive_momentum_threshold":0.5,"proactive_llm_cooldown_minutes":30,)"
            R"("proactive_eval_hourly_limit":50,"trailing":{"enabled":true,"lookback_candles":20,)"
            R"("candle_interval":"5m","breakeven_enabled":true,"breakeven_threshold_pct":1}}}}})");
  // Equality after reopening covers the reading side, where the flat keys have to find their way
  // back into the base class.
  EXPECT_EQ(MustOpen(path)->Protection(), settings);

  // Zero values are left out, "enabled" never.
  base::Result<std::string> bare = base::json::Marshal(ProtectionSettings{});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, R"({"enabled":false})");
}

TEST(VaultProtection, DefaultHelmwardProtection) {
  const HelmwardProtectionSettings h = DefaultHelmwardProtection();
  // The cast compares the base-class part alone. This line holds as long as both defaults agree,
  // while the numbers below pin the values themselves, so a changed trading default shows up here
  // as well.
  EXPECT_EQ(static_cast<const trading::ProactiveProtectionSettings&>(h),
            trading::DefaultProactiveProtectionSettings());
  EXPECT_EQ(h.Mode, "alerts_only");
  EXPECT_EQ(h.AutoApproveThreshold, 0.8);
  EXPECT_EQ(h.ProactiveMinProfitPct, 2);
  EXPECT_EQ(h.ProactiveDrawdownTrigger, 30);
  EXPECT_EQ(h.ProactiveMinHoldMinutes, 30);
  EXPECT_EQ(h.ProactiveCooldownMinutes, 15);
  EXPECT_EQ(h.ProactiveMomentumThreshold, 0.5);
  EXPECT_EQ(h.ProactiveLLMCooldownMinutes, 30);
  EXPECT_EQ(h.ProactiveEvalHourlyLimit, 50);
  // The outer parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(h.Trailing, (trading::TrailingStopSettings{.Enabled = true,
                                                       .LookbackCandles = 20,
                                                       .CandleInterval = "5m",
                                                       .BreakevenEnabled = true,
                                                       .BreakevenThresholdPct = 1}));
}

TEST(VaultProtection, MissingEntryOrFieldReadsAsNotFound) {
  std::shared_ptr<Vault> v = MustOpen("");
  EXPECT_FALSE(v->Protection().has_value());
  ASSERT_TRUE(v->Set("__protect__", VenueCredentials{}));  // entry without "local_protection"
  EXPECT_FALSE(v->Protection().has_value());
  // The accessor fills the field that the bare record lacked, so the same entry is now found.
  ASSERT_TRUE(v->SetProtection({.Enabled = true, .ProtectionMode = "basic"}));
  ASSERT_TRUE(v->Protection().has_value());
  ASSERT_TRUE(v->ClearProtection());
  EXPECT_FALSE(v->Protection().has_value());
}

TEST(VaultProtection, Effective) {
  struct Case {
    bool enabled;
    const char* mode;
    bool effective;
  };
  // Settings take effect when they are enabled and the mode is neither "off" nor empty. The row
  // with an empty mode matters for older records, which carry no mode: enabled alone is not enough
  // until migration has given them one.
  const Case cases[] = {
      {true, "off", false},     {true, "", false},       {true, "basic", true},
      {true, "helmward", true}, {false, "basic", false}, {false, "helmward", false},
  };
  for (const Case& c : cases) {
    ProtectionSettings s{.Enabled = c.enabled, .ProtectionMode = c.mode};
    EXPECT_EQ(s.Effective(), c.effective) << c.enabled << " " << c.mode;
  }
}

TEST(VaultProtection, MigrationOfOlderSettings) {
  // One row per migration path: what was stored, whether an AI key is present, and the mode and
  // notice that must result.
  struct Case {
    const char* name;
    ProtectionSettings stored;
    bool ai_key;
    std::string mode;
    std::string notice;
  };
  // Each older record carries one threshold, 1 for breakeven here and 2 for trailing in the next,
  // so that a migration which rebuilt the settings from defaults would be caught.
  const ProtectionSettings v1_on{.Enabled = true, .BreakevenAfterPct = 1, .SchemaVersion = 1};
  const ProtectionSettings v0_off{.Enabled = false, .TrailActivatePct = 2};
  const std::string notice(kProtectionMigrationNotice);
  // The notice needs both conditions. Take away the key or the enabled flag and it stays empty,
  // because nothing the user relied on has changed.
  const Case cases[] = {
      {"enabled with an AI key", v1_on, true, "basic", notice},
      {"enabled without an AI key", v1_on, false, "basic", ""},
      {"disabled with an AI key", v0_off, true, "off", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("v.bin");
    std::shared_ptr<Vault> v = MustOpen(path);
    ASSERT_TRUE(v->SetProtection(c.stored));
    // The key must be in place before MigrateProtection runs, since its presence at that moment
    // decides the notice. It lives in another entry, so storing it leaves the protection settings
    // alone.
    if (c.ai_key) {
      ASSERT_TRUE(v->SetLLM({.Provider = "anthropic", .APIKey = "sk"}));
    }

    ProtectionMigration m = v->MigrateProtection();
    EXPECT_FALSE(m.Err) << m.Err.Text();
    ASSERT_TRUE(m.Settings.has_value());
    // Starting from the stored value means that a field not overwritten below is expected to be
    // unchanged.
    ProtectionSettings expected = c.stored;
    expected.SchemaVersion = 2;
    expected.ProtectionMode = c.mode;
    expected.MigrationNotice = c.notice;
    EXPECT_EQ(*m.Settings, expected);
    // The migrated form must also be in the file, or the next start would migrate again.
    EXPECT_EQ(MustOpen(path)->Protection(), expected);

    // A second start finds current settings and writes nothing.
    const std::string before = MustRead(path);
    // The stored version is now 2, so this call returns early. The notice is part of the stored
    // settings and therefore comes back a second time.
    ProtectionMigration again = v->MigrateProtection();
    EXPECT_FALSE(again.Err);
    EXPECT_EQ(again.Settings, expected);
    EXPECT_EQ(MustRead(path), before);
  }
}

TEST(VaultProtection, CurrentOrMissingSettingsAreNotMigrated) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  // With nothing stored there is nothing to migrate: no settings, no error, and no file created by
  // the attempt.
  ProtectionMigration none = v->MigrateProtection();
  EXPECT_FALSE(none.Settings.has_value());
  EXPECT_FALSE(none.Err);
  EXPECT_FALSE(base::FileExists(path));

  // Schema 2 with an unusual combination stays exactly as stored.
  const ProtectionSettings current{.Enabled = true, .SchemaVersion = 2, .ProtectionMode = "off"};
  ASSERT_TRUE(v->SetProtection(current));
  // Taken after the setter's own write, so the later comparison concerns the migration alone. Had
  // it looked at the values instead of the version, enabled with "off" would have become "basic".
  const std::string before = MustRead(path);
  ProtectionMigration m = v->MigrateProtection();
  EXPECT_FALSE(m.Err);
  EXPECT_EQ(m.Settings, current);
  EXPECT_EQ(MustRead(path), before);
}

TEST(VaultProtection, AFailedMigrationSaveStillHandsBackTheMigratedSettings) {
  FaultGuard guard;
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  // Saved before the fault is installed, because this setter uses the same write that is about to
  // fail. The version is left unset, so the migration has work to do and must attempt a save.
  ASSERT_TRUE(v->SetProtection({.Enabled = true}));
  const base::Error injected = base::NewError("read-only file system");
  // The hook fails the write for whatever path it is given. It refers to the local error, so it
  // must not outlive this test.
  base::SetWriteFileAtomicFaultForTest([&](std::string_view) { return injected; });
  ProtectionMigration m = v->MigrateProtection();
  // Removed before the checks, because a failing ASSERT leaves the function at once and would skip
  // a later reset.
  base::SetWriteFileAtomicFaultForTest(nullptr);
  ASSERT_TRUE(m.Err);
  EXPECT_EQ(m.Err.Text(), "persist migrated protection: read-only file system");
  // The prefix is added by wrapping, so the original error can still be identified and not just
  // read in the text.
  EXPECT_TRUE(base::Is(m.Err, injected));
  // Err and Settings are present together: the caller can run with the migrated values now
  // although they were not saved.
  ASSERT_TRUE(m.Settings.has_value());
  EXPECT_EQ(m.Settings->ProtectionMode, "basic");
  EXPECT_EQ(m.Settings->SchemaVersion, 2);
  // The file kept the old state.
  EXPECT_EQ(MustOpen(path)->Protection(), (ProtectionSettings{.Enabled = true}));
}

// ---- Auto-execution ----

TEST(VaultAutoExec, RoundTripWithAcknowledgements) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  EXPECT_FALSE(v->AutoExec().has_value());

  // The key joins slug and connection with a bar, so consent for an agent on one connection does
  // not cover the same agent on another.
  EXPECT_EQ(LiveAckKey("alpha", "conn-1"), "alpha|conn-1");
  // "beta" is listed as false to show that an agent switched off is stored as such and does not
  // vanish from the map.
  const AutoExecSettings settings{
      .Agents = {{"alpha", true}, {"beta", false}},
      .LiveAcks =
          {{LiveAckKey("alpha", "conn-1"),
            LiveAck{.Slug = "alpha", .ConnectionID = "conn-1", .At = At(5), .WordingVersion = 3}}},
      .LegacyConsentMigrated = true};
  ASSERT_TRUE(v->SetAutoExec(settings));
  EXPECT_EQ(MustOpen(path)->AutoExec(), settings);
  // At(5) appears as 12:05:00Z, and the acknowledgement repeats the slug and connection id that
  // its map key already joins.
  EXPECT_EQ(Plaintext(path),
            R"({"__autoexec__":{"api_key":"","api_secret":"","auto_exec":{)"
            R"("agents":{"alpha":true,"beta":false},)"
            R"("live_acks":{"alpha|conn-1":{"slug":"alpha","connection_id":"conn-1",)"
            R"("at":"2024-05-01T12:05:00Z","wording_version":3}},)"
            R"("legacy_consent_migrated":true}}})");

  // Switching everything off still stores the (empty) settings: found, with empty maps.
  ASSERT_TRUE(v->SetAutoExec({}));
  // The outer optional tells saved settings from none at all, so an empty map must not make the
  // entry read as missing.
  std::optional<AutoExecSettings> empty = MustOpen(path)->AutoExec();
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(empty->Agents, IsEmpty());
}

// ---- Relay ----

TEST(VaultRelay, KeyIsStoredAsLowerCaseHex) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  EXPECT_FALSE(v->RelayKey().has_value());
  // The byte 0xff cannot occur in valid UTF-8, so this key would not survive being put into JSON
  // as it is.
  ASSERT_TRUE(v->SetRelayKey(std::string("\x0a\xff", 2)));
  // Get returns the record without decoding, which exposes the stored text. The leading zero of
  // "0a" must be there, or the digits would no longer pair up into bytes.
  EXPECT_EQ(v->Get("__relaykey__").value_or(VenueCredentials{}).APIKey, "0aff");
  EXPECT_EQ(MustOpen(path)->RelayKey(), std::string("\x0a\xff", 2));
}

// The relay itself must tell a damaged key from none, to warn that its pairings are lost.
TEST(VaultRelay, StoredRelayKeyTellsADamagedKeyFromNone) {
  // The two optionals keep apart what the test is about: a key that is absent and a key that
  // cannot be decoded.
  struct Case {
    std::optional<std::string> stored;  // the entry's "api_key"; none: no entry
    bool fails;
    std::optional<std::string> key;
  };
  // No entry and an empty string both mean no key, without an error. "0af" fails for its odd
  // length and "zz" for its characters, while "0aFF" decodes to the same two bytes as "0aff".
  const std::vector<Case> cases = {
      {std::nullopt, false, std::nullopt},
      {"", false, std::nullopt},
      {"0aff", false, std::string("\x0a\xff", 2)},
      {"0aFF", false, std::string("\x0a\xff", 2)},
      {"0af", true, std::nullopt},
      {"zz", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<no entry>"));
    std::shared_ptr<Vault> v = MustOpen("");
    // For the first row nothing is written, so the reader meets a vault without the entry.
    if (c.stored) {
      ASSERT_TRUE(v->Set("__relaykey__", VenueCredentials{.APIKey = *c.stored}));
    }
    auto got = v->StoredRelayKey();
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Text(), StartsWith("vault: stored relay key is not hexadecimal: "));
      // The same damaged value through the simpler reader: the error is swallowed and the result
      // looks like no key.
      EXPECT_FALSE(v->RelayKey().has_value());
      // A failed result holds no value, so the checks below, which dereference it, must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // The inner optional is compared as a whole, so "no key" and the decoded bytes go through the
    // same line.
    EXPECT_EQ(*got, c.key);
    EXPECT_EQ(v->RelayKey(), c.key);
  }
}

TEST(VaultRelay, UnusableStoredKeysReadAsNotFound) {
  // A fresh vault for each value keeps one stored key from influencing the next. "0aFF" is the
  // exception in this list, placed among the bad values to show that case alone does not make a
  // key unusable.
  for (const char* stored : {"", "0af", "zz", "0aFF"}) {
    std::shared_ptr<Vault> v = MustOpen("");
    ASSERT_TRUE(v->Set("__relaykey__", VenueCredentials{.APIKey = stored}));
    if (std::string_view(stored) == "0aFF") {
      EXPECT_EQ(v->RelayKey(), std::string("\x0a\xff", 2));  // upper-case digits still decode
    } else {
      EXPECT_FALSE(v->RelayKey().has_value()) << stored;
    }
  }
}

TEST(VaultRelay, Channels) {
  TempDir dir;
  const std::string path = dir.File("v.bin");
  std::shared_ptr<Vault> v = MustOpen(path);
  // A missing entry reads as an empty map, so callers can loop over the result without a test.
  EXPECT_THAT(v->RelayChannels(), IsEmpty());
  // The three pairings grow in content: one with a label, one with just its keys, and one with a
  // replay window and a finished command. Together they show which fields are left out of the
  // stored text when unset.
  const std::map<std::string, RelayChannel> channels = {
      {"pair-1", {.ChannelKey = "00ff", .PhoneECDSAPub = "04ab", .Label = "Pixel"}},
      {"pair-2", {.ChannelKey = "11ee", .PhoneECDSAPub = "04cd"}},
      // A phone's replay window travels with its channel, and so do the commands it took.
      {"pair-3",
       {.ChannelKey = "22dd",
        .PhoneECDSAPub = "04ef",
        .HighestSeq = 7,
        .SeenCommands = {{"cmd-7", base::Time::Date(2025, 3, 1, 9, 32, 0)}},
        .Commands = {{"cmd-7",
                      {.Envelope = "env-9",
                       .Command = R"({"command_id":"cmd-7"})",
                       .TakenAt = base::Time::Date(2025, 3, 1, 9, 29, 0),
                       .ForgetAfter = base::Time::Date(2025, 3, 1, 9, 32, 0),
                       .State = std::string(kRelayCommandDone),
                       .OK = true,
                       .Reason = "closed 1, skipped 0, failed 0",
                       .Detail = {"closed: BTCUSDT"},
                       .At = base::Time::Date(2025, 3, 1, 9, 29, 1)}}}}},
  };
  ASSERT_TRUE(v->SetRelayChannels(channels));
  // The replay window and the command record must survive a restart along with the keys, hence the
  // comparison through a newly opened vault.
  EXPECT_EQ(MustOpen(path)->RelayChannels(), channels);
  // The command is itself JSON but is held as a string, so its inner quotes appear escaped. It
  // must come back as the same text, not as a parsed object.
  EXPECT_EQ(Plaintext(path),
            R"({"__relaychannels__":{"api_key":"","api_secret":"","relay_channels":{)"
            R"("pair-1":{"channel_key":"00ff","phone_ecdsa_pub":"04ab","label":"Pixel"},)"
            R"("pair-2":{"channel_key":"11ee","phone_ecdsa_pub":"04cd"},)"
            R"("pair-3":{"channel_key":"22dd","phone_ecdsa_pub":"04ef","highest_seq":7,)"
            R"("seen_commands":{"cmd-7":"2025-03-01T09:32:00Z"},"commands":{"cmd-7":{)"
            R"("envelope":"env-9","command":"{\"command_id\":\"cmd-7\"}",)"
            R"("taken_at":"2025-03-01T09:29:00Z","forget_after":"2025-03-01T09:32:00Z",)"
            R"("state":"done","ok":true,"reason":"closed 1, skipped 0, failed 0",)"
            R"("detail":["closed: BTCUSDT"],"at":"2025-03-01T09:29:01Z"}}}}}})");
  // Storing an empty map replaces the whole entry, so the three pairings are gone and not merged
  // with the new value. The reader gives the same answer as for a vault that never had any.
  ASSERT_TRUE(v->SetRelayChannels({}));
  EXPECT_THAT(v->RelayChannels(), IsEmpty());
}

}  // namespace settings_test
}  // namespace zelvor::vault
