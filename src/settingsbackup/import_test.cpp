/*
 * Exercises the import from document text to vault contents: refusals with their exact wording,
 * the plan's lines in order, what Apply writes, and the return to the old state after a failed
 * save. Doc and HelmwardBlock build documents, FillImportTestVault prepares a vault with every
 * section set, and VaultState captures entries for comparison before and after. Tests that care
 * about what reaches the disk open a vault on a file in a TempDir; the others use one in memory.
 * The failure test installs a process-wide write fault and must remove it before going on.
 */
#include "settingsbackup/import.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "settingsbackup/backup.h"
#include "settingsbackup/limits.h"
#include "testing/temp_dir.h"
#include "vault/vault.h"

namespace zelvor::settingsbackup {
namespace {

using zelvor::testing::TempDir;

// Shared by every vault opened here, so that a test can open the same file a second time and read
// what the first vault saved.
const std::string kImportTestKey(32, 'i');

// With no path the vault lives in memory, which is enough for tests that never reopen it.
std::shared_ptr<vault::Vault> OpenImportTestVault(const std::string& path = "") {
  base::Result<std::shared_ptr<vault::Vault>> v = vault::Vault::Open(path, kImportTestKey);
  EXPECT_TRUE(v.has_value());
  return *v;
}

// A fatal assertion needs a function returning void and leaves only that function. A failed setup
// step is therefore recorded as a failure, but the calling test runs on.
void MustSucceed(const base::Result<void>& r) { ASSERT_TRUE(r.has_value()) << r.error().Text(); }

// Every entry an import may touch, and the connection entries, for before/after comparisons.
std::map<std::string, std::optional<vault::VenueCredentials>> VaultState(const vault::Vault& v) {
  std::map<std::string, std::optional<vault::VenueCredentials>> state;
  // A missing entry is kept as nullopt instead of being left out, so the comparison tells an entry
  // that was removed from one that came back as an empty record.
  for (std::string_view name : vault::kReservedEntries) state[std::string(name)] = v.Get(name);
  for (const std::string& name : v.Venues()) state[name] = v.Get(name);
  return state;
}

// The default Helmward settings as a backup carries them, in the given operating mode.
std::string HelmwardBlock(std::string_view mode) {
  vault::HelmwardProtectionSettings h = vault::DefaultHelmwardProtection();
  // Only the operating mode varies. "alerts_only" passes the Helmward check while "review" fails
  // it, so one helper serves both the accepted and the refused documents.
  h.Mode = std::string(mode);
  return base::json::Marshal(h).value();
}

// Takes raw JSON members without outer braces and puts a valid header before them, so a refusal is
// due to the section under test and not to the format or version.
std::string Doc(std::string_view sections) {
  std::string doc = R"({"format":"zelvor-desktop-settings","version":1,)"
                    R"("exported_at":"2026-01-02T03:04:05Z")";
  // The comma is added only when there are members to follow it; an empty argument still gives
  // valid JSON.
  if (!sections.empty()) doc += "," + std::string(sections);
  return doc + "}";
}

// A vault holding one of every setting the backup carries.
void FillImportTestVault(vault::Vault& v) {
  vault::ProtectionSettings p;
  // Armed on purpose: the round trip must show that the target ends up disarmed although the
  // source was not.
  p.Enabled = true;
  // Set together with the close percent, because the basic check refuses a partial take-profit
  // that has only one of the two.
  p.PartialTargetPct = 5;
  p.PartialClosePct = 50;
  p.RiskTolerance = "conservative";
  p.SchemaVersion = 2;
  p.ProtectionMode = "helmward";
  p.Helmward = vault::DefaultHelmwardProtection();
  MustSucceed(v.SetProtection(p));
  MustSucceed(v.SetLLM({.Provider = "openai",
                        .Model = "gpt",
                        .APIKey = "sk-source",
                        .BaseURL = "https://api.example.com",
                        .MinConfidence = 0.65}));
  MustSucceed(v.Set("hook", vault::VenueCredentials{.WebhookURL = "https://h.example.com/x",
                                                    .WebhookAuthType = "bearer"}));
  // One switch on and one off, so that both states have to survive the round trip.
  MustSucceed(v.SetAutoExec(vault::AutoExecSettings{.Agents = {{"a1", true}, {"a2", false}}}));
  MustSucceed(v.SetLeverage("c1", "BTCUSDT", 10));
  MustSucceed(v.SetLeverage("c2", "ETHUSDT", 2.5));
  // A connection id may hold the key's separator "|"; a normalised symbol never does.
  MustSucceed(v.SetLeverage("c|3", "SOLUSDT", 4));
}

// n saved-leverage entries of one connection, as the members of a JSON object.
std::string manyLeverages(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // Each symbol is different, so n entries stay n map keys. For n = 2 the result is
    // "c1|COIN0":2,"c1|COIN1":2, and for 0 it is empty.
    out += (i == 0 ? "" : ",") + base::Sprintf(R"("c1|COIN%d":2)", i);
  }
  return out;
}

// The messages are compared in full because the user reads them as they stand; a change of wording
// in the parser, the limits or the protection rules shows up here.
TEST(ParseTest, RefusesWithTheTextShownToTheUser) {
  ProtectionChecks checks = DefaultProtectionChecks();
  struct Case {
    std::string doc;
    std::string want;
  };
  const std::string not_a_backup = "this file is not a Zelvor desktop settings backup";
  // The size cases sit just past their limits: 8193 bytes against 8192 for an AI value, 129
  // against 128 for a name, 501 leverages against 500. The 300-byte key without a separator
  // exceeds 257 bytes, so its message gives the size, whereas the short "c1BTCUSDT" is quoted. A
  // missing version shows up as version 0.
  for (const Case& c : std::vector<Case>{
           {"", not_a_backup},
           {"{\"format\":", not_a_backup},
           {"[]", not_a_backup},
           {"null", not_a_backup},
           {R"({"format":"zelvor-desktop-settings ","version":1})", not_a_backup},
           {R"({"format":"zelvor-desktop-settings","version":"1"})", not_a_backup},
           {Doc(R"("leverage":{"c|BTC":"10"})"), not_a_backup},
           {R"({"format":"zelvor-desktop-settings","version":2})",
            "backup version 2 is not supported by this app (it reads up to 1)"},
           {R"({"format":"zelvor-desktop-settings"})",
            "backup version 0 is not supported by this app (it reads up to 1)"},
           {Doc(R"("protection":{"enabled":false,"partial_target_pct":5,"partial_close_pct":150})"),
            "basic protection in the backup is not valid: a partial take-profit cannot close more "
            "than 100% of the position"},
           {Doc(R"("protection":{"enabled":false,"breakeven_after_pct":-1})"),
            "basic protection in the backup is not valid: percent thresholds cannot be negative"},
           {Doc(R"("protection":{"enabled":false,"trail_activate_pct":1})"),
            "basic protection in the backup is not valid: a trail needs BOTH an activation "
            "percent and a giveback percent -- one alone never fires"},
           {Doc(R"("protection":{"enabled":false,"partial_close_pct":10})"),
            "basic protection in the backup is not valid: a partial take-profit needs both a "
            "target percent and a close percent"},
           {Doc(R"("protection":{"enabled":false,"protection_mode":"helmward"})"),
            "the backup chooses Helmward protection but carries no Helmward settings"},
           {Doc(R"("protection":{"enabled":false,"protection_mode":"turbo"})"),
            "unknown protection mode \"turbo\" in the backup"},
           {Doc(R"("protection":{"enabled":false,"protection_mode":"basic","helmward":)" +
                HelmwardBlock("review") + "}"),
            "helmward protection in the backup is not valid: [mode: must be 'alerts_only' or "
            "'automated' on the desktop]"},
           {Doc(R"("leverage":{"c1BTCUSDT":5})"),
            "a saved leverage in the backup has a malformed key \"c1BTCUSDT\""},
           {Doc(R"("leverage":{"|BTCUSDT":5})"),
            "a saved leverage in the backup has a malformed key \"|BTCUSDT\""},
           {Doc(R"("leverage":{"c1|":5})"),
            "a saved leverage in the backup has a malformed key \"c1|\""},
           {Doc(R"("leverage":{"c1|BTCUSDT":1001})"),
            "the saved leverage for BTCUSDT in the backup (1001) is not a valid multiplier"},
           {Doc(R"("leverage":{"c1|BTCUSDT":0})"),
            "the saved leverage for BTCUSDT in the backup (0) is not a valid multiplier"},
           {Doc(R"("leverage":{"c1|BTCUSDT":-2.5})"),
            "the saved leverage for BTCUSDT in the backup (-2.5) is not a valid multiplier"},
           // As the leverage route takes them: 1 (no leverage) or more.
           {Doc(R"("leverage":{"c1|BTCUSDT":0.5})"),
            "the saved leverage for BTCUSDT in the backup (0.5) is not a valid multiplier"},
           {Doc(R"("leverage":{"c1|BTCUSDT":5e-324})"),
            "the saved leverage for BTCUSDT in the backup (5e-324) is not a valid multiplier"},
           {Doc(R"("leverage":{"c1|BTCUSDT":0.999999})"),
            "the saved leverage for BTCUSDT in the backup (0.999999) is not a valid multiplier"},
           // The AI choice is stored in the vault: bounded as the AI key route bounds it.
           {Doc(R"("ai":{"provider":"openai","model":")" + std::string(8193, 'm') + R"("})"),
            "the AI model in the backup is longer than 8192 bytes, more than any key or secret "
            "this app takes"},
           {Doc(R"("ai":{"provider":")" + std::string(8193, 'p') + R"("})"),
            "the AI provider in the backup is longer than 8192 bytes, more than any key or "
            "secret this app takes"},
           {Doc(R"("ai":{"provider":"compat","base_url":"https://h/)" + std::string(8192, 'u') +
                R"("})"),
            "the AI base URL in the backup is longer than 8192 bytes, more than any key or "
            "secret this app takes"},
           // Names as the switch and leverage routes take them.
           {Doc(R"("auto_exec":{"a\u0000b":true})"),
            "an agent name in the backup holds a control character; a name must be printable "
            "text"},
           {Doc(R"("auto_exec":{"a\nb":false})"),
            "an agent name in the backup holds a control character; a name must be printable "
            "text"},
           {Doc(R"("auto_exec":{" ":true})"), "an agent name in the backup is empty"},
           {Doc(R"("auto_exec":{")" + std::string(129, 'a') + R"(":true})"),
            "an agent name in the backup is longer than 128 bytes, the longest name this app "
            "keeps"},
           {Doc(R"("leverage":{")" + std::string(129, 'c') + R"(|BTCUSDT":5})"),
            "the connection of a saved leverage in the backup is longer than 128 bytes, the "
            "longest name this app keeps"},
           {Doc(R"("leverage":{"c1|BTC\r\nUSDT":5})"),
            "the symbol of a saved leverage in the backup holds a control character; a name "
            "must be printable text"},
           {Doc(R"("auto_exec":{"alpha\u202e":true})"),
            "an agent name in the backup holds an invisible formatting character or a line "
            "separator; a name must be printable text that reads as it is"},
           {Doc(R"("leverage":{"c1|\u2066BTCUSDT":5})"),
            "the symbol of a saved leverage in the backup holds an invisible formatting "
            "character or a line separator; a name must be printable text that reads as it is"},
           {Doc(R"("leverage":{"\u200d|BTCUSDT":5})"),
            "the connection of a saved leverage in the backup holds an invisible formatting "
            "character or a line separator; a name must be printable text that reads as it is"},
           {Doc(R"("leverage":{")" + std::string(300, 'c') + R"(":5})"),
            "a saved leverage in the backup has a malformed key of 300 bytes"},
           {Doc(R"("leverage":{)" + manyLeverages(kMaxSavedLeverages + 1) + "}"),
            "the backup holds 501 saved leverages; this app keeps at most 500"},
       }) {
    base::Result<Backup> b = Parse(c.doc, checks);
    // Stops at the first document that is accepted, since there would be no error to read; the
    // streamed text says which one it was.
    ASSERT_FALSE(b.has_value()) << c.doc;
    EXPECT_EQ(b.error().Text(), c.want) << c.doc;
    // The error must also be recognisable with base::Is, so that a caller can tell a foreign file
    // from a faulty backup without comparing text.
    if (c.want == not_a_backup) {
      EXPECT_TRUE(base::Is(b.error(), ErrNotABackup)) << c.doc;
    }
  }
}

