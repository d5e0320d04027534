// Manual close, protect and flatten-all against scripted executors and in-memory stores.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "broker/connector.h"
#include "net/outcome.h"
#include "poller/close_test_util.h"
#include "poller/entry_fakes_test.h"
#include "poller/manual.h"
#include "testing/temp_dir.h"
#include "zelvor/client.h"

namespace zelvor::poller {
namespace manual_close_test {

using closefakes::FakeExecState;
using closefakes::FakeReporter;
using closefakes::TicketFakeExecutor;
using closefakes::VenueStopFakeExecutor;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const base::Time kManualNow = base::Time::UnixNano(1'740'830'400'000'000'000);

// A venue whose stops cannot be moved after entry.
class FixedStopsExecutor : public closefakes::FakeExecutor, public exec::StopOwnershipReporter {
 public:
  using closefakes::FakeExecutor::FakeExecutor;
  std::pair<bool, std::string> CanAdjustProtection() override {
    return {false, "this venue cannot move a stop"};
  }
  bool OwnStopOrderScoped() override { return false; }
};

class ManualCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<FakeExecState>();
    p_.Twins = std::make_shared<store::TwinStore>();
    // A case run again on this poller reports a position of its own: its reports' keys are new.
    p_.Outbox = std::make_shared<store::ReportOutbox>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    p_.ProtectionLog = std::make_shared<store::ProtectionLog>();
    p_.Reporter = reporter_;
    p_.Now = [] { return kManualNow; };
    p_.Logf = [this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    };
    use(std::make_shared<VenueStopFakeExecutor>(state_));
  }
  void use(std::shared_ptr<exec::Executor> e) { p_.Executor = std::move(e); }

  store::Twin open(std::string side = "long", std::string ticket = "", double qty = 2) {
    store::Twin t{.Slug = "abc",
                  .Symbol = "BTCUSDT",
                  .Side = std::move(side),
                  .EntryPrice = 100,
                  .Qty = qty,
                  .RealRecordID = "rec-1",
                  .ExchangePositionID = std::move(ticket)};
    EXPECT_TRUE(p_.Twins->Open(t.Symbol, t));
    EXPECT_TRUE(p_.TradeLog->Open(
        {.ID = t.RealRecordID, .Slug = t.Slug, .Symbol = t.Symbol, .Side = t.Side, .Qty = t.Qty}));
    return t;
  }
  std::vector<store::ProtectionEntry> rows() { return p_.ProtectionLog->Recent(10); }
  bool logged(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  Poller p_;
  std::shared_ptr<FakeExecState> state_;
  std::shared_ptr<FakeReporter> reporter_ = std::make_shared<FakeReporter>();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ManualCloseTest, BadInputIsRefusedBeforeTheTwinLock) {
  open();
  // The twin lock is held: a refusal that waited for it would hang the test.
  std::lock_guard held(PollerPeer(p_).twinLock());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double pct : {0.0, -5.0, 100.5, nan}) {
    auto r = p_.ManualClose(base::Background(), "", "BTCUSDT", pct);
    ASSERT_FALSE(r) << pct;
    EXPECT_EQ(r.error().Text(), "percentage must be > 0 and <= 100") << pct;
  }
  auto blank = p_.ManualCloseTicket(base::Background(), "", "BTCUSDT", "  ", 100);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "a venue position id is required to close one ticket");
  auto blank_protect = p_.ManualProtectTicket(base::Background(), "", "BTCUSDT", " ", 90, {});
  ASSERT_FALSE(blank_protect);
  EXPECT_EQ(blank_protect.error().Text(), "a venue position id is required to adjust one ticket");
  for (auto [stop, tp, text] :
       std::vector<std::tuple<std::optional<double>, std::optional<double>, std::string>>{
           {std::nullopt, std::nullopt, "nothing to change"},
           {-1.0, std::nullopt, "stop-loss and take-profit must be positive numbers"},
           {90.0, nan, "stop-loss and take-profit must be positive numbers"}}) {
    auto r = p_.ManualProtect(base::Background(), "", "BTCUSDT", stop, tp);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), text);
  }
  EXPECT_THAT(state_->calls, IsEmpty());
}

TEST_F(ManualCloseTest, AFullCloseRetiresTheTwinTheRecordAndTheTradeRow) {
  open();
  state_->closes = {exec::CloseFill{.Price = 110, .Quantity = 2, .OrderID = "c-9"}};
  auto r = p_.ManualClose(base::Background(), "", "BTCUSDT", 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Closed);
  EXPECT_FALSE(r->Partial);
  EXPECT_EQ(r->Quantity, 2);
  EXPECT_EQ(p_.Twins->Count(), 0u);
  ASSERT_THAT(reporter_->closes, SizeIs(1));
  EXPECT_EQ(reporter_->closes[0].ID, "rec-1");
  EXPECT_EQ(reporter_->closes[0].Note, "manual close");
  EXPECT_EQ(reporter_->closes[0].ExitPrice, 110);
  auto trades = p_.TradeLog->Recent(1);
  ASSERT_THAT(trades, SizeIs(1));
  EXPECT_EQ(trades[0].ExitPrice, 110);
  EXPECT_NEAR(*trades[0].PnLPct, 10, 1e-9);
  EXPECT_EQ(trades[0].CloseOrderID, "c-9");
  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].EventType, "manual_close");
  EXPECT_EQ(rows()[0].Owner, "user");
  EXPECT_EQ(rows()[0].TriggerReason, "manual close requested by user");
}

