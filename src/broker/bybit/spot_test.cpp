/*
 * Checks the Bybit spot connector against a scripted fake venue, looking both at what callers get
 * back and at the exact HTTP requests that reached the server. A typical test scripts the venue's
 * answers on srv_, calls conn_, then reads the request log through helpers such as creates() and
 * to(). Route sets the standing answer for an endpoint, while Once supplies a single answer that
 * is served ahead of it. The request log and the sleeps recorded by clock_ pile up within a test,
 * so they are cleared before a new phase counts them. Instrument rules are cached between orders,
 * which matters wherever a test changes them.
 */
#include "broker/bybit/spot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "broker/bybit/fake_bybit_spot_test.h"
#include "net/outcome.h"
#include "testing/fake_bybit.h"
#include "testing/order_faults.h"

namespace zelvor::broker::bybit {
namespace {

using base::Millisecond;

// Covers the pure helpers that turn symbols and leverage values into the venue's form. The tests
// of orders, closes and saved leverage further down lean on the same normalisation.
TEST(BybitSpotPlain, LeverageKeysFormatsAndBaseCoins) {
  for (const char* s : {"btc/usdt", "BTC-USDT", " BTCUSDT "}) {
    EXPECT_EQ(bybitSpotLeverageKey(s), "BTCUSDT") << s;
  }
  // At most two decimals survive and trailing zeros are dropped, so 2.999 rounds to 3.00 and
  // prints as "3". The zero in "10" belongs to the integer part and must stay; trimming it would
  // turn 10x into 1x.
  const std::vector<std::pair<double, std::string>> formats = {
      {3, "3"}, {2.5, "2.5"}, {2.25, "2.25"}, {2.999, "3"}, {10, "10"}};
  for (const auto& [l, want] : formats) EXPECT_EQ(formatBybitSpotLeverage(l), want) << l;
  // The base coin is what remains once a known quote coin is taken off the end. DOGEJPY yields an
  // empty string because JPY is not among the known quotes, and USDT alone does too because
  // nothing is left in front. Callers have to treat empty as "unknown"; the close test below shows
  // the fee-dust retry being skipped for that reason.
  const std::vector<std::pair<std::string, std::string>> bases = {{" btcusdt", "BTC"},
                                                                  {"ETHBTC", "ETH"},
                                                                  {"SOLUSDC", "SOL"},
                                                                  {"BTCEUR", "BTC"},
                                                                  {"DOGEJPY", ""},
                                                                  {"USDT", ""},
                                                                  {"", ""}};
  for (const auto& [sym, want] : bases) EXPECT_EQ(bybitSpotBaseCoin(sym), want) << sym;
}

TEST_F(BybitSpotTest, IdentityBalancesAndABlindBook) {
  // A blank base URL, even one made of a space, falls back to the public endpoint. Trailing
  // slashes are stripped from a given one, because request paths such as /v5/order/create begin
  // with their own slash.
  EXPECT_EQ(NewBybitSpotConnector("", "", " ")->BaseURL(), "https://api.bybit.com");
  auto slashed = NewBybitSpotConnector("", "", srv_->URL() + "//");
  EXPECT_EQ(slashed->BaseURL(), srv_->URL());
  EXPECT_EQ(slashed->Host(), srv_->Addr());
  EXPECT_EQ(conn_->Name(), "bybit_spot");
  EXPECT_EQ(conn_->Type(), "bybit_spot");
  EXPECT_FALSE(conn_->IsTestnet() || conn_->IsMock());
  ConnectorCapabilities caps = conn_->Capabilities();
  EXPECT_TRUE(caps.SupportsLeverage && caps.SupportsGetOpenOrders && caps.SupportsTPSL &&
              caps.Is24x7Market);
  EXPECT_FALSE(caps.SupportsHedgePositions || caps.SupportsBracketOrders ||
               caps.VenueTakeProfitDeclined || caps.SupportsMultiplePositionsPerSide);
  EXPECT_EQ(conn_->MinimumOrderValue(ctx_, " btcusdt").value_or(""), "5") << "its minOrderAmt";

  // The USDT row is spelled in lower case on purpose: the lookup of " Usdt " further down must
  // still find it, so both the venue's spelling and the caller's are normalised before they are
  // compared.
  srv_->Route("GET", "/v5/account/wallet-balance",
              SpotWallet(SpotCoin("usdt", "1000") + "," + SpotCoin("BTC", "0.5")));
  // Even with a maximum of 5 and a per-symbol 3 configured, the account info must report leverage
  // 1 and mode "spot", so margin settings do not leak into how the account is described.
  auto margin = marginSpot(5, {{"BTCUSDT", 3}});
  auto info = margin->GetAccountInfo(ctx_);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->AccountName, "Bybit Spot UNIFIED (" + srv_->Addr() + ")");
  EXPECT_EQ(info->BrokerType, "bybit_spot");
  EXPECT_EQ(info->MaxLeverage, 1) << "a margin connection still reports a spot account";
  EXPECT_EQ(info->MarginMode, "spot");
  EXPECT_EQ(info->PositionMode, "one-way");
  EXPECT_EQ(info->TotalBalance, 1000.5);
  auto bal = conn_->GetBalance(ctx_);
  ASSERT_TRUE(bal.has_value());
  EXPECT_EQ(bal->AvailableBalance, 900.25);
  EXPECT_EQ(bal->MarginAvailable, 900.25);
  EXPECT_EQ(conn_->AssetBalance(ctx_, " Usdt ").value_or(-1), 1000);
  // A coin without a wallet row counts as a zero balance, not as an error. The fallback of -1
  // keeps the two apart, since a failed read would show up as -1.
  EXPECT_EQ(conn_->AssetBalance(ctx_, "ETH").value_or(-1), 0);
  EXPECT_EQ(to("/v5/account/wallet-balance").at(0).query, "accountType=UNIFIED");
  EXPECT_TRUE(allSigned());

