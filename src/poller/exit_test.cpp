/*
 * Drives closing signals through the poller's exit road and checks what each leaves behind: the
 * close sent to the executor, the local twin, the trade-log row, the signal-log row, the report to
 * the service, the log line and the retry counter. A fixture joins one poller to fresh stores, a
 * scripted executor and a recording reporter; a test opens a twin, queues the answers its closes
 * will get, and sends the signal in. The returned done flag says whether the signal is settled:
 * false means that it stays open for another pass, and Executed says whether this pass carried it
 * out. The last tests run whole polling passes instead, to show how an exit still being retried
 * ends when a newer signal overtakes it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "broker/connector.h"
#include "broker/risk.h"
#include "execution/lifecycle.h"
#include "net/curl_transport.h"
#include "net/outcome.h"
#include "poller/close_test_util.h"
#include "poller/poller.h"
#include "store/seen.h"
#include "timeutil/timeutil.h"

namespace zelvor::poller {
namespace exit_test {

using closefakes::BlindFakeExecutor;
using closefakes::FakeExecState;
using closefakes::FakeExecutor;
using closefakes::FakeReporter;
using closefakes::FixedConfig;
using closefakes::FixedExecutors;

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// One minute after the creation time exitSignal gives its signals. The fixture's poller and the
// signal-age test both run on this instant, so no result depends on the real clock.
const base::Time kNow = base::Time::UnixNano(1'740'830'400'000'000'000);  // 2025-03-01T12:00Z

// The defaults make a full exit of a long position: a sell on BTCUSDT with no close fraction. The
// id matters between calls, because attempts are counted per signal: the same id continues a
// retry, a new id starts afresh.
zelvor::Signal exitSignal(std::int64_t id, std::string action = "sell",
                          std::string symbol = "BTCUSDT",
                          std::optional<double> fraction = std::nullopt) {
  zelvor::Signal s;
  s.ID = id;
  s.Action = std::move(action);
  s.Symbol = std::move(symbol);
  s.CreatedAt = "2025-03-01T11:59:00Z";
  s.Confidence = 0.7;
  s.CloseFraction = fraction;
  return s;
}

// Builds the typed error that lets the exit road tell "the order ended without a fill" from a
// plain failure. The reason is the part that comes back at the end of reports, so tests pass their
// own.
base::Error notFilled(std::string reason) {
  return base::NewTypedError(
      execution::CloseNotFilledError{"paper", "BTCUSDT", "o-1", std::move(reason)});
}

// Holds one poller with its fakes. The twins, the signals and the configured rows all belong to
// the agent "abc"; a twin opened under another slug would not belong to the agent whose signals
// exit() sends.
class ExitRoadTest : public ::testing::Test {
 protected:
  // Also called by hand inside loops to give a case fresh stores. It replaces state_, so a test
  // must set up its script and its special executor after the call, but it only hands over
  // reporter_, so a new reporter must be made before it. Captured log lines and the loaded
  // configuration are carried over.
  void SetUp() override {
    state_ = std::make_shared<FakeExecState>();
    useExecutor(std::make_shared<FakeExecutor>(state_));
    p_.Twins = std::make_shared<store::TwinStore>();
    // A case run again on this poller reports a position of its own: its reports' keys are new.
    p_.Outbox = std::make_shared<store::ReportOutbox>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    p_.SignalLog = std::make_shared<store::SignalLog>();
    p_.Reporter = reporter_;
    p_.Now = [] { return kNow; };
    // Takes the lock for each line, and lines() takes the same lock to copy them, so a message
    // logged from another thread cannot tear the list.
    p_.Logf = [this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    };
  }

  // Copies the pointer before moving it into the poller; the other order would leave executor_
  // null.
  void useExecutor(std::shared_ptr<exec::Executor> e) {
    executor_ = e;
    p_.Executor = std::move(e);
  }

  // Opens the twin and its trade-log row together, with the record id as the row's id, so that a
  // close can find the row from the twin. An empty record stands for a position the service has
  // not named. The twin is returned for tests that must change or close it later.
  store::Twin openTwin(std::string symbol, std::string side, double qty, double entry,
                       std::string record = "rec-7", std::string connection = "") {
    store::Twin t;
    t.Slug = "abc";
    t.Symbol = symbol;
    t.Side = side;
    t.Qty = qty;
    t.EntryPrice = entry;
    t.RealRecordID = std::move(record);
    t.ConnectionID = std::move(connection);
    t.Origin = "mirror";
    t.OpenedAt = kNow;
    EXPECT_TRUE(p_.Twins->Open(symbol, t));
    EXPECT_TRUE(p_.TradeLog->Open(store::TradeEntry{.ID = t.RealRecordID,
                                                    .Slug = "abc",
                                                    .Symbol = symbol,
                                                    .Side = side,
                                                    .Action = side == "long" ? "buy" : "sell",
                                                    .EntryPrice = entry,
                                                    .Qty = qty,
                                                    .OpenedAt = kNow}));
    return t;
  }

  // Loads the row at once, because exit() goes straight to the exit road without a polling pass.
  // The row decides which connection, and so which twins, the agent's exits look at.
  void configure(zelvor::ExecAgentConfig row) {
    auto cfg = std::make_shared<FixedConfig>();
    cfg->rows = {std::move(row)};
    p_.Config = cfg;
    p_.LoadExecConfig(base::Background());
  }

  // Runs the exit road alone for agent "abc". The signal is not marked seen, so calling it again
  // with the same signal plays a retry or a replay.
  Processed exit(const zelvor::Signal& s) { return PollerTestPeer(p_).Exit("abc", s); }

  // Reverses the log's newest-first order, so rows()[0] is the first row written and rows().back()
  // the latest.
  std::vector<store::SignalEntry> rows() {
    std::vector<store::SignalEntry> r = p_.SignalLog->Recent(0);
    std::reverse(r.begin(), r.end());
    return r;
  }
  // Returns a copy, so logged() can search it without holding the lock.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Matches any part of any line. Lines are not cleared between the cases of a loop, so a match
  // may come from an earlier case unless the text carries the signal id.
  bool logged(std::string_view part) {
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  Poller p_;
  // Shared with the executor, so a test can still queue answers or change the venue's behaviour
  // once the poller holds it. Answers in closes are used in order; when the queue is empty a close
  // succeeds, which several tests rely on. Each close is noted in calls as symbol, side and
  // percentage.
  std::shared_ptr<FakeExecState> state_;
  std::shared_ptr<exec::Executor> executor_;
  // Created here and not in SetUp, so a test that runs SetUp again chooses whether to start with
  // an empty reporter.
  std::shared_ptr<FakeReporter> reporter_ = std::make_shared<FakeReporter>();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ExitRoadTest, FullExitClosesTwinReportsAndLogs) {
  openTwin("BTCUSDT", "long", 0.5, 100);
  state_->closes.push_back(exec::CloseFill{.Price = 110,
                                           .Quantity = 0.5,
                                           .OrderID = "close-9",
                                           .PriceSource = "mark",
                                           .FilledAt = kNow});

  Processed r = exit(exitSignal(41));

  EXPECT_TRUE(r.done);
  EXPECT_TRUE(r.outcome.Executed);
  EXPECT_EQ(r.outcome.Skipped, "");
  // The last number is the percentage of the position to close, not a quantity.
  EXPECT_THAT(state_->calls, ElementsAre("Close BTCUSDT long 100"));
  EXPECT_EQ(p_.Twins->Count(), 0u);

  ASSERT_THAT(reporter_->closes, SizeIs(1));
  const zelvor::TrackRealCloseRequest& c = reporter_->closes[0];
  // The close report names the record stored on the twin when it was opened.
  EXPECT_EQ(c.ID, "rec-7");
  EXPECT_EQ(c.ExitPrice, 110);
  EXPECT_EQ(c.ExitQuantity, 0.5);
  EXPECT_EQ(c.Note, "fleet auto-execute exit");
  EXPECT_EQ(c.PriceSource, "mark");
  EXPECT_EQ(c.ExitTimestamp, kNow);
  EXPECT_THAT(reporter_->failures, IsEmpty());

  std::vector<store::TradeEntry> trades = p_.TradeLog->Recent(0);
  ASSERT_THAT(trades, SizeIs(1));
  EXPECT_EQ(trades[0].ExitPrice, 110);
  EXPECT_EQ(trades[0].ClosedAt, kNow);
  // Bought at 100 and sold at 110: (110 - 100) / 100 is a gain of 10 percent.
  EXPECT_NEAR(trades[0].PnLPct.value_or(0), 10, 1e-9);
  EXPECT_EQ(trades[0].CloseOrderID, "close-9");

  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].Outcome, "executed");
  EXPECT_EQ(rows()[0].Reason, "closed on paper: 0.5 @ 110");
  // The row carries the side of the signal's own action, and a sell is "short", although the twin
  // that was closed is long.
  EXPECT_EQ(rows()[0].Side, "short");
  EXPECT_TRUE(logged("agent abc signal 41: exited BTCUSDT qty=0.50000000 at 110.00000000"));
  EXPECT_EQ(p_.Attempts().Size(), 0u);
}

// The close fraction decides between the full and the partial road.
TEST_F(ExitRoadTest, CloseFractionChoosesThePercentage) {
  struct Case {
    std::optional<double> fraction;
    std::string call;
  };
  // Only a fraction between 0 and 1 makes a partial exit: 0.25 is sent as 25. A fraction of 1,
  // zero, a negative one or none at all closes everything.
  const std::vector<Case> cases = {
      {0.25, "Close BTCUSDT long 25"},          {1.0, "Close BTCUSDT long 100"},
      {0.0, "Close BTCUSDT long 100"},          {-0.5, "Close BTCUSDT long 100"},
      {std::nullopt, "Close BTCUSDT long 100"},
  };
  std::int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // ElementsAre compares the whole list, so the calls of the case before must go.
    state_->calls.clear();
    // A partial exit leaves its twin in the store, so each case gets a store of its own and starts
    // with one whole position of 1.
    p_.Twins = std::make_shared<store::TwinStore>();
    openTwin("BTCUSDT", "long", 1, 100);
    Processed r = exit(exitSignal(id++, "sell", "BTCUSDT", c.fraction));
    EXPECT_TRUE(r.done);
    EXPECT_THAT(state_->calls, ElementsAre(c.call));
  }
}

TEST_F(ExitRoadTest, PartialExitReducesTwinAndReportsUpdate) {
  openTwin("BTCUSDT", "long", 2, 100);
  // 25 percent of the 2 held is 0.5, which leaves 1.5 in the twin.
  state_->closes.push_back(exec::CloseFill{.Price = 110, .Quantity = 0.5, .OrderID = "c"});

  Processed r = exit(exitSignal(7, "sell", "BTCUSDT", 0.25));

  EXPECT_TRUE(r.done);
  EXPECT_TRUE(r.outcome.Executed);
  // The empty first argument is the connection: openTwin sets none unless it is told to.
  std::optional<store::Twin> left = p_.Twins->GetLeg("", "BTCUSDT", "long");
  ASSERT_TRUE(left);
  EXPECT_DOUBLE_EQ(left->Qty, 1.5);
  ASSERT_THAT(reporter_->updates, SizeIs(1));
  EXPECT_EQ(reporter_->updates[0].Status, "partial");
  ASSERT_TRUE(reporter_->updates[0].Fill);
  EXPECT_EQ(reporter_->updates[0].Fill->Note, "fleet auto-execute partial exit (25%)");
  // The fill's side is that of the order that was sent. Selling part of a long is a "short" fill.
  EXPECT_EQ(reporter_->updates[0].Fill->Side, "short");
  EXPECT_THAT(reporter_->closes, IsEmpty());
  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].Reason, "partial exit 25%: closed on paper: 0.5 @ 110");
  EXPECT_TRUE(logged("agent abc signal 7: partial exit 25% of BTCUSDT qty=0.50000000"));
  // The trade-log row stays open while part of the position is held.
  EXPECT_FALSE(p_.TradeLog->Recent(0)[0].ClosedAt);
}

// A partial exit replayed after a crash (its share closed, the signal not yet marked seen)
// finds the twin marked as reduced by it and closes nothing more; another signal's partial
// exit, and a full exit, still act.
TEST_F(ExitRoadTest, APartialExitReplayedAfterACrashIsNotCarriedOutAgain) {
  openTwin("BTCUSDT", "long", 2, 100);
  state_->closes.push_back(exec::CloseFill{.Price = 110, .Quantity = 1, .OrderID = "c"});
  ASSERT_TRUE(exit(exitSignal(7, "sell", "BTCUSDT", 0.5)).outcome.Executed);
  // The marker joins agent, road and signal id. It lives on the twin beside the reduced quantity,
  // so after a restart the twin itself tells whether this signal's share is already gone.
  EXPECT_EQ(p_.Twins->GetLeg("", "BTCUSDT", "long")->LastReducedBy, "abc:exit:7");

  // No answer is queued, and the fake would fill a close all the same, so the single entry in
  // calls proves that the replay stopped before the executor.
  Processed replay = exit(exitSignal(7, "sell", "BTCUSDT", 0.5));
  EXPECT_TRUE(replay.done);
  EXPECT_FALSE(replay.outcome.Executed);
  EXPECT_THAT(state_->calls, SizeIs(1)) << "closed once";
  EXPECT_DOUBLE_EQ(p_.Twins->GetLeg("", "BTCUSDT", "long")->Qty, 1);
  EXPECT_THAT(reporter_->updates, SizeIs(1));
  ASSERT_THAT(rows(), SizeIs(2));
  // The row says "executed" because the signal was carried out, while the result's Executed stays
  // false because this pass did nothing.
  EXPECT_EQ(rows()[1].Outcome, "executed");
  EXPECT_EQ(rows()[1].Reason,
            "partial exit 50%: carried out before the app restarted; not sent again");
  EXPECT_TRUE(
      logged("agent abc signal 7: partial exit 50% of BTCUSDT was carried out before "
             "the app restarted -- NOT sending it again"));

  // Signal 8 does not match the marker left by 7, so it acts: half of the remaining 1 is sold and
  // 0.5 is left.
  state_->closes.push_back(exec::CloseFill{.Price = 110, .Quantity = 0.5, .OrderID = "d"});
  EXPECT_TRUE(exit(exitSignal(8, "sell", "BTCUSDT", 0.5)).outcome.Executed);
  EXPECT_DOUBLE_EQ(p_.Twins->GetLeg("", "BTCUSDT", "long")->Qty, 0.5);
  // The id is 8 again, which the twin now bears as its marker. Without a fraction it is a full
  // exit, and the marker holds back only a repeated partial one.
  state_->closes.push_back(exec::CloseFill{.Price = 110, .Quantity = 0.5, .OrderID = "e"});
  EXPECT_TRUE(exit(exitSignal(8)).outcome.Executed) << "a full exit closes what is left";
  EXPECT_EQ(p_.Twins->Count(), 0u);
  EXPECT_THAT(state_->calls, SizeIs(3));
}

// The action first picks the leg: a sell looks for a long. Failing that, a lone twin on the symbol
// is taken; with two candidates the road refuses to guess, and with none there is nothing to do.
TEST_F(ExitRoadTest, WhichTwinASignalCloses) {
  // Only a short twin: a "sell" finds no long leg and falls back to the symbol's one twin.
  openTwin("ETHUSDT", "short", 1, 100);
  Processed r = exit(exitSignal(1, "sell", "ETHUSDT"));
  EXPECT_TRUE(r.outcome.Executed);
  EXPECT_THAT(state_->calls, ElementsAre("Close ETHUSDT short 100"));

  // A hedged pair and an action without a side: nothing is closed, the row is "blocked".
  state_->calls.clear();
  openTwin("BTCUSDT", "long", 1, 100);
  openTwin("BTCUSDT", "short", 1, 100);
  // "exit" names no side, so neither leg of the pair is preferred. The signal is settled at once,
  // since another pass would face the same choice.
  r = exit(exitSignal(2, "exit", "BTCUSDT"));
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(r.outcome.Executed);
  EXPECT_THAT(r.outcome.Skipped, HasSubstr("more than one open position matches BTCUSDT"));
  EXPECT_THAT(state_->calls, IsEmpty());
  EXPECT_EQ(rows().back().Outcome, "blocked");
  EXPECT_THAT(rows().back().Reason, HasSubstr("does not say which to close"));

  // Nothing held on the symbol.
  r = exit(exitSignal(3, "sell", "SOLUSDT"));
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.outcome.Skipped, "no local twin to exit");
  EXPECT_EQ(rows().back().Outcome, "skipped");
  EXPECT_EQ(rows().back().Reason, "no local twin to exit (nothing to close)");
  EXPECT_TRUE(logged("agent abc signal 3: no local twin to exit for SOLUSDT"));
  // Neither a blocked exit nor one with nothing to close is reported to the service as a failure;
  // both end in the signal log alone.
  EXPECT_THAT(reporter_->failures, IsEmpty());
}

TEST_F(ExitRoadTest, ExitLooksOnlyAtTheAgentsConnection) {
  configure({.AgentSlug = "abc", .ConnectionID = "c2", .BrokerType = "paper"});
  // The twin sits on c1 while the agent now trades through c2. The exit must not reach across and
  // close a position held on another connection.
  openTwin("BTCUSDT", "long", 1, 100, "rec-1", "c1");
  Processed r = exit(exitSignal(1));
  EXPECT_EQ(r.outcome.Skipped, "no local twin to exit");
  EXPECT_THAT(state_->calls, IsEmpty());
}

TEST_F(ExitRoadTest, FailuresAreRetriedAndSucceedOnTheThirdPass) {
  openTwin("BTCUSDT", "long", 1, 100);
  // Only two failures are queued, so the third pass finds the queue empty and its close fills.
  state_->closes.push_back(base::Unexpected(base::NewError("venue busy")));
  state_->closes.push_back(base::Unexpected(base::NewError("venue busy")));

  Processed r1 = exit(exitSignal(5));
  EXPECT_FALSE(r1.done);
  EXPECT_EQ(r1.outcome.Skipped, "close error: venue busy");
  EXPECT_TRUE(logged("agent abc signal 5: close failed (attempt 1/3, will retry): venue busy"));
  Processed r2 = exit(exitSignal(5));
  EXPECT_FALSE(r2.done);
  // A row is written when the signal is settled, not for each failed try; until then only the
  // counter and the log line show the trouble.
  EXPECT_THAT(rows(), IsEmpty());
  // The counter is kept per kind of attempt, agent and signal, so retries of one exit do not use
  // up those of another.
  EXPECT_EQ(p_.Attempts().Count(AttemptKind::kExit, "abc", 5), 2);

  Processed r3 = exit(exitSignal(5));
  EXPECT_TRUE(r3.done);
  EXPECT_TRUE(r3.outcome.Executed);
  // Settling the exit drops its counter. An entry left behind would look like an exit still being
  // retried, and a newer signal would then give it up.
  EXPECT_EQ(p_.Attempts().Size(), 0u);
  EXPECT_THAT(reporter_->failures, IsEmpty());
  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].Outcome, "executed");
}

TEST_F(ExitRoadTest, GivesUpAfterThreeFailures) {
  openTwin("BTCUSDT", "long", 1, 100);
  for (int i = 0; i < 3; ++i) state_->closes.push_back(base::Unexpected(base::NewError("boom")));

  EXPECT_FALSE(exit(exitSignal(5)).done);
  EXPECT_FALSE(exit(exitSignal(5)).done);
  Processed r = exit(exitSignal(5));

  // Done without Executed: the signal is finished although nothing was closed. Otherwise it would
  // come back on every pass.
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(r.outcome.Executed);
  EXPECT_TRUE(logged("agent abc signal 5: close failed (attempt 3/3, giving up): boom"));
  ASSERT_THAT(reporter_->failures, SizeIs(1));
  EXPECT_EQ(reporter_->failures[0].Reason, "exit give-up after 3 attempts: boom");
  EXPECT_EQ(reporter_->failures[0].Symbol, "BTCUSDT");
  // A failed close is reported with the side of the twin that is still held, here long, and not
  // with the side of the sell signal.
  EXPECT_EQ(reporter_->failures[0].Side, "long");
  EXPECT_EQ(reporter_->failures[0].Source, "desktop:auto:abc");
  EXPECT_EQ(reporter_->failures[0].CommunitySignalID, 5);
  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].Outcome, "failed");
  EXPECT_EQ(rows()[0].Reason, "close error: boom");
  EXPECT_EQ(p_.Attempts().Size(), 0u);
  EXPECT_EQ(p_.Twins->Count(), 1u);  // the position is still held
}

TEST_F(ExitRoadTest, CloseNotFilledIsRetriedThenReportedAsStillOpen) {
  openTwin("BTCUSDT", "long", 1, 100);
  for (int i = 0; i < 3; ++i) {
    // The typed error is wrapped, so the road has to look through the chain for it; a check of the
    // outermost error alone would treat this as an ordinary close error.
    state_->closes.push_back(base::Unexpected(
        base::Errorf("close position: %w", notFilled("status cancelled, nothing filled"))));
  }

  Processed r1 = exit(exitSignal(5));
  EXPECT_FALSE(r1.done);
  // The words differ from those of a plain failure because the user must learn that the position
  // is still open.
  EXPECT_EQ(r1.outcome.Skipped, "close not filled (still open): status cancelled, nothing filled");
  EXPECT_TRUE(logged("exit did not fill (attempt 1/3, will retry; the position is still open)"));
  exit(exitSignal(5));
  Processed r3 = exit(exitSignal(5));

  EXPECT_TRUE(r3.done);
  const std::string message =
      "this EXIT did not fill after 3 attempts and the position is STILL OPEN -- close it on "
      "paper or from this card";
  // The report adds the venue's reason to the sentence, while the signal-log row below keeps the
  // sentence alone.
  ASSERT_THAT(reporter_->failures, SizeIs(1));
  EXPECT_EQ(reporter_->failures[0].Reason, message + ": status cancelled, nothing filled");
  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].Outcome, "failed");
  EXPECT_EQ(rows()[0].Reason, message);
  EXPECT_TRUE(logged("agent abc signal 5: " + message));
}

TEST_F(ExitRoadTest, BlindFeedFailureIsNeverRetried) {
  useExecutor(std::make_shared<BlindFakeExecutor>(state_));
  // The venue's position feed does not show this holding, so after an error the app cannot check
  // whether the coins are already sold. The first ordinary failure is therefore final, with two of
  // the usual three attempts unused.
  state_->sees = false;
  openTwin("BTCUSDT", "long", 1, 100);
  state_->closes.push_back(base::Unexpected(base::NewError("insufficient balance")));

  Processed r = exit(exitSignal(5));

  EXPECT_TRUE(r.done);
  EXPECT_TRUE(logged(
      "agent abc signal 5: close failed on paper, whose position feed cannot see this holding -- "
      "NOT retrying (a retry could sell twice: this venue has no reduce_only): insufficient "
      "balance"));
  ASSERT_THAT(reporter_->failures, SizeIs(1));
  EXPECT_EQ(reporter_->failures[0].Reason,
            "exit failed and was not retried (venue has no reduce-only, a retry could sell "
            "twice): insufficient balance");
  EXPECT_EQ(rows().at(0).Reason, "close error: insufficient balance");
  EXPECT_EQ(p_.Attempts().Size(), 0u);
}

// A venue that cannot show the holding sells from this app's record without reduce-only: an
// exit that did not fill, or filled a part, is sent once more at most, then left to the user.
TEST_F(ExitRoadTest, ABlindVenueExitIsSentTwiceAtMost) {
  // The give-up report ends with the error text when there is one. A part fill is not an error and
  // adds nothing, hence its empty string.
  struct Case {
    std::string name;
    base::Result<exec::CloseFill> answer;
    std::string reported;  // after the give-up sentence
  };
  const std::vector<Case> cases = {
      {"not filled", base::Unexpected(notFilled("expired")), ": expired"},
      {"part filled",
       exec::CloseFill{.Price = 105, .Quantity = 0.5, .OrderID = "c", .Partial = true}, ""},
  };
  const std::string message =
      "this EXIT did not go through and was not tried again: paper cannot show this holding, and "
      "another sell could sell coins this app never bought -- the position is STILL OPEN; close "
      "it on paper or from this card";
  // The order of the next steps matters: the reporter is replaced before SetUp hands it to the
  // poller, while the blind executor and its sees flag come after, because SetUp makes a new
  // state_ and installs the ordinary executor.
  for (const Case& c : cases) {
    reporter_ = std::make_shared<FakeReporter>();
    SetUp();
    useExecutor(std::make_shared<BlindFakeExecutor>(state_));
    state_->sees = false;
    openTwin("BTCUSDT", "long", 3, 100);
    // Three answers are queued although two closes are allowed, so a third close would get the
    // same answer and show up in calls.
    for (int i = 0; i < 3; ++i) state_->closes.push_back(c.answer);

    // A signal of its own per case: the signal log writes a row once per signal and reason.
    const std::int64_t id = 5 + (&c - cases.data());
    EXPECT_FALSE(exit(exitSignal(id)).done) << c.name;
    Processed second = exit(exitSignal(id));
    EXPECT_TRUE(second.done) << c.name;
    EXPECT_THAT(state_->calls, SizeIs(2)) << c.name;
    ASSERT_THAT(reporter_->failures, SizeIs(1)) << c.name;
    EXPECT_EQ(reporter_->failures[0].Reason, message + c.reported) << c.name;
    ASSERT_FALSE(rows().empty()) << c.name;
    EXPECT_EQ(rows().back().Reason, message) << c.name;
    // The part-filled case sells 0.5 twice, so 2 of the 3 are still held; the twin must stay for
    // the user to close.
    EXPECT_TRUE(p_.Twins->GetLeg("", "BTCUSDT", "long")) << c.name;
    EXPECT_EQ(p_.Attempts().Size(), 0u) << c.name;
  }
}

// Each try sells 0.5 and the twin shrinks at once: 3, 2.5, 2, 1.5. The next try thus works on what
// is really left, and a part fill still counts as one of the three attempts.
TEST_F(ExitRoadTest, PartialFillKeepsTheRestAndGivesUpOnTheThirdTry) {
  openTwin("BTCUSDT", "long", 3, 100);
  for (int i = 0; i < 3; ++i) {
    state_->closes.push_back(
        exec::CloseFill{.Price = 105, .Quantity = 0.5, .OrderID = "c", .Partial = true});
  }

  Processed r1 = exit(exitSignal(5));
  EXPECT_FALSE(r1.done);
  EXPECT_EQ(r1.outcome.Skipped, "exit filled 0.50000000; the rest is still open, retrying");
  EXPECT_DOUBLE_EQ(p_.Twins->GetLeg("", "BTCUSDT", "long")->Qty, 2.5);
  // The part that was sold is reported on the pass that sold it, without waiting for the exit to
  // finish.
  ASSERT_THAT(reporter_->updates, SizeIs(1));
  EXPECT_EQ(reporter_->updates[0].Status, "partial");
  EXPECT_EQ(reporter_->updates[0].Fill->Note, "fleet auto-execute exit (partial fill)");
  EXPECT_EQ(reporter_->updates[0].Fill->Price, 105);
  EXPECT_TRUE(logged("exit filled 0.50000000 of BTCUSDT (attempt 1/3); retrying the remainder"));

  exit(exitSignal(5));
  Processed r3 = exit(exitSignal(5));
  EXPECT_TRUE(r3.done);
  // Half of the position has been sold by now, yet the exit does not count as executed, because a
  // full exit promises that nothing is left.
  EXPECT_FALSE(r3.outcome.Executed);
  EXPECT_DOUBLE_EQ(p_.Twins->GetLeg("", "BTCUSDT", "long")->Qty, 1.5);
  const std::string message =
      "this EXIT filled only part after 3 attempts and the rest is STILL OPEN -- close it on "
      "paper or from this card";
  ASSERT_THAT(reporter_->failures, SizeIs(1));
  EXPECT_EQ(reporter_->failures[0].Reason, message);
  EXPECT_EQ(rows().at(0).Outcome, "failed");
  EXPECT_EQ(rows().at(0).Reason, message);
  EXPECT_TRUE(logged("agent abc signal 5: " + message));
}

// A partial fill of the exit confirmed without a price is not reported, and the log says why in
// its own words: not as a price that could not be converted to USD.
TEST_F(ExitRoadTest, AnUnpricedPartialFillSaysTheVenueGaveNoPrice) {
  // Quantity and price are treated apart: the 1 sold is taken off the twin, leaving 2, even though
  // the fill cannot be reported.
  openTwin("BTCUSDT", "long", 3, 100);
  state_->closes.push_back(
      exec::CloseFill{.Quantity = 1, .OrderID = "c", .Partial = true, .PriceUnknown = true});

  EXPECT_FALSE(exit(exitSignal(5)).done);

  EXPECT_DOUBLE_EQ(p_.Twins->GetLeg("", "BTCUSDT", "long")->Qty, 2);
  EXPECT_THAT(reporter_->updates, IsEmpty());
  EXPECT_TRUE(
      logged("agent abc signal 5: partial exit not reported -- Paper confirmed it without a "
             "price, and a partial fill cannot be reported without one"));
  // Guards the wording: the sentence about USD conversion belongs to coin-priced options and would
  // mislead here.
  EXPECT_FALSE(logged("converted to USD"));
}

// The close finds nothing to reduce (the agent's stop filled at a venue that holds its own):
// when the venue confirms the leg is flat, the twin is settled as closed there, at once, with no
// failure report; while the venue still shows the leg, it is an ordinary failure.
TEST_F(ExitRoadTest, NothingToReduceOnAFlatLegSettlesTheTwin) {
  // The pair in leg is the size the venue shows and whether that size could be read at all.
  struct Case {
    std::string name;
    std::optional<double> fraction;
    std::pair<double, bool> leg;
    bool settled;
  };
  // A size of 0 settles the twin only when the reading succeeded. The last case also has 0, but
  // unread, and taking that for flat would drop a position that may still be held.
  const Case cases[] = {
      {"full exit, flat", std::nullopt, {0, true}, true},
      {"partial exit, flat", 0.5, {0, true}, true},
      {"full exit, still held", std::nullopt, {1, true}, false},
      {"full exit, size unreadable", std::nullopt, {0, false}, false},
  };
  std::int64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reporter_ = std::make_shared<FakeReporter>();
    SetUp();
    useExecutor(std::make_shared<closefakes::ProbingFakeExecutor>(state_));
    state_->open_leg = c.leg;
    openTwin("BTCUSDT", "long", 1, 100);
    // The sentinel is wrapped, as a real close would return it, so the road must match it through
    // the chain.
    state_->closes.push_back(
        base::Unexpected(base::Errorf("close position: %w", broker::ErrNothingToReduce)));

    Processed r = exit(exitSignal(++id, "sell", "BTCUSDT", c.fraction));

    EXPECT_EQ(r.done, c.settled);
    EXPECT_EQ(p_.Twins->Count(), c.settled ? 0u : 1u);
    // Holds for the unsettled cases too: theirs is a first failed attempt, which is retried and
    // not yet reported.
    EXPECT_THAT(reporter_->failures, IsEmpty());
    if (!c.settled) continue;
    ASSERT_THAT(reporter_->closes, SizeIs(1));
    EXPECT_EQ(reporter_->closes[0].ID, "rec-7");
    EXPECT_THAT(reporter_->closes[0].Note, HasSubstr("closed on the venue outside this app"));
    ASSERT_THAT(rows(), SizeIs(1));
    EXPECT_EQ(rows()[0].Outcome, "skipped");
    EXPECT_THAT(rows()[0].Reason, HasSubstr("nothing to close: Paper already holds no such"));
    // id was raised before its use above, so this is the same signal once more. With the twin
    // settled it finds nothing to exit.
    EXPECT_EQ(exit(exitSignal(id)).outcome.Skipped, "no local twin to exit");
  }
}

// Without a record id there is nothing a close report could name, and this twin keeps no open
// report to send again, so the close stays local.
TEST_F(ExitRoadTest, TwinWithoutRecordIsClosedLocallyWithoutReport) {
  openTwin("BTCUSDT", "long", 1, 100, /*record=*/"");
  Processed r = exit(exitSignal(5));
  EXPECT_TRUE(r.outcome.Executed);
  EXPECT_EQ(p_.Twins->Count(), 0u);
  EXPECT_THAT(reporter_->closes, IsEmpty());
  // The trade-log row is closed all the same: the position is gone.
  EXPECT_TRUE(p_.TradeLog->Recent(0)[0].ClosedAt);
}

