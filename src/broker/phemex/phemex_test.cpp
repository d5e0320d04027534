/*
 * Checks the Phemex connector's request layer and text helpers against a scripted local HTTP
 * server. The fixture freezes wall time, so the expiry and signature of a request are known in
 * advance, and hands the connector a fake clock, so rate-limit waits are recorded instead of
 * slept. A test scripts answers for a path, calls the connector, then inspects both the result and
 * the requests the server recorded. The symbol, title-case and number helpers are pure and run
 * from tables without the fixture. Order placement, positions and protective orders are not
 * exercised here beyond the shared order request road.
 */
#include "broker/phemex/phemex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "net/outcome.h"
#include "testing/order_faults.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::phemex {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::RecordedRequest;
using testing::ScriptedServer;

constexpr std::string_view kKey = "PHKEY-abc";
// The expected signatures below depend on this secret and on kExpiry, so changing either means
// computing the hex digests again. The key travels in its own header and is not part of the signed
// text.
constexpr std::string_view kSecret = "ph-secret-key";
// 15:30:00 UTC on this day is 1772465400, and the 60 s request lifetime makes the expiry
// 1772465460.
const base::Time kNow = base::Time::Date(2026, 3, 2, 15, 30);
constexpr std::int64_t kExpiry = 1772465460;  // kNow + 60 s

// Moves a fake monotonic clock instead of sleeping; can cancel a context at the n-th wait.
class FakeClock : public ReadbackClock {
 public:
  base::SteadyTime Now() const override { return start_ + elapsed_; }
  // The order of steps matters: the wait is recorded and onSleep runs before the context is read,
  // so a callback that cancels ends that same wait. A cancelled wait is therefore counted in
  // sleeps but does not advance the time.
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) const override {
    sleeps.push_back(d);
    // The size is taken after the push, so the first wait is reported as 1.
    if (onSleep) onSleep(sleeps.size());
    if (auto err = ctx.Err()) return base::Unexpected(err);
    elapsed_ += std::chrono::nanoseconds(d.Nanoseconds());
    return {};
  }
  // Mutable because ReadbackClock declares Sleep const, while the fake has to record the call.
  mutable std::vector<base::Duration> sleeps;
  std::function<void(std::size_t)> onSleep;

 private:
  base::SteadyTime start_ = std::chrono::steady_clock::time_point(1000h);
  mutable std::chrono::nanoseconds elapsed_{0};
};

// Wraps data in a success envelope. It is pasted in as raw JSON, so a string value must bring its
// own quotes.
Answer Ok(std::string data) {
  return Answer::JSON(200, R"({"code":0,"msg":"","data":)" + data + "}");
}
// A refusal carried by the envelope alone: the HTTP status stays 200 and only the code tells of
// the failure. The msg is not escaped, so it must hold no quotes or backslashes.
Answer Code(int code, std::string msg) {
  return Answer::JSON(
      200, "{\"code\":" + std::to_string(code) + ",\"msg\":\"" + msg + "\",\"data\":null}");
}

// The connector is given the bare address of clock_, so the clock has to be in place for every
// call made through conn_.
class PhemexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replaces the time source the request expiry is derived from; TearDown restores it so that
    // later tests do not inherit the frozen instant.
    timeutil::SetClockForTest([] { return kNow; });
    auto s = ScriptedServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
    conn_ = NewPhemexConnector(std::string(kKey), std::string(kSecret), srv_->URL(), false,
                               {withPhemexClock(&clock_)});
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  std::unique_ptr<ScriptedServer> srv_;
  std::unique_ptr<PhemexConnector> conn_;
  FakeClock clock_;
  base::Context ctx_;
};

// Vectors computed independently (Python hmac/hashlib) over path + query + expiry + body.
TEST(PhemexSign, MatchesIndependentVectors) {
  // Signing is pure and construction makes no request, so the address is never contacted.
  auto c = NewPhemexConnector("k", std::string(kSecret), "http://127.0.0.1:1", false);
  EXPECT_EQ(c->signRequest("/g-accounts/accountPositions", "currency=USDT", "", kExpiry),
            "b437d5693511e015ace484d917df5abe72e6784ac00dd4593d9620448cd72c78");
  EXPECT_EQ(c->signRequest("/g-orders", "", R"({"symbol":"BTCUSDT"})", kExpiry),
            "d919002f92356b3bd9cd5cdc3fece3ad39e2204b924cbf9c7cc152a13c8908d1");
  EXPECT_EQ(c->signRequest("/g-orders/activeList", "", "", kExpiry),
            "d312f2fff1c3b4b010b964f7e5b2361ba1b553694365ee877e48885376e58478");
}