  // The venue keeps coins, not positions: nothing is asked for them.
  srv_->ClearRequests();
  EXPECT_TRUE(conn_->GetPositions(ctx_).value().empty());
  EXPECT_FALSE(conn_->GetPosition(ctx_, "BTCUSDT").value().has_value());
  EXPECT_FALSE(conn_->SeesOpenPosition("BTCUSDT"));
  EXPECT_EQ(conn_->GetLeverage(ctx_, "BTCUSDT").value(), 1);
  // Asking for 5x on this connection succeeds without doing anything: no request goes out, as the
  // zero count below proves. Success here therefore does not mean that the venue's leverage
  // changed.
  EXPECT_TRUE(conn_->SetLeverage(ctx_, "BTCUSDT", 5).has_value());
  EXPECT_EQ(srv_->RequestCount(), 0u);

  // A well-formed answer with an empty list must fail the credential check. Without an account row
  // there is no evidence that the wallet can be read, so it must not pass as an empty account.
  srv_->Route("GET", "/v5/account/wallet-balance", List(""));
  EXPECT_EQ(conn_->ValidateCredentials(ctx_).error().Text(),
            "bybit_spot: wallet-balance returned no account row");
}

TEST_F(BybitSpotTest, OnlyTheTryAgainCodeIsRetriedWithGrowingWaits) {
  // The wait grows by 300 ms per attempt, so four waits separate five attempts and add up to 3000
  // ms. The fake clock records them, which lets the test compare the exact schedule.
  const std::vector<base::Duration> waits = {Millisecond * 300, Millisecond * 600,
                                             Millisecond * 900, Millisecond * 1200};
  // Four refusals, then the answer: a signed read.
  for (int i = 0; i < 4; ++i) {
    srv_->Once("GET", "/v5/account/wallet-balance", Code(10005, "Permission denied"));
  }
  ASSERT_TRUE(conn_->GetBalance(ctx_).has_value());
  EXPECT_EQ(to("/v5/account/wallet-balance").size(), 5u);
  EXPECT_EQ(clock_.sleeps, waits);

  // Five refusals: the fifth is the venue's failure.
  srv_->ClearRequests();
  clock_.sleeps.clear();
  // Route replaces the standing answer, so the refusal now repeats for as long as the connector
  // asks. That shows the loop is bounded: five requests, four waits, and no wait after the last
  // refusal.
  srv_->Route("GET", "/v5/account/wallet-balance", Code(10005, "Permission denied"));
  auto refused = conn_->GetBalance(ctx_);
  ASSERT_FALSE(refused.has_value());
  // The venue's code has to survive as a typed error once the retries run out, so that callers can
  // branch on the number instead of parsing text.
  const BybitAPIError* api = base::As<BybitAPIError>(refused.error());
  ASSERT_NE(api, nullptr) << refused.error().Text();
  EXPECT_EQ(api->Code, 10005);
  EXPECT_EQ(to("/v5/account/wallet-balance").size(), 5u);
  EXPECT_EQ(clock_.sleeps, waits);

  // Any other code is returned at once; so is a cancellation during a wait.
  srv_->ClearRequests();
  clock_.sleeps.clear();
  // The message reads like a rate limit, yet the code differs from 10005, so there is one request
  // and no wait. The decision rests on the code, not on the wording.
  srv_->Route("GET", "/v5/account/wallet-balance", Code(10006, "Too many visits"));
  EXPECT_FALSE(conn_->GetBalance(ctx_).has_value());
  EXPECT_EQ(to("/v5/account/wallet-balance").size(), 1u);
  EXPECT_TRUE(clock_.sleeps.empty());
  srv_->Route("GET", "/v5/account/wallet-balance", Code(10005, "Permission denied"));
  auto [cctx, cancel] = base::WithCancel(base::Background());
  // The cancel fires from inside the sleep hook, so the context ends while the connector is
  // waiting between attempts and not during a request. The result must be the cancellation itself
  // rather than the venue's last refusal.
  clock_.onSleep = [&](std::size_t n) {
    if (n == 2) cancel();
  };
  auto cancelled = conn_->GetBalance(cctx);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error().Text();
  // The hook refers to this test's local cancel function and would otherwise run again during the
  // retry waits of the calls below.
  clock_.onSleep = nullptr;

  // Unsigned reads and orders are retried alike; a refused order was never taken.
  srv_->ClearRequests();
  srv_->Route("GET", "/v5/market/time", Ok("{}"));
  srv_->Once("GET", "/v5/market/time", Code(10005, "Permission denied"));
  ASSERT_TRUE(conn_->Ping(ctx_).has_value());
  EXPECT_EQ(to("/v5/market/time").size(), 2u);
  EXPECT_EQ(to("/v5/market/time").at(0).headers.Get("X-BAPI-SIGN"), "");
  srv_->Once("POST", "/v5/order/create", Code(10005, "Permission denied"));
  auto placed = conn_->PlaceOrder(
      ctx_, {.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.5});
  ASSERT_TRUE(placed.has_value()) << placed.error().Text();
  EXPECT_EQ(creates().size(), 2u);
}

// Separates three kinds of bad answer: a non-JSON body with an error status, valid JSON with an
// error status, and a non-JSON body with status 200. Each produces its own error text, so a log
// line tells which one happened.
TEST_F(BybitSpotTest, AnswersThatAreNotTheEnvelope) {
  // The page is 6 + 600 + 7 = 613 bytes, past the 512 bytes that the error quotes. The expected
  // text is therefore the first 512 bytes followed by the truncation mark, which keeps a large
  // proxy page out of the logs.
  const std::string page = "<html>" + std::string(600, 'x') + "</html>";
  srv_->Route("GET", "/v5/account/wallet-balance", Answer::Text(502, page));
  auto r = conn_->GetBalance(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bybit_spot /v5/account/wallet-balance on " + srv_->Addr() +
                                  ": HTTP 502 with a non-JSON body (" + page.substr(0, 512) +
                                  "... (truncated))");
  // The body claims success with retCode 0, but the HTTP status is 500. The status wins; reading
  // the envelope first would turn a server failure into an empty success.
  srv_->Route("GET", "/v5/account/wallet-balance",
              Answer::JSON(500, R"({"retCode":0,"retMsg":"OK","result":{}})"));
  EXPECT_EQ(conn_->GetBalance(ctx_).error().Text(),
            "bybit_spot /v5/account/wallet-balance on " + srv_->Addr() +
                R"(: HTTP 500: {"retCode":0,"retMsg":"OK","result":{}})");
  srv_->Route("GET", "/v5/account/wallet-balance", Answer::Text(200, "nope"));
  EXPECT_TRUE(
      conn_->GetBalance(ctx_).error().Text().starts_with("bybit_spot: failed to parse response: "));
}

// Compares whole request bodies as strings, so an extra, missing or reordered field fails the
// test. The expected keys are in alphabetical order.
TEST_F(BybitSpotTest, OrderBodies) {
  struct Case {
    std::string name;
    OrderRequest req;
    std::string body;
  };
  // Quantities are cut down to the base precision, so 0.12345 goes out as 0.1234 and never exceeds
  // what was asked. Limit prices move to the tick on the caller's side: 100.07 becomes 100.1 for a
  // sell and 100 for a buy, so neither fills at a worse price than requested. marketUnit is
  // baseCoin because Bybit can otherwise read a market buy's qty as an amount of quote coin. The
  // stop loss, take profit and leverage of the limit sell leave no trace in its body.
  const std::vector<Case> cases = {
      {"buy on the base precision",
       {.Symbol = " btcusdt",
        .Side = "buy",
        .Type = "market",
        .Quantity = 0.12345,
        .ClientOrderID = "zv1"},
       R"({"category":"spot","marketUnit":"baseCoin","orderLinkId":"zv1","orderType":"Market",)"
       R"("qty":"0.1234","side":"Buy","symbol":"BTCUSDT"})"},
      {"the cloud's spelling of the market",
       {.Symbol = "btc/usdt",
        .Side = "buy",
        .Type = "market",
        .Quantity = 0.12345,
        .ClientOrderID = "zv1"},
       R"({"category":"spot","marketUnit":"baseCoin","orderLinkId":"zv1","orderType":"Market",)"
       R"("qty":"0.1234","side":"Buy","symbol":"BTCUSDT"})"},
      {"limit sell up to the tick",
       {.Symbol = "BTCUSDT",
        .Side = "SELL",
        .Type = "limit",
        .Quantity = 0.5,
        .Price = 100.07,
        .StopLoss = 90,
        .TakeProfit = 120,
        .Leverage = 3,
        .ClientOrderID = "zv2"},
       R"({"category":"spot","marketUnit":"baseCoin","orderLinkId":"zv2","orderType":"Limit",)"
       R"("price":"100.1","qty":"0.5","side":"Sell","symbol":"BTCUSDT","timeInForce":"GTC"})"},
      {"limit buy down to the tick",
       {.Symbol = "BTCUSDT",
        .Side = "Buy",
        .Type = "LIMIT",
        .Quantity = 0.5,
        .Price = 100.07,
        .ClientOrderID = "zv3"},
       R"({"category":"spot","marketUnit":"baseCoin","orderLinkId":"zv3","orderType":"Limit",)"
       R"("price":"100","qty":"0.5","side":"Buy","symbol":"BTCUSDT","timeInForce":"GTC"})"},
      {"limit without a price goes at market",
       {.Symbol = "BTCUSDT",
        .Side = "buy",
        .Type = "limit",
        .Quantity = 0.5,
        .ClientOrderID = "zv4"},
       R"({"category":"spot","marketUnit":"baseCoin","orderLinkId":"zv4","orderType":"Market",)"
       R"("qty":"0.5","side":"Buy","symbol":"BTCUSDT"})"},
  };
  // Collects the instrument lookups across cases. Each pass drains the request log so that
  // creates() holds one order per case, and the lookups have to be saved here before they are
  // dropped.
  std::vector<RecordedRequest> rules;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (RecordedRequest& r : srv_->TakeRequests()) {
      if (r.path == "/v5/market/instruments-info") rules.push_back(std::move(r));
    }
    auto r = conn_->PlaceOrder(ctx_, c.req);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(creates().size(), 1u);
    EXPECT_EQ(creates().at(0), c.body);
    EXPECT_EQ(r->OrderID, "s-1");
    EXPECT_EQ(r->Symbol, "BTCUSDT");
    // The result echoes the side as the caller spelled it, for example "SELL", although the body
    // sent to the venue says "Sell".
    EXPECT_EQ(r->Side, c.req.Side);
    EXPECT_EQ(r->Status, kStatusFilled) << "read back from the venue";
    EXPECT_EQ(r->AvgPrice, 100.5);
    EXPECT_TRUE(allSigned());
  }
  ASSERT_EQ(rules.size(), 1u) << "the pair's rules are cached";
  EXPECT_EQ(rules[0].query, "category=spot&symbol=BTCUSDT");
  // The read-back asks for the order by its symbol and id.
  EXPECT_EQ(to("/v5/order/realtime").at(0).query, "category=spot&symbol=BTCUSDT&orderId=s-1");

