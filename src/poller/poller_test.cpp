/*
 * Drives a poller through whole passes against a fake HTTP cloud and checks what it hands to the
 * signal handler, what it logs and what it leaves on disk. The fixture builds pollers that share
 * one cloud client and one temporary directory, so calling start() twice plays a process restart
 * in which just the files carry state over. A test sets the cloud's answers, calls PollOnce, then
 * compares the handler's calls with the returned outcomes and the saved markers. The last tests
 * leave the cloud out: they use a source that answers from memory, or call small pure functions
 * directly. The write-fault hook is global to the process, so a test that installs it has to clear
 * it again.
 */
#include "poller/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "poller/cloud_source.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"
#include "zelvor/client.h"

namespace zelvor::poller {
namespace poller_test {

namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::zelvor::testing::Answer;
using ::zelvor::testing::FakeCloud;

// Followed unless told otherwise; pass false for an agent that is listed but must not be walked.
json::Value agent(std::string slug, bool followed = true) {
  return json::Value::Object()
      .Set("slug", std::move(slug))
      .Set("name", "Agent")
      .Set("is_followed", followed);
}

// The creation time is the same for each id, so the order a test expects has to come from the ids
// or from the place in the list.
json::Value signal(std::int64_t id, std::string action = "buy", std::string symbol = "BTCUSDT") {
  return json::Value::Object()
      .Set("id", id)
      .Set("symbol", std::move(symbol))
      .Set("action", std::move(action))
      .Set("status", "active")
      .Set("created_at", "2025-03-01T12:00:00Z")
      .Set("confidence", 0.8)
      .Set("entry_price", 65000.5);
}

// Newest first, as the service lists them.
json::Value signals(std::initializer_list<std::int64_t> ids) {
  // Keeps the order given, so signals({12, 11, 10, 9}) is a page with 12 at the top. The caller is
  // responsible for putting the newest id first.
  json::Value out = json::Value::Array();
  for (std::int64_t id : ids) out.Push(signal(id));
  return out;
}

// Each agent built here is followed; a test that needs an unfollowed one pushes agent(slug, false)
// itself.
json::Value agents(std::initializer_list<std::string> slugs) {
  json::Value out = json::Value::Array();
  for (const std::string& s : slugs) out.Push(agent(s));
  return out;
}

json::Value protectionEvent(std::string id, std::string type) {
  return json::Value::Object()
      .Set("id", std::move(id))
      .Set("event_type", std::move(type))
      .Set("symbol", "BTCUSDT")
      .Set("new_stop", 64000)
      .Set("created_at", "2025-03-01T12:00:00Z");
}

// Counts the atomic writes (renames) made while it lives.
class WriteCounter {
 public:
  // The hook captures this, so the counter must stay where it is while installed. Returning an
  // empty error lets each step go ahead, which means writes are counted without being disturbed.
  // Installing another hook meanwhile would replace this one and stop the count.
  WriteCounter() {
    base::SetWriteFileAtomicFaultForTest([this](std::string_view step) {
      if (step == "rename") {
        std::lock_guard lock(mu_);
        ++renames_;
      }
      return base::Error();
    });
  }
  // Without this the global hook would keep a pointer to a destroyed counter, and the next atomic
  // write would call into it.
  ~WriteCounter() { base::SetWriteFileAtomicFaultForTest(nullptr); }
  int Renames() const {
    std::lock_guard lock(mu_);
    return renames_;
  }

 private:
  // Mutable because Renames() is const and still has to take the lock.
  mutable std::mutex mu_;
  int renames_ = 0;
};

class PollerTest : public ::testing::Test {
 protected:
  // The tokens are set before the client is moved into the source, since the fixture keeps no
  // handle to the client afterwards. A failed ASSERT here ends the set-up, and the test body is
  // then not run.
  void SetUp() override {
    auto fc = FakeCloud::Start();
    ASSERT_TRUE(fc) << fc.error().Text();
    cloud_ = std::move(*fc);
    auto client = zelvor::NewClient(cloud_->URL());
    const auto tokens = cloud_->IssueTokens();
    client->SetTokens(tokens.access, tokens.refresh);
    source_ = std::make_shared<CloudSource>(std::move(client));
    seen_path_ = dir_.File("seen-signals.json");
  }

  // A poller as start-up builds one: the seen file is loaded afresh, so a second call is a
  // restart of the process.
  std::unique_ptr<Poller> start() {
    // One CloudSource serves as both signal source and configuration source, so requests of both
    // kinds land in the same recorded list and their order can be checked.
    auto p = std::make_unique<Poller>();
    p->Source = source_;
    p->Config = source_;
    auto seen = store::LoadSeen(seen_path_);
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // function that returns a pointer. The check below then keeps a failed load from being
    // dereferenced.
    EXPECT_TRUE(seen) << seen.error().Text();
    if (seen) p->Seen = *seen;
    // The order record's path is derived from the seen file's path, so both files live in the
    // temporary directory and a restart reloads both.
    auto intents = store::LoadOrderIntents(store::OrderIntentsPathFor(seen_path_));
    EXPECT_TRUE(intents) << intents.error().Text();
    if (intents) p->Intents = *intents;
    p->Logf = [this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    };
    // Records the call and reports the signal as settled unless its key is in keep_. The set is
    // looked up at call time, so a test can change keep_ between two passes without building a new
    // poller. The lambda points into the fixture, so the poller must not outlive it.
    p->Handler = [this](const base::Context&, const std::string& slug, const zelvor::Signal& s) {
      const std::string key = slug + ":" + std::to_string(s.ID);
      calls_.push_back(key);
      Processed r;
      r.outcome = {.AgentSlug = slug, .SignalID = s.ID, .Symbol = s.Symbol, .Action = s.Action};
      r.done = !keep_.contains(key);
      return r;
    };
    return p;
  }