// A twin whose open report never got its answer keeps the report: the close sends it again
// under its key first, and the close names the record the service made.
TEST_F(ExitRoadTest, ACloseSendsAnUnansweredOpenReportAgainAndNamesItsRecord) {
  store::Twin t = openTwin("BTCUSDT", "long", 1, 100, /*record=*/"");
  // Gives the twin what a lost answer leaves behind: the body of the open report and the key it
  // was sent under. Sending it again under the same key lets the service recognise a report it
  // already has.
  ASSERT_TRUE(p_.Twins->MutateTwin(t, [](store::Twin& twin) {
    twin.OpenReportKey = "key-1";
    twin.OpenReport = base::json::RawMessage(
        R"({"venue":"paper","symbol":"BTCUSDT","side":"long","entry_quantity":1,)"
        R"("source":"desktop:auto:abc"})");
  }));
  Processed r = exit(exitSignal(5));
  EXPECT_TRUE(r.outcome.Executed);
  ASSERT_THAT(reporter_->opens, SizeIs(1));
  EXPECT_EQ(reporter_->opens[0].IdempotencyKey, "key-1");
  EXPECT_EQ(reporter_->opens[0].Source, "desktop:auto:abc");
  EXPECT_EQ(reporter_->opens[0].EntryQuantity, 1);
  ASSERT_THAT(reporter_->closes, SizeIs(1));
  // The twin was opened with an empty record, so "rec-1" can only come from the answer to the open
  // report sent again just before.
  EXPECT_EQ(reporter_->closes[0].ID, "rec-1");
}