  // Without a client order id the link id is the app's own.
  srv_->ClearRequests();
  ASSERT_TRUE(conn_
                  ->PlaceOrder(
                      ctx_, {.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.5})
                  .has_value());
  EXPECT_NE(creates().at(0).find(R"("orderLinkId":"api-)"), std::string::npos) << creates()[0];

  // Unreadable rules do not stop the order: it goes out unrounded.
  resetBybitSpotInstrumentCache();
  srv_->ClearRequests();
  srv_->Route("GET", "/v5/market/instruments-info", List(""));
  base::LogCapture logs;
  ASSERT_TRUE(
      conn_
          ->PlaceOrder(ctx_,
                       {.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.12345})
          .has_value());
  // All five decimals are sent. A failed lookup costs only the rounding and a log line; the venue
  // is left to accept or refuse the value.
  EXPECT_NE(creates().at(0).find(R"("qty":"0.12345")"), std::string::npos) << creates()[0];
  EXPECT_TRUE(
      logs.Contains("[BYBIT_SPOT] instrument lookup for BTCUSDT failed (bybit_spot: "
                    "BTCUSDT is not a spot instrument on " +
                    srv_->Addr() + "); sending quantity and price unrounded"));
}

TEST_F(BybitSpotTest, OrdersRefusedBeforeSending) {
  struct Case {
    std::string name;
    OrderRequest req;
    std::string text;
  };
  // An empty text means that the wording is not pinned for that case; the order must still be
  // refused.
  const std::vector<Case> cases = {
      {"a side that is neither buy nor sell",
       {.Symbol = "BTCUSDT", .Side = "short", .Type = "market", .Quantity = 1},
       R"(bybit_spot: refusing an order whose side is "short", not "buy" or "sell"; nothing was )"
       "sent"},
      {"an unknown type",
       {.Symbol = "BTCUSDT", .Side = "buy", .Type = "iceberg", .Quantity = 1},
       R"(bybit_spot: refusing an order of type "iceberg", which this connector does not place; )"
       "nothing was sent"},
      {"an option",
       {.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 1, .OptionType = "call"},
       "bybit_spot connector trades spot only; options orders are refused"},
      {"a quantity that is not positive",
       {.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = -1},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = conn_->PlaceOrder(ctx_, c.req);
    ASSERT_FALSE(r.has_value());
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
    // Nothing was sent, so the error must not be marked as an unknown outcome. That mark would
    // make a caller look for an order that cannot exist.
    EXPECT_FALSE(net::IsOutcomeUnknown(r.error()));
  }
  EXPECT_TRUE(creates().empty());
}

TEST_F(BybitSpotTest, ReadBackVerdictAndUnknownOutcomes) {
  // The venue holds the order but it ended refused: a failure naming the id.
  srv_->Route("GET", "/v5/order/realtime", List(SpotOrderRow("s-1", "Cancelled")));
  auto r = conn_->PlaceOrder(
      ctx_, {.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.5});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("s-1"), std::string::npos) << r.error().Text();
  // Although the venue accepted the order at first, the read-back gave a final status, so the
  // outcome is known and the failure is definite.
  EXPECT_FALSE(net::IsOutcomeUnknown(r.error()));

  // The last field says whether the order might exist at the venue. A 502 page or an
  // acknowledgement without an id leaves that open, so the outcome is unknown. Code 170131 is a
  // clear refusal, so it is not.
  const std::vector<testing::OrderOutcomeCase> cases = testing::OrderOutcomeCases({
      {"5xx page", Answer::Text(502, "<html>Bad Gateway</html>"), {}, true},
      {"acknowledged without an order id", Ok("{}"), {}, true},
      {"balance refusal", Code(170131, "Insufficient balance."), {}, false},
  });
  for (const testing::OrderOutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own transport and connector, so the count of create requests below starts
    // from zero.
    auto transport = testing::NewPassThroughTransport();
    testing::ScriptOrderOutcome(c, *srv_, *transport, "POST", "/v5/order/create");
    auto conn = spot({WithBybitSpotHTTPClient(testing::NewClientOn(transport))});
    auto placed = conn->PlaceOrder(ctx_, {.Symbol = "BTCUSDT",
                                          .Side = "buy",
                                          .Type = "market",
                                          .Quantity = 0.5,
                                          .ClientOrderID = "zv0123"});
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(net::IsOutcomeUnknown(placed.error()), c.unknown) << placed.error().Text();
    // An order whose fate is unknown must not be sent again by the connector, since a second send
    // could buy twice. This differs from code 10005, where the refusal itself proves that nothing
    // was taken.
    EXPECT_EQ(transport->RequestsTo("POST", "/v5/order/create").size(), 1u) << "sent once";
  }
}

// The read-back carries the fees of the fills by coin: a buy's fee in the coin it bought never
// reached the wallet; a sell's is in the quote coin.
TEST_F(BybitSpotTest, TheReadBackKnowsABuysFeeInTheBoughtCoin) {
  struct Case {
    std::string side, fees;
    double want;
  };
  // Only a buy charged in its own base coin yields a BaseFee. With 0.5 BTC bought and a fee of
  // 0.0005 BTC, 0.4995 BTC reaches the wallet, so selling the full 0.5 later would fall short.
  // Fees in USDT leave the coin amount alone and report 0.
  const Case cases[] = {
      {"Buy", R"({"BTC":"0.0005"})", 0.0005},
      {"Buy", R"({"USDT":"0.05"})", 0},
      {"Sell", R"({"USDT":"0.05"})", 0},
  };
  for (const Case& c : cases) {
    srv_->Route(
        "GET", "/v5/order/realtime",
        List(R"({"orderId":"s-1","orderLinkId":"zv1","symbol":"BTCUSDT","side":")" + c.side +
             R"(","orderType":"Market","orderStatus":"Filled","qty":"0.5",)"
             R"("cumExecQty":"0.5","leavesQty":"0","avgPrice":"100.5",)"
             R"("cumFeeDetail":)" +
             c.fees + "}"));
    auto r = conn_->PlaceOrder(
        ctx_,
        {.Symbol = "BTCUSDT", .Side = base::ToLower(c.side), .Type = "market", .Quantity = 0.5});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->BaseFee, c.want) << c.side << " " << c.fees;
  }
}

