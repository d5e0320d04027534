#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "controlapi/fakes_test.h"
#include "controlapi/fixture_test.h"
#include "controlapi/local_api.h"
#include "store/logs.h"
#include "testing/raw_conn.h"
#include "testing/temp_dir.h"
#include "timeutil/timeutil.h"
#include "vault/vault.h"

namespace zelvor::controlapi {
namespace {

using base::json::Value;

// The protection routes over a real vault (in a folder the test can make unwritable), a
// protection log in memory and the in-memory poller settings.
struct protectionFixture {
  testing::TempDir vdir;
  std::shared_ptr<vault::Vault> vlt;
  std::shared_ptr<store::ProtectionLog> plog = std::make_shared<store::ProtectionLog>();
  std::shared_ptr<memProtection> prot;
  std::unique_ptr<apiFixture> f;

  protectionFixture() {
    std::filesystem::create_directory(vdir.File("v"));
    auto v = vault::Vault::Open(vdir.File("v/vault.bin"), std::string(32, 'k'));
    EXPECT_TRUE(v.has_value());
    vlt = *v;
    prot = std::make_shared<memProtection>(vlt);
    f = std::make_unique<apiFixture>(
        false, localAPIDeps{.vault = vlt, .protectionLog = plog, .protect = prot});
  }

  net::Response save(const std::string& body) {
    return f->send("POST", "/protection/settings", body);
  }
  // An authorised POST on a connection of its own: the program's HTTP client sends one request
  // at a time to a host, and this one must not wait for the fixture's.
  net::Response post(const std::string& target, const std::string& body) {
    auto conn = ::zelvor::testing::RawConn::Dial(f->server->Addr());
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return {};
    EXPECT_TRUE(conn->Send(base::Sprintf(
        "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Local-Token: %s\r\nConnection: close\r\n"
        "Content-Length: %d\r\n\r\n%s",
        target, f->api->token(), body.size(), body)));
    auto r = conn->ReadResponse(30 * base::Second);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(net::Response{});
  }
  Value view(const net::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return base::json::Parse(r.body).value_or(Value());
  }
  void withWorkingKey(bool failed = false) {
    ASSERT_TRUE(vlt->SetLLM({.Provider = "anthropic", .APIKey = "ai-key"}).has_value());
    prot->health = keyHealth(failed);
  }
  std::size_t backups() const {
    return base::ListDir(f->api->backupDir()).value_or(std::vector<std::string>{}).size();
  }
  // The vault's folder becomes a file, so every save fails; repair undoes it.
  void breakVault() {
    std::filesystem::remove_all(vdir.File("v"));
    vdir.Write("v", "not a folder");
  }
};

std::string helmwardJSON(const std::string& op_mode, double threshold = 0.8) {
  vault::HelmwardProtectionSettings h = vault::DefaultHelmwardProtection();
  h.Mode = op_mode;
  h.AutoApproveThreshold = threshold;
  return base::json::Marshal(h).value_or("");
}

TEST(ProtectionSettingsRoute, RefusalsChangeNothing) {
  struct row {
    std::string name;
    std::string body;
    bool key;  // a working AI key is stored
    std::string text;
  };
  const std::vector<row> rows = {
      {"not json", "{bad", true, "bad request"},
      {"mode in capitals", R"({"protection_mode":" HELMWARD "})", true,
       "protection_mode must be 'off', 'basic' or 'helmward'"},
      {"half trail before consent", R"({"enabled":true,"trail_activate_pct":2})", true,
       "a trail needs BOTH an activation percent and a giveback percent -- one alone never fires"},
      {"oversize partial", R"({"partial_target_pct":5,"partial_close_pct":150})", true,
       "a partial take-profit cannot close more than 100% of the position"},
      {"arming without consent", R"({"enabled":true,"breakeven_after_pct":1})", true,
       "confirm_closes_real_positions is required to turn local protection on"},
      {"helmward without a working key",
       R"({"enabled":true,"protection_mode":"helmward","confirm_closes_real_positions":true})",
       false, "ai_key: Proactive protection (Helmward) needs a working AI key"},
      {"review mode, even disarmed",
       R"({"protection_mode":"helmward","helmward":)" + helmwardJSON("review") + "}", false,
       "mode: must be 'alerts_only' or 'automated' on the desktop"},
      {"automated without its consent",
       R"({"enabled":true,"protection_mode":"helmward","confirm_closes_real_positions":true,)"
       R"("helmward":)" +
           helmwardJSON("automated") + "}",
       true, "confirm_helmward_automated is required to let Helmward close positions on its own"},
  };
  for (const row& c : rows) {
    protectionFixture p;
    if (c.key) p.withWorkingKey();
    net::Response r = p.save(c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, c.text + "\n") << c.name;
    EXPECT_TRUE(p.prot->calls.empty()) << c.name;
    EXPECT_FALSE(p.vlt->Protection().has_value()) << c.name;
    EXPECT_TRUE(p.plog->Recent(10).empty()) << c.name;
    EXPECT_EQ(p.backups(), 0u) << c.name;
  }
}

TEST(ProtectionSettingsRoute, ArmThenDisarm) {
  protectionFixture p;
  p.prot->seed({.config = {.PeakMaxAge = 90 * base::Second + 700 * base::Millisecond},
                .riskTolerance = "moderate"},
               "basic");

  // An empty save in mode "basic" keeps the rules in force (none here) and stays disarmed.
  Value v = p.view(p.save("{}"));
  EXPECT_FALSE(*v.Get("armed_effective")->AsBool());
  EXPECT_EQ(*v.Get("protection_mode")->AsString(), "basic");
  EXPECT_EQ(*v.Get("peak_max_age_seconds")->AsInt64(), 90);
  ASSERT_TRUE(p.vlt->Protection().has_value());
  EXPECT_EQ(p.vlt->Protection()->BreakevenAfterPct, 0);
  EXPECT_EQ(p.prot->takeCalls(), (std::vector<std::string>{"local:off", "mode:basic"}));
  EXPECT_EQ(p.backups(), 1u);

  // Arming stores first, then puts the settings in force.
  p.prot->storedArmedAt.clear();
  v = p.view(p.save(R"({"enabled":true,"breakeven_after_pct":1,"risk_tolerance":" low ",)"
                    R"("confirm_closes_real_positions":true})"));
  EXPECT_TRUE(*v.Get("armed_effective")->AsBool());
  EXPECT_EQ(*v.Get("rules_active")->Dump(), R"(["breakeven"])");
  EXPECT_EQ(*v.Get("risk_tolerance")->AsString(), "low");
  EXPECT_EQ(p.prot->takeCalls(), (std::vector<std::string>{"mode:basic", "local:on"}));
  EXPECT_EQ(p.prot->storedArmedAt, (std::vector<bool>{true, true}));
  const vault::ProtectionSettings stored = p.vlt->Protection().value();
  EXPECT_TRUE(stored.Enabled);
  EXPECT_EQ(stored.BreakevenAfterPct, 1);
  EXPECT_EQ(stored.PeakMaxAgeSeconds, 90);
  EXPECT_EQ(stored.RiskTolerance, "low");
  EXPECT_EQ(stored.SchemaVersion, 2);
  EXPECT_EQ(stored.ProtectionMode, "basic");
  EXPECT_EQ(p.prot->LocalProtectionSettings().config.BreakevenAfterPct, 1);
  EXPECT_TRUE(p.plog->Recent(10).empty());  // the mode did not change
  EXPECT_EQ(p.backups(), 2u);
  auto reopened = vault::Vault::Open(p.vdir.File("v/vault.bin"), std::string(32, 'k'));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->Protection(), stored);