TEST_F(ExitRoadTest, OptionWithoutForwardIsReportedWithoutExitPrice) {
  configure({.AgentSlug = "abc", .ConnectionID = "d1", .BrokerType = "deribit"});
  // Built by hand because openTwin has no argument for the price unit, and the unit is what this
  // test turns on.
  store::Twin t;
  t.Slug = "abc";
  t.Symbol = "BTC-27JUN25-60000-C";
  t.Side = "long";
  t.Qty = 0.1;
  t.EntryPrice = 0.05;
  t.RealRecordID = "rec-o";
  t.ConnectionID = "d1";
  // Prices of this twin are in the coin. The exit at 0.04 needs a forward to become USD; as none
  // is known, the report leaves the price out, since 0.04 would be read as four cents.
  t.PriceUnit = "coin";
  ASSERT_TRUE(p_.Twins->Open(t.Symbol, t));
  ASSERT_TRUE(
      p_.TradeLog->Open({.ID = "rec-o", .Slug = "abc", .Symbol = t.Symbol, .Side = "long"}));
  state_->closes.push_back(exec::CloseFill{.Price = 0.04, .Quantity = 0.1});

  Processed r = exit(exitSignal(5, "sell", "BTC-27JUN25-60000-C"));

  EXPECT_TRUE(r.outcome.Executed);
  ASSERT_THAT(reporter_->closes, SizeIs(1));
  EXPECT_FALSE(reporter_->closes[0].ExitPrice);
  EXPECT_EQ(reporter_->closes[0].ConnectionID, "d1");
  EXPECT_EQ(reporter_->closes[0].Note,
            "fleet auto-execute exit (exit price omitted: no forward was known to convert this "
            "option's coin price to USD)");
  // The trade log follows the same rule and holds 0 in place of the coin price.
  EXPECT_EQ(p_.TradeLog->Recent(0)[0].ExitPrice, 0);
  EXPECT_TRUE(logged("BTC-27JUN25-60000-C: no forward is known"));
}