// The saved leverages a backup adds to those stored stay within the limit.
TEST(ImportTest, SavedLeveragesStayWithinTheLimit) {
  auto v = OpenImportTestVault();  // in memory
  // Stored under connection "c0" while manyLeverages uses "c1", so no backup entry overwrites one
  // of these and the two counts simply add up.
  for (std::size_t i = 0; i < 10; ++i) {
    MustSucceed(v->SetLeverage("c0", base::Sprintf("OLD%d", i), 2));
  }
  // 490 from the backup and 10 stored make exactly 500, the largest total that is still accepted.
  auto fits = Parse(Doc(R"("leverage":{)" + manyLeverages(kMaxSavedLeverages - 10) + "}"),
                    DefaultProtectionChecks());
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_TRUE(CheckRoom(*v, *fits));
  // One entry more: 491 and 10 make 501.
  auto over = Parse(Doc(R"("leverage":{)" + manyLeverages(kMaxSavedLeverages - 9) + "}"),
                    DefaultProtectionChecks());
  // Parse must accept this one, as 491 alone is within the limit; only CheckRoom, which sees the
  // vault, can refuse it.
  ASSERT_TRUE(over) << over.error().Text();
  auto r = CheckRoom(*v, *over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "importing this backup would keep 501 saved leverages and this app keeps at most 500; "
            "clear some first");
}