  // Switching off needs no consent, takes the settings out of force before storing them, and
  // leaves one row for the change of mode; the same mode again leaves none.
  p.prot->storedArmedAt.clear();
  const base::Time before = timeutil::Now();
  v = p.view(p.save(R"({"protection_mode":"off","breakeven_after_pct":1})"));
  EXPECT_FALSE(*v.Get("armed_effective")->AsBool());
  EXPECT_EQ(*v.Get("protection_mode_label")->AsString(), "Off");
  EXPECT_EQ(p.prot->takeCalls(), (std::vector<std::string>{"local:off", "mode:off"}));
  EXPECT_EQ(p.prot->storedArmedAt, (std::vector<bool>{true, true}));
  EXPECT_FALSE(p.vlt->Protection()->Enabled);
  std::vector<store::ProtectionEntry> rows = p.plog->Recent(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].ID.starts_with("mode:basic:off:")) << rows[0].ID;
  EXPECT_EQ(rows[0].ID, "mode:basic:off:" + rows[0].ProcessedAt.RFC3339Nano());
  EXPECT_FALSE(rows[0].ProcessedAt.Before(before));
  EXPECT_EQ(rows[0].EventType, "protection_mode_changed");
  EXPECT_EQ(rows[0].TriggerReason, "Protection changed for all positions: Basic protection -> Off");
  EXPECT_EQ(rows[0].Owner, "local");
  EXPECT_TRUE(rows[0].Slug.empty() && rows[0].Symbol.empty());
  p.view(p.save(R"({"protection_mode":"off"})"));
  EXPECT_EQ(p.plog->Recent(10).size(), 1u);
  EXPECT_EQ(p.backups(), 4u);
}