TEST_F(ExitRoadTest, OptionSignalWithoutAvenueIsBlocked) {
  configure({.AgentSlug = "abc", .ConnectionID = "b1", .BrokerType = "binance"});
  // The signal's symbol is the plain pair, but its ticker names an option. The ticker decides, so
  // the exit is blocked instead of closing a BTCUSDT position the agent never meant.
  zelvor::Signal s = exitSignal(5, "sell", "BTCUSDT");
  s.AgentTicker = "BTC-27JUN25-60000-C";

  Processed r = exit(s);

  EXPECT_TRUE(r.done);
  const std::string reason =
      "this agent trades listed options, and your connected exchange cannot hold them -- connect "
      "Deribit to mirror it";
  EXPECT_EQ(r.outcome.Skipped, reason);
  ASSERT_THAT(reporter_->failures, SizeIs(1));
  EXPECT_EQ(reporter_->failures[0].Symbol, "BTC-27JUN25-60000-C");
  // No twin was looked up, so the side comes from the sell action; a failed close, by contrast,
  // reports the side of the twin.
  EXPECT_EQ(reporter_->failures[0].Side, "short");
  EXPECT_EQ(reporter_->failures[0].ConnectionID, "b1");
  EXPECT_EQ(reporter_->failures[0].Venue, "binance");
  EXPECT_EQ(rows().at(0).Outcome, "blocked");
  EXPECT_EQ(rows().at(0).AgentTicker, "BTC-27JUN25-60000-C");
  EXPECT_TRUE(logged("agent abc signal 5 (sell BTCUSDT -> BTC-27JUN25-60000-C): " + reason));
  EXPECT_THAT(state_->calls, IsEmpty());
}

