/*
 * Drives the status, profile, renewal and held-signals routes through an apiFixture and checks the
 * JSON they answer. Policy, live acks, prop firm, health and protection are stubs with public
 * fields, while the vault, twin store, order intents and report outbox are the real classes and
 * the cloud is a local fake. StatusTest creates them in SetUp, deps() hands them to the api and
 * status() fetches and parses "/status". The stubs are shared pointers, so a test can change one
 * after the fixture is built and the next request sees it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "controlapi/fixture_test.h"
#include "controlapi/local_api.h"
#include "store/order_intents.h"
#include "store/report_outbox.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "vault/vault.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

using base::json::Value;

// The map is ordered by key, so the "agents" object comes out as alpha, beta and can be compared
// as text.
class fixedPolicy : public agentPolicy {
 public:
  std::map<std::string, bool> switches;
  std::map<std::string, bool> Snapshot() const override { return switches; }
};

// Ignores the switches it is given and returns the preset list, so a test picks the waiting agents
// directly.
class fixedLiveAcks : public liveAckChecker {
 public:
  std::vector<std::string> slugs;
  std::vector<std::string> LiveAckNeeded(const std::map<std::string, bool>&) override {
    return slugs;
  }
};

// Answers with a constant object and ignores the context, so "prop_firm" can be checked without
// preparing a cloud answer for it.
class fixedPropFirm : public propFirmStatus {
 public:
  Value PropFirmStatus(const base::Context&) override {
    Value v = Value::Object();
    v.Set("active", false);
    return v;
  }
};

class fixedHealth : public protectionHealth {
 public:
  bool degraded = false;
  bool ProtectionDegraded() const override { return degraded; }
};

// The getters return the public fields and the setters do nothing: tests write the fields
// directly. The default health record holds no successful check, so a stored AI key alone does not
// count as working.
class fixedProtection : public localProtectionController {
 public:
  Settings settings;
  std::string mode = "basic";
  vault::KeyHealth health;
  Settings LocalProtectionSettings() const override { return settings; }
  Mode ProtectionMode() const override { return {.mode = mode}; }
  vault::KeyHealth KeyHealth() const override { return health; }
  void SetLocalProtection(bool, protect::Config, std::string) override {}
  void SetProtectionMode(std::string, protect::HelmwardSettings) override {}
};

// The poller's hold as the route sees it, over the real intents file.
class intentsHold : public signalHold {
 public:
  // Shares the intents with the test, and both methods pass straight through, so a confirmation
  // over the route really changes the hold that the next status reads.
  explicit intentsHold(std::shared_ptr<store::OrderIntents> i) : intents(std::move(i)) {}
  store::IntentsHold HeldSignals() override { return intents->Hold(); }
  base::Result<void> ConfirmHeldSignals(std::string_view slug) override {
    return intents->ReleaseHold(slug);
  }
  std::shared_ptr<store::OrderIntents> intents;
};

// A body that doesn't parse is recorded as a failure, and a null value is returned so that the
// helper still has something to give back.
Value parsed(const net::Response& r) {
  auto v = base::json::Parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v.value_or(Value());
}

// Keeps a missing key ("<absent>") apart from a key whose value is JSON null ("null"). The status
// uses the two differently, so the tests need to see which one they got.
std::string dumped(const Value* v) {
  if (v == nullptr) return "<absent>";
  return v->Dump().value_or("<bad>");
}

// The status and profile routes over a fake cloud service and a real vault.
class StatusTest : public ::testing::Test {
 protected:
  // The cloud has to run before a client can be signed in to it. A failed ASSERT here ends the
  // setup, and GoogleTest then skips the test body.
  void SetUp() override {
    auto fc = testing::FakeCloud::Start();
    ASSERT_TRUE(fc.has_value());
    cloud = std::move(*fc);
    client = signedInClient(*cloud);
    auto v = vault::Vault::Open(dir.File("vault.bin"), std::string(32, 'k'));
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    vlt = *v;
    twins = std::make_shared<store::TwinStore>(dir.File("twins.json"));
    // One agent on and one off, so a status that mixed up or dropped the values would show.
    policy->switches = {{"alpha", true}, {"beta", false}};
  }

  // Leaves held and reports unset; tests of those views add them to the returned struct. Without a
  // client the status makes no cloud read and reports the user as signed out.
  localAPIDeps deps(bool with_client = true, bool with_vault = true) {
    return {.policy = policy,
            .client = with_client ? client : nullptr,
            .vault = with_vault ? vlt : nullptr,
            .twins = twins,
            .liveAcks = acks,
            .propFirm = propFirm,
            .health = health,
            .protect = protect};
  }

  // Sends a new request each time, so calling it again after changing a stub, the vault or the
  // cloud shows the new state.
  Value status(apiFixture& f) {
    net::Response r = f.authed("GET", "/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r);
  }

  // An ASSERT in a helper returns only from the helper: a failed store marks the test as failed,
  // but the calling test goes on.
  void setEntry(const std::string& name, bool testnet, std::string webhook = "") {
    vault::VenueCredentials c;
    c.APIKey = "k";
    c.IsTestnet = testnet;
    c.WebhookURL = std::move(webhook);
    ASSERT_TRUE(vlt->Set(name, c).has_value());
  }

  // Declared first and so destroyed last, after the vault and the twin store whose files lie in
  // it.
  testing::TempDir dir;
  std::unique_ptr<testing::FakeCloud> cloud;
  std::shared_ptr<zelvor::Client> client;
  std::shared_ptr<vault::Vault> vlt;
  std::shared_ptr<store::TwinStore> twins;
  std::shared_ptr<fixedPolicy> policy = std::make_shared<fixedPolicy>();
  std::shared_ptr<fixedLiveAcks> acks = std::make_shared<fixedLiveAcks>();
  std::shared_ptr<fixedPropFirm> propFirm = std::make_shared<fixedPropFirm>();
  std::shared_ptr<fixedHealth> health = std::make_shared<fixedHealth>();
  std::shared_ptr<fixedProtection> protect = std::make_shared<fixedProtection>();
};

// The complete body is compared, which fixes the key order and the final newline and proves that
// keys of missing dependencies are left out. live_ack_needed is the exception: it is present as
// null.
TEST_F(StatusTest, WithNothingButThePolicy) {
  apiFixture f(false, {.policy = policy});
  net::Response r = f.authed("POST", "/status");  // any method
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"venue\":\"paper\",\"agents\":{\"alpha\":true,\"beta\":false},"
            "\"phemex_configured\":false,\"phemex_testnet\":false,\"logged_in\":false,"
            "\"live_ack_needed\":null}\n");
}

// Signals held after a damaged record of the orders on their way are shown on "/status" until
// the user confirms, for one agent or for all.
TEST_F(StatusTest, HeldSignalsAreShownUntilTheUserConfirms) {
  base::LogCapture quiet;
  // Loading this record succeeds but puts a hold on the agents named at the end of the two keys,
  // alpha and beta. The rest of the test releases them step by step.
  dir.Write("seen.json.orders",
            R"({"version":1,"intents":{"entry:2:alpha":{"kind":7},"exit:3:beta":{"kind":7}}})");
  auto intents = store::LoadOrderIntents(dir.File("seen.json.orders"));
  ASSERT_TRUE(intents) << intents.error().Text();
  localAPIDeps d = deps(/*with_client=*/false);
  d.held = std::make_shared<intentsHold>(*intents);
  apiFixture f(false, d);

  Value held = *status(f).Get("signals_held");
  EXPECT_EQ(dumped(held.Get("all_agents")), "false");
  EXPECT_EQ(dumped(held.Get("agents")), R"(["alpha","beta"])");
  EXPECT_NE(held.Get("since"), nullptr);
  EXPECT_THAT(dumped(held.Get("message")),
              ::testing::HasSubstr("Check your positions and open orders on the exchange"));

  // Valid JSON but not an object, so it is rejected before the hold is looked at.
  EXPECT_EQ(f.send("POST", "/signals/held/confirm", "[1]").status, 400);
  // Only an agent whose signals are held is confirmed; any other name changes nothing.
  for (const std::string& body :
       std::vector<std::string>{R"({"slug":"gamma"})", R"({"slug":"alpha\nbeta"})",
                                R"({"slug":")" + std::string(100 << 10, 'a') + R"("})"}) {
    net::Response other = f.send("POST", "/signals/held/confirm", body);
    EXPECT_EQ(other.status, 400) << body.substr(0, 40);
    EXPECT_EQ(other.body, "no signals of that agent are held; nothing was confirmed\n");
  }
  // Read again to show that the refused confirmations released nothing.
  EXPECT_EQ(dumped(status(f).Get("signals_held")->Get("agents")), R"(["alpha","beta"])");
  // Confirming alpha leaves beta held, and the answer already shows the reduced list.
  net::Response one = f.send("POST", "/signals/held/confirm", R"({"slug":"alpha"})");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(dumped(parsed(one).Get("signals_held")->Get("agents")), R"(["beta"])");
  // An empty body means every agent, so this releases the remaining beta and the view turns to
  // null, both in the answer and in the next status.
  net::Response all = f.send("POST", "/signals/held/confirm", "");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.body, "{\"signals_held\":null}\n");
  EXPECT_EQ(dumped(status(f).Get("signals_held")), "null");
}

