/*
 * Checks a futures connector against a scripted local HTTP server, and its signing, rounding and
 * mapping helpers by direct calls. The fixture freezes the clock, starts a server and points a
 * connector at it; a test then scripts the venue's answers by method and path, calls the
 * connector, and compares both the result and the requests the server recorded. Routed answers
 * stay in force until replaced, while one-time answers are used up in order, so the order of the
 * scripting lines matters. Because the clock stands still, a signed request can be compared as a
 * whole string, timestamp included. Later tests put a fault-injecting transport between connector
 * and server to tell failures that leave an order's fate open from plain refusals.
 */
#include "broker/binance/binance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "broker/factory.h"
#include "broker/venue_transport.h"
#include "broker/verdicts.h"
#include "net/curl_transport.h"
#include "net/outcome.h"
#include "net/url.h"
#include "testing/order_faults.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::binance {
namespace {

using testing::Answer;
using testing::ScriptedServer;

// Expected in the X-MBX-APIKEY header of requests, and searched for in failure texts, where it
// must not turn up.
constexpr std::string_view kKey = "bn-key-123";
constexpr std::string_view kSecret = "bn-secret-xyz";
// The frozen time of the fixture. It becomes the timestamp of signed requests and the sync time of
// positions and balances, so both can be compared exactly.
const base::Time kNow = base::Time::Date(2026, 3, 2, 15, 30);

// The timestamp parameter as the connector writes it: the frozen time in Unix milliseconds, as
// text.
std::string nowMillis() { return std::to_string(kNow.UnixMilli()); }

// Recomputes a signature independently of the connector, keyed with the same secret the fixture's
// connector was given.
std::string hmacHex(std::string_view data) {
  return base::hex::EncodeToString(base::HmacSha256(kSecret, data));
}

// The query without its trailing signature pair, after checking that the signature is the last
// pair and signs exactly what precedes it.
std::string verifiedSigned(const std::string& query) {
  // Searches from the end, so that a parameter placed after the signature would land in the
  // compared digest and fail the check below.
  const std::size_t at = query.rfind("&signature=");
  EXPECT_NE(at, std::string::npos) << query;
  // An EXPECT does not stop the function, so this return is needed: without it substr would run
  // with npos as its position. The empty result then fails the caller's own comparison too.
  if (at == std::string::npos) return "";
  const std::string payload = query.substr(0, at);
  // 11 is the length of "&signature=", so this takes everything after the equals sign.
  EXPECT_EQ(query.substr(at + 11), hmacHex(payload)) << query;
  return payload;
}

// Decodes a query or form body into a map for checks on single parameters. An unparsable text
// gives an empty map, on which a caller's at() throws; of a repeated key the first value is kept.
std::map<std::string, std::string> params(const std::string& query) {
  std::map<std::string, std::string> out;
  auto v = net::ParseQuery(query);
  if (!v) return out;
  for (const auto& [k, val] : v->Pairs()) out.emplace(k, val);
  return out;
}

// Two symbols chosen for their gaps: the first is listed in lower case, so finding it proves that
// case is ignored, and ETHUSDT carries neither a PRICE_FILTER nor a LOT_SIZE, so asking for either
// must fail by name.
const char* kExchangeInfo =
    R"({"symbols":[{"symbol":"btcusdt","filters":[{"filterType":"PRICE_FILTER","tickSize":"0.05"},)"
    R"({"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001"}]},)"
    R"({"symbol":"ETHUSDT","filters":[{"filterType":"MIN_NOTIONAL","notional":"5"}]}]})";

// Gives a test its own server, a live-mode connector on that server's address and a frozen clock.
// No route is set up here: a test scripts what its calls need, often starting with oneWayVenue.
class BinanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the connector is made and used, so that whatever time it reads during the test is
    // the frozen one.
    timeutil::SetClockForTest([] { return kNow; });
    auto s = ScriptedServer::Start();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // server or connector.
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
    conn_ = NewBinanceConnector(std::string(kKey), std::string(kSecret), srv_->URL(), false);
  }
  // The test clock is a process-wide setting; left in place, it would freeze time for tests that
  // run later in the same program.
  void TearDown() override { timeutil::ResetClockForTest(); }

  // A one-way account with the usual symbol filters.
  void oneWayVenue() {
    // An order placement reads the position mode and the symbol filters before it sends anything,
    // so a placement test needs both routes or its order may never go out.
    srv_->Route("GET", "/fapi/v1/positionSide/dual",
                Answer::JSON(200, R"({"dualSidePosition":false})"));
    srv_->Route("GET", "/fapi/v1/exchangeInfo", Answer::JSON(200, kExchangeInfo));
  }

  // The requests the server recorded for one path, whatever their method. An order and its cancel
  // share a path, so tests that do both look at them together.
  std::vector<testing::RecordedRequest> to(std::string_view path) { return srv_->RequestsTo(path); }

  // Declared before the connector, so it is destroyed after it: members go in reverse order, and
  // the server outlives the client that talks to it.
  std::unique_ptr<ScriptedServer> srv_;
  std::shared_ptr<BinanceConnector> conn_;
};

// --- signing and transport ---

TEST(BinanceSigning, DocumentedHmacExample) {
  // The venue's published example: this secret over this query gives this signature.
  const std::string secret = "NhqMdurVZNhDcYAxH3XZu3Mcz5G0HFvS2l1XCnSvHtJF41MWplbaD0D1H7pFTf7v";
  // The parameters stand in the published order, not sorted, which is why this test calls the HMAC
  // helper directly and leaves buildSignedQuery to the next test.
  const std::string query =
      "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000&"
      "timestamp=1499827319559";
  EXPECT_EQ(base::hex::EncodeToString(base::HmacSha256(secret, query)),
            "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
}

// Does not use the fixture, so it sets its own clock at the start and must restore it on its last
// line.
TEST(BinanceSigning, QueryIsSortedEscapedAndSignedLast) {
  timeutil::SetClockForTest([] { return base::Time::UnixMilli(1499827319559); });
  // A named map rather than a temporary, because buildSignedQuery takes it by reference and adds
  // its own parameters to it.
  std::map<std::string, std::string> none;
  const std::string q = buildSignedQuery(none, "s");
  // From an empty map the connector supplies both parameters itself: the default receive window of
  // 5000 and the clock's time. The signature covers exactly the text before it.
  EXPECT_EQ(q, "recvWindow=5000&timestamp=1499827319559&signature=" +
                   base::hex::EncodeToString(
                       base::HmacSha256("s", "recvWindow=5000&timestamp=1499827319559")));

  // Each entry tests one rule: the space and the slash need escaping, the stale timestamp must be
  // overwritten, the receive window of 9000 must be kept, and the marks ~ _ - . must pass
  // unescaped.
  std::map<std::string, std::string> p{{"symbol", "BTC USDT/x"},
                                       {"timestamp", "1"},
                                       {"recvWindow", "9000"},
                                       {"clientOrderId", "a~b_c-d.e"}};
  const std::string q2 = buildSignedQuery(p, "s");
  // Form encoding turns the space into a plus sign and the slash into %2F. The timestamp given as
  // 1 has become the clock's value, while recvWindow stays 9000.
  const std::string payload =
      "clientOrderId=a~b_c-d.e&recvWindow=9000&symbol=BTC+USDT%2Fx&timestamp=1499827319559";
  // The digest is taken over the escaped text as it is sent. Signing the raw values instead would
  // give a signature that does not match what the venue receives.
  EXPECT_EQ(q2,
            payload + "&signature=" + base::hex::EncodeToString(base::HmacSha256("s", payload)));
  timeutil::ResetClockForTest();
}

// Validation reads the account and then the position mode, so both routes are scripted although
// only the account request is examined.
TEST_F(BinanceTest, SignedGetCarriesQueryAndKeyHeader) {
  srv_->Route("GET", "/fapi/v2/account", Answer::JSON(200, "{}"));
  srv_->Route("GET", "/fapi/v1/positionSide/dual",
              Answer::JSON(200, R"({"dualSidePosition":false})"));
  ASSERT_TRUE(conn_->ValidateCredentials(base::Background()).has_value());
  auto reqs = to("/fapi/v2/account");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // With no parameters of its own, the request still carries the two that signing adds, in sorted
  // order.
  EXPECT_EQ(verifiedSigned(reqs[0].query), "recvWindow=5000&timestamp=" + nowMillis());
  EXPECT_EQ(reqs[0].headers.Get("X-MBX-APIKEY"), kKey);
  EXPECT_EQ(reqs[0].body, "");
  // The secret travels only as a signature.
  EXPECT_EQ(reqs[0].url.find(kSecret), std::string::npos);
}

// For a POST the signed parameters travel in the body, signature included, and the query stays
// empty. The leverage of 12.9 is cut to the whole number 12, not rounded to 13.
TEST_F(BinanceTest, SignedPostSendsFormBodyAndNoQuery) {
  srv_->Route("POST", "/fapi/v1/leverage", Answer::JSON(200, R"({"leverage":12})"));
  ASSERT_TRUE(conn_->SetLeverage(base::Background(), "BTCUSDT", 12.9).has_value());
  auto reqs = to("/fapi/v1/leverage");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(verifiedSigned(reqs[0].body),
            "leverage=12&recvWindow=5000&symbol=BTCUSDT&timestamp=" + nowMillis());
}

// A connector without credentials must still be able to reach a public endpoint: the ping carries
// no timestamp and no signature.
TEST_F(BinanceTest, UnsignedPingAndEmptyKeyHeader) {
  srv_->Route("GET", "/fapi/v1/ping", Answer::JSON(200, "{}"));
  auto anon = NewBinanceConnector("", "", srv_->URL(), true);
  EXPECT_TRUE(anon->IsTestnet());
  ASSERT_TRUE(anon->Ping(base::Background()).has_value());
  auto reqs = to("/fapi/v1/ping");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "");
  // Has is asked as well as Get, since the rule is that the header is present with an empty value
  // and not left out.
  EXPECT_TRUE(reqs[0].headers.Has("X-MBX-APIKEY"));
  EXPECT_EQ(reqs[0].headers.Get("X-MBX-APIKEY"), "");
}

