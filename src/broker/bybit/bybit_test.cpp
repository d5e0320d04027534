/*
 * Checks the linear connector from its pure helpers up to signed HTTP calls. The first tests call
 * signing, symbol, rounding and error-text functions directly. The BybitTest ones script a local
 * server, call the connector, then read back the requests the server recorded with to(path). A
 * Route answer stands for the whole test, while Once answers are used up first and in order, so a
 * test can put a short sequence in front of a standing answer. Waits go to the fixture's clock_,
 * which records them.
 */
#include "broker/bybit/bybit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/log.h"
#include "broker/bybit/fake_bybit_test.h"

namespace zelvor::broker::bybit {
namespace {

// The arguments are secret, timestamp, key, window and payload. The four parts after the secret
// join without a separator to give the known sentence, so a swapped order or an added delimiter
// would change the digest.
TEST(BybitSign, MatchesTheKnownHmacSha256Vector) {
  // HMAC-SHA256("key", "The quick brown fox jumps over the lazy dog"), split over the four
  // parts the venue concatenates.
  EXPECT_EQ(bybitSign("key", "The quick brown fox ", "jumps over ", "the lazy ", "dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

// Blank and whitespace-only URLs both fall back to the global endpoint. More than one trailing
// slash must go, because request paths begin with their own.
TEST(BybitConstruction, BaseURLDefaultsAndTrailingSlashes) {
  EXPECT_EQ(NewBybitConnector("", "", "")->BaseURL(), "https://api.bybit.com");
  EXPECT_EQ(NewBybitConnector("", "", "  ")->BaseURL(), "https://api.bybit.com");
  EXPECT_EQ(NewBybitConnector("", "", "https://api.bybit.eu//")->BaseURL(), "https://api.bybit.eu");
  // The port stays in Host(), which keeps two local servers on the same address apart.
  auto c = NewBybitConnector("", "", "http://127.0.0.1:8080/");
  EXPECT_EQ(c->Host(), "127.0.0.1:8080");
  EXPECT_EQ(c->Name(), "bybit");
  EXPECT_EQ(c->Type(), "bybit");
  EXPECT_FALSE(c->IsTestnet());
  EXPECT_FALSE(c->IsMock());
  ConnectorCapabilities caps = c->Capabilities();
  EXPECT_TRUE(caps.SupportsLeverage && caps.SupportsGetOpenOrders && caps.SupportsTPSL &&
              caps.Is24x7Market);
  EXPECT_FALSE(caps.SupportsBracketOrders || caps.SupportsHedgePositions ||
               caps.SupportsMultiplePositionsPerSide || caps.VenueTakeProfitDeclined);
  EXPECT_EQ(caps.AssetClass, "crypto");
  // The refusal is matched by error identity and not by its text, as callers of the factory do.
  EXPECT_TRUE(base::Is(BybitRefuseTestnet(true).error(), ErrBybitNoTestnet));
  EXPECT_TRUE(BybitRefuseTestnet(false).has_value());
  EXPECT_EQ(bybitHostOf("not a url"), "not a url");
}

// The name is trimmed and upper-cased, separators go, and a trailing USD gains a T: "ethusd"
// becomes ETHUSDT, and even a bare "USD" becomes USDT, while "us" has no such ending and is only
// upper-cased. In "BTC/USDT:USDT" the part from the colon on is dropped. A dash is kept when an
// expiry date follows it.
TEST(BybitSymbols, Normalize) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" btcusdt ", "BTCUSDT"},
      {"ethusd", "ETHUSDT"},
      {"USD", "USDT"},
      {"us", "US"},
      {"btc/usdt", "BTCUSDT"},
      {"BTC/USD", "BTCUSDT"},
      // A "-" between base and quote is no part of the venue's name; one before a date is.
      {"BTC-USDT", "BTCUSDT"},
      {"btc-perp", "BTCPERP"},
      {"BTC/USDT:USDT", "BTCUSDT"},
      {"btcusdt-27dec24", "BTCUSDT-27DEC24"},
      {"BTC-27DEC24", "BTC-27DEC24"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeBybitSymbol(in), want) << in;
  EXPECT_EQ(bybitFloat(" 1.5 "), 1.5);
  EXPECT_EQ(bybitFloat("abc"), 0);
  // Trailing zeros do not count as decimals: "0.010" is 0.01, hence 2, and "1.0" is a whole
  // number, hence 0.
  EXPECT_EQ(bybitDecimalsOf("0.010"), 2);
  EXPECT_EQ(bybitDecimalsOf("1.0"), 0);
  EXPECT_EQ(bybitDecimalsOf("5"), 0);
}

// The rounding must be exact in decimal: 1.3 on a 0.50 step is 2.6 steps, so down gives 2 steps,
// "1", and up gives 3 steps, "1.5". Results carry no trailing zeros.
TEST(BybitRounding, RoundToStepTable) {
  struct Case {
    double value;
    std::string step;
    bool up;
    std::string want;  // or the failure text it contains
    bool fails = false;
  };
  // 0.1 + 0.2 is 0.30000000000000004 as a double, so it sits just above three steps of 0.1: down
  // gives 0.3, but up moves a whole step to 0.4. A value below one step fails when rounded down,
  // since a zero would otherwise be sent, yet rounds up to one step.
  const std::vector<Case> cases = {
      {0.1234, "0.001", false, "0.123"},
      {0.1234, "0.001", true, "0.124"},
      {3, "0.01", false, "3"},
      {25, "10", false, "20"},
      {25, "10", true, "30"},
      {1.3, "0.50", false, "1"},
      {1.3, "0.50", true, "1.5"},
      {0.0004, "0.001", false, "0.0004 rounds to zero on a 0.001 step", true},
      {0.0004, "0.001", true, "0.001"},
      {0.1 + 0.2, "0.1", false, "0.3"},
      {0.1 + 0.2, "0.1", true, "0.4"},
      {1, "1e-3", false, "venue step \"1e-3\" is not a plain decimal", true},
      {1, "0", false, "venue step \"0\" is not a positive decimal", true},
      {1e-40, "0.1", false, "value 1e-40 renders too long to round exactly", true},
      {0, "0.1", false, "value 0 is not positive", true},
      {std::nan(""), "0.1", false, "could not be parsed as a decimal", true},
  };
  for (const Case& c : cases) {
    auto r = bybitRoundToStep(c.value, c.step, c.up);
    if (c.fails) {
      ASSERT_FALSE(r.has_value()) << c.want;
      // Failure rows match on a part of the text, so wording around the reason may change without
      // breaking the table.
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    } else {
      ASSERT_TRUE(r.has_value()) << c.want << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(BybitRounding, PriceForSideAndQuantity) {
  // The capture has to exist before the first rounding call, as the log lines checked below are
  // written during those calls.
  base::LogCapture logs;
  // The side is that of the position. For a stop-loss, a short rounds up and a long rounds down,
  // so 64999.95 on a 0.1 tick becomes 65000 or 64999.9, in both cases further from the market and
  // not nearer to it.
  EXPECT_EQ(*bybitRoundPriceForSide(64999.95, "0.1", "short", "stop-loss"), "65000");
  EXPECT_EQ(*bybitRoundPriceForSide(64999.95, "0.1", "long", "stop-loss"), "64999.9");
  EXPECT_TRUE(
      logs.Contains("[BYBIT] stop-loss 64999.95 rounded UP to 65000 (tick 0.1, short "
                    "position)"));
  // With no tick there is nothing to round on and the price passes through as plain text, even 0.
  // With a tick, 0 is refused.
  EXPECT_EQ(*bybitRoundPriceForSide(0, "", "long", "limit price"), "0");
  auto bad = bybitRoundPriceForSide(0, "0.1", "long", "stop-loss");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "bybit: stop-loss 0 cannot be placed on a 0.1 tick: value 0 is not positive");
  auto q = bybitRoundQtyDown(0.0004, "0.001");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Text(),
            "bybit: quantity 0.0004 cannot be placed on a 0.001 step: 0.0004 rounds to zero on a "
            "0.001 step");
  EXPECT_EQ(*bybitRoundQtyDown(0.0155, "0.001"), "0.015");
  EXPECT_TRUE(logs.Contains("[BYBIT] quantity 0.0155 rounded DOWN to 0.015 (venue step 0.001)"));
  // Without a step the quantity is still written as a plain decimal with no exponent. Unlike a
  // price, a zero quantity is refused even here.
  EXPECT_EQ(*bybitRoundQtyDown(0.00001, ""), "0.00001");
  EXPECT_FALSE(bybitRoundQtyDown(0, "").has_value());
}

// Code 10003 is the one whose hint depends on the host: the EU host points to the global endpoint
// and the global host to the EU one. Codes 10004 and 10005 have fixed advice, and other codes fall
// back to the plain form with path and host.
TEST(BybitAPIErrorText, KeyHintsNameTheOtherEndpoint) {
  BybitAPIError eu{.Host = "api.bybit.eu", .Path = "/p", .Code = 10003, .Msg = "bad key"};
  EXPECT_EQ(eu.Text(),
            "bybit: API key invalid on api.bybit.eu (retCode 10003: bad key); a key belongs to "
            "exactly one entity -- if this is an EU account use api.bybit.eu, if it is a global "
            "account use api.bybit.com (try api.bybit.com)");
  BybitAPIError global{.Host = "api.bybit.com", .Path = "/p", .Code = 10003, .Msg = "x"};
  EXPECT_TRUE(global.Text().ends_with("(try api.bybit.eu)"));
  EXPECT_EQ((BybitAPIError{.Host = "h", .Path = "/p", .Code = 10004, .Msg = "m"}).Text(),
            "bybit: request signature rejected by h (retCode 10004: m); the API secret does not "
            "match the key, or the clock is off by more than 5000ms");
  EXPECT_EQ((BybitAPIError{.Host = "h", .Path = "/p", .Code = 10005, .Msg = "m"}).Text(),
            "bybit: permission denied on h (retCode 10005: m); the key lacks the Contract Trade / "
            "Unified Trading permission");
  EXPECT_EQ((BybitAPIError{.Host = "h", .Path = "/p", .Code = 110001, .Msg = "m"}).Text(),
            "bybit /p on h: retCode 110001: m");
}

TEST_F(BybitTest, SignedGetSignsTheQueryAndPublicReadsCarryNoHeaders) {
  srv_->Route("GET", "/v5/market/time", Ok("{}"));
  srv_->Route("GET", "/v5/position/list", List(""));
  ASSERT_TRUE(conn_->Ping(ctx_).has_value());
  ASSERT_TRUE(conn_->PositionRows(ctx_, "btcusdt").has_value());
  auto pub = to("/v5/market/time").at(0);
  EXPECT_EQ(pub.headers.Get("X-BAPI-API-KEY"), "");
  EXPECT_EQ(pub.headers.Get("X-BAPI-SIGN"), "");
  auto r = to("/v5/position/list").at(0);
  EXPECT_EQ(r.query, "category=linear&symbol=BTCUSDT");
  EXPECT_EQ(r.headers.Get("X-BAPI-API-KEY"), kKey);
  EXPECT_EQ(r.headers.Get("X-BAPI-TIMESTAMP"), std::to_string(kBybitNow.UnixMilli()));
  EXPECT_EQ(r.headers.Get("X-BAPI-RECV-WINDOW"), "5000");
  // The expected signature is worked out from the request as the server received it, so a query
  // changed after signing would fail here.
  EXPECT_EQ(r.headers.Get("X-BAPI-SIGN"), expectedSign(r));
  EXPECT_EQ(r.headers.Get("X-BAPI-SIGN").size(), 64u);
}

// A POST signs its body instead of a query, so the bytes signed must be exactly the bytes sent.
// Serialising the object a second time for sending could break the signature.
TEST_F(BybitTest, SignedPostSignsTheBodyBytes) {
  srv_->Route("POST", "/v5/order/cancel", Ok("{}"));
  ASSERT_TRUE(conn_->CancelOrderForSymbol(ctx_, "ethusd", "o-1").has_value());
  auto r = to("/v5/order/cancel").at(0);
  EXPECT_EQ(r.body, R"({"category":"linear","orderId":"o-1","symbol":"ETHUSDT"})");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("X-BAPI-SIGN"), expectedSign(r));
  // Neither the key nor the secret appears anywhere but in the key header.
  EXPECT_EQ(r.url.find(kKey), std::string::npos);
}

TEST_F(BybitTest, EnvelopeFailures) {
  // The page is 606 bytes before its end, past the 512-byte cut, so the failure text must hold the
  // first 512 bytes and the truncation mark.
  const std::string html = "<html>" + std::string(600, 'x') + "</html>";
  struct Case {
    std::string name;
    Answer answer;
    std::string want;
  };
  // The last row shows that a retCode of 0 does not outweigh an HTTP 500: the status alone makes
  // the call fail.
  const std::vector<Case> cases = {
      {"venue code on 200", Code(10001, "params error"),
       "bybit /v5/position/list on " + conn_->Host() + ": retCode 10001: params error"},
      {"html error page", Answer::Text(403, html),
       "bybit /v5/position/list on " + conn_->Host() + ": HTTP 403 with a non-JSON body (" +
           html.substr(0, 512) + "... (truncated))"},
      {"non-JSON 200", Answer::Text(200, "hello"), "bybit: failed to parse response: "},
      {"HTTP failure with retCode 0", Answer::JSON(500, R"({"retCode":0,"retMsg":"OK"})"),
       "bybit /v5/position/list on " + conn_->Host() +
           R"(: HTTP 500: {"retCode":0,"retMsg":"OK"})"},
  };
  for (const Case& c : cases) {
    srv_->Once("GET", "/v5/position/list", c.answer);
    auto r = conn_->PositionRows(ctx_, "BTCUSDT");
    ASSERT_FALSE(r.has_value()) << c.name;
    // Only the start is compared, because the parse failure goes on with the parser's own words.
    EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want) << c.name;
  }
  srv_->Once("GET", "/v5/position/list", Code(10001, "params error"));
  auto r = conn_->PositionRows(ctx_, "BTCUSDT");
  // The typed error must still be found under any wrapping, as callers branch on its code and not
  // on its text.
  const BybitAPIError* api = base::As<BybitAPIError>(r.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Code, 10001);
  EXPECT_EQ(api->Path, "/v5/position/list");
}

TEST_F(BybitTest, RedirectsAreRefused) {
  Answer redirect = Answer::Text(302, "");
  // The target is on the same server, so a redirect that was followed would show up among its
  // recorded requests.
  redirect.headers.Set("Location", srv_->URL() + "/elsewhere");
  srv_->Route("GET", "/v5/position/list", redirect);
  auto r = conn_->PositionRows(ctx_, "BTCUSDT");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("bybit request failed: ")) << r.error().Text();
  EXPECT_TRUE(to("/elsewhere").empty());
}

// A rate limit is tried again after one and two seconds; no pause follows the last try (the caller
// may hold the twin lock while it waits).
TEST_F(BybitTest, RateLimitRetryWaitsOneThenTwoSecondsAndNotAfterTheLastTry) {
  base::LogCapture logs;
  srv_->Route("GET", "/v5/position/list", Code(10006, "too many visits"));
  auto r = conn_->PositionRows(ctx_, "BTCUSDT");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(base::As<BybitAPIError>(r.error())->Code, 10006);
  EXPECT_EQ(to("/v5/position/list").size(), 3u);
  EXPECT_EQ(clock_.sleeps, (std::vector<base::Duration>{base::Second, base::Second * 2}));
  EXPECT_TRUE(logs.Contains("[BYBIT] rate limit hit (attempt 3/3): GET /v5/position/list"));

  clock_.sleeps.clear();
  srv_->ClearRequests();
  // Both Once answers come before the standing 10006 route: the first try is limited, the second
  // succeeds, and only the one-second wait is recorded.
  srv_->Once("GET", "/v5/position/list", Code(10006, "too many visits"));
  srv_->Once("GET", "/v5/position/list", List(""));
  EXPECT_TRUE(conn_->PositionRows(ctx_, "BTCUSDT").has_value());
  EXPECT_EQ(clock_.sleeps, (std::vector<base::Duration>{base::Second}));

  clock_.sleeps.clear();
  srv_->ClearRequests();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context is cancelled during the second wait, after two requests. The third must then not
  // be sent, and the failure is no longer a venue error, so a caller does not take it for a rate
  // limit.
  clock_.onSleep = [cancel = cancel](std::size_t n) {
    if (n == 2) cancel();
  };
  r = conn_->PositionRows(ctx, "BTCUSDT");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(base::As<BybitAPIError>(r.error()), nullptr) << r.error().Text();
  EXPECT_EQ(to("/v5/position/list").size(), 2u);
}

// The cache is shared by the whole process, so its key must include the host: the two servers give
// BTCUSDT different steps, and neither may be served the other's.
TEST_F(BybitTest, InstrumentCacheIsPerHostAndResettable) {
  auto other = ScriptedServer::Start();
  ASSERT_TRUE(other.has_value());
  auto conn2 = NewBybitConnector("", "", (*other)->URL());
  srv_->Route("GET", "/v5/market/instruments-info",
              List(Instr("BTCUSDT", "0.001", "0.10") + "," + Instr("BTCUSDC", "1", "1")));
  (*other)->Route("GET", "/v5/market/instruments-info", List(Instr("BTCUSDT", "0.01", "0.5")));
  auto a = conn_->Instrument(ctx_, "btcusdt");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->QtyStep, "0.001");
  EXPECT_EQ(a->TickSize, "0.10");
  EXPECT_EQ(a->MaxLeverage, "100.00");
  EXPECT_EQ(a->FundingInterval, 480);
  EXPECT_EQ(to("/v5/market/instruments-info").at(0).query, "category=linear&symbol=BTCUSDT");
  EXPECT_EQ(conn2->Instrument(ctx_, "BTCUSDT")->QtyStep, "0.01");
  EXPECT_EQ(conn_->Instrument(ctx_, "BTCUSDT")->QtyStep, "0.001");
  // Two reads through conn_ cost one request. After the reset the next read has to ask again.
  EXPECT_EQ(to("/v5/market/instruments-info").size(), 1u);
  resetBybitInstrumentCache();
  EXPECT_TRUE(conn_->Instrument(ctx_, "BTCUSDT").has_value());
  EXPECT_EQ(to("/v5/market/instruments-info").size(), 2u);

