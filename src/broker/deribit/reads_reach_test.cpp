// The Deribit stand-in forgets what the venue's reads forget, by the program's clock: the label
// read lists an ended order for 30 minutes after it ended, while its trades stay readable (the
// recent read a day's, the historical read every older one). Read through the real connector.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "broker/connector.h"
#include "broker/deribit/deribit.h"
#include "testing/fake_deribit.h"
#include "testing/stepped_clock.h"

namespace zelvor::broker::deribit {
namespace reads_reach_test {

const std::string kPerpetual = "BTC-PERPETUAL";

struct ForgetCase {
  std::string name;
  base::Duration after;  // from the order's end to the read
  bool labelListed;      // the label read still lists it
};

TEST(DeribitReadsReach, TheLabelReadForgetsAnOrderHalfAnHourAfterItEndedWhileItsTradesStay) {
  const std::vector<ForgetCase> cases = {
      {"a moment after", base::Second, true},
      {"just inside half an hour", base::Minute * 30 - base::Second, true},
      {"just beyond half an hour", base::Minute * 30 + base::Second, false},
      {"just beyond a day", base::Hour * 24 + base::Second, false},
      {"a hundred days", base::Hour * 24 * 100, false},
  };
  for (const ForgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SteppedClock clock;
    auto f = testing::FakeDeribit::Start();
    ASSERT_TRUE(f) << f.error().Text();
    std::unique_ptr<testing::FakeDeribit> fake = std::move(*f);
    fake->SetInstrument(
        {.name = kPerpetual, .kind = "future", .tick_size = 0.5, .min_trade_amount = 10});
    fake->SetTicker(kPerpetual, {.mark = 90000, .bid = 89990, .ask = 90010});
    auto conn = NewDeribitConnector("deribit-id", "deribit-secret", false,
                                    {WithDeribitBaseURL(fake->URL())});
    const base::Context ctx = base::Background();

    auto placed = conn->PlaceOrder(ctx, OrderRequest{.Symbol = kPerpetual,
                                                     .Side = "buy",
                                                     .Type = "market",
                                                     .Quantity = 30,
                                                     .ClientOrderID = "zv-sig-7"});
    ASSERT_TRUE(placed) << placed.error().Text();
    const base::Time sent = clock.Now();
    clock.Advance(c.after);

    auto found = conn->FindOrderByClientID(ctx, kPerpetual, "zv-sig-7");
    if (c.labelListed) {
      ASSERT_TRUE(found) << found.error().Text();
      ASSERT_TRUE(found->has_value());
      EXPECT_EQ((*found)->Status, "filled");
      EXPECT_EQ((*found)->FilledQty, 30);
    } else {
      ASSERT_FALSE(found) << "an order the label read no longer lists was read as "
                          << (found->has_value() ? (*found)->Status : "none");
      EXPECT_TRUE(base::Is(found.error(), ErrCannotSayNone)) << found.error().Text();
    }

    // Its trades stay readable however long ago it ended, by its id and under its label.
    auto* reader = dynamic_cast<OrderRecordReader*>(conn.get());
    ASSERT_NE(reader, nullptr);
    for (const OrderRef& ref :
         {OrderRef{.ID = placed->OrderID}, OrderRef{.ClientID = "zv-sig-7", .SentAt = sent}}) {
      auto fills = reader->FillsOf(ctx, kPerpetual, ref);
      ASSERT_TRUE(fills) << fills.error().Text();
      EXPECT_EQ(fills->Quantity, 30) << (ref.ID.empty() ? "under its label" : "by its id");
      EXPECT_EQ(fills->AvgPrice, 90010);
    }
  }
}

// The account's trades of an instrument since a time, every one whoever made it (here the user's
// own, by hand), oldest first with their signs: paged to the end of both reads, the recent read (a
// day's) and the historical one (every older trade). A millisecond that holds more trades than one
// read gives cannot be paged past, and a read that gets no answer is a failure, never "none".
TEST(DeribitReadsReach, TheAccountsTradesAreListedPagedAndBeyondADay) {
  const struct Case {
    const char* name;
    int trades;
    base::Duration apart;
    base::Duration after;  // from the last trade to the read
    bool unanswered;
    bool told;
  } cases[] = {
      {"a few", 3, base::Minute, base::Second, false, true},
      {"more than a read gives", 2500, base::Second, base::Second, false, true},
      {"read two days later", 3, base::Minute, base::Hour * 48, false, true},
      {"more than a read gives in one millisecond", 1001, base::Duration(), base::Second, false,
       false},
      {"unanswered", 3, base::Minute, base::Second, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SteppedClock clock;
    auto f = testing::FakeDeribit::Start();
    ASSERT_TRUE(f) << f.error().Text();
    std::unique_ptr<testing::FakeDeribit> fake = std::move(*f);
    fake->SetTicker(kPerpetual, {.mark = 90000, .bid = 89990, .ask = 90010});
    auto conn = NewDeribitConnector(
        "deribit-id", "deribit-secret", false,
        {WithDeribitBaseURL(fake->URL()),
         withDeribitSleep(
             [](const base::Context&, base::Duration) -> base::Result<void> { return {}; })});
    const base::Context ctx = base::Background();
    fake->TradeByHand(kPerpetual, "buy", 1000);  // before the time asked from
    clock.Advance(base::Minute);
    const base::Time since = clock.Now();
    std::vector<double> want;
    for (int i = 0; i < c.trades; ++i) {
      clock.Advance(c.apart);
      const double amount = 10 * (i % 7 + 1);
      const bool buy = i % 3 != 0;
      fake->TradeByHand(kPerpetual, buy ? "buy" : "sell", amount);
      want.push_back(buy ? amount : -amount);
    }
    clock.Advance(c.after);
    if (c.unanswered) {
      fake->HTTP().Route("GET", "/api/v2/private/get_user_trades_by_instrument_and_time",
                         testing::Answer::Text(503, "Service Unavailable"));
    }
    auto listed = conn->AccountTradesSince(ctx, "btc-perpetual", since);
    if (!c.told) {
      EXPECT_FALSE(listed) << "listed " << listed->size() << " trades";
      continue;
    }
    ASSERT_TRUE(listed) << listed.error().Text();
    std::vector<double> got;
    for (const AccountTrade& t : *listed) got.push_back(t.Signed);
    EXPECT_EQ(got, want);
  }
}

}  // namespace reads_reach_test
}  // namespace zelvor::broker::deribit