TEST_F(BybitSpotTest, CloseSellsTheCallersQuantityAndRetriesOnlyFeeDust) {
  // A missing quantity and an explicit zero are treated alike. Neither may be read as "sell
  // everything", because the coin balance can include holdings that the caller did not buy.
  for (std::optional<double> q : {std::optional<double>(), std::optional<double>(0.0)}) {
    auto r = conn_->ClosePosition(ctx_, "BTCUSDT", q);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              "bybit_spot cannot close BTCUSDT without an explicit quantity: the venue reports no "
              "position for a spot holding, so the size must come from the caller's own record");
  }
  EXPECT_TRUE(creates().empty());

  ASSERT_TRUE(conn_->ClosePosition(ctx_, "btcusdt", 0.5).has_value());
  ASSERT_EQ(creates().size(), 1u);
  // A spot close is a plain sell, so it must not carry the reduceOnly flag.
  EXPECT_EQ(creates()[0].find("reduceOnly"), std::string::npos);
  EXPECT_NE(creates()[0].find(R"("qty":"0.5","side":"Sell","symbol":"BTCUSDT")"), std::string::npos)
      << creates()[0];

  struct Case {
    std::string name, symbol, held;
    std::vector<std::string> qtys;  // the quantities sent, in order
    bool ok;
  };
  // The retry covers a small shortfall such as a buy fee taken in the coin. Holding 0.99 against 1
  // is 1 % short, so the sale is repeated for 0.99; holding 0.97 is too far off to be a fee, and
  // the refusal is returned. For DOGEJPY the base coin is unknown, so there is no balance to
  // compare with, even though the wallet does hold 0.99 DOGE.
  const std::vector<Case> cases = {
      {"1 % short: sold again for the balance", "BTCUSDT", "0.99", {"1", "0.99"}, true},
      {"3 % short: the refusal stands", "BTCUSDT", "0.97", {"1"}, false},
      {"no known quote coin: no retry", "DOGEJPY", "0.99", {"1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv_->ClearRequests();
    srv_->Route("GET", "/v5/account/wallet-balance",
                SpotWallet(SpotCoin("BTC", c.held) + "," + SpotCoin("DOGE", c.held)));
    // Refuses just the first sale. A retry reaches the standing answer and succeeds, so the number
    // of creates shows whether one was made.
    srv_->Once("POST", "/v5/order/create", Code(170131, "Insufficient balance."));
    auto r = conn_->ClosePosition(ctx_, c.symbol, 1.0);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_NE(r.error().Text().find("170131"), std::string::npos) << r.error().Text();
    }
    ASSERT_EQ(creates().size(), c.qtys.size());
    for (std::size_t i = 0; i < c.qtys.size(); ++i) {
      EXPECT_NE(creates()[i].find(R"("qty":")" + c.qtys[i] + "\""), std::string::npos)
          << creates()[i];
    }
    // Without a base coin the connector stops before reading the wallet, not after it.
    if (c.symbol == "DOGEJPY") {
      EXPECT_TRUE(to("/v5/account/wallet-balance").empty());
    }
  }
}