// Covers the two shapes of failure text, with the venue's code and message or with the whole body,
// and the rule that the HTTP status alone decides between success and failure.
TEST(BinanceResponse, VenueFailures) {
  struct Case {
    std::string body;
    int status;
    std::string want;  // empty: success
  };
  // Far longer than the 512 bytes at which a rejected order's body is cut, to show that this path
  // keeps the body whole.
  const std::string page(2000, 'p');
  // An empty message counts as no message, so the 418 case quotes the full body although it has a
  // code. The last two cases succeed on a 2xx status even with an error code or unreadable text in
  // the body.
  const std::vector<Case> cases = {
      {R"({"code":-1,"msg":"x"})", 400, "binance API error -1: x (HTTP 400)"},
      {R"({"code":-2019,"msg":"Margin is insufficient."})", 400,
       "binance API error -2019: Margin is insufficient. (HTTP 400)"},
      {"<html>" + page + "</html>", 502, "binance API error: HTTP 502: <html>" + page + "</html>"},
      {R"({"code":-1,"msg":""})", 418, R"(binance API error: HTTP 418: {"code":-1,"msg":""})"},
      {R"({"code":-1,"msg":"x"})", 200, ""},
      {"garbage", 204, ""},
  };
  for (const Case& c : cases) {
    auto r = checkBinanceResponse(c.body, c.status);
    // The ASSERT in the other branch guards the call to error(), which is meaningful only on a
    // failed result.
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.status;
    } else {
      ASSERT_FALSE(r.has_value()) << c.status;
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

// Two servers are used: the first answers with a redirect to the second, and the second's request
// count shows whether the client went there.
TEST_F(BinanceTest, RedirectsAreRefusedAndKeyNotSentOn) {
  auto other = ScriptedServer::Start();
  ASSERT_TRUE(other.has_value());
  (*other)->Fallback(Answer::JSON(200, "{}"));
  // A 307 asks the client to repeat the request unchanged at the new address, headers included,
  // which is the case in which the key would travel along.
  Answer redirect = Answer::Text(307, "");
  redirect.headers.Set("Location",
                       "http://localhost:" + std::to_string((*other)->Port()) + "/fapi/v2/account");
  srv_->Route("GET", "/fapi/v2/account", redirect);
  auto v = conn_->ValidateCredentials(base::Background());
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().Text().find("validate credentials: execute request: "), std::string::npos)
      << v.error().Text();
  EXPECT_NE(v.error().Text().find("refusing to follow a redirect"), std::string::npos)
      << v.error().Text();
  EXPECT_EQ(v.error().Text().find(kKey), std::string::npos);
  // The failure text alone would not prove that nothing was sent; the count of the target server
  // does.
  EXPECT_EQ((*other)->RequestCount(), 0u);

  // A shared client without a redirect policy of its own is given the refusal too.
  auto shared = NewBinanceConnector("k", "s", srv_->URL(), false,
                                    {WithBinanceHTTPClient(std::make_shared<net::Client>())});
  // The redirect route of the first server is still in force, so this connector meets the same
  // answer through a client supplied from outside.
  ASSERT_FALSE(shared->ValidateCredentials(base::Background()).has_value());
  EXPECT_EQ((*other)->RequestCount(), 0u);
}

// Proves that a request which has reached the venue and then loses its answer is reported as a
// failure and not sent a second time.
TEST_F(BinanceTest, OrderCutOffMidFlightIsNotResent) {
  oneWayVenue();
  // The server keeps the order request open without answering, so the cancellation is certain to
  // fall between sending and answer.
  auto held = srv_->HoldNext("POST", "/fapi/v1/order");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Waits until the server has the request before cancelling; cancelling earlier could stop the
  // position-mode or filter read instead. After at most ten seconds it cancels anyway, so a
  // request that never arrives cannot hang the test.
  std::thread canceller([&, held] {
    held->WaitArrived(base::Second * 10);
    cancel();
  });
  auto r = conn_->PlaceOrder(
      ctx, OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.01});
  // Joined before the hold is released, so that the order call has ended by the cancellation and
  // not by a late answer, and so that no thread outlives the variables it refers to.
  canceller.join();
  held->Release();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("place order: execute request: ")) << r.error().Text();
  // The cancellation stays recognisable as the cause beneath the added wording, so a caller can
  // tell it from a venue failure.
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  EXPECT_EQ(to("/fapi/v1/order").size(), 1u);
}

// --- orders and fills ---

TEST_F(BinanceTest, LimitOrdersRoundQuantityAndPriceBySide) {
  // On a tick of 0.05, 100.07 is 2001.4 ticks: a sell goes up to 2002 ticks, 100.10, and a buy
  // down to 2001, 100.05. The quantity 0.0129 is 12.9 steps of 0.001 and is floored to 0.012 for
  // both sides.
  oneWayVenue();
  srv_->Route("POST", "/fapi/v1/order",
              Answer::JSON(200, R"({"orderId":7,"symbol":"BTCUSDT","side":"SELL","type":"LIMIT",)"
                                R"("origQty":"0.012","executedQty":"0","avgPrice":"0",)"
                                R"("status":"NEW","time":1700000000000})"));
  // The request also sets a stop loss and a leverage. Neither shows up in the signed body compared
  // below, so a placement sends the plain order alone.
  auto r = conn_->PlaceOrder(base::Background(), OrderRequest{.Symbol = "btcusd",
                                                              .Side = "sell",
                                                              .Type = "limit",
                                                              .Quantity = 0.0129,
                                                              .Price = 100.07,
                                                              .StopLoss = 90,
                                                              .Leverage = 10,
                                                              .ClientOrderID = "c-1"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->OrderID, "7");
  EXPECT_EQ(r->ExchangeOrderID, "7");
  EXPECT_EQ(r->Status, "pending");
  // Nothing was executed, so the zero average price is not a missing fill price and sets off no
  // read of the account's trades.
  EXPECT_EQ(r->FilledQty, 0);
  EXPECT_EQ(r->AvgPrice, 0);
  EXPECT_EQ(r->Side, "sell");
  EXPECT_EQ(r->Type, "limit");
  EXPECT_EQ(r->CreatedAt.UnixMilli(), 1700000000000);
  // The order is remembered under the rewritten symbol BTCUSDT, not the "btcusd" that the caller
  // passed, since later queries need the venue's spelling.
  EXPECT_EQ(conn_->lookupSymbol("7"), "BTCUSDT");
  EXPECT_TRUE(to("/fapi/v1/userTrades").empty());

  // The same price and size on the buy side, and reduce-only, to show the opposite rounding and
  // the extra parameter.
  ASSERT_TRUE(conn_->PlaceOrder(base::Background(), OrderRequest{.Symbol = "BTCUSDT",
                                                                 .Side = "buy",
                                                                 .Type = "limit",
                                                                 .Quantity = 0.0129,
                                                                 .Price = 100.07,
                                                                 .ReduceOnly = true}));
  // A limit order without a price: the connector sends no price parameter at all instead of a
  // price of zero.
  ASSERT_TRUE(conn_->PlaceOrder(
      base::Background(),
      OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "limit", .Quantity = 1}));
  auto reqs = to("/fapi/v1/order");
  ASSERT_EQ(reqs.size(), 3u);
  const std::string ts = nowMillis();
  // The caller's client order id travels; a request without one sends none.
  EXPECT_EQ(verifiedSigned(reqs[0].body),
            "newClientOrderId=c-1&newOrderRespType=RESULT&price=100.10&quantity=0.012&"
            "recvWindow=5000&side=SELL&symbol=BTCUSDT&timeInForce=GTC&timestamp=" +
                ts + "&type=LIMIT");
  EXPECT_EQ(verifiedSigned(reqs[1].body),
            "newOrderRespType=RESULT&price=100.05&quantity=0.012&recvWindow=5000&"
            "reduceOnly=true&side=BUY&symbol=BTCUSDT&timeInForce=GTC&timestamp=" +
                ts + "&type=LIMIT");
  EXPECT_FALSE(params(reqs[2].body).contains("price"));
  // A whole quantity is still written with the three decimals of the lot step.
  EXPECT_EQ(params(reqs[2].body).at("quantity"), "1.000");
}

// A symbol that has a lot step but no PRICE_FILTER can still be traded: the missing tick only
// switches off price rounding, whereas a missing lot step stops the order, as the next test shows.
TEST_F(BinanceTest, LimitPriceGoesOutUnroundedWithoutATick) {
  srv_->Route("GET", "/fapi/v1/positionSide/dual",
              Answer::JSON(200, R"({"dualSidePosition":false})"));
  srv_->Route("GET", "/fapi/v1/exchangeInfo",
              Answer::JSON(200, R"({"symbols":[{"symbol":"BTCUSDT","filters":[)"
                                R"({"filterType":"LOT_SIZE","stepSize":"0.001"}]}]})"));
  // The acknowledgement holds just an id and a state, which is enough for the placement to
  // succeed.
  srv_->Route("POST", "/fapi/v1/order", Answer::JSON(200, R"({"orderId":1,"status":"NEW"})"));
  ASSERT_TRUE(conn_->PlaceOrder(
      base::Background(),
      OrderRequest{
          .Symbol = "BTCUSDT", .Side = "buy", .Type = "limit", .Quantity = 0.01, .Price = 100.07}));
  EXPECT_EQ(params(to("/fapi/v1/order").at(0).body).at("price"), "100.07");
}

