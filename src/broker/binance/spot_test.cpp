/*
 * Checks the spot and margin connector from its plain helpers up to its construction by the
 * factory, against a scripted server and a fake clock. Orders are followed along their whole path:
 * symbol filters, balance cap, the request sent, the status read that confirms it, and the trades
 * that tell the fee. Much of the file is about failures, above all about telling an order the
 * venue refused from one it may hold. Routes stay in force until replaced, one-time answers are
 * used before them, and requests pile up until cleared, so the order of steps inside a test
 * matters.
 */
#include "broker/binance/spot.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "broker/binance/fake_spot_test.h"
#include "broker/factory.h"
#include "broker/stop_move.h"
#include "net/outcome.h"
#include "testing/order_faults.h"

namespace zelvor::broker::binance {
namespace {

using testing::Answer;

const base::Context spotCtx = base::Background();

// The symbol is lower case with a trailing blank on purpose, so every order built here also checks
// that the connector tidies it before sending.
OrderRequest spotOrder(std::string side, double qty, std::string type = "market",
                       std::optional<double> price = std::nullopt) {
  return OrderRequest{.Symbol = "btcusdt ",
                      .Side = std::move(side),
                      .Type = std::move(type),
                      .Quantity = qty,
                      .Price = price};
}

// --- plain functions ---

TEST(BinanceSpotPlain, SignsLikeThePublishedExample) {
  // The venue's published example: this secret over this query gives this signature.
  const std::string secret = "NhqMdurVZNhDcYAxH3XZu3Mcz5G0HFvS2l1XCnSvHtJF41MWplbaD0D1H7pFTf7v";
  const std::string query =
      "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000&"
      "timestamp=1499827319559";
  EXPECT_EQ(base::hex::EncodeToString(base::HmacSha256(secret, query)),
            "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
  // The connector signs its own (sorted) form of the parameters the same way.
  timeutil::SetClockForTest([] { return base::Time::UnixMilli(1499827319559); });
  std::map<std::string, std::string> p{{"symbol", "LTCBTC"}, {"side", "BUY"}};
  // The map holds just the symbol and the side. The function adds the receive window and the
  // timestamp, sorts the names, and appends the signature last, over exactly the text before it.
  const std::string signed_query = buildSignedQuery(p, secret);
  const std::string payload = "recvWindow=5000&side=BUY&symbol=LTCBTC&timestamp=1499827319559";
  EXPECT_EQ(signed_query,
            payload + "&signature=" + base::hex::EncodeToString(base::HmacSha256(secret, payload)));
  // The clock is shared by the whole process, so a test that left it fixed would hand this old
  // time to the tests after it.
  timeutil::ResetClockForTest();
}

TEST(BinanceSpotPlain, BaseCoin) {
  // A known quote coin is taken off the end. XYZ ends in none and comes back whole, and so does
  // USDT, which would otherwise be cut down to an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"BTCUSDT", "BTC"}, {"BTCBUSD", "BTC"}, {"BTCFDUSD", "BTC"}, {"ETHBTC", "ETH"},
      {"BTCEUR", "BTC"},  {"XYZ", "XYZ"},     {"USDT", "USDT"}};
  for (const auto& [symbol, coin] : cases) EXPECT_EQ(binanceSpotBaseCoin(symbol), coin) << symbol;
}

TEST(BinanceSpotPlain, SizeFor) {
  const binanceSpotFilters f{.LotStep = "0.00100000",
                             .MinQty = "0.00100000",
                             .TickSize = "0.01000000",
                             .MinNotional = "5.00000000"};
  struct Case {
    binanceSpotFilters filters;
    double qty, price;
    std::string want;  // the text sent, or the failure
  };
  // Quantities are cut down to the lot, never rounded up: 0.0019 gives 0.001, and 3.7 on a lot of
  // 1 gives 3. Minimums are then tested on the result: 0.001 at 10000 is worth 10 and passes, at
  // 100 it is worth 0.1 and fails. A lot step of zero, or one written with an exponent, is an
  // error, because no size can be derived from it.
  const std::vector<Case> cases = {
      {f, 0.0019, 0, "0.001"},
      {f, 0.0019, 10000, "0.001"},
      {{.LotStep = "1.00000000", .TickSize = "1"}, 3.7, 0, "3"},
      {f, 0.00099, 0,
       "binance_spot: 0.00099 is below the minimum order size 0.00100000 (lot 0.00100000)"},
      {f, 0.001, 100, "binance_spot: order notional 0.1 is below the minimum 5.00000000 USDT"},
      // A market order without a price skips the notional test.
      {f, 0.001, 0, "0.001"},
      // An unreadable minimum is not enforced, but nothing is still refused.
      {{.LotStep = "0.01", .MinQty = "n/a", .TickSize = "1", .MinNotional = "?"}, 0.015, 1, "0.01"},
      {{.LotStep = "0.01", .TickSize = "1"},
       0.004,
       0,
       "binance_spot: 0.004 rounds to nothing on the lot step 0.01"},
      {{.LotStep = "0", .TickSize = "1"}, 1, 0, "binance_spot: non-positive lot step"},
      {{.LotStep = "1e-3", .TickSize = "1"},
       1,
       0,
       "binance: \"1e-3\" is not a plain decimal number"},
  };
  for (const Case& c : cases) {
    auto r = binanceSpotSizeFor(c.filters, c.qty, c.price);
    // One column serves both outcomes: the size on success, the error text on failure. A case that
    // fails where it should succeed therefore shows its reason in the test output.
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.qty << " at " << c.price;
  }
}

// --- construction and identity ---

using BinanceSpotTest = SpotVenueTest;

TEST_F(BinanceSpotTest, IdentityAndCapabilities) {
  auto cash = spot();
  auto margin = spot(true);
  EXPECT_EQ(cash->Name(), "binance_spot");
  EXPECT_EQ(cash->Type(), "binance_spot");
  EXPECT_EQ(cash->LiquidityBroker(), "binance_spot");
  EXPECT_FALSE(cash->IsMock() || cash->IsTestnet());
  EXPECT_FALSE(cash->Capabilities().SupportsLeverage);
  // The pair is whether margin is on and the highest leverage, 3 unless configured otherwise; the
  // factory test below passes 5.
  EXPECT_EQ(margin->MarginConfig(), std::make_pair(true, 3.0));
  const ConnectorCapabilities c = margin->Capabilities();
  EXPECT_TRUE(c.SupportsLeverage && c.SupportsGetOpenOrders && c.SupportsTPSL && c.Is24x7Market);
  EXPECT_FALSE(c.VenueTakeProfitDeclined || c.SupportsBracketOrders || c.SupportsTokenRefresh ||
               c.SupportsMultiplePositionsPerSide || c.SupportsHedgePositions);
  EXPECT_EQ(c.AssetClass, "crypto");

  // A blind book: no positions, leverage 1, nothing sent for a leverage change.
  holding({{"BTC", "2"}});
  // The account holds 2 BTC and the answer is still an empty list, not an error. Callers have to
  // ask SeesOpenPosition before they read "no positions" as "nothing held".
  EXPECT_TRUE(cash->GetPositions(spotCtx)->empty());
  EXPECT_FALSE(cash->GetPosition(spotCtx, "BTCUSDT")->has_value());
  EXPECT_FALSE(cash->SeesOpenPosition("BTCUSDT"));
  EXPECT_EQ(*cash->GetLeverage(spotCtx, "BTCUSDT"), 1);
  // Accepted without a request, and GetLeverage keeps its fixed answer of 1. The count below
  // includes this call.
  EXPECT_TRUE(margin->SetLeverage(spotCtx, "BTCUSDT", 5).has_value());
  EXPECT_EQ(srv_->RequestCount(), 0u);

  // Blanks around the address and slashes at its end are dropped, and an empty address means the
  // venue's public host. Text that is not a URL comes back unchanged rather than as an empty host.
  EXPECT_EQ(NewBinanceSpotConnector("", "", " http://127.0.0.1:9//  ")->Host(), "127.0.0.1:9");
  EXPECT_EQ(NewBinanceSpotConnector("", "", "")->Host(), "api.binance.com");
  EXPECT_EQ(NewBinanceSpotConnector("", "", "not a url")->Host(), "not a url");
}

TEST_F(BinanceSpotTest, RequestsCarryTheKeyAndRefuseRedirects) {
  srv_->Route("GET", "/api/v3/ping", Answer::JSON(200, "{}"));
  ASSERT_TRUE(spot()->Ping(spotCtx).has_value());
  auto ping = srv_->RequestsTo("/api/v3/ping");
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_EQ(ping[0].headers.Get("X-MBX-APIKEY"), kSpotKey);
  // A ping needs no signature, so its query stays empty although the key header is sent all the
  // same.
  EXPECT_EQ(ping[0].query, "");

  // Following a redirect would pass the key header and the signed query on to another address. The
  // connector has to fail with an error instead, and the second address must see no request.
  Answer redirect = Answer::Text(307, "");
  redirect.headers.Set("Location", srv_->URL() + "/elsewhere");
  srv_->Route("GET", "/api/v3/account", redirect);
  auto v = spot()->ValidateCredentials(spotCtx);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().Text().find("redirect"), std::string::npos) << v.error().Text();
  EXPECT_TRUE(srv_->RequestsTo("/elsewhere").empty());
  // Errors end up in logs, so the text must not contain the secret.
  EXPECT_EQ(v.error().Text().find(kSpotSecret), std::string::npos);

