/*
 * Runs the relay routes against a real relay agent and client, with a fake cloud as the mailbox
 * and a fake phone at the other end. Requests enter through the API fixture, and the agent's
 * mailbox calls travel through the client to the fake cloud, where tests count them or replace an
 * answer. A phone's command takes effect here when a test calls PollOnce, so the helpers send
 * first, poll next and read the result last. Protection commands return from the agent into the
 * same control API, and the tests then compare the vault, protection log, backups and recorded
 * engine calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "controlapi/fakes_test.h"
#include "controlapi/fixture_test.h"
#include "controlapi/local_api.h"
#include "relay/agent.h"
#include "store/logs.h"
#include "testing/fake_cloud.h"
#include "testing/fake_phone.h"
#include "testing/temp_dir.h"
#include "trading/protection_settings.h"
#include "vault/vault.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace relay_routes_test {

using base::json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Pause and flatten as the relay reaches the poller; nothing else is used by these tests.
class pauseOnlyManual final : public relay::relayManual {
 public:
  // Answers an error instead of success, so a command that strayed into a trade here could not
  // look as if it had been carried out.
  base::Result<void> ManualClose(const base::Context&, const std::string&, const std::string&,
                                 double, const std::string&) override {
    return base::Unexpected(base::NewError("not used"));
  }
  base::Result<void> ManualCloseTicket(const base::Context&, const std::string&, const std::string&,
                                       const std::string&, double, const std::string&) override {
    return base::Unexpected(base::NewError("not used"));
  }
  base::Result<void> ManualProtect(const base::Context&, const std::string&, const std::string&,
                                   std::optional<double>, std::optional<double>) override {
    return base::Unexpected(base::NewError("not used"));
  }
  base::Result<void> ManualProtectTicket(const base::Context&, const std::string&,
                                         const std::string&, const std::string&,
                                         std::optional<double>, std::optional<double>) override {
    return base::Unexpected(base::NewError("not used"));
  }
  base::Result<double> ManualEntry(const base::Context&, const std::string&, const std::string&,
                                   const std::string&, double, std::optional<double>,
                                   std::optional<double>, const std::string&) override {
    return base::Unexpected(base::NewError("not used"));
  }
  // Reports everything flat without touching a position, since no broker stands behind this fake.
  relay::flattenReport FlattenAll(const base::Context&, base::Time, base::Time) override {
    return {.AllFlat = true};
  }
  // Returns the state before the call, not the new one; exchange reads and writes it in a single
  // atomic step.
  bool SetPaused(bool p) override { return paused.exchange(p); }
  bool Paused() const override { return paused; }
  std::string Before(const relay::Command&) override { return ""; }
  // Tells the relay to run the command whatever it is, so no test here depends on resuming one
  // that was interrupted.
  relay::resumedCommand Resume(const base::Context&, const relay::Command&, base::Time,
                               std::string_view, const std::string&) override {
    return {.state = relay::resumedCommand::State::kRun};
  }
  void Answered(const std::string&) override {}
  // Starts as false, so a later true from Paused() shows that a phone's pause command got through.
  std::atomic<bool> paused{false};
};

// The relay's protection changes through the control API's save path.
class apiSavePath final : public relay::relayProtection {
 public:
  explicit apiSavePath(localAPI* api) : api_(api) {}
  // Adds no check of its own: the mode goes to the API's save path as the phone sent it, and its
  // result or refusal goes back unchanged.
  base::Result<bool> SaveProtectionMode(const std::string& mode) override {
    return api_->saveProtectionMode(mode);
  }

 private:
  // Not owned. The API holds the agent through SetRelay and the agent is given this object, so an
  // owning pointer back to the API would close a cycle.
  localAPI* api_;
};

// The control API with a relay agent over the fake cloud's mailbox, a real vault and the
// in-memory protection settings.
struct relayRoutesFixture {
  // Members are destroyed in reverse order, so the order here matters: the folder outlives the
  // vault whose file is in it, and the fake cloud outlives the client that calls it.
  testing::TempDir vdir;
  std::unique_ptr<::zelvor::testing::FakeCloud> cloud;
  std::shared_ptr<zelvor::Client> client;
  std::shared_ptr<vault::Vault> vlt;
  std::shared_ptr<store::ProtectionLog> plog = std::make_shared<store::ProtectionLog>();
  std::shared_ptr<memProtection> prot;
  std::shared_ptr<pauseOnlyManual> manual = std::make_shared<pauseOnlyManual>();
  std::unique_ptr<apiFixture> f;
  std::shared_ptr<relay::relayAgent> agent;

  // Builds from the bottom up, as each part takes the ones before it: cloud, client, vault,
  // protection settings, API, agent. The checks are EXPECT because gtest's ASSERT macros cannot be
  // used in a constructor.
  relayRoutesFixture() {
    auto c = ::zelvor::testing::FakeCloud::Start();
    EXPECT_TRUE(c);
    cloud = std::move(*c);
    client = signedInClient(*cloud);
    std::filesystem::create_directory(vdir.File("v"));
    auto v = vault::Vault::Open(vdir.File("v/vault.bin"), std::string(32, 'k'));
    EXPECT_TRUE(v.has_value());
    vlt = *v;
    prot = std::make_shared<memProtection>(vlt);
    // The vault, the protection log and the settings are shared with the API, so a test can read
    // directly what a route or a phone's command wrote.
    f = std::make_unique<apiFixture>(
        false, localAPIDeps{.vault = vlt, .protectionLog = plog, .protect = prot});
    // The agent gets the same vault as the API, and its protection changes lead back into that
    // API, which therefore has to exist already.
    auto a = relay::newRelayAgent({.vault = vlt,
                                   .deviceID = "device-1",
                                   .transport = std::make_shared<relay::mailboxTransport>(
                                       std::make_shared<zelvor::RelayMailbox>(client)),
                                   .manual = manual,
                                   .protection = std::make_shared<apiSavePath>(f->api.get())});
    EXPECT_TRUE(a);
    agent = std::move(*a);
    // Until this call the API has no agent, and its pairing routes answer 404.
    f->api->SetRelay(agent);
  }

  // A status other than 200 fails the test but does not stop it. A body that does not parse gives
  // a default Value without failing here, so the caller's own checks have to catch it.
  Value json(const net::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return base::json::Parse(r.body).value_or(Value());
  }

  // A phone paired through POST /relay/pair and one poll of the agent.
  std::unique_ptr<::zelvor::testing::FakePhone> pairPhone(std::string label) {
    auto phone = ::zelvor::testing::FakePhone::New(cloud.get(), std::move(label));
    EXPECT_TRUE(phone);
    net::Response payload = f->send("POST", "/relay/pair", "");
    EXPECT_EQ(payload.status, 200) << payload.body;
    // The phone reads the very body the route returned, so a change to the payload's format shows
    // up here as a failed pairing.
    auto id = (*phone)->Pair(payload.body);
    EXPECT_TRUE(id) << id.error().Text();
    // The poll has to follow the phone's Pair: a poll made earlier would find no new pairing to
    // take up.
    agent->PollOnce(base::Background());
    return std::move(*phone);
  }

  // Sends one command, lets the agent poll once and fetches the result of that same envelope.
  // Without the poll in between there would be no result to wait for. A missing result fails the
  // test and yields a default Value.
  Value command(::zelvor::testing::FakePhone& phone, const Value& cmd) {
    auto envelope = phone.Send(cmd);
    EXPECT_TRUE(envelope);
    agent->PollOnce(base::Background());
    auto r = phone.AwaitResult(*envelope);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(Value());
  }

  // Counts the entries of the backup folder. A folder that cannot be listed counts as 0, the same
  // as an empty one.
  std::size_t backups() const {
    return base::ListDir(f->api->backupDir()).value_or(std::vector<std::string>{}).size();
  }
};

// The plain fixture never calls SetRelay. Status answers 200 whatever the method, as its handler
// does not look at it, while the pairing routes check the method before the agent: GET on
// "/relay/pair" is therefore 405 and not 404.
TEST(RelayRoutes, WithoutTheRelay) {
  apiFixture f;
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET", "/relay/status", "", 200, "{\"enabled\":false,\"paused\":false,\"pairs\":null}\n"},
      {"POST", "/relay/status", "", 200, "{\"enabled\":false,\"paused\":false,\"pairs\":null}\n"},
      {"POST", "/relay/pair", "", 404, "mobile remote control is not enabled on this install\n"},
      {"GET", "/relay/pair", "", 405, "method not allowed\n"},
      {"POST", "/relay/pair/revoke", R"({"pair_id":"p"})", 404,
       "mobile remote control is not enabled on this install\n"},
      {"DELETE", "/relay/pair/revoke", "", 405, "method not allowed\n"},
  };
  for (const Case& c : cases) {
    net::Response r = f.send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.want) << c.method << " " << c.path;
  }
  // Unlike send and authed, call gets no further than the API's access check, which covers even
  // this read-only route.
  EXPECT_EQ(f.call("GET", "/relay/status").status, 401);
}

TEST(RelayRoutes, PairListAndRevoke) {
  relayRoutesFixture x;
  net::Response payload = x.f->send("POST", "/relay/pair", "");
  ASSERT_EQ(payload.status, 200) << payload.body;
  Value p = x.json(payload);
  EXPECT_THAT(p.Keys(),
              ElementsAre("device_id", "desktop_ecdh_pub", "pairing_nonce", "expires_at"));
  EXPECT_EQ(*p.Get("device_id")->AsString(), "device-1");
  // Asking for a code creates no pairing yet, and the handler writes an empty list as null, not as
  // [].
  EXPECT_EQ(x.json(x.f->authed("GET", "/relay/status")).Get("pairs")->IsNull(), true);

  auto phone = x.pairPhone("Pixel");
  Value cmd = phone->NextCommand(relay::kKindPauseAll);
  // For this command, true means pause; the status read below has to show it as "paused".
  cmd.Set("enabled", true);
  Value result = x.command(*phone, cmd);
  EXPECT_TRUE(*result.Get("ok")->AsBool());

  Value status = x.json(x.f->authed("GET", "/relay/status"));
  EXPECT_TRUE(*status.Get("enabled")->AsBool());
  EXPECT_TRUE(*status.Get("paused")->AsBool());
  ASSERT_EQ(status.Get("pairs")->Size(), 1u);
  const Value& row = *status.Get("pairs")->At(0);
  EXPECT_THAT(row.Keys(), ElementsAre("id", "label", "status", "created_at"));
  EXPECT_EQ(*row.Get("id")->AsString(), phone->PairID());
  EXPECT_EQ(*row.Get("label")->AsString(), "Pixel");
  EXPECT_EQ(*row.Get("status")->AsString(), "active");
  const std::string created = *row.Get("created_at")->AsString();
  // The form 2006-01-02T15:04:05Z has 10 + 1 + 8 + 1 = 20 characters, so fractions of a second or
  // a numeric offset would fail here.
  EXPECT_EQ(created.size(), 20u) << created;
  EXPECT_TRUE(created.ends_with("Z")) << created;

  // Bodies the route cannot read never reach the mailbox.
  for (std::string body : {"", "[]", "{\"pair_id\":\"  \"}", "{\"pair_id\":7}", "nonsense"}) {
    // Each body fails at a different step or kind: the empty one and "nonsense" are no JSON
    // document, [] is no object, 7 is no string, and the two spaces are empty once trimmed.
    net::Response r = x.f->send("POST", "/relay/pair/revoke", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "bad request\n") << body;
  }
  EXPECT_EQ(x.cloud->CountOf("DELETE", "/api/v1/desktop-relay/pair/" + phone->PairID()), 0u);

  // The spaces around the id are deliberate: the handler trims them before it calls the mailbox,
  // so the DELETE and the log line carry the bare id.
  net::Response revoked =
      x.f->send("POST", "/relay/pair/revoke", "{\"pair_id\":\" " + phone->PairID() + " \"}");
  EXPECT_EQ(revoked.body, "{\"accepted\":true,\"reason\":\"\"}\n");
  EXPECT_THAT(x.agent->channelIDs(), IsEmpty());
  EXPECT_THAT(x.f->ring->snapshot(),
              ::testing::Contains("relay: pairing \"" + phone->PairID() + "\" revoked"));
  EXPECT_FALSE(x.cloud->RelayPairStatus(phone->PairID()));
  // The channel has to leave the vault as well as the agent's memory, or the stored copy would
  // outlast the revoke.
  EXPECT_TRUE(x.vlt->RelayChannels().empty());

  // The revoked phone's next command is not carried out.
  Value after = phone->NextCommand(relay::kKindPauseAll);
  // The desktop is still paused from the first command, so this one would resume it if it were
  // run. Paused() staying true, with no result at the cloud, shows that it was dropped.
  after.Set("enabled", false);
  auto envelope = phone->Send(after);
  x.agent->PollOnce(base::Background());
  EXPECT_FALSE(x.cloud->RelayResult(*envelope));
  EXPECT_TRUE(x.manual->Paused());
}

// Ids this app refuses itself are answered 400 and never reach the mailbox; no log line can be
// forged through an id.
TEST(RelayRoutes, RevokeRefusesHostileIdsItself) {
  relayRoutesFixture x;
  // The NUL case passes its length, 5, because a string built from the bare literal would end
  // after "p-1". The last id is 129 bytes, one more than the limit of 128.
  const struct {
    std::string name, id, text;
  } cases[] = {
      {"dot", ".", "pair_id names no pairing. Nothing was revoked."},
      {"dot dot", "..", "pair_id names no pairing. Nothing was revoked."},
      {"a line break that would forge a log line", "p-1\r\nrelay: pairing p-2 revoked",
       "pair_id holds a control character; a name must be printable text. Nothing was revoked."},
      {"NUL", std::string("p-1\0x", 5),
       "pair_id holds a control character; a name must be printable text. Nothing was revoked."},
      {"129 bytes", std::string(129, 'p'),
       "pair_id is longer than 128 bytes, the longest name this app keeps. Nothing was revoked."},
  };
  for (const auto& c : cases) {
    // Marshal escapes the control characters. Pasted raw into the body they would not be valid
    // JSON, and the request could end at "bad request" before the id check under test.
    auto body = base::json::Marshal(Value::Object().Set("pair_id", c.id));
    ASSERT_TRUE(body);
    net::Response r = x.f->send("POST", "/relay/pair/revoke", *body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, c.text + "\n") << c.name;
  }
  // Looks at every request the cloud received, not at one path, since an id such as ".." could
  // have led to a different one.
  for (const auto& req : x.cloud->Requests()) EXPECT_NE(req.method, "DELETE") << req.path;
  // If the id were logged raw, its line break would make the rest of it a line with exactly this
  // beginning.
  for (const std::string& line : x.f->ring->snapshot()) {
    EXPECT_FALSE(line.starts_with("relay: pairing p-2")) << line;
  }
}

// What the log says is what the mailbox answered: a refused revoke is not "revoked".
TEST(RelayRoutes, RevokeLogsTheMailboxsAnswer) {
  relayRoutesFixture x;
  auto phone = x.pairPhone("Pixel");
  // The replaced answer is a 200 with accepted false: the mailbox was reached and said no, which
  // takes the handler past its 502 branch.
  x.cloud->AnswerOnce("DELETE", "/api/v1/desktop-relay/pair/" + phone->PairID(),
                      {.status = 200, .body = R"({"accepted":false,"reason":"not yours"})"});
  net::Response r =
      x.f->send("POST", "/relay/pair/revoke", "{\"pair_id\":\"" + phone->PairID() + "\"}");
  EXPECT_EQ(r.body, "{\"accepted\":false,\"reason\":\"not yours\"}\n");
  // The channel is gone despite the refusal, because the handler calls forget before it looks at
  // Accepted.
  EXPECT_THAT(x.agent->channelIDs(), IsEmpty());
  EXPECT_THAT(
      x.f->ring->snapshot(),
      ::testing::Contains("relay: Zelvor did not accept revoking pairing \"" + phone->PairID() +
                          "\" (\"not yours\"); this desktop refuses its commands all "
                          "the same"));
  // The refusal's own line says "revoking", which does not contain "revoked", so this search finds
  // only a false report of success.
  for (const std::string& line : x.f->ring->snapshot()) {
    EXPECT_EQ(line.find("revoked"), std::string::npos) << line;
  }
}

TEST(RelayRoutes, MailboxOutagesAnswer502) {
  relayRoutesFixture x;
  // The outage has to surface as an error: an answer with "pairs" null would tell the user that no
  // phone is paired.
  x.cloud->AnswerOnce("GET", "/api/v1/desktop-relay/pairs", {.status = 503, .body = "{}"});
  net::Response r = x.f->authed("GET", "/relay/status");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "could not reach Zelvor to list pairings\n");
  // No phone was paired as "p-1". The route does not look the id up first, so the DELETE is still
  // sent and meets the 503.
  x.cloud->AnswerOnce("DELETE", "/api/v1/desktop-relay/pair/p-1", {.status = 503, .body = "{}"});
  r = x.f->send("POST", "/relay/pair/revoke", R"({"pair_id":"p-1"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "could not reach Zelvor to revoke the pairing\n");
}

// Protection switched on with no rule to act by protects nothing, as the screen's "armed" says:
// a phone that switches it to "basic" is told that it is not armed, not that the mode protects.
TEST(RelayRoutes, AModeWithNoRuleToActByIsNotSaidToBeArmed) {
  // Declared before the fixture and so destroyed after it, which keeps capturing log lines while
  // the fixture is torn down.
  base::LogCapture quiet;
  relayRoutesFixture x;
  // Enabled, but with no rule in its config. The test after this one seeds the opposite, a rule
  // without enabled, and both have to end in the same "NOT armed" answer.
  x.prot->seed({.enabled = true, .riskTolerance = "moderate"}, "off");
  auto phone = x.pairPhone("Pixel");
  Value cmd = phone->NextCommand(relay::kKindSetProtection);
  cmd.Set("protection_mode", "basic");
  Value r = x.command(*phone, cmd);
  // The command succeeds, as the mode did change; the warning travels in the reason, so a reader
  // of "ok" alone would miss it.
  EXPECT_TRUE(*r.Get("ok")->AsBool()) << *r.Dump();
  EXPECT_EQ(*r.Get("reason")->AsString(),
            "protection mode is now basic, but protection is NOT armed, so it acts on no position "
            "-- arm it on the desktop's Protection screen");
}

// A phone's protection change takes the Protection screen's save path: validated, stored, its
// row in the protection log and a rolling backup. It changes the mode in force and nothing else:
// protection the screen left disarmed stays disarmed, and Helmward's automated closes are not
// brought into force from the phone.
TEST(RelayRoutes, ProtectionFromThePhoneTakesTheSavePath) {
  // The save path's lines go to the process log (standard error, and the control API's ring).
  base::LogCapture logged;
  relayRoutesFixture x;
  x.prot->seed({.config = {.BreakevenAfterPct = 1}, .riskTolerance = "moderate"}, "off");
  auto phone = x.pairPhone("Pixel");
  // Drops what the setup recorded. takeCalls also empties the record, so each later check sees
  // only the calls made since the previous one.
  x.prot->takeCalls();
  x.prot->storedArmedAt.clear();

  Value cmd = phone->NextCommand(relay::kKindSetProtection);
  cmd.Set("protection_mode", "basic");
  Value r = x.command(*phone, cmd);
  EXPECT_TRUE(*r.Get("ok")->AsBool()) << *r.Dump();
  const std::string not_armed =
      "protection mode is now basic, but protection is NOT armed, so it acts on no position -- "
      "arm it on the desktop's Protection screen";
  EXPECT_EQ(*r.Get("reason")->AsString(), not_armed) << "the mode, and that it is not armed";
  // The order counts: when protection ends up disarmed, the local settings go off before the mode
  // changes, so the new mode is never in force with protection still armed.
  EXPECT_EQ(x.prot->takeCalls(), (std::vector<std::string>{"local:off", "mode:basic"}))
      << "the mode changes; protection is not armed from the phone";
  // Counts over all lines captured since the test began, so the expected numbers below are running
  // totals: 0, then 1, and still 1 at the end.
  auto disarmedLines = [&] {
    std::size_t n = 0;
    for (const std::string& l : logged.Lines()) {
      if (l.find("local protection DISARMED") != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_EQ(disarmedLines(), 0u) << "protection that was never armed is not disarmed again";
  ASSERT_TRUE(x.vlt->Protection());
  EXPECT_EQ(x.vlt->Protection()->ProtectionMode, "basic") << "stored for the next start";
  EXPECT_FALSE(x.vlt->Protection()->Enabled);
  EXPECT_EQ(x.vlt->Protection()->BreakevenAfterPct, 1) << "the rules in force are kept";
  // The limit of 10 is above the number of rows this test writes, so the size is the full count of
  // saved changes.
  std::vector<store::ProtectionEntry> rows = x.plog->Recent(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].TriggerReason, "Protection changed for all positions: Off -> Basic protection");
  EXPECT_EQ(x.backups(), 1u);

  // Protection the screen armed stays armed in the new mode. Helmward there needs a working AI
  // key, as on the screen.
  x.prot->seed({.enabled = true, .config = {.BreakevenAfterPct = 1}, .riskTolerance = "moderate"},
               "basic");
  x.prot->storedArmedAt.clear();
  cmd = phone->NextCommand(relay::kKindSetProtection);
  cmd.Set("protection_mode", "helmward");
  r = x.command(*phone, cmd);
  EXPECT_FALSE(*r.Get("ok")->AsBool());
  EXPECT_THAT(*r.Get("reason")->AsString(), HasSubstr("needs a working AI key"));
  // The refusal comes before anything is touched: no engine call, and below, the same stored mode
  // and no new row in the log.
  EXPECT_THAT(x.prot->takeCalls(), IsEmpty());
  EXPECT_EQ(x.vlt->Protection()->ProtectionMode, "basic");
  EXPECT_EQ(x.plog->Recent(10).size(), 1u);

  // With a key in place the same command gets past the earlier refusal, so the next one can be put
  // down to the automated setting.
  ASSERT_TRUE(x.vlt->SetLLM({.Provider = "anthropic", .APIKey = "k"}));
  x.prot->health = keyHealth(false);
  vault::HelmwardProtectionSettings automated = vault::DefaultHelmwardProtection();
  automated.Mode = std::string(trading::kHelmwardModeAutomated);
  automated.AutoApproveThreshold = 0.8;
  // Set directly on the settings object, past the save path, so it adds no log row or backup. It
  // does record a call, which the next line discards.
  x.prot->SetProtectionMode("basic", settingsbackup::helmwardToEngine(automated));
  x.prot->takeCalls();
  cmd = phone->NextCommand(relay::kKindSetProtection);
  cmd.Set("protection_mode", "helmward");
  r = x.command(*phone, cmd);
  EXPECT_FALSE(*r.Get("ok")->AsBool());
  EXPECT_EQ(*r.Get("reason")->AsString(),
            "Helmward is set to close positions on its own here; switch to it on the desktop, "
            "where that is confirmed");
  EXPECT_THAT(x.prot->takeCalls(), IsEmpty());

  // Puts back settings that do not close on their own and leaves the mode at basic, so the third
  // try of the same command is free to succeed.
  x.prot->SetProtectionMode("basic",
                            settingsbackup::helmwardToEngine(vault::DefaultHelmwardProtection()));
  x.prot->takeCalls();
  x.prot->storedArmedAt.clear();
  cmd = phone->NextCommand(relay::kKindSetProtection);
  cmd.Set("protection_mode", "helmward");
  r = x.command(*phone, cmd);
  EXPECT_TRUE(*r.Get("ok")->AsBool()) << *r.Dump();
  // The reverse of the disarming order: the mode is in place before local protection is switched
  // on.
  EXPECT_EQ(x.prot->takeCalls(), (std::vector<std::string>{"mode:helmward", "local:on"}));
  // Two entries for the two calls above, both true: the vault already held the armed state when
  // each of them was made.
  EXPECT_EQ(x.prot->storedArmedAt, (std::vector<bool>{true, true})) << "stored before in force";
  EXPECT_EQ(x.vlt->Protection()->ProtectionMode, "helmward");
  EXPECT_TRUE(x.vlt->Protection()->Enabled);
  EXPECT_EQ(x.plog->Recent(10).size(), 2u);

  cmd = phone->NextCommand(relay::kKindSetProtection);
  // Capitals are accepted: the reply, the recorded call and the stored state all follow the
  // lower-case "off".
  cmd.Set("protection_mode", "OFF");
  r = x.command(*phone, cmd);
  EXPECT_EQ(*r.Get("reason")->AsString(), "protection mode is now off");
  EXPECT_EQ(x.prot->takeCalls(), (std::vector<std::string>{"local:off", "mode:off"}));
  EXPECT_FALSE(x.vlt->Protection()->Enabled);
  EXPECT_EQ(disarmedLines(), 1u) << "armed protection taken out of force is said once";
  EXPECT_EQ(x.plog->Recent(10).size(), 3u);
  // Three saves went through, basic, helmward and off, each with one log row and one backup; the
  // two refused commands left neither.
  EXPECT_EQ(x.backups(), 3u);

  // Back to a mode from off, the phone leaves protection disarmed.
  cmd = phone->NextCommand(relay::kKindSetProtection);
  // Switching to off also disarmed protection, and the armed state from before is not brought back
  // by choosing a mode again.
  cmd.Set("protection_mode", "basic");
  r = x.command(*phone, cmd);
  EXPECT_TRUE(*r.Get("ok")->AsBool()) << *r.Dump();
  EXPECT_EQ(*r.Get("reason")->AsString(), not_armed);
  EXPECT_FALSE(x.vlt->Protection()->Enabled);
  // Checked in the settings in force as well as in the vault, since a difference between them
  // would only show at the next start.
  EXPECT_FALSE(x.prot->LocalProtectionSettings().enabled);
  EXPECT_EQ(disarmedLines(), 1u);
}

}  // namespace relay_routes_test
}  // namespace zelvor::controlapi
