#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "controlapi/fakes_test.h"
#include "controlapi/fixture_test.h"
#include "controlapi/local_api.h"
#include "testing/temp_dir.h"
#include "vault/vault.h"

namespace zelvor::controlapi {
namespace {

using base::json::Value;

// The settings routes over a real vault and the in-memory poller, policy and AI gate.
struct settingsFixture {
  // Declared first so that it is destroyed last: the folder outlives the vault and the API that
  // work in it.
  testing::TempDir vdir;
  std::shared_ptr<vault::Vault> vlt;
  // The keys of its switches decide which agents an import takes as known; imported collects the
  // choices an apply passes on.
  std::shared_ptr<fakePolicy> policy = std::make_shared<fakePolicy>();
  std::shared_ptr<fakeMirror> mirror = std::make_shared<fakeMirror>();
  std::shared_ptr<fakeGate> gate = std::make_shared<fakeGate>();
  // Built in the constructor body because it needs the opened vault.
  std::shared_ptr<memProtection> prot;
  std::unique_ptr<apiFixture> f;

  // With no client the import cannot ask the cloud service, so only agents listed in
  // policy->switches count as followed.
  explicit settingsFixture(std::shared_ptr<zelvor::Client> client = nullptr) {
    // The vault file sits one level down so that a test can replace this folder with a plain file
    // and make later writes fail.
    std::filesystem::create_directory(vdir.File("v"));
    auto v = vault::Vault::Open(vdir.File("v/vault.bin"), std::string(32, 'k'));
    // EXPECT rather than ASSERT, because the fatal form returns from the function and GoogleTest
    // does not allow it in a constructor.
    EXPECT_TRUE(v.has_value());
    vlt = *v;
    prot = std::make_shared<memProtection>(vlt);
    f = std::make_unique<apiFixture>(false, localAPIDeps{.policy = policy,
                                                         .client = std::move(client),
                                                         .vault = vlt,
                                                         .protect = prot,
                                                         .liveMirror = mirror,
                                                         .gate = gate});
    // The starting floor differs from the 0.95 the round trip expects later, so that check passes
    // only if the import moved it.
    f->api->setMinConfidence(0.6);
  }