  // A signed GET carries its parameters in the query, signed last.
  holding({});
  ASSERT_TRUE(spot()->ValidateCredentials(spotCtx).has_value());
  auto account = sent("GET", "/api/v3/account");
  // Two requests, because the redirected one is still on record. The second is the one that was
  // answered normally.
  ASSERT_EQ(account.size(), 2u);
  EXPECT_EQ(account[1].at("recvWindow"), "5000");
  EXPECT_EQ(account[1].at("timestamp"), std::to_string(kSpotNow.UnixMilli()));
}

TEST_F(BinanceSpotTest, AnswersAreCutAtEightMiB) {
  // Valid JSON whose closing bytes lie past the limit: the cut leaves it unreadable.
  srv_->Route("GET", "/api/v3/account",
              Answer::JSON(200, R"({"balances":[],"pad":")" + std::string(8 << 20, 'a') + "\"}"));
  auto b = spot()->GetBalance(spotCtx);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text().rfind("binance_spot: parse account: ", 0), 0u) << b.error().Text();
}

// --- symbol filters ---

TEST_F(BinanceSpotTest, FiltersAreCachedOnlyWhenComplete) {
  // The first answer has a lot size but no price filter. Keeping such a record would leave every
  // later order without a tick.
  srv_->Route(
      "GET", "/api/v3/exchangeInfo",
      Answer::JSON(200, R"({"symbols":[{"symbol":"btcusdt","filters":[)"
                        R"({"filterType":"LOT_SIZE","minQty":"0.001","stepSize":"0.001"}]}]})"));
  auto c = spot();
  auto missing = c->filters(spotCtx, "BTCUSDT");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "binance_spot: BTCUSDT is missing LOT_SIZE/PRICE_FILTER");

  // The next read fetches again, matches another case, and keeps the last minimum notional.
  srv_->Route("GET", "/api/v3/exchangeInfo",
              Answer::JSON(200, R"({"symbols":[{"symbol":"btcusdt","filters":[)"
                                R"({"filterType":"MIN_NOTIONAL","minNotional":"10"},)"
                                R"({"filterType":"LOT_SIZE","minQty":"0.001","stepSize":"0.001"},)"
                                R"({"filterType":"PRICE_FILTER","tickSize":"0.1"},)"
                                R"({"filterType":"NOTIONAL","minNotional":"5"},)"
                                R"({"filterType":"NOTIONAL","minNotional":""}]}]})"));
  // The venue's answer spells the symbol in lower case and still matches. Of the minimum notionals
  // 10, 5 and an empty one, the last that has a value wins, so the result is 5.
  auto f = c->filters(spotCtx, "BTCUSDT");
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->LotStep, "0.001");
  EXPECT_EQ(f->MinQty, "0.001");
  EXPECT_EQ(f->TickSize, "0.1");
  EXPECT_EQ(f->MinNotional, "5");
  // A new connector, yet it sends no read: complete filters are shared between connectors and not
  // kept by each one. The two reads counted below are the incomplete one and the complete one.
  ASSERT_TRUE(spot()->filters(spotCtx, "BTCUSDT").has_value());
  auto reads = srv_->RequestsTo("/api/v3/exchangeInfo");
  ASSERT_EQ(reads.size(), 2u) << "a complete record serves every later connector";
  EXPECT_EQ(reads[1].query, "symbol=BTCUSDT");

  // The answer lists another symbol only. That is reported as not listed, which is a different
  // error from the one for missing filters.
  auto unlisted = c->filters(spotCtx, "ETHUSDT");
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error().Text(), "binance_spot: ETHUSDT is not listed");
}

// --- orders ---

TEST_F(BinanceSpotTest, SellIsCappedToTheFreeBalanceWhenTheFeeExplainsIt) {
  // Both the placement and the status read need a route, because PlaceOrder reads the order back
  // before it returns.
  srv_->Route("POST", "/api/v3/order", Answer::JSON(200, spotAck(7, "FILLED", "0.995", "99.5")));
  srv_->Route("GET", "/api/v3/order", Answer::JSON(200, spotAck(7, "FILLED", "0.995", "99.5")));
  struct Case {
    std::string side;
    std::string free;
    std::string sentQty;
    bool capped;
  };
  // The size asked is 1. At 0.995 free the gap is half a percent, which a fee can explain, so the
  // sale shrinks to what is there. At 0.98 or at 0 the gap is too large for a fee, and the full
  // size goes out for the venue to judge, instead of quietly selling less than was asked.
  for (const Case& c : std::vector<Case>{{"sell", "0.995", "0.995", true},
                                         {"sell", "0.98", "1.000", false},
                                         {"sell", "0", "1.000", false},
                                         {"buy", "0.5", "1.000", false}}) {
    SCOPED_TRACE(c.side + " with " + c.free + " free");
    srv_->ClearRequests();
    holding({{"BTC", c.free}});
    // Made anew in each round, so the capping message of the first case cannot be found in the
    // later ones.
    base::LogCapture logs;
    auto r = spot()->PlaceOrder(spotCtx, spotOrder(c.side, 1.0));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto orders = sent("POST", "/api/v3/order");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].at("quantity"), c.sentQty);
    EXPECT_EQ(logs.Contains("[BINANCE_SPOT] BTCUSDT sell of 1 capped to the free balance 0.995 "
                            "(fee taken in the bought coin)"),
              c.capped);
    // A buy never reads the balance.
    EXPECT_EQ(srv_->RequestsTo("/api/v3/account").empty(), c.side == "buy");
  }
}