// The reports kept for the cloud service are on "/status": null when none is kept; a count and a
// sentence while they only wait for the service; and every report the service refused, with its
// answer and when it is given up, in a sentence that says what the web app shows of the position
// meanwhile (a refused close: the position as still open; a refused update: the position before
// the change), and that a later report of the position, once taken, drops it.
TEST_F(StatusTest, ReportsTheCloudRefusedAreShownWithWhatTheyMean) {
  // The test keeps its own pointer to the outbox, so reports added after the fixture is built
  // appear in the next status.
  auto outbox = std::make_shared<store::ReportOutbox>();
  localAPIDeps d = deps(/*with_client=*/false);
  d.reports = outbox;
  apiFixture f(false, d);
  EXPECT_EQ(dumped(status(f).Get("cloud_reports")), "null");

  const base::Time first = base::Time::Unix(1740830400, 0);  // 2025-03-01T12:00:00Z
  // Has an error text but no LastStatus. The 503 inside the text does not make it refused, so it
  // is counted in "waiting" and gets no row.
  ASSERT_TRUE(outbox->Add({.Kind = "update",
                           .Key = "k-1",
                           .RecordID = "rec-1",
                           .Body = base::json::RawMessage("{}"),
                           .Subject = "long BTCUSDT",
                           .QueuedAt = first,
                           .Tries = 1,
                           .NextAt = first.Add(base::Second * 30),
                           .LastError = "cloud: status 503"}));
  Value waiting = *status(f).Get("cloud_reports");
  EXPECT_EQ(dumped(waiting.Get("waiting")), "1");
  EXPECT_EQ(dumped(waiting.Get("refused")), "[]");
  EXPECT_THAT(dumped(waiting.Get("message")), ::testing::HasSubstr("wait for the zelvor cloud"));

  // The LastStatus of 403 makes this one refused. The update above is still kept, so waiting
  // becomes 2 while refused has a single row.
  ASSERT_TRUE(outbox->Add({.Kind = "close",
                           .Key = "k-2",
                           .RecordID = "rec-2",
                           .Body = base::json::RawMessage("{}"),
                           .Subject = "short ETHUSDT",
                           .QueuedAt = first,
                           .Tries = 2,
                           .NextAt = first.Add(base::Minute),
                           .LastError = "cloud: status 403: forbidden",
                           .LastStatus = 403}));
  Value refused = *status(f).Get("cloud_reports");
  EXPECT_EQ(dumped(refused.Get("waiting")), "2");
  ASSERT_EQ(refused.Get("refused")->Size(), 1u);
  const Value& row = *refused.Get("refused")->At(0);
  EXPECT_EQ(dumped(row.Get("subject")), R"("short ETHUSDT")");
  EXPECT_EQ(dumped(row.Get("kind")), R"("close")");
  EXPECT_EQ(dumped(row.Get("status")), "403");
  EXPECT_EQ(dumped(row.Get("error")), R"("cloud: status 403: forbidden")");
  EXPECT_EQ(dumped(row.Get("tries")), "2");
  EXPECT_EQ(dumped(row.Get("first_sent_at")), R"("2025-03-01T12:00:00Z")");
  // Seven days after first_sent_at, although the report has already been tried twice: the tries
  // don't move the deadline.
  EXPECT_EQ(dumped(row.Get("given_up_at")), R"("2025-03-08T12:00:00Z")");
  // The exact text for one refused report: no "and others", the wording for a close, and 7 days
  // worked out from the keeping time. The update queued earlier is not named because it was not
  // refused.
  EXPECT_EQ(dumped(refused.Get("message")),
            R"("The zelvor cloud service refused 1 report(s) of your positions (the close report )"
            R"(of short ETHUSDT, answered 403). Until it takes it, your track record in the web )"
            R"(app shows that position as still open, though it is closed. Each is sent again )"
            R"(until it is taken or, after 7 days, given up; a later report of the same position )"
            R"(is sent without waiting for it, and once that one is taken the refused one is )"
            R"(dropped, never sent after it.")");

  // A refused update alone: the web app shows the position before the change, not as open.
  ASSERT_TRUE(outbox->Remove("k-2"));
  ASSERT_TRUE(outbox->Add({.Kind = "update",
                           .Key = "k-3",
                           .RecordID = "rec-3",
                           .Body = base::json::RawMessage("{}"),
                           .Subject = "long SOLUSDT",
                           .QueuedAt = first,
                           .NextAt = first.Add(base::Minute),
                           .LastStatus = 404}));
  EXPECT_THAT(dumped(status(f).Get("cloud_reports")->Get("message")),
              ::testing::HasSubstr("the update report of long SOLUSDT, answered 404). Until it "
                                   "takes it, your track record in the web app shows that "
                                   "position as it was before the change it reports"));
}