TEST_F(ManualCloseTest, AHalfCloseReArmsTheStopForTheOtherHalf) {
  store::Twin t = open();
  ASSERT_TRUE(p_.Twins->MutateTwin(t, [](store::Twin& x) {
    x.Stop = 90;
    x.ProtectOrderID = "stop-1";
  }));
  state_->closes = {exec::CloseFill{.Price = 110, .Quantity = 1}};
  state_->protect = {.Resting = {"stop-2", 90}};
  auto r = p_.ManualClose(base::Background(), "", "BTCUSDT", 50);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Closed);
  EXPECT_THAT(state_->calls, ElementsAre(HasSubstr("CloseOpenedSize BTCUSDT long 50 2"),
                                         "ProtectOpenedSize BTCUSDT 90 <nil> 1 prior=@90"));
  std::optional<store::Twin> now = p_.Twins->GetLeg("", "BTCUSDT", "long");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Qty, 1);
  EXPECT_EQ(now->ProtectOrderID, "stop-2");
  ASSERT_THAT(reporter_->updates, SizeIs(1));
  EXPECT_EQ(reporter_->updates[0].Status, "partial");
  EXPECT_EQ(reporter_->updates[0].Fill->Note, "manual partial close");
  EXPECT_EQ(reporter_->updates[0].Fill->Side, "short");
  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].EventType, "manual_partial_tp");
  EXPECT_EQ(rows()[0].ClosePercentage, 50);
}

// A share that leaves only dust empties the twin: it is booked as the close it is, once, and not
// also as a partial update carrying the same fill. (Before, only the update went, and the record
// and the trade row stayed open.)
TEST_F(ManualCloseTest, AShareThatLeavesDustIsBookedAsTheClose) {
  open("long", "", 1);
  state_->closes = {exec::CloseFill{.Price = 110, .Quantity = 1 - 5e-9}};
  auto r = p_.ManualClose(base::Background(), "", "BTCUSDT", 50);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(p_.Twins->GetLeg("", "BTCUSDT", "long"));
  ASSERT_THAT(reporter_->closes, SizeIs(1));
  EXPECT_EQ(reporter_->closes[0].ID, "rec-1");
  EXPECT_THAT(reporter_->updates, IsEmpty());
  EXPECT_TRUE(p_.TradeLog->Recent(0)[0].ClosedAt);
}

TEST_F(ManualCloseTest, AWholeCloseTheVenueFillsInPartKeepsTheTwin) {
  open();
  state_->closes = {exec::CloseFill{.Price = 110, .Quantity = 0.5, .Partial = true}};
  auto r = p_.ManualClose(base::Background(), "", "BTCUSDT", 100);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Closed);
  EXPECT_TRUE(r->Partial);
  EXPECT_EQ(r->CancelledLegs, 0);
  EXPECT_EQ(p_.Twins->GetLeg("", "BTCUSDT", "long")->Qty, 1.5);
  EXPECT_THAT(reporter_->closes, IsEmpty());
  ASSERT_THAT(reporter_->updates, SizeIs(1));
  EXPECT_EQ(reporter_->updates[0].Status, "partial");
}