  // Gives each of the agent's events to the poller's protection walk.
  void armProtection(Poller& p) {
    // Starts with empty stores that are not loaded from disk. A test that wants a loaded
    // ProtectionSeen must assign it after this call, or it would be overwritten here.
    p.Protection = source_;
    p.Twins = std::make_shared<store::TwinStore>();
    p.ProtectionSeen = std::make_shared<store::SeenProtection>();
  }

  // Uses the same "slug:id" form as calls_, so outcomes and handler calls can be compared with the
  // same expected list.
  std::vector<std::string> outcomeKeys(const std::vector<Outcome>& outcomes) {
    std::vector<std::string> keys;
    for (const Outcome& o : outcomes)
      keys.push_back(o.AgentSlug + ":" + std::to_string(o.SignalID));
    return keys;
  }
  // Matches a substring in any line logged since the test began, including lines from earlier
  // pollers of the same test, because lines_ is not cleared by start().
  bool logged(std::string_view needle) {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> pathsRequested() {
    std::vector<std::string> paths;
    for (const auto& r : cloud_->Requests()) paths.push_back(r.path);
    return paths;
  }

  // Declared first and so destroyed last: the capture is still in place while the members below
  // are torn down.
  base::LogCapture process_log_;  // the store's and the client's lines, kept off stderr
  ::zelvor::testing::TempDir dir_;
  std::unique_ptr<FakeCloud> cloud_;
  // Shared by the pollers of a test, so a restart keeps the same client and tokens; what it tests
  // is the reloading of the files.
  std::shared_ptr<CloudSource> source_;
  std::string seen_path_;
  base::Context ctx_ = base::Background();

  std::vector<std::string> calls_;  // "slug:id" handed to the handler, in order
  std::set<std::string> keep_;      // "slug:id" the handler leaves unsettled
  // Guards lines_. The handler's calls_ and keep_ are used without it.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(PollerTest, WalksNewSignalsOldestFirstSkipsSeenAndSavesEachSettledSignal) {
  // The marker is the highest id already processed: with alpha at 10, ids 11 and 12 are new while
  // 10 and 9 are skipped. Beta has no marker, so both of its signals are new.
  dir_.Write("seen-signals.json", R"({"high":{"alpha":10}})");
  cloud_->SetAgents(
      json::Value::Array().Push(agent("alpha")).Push(agent("idle", false)).Push(agent("beta")));
  cloud_->SetSignals("alpha", signals({12, 11, 10, 9}));
  cloud_->SetSignals("beta", signals({7, 5}));
  cloud_->SetSignals("idle", signals({3}));

  auto p = start();
  std::vector<std::string> walked;
  p->OnFollowedAgents = [&](const std::vector<std::string>& slugs) { walked = slugs; };
  // Created after start(), so the count covers the pass and not the loading before it.
  WriteCounter writes;
  auto outcomes = p->PollOnce(ctx_);
  ASSERT_TRUE(outcomes) << outcomes.error().Text();

  EXPECT_THAT(outcomeKeys(*outcomes), ElementsAre("alpha:11", "alpha:12", "beta:5", "beta:7"));
  EXPECT_THAT(calls_, ElementsAre("alpha:11", "alpha:12", "beta:5", "beta:7"));
  EXPECT_THAT(walked, ElementsAre("alpha", "beta"));
  // Four settled signals give four writes, and the save that closes the pass makes the fifth.
  // Saving per signal means a crash halfway through a pass loses no mark that was already made.
  EXPECT_EQ(writes.Renames(), 5)
      << "the seen markers are written as each signal settles, and once more at the end";
  EXPECT_EQ(dir_.Read("seen-signals.json"), R"({"high":{"alpha":12,"beta":7}})");

  // The configuration is refreshed before the agents are read, and every agent's page after.
  const auto paths = pathsRequested();
  EXPECT_THAT(paths, ElementsAre("/api/v1/fleet/execution-config", "/api/v1/fleet/agents",
                                 "/api/v1/strategies", "/api/v1/fleet/agents/alpha/signals",
                                 "/api/v1/fleet/agents/beta/signals"));

  // A restart reads the markers back and processes nothing again.
  calls_.clear();
  // The new poller knows just what is in the file, so an empty pass proves the markers were saved
  // in a form that can be read back.
  auto again = start();
  auto second = again->PollOnce(ctx_);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(second->empty());
  EXPECT_TRUE(calls_.empty());

  // Only what is newer than the markers is processed.
  cloud_->SetSignals("beta", signals({8, 7, 5}));
  auto third = again->PollOnce(ctx_);
  ASSERT_TRUE(third);
  EXPECT_THAT(outcomeKeys(*third), ElementsAre("beta:8"));
}

TEST_F(PollerTest, UnsettledSignalStaysNewUntilANewerOneIsMarked) {
  cloud_->SetAgents(agents({"alpha"}));
  cloud_->SetSignals("alpha", signals({2, 1}));
  keep_ = {"alpha:1", "alpha:2"};
  auto p = start();
  // Wraps the fixture's handler so that an unsettled signal also counts as an attempt. The init
  // capture copies the old handler before the assignment replaces it. The poller owns this lambda,
  // so the raw pointer stays valid as long as the lambda can be called.
  p->Handler = [this, inner = p->Handler, raw = p.get()](
                   const base::Context& c, const std::string& slug, const zelvor::Signal& s) {
    Processed r = inner(c, slug, s);
    if (!r.done) raw->Attempts().Add(AttemptKind::kEntry, slug, s.ID);
    return r;
  };

  ASSERT_TRUE(p->PollOnce(ctx_));
  EXPECT_THAT(calls_, ElementsAre("alpha:1", "alpha:2"));
  EXPECT_EQ(p->Attempts().Count(AttemptKind::kEntry, "alpha", 1), 1);
  // Zero stands for no marker: neither signal settled, so both come up again in the next pass.
  EXPECT_EQ(p->Seen->Highest("alpha"), 0);

  // Signal 2 settles in the next pass: signal 1, tried again just before it, is left behind
  // for good, and the counters of both are dropped.
  calls_.clear();
  keep_ = {"alpha:1"};
  ASSERT_TRUE(p->PollOnce(ctx_));
  EXPECT_THAT(calls_, ElementsAre("alpha:1", "alpha:2"));
  // The marker is a single number per agent, not a set of ids. Marking 2 therefore covers 1 as
  // well, even though 1 was never settled, and the third pass finds nothing to do.
  EXPECT_EQ(p->Seen->Highest("alpha"), 2);
  // Signal 1 was counted a second time in this pass, just before signal 2 settled. An empty table
  // shows that marking an id drops the counters at or below it, so they cannot pile up for signals
  // that will not return.
  EXPECT_EQ(p->Attempts().Size(), 0u) << ::testing::PrintToString(p->Attempts().Keys());

  calls_.clear();
  ASSERT_TRUE(p->PollOnce(ctx_));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PollerTest, AgentWhosePageFailsIsLoggedAndTheOthersRun) {
  cloud_->SetAgents(agents({"alpha", "beta", "gamma"}));
  cloud_->SetSignals("alpha", signals({1}));
  cloud_->SetSignals("beta", signals({1}));
  cloud_->SetSignals("gamma", signals({1}));
  // The failure is served once, so the second pass below reads beta's page normally.
  cloud_->AnswerOnce("GET", "/api/v1/fleet/agents/beta/signals",
                     Answer::JSON(500, R"({"detail":"boom"})"));
  auto p = start();
  armProtection(*p);

  auto outcomes = p->PollOnce(ctx_);
  ASSERT_TRUE(outcomes) << outcomes.error().Text();
  // Beta sits between the two others, so gamma's outcome shows that the walk carries on after the
  // failure and not just that earlier agents were finished.
  EXPECT_THAT(outcomeKeys(*outcomes), ElementsAre("alpha:1", "gamma:1"));
  EXPECT_TRUE(logged("agent beta: fetch signals failed: ")) << ::testing::PrintToString(lines_);
  // The failed agent's protection events are not applied in this pass.
  EXPECT_EQ(cloud_->CountOf("GET", "/api/v1/fleet/agents/alpha/protection"), 1u);
  EXPECT_EQ(cloud_->CountOf("GET", "/api/v1/fleet/agents/beta/protection"), 0u);
  EXPECT_EQ(cloud_->CountOf("GET", "/api/v1/fleet/agents/gamma/protection"), 1u);

  // Its signal stays new and is processed once the page can be read; agents whose signals are
  // all old still have their protection events applied.
  calls_.clear();
  ASSERT_TRUE(p->PollOnce(ctx_));
  // Alpha and gamma were marked in the first pass, so beta's signal is the one left to run.
  EXPECT_THAT(calls_, ElementsAre("beta:1"));
  EXPECT_EQ(cloud_->CountOf("GET", "/api/v1/fleet/agents/alpha/protection"), 2u);
  EXPECT_EQ(cloud_->CountOf("GET", "/api/v1/fleet/agents/beta/protection"), 1u);
}

TEST_F(PollerTest, UnwritableSeenFileIsLoggedAndThePassGoesOn) {
  cloud_->SetAgents(agents({"alpha"}));
  cloud_->SetSignals("alpha", signals({1}));
  auto p = start();
  // Fails just the rename step, so the new content never replaces the target and the seen file
  // does not come into being.
  base::SetWriteFileAtomicFaultForTest([](std::string_view step) {
    return step == "rename" ? base::NewError("disk full") : base::Error();
  });
  auto outcomes = p->PollOnce(ctx_);
  // Cleared before the assertions, because a failed ASSERT returns from the test at once and would
  // leave the global fault in place for the tests that follow.
  base::SetWriteFileAtomicFaultForTest(nullptr);
  ASSERT_TRUE(outcomes) << outcomes.error().Text();
  EXPECT_THAT(outcomeKeys(*outcomes), ElementsAre("alpha:1"));
  EXPECT_TRUE(logged("save seen marker failed: ")) << ::testing::PrintToString(lines_);
  EXPECT_FALSE(base::ReadFile(seen_path_));

  // The mark stays in memory, and the next pass writes it.
  calls_.clear();
  // There is no new signal in this pass, so the file checked below comes from the save at the end
  // of the pass, which retries the mark that could not be written.
  ASSERT_TRUE(p->PollOnce(ctx_));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(dir_.Read("seen-signals.json"), R"({"high":{"alpha":1}})");
}

TEST_F(PollerTest, UnreadableAgentListEndsThePassAndLeavesTheSeenFile) {
  const std::string before = R"({"high":{"alpha":1}})";
  dir_.Write("seen-signals.json", before);
  cloud_->SetAgents(agents({"alpha"}));
  cloud_->SetSignals("alpha", signals({2}));
  cloud_->AnswerOnce("GET", "/api/v1/fleet/agents", Answer::JSON(503, R"({"detail":"down"})"));
  auto p = start();

  auto outcomes = p->PollOnce(ctx_);
  ASSERT_FALSE(outcomes);
  // The pass returns the HTTP status error in a form callers can still recognise by type, and does
  // not turn it into an empty list of outcomes.
  EXPECT_TRUE(base::As<zelvor::StatusError>(outcomes.error()));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(dir_.Read("seen-signals.json"), before);
  EXPECT_EQ(cloud_->CountOf("GET", "/api/v1/fleet/agents/alpha/signals"), 0u);
  // The configuration refresh and the settlements come first and still ran.
  EXPECT_EQ(cloud_->CountOf("GET", "/api/v1/fleet/execution-config"), 1u);
}

TEST_F(PollerTest, PausedPollerTouchesNothing) {
  cloud_->SetAgents(agents({"alpha"}));
  cloud_->SetSignals("alpha", signals({1}));
  auto p = start();
  // SetPaused returns the previous state: false on the first call, true on the second, and true
  // again further down when the pause is lifted.
  EXPECT_FALSE(p->SetPaused(true));
  EXPECT_TRUE(p->SetPaused(true));
  EXPECT_TRUE(p->Paused());

  auto outcomes = p->PollOnce(ctx_);
  ASSERT_TRUE(outcomes);
  EXPECT_TRUE(outcomes->empty());
  // A paused pass returns before its first request, so even the configuration refresh is left out.
  // The result is an empty success and not an error.
  EXPECT_TRUE(cloud_->Requests().empty());
  EXPECT_FALSE(base::ReadFile(seen_path_)) << "nothing is saved while paused";
  ASSERT_TRUE(p->PollOnce(ctx_));
  // Counts over the whole log, so the expected number grows by one for each separate pause.
  auto paused_lines = [&] {
    std::lock_guard lock(mu_);
    return std::count_if(lines_.begin(), lines_.end(), [](const std::string& l) {
      return l.find("signal poll: paused") != std::string::npos;
    });
  };
  EXPECT_EQ(paused_lines(), 1) << "said once per pause, not every pass";

  EXPECT_TRUE(p->SetPaused(false));
  ASSERT_TRUE(p->PollOnce(ctx_));
  EXPECT_THAT(calls_, ElementsAre("alpha:1"));
  p->SetPaused(true);
  ASSERT_TRUE(p->PollOnce(ctx_));
  EXPECT_EQ(paused_lines(), 2) << "a new pause says it again";
}

TEST_F(PollerTest, OwnStrategiesFollowTheAgentsAndHaveNoProtectionEvents) {
  cloud_->SetAgents(agents({"alpha"}));
  cloud_->SetSignals("alpha", signals({4}));
  // Two strategies, one of them inactive; just s1 is expected in the walk.
  cloud_->SetStrategies(
      json::Value::Array()
          .Push(json::Value::Object().Set("id", "s1").Set("name", "Mine").Set("is_active", true))
          .Push(json::Value::Object().Set("id", "s2").Set("name", "Off").Set("is_active", false)));
  // The item carries no id and names its market "ticker" instead of "symbol", so the poller's
  // signal has to be built from other fields.
  cloud_->SetStrategySignals(
      "s1", json::Value::Array().Push(json::Value::Object()
                                          .Set("ticker", "ETHUSDT")
                                          .Set("action", "sell")
                                          .Set("status", "processed")
                                          .Set("created_at", "2025-03-01T12:00:00Z")));
  auto p = start();
  armProtection(*p);
  std::vector<std::string> walked;
  p->OnFollowedAgents = [&](const std::vector<std::string>& slugs) { walked = slugs; };

  auto outcomes = p->PollOnce(ctx_);
  ASSERT_TRUE(outcomes) << outcomes.error().Text();
  EXPECT_THAT(walked, ElementsAre("alpha", "ownstrategy:s1"));
  ASSERT_EQ(outcomes->size(), 2u);
  EXPECT_EQ((*outcomes)[1].AgentSlug, "ownstrategy:s1");
  EXPECT_EQ((*outcomes)[1].Symbol, "ETHUSDT");
  // 2025-03-01T12:00:00Z is 1740830400 seconds after the epoch, and a million times that gives the
  // expected id. The id has to come out the same in each pass, or the marker would not recognise
  // the signal again.
  EXPECT_EQ((*outcomes)[1].SignalID, 1740830400000000) << "creation time in Unix microseconds";
  // The prefixed slug is a local name. It must not turn up in a request path, neither for signals
  // nor for protection events.
  for (const auto& r : cloud_->Requests()) {
    EXPECT_EQ(r.path.find("ownstrategy"), std::string::npos) << r.path;
  }
  EXPECT_EQ(cloud_->CountOf("GET", "/api/v1/fleet/agents/alpha/protection"), 1u);

  // Without the strategies the pass walks the followed agents alone.
  cloud_->SetSignals("alpha", signals({5, 4}));
  // Losing the strategies costs the pass only the strategies: the followed agents still run, and
  // the callback reports the shorter list.
  cloud_->AnswerOnce("GET", "/api/v1/strategies", Answer::JSON(500, "{}"));
  auto second = p->PollOnce(ctx_);
  ASSERT_TRUE(second);
  EXPECT_THAT(outcomeKeys(*second), ElementsAre("alpha:5"));
  EXPECT_THAT(walked, ElementsAre("alpha"));
  EXPECT_TRUE(logged("own strategies: fetch failed: "));
}

TEST_F(PollerTest, ExecutionConfigurationCache) {
  auto p = start();
  int loads = 0;
  p->OnExecConfigLoaded = [&] { ++loads; };
  p->Twins = std::make_shared<store::TwinStore>();
  // A position without a connection id, as stored before connections were tracked. It gets its
  // connection from the configuration row of the same slug.
  store::Twin legacy;
  legacy.Slug = "alpha";
  legacy.Side = "long";
  legacy.Qty = 1;
  legacy.EntryPrice = 100;
  ASSERT_TRUE(p->Twins->Open("BTCUSDT", legacy));
  // An empty optional means not loaded yet, which callers must keep apart from a loaded
  // configuration with no rows, checked at the end of this test.
  EXPECT_FALSE(p->ExecConfigSnapshot()) << "nothing before the first load";

  // A failed fetch before any load leaves the cache unloaded.
  cloud_->AnswerOnce("GET", "/api/v1/fleet/execution-config", Answer::JSON(500, "{}"));
  p->LoadExecConfig(ctx_);
  EXPECT_FALSE(p->ExecConfigSnapshot());
  EXPECT_TRUE(logged("execution-config fetch failed (keeping last state): "));
  EXPECT_EQ(loads, 0);

  // Two rows for one agent: the later one wins.
  cloud_->SetExecutionConfig(
      json::Value::Array()
          .Push(json::Value::Object().Set("agent_slug", "alpha").Set("connection_id", "c1"))
          .Push(json::Value::Object().Set("agent_slug", "beta").Set("connection_id", "c3"))
          .Push(json::Value::Object().Set("agent_slug", "alpha").Set("connection_id", "c2")));
  p->LoadExecConfig(ctx_);
  auto snap = p->ExecConfigSnapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->size(), 2u);
  EXPECT_EQ(snap->at("alpha").ConnectionID, "c2");
  // The callback runs after a successful load and not after a failed one, so the failures before
  // and after this leave the count alone.
  EXPECT_EQ(loads, 1);
  // Twins written before connections were tracked get the agent's connection.
  auto twin = p->Twins->GetLeg("c2", "BTCUSDT", "long");
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->ConnectionID, "c2");
  EXPECT_TRUE(
      logged("stamped the exchange connection onto 1 local position(s) written before "
             "this desktop tracked it"));