// The second summary has no exchanges. If SetAccount merged instead of replacing, the exchange c1
// of the first would still be there at the end.
TEST_F(StatusTest, KeepsTheNewestAccountSummaryWhole) {
  apiFixture f(false, {.policy = policy});
  // Before the first SetAccount there is no summary at all, which is different from an empty one.
  EXPECT_FALSE(f.api->Account());
  AccountSummary first{.Exchanges = {{.ConnectionID = "c1", .Equity = 100}},
                       .UpdatedAt = base::Time::Unix(1700000000, 0)};
  f.api->SetAccount(first);
  AccountSummary second{.UpdatedAt = base::Time::Unix(1700000060, 0)};
  second.Aggregate.ExchangeCount = 0;
  f.api->SetAccount(second);
  ASSERT_TRUE(f.api->Account());
  EXPECT_TRUE(f.api->Account()->Exchanges.empty());
  EXPECT_EQ(f.api->Account()->UpdatedAt, base::Time::Unix(1700000060, 0));
}

// Covers the ways the vault decides the network: nothing stored, the venue's own entry, and other
// connections that agree or disagree.
TEST_F(StatusTest, StoredCredentialsAndNetwork) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    // Expected values as dumped() prints them, so "<absent>" demands that the key is missing and
    // "false" that it is present.
    std::string configured, testnet, known, webhook;
  };
  const Case cases[] = {
      {"no entries", [] {}, "false", "false", "<absent>", "<absent>"},
      {"only reserved entries",
       [&] {
         // The AI key and the session live in the same vault but are not connections, so storing
         // them must not make the exchange look configured.
         ASSERT_TRUE(vlt->SetLLM({.Provider = "anthropic", .APIKey = "sk"}).has_value());
         ASSERT_TRUE(vlt->SetSession("dev", "refresh").has_value());
       },
       "false", "false", "<absent>", "<absent>"},
      {"the venue's own entry", [&] { setEntry("paper", true); }, "true", "true", "true",
       "<absent>"},
      {"connections that disagree",
       [&] {
         // Neither entry is for the venue "paper", so the two are compared. They disagree:
         // configured is true, the network is unknown and phemex_testnet stays at its default of
         // false.
         setEntry("conn-1", true);
         setEntry("conn-2", false);
       },
       "true", "false", "false", "<absent>"},
      {"connections that agree",
       [&] {
         setEntry("conn-1", true);
         // Only the second connection has a webhook, so the scan has to go past the first to find
         // it.
         setEntry("conn-2", true, "https://hooks.example/x");
       },
       "true", "true", "true", "true"},
  };
  for (const Case& c : cases) {
    // The cases share one vault, so the connections and the AI key of the previous case are
    // removed first. The stored session may stay: without a client it does not affect these keys.
    for (const std::string& n : vlt->Venues()) ASSERT_TRUE(vlt->Delete(n).has_value());
    ASSERT_TRUE(vlt->ClearLLM().has_value());
    c.setup();
    apiFixture f(false, deps(/*with_client=*/false));
    Value s = status(f);
    EXPECT_EQ(dumped(s.Get("phemex_configured")), c.configured) << c.name;
    EXPECT_EQ(dumped(s.Get("phemex_testnet")), c.testnet) << c.name;
    EXPECT_EQ(dumped(s.Get("network_known")), c.known) << c.name;
    EXPECT_EQ(dumped(s.Get("webhook_configured")), c.webhook) << c.name;
  }
}