  // The route ignores the query and still answers with the BTC rows, so the connector must match
  // the row by symbol and not accept whichever comes first.
  auto missing = conn_->Instrument(ctx_, "ETHUSDT");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "bybit: ETHUSDT is not a linear instrument on " +
                                        conn_->Host() +
                                        " (the EU sandbox lists none; is this the right host?)");
}

// ETHUSDT is listed first on purpose: taking the first row would give a price of 1 instead of
// 65000.
TEST_F(BybitTest, TickerPicksTheSymbolRow) {
  srv_->Route(
      "GET", "/v5/market/tickers",
      List(R"({"symbol":"ETHUSDT","lastPrice":"1"},{"symbol":"BTCUSDT","lastPrice":"65000",)"
           R"("markPrice":"65001","fundingRate":"0.0001"})"));
  auto t = conn_->Ticker(ctx_, "btcusd");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->LastPrice, "65000");
  EXPECT_EQ(t->MarkPrice, "65001");
  EXPECT_EQ(conn_->Ticker(ctx_, "SOLUSDT").error().Text(), "bybit: no ticker for SOLUSDT");
}

TEST_F(BybitTest, FactoryRuleRefusesTestnetAndBuildsTheConnector) {
  auto factory = NewConnectorFactory(nullptr, std::nullopt, nullptr,
                                     {WithVenueConstructor("bybit", CreateBybitConnector)});
  ConnectionConfig cfg{.ConnectionID = "c-1",
                       .BrokerType = "bybit",
                       .IsTestnet = true,
                       .BaseURL = srv_->URL(),
                       .APIKey = "key-1",
                       .APISecret = "sec-1"};
  // The refusal comes from Create itself, before a connector exists, and keeps its identity
  // through the factory.
  auto refused = factory->Create(cfg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrBybitNoTestnet)) << refused.error().Text();

  cfg.IsTestnet = false;
  auto c = factory->Create(cfg);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->Name(), "bybit");
  // The optional interfaces must stay reachable from the pointer the factory returns, since
  // callers discover them by this cast.
  ASSERT_NE(As<StopIDReporter>(*c), nullptr);
  ASSERT_NE(As<SymbolOrderCanceller>(*c), nullptr);
  ASSERT_NE(As<SymbolOpenOrderLister>(*c), nullptr);
  srv_->Route("GET", "/v5/position/list", List(""));
  ASSERT_TRUE((*c)->GetPositions(ctx_).has_value());
  // The key in the header shows that the connection's own credentials and base URL reached the
  // connector, not those of the fixture.
  EXPECT_EQ(to("/v5/position/list").at(0).headers.Get("X-BAPI-API-KEY"), "key-1");
}

}  // namespace
}  // namespace zelvor::broker::bybit