TEST_F(ExitRoadTest, NoExecutorMeansTheExitDidNotRun) {
  openTwin("BTCUSDT", "long", 1, 100, "rec-1", "c1");
  configure({.AgentSlug = "abc", .ConnectionID = "c1", .BrokerType = "binance"});
  // First way to have no executor: the connection is configured, but the factory cannot open it.
  // The outcome and the log carry the technical cause, while the signal-log row tells the user
  // what it means for the position.
  auto factory = std::make_shared<FixedExecutors>();
  factory->fail = base::NewError("credentials for binance: no entry");
  p_.Executors = factory;

  Processed r = exit(exitSignal(5));
  // Settled on the first pass: no close was sent, and the retry counter is not used for a
  // connection that cannot be opened.
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.outcome.Skipped, "executor unavailable: credentials for binance: no entry");
  EXPECT_EQ(rows().at(0).Outcome, "failed");
  EXPECT_EQ(rows().at(0).Reason,
            "your exchange connection could not be opened, so this EXIT did not run and the "
            "position is still open");
  EXPECT_TRUE(
      logged("agent abc signal 5: no executor for exit on connection c1 (binance): "
             "credentials for binance: no entry"));

  // Second way: neither a factory nor a fixed executor is left. A new signal id keeps this apart
  // from the exit settled above.
  p_.Executors = nullptr;
  p_.Executor = nullptr;
  r = exit(exitSignal(6));
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.outcome.Skipped, "no executor configured");
  EXPECT_EQ(rows().back().Reason,
            "no exchange connection is configured, so this EXIT did not run and the position is "
            "still open");
  EXPECT_EQ(p_.Twins->Count(), 1u);
}