// Checks that the cloud's authorization answer is carried over to the status, next to the values
// that come from the stubs.
TEST_F(StatusTest, CloudAuthorizationAndPropFirm) {
  // The 18 days are passed on as the cloud gave them, not computed from expires_at, so the test
  // does not depend on the current date.
  cloud->SetEntitlements(*base::json::Parse(
      R"({"authorization":{"authorized":true,"required":true,"expires_at":"2027-01-01T00:00:00Z",)"
      R"("days_until_expiry":18,"needs_renewal":false}})"));
  acks->slugs = {"alpha"};
  health->degraded = true;
  apiFixture f(false, deps());
  Value s = status(f);
  EXPECT_EQ(dumped(s.Get("logged_in")), "true");
  EXPECT_EQ(dumped(s.Get("exec_authorized")), "true");
  EXPECT_EQ(dumped(s.Get("exec_auth_required")), "true");
  EXPECT_EQ(dumped(s.Get("needs_renewal")), "false");
  EXPECT_EQ(dumped(s.Get("days_until_expiry")), "18");
  EXPECT_EQ(dumped(s.Get("auto_exec_expires_at")), "\"2027-01-01T00:00:00Z\"");
  EXPECT_EQ(dumped(s.Get("prop_firm")), "{\"active\":false}");
  EXPECT_EQ(dumped(s.Get("live_ack_needed")), "[\"alpha\"]");
  EXPECT_EQ(dumped(s.Get("protection_degraded")), "true");

  // No expiry, no expiry key; no authorization member, no authorization keys.
  cloud->SetEntitlements(*base::json::Parse(R"({"authorization":{"authorized":false}})"));
  s = status(f);
  EXPECT_EQ(dumped(s.Get("exec_authorized")), "false");
  EXPECT_EQ(s.Get("auto_exec_expires_at"), nullptr);
  // Without an authorization member the read still succeeded, so the user stays logged in and only
  // the authorization keys are missing.
  cloud->SetEntitlements(Value::Object());
  s = status(f);
  EXPECT_EQ(s.Get("exec_authorized"), nullptr);
  EXPECT_EQ(dumped(s.Get("logged_in")), "true");
}