  // Returns the raw body, which import() can embed unchanged as the backup.
  std::string exported() {
    net::Response r = f->authed("GET", "/settings/export");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    return r.body;
  }
  // The backup is pasted in as JSON, not as a quoted string, so it must itself be valid JSON text;
  // the step is not escaped either.
  net::Response import(const std::string& step, const std::string& backup) {
    return f->send("POST", "/settings/import",
                   R"({"step":")" + step + R"(","backup":)" + backup + "}");
  }
  // A body that does not parse becomes a default Value. The status check is not fatal, so the test
  // goes on after a failure.
  Value answer(const net::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return base::json::Parse(r.body).value_or(Value());
  }
  // A folder that cannot be listed counts as 0, so the helper also works before any backup was
  // written.
  std::size_t backups() const {
    return base::ListDir(f->api->backupDir()).value_or(std::vector<std::string>{}).size();
  }
  // Matches the start of a line only, so callers can leave out a tail that varies, such as a
  // system error. It sees only the lines the ring still holds.
  bool logged(std::string_view prefix) const {
    for (const std::string& line : f->ring->snapshot()) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }
};

// A document edited as a tree.
std::string edited(const std::string& doc, const std::function<void(Value&)>& edit) {
  // Works on a parsed copy, so one export can serve as the base for several variants. If parsing
  // or dumping fails, the result falls back to a default value or an empty string.
  Value v = base::json::Parse(doc).value_or(Value());
  edit(v);
  return v.Dump().value_or("");
}

// Each secret has its own text, so a failed search names exactly which stored value reached the
// document.
TEST(SettingsExportRoute, HoldsNoSecret) {
  settingsFixture s;
  const std::vector<std::string> secrets = {
      "venue-key-1", "venue-secret-1", "venue-pass-1", "venue-pw-1",  "secret-path-1",
      "q-secret-1",  "wh-secret-1",    "hdr-secret-1", "ai-secret-1", "refresh-secret-1"};
  ASSERT_TRUE(s.vlt
                  ->Set("c-venue", {.APIKey = "venue-key-1",
                                    .APISecret = "venue-secret-1",
                                    .Passphrase = "venue-pass-1",
                                    .Password = "venue-pw-1"})
                  .has_value());
  // Four parts of one webhook count as secret here: the URL path, the query, the auth value and
  // the header value.
  ASSERT_TRUE(s.vlt
                  ->Set("c-hook",
                        {.WebhookURL = "https://hooks.example:8443/secret-path-1?token=q-secret-1",
                         .WebhookAuthType = "bearer",
                         .WebhookAuthValue = "wh-secret-1",
                         .WebhookHeaders = {{"X-H", "hdr-secret-1"}}})
                  .has_value());
  ASSERT_TRUE(
      s.vlt->SetLLM({.Provider = "anthropic", .Model = "m1", .APIKey = "ai-secret-1"}).has_value());
  ASSERT_TRUE(s.vlt->SetSession("device-1", "refresh-secret-1").has_value());
  // Stored armed on purpose: the check for enabled being false then shows that the export writes
  // it disarmed instead of copying the flag.
  ASSERT_TRUE(
      s.vlt->SetProtection({.Enabled = true, .BreakevenAfterPct = 1, .ProtectionMode = "basic"})
          .has_value());

  const std::string body = s.exported();
  // Searches the whole text rather than named fields, so a secret is found wherever in the
  // document it turns up.
  for (const std::string& secret : secrets) {
    EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
  }
  const Value doc = base::json::Parse(body).value_or(Value());
  EXPECT_EQ(*doc.Get("format")->AsString(), "zelvor-desktop-settings");
  EXPECT_FALSE(*doc.Get("protection")->Get("enabled")->AsBool());
  EXPECT_EQ(*doc.Get("webhooks")->Dump(),
            R"([{"connection_id":"c-hook","url_host":"hooks.example:8443","auth_type":"bearer"}])");
  EXPECT_EQ(*doc.Get("ai")->Dump(), R"({"provider":"anthropic","model":"m1"})");

  // The method is checked before the vault, so a POST gets 405; a GET on a fixture without a vault
  // gets the "vault unavailable" text.
  EXPECT_EQ(s.f->authed("POST", "/settings/export").status, 405);
  apiFixture bare;
  EXPECT_EQ(bare.authed("GET", "/settings/export").body, "vault unavailable\n");
}

TEST(SettingsBackupsRoute, ReportsTheFolder) {
  settingsFixture s;
  const std::string folder = base::json::Quote(s.f->api->backupDir());
  net::Response r = s.f->authed("GET", "/settings/backups");
  ASSERT_EQ(r.status, 200);
  // Before the first backup last_backup_at is left out altogether, not written as null.
  EXPECT_EQ(r.body, R"({"folder":)" + folder + R"(,"keep":10})" + "\n");

  // Calls the writer directly, so this test does not depend on an import succeeding.
  s.f->api->writeRollingBackup("test");
  const Value doc = s.answer(s.f->authed("GET", "/settings/backups"));
  const std::string at = doc.Get("last_backup_at")->AsString().value_or("");
  auto parsed = base::ParseRFC3339(at);
  ASSERT_TRUE(parsed.has_value()) << at;
  // The time is converted to UTC and cut to whole seconds, so 03:04:05.9 is reported as 03:04:05Z.
  EXPECT_TRUE(at.ends_with("Z")) << at;
  EXPECT_EQ(at.find('.'), std::string::npos) << at;
  EXPECT_EQ(s.f->authed("POST", "/settings/backups").status, 405);
}

// Export, change everything, import the export back: the switches and leverages return,
// protection comes back disarmed (stored and running), and the AI key stays only while the
// provider and base URL are the same.
TEST(SettingsImportRoute, RoundTrip) {
  settingsFixture s;
  ASSERT_TRUE(s.vlt
                  ->SetProtection({.Enabled = true,
                                   .BreakevenAfterPct = 1,
                                   .SchemaVersion = 2,
                                   .ProtectionMode = "basic"})
                  .has_value());
  ASSERT_TRUE(s.vlt->SetAutoExec({.Agents = {{"alpha", true}, {"beta", false}}}).has_value());
  // Without these entries, and with no client to ask, both agents would count as not followed and
  // their switches would not be restored.
  s.policy->switches = {{"alpha", true}, {"beta", false}};  // the agents the user follows
  ASSERT_TRUE(
      s.vlt->SetLLM({.Provider = "anthropic", .Model = "m1", .APIKey = "ai-secret-1"}).has_value());
  ASSERT_TRUE(s.vlt->SetLeverage("c1", "BTCUSDT", 5).has_value());
  // Captures the first state: break-even 1, alpha on, beta off, leverage 5x. What follows changes
  // each of these so that the import has something to bring back.
  const std::string doc = s.exported();

  // The risk tolerance is set only on the running side. The document has none, so the apply must
  // keep the running "high", as checked below.
  s.prot->seed({.enabled = true, .config = {.BreakevenAfterPct = 2}, .riskTolerance = "high"},
               "helmward");
  ASSERT_TRUE(s.vlt
                  ->SetProtection({.Enabled = true,
                                   .BreakevenAfterPct = 2,
                                   .SchemaVersion = 2,
                                   .ProtectionMode = "helmward",
                                   .Helmward = vault::DefaultHelmwardProtection()})
                  .has_value());
  ASSERT_TRUE(s.vlt->SetAutoExec({.Agents = {{"alpha", false}, {"beta", true}}}).has_value());
  ASSERT_TRUE(s.vlt->SetLeverage("c1", "BTCUSDT", 10).has_value());
  // Both connections are known and not live, so no acknowledgement is needed. An agent whose
  // connection is not known is treated as live, and its switch would come back off.
  s.mirror->conns = {{"alpha", {.live = false, .known = true}},
                     {"beta", {.live = false, .known = true}}};

  // The plan lists the changes and writes nothing.
  Value plan = s.answer(s.import("plan", doc));
  // Five impacts, the same number the log line reports after the apply. The break-even change from
  // 2 to 1 has no entry of its own, and the unchanged AI choice is not listed. An empty re_enter
  // is written as null.
  EXPECT_EQ(
      *plan.Dump(),
      R"j({"impacts":[{"label":"Protection","from":"Proactive protection (Helmward)",)j"
      R"j("to":"Basic protection (not armed -- tick the consent on the Protection screen)"},)j"
      R"({"label":"Protection armed","from":"yes","to":"no"},)"
      R"({"label":"Auto-execute alpha","from":"off","to":"on"},)"
      R"({"label":"Auto-execute beta","from":"on","to":"off"},)"
      R"({"label":"Saved leverage BTCUSDT","from":"10x","to":"5x"}],"re_enter":null})");
  // A plan returns before protection is taken out of force, so there is no recorded call, no vault
  // write and no rolling backup.
  EXPECT_TRUE(s.prot->calls.empty());
  EXPECT_TRUE(s.vlt->Protection()->Enabled);
  EXPECT_EQ(s.backups(), 0u);

  // Cleared so that index 0 below belongs to the apply.
  s.prot->storedArmedAt.clear();
  Value applied = s.answer(s.import("apply", doc));
  EXPECT_TRUE(*applied.Get("applied")->AsBool());
  // The apply answers with the same impacts the plan showed, so what the user agreed to is what
  // was done.
  EXPECT_EQ(*applied.Get("impacts")->Dump(), *plan.Get("impacts")->Dump());
  // Out of force before the vault was written, then the imported settings, still disarmed.
  ASSERT_FALSE(s.prot->storedArmedAt.empty());
  // The vault still held armed settings at the first call, which proves that the running
  // protection was disarmed before the write. In the other order a failing write could leave it
  // armed on settings no longer stored.
  EXPECT_TRUE(s.prot->storedArmedAt[0]);
  // The first "local:off" comes from the handler ahead of the write; the second, with the mode,
  // puts the imported settings in force afterwards.
  EXPECT_EQ(s.prot->takeCalls(),
            (std::vector<std::string>{"local:off", "local:off", "mode:basic"}));
  const localProtectionController::Settings running = s.prot->LocalProtectionSettings();
  EXPECT_FALSE(running.enabled);
  EXPECT_EQ(running.config.BreakevenAfterPct, 1);
  // The stored risk tolerance is empty, so the running one is carried over instead of being
  // blanked.
  EXPECT_EQ(running.riskTolerance, "high");
  const vault::ProtectionSettings stored = s.vlt->Protection().value();
  EXPECT_FALSE(stored.Enabled);
  EXPECT_EQ(stored.ProtectionMode, "basic");
  EXPECT_EQ(stored.BreakevenAfterPct, 1);
  EXPECT_EQ(s.vlt->AutoExec()->Agents,
            (std::map<std::string, bool>{{"alpha", true}, {"beta", false}}));
  EXPECT_EQ(s.policy->imported, (std::map<std::string, bool>{{"alpha", true}, {"beta", false}}));
  EXPECT_EQ(s.vlt->LeverageFor("c1", "BTCUSDT"), 5);
  EXPECT_EQ(s.vlt->LLM()->APIKey, "ai-secret-1");
  // The gate is rebuilt only when the stored choice differs from the one read before the write.
  EXPECT_EQ(s.gate->sets, 0);  // the AI choice did not change
  // One backup, from the apply; the plan before it wrote none.
  EXPECT_EQ(s.backups(), 1u);
  EXPECT_TRUE(
      s.logged("settings imported from a backup (5 change(s)); protection is NOT armed until you "
               "tick its consent"));

  // Another model of the same provider keeps the key and installs it with the new floor.
  net::Response r = s.import("apply", edited(doc, [](Value& v) {
                               v.Get("ai")->Set("model", "m2").Set("min_confidence", 0.99);
                             }));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(s.vlt->LLM()->APIKey, "ai-secret-1");
  EXPECT_EQ(s.vlt->LLM()->Model, "m2");
  EXPECT_NE(s.gate->assessor(), nullptr);
  // The requested 0.99 is clamped to 0.95, and the gate and the API must hold the same floor.
  EXPECT_EQ(s.gate->minConfidence, 0.95);
  EXPECT_EQ(s.f->api->minConfidence(), 0.95);

  // Another base URL: the key is not sent there; it is removed and the gate goes off.
  const std::string elsewhere =
      edited(doc, [](Value& v) { v.Get("ai")->Set("base_url", "https://other.example/v1"); });
  // Built from the first export, not from the m2 variant. Only a fragment is searched for, because
  // the message goes on after "removed ".
  plan = s.answer(s.import("plan", elsewhere));
  EXPECT_NE(plan.Dump()->find(R"({"label":"AI key","from":"stored","to":"removed )"),
            std::string::npos)
      << *plan.Dump();
  EXPECT_EQ(*plan.Get("re_enter")->Dump(), R"(["your AI key"])");
  r = s.import("apply", elsewhere);
  ASSERT_EQ(r.status, 200) << r.body;
  // The key is gone but the choice stays: LLM() is empty while LLMChoice() still returns the new
  // base URL. That combination makes the gate sync install no assessor.
  EXPECT_FALSE(s.vlt->LLM().has_value());
  EXPECT_EQ(s.vlt->LLMChoice()->BaseURL, "https://other.example/v1");
  EXPECT_EQ(s.gate->assessor(), nullptr);
  EXPECT_TRUE(s.logged("settings import: the AI key was removed"));
}

// A document of switches only: those that need an acknowledgement this desktop lacks come back
// off, and the protection is not touched.
TEST(SettingsImportRoute, SwitchesOnly) {
  settingsFixture s;
  // "unknown" has a switch but no connection here, which covers the rule that an agent with no
  // known connection is assumed to trade live.
  s.mirror->conns = {{"live-noack", {.live = true, .connectionID = "c1", .known = true}},
                     {"live-ack", {.live = true, .connectionID = "c2", .known = true}},
                     {"paper", {.live = false, .connectionID = "c3", .known = true}}};
  // The key joins the agent and the connection ID, since an acknowledgement holds for one
  // connection. live-noack on c1 has none.
  s.policy->acks["live-ack|c2"] = 2;
  // The agents the user follows ("stranger" is none of them).
  s.policy->switches = {
      {"live-ack", false}, {"live-noack", false}, {"paper", false}, {"unknown", false}};
  // Armed protection the document does not carry is left as it is, stored and running.
  const vault::ProtectionSettings armed{
      .Enabled = true, .BreakevenAfterPct = 1, .SchemaVersion = 2, .ProtectionMode = "basic"};
  ASSERT_TRUE(s.vlt->SetProtection(armed).has_value());
  // Running and stored protection start out equal, so a change to either side would show in the
  // checks at the end.
  s.prot->seed({.enabled = true, .config = {.BreakevenAfterPct = 1}}, "basic");
  const std::string doc =
      R"({"format":"zelvor-desktop-settings","version":1,"exported_at":"2026-01-02T03:04:05Z",)"
      R"("auto_exec":{"live-ack":true,"live-noack":true,"paper":true,"stranger":true,)"
      R"("unknown":true}})";
  Value plan = s.answer(s.import("plan", doc));
  // live-ack and paper are missing from the list because their switches come back on. Agents
  // lacking an acknowledgement and agents not followed get different sentences.
  EXPECT_EQ(*plan.Get("re_enter")->Dump(),
            R"j(["the live-account acknowledgement for live-noack (its switch comes back off)",)j"
            R"j("the live-account acknowledgement for unknown (its switch comes back off)",)j"
            R"j("the switch for stranger stays off: it is neither an agent you follow nor one )j"
            R"j(of your own strategies"])j");
  s.answer(s.import("apply", doc));
  // A switch lacking its acknowledgement is stored as off, while "stranger" gets no entry at all.
  const std::map<std::string, bool> want = {
      {"live-ack", true}, {"live-noack", false}, {"paper", true}, {"unknown", false}};
  EXPECT_EQ(s.vlt->AutoExec()->Agents, want);
  EXPECT_EQ(s.policy->imported, want);
  // The handler disarms only if the document has a protection section, and the later step skips
  // stored settings that are still armed. Both conditions are needed for this list to stay empty.
  EXPECT_TRUE(s.prot->calls.empty());
  EXPECT_TRUE(s.prot->LocalProtectionSettings().enabled);
  EXPECT_EQ(s.vlt->Protection(), armed);
}