TEST_F(BinanceSpotTest, OrderParametersOnCashAndMarginAccounts) {
  holding({{"BTC", "5"}});
  const std::string ack = spotAck(7, "FILLED", "0.500", "50");
  srv_->Route("POST", "/api/v3/order", Answer::JSON(200, ack));
  srv_->Route("POST", "/sapi/v1/margin/order", Answer::JSON(200, ack));
  srv_->Route("GET", "/api/v3/order", Answer::JSON(200, ack));
  srv_->Route("GET", "/sapi/v1/margin/order", Answer::JSON(200, ack));
  auto cash = spot();
  auto margin = spot(true);

  // Carries a character the venue does not take in an id, and also a stop and a leverage. The id
  // must arrive as "zv:abc", and the other two must not arrive at all.
  OrderRequest entry = spotOrder("BUY", 0.5);
  entry.ClientOrderID = "zv:abc!";
  entry.StopLoss = 90;
  entry.Leverage = 3;
  ASSERT_TRUE(cash->PlaceOrder(spotCtx, entry).has_value());
  ASSERT_TRUE(cash->ClosePosition(spotCtx, "BTCUSDT", 0.5).has_value());
  ASSERT_TRUE(margin->PlaceOrder(spotCtx, entry).has_value());
  ASSERT_TRUE(margin->PlaceOrder(spotCtx, spotOrder("sell", 0.5)).has_value());
  ASSERT_TRUE(margin->ClosePosition(spotCtx, "BTCUSDT", 0.5).has_value());

  auto c = sent("POST", "/api/v3/order");
  ASSERT_EQ(c.size(), 2u);
  // The whole map is compared, so a parameter too many fails the test just as a wrong value does.
  const std::map<std::string, std::string> buy = {
      {"newOrderRespType", "FULL"},
      {"symbol", "BTCUSDT"},
      {"side", "BUY"},
      {"quantity", "0.500"},
      {"type", "MARKET"},
      {"newClientOrderId", "zv:abc"},
      {"recvWindow", "5000"},
      {"timestamp", std::to_string(kSpotNow.UnixMilli())}};
  EXPECT_EQ(c[0], buy) << "the stop, take-profit and leverage of a request are not sent";
  EXPECT_EQ(c[1].at("side"), "SELL");
  EXPECT_FALSE(c[1].contains("sideEffectType")) << "a cash account has no side effects";

  auto m = sent("POST", "/sapi/v1/margin/order");
  ASSERT_EQ(m.size(), 3u);
  // The three margin orders differ in this one parameter. The entry buy may borrow, a plain sell
  // does neither, and a close repays the debt. That makes ClosePosition more than a sell by
  // another name: closing through PlaceOrder would leave the loan open.
  EXPECT_EQ(m[0].at("sideEffectType"), "MARGIN_BUY");
  EXPECT_EQ(m[1].at("sideEffectType"), "NO_SIDE_EFFECT");
  EXPECT_EQ(m[2].at("sideEffectType"), "AUTO_REPAY");
  EXPECT_EQ(m[2].at("side"), "SELL");
  // The account is read twice below: one read for the plain sell and one for the close. The buy
  // needs none.
  EXPECT_EQ(m[2].at("type"), "MARKET");
  // The margin sells were capped against the margin account.
  EXPECT_EQ(srv_->RequestsTo("/sapi/v1/margin/account").size(), 2u);
}

TEST_F(BinanceSpotTest, LimitPricesOnTheTickAndOtherTypesAtMarket) {
  // A tick of 0.1, so that a price with two decimals falls between ticks.
  srv_->Route("GET", "/api/v3/exchangeInfo",
              Answer::JSON(200, R"({"symbols":[{"symbol":"BTCUSDT","filters":[)"
                                R"({"filterType":"PRICE_FILTER","tickSize":"0.10000000"},)"
                                R"({"filterType":"LOT_SIZE","minQty":"0.001","stepSize":"0.001"},)"
                                R"({"filterType":"NOTIONAL","minNotional":"5"}]}]})"));
  holding({{"BTC", "5"}});
  srv_->Route("POST", "/api/v3/order", Answer::JSON(200, spotAck(7, "NEW", "0", "0")));
  srv_->Route("GET", "/api/v3/order", Answer::JSON(200, spotAck(7, "NEW", "0", "0")));
  auto c = spot();
  // A limit is rounded so that the fill is no worse than asked: 100.07 becomes 100.0 for the buy,
  // which must not pay more, and 100.1 for the sell, which must not take less.
  ASSERT_TRUE(c->PlaceOrder(spotCtx, spotOrder("buy", 1, "limit", 100.07)).has_value());
  ASSERT_TRUE(c->PlaceOrder(spotCtx, spotOrder("sell", 1, "LIMIT", 100.07)).has_value());
  // This type is sent as a plain market order and the price given with it is dropped. Not every
  // unknown type is treated so: a trailing stop is refused further down.
  ASSERT_TRUE(c->PlaceOrder(spotCtx, spotOrder("buy", 1, "stop_market", 100)).has_value());
  auto orders = sent("POST", "/api/v3/order");
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[0].at("type"), "LIMIT");
  EXPECT_EQ(orders[0].at("price"), "100.0");
  EXPECT_EQ(orders[0].at("timeInForce"), "GTC");
  EXPECT_EQ(orders[1].at("type"), "LIMIT") << "the type is judged after lower-casing";
  EXPECT_EQ(orders[1].at("price"), "100.1");
  EXPECT_EQ(orders[2].at("type"), "MARKET");
  EXPECT_FALSE(orders[2].contains("price"));

  // Refusals before anything is sent.
  srv_->ClearRequests();
  // Each request breaks one rule: no price, a value of 0.01 * 100 = 1 under the minimum of 5, a
  // side that is neither buy nor sell, a type that is not placed, and an option. The side and type
  // texts say that nothing was sent.
  const std::vector<std::pair<OrderRequest, std::string>> refused = {
      {spotOrder("buy", 1, "limit"), "binance_spot: a limit order needs a price"},
      {spotOrder("buy", 0.01, "limit", 100),
       "binance_spot: order notional 1 is below the minimum 5 USDT"},
      {spotOrder("long", 1),
       "binance_spot: refusing an order whose side is \"long\", not \"buy\" or \"sell\"; nothing "
       "was sent"},
      {spotOrder("buy", 1, "trailing_stop"),
       "binance_spot: refusing an order of type \"trailing_stop\", which this connector does not "
       "place; nothing was sent"},
      {OrderRequest{.Symbol = "BTCUSDT",
                    .Side = "buy",
                    .Type = "limit",
                    .Quantity = 1,
                    .Price = 5,
                    .OptionType = "call"},
       "binance_spot: options orders are not supported on this connector"},
  };
  for (const auto& [req, text] : refused) {
    auto r = c->PlaceOrder(spotCtx, req);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), text);
    // A refusal made before sending is a definite no. Marked as unknown, it would make the caller
    // look for an order that cannot exist.
    EXPECT_FALSE(net::IsOutcomeUnknown(r.error()));
  }
  EXPECT_TRUE(srv_->RequestsTo("/api/v3/order").empty());
}