// The header must carry the same digest as the first vector above, which ties the request as sent
// to the text that was signed. With no body there is no Content-Type.
TEST_F(PhemexTest, SignedGetCarriesQueryAndExactHeaders) {
  srv_->Route("GET", "/g-accounts/accountPositions", Ok(R"({"account":1})"));
  auto r =
      conn_->doRequest(ctx_, "GET", "/g-accounts/accountPositions", "currency=USDT", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, R"({"account":1})");
  auto reqs = srv_->RequestsTo("/g-accounts/accountPositions");
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& q = reqs[0];
  EXPECT_EQ(q.query, "currency=USDT");
  EXPECT_EQ(q.headers.Get("x-phemex-access-token"), kKey);
  EXPECT_EQ(q.headers.Get("x-phemex-request-expiry"), std::to_string(kExpiry));
  EXPECT_EQ(q.headers.Get("x-phemex-request-signature"),
            "b437d5693511e015ace484d917df5abe72e6784ac00dd4593d9620448cd72c78");
  EXPECT_EQ(q.headers.Get("Content-Type"), "");
}

TEST_F(PhemexTest, BaseURLWithTrailingSlashSendsTheSignedPath) {
  // Joining a base address that ends in "/" with the path would request
  // "//g-accounts/accountPositions" while the signature covers a single slash. Dropping the slash
  // keeps the two equal, so the digest is the same as without it.
  auto c = NewPhemexConnector(std::string(kKey), std::string(kSecret), srv_->URL() + "/", false,
                              {withPhemexClock(&clock_)});
  srv_->Route("GET", "/g-accounts/accountPositions", Ok(R"({"account":1})"));
  ASSERT_TRUE(
      c->doRequest(ctx_, "GET", "/g-accounts/accountPositions", "currency=USDT", std::nullopt));
  auto reqs = srv_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/g-accounts/accountPositions");
  EXPECT_EQ(reqs[0].headers.Get("x-phemex-request-signature"),
            "b437d5693511e015ace484d917df5abe72e6784ac00dd4593d9620448cd72c78");
}

TEST_F(PhemexTest, SignedPostSignsBodyAndSetsContentType) {
  srv_->Route("POST", "/g-orders", Ok("{}"));
  auto r = conn_->doRequest(ctx_, "POST", "/g-orders", "", R"({"symbol":"BTCUSDT"})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto reqs = srv_->RequestsTo("/g-orders");
  ASSERT_EQ(reqs.size(), 1u);
  // An empty query must not leave a bare "?" on the address.
  EXPECT_EQ(reqs[0].url.find('?'), std::string::npos);
  EXPECT_EQ(reqs[0].body, R"({"symbol":"BTCUSDT"})");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].headers.Get("x-phemex-request-signature"),
            "d919002f92356b3bd9cd5cdc3fece3ad39e2204b924cbf9c7cc152a13c8908d1");
}

// The status is judged before the envelope: the 400 case fails although its code is 0, and quotes
// the whole body. Below 400 the envelope decides, and a body that is no envelope is a parse
// failure.
TEST_F(PhemexTest, EnvelopeAndStatusFailures) {
  struct Case {
    Answer answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Answer::JSON(400, R"({"code":0,"msg":"","data":{}})"),
       R"(API error: 400 - {"code":0,"msg":"","data":{}})"},
      {Answer::Text(503, "down for maintenance"), "API error: 503 - down for maintenance"},
      {Code(10002, "OM_ORDER_NOT_FOUND"), "API error code 10002: OM_ORDER_NOT_FOUND"},
      {Answer::Text(200, "<html>"), "failed to parse response: "},
  };
  for (const Case& c : cases) {
    srv_->Once("GET", "/g-orders/activeList", c.answer);
    auto r = conn_->doRequest(ctx_, "GET", "/g-orders/activeList", "", std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.want;
    // Compares the start only, since the parser's own detail follows the parse failure's prefix.
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << r.error().Text();
    EXPECT_EQ(r.error().Text().find(kSecret), std::string::npos);
  }
}

