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

// What a read of one of this app's stops by its id says once the time has passed: the venue's
// read by id forgets a stop made more than 90 days ago even while it still works, so the open
// listing tells that it does; one gone from the listing and from the read filled nothing when
// the position it protects opened within the span, and cannot be told of beyond it.
struct StopReadCase {
  std::string name;
  std::string stop;  // "resting", "fired" or "cancelled"
  base::Duration after;
  bool openingKnown = true;          // the caller gives when the position opened
  bool readBefore = false;           // read once before the time passes (the id is known)
  std::optional<std::string> state;  // the state read; none: cannot tell (ErrCannotSayNone)
};

TEST(BinanceReadsReach, StopReadsBeyondTheSpanAskTheOpenListingAndThePositionsOpening) {
  const std::vector<StopReadCase> cases = {
      {"resting beyond 90 days", "resting", kDay * 100, true, false, "pending"},
      {"resting beyond 90 days, read before", "resting", kDay * 100, true, true, "pending"},
      {"fired inside 90 days", "fired", kDay * 89, true, false, "filled"},
      {"fired beyond 90 days", "fired", kDay * 91, true, true, std::nullopt},
      {"cancelled beyond 3 days, opened within the span", "cancelled", kDay * 4, true, false,
       "cancelled"},
      {"cancelled beyond 3 days, opening not known", "cancelled", kDay * 4, false, false,
       std::nullopt},
  };
  for (const StopReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SteppedClock clock;
    resetBinancePriceFilterCache();
    auto v = testing::FakeBinanceFutures::Start();
    ASSERT_TRUE(v) << v.error().Text();
    std::unique_ptr<testing::FakeBinanceFutures> venue = std::move(*v);
    venue->SetMark("BTCUSDT", 100000);
    auto conn = NewBinanceConnector("k", "s", venue->URL(), false);
    auto* reader = dynamic_cast<ProtectiveOrderReader*>(conn.get());
    ASSERT_NE(reader, nullptr);
    const base::Context ctx = base::Background();
    const base::Time opened = clock.Now();
    ASSERT_TRUE(conn->PlaceOrder(
        ctx, OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.5}));
    const std::int64_t id = venue->RestAlgoOrder({.client_algo_id = "sl-1",
                                                  .symbol = "BTCUSDT",
                                                  .side = "SELL",
                                                  .type = "STOP_MARKET",
                                                  .trigger = "95000.0"});
    const std::string stop = std::to_string(id);
    if (c.readBefore) ASSERT_TRUE(reader->ProtectiveOrderState(ctx, "BTCUSDT", stop, opened));
    if (c.stop == "cancelled") ASSERT_TRUE(conn->CancelOrder(ctx, stop));
    clock.Advance(c.after);
    if (c.stop == "fired") ASSERT_TRUE(venue->FireAlgoOrder(id));

    auto st =
        reader->ProtectiveOrderState(ctx, "BTCUSDT", stop, c.openingKnown ? opened : base::Time());
    if (!c.state) {
      ASSERT_FALSE(st) << "read as " << st->Status;
      EXPECT_TRUE(base::Is(st.error(), ErrCannotSayNone)) << st.error().Text();
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->Status, *c.state);
    EXPECT_EQ(st->OrderID, stop);
  }
}

// The account's trade list, every trade of the market whoever made it, walks a week at most from
// its start: within it the trades since a time come oldest first with their signs; a time further
// back cannot be told.
TEST(BinanceReadsReach, TheAccountsTradesAreListedWithinTheWeekTheListReaches) {
  testing::SteppedClock clock;
  resetBinancePriceFilterCache();
  auto v = testing::FakeBinanceFutures::Start();
  ASSERT_TRUE(v) << v.error().Text();
  std::unique_ptr<testing::FakeBinanceFutures> venue = std::move(*v);
  venue->SetMark("BTCUSDT", 100000);
  auto conn = NewBinanceConnector("k", "s", venue->URL(), false);
  const base::Context ctx = base::Background();
  const base::Time start = clock.Now();
  const struct {
    const char* side;
    double qty;
    bool reduce;
  } trades[] = {{"buy", 0.5, false}, {"sell", 0.5, true}, {"buy", 0.2, false}};
  for (const auto& t : trades) {
    clock.Advance(base::Minute);
    ASSERT_TRUE(conn->PlaceOrder(ctx, OrderRequest{.Symbol = "BTCUSDT",
                                                   .Side = t.side,
                                                   .Type = "market",
                                                   .Quantity = t.qty,
                                                   .ReduceOnly = t.reduce}));
  }
  auto all = conn->AccountTradesSince(ctx, "btcusdt", start);
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<double> signs;
  for (const AccountTrade& t : *all) signs.push_back(t.Signed);
  EXPECT_EQ(signs, (std::vector<double>{0.5, -0.5, 0.2}));
  auto later = conn->AccountTradesSince(ctx, "BTCUSDT", start.Add(base::Minute * 2));
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(later->size(), 2u) << "a trade before the time is not listed";

  clock.Advance(kDay * 7);
  EXPECT_FALSE(conn->AccountTradesSince(ctx, "BTCUSDT", start)) << "beyond the list's week";
}

}  // namespace reads_reach_test
}  // namespace zelvor::broker::binance