  // A later failure keeps the last state.
  cloud_->AnswerOnce("GET", "/api/v1/fleet/execution-config", Answer::JSON(500, "{}"));
  p->LoadExecConfig(ctx_);
  ASSERT_TRUE(p->ExecConfigSnapshot());
  EXPECT_EQ(p->ExecConfigSnapshot()->size(), 2u);
  EXPECT_EQ(loads, 1);

  // No rows at all is a loaded, empty configuration.
  cloud_->SetExecutionConfig(json::Value::Array());
  p->LoadExecConfig(ctx_);
  ASSERT_TRUE(p->ExecConfigSnapshot());
  // A successful answer with no rows replaces the two rows held before. Just a failed fetch keeps
  // the old state.
  EXPECT_TRUE(p->ExecConfigSnapshot()->empty());
  EXPECT_EQ(loads, 2);
}

TEST_F(PollerTest, BadSignalItemsCostOnlyThemselves) {
  cloud_->SetAgents(agents({"alpha", "beta", "gamma"}));
  // Five items, three outcomes: the ones with a text id or a null id cannot be marked and are
  // dropped, while the one with a bad symbol still has id 2 and is passed on.
  cloud_->SetSignals("alpha", json::Value::Array()
                                  .Push(signal(4))
                                  .Push(signal(3).Set("id", "three"))  // id of the wrong type
                                  .Push(signal(2).Set("symbol", 17))   // malformed, with an id
                                  .Push(signal(0).Set("id", nullptr))  // no id
                                  .Push(signal(1)));
  cloud_->SetAnswer("GET", "/api/v1/fleet/agents/beta/signals",
                    Answer::JSON(200, R"({"items":null,"total":0,"limit":25,"offset":0})"));
  cloud_->SetSignals("gamma", signals({1}));
  auto p = start();

  auto outcomes = p->PollOnce(ctx_);
  ASSERT_TRUE(outcomes) << outcomes.error().Text();
  // An item with an id that cannot be read keeps its place, marked, for the road to record it.
  EXPECT_THAT(outcomeKeys(*outcomes), ElementsAre("alpha:1", "alpha:2", "alpha:4", "gamma:1"));
  EXPECT_FALSE(logged("agent beta: fetch signals failed")) << "a null list is an empty page";
  // The marker reaches 4 although id 3 was unreadable, so that item will not be taken up later
  // even if it becomes readable.
  EXPECT_EQ(p->Seen->Highest("alpha"), 4);
}

TEST_F(PollerTest, DamagedSeenFileTreatsListedSignalsAsProcessed) {
  // Cut off in the middle of the JSON, as a file damaged on disk might be. Whatever markers it
  // held cannot be told from it.
  dir_.Write("seen-signals.json", R"({"high":{"alpha":)");
  cloud_->SetAgents(agents({"alpha", "beta"}));
  cloud_->SetSignals("alpha", signals({3, 2, 1}));
  cloud_->SetSignals("beta", json::Value::Array());
  auto p = start();
  ASSERT_TRUE(p->Seen->MarkersLost());

  auto outcomes = p->PollOnce(ctx_);
  ASSERT_TRUE(outcomes) << outcomes.error().Text();
  EXPECT_TRUE(outcomes->empty());
  EXPECT_TRUE(calls_.empty()) << "no old signal is executed because a file was damaged";
  EXPECT_FALSE(p->Seen->MarkersLost());
  // Recovery marks alpha at its highest listed id, 3. Beta's page was empty, so it gets no entry,
  // yet it counts as read and the lost state ends.
  EXPECT_EQ(dir_.Read("seen-signals.json"), R"({"high":{"alpha":3}})");
  EXPECT_TRUE(logged("agent alpha: the record of which signals were already processed was lost"));
  EXPECT_TRUE(process_log_.Contains("could not be read")) << "the damaged file is reported";
  // Two names: the newly written seen file and the damaged one under another name.
  EXPECT_EQ(dir_.Names().size(), 2u) << "the damaged file is kept aside";

  // New signals after the recovery are processed as usual, also for an agent that had none.
  cloud_->SetSignals("alpha", signals({4, 3, 2, 1}));
  cloud_->SetSignals("beta", signals({1}));
  ASSERT_TRUE(p->PollOnce(ctx_));
  EXPECT_THAT(calls_, ElementsAre("alpha:4", "beta:1"));
}

// A damaged record of the orders on their way holds the signals of the agent it concerns, also
// across a restart, until the user confirms they have checked their exchange; the signals listed
// then are taken as processed, newer ones run. (Before, the record was dropped and its signal,
// whose order may have gone out, was processed again.)
TEST_F(PollerTest, ADamagedOrderRecordHoldsTheAgentsSignalsUntilTheUserConfirms) {
  // The quantity is text where a number belongs, so the entry cannot be used, but its key still
  // names alpha. That is why just alpha is held and beta runs.
  dir_.Write("seen-signals.json.orders",
             R"({"version":1,"intents":{"entry:2:alpha":{"kind":"entry","quantity":"x"}}})");
  cloud_->SetAgents(agents({"alpha", "beta"}));
  cloud_->SetSignals("alpha", signals({2, 1}));
  cloud_->SetSignals("beta", signals({1}));
  for (int run = 0; run < 2; ++run) {  // the hold survives a restart
    auto p = start();
    ASSERT_TRUE(p->PollOnce(ctx_));
    ASSERT_TRUE(p->PollOnce(ctx_));
    // calls_ is not cleared between the four passes. A single beta:1 shows both that beta's marker
    // outlived the restart and that alpha stayed held throughout.
    EXPECT_THAT(calls_, ElementsAre("beta:1")) << "nothing of alpha is acted on";
    EXPECT_EQ(p->HeldSignals().Slugs, std::set<std::string>{"alpha"});
  }
  EXPECT_TRUE(logged("agent alpha: its signals are held"));
  EXPECT_TRUE(process_log_.Contains("Until you confirm in the app that you have checked them"));

  auto p = start();
  // This poller is yet another restart, so the hold being confirmed was loaded from disk and not
  // remembered from the loop.
  ASSERT_TRUE(p->ConfirmHeldSignals("alpha"));
  EXPECT_FALSE(p->HeldSignals().Any());
  ASSERT_TRUE(p->PollOnce(ctx_));
  EXPECT_THAT(calls_, ElementsAre("beta:1")) << "the signals listed when confirmed never run";
  EXPECT_EQ(p->Seen->Highest("alpha"), 2);

  cloud_->SetSignals("alpha", signals({3, 2, 1}));
  p = start();  // and the confirmation was written down
  ASSERT_TRUE(p->PollOnce(ctx_));
  // The list covers the whole test: alpha 1 and 2 never reached the handler, and alpha:3 runs
  // because it is above the marker that the confirmation left at 2.
  EXPECT_THAT(calls_, ElementsAre("beta:1", "alpha:3"));
}

TEST_F(PollerTest, DamagedSeenFileSurvivesARestartBeforeAnyPassSaved) {
  dir_.Write("seen-signals.json", "\x01garbage");
  cloud_->SetAgents(agents({"alpha"}));
  cloud_->SetSignals("alpha", signals({2, 1}));
  cloud_->AnswerOnce("GET", "/api/v1/fleet/agents", Answer::JSON(503, R"({"detail":"down"})"));
  auto p = start();
  // Failing on the agent list means no agent was read, so nothing could be recovered and the lost
  // state must still be there for the next start.
  ASSERT_FALSE(p->PollOnce(ctx_)) << "the first pass ends before it saves anything";

  // The process stops here and starts again: the old signals are still not executed.
  auto restarted = start();
  EXPECT_TRUE(restarted->Seen->MarkersLost());
  ASSERT_TRUE(restarted->PollOnce(ctx_));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(dir_.Read("seen-signals.json"), R"({"high":{"alpha":2}})");
}

TEST_F(PollerTest, SeenRecoveryWaitsUntilEveryAgentWasRead) {
  dir_.Write("seen-signals.json", "not json at all");
  cloud_->SetAgents(agents({"alpha", "beta"}));
  cloud_->SetSignals("alpha", signals({2, 1}));
  cloud_->SetSignals("beta", signals({9, 8}));
  cloud_->AnswerOnce("GET", "/api/v1/fleet/agents/beta/signals", Answer::JSON(502, "{}"));
  auto p = start();
  // Alpha is recovered in this pass at 2 while beta's page fails. The pass itself succeeds, but
  // the lost state may not end, or beta's 8 and 9 would look new next time.
  ASSERT_TRUE(p->PollOnce(ctx_));
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(p->Seen->MarkersLost()) << "beta was not read, so its marker is still lost";
  EXPECT_TRUE(p->Seen->Lost("beta"));

  // A restart in between keeps the lost state from the file.
  auto restarted = start();
  EXPECT_TRUE(restarted->Seen->Lost("beta"));
  // The file saved in between has to hold both facts: alpha's marker and that other markers are
  // still missing.
  EXPECT_FALSE(restarted->Seen->Lost("alpha"));
  ASSERT_TRUE(restarted->PollOnce(ctx_));
  EXPECT_TRUE(calls_.empty()) << "beta's listed signals are old too";
  EXPECT_FALSE(restarted->Seen->MarkersLost());
  EXPECT_EQ(dir_.Read("seen-signals.json"), R"({"high":{"alpha":2,"beta":9}})");

  // The own strategies count too: while they cannot be read the recovery is not finished.
  dir_.Write("seen-signals.json", "{");
  auto third = start();
  // Both agents are readable this time, so the strategies are the one thing that holds the
  // recovery back. The second pass reads them and finishes it.
  cloud_->AnswerOnce("GET", "/api/v1/strategies", Answer::JSON(500, "{}"));
  ASSERT_TRUE(third->PollOnce(ctx_));
  EXPECT_TRUE(third->Seen->MarkersLost());
  ASSERT_TRUE(third->PollOnce(ctx_));
  EXPECT_FALSE(third->Seen->MarkersLost());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PollerTest, ProtectionEventFetchFailuresMarkTheFeedDegraded) {
  cloud_->SetAgents(agents({"alpha"}));
  auto p = start();
  armProtection(*p);
  const std::string path = "/api/v1/fleet/agents/alpha/protection";
  for (int pass = 1; pass <= 4; ++pass) {
    // Queued anew in each round, because an answer set with AnswerOnce is used up by one fetch and
    // each pass fetches alpha's events once.
    cloud_->AnswerOnce("GET", path, Answer::JSON(500, "{}"));
    ASSERT_TRUE(p->PollOnce(ctx_));
    // Passes 1 and 2 stay below the threshold; pass 3 sets the flag and pass 4 keeps it.
    EXPECT_EQ(p->ProtectionDegraded(), pass >= 3) << "pass " << pass;
  }
  EXPECT_TRUE(logged("agent alpha: protection events fetch failed (1 consecutive): "));
  EXPECT_TRUE(logged("agent alpha: protection events fetch failed (4 consecutive): "));
  int degraded_lines = 0;
  for (const std::string& l : lines_) {
    if (l.find("PROTECTION FEED DEGRADED after 3 consecutive fetch failures") !=
        std::string::npos) {
      ++degraded_lines;
    }
  }
  // Four failures but one line: the warning belongs to reaching the third failure and is not
  // repeated at the fourth.
  EXPECT_EQ(degraded_lines, 1);

  ASSERT_TRUE(p->PollOnce(ctx_));
  EXPECT_FALSE(p->ProtectionDegraded()) << "a successful fetch clears the count";
}

TEST_F(PollerTest, DamagedSeenProtectionFileTakesListedEventsAsApplied) {
  dir_.Write("seen-protection.json", R"({"order":)");
  cloud_->SetAgents(agents({"alpha"}));
  cloud_->SetProtectionEvents("alpha", json::Value::Array()
                                           .Push(protectionEvent("e2", "trailing_stop_adjusted"))
                                           .Push(protectionEvent("e1", "breakeven_set")));
  auto p = start();
  armProtection(*p);
  auto seen = store::LoadSeenProtection(dir_.File("seen-protection.json"));
  ASSERT_TRUE(seen);
  // Replaces the empty store from armProtection, so it has to come after that call.
  p->ProtectionSeen = *seen;
  ASSERT_TRUE(p->ProtectionSeen->MarkersLost());

  ASSERT_TRUE(p->PollOnce(ctx_));
  EXPECT_FALSE(p->ProtectionSeen->MarkersLost());
  EXPECT_TRUE(p->ProtectionSeen->Has("alpha", "breakeven_set", "e1"));
  EXPECT_TRUE(p->ProtectionSeen->Has("alpha", "trailing_stop_adjusted", "e2"));
  // An id that was not listed during the recovery stays unapplied, so an event arriving later is
  // still acted on.
  EXPECT_FALSE(p->ProtectionSeen->Has("alpha", "breakeven_set", "e3"));
  EXPECT_TRUE(logged("agent alpha: the record of which protection events were already applied"));
}

// Without a handler the poll runs the entry road itself.
class AllOn final : public AutoExecPolicy {
 public:
  // Rules out the automatic-execution switch as the reason for a skip, so the outcomes below come
  // from the other gates.
  bool Enabled(std::string_view) const override { return true; }
};

TEST_F(PollerTest, DefaultRoadRunsTheEntryGates) {
  cloud_->SetAgents(agents({"alpha"}));
  cloud_->SetSignals("alpha", json::Value::Array().Push(signal(2, "hold")).Push(signal(1, "buy")));
  auto p = start();
  // The fixture installs a handler by default; it has to be removed for the built-in road to run.
  p->Handler = nullptr;
  p->AutoExec = std::make_shared<AllOn>();

  auto outcomes = p->PollOnce(ctx_);
  ASSERT_TRUE(outcomes) << outcomes.error().Text();
  ASSERT_EQ(outcomes->size(), 2u);
  EXPECT_FALSE((*outcomes)[0].Executed);
  // No execution configuration was set for alpha, so the buy stops there. Outcome 0 is signal 1,
  // since the walk goes from the oldest up.
  EXPECT_EQ((*outcomes)[0].Skipped, "no BYOK subscription for this agent");
  EXPECT_EQ((*outcomes)[1].Skipped, "unsupported action: hold");
  // A refused signal counts as settled and is marked, so it is not tried and logged again in each
  // pass.
  EXPECT_EQ(p->Seen->Highest("alpha"), 2);
  EXPECT_TRUE(logged("agent alpha signal 2: unsupported action: hold"));
  EXPECT_TRUE(logged("agent alpha signal 1: no BYOK execution-config for this agent; skipping"));
}

// ---- without the cloud ----

// A signal source that answers from memory, with or without pages.
class MemorySource : public SignalSource {
 public:
  // The base class's other calls are not overridden, so the poller has to manage with these two.
  base::Result<std::vector<zelvor::FleetAgent>> FollowedAgents(const base::Context&) override {
    return agents;
  }
  base::Result<std::vector<zelvor::Signal>> AgentSignals(const base::Context&,
                                                         std::string_view slug,
                                                         int limit) override {
    limits.push_back(limit);
    // The index operator adds an empty list for a slug it does not know, so an agent without
    // signals simply has an empty page.
    return signals[std::string(slug)];
  }

