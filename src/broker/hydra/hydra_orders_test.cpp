// Orders, closes and their journal confirmation, the operations the deployment lacks, the
// diagnostic probes and the connector factory's "hydra" rule, against the fake Hydra deployment
// on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "broker/hydra/hydra.h"
#include "broker/venue_transport.h"
#include "broker/verdicts.h"
#include "circuitbreaker/circuitbreaker.h"
#include "net/curl_transport.h"
#include "net/outcome.h"
#include "testing/fake_hydra.h"
#include "testing/order_faults.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::hydra {
namespace {

using testing::Answer;
using testing::FakeHydra;
using testing::FakeHydraAck;

// SetUp pins the clock to this instant and OrderRow counts back from it, so the age of a row is
// exact: ago_ms of 30 * 1000 gives the time 1699999970000. The instant is 2023-11-14T22:13:20Z,
// the time the log text of the first order test spells out, so changing the number breaks that
// text and the probe paths too.
constexpr std::int64_t kOrderNow = 1700000000000;  // ms
// Requests in these tests say BTCUSDT or BTCUSD; both reach the venue under this one symbol, and
// the results come back with the name the caller used.
constexpr char kBTC[] = "BTC/USD.crypto";

// A journal row of BTC/USD.crypto as the venue writes it.
std::string OrderRow(std::string code, std::string side, double qty, double price,
                     std::int64_t ago_ms, std::string effect, std::string trade_code,
                     std::int64_t id, std::string symbol = kBTC) {
  // The fill details sit in a nested object. The time and the trade id are written again on the
  // outer row from the same arguments, so the two levels cannot disagree. The trade code is what
  // tells one fill from another when a test compares the journal before and after an order.
  base::json::Value trade = base::json::Value::Object();
  trade.Set("symbol", std::move(symbol))
      .Set("tradeSide", std::move(side))
      .Set("quantity", qty)
      .Set("fillPrice", price)
      .Set("time", kOrderNow - ago_ms)
      .Set("positionEffect", std::move(effect))
      .Set("tradeId", id)
      .Set("tradeCode", std::move(trade_code));
  base::json::Value row = base::json::Value::Object();
  row.Set("positionCode", std::move(code))
      .Set("accountId", 77)
      .Set("date", kOrderNow - ago_ms)
      .Set("tradeId", id)
      .Set("tradeHistoryTO", trade);
  return row.Dump().value();
}

// A text that does not parse marks the test as failed but still returns a value. ASSERT_TRUE is no
// choice here, since it returns from the function without a value and so compiles only in
// functions returning void.
base::json::Value BodyOf(const std::string& text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : base::json::Value();
}

// A fake deployment whose push channel names BTC/USD.crypto instrument 11, and connectors on it
// that never wait for real.
struct HydraOrderBench {
  // A constructor cannot use the ASSERT macros, hence EXPECT. The push frames are set before a
  // connector can exist, because they are where a connector learns that BTC/USD.crypto is
  // instrument 11, the number the expected payloads carry.
  HydraOrderBench() {
    auto f = FakeHydra::Start();
    EXPECT_TRUE(f) << f.error().Text();
    fake = std::move(*f);
    fake->SetPushFrames(FakeHydra::InstrumentFrames(11, kBTC));
  }
  HydraConnectorPtr Connector(std::vector<HydraOption> extra = {}) {
    // The sleeper notes the requested pause and reports success at once, so a test reads the
    // number and length of the pauses from waits while taking no real time. It captures this
    // bench: a connector must be gone before its bench is replaced, which the loops below ensure
    // by declaring the connector inside the loop body.
    std::vector<HydraOption> opts = {
        WithHydraSleeper([this](const base::Context&, base::Duration d) {
          waits.push_back(d);
          return base::Result<void>{};
        })};
    for (auto& o : extra) opts.push_back(std::move(o));
    return NewHydraConnector("trader", "pw", fake->URL(), false, opts);
  }
  // Requests are picked by path alone, whatever their method. A count of 1 on an order path is how
  // the tests show that nothing was sent twice.
  std::vector<testing::RecordedRequest> Posts(std::string_view path) {
    return fake->HTTP().RequestsTo(path);
  }

  std::unique_ptr<FakeHydra> fake;
  std::vector<base::Duration> waits;
};

// The clock and the dial hook are global to the process, while the bench belongs to one test. A
// test that needs fresh counters and a fresh session for each case assigns a new bench, and the
// hook and fake() follow it because both go through the pointer at the time of the call.
struct HydraOrderTest : ::testing::Test {
  void SetUp() override {
    timeutil::SetClockForTest([] { return base::Time::UnixMilli(kOrderNow); });
    // The fake's push channel has a port of its own; the dial hook takes the connector there.
    SetVenueWSDialHook([this](const base::Context& ctx, const std::string& url,
                              const net::Headers& headers, const AtmosphereDialer&) {
      return dialAtmosphereNetwork(ctx, bench->fake->PushURLFor(url), headers);
    });
    // A value left in the developer's shell would otherwise be visible to the connectors under
    // test, whose instrument numbers are meant to come from the push frames.
    unsetenv("HYDRA_INSTRUMENT_IDS");
    bench = std::make_unique<HydraOrderBench>();
  }
  void TearDown() override {
    // The hook holds a pointer to this fixture, so it has to go before the fixture is destroyed; a
    // later dial through it would reach freed memory.
    SetVenueWSDialHook({});
    timeutil::ResetClockForTest();
  }
  FakeHydra& fake() { return *bench->fake; }

