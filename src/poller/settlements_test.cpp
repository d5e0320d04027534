#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "poller/close_test_util.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "testing/temp_dir.h"

namespace zelvor::poller {
namespace settlements_test {

using closefakes::FakeExecState;
using closefakes::FakeReporter;
using closefakes::SizedFakeExecutor;
using closefakes::VenueStopFakeExecutor;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// What the venue answers about this app's stop order and its quotes.
struct ProbeState {
  exec::OwnStopFillStatus status;
  base::Result<double> quote = 99.0;
  std::vector<std::string> probed;
  std::vector<std::string> probedSymbols;
  std::vector<base::Time> placedSince;  // what each probe was told of the position's opening
  std::function<void()> on_probe;       // runs after the probe answers
};

// A venue whose stop rests as this app's own order and whose fills can be read.
class ProbingExecutor : public VenueStopFakeExecutor, public exec::OwnStopFillProber {
 public:
  ProbingExecutor(std::shared_ptr<FakeExecState> s, std::shared_ptr<ProbeState> p)
      : VenueStopFakeExecutor(std::move(s)), p_(std::move(p)) {}
  exec::OwnStopFillStatus OwnStopFill(const base::Context&, const std::string& symbol,
                                      const std::string& id, base::Time placed_since) override {
    p_->probedSymbols.push_back(symbol);
    p_->probed.push_back(id);
    p_->placedSince.push_back(placed_since);
    if (p_->on_probe) p_->on_probe();
    return p_->status;
  }
  base::Result<double> Quote(const base::Context&, const std::string&) override {
    return p_->quote;
  }

 private:
  std::shared_ptr<ProbeState> p_;
};

// Can read fills but does not say who owns the stop.
class UnownedProbingExecutor : public SizedFakeExecutor, public exec::OwnStopFillProber {
 public:
  UnownedProbingExecutor(std::shared_ptr<FakeExecState> s, std::shared_ptr<ProbeState> p)
      : SizedFakeExecutor(std::move(s)), p_(std::move(p)) {}
  exec::OwnStopFillStatus OwnStopFill(const base::Context&, const std::string& symbol,
                                      const std::string& id, base::Time) override {
    p_->probedSymbols.push_back(symbol);
    p_->probed.push_back(id);
    return p_->status;
  }

 private:
  std::shared_ptr<ProbeState> p_;
};

// A venue whose stop and take-profit close the whole position (not this app's own sized orders):
// the leg's size and the orders' fills can be read, the take-profit by its client order id.
class WholePositionExecutor : public ProbingExecutor, public exec::OpenLegProber,
                              public exec::UnconfirmedStopFinder {
 public:
  using ProbingExecutor::ProbingExecutor;
  std::pair<double, bool> OpenLegSize(const base::Context&, const std::string&, const std::string&,
                                      const std::string&) override {
    return s_->open_leg;
  }
  exec::UnconfirmedStop FindUnconfirmedStop(const base::Context&, const std::string&,
                                            const std::string& id,
                                            const std::vector<std::string>&) override {
    found_ids.push_back(id);
    return id == "tp-1" ? tp : exec::UnconfirmedStop{.state = exec::UnconfirmedStop::State::kNone};
  }
  std::vector<std::string> found_ids;
  exec::UnconfirmedStop tp{.state = exec::UnconfirmedStop::State::kResting, .OrderID = "t-9"};
};

class SettleFilledStopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.Executor = std::make_shared<ProbingExecutor>(state_, probe_);
    p_.Twins = std::make_shared<store::TwinStore>();
    // A case run again on this poller reports a position of its own: its reports' keys are new.
    p_.Outbox = std::make_shared<store::ReportOutbox>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    p_.ProtectionLog = std::make_shared<store::ProtectionLog>();
    p_.Reporter = reporter_;
    p_.Logf = [this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    };
    probe_->status = {.filled = true, .avgPrice = 0, .known = true};
  }