  std::vector<zelvor::FleetAgent> agents;
  std::map<std::string, std::vector<zelvor::Signal>> signals;
  std::vector<int> limits;
};

zelvor::Signal memorySignal(std::int64_t id, std::string symbol = "BTCUSDT") {
  zelvor::Signal s;
  s.ID = id;
  s.Symbol = std::move(symbol);
  s.Action = "buy";
  return s;
}

TEST(PollerWalk, OutOfOrderAndRepeatedSignalsAreWalkedByAscendingIdOnce) {
  auto src = std::make_shared<MemorySource>();
  // The same agent twice, to show that it is walked once.
  src->agents = {{.Slug = "alpha", .IsFollowed = true}, {.Slug = "alpha", .IsFollowed = true}};
  src->signals["alpha"] = {memorySignal(5),           memorySignal(7), memorySignal(6, "first"),
                           memorySignal(6, "second"), memorySignal(0), memorySignal(-3)};
  Poller p;
  p.Source = src;
  p.Seen = std::make_shared<store::Seen>();
  p.Limit = 40;
  std::vector<std::string> calls;
  p.Handler = [&](const base::Context&, const std::string& slug, const zelvor::Signal& s) {
    calls.push_back(slug + ":" + std::to_string(s.ID) + ":" + s.Symbol);
    // Nothing is marked as done, so the markers cannot hide a repeat: a second walk of alpha would
    // show up as further calls.
    return Processed{.outcome = {.AgentSlug = slug, .SignalID = s.ID}, .done = false};
  };
  auto outcomes = p.PollOnce(base::Background());
  ASSERT_TRUE(outcomes);
  // Listed newest first, so of two items with one id the one listed later is the older.
  EXPECT_THAT(calls, ElementsAre("alpha:5:BTCUSDT", "alpha:6:second", "alpha:7:BTCUSDT"));
  // One entry also proves that the repeated agent was fetched once.
  EXPECT_THAT(src->limits, ElementsAre(40)) << "without pages, AgentSignals with the limit";
}

TEST(PollerWalk, MissingRequiredFieldsFailThePass) {
  Poller p;
  // The source is checked before the markers, so each error names the first thing missing. A
  // half-built poller gets an error result here instead of a crash.
  auto r = p.PollOnce(base::Background());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("no signal source"));
  p.Source = std::make_shared<MemorySource>();
  r = p.PollOnce(base::Background());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("no seen-signal markers"));
}

