// The Binance USDT-M stand-in forgets what the venue's order reads forget, by the program's clock:
// an order made more than 90 days ago, and one that ended without a fill (expired, cancelled)
// made more than 3 days ago, is no longer found. Read through the real connector.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "broker/binance/binance.h"
#include "broker/binance/spot.h"
#include "broker/connector.h"
#include "testing/fake_binance.h"
#include "testing/fake_binance_spot.h"
#include "testing/fake_venue_util.h"
#include "testing/raw_conn.h"
#include "testing/stepped_clock.h"

namespace zelvor::broker::binance {
namespace reads_reach_test {

constexpr base::Duration kDay = base::Hour * 24;

// A stand-in Binance USDⓈ-M venue with a BTCUSDT mark; none, the failure told, when it cannot
// start.
std::unique_ptr<testing::FakeBinanceFutures> startFutures() {
  resetBinancePriceFilterCache();
  auto v = testing::FakeBinanceFutures::Start();
  if (!v) {
    ADD_FAILURE() << v.error().Text();
    return nullptr;
  }
  (*v)->SetMark("BTCUSDT", 100000);
  return std::move(*v);
}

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
    std::unique_ptr<testing::FakeBinanceFutures> venue = startFutures();
    ASSERT_NE(venue, nullptr);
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
    std::unique_ptr<testing::FakeBinanceFutures> venue = startFutures();
    ASSERT_NE(venue, nullptr);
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
    if (c.readBefore) {
      ASSERT_TRUE(reader->ProtectiveOrderState(ctx, "BTCUSDT", stop, opened));
    }
    if (c.stop == "cancelled") {
      ASSERT_TRUE(conn->CancelOrder(ctx, stop));
    }
    clock.Advance(c.after);
    if (c.stop == "fired") {
      ASSERT_TRUE(venue->FireAlgoOrder(id));
    }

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

// The account's trade list, every trade of the market whoever made it: the trades since a time
// come oldest first with their signs, as far back as the venue keeps them (six months), though
// the list answers a week at a time; a time further back cannot be told.
TEST(BinanceReadsReach, TheAccountsTradesAreListedAsFarBackAsTheVenueKeepsThem) {
  testing::SteppedClock clock;
  std::unique_ptr<testing::FakeBinanceFutures> venue = startFutures();
  ASSERT_NE(venue, nullptr);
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
  auto signsSince = [&](base::Time since) -> base::Result<std::vector<double>> {
    auto all = conn->AccountTradesSince(ctx, "btcusdt", since);
    if (!all) return base::Unexpected(all.error());
    std::vector<double> signs;
    for (const AccountTrade& t : *all) signs.push_back(t.Signed);
    return signs;
  };
  auto all = signsSince(start);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(*all, (std::vector<double>{0.5, -0.5, 0.2}));
  auto later = signsSince(start.Add(base::Minute * 2));
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(*later, (std::vector<double>{-0.5, 0.2})) << "a trade before the time is not listed";

  // Weeks on, with a trade of the user's since: still the whole list.
  clock.Advance(kDay * 40);
  ASSERT_TRUE(conn->PlaceOrder(
      ctx, OrderRequest{.Symbol = "BTCUSDT", .Side = "sell", .Type = "market", .Quantity = 0.2}));
  for (const base::Time since : {start, start.Add(base::Minute * 2)}) {
    SCOPED_TRACE(since.RFC3339Nano());
    auto far = signsSince(since);
    ASSERT_TRUE(far) << far.error().Text();
    std::vector<double> want = {-0.5, 0.2, -0.2};
    if (since == start) want.insert(want.begin(), 0.5);
    EXPECT_EQ(*far, want);
  }

  clock.Advance(kDay * 140);
  auto gone = signsSince(start);
  ASSERT_FALSE(gone) << "beyond the six months the venue keeps, read as " << gone->size()
                     << " trades";
  EXPECT_NE(gone.error().Text().find("six months"), std::string::npos) << gone.error().Text();
}

// A read far back walks the list a week at a time once; the next read from the same time asks
// only from what the first learnt (the first trade's id, or how far the list was empty), so the
// account check of every pass sends a request or two.
TEST(BinanceReadsReach, AReadOfTheAccountsTradesWalksTheWeeksOnce) {
  struct Case {
    std::string name;
    std::optional<base::Duration> tradeAt;  // after since; none: no trade
    base::Duration readAt;
    std::size_t firstRequests, nextRequests;
  };
  const std::vector<Case> cases = {
      {"a trade within the week", base::Minute, base::Hour, 1, 1},
      // Three windows to find it, then from its id on.
      {"the first trade three weeks on", kDay * 20, kDay * 40, 4, 1},
      // Five whole weeks and the last one; after that the last one alone.
      {"no trade in forty days", std::nullopt, kDay * 40, 6, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SteppedClock clock;
    std::unique_ptr<testing::FakeBinanceFutures> venue = startFutures();
    ASSERT_NE(venue, nullptr);
    auto conn = NewBinanceConnector("k", "s", venue->URL(), false);
    const base::Context ctx = base::Background();
    const base::Time since = clock.Now();
    std::size_t want = 0;
    if (c.tradeAt) {
      clock.Advance(*c.tradeAt);
      ASSERT_TRUE(conn->PlaceOrder(
          ctx,
          OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.5}));
      want = 1;
      clock.Advance(c.readAt - *c.tradeAt);
    } else {
      clock.Advance(c.readAt);
    }
    for (const std::size_t requests : {c.firstRequests, c.nextRequests}) {
      venue->Server().ClearRequests();
      auto trades = conn->AccountTradesSince(ctx, "BTCUSDT", since);
      ASSERT_TRUE(trades) << trades.error().Text();
      EXPECT_EQ(trades->size(), want);
      EXPECT_EQ(venue->Server().RequestsTo("/fapi/v1/userTrades").size(), requests);
    }
    // A trade after the first read is seen by the next.
    ASSERT_TRUE(conn->PlaceOrder(
        ctx, OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.1}));
    auto trades = conn->AccountTradesSince(ctx, "BTCUSDT", since);
    ASSERT_TRUE(trades) << trades.error().Text();
    EXPECT_EQ(trades->size(), want + 1);
  }
}

// The stand-in's account trade list keeps the venue's limits: a window of a week at most, no
// time beside a trade id, and nothing older than six months.
TEST(BinanceReadsReach, TheStandInsTradeListKeepsTheVenuesLimits) {
  testing::SteppedClock clock;
  std::unique_ptr<testing::FakeBinanceFutures> venue = startFutures();
  ASSERT_NE(venue, nullptr);
  auto call = [&](const std::string& query) {
    auto conn = testing::RawConn::Dial(venue->Server().Addr());
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return base::json::Value();
    EXPECT_TRUE(conn->Send(base::Sprintf(
        "GET /fapi/v1/userTrades?symbol=BTCUSDT&%s HTTP/1.1\r\nHost: h\r\nX-MBX-APIKEY: k\r\n"
        "Connection: close\r\n\r\n",
        query)));
    auto r = conn->ReadResponse(5 * base::Second);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return base::json::Value();
    return base::json::Parse(r->body).value_or(base::json::Value());
  };
  const base::Time start = clock.Now();
  auto ms = [&](base::Duration d) { return std::to_string(start.Add(d).UnixMilli()); };
  auto conn = NewBinanceConnector("k", "s", venue->URL(), false);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn->PlaceOrder(
        base::Background(),
        OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.1}));
    clock.Advance(kDay * 3);
  }
  struct Case {
    std::string name, query;
    std::optional<std::size_t> listed;  // none: refused with this code
    std::string code;
  };
  const std::vector<Case> cases = {
      {"a week from startTime", "startTime=" + ms({}), 3, ""},
      {"a window of a week", "startTime=" + ms({}) + "&endTime=" + ms(kDay * 7), 3, ""},
      {"a window over a week", "startTime=" + ms({}) + "&endTime=" + ms(kDay * 7 + base::Second),
       std::nullopt, "-1127"},
      {"a week back from endTime", "endTime=" + ms(kDay * 5), 2, ""},
      {"from a trade id on", "fromId=2", 2, ""},
      {"a page of one", "fromId=1&limit=1", 1, ""},
      {"a trade id beside a time", "fromId=1&startTime=" + ms({}), std::nullopt, "-1128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::json::Value got = call(c.query);
    if (!c.listed) {
      EXPECT_EQ(testing::MemberText(got, "code"), c.code);
      continue;
    }
    ASSERT_TRUE(got.IsArray());
    EXPECT_EQ(got.Size(), *c.listed);
  }
  // Now 184 days on: the trades of days 0 and 3 are older than six months, that of day 6 is not.
  clock.Advance(kDay * 175);
  const base::json::Value kept = call("fromId=1");
  ASSERT_TRUE(kept.IsArray());
  EXPECT_EQ(kept.Size(), 1u) << "trades older than six months are no longer listed";
}