// Runs through refusals in the order they can arise: two before sending, then an expired order, an
// answer without a state, a venue error and an unreadable body.
TEST_F(BinanceTest, PlacementRefusals) {
  oneWayVenue();
  const OrderRequest market{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.01};

  // Without the lot step no valid quantity can be worked out, so the order is refused here and not
  // sent with a guessed size.
  auto unlisted = conn_->PlaceOrder(
      base::Background(),
      OrderRequest{.Symbol = "XYZUSDT", .Side = "buy", .Type = "market", .Quantity = 1});
  EXPECT_EQ(unlisted.error().Text(),
            "binance: cannot size order for XYZUSDT without its LOT_SIZE filter: binance: "
            "XYZUSDT is not listed");
  // 0.0009 is nine tenths of one lot step, so flooring leaves nothing. Rounding it up would trade
  // more than was asked for.
  auto tiny = conn_->PlaceOrder(
      base::Background(),
      OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.0009});
  EXPECT_EQ(tiny.error().Text(), "binance: quantity 0.0009 floors to zero on lot step 0.001");
  // Both refusals above are decided from the filters alone; no order request was made.
  EXPECT_TRUE(to("/fapi/v1/order").empty());

  // The answer names no executed quantity, so nothing was filled and the expiry counts as a
  // refusal. A partly filled one is treated as a fill in a later test.
  const std::string expired = R"({"orderId":9,"symbol":"BTCUSDT","status":"EXPIRED"})";
  srv_->Once("POST", "/fapi/v1/order", Answer::JSON(200, expired));
  EXPECT_EQ(conn_->PlaceOrder(base::Background(), market).error().Text(),
            "binance rejected the order: EXPIRED (response: " + expired + ")");
  // Only an accepted order is remembered; the id of a refused one must not become known to the
  // tracker.
  EXPECT_EQ(conn_->lookupSymbol("9"), "");

  // The padding pushes the body past 512 bytes, so the expected text below holds its first 512
  // bytes and a truncation mark.
  const std::string longBody =
      R"({"orderId":9,"status":"","pad":")" + std::string(700, 'x') + R"("})";
  srv_->Once("POST", "/fapi/v1/order", Answer::JSON(200, longBody));
  EXPECT_EQ(conn_->PlaceOrder(base::Background(), market).error().Text(),
            "binance rejected the order: (no status in the response) (response: " +
                longBody.substr(0, 512) + "... (truncated))");

  srv_->Once("POST", "/fapi/v1/order",
             Answer::JSON(400, R"({"code":-2019,"msg":"Margin is insufficient."})"));
  EXPECT_EQ(conn_->PlaceOrder(base::Background(), market).error().Text(),
            "binance API error -2019: Margin is insufficient. (HTTP 400)");

  // A 200 status does not make the order accepted when its body cannot be read: the placement
  // fails at parsing.
  srv_->Once("POST", "/fapi/v1/order", Answer::JSON(200, "{broken"));
  EXPECT_TRUE(conn_->PlaceOrder(base::Background(), market)
                  .error()
                  .Text()
                  .starts_with("parse order response: "));
  // Every failure went out once: nothing is retried.
  EXPECT_EQ(to("/fapi/v1/order").size(), 4u);
}

// The answer says 0.010 was executed but gives an average price of 0, and that contradiction is
// what makes the connector look up the order's trades.
TEST_F(BinanceTest, MissingFillPriceIsReadFromTrades) {
  oneWayVenue();
  srv_->Route("POST", "/fapi/v1/order",
              Answer::JSON(200, R"({"orderId":77,"symbol":"BTCUSDT","side":"BUY","type":"MARKET",)"
                                R"("origQty":"0.010","executedQty":"0.010","avgPrice":"0",)"
                                R"("status":"FILLED"})"));
  // A trade of another order in the answer does not price this one.
  srv_->Once("GET", "/fapi/v1/userTrades",
             Answer::JSON(200, R"([{"orderId":77,"price":"100","qty":"0.004","quoteQty":"0.4"},)"
                               R"({"orderId":78,"price":"50","qty":"1","quoteQty":"50"},)"
                               R"({"orderId":77,"price":"101","qty":"0.006","quoteQty":"0.606"}])"));
  const OrderRequest market{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.01};
  auto r = conn_->PlaceOrder(base::Background(), market);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Status, "filled");
  EXPECT_DOUBLE_EQ(r->FilledQty, 0.01);
  // The size-weighted price of order 77: quotes 0.4 and 0.606 make 1.006, divided by the quantity
  // 0.010. Counting the foreign trade as well would give about 50.5, and a plain mean of the two
  // prices 100.5.
  EXPECT_DOUBLE_EQ(r->AvgPrice, 100.6);
  auto trades = to("/fapi/v1/userTrades");
  ASSERT_EQ(trades.size(), 1u);
  // The trade read is narrowed to the order's id and symbol, and the connector still filters the
  // rows it gets back.
  EXPECT_EQ(verifiedSigned(trades[0].query),
            "orderId=77&recvWindow=5000&symbol=BTCUSDT&timestamp=" + nowMillis());
  EXPECT_EQ(params(to("/fapi/v1/order").at(0).body).at("type"), "MARKET");

  // No trades (or a failed lookup) keeps the answer's price, and the placement still succeeds.
  srv_->Route("GET", "/fapi/v1/userTrades", Answer::JSON(200, "[]"));
  // The order has already been filled, so a missing price must not turn the placement into a
  // failure that a caller might answer by ordering again.
  auto none = conn_->PlaceOrder(base::Background(), market);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->AvgPrice, 0);
  EXPECT_DOUBLE_EQ(none->FilledQty, 0.01);
  // Called directly, the lookup does report that it found nothing; it is the placement that drops
  // this error.
  EXPECT_EQ(conn_->fillPriceFromTrades(base::Background(), "BTCUSDT", 77).error().Text(),
            "recover fill price: no trades found for order 77 on BTCUSDT");
}

// A one-way position of 0.5 held short, shown by the negative amount. Closing it therefore takes a
// BUY.
const char* kShortPosition =
    R"([{"symbol":"BTCUSDT","positionAmt":"-0.5","entryPrice":"100","markPrice":"101",)"
    R"("unRealizedProfit":"-0.5","liquidationPrice":"150","leverage":"10","marginType":"CROSS",)"
    R"("positionSide":"BOTH","updateTime":1700000000000}])";