TEST(ParseTest, HelmwardFieldErrorsAreListedInBrackets) {
  ProtectionChecks checks = DefaultProtectionChecks();
  // Replaces the real check with two fixed errors, to pin down how a list of several is printed:
  // in brackets, separated by a space.
  checks.Helmward = [](const vault::HelmwardProtectionSettings&) {
    return std::vector<FieldError>{{"mode", "bad"},
                                   {"lookback_candles", "must be between 1 and 100"}};
  };
  // The empty "helmward" object still counts as present, so the document gets past the refusal for
  // missing Helmward settings and reaches the replaced check.
  base::Result<Backup> b = Parse(
      Doc(R"("protection":{"enabled":false,"protection_mode":"helmward","helmward":{}})"), checks);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(),
            "helmward protection in the backup is not valid: [mode: bad lookback_candles: must be "
            "between 1 and 100]");
}

// Holds what must stay acceptable: both ends of the multiplier range, 1000 and 1, a connection
// containing "|", a section the parser does not know, an empty AI provider and a webhook with an
// empty connection.
TEST(ParseTest, AcceptsTheEdgesAndUncheckedSections) {
  base::Result<Backup> b =
      Parse(Doc(R"("leverage":{"c1|BTCUSDT":1000,"c|x|y":1},"unknown":[1],)"
                R"("ai":{"provider":""},"auto_exec":{"a":true},"webhooks":[{"connection_id":""}],)"
                R"("protection":{"enabled":true,"protection_mode":"off"})"),
            DefaultProtectionChecks());
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->Leverage.at("c1|BTCUSDT"), 1000);
  EXPECT_TRUE(b->Protection->Enabled);  // disarmed when applied, not when read
}