// The spot cash account's trades since a time, through the real connector over the stand-in:
// walked a day at a time to the first, then paged by trade id; a read from the same time later
// asks from what the first learnt. A margin account cannot say.
TEST(BinanceReadsReach, TheSpotAccountsTradesAreWalkedADayAtATime) {
  testing::SteppedClock clock;
  auto v = testing::FakeBinanceSpot::Start();
  ASSERT_TRUE(v) << v.error().Text();
  testing::FakeBinanceSpot& venue = **v;
  venue.SetFree("USDT", 1000000);
  resetBinanceSpotFilterCache();
  auto conn = NewBinanceSpotConnector("k", "s", venue.URL(), {});
  const base::Context ctx = base::Background();
  const base::Time since = clock.Now();
  auto market = [&](const char* side, double qty) {
    ASSERT_TRUE(conn->PlaceOrder(
        ctx, OrderRequest{.Symbol = "BTCUSDT", .Side = side, .Type = "market", .Quantity = qty}));
  };
  clock.Advance(kDay * 3);
  market("buy", 0.5);
  clock.Advance(base::Hour);
  market("sell", 0.5);  // the user's close by hand
  clock.Advance(kDay * 2);
  market("buy", 0.1);  // and a buy-back
  for (const std::size_t requests : {std::size_t{5}, std::size_t{1}}) {
    venue.Server().ClearRequests();
    auto trades = conn->AccountTradesSince(ctx, "BTC/USDT", since);
    ASSERT_TRUE(trades) << trades.error().Text();
    std::vector<double> signs;
    for (const AccountTrade& t : *trades) signs.push_back(t.Signed);
    EXPECT_EQ(signs, (std::vector<double>{0.5, -0.5, 0.1}));
    EXPECT_EQ(venue.Server().RequestsTo("/api/v3/myTrades").size(), requests)
        << "three empty days, the first trade's, then from its id; later from its id alone";
  }
  auto margin = NewBinanceSpotConnector("k", "s", venue.URL(), {WithBinanceSpotMargin(true, 3)});
  EXPECT_FALSE(margin->AccountTradesSince(ctx, "BTCUSDT", since))
      << "a margin account's coins are net of what it borrows";
}

}  // namespace reads_reach_test
}  // namespace zelvor::broker::binance