  std::unique_ptr<HydraOrderBench> bench;
  base::Context ctx = base::Background();
};

// ---- payloads ----

TEST(HydraPayload, OrderPayloads) {
  // The stop's fixedOffset is the distance between price and stop: 61000 - 60000 = 1000. The take
  // profit of 70000 is set on purpose although the expected text has no trace of it, which pins
  // down that the payload leaves it out.
  const OrderRequest limit{.Symbol = "BTCUSDT",
                           .Side = "buy",
                           .Type = "limit",
                           .Quantity = 0.002,
                           .Price = 61000,
                           .StopLoss = 60000,
                           .TakeProfit = 70000};
  auto buy = hydraOrderPayload(limit, kBTC, 11, "gwt-uid-1234-x");
  ASSERT_TRUE(buy);
  EXPECT_EQ(*buy,
            R"({"directExchange":false,"legs":[{"instrumentId":11,"positionEffect":"OPENING",)"
            R"("ratioQuantity":1,"symbol":"BTC/USD.crypto"}],"limitPrice":61000,"orderSide":"BUY",)"
            R"("orderType":"LIMIT","quantity":0.002,"requestId":"gwt-uid-1234-x",)"
            R"("timeInForce":"GTC","stopLoss":{"fixedOffset":1000,"fixedPrice":60000,)"
            R"("orderType":"STOP","priceFixed":true,"quantityForProtection":0.002,)"
            R"("removed":false}})");

  struct Case {
    std::string name;
    OrderRequest req;
    std::string quantity, limit, stop;
  };
  // Three variations of one order. The sell turns both quantity and quantityForProtection negative
  // while the offset stays 1000, so the offset is not signed. The market order sends limitPrice 0
  // yet still measures the offset from the request's price of 61000. Without a stop the stopLoss
  // object remains, filled with zeros.
  OrderRequest sell = limit;
  sell.Side = "sell";
  OrderRequest market = limit;
  market.Type = "market";
  OrderRequest bare{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 1};
  OrderRequest reducing = bare;
  reducing.ReduceOnly = true;
  for (
      const Case& c : std::vector<Case>{
          {"sell", sell, "-0.002", "61000",
           R"({"fixedOffset":1000,"fixedPrice":60000,"orderType":"STOP","priceFixed":true,"quantityForProtection":-0.002,"removed":false})"},
          {"market with a price", market, "0.002", "0",
           R"({"fixedOffset":1000,"fixedPrice":60000,"orderType":"STOP","priceFixed":true,"quantityForProtection":0.002,"removed":false})"},
          {"no stop", bare, "1", "0",
           R"({"fixedOffset":0,"fixedPrice":0,"orderType":"","priceFixed":false,"quantityForProtection":0,"removed":false})"},
      }) {
    SCOPED_TRACE(c.name);
    auto p = hydraOrderPayload(c.req, kBTC, 11, "r");
    ASSERT_TRUE(p);
    base::json::Value v = BodyOf(*p);
    // The number is compared as written in the JSON text, so a change of formatting, say to an
    // exponent, fails here even where the value would be equal.
    EXPECT_EQ(v.Get("quantity")->NumberText().value_or(""), c.quantity);
    EXPECT_EQ(v.Get("limitPrice")->NumberText().value_or(""), c.limit);
    EXPECT_EQ(v.Get("stopLoss")->Dump().value(), c.stop);
    // A null pointer means the key is missing altogether, which is different from a key holding
    // JSON null.
    EXPECT_EQ(v.Get("takeProfit"), nullptr);
  }
  // ReduceOnly changes the leg's positionEffect from OPENING to CLOSING.
  auto closing = hydraOrderPayload(reducing, kBTC, 11, "r");
  ASSERT_TRUE(closing);
  EXPECT_TRUE(base::Contains(*closing, R"("positionEffect":"CLOSING")"));

  // The side alone gives the sign: a quantity that is no amount above 0 is refused, never sent
  // as its absolute value.
  for (double bad : {-0.002, 0.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    // The base request is a sell, whose sign is flipped on the way out. A quantity of -0.002
    // flipped again would be +0.002, which the venue reads as a buy, so the check has to come
    // before the sign is applied. Zero, NaN and infinity are refused by the same rule with the
    // same text.
    OrderRequest r = sell;
    r.Quantity = bad;
    auto refused = hydraOrderPayload(r, kBTC, 11, "r");
    ASSERT_FALSE(refused) << bad << " gave " << *refused;
    EXPECT_EQ(refused.error().Text(),
              base::Sprintf("hydra: refusing an order of quantity %v: it must be a positive "
                            "number, so nothing was sent",
                            bad));
  }

  // After the prefix comes a number from 1000 to 9999, then a UUID of version 4: the third group
  // starts with 4 and the fourth with 8, 9, a or b, as that format prescribes. The id is random,
  // so only its shape can be checked.
  auto id = hydraRequestID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(base::Regexp::MustCompile(
                  "^gwt-uid-[1-9][0-9]{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                  "[0-9a-f]{12}$")
                  .Match(*id))
      << *id;
}

TEST(HydraPayload, ClosePayloads) {
  // A close body has no orderSide, so the sign of the quantity alone says which way it trades:
  // negative reduces a long leg, positive a short one. The position code 5678 is the part of
  // "#11/5678" after the slash, and limitPrice repeats the leg's mark price although the order
  // type is MARKET.
  const Position long_leg{.Symbol = "BTCUSDT",
                          .Side = "long",
                          .Quantity = 0.5,
                          .MarkPrice = 61000,
                          .ExchangePositionID = "#11/5678"};
  Position short_leg = long_leg;
  short_leg.Side = "short";
  struct Case {
    const Position* leg;
    std::optional<double> qty;
    std::string quantity;
  };
  // An empty quantity means the whole leg, here 0.5, and the {} of the short case is such an empty
  // optional too. A given quantity of 0.2 is used as it stands, with only the sign added.
  for (const Case& c : std::vector<Case>{
           {&long_leg, std::nullopt, "-0.5"}, {&long_leg, 0.2, "-0.2"}, {&short_leg, {}, "0.5"}}) {
    auto p = hydraClosePayload(*c.leg, kBTC, 11, c.qty);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, R"({"legs":[{"instrumentId":11,"positionCode":"5678","positionEffect":"CLOSING",)"
                  R"("ratioQuantity":1,"symbol":"BTC/USD.crypto"}],"limitPrice":61000,)"
                  R"("orderType":"MARKET","quantity":)" +
                      c.quantity + R"(,"timeInForce":"GTC"})");
  }
  // -0.2 of a long leg is no close of 0.2: refused, as is a leg that reports no size.
  Position sizeless = long_leg;
  // With no quantity asked, the size falls back to the leg's own, which is 0 here and is refused
  // like a bad argument. For the long leg, negating -0.2 would give +0.2, a buy that grows the
  // position instead of reducing it.
  sizeless.Quantity = 0;
  for (const Case& c : std::vector<Case>{{&long_leg, -0.2, "-0.2"},
                                         {&short_leg, -0.5, "-0.5"},
                                         {&long_leg, std::nan(""), "NaN"},
                                         {&sizeless, std::nullopt, "0"}}) {
    auto p = hydraClosePayload(*c.leg, kBTC, 11, c.qty);
    ASSERT_FALSE(p) << c.quantity << " gave " << *p;
    EXPECT_EQ(p.error().Text(), "hydra: refusing to close " + c.quantity +
                                    " of BTCUSDT: the quantity must be a positive number, so "
                                    "nothing was sent");
  }
}

// ---- orders ----

TEST_F(HydraOrderTest, AnAcknowledgedOrderIsConfirmedByANewJournalFill) {
  // The journal already holds an opening fill of the same symbol, 30 seconds old, for 1 at 90. It
  // differs from the new fill only in having been there before the order, so booking 0.002 at
  // 61000.5 below shows that the connector compares the journal with a snapshot taken before it
  // posts.
  fake().SetJournal({OrderRow("#11/1", "BUY", 1, 90, 30 * 1000, "OPENING", "OLD", 1)});
  fake().SetFillPrice(61000.5);
  auto c = bench->Connector();
  base::LogCapture logs;
  auto r = c->PlaceOrder(ctx, OrderRequest{.Symbol = "BTCUSDT",
                                           .Side = "buy",
                                           .Type = "market",
                                           .Quantity = 0.002,
                                           .StopLoss = 60000,
                                           .TakeProfit = 70000});
  ASSERT_TRUE(r) << r.error().Text();
  // The venue's acknowledgement carries order id 701, and that id wins over the trade code TC-1 of
  // the journal row. The next test shows what happens when there is no such id.
  EXPECT_EQ(r->OrderID, "701");
  EXPECT_EQ(r->ExchangeOrderID, "701");
  EXPECT_EQ(r->Symbol, "BTCUSDT");
  EXPECT_EQ(r->Side, "buy");
  EXPECT_EQ(r->Type, "market");
  EXPECT_EQ(r->Quantity, 0.002);
  EXPECT_EQ(r->FilledQty, 0.002);
  EXPECT_EQ(r->AvgPrice, 61000.5);
  EXPECT_EQ(r->Status, "filled");  // the journal's, the venue having sent no word
  EXPECT_EQ(r->ExchangePositionID, "#11/5001");
  EXPECT_EQ(r->CreatedAt, base::Time::UnixMilli(kOrderNow));
  // The first read of the journal after the post already shows the fill, and a pause comes only
  // between reads, so none is recorded.
  EXPECT_TRUE(bench->waits.empty());

  auto posts = bench->Posts("/api/orders/single");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].headers.Get("X-CSRF-Token"), "csrf-fake");
  EXPECT_EQ(posts[0].headers.Get("Cookie"), "JSESSIONID=SID-1; DXTFID=dxtfid-fake");
  base::json::Value body = BodyOf(posts[0].body);
  EXPECT_EQ(body.Get("legs")->At(0)->Get("instrumentId")->AsInt64().value(), 11);
  EXPECT_EQ(body.Get("stopLoss")->Get("fixedPrice")->AsDouble().value(), 60000);
  // The payload cannot carry the take profit, so the order goes out without it and a warning in
  // the log is the caller's only sign. The position then has its stop but no profit target at the
  // venue.
  EXPECT_FALSE(base::Contains(posts[0].body, "70000"));
  EXPECT_TRUE(logs.Contains("[hydra] DROPPING the take profit (70000.00000000) from this order"));
  EXPECT_TRUE(logs.Contains(
      "[hydra] the trade journal shows a NEW BTC/USD.crypto OPENING fill at 2023-11-14T22:13:20Z "
      "(0.002 @ 61000.5, position #11/5001), so the order DID reach the book -- using its "
      "tradeCode \"TC-1\" as the exchange handle"));
}