TEST(PlanTest, ListsChangesAndWhatToEnterAgain) {
  auto v = OpenImportTestVault();
  // The stored state is chosen against the document below so that some values change, some stay
  // equal and some are new.
  MustSucceed(
      v->SetProtection(vault::ProtectionSettings{.Enabled = true, .ProtectionMode = "basic"}));
  MustSucceed(v->SetLLM({.Provider = "openai", .Model = "old", .APIKey = "sk-keep"}));
  MustSucceed(
      v->SetAutoExec(vault::AutoExecSettings{.Agents = {{"b-on", true}, {"c-same", true}}}));
  MustSucceed(v->SetLeverage("c1", "BTCUSDT", 10));
  MustSucceed(v->SetLeverage("c2", "ETHUSDT", 3));

  // Against the vault above, "c-same" and the BTCUSDT leverage are equal, "b-on" changes, and
  // "a-live", "d-new" and SOLUSDT are not stored yet.
  base::Result<Backup> b = Parse(
      Doc(R"("protection":{"enabled":false,"protection_mode":"helmward","helmward":)" +
          HelmwardBlock("alerts_only") +
          "},"
          R"("ai":{"provider":"openai","model":"new","base_url":"https://proxy.example.com"},)"
          R"("webhooks":[{"connection_id":"hook1","url_host":"h.example.com:8443"}],)"
          R"("auto_exec":{"a-live":true,"b-on":false,"c-same":true,"d-new":true},)"
          R"("leverage":{"c1|BTCUSDT":10,"c2|ETHUSDT":2.5,"c3|SOLUSDT":20})"),
      DefaultProtectionChecks());
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  auto before = VaultState(*v);
  // Only "a-live" lacks its acknowledgement; no follows is passed, so no switch is dropped.
  Plan plan = PlanImport(
      *v, [](std::string_view slug) { return slug == "a-live"; }, *b);

  // Order counts: protection, AI, switches, then leverages. The provider, "c-same" and BTCUSDT are
  // missing because they do not change. "a-live" is missing as well: it was off and stays off, so
  // it appears only among the things to enter again.
  std::vector<Impact> want_impacts = {
      {"Protection", "Basic protection",
       "Proactive protection (Helmward) (not armed -- tick the consent on the Protection screen)"},
      {"Protection armed", "yes", "no"},
      {"AI model", "old", "new"},
      {"AI base URL", "", "https://proxy.example.com"},
      {"AI key", "stored", "removed (it belongs to a different provider)"},
      {"Auto-execute b-on", "on", "off"},
      {"Auto-execute d-new", "off", "on"},
      {"Saved leverage ETHUSDT", "3x", "2.5x"},
      {"Saved leverage SOLUSDT", "not set", "20x"},
  };
  EXPECT_EQ(plan.Impacts, want_impacts);
  // The key is asked for although the provider is the same, because the base URL goes from empty
  // to a proxy.
  std::vector<std::string> want_reenter = {
      "your AI key",
      "the webhook URL for hook1 (host h.example.com:8443) -- the full URL is never exported",
      "the live-account acknowledgement for a-live (its switch comes back off)",
  };
  EXPECT_EQ(plan.ReEnter, want_reenter);
  EXPECT_EQ(VaultState(*v), before);  // planning writes nothing
}