TEST_F(ExitRoadTest, PartialExitRetriesUnlessTheFeedIsBlind) {
  // A retriable failure first, then the blind venue gives up at once.
  auto blind = std::make_shared<BlindFakeExecutor>(state_);
  useExecutor(blind);
  openTwin("BTCUSDT", "long", 2, 100);
  state_->closes.push_back(base::Unexpected(notFilled("expired")));
  state_->closes.push_back(base::Unexpected(base::NewError("insufficient balance")));
  // The venue is blind from the first call on. What separates the two passes is the error: an
  // order that did not fill sold nothing and may be sent again, whereas a plain error leaves that
  // open and ends the exit.
  state_->sees = false;

  Processed r1 = exit(exitSignal(5, "sell", "BTCUSDT", 0.5));
  EXPECT_FALSE(r1.done);  // not filled: nothing was sold, so a retry is safe
  EXPECT_THAT(r1.outcome.Skipped, HasSubstr("partial close error: "));

  Processed r2 = exit(exitSignal(5, "sell", "BTCUSDT", 0.5));
  EXPECT_TRUE(r2.done);
  const std::string message =
      "this PARTIAL EXIT (50%) did not complete and the position is still open -- close it on "
      "paper or from this card";
  // The report carries the error after the sentence; the row and the log line do without it.
  ASSERT_THAT(reporter_->failures, SizeIs(1));
  EXPECT_EQ(reporter_->failures[0].Reason, message + ": insufficient balance");
  EXPECT_EQ(rows().at(0).Reason, message);
  EXPECT_TRUE(logged("agent abc signal 5: " + message));
  EXPECT_EQ(p_.Attempts().Size(), 0u);
}

