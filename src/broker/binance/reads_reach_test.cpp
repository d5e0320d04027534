// The Binance USDT-M stand-in forgets what the venue's order reads forget, by the program's clock:
// an order made more than 90 days ago, and one that ended without a fill (expired, cancelled)
// made more than 3 days ago, is no longer found. Read through the real connector.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/binance/binance.h"
#include "broker/connector.h"
#include "testing/fake_binance.h"
#include "testing/stepped_clock.h"

namespace zelvor::broker::binance {
namespace reads_reach_test {

constexpr base::Duration kDay = base::Hour * 24;

// What a read of the order says once the time has passed: found in this state, none, or that it
// cannot tell (beyond the read's reach).
struct ReachCase {
  std::string name;
  std::string order;  // "filled", "expired", "fired stop", "cancelled stop"
  base::Duration after;
  std::optional<std::string> found;  // the state read; none: not found
  bool cannotSay = false;            // not found, and beyond the reach: cannot say
};

TEST(BinanceReadsReach, OrderReadsForgetAfterNinetyDaysAndUnfilledOnesAfterThree) {
  const std::vector<ReachCase> cases = {
      {"filled, just inside 90 days", "filled", kDay * 90 - base::Minute, "filled"},
      {"filled, just beyond 90 days", "filled", kDay * 90 + base::Minute, std::nullopt, true},
      // An order the venue ended unfilled reads as cancelled.
      {"expired unfilled, just inside 3 days", "expired", kDay * 3 - base::Minute, "cancelled"},
      // Within 90 days the venue's silence says it filled nothing.
      {"expired unfilled, just beyond 3 days", "expired", kDay * 3 + base::Minute, std::nullopt},
      {"fired stop, just inside 90 days", "fired stop", kDay * 90 - base::Minute, "filled"},
      {"fired stop, just beyond 90 days", "fired stop", kDay * 90 + base::Minute, std::nullopt,
       true},
      {"cancelled stop, just inside 3 days", "cancelled stop", kDay * 3 - base::Minute,
       "cancelled"},
      {"cancelled stop, just beyond 3 days", "cancelled stop", kDay * 3 + base::Minute,
       std::nullopt},
  };
  for (const ReachCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SteppedClock clock;
    resetBinancePriceFilterCache();
    auto v = testing::FakeBinanceFutures::Start();
    ASSERT_TRUE(v) << v.error().Text();
    std::unique_ptr<testing::FakeBinanceFutures> venue = std::move(*v);
    venue->SetMark("BTCUSDT", 100000);
    auto conn = NewBinanceConnector("k", "s", venue->URL(), false);
    const base::Context ctx = base::Background();
    const base::Time sent = clock.Now();

    std::string client = "zv-sig-1";
    if (c.order == "filled" || c.order == "expired") {
      if (c.order == "expired") venue->ExpireNext();
      auto placed = conn->PlaceOrder(ctx, OrderRequest{.Symbol = "BTCUSDT",
                                                       .Side = "buy",
                                                       .Type = "market",
                                                       .Quantity = 0.5,
                                                       .ClientOrderID = client});
      if (c.order == "filled") {
        ASSERT_TRUE(placed) << placed.error().Text();
      }
    } else {
      ASSERT_TRUE(conn->PlaceOrder(
          ctx,
          OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.5}));
      client = "sl-1";
      const std::int64_t id = venue->RestAlgoOrder({.client_algo_id = client,
                                                    .symbol = "BTCUSDT",
                                                    .side = "SELL",
                                                    .type = "STOP_MARKET",
                                                    .trigger = "95000.0"});
      if (c.order == "fired stop") {
        ASSERT_TRUE(venue->FireAlgoOrder(id));
      } else {
        auto before = conn->FindOrderByClientIDSentAt(ctx, "BTCUSDT", client, sent);
        ASSERT_TRUE(before && before->has_value());
        ASSERT_TRUE(conn->CancelOrder(ctx, (*before)->OrderID));
      }
    }
    clock.Advance(c.after);

    auto found = conn->FindOrderByClientIDSentAt(ctx, "BTCUSDT", client, sent);
    if (c.cannotSay) {
      ASSERT_FALSE(found) << "an order beyond the read's reach was read as "
                          << (found->has_value() ? (*found)->Status : "none");
      EXPECT_TRUE(base::Is(found.error(), ErrCannotSayNone)) << found.error().Text();
      continue;
    }
    ASSERT_TRUE(found) << found.error().Text();
    if (!c.found) {
      EXPECT_FALSE(found->has_value()) << "still found, as " << (*found)->Status;
      continue;
    }
    ASSERT_TRUE(found->has_value()) << "forgotten within its reach";
    EXPECT_EQ((*found)->Status, *c.found);
  }
}

}  // namespace reads_reach_test
}  // namespace zelvor::broker::binance