// The counterpart of the test above: only the model and the confidence differ, so the key must
// survive both the plan and the write.
TEST(PlanTest, SameProviderAndBaseURLKeepsTheKey) {
  auto v = OpenImportTestVault();
  MustSucceed(v->SetLLM({.Provider = "anthropic", .Model = "a", .APIKey = "sk-keep"}));
  base::Result<Backup> b =
      Parse(Doc(R"("ai":{"provider":"anthropic","model":"b","min_confidence":0.8})"),
            DefaultProtectionChecks());
  ASSERT_TRUE(b.has_value());
  // A null NeedsAck converts to an empty function, which means that no agent needs an
  // acknowledgement.
  Plan plan = PlanImport(*v, nullptr, *b);
  EXPECT_EQ(plan.Impacts, (std::vector<Impact>{{"AI model", "a", "b"}}));
  EXPECT_TRUE(plan.ReEnter.empty());
  MustSucceed(Apply(*v, nullptr, plan));
  // Compares the whole record, so the new model and confidence are checked along with the kept
  // key.
  EXPECT_EQ(v->LLM(),
            (vault::LLMCredentials{
                .Provider = "anthropic", .Model = "b", .APIKey = "sk-keep", .MinConfidence = 0.8}));

  // Without a stored key the protection impact reads from "Off" and the key is asked for.
  auto empty = OpenImportTestVault();
  Plan p2 = PlanImport(*empty, nullptr,
                       *Parse(Doc(R"("protection":{"enabled":false},"ai":{"provider":"openai"})"),
                              DefaultProtectionChecks()));
  // The protection line is there although both sides read "Off", as it is listed whenever the
  // section is present. The provider goes from an empty text, and no "AI key" line appears because
  // there was no key to remove.
  EXPECT_EQ(p2.Impacts,
            (std::vector<Impact>{{"Protection", "Off",
                                  "Off (not armed -- tick the consent on the Protection screen)"},
                                 {"AI provider", "", "openai"}}));
  EXPECT_EQ(p2.ReEnter, (std::vector<std::string>{"your AI key"}));
}