TEST_F(BybitSpotTest, OrderStatusAndLookupByClientID) {
  // The realtime list stays empty throughout, so each lookup here has to fall through to the
  // history to find anything.
  srv_->Route("GET", "/v5/order/realtime", List(""));
  // The history answers by the id asked, as the venue does.
  srv_->Route("GET", "/v5/order/history", [](const net::HandlerContext&, const net::Request& req) {
    const bool s5 = req.url.find("orderId=s-5") != std::string::npos ||
                    req.url.find("orderLinkId=zv1") != std::string::npos;
    const Answer a = List(s5 ? SpotOrderRow("s-5", "PartiallyFilledCanceled") : "");
    net::Response r;
    r.status = a.status;
    r.headers.Set("Content-Type", "application/json");
    r.body = a.body;
    return r;
  });
  auto st = conn_->GetOrderStatus(ctx_, "s-5");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->FilledQty, 0);
  EXPECT_EQ(to("/v5/order/history").at(0).query, "category=spot&orderId=s-5");
  // The history has no row for s-6 either. Only after both lists come up empty is the order
  // reported as not found.
  EXPECT_EQ(conn_->GetOrderStatus(ctx_, "s-6").error().Text(), "bybit_spot: order s-6 not found");

  auto found = conn_->FindOrderByClientID(ctx_, "btcusdt", "zv1");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // an order was found. They are checked separately because "no such order" is not a failed read.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->OrderID, "s-5");
  EXPECT_EQ(to("/v5/order/realtime").back().query, "category=spot&symbol=BTCUSDT&orderLinkId=zv1");
}