// Arming and disarming from the Protection screen are said in the process log, on standard error
// as the phone's changes are, not only in the ring of recent lines. Switched on with no rule to
// act by, protection arms nothing: the line says so, as the status (armed_effective false) and
// the phone do, and never promises to act on the user's positions.
TEST(ProtectionSettingsRoute, ArmingAndDisarmingAreSaidInTheProcessLog) {
  {
    base::LogCapture logged;
    protectionFixture p;
    p.prot->seed({.riskTolerance = "moderate"}, "basic");
    p.save(R"({"enabled":true,"breakeven_after_pct":1,"confirm_closes_real_positions":true})");
    EXPECT_TRUE(logged.Contains("local protection ARMED: Basic protection"));
    p.save(R"({"protection_mode":"off"})");
    EXPECT_TRUE(logged.Contains("local protection DISARMED"));
  }
  base::LogCapture logged;
  protectionFixture p;
  p.prot->seed({.riskTolerance = "moderate"}, "basic");
  Value v = p.view(p.save(R"({"enabled":true,"confirm_closes_real_positions":true})"));
  EXPECT_FALSE(*v.Get("armed_effective")->AsBool());
  EXPECT_FALSE(logged.Contains("ARMED:")) << "a promise the status denies";
  EXPECT_FALSE(logged.Contains("will now act on your own positions"));
  EXPECT_TRUE(
      logged.Contains("local protection switched on (Basic protection) with no rule set, "
                      "so it is NOT armed and acts on none of your positions"));
}