TEST_F(HydraOrderTest, AnEmptyAnswerIsConfirmedByAFillOnTheThirdRead) {
  // The acknowledgement is empty, so the journal is the only evidence that the order was taken.
  // Two reads find nothing and the third finds the fill, which makes two pauses of 2 seconds. With
  // no order id to report, the row's trade code TC-1 stands in for both ids.
  fake().SetAck(FakeHydraAck::kEmpty);
  fake().DelayFills(2);
  auto c = bench->Connector();
  auto r = c->PlaceOrder(
      ctx, OrderRequest{.Symbol = "BTCUSD", .Side = "SELL", .Type = "MARKET", .Quantity = 0.5});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->OrderID, "TC-1");
  EXPECT_EQ(r->ExchangeOrderID, "TC-1");
  EXPECT_EQ(r->Status, "filled");
  EXPECT_EQ(r->AvgPrice, 100);
  EXPECT_EQ(r->FilledQty, 0.5);
  EXPECT_EQ(r->ExchangePositionID, "#11/5001");
  EXPECT_EQ(bench->waits, (std::vector<base::Duration>{2 * base::Second, 2 * base::Second}));
  // Side and type were given in capitals, so the words are accepted in either case.
  EXPECT_EQ(BodyOf(bench->Posts("/api/orders/single")[0].body).Get("orderSide")->AsString(),
            "SELL");
}

TEST_F(HydraOrderTest, OrdersOutsideWhatThePayloadCarriesAreRefusedBeforeAnything) {
  // These requests fail in the connector's own checks. They must not count as "outcome unknown",
  // since nothing left the process and a caller may correct the request and try again. Note that
  // "long" is refused as a side: it names a position, not an order.
  auto c = bench->Connector();
  struct Case {
    OrderRequest req;
    std::string text;
  };
  for (const Case& k : std::vector<Case>{
           {{.Symbol = "BTCUSDT", .Side = "long", .Type = "market", .Quantity = 1},
            "hydra: refusing an order whose side is \"long\": the side must be \"buy\" or "
            "\"sell\", so nothing was sent"},
           {{.Symbol = "BTCUSDT", .Side = "buy", .Type = "stop_market", .Quantity = 1},
            "hydra: refusing an order of type \"stop_market\": this connector sends market and "
            "limit orders only, so nothing was sent"},
           {{.Symbol = "BTCUSDT", .Side = "sell", .Type = "limit", .Quantity = 1},
            "hydra: refusing a limit order without a positive price, so nothing was sent"},
           {{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = -1},
            "hydra: refusing an order of quantity -1: it must be a positive number, so nothing "
            "was sent"},
       }) {
    auto r = c->PlaceOrder(ctx, k.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.text);
    EXPECT_FALSE(net::IsOutcomeUnknown(r.error()));
  }
  // This request is well formed and fails for another reason: the push frames name BTC/USD.crypto
  // only, so there is no instrument number to put in the leg. The count after it covers the
  // refusals of the loop as well.
  auto unmapped =
      c->PlaceOrder(ctx, {.Symbol = "DOGEUSDT", .Side = "buy", .Type = "market", .Quantity = 1});
  ASSERT_FALSE(unmapped);
  EXPECT_TRUE(unmapped.error().Text().starts_with("hydra: no DXTrade instrument mapped"));
  EXPECT_TRUE(bench->Posts("/api/orders/single").empty());
}