// A share of the position the connector refused itself (less than one of the venue's size
// steps) would be refused the same way on every pass: the partial exit ends at once, with one
// row and one report, and nothing is tried again.
TEST_F(ExitRoadTest, APartialExitTheConnectorRefusedItselfIsFinalAtOnce) {
  openTwin("BTCUSDT", "long", 2, 100);
  // The error is marked as the connector's own refusal on size, made before anything was sent.
  // That mark makes it final on the first pass, where an unmarked error would be tried three
  // times.
  state_->closes.push_back(base::Unexpected(broker::NewLocalSizeRefusal(base::NewError(
      "kraken futures: a close of 0.0004 on PF_XBTUSD is less than its size step 0.001; nothing "
      "was sent"))));

  Processed r = exit(exitSignal(5, "sell", "BTCUSDT", 0.5));
  EXPECT_TRUE(r.done);
  ASSERT_THAT(reporter_->failures, SizeIs(1));
  EXPECT_THAT(reporter_->failures[0].Reason, HasSubstr("is less than its size step 0.001"));
  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].Outcome, "failed");
  EXPECT_EQ(p_.Attempts().Size(), 0u);
  EXPECT_EQ(p_.Twins->Count(), 1u) << "the position is still open";
}

// An exit whose close got no answer may have been carried out: it is never sent again, full or
// partial, and nothing is assumed of it until the venue is read back (the signal is left
// unsettled, its record kept for the read-back). (Before, a full exit was sent again on each of
// its three tries: a second close of what the first one may have left.)
TEST_F(ExitRoadTest, AnExitWithoutAnAnswerIsNeverSentAgain) {
  // Marked as outcome unknown: the connection broke after the request may have arrived. This is
  // neither a failure nor a fill, so the road may not act on either assumption.
  const base::Error no_answer =
      base::Errorf("paper: close position: %w", net::WithOutcomeUnknown(net::ErrUnexpectedEOF));
  // 0.5 takes the partial road and 1.0 the full one; both must keep the same promise.
  for (const auto& [fraction, id] : {std::pair{0.5, 5}, std::pair{1.0, 6}}) {
    SCOPED_TRACE(fraction);
    // The intent store remembers that a close was sent and not answered. The second pass is
    // stopped by that record, so each case starts with an empty store.
    p_.Intents = std::make_shared<store::OrderIntents>();
    const store::Twin t = openTwin("BTCUSDT", "long", 2, 100);
    state_->calls.clear();
    // One answer is queued. A second close would be filled by the fake, and both the call count
    // and the twin's quantity would then give it away.
    state_->closes = {base::Unexpected(no_answer)};
    const zelvor::Signal s = exitSignal(id, "sell", "BTCUSDT", fraction);

    Processed first = exit(s);
    EXPECT_FALSE(first.done) << "settled by the read-back";
    EXPECT_FALSE(first.outcome.Executed);
    EXPECT_EQ(first.outcome.Skipped,
              "the close's answer was lost; it is being looked up on the venue and is not sent "
              "again");
    EXPECT_TRUE(
        logged(base::Sprintf("agent abc signal %d: exit got no answer from paper -- NOT sending it "
                             "again",
                             id)));
    Processed again = exit(s);
    EXPECT_FALSE(again.done);

    EXPECT_THAT(state_->calls, SizeIs(1)) << "one close reached the venue";
    // A lost answer is not counted as a failed attempt; counting it would lead to retries and at
    // last to a report that the position is still open, which nobody knows yet.
    EXPECT_EQ(p_.Attempts().Size(), 0u);
    EXPECT_DOUBLE_EQ(p_.Twins->GetLeg("", "BTCUSDT", "long")->Qty, 2);  // nothing is assumed
    EXPECT_THAT(reporter_->failures, IsEmpty());
    EXPECT_THAT(rows(), IsEmpty());
    // The exit leaves the twin open, so it is closed here to free the leg for the next case.
    ASSERT_TRUE(p_.Twins->CloseTwin(t));
  }
}

