// An entry by hand on the Deribit perpetual whose answer never came back, read back on later
// passes, through the poller, the kernel executor and the real Deribit connector over its fake
// venue on loopback. Meanwhile the user trades the perpetual by hand at the venue. What the
// account holds when the entry is found does not tell whether the user closed it; the account's
// trades since it filled do: what the account no longer held since, the entry no longer holds.
// It is booked as the venue carried it out and settled as closed outside this app, and this
// app's stop goes out on nothing the user holds.

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/deribit/deribit.h"
#include "exec/kernel.h"
#include "poller/close_test_util.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/order_intents.h"
#include "store/twin_store.h"
#include "testing/deribit_perps.h"
#include "testing/fake_deribit.h"
#include "testing/stepped_clock.h"

namespace zelvor::poller {
namespace entry_leg_since_test {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const base::Time kStart = base::Time::Unix(1740830400, 0);
constexpr char kPerp[] = "BTC-PERPETUAL";

using PerpetualsOptedIn = testing::DeribitPerpetualsOptIn;

struct HandCase {
  const char* name;
  // How long after the entry went out the venue's engine took it.
  base::Duration landedAfter;
  // The user's trades by hand after that, a minute apart (negative: sold).
  std::vector<double> byHand;
  double twinQty;      // 0: no twin
  double stopAmount;   // what this app's stop at the venue covers; 0: none rests
  std::size_t closes;  // close reports: the entry settled as closed outside this app
};

class EntryFoundAfterHand : public ::testing::TestWithParam<HandCase> {
 protected:
  void SetUp() override {
    auto f = testing::FakeDeribit::Start();
    ASSERT_TRUE(f) << f.error().Text();
    venue_ = std::move(*f);
    venue_->SetInstrument(testing::FakeDeribitInstrument{
        .name = kPerp, .kind = "future", .tick_size = 0.5, .min_trade_amount = 10});
    venue_->SetTicker(kPerp, testing::FakeDeribitTicker{.mark = 90000, .bid = 89990, .ask = 90010});
    auto construct = [](const broker::ConnectorFactory&,
                        const broker::ConnectionConfig& c) -> base::Result<broker::ConnectorPtr> {
      return broker::ConnectorPtr(broker::deribit::NewDeribitConnector(
          c.APIKey, c.APISecret, c.IsTestnet,
          {broker::deribit::WithDeribitBaseURL(c.BaseURL),
           broker::deribit::withDeribitSleep(
               [](const base::Context&, base::Duration) -> base::Result<void> { return {}; })}));
    };
    auto kernel = closefakes::FakeVenueKernel("deribit", construct,
                                              {.IsTestnet = true,
                                               .BaseURL = venue_->URL(),
                                               .APIKey = "deribit-id",
                                               .APISecret = "deribit-secret"});
    kernel->Ticker = std::make_shared<closefakes::FixedTicker>(90000);
    p_.Executor = kernel;
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.Intents = std::make_shared<store::OrderIntents>();
    p_.ProtectionLog = std::make_shared<store::ProtectionLog>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    p_.Reporter = reporter_;
    p_.Now = [] { return timeutil::Now(); };
    p_.Logf = [this](std::string_view m) { lines_.emplace_back(m); };
  }

  // This app's stops resting at the venue, summed.
  double stopsResting() const {
    double sum = 0;
    for (const testing::FakeDeribitOrder& o : venue_->Resting()) {
      if (o.order_type == "stop_market") sum += o.amount - o.filled_amount;
    }
    return sum;
  }

  testing::SteppedClock clock_{kStart};
  PerpetualsOptedIn opt_in_;
  std::unique_ptr<testing::FakeDeribit> venue_;
  std::shared_ptr<closefakes::FakeReporter> reporter_ =
      std::make_shared<closefakes::FakeReporter>();
  Poller p_;
  std::vector<std::string> lines_;
};

// The entry of 100 goes out and its request gets no answer; the engine takes it (at once, or
// late), and the user trades by hand before the read-back finds it.
TEST_P(EntryFoundAfterHand, IsBookedOnWhatTheAccountKeptOfIt) {
  const HandCase& c = GetParam();
  venue_->HoldOrders(1);
  auto entered =
      p_.ManualEntry(base::Background(), "own", kPerp, "long", 100, 83700.0, std::nullopt, {}, {});
  ASSERT_FALSE(entered) << "the answer never came back";
  ASSERT_THAT(p_.Intents->All(), SizeIs(1)) << ::testing::PrintToString(lines_);
  clock_.Advance(c.landedAfter);
  venue_->LandHeldOrders();
  ASSERT_EQ(venue_->PositionSize(kPerp), 100) << "the engine filled the entry";
  for (double d : c.byHand) {
    clock_.Advance(base::Minute);
    venue_->TradeByHand(kPerp, d > 0 ? "buy" : "sell", std::fabs(d));
  }
  const double users = venue_->PositionSize(kPerp);

  for (int pass = 0; pass < 5 && !p_.Intents->All().empty(); ++pass) {
    clock_.Advance(base::Second * 30);
    PollerTestPeer(p_).SettleOrderIntents();
  }
  EXPECT_THAT(p_.Intents->All(), IsEmpty()) << ::testing::PrintToString(lines_);
  const std::optional<store::Twin> twin = p_.Twins->GetLeg("", kPerp, "long");
  if (c.twinQty > 0) {
    ASSERT_TRUE(twin) << ::testing::PrintToString(lines_);
    EXPECT_EQ(twin->Qty, c.twinQty);
  } else {
    EXPECT_FALSE(twin) << "a record of what the account no longer holds: "
                       << ::testing::PrintToString(lines_);
  }
  EXPECT_EQ(stopsResting(), c.stopAmount) << ::testing::PrintToString(lines_);
  EXPECT_EQ(venue_->PositionSize(kPerp), users) << "nothing of the account is sold or bought";
  EXPECT_THAT(reporter_->opens, SizeIs(1)) << "the entry is reported once";
  ASSERT_THAT(reporter_->closes, SizeIs(c.closes)) << ::testing::PrintToString(lines_);
  if (c.closes > 0) {
    EXPECT_THAT(reporter_->closes[0].Note, HasSubstr("closed outside this app"));
  }
  EXPECT_EQ(venue_->Orders().size(), 1u + (c.stopAmount > 0 ? 1u : 0u))
      << "the entry is never sent again";
}

INSTANTIATE_TEST_SUITE_P(
    Deribit, EntryFoundAfterHand,
    ::testing::Values(
        HandCase{"ClosedAndBoughtAgain", base::Duration(0), {-100, 100}, 0, 0, 1},
        HandCase{"ClosedAndBoughtMore", base::Duration(0), {-100, 250}, 0, 0, 1},
        HandCase{"TakenLateThenClosedAndBoughtAgain", base::Second * 20, {-100, 100}, 0, 0, 1},
        HandCase{"HalfClosedAndBoughtBack", base::Duration(0), {-50, 50}, 50, 50, 0},
        HandCase{"OnlyBoughtMore", base::Duration(0), {50}, 100, 100, 0},
        HandCase{"TakenLateUntouched", base::Second * 20, {}, 100, 100, 0}),
    [](const ::testing::TestParamInfo<HandCase>& info) { return std::string(info.param.name); });

}  // namespace entry_leg_since_test
}  // namespace zelvor::poller