// Every way a post ends without a confirmed, priced fill. Those the venue may have acted on wrap
// the one "outcome unknown" cause, and none is posted twice.
TEST_F(HydraOrderTest, OrderOutcomeIsUnknownWheneverTheVenueMayHoldTheOrder) {
  // The last field says whether the outcome counts as unknown. A 502 or an unreadable 200 may hide
  // an accepted order, so these are unknown. A 400 naming an error code and a 401 are clear
  // refusals, after which the caller knows that no order exists.
  std::vector<testing::OrderOutcomeCase> cases = testing::OrderOutcomeCases({
      {"5xx", Answer::Text(502, "bad gateway"), {}, true},
      {"order id without a fill",
       Answer::JSON(200, R"({"orderId":"77","status":"ACCEPTED"})"),
       {},
       true},
      {"empty body without a fill", Answer::JSON(200, ""), {}, true},
      {"body that is not JSON", Answer::Text(200, "<html>ok</html>"), {}, true},
      {"refusal", Answer::JSON(400, R"({"errorCode":"INSUFFICIENT_MARGIN"})"), {}, false},
      {"session refused", Answer::Text(401, "session expired"), {}, false},
  });
  for (const testing::OrderOutcomeCase& k : cases) {
    SCOPED_TRACE(k.name);
    // A new deployment and a new transport for each case, so the count of posts starts at zero and
    // no session is carried over from a case that ended in a 401.
    bench = std::make_unique<HydraOrderBench>();
    auto transport = testing::NewPassThroughTransport();
    testing::ScriptOrderOutcome(k, bench->fake->HTTP(), *transport, "POST", "/api/orders/single");
    auto c = bench->Connector({WithHydraHTTPClient(testing::NewClientOn(transport))});
    auto r = c->PlaceOrder(
        ctx, OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(net::IsOutcomeUnknown(r.error()), k.unknown) << r.error().Text();
    // The posts are counted at the client's transport and not at the deployment, so a post that
    // failed on its way would be counted too.
    EXPECT_EQ(transport->RequestsTo("POST", "/api/orders/single").size(), 1u) << "sent once";
    // A case need not have an answer, so it is tested before its status is read. A 401 on an order
    // also drops the session, so the next call has to log in again; the probes further down treat
    // a 401 differently.
    if (k.answer && k.answer->status == 401) {
      EXPECT_FALSE(c->hasSession());
    }
  }
}

TEST_F(HydraOrderTest, UnconfirmedAndUnpricedOrdersSayWhy) {
  struct Case {
    std::string name;
    FakeHydraAck ack;
    bool fill;
    std::string text;
    int waits;
  };
  // The number of pauses tells two failures apart. With no fill the whole readback runs, five
  // reads with four pauses between them. An unpriced fill is found on the first read and ends the
  // wait at once: the connector does not read on in the hope of a price.
  for (const Case& k : std::vector<Case>{
           {"order id, no fill", FakeHydraAck::kOrderID, false,
            "place order unconfirmed: the venue acknowledged the BTC/USD.crypto OPENING order "
            "with orderId \"701\", but its trade journal shows no matching fill within the "
            "readback window, so whether it filled is unknown -- check BTC/USD.crypto at the "
            "venue before trading it again",
            4},
           {"empty body, no fill", FakeHydraAck::kEmpty, false,
            "place order failed: venue answered HTTP 200 with an empty body and no orderId, and "
            "its trade journal shows no matching BTC/USD.crypto fill within the readback window, "
            "so the order did not demonstrably reach the book",
            4},
           {"not JSON, no fill", FakeHydraAck::kNotJSON, false,
            "place order failed: venue answered HTTP 200 with body \"<html>accepted</html>\" and "
            "no orderId, and its trade journal shows no matching BTC/USD.crypto fill within the "
            "readback window, so the order did not demonstrably reach the book",
            4},
           {"empty body, unpriced fill", FakeHydraAck::kEmpty, true,
            "place order confirmed by the trade journal (tradeCode \"TC-1\", position #11/5001) "
            "but the journal row carries no fill price (0); refusing to book a zero-price entry "
            "-- reconcile BTC/USD.crypto by hand",
            0},
           {"order id, unpriced fill", FakeHydraAck::kOrderID, true,
            "place order confirmed by the trade journal (tradeCode \"TC-1\", position #11/5001) "
            "but the journal row carries no fill price (0); refusing to book a zero-price entry "
            "-- reconcile BTC/USD.crypto by hand",
            0},
       }) {
    SCOPED_TRACE(k.name);
    bench = std::make_unique<HydraOrderBench>();
    bench->fake->SetAck(k.ack);
    bench->fake->SetFills(k.fill);
    bench->fake->SetFillPrice(0);
    base::LogCapture logs;
    auto c = bench->Connector();
    auto r = c->PlaceOrder(
        ctx, OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.text);
    // Unknown holds even where the text says the order failed: a 200 without an order id and
    // without a fill does not prove that the venue holds no order. For an unpriced fill the
    // position does exist, and a plain error could lead the caller to send the order again.
    EXPECT_TRUE(net::IsOutcomeUnknown(r.error()));
    EXPECT_EQ(static_cast<int>(bench->waits.size()), k.waits);
    EXPECT_EQ(bench->Posts("/api/orders/single").size(), 1u);
    if (k.ack == FakeHydraAck::kNotJSON) {
      EXPECT_TRUE(logs.Contains(
          "[hydra] /api/orders/single returned HTTP 200 with an unrecognized non-empty body: "
          "<html>accepted</html>"));
    }
  }
}

TEST_F(HydraOrderTest, OnlyANewFillOfTheSymbolAndEffectWithinTheWindowConfirms) {
  auto c = bench->Connector();
  // resolveFill is called directly in this test, so the session that its journal reads need is
  // opened by hand first.
  ASSERT_TRUE(c->login(ctx));
  // Served whatever window is asked: the age limit is the connector's own.
  auto journal = [&](std::vector<std::string> rows) {
    fake().HTTP().Route("GET", "/api/tradejournal",
                        Answer::JSON(200, "[" + base::Join(rows, ",") + "]"));
  };
  const std::set<std::string> snapshot = {"OLD"};
  // Each row breaks exactly one rule and would otherwise match: OLD is in the snapshot, AGED is
  // three minutes old, the third closes instead of opening, the fourth is of another symbol, and
  // the last has no trade code, so it could not be told from a fill seen before.
  journal({
      OrderRow("#11/1", "BUY", 1, 100, 10 * 1000, "OPENING", "OLD", 1),
      OrderRow("#11/2", "BUY", 1, 100, 3 * 60 * 1000, "OPENING", "AGED", 2),
      OrderRow("#11/3", "SELL", 1, 100, 5 * 1000, "CLOSING", "OTHER-EFFECT", 3),
      OrderRow("#12/4", "BUY", 1, 100, 5 * 1000, "OPENING", "OTHER-SYMBOL", 4, "ETH/USD.crypto"),
      OrderRow("#11/5", "BUY", 1, 100, 5 * 1000, "OPENING", "", 5),
  });
  // Cleared so that the count below covers this one readback only.
  bench->waits.clear();
  EXPECT_FALSE(c->resolveFill(ctx, kBTC, "OPENING", snapshot));
  EXPECT_EQ(bench->waits.size(), 4u);  // five reads, four pauses

  // The effects differ in case and in surrounding spaces, and LATE-A can win only if both are
  // ignored. It is 5 seconds old and EARLY is 20, so the later one is taken; LATE-B has the same
  // time and stands behind it in the journal.
  journal({
      OrderRow("#11/6", "BUY", 1, 100, 20 * 1000, "opening ", "EARLY", 6),
      OrderRow("#11/7", "BUY", 1, 101, 5 * 1000, " Opening", "LATE-A", 7),
      OrderRow("#11/8", "BUY", 1, 102, 5 * 1000, "OPENING", "LATE-B", 8),
  });
  auto won = c->resolveFill(ctx, kBTC, "OPENING", snapshot);
  ASSERT_TRUE(won);
  EXPECT_EQ(won->trade.tradeCode, "LATE-A");  // latest time; of equal times the first

  // Without a snapshot a fill already there counts; a journal that cannot be read ends it.
  journal({OrderRow("#11/1", "BUY", 1, 100, 10 * 1000, "OPENING", "OLD", 1)});
  EXPECT_TRUE(c->resolveFill(ctx, kBTC, "OPENING", std::nullopt));
  fake().HTTP().Route("GET", "/api/tradejournal", Answer::Text(500, "down"));
  // An HTTP 500 is not the same as an empty journal. An empty one is read again after a pause,
  // while a failed read ends the search at once with no fill found, and the reason goes to the log
  // since the return value has no room for it.
  bench->waits.clear();
  base::LogCapture logs;
  EXPECT_FALSE(c->resolveFill(ctx, kBTC, "OPENING", snapshot));
  EXPECT_TRUE(bench->waits.empty());
  EXPECT_TRUE(logs.Contains(
      "[hydra] cannot confirm the order against the trade journal: tradejournal: HTTP 500: down"));
}

// An order the venue fills in several journal rows, one showing per read, is booked at their
// sum and volume-weighted price; so is a close.
TEST_F(HydraOrderTest, AnOrderFilledInSeveralRowsIsBookedAtTheirSum) {
  // The readback goes on until the rows add up to the quantity asked: 0.01, then 0.02, then 0.03
  // on the third read. The price is weighted by volume: (640 + 640.1 + 640.2) / 0.03 = 64010.
  // Stopping at the first row would have booked a third of the order at 64000.
  fake().SplitFills({{0.01, 64000}, {0.01, 64010}, {0.01, 64020}});
  auto c = bench->Connector();
  auto r = c->PlaceOrder(
      ctx, OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.03});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->FilledQty, 0.03);
  EXPECT_EQ(r->AvgPrice, 64010);
  EXPECT_EQ(r->OrderID, "701");
  EXPECT_EQ(r->ExchangePositionID, "#11/5001");
  EXPECT_EQ(bench->waits.size(), 2u) << "three reads, one row each";
  EXPECT_EQ(bench->Posts("/api/orders/single").size(), 1u);

  // The split set above still applies, so the close arrives in the same three rows and again takes
  // two pauses. That the position is flat afterwards shows that the three closing rows together
  // cancel the three opening ones.
  bench->waits.clear();
  auto closed = c->ClosePosition(ctx, "BTCUSDT", std::nullopt);
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(closed->FilledQty, 0.03);
  EXPECT_EQ(closed->AvgPrice, 64010);
  EXPECT_EQ(bench->waits.size(), 2u);
  auto flat = c->GetPositions(ctx);
  ASSERT_TRUE(flat);
  EXPECT_TRUE(flat->empty());

  // A row without a usable price leaves the whole fill unpriced: it is never booked at a
  // price made of the others.
  fake().SplitFills({{0.01, 64000}, {0.02, 0}});
  auto unpriced = c->PlaceOrder(
      ctx, OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.03});
  ASSERT_FALSE(unpriced);
  EXPECT_TRUE(net::IsOutcomeUnknown(unpriced.error()));
}

