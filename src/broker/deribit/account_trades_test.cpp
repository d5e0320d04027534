// The account's trades of the perpetual through the real connector over the Deribit stand-in:
// every trade since a time, the user's by hand and the program's alike, each once, oldest first,
// whether the recent read (a day's) or only the historical one still lists it, and however many
// reads of 1000 it takes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "broker/connector.h"
#include "broker/deribit/deribit.h"
#include "testing/fake_deribit.h"
#include "testing/stepped_clock.h"

namespace zelvor::broker::deribit {
namespace account_trades_test {

const std::string kPerpetual = "BTC-PERPETUAL";

struct TradesCase {
  std::string name;
  int before;     // trades by hand before since, a second apart
  int after;      // trades by hand from since on, a second apart, buying and selling in turn
  bool ageFirst;  // the trades before since, and the first half after it, are a day old
};

TEST(DeribitAccountTrades, ListsEveryTradeSinceATimeOnceOldestFirst) {
  const std::vector<TradesCase> cases = {
      {"a few recent ones", 2, 3, false},
      {"older than a day in part", 2, 4, true},
      {"more than one read lists", 1, 2101, false},
  };
  for (const TradesCase& c : cases) {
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
    for (int i = 0; i < c.before; ++i) {
      fake->TradeByHand(kPerpetual, 500);
      clock.Advance(base::Second);
    }
    const base::Time since = clock.Now();
    std::vector<double> want;
    for (int i = 0; i < c.after; ++i) {
      const double d = i % 2 == 0 ? 20 : -10;
      fake->TradeByHand(kPerpetual, d);
      want.push_back(d);
      if (c.ageFirst && i + 1 == c.after / 2) fake->AgeTrades();
      clock.Advance(base::Second);
    }

    auto* lister = dynamic_cast<AccountTradeLister*>(conn.get());
    ASSERT_NE(lister, nullptr);
    auto trades = lister->AccountTradesSince(base::Background(), kPerpetual, since);
    ASSERT_TRUE(trades) << trades.error().Text();
    ASSERT_EQ(trades->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*trades)[i].Signed, want[i]) << "trade " << i;
      if (i > 0) EXPECT_FALSE((*trades)[i].At < (*trades)[i - 1].At) << "trade " << i;
    }
    EXPECT_FALSE(trades->front().At < since);
  }
}

}  // namespace account_trades_test
}  // namespace zelvor::broker::deribit