// A close reads the position first, to learn the side and the full size, and then sends one market
// order against it.
TEST_F(BinanceTest, ClosePositionSendsReduceOnlyMarket) {
  oneWayVenue();
  srv_->Route("GET", "/fapi/v2/positionRisk", Answer::JSON(200, kShortPosition));
  srv_->Route("POST", "/fapi/v1/order",
              Answer::JSON(200, R"({"orderId":5,"symbol":"BTCUSDT","status":"FILLED",)"
                                R"("executedQty":"0.5","avgPrice":"101"})"));
  // No quantity means the whole position, here 0.5, taken from the position read. The symbol is
  // given in the short spelling to show that it is rewritten for both requests.
  auto r = conn_->ClosePosition(base::Background(), "btcusd", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_DOUBLE_EQ(r->AvgPrice, 101);
  auto p = params(to("/fapi/v1/order").at(0).body);
  EXPECT_EQ(p.at("side"), "BUY");
  EXPECT_EQ(p.at("type"), "MARKET");
  EXPECT_EQ(p.at("quantity"), "0.500");
  // Reduce-only keeps the order from opening a position the other way if the position shrank
  // between the read and the order.
  EXPECT_EQ(p.at("reduceOnly"), "true");

  ASSERT_TRUE(conn_->ClosePosition(base::Background(), "BTCUSDT", 0.2));
  // A given quantity replaces the position's size but still goes through the lot step, hence the
  // three decimals.
  EXPECT_EQ(params(to("/fapi/v1/order").at(1).body).at("quantity"), "0.200");

  srv_->Route("GET", "/fapi/v2/positionRisk", Answer::JSON(200, "[]"));
  auto none = conn_->ClosePosition(base::Background(), "BTCUSDT", std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "broker: no position to reduce: BTCUSDT");
  // Callers can recognise this case by the error value and need not compare texts, for instance to
  // treat an already flat symbol as done.
  EXPECT_TRUE(base::Is(none.error(), ErrNothingToReduce));

  // A position read that fails is not taken for a flat account: the close reports the read's
  // failure and not "no position to reduce".
  srv_->Route("GET", "/fapi/v2/positionRisk", Answer::JSON(500, R"({"code":-1,"msg":"down"})"));
  EXPECT_EQ(conn_->ClosePosition(base::Background(), "BTCUSDT", std::nullopt).error().Text(),
            "get position for close: binance API error -1: down (HTTP 500)");
}

// A row whose size is not a number is held at a size nobody can tell: the list says it is not
// whole rather than read the leg as flat, and answers for the other symbols.
TEST_F(BinanceTest, APositionWhoseSizeIsNotANumberIsNotFlat) {
  // The ETHUSDT row has an empty amount and stands before a good BTCUSDT row, so the test also
  // shows that an unreadable row does not end the reading of the rows after it.
  srv_->Route("GET", "/fapi/v2/positionRisk",
              Answer::JSON(200, R"([{"symbol":"ETHUSDT","positionAmt":"","positionSide":"BOTH"},)"
                                R"({"symbol":"BTCUSDT","positionAmt":"-0.5","entryPrice":"100",)"
                                R"("positionSide":"BOTH"}])"));
  auto listed = conn_->GetPositions(base::Background());
  ASSERT_FALSE(listed.has_value()) << "the ETH leg would read as flat";
  // The error's own type carries the symbols that could not be read, which is what lets a caller
  // judge one symbol at a time.
  const auto* partial = base::As<UnreadPositionRows>(listed.error());
  ASSERT_NE(partial, nullptr) << listed.error().Text();
  EXPECT_EQ(partial->unread, std::vector<std::string>{"ETHUSDT"});
  // The same failed listing gives two answers: a failure for the symbol named as unread, and the
  // position of the symbol whose row was good.
  EXPECT_FALSE(PositionsFor(listed, nullptr, "ETHUSDT").has_value());
  auto btc = PositionsFor(listed, nullptr, "BTCUSDT");
  ASSERT_TRUE(btc.has_value());
  ASSERT_EQ(btc->size(), 1u);
  EXPECT_EQ(btc->front().Quantity, 0.5);
}

// A partly filled sell limit order with a stop price of "0". It is the plain half of the listing,
// and its id 11 is used again by the cancel test.
const char* kOpenOrders =
    R"([{"orderId":11,"clientOrderId":"c11","symbol":"ETHUSDT","side":"SELL","type":"LIMIT",)"
    R"("origQty":"2","executedQty":"0.5","price":"3000","stopPrice":"0","status":"PARTIALLY_FILLED",)"
    R"("reduceOnly":false,"time":1700000000000}])";
// The conditional half of the listing. The row has no size and no reduce-only flag, so what the
// connector reports for those two does not come from the venue's answer.
const char* kOpenAlgoOrders =
    R"([{"algoId":21,"clientAlgoId":"sl-1","algoStatus":"NEW","symbol":"BTCUSDT","side":"SELL",)"
    R"("orderType":"STOP_MARKET","triggerPrice":"90.5"}])";

// One call makes two requests, for plain and for conditional orders, and joins the rows in that
// order.
TEST_F(BinanceTest, OpenOrdersListPlainThenConditional) {
  srv_->Route("GET", "/fapi/v1/openOrders", Answer::JSON(200, kOpenOrders));
  srv_->Route("GET", "/fapi/v1/openAlgoOrders", Answer::JSON(200, kOpenAlgoOrders));
  auto rows = conn_->GetOpenOrders(base::Background());
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  const Order& plain = (*rows)[0];
  EXPECT_EQ(plain.OrderID, "11");
  EXPECT_EQ(plain.Symbol, "ETHUSDT");
  EXPECT_EQ(plain.Side, "sell");
  EXPECT_EQ(plain.OrderType, "limit");
  EXPECT_EQ(plain.Quantity, 2);
  EXPECT_EQ(plain.FilledQty, 0.5);
  EXPECT_EQ(plain.Price, 3000);
  EXPECT_EQ(plain.ClientOrderID, "c11");
  EXPECT_EQ(plain.Status, "partial");
  EXPECT_FALSE(plain.ReduceOnly);
  const Order& algo = (*rows)[1];
  EXPECT_EQ(algo.OrderID, "21");
  EXPECT_EQ(algo.OrderType, "stop_market");
  EXPECT_EQ(algo.StopPrice, 90.5);
  EXPECT_EQ(algo.ClientOrderID, "sl-1");
  EXPECT_EQ(algo.Status, "pending");
  // The row says nothing of this: a conditional order is listed as reduce-only, and with quantity
  // 0 where the venue gives no size.
  EXPECT_TRUE(algo.ReduceOnly);
  EXPECT_EQ(algo.Quantity, 0);
  // Listing has a side effect on conditional rows: their id is recorded both with its symbol and
  // as conditional, which a later cancel uses to choose its endpoint.
  EXPECT_TRUE(conn_->isAlgoOrder("21"));
  EXPECT_EQ(conn_->lookupSymbol("21"), "BTCUSDT");
  EXPECT_EQ(conn_->lookupSymbol("11"), "");  // plain rows are not recorded by a listing
  EXPECT_EQ(verifiedSigned(to("/fapi/v1/openOrders").at(0).query),
            "recvWindow=5000&timestamp=" + nowMillis());

  // With a symbol, both requests are narrowed to it after rewriting, "ethusd" becoming ETHUSDT.
  ASSERT_TRUE(conn_->openOrders(base::Background(), "ethusd"));
  EXPECT_EQ(params(to("/fapi/v1/openOrders").at(1).query).at("symbol"), "ETHUSDT");
  EXPECT_EQ(params(to("/fapi/v1/openAlgoOrders").at(1).query).at("symbol"), "ETHUSDT");

  // If either listing fails, the whole call fails. Returning the plain rows alone would look as if
  // no stops were resting.
  srv_->Route("GET", "/fapi/v1/openAlgoOrders", Answer::JSON(500, R"({"code":-1,"msg":"no"})"));
  EXPECT_EQ(conn_->GetOpenOrders(base::Background()).error().Text(),
            "get open algo orders: binance API error -1: no (HTTP 500)");
}

// Plain and conditional orders are cancelled at different endpoints, and the caller passes only an
// id, so the connector has to find out which kind it is.
TEST_F(BinanceTest, CancelGoesToTheRightEndpoint) {
  srv_->Route("GET", "/fapi/v1/openOrders", Answer::JSON(200, kOpenOrders));
  srv_->Route("GET", "/fapi/v1/openAlgoOrders", Answer::JSON(200, kOpenAlgoOrders));
  srv_->Route("DELETE", "/fapi/v1/algoOrder", Answer::JSON(200, R"({"code":"200"})"));
  srv_->Route("DELETE", "/fapi/v1/order", Answer::JSON(200, "{}"));
  // This listing is what marks id 21 as conditional, so the cancel after it goes straight to the
  // conditional endpoint.
  ASSERT_TRUE(conn_->GetOpenOrders(base::Background()));
  ASSERT_TRUE(conn_->CancelOrder(base::Background(), "21"));
  auto algo = to("/fapi/v1/algoOrder");
  ASSERT_EQ(algo.size(), 1u);
  // A conditional order is cancelled by its own id alone; a plain order, checked below, needs its
  // symbol as well.
  EXPECT_EQ(verifiedSigned(algo[0].query), "algoId=21&recvWindow=5000&timestamp=" + nowMillis());

  // The plain order is found through the open-order listing and then remembered.
  ASSERT_TRUE(conn_->CancelOrder(base::Background(), "11"));
  auto plain = to("/fapi/v1/order");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(verifiedSigned(plain[0].query),
            "orderId=11&recvWindow=5000&symbol=ETHUSDT&timestamp=" + nowMillis());
  EXPECT_EQ(conn_->lookupSymbol("11"), "ETHUSDT");

  // Replaces the successful route. The symbol of order 11 is now remembered, so the venue's
  // refusal comes through unchanged.
  srv_->Route("DELETE", "/fapi/v1/order",
              Answer::JSON(400, R"({"code":-2011,"msg":"Unknown order sent."})"));
  EXPECT_EQ(conn_->CancelOrder(base::Background(), "11").error().Text(),
            "binance API error -2011: Unknown order sent. (HTTP 400)");
  // No listing holds 42 and the tracker does not know it, so there is no symbol to send and the
  // failure names the places that were searched.
  EXPECT_EQ(conn_->CancelOrder(base::Background(), "42").error().Text(),
            "cancel order: symbol not found for order 42 (not in open orders, algo orders, or "
            "tracker)");
}

// Follows one id through the ways of resolving its market: not found, found as a foreign
// conditional order, not resolvable because a listing fails, and finally known to the tracker.
TEST_F(BinanceTest, OrderStatus) {
  srv_->Route("GET", "/fapi/v1/openOrders", Answer::JSON(200, "[]"));
  srv_->Route("GET", "/fapi/v1/openAlgoOrders", Answer::JSON(200, "[]"));
  // Neither resting nor known here: read as a conditional order by its own id, which the venue
  // does not hold either.
  srv_->Route("GET", "/fapi/v1/algoOrder",
              Answer::JSON(400, R"({"code":-2013,"msg":"Order does not exist."})"));
  EXPECT_EQ(conn_->GetOrderStatus(base::Background(), "42").error().Text(),
            "get order status: symbol not found for order 42 (not in open orders, algo orders, "
            "or tracker)");
  EXPECT_EQ(params(verifiedSigned(to("/fapi/v1/algoOrder").at(0).query)).at("algoId"), "42");
  // A conditional order under that number that is not one of this app's is not taken for it.
  srv_->Route("GET", "/fapi/v1/algoOrder",
              Answer::JSON(200, R"({"algoId":42,"clientAlgoId":"manual","algoStatus":"NEW",)"
                                R"("symbol":"BTCUSDT","side":"SELL","orderType":"STOP_MARKET"})"));
  // The client id "manual" is what rules this order out. Conditional ids are a separate numbering,
  // so an equal number alone does not show that it is the order asked about.
  EXPECT_FALSE(conn_->GetOrderStatus(base::Background(), "42").has_value());
  // A listing that cannot be read is reported as such. It must not end in "symbol not found",
  // which would claim that the order had been looked for everywhere.
  srv_->Route("GET", "/fapi/v1/openAlgoOrders", Answer::JSON(503, "busy"));
  EXPECT_EQ(conn_->GetOrderStatus(base::Background(), "42").error().Text(),
            "get order status: resolve symbol for order 42: get open algo orders: binance API "
            "error: HTTP 503: busy");

  // Once the symbol is tracked, no listing is needed: the conditional listing still answers 503,
  // and the read below succeeds all the same.
  conn_->trackOrder("42", "BTCUSDT");
  srv_->Route("GET", "/fapi/v1/order",
              Answer::JSON(200, R"({"orderId":42,"symbol":"BTCUSDT","side":"BUY","type":"LIMIT",)"
                                R"("origQty":"1.5","executedQty":"0.5","avgPrice":"99.5",)"
                                R"("status":"PARTIALLY_FILLED","time":1700000000000,)"
                                R"("updateTime":1700000001000})"));
  auto st = conn_->GetOrderStatus(base::Background(), "42");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->OrderID, "42");
  EXPECT_EQ(st->Side, "buy");
  EXPECT_EQ(st->Type, "limit");
  EXPECT_EQ(st->Quantity, 1.5);
  EXPECT_EQ(st->FilledQty, 0.5);
  // Worked out from the answer, 1.5 ordered less 0.5 executed.
  EXPECT_EQ(st->RemainingQty, 1.0);
  EXPECT_EQ(st->AvgPrice, 99.5);
  EXPECT_EQ(st->Status, "partial");
  // Taken from updateTime, which is one second after the order's creation time in the same answer.
  EXPECT_EQ(st->UpdatedAt.UnixMilli(), 1700000001000);
  EXPECT_EQ(verifiedSigned(to("/fapi/v1/order").at(0).query),
            "orderId=42&recvWindow=5000&symbol=BTCUSDT&timestamp=" + nowMillis());
  // Valid JSON of the wrong shape, an array where one order is expected, fails as a parse error
  // and does not give an empty status.
  srv_->Route("GET", "/fapi/v1/order", Answer::JSON(200, "[]"));
  EXPECT_TRUE(
      conn_->GetOrderStatus(base::Background(), "42").error().Text().starts_with("parse order: "));
}

// --- positions, balance and leverage ---

