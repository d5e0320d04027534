#include "testing/fake_binance_spot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "testing/fake_venue_util.h"
#include "testing/raw_conn.h"

namespace zelvor::testing {
namespace fake_binance_spot_test {

namespace json = base::json;

// One keyed request to the fake, its body parsed as JSON (null when it does not parse).
json::Value call(FakeBinanceSpot& venue, std::string_view method, std::string_view target,
                 std::string_view form = "") {
  auto conn = RawConn::Dial(venue.Server().Addr());
  EXPECT_TRUE(conn) << conn.error().Text();
  if (!conn) return {};
  EXPECT_TRUE(conn->Send(base::Sprintf(
      "%s %s HTTP/1.1\r\nHost: h\r\nX-MBX-APIKEY: k\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s",
      method, target, form.size(), form)));
  auto r = conn->ReadResponse(5 * base::Second);
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return {};
  return json::Parse(r->body).value_or(json::Value());
}

std::string orderId(const json::Value& order) { return MemberText(order, "orderId"); }

TEST(FakeBinanceSpotTest, OnlyThePlacingAnswerListsFills) {
  auto venue = FakeBinanceSpot::Start();
  ASSERT_TRUE(venue) << venue.error().Text();
  const json::Value placed =
      call(**venue, "POST", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.5");
  ASSERT_NE(placed.Get("fills"), nullptr) << "the full answer to a market order lists its fills";
  const json::Value read =
      call(**venue, "GET", "/api/v3/order?symbol=BTCUSDT&orderId=" + orderId(placed));
  EXPECT_EQ(MemberText(read, "status"), "FILLED");
  EXPECT_EQ(read.Get("fills"), nullptr) << "a read of an order names no fills";
}

TEST(FakeBinanceSpotTest, TradesAreThoseOfTheOrder) {
  auto venue = FakeBinanceSpot::Start();
  ASSERT_TRUE(venue) << venue.error().Text();
  (*venue)->SetFree("BTC", 1);
  const std::string filled = orderId(
      call(**venue, "POST", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.5"));
  const std::string stop =
      orderId(call(**venue, "POST", "/api/v3/order",
                   "symbol=BTCUSDT&side=SELL&type=STOP_LOSS_LIMIT&quantity=0.5&stopPrice=90&"
                   "price=89&timeInForce=GTC"));
  struct Case {
    std::string name, order_id;
    std::size_t trades;
  };
  for (const Case& c : {Case{"a filled order", filled, 1}, Case{"a resting stop", stop, 0},
                        Case{"an id never taken", "99999", 0}}) {
    const json::Value rows =
        call(**venue, "GET", "/api/v3/myTrades?symbol=BTCUSDT&orderId=" + c.order_id);
    ASSERT_TRUE(rows.IsArray()) << c.name;
    EXPECT_EQ(rows.Size(), c.trades) << c.name;
    for (std::size_t i = 0; i < rows.Size(); ++i) {
      EXPECT_EQ(orderId(*rows.At(i)), c.order_id) << c.name;
    }
  }
}

// The account's trade list keeps the venue's limits: a window of a day at most, oldest first from
// a time or a trade id, a page at most limit long; a stop that fills in part and then whole is two
// trades.
TEST(FakeBinanceSpotTest, TheTradeListKeepsTheVenuesLimits) {
  base::Time now = base::Time::Date(2026, 3, 2, 12, 0);
  const base::Time start = now;
  auto venue = FakeBinanceSpot::Start();
  ASSERT_TRUE(venue) << venue.error().Text();
  (*venue)->SetClock([&] { return now; });
  (*venue)->SetFree("BTC", 1);
  (void)call(**venue, "POST", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.5");
  now = now.Add(base::Hour * 30);
  const std::string stop =
      orderId(call(**venue, "POST", "/api/v3/order",
                   "symbol=BTCUSDT&side=SELL&type=STOP_LOSS_LIMIT&quantity=0.5&stopPrice=90&"
                   "price=89&timeInForce=GTC"));
  ASSERT_TRUE((*venue)->FireStopInPart(std::stoll(stop), 0.2));
  now = now.Add(base::Hour);
  ASSERT_TRUE((*venue)->FireStop(std::stoll(stop)));
  auto ms = [&](base::Duration d) { return std::to_string(start.Add(d).UnixMilli()); };
  struct Case {
    std::string name, query;
    std::optional<std::size_t> listed;  // none: refused
  };
  const std::vector<Case> cases = {
      {"a day from the start", "startTime=" + ms({}) + "&endTime=" + ms(base::Hour * 24), 1},
      {"over a day", "startTime=" + ms({}) + "&endTime=" + ms(base::Hour * 25), std::nullopt},
      {"the next day", "startTime=" + ms(base::Hour * 24) + "&endTime=" + ms(base::Hour * 48), 2},
      {"from a trade id", "fromId=2", 2},
      {"a page of one", "fromId=1&limit=1", 1},
      {"the stop's own", "orderId=" + stop, 2},
  };
  for (const Case& c : cases) {
    const json::Value rows = call(**venue, "GET", "/api/v3/myTrades?symbol=BTCUSDT&" + c.query);
    if (!c.listed) {
      EXPECT_EQ(MemberText(rows, "code"), "-1127") << c.name;
      continue;
    }
    ASSERT_TRUE(rows.IsArray()) << c.name;
    EXPECT_EQ(rows.Size(), *c.listed) << c.name;
  }
}

// The account read gives each coin's amounts as the venue's ledger keeps them, to 8 decimals:
// sales that leave the fake's own sums a hair short of what is left read as exactly that.
TEST(FakeBinanceSpotTest, TheAccountReadsAmountsToEightDecimals) {
  auto venue = FakeBinanceSpot::Start();
  ASSERT_TRUE(venue) << venue.error().Text();
  (*venue)->SetFree("BTC", 0.01);
  struct Trade {
    std::string_view side, qty;
  };
  for (const Trade& t : {Trade{"BUY", "0.03"}, Trade{"BUY", "0.02"}, Trade{"SELL", "0.015"},
                         Trade{"SELL", "0.0075"}, Trade{"SELL", "0.01"}, Trade{"SELL", "0.02"}}) {
    call(**venue, "POST", "/api/v3/order",
         base::Sprintf("symbol=BTCUSDT&side=%s&type=MARKET&quantity=%s", t.side, t.qty));
  }
  const json::Value account = call(**venue, "GET", "/api/v3/account");
  const json::Value* rows = account.Get("balances");
  ASSERT_TRUE(rows && rows->IsArray());
  std::string free;
  for (std::size_t i = 0; i < rows->Size(); ++i) {
    if (MemberText(*rows->At(i), "asset") == "BTC") free = MemberText(*rows->At(i), "free");
  }
  EXPECT_EQ(free, "0.0075");
}

}  // namespace fake_binance_spot_test
}  // namespace zelvor::testing