// Without the snapshot taken before the order, an earlier order's fill in the journal window is a
// candidate too: the newest rows are booked, never more than the quantity asked.
TEST_F(HydraOrderTest, WithoutASnapshotAnEarlierOrdersFillIsNotBooked) {
  fake().SetJournal({OrderRow("#11/1", "BUY", 0.002, 90, 30 * 1000, "OPENING", "EARLIER", 1)});
  fake().SetFillPrice(61000.5);
  auto c = bench->Connector();
  // Logging in first leaves the one-time 500 for the next journal read, which is the snapshot
  // PlaceOrder takes before posting. The order goes ahead without the snapshot instead of being
  // refused.
  ASSERT_TRUE(c->login(ctx));
  fake().HTTP().Once("GET", "/api/tradejournal", Answer::Text(500, "down"));  // the snapshot
  auto r = c->PlaceOrder(
      ctx, OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.002});
  ASSERT_TRUE(r) << r.error().Text();
  // Both rows match and together hold 0.004, twice the quantity asked. Taken from the newest, the
  // first row already covers 0.002 and the older one at 90 is left out; mixing the two would have
  // given an average of 30545.25.
  EXPECT_EQ(r->FilledQty, 0.002);
  EXPECT_EQ(r->AvgPrice, 61000.5);
  EXPECT_EQ(r->ExchangePositionID, "#11/5001");
}

// ---- closes ----

// Two open legs of BTC/USD.crypto: 0.5 long under #11/1 and 0.25 long under #11/2.
std::vector<std::string> TwoLongLegs() {
  // The rows have position codes of their own, so they form two legs although symbol and side are
  // the same. Positions are worked out from the journal, so seeding these rows is all it takes to
  // have them open.
  return {OrderRow("#11/1", "BUY", 0.5, 100, 60 * 1000, "OPENING", "O1", 1),
          OrderRow("#11/2", "BUY", 0.25, 104, 50 * 1000, "OPENING", "O2", 2)};
}

TEST_F(HydraOrderTest, ClosingASymbolClosesEveryLegInTurn) {
  fake().SetJournal(TwoLongLegs());
  fake().SetFillPrice(110);
  auto c = bench->Connector();
  auto r = c->ClosePosition(ctx, "BTCUSDT", std::nullopt);
  ASSERT_TRUE(r) << r.error().Text();
  // The result sums up two orders: the quantities are added, 0.5 + 0.25 = 0.75, while the order id
  // and the position id are those of the last leg closed. The first leg's ids do not appear in it,
  // so the result cannot be used to look up each leg.
  EXPECT_EQ(r->Quantity, 0.75);
  EXPECT_EQ(r->FilledQty, 0.75);
  EXPECT_EQ(r->AvgPrice, 110);
  EXPECT_EQ(r->Side, "sell");
  EXPECT_EQ(r->Type, "market");
  EXPECT_EQ(r->Symbol, "BTCUSDT");
  EXPECT_EQ(r->OrderID, "702");
  EXPECT_EQ(r->ExchangePositionID, "#11/2");
  EXPECT_EQ(r->CreatedAt, base::Time::UnixMilli(kOrderNow));

  auto posts = bench->Posts("/api/positions/close");
  ASSERT_EQ(posts.size(), 2u);
  // The legs go out in order, each with its own size and a minus sign because they are long. The
  // limitPrice of 100 is the price the first leg was opened at, not the 110 the fake fills the
  // close at.
  base::json::Value first = BodyOf(posts[0].body);
  EXPECT_EQ(first.Get("legs")->At(0)->Get("positionCode")->AsString(), "1");
  EXPECT_EQ(first.Get("quantity")->AsDouble(), -0.5);
  EXPECT_EQ(first.Get("limitPrice")->AsDouble(), 100);
  EXPECT_EQ(BodyOf(posts[1].body).Get("quantity")->AsDouble(), -0.25);

  // Flat now: nothing left to close.
  auto again = c->ClosePosition(ctx, "BTCUSDT", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "no position found");
  EXPECT_TRUE(base::Is(again.error(), ErrNothingToReduce));
}

TEST_F(HydraOrderTest, APartialCloseNamesOneLeg) {
  fake().SetJournal(TwoLongLegs());
  auto c = bench->Connector();
  // 0.1 could come off either leg, and choosing one would be a guess, so the call is refused
  // before a post. Closing the whole symbol needs no such choice, which is why the test before
  // this one succeeds with the same two legs.
  auto two = c->ClosePosition(ctx, "BTCUSDT", 0.1);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(),
            "hydra: BTCUSDT has 2 open legs (#11/1, #11/2) and a partial close cannot name one; "
            "close them individually or pass qty=nil to flatten all");
  EXPECT_TRUE(bench->Posts("/api/positions/close").empty());

  // By id: "#11/2" and "2" name one leg.
  auto part = c->ClosePositionByID(ctx, "BTCUSDT", "2", 0.1);
  ASSERT_TRUE(part) << part.error().Text();
  EXPECT_EQ(part->Quantity, 0.1);
  EXPECT_EQ(part->ExchangePositionID, "#11/2");
  ASSERT_EQ(bench->Posts("/api/positions/close").size(), 1u);
  EXPECT_EQ(BodyOf(bench->Posts("/api/positions/close")[0].body).Get("quantity")->AsDouble(), -0.1);

  // An id that matches no open leg is "nothing to reduce", while one with only a blank after the
  // slash is refused as no id at all. Keeping them apart matters: the first may mean the leg has
  // closed already, the second is a mistake in the call.
  auto unknown = c->ClosePositionByID(ctx, "BTCUSDT", "#11/99", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(),
            "hydra: no open BTCUSDT position with venue position id \"#11/99\"");
  EXPECT_TRUE(base::Is(unknown.error(), ErrNothingToReduce));
  auto blank = c->ClosePositionByID(ctx, "BTCUSDT", "#11/ ", std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "hydra: close by id needs a venue position code, got \"#11/ \"");

  // A NaN counts as a quantity that was given, so it does not fall back to the whole leg. The
  // count of one post is that of the valid partial close above.
  auto nan = c->ClosePositionByID(ctx, "BTCUSDT", "#11/1", std::nan(""));
  ASSERT_FALSE(nan);
  EXPECT_FALSE(net::IsOutcomeUnknown(nan.error()));
  EXPECT_EQ(bench->Posts("/api/positions/close").size(), 1u);
}