// A sale goes out under the caller's client order id (orderLinkId) and is found by it with its
// fill and price, so that a read-back never judges it by the coin balance alone.
TEST_F(BybitSpotTest, ASaleGoesOutUnderTheCallersIDAndIsFoundByIt) {
  // Guards the book, which the create handler writes and both query handlers read while serving
  // requests.
  std::mutex mu;
  std::vector<testing::BybitSpotOrder> book;
  auto json = [](const Answer& a) {
    net::Response r;
    r.status = a.status;
    r.headers.Set("Content-Type", "application/json");
    r.body = a.body;
    return r;
  };
  // Acts as a small venue: it stores the link id and quantity from the request body and marks the
  // order filled at once. The later lookup can therefore succeed only if the caller's id really
  // travelled in orderLinkId.
  srv_->Route("POST", "/v5/order/create", [&](const net::HandlerContext&, const net::Request& req) {
    auto v = base::json::Parse(req.body);
    std::lock_guard lock(mu);
    testing::BybitSpotOrder o{.id = base::Sprintf("s-%d", book.size() + 1),
                              .link_id = std::string(v->Get("orderLinkId")->StringView().value()),
                              .status = "Filled",
                              .side = "Sell",
                              .qty = std::string(v->Get("qty")->StringView().value()),
                              .avg_price = "100.5"};
    book.push_back(o);
    return json(Ok(base::Sprintf(R"({"orderId":%q,"orderLinkId":%q})", o.id, o.link_id)));
  });
  // Both endpoints answer from the same book, filtered by the query string, so the test does not
  // depend on which of the two the connector asks first.
  for (const char* path : {"/v5/order/realtime", "/v5/order/history"}) {
    srv_->Route("GET", path, [&](const net::HandlerContext& hc, const net::Request&) {
      std::lock_guard lock(mu);
      return json(Ok(testing::BybitSpotRealtimeList(hc.RawQuery(), book)));
    });
  }
  auto named = As<NamedCloser>(conn_);
  ASSERT_TRUE(named) << "the sale cannot be named, so its read-back finds nothing";
  auto sold = named->ClosePositionNamed(ctx_, "BTCUSDT", 0.5, "zc00ab12");
  ASSERT_TRUE(sold.has_value()) << sold.error().Text();
  ASSERT_EQ(creates().size(), 1u);
  EXPECT_NE(creates()[0].find(R"("orderLinkId":"zc00ab12")"), std::string::npos) << creates()[0];
  auto found = conn_->FindOrderByClientID(ctx_, "BTCUSDT", "zc00ab12");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->OrderID, sold->OrderID);
  EXPECT_EQ((*found)->Status, "filled");
  EXPECT_DOUBLE_EQ((*found)->FilledQty, 0.5);
  EXPECT_DOUBLE_EQ((*found)->AvgPrice, 100.5);
}