TEST_F(BinanceTest, PositionsFromPositionRisk) {
  // Four rows cover the sign and side rules: in one-way mode (BOTH) the sign of the amount gives
  // the side, a named side wins over the sign, a zero amount is no position, and an unreadable
  // leverage is tolerated.
  srv_->Route(
      "GET", "/fapi/v2/positionRisk",
      Answer::JSON(
          200, R"([{"symbol":"BTCUSDT","positionAmt":"-0.010","entryPrice":"100","markPrice":"99",)"
               R"("unRealizedProfit":"0.01","liquidationPrice":"200","leverage":"20",)"
               R"("marginType":"ISOLATED","positionSide":"BOTH","updateTime":1700000000000},)"
               R"({"symbol":"ETHUSDT","positionAmt":"0.000","positionSide":"BOTH"},)"
               R"({"symbol":"SOLUSDT","positionAmt":"3","positionSide":"SHORT","updateTime":0},)"
               R"({"symbol":"XRPUSDT","positionAmt":"-7","positionSide":"LONG","leverage":"x"}])"));
  auto ps = conn_->GetPositions(base::Background());
  ASSERT_TRUE(ps.has_value()) << ps.error().Text();
  // The ETHUSDT row has the readable amount 0.000 and is dropped, which leaves three.
  ASSERT_EQ(ps->size(), 3u);
  const Position& btc = (*ps)[0];
  EXPECT_EQ(btc.Symbol, "BTCUSDT");
  EXPECT_EQ(btc.Side, "short");
  EXPECT_DOUBLE_EQ(btc.Quantity, 0.01);
  EXPECT_EQ(btc.EntryPrice, 100);
  EXPECT_EQ(btc.MarkPrice, 99);
  EXPECT_EQ(btc.UnrealizedPnL, 0.01);
  EXPECT_EQ(btc.Leverage, 20);
  EXPECT_EQ(btc.LiquidationPrice, 200);
  EXPECT_EQ(btc.MarginMode, "isolated");
  EXPECT_EQ(btc.OpenedAt.UnixMilli(), 1700000000000);
  EXPECT_EQ(btc.SyncedAt, kNow);
  // Built from symbol and position side, which keeps two legs of one symbol apart.
  EXPECT_EQ(btc.ExchangePositionID, "BTCUSDT:BOTH");
  // The amount is a positive 3, yet the row names the SHORT side, and that decides.
  EXPECT_EQ((*ps)[1].Side, "short");
  // An update time of 0 means the row gives no usable time, so the current time stands in for it.
  EXPECT_EQ((*ps)[1].OpenedAt, kNow);
  EXPECT_EQ((*ps)[1].ExchangePositionID, "SOLUSDT:SHORT");
  // The reverse of the row before: the amount is -7 but the side is LONG, and the quantity is
  // reported without its sign.
  EXPECT_EQ((*ps)[2].Side, "long");
  EXPECT_EQ((*ps)[2].Quantity, 7);
  // The text "x" is no number. Unlike an unreadable amount, it does not make the row or the list
  // fail.
  EXPECT_EQ((*ps)[2].Leverage, 0);

  auto one = conn_->GetPosition(base::Background(), "btcusd");
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->Symbol, "BTCUSDT");
  // A flat symbol is a success holding no position, which a caller can tell apart from a read that
  // failed.
  auto none = conn_->GetPosition(base::Background(), "ETHUSDT");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  srv_->Route("GET", "/fapi/v2/positionRisk", Answer::JSON(200, "{}"));
  EXPECT_TRUE(
      conn_->GetPositions(base::Background()).error().Text().starts_with("parse positions: "));
}

// Balance and account info are both read from the account endpoint, so one scripted answer serves
// both.
TEST_F(BinanceTest, BalanceAndAccountInfo) {
  srv_->Route("GET", "/fapi/v2/account",
              Answer::JSON(200, R"({"totalWalletBalance":"1000","availableBalance":"800",)"
                                R"("totalUnrealizedProfit":"100","totalMarginBalance":"1100",)"
                                R"("assets":[{"asset":"USDT","walletBalance":"1000"}],)"
                                R"("positions":[]})"));
  auto b = conn_->GetBalance(base::Background());
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->Currency, "USDT");
  EXPECT_EQ(b->TotalBalance, 1000);
  EXPECT_EQ(b->AvailableBalance, 800);
  EXPECT_EQ(b->UnrealizedPnL, 100);
  // The margin balance 1100 less the available 800. The margin balance already includes the
  // unrealized 100 on top of the wallet's 1000.
  EXPECT_EQ(b->MarginUsed, 300);
  EXPECT_EQ(b->MarginAvailable, 800);
  // The answer holds no leverage limit and no current leverage: 125 is the connector's own figure,
  // and 0 stands for a current leverage that was not given.
  EXPECT_EQ(b->LeverageMax, 125);
  EXPECT_EQ(b->LeverageCurrent, 0);
  EXPECT_EQ(b->Shape, "");
  EXPECT_EQ(b->SyncedAt, kNow);

  auto info = conn_->GetAccountInfo(base::Background());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->BrokerType, "binance");
  EXPECT_EQ(info->Currency, "USDT");
  EXPECT_EQ(info->MarginUsed, 300);
  EXPECT_EQ(info->MaxLeverage, 125);
  // Neither the position mode nor the margin mode is in the scripted answer; the connector reports
  // them itself.
  EXPECT_EQ(info->PositionMode, "one-way");
  EXPECT_EQ(info->MarginMode, "cross");
  EXPECT_EQ(info->AccountID, "");

  // An array instead of an object must fail as unreadable, since reading it as an account would
  // show a balance of zero.
  srv_->Route("GET", "/fapi/v2/account", Answer::JSON(200, "[1]"));
  EXPECT_TRUE(conn_->GetBalance(base::Background()).error().Text().starts_with("parse account: "));
  srv_->Route("GET", "/fapi/v2/account", Answer::JSON(401, R"({"code":-2015,"msg":"bad"})"));
  EXPECT_EQ(conn_->GetAccountInfo(base::Background()).error().Text(),
            "binance API error -2015: bad (HTTP 401)");
}

// Covers reading leverage from the position row, which the venue sends even for a flat symbol, and
// setting it as a whole number.
TEST_F(BinanceTest, Leverage) {
  srv_->Route("GET", "/fapi/v2/positionRisk",
              Answer::JSON(200, R"([{"symbol":"BTCUSDT","positionAmt":"0","leverage":"15"}])"));
  auto lev = conn_->GetLeverage(base::Background(), "btcusdt");
  ASSERT_TRUE(lev.has_value());
  EXPECT_EQ(*lev, 15);
  // This read sends the symbol as the caller spelled it, while the returned row is matched without
  // regard to case: "btcusdt" finds the BTCUSDT row.
  EXPECT_EQ(params(to("/fapi/v2/positionRisk").at(0).query).at("symbol"), "btcusdt");
  // The scripted answer has no ETHUSDT row, so the connector falls back to 20 and does not fail.
  EXPECT_EQ(*conn_->GetLeverage(base::Background(), "ETHUSDT"), 20);

  srv_->Route("POST", "/fapi/v1/leverage", Answer::JSON(200, "{}"));
  ASSERT_TRUE(conn_->SetLeverage(base::Background(), "BTCUSDT", 0.5));
  EXPECT_EQ(params(to("/fapi/v1/leverage").at(0).body).at("leverage"), "0");
  srv_->Route("POST", "/fapi/v1/leverage",
              Answer::JSON(400, R"({"code":-4028,"msg":"Leverage 200 is not valid"})"));
  // The upper limit is left to the venue: 200 goes out, and the venue's refusal comes back in its
  // own words.
  EXPECT_EQ(conn_->SetLeverage(base::Background(), "BTCUSDT", 200).error().Text(),
            "binance API error -4028: Leverage 200 is not valid (HTTP 400)");

  // Values no integer holds are refused in words before any request.
  const std::size_t sent = to("/fapi/v1/leverage").size();
  // Neither NaN nor an infinity is a number to send, and 1e19 is beyond the largest 64-bit signed
  // integer, about 9.22e18. Converting such a double to an integer type is undefined in C++, so
  // the check has to come before the conversion.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -1e300, 1e19}) {
    auto r = conn_->SetLeverage(base::Background(), "BTCUSDT", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(
        r.error().Text().ends_with("is not a leverage that can be sent for BTCUSDT; "
                                   "nothing was sent"))
        << r.error().Text();
  }
  // The count is unchanged, so the four values were refused before anything reached the network.
  EXPECT_EQ(to("/fapi/v1/leverage").size(), sent);
}

// --- exact decimals and rounding ---

TEST(BinanceDecimals, RatFromText) {
  // Surrounding blanks are trimmed and trailing zeros do not matter, since the value is held as an
  // exact fraction.
  auto ok = binanceRat(" 0.0010 ");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, *base::Rat::Parse("1/1000"));
  struct Case {
    std::string in, want;
  };
  // The 65 digits exceed the limit of 64 bytes by one, and the blank text is quoted as empty
  // because trimming comes before the check. An exponent has its own wording, apart from text that
  // is no number at all.
  const std::vector<Case> bad = {
      {"1e-3", R"(binance: "1e-3" is not a plain decimal number)"},
      {std::string(65, '1'), "binance: \"" + std::string(65, '1') + "\" is not a usable number"},
      {"", R"(binance: "" is not a usable number)"},
      {"  ", R"(binance: "" is not a usable number)"},
      {"1.2.3", R"(binance: "1.2.3" is not a number)"},
  };
  for (const Case& c : bad) {
    auto r = binanceRat(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The double nearest to 100.07 is not exactly 100.07. Going through its shortest round-trip text
  // gives 10007/100, so later divisions by the tick are exact.
  auto f = binanceFloatRat(100.07);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, *base::Rat::Parse("10007/100"));
  // Written out without an exponent, 1e70 has 71 digits and so breaks the 64-byte limit.
  EXPECT_FALSE(binanceFloatRat(1e70).has_value());
  // The decimal count decides how prices and sizes are written: "0.0010" counts as three decimals,
  // and "1.000" as none.
  EXPECT_EQ(binanceDecimals("0.0010"), 3);
  EXPECT_EQ(binanceDecimals("1.000"), 0);
  EXPECT_EQ(binanceDecimals("5"), 0);
}

