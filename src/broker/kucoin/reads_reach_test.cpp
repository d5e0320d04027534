// The KuCoin futures stand-in forgets what the venue's order reads forget, by the program's clock:
// an order no longer active is read by its clientOid for 7 days and by its id for 3 months. Read
// through the real connector.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "broker/connector.h"
#include "broker/kucoin/kucoin.h"
#include "broker/kucoin/spot.h"
#include "testing/fake_kucoin.h"
#include "testing/stepped_clock.h"

namespace zelvor::broker::kucoin {
namespace reads_reach_test {

// The cases count three months as 90 of these days.
constexpr base::Duration kDay = base::Hour * 24;

struct ReachCase {
  std::string name;
  // How far the clock is moved on between placing the order and reading it.
  base::Duration after;
  bool byClientOid;  // read by its clientOid (else by its id)
  bool found;        // else: the read cannot say (by clientOid) or fails (by id)
};

TEST(KuCoinReadsReach, AnEndedOrderIsReadByItsClientOidForAWeekAndByItsIdForThreeMonths) {
  // The ages lie one minute to either side of each limit. At 7 days and a minute the same order is
  // out of reach by clientOid yet still readable by id, which shows that the two limits are
  // separate.
  const std::vector<ReachCase> cases = {
      {"by clientOid, just inside 7 days", kDay * 7 - base::Minute, true, true},
      {"by clientOid, just beyond 7 days", kDay * 7 + base::Minute, true, false},
      {"by id, just beyond 7 days", kDay * 7 + base::Minute, false, true},
      {"by id, just inside 3 months", kDay * 90 - base::Minute, false, true},
      {"by id, just beyond 3 months", kDay * 90 + base::Minute, false, false},
  };
  for (const ReachCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up before the venue and the connector, so that the order is placed and later read on the
    // same clock.
    testing::SteppedClock clock;
    // Every round starts a new venue, so contract data cached in the round before must not carry
    // over.
    resetKuCoinContractCache();
    auto f = testing::FakeKuCoinFutures::Start();
    ASSERT_TRUE(f) << f.error().Text();
    std::unique_ptr<testing::FakeKuCoinFutures> venue = std::move(*f);
    // Gives the market order a price to fill at. It has to end at once, since the limits apply to
    // orders no longer active.
    venue->SetFillPrice("XBTUSDTM", 65000);
    // The sleep does nothing, so a retry pause inside the connector costs the test no real time.
    auto conn = std::make_shared<KuCoinConnector>(KuCoinConnector::Options{
        .apiKey = "kc-key",
        .apiSecret = "kc-secret",
        .passphrase = "kc-pass",
        .baseURL = venue->URL(),
        .sleep = [](const base::Context&, base::Duration) -> base::Result<void> { return {}; }});
    const base::Context ctx = base::Background();

    auto placed = conn->PlaceOrder(ctx, OrderRequest{.Symbol = "BTCUSDT",
                                                     .Side = "buy",
                                                     .Type = "market",
                                                     .Quantity = 0.005,
                                                     .ClientOrderID = "zv-sig-3"});
    ASSERT_TRUE(placed) << placed.error().Text();
    // Taken before the clock moves, so the read below is given the time the order really went out.
    const base::Time sent = clock.Now();
    clock.Advance(c.after);

    if (c.byClientOid) {
      // The send time lets the connector judge whether a missing order may simply be too old to be
      // seen.
      auto found = conn->FindOrderByClientIDSentAt(ctx, "BTCUSDT", "zv-sig-3", sent);
      if (c.found) {
        ASSERT_TRUE(found) << found.error().Text();
        // The result has two layers: an error means the read could not tell, while an empty value
        // would mean there is no such order.
        ASSERT_TRUE(found->has_value()) << "forgotten within its reach";
        EXPECT_EQ((*found)->Status, "filled");
      } else {
        // Past the limit an empty value would be wrong, as a caller could take the filled order
        // for one never placed and send it again. The read has to fail with ErrCannotSayNone.
        ASSERT_FALSE(found) << "an order beyond the read's reach was read as "
                            << (found->has_value() ? (*found)->Status : "none");
        EXPECT_TRUE(base::Is(found.error(), ErrCannotSayNone)) << found.error().Text();
      }
    } else {
      // Reading by id uses the id the venue gave at placing, and past its limit any error will do.
      auto st = conn->GetOrderStatus(ctx, placed->OrderID);
      if (c.found) {
        ASSERT_TRUE(st) << st.error().Text();
        EXPECT_EQ(st->Status, "filled");
      } else {
        EXPECT_FALSE(st) << "an order beyond 3 months was still read, as " << st->Status;
      }
    }
    // Checked after the jump in time as well, so requests made up to 90 days later must still
    // carry a valid signature.
    EXPECT_EQ(venue->BadSignatures(), 0);
  }
}

// The spot stand-in: the cash account's recent-orders list holds the orders of the last 24
// hours, and the margin read by client id an order that ended within the last 3 days.
struct SpotReachCase {
  std::string name;
  // Picks the account the connector trades on, and with it which of the two limits applies.
  bool margin;
  base::Duration after;
  bool found;  // else: the read cannot say
};

TEST(KuCoinReadsReach, SpotReadsReachADayOfCashOrdersAndThreeDaysOfMarginOrders) {
  // Again a minute to either side, at 24 hours for cash and 72 hours for margin.
  const std::vector<SpotReachCase> cases = {
      {"cash, just inside a day", false, base::Hour * 24 - base::Minute, true},
      {"cash, just beyond a day", false, base::Hour * 24 + base::Minute, false},
      {"margin, just inside 3 days", true, base::Hour * 72 - base::Minute, true},
      {"margin, just beyond 3 days", true, base::Hour * 72 + base::Minute, false},
  };
  for (const SpotReachCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SteppedClock clock;
    // The symbol rules set below belong to this round's venue, so those cached earlier are dropped
    // first.
    resetKuCoinSpotSymbolCache();
    auto f = testing::FakeKuCoinSpot::Start();
    ASSERT_TRUE(f) << f.error().Text();
    std::unique_ptr<testing::FakeKuCoinSpot> venue = std::move(*f);
    venue->SetSymbol(
        "SOL-USDT",
        R"({"symbol":"SOL-USDT","baseMinSize":"0.1","baseIncrement":"0.1","priceIncrement":"0.01",)"
        R"("quoteIncrement":"0.01","minFunds":"0.1","enableTrading":true,"isMarginEnabled":true})");
    venue->SetPrice("SOL-USDT", 100, 99);
    // Both accounts are funded whichever one the case uses, so one setup serves cash and margin.
    venue->SetBalance("USDT", 10000, 10000);
    venue->SetMarginBalance(10000, 10000, 0, 0);
    auto conn = newKuCoinSpotConnector(
        "kc-key", "kc-secret", "kc-pass", venue->URL(), c.margin, 3,
        {withKuCoinSpotSleep(
            [](const base::Context&, base::Duration) -> base::Result<void> { return {}; })});
    const base::Context ctx = base::Background();

    // One SOL is a whole multiple of the 0.1 increment and costs about 100 USDT, well within the
    // 10000 available.
    auto placed = conn->PlaceOrder(ctx, OrderRequest{.Symbol = "SOLUSDT",
                                                     .Side = "buy",
                                                     .Type = "market",
                                                     .Quantity = 1,
                                                     .ClientOrderID = "zv-sig-4"});
    ASSERT_TRUE(placed) << placed.error().Text();
    const base::Time sent = clock.Now();
    clock.Advance(c.after);

    // The same call serves both accounts; the connector built above decides which venue read
    // stands behind it.
    auto found = conn->FindOrderByClientIDSentAt(ctx, "SOLUSDT", "zv-sig-4", sent);
    if (c.found) {
      ASSERT_TRUE(found) << found.error().Text();
      ASSERT_TRUE(found->has_value()) << "forgotten within its reach";
      EXPECT_EQ((*found)->Status, "filled");
    } else {
      ASSERT_FALSE(found) << "an order beyond the read's reach was read as "
                          << (found->has_value() ? (*found)->Status : "none");
      // As with futures, the error has to say that absence cannot be proved, not that the order
      // does not exist.
      EXPECT_TRUE(base::Is(found.error(), ErrCannotSayNone)) << found.error().Text();
    }
    EXPECT_EQ(venue->BadSignatures(), 0);
  }
}

}  // namespace reads_reach_test
}  // namespace zelvor::broker::kucoin