TEST_F(BybitSpotTest, CancelByIdFindsTheSymbolInTheOpenOrders) {
  std::atomic<int> reads = 0;
  srv_->Route("GET", "/v5/order/realtime",
              [&](const net::HandlerContext&, const net::Request& req) {
                net::Response resp;
                resp.status = 200;
                resp.headers.Set("Content-Type", "application/json");
                // The order shows up on the second look, among the plain orders.
                const bool plain = req.url.ends_with("orderFilter=Order");
                const int n = plain ? ++reads : reads.load();
                const std::string rows = plain && n >= 2
                                             ? SpotOrderRow("s-9", "New", "zv9", "1", "ETHUSDT") +
                                                   "," + SpotOrderRow("s-8", "Filled")
                                             : "";
                resp.body = R"({"retCode":0,"retMsg":"OK","result":{"list":[)" + rows + "]}}";
                return resp;
              });
  srv_->Route("POST", "/v5/order/cancel", Ok(R"({"orderId":"s-9"})"));
  ASSERT_TRUE(conn_->CancelOrder(ctx_, "s-9").has_value());
  // The caller gave no symbol; ETHUSDT comes from the open-order row that matched s-9.
  EXPECT_EQ(to("/v5/order/cancel").at(0).body,
            R"({"category":"spot","orderId":"s-9","symbol":"ETHUSDT"})");
  // The first look found nothing and the second found the order, hence a single 400 ms wait. Each
  // look reads the plain orders first and then the stop orders, as the queries below show.
  EXPECT_EQ(clock_.sleeps, std::vector<base::Duration>{Millisecond * 400});
  std::vector<std::string> queries;
  for (const RecordedRequest& r : to("/v5/order/realtime")) queries.push_back(r.query);
  EXPECT_EQ(queries.at(0), "category=spot&openOnly=1&orderFilter=Order");
  EXPECT_EQ(queries.at(1), "category=spot&openOnly=1&orderFilter=StopOrder");

  // A filled order is not open; after five looks the cancel gives up with a sentence.
  clock_.sleeps.clear();
  srv_->ClearRequests();
  // The counter is already past 2, so both rows are visible from the first look on. s-8 is listed
  // but filled, so it neither matches nor counts: the "1 row(s)" in the message is s-9 alone.
  auto r = conn_->CancelOrder(ctx_, "s-8");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "cancel s-8: not in the account's open-order list (1 row(s)) after 5 attempts; "
            "bybit_spot cannot cancel by id without a symbol");
  EXPECT_EQ(clock_.sleeps, (std::vector<base::Duration>{Millisecond * 400, Millisecond * 800,
                                                        Millisecond * 1200, Millisecond * 1600}));
  EXPECT_TRUE(to("/v5/order/cancel").empty());

  // A list that cannot be read must give a different error from a list that lacks the order. In
  // the second case the order may be gone; in the first nothing is known about it, but no cancel
  // was sent either.
  srv_->Route("GET", "/v5/order/realtime", Answer::Text(403, "Forbidden"));
  r = conn_->CancelOrder(ctx_, "s-8");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().Text().starts_with("cancel s-8: bybit_spot needs the order's symbol and "
                                   "the open-order list could not be read: "))
      << r.error().Text();
  EXPECT_FALSE(net::IsOutcomeUnknown(r.error()));
}

