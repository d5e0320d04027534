/*
 * Drives Poller::ProcessProtectionEvents with an agent's protection events and checks what becomes
 * of the user's copy of the position, called a twin. An event goes from the in-memory source
 * through the poller to an executor, and its effects are read back from the twin store, the seen
 * store, the logs and the fake reporter. The rule under test throughout is when an event is marked
 * seen: a seen event is finished for good, an unseen one is tried again on the next poll. The
 * tests share a fixture of fakes, except the last, which runs a real kernel executor against the
 * paper venue. Some tests call SetUp again for each case, so what SetUp rebuilds and what it
 * leaves alone matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "broker/connector.h"
#include "broker/factory.h"
#include "broker/sim/simulated.h"
#include "exec/kernel.h"
#include "execution/lifecycle.h"
#include "poller/close_test_util.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/paper_registry.h"
#include "store/seen.h"
#include "store/twin_store.h"
#include "testing/temp_dir.h"
#include "vault/credentials.h"
#include "vault/vault.h"

namespace zelvor::poller {
namespace protection_events_test {

using closefakes::FakeExecState;
using closefakes::FakeExecutor;
using closefakes::FakeReporter;
using closefakes::SizedFakeExecutor;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The fixture's clock starts here and moves only when a test assigns now_, so ProcessedAt and time
// windows can be compared exactly.
const base::Time kT0 = base::Time::UnixNano(1'740'830'400'000'000'000);

using MemoryProtection = closefakes::ListedProtection;

// A venue whose stops cannot move after entry.
class FixedStopExecutor : public FakeExecutor, public exec::StopOwnershipReporter {
 public:
  using FakeExecutor::FakeExecutor;
  // The text is not only informative: the poller copies it into the log line and the signal row,
  // and the test for fixed stops compares both word for word.
  std::pair<bool, std::string> CanAdjustProtection() override {
    return {false, "stops on this venue are fixed at entry"};
  }
  bool OwnStopOrderScoped() override { return true; }
};

// Builds the smallest event the poller can route. Prices, fractions and reasons stay unset, so a
// test that needs them must fill them in before polling.
zelvor::ProtectionEvent event(std::string id, std::string type) {
  return {.ID = std::move(id), .EventType = std::move(type), .Symbol = "BTCUSDT"};
}

class ProtectionEventsTest : public ::testing::Test {
 protected:
  // Also called by hand from tests that loop over cases. It replaces the executor state and the
  // stores but keeps source_, reporter_, now_ and lines_, so such a loop must clear or replace
  // those itself when its counts depend on them. Anything a test sets on p_ beforehand, such as
  // its own executor or twin store, is overwritten here, so overrides belong after this call.
  void SetUp() override {
    state_ = std::make_shared<FakeExecState>();
    // The executor shares state_ with the fixture: tests script results through it and read the
    // recorded calls from it. A test that swaps the executor passes the same state_ to keep both
    // working.
    p_.Executor = std::make_shared<SizedFakeExecutor>(state_);
    // A case run again on this poller reports a position of its own: its reports' keys are new.
    p_.Outbox = std::make_shared<store::ReportOutbox>();
    p_.Protection = source_;
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.ProtectionSeen = std::make_shared<store::SeenProtection>();
    p_.ProtectionLog = std::make_shared<store::ProtectionLog>();
    p_.SignalLog = std::make_shared<store::SignalLog>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    p_.Reporter = reporter_;
    // The lambda reads now_ at call time, so a test can move the clock between polls without
    // touching the poller again.
    p_.Now = [this] { return now_; };
    p_.Logf = [this](std::string_view m) {
      // loggedCount takes the same lock to read lines_.
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    };
  }

  // Opens the twin most tests work on: a long of 2 at 100 with its stop at 90, resting as order
  // s-1 and reported as rec-1. Those values come back in the expected call strings and reports, so
  // changing one breaks many tests. The origin decides whether events apply at all: "mirror" twins
  // follow the agent, "local" ones do not.
  store::Twin open(double qty = 2, std::string origin = "mirror", std::string conn = "") {
    store::Twin t{.Slug = "abc",
                  .Symbol = "BTCUSDT",
                  .Side = "long",
                  .EntryPrice = 100,
                  .Qty = qty,
                  .Stop = 90,
                  .RealRecordID = "rec-1",
                  .ProtectOrderID = "s-1"};
    t.Origin = std::move(origin);
    t.ConnectionID = std::move(conn);
    EXPECT_TRUE(p_.Twins->Open(t.Symbol, t));
    return t;
  }
  // Replaces the source's whole list and runs one pass for agent "abc". The list is newest first,
  // so poll({b, a}) presents a as the older event. Passing the same event again stands for the
  // source still listing it on a later poll.
  void poll(std::vector<zelvor::ProtectionEvent> events) {
    source_->events = std::move(events);
    p_.ProcessProtectionEvents(base::Background(), "abc");
  }
  // The key is the agent, the event type and the ID together, not the ID alone. An event rebuilt
  // with the same type and ID therefore counts as the same event.
  bool seen(const zelvor::ProtectionEvent& e) {
    return p_.ProtectionSeen->Has("abc", e.EventType, e.ID);
  }
  // Looks only at the long leg on the unnamed connection, so a twin opened with a connection ID or
  // on the short side does not show up here.
  std::optional<store::Twin> twin() { return p_.Twins->GetLeg("", "BTCUSDT", "long"); }
  // Counts lines that contain the text, not occurrences within a line. Since lines_ outlives a
  // repeated SetUp, a count of 1 in a loop needs either cleared lines or a message that differs
  // per case.
  int loggedCount(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  // The venue closes asked, without the stop re-arms that follow a partial close.
  std::vector<std::string> closeCalls() {
    std::vector<std::string> out;
    for (const std::string& c : state_->calls)
      if (c.starts_with("Close")) out.push_back(c);
    return out;
  }
  // The rows come back newest first, which is why rows()[0] is the latest and why the refusal test
  // expects its IDs in reverse order of polling.
  std::vector<store::ProtectionEntry> rows() { return p_.ProtectionLog->Recent(0); }
  std::vector<store::SignalEntry> signalRows() { return p_.SignalLog->Recent(0); }

  Poller p_;
  base::Time now_ = kT0;
  std::shared_ptr<MemoryProtection> source_ = std::make_shared<MemoryProtection>();
  std::shared_ptr<FakeExecState> state_;
  // Kept across repeated SetUp calls. SetUp copies the pointer into the poller, so a test that
  // wants a fresh reporter must assign it before calling SetUp, not after.
  std::shared_ptr<FakeReporter> reporter_ = std::make_shared<FakeReporter>();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// ---- stop moves ----

TEST_F(ProtectionEventsTest, StopEventsMoveTheStopAndReportIt) {
  // Both event types take the same path: the new stop is placed at the venue, then the twin, the
  // report and the log row follow.
  for (std::string type : {"breakeven_set", "trailing_stop_adjusted"}) {
    SCOPED_TRACE(type);
    SetUp();
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.ProtectionLog = std::make_shared<store::ProtectionLog>();
    reporter_->updates.clear();
    open();
    // The venue answers with a new order, s-2 at 100, in place of s-1 at 90. The twin has to take
    // over the new ID, or a later move or close would name an order that no longer rests.
    state_->protect = {.Resting = {.OrderID = "s-2", .Price = 100}};
    zelvor::ProtectionEvent e = event("e1", type);
    e.PreviousStop = 90;
    e.NewStop = 100;
    e.TriggerReason = "up 2%";
    poll({e});

    // The 2 is the twin's quantity and prior=s-1@90 is the stop being replaced, both read from the
    // twin and not from the event.
    EXPECT_THAT(state_->calls, ElementsAre("ProtectOpenedSize BTCUSDT 100 <nil> 2 prior=s-1@90"));
    ASSERT_TRUE(twin());
    EXPECT_EQ(twin()->Stop, 100);
    EXPECT_EQ(twin()->ProtectOrderID, "s-2");
    ASSERT_THAT(reporter_->updates, SizeIs(1));
    EXPECT_EQ(reporter_->updates[0].ID, "rec-1");
    EXPECT_EQ(reporter_->updates[0].CurrentStop, 100);
    // A stop move changes no quantity, so the update must not carry a fill.
    EXPECT_FALSE(reporter_->updates[0].Fill);
    EXPECT_TRUE(seen(e));
    EXPECT_THAT(rows(), ElementsAre(store::ProtectionEntry{.ID = "e1",
                                                           .Slug = "abc",
                                                           .Symbol = "BTCUSDT",
                                                           .EventType = type,
                                                           .PreviousStop = 90,
                                                           .NewStop = 100,
                                                           .TriggerReason = "up 2%",
                                                           .Owner = "mirror",
                                                           .ProcessedAt = kT0}));
    // The message contains the event type, so the count stays 1 per case even though the lines of
    // the previous case are still held.
    EXPECT_EQ(loggedCount("agent abc: " + type + " mirrored for BTCUSDT -> stop=100.00000000"), 1);
    state_->calls.clear();
  }
}

// An agent's stop no market trades near (beyond a factor of a million from the live price, as a
// stop moved by hand is bounded) is not sent to the venue: the event is noted as not applied and
// marked seen, and the twin keeps its stop.
TEST_F(ProtectionEventsTest, AStopNoMarketTradesNearIsNotMirrored) {
  // With a live price of 100 the upper bound is 100 times a million, or 100e6. The third value
  // lies just one above it, while the first two are near the ends of what a double can hold.
  for (double stop : {1e308, 5e-324, 100e6 + 1}) {
    SCOPED_TRACE(stop);
    SetUp();
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.ProtectionLog = std::make_shared<store::ProtectionLog>();
    reporter_->updates.clear();
    state_->calls.clear();
    {
      std::lock_guard lock(mu_);
      // All three cases log the same sentence, so without this the second would count 2.
      lines_.clear();
    }
    open();
    zelvor::ProtectionEvent e = event("far", "trailing_stop_adjusted");
    e.NewStop = stop;
    poll({e});
    EXPECT_THAT(state_->calls, IsEmpty()) << "nothing sent to the venue";
    ASSERT_TRUE(twin());
    EXPECT_EQ(twin()->Stop, 90);
    EXPECT_THAT(reporter_->updates, IsEmpty());
    // Marked seen because trying again could not help: the event would carry the same unusable
    // price on the next poll.
    EXPECT_TRUE(seen(e));
    EXPECT_EQ(loggedCount("is no price BTCUSDT trades near (100.00000000), so your stop is "
                          "unchanged"),
              1);
    ASSERT_THAT(rows(), SizeIs(1));
    EXPECT_FALSE(rows()[0].NewStop) << "the row never shows a stop that was not set";
  }
}

// A twin whose open report never got its answer: the mirrored stop move sends the report again
// first and names the record it makes (before, the update was skipped).
TEST_F(ProtectionEventsTest, AStopMoveOnATwinWithAPendingOpenReportNamesItsRecord) {
  // The twin is opened normally and then changed to the state left by an unanswered open report:
  // no record ID, but a stored key and body to send again.
  store::Twin t = open();
  ASSERT_TRUE(p_.Twins->MutateTwin(t, [](store::Twin& twin) {
    twin.RealRecordID.clear();
    twin.OpenReportKey = "key-1";
    twin.OpenReport = base::json::RawMessage(R"({"venue":"paper","symbol":"BTCUSDT"})");
  }));
  zelvor::ProtectionEvent e = event("e1", "breakeven_set");
  e.NewStop = 100;
  poll({e});
  ASSERT_THAT(reporter_->opens, SizeIs(1));
  // The retry must reuse the stored key, so that a first report which did arrive can be matched to
  // this one instead of making a second record.
  EXPECT_EQ(reporter_->opens[0].IdempotencyKey, "key-1");
  ASSERT_THAT(reporter_->updates, SizeIs(1));
  // The update needs an ID that exists only after the open report is answered, so this fails if
  // the two are sent in the other order.
  EXPECT_EQ(reporter_->updates[0].ID, "rec-1");
  EXPECT_EQ(twin()->RealRecordID, "rec-1");
}

// A proactive exit or partial take-profit whose close finds nothing to reduce at a venue that
// confirms the leg is flat (the agent's stop filled there) settles the twin as closed on the
// venue and is marked applied; while the venue still shows the leg, it stays unseen.
TEST_F(ProtectionEventsTest, AnExitThatFindsNothingToReduceOnAFlatLegSettlesTheTwin) {
  struct Case {
    std::string type;
    std::pair<double, bool> leg;
    bool settled;
  };
  // The leg is what the venue shows when probed: a quantity of 0 is flat and 2 is still held. The
  // close error is the same in all three cases, so only the probe decides the outcome.
  const Case cases[] = {
      {"proactive_exit", {0, true}, true},
      {"proactive_partial_tp", {0, true}, true},
      {"proactive_exit", {2, true}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + (c.settled ? " flat" : " held"));
    // A new reporter before SetUp gives the case empty lists of closes and failures, and SetUp
    // then hands it to the poller.
    reporter_ = std::make_shared<FakeReporter>();
    SetUp();
    // Has to follow SetUp, which installs an executor of its own.
    p_.Executor = std::make_shared<closefakes::ProbingFakeExecutor>(state_);
    state_->open_leg = c.leg;
    lines_.clear();
    open();
    // The sentinel error is wrapped with more text, so the poller must recognise it through the
    // wrapping and not by comparing the message.
    state_->closes.push_back(
        base::Unexpected(base::Errorf("close position: %w", broker::ErrNothingToReduce)));
    zelvor::ProtectionEvent e = event(base::Sprintf("x%d", ++n), c.type);
    poll({e});
    EXPECT_EQ(!twin(), c.settled);
    EXPECT_EQ(seen(e), c.settled);
    // While the leg is still held, the same answer counts as a failed close and is reported as
    // one. On a flat leg it is a normal end and reports no failure.
    EXPECT_EQ(reporter_->failures.empty(), c.settled);
    if (!c.settled) continue;
    ASSERT_THAT(reporter_->closes, SizeIs(1));
    EXPECT_EQ(reporter_->closes[0].ID, "rec-1");
    EXPECT_EQ(loggedCount("found the position already closed on the venue"), 1);
  }
}

// A stop event without a price gives the poller nothing to send. It stays unseen, so it can still
// be applied if a later poll delivers the same event with its price.
TEST_F(ProtectionEventsTest, StopEventWithoutNewStopStaysUnseen) {
  open();
  zelvor::ProtectionEvent e = event("e1", "breakeven_set");
  poll({e});
  EXPECT_FALSE(seen(e));
  EXPECT_THAT(state_->calls, IsEmpty());
  EXPECT_EQ(loggedCount("agent abc: protection event e1 for BTCUSDT has no new_stop, skipping"), 1);
}

// Retrying and reporting follow different rules: the venue call and the log line repeat on both
// polls, while the failure report and the signal row are written once for the event.
TEST_F(ProtectionEventsTest, FailedStopMoveIsRetriedAndReportedOnce) {
  open();
  // An empty Resting next to the error says that no stop is left at the venue. The twin therefore
  // drops its order ID but keeps 90 as the stop it should have.
  state_->protect = {.Resting = {}, .Err = base::NewError("venue refused")};
  zelvor::ProtectionEvent e = event("e1", "trailing_stop_adjusted");
  e.NewStop = 95;
  poll({e});
  poll({e});

  EXPECT_FALSE(seen(e));
  EXPECT_THAT(state_->calls, SizeIs(2));  // tried on each poll
  EXPECT_EQ(twin()->Stop, 90);
  EXPECT_EQ(twin()->ProtectOrderID, "");  // nothing rests at the venue now
  EXPECT_EQ(loggedCount("agent abc: protect failed for BTCUSDT: venue refused"), 2);
  ASSERT_THAT(reporter_->failures, SizeIs(1));
  EXPECT_EQ(reporter_->failures[0].Reason, "protection-mirror (stop adjust) failed: venue refused");
  ASSERT_THAT(signalRows(), SizeIs(1));
  EXPECT_EQ(signalRows()[0].Outcome, "failed");
  EXPECT_EQ(signalRows()[0].Reason, "protect failed: venue refused");
  EXPECT_EQ(signalRows()[0].Action, "trailing_stop_adjusted");
  // The protection log records what was applied or settled, so a move that is still being retried
  // leaves no row.
  EXPECT_THAT(rows(), IsEmpty());
}

// When the venue cannot move stops, a retry would fail in the same way, so both events are marked
// seen without a venue call. The note is tied to the position and not to the event: the second one
// adds neither a log line nor a signal row.
TEST_F(ProtectionEventsTest, UnadjustableVenueMarksStopEventsSeenAndNotesOnce) {
  p_.Executor = std::make_shared<FixedStopExecutor>(state_);
  open();
  zelvor::ProtectionEvent a = event("e1", "breakeven_set");
  a.NewStop = 100;
  zelvor::ProtectionEvent b = event("e2", "trailing_stop_adjusted");
  b.NewStop = 105;
  // The older event a comes last in the list yet is handled first, which is why the single note
  // names breakeven_set.
  poll({b, a});

  EXPECT_TRUE(seen(a));
  EXPECT_TRUE(seen(b));
  EXPECT_THAT(state_->calls, IsEmpty());
  EXPECT_EQ(twin()->Stop, 90);
  EXPECT_EQ(loggedCount("agent abc: breakeven_set for BTCUSDT not mirrored: stops on this venue "
                        "are fixed at entry (this is logged once per position)"),
            1);
  EXPECT_EQ(loggedCount("not mirrored"), 1);
  ASSERT_THAT(signalRows(), SizeIs(1));
  EXPECT_EQ(signalRows()[0].Outcome, "skipped");
  EXPECT_EQ(signalRows()[0].Reason, "protect not mirrored: stops on this venue are fixed at entry");
}

// ---- exits ----

TEST_F(ProtectionEventsTest, ProactiveExitClosesTheTwin) {
  // No fill is scripted, so the fake's default fill closes the whole position at 100.
  open(1);
  zelvor::ProtectionEvent e = event("x1", "proactive_exit");
  e.TriggerReason = "momentum faded";
  poll({e});

  // The 100 here is the percentage to close and the 1 is the twin's quantity. The resting stop is
  // passed along with the close.
  EXPECT_THAT(state_->calls, ElementsAre("CloseOpenedSize BTCUSDT long 100 1 stop=s-1@90"));
  EXPECT_FALSE(twin());
  EXPECT_TRUE(seen(e));
  ASSERT_THAT(reporter_->closes, SizeIs(1));
  EXPECT_EQ(reporter_->closes[0].Note, "proactive exit mirror");
  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].Owner, "mirror");
  EXPECT_EQ(rows()[0].TriggerReason, "momentum faded");
  // A full exit leaves the percentage empty; only partial take-profits fill it in.
  EXPECT_FALSE(rows()[0].ClosePercentage);
  EXPECT_EQ(loggedCount("agent abc: proactive exit mirrored for BTCUSDT at 100.00000000"), 1);
}

// An exit is finished only when the leg is flat. A partial fill shrinks the twin, and the event
// stays unseen so that the next poll closes what is left.
TEST_F(ProtectionEventsTest, PartlyFilledExitClosesTheRestNextPoll) {
  open(2);
  // Scripted results are used in order, one per close: 0.5 of the 2 fills first, leaving 1.5, and
  // the second poll then fills that 1.5.
  state_->closes.push_back(exec::CloseFill{.Price = 100, .Quantity = 0.5, .Partial = true});
  state_->closes.push_back(exec::CloseFill{.Price = 101, .Quantity = 1.5});
  zelvor::ProtectionEvent e = event("x1", "proactive_exit");
  poll({e});

  EXPECT_FALSE(seen(e));
  ASSERT_TRUE(twin());
  EXPECT_DOUBLE_EQ(twin()->Qty, 1.5);
  EXPECT_EQ(loggedCount("agent abc: proactive exit for BTCUSDT filled 0.50000000; the rest is "
                        "still open and is retried next cycle"),
            1);
  // No row yet, since the exit has not completed. The row appears once, after the second poll.
  EXPECT_THAT(rows(), IsEmpty());

  poll({e});
  EXPECT_TRUE(seen(e));
  EXPECT_FALSE(twin());
  // Uses closeCalls because a partial close is followed by a new stop for the remainder, which
  // would add to the raw list of calls.
  ASSERT_THAT(closeCalls(), SizeIs(2));
  // Still 100 percent, but of the 1.5 that remains. Sending the original 2 again would ask for
  // more than the position holds.
  EXPECT_THAT(closeCalls()[1], HasSubstr("CloseOpenedSize BTCUSDT long 100 1.5"));
  EXPECT_THAT(rows(), SizeIs(1));
}

// The exit counterpart of the failed stop move: both polls try the close and log its failure, but
// the agent's event gives one failure report and one signal row.
TEST_F(ProtectionEventsTest, FailedExitIsRetriedAndReportedOnce) {
  open(1);
  const base::Error refused = base::NewError("venue down");
  state_->closes.push_back(base::Unexpected(refused));
  state_->closes.push_back(base::Unexpected(refused));
  zelvor::ProtectionEvent e = event("x1", "proactive_exit");
  poll({e});
  poll({e});

  EXPECT_FALSE(seen(e));
  EXPECT_TRUE(twin());
  EXPECT_EQ(loggedCount("agent abc: proactive-exit close failed for BTCUSDT: venue down"), 2);
  ASSERT_THAT(reporter_->failures, SizeIs(1));
  EXPECT_EQ(reporter_->failures[0].Reason, "protection-mirror (proactive exit) failed: venue down");
  EXPECT_EQ(reporter_->failures[0].Side, "long");
  ASSERT_THAT(signalRows(), SizeIs(1));
  EXPECT_EQ(signalRows()[0].Reason, "proactive exit failed: venue down");
  EXPECT_THAT(rows(), IsEmpty());  // not a close-not-filled failure
}

// A close that was accepted but never filled is told apart from other failures by its error type.
// It adds a row of its own under the type close_not_filled with owner "local", since it describes
// this side's close and not something the agent did.
TEST_F(ProtectionEventsTest, ExitThatDidNotFillWritesCloseNotFilledRow) {
  open(1);
  state_->closes.push_back(base::Unexpected(base::NewTypedError(execution::CloseNotFilledError{
      .Venue = "paper", .Symbol = "BTCUSDT", .Handle = "o-1", .Reason = "expired unfilled"})));
  poll({event("x1", "proactive_exit")});

  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].EventType, "close_not_filled");
  EXPECT_EQ(rows()[0].Owner, "local");
  EXPECT_EQ(rows()[0].TriggerReason,
            "the close did not fill and the position is still open (expired unfilled)");
}

// ---- partial take-profits ----

TEST_F(ProtectionEventsTest, PartialTakeProfitFraction) {
  // The percentage comes from ExecutedCloseFraction if that is usable, then from ClosePercentage,
  // and is 50 when neither is given. Both inputs are read as fractions: 0.3 becomes 30. A close
  // value of 0.05 would be 5 and is raised to 10, while 50 is far above 1 and is lowered to 100.
  // An executed 1.5 is not lowered but ignored, so the close value 0.2 gives 20.
  struct Case {
    std::string name;
    std::optional<double> executed, close;
    double pct;
  };
  const std::vector<Case> cases = {
      {"executed fraction", 0.3, std::nullopt, 30},
      {"small close percentage raised", std::nullopt, 0.05, 10},
      {"large close percentage lowered", std::nullopt, 50, 100},
      {"neither", std::nullopt, std::nullopt, 50},
      {"executed out of range", 1.5, 0.2, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.ProtectionLog = std::make_shared<store::ProtectionLog>();
    state_->calls.clear();
    open(2);
    // The case name is part of the ID because the seen store is not rebuilt in this loop. With a
    // shared ID, every case after the first would be skipped.
    zelvor::ProtectionEvent e = event("p-" + c.name, "proactive_partial_tp");
    e.ExecutedCloseFraction = c.executed;
    e.ClosePercentage = c.close;
    poll({e});

    ASSERT_THAT(closeCalls(), SizeIs(1));
    const std::string prefix = "CloseOpenedSize BTCUSDT long ";
    ASSERT_TRUE(closeCalls()[0].starts_with(prefix));
    // The percentage directly follows the prefix and stod stops at the space after it. The
    // tolerance is there because multiplying a fraction by 100 need not give an exact double.
    EXPECT_NEAR(std::stod(closeCalls()[0].substr(prefix.size())), c.pct, 1e-9);
    EXPECT_TRUE(seen(e));
    ASSERT_THAT(rows(), SizeIs(1));
    ASSERT_TRUE(rows()[0].ClosePercentage);
    EXPECT_NEAR(*rows()[0].ClosePercentage, c.pct, 1e-9);
  }
}

// Half of 2 is 1, which the venue fills at 110. The twin stays open with the other 1, and the
// event is done, unlike an exit that fills only in part.
TEST_F(ProtectionEventsTest, PartialTakeProfitReducesTheTwin) {
  open(2);
  state_->closes.push_back(exec::CloseFill{.Price = 110, .Quantity = 1});
  zelvor::ProtectionEvent e = event("p1", "proactive_partial_tp");
  e.ExecutedCloseFraction = 0.5;
  poll({e});

  ASSERT_TRUE(twin());
  EXPECT_DOUBLE_EQ(twin()->Qty, 1);
  EXPECT_TRUE(seen(e));
  EXPECT_EQ(loggedCount("agent abc: partial TP (50.0%) mirrored for BTCUSDT -> closed "
                        "qty=1.00000000 at 110.00000000"),
            1);
}

// The error is a plain one made in this test, with no type to go by, so the poller has to know it
// by its text. Changing that wording would turn this case into an ordinary failure that is retried
// and reported.
TEST_F(ProtectionEventsTest, PartialCloseUnsupportedIsMarkedSeenAndNotedOnce) {
  open(2);
  const base::Error unsupported = base::NewError("partial close is not supported");
  state_->closes.push_back(base::Unexpected(unsupported));
  state_->closes.push_back(base::Unexpected(unsupported));
  zelvor::ProtectionEvent a = event("p1", "proactive_partial_tp");
  zelvor::ProtectionEvent b = event("p2", "proactive_partial_tp");
  // The older event a is handled first, and b then finds the position already noted, so the log
  // line and the signal row appear once for the two.
  poll({b, a});

  EXPECT_TRUE(seen(a));
  EXPECT_TRUE(seen(b));
  EXPECT_DOUBLE_EQ(twin()->Qty, 2);
  EXPECT_EQ(loggedCount("agent abc: partial take-profit for BTCUSDT not mirrored: partial close "
                        "is not supported (this is logged once per position)"),
            1);
  ASSERT_THAT(signalRows(), SizeIs(1));
  EXPECT_EQ(signalRows()[0].Outcome, "skipped");
  EXPECT_EQ(signalRows()[0].Reason,
            "partial take-profit not mirrored: partial close is not supported");
  // A venue that lacks the feature is a skip and not a failure, so nothing is sent to the
  // reporter.
  EXPECT_THAT(reporter_->failures, IsEmpty());
}

// Any error the poller does not know as permanent, here a timeout, keeps the event unseen for
// another try. The 50.0% is the default, as the event names no size.
TEST_F(ProtectionEventsTest, FailedPartialTakeProfitStaysUnseen) {
  open(2);
  state_->closes.push_back(base::Unexpected(base::NewError("timeout")));
  zelvor::ProtectionEvent e = event("p1", "proactive_partial_tp");
  poll({e});

  EXPECT_FALSE(seen(e));
  EXPECT_EQ(loggedCount("agent abc: partial-TP close (50.0%) failed for BTCUSDT: timeout"), 1);
  ASSERT_THAT(reporter_->failures, SizeIs(1));
  EXPECT_EQ(reporter_->failures[0].Reason,
            "protection-mirror (partial take-profit) failed: timeout");
  ASSERT_THAT(signalRows(), SizeIs(1));
  EXPECT_EQ(signalRows()[0].Reason, "partial take-profit failed: timeout");
}

// ---- events that call for no action ----

TEST_F(ProtectionEventsTest, NonActingEventsAreNotedAndMarkedSeen) {
  // These types report something that happened on the agent's side. Each is logged, given a row
  // and marked seen, and must leave the user's stop alone even though the event carries a
  // new_stop.
  struct Case {
    std::string type;
    std::string note;
    bool row;
  };
  const std::vector<Case> cases = {
      {"proactive_hold", "proactive hold (no position change)", true},
      {"settled_at_expiry",
       "the agent's contract settled at expiry on its own venue; yours settles on yours, and this "
       "app records it from your venue's delivery print",
       true},
      {"stop_adjust_failed",
       "the agent's own exchange refused this stop move, so your stop is unchanged", true},
  };
  // One twin and one executor state serve all the cases, so the checks after the loop cover the
  // three events together.
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    p_.ProtectionLog = std::make_shared<store::ProtectionLog>();
    zelvor::ProtectionEvent e = event("n-" + c.type, c.type);
    e.TriggerReason = " held ";
    e.NewStop = 95;
    poll({e});

    EXPECT_TRUE(seen(e));
    EXPECT_EQ(loggedCount("agent abc: " + c.type + " for BTCUSDT -- " + c.note), 1);
    ASSERT_THAT(rows(), SizeIs(1));
    // The price that was tried moves into the text, and NewStop stays empty so that the row does
    // not claim a move. The double space shows the order of work: the note is appended to " held "
    // first and the ends are trimmed afterwards, which leaves the inner spaces.
    EXPECT_EQ(rows()[0].TriggerReason, "held  (tried 95.00000000; not applied)");
    EXPECT_FALSE(rows()[0].NewStop);
  }
  EXPECT_THAT(state_->calls, IsEmpty());
  EXPECT_EQ(twin()->Stop, 90);
}

// Repeated refusals are thinned out by time so that they do not flood the log. A suppressed
// refusal is still marked seen; only its row is left out.
TEST_F(ProtectionEventsTest, RefusedStopMovesAreWrittenOncePerWindow) {
  open();
  state_->protect = {.Resting = {.OrderID = "s-1"}};
  auto refused = [](std::string id) { return event(std::move(id), "stop_adjust_failed"); };
  poll({refused("r1")});
  // Ten minutes after the written r1 is still inside the window, so r2 adds no row. At sixteen
  // minutes r3 is outside it and does.
  now_ = kT0.Add(base::Minute * 10);
  poll({refused("r2")});
  EXPECT_TRUE(seen(refused("r2")));
  EXPECT_THAT(rows(), SizeIs(1));

  now_ = kT0.Add(base::Minute * 16);
  poll({refused("r3")});
  EXPECT_THAT(rows(), SizeIs(2));

  // A mirrored stop move lets the next refusal be written at once.
  zelvor::ProtectionEvent move = event("m1", "breakeven_set");
  move.NewStop = 100;
  poll({move});
  // Only one minute after r3, so r4 would be suppressed if the stop move in between had not reset
  // the window.
  now_ = kT0.Add(base::Minute * 17);
  poll({refused("r4")});
  std::vector<std::string> ids;
  for (const store::ProtectionEntry& r : rows()) ids.push_back(r.ID);
  EXPECT_THAT(ids, ElementsAre("r4", "m1", "r3", "r1"));
}

// Marked seen so that a type this build does not know is logged once and not on each poll. It
// leaves no row.
TEST_F(ProtectionEventsTest, UnknownTypeIsMarkedSeen) {
  open();
  zelvor::ProtectionEvent e = event("u1", "moon_landing");
  poll({e});
  EXPECT_TRUE(seen(e));
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_EQ(loggedCount("agent abc: unknown protection event type \"moon_landing\" for BTCUSDT, "
                        "skipping"),
            1);
}

// ---- which twin ----

TEST_F(ProtectionEventsTest, ExitWithoutTwinIsNotedAndNeverClosesALaterEntry) {
  // An exit that finds no twin is marked seen at once, whereas a stop move in the same situation
  // stays unseen. Kept pending, the exit would close whatever position was opened next on that
  // symbol.
  zelvor::ProtectionEvent e = event("x1", "proactive_exit");
  e.TriggerReason = "stop hunted";
  poll({e});
  EXPECT_TRUE(seen(e));
  const std::string sentence =
      "no mirrored position on your account, so this exit was not applied (and it will not touch "
      "a later entry)";
  ASSERT_THAT(rows(), SizeIs(1));
  // The explanation replaces the agent's own reason, "stop hunted", in the row.
  EXPECT_EQ(rows()[0].TriggerReason, sentence);
  EXPECT_EQ(rows()[0].ID, "x1");

  open();
  // The same event is still listed after a new twin opens. Being seen already, it must not reach
  // the venue.
  poll({e});
  EXPECT_THAT(state_->calls, IsEmpty());
  EXPECT_TRUE(twin());
}

// Situations that may clear up by themselves: the twin may open later, one of two matching legs
// may close, or an executor may be configured. The events are logged but neither applied nor
// marked seen, so a later poll can still act on them.
TEST_F(ProtectionEventsTest, EventsLeftUnseen) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"no twin",
       [&] {
         store::Twin other{.Slug = "abc", .Symbol = "ETHUSDT", .Side = "long", .Qty = 1};
         ASSERT_TRUE(p_.Twins->Open(other.Symbol, other));
       },
       "agent abc: no local twin matches breakeven_set event on BTCUSDT (resolved connID=\"\", "
       "twins for this symbol on any connection=[]) -- not applied, reconsidered next poll"},
      {"two connections",
       [&] {
         // The same symbol and side on two connections gives two separate twins. The event names
         // only the symbol, so nothing says which one it means.
         open(1, "mirror", "c1");
         open(1, "mirror", "c2");
       },
       "agent abc: more than one open position matches BTCUSDT (a hedged pair, or the same leg on "
       "two connections) and this protection event names only the symbol -- skipping rather than "
       "guessing which leg it meant"},
      {"no executor",
       [&] {
         open();
         p_.Executor = nullptr;
       },
       "agent abc: no executor configured for protection mirror, skipping BTCUSDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Runs after SetUp because it adds to the stores and the executor that SetUp has just
    // replaced.
    c.arrange();
    zelvor::ProtectionEvent e = event("b-" + c.name, "breakeven_set");
    e.NewStop = 100;
    poll({e});
    EXPECT_FALSE(seen(e));
    EXPECT_EQ(loggedCount(c.log), 1);
    EXPECT_THAT(state_->calls, IsEmpty());
    EXPECT_THAT(rows(), IsEmpty());
  }
}

// Ownership is checked before anything is sent. The event is marked seen because the twin will not
// change from the user's to the agent's, so there is nothing to wait for.
TEST_F(ProtectionEventsTest, LocallyOwnedTwinIsLeftToTheDesktop) {
  open(1, "local");
  zelvor::ProtectionEvent e = event("x1", "proactive_exit");
  poll({e});
  EXPECT_TRUE(seen(e));
  EXPECT_TRUE(twin());
  EXPECT_THAT(state_->calls, IsEmpty());
  EXPECT_EQ(loggedCount("agent abc: BTCUSDT was opened by you, not mirrored from this agent -- "
                        "your desktop manages it, so this agent's protection event is not "
                        "applied"),
            1);
}

// The second poll lists the same partial take-profit again. Without the seen check it would halve
// the remaining position once more, on each poll.
TEST_F(ProtectionEventsTest, SeenEventsAreNotAppliedAgain) {
  open(2);
  zelvor::ProtectionEvent e = event("p1", "proactive_partial_tp");
  poll({e});
  poll({e});
  EXPECT_THAT(closeCalls(), SizeIs(1));
}

// ---- on the paper venue ----

// The agent's events applied through the kernel executor to the file-backed paper venue.
TEST_F(ProtectionEventsTest, EventsActOnlyOnTheirOwnAgentsTwins) {
  // Two agents trade one connection: "other" holds the long, this agent "abc" the short.
  store::Twin theirs{.Slug = "other",
                     .Symbol = "BTCUSDT",
                     .Side = "long",
                     .EntryPrice = 100,
                     .Qty = 2,
                     .Stop = 90,
                     .RealRecordID = "rec-other",
                     .Origin = "mirror"};
  // The only twin on the symbol belongs to another agent, so for "abc" it must count as no twin at
  // all: its exit is finished, its stop move waits, and the other agent's long stays exactly as it
  // was.
  ASSERT_TRUE(p_.Twins->Open(theirs.Symbol, theirs));

  zelvor::ProtectionEvent be = event("e1", "breakeven_set");
  be.NewStop = 100;
  poll({be, event("e2", "proactive_exit")});  // newest first
  EXPECT_THAT(state_->calls, IsEmpty());
  EXPECT_EQ(p_.Twins->GetLeg("", "BTCUSDT", "long"), theirs);
  EXPECT_TRUE(seen(event("e2", "proactive_exit")));  // no position of this agent to exit
  EXPECT_FALSE(seen(be));                            // reconsidered, as for no twin
  poll({be});
  // The stop move has been through two polls by now, yet the ownership note appears once.
  EXPECT_EQ(loggedCount("belongs to agent other"), 1);

  // This agent's own leg on the same connection is found, no longer ambiguous with theirs.
  store::Twin mine = theirs;
  mine.Slug = "abc";
  mine.Side = "short";
  mine.Stop = 110;
  mine.RealRecordID = "rec-1";
  // The opposite side makes this a separate leg, so both agents' twins exist side by side on one
  // connection.
  ASSERT_TRUE(p_.Twins->Open(mine.Symbol, mine));
  poll({event("e3", "proactive_exit")});
  // Nothing stands before @110 because this twin was given no stop order ID. Only its stop price
  // is known.
  EXPECT_THAT(closeCalls(), ElementsAre("CloseOpenedSize BTCUSDT short 100 2 stop=@110"));
  EXPECT_FALSE(p_.Twins->GetLeg("", "BTCUSDT", "short"));
  EXPECT_TRUE(p_.Twins->GetLeg("", "BTCUSDT", "long"));

  // A twin without a slug keeps matching by connection and symbol alone.
  ASSERT_TRUE(p_.Twins->CloseTwin(theirs));
  store::Twin unnamed = theirs;
  unnamed.Slug.clear();
  ASSERT_TRUE(p_.Twins->Open(unnamed.Symbol, unnamed));
  poll({event("e4", "proactive_exit")});
  EXPECT_FALSE(twin());
}

TEST_F(ProtectionEventsTest, AnEventOlderThanItsTwinDoesNotAct) {
  // The signal comes one hour after the base time and the twin opens one minute after the signal.
  // An event is measured against the signal's time if the twin has it, otherwise against the
  // opening. So an event at the base time is too old either way, while one a second after the
  // signal acts although the twin opened 59 seconds later.
  const base::Time signal_at = kT0.Add(base::Hour);
  struct Case {
    std::string name;
    std::string type;
    std::string created;  // the event's creation time
    bool from_signal;     // the twin records its signal's time; else only its opening
    bool acts;
  } cases[] = {
      {"stop move before the signal", "trailing_stop_adjusted", kT0.Format(base::kRFC3339Nano),
       true, false},
      {"exit before the signal", "proactive_exit", kT0.Format(base::kRFC3339Nano), true, false},
      {"partial before the opening", "proactive_partial_tp", kT0.Format(base::kRFC3339Nano), false,
       false},
      // The agent's position began with the signal: an event after it acts even when the desktop
      // opened the twin later still.
      {"stop move after the signal, before the opening", "breakeven_set",
       signal_at.Add(base::Second).Format(base::kRFC3339Nano), true, true},
      {"no readable time", "breakeven_set", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    store::Twin t{.Slug = "abc",
                  .Symbol = "BTCUSDT",
                  .Side = "long",
                  .EntryPrice = 100,
                  .Qty = 2,
                  .Stop = 90,
                  .RealRecordID = "rec-1",
                  .OpenedAt = signal_at.Add(base::Minute),
                  .Origin = "mirror"};
    if (c.from_signal) t.SignalCreatedAt = signal_at;
    // The lines of earlier cases survive SetUp, and the count below expects 0 or 1 for this case
    // alone.
    lines_.clear();
    ASSERT_TRUE(p_.Twins->Open(t.Symbol, t));
    zelvor::ProtectionEvent e = event("e1", c.type);
    // Both a stop and a fraction are set so that the same event suits each type in the table. If a
    // case does not act, its age is the reason and not a missing value.
    e.NewStop = 100;
    e.ExecutedCloseFraction = 0.5;
    e.CreatedAt = c.created;
    poll({e});
    EXPECT_TRUE(seen(e));
    EXPECT_EQ(state_->calls.empty(), !c.acts);
    EXPECT_EQ(loggedCount("before this position opened"), c.acts ? 0 : 1);
    if (!c.acts) {
      // The whole twin is compared, so a change to any field by an event that is too old would
      // show up here.
      EXPECT_EQ(twin(), t);
      EXPECT_THAT(rows(), IsEmpty());
    }
  }
}

// Runs the three acting kinds of event in sequence through the kernel executor, so that the twin
// and the position held by the venue can be compared after the steps. The poller here has no
// outbox, signal log, clock or log function set, and the twin does not name an origin; the events
// must still apply.
TEST(ProtectionEventsOnPaper, StopMoveThenPartialThenExit) {
  base::LogCapture quiet;
  testing::TempDir dir;
  auto v = vault::Vault::Open(dir.File("vault.enc"), std::string(32, 'k'));
  ASSERT_TRUE(v) << v.error().Text();
  std::shared_ptr<store::PaperRegistry> registry = store::NewPaperRegistry(dir.path());
  // The venue's price for this test. The source below reads it when asked, so assigning mark moves
  // the market for whatever comes next.
  std::atomic<double> mark{100};
  registry->SetMarkSource([&](const base::Context&, const std::string&) -> base::Result<double> {
    return mark.load();
  });
  auto k = std::make_shared<exec::KernelExecutor>();
  k->Factory = broker::NewConnectorFactory(
      nullptr, std::nullopt, nullptr,
      {broker::WithPaperConnectorProvider(registry->Provider()),
       broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector)});
  k->Creds = std::make_shared<vault::LocalVaultConnCredentialSource>(*v, "paper-1", false, 0);
  k->VenueID = "paper";
  // Reads the venue's own record of the long, independent of the twin store. Empty means that the
  // venue holds no such position.
  auto held = [&]() -> std::optional<broker::Position> {
    store::PaperSnapshot snap = registry->Get("", false)->Snapshot();
    auto it = snap.Positions.find("BTCUSDT|long");
    if (it == snap.Positions.end()) return std::nullopt;
    return it->second;
  };

  // Opens a real paper position with the same size, price and stop as the twin below. The two have
  // to agree from the start for the later comparisons to mean anything.
  auto fill = k->Execute(
      base::Background(),
      exec::Order{
          .Symbol = "BTCUSDT", .Side = "long", .Quantity = 2, .Price = 100, .StopLoss = 90});
  ASSERT_TRUE(fill) << fill.error().Text();

  Poller p;
  auto source = std::make_shared<MemoryProtection>();
  auto reporter = std::make_shared<FakeReporter>();
  p.Executor = k;
  p.Protection = source;
  p.Twins = std::make_shared<store::TwinStore>();
  p.ProtectionSeen = std::make_shared<store::SeenProtection>();
  p.ProtectionLog = std::make_shared<store::ProtectionLog>();
  p.TradeLog = std::make_shared<store::TradeLog>();
  p.Reporter = reporter;
  store::Twin t{.Slug = "abc",
                .Symbol = "BTCUSDT",
                .Side = "long",
                .EntryPrice = 100,
                .Qty = 2,
                .Stop = 90,
                .RealRecordID = "rec-1",
                .ProtectOrderID = fill->ProtectOrderID};
  ASSERT_TRUE(p.Twins->Open(t.Symbol, t));
  // Runs one event through one pass and returns whether it was marked seen, which is the sign that
  // it was applied.
  auto apply = [&](zelvor::ProtectionEvent e) {
    source->events = {e};
    p.ProcessProtectionEvents(base::Background(), "abc");
    return p.ProtectionSeen->Has("abc", e.EventType, e.ID);
  };

  zelvor::ProtectionEvent be = event("e1", "breakeven_set");
  be.NewStop = 100;
  // The price rises to 104 first so that the new stop of 100 lies below the market, as a long's
  // stop must. At the entry price of 100 it would sit right at the market.
  mark = 104;
  EXPECT_TRUE(apply(be));
  ASSERT_TRUE(held());
  EXPECT_EQ(held()->StopLoss, 100);
  EXPECT_EQ(p.Twins->GetLeg("", "BTCUSDT", "long")->Stop, 100);

  zelvor::ProtectionEvent tp = event("e2", "proactive_partial_tp");
  tp.ExecutedCloseFraction = 0.5;
  mark = 110;
  EXPECT_TRUE(apply(tp));
  // Half of 2 leaves 1, both at the venue and in the twin.
  EXPECT_DOUBLE_EQ(held()->Quantity, 1);
  EXPECT_DOUBLE_EQ(p.Twins->GetLeg("", "BTCUSDT", "long")->Qty, 1);

  EXPECT_TRUE(apply(event("e3", "proactive_exit")));
  EXPECT_FALSE(held());
  EXPECT_FALSE(p.Twins->GetLeg("", "BTCUSDT", "long"));
  ASSERT_THAT(reporter->closes, SizeIs(1));
  // The exit closes the last unit at the current mark of 110. Only the final close is in closes;
  // the partial before it is not.
  EXPECT_EQ(reporter->closes[0].ExitPrice, 110);
  // One row for each of the stop move, the partial and the exit.
  EXPECT_THAT(p.ProtectionLog->Recent(0), SizeIs(3));
}

}  // namespace protection_events_test
}  // namespace zelvor::poller