// Agent names are checked as the switch route checks them, before any plan shows them; an agent
// the user neither follows nor owns stays off and never reaches the vault, whatever the
// document says. Agents the process does not know yet are asked of the cloud service, once.
TEST(SettingsImportRoute, HostileAgentNames) {
  auto cloud = testing::FakeCloud::Start();
  ASSERT_TRUE(cloud) << cloud.error().Text();
  (*cloud)->SetAgents(
      base::json::Parse(R"([{"slug":"newly","name":"Newly","is_followed":true}])").value());
  (*cloud)->SetStrategies(
      base::json::Parse(R"([{"id":"s-9","name":"Mine","is_active":true}])").value());
  settingsFixture s(signedInClient(**cloud));
  // Only alpha is known to the process; the other names have to be confirmed by the cloud service.
  s.policy->switches = {{"alpha", false}};
  // Each of these has a known connection that is not live, so a missing acknowledgement cannot be
  // why a switch stays off; only the follow check can.
  for (const char* slug : {"alpha", "newly", "ownstrategy:s-9", "other", "../../../etc/passwd"}) {
    s.mirror->conns[slug] = {.live = false, .known = true};
  }
  // Takes the bare members of auto_exec, without the braces around them.
  auto docWith = [](const std::string& switches) {
    return R"({"format":"zelvor-desktop-settings","version":1,"auto_exec":{)" + switches + "}}";
  };
  // The NUL row passes its length, 6, because a plain literal would end at the NUL and become the
  // acceptable name "al". The long row is 700 << 10 = 716800 bytes against a limit of 128.
  const struct {
    std::string name, slug, text;
  } refused[] = {
      {"a NUL", std::string("al\0pha", 6),
       "an agent name in the backup holds a control character; a name must be printable text"},
      {"a line break", "alpha\nbeta",
       "an agent name in the backup holds a control character; a name must be printable text"},
      {"700 KB", std::string(700 << 10, 'a'),
       "an agent name in the backup is longer than 128 bytes, the longest name this app keeps"},
      {"blank", "  ", "an agent name in the backup is empty"},
      {"a right-to-left override", "alpha\u202e",
       "an agent name in the backup holds an invisible formatting character or a line separator; "
       "a name must be printable text that reads as it is"},
      {"only a zero-width joiner", "\u200d",
       "an agent name in the backup holds an invisible formatting character or a line separator; "
       "a name must be printable text that reads as it is"},
      {"a line separator", "al\u2028pha",
       "an agent name in the backup holds an invisible formatting character or a line separator; "
       "a name must be printable text that reads as it is"},
      {"Hangul fillers", "\u3164\u115f",
       "an agent name in the backup is made only of blank or invisible characters; a name must "
       "show what it names"},
      {"a lone combining mark", "\u0301",
       "an agent name in the backup is made only of blank or invisible characters; a name must "
       "show what it names"},
  };
  for (const auto& c : refused) {
    // Quoting escapes control characters, so the document is valid JSON and the refusal comes from
    // the name check, not from the parser.
    const std::string doc = docWith(base::json::Quote(c.slug) + ":true");
    // Both steps must refuse alike, since the document is parsed before the step is looked at.
    for (const char* step : {"plan", "apply"}) {
      net::Response r = s.import(step, doc);
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.body, c.text + "\n") << c.name;
    }
  }
  EXPECT_FALSE(s.vlt->AutoExec().has_value());
  // A refused name stops the request before followed agents are looked up, so the service got no
  // call.
  EXPECT_EQ((*cloud)->CountOf("GET", "/api/v1/fleet/agents"), 0u);

  const std::string doc =
      docWith(R"("../../../etc/passwd":true,"alpha":true,"ghost":false,"newly":true,)"
              R"("ownstrategy:s-9":true)");
  Value plan = s.answer(s.import("plan", doc));
  // The path-like name is printable and passes the name check; it stays off only because it is
  // neither followed nor owned. "ghost" is not followed either, but its switch is already off, so
  // nothing is reported for it.
  EXPECT_EQ(*plan.Get("re_enter")->Dump(),
            R"j(["the switch for ../../../etc/passwd stays off: it is neither an agent you )j"
            R"j(follow nor one of your own strategies"])j");
  s.answer(s.import("apply", doc));
  // "newly" is confirmed by the agent list and "ownstrategy:s-9" by the strategy with the ID s-9.
  // "ghost" and the path-like name leave no entry, not even a false one.
  const std::map<std::string, bool> want = {
      {"alpha", true}, {"newly", true}, {"ownstrategy:s-9", true}};
  EXPECT_EQ(s.vlt->AutoExec()->Agents, want);
  EXPECT_EQ(s.policy->imported, want);

  // The service cannot be reached: an agent it did not confirm stays off too.
  (*cloud)->AnswerOnce("GET", "/api/v1/fleet/agents", {.status = 503, .body = "{}"});
  plan = s.answer(s.import("plan", docWith(R"("newly":true,"other":true)")));
  // Only "other" is reported; "newly" was switched on by the apply above and is not.
  EXPECT_EQ(*plan.Get("re_enter")->Dump(),
            R"j(["the switch for other stays off: it is neither an agent you follow nor one of )j"
            R"j(your own strategies"])j");
}