TEST_F(HydraOrderTest, AFailedSecondLegSaysTheFlattenWasPartial) {
  fake().SetJournal(TwoLongLegs());
  auto transport = testing::NewPassThroughTransport();
  std::atomic<int> closes = 0;
  // The first close goes through to the fake and really closes leg #11/1. The second fails with a
  // timeout marked as having happened after sending, so its leg may or may not be closed.
  transport->Handle(
      "POST", "/api/positions/close",
      [&](const base::Context& c, const net::Request& req) -> base::Result<net::Response> {
        if (++closes == 1) return net::DefaultTransport()->RoundTrip(c, req);
        return base::Unexpected(net::WithOutcomeUnknown(
            base::Errorf("%w (after sending)", net::ErrResponseHeaderTimeout)));
      });
  auto c = bench->Connector({WithHydraHTTPClient(testing::NewClientOn(transport))});
  auto r = c->ClosePosition(ctx, "BTCUSDT", std::nullopt);
  ASSERT_FALSE(r);
  // The result of the first leg would be lost with the error, so the text has to carry it: which
  // leg closed, and how much, 0.5 of the 0.75. A caller that saw only the timeout would believe
  // both legs were still open.
  EXPECT_TRUE(r.error().Text().starts_with("close BTCUSDT leg #11/2: "));
  EXPECT_TRUE(base::Contains(
      r.error().Text(),
      " -- WARNING: this flatten was PARTIAL. 1 leg(s) were ALREADY CLOSED at the venue before "
      "this failure (exchange_position_id #11/1; 0.50000000 BTCUSDT closed in total) and are NOT "
      "booked, so the position will read as open here while being flat at the venue -- "
      "reconcile by hand"))
      << r.error().Text();
  EXPECT_TRUE(net::IsOutcomeUnknown(r.error()));
  // Two calls, one for each leg: the timed-out close is not sent again.
  EXPECT_EQ(closes.load(), 2);

  // A leg without a position code cannot be named: nothing is sent.
  fake().SetJournal({OrderRow("", "BUY", 1, 100, 1000, "OPENING", "X", 3)});
  closes = 0;
  auto unnamed = c->ClosePosition(ctx, "BTCUSDT", std::nullopt);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Text(),
            "hydra: refusing to close BTCUSDT -- an open leg carries no venue position code "
            "(exchange_position_id=\"\"), and a close leg without one does not name which "
            "position to reduce");
  EXPECT_EQ(closes.load(), 0);
}

TEST_F(HydraOrderTest, CloseOutcomes) {
  struct Case {
    std::string name;
    FakeHydraAck ack;
    bool fill;
    double price;
    bool ok;
    std::string text;
  };
  // An unpriced close is treated differently from an unpriced entry. With an order id it succeeds
  // and reports price 0, since the leg is gone and that is what matters; with an empty
  // acknowledgement it is refused like an entry. The second text ends in a colon and a space
  // because the venue's body, which follows there, is empty.
  for (const Case& k : std::vector<Case>{
           {"order id, no fill", FakeHydraAck::kOrderID, false, 100, false,
            "close BTCUSDT leg #11/1 unconfirmed: the venue acknowledged it with orderId "
            "\"701\" but its trade journal shows no matching CLOSING fill within the readback "
            "window, so whether the leg closed is unknown -- check BTCUSDT at the venue"},
           {"empty body, no fill", FakeHydraAck::kEmpty, false, 100, false,
            "close BTCUSDT leg #11/1 failed: venue returned no orderId and the trade journal "
            "shows no matching fill: "},
           {"empty body, unpriced fill", FakeHydraAck::kEmpty, true, 0, false,
            "close BTCUSDT leg #11/1 confirmed by the trade journal (tradeCode \"TC-1\") but the "
            "journal row carries no fill price (0); refusing to book a zero-price close"},
           {"order id, unpriced fill", FakeHydraAck::kOrderID, true, 0, true, ""},
           {"empty body, priced fill", FakeHydraAck::kEmpty, true, 95, true, ""},
       }) {
    SCOPED_TRACE(k.name);
    bench = std::make_unique<HydraOrderBench>();
    // One leg of 0.5 only, so one post is expected in each case and the errors can name #11/1.
    bench->fake->SetJournal({TwoLongLegs()[0]});
    bench->fake->SetAck(k.ack);
    bench->fake->SetFills(k.fill);
    bench->fake->SetFillPrice(k.price);
    auto c = bench->Connector();
    auto r = c->ClosePosition(ctx, "BTCUSD", std::nullopt);
    EXPECT_EQ(bench->Posts("/api/positions/close").size(), 1u);
    if (!k.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), k.text);
      EXPECT_TRUE(net::IsOutcomeUnknown(r.error()));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Quantity, 0.5);
    // A close the journal confirmed is closed, even without a price.
    EXPECT_EQ(r->FilledQty, 0.5);
    EXPECT_EQ(r->AvgPrice, k.price);
    // As with an entry, the trade code serves as the order id only when the acknowledgement gave
    // none.
    EXPECT_EQ(r->OrderID, k.ack == FakeHydraAck::kEmpty ? "TC-1" : "701");
    EXPECT_EQ(r->Status, "filled");
    EXPECT_TRUE(CloseOrderFilled(&*r).Filled);
  }
}

// The venue's status word beside the journal's fill, for an entry and for a close: the journal
// decides what filled, the word whether the rest still works; a word that refuses the order, or
// one nobody mapped, is "cannot tell", never a refusal.
TEST_F(HydraOrderTest, TheVenuesWordBesideAConfirmedFill) {
  struct Case {
    std::string word;
    bool whole;          // the fill covers the order
    std::string status;  // "": cannot tell
    bool unknownState = false;
  };
  // A whole fill makes the order "filled" even if the word is WORKING or EXPIRED. For a fill of
  // 0.2 out of 0.5 the word decides about the other 0.3: CANCELED or EXPIRED ends it, the rest
  // leave it "partial", COMPLETED included. REJECTED beside a fill is a contradiction, so no
  // status is given. Case and surrounding spaces do not matter.
  for (const Case& k : std::vector<Case>{
           {"", true, "filled"},
           {"WORKING", true, "filled"},
           {"completed", true, "filled"},
           {"EXPIRED", true, "filled"},
           {"", false, "partial"},
           {"WAITING", false, "partial"},
           {" Working ", false, "partial"},
           {"COMPLETED", false, "partial"},
           {"CANCELED", false, "cancelled"},
           {"EXPIRED", false, "cancelled"},
           {"REJECTED", true, ""},
           {"REJECTED", false, ""},
           {"SUSPENDED", true, "", true},
           {"SUSPENDED", false, "", true},
       }) {
    for (const bool close : {false, true}) {
      SCOPED_TRACE(base::Sprintf("%q whole=%v close=%v", k.word, k.whole, close));
      bench = std::make_unique<HydraOrderBench>();
      // An entry needs no position, but a close needs something to reduce. The seeded leg is 0.5,
      // the same size as the entry below, so one set of expected quantities serves both.
      if (close) bench->fake->SetJournal({TwoLongLegs()[0]});  // 0.5 long
      bench->fake->SetFillPrice(64000);
      bench->fake->SetAckStatus(k.word);
      // A single row of 0.2 is what the journal will ever show, so the readback ends short of 0.5
      // and the order counts as partly filled.
      if (!k.whole) bench->fake->SplitFills({{0.2, 64000}});
      auto c = bench->Connector();
      auto r = close ? c->ClosePosition(ctx, "BTCUSDT", std::nullopt)
                     : c->PlaceOrder(ctx, OrderRequest{.Symbol = "BTCUSDT",
                                                       .Side = "buy",
                                                       .Type = "market",
                                                       .Quantity = 0.5});
      EXPECT_EQ(bench->Posts(close ? "/api/positions/close" : "/api/orders/single").size(), 1u);
      if (k.status.empty()) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(net::IsOutcomeUnknown(r.error())) << r.error().Text();
        // Both kinds of failure are unknown outcomes, but only the word nobody mapped also wraps
        // ErrUnknownOrderState. The trade code is in the text in either case, so that the fill can
        // be found in the journal by hand.
        EXPECT_EQ(base::Is(r.error(), ErrUnknownOrderState), k.unknownState) << r.error().Text();
        EXPECT_TRUE(base::Contains(r.error().Text(), "tradeCode \"TC-1")) << r.error().Text();
        continue;
      }
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Status, k.status);
      EXPECT_EQ(r->Quantity, 0.5);
      EXPECT_EQ(r->FilledQty, k.whole ? 0.5 : 0.2);
      EXPECT_EQ(r->AvgPrice, 64000);
      if (close) {
        EXPECT_TRUE(CloseOrderFilled(&*r).Filled);
        // Two verdicts on one result: the close did fill something, and it is partial when the
        // filled 0.2 is less than the 0.5 it was for. A caller that looked at the first verdict
        // alone would take a position with 0.3 left for a flat one.
        EXPECT_EQ(PartialFillOfFullClose("BTCUSDT", r->Quantity, &*r).Partial, !k.whole);
      }
    }
  }
}