// The app stops while the close is at the venue: the close is still booked and reported, as
// the venue has closed the position whether the app goes on or not.
TEST_F(ExitRoadTest, ACloseIsReportedEvenWhenTheAppStopsMeanwhile) {
  openTwin("BTCUSDT", "long", 2, 100);
  auto [full_ctx, stop_full] = base::WithCancel(base::Background());
  // The fake calls this while the close is under way, so the context ends after the order went out
  // and before its result is booked.
  state_->on_close = stop_full;
  Processed full = PollerTestPeer(p_).ExitWith(full_ctx, "abc", exitSignal(5));
  EXPECT_TRUE(full.outcome.Executed);
  ASSERT_THAT(reporter_->closes, SizeIs(1));

  // The full exit removed the first twin, so the same leg can be opened again for the partial
  // road.
  openTwin("BTCUSDT", "long", 2, 100);
  auto [partial_ctx, stop_partial] = base::WithCancel(base::Background());
  state_->on_close = stop_partial;
  Processed partial =
      PollerTestPeer(p_).ExitWith(partial_ctx, "abc", exitSignal(6, "sell", "BTCUSDT", 0.5));
  EXPECT_TRUE(partial.outcome.Executed);
  ASSERT_THAT(reporter_->updates, SizeIs(1));
  // Counts reports sent on a context that had already ended. Zero means that booking and reporting
  // run on a context the stop does not cancel; on the caller's own context the report could be
  // lost while the position is gone.
  EXPECT_EQ(reporter_->sent_on_ended_context, 0);
}

TEST(SignalAgeTest, ReadsRFC3339OrGivesZero) {
  // signalAge reads the process-wide clock, not the poller's Now. The clock is put back at the
  // end, or later tests would run at this instant.
  timeutil::SetClockForTest([] { return kNow; });
  // The age is the clock minus the signal's time: 12:00:00 less 11:59:00 is one minute. A time
  // ahead of the clock gives a negative age, so 12:00:30.5 is minus 30.5 seconds.
  EXPECT_EQ(signalAge("2025-03-01T11:59:00Z"), base::Minute);
  EXPECT_EQ(signalAge("2025-03-01T12:00:30.5+00:00"),
            -(base::Second * 30 + base::Millisecond * 500));
  // A time that cannot be read, and an empty one, give zero, the same as a signal made just now.
  EXPECT_EQ(signalAge("yesterday"), base::Duration());
  EXPECT_EQ(signalAge(""), base::Duration());
  timeutil::ResetClockForTest();
}

// ---- an exit still being retried when a newer signal is marked seen ----

class ListSource : public SignalSource {
 public:
  base::Result<std::vector<zelvor::FleetAgent>> FollowedAgents(const base::Context&) override {
    return std::vector<zelvor::FleetAgent>{{.Slug = "abc", .IsFollowed = true}};
  }
  // Ignores the agent and the limit and returns the list as it stands. Tests replace that list
  // between passes to play a page on which older signals have dropped off.
  base::Result<std::vector<zelvor::Signal>> AgentSignals(const base::Context&, std::string_view,
                                                         int) override {
    return signals;
  }
  std::vector<zelvor::Signal> signals;  // newest first
};

TEST_F(ExitRoadTest, ExitSupersededByANewerSignalIsGivenUpInWords) {
  openTwin("BTCUSDT", "long", 1, 100);
  auto source = std::make_shared<ListSource>();
  p_.Source = source;
  p_.Seen = std::make_shared<store::Seen>();
  // Sends sells through the real exit road and reports every other action as done, so a "hold"
  // serves only to be marked seen and move the agent past older signals.
  p_.Handler = [this](const base::Context& ctx, const std::string& slug,
                      const zelvor::Signal& s) -> Processed {
    if (s.Action == "sell") return PollerTestPeer(p_).Exit(slug, s);
    (void)ctx;
    return {{.AgentSlug = slug, .SignalID = s.ID}, true};
  };
  state_->closes.push_back(base::Unexpected(base::NewError("venue busy")));

  // Pass 1: the exit fails and stays unseen.
  source->signals = {exitSignal(5)};
  ASSERT_TRUE(p_.PollOnce(base::Background()));
  EXPECT_EQ(p_.Attempts().Count(AttemptKind::kExit, "abc", 5), 1);
  EXPECT_THAT(rows(), IsEmpty());

  // Pass 2 lists a newer signal only (the exit fell off the page): once 6 is marked seen the
  // exit can never be processed again, so it is given up with a row, a report and a log line.
  zelvor::Signal hold = exitSignal(6, "hold");
  source->signals = {hold};
  ASSERT_TRUE(p_.PollOnce(base::Background()));

  // The counter entry of signal 5 is what told the poller that an exit was pending. Giving it up
  // removes the entry, so the next pass has nothing left to give up.
  EXPECT_EQ(p_.Attempts().Size(), 0u);
  ASSERT_THAT(reporter_->failures, SizeIs(1));
  // The last error is kept with the attempt count, so "venue busy" from pass 1 can still be named
  // although pass 2 sent no close.
  EXPECT_THAT(reporter_->failures[0].Reason,
              AllOf(HasSubstr("this EXIT was given up after 1 attempt(s) because a newer signal"),
                    HasSubstr("STILL OPEN -- close it on paper"), HasSubstr(": venue busy")));
  EXPECT_EQ(reporter_->failures[0].CommunitySignalID, 5);
  ASSERT_THAT(rows(), SizeIs(1));
  // The row belongs to the exit that was given up, not to the newer signal that caused it.
  EXPECT_EQ(rows()[0].ID, 5);
  EXPECT_EQ(rows()[0].Outcome, "failed");
  EXPECT_TRUE(logged("agent abc signal 5: this EXIT was given up"));

  // Nothing is given up twice.
  source->signals = {exitSignal(7, "hold"), hold};
  ASSERT_TRUE(p_.PollOnce(base::Background()));
  EXPECT_THAT(reporter_->failures, SizeIs(1));
}

// The counterpart of the test above: the exit is still on the page when the newer signal arrives.
// Signal 5 is handled before 6, its second try fills, and its counter is gone by the time 6 is
// marked seen.
TEST_F(ExitRoadTest, SettledExitIsNotGivenUpLater) {
  openTwin("BTCUSDT", "long", 1, 100);
  auto source = std::make_shared<ListSource>();
  p_.Source = source;
  p_.Seen = std::make_shared<store::Seen>();
  p_.Handler = [this](const base::Context&, const std::string& slug,
                      const zelvor::Signal& s) -> Processed {
    if (s.Action == "sell") return PollerTestPeer(p_).Exit(slug, s);
    return {{.AgentSlug = slug, .SignalID = s.ID}, true};
  };
  // One failure only: pass 1 uses it up, so the close on pass 2 succeeds.
  state_->closes.push_back(base::Unexpected(base::NewError("venue busy")));

  source->signals = {exitSignal(5)};
  ASSERT_TRUE(p_.PollOnce(base::Background()));
  source->signals = {exitSignal(6, "hold"), exitSignal(5)};  // 5 closes now, then 6
  ASSERT_TRUE(p_.PollOnce(base::Background()));

  EXPECT_THAT(reporter_->failures, IsEmpty());
  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].Outcome, "executed");
}

}  // namespace exit_test
}  // namespace zelvor::poller