// A sell is rounded up and everything else down, so a limit price never becomes worse for the
// caller than the one asked for.
TEST(BinanceDecimals, PriceToTick) {
  struct Case {
    double price;
    std::string tick, side, want;
  };
  // A tick of "0.10" counts as one decimal, so 100.07 becomes 1000 ticks, written "100.0". A price
  // of 0.01 on a tick of 0.05 is zero ticks for a buy, which is refused, and one tick for a sell.
  // A price already on a tick stays put for both sides.
  const std::vector<Case> cases = {
      {100.07, "0.05", "BUY", "100.05"},
      {100.07, "0.05", "SELL", "100.10"},
      {100.07, "0.05", "sell", "100.10"},
      {100.05, "0.05", "BUY", "100.05"},
      {100.05, "0.05", "SELL", "100.05"},
      {100.07, "0.10", "BUY", "100.0"},
      {0.01, "0.05", "BUY", "binance: price 0.01 rounds to zero on tick 0.05"},
      {0.01, "0.05", "SELL", "0.05"},
      {100, "0", "BUY", R"(binance: non-positive tick size "0")"},
      {100, "abc", "BUY", R"(binance: "abc" is not a plain decimal number)"},
  };
  for (const Case& c : cases) {
    // The wanted text holds either the rounded price or the failure message, so one column serves
    // both kinds of case.
    auto r = roundPriceToTick(c.price, c.tick, c.side);
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.price << " " << c.tick << " " << c.side;
  }
}

// A size is rounded down whatever the side, so an order never carries more than was asked for.
TEST(BinanceDecimals, QuantityToStep) {
  struct Case {
    double qty;
    binanceLotSizeInfo lot;
    std::string want;
  };
  // In the third case 0.0042 is floored to 0.004 first and only then compared with the minimum of
  // 0.005. A minimum that cannot be read, such as "junk", is skipped and does not block the order,
  // whereas a step that is not positive does.
  const std::vector<Case> cases = {
      {0.0129, {"0.001", ""}, "0.012"},
      {0.0009, {"0.001", ""}, "binance: quantity 0.0009 floors to zero on lot step 0.001"},
      {0.0042,
       {"0.001", "0.005"},
       "binance: quantity 0.0042 (floored to 0.004) is below the minimum order size 0.005"},
      {3.7, {"1", ""}, "3"},
      {0.5, {"0.001", "junk"}, "0.500"},
      {1, {"-1", ""}, R"(binance: non-positive lot step "-1")"},
  };
  for (const Case& c : cases) {
    auto r = floorQuantityToStep(c.qty, c.lot);
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.qty << " " << c.lot.StepSize;
  }
}

// Pins the small text mappings together, including what each does with a word it does not know.
TEST(BinanceMappings, Table) {
  // Only a name that ends in USD gains the T: BTCUSDT and ETHUSDC end otherwise and are left
  // alone, and so is the bare BTC.
  EXPECT_EQ(normalizeBinanceSymbol(" btcusd"), "BTCUSDT");
  EXPECT_EQ(normalizeBinanceSymbol("BTCUSDT"), "BTCUSDT");
  EXPECT_EQ(normalizeBinanceSymbol("ethusdc"), "ETHUSDC");
  EXPECT_EQ(normalizeBinanceSymbol("BTC"), "BTC");
  // A spelling with a separator names the venue's market, not a symbol it does not list.
  EXPECT_EQ(normalizeBinanceSymbol("btc/usdt"), "BTCUSDT");
  EXPECT_EQ(normalizeBinanceSymbol("BTC-USD"), "BTCUSDT");
  // The underscore is part of this symbol's name, so it is kept, unlike the slash and the hyphen
  // above.
  EXPECT_EQ(normalizeBinanceSymbol("BTCUSDT_240927"), "BTCUSDT_240927");
  EXPECT_EQ(binanceSide("Long"), "BUY");
  EXPECT_EQ(binanceSide("buy"), "BUY");
  EXPECT_EQ(binanceSide("SHORT"), "SELL");
  // A side that is not known is passed on in upper case and not turned into a buy or a sell;
  // internalSide does the same in lower case.
  EXPECT_EQ(binanceSide("hold"), "HOLD");
  EXPECT_EQ(internalSide("BUY"), "buy");
  EXPECT_EQ(internalSide("Sell"), "sell");
  EXPECT_EQ(internalSide("BOTH"), "both");
  EXPECT_EQ(internalOrderType("TAKE_PROFIT_MARKET"), "take_profit_market");
  EXPECT_EQ(internalOrderType("TRAILING_STOP_MARKET"), "trailing_stop_market");
  // The last pair stands for a state outside the table: it comes back lower-cased, not mapped to
  // the nearest known state, so that readers can notice it.
  const std::vector<std::pair<std::string, std::string>> statuses = {
      {"NEW", "pending"},
      {"partially_filled", "partial"},
      {"FILLED", "filled"},
      {"CANCELED", "cancelled"},
      {"EXPIRED", "cancelled"},
      {"REJECTED", "rejected"},
      {"EXPIRED_IN_MATCH", "cancelled"},
      {"PENDING_NEW", "pending"},
      {"NEW_ADL", "new_adl"}};
  for (const auto& [in, want] : statuses) EXPECT_EQ(mapBinanceOrderStatus(in), want) << in;
  // Blanks and case are ignored when a state is judged. EXPIRED and an empty state are not
  // acceptance.
  EXPECT_TRUE(BinanceOrderStatusAccepted(" New "));
  EXPECT_TRUE(BinanceOrderStatusAccepted("PARTIALLY_FILLED"));
  EXPECT_FALSE(BinanceOrderStatusAccepted("EXPIRED"));
  EXPECT_FALSE(BinanceOrderStatusAccepted(""));
  EXPECT_TRUE(BinanceAlgoOrderStatusAccepted("NEW"));
  // Conditional orders have their own set of accepted states, and FILLED is not in it.
  EXPECT_FALSE(BinanceAlgoOrderStatusAccepted("FILLED"));
  EXPECT_EQ(BinanceOrderStatusError("", "{}").Text(),
            "binance rejected the order: (no status in the response) (response: {})");
  // 600 bytes, so the quoted body is cut at 512 and marked as cut. The state itself is trimmed in
  // the message.
  const std::string big(600, 'b');
  EXPECT_EQ(
      BinanceOrderStatusError(" EXPIRED ", big).Text(),
      "binance rejected the order: EXPIRED (response: " + big.substr(0, 512) + "... (truncated))");
}

// --- exchange filters ---

TEST_F(BinanceTest, FiltersAreFoundIgnoringCaseAndCached) {
  // The listing spells the symbol "btcusdt" while the calls below ask for BTCUSDT, so a hit
  // depends on ignoring case.
  srv_->Route("GET", "/fapi/v1/exchangeInfo", Answer::JSON(200, kExchangeInfo));
  auto tick = conn_->tickSize(base::Background(), "BTCUSDT");
  ASSERT_TRUE(tick.has_value()) << tick.error().Text();
  EXPECT_EQ(*tick, "0.05");
  auto lot = conn_->lotSize(base::Background(), "BTCUSDT");
  ASSERT_TRUE(lot.has_value());
  EXPECT_EQ(lot->StepSize, "0.001");
  EXPECT_EQ(lot->MinQty, "0.001");
  ASSERT_TRUE(conn_->tickSize(base::Background(), "BTCUSDT").has_value());
  ASSERT_TRUE(conn_->lotSize(base::Background(), "BTCUSDT").has_value());
  // Four lookups, two of each filter, have cost one request.
  EXPECT_EQ(to("/fapi/v1/exchangeInfo").size(), 1u) << "one read fills every filter of the symbol";
  // ... and of every other symbol it lists: the first order on one downloads nothing more.
  EXPECT_EQ(conn_->lotSize(base::Background(), "ETHUSDT").error().Text(),
            "binance: ETHUSDT has no LOT_SIZE");
  EXPECT_EQ(to("/fapi/v1/exchangeInfo").size(), 1u) << "every listed symbol came with that read";

  // A swap of the venue transport empties the cache; the lot step asked first still brings
  // the tick along.
  resetVenueMetadataCaches();
  // The order of the two lookups is reversed this time; together they add just one read, which
  // makes two in all.
  ASSERT_TRUE(conn_->lotSize(base::Background(), "BTCUSDT").has_value());
  ASSERT_TRUE(conn_->tickSize(base::Background(), "BTCUSDT").has_value());
  EXPECT_EQ(to("/fapi/v1/exchangeInfo").size(), 2u);

  // The failures are worded apart: a symbol that is not listed, and a listed symbol that lacks the
  // filter asked for.
  EXPECT_EQ(conn_->tickSize(base::Background(), "XYZUSDT").error().Text(),
            "binance: XYZUSDT is not listed");
  EXPECT_EQ(conn_->lotSize(base::Background(), "ETHUSDT").error().Text(),
            "binance: ETHUSDT has no LOT_SIZE");
  EXPECT_EQ(conn_->tickSize(base::Background(), "ETHUSDT").error().Text(),
            "binance: ETHUSDT has no PRICE_FILTER");
  // A symbol the venue does not list stores nothing; a listed one is kept as the venue lists
  // it, filters it lacks included.
  const std::size_t before = to("/fapi/v1/exchangeInfo").size();
  EXPECT_FALSE(conn_->tickSize(base::Background(), "XYZUSDT").has_value());
  EXPECT_FALSE(conn_->tickSize(base::Background(), "ETHUSDT").has_value());
  // The one extra read belongs to XYZUSDT, which is looked up afresh each time so that a newly
  // listed symbol can be found. ETHUSDT was answered from the cache, its missing filter included.
  EXPECT_EQ(to("/fapi/v1/exchangeInfo").size(), before + 1);
}

TEST_F(BinanceTest, FilterFetchFailures) {
  // Two one-time answers are used in order, one for each lookup below. That the second lookup
  // meets the second answer shows that a failed read is not cached.
  srv_->Once("GET", "/fapi/v1/exchangeInfo", Answer::JSON(500, R"({"code":-1000,"msg":"boom"})"));
  srv_->Once("GET", "/fapi/v1/exchangeInfo", Answer::JSON(200, "not json"));
  EXPECT_EQ(conn_->lotSize(base::Background(), "BTCUSDT").error().Text(),
            "binance API error -1000: boom (HTTP 500)");
  EXPECT_TRUE(conn_->lotSize(base::Background(), "BTCUSDT")
                  .error()
                  .Text()
                  .starts_with("parse exchange info: "));
}

// --- hedge mode ---