TEST_F(BinanceSpotTest, ResultPricesTheFillAndReadsItBackWhenMissing) {
  holding({{"BTC", "5"}});
  // Filled at once: the answer prices it and one status read confirms it.
  srv_->Route("POST", "/api/v3/order", Answer::JSON(200, spotAck(41, "FILLED", "0.500", "50125")));
  // The same acknowledgement answers the placement and the read, so the result holds whichever of
  // the two the connector takes its figures from.
  srv_->Route("GET", "/api/v3/order", Answer::JSON(200, spotAck(41, "FILLED", "0.500", "50125")));
  auto r = spot()->PlaceOrder(spotCtx, spotOrder("buy", 0.5));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->OrderID, "41");
  EXPECT_EQ(r->ExchangeOrderID, "41");
  EXPECT_EQ(r->Symbol, "BTCUSDT");
  EXPECT_EQ(r->Side, "buy");
  EXPECT_EQ(r->Type, "market");
  EXPECT_EQ(r->Quantity, 0.5);
  EXPECT_EQ(r->FilledQty, 0.5);
  // 50125 paid for 0.5 gives 100250 for one coin.
  EXPECT_EQ(r->AvgPrice, 100250);
  EXPECT_EQ(r->Status, "filled");
  EXPECT_EQ(r->CreatedAt, kSpotNow);
  EXPECT_EQ(sent("GET", "/api/v3/order").size(), 1u);
  // The first read already shows the fill, so there is nothing to wait for.
  EXPECT_EQ(clock_.sleeps, 0);

  // Accepted unfilled: read back until the fill shows, priced from the order's quote amount.
  srv_->ClearRequests();
  srv_->Route("POST", "/api/v3/order",
              Answer::JSON(200, R"({"symbol":"BTCUSDT","orderId":42,"status":"NEW",)"
                                R"("origQty":"0.500","executedQty":"0","fills":[]})"));
  // Used up by the first read, after which the lasting route below answers. The order therefore
  // looks unfilled once and filled from then on.
  srv_->Once("GET", "/api/v3/order", Answer::JSON(200, spotAck(42, "NEW", "0", "0")));
  srv_->Route("GET", "/api/v3/order", Answer::JSON(200, spotAck(42, "FILLED", "0.500", "50000")));
  srv_->Route("GET", "/api/v3/myTrades",
              Answer::JSON(200, R"([{"symbol":"BTCUSDT","orderId":42,"commission":"0.0005",)"
                                R"("commissionAsset":"BTC"}])"));
  auto later = spot()->PlaceOrder(spotCtx, spotOrder("buy", 0.5));
  ASSERT_TRUE(later.has_value()) << later.error().Text();
  EXPECT_EQ(later->Status, "filled");
  EXPECT_EQ(later->FilledQty, 0.5);
  EXPECT_EQ(later->AvgPrice, 100000);
  // The placement answer had an empty list of fills, so the fee can come only from the trades
  // routed above.
  EXPECT_EQ(later->BaseFee, 0.0005) << "the fee of a fill the answer did not carry";
  auto reads = sent("GET", "/api/v3/order");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].at("orderId"), "42");
  EXPECT_EQ(reads[0].at("symbol"), "BTCUSDT");
  // Two reads with one pause between them. With the fake clock the test does not really wait.
  EXPECT_EQ(clock_.sleeps, 1) << "the pause between reads is the fake clock's";

  // Priced from the fills when the quote amount is absent.
  srv_->Route("POST", "/api/v3/order",
              Answer::JSON(200, R"({"symbol":"BTCUSDT","orderId":43,"status":"FILLED",)"
                                R"("origQty":"0.3","executedQty":"0.3","fills":[)"
                                R"({"price":"100","qty":"0.1"},{"price":"130","qty":"0.2"}]})"));
  // The read back fails, so the result has to stand on the placement answer alone.
  srv_->Route("GET", "/api/v3/order", Answer::JSON(400, R"({"code":-2013,"msg":"nope"})"));
  auto fills = spot()->PlaceOrder(spotCtx, spotOrder("buy", 0.3));
  ASSERT_TRUE(fills.has_value());
  // Weighted by quantity: (100 * 0.1 + 130 * 0.2) / 0.3 = 36 / 0.3 = 120. A plain mean of the two
  // prices would be 115.
  EXPECT_DOUBLE_EQ(fills->AvgPrice, 120);
}

