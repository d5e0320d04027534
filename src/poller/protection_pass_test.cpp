/*
 * Drives the desktop protection pass from a scripted quote to its effects: venue calls, the stored
 * twin, protection-log rows, server reports and log lines. Most tests use a fixture whose fake
 * executors share script objects with the test, so a test sets the next answers, runs one pass and
 * reads back what was called. Table tests rerun the fixture by hand for each case, and new scripts
 * must be in place before the executor is built from them. The last tests trade a paper account
 * through the kernel executor, so quantities and stops there come from a working venue model
 * rather than a script.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "broker/factory.h"
#include "broker/sim/simulated.h"
#include "exec/kernel.h"
#include "execution/lifecycle.h"
#include "poller/close_test_util.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/paper_registry.h"
#include "store/twin_store.h"
#include "testing/temp_dir.h"
#include "timeutil/timeutil.h"
#include "vault/credentials.h"
#include "vault/vault.h"

namespace zelvor::poller {

// Reaches the poller's twin lock.
class ProtectionPassPeer {
 public:
  // Tells whether the lock could be taken at this moment. The on_close hook calls it on the thread
  // that runs the pass and already holds the lock, so a direct try_lock there would not be a valid
  // question. get() waits for the answer before the hook goes on.
  static bool TwinLockFree(Poller& p) {
    // Asked from another thread: the lock is not recursive.
    return std::async(std::launch::async,
                      [&p] {
                        // Held elsewhere: nothing was acquired, so nothing may be unlocked.
                        if (!p.twinMu_.try_lock()) return false;
                        // Released on the thread that took it, as a mutex requires, so the probe
                        // leaves the lock as it found it.
                        p.twinMu_.unlock();
                        return true;
                      })
        .get();
  }
};

namespace protection_pass_test {

using closefakes::FakeExecState;
using closefakes::FakeReporter;
using closefakes::SizedFakeExecutor;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Opening time of the fixture's twins. It is fixed so that times and row IDs can be compared
// exactly.
const base::Time kT0 = base::Time::UnixNano(1'740'830'400'000'000'000);

// A close that found nothing to reduce, as every connector answers one.
base::Error nothingToReduce(const std::string& text) {
  // Wrapping keeps the shared cause reachable for base::Is, which is what errorSaysNoPosition
  // looks at; the text is free to vary.
  return base::Wrapped(text, {broker::ErrNothingToReduce});
}

// A venue whose quote the test sets, and which can say how much of a leg it still holds.
struct VenueScript {
  // Equals the entry price that open() uses, so the default quote means no gain and no crossed
  // stop.
  base::Result<double> quote = 100.0;
  // Runs inside Quote, after the pass copied its twins and before it takes the twin lock. A test
  // can change the store here to imitate something that happens while a decision is in flight.
  std::function<void()> on_quote;
  // Size still held, and whether that size could be read. {0, true} is a flat leg; {0, false}
  // proves nothing about it.
  std::pair<double, bool> open_leg{1, true};
};

// Lacks the leg probe on purpose: settleVenueClosedTwin finds no OpenLegProber here, so a close
// answered with "nothing to reduce" stays a failure and the twin is kept.
class QuotedExecutor : public SizedFakeExecutor {
 public:
  QuotedExecutor(std::shared_ptr<FakeExecState> s, std::shared_ptr<VenueScript> v)
      : SizedFakeExecutor(std::move(s)), v_(std::move(v)) {}
  base::Result<double> Quote(const base::Context&, const std::string&) override {
    // The hook comes before the quote is read, so it may also change the quote this very call
    // returns.
    if (v_->on_quote) v_->on_quote();
    return v_->quote;
  }

 protected:
  std::shared_ptr<VenueScript> v_;
};

// Inherits the probe beside the executor, because the poller discovers it with a dynamic_cast from
// the executor pointer and not through a capability flag.
class ProbingExecutor : public QuotedExecutor, public OpenLegProber {
 public:
  using QuotedExecutor::QuotedExecutor;
  // Answers the same for whatever leg is asked about; the tests using it hold a single position.
  std::pair<double, bool> OpenLegSize(const base::Context&, const std::string&, const std::string&,
                                      const std::string&) override {
    return v_->open_leg;
  }
};

// A venue that lists its open orders and cancels the protective ones left behind.
struct SweepScript {
  // What the next sweeps report: how many orders went, an error, or that the venue still holds the
  // leg.
  exec::CancelledLegs answer;
  int asked = 0;
  exec::ProtectiveLegs legs;  // as last asked
};

// Adds the canceller on top of the probe. Which of these fakes a test installs decides which
// optional steps after a close can run.
class SweepingExecutor : public ProbingExecutor, public exec::ProtectiveLegCanceller {
 public:
  SweepingExecutor(std::shared_ptr<FakeExecState> s, std::shared_ptr<VenueScript> v,
                   std::shared_ptr<SweepScript> w)
      : ProbingExecutor(std::move(s), std::move(v)), w_(std::move(w)) {}
  exec::CancelledLegs CancelProtectiveLegs(const base::Context&,
                                           const exec::ProtectiveLegs& legs) override {
    // Counted even when the scripted answer is an error, so a retry shows up as a second call.
    ++w_->asked;
    w_->legs = legs;
    return w_->answer;
  }

 private:
  std::shared_ptr<SweepScript> w_;
};

class ProtectionPassTest : public ::testing::Test {
 protected:
  // Also called by hand from the table tests, after TearDown. It replaces the stores and the
  // executor but not the poller itself, so collected log lines and the poller's own bookkeeping
  // carry over from one case to the next.
  void SetUp() override {
    // Captures this rather than a copy of the time, so a test moves the clock just by assigning
    // now_. The pass takes its evaluation time and its row IDs from here.
    timeutil::SetClockForTest([this] { return now_; });
    // Copies the shared pointers held now. A case that wants fresh scripts must assign state_ or
    // venue_ before SetUp, or the executor would go on using the old ones.
    p_.Executor = std::make_shared<QuotedExecutor>(state_, venue_);
    p_.Twins = std::make_shared<store::TwinStore>();
    // A case run again on this poller reports a position of its own: its reports' keys are new.
    p_.Outbox = std::make_shared<store::ReportOutbox>();
    p_.ProtectionLog = std::make_shared<store::ProtectionLog>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    p_.Reporter = reporter_;
    p_.Now = [this] { return now_; };
    p_.Logf = [this](std::string_view m) {
      // Pairs with the lock in logged(), so lines may be written from another thread while a test
      // counts them.
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    };
    // An empty Config leaves the percent rules off. What remains is the twin's own stop, which is
    // why pass(89) closes a twin with its stop at 90.
    p_.SetLocalProtection(true, protect::Config{}, "moderate");
  }
  // The installed clock refers to this fixture, so it must be removed before the fixture is
  // destroyed.
  void TearDown() override { timeutil::ResetClockForTest(); }

  // With an entry of 100, a price point is a percent: a mark of 106 is a gain of 6%. The returned
  // twin equals what was handed to the store, so a test can later check that nothing in it
  // changed.
  store::Twin open(std::string origin = "local") {
    store::Twin t{.Slug = "own",
                  .Symbol = "BTCUSDT",
                  .Side = "long",
                  .EntryPrice = 100,
                  .Qty = 2,
                  .Stop = 90,
                  .RealRecordID = "rec-1",
                  .OpenedAt = kT0};
    t.Origin = std::move(origin);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this helper
    // returns one.
    EXPECT_TRUE(p_.Twins->Open(t.Symbol, t));
    return t;
  }
  // One complete pass at a working quote. Tests of a failing feed call RunLocalProtection
  // themselves, since this would overwrite the error they scripted.
  void pass(double mark) {
    venue_->quote = mark;
    p_.RunLocalProtection(base::Background());
  }
  // Reads the store again on each call, so two calls around a pass see different states. Empty
  // once the twin is retired; tests check that before they dereference it.
  std::optional<store::Twin> twin() { return p_.Twins->GetLeg("", "BTCUSDT", "long"); }
  // The prefix picks the kind of venue call: "Close" matches CloseOpenedSize and "Protect" matches
  // ProtectOpenedSize, in the order they were made.
  std::vector<std::string> calls(std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& c : state_->calls)
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }
  // Counts lines containing the text, over everything logged since lines_ was last cleared,
  // including earlier cases of a table test.
  int logged(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  // Newest first: after a trail row and then an exit, front() is the exit.
  std::vector<store::ProtectionEntry> rows() { return p_.ProtectionLog->Recent(0); }

  Poller p_;
  // One minute after the twin opened, so a recorded high carries a time distinct from the opening
  // time.
  base::Time now_ = kT0.Add(base::Minute);
  std::shared_ptr<FakeExecState> state_ = std::make_shared<FakeExecState>();
  std::shared_ptr<VenueScript> venue_ = std::make_shared<VenueScript>();
  std::shared_ptr<FakeReporter> reporter_ = std::make_shared<FakeReporter>();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// ---- settings ----

TEST_F(ProtectionPassTest, SettingsAccessors) {
  EXPECT_EQ(p_.ProtectionMode().first, "basic");  // nothing stored reads as basic
  protect::HelmwardSettings h;
  h.Proactive.Mode = "automated";
  // Mode and review settings are stored under one lock and read back as a pair, so a reader cannot
  // see the new mode with the old settings.
  p_.SetProtectionMode("helmward", h);
  EXPECT_EQ(p_.ProtectionMode(), std::make_pair(std::string("helmward"), h));

  const protect::Config cfg{.BreakevenAfterPct = 2};
  p_.SetLocalProtection(false, cfg, "aggressive");
  auto [enabled, stored, risk] = p_.LocalProtectionSettings();
  EXPECT_FALSE(enabled);
  EXPECT_EQ(stored, cfg);
  EXPECT_EQ(risk, "aggressive");
}

// Pairs the same wording with and without the shared cause. Matching on text would pass the first
// rows and fail the later ones, and a twin could then be retired while its position is still open.
TEST(ErrorSaysNoPosition, OnlyTheSharedCauseSaysIt) {
  struct Case {
    std::string text;
    bool wrapped;  // the failure carries broker::ErrNothingToReduce
    bool want;
  } cases[] = {
      {"No position found for BTCUSDT", true, true},
      {"venue: no open position", true, true},
      // Words alike prove nothing about the leg: a stop move's refusal, a venue's text quoted.
      {"No position found for BTCUSDT", false, false},
      {"venue: no open position", false, false},
      {"mexc: no open position on BTCUSDT to protect", false, false},
      {"there is no open long position here", false, false},
      {"venue down", false, false},
  };
  for (const Case& c : cases) {
    const base::Error err =
        c.wrapped ? base::Wrapped(c.text, {broker::ErrNothingToReduce}) : base::NewError(c.text);
    EXPECT_EQ(errorSaysNoPosition(err), c.want) << c.text << " wrapped=" << c.wrapped;
  }
  // An empty error is a success and must not read as a flat position.
  EXPECT_FALSE(errorSaysNoPosition(base::Error{}));
  // A cause added through %w counts just as one added by Wrapped, so connectors may put their own
  // words around it.
  EXPECT_TRUE(
      errorSaysNoPosition(base::Errorf("close position: %w: BTCUSDT", broker::ErrNothingToReduce)));
}

// ---- the basic rules on a local twin ----

TEST_F(ProtectionPassTest, EachRuleActsOnTheTwin) {
  // The expected figures follow from entry 100 and stop 90. A high of 110 with 2% given back puts
  // the trail at 110 * 0.98 = 107.8; a 2% break-even rule at 103 moves the stop to the entry, 100;
  // a 5% target reached at 106 sells 50% of the twin. The two trail rows differ only in who holds
  // the level: the venue changes Stop, the desktop sets SyntheticStop and leaves Stop at 90.
  struct Case {
    std::string name;
    protect::Config cfg;
    bool venue_stops;  // the connector holds stops at the venue
    double mark;
    std::vector<std::string> closes;
    std::vector<std::string> protects;
    bool gone;
    std::optional<double> stop, synthetic;
    std::string row_type;
    std::optional<double> row_pct, row_stop;
    std::string row_reason;
  } cases[] = {
      {"stop crossed closes",
       {},
       true,
       89,
       {"CloseOpenedSize BTCUSDT long 100 2 stop=@90"},
       {},
       true,
       std::nullopt,
       std::nullopt,
       "local_exit",
       100,
       std::nullopt,
       "price 89.00000000 reached your protective level 90.00000000"},
      {"partial take-profit",
       {.PartialTargetPct = 5, .PartialClosePct = 50},
       true,
       106,
       {"CloseOpenedSize BTCUSDT long 50 2 stop=@90"},
       {},
       false,
       90,
       std::nullopt,
       "local_partial_tp",
       50,
       std::nullopt,
       "up 6.00%, taking 50% off the table at your 5.00% target"},
      {"trail at the venue",
       {.TrailActivatePct = 5, .TrailGivebackPct = 2},
       true,
       110,
       {},
       {"ProtectOpenedSize BTCUSDT 107.8 <nil> 2 prior=@90"},
       false,
       107.8,
       std::nullopt,
       "local_stop",
       std::nullopt,
       107.8,
       "trailing 2.00% behind the 110.00000000 high"},
      {"trail held by the desktop",
       {.TrailActivatePct = 5, .TrailGivebackPct = 2},
       false,
       110,
       {},
       {},
       false,
       90,
       107.8,
       "local_synthetic_stop",
       std::nullopt,
       107.8,
       "trailing 2.00% behind the 110.00000000 high (held by this app, not by the exchange -- "
       "your exchange stop is unchanged)"},
      {"break-even",
       {.BreakevenAfterPct = 2},
       true,
       103,
       {},
       {"ProtectOpenedSize BTCUSDT 100 <nil> 2 prior=@90"},
       false,
       100,
       std::nullopt,
       "local_stop",
       std::nullopt,
       100,
       "up 3.00%, moving your stop to break-even at 100.00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the previous case and rebuilds the fixture around new scripts, so calls and reports
    // start from nothing. The order matters: the new state and reporter have to exist when SetUp
    // wires them in.
    TearDown();
    state_ = std::make_shared<FakeExecState>();
    reporter_ = std::make_shared<FakeReporter>();
    SetUp();
    // Chooses the branch in applyLocalStop: move the venue's stop, or keep the level in the twin
    // and exit on a cross.
    state_->caps.SupportsTPSL = c.venue_stops;
    state_->caps.SupportsGetOpenOrders = true;
    p_.SetLocalProtection(true, c.cfg, "");
    open();
    pass(c.mark);

    EXPECT_EQ(calls("Close"), c.closes);
    EXPECT_EQ(calls("Protect"), c.protects);
    // Fatal, because the checks below dereference the twin when it is expected to survive.
    ASSERT_EQ(!twin(), c.gone);
    if (!c.gone) {
      EXPECT_EQ(twin()->Stop, c.stop);
      EXPECT_EQ(twin()->SyntheticStop, c.synthetic);
    }
    ASSERT_THAT(rows(), SizeIs(1));
    const store::ProtectionEntry r = rows()[0];
    EXPECT_EQ(r.EventType, c.row_type);
    EXPECT_EQ(r.ClosePercentage, c.row_pct);
    EXPECT_EQ(r.NewStop, c.row_stop);
    // Still 90 after the stop has moved: the row is written from the copy of the twin taken before
    // the move was booked.
    EXPECT_EQ(r.PreviousStop, 90);
    EXPECT_EQ(r.TriggerReason, c.row_reason);
    EXPECT_EQ(r.Owner, "local");
    EXPECT_EQ(r.Slug, "own");
    EXPECT_EQ(r.ProcessedAt, now_);
    EXPECT_EQ(r.ID, base::Sprintf("local:BTCUSDT:long:%s:%d", c.row_type, now_.UnixNano()));
    // A level held by the desktop returns before any report is sent, so a server update is
    // expected only where the venue's stop moved.
    if (c.row_type == "local_stop") {
      ASSERT_THAT(reporter_->updates, SizeIs(1));
      EXPECT_EQ(reporter_->updates[0].ID, "rec-1");
      EXPECT_EQ(reporter_->updates[0].CurrentStop, c.row_stop);
    }
  }
}

TEST_F(ProtectionPassTest, PartialTakeProfitIsTakenOnce) {
  p_.SetLocalProtection(true, {.PartialTargetPct = 5, .PartialClosePct = 50}, "");
  open();
  pass(106);
  // 107 is still above the 105 target, so the flag on the twin is what holds back a second sale.
  pass(107);
  EXPECT_THAT(calls("Close"), SizeIs(1));
  EXPECT_TRUE(twin()->PartialTaken);
}

TEST_F(ProtectionPassTest, RunningStateIsKeptOnTheTwin) {
  p_.SetLocalProtection(true, {.TrailActivatePct = 5, .TrailGivebackPct = 2}, "");
  state_->caps.SupportsTPSL = true;
  open();
  pass(103);  // below the activation: a hold that still records the high
  EXPECT_EQ(twin()->PeakPrice, 103);
  EXPECT_EQ(twin()->PeakRecordedAt, now_);
  // (103 - 100) / 100, in percent.
  EXPECT_DOUBLE_EQ(twin()->PeakPnLPct, 3);
  EXPECT_FALSE(twin()->TrailArmed);
  EXPECT_THAT(rows(), IsEmpty());

  // Kept to show that a later, lower price does not refresh the time of the high. A refreshed time
  // would make an old high look recent.
  const base::Time first = now_;
  now_ = now_.Add(base::Minute);
  pass(102);  // lower: the high and its time stay
  EXPECT_EQ(twin()->PeakPrice, 103);
  EXPECT_EQ(twin()->PeakRecordedAt, first);

  // A gain of 6% passes the 5% activation. The trail lands at 106 * 0.98 = 103.88, below the
  // price, so the stop moves and the twin stays open.
  pass(106);
  EXPECT_TRUE(twin()->TrailArmed);
  EXPECT_EQ(twin()->PeakPrice, 106);
  EXPECT_EQ(twin()->PeakRecordedAt, now_);
}

TEST_F(ProtectionPassTest, DesktopLevelExitsOnceCrossed) {
  p_.SetLocalProtection(true, {.TrailActivatePct = 5, .TrailGivebackPct = 2}, "");
  open();
  pass(110);
  ASSERT_EQ(twin()->SyntheticStop, 107.8);
  // Below the desktop's 107.8 but far above the venue's 90: the exit shows that
  // activeProtectiveLevel preferred the synthetic level on a connector that cannot move its stop.
  pass(107);
  EXPECT_THAT(calls("Close"), SizeIs(1));
  EXPECT_FALSE(twin());
  EXPECT_EQ(rows().front().TriggerReason,
            "price 107.00000000 reached your protective level 107.80000000");
}

// ---- what the pass leaves alone ----

TEST_F(ProtectionPassTest, LeavesTwinsAlone) {
  // Three separate gates: the origin is checked for each twin, while the mode and the enabled flag
  // end the pass before the store is read.
  struct Case {
    std::string name;
    std::string origin;
    bool enabled;
    std::string mode;
  } cases[] = {
      {"agent twin", "mirror", true, "basic"},
      {"mode off", "local", true, "off"},
      {"not armed", "local", false, "basic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    state_ = std::make_shared<FakeExecState>();
    SetUp();
    p_.SetLocalProtection(c.enabled, {.BreakevenAfterPct = 2}, "");
    p_.SetProtectionMode(c.mode, {});
    const store::Twin opened = open(c.origin);
    pass(89);  // would close a local twin in basic mode
    EXPECT_THAT(state_->calls, IsEmpty());
    // Compares the whole twin, so even a recorded high or an armed trail would fail the case.
    EXPECT_EQ(twin(), opened);
    EXPECT_THAT(rows(), IsEmpty());
    EXPECT_EQ(logged("local protection"), 0);
  }
}

// Closes and re-opens the position from within the quote, the gap between evaluating a twin and
// locking it. Symbol, side and slug stay the same, so a lookup by those still finds a twin.
TEST_F(ProtectionPassTest, ReopenedWhileDecidingIsNotTouched) {
  open();
  venue_->on_quote = [this] {
    venue_->on_quote = nullptr;
    store::Twin again = *twin();
    ASSERT_TRUE(p_.Twins->CloseTwin(again));
    // The opening time is what tells the two positions apart. Without that comparison the exit
    // decided for the first one would close the second.
    again.OpenedAt = kT0.Add(base::Second);
    ASSERT_TRUE(p_.Twins->Open(again.Symbol, again));
  };
  pass(89);
  EXPECT_THAT(calls("Close"), IsEmpty());
  EXPECT_EQ(logged("was closed and re-opened while the decision was in flight"), 1);
}

// Both hooks run in one pass: the lock must be free during the quote, which may wait on the venue,
// and held during the close, so that no one else changes the twin while it is being sold.
TEST_F(ProtectionPassTest, ActsUnderTheTwinLock) {
  open();
  std::vector<bool> free_at_close;
  state_->on_close = [&] { free_at_close.push_back(ProtectionPassPeer::TwinLockFree(p_)); };
  venue_->on_quote = [&] { EXPECT_TRUE(ProtectionPassPeer::TwinLockFree(p_)); };
  pass(89);
  // Exactly one close was sent, and the lock was taken at that moment.
  EXPECT_THAT(free_at_close, ElementsAre(false));
  EXPECT_TRUE(ProtectionPassPeer::TwinLockFree(p_));
}

// ---- failures ----

TEST_F(ProtectionPassTest, FailedCloseLeavesTheTwinAndReportsOnce) {
  open();
  // Each close takes one scripted answer from the queue; when the queue is empty the fake fills.
  // Two failures are queued here, so the third pass succeeds.
  state_->closes.push_back(base::Unexpected(base::NewError("venue down")));
  state_->closes.push_back(base::Unexpected(base::NewError("venue down")));
  pass(89);
  pass(89);
  EXPECT_TRUE(twin());
  // The log repeats on each pass, the server report does not: firstLocalFailure lets one report
  // through for each position and kind of failure.
  EXPECT_EQ(logged("local protection: close (100%) failed for BTCUSDT: venue down"), 2);
  ASSERT_THAT(reporter_->failures, SizeIs(1));
  EXPECT_EQ(reporter_->failures[0].Reason, "local protection (local_exit) failed: venue down");
  EXPECT_EQ(reporter_->failures[0].Source, "desktop:auto:own");
  EXPECT_THAT(rows(), IsEmpty());  // not a close that did not fill

  pass(89);  // succeeds: a later failure of a new position is reported again
  EXPECT_FALSE(twin());
  // The same twin again, opening time included, and no pass ran while it was gone, so
  // forgetClosedPositions had nothing to drop. The second report is due to the successful close,
  // which cleared the failure mark.
  open();
  state_->closes.push_back(base::Unexpected(base::NewError("venue down")));
  pass(89);
  EXPECT_THAT(reporter_->failures, SizeIs(2));
}

TEST_F(ProtectionPassTest, CloseThatDidNotFillWritesItsRow) {
  open();
  // A typed error, because noteCloseNotFilled recognises the case by type and takes its reason
  // from the error's field, not from the message.
  state_->closes.push_back(base::Unexpected(base::NewTypedError(execution::CloseNotFilledError{
      .Venue = "paper", .Symbol = "BTCUSDT", .Handle = "o-1", .Reason = "expired unfilled"})));
  pass(89);
  EXPECT_TRUE(twin());
  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].EventType, "close_not_filled");
  EXPECT_EQ(rows()[0].TriggerReason,
            "the close did not fill and the position is still open (expired unfilled)");
}

TEST_F(ProtectionPassTest, FailedStopMoveKeepsTheStop) {
  p_.SetLocalProtection(true, {.BreakevenAfterPct = 2}, "");
  state_->caps.SupportsTPSL = true;
  // Unlike the queued close answers, this one stays in force for every stop move until it is
  // changed.
  state_->protect.Err = base::NewError("rejected");
  open();
  pass(103);
  // The stop was not booked, so the rule asks for the same move again; the second refusal is
  // logged but not reported.
  pass(103);
  EXPECT_EQ(twin()->Stop, 90);
  EXPECT_EQ(logged("local protection: could not move the venue stop for BTCUSDT: rejected"), 2);
  ASSERT_THAT(reporter_->failures, SizeIs(1));
  EXPECT_EQ(reporter_->failures[0].Reason, "local protection (stop adjust) failed: rejected");
  EXPECT_THAT(rows(), IsEmpty());
}

// The row is written when a position first loses its feed, and the mark is lifted by a working
// quote. A feed that stays down for hours thus leaves one row, while a second outage gets its own.
TEST_F(ProtectionPassTest, NoPriceFeedIsNotedOnceUntilAQuoteWorks) {
  open();
  venue_->quote = base::Unexpected(base::NewError("feed down"));
  p_.RunLocalProtection(base::Background());
  p_.RunLocalProtection(base::Background());
  EXPECT_EQ(logged("local protection: no price feed for BTCUSDT (paper) -- the venue bracket set "
                   "at entry is the only protection in force: feed down"),
            2);
  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].EventType, "local_no_price_feed");
  EXPECT_EQ(rows()[0].TriggerReason,
            "no price feed for BTCUSDT -- the stop set when this position opened is the only "
            "protection in force (feed down)");
  EXPECT_EQ(rows()[0].ClosePercentage, std::nullopt);
  EXPECT_EQ(rows()[0].NewStop, std::nullopt);

  // The entry price: it triggers no rule, so the one effect is to lift the mark.
  pass(100);
  venue_->quote = base::Unexpected(base::NewError("feed down"));
  p_.RunLocalProtection(base::Background());
  // Both rows carry the same ID, since the clock did not move between them, and the log keeps
  // both.
  EXPECT_THAT(rows(), SizeIs(2));
}

// Follows the settlement to its end: the close is refused for want of a position, the probe reads
// a size of zero, and the twin is retired and reported as closed instead of being counted as a
// failure.
TEST_F(ProtectionPassTest, FlatAtTheVenueRetiresTheTwin) {
  p_.Executor = std::make_shared<ProbingExecutor>(state_, venue_);
  venue_->open_leg = {0, true};
  open();
  state_->closes.push_back(base::Unexpected(nothingToReduce("no open position for BTCUSDT")));
  pass(89);
  EXPECT_FALSE(twin());
  EXPECT_THAT(reporter_->failures, IsEmpty());
  EXPECT_EQ(logged("failed for BTCUSDT"), 0);
  ASSERT_THAT(reporter_->closes, SizeIs(1));
  EXPECT_EQ(reporter_->closes[0].ID, "rec-1");
  // The quote of 89 was available, but it is not a fill anyone saw, so the report leaves the exit
  // price out.
  EXPECT_EQ(reporter_->closes[0].ExitPrice, std::nullopt);
  const std::string note =
      "closed on the venue outside this app (a resting stop or take-profit, a liquidation, or a "
      "manual close); exit price not observed";
  EXPECT_EQ(reporter_->closes[0].Note, note);
  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].EventType, "venue_closed");
  EXPECT_EQ(rows()[0].TriggerReason, note);
  EXPECT_EQ(logged("local protection: BTCUSDT is flat on the venue; the twin was retired"), 1);
}

TEST_F(ProtectionPassTest, StillOpenAtTheVenueIsAFailure) {
  p_.Executor = std::make_shared<ProbingExecutor>(state_, venue_);
  // The venue contradicts its own refusal: it still shows the full size. Retiring the twin on the
  // refusal alone would leave an open position unwatched, so the failure path is taken.
  venue_->open_leg = {2, true};
  open();
  state_->closes.push_back(base::Unexpected(nothingToReduce("no open position for BTCUSDT")));
  pass(89);
  EXPECT_TRUE(twin());
  EXPECT_THAT(reporter_->failures, SizeIs(1));
}

TEST_F(ProtectionPassTest, FlatAtTheVenueSettlement) {
  // Retirement needs both proofs: the shared cause on the failure, and a readable size no larger
  // than dust. Each row that keeps the twin takes one of them away, or the probe itself.
  struct Case {
    std::string name;
    bool prober;  // the executor can read the leg's size at the venue
    std::pair<double, bool> leg;
    base::Error failure;
    bool retired;
  } cases[] = {
      {"flat, said in words",
       true,
       {0, true},
       nothingToReduce("no open position for BTCUSDT"),
       true},
      {"flat, nothing to reduce",
       true,
       {0, true},
       base::Errorf("close position: %w", broker::ErrNothingToReduce),
       true},
      {"dust is flat", true, {0.000000005, true}, nothingToReduce("No position found"), true},
      {"still open", true, {1.5, true}, nothingToReduce("no open position for BTCUSDT"), false},
      {"size unreadable", true, {0, false}, nothingToReduce("no open position for BTCUSDT"), false},
      {"no probe", false, {0, true}, nothingToReduce("no open position for BTCUSDT"), false},
      {"flat, words alone", true, {0, true}, base::NewError("no open position for BTCUSDT"), false},
      {"another failure", true, {0, true}, base::NewError("venue down"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    state_ = std::make_shared<FakeExecState>();
    venue_ = std::make_shared<VenueScript>();
    reporter_ = std::make_shared<FakeReporter>();
    SetUp();
    if (c.prober) p_.Executor = std::make_shared<ProbingExecutor>(state_, venue_);
    venue_->open_leg = c.leg;
    // logged() counts across cases, so the lines of the previous case must go first.
    lines_.clear();
    open();
    state_->closes.push_back(base::Unexpected(c.failure));
    pass(89);
    EXPECT_EQ(!twin(), c.retired);
    // The settlement returns before the failure is logged, so a retired twin leaves no failure
    // line.
    EXPECT_EQ(logged("local protection: close (100%) failed for BTCUSDT"), c.retired ? 0 : 1);
    EXPECT_THAT(reporter_->closes, SizeIs(c.retired ? 1 : 0));
    EXPECT_EQ(!rows().empty() && rows()[0].EventType == "venue_closed", c.retired);
    if (c.retired) {
      EXPECT_EQ(reporter_->closes[0].ExitPrice, std::nullopt);
    }
  }
}

// A twin whose open report never got its answer: a settlement of the position found flat, and a
// stop move, send the report again first and name the record it makes (before, the settlement
// reported nothing and the stop move skipped the record).
TEST_F(ProtectionPassTest, APendingOpenReportIsResolvedBeforeTheRecordIsNamed) {
  for (const bool flat : {true, false}) {
    SCOPED_TRACE(flat ? "flat at the venue" : "stop moved");
    TearDown();
    state_ = std::make_shared<FakeExecState>();
    venue_ = std::make_shared<VenueScript>();
    reporter_ = std::make_shared<FakeReporter>();
    SetUp();
    p_.Executor = std::make_shared<ProbingExecutor>(state_, venue_);
    state_->caps.SupportsTPSL = true;
    // Zero turns the break-even rule off for the flat case, where the crossed stop is meant to
    // act; 2% makes it fire at 103 in the other.
    p_.SetLocalProtection(true, {.BreakevenAfterPct = flat ? 0.0 : 2.0}, "");
    venue_->open_leg = {0, true};
    const store::Twin t = open();
    // Puts the twin in the state of an open report without an answer: no record ID, but the key
    // and the body to send again.
    ASSERT_TRUE(p_.Twins->MutateTwin(t, [](store::Twin& twin) {
      twin.RealRecordID.clear();
      twin.OpenReportKey = "key-1";
      twin.OpenReport = base::json::RawMessage(R"({"venue":"paper","symbol":"BTCUSDT"})");
    }));
    if (flat) state_->closes.push_back(base::Unexpected(nothingToReduce("no open position")));
    pass(flat ? 89 : 103);
    ASSERT_THAT(reporter_->opens, SizeIs(1));
    // The stored key is reused, not a new one, so the repeated report can be matched with the
    // first attempt.
    EXPECT_EQ(reporter_->opens[0].IdempotencyKey, "key-1");
    // Guards against indexing an empty list: a missing report gives an empty name and fails the
    // comparison below instead of crashing the test.
    const std::string named = flat ? (reporter_->closes.empty() ? "" : reporter_->closes[0].ID)
                                   : (reporter_->updates.empty() ? "" : reporter_->updates[0].ID);
    EXPECT_EQ(named, "rec-1");
    EXPECT_EQ(!twin(), flat);
  }
}

TEST_F(ProtectionPassTest, AFlatTwinWhoseRemovalCannotBeWrittenIsRetiredNextPass) {
  testing::TempDir dir;
  // A store backed by a file, so that removing a twin involves a write that can be made to fail.
  auto loaded = store::LoadTwins(dir.File("twins.json"));
  ASSERT_TRUE(loaded);
  p_.Twins = *loaded;
  p_.Executor = std::make_shared<ProbingExecutor>(state_, venue_);
  venue_->open_leg = {0, true};
  open();
  // Two answers, one for each pass: the retry starts over from the close, and the venue refuses
  // that one as well.
  state_->closes.push_back(base::Unexpected(nothingToReduce("no open position for BTCUSDT")));
  state_->closes.push_back(base::Unexpected(nothingToReduce("no open position for BTCUSDT")));

  // Fails the step that puts the new file in place, so the old content stays on disk and the
  // removal must not take effect in memory either.
  base::SetWriteFileAtomicFaultForTest([](std::string_view step) {
    return step == "rename" ? base::NewError("disk full") : base::Error();
  });
  pass(89);
  // Lifted before the checks, so that a failed assertion cannot leave the fault active for other
  // tests.
  base::SetWriteFileAtomicFaultForTest(nullptr);
  EXPECT_EQ(logged("local protection: BTCUSDT is flat on the venue but the twin could not be "
                   "cleared (will retry): "),
            1);
  ASSERT_TRUE(twin());  // still watched, in memory as in the file
  // The report is sent only after the twin is gone. Sending it here would tell the server of a
  // close for a twin that is still being watched.
  EXPECT_THAT(reporter_->closes, IsEmpty());

  pass(89);
  EXPECT_FALSE(twin());
  // Loaded afresh from the file, which shows that the removal reached the disk and not just the
  // store in memory.
  EXPECT_THAT(store::LoadTwins(dir.File("twins.json")).value()->All(), IsEmpty());
  EXPECT_THAT(reporter_->closes, SizeIs(1));
}

// After a close the twin's own protective orders are swept on every venue, whatever it says of
// its stops; a sweep that cannot confirm them gone is tried again on the next pass.
TEST_F(ProtectionPassTest, SweepAfterAClose) {
  struct Case {
    std::string name;
    bool venue_stops;  // the connector reports stops it holds at the venue
    bool canceller;
    exec::CancelledLegs answer;
    int asked;         // after the close and one more settlement
    std::string line;  // the sweep's log line; empty: none
  } cases[] = {
      {"a venue holding its stops is swept too",
       true,
       true,
       {.Cancelled = 2},
       1,
       "local protection: cancelled 2 leftover protective order(s) on BTCUSDT after closing it"},
      {"leftover legs cancelled",
       false,
       true,
       {.Cancelled = 2},
       1,
       "local protection: cancelled 2 leftover protective order(s) on BTCUSDT after closing it"},
      {"nothing left", false, true, {}, 1, ""},
      {"not confirmed: tried again on the next pass",
       false,
       true,
       {.Err = base::NewError("boom")},
       2,
       "local protection: BTCUSDT is closed, but its stop or take-profit left on the exchange "
       "could not be confirmed cancelled (boom) -- trying again on the next pass (1/10); if one "
       "is still resting it can close the next position opened on BTCUSDT"},
      {"the venue still holds the leg",
       false,
       true,
       {.LegOpen = true},
       1,
       "local protection: long BTCUSDT is closed for this app, but paper still holds that leg; "
       "its protective orders are left to protect what is open"},
      {"no canceller", false, false, {.Cancelled = 2}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    state_ = std::make_shared<FakeExecState>();
    SetUp();
    auto sweep = std::make_shared<SweepScript>();
    sweep->answer = c.answer;
    if (c.canceller) p_.Executor = std::make_shared<SweepingExecutor>(state_, venue_, sweep);
    state_->caps.SupportsTPSL = c.venue_stops;
    lines_.clear();
    open();
    // Gives the twin an order of its own at the venue; the sweep has to name this order, not just
    // the symbol.
    ASSERT_TRUE(p_.Twins->MutateTwin(*twin(), [](store::Twin& t) { t.ProtectOrderID = "s-9"; }));
    pass(89);  // the stop is crossed: a full close, then the sweep
    ASSERT_FALSE(twin());
    // Where the first sweep was confirmed this must not ask again, so the count stays at 1; after
    // an error it rises to 2.
    p_.SettleFilledStops(base::Background());  // the next pass retries what was not confirmed
    EXPECT_EQ(sweep->asked, c.asked);
    if (c.asked > 0) {
      EXPECT_EQ(sweep->legs.Symbol, "BTCUSDT");
      EXPECT_EQ(sweep->legs.Side, "long");
      EXPECT_EQ(sweep->legs.OrderIDs, std::vector<std::string>{"s-9"}) << "the twin's own order";
    }
    if (c.line.empty()) {
      EXPECT_EQ(logged("leftover protective"), 0);
      EXPECT_EQ(logged("could not be confirmed cancelled"), 0);
    } else {
      EXPECT_EQ(logged(c.line), 1);
    }
  }
}

TEST_F(ProtectionPassTest, ATrailLevelTheMarketHasCrossedClosesInsteadOfMovingTheStop) {
  p_.SetLocalProtection(true, {.TrailActivatePct = 5, .TrailGivebackPct = 2}, "");
  state_->caps.SupportsTPSL = true;
  open();
  // The high of 110 was given back to 105: the trail lands at 107.8, above the price.
  ASSERT_TRUE(p_.Twins->MutateTwin(*twin(), [&](store::Twin& t) {
    // The recorded high is recent enough to be trusted; one that was too old would restart the
    // trail from the current price, and nothing would be crossed.
    t.PeakPrice = 110;
    t.PeakRecordedAt = now_.Add(-base::Minute);
    t.TrailArmed = true;
  }));
  // 105 is above the stop of 90, so the stop itself does not call for an exit. The rule asks for a
  // move to 107.8, and the pass turns it into a close because a long's stop cannot rest above the
  // price.
  pass(105);
  EXPECT_THAT(calls("Protect"), IsEmpty());
  EXPECT_THAT(calls("Close"), ElementsAre("CloseOpenedSize BTCUSDT long 100 2 stop=@90"));
  EXPECT_FALSE(twin());
  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].EventType, "local_exit");
  EXPECT_EQ(rows()[0].ClosePercentage, 100);
  EXPECT_EQ(rows()[0].TriggerReason,
            "price 105.00000000 is already past 107.80000000, the level your stop would move to "
            "(trailing 2.00% behind the 110.00000000 high), so the position is closed instead");
}

// ---- on the paper venue ----

// The independent price feed of the paper venue's quotes.
class MarkTicker : public exec::TickerProvider {
 public:
  // Does not own the value, which must outlive the ticker.
  explicit MarkTicker(std::atomic<double>* mark) : mark_(mark) {}
  base::Result<double> GetTicker(const base::Context&, const std::string&) override {
    return mark_->load();
  }

 private:
  std::atomic<double>* mark_;
};

// A kernel executor trading a paper account whose marks the test sets.
class ProtectionPassOnPaper : public ::testing::Test {
 protected:
  // Wires a kernel executor to a paper account kept in a temporary directory. The account and the
  // quote feed each need a price, and both read the same mark, so one assignment moves the whole
  // market.
  void SetUp() override {
    auto v = vault::Vault::Open(dir_.File("vault.enc"), std::string(32, 'k'));
    ASSERT_TRUE(v) << v.error().Text();
    vault_ = *v;
    registry_ = store::NewPaperRegistry(dir_.path());
    registry_->SetMarkSource(
        [this](const base::Context&, const std::string&) -> base::Result<double> {
          return mark.load();
        });
    k = std::make_shared<exec::KernelExecutor>();
    k->Factory = broker::NewConnectorFactory(
        nullptr, std::nullopt, nullptr,
        {broker::WithPaperConnectorProvider(registry_->Provider()),
         broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector)});
    k->Creds = std::make_shared<vault::LocalVaultConnCredentialSource>(vault_, "paper-1", false, 0);
    k->VenueID = "paper";
    k->Ticker = std::make_shared<MarkTicker>(&mark);
  }
  // The paper account's long BTCUSDT position, if any.
  std::optional<broker::Position> held() {
    // Copies the position out of a snapshot, so the result stays valid but does not follow later
    // trades; tests call this again after each pass.
    store::PaperSnapshot snap = registry_->Get("", false)->Snapshot();
    auto it = snap.Positions.find("BTCUSDT|long");
    if (it == snap.Positions.end()) return std::nullopt;
    return it->second;
  }

  base::LogCapture quiet_;
  // Declared ahead of the vault and the registry, so the directory is removed after they are
  // destroyed.
  testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<store::PaperRegistry> registry_;
  // Declared before the executor, whose ticker points at it, so it is destroyed later.
  std::atomic<double> mark{100};
  std::shared_ptr<exec::KernelExecutor> k;
};

// Takes one position through three rules in turn, each pass starting from what the one before left
// in the twin and on the account.
TEST_F(ProtectionPassOnPaper, BreakEvenThenPartialThenStop) {
  auto fill = k->Execute(
      base::Background(),
      exec::Order{
          .Symbol = "BTCUSDT", .Side = "long", .Quantity = 2, .Price = 100, .StopLoss = 90});
  ASSERT_TRUE(fill) << fill.error().Text();

  Poller p;
  p.Executor = k;
  p.Twins = std::make_shared<store::TwinStore>();
  p.ProtectionLog = std::make_shared<store::ProtectionLog>();
  p.TradeLog = std::make_shared<store::TradeLog>();
  p.Reporter = std::make_shared<FakeReporter>();
  p.SetLocalProtection(true, {.BreakevenAfterPct = 2, .PartialTargetPct = 5, .PartialClosePct = 50},
                       "");
  // Describes the position just opened, including the ID of its resting stop, so that the poller
  // works with the order the venue really holds.
  store::Twin t{.Slug = "own",
                .Symbol = "BTCUSDT",
                .Side = "long",
                .EntryPrice = 100,
                .Qty = 2,
                .Stop = 90,
                .ProtectOrderID = fill->ProtectOrderID,
                .Origin = "local"};
  ASSERT_TRUE(p.Twins->Open(t.Symbol, t));
  auto leg = [&] { return p.Twins->GetLeg("", "BTCUSDT", "long"); };

  // Up 3%, past the 2% break-even rule but short of the 5% target: the protective level goes from
  // 90 to 100.
  mark = 103;
  p.RunLocalProtection(base::Background());
  ASSERT_TRUE(leg());
  // Asked through the helper because the level may be in Stop or in SyntheticStop, depending on
  // what the connector supports.
  EXPECT_EQ(activeProtectiveLevel(k->Capabilities(), *leg()), 100);

  // Up 6%: half of 2 is sold, and the account and the twin must agree on the 1 that remains.
  mark = 106;
  p.RunLocalProtection(base::Background());
  ASSERT_TRUE(held());
  EXPECT_DOUBLE_EQ(held()->Quantity, 1);
  EXPECT_DOUBLE_EQ(leg()->Qty, 1);

  // Just under the break-even level and well above the first stop of 90, so a close here can only
  // come from the level raised earlier.
  mark = 99.5;
  p.RunLocalProtection(base::Background());
  EXPECT_FALSE(held());
  EXPECT_FALSE(leg());
  std::vector<std::string> types;
  for (const store::ProtectionEntry& r : p.ProtectionLog->Recent(0)) types.push_back(r.EventType);
  // Accepts either name for the stop row, since it depends on the connector's capabilities, and
  // does not rely on row order.
  EXPECT_THAT(
      types, ::testing::UnorderedElementsAre(::testing::AnyOf("local_stop", "local_synthetic_stop"),
                                             "local_partial_tp", "local_exit"));
}

TEST_F(ProtectionPassOnPaper, AnExitLeavesWhatTheUserHoldsBeyondTheTwin) {
  // 5 held on the account: 2 opened by this app, 3 bought by the user by hand.
  auto fill = k->Execute(
      base::Background(),
      exec::Order{
          .Symbol = "BTCUSDT", .Side = "long", .Quantity = 5, .Price = 100, .StopLoss = 90});
  ASSERT_TRUE(fill) << fill.error().Text();

  // No protection log is set here; rows are then skipped without affecting the close.
  Poller p;
  p.Executor = k;
  p.Twins = std::make_shared<store::TwinStore>();
  p.Reporter = std::make_shared<FakeReporter>();
  p.SetLocalProtection(true, {}, "");
  store::Twin t{.Slug = "own",
                .Symbol = "BTCUSDT",
                .Side = "long",
                .EntryPrice = 100,
                .Qty = 2,
                .Stop = 95,
                .Origin = "local"};
  ASSERT_TRUE(p.Twins->Open(t.Symbol, t));

  // Between the twin's stop of 95 and the account's resting stop of 90, so the close comes from
  // the pass and not from the venue's order.
  mark = 94;  // the twin's own stop is crossed
  p.RunLocalProtection(base::Background());
  EXPECT_FALSE(p.Twins->GetLeg("", "BTCUSDT", "long"));
  ASSERT_TRUE(held());
  // 5 - 2 = 3. Closing 100% means all of the twin's quantity, not all of the venue's position, so
  // what the user bought stays open.
  EXPECT_DOUBLE_EQ(held()->Quantity, 3);
}

}  // namespace protection_pass_test
}  // namespace zelvor::poller