TEST_F(StatusTest, ARefusedSessionIsForgotten) {
  // The vault needs a stored session for the test to see that it is kept after an outage and
  // removed after a refusal.
  ASSERT_TRUE(vlt->SetSession("dev", "refresh").has_value());
  apiFixture f(false, deps());

  // A failure other than a refusal leaves the session alone.
  cloud->AnswerOnce("GET", "/api/v1/entitlements", {.status = 500, .body = "boom"});
  Value s = status(f);
  EXPECT_EQ(dumped(s.Get("logged_in")), "true");
  EXPECT_EQ(s.Get("exec_authorized"), nullptr);
  EXPECT_TRUE(vlt->Session().has_value());

  // Both steps are needed: the expired access token forces the client to refresh, and the refused
  // refresh turns that into an unauthorized error. With the expiry alone the client could get a
  // new token and carry on.
  cloud->RefuseRefresh(true);
  cloud->ExpireAccessToken();
  s = status(f);
  EXPECT_EQ(dumped(s.Get("logged_in")), "false");
  EXPECT_EQ(s.Get("exec_authorized"), nullptr);
  // The route removed the session from the vault as well as reporting the user as signed out.
  EXPECT_FALSE(vlt->Session().has_value());
}

// Runs through combinations of switch, mode, rules and AI key, and compares nearly the whole
// object as text.
TEST_F(StatusTest, LocalProtection) {
  struct Case {
    std::string name;
    bool enabled;
    std::string mode;
    protect::Config config;
    bool aiKey;
    std::string want;  // the object without unevaluable_positions and migration_notice
  };
  const base::Time ok = base::Time::Unix(1000, 0);
  // Helmward is armed without numeric rules, and stays armed while paused for want of a key. A
  // trail with an activation of 2 but no giveback is not an active rule, so basic mode is not
  // armed. Mode off still lists breakeven but is not armed. The names in rules_active follow the
  // order of ActiveRules(), not that of the config fields.
  const Case cases[] = {
      {"helmward, switch off",
       false,
       "helmward",
       {},
       false,
       R"({"enabled":false,"protection_mode":"helmward","any_rule_configured":true,)"
       R"("armed_effective":false,"rules_active":[],"helmward_paused":false})"},
      {"helmward without a working key",
       true,
       "helmward",
       {},
       false,
       R"({"enabled":true,"protection_mode":"helmward","any_rule_configured":true,)"
       R"("armed_effective":true,"rules_active":[],"helmward_paused":true})"},
      {"helmward with a working key",
       true,
       "helmward",
       {},
       true,
       R"({"enabled":true,"protection_mode":"helmward","any_rule_configured":true,)"
       R"("armed_effective":true,"rules_active":[],"helmward_paused":false})"},
      {"basic, all zero",
       true,
       "basic",
       {},
       false,
       R"({"enabled":true,"protection_mode":"basic","any_rule_configured":false,)"
       R"("armed_effective":false,"rules_active":[],"helmward_paused":false})"},
      {"half a trail",
       true,
       "basic",
       {.TrailActivatePct = 2},
       false,
       R"({"enabled":true,"protection_mode":"basic","any_rule_configured":false,)"
       R"("armed_effective":false,"rules_active":[],"helmward_paused":false})"},
      {"every rule",
       true,
       "basic",
       {.BreakevenAfterPct = 1,
        .TrailActivatePct = 2,
        .TrailGivebackPct = 1,
        .PartialTargetPct = 3,
        .PartialClosePct = 50},
       false,
       R"({"enabled":true,"protection_mode":"basic","any_rule_configured":true,)"
       R"("armed_effective":true,"rules_active":["partial_take_profit","trailing_stop",)"
       R"("breakeven"],"helmward_paused":false})"},
      {"mode off with rules",
       true,
       "off",
       {.BreakevenAfterPct = 1},
       false,
       R"({"enabled":true,"protection_mode":"off","any_rule_configured":true,)"
       R"("armed_effective":false,"rules_active":["breakeven"],"helmward_paused":false})"},
  };
  // One fixture serves every case: the loop changes the stub and the vault behind it, and each
  // status reads them afresh.
  apiFixture f(false, deps(/*with_client=*/false));
  for (const Case& c : cases) {
    protect->settings = {.enabled = c.enabled, .config = c.config};
    protect->mode = c.mode;
    // Reset for each case, or the successful check of the working-key case would carry over to the
    // ones after it.
    protect->health = {};
    if (c.aiKey) {
      // A working key takes both a stored key and a successful check. The other branch removes the
      // key, because the vault is shared between the cases.
      ASSERT_TRUE(vlt->SetLLM({.Provider = "anthropic", .APIKey = "sk"}).has_value());
      protect->health.LastOKAt = ok;
    } else {
      ASSERT_TRUE(vlt->ClearLLM().has_value());
    }
    Value s = status(f);
    Value* lp = s.Get("local_protection");
    ASSERT_NE(lp, nullptr) << c.name;
    EXPECT_EQ(dumped(lp->Get("unevaluable_positions")), "0") << c.name;
    EXPECT_EQ(dumped(lp->Get("migration_notice")), "\"\"") << c.name;
    // Checked above and then removed, so the rest can be compared with the expected text in one
    // go.
    lp->Erase("unevaluable_positions");
    lp->Erase("migration_notice");
    EXPECT_EQ(dumped(lp), c.want) << c.name;
  }
}