TEST(ApplyTest, WritesDisarmedSettingsAndKeepsAcknowledgements) {
  auto v = OpenImportTestVault();
  vault::AutoExecSettings ae{.Agents = {{"old", true}}, .LegacyConsentMigrated = true};
  // The acknowledgement belongs to an agent that the document does not mention; the import must
  // neither drop nor alter it.
  ae.LiveAcks["old|c1"] = vault::LiveAck{.Slug = "old", .ConnectionID = "c1", .WordingVersion = 2};
  MustSucceed(v->SetAutoExec(ae));
  MustSucceed(v->SetLLM({.Provider = "openai", .APIKey = "sk-old", .BaseURL = "https://a"}));

  // Sets everything that the write must clear: armed, mirror_without_gate and a migration notice.
  // The leverage symbol is spelled "xbt/usd" to see it normalised on its way in.
  base::Result<Backup> b = Parse(
      Doc(R"("protection":{"enabled":true,"mirror_without_gate":true,"breakeven_after_pct":1,)"
          R"("migration_notice":"n","protection_mode":"basic"},)"
          R"("ai":{"provider":"openai","base_url":"https://b"},)"
          R"("auto_exec":{"live":true,"paper":true},"leverage":{"c1|xbt/usd":4})"),
      DefaultProtectionChecks());
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  NeedsAck needs = [](std::string_view slug) { return slug == "live"; };
  // The same needs function serves the plan and the write, since Apply asks it again.
  MustSucceed(Apply(*v, needs, PlanImport(*v, needs, *b)));

  // The notice is absent from the expected value and so must be empty; the breakeven percent and
  // the mode come through unchanged.
  EXPECT_EQ(v->Protection(), (vault::ProtectionSettings{.Enabled = false,
                                                        .BreakevenAfterPct = 1,
                                                        .MirrorWithoutGate = false,
                                                        .ProtectionMode = "basic"}));
  EXPECT_FALSE(v->LLM().has_value());  // another base URL: the key stays behind
  // LLM() yields nothing without a key, so the imported provider and base URL are read through
  // LLMChoice().
  EXPECT_EQ(v->LLMChoice()->BaseURL, "https://b");
  vault::AutoExecSettings want = ae;
  // "old" keeps its stored state, "live" comes back off for want of an acknowledgement, and
  // "paper" goes on. The rest is copied from ae, which covers the acknowledgement record too.
  want.Agents = {{"old", true}, {"live", false}, {"paper", true}};
  EXPECT_EQ(v->AutoExec(), want);
  // Written as "xbt/usd", found as "BTCUSD": the vault treats both spellings as one asset.
  EXPECT_EQ(v->LeverageFor("c1", "BTCUSD"), 4.0);
}

TEST(ImportTest, ExportThenImportRoundTrips) {
  TempDir dir;
  auto source = OpenImportTestVault(dir.path() + "/a.vault");
  FillImportTestVault(*source);
  // The export time is fixed and used again for the expected document and the last export, so that
  // the timestamps cannot make them differ.
  base::Result<std::string> doc = Encode(Export(*source, base::Time::Unix(1700000000)));
  ASSERT_TRUE(doc.has_value());

  auto target = OpenImportTestVault(dir.path() + "/b.vault");
  // The target's own key for the same provider and endpoint is kept.
  MustSucceed(target->SetLLM(
      {.Provider = "openai", .APIKey = "sk-target", .BaseURL = "https://api.example.com"}));
  base::Result<Backup> parsed = Parse(*doc, DefaultProtectionChecks());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  MustSucceed(Apply(*target, nullptr, PlanImport(*target, nullptr, *parsed)));

  Backup want = Export(*source, base::Time::Unix(1700000000));
  want.Webhooks.clear();  // never imported: their URLs are not in the document
  // A second vault on the same file shows what was saved to disk, not what the first object holds
  // in memory.
  auto reopened = OpenImportTestVault(dir.path() + "/b.vault");
  EXPECT_EQ(Export(*reopened, base::Time::Unix(1700000000)), want);
  EXPECT_EQ(reopened->LLM()->APIKey, "sk-target");
  EXPECT_FALSE(reopened->Protection()->Enabled);
  // The separator inside the connection id must survive export, the split at the last "|" and the
  // write.
  EXPECT_EQ(reopened->LeverageFor("c|3", "SOLUSDT"), 4);
}

