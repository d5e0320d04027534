// How long a road holds the twin lock while it reads back an order the venue took before it
// filled, through the poller and the real Kraken Futures connector over its fake venue, on the
// program's own clock: the read-back gives up within its bound, the order is handed back
// accepted with its fill unknown -- never booked with a made-up price, never sent again, never
// taken as not filled -- and the next pass books its fill once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "broker/kraken/kraken.h"
#include "broker/pace.h"
#include "broker/verdicts.h"
#include "exec/kernel.h"
#include "poller/close_test_util.h"
#include "poller/entry_fakes_test.h"
#include "poller/manual.h"
#include "poller/poller.h"
#include "store/order_intents.h"
#include "store/twin_store.h"
#include "testing/fake_kraken_futures.h"
#include "testing/stepped_clock.h"

namespace zelvor::poller {
namespace readback_hold_test {

using ::testing::SizeIs;

// The program's clock of the read-backs: a sleep moves it, and is counted, instead of waiting.
class CountingClock final : public broker::ReadbackClock {
 public:
  base::SteadyTime Now() const override { return start_ + elapsed_; }
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) const override {
    if (base::Error err = ctx.Err()) return base::Unexpected(err);
    elapsed_ += std::chrono::nanoseconds(d.Nanoseconds());
    return {};
  }
  base::Duration Slept() const { return base::Duration(elapsed_.count()); }

 private:
  base::SteadyTime start_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  mutable std::chrono::nanoseconds elapsed_{0};
};

class ReadbackHold : public ::testing::Test {
 protected:
  void SetUp() override {
    broker::kraken::resetKrakenFuturesPrecisionCache();
    auto v = ::zelvor::testing::FakeKrakenFutures::Start({.key = "KRAKEN-PUBLIC-KEY"});
    ASSERT_TRUE(v) << v.error().Text();
    venue_ = std::move(*v);
    venue_->SetInstrument({.symbol = "PF_XBTUSD", .tick_size = 0.5, .size_decimals = 3});
    venue_->SetMark("PF_XBTUSD", 60000);

    const CountingClock* clock = &clock_;
    auto construct = [clock](
                         const broker::ConnectorFactory&,
                         const broker::ConnectionConfig& c) -> base::Result<broker::ConnectorPtr> {
      return broker::ConnectorPtr(
          broker::kraken::NewKrakenConnector(c.APIKey, c.APISecret, "", c.BaseURL, false,
                                             {broker::kraken::WithKrakenReadbackClock(clock)}));
    };
    auto k = closefakes::FakeVenueKernel("kraken", construct,
                                         {.ConnectionID = "c1",
                                          .BaseURL = venue_->URL(),
                                          .APIKey = "KRAKEN-PUBLIC-KEY",
                                          .APISecret = "c2VjcmV0LWtleS1mb3ItdGVzdA=="});
    // The read-back of a found order waits on the same clock.
    k->Sleep = [clock](const base::Context& ctx, base::Duration d) { return clock->Sleep(ctx, d); };
    k->Ticker = std::make_shared<closefakes::FixedTicker>(60000);
    auto executors = std::make_shared<closefakes::FixedExecutors>();
    executors->executor = k;
    auto config = std::make_shared<closefakes::FixedConfig>();
    zelvor::ExecAgentConfig row;
    row.AgentSlug = "alpha";
    row.ConnectionID = "c1";
    row.SubscriptionID = "sub-1";
    row.BrokerType = "kraken";
    row.QuantityType = "fixed";
    row.QuantityValue = 1;
    config->rows = {row};

    p_.Config = config;
    p_.Executors = executors;
    reporter_ = std::make_shared<closefakes::FakeReporter>();
    p_.Reporter = reporter_;
    p_.Intents = std::make_shared<store::OrderIntents>();
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    p_.Logf = [this](std::string_view m) { lines_.emplace_back(m); };
    p_.LoadExecConfig(base::Background());
  }

  std::size_t marketOrders() const {
    std::size_t n = 0;
    for (const auto& o : venue_->Orders()) n += o.type == "mkt" ? 1 : 0;
    return n;
  }