  store::Twin open(std::string record = "rec-1", std::string order = "s-1") {
    store::Twin t{.Slug = "abc",
                  .Symbol = "BTCUSDT",
                  .Side = "long",
                  .EntryPrice = 100,
                  .Qty = 2,
                  .Stop = 90,
                  .RealRecordID = std::move(record),
                  .ProtectOrderID = std::move(order)};
    EXPECT_TRUE(p_.Twins->Open(t.Symbol, t));
    EXPECT_TRUE(p_.TradeLog->Open(
        {.ID = "t-1", .Slug = t.Slug, .Symbol = t.Symbol, .Side = t.Side, .Qty = t.Qty}));
    return t;
  }
  std::optional<store::Twin> twin() { return p_.Twins->GetLeg("", "BTCUSDT", "long"); }
  bool logged(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  void settle() { p_.SettleFilledStops(base::Background()); }

  Poller p_;
  std::shared_ptr<FakeExecState> state_ = std::make_shared<FakeExecState>();
  std::shared_ptr<ProbeState> probe_ = std::make_shared<ProbeState>();
  std::shared_ptr<FakeReporter> reporter_ = std::make_shared<FakeReporter>();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(SettleFilledStopsTest, FilledStopRetiresTheTwin) {
  struct Case {
    std::string name;
    double avg;
    base::Result<double> quote;
    std::optional<double> exit;  // in the report
    double logged_exit;          // in the trade log
    std::optional<double> pct;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"venue fill", 95, 99.0, 95, 95, -5, "the venue's own fill of the stop"},
      {"quote", 0, 99.0, 99, 99, -1, "exit priced at the quote when the fill was noticed"},
      {"nothing observed", 0, base::Unexpected(base::NewError("no quote")), std::nullopt, 0,
       std::nullopt, "exit price not observed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    reporter_->closes.clear();
    probe_->status.avgPrice = c.avg;
    probe_->quote = c.quote;
    open();
    settle();

    EXPECT_FALSE(twin());
    const std::string note =
        "closed by this app's own resting stop-loss at the venue (order s-1); " + c.source;
    ASSERT_THAT(reporter_->closes, SizeIs(1));
    const zelvor::TrackRealCloseRequest& req = reporter_->closes[0];
    EXPECT_EQ(req.ID, "rec-1");
    EXPECT_EQ(req.ExitQuantity, 2);
    EXPECT_EQ(req.ExitPrice, c.exit);
    EXPECT_EQ(req.Note, note);
    EXPECT_EQ(req.PriceSource, "");
    EXPECT_FALSE(req.ExitTimestamp);

    std::vector<store::TradeEntry> trades = p_.TradeLog->Recent(0);
    ASSERT_THAT(trades, SizeIs(1));
    EXPECT_EQ(trades[0].ExitPrice, c.logged_exit);
    EXPECT_EQ(trades[0].CloseOrderID, "s-1");
    ASSERT_EQ(trades[0].PnLPct.has_value(), c.pct.has_value());
    if (c.pct) {
      EXPECT_NEAR(*trades[0].PnLPct, *c.pct, 1e-9);
    }

    std::vector<store::ProtectionEntry> rows = p_.ProtectionLog->Recent(0);
    ASSERT_THAT(rows, SizeIs(1));
    EXPECT_EQ(rows[0].EventType, "venue_closed");
    EXPECT_EQ(rows[0].Owner, "local");
    EXPECT_EQ(rows[0].TriggerReason, note);
    EXPECT_FALSE(rows[0].ClosePercentage);
    EXPECT_FALSE(rows[0].NewStop);
    EXPECT_TRUE(rows[0].ID.starts_with("local:BTCUSDT:long:venue_closed:"));
    EXPECT_TRUE(
        logged("stop fill: BTCUSDT is closed: this app's stop s-1 executed at the venue; "
               "the twin was retired"));
  }
}

TEST_F(SettleFilledStopsTest, UnfilledOrUnreadableStopLeavesTheTwin) {
  for (exec::OwnStopFillStatus st : {exec::OwnStopFillStatus{.filled = false, .known = true},
                                     exec::OwnStopFillStatus{.filled = true, .known = false}}) {
    SetUp();
    probe_->status = st;
    store::Twin t = open();
    settle();
    EXPECT_EQ(twin(), t);
    EXPECT_THAT(reporter_->closes, IsEmpty());
    EXPECT_THAT(p_.ProtectionLog->Recent(0), IsEmpty());
  }
  EXPECT_THAT(probe_->probed, ElementsAre("s-1", "s-1"));
  EXPECT_THAT(probe_->probedSymbols, ElementsAre("BTCUSDT", "BTCUSDT"));
}

// The venue answered, and its reads of the stop's own record no longer reach it (a stop placed
// before what the venue keeps): it may have sold the position, and no later pass will tell. The
// twin is not left as if nothing happened: its size is marked unknown, so that no close of the app
// sells what the user may hold there now, and the user is told once what to check. The probe is
// told the twin's own opening, so that the venue reads back no less far than the stop may lie.
TEST_F(SettleFilledStopsTest, AStopBeyondTheVenuesReadsMarksTheTwinsSizeUnknownOnce) {
  probe_->status = {.known = false,
                    .beyondReach = true,
                    .why = base::NewError("no stop order s-1 among the stop orders kept")};
  store::Twin t = open();
  const base::Time opened = base::Time::Date(2025, 1, 2, 3, 4, 5);
  ASSERT_TRUE(p_.Twins->MutateTwin(t, [&](store::Twin& tw) { tw.OpenedAt = opened; }));
  settle();
  settle();
  ASSERT_TRUE(twin()) << "a stop whose fate cannot be told does not close the twin";
  EXPECT_THAT(twin()->SizeUnknownReason, ::testing::HasSubstr("s-1 may have sold"));
  EXPECT_EQ(twin()->Qty, 2);
  EXPECT_THAT(reporter_->closes, IsEmpty());
  ASSERT_THAT(reporter_->failures, SizeIs(1)) << "told once";
  EXPECT_THAT(reporter_->failures[0].Reason, ::testing::HasSubstr("among the stop orders kept"));
  ASSERT_THAT(probe_->placedSince, SizeIs(2));
  EXPECT_EQ(probe_->placedSince[0], opened);
}

TEST_F(SettleFilledStopsTest, OnlyOwnStopOrdersAreProbed) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"stop not this app's order", [&] { state_->own_stop = false; }},
      {"cannot probe", [&] { p_.Executor = std::make_shared<VenueStopFakeExecutor>(state_); }},
      {"no executor", [&] { p_.Executor = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    state_->own_stop = true;
    c.arrange();
    open();
    settle();
    EXPECT_TRUE(twin());
    EXPECT_THAT(probe_->probed, IsEmpty());
  }
}

// An executor that can read its stop's fill but does not say who holds the stop is taken as
// holding its own, as the close takes it: the stop id the close kept is the one probed here.
TEST_F(SettleFilledStopsTest, AStopOfAnExecutorThatDoesNotSayIsProbedAsTheClosesOwn) {
  p_.Executor = std::make_shared<UnownedProbingExecutor>(state_, probe_);
  open();
  settle();
  EXPECT_THAT(probe_->probed, Not(IsEmpty()));
}

TEST_F(SettleFilledStopsTest, TwinWithoutRestingStopIsNotProbed) {
  open("rec-1", "");
  settle();
  EXPECT_TRUE(twin());
  EXPECT_THAT(probe_->probed, IsEmpty());
}

TEST_F(SettleFilledStopsTest, StopMovedAfterTheProbeLeavesTheTwin) {
  store::Twin t = open();
  probe_->on_probe = [&] {
    ASSERT_TRUE(p_.Twins->MutateTwin(t, [](store::Twin& x) { x.ProtectOrderID = "s-2"; }));
  };
  settle();
  ASSERT_TRUE(twin());
  EXPECT_EQ(twin()->ProtectOrderID, "s-2");
  EXPECT_THAT(reporter_->closes, IsEmpty());
  EXPECT_FALSE(p_.TradeLog->Recent(0)[0].ClosedAt);
}

TEST_F(SettleFilledStopsTest, TwinWithoutRecordStillClosesItsRows) {
  open("");
  probe_->status.avgPrice = 95;
  settle();
  EXPECT_FALSE(twin());
  EXPECT_THAT(reporter_->closes, IsEmpty());
  EXPECT_TRUE(p_.TradeLog->Recent(0)[0].ClosedAt);
  EXPECT_THAT(p_.ProtectionLog->Recent(0), SizeIs(1));
  EXPECT_TRUE(
      logged("stop fill: BTCUSDT closed by its stop but has no server record to report "
             "against"));
}

// A twin whose open report never got its answer: the retirement sends it again before the twin
// goes, and the close names the record the service made.
TEST_F(SettleFilledStopsTest, APendingOpenReportIsResolvedBeforeTheTwinGoes) {
  store::Twin t = open("");
  ASSERT_TRUE(p_.Twins->MutateTwin(t, [](store::Twin& twin) {
    twin.OpenReportKey = "key-1";
    twin.OpenReport = base::json::RawMessage(R"({"venue":"paper","symbol":"BTCUSDT"})");
  }));
  settle();
  EXPECT_FALSE(twin());
  ASSERT_THAT(reporter_->opens, SizeIs(1));
  EXPECT_EQ(reporter_->opens[0].IdempotencyKey, "key-1");
  ASSERT_THAT(reporter_->closes, SizeIs(1));
  EXPECT_EQ(reporter_->closes[0].ID, "rec-1");
}

TEST_F(SettleFilledStopsTest, TwinThatCannotBeClearedStopsTheRetirement) {
  testing::TempDir dir;
  auto loaded = store::LoadTwins(dir.File("twins.json"));
  ASSERT_TRUE(loaded);
  p_.Twins = *loaded;
  open();
  state_->caps.SupportsTPSL = false;
  state_->caps.SupportsGetOpenOrders = false;

  base::SetWriteFileAtomicFaultForTest([](std::string_view step) {
    return step == "rename" ? base::NewError("disk full") : base::Error();
  });
  settle();
  base::SetWriteFileAtomicFaultForTest(nullptr);

  EXPECT_TRUE(
      logged("stop fill: BTCUSDT's stop s-1 executed at the venue but the twin could not "
             "be cleared (will retry): "));
  EXPECT_FALSE(logged("could not be confirmed cancelled"));  // nothing swept
  EXPECT_THAT(reporter_->closes, IsEmpty());
  EXPECT_THAT(p_.ProtectionLog->Recent(0), IsEmpty());
  EXPECT_FALSE(p_.TradeLog->Recent(0)[0].ClosedAt);

  // The twin stays until its removal is written, so the next poll retires it, no restart needed.
  ASSERT_TRUE(twin());
  EXPECT_THAT(store::LoadTwins(dir.File("twins.json")).value()->All(), SizeIs(1));
  settle();
  EXPECT_FALSE(twin());
  EXPECT_THAT(store::LoadTwins(dir.File("twins.json")).value()->All(), IsEmpty());
  EXPECT_THAT(reporter_->closes, SizeIs(1));
}

// Where the stop and the take-profit close the whole position, the one of this app that filled
// says so once the venue shows the leg flat: the twin is retired at that order's fill, price and
// quantity as the venue gave them. A leg still open, or one whose size cannot be read, or one
// closed by neither order, keeps its twin for the other roads.
TEST_F(SettleFilledStopsTest, AWholePositionStopOrTakeProfitSettlesTheLegTheVenueShowsFlat) {
  using State = exec::UnconfirmedStop::State;
  struct Case {
    std::string name;
    std::pair<double, bool> leg;
    exec::OwnStopFillStatus stop;
    exec::UnconfirmedStop tp;
    std::string closed_by;  // the note's words, or "" when the twin stays
    std::optional<double> price;
    std::optional<double> qty;
  };
  const exec::UnconfirmedStop resting{.state = State::kResting, .OrderID = "t-9"};
  const exec::UnconfirmedStop tpFilled{
      .state = State::kFilled, .OrderID = "t-9", .AvgPrice = 110, .Sold = {"t-9", 1.5, 110}};
  const exec::OwnStopFillStatus stopFilled{
      .filled = true, .avgPrice = 95, .known = true, .filledQty = 2};
  const exec::OwnStopFillStatus stopRests{.filled = false, .known = true};
  const std::vector<Case> cases = {
      {"the stop filled", {0, true}, stopFilled, resting, "stop-loss at the venue (order s-1)", 95,
       2},
      {"the take-profit filled", {0, true}, stopRests, tpFilled,
       "take-profit at the venue (order t-9)", 110, 1.5},
      {"the leg is still open", {2, true}, stopFilled, tpFilled, "", {}, {}},
      {"the leg cannot be read", {0, false}, stopFilled, tpFilled, "", {}, {}},
      {"neither filled (closed by hand)", {0, true}, stopRests, resting, "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    reporter_->closes.clear();
    probe_->probed.clear();
    state_->own_stop = false;
    state_->open_leg = c.leg;
    probe_->status = c.stop;
    auto venue = std::make_shared<WholePositionExecutor>(state_, probe_);
    venue->tp = c.tp;
    p_.Executor = venue;
    store::Twin t = open();
    ASSERT_TRUE(p_.Twins->MutateTwin(t, [](store::Twin& x) { x.TPClientOrderID = "tp-1"; }));
    settle();
    if (c.closed_by.empty()) {
      EXPECT_TRUE(twin());
      EXPECT_THAT(reporter_->closes, IsEmpty());
      if (!c.leg.second || c.leg.first > 0) {
        EXPECT_THAT(probe_->probed, IsEmpty()) << "no order is read while the leg is not flat";
      }
      continue;
    }
    EXPECT_FALSE(twin());
    ASSERT_THAT(reporter_->closes, SizeIs(1));
    EXPECT_THAT(reporter_->closes[0].Note, ::testing::HasSubstr(c.closed_by));
    EXPECT_EQ(reporter_->closes[0].ExitPrice, c.price);
    EXPECT_EQ(reporter_->closes[0].ExitQuantity, c.qty);
    settle();
    EXPECT_THAT(reporter_->closes, SizeIs(1)) << "once";
  }
}

}  // namespace settlements_test
}  // namespace zelvor::poller