TEST_F(BybitSpotTest, FactoryRuleCarriesTheMarginSettings) {
  auto factory =
      NewConnectorFactory(nullptr, std::nullopt, nullptr,
                          {WithVenueConstructor("bybit_spot", CreateBybitSpotConnector)});
  // The saved leverage is keyed "BTC/USDT" while the order below uses "BTCUSDT", so the setting
  // takes effect only if the key is normalised on the way in. The trailing slash on the base URL
  // is there for the same kind of check.
  ConnectionConfig cfg{.ConnectionID = "c-1",
                       .BrokerType = "bybit_spot",
                       .BaseURL = srv_->URL() + "/",
                       .APIKey = "key-1",
                       .APISecret = "sec-1",
                       .MarginEnabled = true,
                       .MaxLeverage = 5,
                       .LeverageBySymbol = {{"BTC/USDT", 2}}};
  auto c = factory->Create(cfg);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->Name(), "bybit_spot");
  // What callers ask of a blind spot book is reachable through the decorators.
  EXPECT_NE(As<SizedProtector>(*c), nullptr);
  EXPECT_NE(As<ProtectiveOrderVenue>(*c), nullptr);
  EXPECT_NE(As<SymbolOrderCanceller>(*c), nullptr);
  EXPECT_NE(As<ClientOrderFinder>(*c), nullptr);
  EXPECT_NE(As<LeverageOptionsProvider>(*c), nullptr);
  ASSERT_NE(As<PositionFeedScope>(*c), nullptr);
  EXPECT_FALSE(As<PositionFeedScope>(*c)->SeesOpenPosition("BTCUSDT"));

  // The saved leverage reaches the order: the account is already at 2x, so the buy is levered.
  srv_->Route("GET", "/v5/spot-margin-trade/state",
              Ok(R"({"spotLeverage":"2","spotMarginMode":"1","effectiveLeverage":"2"})"));
  auto r = (*c)->PlaceOrder(
      ctx_, {.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.5});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_NE(creates().at(0).find(R"("isLeverage":1)"), std::string::npos) << creates()[0];
  // The request carries the key from the connection config, which shows that the factory passed
  // the credentials through to the connector.
  EXPECT_EQ(to("/v5/order/create").at(0).headers.Get("X-BAPI-API-KEY"), "key-1");
}

}  // namespace
}  // namespace zelvor::broker::bybit