  CountingClock clock_;
  std::unique_ptr<::zelvor::testing::FakeKrakenFutures> venue_;
  std::shared_ptr<closefakes::FakeReporter> reporter_;
  Poller p_;
  std::vector<std::string> lines_;
};

// An entry by hand on Kraken Futures whose market order the engine answers "placed" and matches
// only later. Before, the road read it back four times two seconds apart with the twin lock held
// (up to 12 s with slow reads); now it gives up within the bound and hands the order back with
// its fill unknown: no twin, no price, nothing sent again. The pass after the fill books it once,
// at the venue's price, and the passes after that change nothing.
TEST_F(ReadbackHold, AnEntryFilledLaterGivesTheLockBackWithinTheBoundAndIsBookedOnceNextPass) {
  venue_->TakeOrdersBeforeFilling(1);
  auto placed = p_.ManualEntry(base::Background(), "alpha", "BTCUSD", "long", 0.5, 59000,
                               std::nullopt, {}, {});
  ASSERT_FALSE(placed) << "booked although the venue filled nothing yet";
  const base::Duration held = clock_.Slept();
  EXPECT_LE(held, broker::kMaxReadbackWait);
  EXPECT_GT(held, base::Duration()) << "the read-back waited for the fill at least once";
  EXPECT_EQ(marketOrders(), 1u);
  EXPECT_THAT(p_.Twins->All(), SizeIs(0));
  EXPECT_THAT(p_.Intents->All(), SizeIs(1)) << "the entry's record stays until its fill is known";

  // A pass before the fill: still read back, nothing sent, nothing booked.
  PollerTestPeer(p_).SettleOrderIntents();
  EXPECT_LE(clock_.Slept() - held, broker::kMaxReadbackWait);
  EXPECT_EQ(marketOrders(), 1u);
  EXPECT_THAT(p_.Twins->All(), SizeIs(0));
  EXPECT_THAT(p_.Intents->All(), SizeIs(1));

  venue_->FillTakenOrders();
  for (int pass = 0; pass < 3; ++pass) PollerTestPeer(p_).SettleOrderIntents();
  EXPECT_EQ(marketOrders(), 1u) << ::testing::PrintToString(lines_);
  const std::vector<store::Twin> twins = p_.Twins->All();
  ASSERT_THAT(twins, SizeIs(1)) << ::testing::PrintToString(lines_);
  EXPECT_EQ(twins[0].Side, "long");
  EXPECT_DOUBLE_EQ(twins[0].Qty, 0.5);
  EXPECT_DOUBLE_EQ(twins[0].EntryPrice, 60000);
  EXPECT_DOUBLE_EQ(venue_->PositionSize("PF_XBTUSD"), 0.5);
  EXPECT_THAT(reporter_->opens, SizeIs(1));
}

// The card's close of that position, whose reduce-only market order the engine likewise answers
// "placed" and matches later: the road gives the lock back within the bound, the twin stays
// (never taken for closed at no price, never for a close that did not happen) and no second
// close goes out; the pass after the fill books the close once, at the venue's price.
TEST_F(ReadbackHold, ACloseFilledLaterGivesTheLockBackWithinTheBoundAndIsBookedOnceNextPass) {
  ASSERT_TRUE(p_.ManualEntry(base::Background(), "alpha", "BTCUSD", "long", 0.5, 59000,
                             std::nullopt, {}, {}));
  ASSERT_THAT(p_.Twins->All(), SizeIs(1));
  venue_->SetMark("PF_XBTUSD", 61000);
  venue_->TakeOrdersBeforeFilling(1);
  const base::Duration before = clock_.Slept();
  auto closed = p_.ManualClose(base::Background(), "", "BTCUSD", 100);
  EXPECT_FALSE(closed && closed->Closed) << "booked as closed although nothing filled yet";
  EXPECT_LE(clock_.Slept() - before, broker::kMaxReadbackWait);
  EXPECT_EQ(marketOrders(), 2u);
  ASSERT_THAT(p_.Twins->All(), SizeIs(1)) << ::testing::PrintToString(lines_);

  PollerTestPeer(p_).SettleOrderIntents();
  EXPECT_EQ(marketOrders(), 2u);
  EXPECT_THAT(p_.Twins->All(), SizeIs(1));

  venue_->FillTakenOrders();
  for (int pass = 0; pass < 3; ++pass) PollerTestPeer(p_).SettleOrderIntents();
  EXPECT_EQ(marketOrders(), 2u) << ::testing::PrintToString(lines_);
  EXPECT_THAT(p_.Twins->All(), SizeIs(0)) << ::testing::PrintToString(lines_);
  EXPECT_DOUBLE_EQ(venue_->PositionSize("PF_XBTUSD"), 0);
  ASSERT_THAT(reporter_->closes, SizeIs(1));
  EXPECT_DOUBLE_EQ(reporter_->closes[0].ExitPrice.value_or(0), 61000);
}

// An entry by hand on the other side of that position, which the opposing-side rule nets into a
// reduce-only close that the engine takes and matches later: the road gives the lock back within
// the bound and the close is neither taken for one that closed nothing nor for one that closed
// the position, and no second order goes out; the pass after the fill books the close on the
// twin once, at the venue's price.
TEST_F(ReadbackHold, TheRulesCloseFilledLaterIsReadBackUnderItsOwnIdAndBookedOnce) {
  ASSERT_TRUE(p_.ManualEntry(base::Background(), "alpha", "BTCUSD", "long", 0.5, 59000,
                             std::nullopt, {}, {}));
  ASSERT_THAT(p_.Twins->All(), SizeIs(1));
  venue_->SetMark("PF_XBTUSD", 61000);
  venue_->TakeOrdersBeforeFilling(1);
  const base::Duration before = clock_.Slept();
  auto netted = p_.ManualEntry(base::Background(), "alpha", "BTCUSD", "short", 0.5, 62000,
                               std::nullopt, {}, {});
  ASSERT_FALSE(netted);
  EXPECT_LE(clock_.Slept() - before, broker::kMaxReadbackWait);
  EXPECT_EQ(marketOrders(), 2u);
  std::vector<store::Twin> twins = p_.Twins->All();
  ASSERT_THAT(twins, SizeIs(1)) << ::testing::PrintToString(lines_);
  EXPECT_DOUBLE_EQ(twins[0].Qty, 0.5) << "not taken for a close that happened";

  PollerTestPeer(p_).SettleOrderIntents();
  EXPECT_EQ(marketOrders(), 2u);
  twins = p_.Twins->All();
  ASSERT_THAT(twins, SizeIs(1)) << "not taken for a close that did nothing either";
  EXPECT_DOUBLE_EQ(twins[0].Qty, 0.5);

  venue_->FillTakenOrders();
  for (int pass = 0; pass < 3; ++pass) PollerTestPeer(p_).SettleOrderIntents();
  EXPECT_EQ(marketOrders(), 2u) << ::testing::PrintToString(lines_);
  EXPECT_THAT(p_.Twins->All(), SizeIs(0)) << ::testing::PrintToString(lines_);
  EXPECT_DOUBLE_EQ(venue_->PositionSize("PF_XBTUSD"), 0);
  ASSERT_THAT(reporter_->closes, SizeIs(1));
  EXPECT_DOUBLE_EQ(reporter_->closes[0].ExitPrice.value_or(0), 61000);
}

// An entry by hand on Kraken Futures with its stop; the user closes it by hand and buys again
// while this app does not look. Where the account's fills since the entry show the leg flat in
// between, the twin is settled as closed outside this app and its stop goes, whatever the user
// bought back; a leg never flat keeps both.
TEST_F(ReadbackHold, APositionClosedByHandAndBoughtBackUnseenIsSettledByTheAccountsFills) {
  const struct Case {
    const char* name;
    double sold, bought;
    bool settled;
  } cases[] = {
      {"closed, as much bought back", 0.5, 0.5, true},
      {"closed, more bought back", 0.5, 0.8, true},
      {"part sold and bought back, never flat", 0.2, 0.2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ::zelvor::testing::SteppedClock clock;
    auto entered = p_.ManualEntry(base::Background(), "alpha", "BTCUSD", "long", 0.5, 55000,
                                  std::nullopt, {}, {});
    ASSERT_TRUE(entered) << entered.error().Text() << ::testing::PrintToString(lines_);
    ASSERT_THAT(venue_->Resting(), SizeIs(1)) << "its stop";

    clock.Advance(base::Minute);
    venue_->TradeByHand("PF_XBTUSD", "sell", c.sold);
    clock.Advance(base::Minute);
    venue_->TradeByHand("PF_XBTUSD", "buy", c.bought);
    const double held = 0.5 - c.sold + c.bought;
    clock.Advance(base::Minute);

    for (int pass = 0; pass < 2; ++pass) p_.SettleFilledStops(base::Background());
    EXPECT_NEAR(venue_->PositionSize("PF_XBTUSD"), held, 1e-9) << "the user's contracts were sold";
    EXPECT_THAT(p_.Twins->All(), SizeIs(c.settled ? 0 : 1)) << ::testing::PrintToString(lines_);
    EXPECT_THAT(venue_->Resting(), SizeIs(c.settled ? 0 : 1)) << ::testing::PrintToString(lines_);
    lines_.clear();
  }
}

}  // namespace readback_hold_test
}  // namespace zelvor::poller
