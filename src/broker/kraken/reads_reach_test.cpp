// The Kraken Futures stand-in forgets what the venue's reads forget, by the program's clock: the
// order status read names an order while it rests and for 5 seconds after it ended, and the fills
// read lists the account's 100 most recent fills. Read through the real connector.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "broker/connector.h"
#include "broker/kraken/kraken.h"
#include "testing/fake_kraken_futures.h"
#include "testing/stepped_clock.h"

namespace zelvor::broker::kraken {
namespace reads_reach_test {

// A stand-in Kraken Futures venue with a PF_XBTUSD mark; none, the failure told, when it cannot
// start.
std::unique_ptr<testing::FakeKrakenFutures> startKraken() {
  auto f = testing::FakeKrakenFutures::Start();
  if (!f) {
    ADD_FAILURE() << f.error().Text();
    return nullptr;
  }
  (*f)->SetMark("PF_XBTUSD", 60000);
  return std::move(*f);
}

struct ReachCase {
  std::string name;
  bool filled;  // a market order that filled; else a resting order cancelled unfilled
  base::Duration after;
  int laterFills = 0;  // fills of the user's hand after it ended
  // What the look-up by client order id reads: the status read's state with what was asked for,
  // the fills alone (filled, size not told), or that it cannot say.
  std::string read;  // "status", "fills", "cannot say"
};

TEST(KrakenFuturesReadsReach, TheStatusReadForgetsAfterFiveSecondsAndTheFillsAfterAHundred) {
  const std::vector<ReachCase> cases = {
      {"filled, just inside 5 s", true, base::Millisecond * 4900, 0, "status"},
      {"filled, just beyond 5 s", true, base::Millisecond * 5100, 0, "fills"},
      {"filled, beyond 5 s, 99 fills later", true, base::Minute, 99, "fills"},
      {"filled, beyond 5 s, 100 fills later", true, base::Minute, 100, "cannot say"},
      {"cancelled, just inside 5 s", false, base::Millisecond * 4900, 0, "status"},
      {"cancelled, just beyond 5 s", false, base::Millisecond * 5100, 0, "cannot say"},
  };
  for (const ReachCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SteppedClock clock;
    std::unique_ptr<testing::FakeKrakenFutures> venue = startKraken();
    ASSERT_NE(venue, nullptr);
    auto conn = NewKrakenConnector("kraken-key", "c2VjcmV0", "", venue->URL(), false);
    const base::Context ctx = base::Background();

    if (c.filled) {
      auto placed = conn->PlaceOrder(ctx, OrderRequest{.Symbol = "BTCUSD",
                                                       .Side = "buy",
                                                       .Type = "market",
                                                       .Quantity = 0.25,
                                                       .ClientOrderID = "zv-sig-9"});
      ASSERT_TRUE(placed) << placed.error().Text();
      EXPECT_EQ(placed->FilledQty, 0.25);
      EXPECT_EQ(placed->AvgPrice, 60000);
    } else {
      const std::string id = venue->AddOrder({.cli_ord_id = "zv-sig-9",
                                              .symbol = "PF_XBTUSD",
                                              .side = "buy",
                                              .type = "lmt",
                                              .size = 0.25,
                                              .limit_price = 50000});
      ASSERT_TRUE(conn->CancelOrder(ctx, id));
      ASSERT_EQ(venue->Cancels(), std::vector<std::string>{id});
    }
    for (int i = 0; i < c.laterFills; ++i) venue->TradeByHand("PF_XBTUSD", "sell", 0.001);
    clock.Advance(c.after);

    auto found = conn->FindOrderByClientID(ctx, "BTCUSD", "zv-sig-9");
    if (c.read == "cannot say") {
      ASSERT_FALSE(found) << "an order no read reaches was read as "
                          << (found->has_value() ? (*found)->Status : "none");
      EXPECT_TRUE(base::Is(found.error(), ErrCannotSayNone)) << found.error().Text();
      continue;
    }
    ASSERT_TRUE(found) << found.error().Text();
    ASSERT_TRUE(found->has_value());
    if (!c.filled) {
      EXPECT_EQ((*found)->Status, "cancelled");
      EXPECT_EQ((*found)->FilledQty, 0);
      continue;
    }
    EXPECT_EQ((*found)->Status, "filled");
    EXPECT_EQ((*found)->FilledQty, 0.25);
    EXPECT_EQ((*found)->AvgPrice, 60000);
    // The status read tells what was asked for; the fills do not.
    EXPECT_EQ((*found)->Quantity, c.read == "status" ? 0.25 : 0);
  }
}

// The account's fills of a contract since a time, whoever made them (here the user's own, by
// hand, beside fills of another contract), oldest first with their signs, from the account's 100
// most recent fills: when all of those came after the time, older ones of the contract since may
// be missing, and what was held since cannot be told.
TEST(KrakenFuturesReadsReach, TheAccountsFillsSinceATimeAreToldWhileTheHundredReachBackToIt) {
  const struct Case {
    const char* name;
    int before;  // fills made before the time
    int since;   // fills of the contract after it, each followed by one of another contract
    bool told;
  } cases[] = {
      {"a few, the list reaching back", 0, 3, true},
      {"a few after older ones", 60, 3, true},
      {"a hundred after older ones", 60, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SteppedClock clock;
    std::unique_ptr<testing::FakeKrakenFutures> venue = startKraken();
    ASSERT_NE(venue, nullptr);
    venue->SetMark("PF_ETHUSD", 3000);
    auto conn = NewKrakenConnector("kraken-key", "c2VjcmV0", "", venue->URL(), false);
    const base::Context ctx = base::Background();
    for (int i = 0; i < c.before; ++i) venue->TradeByHand("PF_XBTUSD", "buy", 0.001);
    clock.Advance(base::Minute);
    const base::Time since = clock.Now();
    std::vector<double> want;
    for (int i = 0; i < c.since; ++i) {
      clock.Advance(base::Second);
      const bool buy = i % 3 != 0;
      venue->TradeByHand("PF_XBTUSD", buy ? "buy" : "sell", 0.01 * (i % 4 + 1));
      want.push_back(buy ? 0.01 * (i % 4 + 1) : -0.01 * (i % 4 + 1));
      venue->TradeByHand("PF_ETHUSD", "buy", 0.1);
    }
    auto listed = conn->AccountTradesSince(ctx, "BTCUSD", since);
    if (!c.told) {
      EXPECT_FALSE(listed) << "listed " << listed->size() << " fills";
      continue;
    }
    ASSERT_TRUE(listed) << listed.error().Text();
    std::vector<double> got;
    for (const AccountTrade& t : *listed) got.push_back(t.Signed);
    EXPECT_EQ(got, want);
  }
}

}  // namespace reads_reach_test
}  // namespace zelvor::broker::kraken