TEST(SideFromAction, ReadsBuyAndSellInAnyCase) {
  const std::map<std::string, std::string> cases = {
      {"buy", "long"},    {" BUY ", "long"}, {"Long", "long"}, {"sell", "short"},
      {"SHORT", "short"}, {"hold", ""},      {"exit", ""},     {"", ""},
  };
  // Surrounding spaces and letter case are ignored. An action that opens no position, such as
  // "hold" or "exit", gives an empty side, which callers must treat as no side at all.
  for (const auto& [action, side] : cases) EXPECT_EQ(sideFromAction(action), side) << action;
}

TEST(ReportRetry, APauseThatDoublesFromThirtySecondsToAnHour) {
  // The pause is 30 seconds doubled for each attempt after the first. Attempt 7 gives 30 × 64 =
  // 1920 seconds, or 32 minutes; attempt 8 would give 64 minutes and is cut to the hour.
  EXPECT_EQ(reportRetryAfter(1), base::Second * 30);
  EXPECT_EQ(reportRetryAfter(2), base::Minute);
  EXPECT_EQ(reportRetryAfter(7), base::Minute * 32);
  EXPECT_EQ(reportRetryAfter(8), base::Hour);
  // Doubling 59 times would overflow a 64-bit count even in whole seconds, so the cap has to take
  // effect before the multiplication gets that far.
  EXPECT_EQ(reportRetryAfter(60), base::Hour);
}

}  // namespace poller_test
}  // namespace zelvor::poller