// A buy's fee that its trades do not tell at once is read again; when they never do, the holding
// is booked at no more than the account shows of the fill, or, where the account held the coin
// before, at the fill less the most the venue charges, so that its close and stop never sell
// coins the user held before.
TEST_F(BinanceSpotTest, AnUnreadFeeIsReadAgainThenCappedToTheAccount) {
  struct Case {
    std::string name;
    // Queued as one-time answers, which are served before the lasting route that knows the fee.
    int failedReads;  // of the trades, before they answer
    std::string free;
    double wantFee;
    bool unlisted = false;  // the failed reads list no trade yet rather than fail
  };
  // The free balance sets the fallback. With 0.4995 of the 0.5 bought showing, the missing 0.0005
  // is taken as the fee. With 5 free the account hides nothing of the fill, so the most the venue
  // charges applies, and 0.1 percent of 0.5 is again 0.0005. An empty list counts as not known
  // yet, not as a fee of zero.
  const Case cases[] = {
      {"read again", 1, "5", 0.0005},
      {"never read: what the account does not show", 3, "0.4995", 0.0005},
      {"listed late", 1, "5", 0.0005, true},
      {"never listed: what the account does not show", 3, "0.4995", 0.0005, true},
      {"never read, the coin held before: the most the venue charges", 3, "5", 0.0005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holding({{"BTC", c.free}});
    srv_->Route("POST", "/api/v3/order",
                Answer::JSON(200, R"({"symbol":"BTCUSDT","orderId":42,"status":"NEW",)"
                                  R"("origQty":"0.500","executedQty":"0","fills":[]})"));
    srv_->Route("GET", "/api/v3/order", Answer::JSON(200, spotAck(42, "FILLED", "0.500", "50000")));
    srv_->Route("GET", "/api/v3/myTrades",
                Answer::JSON(200, R"([{"symbol":"BTCUSDT","orderId":42,"commission":"0.0005",)"
                                  R"("commissionAsset":"BTC"}])"));
    for (int i = 0; i < c.failedReads; ++i) {
      srv_->Once("GET", "/api/v3/myTrades",
                 c.unlisted ? Answer::JSON(200, "[]") : Answer::Text(503, "Service Unavailable"));
    }
    auto r = spot()->PlaceOrder(spotCtx, spotOrder("buy", 0.5));
    // A fee that cannot be read does not fail the order: the fill is real, and an error here would
    // lose it.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->FilledQty, 0.5);
    EXPECT_EQ(r->BaseFee, c.wantFee);
  }
}

// The average price is divided exactly and put on the tick: 600.0001 / 0.01 in doubles is
// 60000.009999999995, which would reach the cloud as the entry price. The full answer's fills
// carry the fee: a buy's fee taken in the coin it bought never reached the account.
TEST_F(BinanceSpotTest, TheFillIsPricedExactlyAndItsFeeInTheBoughtCoinIsKnown) {
  holding({{"BTC", "5"}});
  struct Case {
    std::string name, side, ack;
    double wantPrice, wantFee;
  };
  // The first case divides 600.0001 by 0.010 and gets 60000.01. The second has no quote amount and
  // uses its fills: 600.0001 + 1200.0008 = 1800.0009 over 0.030 is 60000.03, with the fees adding
  // up to 0.00003. Fees in BNB or USDT take nothing from the coin bought, so they count as 0.
  const Case cases[] = {
      {"quote over quantity", "buy",
       R"({"symbol":"BTCUSDT","orderId":51,"status":"FILLED","origQty":"0.010",)"
       R"("executedQty":"0.010","cummulativeQuoteQty":"600.0001","fills":[)"
       R"({"price":"60000.01","qty":"0.010","commission":"0.00001","commissionAsset":"BTC"}]})",
       60000.01, 0.00001},
      {"fills, two of them, fees in the coin bought", "buy",
       R"({"symbol":"BTCUSDT","orderId":52,"status":"FILLED","origQty":"0.030",)"
       R"("executedQty":"0.030","fills":[)"
       R"({"price":"60000.01","qty":"0.010","commission":"0.00001","commissionAsset":"BTC"},)"
       R"({"price":"60000.04","qty":"0.020","commission":"0.00002","commissionAsset":"BTC"}]})",
       60000.03, 0.00003},
      {"a fee paid in BNB", "buy",
       R"({"symbol":"BTCUSDT","orderId":53,"status":"FILLED","origQty":"0.010",)"
       R"("executedQty":"0.010","cummulativeQuoteQty":"600.0001","fills":[)"
       R"({"price":"60000.01","qty":"0.010","commission":"0.0001","commissionAsset":"BNB"}]})",
       60000.01, 0},
      {"a sell pays in the quote coin", "sell",
       R"({"symbol":"BTCUSDT","orderId":54,"status":"FILLED","origQty":"0.010",)"
       R"("executedQty":"0.010","cummulativeQuoteQty":"600.0001","fills":[)"
       R"({"price":"60000.01","qty":"0.010","commission":"0.6","commissionAsset":"USDT"}]})",
       60000.01, 0},
  };
  for (const Case& c : cases) {
    srv_->Route("POST", "/api/v3/order", Answer::JSON(200, c.ack));
    srv_->Route("GET", "/api/v3/order", Answer::JSON(200, c.ack));
    auto r = spot()->PlaceOrder(spotCtx, spotOrder(c.side, 0.01));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    // Compared for exact equality on purpose: a tolerance of a few rounding steps would hide the
    // very error this test is about.
    EXPECT_EQ(r->AvgPrice, c.wantPrice) << c.name;
    EXPECT_EQ(r->BaseFee, c.wantFee) << c.name;
  }
  // A status read prices it the same way once the symbol's tick is known.
  auto st = spot()->GetOrderStatusForSymbol(spotCtx, "BTCUSDT", "54");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->AvgPrice, 60000.01);
}

TEST_F(BinanceSpotTest, AnExpiredOrderWithAFillIsReportedNotFailed) {
  holding({{"BTC", "5"}});
  // The venue ended the order after 0.4 of 1. The quote amount of 40000 over 0.4 gives the 100000
  // expected below.
  srv_->Route("POST", "/api/v3/order", Answer::JSON(200, spotAck(8, "EXPIRED", "0.400", "40000")));
  srv_->Route("GET", "/api/v3/order", Answer::JSON(200, spotAck(8, "EXPIRED", "0.400", "40000")));
  base::LogCapture logs;
  // Must succeed although the order expired: coins were bought, and a failure would leave the
  // caller with a holding it does not know of. An expiry without any fill is an error, as the
  // outcome cases below have it.
  auto r = spot()->PlaceOrder(spotCtx, spotOrder("buy", 1));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->FilledQty, 0.4);
  EXPECT_EQ(r->AvgPrice, 100000);
  EXPECT_EQ(r->Status, "cancelled");
  EXPECT_TRUE(
      logs.Contains("[BINANCE_SPOT] BTCUSDT order 8 ended EXPIRED after filling 0.400 of "
                    "1.000; reporting the fill"));
}

TEST_F(BinanceSpotTest, CloseNeedsTheCallersQuantity) {
  // A missing, a zero and a negative size are treated alike. None of them may be read as "close
  // everything", because the connector does not know what everything is.
  for (std::optional<double> q :
       {std::optional<double>(), std::optional<double>(0), std::optional<double>(-1)}) {
    auto r = spot()->ClosePosition(spotCtx, "BTCUSDT", q);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              "binance_spot cannot close BTCUSDT without an explicit quantity: the venue reports "
              "no position for a spot/margin holding, so the size must come from the caller's "
              "own record");
  }
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

// --- orders whose outcome the venue never told ---

std::vector<testing::OrderOutcomeCase> binanceSpotOutcomeCases() {
  // The flag at the end of a row says whether the order may exist. A server error leaves that open
  // even with a venue code, but -1008 and a 429 mean it was not taken. The code -2010 appears
  // twice with opposite flags: a duplicate id means an order with that id exists, while a lack of
  // balance is a plain refusal, so the message has to be looked at as well as the code. A 2xx that
  // cannot be read or lacks a status proves nothing either way.
  return testing::OrderOutcomeCases({
      {"5xx page", Answer::Text(503, "Service Unavailable"), {}, true},
      {"5xx with a venue code",
       Answer::JSON(500,
                    R"({"code":-1001,"msg":"Internal error; unable to process your request."})"),
       {},
       true},
      {"execution status unknown (-1007)",
       Answer::JSON(408, R"({"code":-1007,"msg":"Timeout waiting for response from backend )"
                         R"(server. Send status unknown; execution status unknown."})"),
       {},
       true},
      {"client order id taken",
       Answer::JSON(400, R"({"code":-2010,"msg":"Duplicate order sent."})"),
       {},
       true},
      {"unreadable 2xx", Answer::Text(200, "<html>upstream</html>"), {}, true},
      {"2xx without a status", Answer::JSON(200, R"({"orderId":9,"symbol":"BTCUSDT"})"), {}, true},
      {"429", Answer::JSON(429, R"({"code":-1003,"msg":"Too many requests."})"), {}, false},
      {"server busy (-1008) on a 503",
       Answer::JSON(503, R"({"code":-1008,"msg":"Server is currently overloaded."})"),
       {},
       false},
      {"refusal",
       Answer::JSON(400, R"({"code":-2010,"msg":"Account has insufficient balance for requested )"
                         R"(action."})"),
       {},
       false},
      {"expired unfilled", Answer::JSON(200, spotAck(9, "EXPIRED", "0", "0")), {}, false},
  });
}