// ---- what the deployment lacks ----

TEST_F(HydraOrderTest, UnsupportedOperationsFailWithoutTraffic) {
  auto c = bench->Connector();
  // The connector has not logged in yet, so an equal count at the end also shows that these calls
  // refuse before opening a session.
  const std::size_t before = fake().HTTP().RequestCount();
  auto status = c->GetOrderStatus(ctx, "o-1");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            "hydra/DXTrade does not expose an order-query REST API on this deployment "
            "(GetOrderStatus \"o-1\"): /api/orders answers 409 on this deployment and the trade "
            "journal reports fills, not resting orders");
  auto cancel = c->CancelOrder(ctx, "o-1");
  ASSERT_FALSE(cancel);
  auto open = c->GetOpenOrders(ctx);
  ASSERT_FALSE(open);
  // The three order queries share one error to test for, so callers can recognise a missing API
  // without comparing texts. The setters below are checked by their text only.
  for (const base::Error& e : {status.error(), cancel.error(), open.error()}) {
    EXPECT_TRUE(base::Is(e, ErrHydraOrderAPIUnsupported));
  }
  EXPECT_EQ(c->SetStopLoss(ctx, "BTCUSDT", 1).error().Text(),
            "Hydra does not support modifying stop loss after order placement");
  EXPECT_EQ(c->SetTakeProfit(ctx, "BTCUSDT", 1).error().Text(),
            "Hydra does not support modifying take profit after order placement");
  EXPECT_EQ(c->ModifyTPSL(ctx, "BTCUSDT", 1, 2).error().Text(),
            "Hydra does not support modifying TP/SL after order placement");
  EXPECT_EQ(c->GetLeverage(ctx, "BTCUSDT").error().Text(),
            "Hydra does not support leverage queries");
  EXPECT_EQ(c->SetLeverage(ctx, "BTCUSDT", 2).error().Text(),
            "Hydra does not support setting leverage");
  EXPECT_EQ(fake().HTTP().RequestCount(), before);

  // Bracket orders are supported while changing a stop later is not: the stop travels inside the
  // order's own payload, and the calls that would move it fail, as seen above.
  const ConnectorCapabilities caps = c->Capabilities();
  EXPECT_TRUE(caps.SupportsBracketOrders);
  EXPECT_FALSE(caps.SupportsTPSL);
  EXPECT_FALSE(caps.SupportsLeverage);
  EXPECT_FALSE(caps.SupportsGetOpenOrders);
  EXPECT_TRUE(caps.SupportsMultiplePositionsPerSide);
  EXPECT_FALSE(caps.SupportsHedgePositions);
  EXPECT_EQ(caps.AssetClass, "crypto");
  // These are the numbers of the journal readback: five reads, with pauses of 2 seconds between
  // them.
  EXPECT_EQ(c->PropagationAllowance().attempts, 5);
  EXPECT_EQ(c->PropagationAllowance().pause, 2 * base::Second);
}

// ---- probes ----