TEST(ImportTest, RefusedDocumentChangesNothing) {
  TempDir dir;
  std::string path = dir.path() + "/v.vault";
  auto v = OpenImportTestVault(path);
  FillImportTestVault(*v);
  // Taken after the vault is filled, so the comparison at the end covers every byte of a file that
  // holds all the settings.
  std::string bytes = *base::ReadFile(path);
  // One document is cut off in the middle of a key, the other is well formed but of an unsupported
  // version and carries a switch that must not get through.
  for (const std::string& doc :
       {std::string("{\"format\":\"zelvor-desktop-settings\",\"vers"),
        std::string(
            R"({"format":"zelvor-desktop-settings","version":2,"auto_exec":{"x":true}})")}) {
    base::Result<Backup> b = Parse(doc, DefaultProtectionChecks());
    ASSERT_FALSE(b.has_value());
  }
  // Compares raw bytes rather than settings, so even a save that rewrote the same values
  // differently would be noticed.
  EXPECT_EQ(*base::ReadFile(path), bytes);
}

TEST(ImportTest, FailedWriteLeavesTheVaultAsItWas) {
  TempDir dir;
  std::string path = dir.path() + "/v.vault";
  auto v = OpenImportTestVault(path);
  FillImportTestVault(*v);
  auto before = VaultState(*v);
  // Changes all four sections, so a restore that missed one of those already written would leave a
  // visible difference.
  base::Result<Backup> b = Parse(
      Doc(R"("protection":{"enabled":false,"protection_mode":"off"},"ai":{"provider":"anthropic"},)"
          R"("auto_exec":{"a1":false,"z":true},"leverage":{"c9|AAA":3})"),
      DefaultProtectionChecks());
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  // Planned before the fault is installed, so that only Apply's saves are counted.
  Plan plan = PlanImport(*v, nullptr, *b);

  // The third save (the switches) fails once; the two before it are put back.
  int saves = 0;
  base::SetWriteFileAtomicFaultForTest([&saves](std::string_view step) {
    // The count goes up only at the "rename" step, once per save: protection is 1, the AI choice
    // 2, the switches 3. Since only the third fails, the saves that the restore makes afterwards
    // go through.
    if (step == "rename" && ++saves == 3) return base::NewError("disk full");
    return base::Error();
  });
  base::Result<void> r = Apply(*v, nullptr, plan);
  // Removed at once, because the fault applies to every later atomic write and not just to this
  // vault.
  base::SetWriteFileAtomicFaultForTest(nullptr);
  ASSERT_FALSE(r.has_value());
  // The prefix names the section that failed. Only the start is compared, as the rest comes from
  // the file layer.
  EXPECT_TRUE(r.error().Text().starts_with("store auto-execute switches: ")) << r.error().Text();
  EXPECT_EQ(VaultState(*v), before);
  // The state is compared in memory and again from the file, as a restore that reached only one of
  // them would pass a single check.
  EXPECT_EQ(VaultState(*OpenImportTestVault(path)), before);

  // A leverage the vault refuses after the other sections were written.
  b->Leverage = {{"c1|ETHUSDT", 7}, {"c2|***", 3}};
  r = Apply(*v, nullptr, PlanImport(*v, nullptr, *b));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "store the saved leverage for ***: a connection and an asset are required");
  // By the time of the refusal the protection, the AI choice and the switches have been saved, and
  // all of them must be back at their old values.
  EXPECT_EQ(VaultState(*v), before);
  EXPECT_EQ(VaultState(*OpenImportTestVault(path)), before);
}

}  // namespace
}  // namespace zelvor::settingsbackup