// Checks the two values that the table above leaves out: the count of positions without a usable
// entry price and the stored notice.
TEST_F(StatusTest, UnevaluablePositionsAndMigrationNotice) {
  auto open = [&](std::string symbol, std::string origin, double entry) {
    store::Twin t;
    t.Symbol = symbol;
    t.Side = "long";
    t.Qty = 1;
    t.EntryPrice = entry;
    t.Origin = std::move(origin);
    t.ConnectionID = "c1";
    ASSERT_TRUE(twins->Open(symbol, t).has_value());
  };
  // BTCUSDT (0) and XRPUSDT (-1) are counted. ETHUSDT has a valid price and SOLUSDT is not local,
  // so the expected count is 2.
  open("BTCUSDT", "local", 0);
  open("ETHUSDT", "local", 2000);
  open("SOLUSDT", "mirror", 0);
  open("XRPUSDT", "local", -1);
  vault::ProtectionSettings ps;
  ps.MigrationNotice = "your rules were carried over";
  ASSERT_TRUE(vlt->SetProtection(ps).has_value());

  apiFixture f(false, deps(/*with_client=*/false));
  Value s = status(f);
  Value* lp = s.Get("local_protection");
  ASSERT_NE(lp, nullptr);
  EXPECT_EQ(dumped(lp->Get("unevaluable_positions")), "2");
  EXPECT_EQ(dumped(lp->Get("migration_notice")), "\"your rules were carried over\"");
}

