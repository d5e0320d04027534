// Signal-log rows, failure reports and executor resolution.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "poller/entry_fakes_test.h"
#include "poller/poller.h"
#include "store/logs.h"

namespace zelvor::poller {
namespace rows_test {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The subscription id is derived from the connection (c1 gives sub-c1), so a test can tell that
// both values in a report came from the same row.
zelvor::ExecAgentConfig configRow(std::string slug, std::string connection) {
  zelvor::ExecAgentConfig c;
  c.AgentSlug = std::move(slug);
  c.ConnectionID = std::move(connection);
  c.SubscriptionID = "sub-" + c.ConnectionID;
  c.BrokerType = "bybit";
  return c;
}

// The levels are those of a long (stop 2900, entry 3000, target 3300) whatever the action, so a
// side of "short" in a row can only have come from the action.
zelvor::Signal signalOf(std::int64_t id, std::string action) {
  zelvor::Signal s;
  s.ID = id;
  s.Symbol = "ETHUSDT";
  s.Action = std::move(action);
  s.Assessment = "aligned";
  s.Confidence = 0.7;
  s.EntryPrice = 3000;
  s.StopLossPrice = 2900;
  s.TakeProfitPrice = 3300;
  return s;
}

// A row is told from its repeats by signal, outcome and reason together. The counts below follow
// from that: two rows for signal 12 and one for 123 make three, and forgetting signal 12 lets one
// more in.
TEST(SignalLogAppend, OnePerSignalOutcomeAndReasonUntilSettled) {
  Poller p;
  p.SignalLog = std::make_shared<store::SignalLog>();
  PollerPeer peer(p);
  // 12 is the beginning of 123, so a forget that matched ids by their leading digits would drop
  // the rows of both signals and fail the count of four.
  const zelvor::Signal s12 = signalOf(12, "sell");
  const zelvor::Signal s123 = signalOf(123, "close");

  peer.appendSignalLogDetail("alpha", s12, "failed", "venue said no", false, false);
  // An exact repeat, which adds nothing; the next call differs in its reason alone and does add a
  // row.
  peer.appendSignalLogDetail("alpha", s12, "failed", "venue said no", false, false);
  peer.appendSignalLogDetail("alpha", s12, "failed", "venue said no (again)", false, false);
  peer.appendSignalLogDetail("alpha", s123, "blocked", "venue said no", true, true);
  ASSERT_EQ(p.SignalLog->Recent(0).size(), 3u) << "a changed reason is a row of its own";

  // Settling signal 12 forgets its rows only, not those of 123.
  peer.forgetSignalLogRows("alpha", 12);
  // Forgetting clears what suppresses repeats, not the rows already logged: this call adds a
  // fourth row, while the one for 123 is still held back as a repeat.
  peer.appendSignalLogDetail("alpha", s12, "failed", "venue said no", false, false);
  peer.appendSignalLogDetail("alpha", s123, "blocked", "venue said no", true, true);
  auto rows = p.SignalLog->Recent(0);
  ASSERT_EQ(rows.size(), 4u);

  // Recent lists the newest first, so the row added after the forget comes ahead of the one for
  // 123, though signal 12 was also the first logged.
  const store::SignalEntry& newest = rows[0];
  EXPECT_EQ(newest.ID, 12);
  EXPECT_EQ(newest.Side, "short");
  EXPECT_EQ(newest.Assessment, "aligned");
  EXPECT_EQ(newest.Confidence, 0.7);
  EXPECT_EQ(newest.EntryPrice, 3000);
  EXPECT_EQ(newest.Stop, 2900);
  EXPECT_EQ(newest.TP, 3300);
  EXPECT_EQ(newest.AgentTicker, "");
  EXPECT_FALSE(newest.Protected);
  const store::SignalEntry& close = rows[1];
  EXPECT_EQ(close.ID, 123);
  EXPECT_EQ(close.Side, "") << "a closing action names no side";
  EXPECT_TRUE(close.Retriable);
  EXPECT_TRUE(close.Overridable);

  // With no SignalLog set the append has to return quietly; there is nothing to assert, and
  // reaching the end of the test is the check.
  Poller without_log;
  PollerPeer(without_log).appendSignalLogDetail("alpha", s12, "failed", "x", false, false);
}

// Four reports cover the cases: a service agent with a row, an own strategy with a row, the bare
// prefix with nothing after it, and an agent without a row. An agent without a row is still
// reported, with its connection fields left empty.
TEST(FailureReports, CarryTheAgentsConnectionAndOnlyTheServicesSignalIds) {
  Poller p;
  auto reporter = std::make_shared<FakeReporter>();
  auto config = std::make_shared<FakeConfig>();
  config->rows = {configRow("alpha", "c1"), configRow("ownstrategy:42", "c2")};
  p.Reporter = reporter;
  p.Config = config;
  // The rows have to be loaded before the first report, as the connection, subscription and venue
  // are filled in from the loaded configuration.
  p.LoadExecConfig(base::Background());
  PollerPeer peer(p);

  peer.reportExecFailure("alpha", "ETHUSDT", "long", "refused", 7);
  peer.reportExecFailure("ownstrategy:42", "ETHUSDT", "short", "refused", 8);
  peer.reportExecFailure("ownstrategy:", "ETHUSDT", "", "refused", 9);
  peer.reportExecFailure("beta", "ETHUSDT", "long",
                         "binance said: invalid request, token=AbCdEf0123456789xyz", 10);

  const auto& f = reporter->failures;
  // Failures are kept in the order of the calls, so f[0] to f[3] answer to signal ids 7 to 10.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].CommunitySignalID, 7);
  EXPECT_EQ(f[0].ConnectionID, "c1");
  EXPECT_EQ(f[0].SubscriptionID, "sub-c1");
  EXPECT_EQ(f[0].Venue, "bybit");
  EXPECT_EQ(f[0].Source, "desktop:auto:alpha");
  EXPECT_EQ(f[0].Symbol, "ETHUSDT");
  EXPECT_EQ(f[0].Side, "long");
  EXPECT_EQ(f[1].CommunitySignalID, std::nullopt) << "own-strategy ids are not the service's";
  EXPECT_EQ(f[1].ConnectionID, "c2");
  EXPECT_EQ(f[2].CommunitySignalID, 9) << "\"ownstrategy:\" alone is no own strategy";
  EXPECT_EQ(f[3].ConnectionID, "") << "no configuration, no connection";
  EXPECT_EQ(f[3].SubscriptionID, "");
  EXPECT_EQ(f[3].Venue, "");
  // The name and value of the token go together, while the words before them stay, so the reason
  // remains readable.
  EXPECT_EQ(f[3].Reason, "binance said: invalid request, [REDACTED]")
      << "secrets never leave the machine";

  Poller quiet;  // no reporter: nothing to do, nothing fails
  PollerPeer(quiet).reportExecFailure("alpha", "ETHUSDT", "long", "refused", 1);
}

// Walks one agent through four setups in turn: moved to another connection, left without a row,
// pointed at a connection the factory cannot build, and run with no factory. The steps share one
// Poller, so their order matters.
TEST(ExecutorResolution, ATwinStaysOnTheConnectionItWasOpenedOn) {
  base::LogCapture quiet;
  Poller p;
  std::vector<std::string> lines;
  p.Logf = [&](std::string_view m) { lines.emplace_back(m); };
  auto config = std::make_shared<FakeConfig>();
  auto executors = std::make_shared<FakeExecutors>();
  // Both carry the same venue name, so the expectations compare pointers: a mix-up of two accounts
  // on one venue would not show in the name.
  auto c1 = std::make_shared<FakeExecutor>("bybit");
  auto c2 = std::make_shared<FakeExecutor>("bybit");
  auto fallback = std::make_shared<FakeExecutor>("paper");
  executors->by_connection = {{"c1", c1}, {"c2", c2}};
  p.Config = config;
  p.Executors = executors;
  p.Executor = fallback;
  PollerPeer peer(p);

  // The agent moved from c1 to c2.
  config->rows = {configRow("alpha", "c2")};
  p.LoadExecConfig(base::Background());
  lines.clear();  // what loading the configuration says is not this test's business
  // The connection id is the one difference between the two twins; without it there is nothing to
  // hold a twin to an account.
  const store::Twin on_c1{
      .Slug = "alpha", .Symbol = "ETHUSDT", .Side = "long", .ConnectionID = "c1"};
  const store::Twin legacy{.Slug = "alpha", .Symbol = "ETHUSDT", .Side = "long"};
  // The factory could still build c1, yet the twin gets no executor: a mismatch with the agent's
  // present connection is refused, not worked around.
  EXPECT_EQ(peer.executorForTwin(on_c1), nullptr);
  EXPECT_THAT(lines, ElementsAre("refusing to act on long ETHUSDT: it was opened on connection c1 "
                                 "but agent alpha now points at c2 -- acting would send the order "
                                 "to the wrong exchange account"));
  EXPECT_EQ(peer.executorForTwin(legacy), c2) << "a legacy twin follows the agent";
  EXPECT_EQ(peer.executorFor("alpha"), c2);

  // The agent's configuration went away.
  config->rows.clear();
  p.LoadExecConfig(base::Background());
  // ElementsAre demands the exact list, so lines from loading or from the step before would fail
  // the next check.
  lines.clear();
  EXPECT_EQ(peer.executorForTwin(on_c1), nullptr);
  EXPECT_THAT(lines, ElementsAre("refusing to act on long ETHUSDT: it was opened on connection c1 "
                                 "but agent alpha has no execution config now (deactivated, or "
                                 "not loaded yet) -- acting would send the order to the default "
                                 "exchange account"));
  // The same missing row that blocks the twin of c1 sends the legacy twin to the default executor,
  // as it names no connection that could disagree.
  EXPECT_EQ(peer.executorForTwin(legacy), fallback);
  EXPECT_EQ(peer.executorFor("alpha"), fallback);

  // A factory failure gives none, logged.
  config->rows = {configRow("alpha", "c9")};
  p.LoadExecConfig(base::Background());
  lines.clear();
  // The default executor is still set but must not step in here: the agent has a connection of its
  // own, and falling back would trade on a different account.
  EXPECT_EQ(peer.executorFor("alpha"), nullptr);
  EXPECT_THAT(lines, ElementsAre("agent alpha: no executor for connection c9 (bybit): no vaulted "
                                 "credentials for connection \"c9\""));

  // Without a factory every agent trades the default executor.
  p.Executors = nullptr;
  // The row still names c9, which failed a moment ago; with no factory the row is not used to pick
  // an executor.
  EXPECT_EQ(peer.executorFor("alpha"), fallback);
}

TEST(ExecutorResolution, ALiveConnectionIsOneThatTradesRealMoney) {
  Poller p;
  auto config = std::make_shared<FakeConfig>();
  auto executors = std::make_shared<FakeExecutors>();
  auto venue = std::make_shared<FakeExecutor>("bybit");
  executors->by_connection = {{"c1", venue}};
  p.Config = config;
  p.Executors = executors;
  config->rows = {configRow("alpha", "c1")};
  p.LoadExecConfig(base::Background());
  PollerPeer peer(p);

  // The class is changed on the shared executor with no reload in between, so the answer has to
  // come from the executor at the time of asking.
  for (const char* cls : {"crypto", "options", "equities", "forex_cfd"}) {
    venue->caps.AssetClass = cls;
    EXPECT_EQ(peer.connectionIsLive("alpha"), std::make_pair(true, std::string("c1"))) << cls;
  }
  for (const char* cls : {"paper", "webhook"}) {
    venue->caps.AssetClass = cls;
    // The connection id is returned even when it is not live.
    EXPECT_EQ(peer.connectionIsLive("alpha"), std::make_pair(false, std::string("c1"))) << cls;
  }
  // A class this app does not know, or none (the connector could not be built), may be a live
  // account: the acknowledgement is asked for.
  for (const char* cls : {"", "futures_x"}) {
    venue->caps.AssetClass = cls;
    EXPECT_EQ(peer.connectionIsLive("alpha"), std::make_pair(true, std::string("c1"))) << cls;
    EXPECT_TRUE(peer.liveClassUnknown("alpha")) << cls;
  }
  venue->caps.AssetClass = "crypto";
  // An account counts as a test one when the row and the credentials both say so. The steps go
  // through row test with credentials live (live), both test (not live), and row live with
  // credentials test (live).
  config->rows[0].IsTestnet = true;
  p.LoadExecConfig(base::Background());
  // The orders go out with the credentials' network: the row alone cannot make it a test one.
  EXPECT_EQ(peer.connectionIsLive("alpha"), std::make_pair(true, std::string("c1")))
      << "the row says testnet, the credentials say live";
  // This takes effect without a reload, being read from the executor; a change to the row needs
  // LoadExecConfig first, as the steps around it show.
  venue->testnet = true;
  EXPECT_EQ(peer.connectionIsLive("alpha"), std::make_pair(false, std::string("c1")));
  config->rows[0].IsTestnet = false;
  p.LoadExecConfig(base::Background());
  EXPECT_EQ(peer.connectionIsLive("alpha"), std::make_pair(true, std::string("c1")))
      << "the credentials say testnet, the row says live";
  // Unlike an agent with a row and an unknown class, one with neither row nor executor has no
  // account that could be live.
  EXPECT_EQ(peer.connectionIsLive("nobody"), std::make_pair(false, std::string()))
      << "no configuration and no default executor";
}

// Being live and trading options are answered separately: the testnet settles the first and leaves
// the second to the asset class, which is why changing the class alone flips it below.
TEST(ExecutorResolution, AnOptionsAgentOnATestnetIsNotLiveButTradesOptions) {
  Poller p;
  auto config = std::make_shared<FakeConfig>();
  auto executors = std::make_shared<FakeExecutors>();
  auto venue = std::make_shared<FakeExecutor>("deribit");
  venue->caps.AssetClass = "options";
  venue->testnet = true;
  executors->by_connection = {{"c1", venue}};
  p.Config = config;
  p.Executors = executors;
  config->rows = {configRow("alpha", "c1")};
  config->rows[0].IsTestnet = true;
  p.LoadExecConfig(base::Background());
  EXPECT_FALSE(p.LiveMirrorConnection("alpha").live);
  EXPECT_TRUE(p.LiveMirrorIsOptions("alpha"));
  venue->caps.AssetClass = "crypto";
  EXPECT_FALSE(p.LiveMirrorIsOptions("alpha"));
  EXPECT_FALSE(p.LiveMirrorIsOptions("nobody")) << "no executor";
}

TEST(ExecutorResolution, LiveMirrorConnectionIsUnknownUntilTheConfigurationLoads) {
  Poller p;
  auto config = std::make_shared<FakeConfig>();
  auto executors = std::make_shared<FakeExecutors>();
  executors->by_connection = {{"c1", std::make_shared<FakeExecutor>("bybit")}};
  p.Config = config;
  p.Executors = executors;
  config->rows = {configRow("alpha", "c1")};

  // The row is already in the source but not loaded. The known flag is what tells this state from
  // an agent without a connection: both give live false and an empty id, and "nobody" below
  // differs by known alone.
  Poller::LiveMirror before = p.LiveMirrorConnection("alpha");
  EXPECT_FALSE(before.known);
  EXPECT_FALSE(before.live);
  EXPECT_EQ(before.connectionID, "");

  p.LoadExecConfig(base::Background());
  Poller::LiveMirror after = p.LiveMirrorConnection("alpha");
  EXPECT_TRUE(after.known);
  EXPECT_TRUE(after.live);
  EXPECT_EQ(after.connectionID, "c1");
  Poller::LiveMirror none = p.LiveMirrorConnection("nobody");
  EXPECT_TRUE(none.known);
  EXPECT_FALSE(none.live);
  EXPECT_EQ(none.connectionID, "");
}

}  // namespace rows_test
}  // namespace zelvor::poller