TEST_F(ManualCloseTest, AHedgedPairIsClosedOnlyByItsTicket) {
  use(std::make_shared<TicketFakeExecutor>(state_));
  state_->caps.SupportsMultiplePositionsPerSide = true;
  open("long", "t-long");
  open("short", "t-short");
  auto plain = p_.ManualClose(base::Background(), "", "BTCUSDT", 100);
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().Text(), HasSubstr("more than one open position matches this symbol"));
  auto missing = p_.ManualCloseTicket(base::Background(), "", "BTCUSDT", "t-none", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no open position with that venue position id");
  EXPECT_THAT(state_->calls, IsEmpty());

  state_->closes = {exec::CloseFill{.Price = 90, .Quantity = 2}};
  auto r = p_.ManualCloseTicket(base::Background(), "", "BTCUSDT", " t-short ", 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(state_->calls, ElementsAre("CloseTicket BTCUSDT short t-short 100 2"));
  EXPECT_FALSE(p_.Twins->GetLeg("", "BTCUSDT", "short"));
  EXPECT_TRUE(p_.Twins->GetLeg("", "BTCUSDT", "long"));
}

// Two tickets of one leg (a venue of several positions per side), each with its trade-log row as
// an adoption writes it, closed in the other order than they opened: each close closes its own
// ticket's row at its own price, and no row stays open.
TEST_F(ManualCloseTest, EachTicketsCloseClosesItsOwnTradeRow) {
  use(std::make_shared<TicketFakeExecutor>(state_));
  state_->caps.SupportsMultiplePositionsPerSide = true;
  for (const char* ticket : {"t-1", "t-2"}) {
    store::Twin t{.Slug = "abc",
                  .Symbol = "BTCUSDT",
                  .Side = "long",
                  .EntryPrice = 100,
                  .Qty = 2,
                  .RealRecordID = std::string("rec-") + ticket,
                  .ExchangePositionID = ticket};
    ASSERT_TRUE(p_.Twins->Open(t.Symbol, t));
    ASSERT_TRUE(p_.TradeLog->Open({.ID = t.RealRecordID,
                                   .Slug = t.Slug,
                                   .Symbol = t.Symbol,
                                   .Side = t.Side,
                                   .Qty = t.Qty,
                                   .ExchangePositionID = ticket}));
  }
  state_->closes = {exec::CloseFill{.Price = 90, .Quantity = 2},
                    exec::CloseFill{.Price = 120, .Quantity = 2}};
  ASSERT_TRUE(p_.ManualCloseTicket(base::Background(), "", "BTCUSDT", "t-1", 100));
  ASSERT_TRUE(p_.ManualCloseTicket(base::Background(), "", "BTCUSDT", "t-2", 100));
  std::map<std::string, std::optional<double>> exits;
  for (const store::TradeEntry& e : p_.TradeLog->Recent(0)) {
    exits[e.ID] = e.ClosedAt ? e.ExitPrice : std::nullopt;
  }
  EXPECT_EQ(exits["rec-t-1"], std::optional<double>(90));
  EXPECT_EQ(exits["rec-t-2"], std::optional<double>(120));
}

TEST_F(ManualCloseTest, ARemainderThatCannotBeRecordedMarksTheSizeUnknown) {
  testing::TempDir dir;
  auto loaded = store::LoadTwins(dir.File("twins.json"));
  ASSERT_TRUE(loaded);
  p_.Twins = *loaded;
  open();
  state_->closes = {exec::CloseFill{.Price = 110, .Quantity = 0.5}};
  base::SetWriteFileAtomicFaultForTest([](std::string_view step) {
    return step == "rename" ? base::NewError("disk full") : base::Error();
  });
  auto r = p_.ManualClose(base::Background(), "", "BTCUSDT", 25);
  base::SetWriteFileAtomicFaultForTest(nullptr);
  ASSERT_TRUE(r) << "the venue closed: the close stands";
  ASSERT_THAT(reporter_->failures, SizeIs(1));
  EXPECT_THAT(reporter_->failures[0].Reason,
              HasSubstr("partial close landed but the remaining size could not be recorded"));
  std::optional<store::Twin> now = p_.Twins->GetLeg("", "BTCUSDT", "long");
  ASSERT_TRUE(now);
  EXPECT_THAT(now->SizeUnknownReason, HasSubstr("closing again could close more"));
  state_->calls.clear();
  EXPECT_FALSE(p_.ManualClose(base::Background(), "", "BTCUSDT", 100));
  EXPECT_THAT(state_->calls, IsEmpty()) << "a twin of unknown size is closed no more";
}

TEST_F(ManualCloseTest, AProtectMovesLevelsAndAnUnadjustableVenueSendsNothing) {
  store::Twin t = open();
  ASSERT_TRUE(p_.Twins->MutateTwin(t, [](store::Twin& x) { x.Stop = 90; }));
  state_->protect = {.Resting = {"stop-7", 90}};
  ASSERT_TRUE(p_.ManualProtect(base::Background(), "", "BTCUSDT", std::nullopt, 130));
  std::optional<store::Twin> now = p_.Twins->GetLeg("", "BTCUSDT", "long");
  EXPECT_EQ(now->Stop, 90) << "only the take-profit moved";
  EXPECT_EQ(now->TP, 130);
  EXPECT_EQ(now->ProtectOrderID, "stop-7");
  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].EventType, "manual_stop");
  EXPECT_FALSE(rows()[0].NewStop);
  ASSERT_THAT(reporter_->updates, SizeIs(1));
  EXPECT_EQ(reporter_->updates[0].TakeProfit, 130);
  EXPECT_FALSE(reporter_->updates[0].CurrentStop);

  // A stop that turned out to be gone is no longer claimed.
  state_->protect = {.Resting = {}, .Err = base::Errorf("moved: %w", broker::ErrProtectionLost)};
  auto lost = p_.ManualProtect(base::Background(), "", "BTCUSDT", 95, std::nullopt);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), broker::ErrProtectionLost));
  now = p_.Twins->GetLeg("", "BTCUSDT", "long");
  EXPECT_EQ(now->ProtectOrderID, "");
  EXPECT_TRUE(now->StopNotAtVenue);
  EXPECT_EQ(now->Stop, 90) << "the levels stay as they were";

  use(std::make_shared<FixedStopsExecutor>(state_));
  state_->calls.clear();
  auto refused = p_.ManualProtect(base::Background(), "", "BTCUSDT", 95, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "this venue cannot move a stop");
  EXPECT_NE(base::As<ManualAppRefusedError>(refused.error()), nullptr);
  EXPECT_THAT(state_->calls, IsEmpty());
}