TEST(SettingsImportRoute, Refusals) {
  settingsFixture s;
  // Correct in itself, so where it is used only the wrong step or the absent vault can cause the
  // refusal.
  const std::string valid =
      R"({"format":"zelvor-desktop-settings","version":1,"exported_at":"2026-01-02T03:04:05Z",)"
      R"("protection":{"enabled":true,"breakeven_after_pct":1}})";
  // The body is the whole request; the text is the expected answer without its closing newline.
  struct row {
    std::string body;
    std::string text;
  };
  // The two "preview" rows fix the order of checks: with a valid document the step is refused,
  // with a foreign format the document is refused first. The long model name is 900 << 10 = 921600
  // bytes against a limit of 8192.
  const std::vector<row> rows = {
      {"{bad", "bad request: {step, backup} required"},
      {R"({"step":"apply"})", "bad request: {step, backup} required"},
      {R"({"step":"apply","backup":null})", "bad request: {step, backup} required"},
      {R"({"step":"preview","backup":)" + valid + "}", "step must be 'plan' or 'apply'"},
      {R"({"step":"preview","backup":{"format":"other"}})",
       "this file is not a Zelvor desktop settings backup"},
      {R"({"step":"apply","backup":{"format":"zelvor-desktop-settings","version":2}})",
       "backup version 2 is not supported by this app (it reads up to 1)"},
      {R"({"step":"apply","backup":{"format":"zelvor-desktop-settings","version":1,)"
       R"("protection":{"partial_target_pct":5,"partial_close_pct":150}}})",
       "basic protection in the backup is not valid: a partial take-profit cannot close more "
       "than 100% of the position"},
      // Saved leverages as the leverage route takes them, values as the AI key route bounds them.
      {R"({"step":"plan","backup":{"format":"zelvor-desktop-settings","version":1,)"
       R"("leverage":{"c1|BTCUSDT":0.5}}})",
       "the saved leverage for BTCUSDT in the backup (0.5) is not a valid multiplier"},
      {R"({"step":"apply","backup":{"format":"zelvor-desktop-settings","version":1,)"
       R"("leverage":{"c1|BTCUSDT":5e-324}}})",
       "the saved leverage for BTCUSDT in the backup (5e-324) is not a valid multiplier"},
      {R"({"step":"apply","backup":{"format":"zelvor-desktop-settings","version":1,)"
       R"("ai":{"provider":"openai","model":")" +
           std::string(900 << 10, 'm') + R"("}}})",
       "the AI model in the backup is longer than 8192 bytes, more than any key or secret this "
       "app takes"},
      // An AI choice "/llm/credentials" refuses is refused from a backup too.
      {R"({"step":"plan","backup":{"format":"zelvor-desktop-settings","version":1,)"
       R"("ai":{"provider":"openai","base_url":"file:///etc/passwd"}}})",
       "the AI settings in the backup are not valid: base_url must be an http:// or https:// "
       "address"},
      {R"({"step":"apply","backup":{"format":"zelvor-desktop-settings","version":1,)"
       R"("ai":{"provider":"evil-llm","model":"m"}}})",
       "the AI settings in the backup are not valid: assess: unsupported LLM provider "
       "\"evil-llm\""},
      // A webhook's connection and host appear in the plan's sentences.
      {R"({"step":"plan","backup":{"format":"zelvor-desktop-settings","version":1,)"
       R"("webhooks":[{"connection_id":"hook\u001b[2J","url_host":"h.example.com"}]}})",
       "the connection of a webhook in the backup holds a control character; a name must be "
       "printable text"},
      {R"({"step":"plan","backup":{"format":"zelvor-desktop-settings","version":1,)"
       R"("webhooks":[{"connection_id":"hook1","url_host":"h.example.com\ncheck: ok"}]}})",
       "the host of a webhook in the backup holds a control character; a name must be printable "
       "text"},
      {R"({"step":"plan","backup":{"format":"zelvor-desktop-settings","version":1,)"
       R"("webhooks":[{"connection_id":"hook1","url_host":"moc.elpmaxe\u202e"}]}})",
       "the host of a webhook in the backup holds an invisible formatting character or a line "
       "separator; a name must be printable text that reads as it is"},
      {R"({"step":"plan","backup":{"format":"zelvor-desktop-settings","version":1,)"
       R"("webhooks":[{"connection_id":"hook\u2028two","url_host":"h.example.com"}]}})",
       "the connection of a webhook in the backup holds an invisible formatting character or a "
       "line separator; a name must be printable text that reads as it is"},
  };
  for (const row& c : rows) {
    // Sent directly rather than through import(), because some rows are broken JSON or have no
    // backup member.
    net::Response r = s.f->send("POST", "/settings/import", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  EXPECT_FALSE(s.vlt->Protection().has_value());
  // The refusals come before protection is taken out of force, so even the "apply" rows leave what
  // runs alone.
  EXPECT_TRUE(s.prot->calls.empty());
  EXPECT_EQ(s.backups(), 0u);
  EXPECT_EQ(s.f->authed("GET", "/settings/import").status, 405);
  apiFixture bare;
  // The vault is checked before the body is read, so a valid plan request still gets this answer.
  EXPECT_EQ(bare.send("POST", "/settings/import", R"({"step":"plan","backup":)" + valid + "}").body,
            "vault unavailable\n");
}

// A failed write answers 500 and updates nothing that runs; the vault is put back as it was,
// and so is the protection that ran on it.
TEST(SettingsImportRoute, FailedWrite) {
  settingsFixture s;
  // Break-even is 2 here and 1 in the document, so a value left behind by the failed import would
  // be noticed.
  const vault::ProtectionSettings armed{
      .Enabled = true, .BreakevenAfterPct = 2, .SchemaVersion = 2, .ProtectionMode = "basic"};
  ASSERT_TRUE(s.vlt->SetProtection(armed).has_value());
  s.prot->seed({.enabled = true, .config = {.BreakevenAfterPct = 2}}, "basic");
  const std::string doc =
      R"({"format":"zelvor-desktop-settings","version":1,"exported_at":"2026-01-02T03:04:05Z",)"
      R"("protection":{"enabled":false,"breakeven_after_pct":1},"auto_exec":{"alpha":true}})";
  // Done after the armed settings were stored, since that write still needs the folder. With a
  // plain file named "v", the path v/vault.bin can no longer be written.
  std::filesystem::remove_all(s.vdir.File("v"));
  s.vdir.Write("v", "not a folder");

  net::Response r = s.import("apply", doc);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "failed to import settings\n");
  // The prefix shows that storing the protection was the write that failed; the system's own error
  // text after it is not compared.
  EXPECT_TRUE(s.logged("settings import failed: store protection: "));
  // The handler makes the same comparison before arming again: had the vault not returned to these
  // settings, the protection would stay off and a log line would ask the user to re-arm it.
  EXPECT_EQ(s.vlt->Protection(), armed);
  // Off before the write, on again after the rollback. No mode call appears, because the step that
  // puts imported settings in force is not reached.
  EXPECT_EQ(s.prot->takeCalls(), (std::vector<std::string>{"local:off", "local:on"}));
  EXPECT_TRUE(s.prot->LocalProtectionSettings().enabled);
  // Armed again with the configuration saved before the write, not with the document's 1.
  EXPECT_EQ(s.prot->LocalProtectionSettings().config.BreakevenAfterPct, 2);
  EXPECT_TRUE(s.policy->imported.empty());
  // The rolling backup is written only after a successful apply, so a failed one adds none.
  EXPECT_EQ(s.backups(), 0u);
}

}  // namespace
}  // namespace zelvor::controlapi