TEST_F(BinanceTest, HedgeModeIsRefused) {
  // The credentials themselves are good here, so the refusal can come only from the position mode.
  srv_->Route("GET", "/fapi/v2/account", Answer::JSON(200, "{}"));
  srv_->Route("GET", "/fapi/v1/positionSide/dual",
              Answer::JSON(200, R"({"dualSidePosition":true})"));
  srv_->Route("GET", "/fapi/v1/exchangeInfo", Answer::JSON(200, kExchangeInfo));
  const std::string want =
      "binance: the account is in Hedge Mode; this connector places one-way orders only. Switch "
      "Position Mode to One-way Mode in Binance Futures preferences (it can only be changed "
      "while you hold no position and have no open orders), then retry";
  EXPECT_EQ(conn_->ValidateCredentials(base::Background()).error().Text(), want);
  auto placed = conn_->PlaceOrder(
      base::Background(),
      OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.01});
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().Text(), want);
  // The mode is checked before sending, so an account in hedge mode never gets an order request.
  EXPECT_TRUE(to("/fapi/v1/order").empty());
}

// Only a clear answer that hedge mode is on may stop the caller. A server error, an unreadable
// body and a dropped connection are each let through.
TEST_F(BinanceTest, UnreadablePositionModeBlocksNothing) {
  srv_->Route("GET", "/fapi/v2/account", Answer::JSON(200, "{}"));
  srv_->Once("GET", "/fapi/v1/positionSide/dual", Answer::JSON(503, "down"));
  srv_->Once("GET", "/fapi/v1/positionSide/dual", Answer::JSON(200, "not json"));
  srv_->Once("GET", "/fapi/v1/positionSide/dual", Answer::Drop());
  // One pass for each of the three one-time answers, in the order they were scripted.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(conn_->ValidateCredentials(base::Background()));
  // Being lenient about the position mode does not extend to the account read: a refused key still
  // fails the validation.
  srv_->Route("GET", "/fapi/v2/account", Answer::JSON(401, R"({"code":-2015,"msg":"bad key"})"));
  EXPECT_EQ(conn_->ValidateCredentials(base::Background()).error().Text(),
            "binance API error -2015: bad key (HTTP 401)");
}

// --- tracker ---

TEST_F(BinanceTest, TrackerResetsWholesaleAtTheLimit) {
  // Fills the symbol map and the set of conditional ids to exactly 10000 entries each. Nothing may
  // be lost yet, which the two checks after the loop confirm.
  for (int i = 0; i < 10000; ++i) {
    conn_->trackOrder(std::to_string(i), "BTCUSDT");
    conn_->trackAlgoOrder(std::to_string(i));
  }
  EXPECT_EQ(conn_->lookupSymbol("9999"), "BTCUSDT");
  EXPECT_TRUE(conn_->isAlgoOrder("0"));
  // The entry that finds the tracker full clears it first and is then stored, so the new id is
  // known and the older ones are gone. A forgotten order has to be found again through the
  // open-order listing.
  conn_->trackOrder("new", "ETHUSDT");
  conn_->trackAlgoOrder("new");
  EXPECT_EQ(conn_->lookupSymbol("new"), "ETHUSDT");
  EXPECT_EQ(conn_->lookupSymbol("9999"), "");
  EXPECT_TRUE(conn_->isAlgoOrder("new"));
  EXPECT_FALSE(conn_->isAlgoOrder("0"));
}

TEST_F(BinanceTest, IdentityAndCapabilities) {
  EXPECT_EQ(conn_->Name(), "binance");
  EXPECT_EQ(conn_->Type(), "binance");
  EXPECT_FALSE(conn_->IsMock());
  EXPECT_FALSE(conn_->IsTestnet());
  const ConnectorCapabilities c = conn_->Capabilities();
  // Flags are joined into one check for each expected value, so a failure here says that some flag
  // of the group differs but not which one.
  EXPECT_TRUE(c.SupportsLeverage && c.SupportsGetOpenOrders && c.SupportsTPSL && c.Is24x7Market);
  EXPECT_FALSE(c.VenueTakeProfitDeclined || c.SupportsBracketOrders || c.SupportsTokenRefresh ||
               c.SupportsMultiplePositionsPerSide || c.SupportsHedgePositions);
  EXPECT_EQ(c.AssetClass, "crypto");
}

TEST_F(BinanceTest, FactoryRule) {
  // Builds the connector through the factory, to check that the registered rule carries address,
  // key and testnet flag from the connection's settings into the connector.
  auto factory = NewConnectorFactory(nullptr, std::nullopt, nullptr,
                                     {WithVenueConstructor("binance", CreateBinanceConnector)});
  srv_->Route("GET", "/fapi/v1/ping", Answer::JSON(200, "{}"));
  ConnectionConfig cfg{.ConnectionID = "c-1",
                       .BrokerType = "binance",
                       .IsTestnet = true,
                       .BaseURL = srv_->URL(),
                       .APIKey = "key-1",
                       .APISecret = "sec-1"};
  auto c = factory->Create(cfg);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->Name(), "binance");
  EXPECT_TRUE((*c)->IsTestnet());
  // The factory may hand out a wrapped connector, so it is unwrapped before its concrete type is
  // checked.
  ASSERT_NE(std::dynamic_pointer_cast<BinanceConnector>(Unwrapped(*c)), nullptr);
  ASSERT_TRUE((*c)->Ping(base::Background()).has_value());
  // The ping reached the scripted server under the configured key, which shows that the settings'
  // own address was used and not the testnet default.
  EXPECT_EQ(to("/fapi/v1/ping").at(0).headers.Get("X-MBX-APIKEY"), "key-1");
}

// --- orders whose outcome the venue never told ---

std::vector<testing::OrderOutcomeCase> binanceOutcomeCases() {
  // The final flag says whether the order may stand at the venue after all. The status alone does
  // not settle it: a 503 is open in the first case but not with code -1008, and a 400 is a plain
  // refusal except for -4116, where an order already exists under the same client id. A 200 is
  // open as long as its state is missing or unknown.
  return testing::OrderOutcomeCases({
      {"5xx page", Answer::Text(503, "Service Unavailable"), {}, true},
      {"5xx with a venue code",
       Answer::JSON(500,
                    R"({"code":-1001,"msg":"Internal error; unable to process your request."})"),
       {},
       true},
      {"execution status unknown (-1007)",
       Answer::JSON(408,
                    R"({"code":-1007,"msg":"Timeout waiting for response from backend server. )"
                    R"(Send status unknown; execution status unknown."})"),
       {},
       true},
      {"client order id taken (-4116)",
       Answer::JSON(400, R"({"code":-4116,"msg":"ClientOrderId is duplicated."})"),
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
       Answer::JSON(400, R"({"code":-2019,"msg":"Margin is insufficient."})"),
       {},
       false},
      {"expired",
       Answer::JSON(200, R"({"orderId":9,"symbol":"BTCUSDT","status":"EXPIRED"})"),
       {},
       false},
      {"2xx in a state the venue does not document",
       Answer::JSON(200, R"({"orderId":9,"symbol":"BTCUSDT","status":"NEW_INSURANCE"})"),
       {},
       true},
  });
}

// A market order the book could not fill whole ends EXPIRED with what it did fill: that is a
// fill, never a refusal a caller would send again; as a close, it is a close that ended short.
TEST_F(BinanceTest, AnOrderThatExpiredAfterAPartialFillIsAFill) {
  // 0.004 of the 0.010 asked for was filled before the order expired. Unlike the expired order in
  // the refusal test, this one has an executed quantity above zero.
  oneWayVenue();
  srv_->Route("POST", "/fapi/v1/order",
              Answer::JSON(200, R"({"orderId":9,"symbol":"BTCUSDT","side":"BUY","type":"MARKET",)"
                                R"("origQty":"0.010","executedQty":"0.004","avgPrice":"100.5",)"
                                R"("status":"EXPIRED"})"));
  auto r = conn_->PlaceOrder(
      base::Background(),
      OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.01});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->OrderID, "9");
  // The state reads as cancelled and the fill is kept beside it, so a caller has to look at the
  // filled quantity and not at the state alone.
  EXPECT_EQ(r->Status, "cancelled");
  EXPECT_DOUBLE_EQ(r->FilledQty, 0.004);
  EXPECT_DOUBLE_EQ(r->AvgPrice, 100.5);
  EXPECT_EQ(conn_->lookupSymbol("9"), "BTCUSDT");
  // Read as a full close of 0.010, a fill of 0.004 leaves part of the position open, and the
  // shared check says so.
  EXPECT_TRUE(PartialFillOfFullClose("BTCUSDT", r->Quantity, &*r).Partial);
  EXPECT_EQ(to("/fapi/v1/order").size(), 1u);
}

// A read of one order is taken only when its answer is about that order, in a state the venue
// documents; otherwise it cannot tell, and says so as an order of unknown outcome.
TEST_F(BinanceTest, AReadAnsweredAboutAnotherOrderOrInAnUnknownStateCannotTell) {
  // With the market already known, the read goes directly to the order endpoint and no listing has
  // to be scripted.
  conn_->trackOrder("42", "BTCUSDT");
  // Differs from what is asked in both respects, order id 7 instead of 42 and another client id,
  // so it must be refused by either way of reading.
  const std::string other =
      R"({"orderId":7,"symbol":"BTCUSDT","clientOrderId":"zvother","status":"FILLED",)"
      R"("origQty":"0.010","executedQty":"0.010","avgPrice":"100"})";
  // The identity is right and only the state is unknown, which keeps this cause apart from the
  // first.
  const std::string unknown =
      R"({"orderId":42,"symbol":"BTCUSDT","clientOrderId":"zvabc","status":"NEW_ADL",)"
      R"("origQty":"0.010","executedQty":"0"})";
  struct Case {
    std::string name;
    std::string body;
    const base::Error* cause;
  };
  // Both reads, by id and by client id, are given the same answer and must fail for the same
  // cause.
  for (const Case& c : std::vector<Case>{{"another order", other, &ErrAnswerForAnotherOrder},
                                         {"an unknown state", unknown, &ErrUnknownOrderState}}) {
    SCOPED_TRACE(c.name);
    srv_->Route("GET", "/fapi/v1/order", Answer::JSON(200, c.body));
    auto st = conn_->GetOrderStatus(base::Background(), "42");
    ASSERT_FALSE(st.has_value()) << st->Status;
    EXPECT_TRUE(base::Is(st.error(), *c.cause)) << st.error().Text();
    // Counting as an unknown outcome matters to callers: neither answer may be taken as proof that
    // the order is missing or finished.
    EXPECT_TRUE(net::IsOutcomeUnknown(st.error()));
    auto found = conn_->FindOrderByClientID(base::Background(), "BTCUSDT", "zvabc");
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(base::Is(found.error(), *c.cause)) << found.error().Text();
    EXPECT_TRUE(net::IsOutcomeUnknown(found.error()));
  }
  EXPECT_EQ(conn_->lookupSymbol("7"), "") << "nothing learned from another order's answer";
}