TEST_F(HydraOrderTest, ProbesRepeatAnAuthenticatedGetWithOneHeaderChanged) {
  auto c = bench->Connector();
  // The path is checked before the login, so a bad one costs no request at all, which the count of
  // 0 confirms.
  auto relative = c->ProbeGet(ctx, "api/health");
  EXPECT_EQ(relative.Err.Text(), "hydra probe: path must be rooted, got \"api/health\"");
  EXPECT_EQ(relative.Path, "api/health");
  EXPECT_FALSE(relative.OK());
  EXPECT_EQ(fake().HTTP().RequestCount(), 0u);

  fake().HTTP().Route("GET", "/api/userinfo", Answer::JSON(200, R"({"user":"trader"})"));
  // The header is named in lower case and still removed, since header names do not depend on case.
  // The other headers and the session cookie stay as they are, so a changed answer can be put down
  // to the one header left out.
  auto ablated = c->ProbeGetAblated(ctx, "/api/userinfo", {"x-csrf-token"});
  ASSERT_TRUE(ablated.OK()) << ablated.Err.Text();
  EXPECT_EQ(ablated.Body, R"({"user":"trader"})");
  EXPECT_EQ(ablated.ContentType, "application/json");
  auto sent = fake().HTTP().RequestsTo("/api/userinfo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].headers.Has("X-CSRF-Token"));
  EXPECT_EQ(sent[0].headers.Get("X-Requested-With"), "XMLHttpRequest");
  EXPECT_EQ(sent[0].headers.Get("Cookie"), "JSESSIONID=SID-1; DXTFID=dxtfid-fake");
  EXPECT_EQ(sent[0].headers.Get("Origin"), fake().URL());

  // The variant call replaces a header's value instead of removing it. Index 1 is this request,
  // the ablated one being index 0.
  EXPECT_TRUE(c->ProbeGetVariant(ctx, "/api/userinfo", {}, {{"X-Requested-With", "fetch"}}).OK());
  EXPECT_EQ(fake().HTTP().RequestsTo("/api/userinfo")[1].headers.Get("X-Requested-With"), "fetch");

  // For a probe a 401 is a finding and not a failure: Err stays empty, status and body are handed
  // back, and only OK() is false. The session is kept, unlike after a 401 on an order, so a probe
  // with a header missing cannot log the connector out.
  fake().HTTP().Route("GET", "/api/userinfo", Answer::Text(401, "who are you"));
  auto refused = c->ProbeGet(ctx, "/api/userinfo");
  EXPECT_FALSE(refused.OK());
  EXPECT_FALSE(refused.Err);
  EXPECT_EQ(refused.Status, 401);
  EXPECT_EQ(refused.Body, "who are you");
  EXPECT_TRUE(c->hasSession());

  const base::Time from = base::Time::UnixMilli(kOrderNow);
  // The bounds are written in milliseconds. One second after the start adds 1000, and the probe
  // from a minute before gives 1700000000000 - 60000 = 1699999940000.
  EXPECT_EQ(HydraTradeJournalPath(from, from.Add(base::Second)),
            "/api/tradejournal?from=1700000000000&to=1700000001000");
  auto journal = c->ProbeTradeJournal(ctx, from.Add(-base::Minute), from);
  EXPECT_EQ(journal.Status, 200);
  EXPECT_EQ(journal.Path, "/api/tradejournal?from=1699999940000&to=1700000000000");
  // The probes so far shared one session, including those after the 401.
  EXPECT_EQ(fake().Logins(), 1);

  fake().HTTP().Route("POST", "/api/auth/login", Answer::Text(403, "no"));
  // Dropping the session forces the next probe to log in, which now fails. Status 0 shows that no
  // answer to the probe itself exists: the 403 belongs to the login and appears only in the error
  // text.
  c->InvalidateSession();
  auto no_login = c->ProbeGet(ctx, "/api/userinfo");
  EXPECT_EQ(no_login.Err.Text(), "hydra probe: login: login failed: HTTP 403: no");
  EXPECT_EQ(no_login.Status, 0);
}

// ---- the factory's rule ----

// Opens "sealed:<text>" and refuses anything else.
class HydraSealOpener : public FieldDecryptor {
 public:
  base::Result<std::string> DecryptBytes(std::string_view sealed) const override {
    // An empty field opens to an empty text and not to an error, so a connection that leaves a
    // field unset does not fail at this step. The 7 below is the length of "sealed:".
    if (sealed.empty()) return std::string();
    if (!sealed.starts_with("sealed:")) return base::Unexpected(base::NewError("bad seal"));
    return std::string(sealed.substr(7));
  }
};

std::shared_ptr<ConnectorFactory> HydraFactory(
    std::shared_ptr<const FieldDecryptor> dec = nullptr) {
  // Each call has a breaker registry of its own, so failures counted in one test do not open a
  // breaker in another. A factory made without an opener has no means of reading sealed
  // credentials, which the last test uses.
  return NewConnectorFactory(std::move(dec), std::nullopt, circuitbreaker::NewVenueRegistry(),
                             {WithVenueConstructor("hydra", CreateHydraConnector)});
}

TEST_F(HydraOrderTest, TheFactoryBuildsOneSharedConnectorPerConnectionAndCredentials) {
  auto f = HydraFactory();
  // The address ends in a slash here, and baseURL() below is expected without it, so paths can be
  // appended without doubling the slash.
  const ConnectionConfig cfg{.ConnectionID = "hydra-factory-1",
                             .BrokerType = "hydra",
                             .BaseURL = fake().URL() + "/",
                             .Username = "trader",
                             .Password = "pw"};
  auto first = f->Create(cfg);
  ASSERT_TRUE(first) << first.error().Text();
  // The factory returns the connector inside decorators, so it is unwrapped before the cast.
  // Keeping this pointer also keeps the connector alive, so its session can still be looked at
  // after the factory has replaced it.
  auto venue = std::dynamic_pointer_cast<HydraConnector>(Unwrapped(*first));
  ASSERT_NE(venue, nullptr);
  EXPECT_EQ(venue->baseURL(), fake().URL());
  EXPECT_EQ((*first)->Name(), "hydra");
  // Closing by position id is an optional interface, and the decorators must not hide it from a
  // caller that asks for it.
  EXPECT_NE(As<PositionIDCloser>(*first), nullptr);

  // An order through the decorators, confirmed by its fill.
  fake().SetFillPrice(64000);
  auto placed = (*first)->PlaceOrder(ctx, OrderRequest{.Symbol = "BTCUSDT",
                                                       .Side = "buy",
                                                       .Type = "market",
                                                       .Quantity = 0.01,
                                                       .StopLoss = 60000});
  ASSERT_TRUE(placed) << placed.error().Text();
  EXPECT_EQ(placed->AvgPrice, 64000);
  EXPECT_EQ(placed->ExchangePositionID, "#11/5001");

  // A later build of the same connection is the same logged-in connector.
  auto second = f->Create(cfg);
  ASSERT_TRUE(second);
  // The unwrapped connectors are compared, since sharing is promised for the connector and not for
  // the decorators around it. The single login counted below confirms that the session is shared
  // as well.
  EXPECT_EQ(Unwrapped(*second), Unwrapped(*first));
  fake().SetFillPrice(64100);
  auto closed = (*second)->ClosePosition(ctx, "BTCUSDT", std::nullopt);
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(closed->AvgPrice, 64100);
  EXPECT_EQ(closed->FilledQty, 0.01);
  EXPECT_EQ(closed->ExchangePositionID, "#11/5001");
  EXPECT_EQ(fake().Logins(), 1);
  auto flat = (*second)->GetPositions(ctx);
  ASSERT_TRUE(flat);
  EXPECT_TRUE(flat->empty());

  // Changed credentials: a new connector, and the old session is dropped.
  ConnectionConfig changed = cfg;
  changed.Password = "pw2";
  auto third = f->Create(changed);
  ASSERT_TRUE(third);
  EXPECT_NE(Unwrapped(*third), Unwrapped(*first));
  EXPECT_FALSE(venue->hasSession());
}

TEST_F(HydraOrderTest, TheFactoryOpensSealedCredentialsAndRefusesAMissingAddress) {
  auto f = HydraFactory(std::make_shared<HydraSealOpener>());
  ConnectionConfig sealed{.ConnectionID = "hydra-factory-2",
                          .BrokerType = "hydra",
                          .BaseURL = fake().URL(),
                          .EncryptedUsername = "sealed:trader",
                          .EncryptedPassword = "sealed:pw"};
  auto built = f->Create(sealed);
  ASSERT_TRUE(built) << built.error().Text();
  // Building a connector sends no login, so the credentials are validated to make one. Its
  // recorded body then shows that the user name was opened before it was sent.
  ASSERT_TRUE((*built)->ValidateCredentials(ctx));
  base::json::Value login = BodyOf(fake().HTTP().RequestsTo("/api/auth/login").at(0).body);
  EXPECT_EQ(login.Get("username")->AsString(), "trader");

  struct Case {
    std::string user, pw, base;
    std::string text;
  };
  // Each case spoils one field of a good connection. An address of blanks counts as missing, and
  // the text promises that no other host is tried in its place.
  for (const Case& k : std::vector<Case>{
           {"junk", "sealed:pw", fake().URL(), "failed to decrypt Hydra username: bad seal"},
           {"sealed:trader", "junk", fake().URL(), "failed to decrypt Hydra password: bad seal"},
           {"sealed:trader", "sealed:pw", "  ",
            "hydra: the connection names no web address of its Hydra trading platform "
            "(base_url); set it to the address you log in to in the browser -- the login is "
            "never sent to a guessed host"},
       }) {
    ConnectionConfig cfg = sealed;
    cfg.EncryptedUsername = k.user;
    cfg.EncryptedPassword = k.pw;
    cfg.BaseURL = k.base;
    auto r = f->Create(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.text);
  }
  // Sealed credentials and no way to open them: refused, never a login with empty ones.
  auto blind = HydraFactory()->Create(sealed);
  ASSERT_FALSE(blind);
  EXPECT_TRUE(blind.error().Text().starts_with(
      "hydra: the connection has no usable user name and password"));
  // The one login is that of ValidateCredentials above; none of the refused builds got as far as
  // sending credentials.
  EXPECT_EQ(fake().Logins(), 1);
}

}  // namespace
}  // namespace zelvor::broker::hydra