// Takes the route through success, wrong method, cloud failure, refused session and no client,
// each with its own status and body.
TEST_F(StatusTest, Profile) {
  cloud->SetProfile(*base::json::Parse(
      R"({"email":"a@example.com","role":"user","email_verified":true,"created_at":"2026-01-02T03:04:05Z"})"));
  apiFixture f(false, deps());
  net::Response r = f.authed("GET", "/profile");
  EXPECT_EQ(r.status, 200);
  // The cloud's answer has no names, and the route writes them as null instead of leaving the keys
  // out.
  EXPECT_EQ(r.body,
            "{\"email\":\"a@example.com\",\"first_name\":null,\"last_name\":null,\"role\":\"user\","
            "\"email_verified\":true,\"created_at\":\"2026-01-02T03:04:05Z\"}\n");

  net::Response post = f.authed("POST", "/profile");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");

  // The cloud's 503 is not passed on: the route answers 502 with its own text, and the "down" body
  // does not reach the client.
  cloud->AnswerOnce("GET", "/api/v1/users/me", {.status = 503, .body = "down"});
  net::Response down = f.authed("GET", "/profile");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "could not reach Zelvor\n");

  cloud->RefuseRefresh(true);
  cloud->ExpireAccessToken();
  net::Response refused = f.authed("GET", "/profile");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "session expired\n");
  auto lines = f.ring->snapshot();
  // One line for the 503 and one for the refused session. The rejected POST returns before the
  // cloud is asked, so it logs nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("fetch profile: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("fetch profile: ")) << lines[1];

  // A second fixture without a client. The text differs from "session expired", though both are
  // 401.
  apiFixture signedOut(false, deps(/*with_client=*/false));
  net::Response none = signedOut.authed("GET", "/profile");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "not signed in\n");
}

// Checks that a renewal reaches the cloud exactly once and answers with a status document rather
// than a bare confirmation.
TEST_F(StatusTest, RenewAuthorization) {
  cloud->SetEntitlements(*base::json::Parse(R"({"authorization":{"authorized":true}})"));
  apiFixture f(false, deps());
  net::Response get = f.authed("GET", "/authorization/renew");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "method not allowed\n");
  // The wrong method has to be turned away before the cloud is called; a count of 1 would mean
  // that a GET had renewed the authorization.
  EXPECT_EQ(cloud->AuthorizationRenewals(), 0);

  net::Response r = f.authed("POST", "/authorization/renew");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(cloud->AuthorizationRenewals(), 1);
  Value s = parsed(r);
  EXPECT_EQ(dumped(s.Get("exec_authorized")), "true");
  // The venue is not part of the cloud's answer, so finding it shows that the body is the status.
  EXPECT_EQ(dumped(s.Get("venue")), "\"paper\"");

  cloud->AnswerOnce("POST", "/api/v1/entitlements/execution-authorization",
                    {.status = 500, .body = "no"});
  net::Response failed = f.authed("POST", "/authorization/renew");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "unable to renew authorization\n");
  auto lines = f.ring->snapshot();
  ASSERT_FALSE(lines.empty());
  // Looks only at the newest line, so anything logged earlier by the same fixture doesn't matter.
  EXPECT_TRUE(lines.back().starts_with("renew execution authorization failed: ")) << lines.back();

  apiFixture signedOut(false, deps(/*with_client=*/false));
  net::Response none = signedOut.authed("POST", "/authorization/renew");
  // Without a client this route answers 503, where "/profile" answers 401.
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "not logged in\n");
}

}  // namespace
}  // namespace zelvor::controlapi