// A venue whose live price is scripted.
class QuotedExecutor : public VenueStopFakeExecutor {
 public:
  using VenueStopFakeExecutor::VenueStopFakeExecutor;
  base::Result<double> Quote(const base::Context&, const std::string&) override { return quote; }
  base::Result<double> quote = 100.0;
};

// A stop the user moves is checked at the live price, as an adopted position's stop is: one on
// the wrong side of the market would close the position the moment it rests, and one that
// cannot be checked is not sent. A take-profit is checked the same way: one already reached
// would close the position at once (on a spot book the app holds it and closes at the next
// pass). Neither may lie beyond the market's range (5e-324 went out as a 324-digit number). The
// old levels stay, and nothing is reported.
TEST_F(ManualCloseTest, AStopOnTheWrongSideOfTheMarketIsNotMoved) {
  struct Case {
    std::string name;
    std::string side;
    std::optional<double> stop;
    base::Result<double> quote = 100.0;
    std::string want;
    std::optional<double> tp = std::nullopt;
  };
  const std::string reached =
      "that take-profit is already reached at the price of 100.00000000 -- it would close this "
      "position at once; state a take-profit on the profit side of the market";
  const std::string breached =
      "that stop is already breached at the live price of 100.00000000 -- moving it there would "
      "close this position at once; state a stop on the protective side of the market";
  const std::vector<Case> cases = {
      {.name = "a long's stop far above the market",
       .side = "long",
       .stop = 1e308,
       .want = breached},
      {.name = "a long's stop at the live price", .side = "long", .stop = 100, .want = breached},
      {.name = "a short's stop below the live price",
       .side = "short",
       .stop = 95,
       .want = breached},
      {.name = "no live price",
       .side = "long",
       .stop = 95,
       .quote = base::Unexpected(base::NewError("feed down")),
       .want = "no live price for BTCUSDT on paper, so the new stop cannot be checked against the "
               "market and was NOT moved: feed down"},
      {.name = "a price of 0",
       .side = "long",
       .stop = 95,
       .quote = 0.0,
       .want = "no live price for BTCUSDT on paper, so the new stop cannot be checked against the "
               "market and was NOT moved: the venue quoted 0"},
      {.name = "a stop below any price",
       .side = "long",
       .stop = 5e-324,
       .want = "a stop of 5e-324 is no price BTCUSDT trades near (100.00000000) -- state a stop "
               "within the market's range"},
      {.name = "a long's take-profit below the market",
       .side = "long",
       .stop = std::nullopt,
       .want = reached,
       .tp = 50},
      {.name = "a short's take-profit above the market",
       .side = "short",
       .stop = std::nullopt,
       .want = reached,
       .tp = 150},
      {.name = "a good stop beside a take-profit already reached",
       .side = "long",
       .stop = 95,
       .want = reached,
       .tp = 100},
      {.name = "a take-profit past any price",
       .side = "long",
       .stop = std::nullopt,
       .want = "a take-profit of 1e+308 is no price BTCUSDT trades near (100.00000000) -- state a "
               "take-profit within the market's range",
       .tp = 1e308},
      {.name = "no live price for a take-profit",
       .side = "long",
       .stop = std::nullopt,
       .quote = base::Unexpected(base::NewError("feed down")),
       .want = "no live price for BTCUSDT on paper, so the new take-profit cannot be checked "
               "against the market and was NOT moved: feed down",
       .tp = 110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p_.Twins = std::make_shared<store::TwinStore>();
    store::Twin t = open(c.side);
    ASSERT_TRUE(p_.Twins->MutateTwin(t, [](store::Twin& x) { x.Stop = 90; }));
    auto venue = std::make_shared<QuotedExecutor>(state_);
    venue->quote = c.quote;
    use(venue);
    state_->calls.clear();
    auto r = p_.ManualProtect(base::Background(), "", "BTCUSDT", c.stop, c.tp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_NE(base::As<ManualAppRefusedError>(r.error()), nullptr) << "the app's own refusal";
    EXPECT_THAT(state_->calls, IsEmpty()) << "nothing is sent";
    EXPECT_EQ(p_.Twins->GetLeg("", "BTCUSDT", c.side)->Stop, 90);
  }
  EXPECT_THAT(reporter_->updates, IsEmpty());
  EXPECT_THAT(rows(), IsEmpty());
}

TEST_F(ManualCloseTest, ATwinWhoseAgentMovedToAnotherConnectionIsLeftAlone) {
  auto config = std::make_shared<closefakes::FixedConfig>();
  config->rows = {{.AgentSlug = "abc", .ConnectionID = "c2"}};
  p_.Config = config;
  p_.LoadExecConfig(base::Background());
  store::Twin t{.Slug = "abc", .Symbol = "BTCUSDT", .Side = "long", .Qty = 1, .ConnectionID = "c1"};
  ASSERT_TRUE(p_.Twins->Open(t.Symbol, t));
  auto closed = p_.ManualClose(base::Background(), "c1", "BTCUSDT", 100);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "no executor configured");
  auto moved = p_.ManualProtect(base::Background(), "c1", "BTCUSDT", 95, std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "no executor configured");
  EXPECT_THAT(state_->calls, IsEmpty());
}

// ---- flatten-all ----

// A close by hand that finds nothing to reduce on a leg the venue confirms flat (its own stop or
// take-profit filled there) settles the twin as closed on the venue, and the answer says so,
// for the close and for flatten-all alike. (Before, the user read "nothing to reduce" and the
// twin stayed for good, blocking later entries.)
TEST_F(ManualCloseTest, ACloseOfALegTheVenueHoldsFlatRetiresTheTwinAndSaysSo) {
  struct Case {
    std::string name;
    std::pair<double, bool> leg;  // the venue's size of the leg, known
    bool flatten;
    bool retired;
  };
  const Case cases[] = {
      {"close, flat", {0, true}, false, true},
      {"flatten-all, flat", {0, true}, true, true},
      {"close, still held", {2, true}, false, false},
      {"close, size unreadable", {0, false}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reporter_ = std::make_shared<FakeReporter>();
    SetUp();
    use(std::make_shared<closefakes::ProbingFakeExecutor>(state_));
    state_->open_leg = c.leg;
    open();
    state_->closes = {
        base::Unexpected(base::Errorf("close position: %w", broker::ErrNothingToReduce))};

    std::optional<std::string> note;
    if (c.flatten) {
      FlattenResult r = p_.FlattenAll(base::Background());
      EXPECT_TRUE(AllFlat(r));
      ASSERT_THAT(r.Closed, SizeIs(1));
      note = r.Closed[0];
      EXPECT_EQ(*note, "BTCUSDT (already closed on the venue; the local record was retired)");
    } else {
      auto r = p_.ManualClose(base::Background(), "", "BTCUSDT", 100);
      if (!c.retired) {
        ASSERT_FALSE(r);
        if (c.leg.second) {
          EXPECT_TRUE(base::Is(r.error(), broker::ErrNothingToReduce));
        } else {
          // What the venue holds beside this app's share cannot be told: nothing is sent.
          EXPECT_THAT(r.error().Text(), HasSubstr("nothing was sent"));
          EXPECT_THAT(state_->calls, IsEmpty());
        }
        EXPECT_EQ(p_.Twins->Count(), 1u);
        EXPECT_THAT(reporter_->closes, IsEmpty());
        continue;
      }
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(r->Closed);
      EXPECT_TRUE(r->AlreadyClosed);
      EXPECT_EQ(r->Quantity, 0);
      EXPECT_EQ(r->Note,
                "this position was already closed on Paper (its own stop or take-profit, a "
                "liquidation, or a close on the exchange); nothing was sold, and the local "
                "record was retired");
    }
    EXPECT_EQ(p_.Twins->Count(), 0u);
    ASSERT_THAT(reporter_->closes, SizeIs(1));
    EXPECT_EQ(reporter_->closes[0].ID, "rec-1");
    EXPECT_THAT(reporter_->closes[0].Note, HasSubstr("closed on the venue outside this app"));
    EXPECT_THAT(state_->calls, SizeIs(1)) << "one close tried, nothing sold after it";
  }
}

TEST_F(ManualCloseTest, FlattenAllWalksTheTwinsInOrderAndListsWhatWasLeft) {
  EXPECT_EQ(Summary(p_.FlattenAll(base::Background())), "closed 0, skipped 0, failed 0");
  EXPECT_TRUE(AllFlat(p_.FlattenAll(base::Background())));

  auto add = [&](std::string symbol, std::string connection, std::string ticket,
                 std::string unknown = "") {
    store::Twin t{.Slug = "abc",
                  .Symbol = std::move(symbol),
                  .Side = "long",
                  .EntryPrice = 100,
                  .Qty = 1,
                  .ConnectionID = std::move(connection),
                  .ExchangePositionID = std::move(ticket),
                  .SizeUnknownReason = std::move(unknown)};
    ASSERT_TRUE(p_.Twins->Open(t.Symbol, t));
  };
  use(std::make_shared<TicketFakeExecutor>(state_));
  add("ETHUSDT", "", "");
  add("BTCUSDT", "", "b");
  add("BTCUSDT", "", "a");
  add("XRPUSDT", "c1", "");  // its agent has no configuration for c1: no executor
  add("ADAUSDT", "", "", "size lost");
  state_->closes = {exec::CloseFill{.Price = 100, .Quantity = 1},
                    exec::CloseFill{.Price = 100, .Quantity = 0.4, .Partial = true},
                    exec::CloseFill{.Price = 100, .Quantity = 1}};

  FlattenResult r = p_.FlattenAll(base::Background());
  EXPECT_THAT(state_->calls,
              ElementsAre(HasSubstr("BTCUSDT long 100"), HasSubstr("BTCUSDT long 100"),
                          HasSubstr("ETHUSDT long 100")));
  // By symbol, then by venue position id: ticket a went first and closed in full, ticket b
  // took the second, partial fill and is still open.
  EXPECT_FALSE(p_.Twins->GetTicket("", "BTCUSDT", "a"));
  EXPECT_TRUE(p_.Twins->GetTicket("", "BTCUSDT", "b"));
  EXPECT_THAT(r.Closed, ElementsAre("BTCUSDT", "ETHUSDT"));
  EXPECT_THAT(r.Skipped, ElementsAre("ADAUSDT: size lost"));
  EXPECT_THAT(r.Failed, ElementsAre("BTCUSDT: only 0.4 of the position closed",
                                    "XRPUSDT (c1): no executor configured"));
  EXPECT_FALSE(AllFlat(r));
  EXPECT_EQ(Summary(r), "closed 2, skipped 1, failed 2");
  EXPECT_TRUE(logged("flatten-all: closed 2, skipped 1, failed 2"));
}

// Flatten-all writes down what it has still to close before its first close and strikes each
// position off as it goes. An app stopped part-way finds the rest owed after the restart, and the
// next pass -- paused or not -- closes them, as the user asked; one closed before the app stopped
// is only struck off. (Before, the rest of the walk lived in memory: a crash left the later
// positions open with nothing owed.)
TEST_F(ManualCloseTest, AFlattenAllCutOffByARestartClosesTheRestAfterIt) {
  p_.Intents = std::make_shared<store::OrderIntents>();
  for (const char* symbol : {"BTCUSDT", "ETHUSDT"}) {
    store::Twin t{.Slug = "abc", .Symbol = symbol, .Side = "long", .EntryPrice = 100, .Qty = 1};
    ASSERT_TRUE(p_.Twins->Open(t.Symbol, t));
  }
  std::vector<std::optional<store::OrderIntent>> owed;
  state_->on_close = [&] { owed.push_back(p_.Intents->Get("flatten")); };
  FlattenResult r = p_.FlattenAll(base::Background());
  EXPECT_EQ(Summary(r), "closed 2, skipped 0, failed 0");
  ASSERT_EQ(owed.size(), 2u);
  ASSERT_TRUE(owed[0] && owed[1]) << "written down before each close";
  EXPECT_THAT(owed[0]->Detail.Text(), HasSubstr("ETHUSDT"));
  EXPECT_THAT(owed[1]->Detail.Text(), Not(HasSubstr("BTCUSDT"))) << "struck off once closed";
  EXPECT_FALSE(p_.Intents->Get("flatten")) << "nothing owed once done";

  // The app stopped during the first close, after it went through: BTCUSDT is gone, ETHUSDT is
  // still open, and the record says both were still to close.
  store::Twin eth{.Slug = "abc", .Symbol = "ETHUSDT", .Side = "long", .EntryPrice = 100, .Qty = 1};
  ASSERT_TRUE(p_.Twins->Open(eth.Symbol, eth));
  ASSERT_TRUE(p_.Intents->Put(*owed[0]));
  state_->calls.clear();
  state_->on_close = nullptr;
  p_.SetPaused(true);
  // The venue cannot be reached on the first pass after the restart: nothing went out, and the
  // position stays owed rather than given up.
  state_->closes.push_back(base::Unexpected(
      net::WithNotSent(base::NewError("dial tcp 127.0.0.1:1: connect: connection refused"))));
  ASSERT_TRUE(p_.PollOnce(base::Background()));
  EXPECT_EQ(p_.Twins->Count(), 1u);
  ASSERT_TRUE(p_.Intents->Get("flatten")) << "the position it could not reach is still owed";
  state_->calls.clear();
  ASSERT_TRUE(p_.PollOnce(base::Background()));
  EXPECT_THAT(state_->calls, ElementsAre(HasSubstr("ETHUSDT long 100")));
  EXPECT_EQ(p_.Twins->Count(), 0u);
  EXPECT_FALSE(p_.Intents->Get("flatten"));
  EXPECT_TRUE(logged("closing the 2 position(s) it had not reached yet"));
  EXPECT_TRUE(logged("flatten-all (finished after a restart): closed 1, skipped 0, failed 0"));
}

// A phone's flatten has an end: cut off by a restart and found past it, the rest of its walk is
// not closed (the user no longer waits for it), and its list goes. One found before its end is
// carried on as any other.
TEST_F(ManualCloseTest, AFlattenCutOffByARestartIsNotCarriedOnPastItsEnd) {
  const struct Case {
    std::string name;
    base::Duration endsIn;  // after kManualNow
    bool carriedOn;
  } cases[] = {{"before its end", base::Minute, true}, {"past its end", -base::Minute, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p_.Intents = std::make_shared<store::OrderIntents>();
    store::Twin eth{
        .Slug = "abc", .Symbol = "ETHUSDT", .Side = "long", .EntryPrice = 100, .Qty = 1};
    ASSERT_TRUE(p_.Twins->Open(eth.Symbol, eth));
    std::optional<store::OrderIntent> owed;
    state_->on_close = [&] { owed = p_.Intents->Get("flatten"); };
    state_->closes.push_back(base::Unexpected(net::WithNotSent(base::NewError("unreachable"))));
    (void)p_.FlattenAll(base::Background(),
                        FlattenScope(kManualNow.Add(-base::Minute), kManualNow.Add(c.endsIn)));
    ASSERT_TRUE(owed);
    EXPECT_THAT(owed->Detail.Text(), HasSubstr("until"));
    ASSERT_TRUE(p_.Intents->Put(*owed));  // the app stopped with ETHUSDT still to close
    state_->on_close = nullptr;
    state_->calls.clear();
    p_.SetPaused(true);

    ASSERT_TRUE(p_.PollOnce(base::Background()));
    EXPECT_EQ(state_->calls.size(), c.carriedOn ? 1u : 0u);
    EXPECT_EQ(p_.Twins->Count(), c.carriedOn ? 0u : 1u);
    EXPECT_FALSE(p_.Intents->Get("flatten")) << "nothing is owed either way";
    EXPECT_EQ(logged("the phone's flatten expired before the app could finish it; the 1 "
                     "position(s) it had not reached are left open"),
              !c.carriedOn);
    for (const store::Twin& t : p_.Twins->All()) ASSERT_TRUE(p_.Twins->CloseTwin(t));
  }
}

// After a restart, a position whose close the venue refused is struck off the flatten's list and
// said, also when the stop put back after the refusal could not reach the venue: only a close
// that never left stays owed and goes again (a refused close sent on every pass could sell what
// the venue refused to sell once it can).
TEST_F(ManualCloseTest, AResumedFlattenStrikesOffACloseTheVenueRefused) {
  p_.Intents = std::make_shared<store::OrderIntents>();
  store::Twin eth{.Slug = "abc", .Symbol = "ETHUSDT", .Side = "long", .EntryPrice = 100, .Qty = 1};
  ASSERT_TRUE(p_.Twins->Open(eth.Symbol, eth));
  std::optional<store::OrderIntent> owed;
  state_->on_close = [&] { owed = p_.Intents->Get("flatten"); };
  state_->closes.push_back(base::Unexpected(net::WithNotSent(base::NewError("unreachable"))));
  (void)p_.FlattenAll(base::Background());
  ASSERT_TRUE(owed);
  ASSERT_TRUE(p_.Intents->Put(*owed));  // the app stopped before it struck the position off
  state_->on_close = nullptr;

  const base::Error refused =
      base::NewError("binance_spot: -2010 Account has insufficient balance for requested action.");
  const base::Error notSent =
      net::WithNotSent(base::NewError("dial tcp 127.0.0.1:1: connect: connection refused"));
  state_->closes.push_back(
      base::Unexpected(base::NewTypedError(execution::CloseStopRearm{.Venue = "binance_spot",
                                                                     .Symbol = "ETHUSDT",
                                                                     .CancelledOrderID = "s-1",
                                                                     .StopPrice = 90,
                                                                     .CloseErr = refused,
                                                                     .RearmErr = notSent},
                                           {refused, notSent})));
  state_->calls.clear();
  p_.SetPaused(true);
  ASSERT_TRUE(p_.PollOnce(base::Background()));
  EXPECT_THAT(state_->calls, ElementsAre(HasSubstr("ETHUSDT long 100")));
  EXPECT_FALSE(p_.Intents->Get("flatten")) << "a refusal is an answer: nothing is owed";
  EXPECT_TRUE(logged("flatten-all: failed: ETHUSDT"));
  state_->calls.clear();
  ASSERT_TRUE(p_.PollOnce(base::Background()));
  EXPECT_THAT(state_->calls, ::testing::Not(::testing::Contains(HasSubstr("ETHUSDT long 100"))))
      << "not sent again";
}

// A flatten asked for at one instant (a phone's command carried on after a restart) closes the
// positions open then, not one a signal opened since.
TEST_F(ManualCloseTest, AFlattenClosesThePositionsOpenWhenItWasAsked) {
  const base::Time asked = base::Time::Date(2026, 1, 1, 12, 0, 0);
  for (const auto& [symbol, opened] : std::vector<std::pair<std::string, base::Time>>{
           {"BTCUSDT", asked}, {"ETHUSDT", asked.Add(base::Second)}}) {
    store::Twin t{.Slug = "abc",
                  .Symbol = symbol,
                  .Side = "long",
                  .EntryPrice = 100,
                  .Qty = 1,
                  .OpenedAt = opened};
    ASSERT_TRUE(p_.Twins->Open(t.Symbol, t));
  }
  FlattenResult r = p_.FlattenAll(base::Background(), asked);
  EXPECT_THAT(r.Closed, ElementsAre("BTCUSDT"));
  EXPECT_THAT(state_->calls, ElementsAre(HasSubstr("BTCUSDT long 100")));
  ASSERT_EQ(p_.Twins->Count(), 1u);
  EXPECT_EQ(p_.Twins->All()[0].Symbol, "ETHUSDT");
}

TEST_F(ManualCloseTest, FlattenAllClearsForwardedRecordsWithoutAConnection) {
  for (const char* symbol : {"BTCUSDT", "ETHUSDT"}) {
    store::Twin t{.Slug = "abc",
                  .Symbol = symbol,
                  .Side = "long",
                  .Qty = 1,
                  .RealRecordID = std::string("rec-") + symbol,
                  .Forwarded = true,
                  .ConnectionID = "gone"};
    ASSERT_TRUE(p_.Twins->Open(t.Symbol, t));
  }
  FlattenResult r = p_.FlattenAll(base::Background());
  EXPECT_EQ(Summary(r), "closed 0, skipped 0, failed 0, cleared 2");
  EXPECT_TRUE(AllFlat(r));
  EXPECT_EQ(p_.Twins->Count(), 0u);
  ASSERT_THAT(reporter_->closes, SizeIs(2));
  EXPECT_FALSE(reporter_->closes[0].ExitPrice);
  EXPECT_EQ(reporter_->closes[0].ID, "rec-BTCUSDT");
  EXPECT_EQ(reporter_->closes[0].ConnectionID, "gone");
  EXPECT_EQ(reporter_->closes[0].Note,
            "cleared by flatten-all: forwarded to a webhook, no exchange position, its connection "
            "is no longer configured");
  EXPECT_EQ(reporter_->closes[0].ExitTimestamp, kManualNow);
  EXPECT_FALSE(reporter_->closes[0].ExitQuantity);
  EXPECT_FALSE(reporter_->closes[0].RealizedPnl);
  EXPECT_THAT(r.Cleared, ElementsAre("BTCUSDT (gone): forwarded to a webhook, no exchange "
                                     "position, its connection is no longer configured",
                                     "ETHUSDT (gone): forwarded to a webhook, no exchange "
                                     "position, its connection is no longer configured"));
  // Each cleared record leaves a manual protection row, and closes no trade-log row.
  const std::vector<store::ProtectionEntry> cleared_rows = rows();
  ASSERT_THAT(cleared_rows, SizeIs(2));
  for (const store::ProtectionEntry& row : cleared_rows) {
    EXPECT_EQ(row.EventType, "manual_close");
    EXPECT_EQ(row.Owner, "user");
    EXPECT_FALSE(row.ClosePercentage);
    EXPECT_FALSE(row.NewStop);
    EXPECT_EQ(row.TriggerReason,
              "cleared by flatten-all: forwarded record, no exchange position, its connection is "
              "no longer configured");
  }
  EXPECT_THAT(state_->calls, IsEmpty());

  // A record whose close report the service refuses stays, and is listed as failed; one whose
  // close cannot be delivered now is cleared, its close kept to be sent again.
  store::Twin t{.Slug = "abc",
                .Symbol = "SOLUSDT",
                .Side = "long",
                .Qty = 1,
                .RealRecordID = "rec-s",
                .Forwarded = true,
                .ConnectionID = "gone"};
  ASSERT_TRUE(p_.Twins->Open(t.Symbol, t));
  p_.Outbox = std::make_shared<store::ReportOutbox>();
  reporter_->fail = base::NewTypedError(zelvor::StatusError{422, "bad close"});
  r = p_.FlattenAll(base::Background());
  EXPECT_THAT(r.Failed, ElementsAre("SOLUSDT (gone): forwarded record could not be cleared: "
                                    "report-back failed: status 422: bad close"));
  EXPECT_EQ(p_.Twins->Count(), 1u);

  reporter_->fail = base::NewError("cloud down");
  r = p_.FlattenAll(base::Background());
  EXPECT_THAT(r.Cleared, SizeIs(1));
  EXPECT_EQ(p_.Twins->Count(), 0u);
  const std::vector<store::PendingReport> kept = p_.Outbox->All();
  ASSERT_THAT(kept, SizeIs(1));
  EXPECT_EQ(kept[0].Kind, "close");
  EXPECT_EQ(kept[0].RecordID, "rec-s");
}

TEST_F(ManualCloseTest, FlattenAllLeavesAHedgedPairWithoutTicketsToTheUser) {
  // Both legs of one symbol on one connection, neither with a venue position id: a close by
  // symbol cannot tell them apart, so neither is guessed at.
  for (const char* side : {"long", "short"}) {
    store::Twin t{.Slug = "abc",
                  .Symbol = "BTCUSDT",
                  .Side = side,
                  .EntryPrice = 100,
                  .Qty = 1,
                  .ConnectionID = "c1"};
    ASSERT_TRUE(p_.Twins->Open(t.Symbol, t));
  }
  const std::string ambiguous =
      "BTCUSDT (c1): more than one open position matches this symbol (a hedged pair, or the same "
      "leg on two connections) -- close it from the positions list, which names each leg";
  FlattenResult r = p_.FlattenAll(base::Background());
  EXPECT_THAT(r.Failed, ElementsAre(ambiguous, ambiguous));
  EXPECT_THAT(r.Closed, IsEmpty());
  EXPECT_FALSE(AllFlat(r));
  EXPECT_EQ(Summary(r), "closed 0, skipped 0, failed 2");
  EXPECT_THAT(state_->calls, IsEmpty());
  EXPECT_EQ(p_.Twins->Count(), 2u);
}

}  // namespace manual_close_test
}  // namespace zelvor::poller