TEST_F(BinanceTest, OrderOutcomeIsUnknownOnlyWhenTheVenueMayHoldTheOrder) {
  // Runs an order through each failure and checks whether it is reported as open or as refused,
  // since a caller may safely send again only after a refusal.
  oneWayVenue();
  for (const testing::OrderOutcomeCase& c : binanceOutcomeCases()) {
    SCOPED_TRACE(c.name);
    // A new transport and connector for each case, so that neither scripted faults nor request
    // counts carry over.
    auto transport = testing::NewPassThroughTransport();
    testing::ScriptOrderOutcome(c, *srv_, *transport, "POST", "/fapi/v1/order");
    auto conn = NewBinanceConnector(std::string(kKey), std::string(kSecret), srv_->URL(), false,
                                    {WithBinanceHTTPClient(testing::NewClientOn(transport))});
    auto r = conn->PlaceOrder(base::Background(), OrderRequest{.Symbol = "BTCUSDT",
                                                               .Side = "buy",
                                                               .Type = "market",
                                                               .Quantity = 0.01,
                                                               .ClientOrderID = "zvabc"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(net::IsOutcomeUnknown(r.error()), c.unknown) << r.error().Text();
    // Counted at the transport and not at the server, so a request that a fault stopped on its way
    // is counted too.
    EXPECT_EQ(transport->RequestsTo("POST", "/fapi/v1/order").size(), 1u) << "sent once";
  }
}

TEST_F(BinanceTest, CancelOutcome) {
  // The cancel knows only the id 11 and learns its symbol from this listing, so the listing has to
  // succeed for the DELETE to be sent.
  srv_->Route("GET", "/fapi/v1/openOrders",
              Answer::JSON(200, R"([{"orderId":11,"symbol":"BTCUSDT","status":"NEW"}])"));
  srv_->Route("GET", "/fapi/v1/openAlgoOrders", Answer::JSON(200, "[]"));
  // A gateway time-out may hide a cancel that was carried out. An unknown order and a rate limit
  // are definite answers, and the flag beside each says which kind it is.
  const std::vector<std::pair<Answer, bool>> cases = {
      {Answer::Text(504, "Gateway Time-out"), true},
      {Answer::JSON(400, R"({"code":-2011,"msg":"Unknown order sent."})"), false},
      {Answer::JSON(429, R"({"code":-1003,"msg":"Too many requests."})"), false},
  };
  for (const auto& [answer, unknown] : cases) {
    srv_->Route("DELETE", "/fapi/v1/order", answer);
    auto r = conn_->CancelOrder(base::Background(), "11");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(net::IsOutcomeUnknown(r.error()), unknown) << r.error().Text();
  }
}

TEST_F(BinanceTest, ReadsBeforeTheOrderNeverCountAsSent) {
  // Reads time out after they went out; the order, close and cancel they serve were never sent.
  const base::Error lost = testing::TransportFaults()[2].err;
  // Makes sure of the premise: taken by itself, this fault does count as an unknown outcome.
  // Otherwise the checks below would pass without proving anything.
  ASSERT_TRUE(net::IsOutcomeUnknown(lost));
  srv_->Route("GET", "/fapi/v1/positionSide/dual",
              Answer::JSON(200, R"({"dualSidePosition":false})"));
  auto transport = testing::NewPassThroughTransport();
  // Each path blocks a different caller: the filters stop the placement, the position stops the
  // close and the stop move, and the open orders stop the cancel. The position mode still answers,
  // so the placement gets as far as its filters.
  transport->On("GET", "/fapi/v1/exchangeInfo", testing::FakeAnswer::Fail(lost));
  transport->On("GET", "/fapi/v2/positionRisk", testing::FakeAnswer::Fail(lost));
  transport->On("GET", "/fapi/v1/openOrders", testing::FakeAnswer::Fail(lost));
  auto conn = NewBinanceConnector(std::string(kKey), std::string(kSecret), srv_->URL(), false,
                                  {WithBinanceHTTPClient(testing::NewClientOn(transport))});
  auto placed = conn->PlaceOrder(
      base::Background(),
      OrderRequest{.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.01});
  auto closed = conn->ClosePosition(base::Background(), "BTCUSDT", std::nullopt);
  auto cancelled = conn->CancelOrder(base::Background(), "77");
  auto moved = conn->ModifyTPSL(base::Background(), "BTCUSDT", std::nullopt, 95000);
  // The mark of an unknown outcome is taken off, while the time-out stays recognisable as the
  // cause. A caller can then retry at once, with no need to look first for an order that was never
  // sent.
  for (const base::Error& err :
       {placed.error(), closed.error(), cancelled.error(), moved.error()}) {
    EXPECT_FALSE(net::IsOutcomeUnknown(err)) << err.Text();
    EXPECT_TRUE(base::Is(err, net::ErrResponseHeaderTimeout)) << err.Text();
  }
  // Placing, closing and cancelling a plain order all use this path, so its silence covers the
  // three of them.
  EXPECT_TRUE(srv_->RequestsTo("/fapi/v1/order").empty());
}

TEST_F(BinanceTest, FindOrderByClientID) {
  srv_->Route("GET", "/fapi/v1/order",
              Answer::JSON(200, R"({"orderId":31,"symbol":"BTCUSDT","side":"BUY","type":"MARKET",)"
                                R"("origQty":"0.010","executedQty":"0.010","avgPrice":"100.5",)"
                                R"("status":"FILLED","clientOrderId":"zv:abc"})"));
  // The exclamation mark is not in the venue's alphabet and is removed before sending, so the
  // lookup must remove it as well to ask for the same id.
  auto found = conn_->FindOrderByClientID(base::Background(), "btcusd", "zv:abc!");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->OrderID, "31");
  EXPECT_EQ((*found)->Status, "filled");
  EXPECT_EQ((*found)->FilledQty, 0.01);
  EXPECT_EQ((*found)->AvgPrice, 100.5);
  // An order found this way is remembered, so a later status read or cancel by its id needs no
  // listing.
  EXPECT_EQ(conn_->lookupSymbol("31"), "BTCUSDT");
  // Looked up on the normalized symbol and under the id as it was sent.
  auto q = params(verifiedSigned(to("/fapi/v1/order").at(0).query));
  EXPECT_EQ(q.at("symbol"), "BTCUSDT");
  EXPECT_EQ(q.at("origClientOrderId"), "zv:abc");

  // Finding none takes two denials, one from the plain orders and one from the conditional orders,
  // so both routes now answer -2013.
  srv_->Route("GET", "/fapi/v1/order",
              Answer::JSON(400, R"({"code":-2013,"msg":"Order does not exist."})"));
  srv_->Route("GET", "/fapi/v1/algoOrder",
              Answer::JSON(400, R"({"code":-2013,"msg":"Order does not exist."})"));
  // Sent (as the caller says) within the 90 days the venue answers for.
  auto none =
      conn_->FindOrderByClientIDSentAt(base::Background(), "BTCUSDT", "zvabc", timeutil::Now());
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  // A success that holds nothing: the order is known not to exist, which is more than a failed
  // lookup says.
  EXPECT_FALSE(none->has_value());
  // Nothing tells when it was sent: its absence may be an order older than the venue's reads.
  auto untold = conn_->FindOrderByClientID(base::Background(), "BTCUSDT", "zvabc");
  // The id and the venue's answers are the same as before; only the time of sending is missing,
  // and that alone must keep the result from being "none".
  ASSERT_FALSE(untold.has_value() && !untold->has_value()) << "an id of unknown age read as none";
  if (!untold) {
    EXPECT_TRUE(base::Is(untold.error(), ErrCannotSayNone)) << untold.error().Text();
  }
  // None among the plain orders nor among the conditional ones.
  EXPECT_EQ(params(verifiedSigned(to("/fapi/v1/algoOrder").at(0).query)).at("clientAlgoId"),
            "zvabc");
  srv_->Route("GET", "/fapi/v1/algoOrder", Answer::Text(503, "Service Unavailable"));
  EXPECT_FALSE(conn_->FindOrderByClientID(base::Background(), "BTCUSDT", "zvabc").has_value())
      << "a conditional order that could not be read is no \"none\"";

  // The first read fails outright, so the lookup cannot tell and must not go on to answer "none"
  // from the conditional orders.
  srv_->Route("GET", "/fapi/v1/order", Answer::Text(503, "Service Unavailable"));
  EXPECT_FALSE(conn_->FindOrderByClientID(base::Background(), "BTCUSDT", "zv:abc").has_value());
  // Nothing is left of "!!" after cleaning. The lookup fails, since there is no id to ask for.
  EXPECT_FALSE(conn_->FindOrderByClientID(base::Background(), "BTCUSDT", "!!").has_value());
}

// The id is cleaned in the same way for sending and for looking up, so these rules decide whether
// an order can be found again.
TEST(BinanceClientOrderID, VenueAlphabetAndLength) {
  // 32 characters, all allowed and under the limit of 36, so the id is unchanged.
  EXPECT_EQ(binanceClientOrderID("zv0123456789abcdef0123456789abcd"),
            "zv0123456789abcdef0123456789abcd");
  EXPECT_EQ(binanceClientOrderID("a b:c/d.e_f-g!"), "ab:c/d.e_f-g");
  // Cut to the first 36 characters. Two longer ids that differ only after that point would become
  // the same id.
  EXPECT_EQ(binanceClientOrderID(std::string(40, 'x')), std::string(36, 'x'));
  // A letter outside ASCII is stored as several bytes, none of which is allowed, so no part of it
  // is left behind.
  EXPECT_EQ(binanceClientOrderID("é"), "");
}

}  // namespace
}  // namespace zelvor::broker::binance