TEST_F(PhemexTest, RedirectIsRefusedAndNotFollowed) {
  Answer redirect = Answer::Text(302, "");
  redirect.headers.Set("Location", srv_->URL() + "/elsewhere");
  srv_->Route("GET", "/g-orders/activeList", redirect);
  // This target would answer with success, so a client that followed the redirect would make the
  // call succeed and fail the test.
  srv_->Route("GET", "/elsewhere", Ok("{}"));
  auto r = conn_->doRequest(ctx_, "GET", "/g-orders/activeList", "", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("request failed: ", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find("refusing to follow a redirect"), std::string::npos);
  EXPECT_TRUE(srv_->RequestsTo("/elsewhere").empty());
}

// A rate limit is tried again after one and two seconds, and then given up: the caller may hold
// the twin lock, so no pause follows the last try and none takes it past a few seconds.
TEST_F(PhemexTest, RateLimitIsTriedThreeTimesWithinAFewSecondsOfWaiting) {
  // The first answer is recognised by its code, the second by its message alone, since code 11 is
  // not the rate-limit code.
  for (const Answer& a : {Code(39995, "Too many requests"), Code(11, "Too many orders")}) {
    // The clock and server are shared by both rounds, so their records are cleared to keep the
    // counts per answer.
    clock_.sleeps.clear();
    srv_->ClearRequests();
    srv_->Route("GET", "/g-orders/activeList", a);
    base::LogCapture logs;
    auto r = conn_->doRequestWithRetry(ctx_, "GET", "/g-orders/activeList", "", std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("Too many"), std::string::npos);
    EXPECT_EQ(srv_->RequestsTo("/g-orders/activeList").size(), 3u);
    // Three tries have two gaps, 1 s and then 2 s. The third refusal is logged like the others but
    // is not followed by a wait.
    EXPECT_EQ(clock_.sleeps, (std::vector<base::Duration>{base::Second, base::Second * 2}));
    for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(logs.Contains("[PHEMEX] rate limit hit (attempt " + std::to_string(i) +
                                "/3): GET /g-orders/activeList"));
    }
  }
}

TEST_F(PhemexTest, RateLimitThenSuccessAndOtherFailuresNotRetried) {
  // The message "busy" says nothing of a limit, so the retry here rests on code 39995. This answer
  // is served once, and the routed one meets the second try.
  srv_->Once("GET", "/a", Code(39995, "busy"));
  srv_->Route("GET", "/a", Ok("[1]"));
  auto r = conn_->doRequestWithRetry(ctx_, "GET", "/a", "", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "[1]");
  EXPECT_EQ(clock_.sleeps.size(), 1u);

  srv_->Route("GET", "/b", Code(10002, "OM_ORDER_NOT_FOUND"));
  auto f = conn_->doRequestWithRetry(ctx_, "GET", "/b", "", std::nullopt);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(srv_->RequestsTo("/b").size(), 1u);
  // Still the single wait from "/a": the refusal on "/b" was returned at once.
  EXPECT_EQ(clock_.sleeps.size(), 1u);
}