// A save that leaves keys out keeps what is in force for them: "{}" is no order to clear every
// rule, and a bare null is no save at all.
TEST(ProtectionSettingsRoute, AbsentKeysKeepTheSettingsInForce) {
  const protect::Config rules{.BreakevenAfterPct = 1,
                              .TrailActivatePct = 2,
                              .TrailGivebackPct = 1,
                              .PartialTargetPct = 3,
                              .PartialClosePct = 50};
  const struct {
    std::string name, body;
    bool armed;  // protection is armed before the save
    bool enabledAfter;
    double breakevenAfter;
  } cases[] = {
      {"empty object, disarmed", "{}", false, false, 1},
      {"empty object with the consent, armed", R"({"confirm_closes_real_positions":true})", true,
       true, 1},
      {"null keys, disarmed", R"({"breakeven_after_pct":null,"enabled":null})", false, false, 1},
      {"only a new breakeven", R"({"breakeven_after_pct":2})", false, false, 2},
  };
  for (const auto& c : cases) {
    protectionFixture p;
    p.prot->seed({.enabled = c.armed, .config = rules, .riskTolerance = "moderate"}, "basic");
    net::Response r = p.save(c.body);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    const protect::Config now = p.prot->LocalProtectionSettings().config;
    EXPECT_EQ(now.BreakevenAfterPct, c.breakevenAfter) << c.name;
    EXPECT_EQ(now.TrailActivatePct, 2) << c.name;
    EXPECT_EQ(now.TrailGivebackPct, 1) << c.name;
    EXPECT_EQ(now.PartialTargetPct, 3) << c.name;
    EXPECT_EQ(now.PartialClosePct, 50) << c.name;
    EXPECT_EQ(p.prot->LocalProtectionSettings().enabled, c.enabledAfter) << c.name;
    ASSERT_TRUE(p.vlt->Protection().has_value()) << c.name;
    EXPECT_EQ(p.vlt->Protection()->PartialClosePct, 50) << c.name;
    EXPECT_EQ(p.vlt->Protection()->Enabled, c.enabledAfter) << c.name;
  }
  // No object, no save: nothing changes.
  for (const char* body : {"null", "[]", "7"}) {
    protectionFixture p;
    p.prot->seed({.enabled = true, .config = rules}, "basic");
    net::Response r = p.save(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "bad request\n") << body;
    EXPECT_TRUE(p.prot->calls.empty()) << body;
    EXPECT_FALSE(p.vlt->Protection().has_value()) << body;
  }
  // An armed protection is not kept armed by a save without the consent.
  protectionFixture p;
  p.prot->seed({.enabled = true, .config = rules}, "basic");
  net::Response r = p.save("{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "confirm_closes_real_positions is required to turn local protection on\n");
  EXPECT_TRUE(p.prot->calls.empty());
}

TEST(ProtectionSettingsRoute, HelmwardAutomatedNeedsBothConsents) {
  protectionFixture p;
  p.withWorkingKey();
  Value v = p.view(
      p.save(R"({"enabled":true,"protection_mode":"helmward","confirm_closes_real_positions":true,)"
             R"("confirm_helmward_automated":true,"helmward":)" +
             helmwardJSON("automated", 0.75) + "}"));
  EXPECT_TRUE(*v.Get("armed_effective")->AsBool());
  EXPECT_FALSE(*v.Get("helmward_paused")->AsBool());
  EXPECT_EQ(*v.Get("protection_mode_label")->AsString(), "Proactive protection (Helmward)");
  EXPECT_EQ(*v.Get("helmward")->Get("mode")->AsString(), "automated");
  const localProtectionController::Mode m = p.prot->ProtectionMode();
  EXPECT_EQ(m.mode, "helmward");
  EXPECT_EQ(m.helmward.Proactive.Mode, "automated");
  EXPECT_EQ(m.helmward.Proactive.AutoApproveThreshold, 0.75);
  const vault::ProtectionSettings stored = p.vlt->Protection().value();
  EXPECT_TRUE(stored.Enabled);
  ASSERT_TRUE(stored.Helmward.has_value());
  EXPECT_EQ(stored.Helmward->Mode, "automated");
  ASSERT_EQ(p.plog->Recent(10).size(), 1u);
  EXPECT_EQ(p.plog->Recent(10)[0].TriggerReason,
            "Protection changed for all positions: Basic protection -> Proactive protection "
            "(Helmward)");

  // The key failing after its last success pauses Helmward.
  p.prot->health = keyHealth(true);
  v = p.view(p.f->authed("GET", "/protection/settings"));
  EXPECT_TRUE(*v.Get("helmward_paused")->AsBool());
  EXPECT_FALSE(*v.Get("ai_key_working")->AsBool());
  EXPECT_TRUE(*v.Get("ai_key_configured")->AsBool());
}

TEST(ProtectionSettingsRoute, FailedStore) {
  // Arming: nothing is put in force, and the refused settings do not linger in the vault to be
  // written by its next save.
  {
    protectionFixture p;
    p.breakVault();
    net::Response r =
        p.save(R"({"enabled":true,"breakeven_after_pct":1,"confirm_closes_real_positions":true})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "failed to store protection settings\n");
    EXPECT_TRUE(p.prot->calls.empty());
    EXPECT_FALSE(p.prot->LocalProtectionSettings().enabled);
    EXPECT_FALSE(p.vlt->Protection().has_value());
    EXPECT_EQ(p.backups(), 0u);
  }
  // Disarming: protection is out of force all the same.
  {
    protectionFixture p;
    p.prot->seed({.enabled = true, .config = {.BreakevenAfterPct = 1}}, "basic");
    p.breakVault();
    net::Response r = p.save(R"({"protection_mode":"off"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "failed to store protection settings\n");
    EXPECT_FALSE(p.prot->LocalProtectionSettings().enabled);
    EXPECT_EQ(p.prot->ProtectionMode().mode, "off");
  }
}

// The migration notice's acknowledgement and the settings import write the protection record
// outside the save path: they wait for a save caught between its read of the record and its
// write, as the saves wait for each other, so that the save does not put back the record it
// read. (Before, neither waited: the save wrote back the notice the user had just dismissed, or
// the rules the import had just replaced.)
TEST(ProtectionSettingsRoute, OtherWritersOfTheRecordWaitForASaveInProgress) {
  struct Case {
    std::string name;
    std::function<net::Response(protectionFixture&)> write;
    std::function<void(protectionFixture&)> check;
  };
  const std::vector<Case> cases = {
      {"the notice's acknowledgement",
       [](protectionFixture& p) { return p.post("/protection/notice/ack", ""); },
       [](protectionFixture& p) {
         EXPECT_EQ(p.vlt->Protection()->MigrationNotice, "") << "the notice stays dismissed";
         EXPECT_EQ(p.vlt->Protection()->BreakevenAfterPct, 2) << "the save's rule";
       }},
      {"the settings import",
       [](protectionFixture& p) {
         return p.post(
             "/settings/import",
             R"({"step":"apply","backup":{"format":"zelvor-desktop-settings","version":1,)"
             R"("protection":{"breakeven_after_pct":3,"protection_mode":"basic"}}})");
       },
       [](protectionFixture& p) {
         EXPECT_EQ(p.vlt->Protection()->BreakevenAfterPct, 3) << "the import came last";
         EXPECT_EQ(p.prot->LocalProtectionSettings().config.BreakevenAfterPct, 3)
             << "and is the one in force";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protectionFixture p;
    ASSERT_TRUE(
        p.vlt
            ->SetProtection(
                {.BreakevenAfterPct = 1, .ProtectionMode = "basic", .MigrationNotice = "moved"})
            .has_value());
    p.prot->seed({.config = {.BreakevenAfterPct = 1}, .riskTolerance = "moderate"}, "basic");
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, released = false;
    p.prot->onSetLocal = [&] {
      std::unique_lock lock(mu);
      if (inside) return;  // only the save is held
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    };
    std::thread save([&] { EXPECT_EQ(p.save(R"({"breakeven_after_pct":2})").status, 200); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return inside; });
    }
    // The other writer, started while the save is between its read and its write, either waits
    // for the save or is done: the save goes on then.
    bool waiting = false, written = false;
    settingsbackup::SetProtectionSavesWaitForTest([&] {
      std::lock_guard lock(mu);
      waiting = true;
      cv.notify_all();
    });
    std::thread other([&] {
      EXPECT_EQ(c.write(p).status, 200);
      std::lock_guard lock(mu);
      written = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return waiting || written; });
      released = true;
    }
    cv.notify_all();
    save.join();
    other.join();
    settingsbackup::SetProtectionSavesWaitForTest(nullptr);
    c.check(p);
  }
}

TEST(ProtectionSettingsRoute, ViewAndNotice) {
  protectionFixture p;
  ASSERT_TRUE(
      p.vlt->SetProtection({.ProtectionMode = "basic", .MigrationNotice = "moved"}).has_value());
  Value v = p.view(p.f->authed("GET", "/protection/settings"));
  EXPECT_EQ(*v.Get("migration_notice")->AsString(), "moved");
  const Value* presets = v.Get("presets");
  ASSERT_NE(presets, nullptr);
  EXPECT_EQ(*presets->Dump(),
            R"([{"id":"breakeven","label":"Break-even only","consequence":"At +1.00% profit )"
            R"(your stop moves to your entry price. Nothing else changes, and this bundle can )"
            R"(never close a position on its own.","recommended":true,"tested":true,)"
            R"("breakeven_after_pct":1,"trail_activate_pct":0,"trail_giveback_pct":0,)"
            R"("partial_target_pct":0,"partial_close_pct":0},{"id":"conservative",)"
            R"("label":"Conservative","consequence":"At +1.00% your stop moves to entry. From )"
            R"(+2.00% a trail follows 1.00% behind the high. At +3.00% half the position is )"
            R"(closed.","tested":false,"breakeven_after_pct":1,"trail_activate_pct":2,)"
            R"("trail_giveback_pct":1,"partial_target_pct":3,"partial_close_pct":50},)"
            R"({"id":"risky","label":"Risky","consequence":"At +2.00% your stop moves to entry. )"
            R"(From +5.00% a trail follows 2.50% behind the high. At +8.00% a third of the )"
            R"(position is closed.","tested":false,"breakeven_after_pct":2,)"
            R"("trail_activate_pct":5,"trail_giveback_pct":2.5,"partial_target_pct":8,)"
            R"("partial_close_pct":33},{"id":"degen","label":"Degen","consequence":"No )"
            R"(break-even move and no partial take-profit. From +10.00% a trail follows 5.00% )"
            R"(behind the high, and nothing else touches the position.","tested":false,)"
            R"("breakeven_after_pct":0,"trail_activate_pct":10,"trail_giveback_pct":5,)"
            R"("partial_target_pct":0,"partial_close_pct":0}])");
  EXPECT_EQ(*v.Get("helmward")->Dump(), *v.Get("helmward_defaults")->Dump());

  net::Response r = p.f->authed("POST", "/protection/notice/ack");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"migration_notice\":\"\"}\n");
  EXPECT_EQ(p.vlt->Protection()->MigrationNotice, "");
  EXPECT_EQ(p.vlt->Protection()->ProtectionMode, "basic");

  // With no notice stored the acknowledgement writes nothing.
  protectionFixture q;
  EXPECT_EQ(q.f->authed("POST", "/protection/notice/ack").body, "{\"migration_notice\":\"\"}\n");
  EXPECT_FALSE(q.vlt->Protection().has_value());

  EXPECT_EQ(p.f->authed("GET", "/protection/notice/ack").status, 405);
  EXPECT_EQ(p.f->authed("PUT", "/protection/settings").status, 405);
  apiFixture bare;
  EXPECT_EQ(bare.authed("GET", "/protection/settings").body, "local protection unavailable\n");
  EXPECT_EQ(bare.authed("DELETE", "/protection/settings").status, 503);
  EXPECT_EQ(bare.authed("POST", "/protection/notice/ack").body, "vault unavailable\n");
}

}  // namespace
}  // namespace zelvor::controlapi