TEST_F(BinanceSpotTest, OrderOutcomeIsUnknownOnlyWhenTheVenueMayHoldTheOrder) {
  holding({{"BTC", "5"}});
  for (bool margin : {false, true}) {
    const std::string path = margin ? "/sapi/v1/margin/order" : "/api/v3/order";
    for (const testing::OrderOutcomeCase& c : binanceSpotOutcomeCases()) {
      SCOPED_TRACE(c.name + (margin ? " (margin)" : " (cash)"));
      // New for each case, so its request count starts at zero and the totals of one and two below
      // belong to this case alone.
      auto transport = testing::NewPassThroughTransport();
      testing::ScriptOrderOutcome(c, *srv_, *transport, "POST", path);
      auto conn = spot(margin, {WithBinanceSpotHTTPClient(testing::NewClientOn(transport))});
      OrderRequest req = spotOrder("buy", 0.5);
      req.ClientOrderID = "zvabc";
      auto r = conn->PlaceOrder(spotCtx, req);
      ASSERT_FALSE(r.has_value());
      // Both directions matter. A possible order reported as refused could be placed a second
      // time, and a refusal reported as unknown would start a search for nothing.
      EXPECT_EQ(net::IsOutcomeUnknown(r.error()), c.unknown) << r.error().Text();
      // An order must not be repeated inside the connector after an unclear answer, as the first
      // one may have gone through.
      EXPECT_EQ(transport->RequestsTo("POST", path).size(), 1u) << "sent once";
      // The close is the same order and fares the same.
      auto closed = conn->ClosePosition(spotCtx, "BTCUSDT", 0.5);
      ASSERT_FALSE(closed.has_value());
      EXPECT_EQ(net::IsOutcomeUnknown(closed.error()), c.unknown) << closed.error().Text();
      EXPECT_EQ(transport->RequestsTo("POST", path).size(), 2u);
    }
  }
}

TEST_F(BinanceSpotTest, ReadsBeforeTheOrderNeverCountAsSent) {
  // Reads that went out but got no answer; the order, cancel and stop they serve were not sent.
  const base::Error lost = testing::TransportFaults()[2].err;
  // Makes sure that the fault counts as unknown on its own. Otherwise the checks at the end would
  // pass without the connector having done anything.
  ASSERT_TRUE(net::IsOutcomeUnknown(lost));
  holding({{"BTC", "5"}});
  auto transport = testing::NewPassThroughTransport();
  // The order and the stop need the symbol filters, while the cancel and the move need the open
  // orders. Failing these two reads stops all four calls before their own request.
  transport->On("GET", "/api/v3/exchangeInfo", testing::FakeAnswer::Fail(lost));
  transport->On("GET", "/api/v3/openOrders", testing::FakeAnswer::Fail(lost));
  auto conn = spot(false, {WithBinanceSpotHTTPClient(testing::NewClientOn(transport))});
  auto placed = conn->PlaceOrder(spotCtx, spotOrder("buy", 1));
  auto stop = conn->SetStopLossSized(spotCtx, "BTCUSDT", 90, 1);
  auto cancelled = conn->CancelOrder(spotCtx, "77");
  // Keeps no ownership of the connector, so conn has to stay alive until the move is done.
  auto venue = ProtectiveVenueOf(conn, "BTCUSDT");
  ASSERT_TRUE(venue);
  const base::Error moved =
      MoveProtection(
          spotCtx, "BTCUSDT", **venue,
          StopMoveRequest{
              .stopLoss = 95,
              .holding = StopMoveRequest::Holding{.stopID = "5", .stopLevel = 90, .size = 1}})
          .failure;
  for (const base::Error& err : {placed.error(), stop.error(), cancelled.error(), moved}) {
    EXPECT_FALSE(net::IsOutcomeUnknown(err)) << err.Text();
    // The mark for an unknown outcome is gone, but the cause has to stay in the chain, so that
    // callers can still see that it was a timeout.
    EXPECT_TRUE(base::Is(err, net::ErrResponseHeaderTimeout)) << err.Text();
  }
  EXPECT_TRUE(srv_->RequestsTo("/api/v3/order").empty());
}

// --- order status, cancellation and open orders ---

TEST_F(BinanceSpotTest, OrderStatusNeedsTheSymbol) {
  auto c = spot();
  // The venue finds an order by symbol and id together. The call with an id alone is refused
  // without a request, and its text names the call to use instead.
  auto none = c->GetOrderStatus(spotCtx, "41");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(),
            "binance_spot: GetOrderStatus needs a symbol; call GetOrderStatusForSymbol(41)");
  EXPECT_EQ(srv_->RequestCount(), 0u);

  srv_->Route("GET", "/api/v3/order",
              Answer::JSON(200, spotAck(41, "PARTIALLY_FILLED", "0.250", "25000")));
  auto st = c->GetOrderStatusForSymbol(spotCtx, "btcusdt", "41");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->OrderID, "41");
  EXPECT_EQ(st->Symbol, "BTCUSDT");
  // The size ordered, not the part filled. The price below is for the filled part: 25000 / 0.25 =
  // 100000.
  EXPECT_EQ(st->Quantity, 1);
  EXPECT_EQ(st->FilledQty, 0.25);
  EXPECT_EQ(st->AvgPrice, 100000);
  EXPECT_EQ(st->Status, "partial");
  EXPECT_EQ(st->UpdatedAt, kSpotNow);
  EXPECT_EQ(sent("GET", "/api/v3/order").at(0).at("symbol"), "BTCUSDT");

  srv_->Route("GET", "/api/v3/order", Answer::Text(200, "{"));
  auto bad = c->GetOrderStatusForSymbol(spotCtx, "BTCUSDT", "41");
  ASSERT_FALSE(bad.has_value());
  // Compares the beginning only, since the rest is the parser's message.
  EXPECT_EQ(bad.error().Text().rfind("binance_spot: parse order: ", 0), 0u);
}

TEST_F(BinanceSpotTest, CancelByIdFindsTheSymbolInTheOpenOrders) {
  // Two open orders, so that the cancel has to pick the right row and not just the first.
  srv_->Route("GET", "/sapi/v1/margin/openOrders",
              Answer::JSON(200, "[" + spotAck(5, "NEW", "0", "0", "sl-1") + "," +
                                    spotAck(6, "PARTIALLY_FILLED", "0.2", "20", "zv1") + "]"));
  srv_->Route("DELETE", "/sapi/v1/margin/order",
              Answer::JSON(200, spotAck(6, "CANCELED", "0.2", "20")));
  auto c = spot(true);
  // The caller gives only an id, but a cancel needs the symbol as well. The connector lists the
  // open orders, finds row 6 and takes the symbol from it.
  ASSERT_TRUE(c->CancelOrder(spotCtx, "6").has_value());
  auto del = sent("DELETE", "/sapi/v1/margin/order");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].at("symbol"), "BTCUSDT");
  EXPECT_EQ(del[0].at("orderId"), "6");
  // The list is asked for without a symbol, because the symbol is what the call is trying to find
  // out.
  EXPECT_FALSE(sent("GET", "/sapi/v1/margin/openOrders").at(0).contains("symbol"));

  // Fails without sending a cancel. The text gives the number of rows seen, which tells an empty
  // list from one that simply lacks the order.
  auto missing = c->CancelOrder(spotCtx, "77");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "cancel 77: not in the account's open-order list (2 row(s)); binance_spot cannot "
            "cancel by id without a symbol");

  auto rows = c->GetOpenOrders(spotCtx);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].OrderID, "5");
  EXPECT_EQ((*rows)[0].ClientOrderID, "sl-1");
  // The venue's NEW is reported as "pending" and PARTIALLY_FILLED as "partial", the connector's
  // own words for the state.
  EXPECT_EQ((*rows)[0].Status, "pending");
  EXPECT_EQ((*rows)[1].FilledQty, 0.2);
  EXPECT_EQ((*rows)[1].Status, "partial");
  EXPECT_EQ((*rows)[1].CreatedAt, kSpotNow);

  // A cancel without a verdict may have gone through; a refusal did not.
  for (const auto& [answer, unknown] : std::vector<std::pair<Answer, bool>>{
           {Answer::Text(504, "Gateway Time-out"), true},
           {Answer::JSON(400, R"({"code":-2011,"msg":"Unknown order sent."})"), false}}) {
    srv_->Route("DELETE", "/sapi/v1/margin/order", answer);
    // Here the symbol is given, so the list is not needed, and the answer to the cancel alone
    // decides what is returned.
    auto r = c->CancelOrderForSymbol(spotCtx, "BTCUSDT", "6");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(net::IsOutcomeUnknown(r.error()), unknown) << r.error().Text();
  }
}