// Resending an order the venue may already hold could open it twice, so only a recognised rate
// limit is retried. The first case holds the digits 39995 inside a price and the second says "Too
// many" on a 502 page; a search of the body would resend both. The closing 3 in two rows is the
// number of sends expected.
TEST_F(PhemexTest, OrderOutcomeIsJudgedByTheAnswersCodeNotItsText) {
  const std::vector<testing::OrderOutcomeCase> cases = testing::OrderOutcomeCases({
      {"5xx quoting a price of 39995.5",
       Answer::JSON(503, R"({"code":0,"msg":"","data":{"priceRp":"39995.5"}})"),
       {},
       true},
      {"5xx page saying too many", Answer::Text(502, "<html>Too many gateways</html>"), {}, true},
      {"client order id taken (10001)", Code(10001, "OM_DUPLICATE_ORDERID"), {}, true},
      {"unreadable 2xx", Answer::Text(200, "<html>upstream</html>"), {}, true},
      {"429", Answer::JSON(429, R"({"code":39995,"msg":"Too many requests"})"), {}, false, 3},
      {"rate-limit code", Code(39995, "Too many requests"), {}, false, 3},
      {"refusal", Code(11001, "TE_NO_ENOUGH_AVAILABLE_BALANCE"), {}, false},
  });
  for (const testing::OrderOutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each case starts the send count at zero.
    auto transport = testing::NewPassThroughTransport();
    testing::ScriptOrderOutcome(c, *srv_, *transport, "POST", "/g-orders/create");
    auto conn = NewPhemexConnector(
        std::string(kKey), std::string(kSecret), srv_->URL(), false,
        {WithPhemexHTTPClient(testing::NewClientOn(transport)), withPhemexClock(&clock_)});
    auto r = conn->doOrderRequest(ctx_, "POST", "/g-orders/create", "",
                                  std::string(R"({"clOrdID":"zv1"})"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(net::IsOutcomeUnknown(r.error()), c.unknown) << r.error().Text();
    EXPECT_EQ(transport->RequestsTo("POST", "/g-orders/create").size(), c.sends);
  }
  // The same 5xx read is never taken for a rate limit either, and keeps the Part's text.
  srv_->ClearRequests();
  srv_->Route("GET", "/g-orders/activeList",
              Answer::JSON(500, R"({"code":0,"msg":"","data":{"priceRp":"39995.5"}})"));
  // A read leaves no order in doubt, so the plain retry road returns the 500 without marking its
  // outcome unknown, and the failure text stays exactly the status and body.
  auto read = conn_->doRequestWithRetry(ctx_, "GET", "/g-orders/activeList", "", std::nullopt);
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(net::IsOutcomeUnknown(read.error()));
  EXPECT_EQ(read.error().Text(),
            R"(API error: 500 - {"code":0,"msg":"","data":{"priceRp":"39995.5"}})");
  EXPECT_EQ(srv_->RequestsTo("/g-orders/activeList").size(), 1u);
}

TEST_F(PhemexTest, CancelDuringTheSecondWaitReturnsContextError) {
  srv_->Route("GET", "/a", Code(39995, "busy"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The init-capture copies cancel out of the structured binding. The run is try, 1 s wait, try,
  // then a second wait during which the context ends, so two requests are sent and no third.
  clock_.onSleep = [cancel = cancel](std::size_t n) {
    if (n == 2) cancel();
  };
  auto r = conn_->doRequestWithRetry(ctx, "GET", "/a", "", std::nullopt);
  ASSERT_FALSE(r.has_value());
  // The caller gets the context's error, not the rate-limit refusal that led to the wait.
  EXPECT_EQ(r.error().Text(), ctx.Err().Text());
  EXPECT_EQ(srv_->RequestsTo("/a").size(), 2u);
}

TEST_F(PhemexTest, PingCountsAnyAnswer) {
  // Ping asks only whether the venue can be reached, so even a 503 passes, and the request goes
  // out without the key header. A refused connection gives no answer and fails.
  srv_->Route("GET", "/public/products", Answer::Text(503, "nope"));
  EXPECT_TRUE(conn_->Ping(ctx_).has_value());
  EXPECT_EQ(srv_->RequestsTo("/public/products")[0].headers.Get("x-phemex-access-token"), "");
  auto dead = NewPhemexConnector("k", "s", "http://127.0.0.1:1", false);
  EXPECT_FALSE(dead->Ping(ctx_).has_value());
}

TEST_F(PhemexTest, ProductFindsNormalisedSymbol) {
  // ETHUSDT comes first so that taking the first row would be caught, and the unknown "extra"
  // field must not break decoding.
  srv_->Route("GET", "/public/products", Ok(R"({"currencies":[],"perpProductsV2":[
                {"symbol":"ETHUSDT","status":"Listed","qtyStepSize":"0.01"},
                {"symbol":"BTCUSDT","status":"Listed","qtyStepSize":"0.001",
                 "maxOrderQtyRq":"1000","minOrderValueRv":"1","defaultLeverage":"-10",
                 "maxLeverage":100,"fundingInterval":28800,"tickSize":"0.1","extra":true}]})"));
  auto p = conn_->Product(ctx_, " btcusd ");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->Symbol, "BTCUSDT");
  EXPECT_EQ(p->QtyStepSize, "0.001");
  EXPECT_EQ(p->MaxOrderQtyRq, "1000");
  EXPECT_EQ(p->MinOrderValueRv, "1");
  // Kept as the venue's text, so the minus sign survives.
  EXPECT_EQ(p->DefaultLeverage, "-10");
  EXPECT_EQ(p->MaxLeverage, 100);
  EXPECT_EQ(p->FundingInterval, 28800);
  EXPECT_EQ(p->TickSize, "0.1");

  auto none = conn_->Product(ctx_, "dogeusd");
  ASSERT_FALSE(none.has_value());
  // The failure names the normalised symbol that was searched for, not the one passed in.
  EXPECT_EQ(none.error().Text(), "DOGEUSDT is not in /public/products perpProductsV2");

  // The list is fetched on each call, so a changed answer on the same path shows at once. This
  // endpoint fails with the same status text as signed calls.
  srv_->Route("GET", "/public/products", Answer::Text(502, "bad gateway"));
  auto bad = conn_->Product(ctx_, "BTCUSDT");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "API error: 502 - bad gateway");

  srv_->Route("GET", "/public/products", Answer::Text(200, "not json"));
  auto garbled = conn_->Product(ctx_, "BTCUSDT");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().Text().rfind("failed to parse products: ", 0), 0u);
}

