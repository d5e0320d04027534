/*
 * Drives POST "/agents/toggle", and the list of waiting acknowledgements on "/status", through the
 * real request path and checks status, body and what the policy ends up holding. toggleFixture
 * joins a fake policy, a fake mirror and a fake cloud service to a real client and vault; a test
 * sets up the fakes, sends a request, then reads them back. policy->sets counts the switch writes,
 * so a refusal can be shown to have changed nothing. Rolling backups are written on another thread
 * after the answer, so a test must call WaitForBackups before it expects one in the backup
 * directory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "controlapi/fakes_test.h"
#include "controlapi/fixture_test.h"
#include "controlapi/local_api.h"
#include "settingsbackup/backup.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"
#include "vault/vault.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

// The agents the fake cloud service lists: followed ones (with one the user stopped following)
// and one own strategy.
base::json::Value toggleAgents() {
  base::json::Value agents = base::json::Value::Array();
  // These names only get past the membership check. Whether one also needs an acknowledgement
  // depends on the mirror: "plain-bot" and "ghost" have no connection there unless a test adds
  // one.
  for (const char* slug : {"live-bot", "opt-bot", "test-bot", "new-bot", "plain-bot", "ghost"}) {
    agents.Push(
        base::json::Value::Object().Set("slug", slug).Set("name", slug).Set("is_followed", true));
  }
  // Listed with is_followed false, so a test can tell being in the service's answer from being
  // followed: switching it must be refused.
  agents.Push(base::json::Value::Object()
                  .Set("slug", "dropped-bot")
                  .Set("name", "Dropped")
                  .Set("is_followed", false));
  return agents;
}

// Members are destroyed in reverse order, so f, declared last, goes first: its API is gone before
// the fake cloud stops and before the temporary directory that holds the vault file is removed.
// Keep f last when adding members.
struct toggleFixture {
  testing::TempDir vdir;
  std::shared_ptr<fakePolicy> policy = std::make_shared<fakePolicy>();
  std::shared_ptr<fakeMirror> mirror = std::make_shared<fakeMirror>();
  std::shared_ptr<vault::Vault> vlt;
  std::unique_ptr<testing::FakeCloud> cloud;
  std::shared_ptr<zelvor::Client> client;
  std::unique_ptr<apiFixture> f;

  toggleFixture() {
    auto v = vault::Vault::Open(vdir.File("vault.bin"), std::string(32, 'k'));
    EXPECT_TRUE(v.has_value());
    vlt = *v;
    auto fc = testing::FakeCloud::Start();
    EXPECT_TRUE(fc.has_value());
    cloud = std::move(*fc);
    cloud->SetAgents(toggleAgents());
    // The service lists a strategy by id, while a switch is named by slug: this one is toggled as
    // "ownstrategy:s-1".
    cloud->SetStrategies(base::json::Value::Array().Push(
        base::json::Value::Object().Set("id", "s-1").Set("name", "Mine").Set("is_active", true)));
    client = zelvor::NewClient(cloud->URL());
    auto tokens = cloud->IssueTokens();
    client->SetTokens(tokens.access, tokens.refresh);
    // The handler asks for an acknowledgement only when a connection is both known and live.
    // "live-bot" and "opt-bot" meet that; "test-bot" fails on live, and "new-bot" fails on known
    // although it is live.
    mirror->conns["live-bot"] = {.live = true, .connectionID = "c-live", .known = true};
    mirror->conns["opt-bot"] = {.live = true, .connectionID = "c-opt", .known = true};
    mirror->conns["test-bot"] = {.live = false, .connectionID = "c-test", .known = true};
    mirror->conns["new-bot"] = {.live = true, .connectionID = "c-new", .known = false};
    mirror->options = {"opt-bot"};
    f = std::make_unique<apiFixture>(
        false,
        localAPIDeps{.policy = policy, .client = client, .vault = vlt, .liveMirror = mirror});
  }
  // Takes the raw body instead of building JSON, so a test can also send malformed text. send gets
  // past the token guard; call, used once in Refusals, does not.
  net::Response toggle(const std::string& body) { return f->send("POST", "/agents/toggle", body); }
};

base::json::Value parse(const net::Response& r) {
  auto v = base::json::Parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v.value_or(base::json::Value());
}

TEST(Toggle, LiveAgentAsksThenRecords) {
  toggleFixture t;
  // An entry in the policy, even a false one, makes the agent known, so the membership check
  // passes without asking the cloud. It is also where "enabled":false in the first answer comes
  // from.
  t.policy->switches["live-bot"] = false;
  net::Response r = t.toggle(R"({"slug":"live-bot","enabled":true})");
  ASSERT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // Compares the whole body, so field order and the final newline count. The acknowledgement text
  // is pasted in unescaped, which works as long as it has no character that JSON must escape. The
  // 2 is the value of kLiveAckVersion and is repeated below for the stored acknowledgement; a new
  // version means changing both.
  EXPECT_EQ(r.body,
            R"({"slug":"live-bot","enabled":false,"needs_ack":true,"connection_id":"c-live",)"
            R"("ack_text":")" +
                liveAckTextFor(false) + R"(","ack_version":2})" + "\n");
  EXPECT_TRUE(t.policy->acks.empty());
  EXPECT_EQ(t.policy->sets, 0);

  r = t.toggle(R"({"slug":"live-bot","enabled":true,"acknowledged":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"slug\":\"live-bot\",\"enabled\":true}\n");
  // An acknowledgement is kept under slug and connection together, with the version of the wording
  // as its value. That is why the move to "c-other" below asks again.
  EXPECT_EQ(t.policy->acks.at("live-bot|c-live"), 2);
  EXPECT_TRUE(t.policy->switches.at("live-bot"));
  EXPECT_EQ(t.f->ring->snapshot().back(),
            "live-account acknowledgement recorded for agent live-bot on connection c-live");
  // The rolling backup carries the switch the vault holds (the fake policy saves nothing, so
  // only the file's presence is checked); it is written after the answer.
  t.f->api->WaitForBackups();
  EXPECT_TRUE(settingsbackup::Latest(t.f->api->backupDir()).has_value());

  // Acknowledged once: switching on again asks nothing.
  r = t.toggle(R"({"slug":"live-bot","enabled":true})");
  EXPECT_EQ(r.status, 200) << r.body;
  // A move to another live connection asks again.
  t.mirror->conns["live-bot"].connectionID = "c-other";
  r = t.toggle(R"({"slug":"live-bot","enabled":true})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parse(r).Get("connection_id")->StringView().value_or(""), "c-other");
  // The refusal reports the switch as it stands, on since the second request, and not the state
  // asked for. The first request tells the two apart: it asked for true and read false.
  EXPECT_EQ(*parse(r).Get("enabled")->AsBool(), true);
}

// The answer waits for the switch's own save, not for the rolling backup's disk syncs: with the
// backup's write held (a slow disk), the switch is answered, and the backup is written once the
// disk lets it. (Were the answer to wait for it, the held write would give up after 10 s, and the
// backup would be there before the answer.)
TEST(Toggle, TheAnswerDoesNotWaitForTheRollingBackup) {
  toggleFixture t;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  base::SetFileSeamForTest({.gate = [&](std::string_view op, std::string_view path) {
    // Only writes under the backup directory are held. The vault's own file operations pass, and
    // the empty error returned below lets each operation go ahead.
    if (op == "write" && path.starts_with(t.f->api->backupDir())) {
      std::unique_lock lock(mu);
      // The limit turns a hang into a failed check: if the answer waited for the backup, this
      // thread would never get to set released, and the write would otherwise wait forever.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    }
    return base::Error();
  }});
  net::Response r = t.toggle(R"({"slug":"plain-bot","enabled":true})");
  // Sampled while the write is still held, but checked only after the release, so that no failed
  // check can leave the test early with the backup thread blocked.
  const bool backupBeforeAnswer = settingsbackup::Latest(t.f->api->backupDir()).has_value();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // The gate uses mu, cv and released by reference, and they are destroyed before t. The backup
  // thread must therefore be done with them, and the gate removed, before the first ASSERT that
  // could return.
  t.f->api->WaitForBackups();
  base::SetFileSeamForTest({});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(t.policy->sets, 1);
  EXPECT_FALSE(backupBeforeAnswer) << "the answer waited for the backup";
  EXPECT_TRUE(settingsbackup::Latest(t.f->api->backupDir()).has_value());
}

TEST(Toggle, AckText) {
  toggleFixture t;
  // Never sends "acknowledged", so each call ends in the 409 and records nothing; the same agent
  // could be asked about repeatedly.
  auto textOf = [&](const std::string& slug) {
    net::Response r = t.toggle(R"({"slug":")" + slug + R"(","enabled":true})");
    EXPECT_EQ(r.status, 409) << slug;
    return std::string(parse(r).Get("ack_text")->StringView().value_or(""));
  };
  const std::string plain = textOf("live-bot");
  EXPECT_TRUE(plain.ends_with("at any time.")) << plain;
  EXPECT_TRUE(plain.starts_with("This agent's signals will be placed on your LIVE account"));
  const std::string opt = textOf("opt-bot");
  EXPECT_EQ(opt, plain +
                     " This agent buys option contracts; each trade can lose its whole "
                     "premium.");
  // An agent the policy does not know yet (followed since the last pass) reads false.
  t.mirror->conns["ghost"] = {.live = true, .connectionID = "c-g", .known = true};
  // "ghost" passes the membership check through the cloud's list of followed agents, then has no
  // entry in the policy's snapshot, which the handler reads as off.
  net::Response r = t.toggle(R"({"slug":"ghost","enabled":true})");
  EXPECT_EQ(*parse(r).Get("enabled")->AsBool(), false);
}

TEST(Toggle, NoAckNeeded) {
  struct Case {
    std::string body;
    bool enabled;
  };
  // Each case breaks one part of the condition for asking: not live, not known, not switching on,
  // or no connection at all. The last two also send "acknowledged":true, which must be ignored
  // where none is needed.
  const Case cases[] = {
      {R"({"slug":"test-bot","enabled":true})", true},    // testnet
      {R"({"slug":"new-bot","enabled":true})", true},     // configuration not loaded yet
      {R"({"slug":"live-bot","enabled":false})", false},  // switching off
      {R"({"slug":"plain-bot","enabled":true,"acknowledged":true})", true},  // no connection
      {R"({"slug":"test-bot","enabled":true,"acknowledged":true})", true},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps the counts independent: sets must be exactly 1, and an
    // acknowledgement left by one case cannot hide in the next.
    toggleFixture t;
    net::Response r = t.toggle(c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    EXPECT_EQ(*parse(r).Get("enabled")->AsBool(), c.enabled) << c.body;
    EXPECT_TRUE(t.policy->acks.empty()) << c.body;  // nothing recorded without a need
    EXPECT_EQ(t.policy->sets, 1) << c.body;
  }
}

TEST(Toggle, Refusals) {
  toggleFixture t;
  struct Case {
    std::string method;
    std::string body;
    int status;
    std::string text;
  };
  // All of these are refused before the membership check. The method is looked at first, so PUT
  // with a well-formed body still gets 405; a missing slug stays empty and is refused like one of
  // spaces.
  const Case cases[] = {
      {"GET", "", 405, "method not allowed\n"},
      {"PUT", R"({"slug":"a","enabled":true})", 405, "method not allowed\n"},
      {"POST", "", 400, "bad request\n"},
      {"POST", "{", 400, "bad request\n"},
      {"POST", "[1]", 400, "bad request\n"},
      {"POST", R"({"slug":"   ","enabled":true})", 400, "bad request\n"},
      {"POST", R"({"enabled":true})", 400, "bad request\n"},
      {"POST", R"({"slug":7})", 400, "bad request\n"},
      {"POST", R"({"slug":"a","enabled":"yes"})", 400, "bad request\n"},
  };
  for (const Case& c : cases) {
    net::Response r = t.f->send(c.method, "/agents/toggle", c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(r.body, c.text) << c.method << " " << c.body;
  }
  EXPECT_EQ(t.policy->sets, 0);
  // Behind the token guard.
  EXPECT_EQ(t.f->call("POST", "/agents/toggle").status, 401);
}

TEST(Toggle, OnlyAgentsTheUserFollowsOrOwns) {
  toggleFixture t;
  t.policy->switches["pinned-bot"] = true;  // known to the process, e.g. no longer followed
  struct Case {
    std::string name, body;
    int status;
    std::string text;  // of a refusal
  };
  const std::string refused =
      "This agent is neither one you follow nor one of your own strategies, so it has no switch "
      "here. Nothing was changed; follow it in the web app first.\n";
  // Two refusals are told apart here. "bad request" comes from the slug rule, before any lookup;
  // the longer text means the slug was well formed but matched no agent. " plain-bot" gets the
  // longer one because trimming only tests for emptiness and the slug is looked up as sent. The
  // 413 is not one of the handler's own answers: the body is turned away before it.
  const Case cases[] = {
      {"followed", R"({"slug":"plain-bot","enabled":true})", 200, ""},
      {"own strategy", R"({"slug":"ownstrategy:s-1","enabled":true})", 200, ""},
      {"known to the process", R"({"slug":"pinned-bot","enabled":false})", 200, ""},
      {"listed but not followed", R"({"slug":"dropped-bot","enabled":true})", 400, refused},
      {"nobody's", R"({"slug":"stranger","enabled":true})", 400, refused},
      {"a path", R"({"slug":"../../vault","enabled":false})", 400, refused},
      {"a slug with spaces around", R"({"slug":" plain-bot","enabled":true})", 400, refused},
      {"newline", R"({"slug":"plain-bot\nx","enabled":true})", 400, "bad request\n"},
      {"NUL", R"({"slug":"plain\u0000bot","enabled":true})", 400, "bad request\n"},
      // A name that shows nothing reads as empty, or as any other.
      {"Hangul fillers", R"({"slug":"\u3164\u3164","enabled":true})", 400, "bad request\n"},
      {"a blank braille pattern", R"({"slug":"\u2800","enabled":true})", 400, "bad request\n"},
      // Read with the bad byte replaced, which is no agent's slug either.
      {"invalid UTF-8", "{\"slug\":\"bot\xff\",\"enabled\":true}", 400, refused},
      {"too long", R"({"slug":")" + std::string(129, 'a') + R"(","enabled":true})", 400,
       "bad request\n"},
      {"ten megabytes", R"({"slug":")" + std::string(10 << 20, 'a') + R"(","enabled":true})", 413,
       "request body too large\n"},
  };
  // The cases share one fixture, so the expected count is carried along: it rises with each 200
  // and must stand still on a refusal, ending at 3.
  int sets = 0;
  for (const Case& c : cases) {
    net::Response r = t.toggle(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      ++sets;
    } else {
      EXPECT_EQ(r.body, c.text) << c.name;
    }
    EXPECT_EQ(t.policy->sets, sets) << c.name;
  }
  // What was switched is exactly what the user has.
  EXPECT_EQ(t.policy->Snapshot(),
            (std::map<std::string, bool>{
                {"ownstrategy:s-1", true}, {"pinned-bot", false}, {"plain-bot", true}}));

  // When the service cannot say, a new name is refused as unconfirmed; a known one still works.
  t.cloud->SetAnswer("GET", "/api/v1/fleet/agents", testing::Answer::Text(500, "down"));
  // "live-bot" was not switched earlier in this test, so the policy does not know it and the cloud
  // must be asked. The followed list fails and the own strategies do not contain it, which gives
  // unconfirmed instead of no. "plain-bot" was switched above and needs no lookup.
  net::Response r = t.toggle(R"({"slug":"live-bot","enabled":true})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            "Could not confirm with Zelvor that you follow this agent (server unreachable). "
            "Nothing was changed; try again in a moment.\n");
  EXPECT_EQ(t.toggle(R"({"slug":"plain-bot","enabled":false})").status, 200);
  EXPECT_EQ(t.policy->sets, sets + 1);
}

// The acknowledgement is saved before the switch is set. When that save fails the handler returns
// at once, so sets stays 0 and no live agent is on without a stored acknowledgement.
TEST(Toggle, AckSaveFailureLeavesAgentOff) {
  toggleFixture t;
  t.policy->failRecord = true;
  net::Response r = t.toggle(R"({"slug":"live-bot","enabled":true,"acknowledged":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "could not save your acknowledgement; the agent was left off\n");
  EXPECT_EQ(t.policy->sets, 0);
  EXPECT_EQ(t.f->ring->snapshot().back(),
            "could not save the live-account acknowledgement for live-bot: disk full");
}

TEST(Toggle, WithoutPolicy) {
  apiFixture f;
  // "a" is nobody's agent, yet the answer is 503 and not the 400 for strangers, because the policy
  // is checked before membership.
  net::Response r = f.send("POST", "/agents/toggle", R"({"slug":"a","enabled":true})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "agent policy unavailable\n");
}

TEST(Toggle, WaitingListOnStatus) {
  toggleFixture t;
  t.policy->switches = {{"test-bot", true},
                        {"opt-bot", true},
                        {"live-bot", true},
                        {"new-bot", true},
                        {"off-bot", false}};
  // Gives "off-bot" a known, live, unacknowledged connection, so its switch being off is the only
  // thing that keeps it out of the list.
  t.mirror->conns["off-bot"] = {.live = true, .connectionID = "c-off", .known = true};
  net::Response r = t.f->authed("GET", "/status");
  ASSERT_EQ(r.status, 200);
  const base::json::Value doc = parse(r);
  const base::json::Value* list = doc.Get("live_ack_needed");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Size(), 2u) << r.body;
  EXPECT_EQ(list->At(0)->StringView().value_or(""), "live-bot");
  EXPECT_EQ(list->At(1)->StringView().value_or(""), "opt-bot");

  t.policy->acks["live-bot|c-live"] = 1;  // an older wording counts
  t.policy->acks["opt-bot|c-opt"] = 2;
  // With nothing left waiting the field is still present but null, not an empty array; a reader of
  // "/status" has to accept both forms.
  EXPECT_TRUE(parse(t.f->authed("GET", "/status")).Get("live_ack_needed")->IsNull());
}

}  // namespace
}  // namespace zelvor::controlapi