TEST_F(BinanceSpotTest, FindOrderByClientID) {
  srv_->Route("GET", "/api/v3/order",
              Answer::JSON(200, spotAck(31, "FILLED", "1.000", "100500", "zv:abc")));
  // The id gets the same cleaning as when an order is placed: "zv:abc!" is looked up as "zv:abc".
  // Without it, an order placed under the raw id would not be found by that id.
  auto found = spot()->FindOrderByClientID(spotCtx, " btcusdt", "zv:abc!");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->OrderID, "31");
  EXPECT_EQ((*found)->Status, "filled");
  EXPECT_EQ((*found)->Side, "sell");
  EXPECT_EQ((*found)->FilledQty, 1);
  EXPECT_EQ((*found)->AvgPrice, 100500);
  auto q = sent("GET", "/api/v3/order").at(0);
  EXPECT_EQ(q.at("symbol"), "BTCUSDT");
  EXPECT_EQ(q.at("origClientOrderId"), "zv:abc");
  EXPECT_TRUE(srv_->RequestsTo("/api/v3/myTrades").empty()) << "a sell pays no fee in the coin";

  // A buy found after a lost answer holds what arrived, as one whose answer came does: the
  // order's read names no fee, so its trades are read for the fee taken in the coin bought.
  // Every trade list is read on the connection's own account.
  for (bool margin : {false, true}) {
    SCOPED_TRACE(margin ? "margin" : "cash");
    const std::string order = margin ? "/sapi/v1/margin/order" : "/api/v3/order";
    const std::string trades = margin ? "/sapi/v1/margin/myTrades" : "/api/v3/myTrades";
    std::string bought = spotAck(32, "FILLED", "1.000", "100500", "zvbuy");
    // The helper's acknowledgement says SELL, so the side is swapped in its text to get a buy.
    bought.replace(bought.find("SELL"), 4, "BUY");
    srv_->Route("GET", order, Answer::JSON(200, bought));
    // Only the first two trades count: 0.0006 + 0.0004 = 0.001, with the coin's name matched in
    // either case. The third paid in BNB, which takes nothing from the coins bought. The last
    // belongs to order 7 and would add 5 if trades were not filtered by order.
    srv_->Route("GET", trades,
                Answer::JSON(200, R"([{"symbol":"BTCUSDT","orderId":32,"commission":"0.0006",)"
                                  R"("commissionAsset":"BTC"},{"symbol":"BTCUSDT","orderId":32,)"
                                  R"("commission":"0.0004","commissionAsset":"btc"},)"
                                  R"({"symbol":"BTCUSDT","orderId":32,"commission":"0.02",)"
                                  R"("commissionAsset":"BNB"},{"symbol":"BTCUSDT","orderId":7,)"
                                  R"("commission":"5","commissionAsset":"BTC"}])"));
    auto buy = spot(margin)->FindOrderByClientID(spotCtx, "BTCUSDT", "zvbuy");
    ASSERT_TRUE(buy.has_value()) << buy.error().Text();
    ASSERT_TRUE(buy->has_value());
    EXPECT_EQ((*buy)->Side, "buy");
    EXPECT_EQ((*buy)->BaseFee, 0.001);
    auto t = sent("GET", trades).at(0);
    EXPECT_EQ(t.at("symbol"), "BTCUSDT");
    EXPECT_EQ(t.at("orderId"), "32");
  }

  srv_->Route("GET", "/api/v3/order",
              Answer::JSON(400, R"({"code":-2013,"msg":"Order does not exist."})"));
  auto none = spot()->FindOrderByClientID(spotCtx, "BTCUSDT", "zvabc");
  // Two levels: the call succeeded, and its value is empty. This is the definite "no such order",
  // which a caller may act on.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  srv_->Route("GET", "/api/v3/order", Answer::Text(502, "bad gateway"));
  // A 502 says nothing about the order, so it has to be an error and not an empty result. Taken
  // for "not found", it could lead the caller to place the order again.
  EXPECT_FALSE(spot()->FindOrderByClientID(spotCtx, "BTCUSDT", "zvabc").has_value());
  // Cleaning removes both characters, which leaves no id to look up.
  EXPECT_FALSE(spot()->FindOrderByClientID(spotCtx, "BTCUSDT", "!!").has_value());
}

// --- balances and the account ---

TEST_F(BinanceSpotTest, BalancesOfCashAndMarginAccounts) {
  srv_->Route("GET", "/api/v3/account",
              Answer::JSON(200, R"({"balances":[{"asset":"BTC","free":"0.5","locked":"0.1"},)"
                                R"({"asset":"USDT","free":"900.5","locked":"99.5"}]})"));
  srv_->Route("GET", "/sapi/v1/margin/account",
              Answer::JSON(200, R"({"marginLevel":"3","totalAssetOfBtc":"0.1","userAssets":[)"
                                R"({"asset":"USDT","free":"700","locked":"0","borrowed":"200",)"
                                R"("interest":"1","netAsset":"499"},)"
                                R"({"asset":"eth","free":"2","locked":"0","borrowed":"0",)"
                                R"("interest":"0","netAsset":"2"}]})"));
  auto cash = spot()->GetBalance(spotCtx);
  ASSERT_TRUE(cash.has_value()) << cash.error().Text();
  EXPECT_EQ(cash->Currency, "USDT");
  // On a cash account the total is free plus locked: 900.5 + 99.5. The locked part is not reported
  // as margin used.
  EXPECT_EQ(cash->TotalBalance, 1000);
  EXPECT_EQ(cash->AvailableBalance, 900.5);
  EXPECT_EQ(cash->MarginAvailable, 900.5);
  EXPECT_EQ(cash->MarginUsed, 0);
  EXPECT_EQ(cash->SyncedAt, kSpotNow);
  auto margin = spot(true)->GetBalance(spotCtx);
  ASSERT_TRUE(margin.has_value());
  // On margin the total is the venue's net figure, 700 - 200 - 1 = 499. The 700 still counts as
  // available although part of it is borrowed, and the 200 borrowed is what shows as margin used.
  EXPECT_EQ(margin->TotalBalance, 499);
  EXPECT_EQ(margin->AvailableBalance, 700);
  EXPECT_EQ(margin->MarginUsed, 200);

  // The coin is trimmed and matched in any case, on both sides: the margin answer above spells ETH
  // in lower case. A coin that is not listed has a balance of 0 and is not an error.
  EXPECT_EQ(*spot()->AssetBalance(spotCtx, " btc "), 0.5);
  EXPECT_EQ(*spot()->AssetBalance(spotCtx, "DOGE"), 0);
  EXPECT_EQ(*spot(true)->AssetBalance(spotCtx, "ETH"), 2);

  auto info = spot(true)->GetAccountInfo(spotCtx);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->AccountID, "binance_spot");
  EXPECT_EQ(info->AccountName, "Binance Spot (" + srv_->Addr() + ")");
  EXPECT_EQ(info->BrokerType, "binance_spot");
  EXPECT_EQ(info->TotalBalance, 499);
  // Leverage is 1 even on margin, in line with GetLeverage. Only the maximum reflects the margin
  // setting.
  EXPECT_EQ(info->Leverage, 1);
  EXPECT_EQ(info->MaxLeverage, 3);
  EXPECT_EQ(info->PositionMode, "one-way");
  EXPECT_EQ(info->MarginMode, "cross");
  EXPECT_EQ(info->Status, "active");
  EXPECT_EQ(spot()->GetAccountInfo(spotCtx)->MarginMode, "spot");

  // A refused key fails the credential check with the venue's words.
  srv_->Route("GET", "/api/v3/account",
              Answer::JSON(401, R"({"code":-2015,"msg":"Invalid API-key, IP, or permissions."})"));
  auto v = spot()->ValidateCredentials(spotCtx);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(),
            "binance API error -2015: Invalid API-key, IP, or permissions. (HTTP 401)");
}