// Pins the values a connector has when no options are given, so a changed default shows up here.
TEST(PhemexFacts, ConstructionDefaultsAndCapabilities) {
  auto c = NewPhemexConnector("k", "s", "https://testnet-api.phemex.com/", true);
  EXPECT_EQ(c->Name(), "phemex");
  EXPECT_EQ(c->Type(), "phemex");
  EXPECT_FALSE(c->IsMock());
  EXPECT_TRUE(c->IsTestnet());
  EXPECT_EQ(c->baseURL(), "https://testnet-api.phemex.com");  // the trailing "/" dropped
  EXPECT_EQ(c->fillReadback().Venue, "phemex");
  EXPECT_EQ(c->fillReadback().Attempts, 3);
  EXPECT_EQ(c->fillReadback().Pause, base::Second);
  EXPECT_EQ(c->fillReadback().Budget, kMaxReadbackWait);
  EXPECT_EQ(c->cancelVerify().attempts, 10);
  EXPECT_EQ(c->cancelVerify().pause, base::Millisecond * 300);
  ConnectorCapabilities cap = c->Capabilities();
  EXPECT_TRUE(cap.SupportsLeverage && cap.SupportsGetOpenOrders && cap.SupportsTPSL &&
              cap.Is24x7Market);
  EXPECT_FALSE(cap.VenueTakeProfitDeclined || cap.SupportsBracketOrders ||
               cap.SupportsTokenRefresh || cap.SupportsMultiplePositionsPerSide ||
               cap.SupportsHedgePositions);
  EXPECT_EQ(cap.AssetClass, "crypto");
}

TEST(PhemexText, NormalizeSymbol) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"btcusdt", "BTCUSDT"},
      {"BTCUSD", "BTCUSDT"},
      {"  ethusd\t", "ETHUSDT"},
      {"u1000pepeusdt", "u1000PEPEUSDT"},
      {"U1000PEPEUSD", "u1000PEPEUSDT"},
      {"ETH-USD", "ETHUSDT"},
      {"BTC-USDT", "BTCUSDT"},
      {"BTC/USDT:USDT", "BTCUSDT"},
      {"ETH", "ETH"},
      {"UNIUSDT", "UNIUSDT"},
      {"UNIUSD", "UNIUSDT"},
      // The digit run gives back its last digit so that something follows it.
      {"U1000", "u1000"},
      {"USD", "USDT"},
      {"", ""},
      {"SD", "SD"},
      {"btc/usdt", "BTCUSDT"},
      {"BTC/USD", "BTCUSDT"},
  };
  // Separators and a ":USDT" tail are dropped, and a USD ending gains a T. "U1000PEPEUSD" keeps a
  // lower-case u before its digits and becomes "u1000PEPEUSDT", while "UNIUSD" has no digit after
  // the U and is upper-cased throughout. A symbol without a USD ending, such as "ETH", gets no
  // quote added.
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizePhemexSymbol(in), want) << in;
}

// Only the first letter is raised and the rest is lowered, whatever case came in; the empty word
// has no first letter and must pass through.
TEST(PhemexText, TitleCase) {
  EXPECT_EQ(phemexTitleCase("buy"), "Buy");
  EXPECT_EQ(phemexTitleCase("SELL"), "Sell");
  EXPECT_EQ(phemexTitleCase("lONG"), "Long");
  EXPECT_EQ(phemexTitleCase(""), "");
}

// The text must never use an exponent and must read back as the same double. So 0.1 + 0.2 needs 17
// significant digits, 1e21 is written out in full, and the smallest positive double, 5e-324, has
// 323 zeros after the point before its 5. Negative zero keeps its sign.
TEST(PhemexText, FormatNumber) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {0.5, "0.5"},
      {100, "100"},
      {65000.25, "65000.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {0, "0"},
      {-0.0, "-0"},
      {-1.25, "-1.25"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formatPhemexNumber(in), want) << want;
}

// Zero stands for unreadable text as well as for a true zero, so callers cannot tell them apart.
// The last case, 1 followed by 400 zeros, is well formed but beyond the range of a double (about
// 1.8e308), and reads as 0 rather than infinity.
TEST(PhemexText, ParseNumber) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"65000.25", 65000.25},
      {" -0.001 ", -0.001},
      {"+3", 3},
      {"0.30000000000000004", 0.1 + 0.2},
      {"1.", 1},
      {".5", 0.5},
      {"", 0},
      {"abc", 0},
      {"NaN", 0},
      {"Inf", 0},
      {"1e5", 0},
      {"1.2.3", 0},
      {"-", 0},
      {"1" + std::string(400, '0'), 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parsePhemexNumber(in), want) << in;
}

}  // namespace
}  // namespace zelvor::broker::phemex