// --- the order book ---

TEST_F(BinanceSpotTest, FetchBook) {
  // Of the three bids one survives: a price that is not a number and a level of size zero are both
  // skipped. Such rows do not fail the read or mark the book as degraded.
  srv_->Route("GET", "/api/v3/depth",
              Answer::JSON(200, R"({"bids":[["100.5","2"],["x","1"],["100","0"]],)"
                                R"("asks":[["101","3"]]})"));
  // Built without key or secret, because the order book is public. The exact query below also
  // shows that nothing is signed.
  auto c = NewBinanceSpotConnector("", "", srv_->URL());
  auto book = c->FetchBook(spotCtx, " btcusdt ");
  ASSERT_TRUE(book.has_value()) << book.error().Text();
  ASSERT_EQ(book->Snapshot.Bids.size(), 1u);
  EXPECT_EQ(book->Snapshot.Bids[0].Price, 100.5);
  ASSERT_EQ(book->Snapshot.Asks.size(), 1u);
  EXPECT_EQ(book->Snapshot.FetchedAt, kSpotNow);
  EXPECT_FALSE(book->Degraded);
  EXPECT_EQ(srv_->RequestsTo("/api/v3/depth").at(0).query, "symbol=BTCUSDT&limit=100");

  srv_->Route("GET", "/api/v3/depth", Answer::JSON(429, R"({"code":-1003,"msg":"slow down"})"));
  auto limited = c->FetchBook(spotCtx, "BTCUSDT");
  ASSERT_FALSE(limited.has_value());
  // Carries the status and the raw body, unlike the signed calls, which turn the venue's code and
  // message into an API error.
  EXPECT_EQ(limited.error().Text(),
            R"(binance_spot depth http 429: {"code":-1003,"msg":"slow down"})");
  auto blank = c->FetchBook(spotCtx, "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "binance_spot: symbol required");
}

// --- the factory's construction rule ---

// Opens "sealed:<text>" and refuses anything else.
class SpotSealDecryptor : public FieldDecryptor {
 public:
  base::Result<std::string> DecryptBytes(std::string_view sealed) const override {
    // An empty field counts as not set and opens to empty text, so a configuration with plain
    // credentials does not fail here.
    if (sealed.empty()) return std::string();
    if (!sealed.starts_with("sealed:")) return base::Unexpected(base::NewError("bad seal"));
    // Seven is the length of the "sealed:" prefix, which the line before has checked.
    return std::string(sealed.substr(7));
  }
};

TEST_F(BinanceSpotTest, FactoryRule) {
  auto factory =
      NewConnectorFactory(std::make_shared<SpotSealDecryptor>(), std::nullopt, nullptr,
                          {WithVenueConstructor("binance_spot", CreateBinanceSpotConnector)});
  srv_->Route("GET", "/api/v3/ping", Answer::JSON(200, "{}"));
  // The testnet flag is set to show that it has no effect, the address ends in a slash that has to
  // be dropped, and a leverage of 5 differs from the default of 3, so that a lost setting would be
  // noticed.
  ConnectionConfig cfg{.ConnectionID = "c-1",
                       .BrokerType = "binance_spot",
                       .IsTestnet = true,
                       .BaseURL = srv_->URL() + "/",
                       .APIKey = "key-1",
                       .APISecret = "sec-1",
                       .MarginEnabled = true,
                       .MaxLeverage = 5};
  auto c = factory->Create(cfg);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // The factory returns the connector inside decorators, so a direct cast would not reach it. They
  // have to be taken off first.
  auto venue = std::dynamic_pointer_cast<BinanceSpotConnector>(Unwrapped(*c));
  ASSERT_NE(venue, nullptr);
  EXPECT_EQ(venue->MarginConfig(), std::make_pair(true, 5.0));
  // What callers ask of a blind spot book is reachable through the decorators.
  EXPECT_NE(As<SizedProtector>(*c), nullptr);
  EXPECT_NE(As<SymbolOrderCanceller>(*c), nullptr);
  EXPECT_NE(As<SymbolOrderStatusReader>(*c), nullptr);
  EXPECT_NE(As<ClientOrderFinder>(*c), nullptr);
  // A hard check, unlike the ones before it, because the next line uses the pointer.
  ASSERT_NE(As<PositionFeedScope>(*c), nullptr);
  EXPECT_FALSE(As<PositionFeedScope>(*c)->SeesOpenPosition("BTCUSDT"));
  EXPECT_FALSE((*c)->IsTestnet()) << "the venue has no testnet; the flag is not passed";
  EXPECT_TRUE((*c)->Capabilities().SupportsLeverage);
  ASSERT_TRUE((*c)->Ping(spotCtx).has_value());
  EXPECT_EQ(srv_->RequestsTo("/api/v3/ping").at(0).headers.Get("X-MBX-APIKEY"), "key-1");

  // Sealed credentials are opened; a corrupt secret fails the build with its cause.
  cfg.APIKey.clear();
  // Key and secret are both emptied, so that the sealed pair is the only source of credentials.
  cfg.APISecret.clear();
  cfg.EncryptedAPIKey = "sealed:key-2";
  cfg.EncryptedAPISecret = "sealed:sec-2";
  ASSERT_TRUE(factory->Create(cfg).has_value());
  // Only the secret is damaged. The key still opens, so the error has to name the secret as the
  // field that failed, followed by the decryptor's own reason.
  cfg.EncryptedAPISecret = "junk";
  auto bad = factory->Create(cfg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "failed to decrypt Binance Spot API secret: bad seal");
}

}  // namespace
}  // namespace zelvor::broker::binance
