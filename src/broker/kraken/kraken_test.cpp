/*
 * Drives the Kraken futures connector against a scripted HTTP server and compares the queries,
 * signatures, results and error texts it produces with exact expected values. Pure helpers for
 * symbols, signing, numbers and order kinds are checked directly; the fixture tests route an
 * answer, call the connector, then read the server's request log. The fixtures stack: the base one
 * starts the server and connector, the next adds a short position with resting legs, and the last
 * replaces those fixed answers with a book that changes as legs are placed and cancelled. Time
 * comes from two fakes, a settable wall clock and a read-back clock that jumps forward when slept
 * on, so waits cost no real time. A route must be set before the call that reads it, and setting
 * the same method and path again replaces the answer.
 */
#include "broker/kraken/kraken.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/text.h"
#include "base/time.h"
#include "broker/factory.h"
#include "broker/risk.h"
#include "broker/stop_move.h"
#include "broker/verdicts.h"
#include "net/outcome.h"
#include "net/server.h"
#include "net/url.h"
#include "testing/order_faults.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::kraken {
namespace {

using testing::Answer;
using testing::ScriptedServer;

constexpr std::string_view kKey = "KRAKEN-PUBLIC-KEY";
constexpr std::string_view kSecret = "c2TelaC0TSbfpI3dn9UctZSdiI==";  // "secret-key-for-test"
// The wall clock of the fixture starts here. In Unix time this is 1772465400 seconds, which with
// nine more digits for nanoseconds is kNonce below, so the two constants must be changed together.
const base::Time kNow = base::Time::Date(2026, 3, 2, 15, 30);
constexpr std::string_view kNonce = "1772465400000000000";

// Each row carries a different way of writing the two numbers. XBT uses plain numbers, ETH puts
// both in strings with a trailing zero in the tick, SOL has an exponent tick and a precision of
// 2.5 that is no integer, and BIG has a negative precision, meaning sizes in whole hundreds. Later
// tests rely on these: sizes on PF_SOLUSD go out unrounded because 2.5 is refused.
constexpr std::string_view kInstruments =
    R"({"result":"success","instruments":[)"
    R"({"symbol":"PF_XBTUSD","tickSize":0.5,"contractValueTradePrecision":3},)"
    R"({"symbol":"PF_ETHUSD","tickSize":"0.0010","contractValueTradePrecision":"2"},)"
    R"({"symbol":"PF_SOLUSD","tickSize":1e-05,"contractValueTradePrecision":2.5},)"
    R"({"symbol":"PF_BIGUSD","tickSize":1,"contractValueTradePrecision":-2}]})";

// Moves a fake clock instead of waiting.
class FakeReadbackClock : public ReadbackClock {
 public:
  base::SteadyTime Now() const override { return now_; }
  // The context is checked before the clock moves, so a cancelled caller gets its error and no
  // time passes.
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) const override {
    if (auto err = ctx.Err()) return base::Unexpected(err);
    now_ += d.Chrono();
    return {};
  }

 private:
  // Mutable because the interface declares Sleep const while this fake has to advance its time
  // there.
  mutable base::SteadyTime now_{};
};

// Base fixture: one server, one connector and both fake clocks per test. Tests change now_
// directly to move the wall clock, since the installed clock function reads that member at each
// call.
class KrakenTest : public ::testing::Test {
 protected:
  // The order matters: the clock is in place before anything can ask for the time, and the server
  // must be up before the connector is built because the connector is given its URL.
  void SetUp() override {
    // The lambda holds a pointer to this fixture, which is why TearDown has to take it out again;
    // left installed, it would read a destroyed object in the next test that asks for the time.
    timeutil::SetClockForTest([this] { return now_; });
    // The precision cache is reset through a free function and so outlives a connector. Without
    // this, instruments fetched by one test would let another skip its fetch, and the tests that
    // count requests would depend on the order they run in.
    resetKrakenFuturesPrecisionCache();
    auto s = ScriptedServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
    conn_ = NewKrakenConnector(std::string(kKey), std::string(kSecret), "ignored", srv_->URL(),
                               true, {WithKrakenReadbackClock(&clock_)});
    // The venue's read of orders by id names none it does not hold.
    srv_->Route("POST", "/derivatives/api/v3/orders/status",
                Answer::JSON(200, R"({"result":"success","orders":[]})"));
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  // Tests that expect rounded sizes and prices call this first. Without it the precision read gets
  // no instrument list.
  void instruments() {
    srv_->Route("GET", "/derivatives/api/v3/instruments",
                Answer::JSON(200, std::string(kInstruments)));
  }
  // Sets the answer for order placement. It stays in force for later orders until it is set again,
  // so a test can send several orders on one acknowledgement.
  void ack(std::string body) {
    srv_->Route("POST", "/derivatives/api/v3/sendorder", Answer::JSON(200, std::move(body)));
  }
  // Returns the newest request on the path. It uses EXPECT with an empty fallback because ASSERT
  // can only return from a void function; a test that sent nothing therefore fails here and goes
  // on with blank fields.
  testing::RecordedRequest last(std::string_view path) {
    auto reqs = srv_->RequestsTo(path);
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? testing::RecordedRequest{} : reqs.back();
  }

  // Members are destroyed in reverse order, so the connector goes before the server it talks to
  // and the clock it holds a pointer to. Keep conn_ last.
  base::Time now_ = kNow;
  FakeReadbackClock clock_;
  std::unique_ptr<ScriptedServer> srv_;
  std::shared_ptr<KrakenConnector> conn_;
};

// Pins three rules. Normalizing trims, upper-cases, adds the PF_ prefix if it is not there and
// turns only the leading BTC into XBT, so BTCBTC becomes PF_XBTBTC. Denormalizing is
// case-sensitive and hands back pf_xbtusd untouched. The comparison tolerates either form, case
// and outer spaces, because it accepts BTCUSD against pf_xbtusd.
TEST(KrakenSymbols, Mapping) {
  EXPECT_EQ(normalizeKrakenSymbol("ethusd"), "PF_ETHUSD");
  EXPECT_EQ(normalizeKrakenSymbol("  PF_ETHUSD "), "PF_ETHUSD");
  EXPECT_EQ(normalizeKrakenSymbol("btcusd"), "PF_XBTUSD");
  EXPECT_EQ(normalizeKrakenSymbol("BTCBTC"), "PF_XBTBTC");
  EXPECT_EQ(denormalizeKrakenSymbol("PF_XBTUSD"), "BTCUSD");
  EXPECT_EQ(denormalizeKrakenSymbol("pf_xbtusd"), "pf_xbtusd");
  EXPECT_TRUE(sameKrakenFuturesSymbol("BTCUSD", "pf_xbtusd"));
  EXPECT_TRUE(sameKrakenFuturesSymbol("PF_XBTUSD", " btcusd"));
  EXPECT_FALSE(sameKrakenFuturesSymbol("ETHUSD", "PF_XBTUSD"));
}

// The same secret and nonce are signed once with an empty form and once with an order form, which
// shows that path and form both enter the result. The last check expects 88 characters: a SHA-512
// HMAC is 64 bytes, and base64 writes 64 bytes as 22 groups of 4.
TEST(KrakenSignature, PinnedAgainstAnIndependentHMAC) {
  // Reference values computed outside this code base (Python hashlib/hmac).
  EXPECT_EQ(
      signKrakenFuturesRequest(kSecret, "/derivatives/api/v3/accounts", kNonce, ""),
      "7PMaPhsmtMRGoEiwI1BIfXUpkWAoBa/bwR02hJRk6U0Y6+xlmjuzyrFRz060SsCjqfsXe+eJRZhGxR5VVCeL4g==");
  EXPECT_EQ(
      signKrakenFuturesRequest(
          kSecret, "/derivatives/api/v3/sendorder", kNonce,
          "limitPrice=65000.5&orderType=lmt&side=buy&size=0.012&symbol=PF_XBTUSD"),
      "Qqltk03o1f+8iq5U6qB+6rVF5XM6ngrKI1fkOjbA2MpUOsHr2dneGm7FA/dHPahNwpnHzZh6Qw61fpPIK5EeEg==");
  // A damaged secret still signs (with what decoded), so the venue is the one to refuse.
  EXPECT_EQ(signKrakenFuturesRequest("c2Vj!!!!", "/api/v3/accounts", kNonce, "").size(), 88u);
}

// The helper reports a failure only for a body that parses and whose result is a non-empty word
// other than success in any case. An unreadable body gives no failure here, so callers have to
// detect that on their own.
TEST(KrakenEnvelope, Reasons) {
  struct Case {
    std::string body;
    std::string want;  // empty: no failure
  };
  // The reason is taken from error first, then from the first message in errors, then from a fixed
  // text, with outer spaces trimmed. The fourth row shows that a result of SUCCESS outweighs a
  // filled error field.
  const std::vector<Case> cases = {
      {R"({"result":"error","error":" apiLimitExceeded "})",
       "kraken refused the request: apiLimitExceeded"},
      {R"({"result":"error","error":"","errors":[{"message":"  bad nonce "}]})",
       "kraken refused the request: bad nonce"},
      {R"({"result":"error"})", "kraken refused the request: (no reason given)"},
      {R"({"result":"SUCCESS","error":"x"})", ""},
      {R"({"result":""})", ""},
      {"<html>not json</html>", ""},
  };
  for (const Case& c : cases) {
    auto err = krakenEnvelopeError(c.body);
    if (c.want.empty()) {
      EXPECT_FALSE(err.has_value()) << c.body;
    } else {
      ASSERT_TRUE(err.has_value()) << c.body;
      EXPECT_EQ(err->Text(), c.want);
    }
  }
}

// Covers the number rules that rounding depends on: how many decimals a tick has, which JSON
// values count as integers, and how a size is cut.
TEST(KrakenNumbers, Rules) {
  double tick = 0;
  // Trailing zeros do not count as decimals. The text 0.0010 gives 3 with a tick of 0.001, the
  // exponent form 1e-05 gives 5, and 10.0 gives 0.
  EXPECT_EQ(krakenFuturesTickDecimals(R"("0.0010")", &tick), 3);
  EXPECT_DOUBLE_EQ(tick, 0.001);
  EXPECT_EQ(krakenFuturesTickDecimals("1e-05", &tick), 5);
  EXPECT_EQ(krakenFuturesTickDecimals("10.0", &tick), 0);
  // A zero tick is refused because no price can be rounded to a multiple of it; null is refused as
  // well, so the caller sees no tick at all.
  EXPECT_FALSE(krakenFuturesTickDecimals("0", &tick).has_value());
  EXPECT_FALSE(krakenFuturesTickDecimals("null", &tick).has_value());
  // Whole numbers are accepted as 3.0 or inside a padded string, while 2.5 is refused. Note the
  // difference between null, which reads as 0, and empty text, which has no value.
  EXPECT_EQ(krakenFuturesJSONInt("3.0"), 3);
  EXPECT_EQ(krakenFuturesJSONInt(R"(" 2 ")"), 2);
  EXPECT_FALSE(krakenFuturesJSONInt("2.5").has_value());
  EXPECT_EQ(krakenFuturesJSONInt("null"), 0);
  EXPECT_FALSE(krakenFuturesJSONInt("").has_value());
  EXPECT_FALSE(krakenFuturesJSONInt("1e300").has_value()) << "no int holds it";
  // Sizes are cut, never rounded up, so an order cannot exceed what was asked: 0.0123 at 3
  // decimals is 0.012 and 5.7 at 0 is 5. A negative precision cuts to a power of ten, so 1234 at
  // -2 becomes 1200.
  EXPECT_EQ(truncateKrakenFuturesSize(0.0123, 3), "0.012");
  EXPECT_EQ(truncateKrakenFuturesSize(2, 2), "2.00");
  EXPECT_EQ(truncateKrakenFuturesSize(5.7, 0), "5");
  EXPECT_EQ(truncateKrakenFuturesSize(1234, -2), "1200");
  // The legacy form has six fixed decimals and is what goes out when no precision is known; the
  // plain number form has no padding.
  EXPECT_EQ(formatKrakenFuturesLegacy(65000.37), "65000.370000");
  EXPECT_EQ(formatKrakenFuturesNumber(10), "10");
  EXPECT_EQ(formatKrakenFuturesNumber(2.5), "2.5");
  // Known venue words map to the program's own in any case. A word without a mapping is passed on
  // in lower case, so Weird becomes weird and STP becomes stp.
  EXPECT_EQ(mapKrakenOrderStatus("PartiallyFilled"), "partial");
  EXPECT_EQ(mapKrakenOrderStatus("untouched"), "pending");
  EXPECT_EQ(mapKrakenOrderStatus("Weird"), "weird");
  EXPECT_EQ(mapKrakenOrderType("POST"), "limit");
  EXPECT_EQ(mapKrakenOrderType("STP"), "stp");
}

// Checks the fixed answers about the connector itself, then that Ping succeeds on a 503. Any HTTP
// answer proves the venue can be reached, and Ping asks no more than that.
TEST_F(KrakenTest, IdentityAndPing) {
  EXPECT_EQ(conn_->Name(), "kraken");
  EXPECT_EQ(conn_->Type(), "kraken");
  EXPECT_EQ(conn_->LiquidityBroker(), "kraken");
  EXPECT_TRUE(conn_->IsTestnet());
  EXPECT_FALSE(conn_->IsMock());
  auto caps = conn_->Capabilities();
  EXPECT_TRUE(caps.SupportsLeverage && caps.SupportsGetOpenOrders && caps.SupportsTPSL);
  EXPECT_EQ(caps.AssetClass, "crypto");
  srv_->Route("GET", "/derivatives/api/v3/tickers", Answer::Text(503, "down"));
  EXPECT_TRUE(conn_->Ping(base::Background()).has_value());
  // Ping goes out unsigned, so it works without valid credentials and uses up no nonce.
  EXPECT_EQ(last("/derivatives/api/v3/tickers").headers.Get("APIKey"), "");
}

// The account list holds just a cash account, so the balance call ends in an error. That is
// intended: the request is complete and signed by then, and its headers are what this test
// examines.
TEST_F(KrakenTest, SignedReadCarriesTheThreeHeaders) {
  srv_->Route(
      "GET", "/derivatives/api/v3/accounts",
      Answer::JSON(200, R"({"result":"success","accounts":{"cash":{"type":"cashAccount"}}})"));
  auto bal = conn_->GetBalance(base::Background());
  ASSERT_FALSE(bal.has_value());
  EXPECT_EQ(bal.error().Text(), "no margin account found");
  auto req = last("/derivatives/api/v3/accounts");
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.headers.Get("APIKey"), kKey);
  // The nonces are compared as text, which orders them as numbers only when both have the same
  // number of digits; the next check makes sure of that. The bound is not an equality since the
  // connector raises a nonce that would repeat.
  EXPECT_GE(req.headers.Get("Nonce"), kNonce) << "the clock's nanoseconds at least";
  EXPECT_EQ(req.headers.Get("Nonce").size(), kNonce.size());
  // The signature is computed again from the nonce that was really sent, so the test holds
  // whatever nonce was chosen. The form is empty because this read has no parameters.
  EXPECT_EQ(req.headers.Get("Authent"),
            signKrakenFuturesRequest(kSecret, "/derivatives/api/v3/accounts",
                                     req.headers.Get("Nonce"), ""));
}

// The venue refuses a nonce it has seen: requests signed while the clock stands still (one
// clock tick) still carry strictly increasing ones.
TEST_F(KrakenTest, NoncesRiseWithinOneClockTick) {
  // A cash account alone makes each balance call fail after its request went out, which is enough
  // here, and the loop below discards those results on purpose.
  srv_->Route(
      "GET", "/derivatives/api/v3/accounts",
      Answer::JSON(200, R"({"result":"success","accounts":{"cash":{"type":"cashAccount"}}})"));
  for (int i = 0; i < 3; ++i) (void)conn_->GetBalance(base::Background());
  auto reqs = srv_->RequestsTo("/derivatives/api/v3/accounts");
  // Stops the test before the nonces are indexed if a request is missing.
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::int64_t> nonces;
  for (const auto& r : reqs) nonces.push_back(std::stoll(r.headers.Get("Nonce")));
  EXPECT_LT(nonces[0], nonces[1]);
  EXPECT_LT(nonces[1], nonces[2]);
}

// An order's parameters travel in the query, sorted by name, and the body stays empty. The
// signature must cover exactly the text that is sent, so the encoded form is built once and used
// for both.
TEST_F(KrakenTest, OrderFormIsTheSignedQueryWithAnEmptyBody) {
  instruments();
  // The fill comes from the execution events. One at 100 and three at 104 give a quantity of 4 and
  // an average of (100 + 312) / 4 = 103. The event type is matched after trimming and without
  // regard to case, and the PLACE event of 9 is left out.
  ack(R"({"result":"success","sendStatus":{"order_id":"o-1","status":"filled",)"
      R"("orderEvents":[{"type":"EXECUTION","amount":1,"price":100},)"
      R"({"type":" execution ","amount":3,"price":104},{"type":"PLACE","amount":9,"price":1}]}})");
  auto res = conn_->PlaceOrder(base::Background(), OrderRequest{.Symbol = "BTCUSD",
                                                                .Side = "buy",
                                                                .Type = "limit",
                                                                .Quantity = 0.0123,
                                                                .Price = 65000.37});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  auto req = last("/derivatives/api/v3/sendorder");
  // The quantity 0.0123 is cut to three decimals, giving 0.012. The price 65000.37 is 130000.74
  // ticks of 0.5, which rounds to 130001 ticks, or 65000.5. So sizes are cut down while prices go
  // to the nearest tick.
  const std::string form = "limitPrice=65000.5&orderType=lmt&side=buy&size=0.012&symbol=PF_XBTUSD";
  EXPECT_EQ(req.query, form);
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.headers.Get("Content-Type"), "");
  EXPECT_EQ(req.headers.Get("Authent"),
            signKrakenFuturesRequest(kSecret, "/derivatives/api/v3/sendorder",
                                     req.headers.Get("Nonce"), form));
  EXPECT_EQ(res->OrderID, "o-1");
  EXPECT_EQ(res->ExchangeOrderID, "o-1");
  // The result names the symbol in the program's form, although the order went out as PF_XBTUSD.
  EXPECT_EQ(res->Symbol, "BTCUSD");
  EXPECT_EQ(res->Status, "filled");
  EXPECT_DOUBLE_EQ(res->FilledQty, 4);
  EXPECT_DOUBLE_EQ(res->AvgPrice, 103);
  EXPECT_TRUE(srv_->RequestsTo("/derivatives/api/v3/openorders").empty());  // no read-back
}

TEST_F(KrakenTest, OrderForms) {
  instruments();
  // Acknowledged as placed but without an order id. This keeps the table on the query alone, since
  // a read-back needs an id to look for.
  ack(R"({"result":"success","sendStatus":{"status":"placed"}})");
  struct Case {
    std::string name;
    OrderRequest req;
    std::string query;
  };
  // Rows differ in which fields survive. Market and stop orders drop the price; a limit order with
  // no price sends none. The stop trigger 65000.25 lies halfway between ticks and goes up to
  // 65000.5, and 3012.5 at tick 1 goes to 3013. When the symbol is unknown, or when cutting would
  // leave nothing (0.0004 at three decimals), the six-decimal form is sent so the venue decides.
  const std::vector<Case> cases = {
      {"market drops its price",
       {.Symbol = "ethusd", .Side = "sell", .Type = "market", .Quantity = 2, .Price = 3000},
       "orderType=mkt&side=sell&size=2.00&symbol=PF_ETHUSD"},
      {"limit without price",
       {.Symbol = "ETHUSD", .Side = "buy", .Type = "LIMIT", .Quantity = 1.239},
       "orderType=lmt&side=buy&size=1.23&symbol=PF_ETHUSD"},
      {"stop with trigger, reduce-only, client id",
       {.Symbol = "BTCUSD",
        .Side = "sell",
        .Type = "stop_market",
        .Quantity = 1,
        .Price = 5,
        .ReduceOnly = true,
        .StopPrice = 65000.25,
        .ClientOrderID = "sl-1"},
       "cliOrdId=sl-1&orderType=stp&reduceOnly=true&side=sell&size=1.000&stopPrice=65000.5&"
       "symbol=PF_XBTUSD"},
      {"unknown symbol goes unrounded",
       {.Symbol = "DOGEUSD", .Side = "buy", .Type = "post", .Quantity = 10, .Price = 0.1234567},
       "limitPrice=0.123457&orderType=post&side=buy&size=10.000000&symbol=PF_DOGEUSD"},
      {"size cut to zero goes unrounded",
       {.Symbol = "BTCUSD", .Side = "buy", .Type = "mkt", .Quantity = 0.0004},
       "orderType=mkt&side=buy&size=0.000400&symbol=PF_XBTUSD"},
      {"negative precision and whole tick",
       {.Symbol = "BIGUSD", .Side = "buy", .Type = "ioc", .Quantity = 1234, .Price = 3012.5},
       "limitPrice=3013&orderType=ioc&side=buy&size=1200&symbol=PF_BIGUSD"},
  };
  for (const Case& c : cases) {
    auto res = conn_->PlaceOrder(base::Background(), c.req);
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().Text();
    // The log grows from row to row, so only the newest request belongs to the current case.
    EXPECT_EQ(last("/derivatives/api/v3/sendorder").query, c.query) << c.name;
    EXPECT_EQ(res->OrderID, "") << c.name;
  }
  // An accepted order without an id runs no read-back.
  EXPECT_TRUE(srv_->RequestsTo("/derivatives/api/v3/openorders").empty());
}

// The step a close's share is floored to before it goes out: what the venue may sell of it.
TEST_F(KrakenTest, TheQuantityStepIsTheSizeStepOrdersAreTruncatedTo) {
  instruments();
  // The step is ten to the minus precision: 3 gives 0.001, 2 gives 0.01 and -2 gives 100. An
  // instrument that is not listed gives an empty step and no error, so a caller must treat empty
  // as unknown and not as zero.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"BTCUSD", "0.001"}, {"PF_ETHUSD", "0.01"}, {"BIGUSD", "100"}, {"DOGEUSD", ""}};
  for (const auto& [symbol, step] : cases) {
    auto got = conn_->OrderQuantityStep(base::Background(), symbol);
    ASSERT_TRUE(got.has_value()) << symbol << ": " << got.error().Text();
    EXPECT_EQ(*got, step) << symbol;
  }
}

// Two refusals the connector makes on its own: an order type it has no mapping for, and a trigger
// order without a trigger price. The messages quote the type and symbol as the caller wrote them,
// except that tp is reported under its mapped name take_profit.
TEST_F(KrakenTest, OrdersRefusedBeforeSending) {
  auto bad = conn_->PlaceOrder(base::Background(),
                               OrderRequest{.Symbol = "BTCUSD", .Side = "buy", .Type = "Trailing"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), R"(kraken futures does not accept order type "Trailing")");
  auto noStop = conn_->PlaceOrder(
      base::Background(),
      OrderRequest{.Symbol = "btcusd", .Side = "sell", .Type = "tp", .Quantity = 1});
  ASSERT_FALSE(noStop.has_value());
  EXPECT_EQ(noStop.error().Text(),
            "kraken futures take_profit order on btcusd needs a trigger price (StopPrice)");
  // Not even the instrument list was read, so these checks come before the precision look-up as
  // well as before the order.
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

TEST_F(KrakenTest, AcknowledgementVerdicts) {
  // The precision read fails for the whole test. Orders are still sent, with unrounded numbers, so
  // the verdict below comes from the acknowledgement and not from this failure.
  srv_->Route("GET", "/derivatives/api/v3/instruments", Answer::Text(500, "x"));
  // Long enough to push the quoted response over the length at which venue bodies are cut in error
  // texts.
  const std::string big(600, 'z');
  struct Case {
    std::string body;
    std::string want;
  };
  // The acknowledgement is judged more strictly than other answers: its result must be exactly
  // success in lower case, so Success counts as a failure although krakenEnvelopeError accepts it.
  // Past that check, a send status that is no acceptance or is absent makes the order rejected,
  // with the response quoted.
  const std::vector<Case> cases = {
      {R"({"result":"Success","sendStatus":{"status":"placed"}})",
       R"(kraken order failed: {"result":"Success","sendStatus":{"status":"placed"}})"},
      {R"({"result":"success","sendStatus":{"status":"insufficientAvailableFunds"}})",
       R"(kraken rejected the order: insufficientAvailableFunds (response: {"result":"success","sendStatus":{"status":"insufficientAvailableFunds"}}))"},
      {R"({"result":"success","sendStatus":{},"pad":")" + big + R"("})",
       "kraken rejected the order: (no sendStatus.status in the response) (response: " +
           truncateVenueBody(R"({"result":"success","sendStatus":{},"pad":")" + big + R"("})") +
           ")"},
  };
  for (const Case& c : cases) {
    ack(c.body);
    auto res = conn_->PlaceOrder(
        base::Background(),
        OrderRequest{.Symbol = "BTCUSD", .Side = "buy", .Type = "market", .Quantity = 1});
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), c.want);
    // Error texts may end up in logs, so neither the secret nor the key may appear in them.
    EXPECT_EQ(res.error().Text().find(kSecret), std::string::npos);
    EXPECT_EQ(res.error().Text().find(kKey), std::string::npos);
  }
  // Guards the test itself. The expected text was built with truncateVenueBody, so without this
  // line a body too short to be cut would still match.
  EXPECT_NE(cases[2].want.find("... (truncated)"), std::string::npos);
}

// The first order meets a failed instrument read and still goes out, unrounded. The failure is
// remembered for thirty seconds, which keeps a burst of orders from each waiting on a broken
// endpoint.
TEST_F(KrakenTest, PrecisionFailureBacksOffThirtySeconds) {
  // The one-time answer is served before the standing route set on the next line, so the first
  // read fails and later ones succeed.
  srv_->Once("GET", "/derivatives/api/v3/instruments", Answer::Text(502, "bad gateway"));
  instruments();
  // The status is filled with an execution event, so no read-back follows and the request counts
  // below belong to the orders and precision reads alone.
  ack(R"({"result":"success","sendStatus":{"status":"filled","orderEvents":[{"type":"EXECUTION","amount":1,"price":1}]}})");
  OrderRequest req{
      .Symbol = "BTCUSD", .Side = "buy", .Type = "limit", .Quantity = 0.0123, .Price = 65000.37};
  ASSERT_TRUE(conn_->PlaceOrder(base::Background(), req).has_value());
  EXPECT_EQ(last("/derivatives/api/v3/sendorder").query,
            "limitPrice=65000.370000&orderType=lmt&side=buy&size=0.012300&symbol=PF_XBTUSD");
  // One second before the pause ends the order goes out with no new read, and the count stays at
  // 1. At exactly 30 seconds the read is tried again, succeeds, and the same order is now rounded
  // to 65000.5 and 0.012.
  now_ = kNow.Add(base::Second * 29);
  ASSERT_TRUE(conn_->PlaceOrder(base::Background(), req).has_value());
  EXPECT_EQ(srv_->RequestsTo("/derivatives/api/v3/instruments").size(), 1u);
  now_ = kNow.Add(base::Second * 30);
  ASSERT_TRUE(conn_->PlaceOrder(base::Background(), req).has_value());
  EXPECT_EQ(srv_->RequestsTo("/derivatives/api/v3/instruments").size(), 2u);
  EXPECT_EQ(last("/derivatives/api/v3/sendorder").query,
            "limitPrice=65000.5&orderType=lmt&side=buy&size=0.012&symbol=PF_XBTUSD");
  // Cached now; a symbol missing from the list fetches every time.
  ASSERT_TRUE(conn_->PlaceOrder(base::Background(), req).has_value());
  EXPECT_EQ(srv_->RequestsTo("/derivatives/api/v3/instruments").size(), 2u);
  // The size and the price each look the symbol up, and each look-up that misses reads the list
  // again. Two orders therefore add four reads to the two already counted, giving 6.
  req.Symbol = "NOPEUSD";
  ASSERT_TRUE(conn_->PlaceOrder(base::Background(), req).has_value());
  ASSERT_TRUE(conn_->PlaceOrder(base::Background(), req).has_value());
  EXPECT_EQ(srv_->RequestsTo("/derivatives/api/v3/instruments").size(), 6u);  // size and price
}

// An order acknowledged as placed with no execution is looked for among the open orders, in case
// it filled in the meantime. Here both reads find it resting and unfilled, so the result is a
// plain pending order.
TEST_F(KrakenTest, ReadbackOfARestingOrder) {
  instruments();
  ack(R"({"result":"success","sendStatus":{"order_id":"o-9","status":"placed"}})");
  srv_->Route(
      "GET", "/derivatives/api/v3/openorders",
      Answer::JSON(
          200, R"({"result":"success","openOrders":[)"
               R"({"order_id":"o-9","symbol":"PF_XBTUSD","side":"buy","orderType":"lmt",)"
               R"("status":"untouched","qty":1,"filled":0,"unfilledSize":1,"filledSize":0}]})"));
  auto res = conn_->PlaceOrder(
      base::Background(),
      OrderRequest{
          .Symbol = "BTCUSD", .Side = "buy", .Type = "limit", .Quantity = 1, .Price = 60000});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  // Two reads two seconds apart: a third would come past the bound of a read-back under the
  // twin lock.
  EXPECT_EQ(srv_->RequestsTo("/derivatives/api/v3/openorders").size(), 2u);
  EXPECT_EQ(res->Status, "pending");
  // With nothing executed there is no average, and the limit price is not put in its place.
  EXPECT_EQ(res->AvgPrice, 0);
}

// An order that left the book before any read found it (filled, or cancelled) is one whose
// fill the connector could not read: whether it opened anything cannot be told, so it is read
// back by its client order id, never booked as merely resting.
TEST_F(KrakenTest, ReadbackOfAnOrderThatLeftTheBookCannotTell) {
  // The acknowledgement gives an id and no execution, and the open orders come back empty. The
  // read-back therefore has neither a resting order nor a fill to report.
  instruments();
  ack(R"({"result":"success","sendStatus":{"order_id":"o-9","status":"placed"}})");
  srv_->Route("GET", "/derivatives/api/v3/openorders",
              Answer::JSON(200, R"({"result":"success","openOrders":[]})"));
  auto res = conn_->PlaceOrder(
      base::Background(),
      OrderRequest{
          .Symbol = "BTCUSD", .Side = "buy", .Type = "limit", .Quantity = 1, .Price = 60000});
  ASSERT_FALSE(res.has_value());
  // Both marks are needed. The unknown outcome tells the caller not to send the order again, and
  // ErrFillNotRead tells it why; the text keeps the venue's order id so the order can still be
  // traced.
  EXPECT_TRUE(net::IsOutcomeUnknown(res.error())) << res.error().Text();
  EXPECT_TRUE(base::Is(res.error(), ErrFillNotRead)) << res.error().Text();
  EXPECT_NE(res.error().Text().find("order o-9"), std::string::npos) << res.error().Text();
}

TEST_F(KrakenTest, OrderStatusAndOpenOrders) {
  // Order a has filledSize 3, which is used in place of its older-looking filled value of 1, and 3
  // filled with 2 unfilled agrees with qty 5. Order b has both size fields at zero, so its numbers
  // come from qty 4 and filled 1.
  srv_->Route(
      "GET", "/derivatives/api/v3/openorders",
      Answer::JSON(
          200,
          R"({"result":"success","openOrders":[)"
          R"({"order_id":"a","symbol":"PF_XBTUSD","side":"sell","orderType":"stp",)"
          R"("status":"partiallyFilled","qty":5,"filled":1,"unfilledSize":2,"filledSize":3,)"
          R"("filledPrice":101.5,"limitPrice":0,"stopPrice":90,"cliOrdId":"sl-7"},)"
          R"({"order_id":"b","symbol":"PF_ETHUSD","side":"buy","orderType":"lmt",)"
          R"("status":"placed","qty":4,"filled":1,"unfilledSize":0,"filledSize":0,"limitPrice":2000}]})"));
  auto st = conn_->GetOrderStatus(base::Background(), "a");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->Symbol, "BTCUSD");
  // The type is passed through the mapping, which leaves stp as it is, while lmt on the second
  // order becomes limit.
  EXPECT_EQ(st->Type, "stp");
  EXPECT_EQ(st->Status, "partial");
  EXPECT_DOUBLE_EQ(st->Quantity, 5);
  EXPECT_DOUBLE_EQ(st->FilledQty, 3);
  EXPECT_DOUBLE_EQ(st->RemainingQty, 2);
  EXPECT_DOUBLE_EQ(st->AvgPrice, 101.5);
  auto b = conn_->GetOrderStatus(base::Background(), "b");
  ASSERT_TRUE(b.has_value());
  EXPECT_DOUBLE_EQ(b->Quantity, 4);
  EXPECT_DOUBLE_EQ(b->FilledQty, 1);
  // Neither resting, nor named by the status read, nor among the account's fills.
  srv_->Route("GET", "/derivatives/api/v3/fills",
              Answer::JSON(200, R"({"result":"success","fills":[]})"));
  // Order ids are matched with their case: the book holds a, and asking for A finds nothing. The
  // error comes only after the open orders, the status read and the fills have all come back
  // without it.
  auto missing = conn_->GetOrderStatus(base::Background(), "A");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "order not found");

  auto open = conn_->GetOpenOrders(base::Background());
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].ClientOrderID, "sl-7");
  EXPECT_DOUBLE_EQ((*open)[0].StopPrice, 90);
  EXPECT_EQ((*open)[1].OrderType, "limit");
  EXPECT_DOUBLE_EQ((*open)[1].Price, 2000);
  EXPECT_EQ((*open)[1].Status, "pending");

  // A venue error inside a 200 answer has to surface as an error. Taken for an empty list, it
  // would tell the caller that no orders rest.
  srv_->Route("GET", "/derivatives/api/v3/openorders",
              Answer::JSON(200, R"({"result":"error","error":"authenticationError"})"));
  auto refused = conn_->GetOpenOrders(base::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "kraken refused the request: authenticationError");
  srv_->Route("GET", "/derivatives/api/v3/openorders",
              Answer::JSON(200, R"({"result":"success","openOrders":[{"qty":"1"}]})"));
  // Open orders must have numeric quantities; the string 1 fails the whole read, unlike the
  // instrument list, where numbers in strings are accepted. The caller gets an error and not a
  // partial list.
  EXPECT_FALSE(conn_->GetOpenOrders(base::Background()).has_value());
}

// An order no longer resting, and off the page of recent fills, is read by its id or client id
// from the venue's order status read, with the price of the fills listed.
TEST_F(KrakenTest, AnOrderThatLeftTheBookIsReadByItsIDs) {
  // The book is empty, which forces both look-ups below past the open orders and on to the status
  // read.
  srv_->Route("GET", "/derivatives/api/v3/openorders",
              Answer::JSON(200, R"({"result":"success","openOrders":[]})"));
  srv_->Route("POST", "/derivatives/api/v3/orders/status",
              [](const net::HandlerContext& hc, const net::Request&) {
                const net::Values q = net::ParseQuery(hc.RawQuery()).value_or(net::Values{});
                // The handler answers for the order id and for the client id alike, and says it
                // knows nothing for other ids. A look-up that sent its id under the wrong
                // parameter would come back empty and fail the test.
                const bool ours = q.Get("orderIds") == "g-1" || q.Get("cliOrdIds") == "zvgone";
                net::Response r;
                r.status = 200;
                r.body = ours ? R"({"result":"success","orders":[{"order":{"type":"ORDER",)"
                                R"("orderId":"g-1","cliOrdId":"zvgone","symbol":"PF_XBTUSD",)"
                                R"("side":"sell","quantity":2,"filled":2},)"
                                R"("status":"FULLY_EXECUTED","updateReason":null}]})"
                              : R"({"result":"success","orders":[]})";
                return r;
              });
  // The status read carries quantities but no price, so the average of 101 can only come from this
  // fill.
  srv_->Route("GET", "/derivatives/api/v3/fills",
              Answer::JSON(200, R"({"result":"success","fills":[)"
                                R"({"order_id":"g-1","cliOrdId":"zvgone","symbol":"PF_XBTUSD",)"
                                R"("side":"sell","size":2,"price":101}]})"));
  auto st = conn_->GetOrderStatus(base::Background(), "g-1");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // FULLY_EXECUTED is mapped to the program's word filled, and the quantity 2 comes along with it.
  EXPECT_EQ(st->Status, "filled");
  EXPECT_DOUBLE_EQ(st->FilledQty, 2);
  EXPECT_DOUBLE_EQ(st->AvgPrice, 101);
  EXPECT_EQ(st->Symbol, "BTCUSD");
  EXPECT_EQ(last("/derivatives/api/v3/orders/status").query, "orderIds=g-1");

  // The same order found through its client id. The result has two layers: an error if the venue
  // could not be read, and inside it an optional that is empty when there is no such order. Both
  // are checked before use.
  auto found = conn_->FindOrderByClientID(base::Background(), "BTCUSD", "zvgone");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->OrderID, "g-1");
  EXPECT_EQ((*found)->Status, "filled");
  EXPECT_DOUBLE_EQ((*found)->AvgPrice, 101);
  EXPECT_EQ(last("/derivatives/api/v3/orders/status").query, "cliOrdIds=zvgone");
}

TEST_F(KrakenTest, Cancel) {
  srv_->Route("POST", "/derivatives/api/v3/cancelorder",
              Answer::JSON(200, R"({"result":"success","cancelStatus":{"status":"cancelled"}})"));
  // The space in the id becomes a plus sign in the query. The signature below is checked over that
  // encoded text, because signing the raw id would not match what the venue receives.
  ASSERT_TRUE(conn_->CancelOrder(base::Background(), "o 1").has_value());
  auto req = last("/derivatives/api/v3/cancelorder");
  EXPECT_EQ(req.query, "order_id=o+1");
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.headers.Get("Authent"),
            signKrakenFuturesRequest(kSecret, "/derivatives/api/v3/cancelorder",
                                     req.headers.Get("Nonce"), "order_id=o+1"));
  // A refused cancel names the order and quotes the answer, so the caller can tell which one of
  // several failed.
  srv_->Route("POST", "/derivatives/api/v3/cancelorder",
              Answer::JSON(200, R"({"result":"error","error":"x"})"));
  auto bad = conn_->CancelOrder(base::Background(), "o-2");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), R"(cancel order o-2 failed: {"result":"error","error":"x"})");
  srv_->Route("POST", "/derivatives/api/v3/cancelorder", Answer::Text(200, "nope"));
  // An answer of 200 that cannot be parsed is not taken as a successful cancel. The order may
  // still be resting, and the caller has to hear about it.
  auto garbled = conn_->CancelOrder(base::Background(), "o-3");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(garbled.error().Text().starts_with("parse cancel response: "));
}

// A signed request carries the key and signature in its headers, so a redirect answer must end the
// call. The 302 is reported as an error and one request is counted.
TEST_F(KrakenTest, RedirectsAreRefused) {
  net::Headers h;
  h.Set("Location", "http://127.0.0.1:1/steal");
  srv_->Route("GET", "/derivatives/api/v3/accounts", Answer{.status = 302, .headers = h});
  auto bal = conn_->GetBalance(base::Background());
  ASSERT_FALSE(bal.has_value());
  EXPECT_EQ(srv_->RequestCount(), 1u);
  EXPECT_EQ(bal.error().Text().find(kSecret), std::string::npos);
}

// The server takes the order and holds back its answer while the caller gives up. Sending it again
// could open the position twice, so exactly one request may reach the venue.
TEST_F(KrakenTest, TimedOutOrderIsNotResent) {
  instruments();
  auto held = srv_->HoldNext("POST", "/derivatives/api/v3/sendorder");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Starts as an error, so the test cannot pass on a result the thread did not write.
  base::Result<OrderResult> res = base::Unexpected(base::NewError("not run"));
  std::thread t([&, c = ctx] {
    res = conn_->PlaceOrder(
        c, OrderRequest{.Symbol = "BTCUSD", .Side = "buy", .Type = "market", .Quantity = 1});
  });
  // Waiting until the order has arrived makes the cancel hit a request already at the venue.
  // Cancelled earlier, the order might not be sent at all and the count below would prove nothing.
  ASSERT_TRUE(held->WaitArrived(base::Second * 10));
  cancel();
  // The join comes before the release, which shows that cancelling alone ends the call: the answer
  // is still held back when PlaceOrder returns. It also makes res readable from this thread.
  t.join();
  held->Release();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(srv_->RequestsTo("/derivatives/api/v3/sendorder").size(), 1u);
}

// Checks which account the balance is taken from when the venue lists several, and then what the
// account info and the credential check make of the same endpoint.
TEST_F(KrakenTest, Balance) {
  struct Case {
    std::string name;
    std::string accounts;
    std::string currency;
    double total;
    std::string shape;
    double pnl;
  };
  // A multi-collateral account wins even against a margin account holding 99999. Without one, the
  // largest margin account counts, measured in its own currency: b is in ETH and lists 50 only
  // under xbt, so it counts as nothing and a wins with 2 XBT. The shape is set only for the
  // multi-collateral account.
  const std::vector<Case> cases = {
      {"multi-collateral wins",
       R"({"flex":{"type":"multiCollateralMarginAccount","portfolioValue":1000,"availableMargin":800,)"
       R"("initialMargin":150,"pnl":-5},"fi_xbtusd":{"type":"marginAccount","currency":"xbt",)"
       R"("balances":{"xbt":99999}}})",
       "USD", 1000, "mark_to_market", -5},
      {"largest margin account",
       R"({"a":{"type":"marginAccount","currency":"XBT","balances":{"xbt":2},"auxiliary":{"pnl":0.5}},)"
       R"("b":{"type":"marginAccount","currency":"ETH","balances":{"xbt":50}},"c":{"type":"cashAccount"}})",
       "XBT", 2, "", 0.5},
  };
  for (const Case& c : cases) {
    srv_->Route("GET", "/derivatives/api/v3/accounts",
                Answer::JSON(200, R"({"result":"success","accounts":)" + c.accounts + "}"));
    auto bal = conn_->GetBalance(base::Background());
    ASSERT_TRUE(bal.has_value()) << c.name << ": " << bal.error().Text();
    EXPECT_EQ(bal->Currency, c.currency) << c.name;
    EXPECT_DOUBLE_EQ(bal->TotalBalance, c.total) << c.name;
    EXPECT_EQ(bal->Shape, c.shape) << c.name;
    EXPECT_DOUBLE_EQ(bal->UnrealizedPnL, c.pnl) << c.name;
  }
  // The route still holds the accounts of the last case, so this reads margin accounts and gets
  // its values without another setup.
  auto info = conn_->GetAccountInfo(base::Background());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->AccountID, "kraken-margin");
  EXPECT_EQ(info->BrokerType, "kraken");
  EXPECT_EQ(info->MaxLeverage, 50);
  EXPECT_EQ(info->PositionMode, "one-way");
  EXPECT_EQ(info->MarginMode, "cross");
  srv_->Route("GET", "/derivatives/api/v3/accounts",
              Answer::JSON(200, R"({"result":"error","errors":[{"message":"apiKey invalid"}]})"));
  // The credential check passes on the venue's own reason, here the first message of the errors
  // list since the error field is absent.
  auto v = conn_->ValidateCredentials(base::Background());
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), "kraken refused the request: apiKey invalid");
}

// Three rows with separate purposes: a closed ETH position of size 0, a full XBT short, and a SOL
// row with a capitalised side and no leverage field. The close test below uses the same rows.
constexpr std::string_view kPositions =
    R"({"result":"success","openPositions":[)"
    R"({"symbol":"PF_ETHUSD","side":"long","size":0,"price":1},)"
    R"({"symbol":"PF_XBTUSD","side":"short","size":0.5,"price":60000,"markPrice":61000,"pnl":-500,)"
    R"("liquidationThreshold":90000,"maxFixedLeverage":10},)"
    R"({"symbol":"PF_SOLUSD","side":"Short","size":3,"price":100}]})";

TEST_F(KrakenTest, PositionsAndLeverageRead) {
  srv_->Route("GET", "/derivatives/api/v3/openpositions",
              Answer::JSON(200, std::string(kPositions)));
  auto all = conn_->GetPositions(base::Background());
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  // The row of size 0 is dropped, leaving two of three. The side is compared exactly, so short
  // stays short while Short reads as long, which also settles the side a close of that row uses.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Symbol, "BTCUSD");
  EXPECT_EQ((*all)[0].Side, "short");
  EXPECT_DOUBLE_EQ((*all)[0].LiquidationPrice, 90000);
  EXPECT_EQ((*all)[1].Side, "long");
  auto one = conn_->GetPosition(base::Background(), "pf_xbtusd");
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_DOUBLE_EQ((*one)->Quantity, 0.5);
  // No position is a successful answer with an empty optional, not an error, so callers can tell
  // it from a failed read.
  auto none = conn_->GetPosition(base::Background(), "ETHUSD");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Three different answers: 10 from the position row, 0 when the position has no leverage field,
  // and 1 when there is no position. The fallback of -1 keeps a failed read apart from all three.
  EXPECT_EQ(conn_->GetLeverage(base::Background(), "btcusd").value_or(-1), 10);
  EXPECT_EQ(conn_->GetLeverage(base::Background(), "SOLUSD").value_or(-1), 0);
  EXPECT_EQ(conn_->GetLeverage(base::Background(), "ADAUSD").value_or(-1), 1);
}

TEST_F(KrakenTest, ClosePosition) {
  instruments();
  srv_->Route("GET", "/derivatives/api/v3/openpositions",
              Answer::JSON(200, std::string(kPositions)));
  ack(R"({"result":"success","sendStatus":{"order_id":"c-1","status":"filled",)"
      R"("orderEvents":[{"type":"EXECUTION","amount":0.5,"price":61000}]}})");
  // No quantity means the whole position. The side is the opposite of the position's, so a short
  // of 0.5 is bought back, and reduce-only keeps the order from opening a new one if the position
  // has shrunk by then.
  auto res = conn_->ClosePosition(base::Background(), "BTCUSD", std::nullopt);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(last("/derivatives/api/v3/sendorder").query,
            "orderType=mkt&reduceOnly=true&side=buy&size=0.500&symbol=PF_XBTUSD");
  // The requested 7 is more than the 3 held and is sent as asked, with reduce-only as the limit.
  // It goes out with six decimals because the precision of 2.5 for this instrument is unusable.
  ASSERT_TRUE(conn_->ClosePosition(base::Background(), "SOLUSD", 7.0).has_value());
  EXPECT_EQ(last("/derivatives/api/v3/sendorder").query,
            "orderType=mkt&reduceOnly=true&side=sell&size=7.000000&symbol=PF_SOLUSD");
  auto none = conn_->ClosePosition(base::Background(), "ETHUSD", std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no position found");
  // The error can be recognised by type, so a caller that wanted the position gone can treat this
  // as done.
  EXPECT_TRUE(base::Is(none.error(), ErrNothingToReduce));

  // A share of the position is cut to the size step; one below a step would be refused by the
  // venue on every try, so it is refused here, once, and nothing is sent.
  ASSERT_TRUE(conn_->ClosePosition(base::Background(), "BTCUSD", 0.0015).has_value());
  EXPECT_EQ(last("/derivatives/api/v3/sendorder").query,
            "orderType=mkt&reduceOnly=true&side=buy&size=0.001&symbol=PF_XBTUSD");
  // Counted before the call, so the check at the end shows that the close of 0.0004 added no
  // request.
  const std::size_t sent = srv_->RequestsTo("/derivatives/api/v3/sendorder").size();
  auto tiny = conn_->ClosePosition(base::Background(), "BTCUSD", 0.0004);
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(tiny.error().Text(),
            "kraken futures: a close of 0.0004 on PF_XBTUSD is less than its size step 0.001; "
            "nothing was sent");
  // The refusal is marked as a local one and its outcome as known, so a caller neither looks for
  // an order nor repeats the close. PlaceOrder treats the same size differently and sends it
  // unrounded.
  EXPECT_TRUE(AsLocalSizeRefusal(tiny.error()).has_value());
  EXPECT_FALSE(net::IsOutcomeUnknown(tiny.error()));
  EXPECT_EQ(srv_->RequestsTo("/derivatives/api/v3/sendorder").size(), sent);
}

TEST_F(KrakenTest, SetLeverage) {
  srv_->Route("PUT", "/derivatives/api/v3/leveragepreferences",
              Answer::JSON(200, R"({"result":"SUCCESS"})"));
  // Zero and negative leverage are refused before a request is made, as the request count after
  // these calls confirms.
  for (double bad : {0.0, -2.0}) {
    auto r = conn_->SetLeverage(base::Background(), "btcusd", bad);
    ASSERT_FALSE(r.has_value());
  }
  EXPECT_EQ(conn_->SetLeverage(base::Background(), "btcusd", -2).error().Text(),
            "SetLeverage(btcusd): leverage must be positive, got -2");
  EXPECT_EQ(srv_->RequestCount(), 0u);
  // The route answers SUCCESS in capitals, so the confirmation is accepted in any case.
  ASSERT_TRUE(conn_->SetLeverage(base::Background(), "btcusd", 20).has_value());
  auto req = last("/derivatives/api/v3/leveragepreferences");
  EXPECT_EQ(req.method, "PUT");
  // Even for a PUT the parameters go in the query, sorted by name, and that same text is signed.
  EXPECT_EQ(req.query, "maxLeverage=20&symbol=PF_XBTUSD");
  EXPECT_EQ(req.headers.Get("Authent"),
            signKrakenFuturesRequest(kSecret, "/derivatives/api/v3/leveragepreferences",
                                     req.headers.Get("Nonce"), "maxLeverage=20&symbol=PF_XBTUSD"));
  struct Case {
    Answer answer;
    std::string want;
  };
  const std::string big(700, 'e');
  // Success has to be stated. An HTTP failure quotes the cut body, a venue error gives its reason,
  // and an answer that parses but has no result is reported as not confirmed. The last is stricter
  // than krakenEnvelopeError, which finds no failure in a body without a result.
  const std::vector<Case> cases = {
      {Answer::Text(500, big),
       "SetLeverage(btcusd): kraken futures http 500: " + truncateVenueBody(big)},
      {Answer::JSON(200, R"({"result":"error","error":"invalidLeverage"})"),
       "SetLeverage(btcusd): kraken refused the request: invalidLeverage"},
      {Answer::JSON(200, R"({"status":"ok"})"),
       R"(SetLeverage(btcusd): kraken futures did not confirm the leverage preference: {"status":"ok"})"},
  };
  for (const Case& c : cases) {
    srv_->Route("PUT", "/derivatives/api/v3/leveragepreferences", c.answer);
    auto r = conn_->SetLeverage(base::Background(), "btcusd", 2.5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // A 200 with text that is not JSON is a parse error under the same prefix as the others. Only
  // the start is compared, as the rest is the parser's wording.
  srv_->Route("PUT", "/derivatives/api/v3/leveragepreferences", Answer::Text(200, "nope"));
  EXPECT_TRUE(conn_->SetLeverage(base::Background(), "btcusd", 2.5)
                  .error()
                  .Text()
                  .starts_with("SetLeverage(btcusd): parse response: "));
}

TEST_F(KrakenTest, LeveragePreference) {
  // The venue's symbol is in lower case here and still matches BTCUSD, because symbols are
  // compared after normalizing.
  srv_->Route("GET", "/derivatives/api/v3/leveragepreferences",
              Answer::JSON(200, R"({"result":"success","leveragePreferences":[)"
                                R"({"symbol":"pf_xbtusd","maxLeverage":7}]})"));
  auto found = conn_->GetLeveragePreference(base::Background(), "BTCUSD");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_TRUE(found->Found);
  EXPECT_EQ(found->Leverage, 7);
  auto none = conn_->GetLeveragePreference(base::Background(), "ETHUSD");
  ASSERT_TRUE(none.has_value());
  // A symbol without a stored preference is not an error. Found separates it from a stored value,
  // so callers must check it before using Leverage.
  EXPECT_FALSE(none->Found);
  // The read takes the whole list and picks the symbol out afterwards, so no symbol is sent.
  EXPECT_EQ(last("/derivatives/api/v3/leveragepreferences").query, "");
  srv_->Route("GET", "/derivatives/api/v3/leveragepreferences", Answer::Text(403, "denied"));
  auto denied = conn_->GetLeveragePreference(base::Background(), "ETHUSD");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Text(), "kraken futures http 403: denied");
}

TEST_F(KrakenTest, FactoryRule) {
  // Built without a decryptor, which is enough because this connection carries its key and secret
  // in the clear.
  auto factory = NewConnectorFactory(nullptr, std::nullopt, nullptr,
                                     {WithVenueConstructor("kraken", CreateKrakenConnector)});
  srv_->Route("GET", "/derivatives/api/v3/accounts",
              Answer::JSON(200, R"({"result":"success","accounts":{"m":{"type":"marginAccount",)"
                                R"("currency":"USD","balances":{"usd":5}}}})"));
  ConnectionConfig cfg{.ConnectionID = "c-1",
                       .BrokerType = "kraken",
                       .IsTestnet = false,
                       .BaseURL = srv_->URL(),
                       .APIKey = "key-1",
                       .APISecret = std::string(kSecret)};
  auto c = factory->Create(cfg);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->Name(), "kraken");
  EXPECT_FALSE((*c)->IsTestnet());
  // The factory's connector may be wrapped, so it is unwrapped before the cast; the calls around
  // it go through the wrapper as a real caller's would.
  ASSERT_NE(std::dynamic_pointer_cast<KrakenConnector>(Unwrapped(*c)), nullptr);
  ASSERT_TRUE((*c)->ValidateCredentials(base::Background()).has_value());
  // The key of the connection config arrives in the header, which shows the factory handed it on
  // to the connector.
  EXPECT_EQ(last("/derivatives/api/v3/accounts").headers.Get("APIKey"), "key-1");

  // A testnet connection (such as one saved in the vault before that was refused) would trade
  // real funds on the live host: refused before anything is built or sent.
  srv_->ClearRequests();
  // The same config with only this flag changed, so the refusal can have no other cause. The rule
  // belongs to the factory's constructor function: the fixture builds its connector directly with
  // the testnet flag set.
  cfg.IsTestnet = true;
  auto refused = factory->Create(cfg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrKrakenNoTestnet)) << refused.error().Text();
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

// Opens "enc:<text>" to <text>; anything else is corrupt.
class KrakenStubDecryptor : public FieldDecryptor {
 public:
  base::Result<std::string> DecryptBytes(std::string_view sealed) const override {
    if (!sealed.starts_with("enc:")) return base::Unexpected(base::NewError("corrupt"));
    return std::string(sealed.substr(4));
  }
};

TEST_F(KrakenTest, FactoryRuleOpensTheSealedPassphrase) {
  // All three sealed fields are opened through this stub. Only the passphrase is spoiled in the
  // second half, so the error has to come from it.
  auto factory = NewConnectorFactory(std::make_shared<KrakenStubDecryptor>(), std::nullopt, nullptr,
                                     {WithVenueConstructor("kraken", CreateKrakenConnector)});
  ConnectionConfig cfg{.ConnectionID = "c-1",
                       .BrokerType = "kraken",
                       .BaseURL = srv_->URL(),
                       .EncryptedAPIKey = "enc:key-1",
                       .EncryptedAPISecret = "enc:" + std::string(kSecret),
                       .EncryptedPassphrase = "enc:pass"};
  // A first success shows that the config is good, and that the key, secret and passphrase were
  // all opened.
  ASSERT_TRUE(factory->Create(cfg).has_value());
  cfg.EncryptedPassphrase = "garbled";
  auto refused = factory->Create(cfg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "failed to decrypt Kraken passphrase: corrupt");
}

// ---- protective legs ----

constexpr std::string_view kShortBTC =
    R"({"result":"success","openPositions":[{"symbol":"PF_XBTUSD","side":"short","size":0.5}]})";
// An empty list with a successful result, for tests where the position is not yet visible or gone.
constexpr std::string_view kNoPositions = R"({"result":"success","openPositions":[]})";
// A definite refusal by the venue. As its outcome is known, the move tests use it where the
// previous level should be re-armed straight away.
constexpr std::string_view kRefused = R"({"result":"error","error":"invalidPrice"})";

// Own stop (venue type "stop"), own take-profit, the user's stop, and an own stop elsewhere.
constexpr std::string_view kRestingLegs =
    R"({"result":"success","openOrders":[)"
    R"({"order_id":"s-1","symbol":"PF_XBTUSD","side":"buy","orderType":"stop","qty":0.5,)"
    R"("stopPrice":70000,"cliOrdId":"sl-1"},)"
    R"({"order_id":"t-1","symbol":"PF_XBTUSD","side":"buy","orderType":"take_profit","qty":0.5,)"
    R"("stopPrice":50000,"cliOrdId":"tp-1"},)"
    R"({"order_id":"u-1","symbol":"PF_XBTUSD","side":"buy","orderType":"stp","qty":0.5,)"
    R"("stopPrice":80000,"cliOrdId":"mine"},)"
    R"({"order_id":"e-1","symbol":"PF_ETHUSD","side":"sell","orderType":"stp","qty":1,)"
    R"("stopPrice":1000,"cliOrdId":"sl-9"}]})";

// Builds an acknowledgement of an order that rests. The id is pasted in without escaping, so it
// must hold no quotes or backslashes.
std::string placed(std::string_view id) {
  return R"({"result":"success","sendStatus":{"order_id":")" + std::string(id) +
         R"(","status":"placed"}})";
}

// Adds a short of 0.5 on PF_XBTUSD and four resting orders to the base fixture, with cancels
// accepted. These answers are fixed: placing or cancelling does not change what the open orders
// show.
class KrakenProtectionTest : public KrakenTest {
 protected:
  void SetUp() override {
    // The base must run first, since it creates the server that the routes below are set on.
    KrakenTest::SetUp();
    instruments();
    srv_->Route("GET", "/derivatives/api/v3/openpositions",
                Answer::JSON(200, std::string(kShortBTC)));
    srv_->Route("GET", "/derivatives/api/v3/openorders",
                Answer::JSON(200, std::string(kRestingLegs)));
    srv_->Route("POST", "/derivatives/api/v3/cancelorder",
                Answer::JSON(200, R"({"result":"success"})"));
  }
  // Returns the queries in the order the log holds them, so tests can check which leg was sent
  // first.
  std::vector<std::string> queries(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& r : srv_->RequestsTo(path)) out.push_back(r.query);
    return out;
  }
  // The leg's query with its client order id replaced by "<prefix>N".
  static std::string masked(const std::string& q) {
    // Client ids differ on each placement and cannot be compared literally. The captured sl or tp
    // is kept, so a leg sent under the wrong prefix still fails the comparison.
    static const base::Regexp kOwnID = base::Regexp::MustCompile("cliOrdId=(sl|tp)-[0-9a-z]+");
    return kOwnID.ReplaceAll(q, "cliOrdId=${1}-N");
  }
};

// Resting orders come back under several type names, and this folds them into the two kinds the
// connector places. An order counts as the connector's own only if its client id has the prefix of
// that kind, which is what keeps a user's stop from being cancelled.
TEST(KrakenProtectiveKinds, Table) {
  EXPECT_EQ(krakenFuturesProtectiveKind(" STP "), "stp");
  EXPECT_EQ(krakenFuturesProtectiveKind("stop"), "stp");
  EXPECT_EQ(krakenFuturesProtectiveKind("Stop_Loss"), "stp");
  EXPECT_EQ(krakenFuturesProtectiveKind("take_profit"), "take_profit");
  EXPECT_EQ(krakenFuturesProtectiveKind("TakeProfit"), "take_profit");
  EXPECT_EQ(krakenFuturesProtectiveKind("lmt"), "");
  EXPECT_EQ(krakenFuturesOwnLegPrefix("stp"), "sl-");
  EXPECT_EQ(krakenFuturesOwnLegPrefix("take_profit"), "tp-");
  EXPECT_TRUE(krakenFuturesLegIsOurs("stp", Order{.ClientOrderID = "sl-12"}));
  EXPECT_FALSE(krakenFuturesLegIsOurs("stp", Order{.ClientOrderID = "tp-12"}));
  EXPECT_FALSE(krakenFuturesLegIsOurs("take_profit", Order{.ClientOrderID = "sl-12"}));
  EXPECT_TRUE(krakenFuturesLegIsOurs("take_profit", Order{.ClientOrderID = "tp-1"}));
  // Without a protective kind nothing is ours, even when the client id has a known prefix.
  EXPECT_FALSE(krakenFuturesLegIsOurs("", Order{.ClientOrderID = "sl-1"}));
}

TEST_F(KrakenProtectionTest, SetLegsSendExactOrdersAndKeepEarlierOnes) {
  ack(placed("n-1"));
  // The position is short, so the leg buys, and its size is the full 0.5. The trigger 70000.3 is
  // 140000.6 ticks of 0.5 and goes to 140001 ticks, or 70000.5.
  ASSERT_TRUE(conn_->SetStopLoss(base::Background(), "BTCUSD", 70000.3).has_value());
  ASSERT_TRUE(conn_->SetStopLoss(base::Background(), "BTCUSD", 71000).has_value());
  ASSERT_TRUE(conn_->SetTakeProfit(base::Background(), "BTCUSD", 50000).has_value());
  auto sent = queries("/derivatives/api/v3/sendorder");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(masked(sent[0]),
            "cliOrdId=sl-N&orderType=stp&reduceOnly=true&side=buy&size=0.500&stopPrice=70000.5&"
            "symbol=PF_XBTUSD");
  // A whole trigger still shows one decimal, because the tick of 0.5 has one.
  EXPECT_EQ(masked(sent[1]),
            "cliOrdId=sl-N&orderType=stp&reduceOnly=true&side=buy&size=0.500&stopPrice=71000.0&"
            "symbol=PF_XBTUSD");
  EXPECT_EQ(masked(sent[2]),
            "cliOrdId=tp-N&orderType=take_profit&reduceOnly=true&side=buy&size=0.500&"
            "stopPrice=50000.0&symbol=PF_XBTUSD");
  EXPECT_NE(sent[0], sent[1]);  // fresh ids, and both stops rest
  EXPECT_TRUE(srv_->RequestsTo("/derivatives/api/v3/cancelorder").empty());
  // A trigger order is judged by its acknowledgement: no fill read-back reads or waits, so a
  // stop and take-profit pair is placed well inside the protection bound.
  EXPECT_TRUE(srv_->RequestsTo("/derivatives/api/v3/openorders").empty());
  // The fake clock has not moved, so no Sleep was called during the three placements.
  EXPECT_EQ(clock_.Now(), base::SteadyTime{});
}

// A position may show up shortly after its opening order, so the connector looks again before it
// gives up. It must have one: the position decides the side and size of the leg.
TEST_F(KrakenProtectionTest, PositionWait) {
  ack(placed("n-1"));
  srv_->Route("GET", "/derivatives/api/v3/openpositions",
              Answer::JSON(200, std::string(kNoPositions)));
  const base::SteadyTime start = clock_.Now();
  auto none = conn_->SetStopLoss(base::Background(), "BTCUSD", 70000);
  ASSERT_FALSE(none.has_value());
  // Three reads have two gaps between them, 2 x 750 ms = 1500 ms. There is no wait after the last
  // read.
  EXPECT_EQ(clock_.Now() - start, (base::Millisecond * 1500).Chrono());  // 3 reads, 750 ms apart
  EXPECT_EQ(none.error().Text(),
            "SetStopLoss: no open position on BTCUSD after 3 read(s); a protective order cannot "
            "be sided or sized without one");
  EXPECT_EQ(srv_->RequestsTo("/derivatives/api/v3/openpositions").size(), 3u);
  EXPECT_TRUE(srv_->RequestsTo("/derivatives/api/v3/sendorder").empty());

  // Now the read itself fails. Waiting helps only when the position is not there yet, so a venue
  // error ends the call at once.
  srv_->Route("GET", "/derivatives/api/v3/openpositions",
              Answer::JSON(200, R"({"result":"error","error":"apiLimitExceeded"})"));
  auto bad = conn_->SetTakeProfit(base::Background(), "BTCUSD", 50000);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "SetTakeProfit: reading the open position on BTCUSD to size its protective order: "
            "kraken refused the request: apiLimitExceeded");
  // Three reads from the first half and one from this one, so the failed read was not repeated.
  EXPECT_EQ(srv_->RequestsTo("/derivatives/api/v3/openpositions").size(), 4u);
}

// Cancels the caller's context instead of waiting.
class CancellingClock : public ReadbackClock {
 public:
  explicit CancellingClock(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  base::SteadyTime Now() const override { return {}; }
  // The cancel takes effect inside the wait, so the error returned is that of a caller giving up
  // between two reads, the case the next test needs.
  base::Result<void> Sleep(const base::Context& ctx, base::Duration) const override {
    cancel_();
    if (auto err = ctx.Err()) return base::Unexpected(err);
    return {};
  }

 private:
  base::CancelFunc cancel_;
};

TEST_F(KrakenProtectionTest, CancelledContextEndsThePositionWait) {
  srv_->Route("GET", "/derivatives/api/v3/openpositions",
              Answer::JSON(200, std::string(kNoPositions)));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Declared before the connector, which keeps a pointer to it, so it is destroyed after the
  // connector.
  CancellingClock clock(cancel);
  auto conn = NewKrakenConnector("k", std::string(kSecret), "", srv_->URL(), true,
                                 {WithKrakenReadbackClock(&clock)});
  auto res = conn->SetStopLoss(ctx, "BTCUSD", 70000);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), base::ErrCanceled)) << res.error().Text();
  // One read happened, then the cancelled wait ended the call. The error keeps the cancellation
  // recognisable and is not turned into a missing position.
  EXPECT_EQ(srv_->RequestsTo("/derivatives/api/v3/openpositions").size(), 1u);
}

// The account's trigger orders as a book: a leg placed rests until it is cancelled. The next
// placements and cancels can be refused, lost (no answer, nothing done) or carried out with the
// answer lost; a placement can also be taken late (no answer, and the leg reaches the book only
// when Land says so, as an engine that queued it would place it).
class KrakenLegBook {
 public:
  // What the next placement or cancel does. Lost, carried and late all answer with a 504 and
  // differ only in what happened to the book, which the connector can learn just by reading the
  // open orders. A cancel treats late like carried.
  enum class Fault { kNone, kRefuse, kLost, kCarried, kLate };
  // One resting trigger order. Side and quantity are not kept, since the rows always show a buy of
  // 0.5.
  struct Leg {
    std::string id, symbol, type, client;
    double stop = 0;
  };

  // Takes over the three order routes. The handlers keep a pointer to this book, so it has to live
  // for as long as requests may arrive.
  void Install(ScriptedServer& srv) {
    srv.Route("GET", "/derivatives/api/v3/openorders",
              [this](const net::HandlerContext&, const net::Request&) {
                // Requests are served apart from the test's own thread, so the handlers and the
                // test's methods share one lock.
                std::lock_guard lock(mu_);
                std::string rows;
                for (const Leg& l : legs_) {
                  // The quoting verb writes each text as a quoted string, which gives valid JSON
                  // for the plain ids used here. The rows are joined with commas, and an empty
                  // book gives an empty list.
                  rows += (rows.empty() ? "" : ",") +
                          base::Sprintf(R"({"order_id":%q,"symbol":%q,"side":"buy",)"
                                        R"("orderType":%q,"status":"untouched","qty":0.5,)"
                                        R"("stopPrice":%v,"cliOrdId":%q})",
                                        l.id, l.symbol, l.type, l.stop, l.client);
                }
                return json(200, R"({"result":"success","openOrders":[)" + rows + "]}");
              });
    srv.Route("POST", "/derivatives/api/v3/sendorder",
              [this](const net::HandlerContext& hc, const net::Request&) {
                const net::Values q = net::ParseQuery(hc.RawQuery()).value_or(net::Values{});
                std::lock_guard lock(mu_);
                // One fault is taken per placement, before anything else, so the plan lines up
                // with the order in which legs are sent.
                const Fault f = next(sends_);
                if (f == Fault::kRefuse) return json(200, std::string(kRefused));
                // The id is given out even if the leg is then lost, so ids can have gaps. A
                // refused placement uses none up, as it returned above.
                const Leg leg{base::Sprintf("n-%d", ++next_), q.Get("symbol"), q.Get("orderType"),
                              q.Get("cliOrdId"), base::ParseFloat(q.Get("stopPrice")).value_or(0)};
                if (f == Fault::kLate) {
                  late_.push_back(leg);
                } else if (f != Fault::kLost) {
                  legs_.push_back(leg);
                }
                // Any fault that gets this far hides the verdict behind a 504, including the one
                // where the leg did reach the book.
                if (f != Fault::kNone) return json(504, "Gateway Time-out");
                return json(200, R"({"result":"success","sendStatus":{"order_id":")" + leg.id +
                                     R"(","status":"placed"}})");
              });
    srv.Route("POST", "/derivatives/api/v3/cancelorder",
              [this](const net::HandlerContext& hc, const net::Request&) {
                const std::string id =
                    net::ParseQuery(hc.RawQuery()).value_or(net::Values{}).Get("order_id");
                std::lock_guard lock(mu_);
                // Cancels have their own plan, so a test can fail a cancel without counting the
                // placements around it.
                const Fault f = next(cancels_);
                if (f == Fault::kRefuse) return json(200, R"({"result":"error"})");
                // Only a lost cancel leaves the leg resting. An id that is not in the book erases
                // nothing and is still answered as a success.
                if (f != Fault::kLost) {
                  std::erase_if(legs_, [&](const Leg& l) { return l.id == id; });
                }
                if (f != Fault::kNone) return json(504, "Gateway Time-out");
                return json(200, R"({"result":"success"})");
              });
  }
  // Puts a leg in the book without a request, for orders that rest before the test begins.
  void Rest(Leg l) {
    std::lock_guard lock(mu_);
    legs_.push_back(std::move(l));
  }
  // Replaces what is left of both plans. Faults are used front first, and once a list is empty its
  // requests succeed.
  void Fail(std::deque<Fault> sends, std::deque<Fault> cancels) {
    std::lock_guard lock(mu_);
    sends_ = std::move(sends);
    cancels_ = std::move(cancels);
  }
  // The legs taken late reach the book now.
  void Land() {
    std::lock_guard lock(mu_);
    // Late legs go behind those already resting, so in the test a re-armed stop comes before the
    // one that landed late.
    for (Leg& l : late_) legs_.push_back(std::move(l));
    late_.clear();
  }
  // Our legs on PF_XBTUSD, "stp:70000 take_profit:50000", in the venue's order.
  std::string Ours() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const Leg& l : legs_) {
      if (l.symbol != "PF_XBTUSD" ||
          !(l.client.starts_with("sl-") || l.client.starts_with("tp-"))) {
        continue;
      }
      // The type stop is written as stp, so an earlier stop and a newly placed one read the same
      // in the expected text.
      out += (out.empty() ? "" : " ") +
             base::Sprintf("%s:%v", l.type == "stop" ? "stp" : l.type, l.stop);
    }
    return out;
  }
  // Returns the first of our stops in book order. With two resting this is the one that has rested
  // longer, and with none it is empty, which matches the empty stop id of a failed move.
  std::string OurStopID() const {
    std::lock_guard lock(mu_);
    for (const Leg& l : legs_) {
      if (l.symbol == "PF_XBTUSD" && l.client.starts_with("sl-")) return l.id;
    }
    return "";
  }
  // Used to show that the user's order and the one on the other instrument are untouched by a
  // move.
  bool Holds(const std::string& id) const {
    std::lock_guard lock(mu_);
    return std::any_of(legs_.begin(), legs_.end(), [&](const Leg& l) { return l.id == id; });
  }

 private:
  static net::Response json(int status, std::string body) {
    net::Response r;
    r.status = status;
    r.headers.Set("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  }
  // Takes the next planned fault or none. It does no locking of its own, so the caller must
  // already hold mu_.
  static Fault next(std::deque<Fault>& q) {
    if (q.empty()) return Fault::kNone;
    const Fault f = q.front();
    q.pop_front();
    return f;
  }

  // Mutable so the const look-ups can lock it. It guards all the members below.
  mutable std::mutex mu_;
  std::vector<Leg> legs_;
  std::vector<Leg> late_;  // taken, not yet in the book
  std::deque<Fault> sends_, cancels_;
  // Raised before use, so the first id is n-1. The n prefix keeps placed legs apart from the ones
  // set up by the fixture.
  int next_ = 0;
};

// A short of 0.5 BTC with our stop (venue type "stop") at 70000 and take-profit at 50000, the
// user's own stop, and an own stop on another instrument.
class KrakenMoveTest : public KrakenProtectionTest {
 protected:
  void SetUp() override {
    KrakenProtectionTest::SetUp();
    // Installed after the base SetUp, so the book's handlers replace the fixed answers for open
    // orders, placements and cancels. The position and instrument answers stay as they were.
    book_ = std::make_unique<KrakenLegBook>();
    book_->Install(*srv_);
    book_->Rest({"s-1", "PF_XBTUSD", "stop", "sl-1", 70000});
    book_->Rest({"t-1", "PF_XBTUSD", "take_profit", "tp-1", 50000});
    book_->Rest({"u-1", "PF_XBTUSD", "stp", "mine", 80000});
    book_->Rest({"e-1", "PF_ETHUSD", "stp", "sl-9", 1000});
  }
  std::unique_ptr<KrakenLegBook> book_;
};

TEST_F(KrakenMoveTest, AStopMoveReplacesOnlyTheOwnStop) {
  auto id = conn_->ModifyTPSLReporting(base::Background(), "BTCUSD", std::nullopt, 71000);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // The reported id is that of the new stop, so the caller can record it and recognise the leg on
  // its next move.
  EXPECT_EQ(*id, book_->OurStopID());
  // Just s-1 is cancelled. The take-profit is left because no new level was given, the user's stop
  // u-1 because its client id lacks the prefix, and e-1 because it is on another instrument.
  EXPECT_EQ(queries("/derivatives/api/v3/cancelorder"), std::vector<std::string>{"order_id=s-1"});
  auto sent = queries("/derivatives/api/v3/sendorder");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(masked(sent[0]),
            "cliOrdId=sl-N&orderType=stp&reduceOnly=true&side=buy&size=0.500&stopPrice=71000.0&"
            "symbol=PF_XBTUSD");

  // A take-profit move leaves the stops alone and reports no stop.
  auto tp = conn_->ModifyTPSLReporting(base::Background(), "BTCUSD", 49000, std::nullopt);
  ASSERT_TRUE(tp.has_value()) << tp.error().Text();
  EXPECT_EQ(*tp, "");
  // The stop comes first because the take-profit was cancelled and placed again, which puts it at
  // the end of the book.
  EXPECT_EQ(book_->Ours(), "stp:71000 take_profit:49000");
  EXPECT_TRUE(book_->Holds("u-1") && book_->Holds("e-1"));

  // Neither level: nothing is sent.
  srv_->TakeRequests();
  EXPECT_TRUE(conn_->ModifyTPSL(base::Background(), "BTCUSD", std::nullopt, std::nullopt));
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

// A move of both levels to 71000 and 49000, by how its steps end.
// Another connection of the account may hold the rest of the one position: a leg closes the
// share the engine names (reduce-only), not the whole position.
TEST_F(KrakenMoveTest, ALegClosesTheShareItIsSizedTo) {
  auto venue = conn_->ProtectiveOrders("BTCUSD");
  ASSERT_TRUE(venue.has_value());
  // The stop s-1 is passed as recorded so that the move may replace it. The size of 0.2 goes into
  // the leg as 0.200, although the fixture's position is 0.5.
  const StopMoveOutcome moved =
      MoveProtection(base::Background(), "BTCUSD", **venue,
                     StopMoveRequest{.stopLoss = 71000, .recorded = {"s-1"}, .size = 0.2});
  ASSERT_TRUE(moved.failure.IsNil()) << moved.failure.Text();
  auto sent = queries("/derivatives/api/v3/sendorder");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(masked(sent[0]),
            "cliOrdId=sl-N&orderType=stp&reduceOnly=true&side=buy&size=0.200&stopPrice=71000.0&"
            "symbol=PF_XBTUSD");
}

TEST_F(KrakenMoveTest, MoveOutcomes) {
  using F = KrakenLegBook::Fault;
  // The text a refused placement carries. The connector adds the name of the setter in front, so
  // the expected messages below build on this piece.
  const std::string refused = "kraken order failed: " + std::string(kRefused);
  // The planned faults, our legs left in the book and the failure text. An empty text means
  // success, and lost says whether the position has ended up without a stop.
  struct Case {
    std::string name;
    std::deque<F> sends, cancels;
    std::string ours;  // afterwards
    std::string text;  // "" for success
    bool lost = false;
  };
  // The order inside ours tells what happened. A leg that was cancelled and placed again moves to
  // the end, so stp:70000 take_profit:50000 after a refused stop means both were placed again.
  // Placements run stop first: with the plan none, refuse, the stop at 71000 succeeds, the
  // take-profit at 49000 is refused and the third placement re-arms 50000. With refuse, refuse,
  // both 71000 and 70000 fail and only the take-profit returns.
  const Case cases[] = {
      {"moved", {}, {}, "stp:71000 take_profit:49000", ""},
      {"new stop refused, previous re-armed",
       {F::kRefuse},
       {},
       "stp:70000 take_profit:50000",
       "BTCUSD: stop move to 71000 refused (SetStopLoss: " + refused +
           "); the previous stop at 70000 was re-armed"},
      {"new stop without a verdict, carried out",
       {F::kCarried},
       {},
       "stp:71000 take_profit:49000",
       ""},
      {"new stop without a verdict, not carried out",
       {F::kLost},
       {},
       "stp:70000 take_profit:50000",
       "BTCUSD: stop move to 71000 not confirmed (SetStopLoss: "},
      {"new stop and its re-arm refused",
       {F::kRefuse, F::kRefuse},
       {},
       "take_profit:50000",
       "BTCUSD: STOP MOVE FAILED AND THE POSITION IS NOW UNPROTECTED -- the previous stop at 70000 "
       "was cancelled, the new stop at 71000 was refused (SetStopLoss: " +
           refused + "), and re-arming the previous level also failed (SetStopLoss: " + refused +
           "): no stop is resting at the venue",
       true},
      {"new take-profit refused, previous re-armed",
       {F::kNone, F::kRefuse},
       {},
       "stp:71000 take_profit:50000",
       "BTCUSD: take-profit move to 49000 refused (SetTakeProfit: " + refused +
           "); the previous take-profit at 50000 was re-armed"},
      {"stop cancel refused, the take-profit put back",
       {},
       {F::kRefuse},
       "stp:70000 take_profit:50000",
       "modify tp/sl on BTCUSD: cancel the resting stop s-1 (sl-1) refused, the previous stop "
       "still rests, the take-profit was re-armed at 50000 and nothing new was placed: cancel "
       "order s-1 failed: {\"result\":\"error\"}"},
      {"stop and take-profit cancels refused",
       {},
       {F::kRefuse, F::kRefuse},
       "stp:70000 take_profit:50000",
       "modify tp/sl on BTCUSD: cancel the resting stop s-1 (sl-1) refused, the previous stop "
       "still rests and nothing was placed: cancel order s-1 failed: {\"result\":\"error\"}"},
      {"stop cancel without a verdict, not carried out",
       {},
       {F::kLost},
       "stp:70000 take_profit:50000",
       "modify tp/sl on BTCUSD: 1 cancelled order(s) still listed after 10 read(s); refusing to "
       "place over them; the take-profit was re-armed at 50000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run again for each case to get a new server, connector and book; otherwise legs and unused
    // faults of one case would leak into the next.
    SetUp();
    book_->Fail(c.sends, c.cancels);
    // The take-profit level comes before the stop level in this call. Swapped, both would be on
    // the wrong side of the short position.
    const StopMoveOutcome move = conn_->moveProtection(base::Background(), "BTCUSD", 49000, 71000);
    EXPECT_EQ(book_->Ours(), c.ours);
    EXPECT_TRUE(book_->Holds("u-1") && book_->Holds("e-1")) << "orders not ours stay";
    // Also covers the lost case, where both sides are empty because no stop of ours is resting.
    EXPECT_EQ(move.stopID, book_->OurStopID());
    // Searching backwards from position 0 tests for a prefix, since some expected texts stop where
    // the wording of the lost answer begins. An absent failure prints as <nil>.
    EXPECT_EQ(move.failure.Text().rfind(c.text.empty() ? "<nil>" : c.text, 0), 0u)
        << move.failure.Text();
    EXPECT_EQ(base::Is(move.failure, ErrProtectionLost), c.lost);
  }

  // A new setup whose book is then hidden behind a failing read of the open orders.
  SetUp();
  srv_->Route("GET", "/derivatives/api/v3/openorders",
              Answer::JSON(200, R"({"result":"error","error":"apiLimitExceeded"})"));
  auto unread = conn_->ModifyTPSL(base::Background(), "BTCUSD", 49000, 71000);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().Text(),
            "modify tp/sl on BTCUSD: read resting orders: kraken refused the request: "
            "apiLimitExceeded");
  // Nothing was cancelled. Without knowing which legs rest, a move could take away a stop it is
  // unable to put back.
  EXPECT_TRUE(srv_->RequestsTo("/derivatives/api/v3/cancelorder").empty());
}

// A stop move whose new stop got no answer, and whose leg reaches the book only after the move
// has looked for it and re-armed the previous level: the move names the late leg's client order
// id (the one it was told to place the stop under), so that neither stop rests named nowhere. The
// next move takes the late leg for one of its own and replaces it with the rest; a sweep by that
// id cancels it; the look-up by client order id finds it.
TEST_F(KrakenMoveTest, AStopThatLandsLateIsNamedAndFoundAgain) {
  using F = KrakenLegBook::Fault;
  // The owner goes into the client ids of the legs, which ties them to one connection of the
  // account.
  const std::string owner = "conn-a";
  // Makes new ids at each call. The new stop and its re-arm get separate ids, so if both end up in
  // the book they can be told apart.
  auto names = [&] {
    return StopNames{.owner = owner,
                     .stop = ProtectiveClientOrderID(kOwnStopPrefix, owner),
                     .rearmStop = ProtectiveClientOrderID(kOwnStopPrefix, owner)};
  };
  // Each move is given the stop resting before it, as the twin records it: the fixture's stop
  // of an earlier build names no connection, and is conn-a's by that record alone.
  auto moveTo = [&](double stop, const StopNames& n, const std::string& unconfirmed) {
    // This lambda returns a value, so it uses EXPECT, as ASSERT could not return from it. Reading
    // OurStopID here gives the stop resting just before the move.
    auto venue = conn_->ProtectiveOrders("BTCUSD");
    EXPECT_TRUE(venue.has_value());
    return MoveProtection(base::Background(), "BTCUSD", **venue,
                          StopMoveRequest{.stopLoss = stop,
                                          .recorded = {book_->OurStopID()},
                                          .names = n,
                                          .unconfirmedClientID = unconfirmed});
  };
  const StopNames first = names();
  // One fault only: the new stop at 71000 gets no answer and is held back, while the re-arm that
  // follows goes through.
  book_->Fail({F::kLate}, {});
  const StopMoveOutcome late = moveTo(71000, first, "");
  EXPECT_EQ(late.failure.Text().rfind("BTCUSD: stop move to 71000 not confirmed (SetStopLoss: ", 0),
            0u)
      << late.failure.Text();
  // The id comes from the names passed in, not from the venue, which gave no answer. That is why
  // the caller has to choose the ids before the move.
  EXPECT_EQ(late.unconfirmed, first.stop);
  auto sent = queries("/derivatives/api/v3/sendorder");
  // Two placements, the new stop and then the re-arm, each under the id chosen for it.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("cliOrdId=" + first.stop), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("cliOrdId=" + first.rearmStop), std::string::npos) << sent[1];
  // The take-profit is now first, since this move did not touch it while the stop was cancelled
  // and placed again behind it.
  EXPECT_EQ(book_->Ours(), "take_profit:50000 stp:70000");

  book_->Land();
  EXPECT_EQ(book_->Ours(), "take_profit:50000 stp:70000 stp:71000");
  // Once landed, the leg can be found by the id the move reported, and it is resting, not filled.
  auto found = conn_->FindOrderByClientID(base::Background(), "BTCUSD", late.unconfirmed);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Status, "pending");

  // A sweep by the late leg's id cancels it alone.
  {
    auto venue = conn_->ProtectiveOrders("BTCUSD");
    ASSERT_TRUE(venue.has_value());
    // The sweep is given one client id and the owner. The re-armed stop at 70000 has the same
    // owner but is not named, so it stays.
    const SweepOutcome swept =
        SweepProtection(base::Background(), "BTCUSD", **venue,
                        SweepRequest{.clientOrderIDs = {late.unconfirmed}, .owner = owner});
    EXPECT_TRUE(swept.failure.IsNil()) << swept.failure.Text();
    EXPECT_EQ(swept.cancelled, 1);
    EXPECT_EQ(book_->Ours(), "take_profit:50000 stp:70000");
  }

  // Landed again (a second move's late stop): the next move finds it by its id and replaces it
  // with the re-armed one, leaving one stop.
  const StopNames second = names();
  book_->Fail({F::kLate}, {});
  // Ends as the first move did: 70000 is re-armed and 71000 is still to land, under a new id.
  const StopMoveOutcome again = moveTo(71000, second, "");
  EXPECT_EQ(again.unconfirmed, second.stop);
  book_->Land();
  // Both stops rest when this move starts. The one at 70000 is first in the book and is passed as
  // recorded, and the one at 71000 is known by its unconfirmed id, so both are cancelled before
  // 72000 is placed.
  const StopMoveOutcome next = moveTo(72000, names(), again.unconfirmed);
  EXPECT_TRUE(next.failure.IsNil()) << next.failure.Text();
  // Empty once the new stop has been acknowledged, so the caller has no id left to follow up.
  EXPECT_EQ(next.unconfirmed, "");
  EXPECT_EQ(book_->Ours(), "take_profit:50000 stp:72000");
  EXPECT_EQ(next.stopID, book_->OurStopID());
  EXPECT_TRUE(book_->Holds("u-1") && book_->Holds("e-1")) << "orders not ours stay";
}

// The move a caller makes through ModifyTPSLReporting uses the view the engine is given
// (ProtectiveOrders): its legs go out under client order ids of the program's own.
TEST_F(KrakenMoveTest, ModifyTPSLReportingMovesTheSameView) {
  auto id = conn_->ModifyTPSLReporting(base::Background(), "BTCUSD", std::nullopt, 71000);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // Only the one new stop was placed, so the newest request is the leg to examine.
  const std::string q = last("/derivatives/api/v3/sendorder").query;
  const std::size_t at = q.find("cliOrdId=");
  ASSERT_NE(at, std::string::npos);
  // The number 9 is the length of cliOrdId=, so the substring is the bare id up to the next
  // parameter.
  EXPECT_TRUE(IsOwnStopClientOrderID(q.substr(at + 9, q.find('&', at) - at - 9))) << q;
}

// ---- order book ----

TEST_F(KrakenTest, OrderBookParsesSortsAndDropsBadRows) {
  // The result says error, yet a usable book is accepted: this read goes by the orderBook part.
  // Prices and quantities may be numbers or padded strings. Bid 102 is dropped for a quantity of 0
  // and bid -1 for its price.
  srv_->Route("GET", "/derivatives/api/v3/orderbook",
              Answer::JSON(200, R"({"result":"error","orderBook":{)"
                                R"("bids":[[100,1],["101.5","2"],[102,0],[-1,3]],)"
                                R"("asks":[[105,1],[103," 0.5 "]]}})"));
  auto book = conn_->FetchBook(base::Background(), " btcusd ");
  ASSERT_TRUE(book.has_value()) << book.error().Text();
  EXPECT_FALSE(book->Degraded);
  ASSERT_EQ(book->Snapshot.Bids.size(), 2u);
  // Best price first on both sides. Bids are sorted downwards, 101.5 then 100, and asks upwards,
  // so 103 comes before 105 although the venue sent them the other way round.
  EXPECT_DOUBLE_EQ(book->Snapshot.Bids[0].Price, 101.5);
  EXPECT_DOUBLE_EQ(book->Snapshot.Bids[0].Qty, 2);
  EXPECT_DOUBLE_EQ(book->Snapshot.Bids[1].Price, 100);
  ASSERT_EQ(book->Snapshot.Asks.size(), 2u);
  EXPECT_DOUBLE_EQ(book->Snapshot.Asks[0].Price, 103);
  EXPECT_DOUBLE_EQ(book->Snapshot.Asks[0].Qty, 0.5);
  // The time comes from the fixture's wall clock, so it can be compared exactly.
  EXPECT_EQ(book->Snapshot.FetchedAt, kNow);
  auto req = last("/derivatives/api/v3/orderbook");
  EXPECT_EQ(req.query, "symbol=PF_XBTUSD");
  EXPECT_EQ(req.headers.Get("APIKey"), "");  // unsigned
  EXPECT_EQ(req.headers.Get("Authent"), "");

  // The venue's own form of the symbol gives the same query, without a second prefix.
  ASSERT_TRUE(conn_->FetchBook(base::Background(), "PF_XBTUSD").has_value());
  EXPECT_EQ(last("/derivatives/api/v3/orderbook").query, "symbol=PF_XBTUSD");
  EXPECT_EQ(srv_->RequestsTo("/derivatives/api/v3/orderbook").size(), 2u);  // nothing cached
  EXPECT_EQ(conn_->LiquidityBroker(), "kraken");
  // Liquidity code can find the book through a cast from the general connector pointer, so the
  // connector class must keep deriving from this interface.
  EXPECT_NE(std::dynamic_pointer_cast<liquidity::Estimator>(ConnectorPtr(conn_)), nullptr);
}

TEST_F(KrakenTest, OrderBookFailures) {
  // Blank input is refused before a request is made, as the count of 0 below shows.
  auto blank = conn_->FetchBook(base::Background(), "   ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "kraken: symbol required");
  EXPECT_EQ(srv_->RequestCount(), 0u);

  const std::string longBody(5000, 'x');
  srv_->Once("GET", "/derivatives/api/v3/orderbook", Answer::Text(404, longBody));
  auto missing = conn_->FetchBook(base::Background(), "BTCUSD");
  ASSERT_FALSE(missing.has_value());
  // The body is quoted whole, all 5000 characters, unlike order and leverage errors, which cut it.
  EXPECT_EQ(missing.error().Text(), "kraken orderbook http 404: " + longBody);

  // A row of the wrong shape fails the whole book: text for a price, three elements, a boolean, or
  // an object where a list belongs. A well-formed row with a zero quantity is merely dropped, as
  // the test above shows.
  for (std::string body : {
           std::string("not json"),
           std::string(R"({"orderBook":{"bids":[["abc",1]],"asks":[]}})"),
           std::string(R"({"orderBook":{"bids":[[1,2,3]],"asks":[]}})"),
           std::string(R"({"orderBook":{"bids":[[1,true]],"asks":[]}})"),
           std::string(R"({"orderBook":{"bids":{},"asks":[]}})"),
           std::string(R"({"orderBook":[]})"),
       }) {
    srv_->Once("GET", "/derivatives/api/v3/orderbook", Answer::JSON(200, body));
    auto bad = conn_->FetchBook(base::Background(), "BTCUSD");
    ASSERT_FALSE(bad.has_value()) << body;
    EXPECT_TRUE(bad.error().Text().starts_with("kraken orderbook parse: ")) << bad.error().Text();
  }
}

// ---- orders whose outcome the venue never told ----

std::vector<testing::OrderOutcomeCase> krakenOutcomeCases() {
  // The last flag of each row says whether the venue may hold the order. Server errors, unreadable
  // answers and an acknowledgement without a status leave that open. A rate limit does not, even
  // on a 503, since the order was turned away. A client id already in use counts as unknown
  // because an order under that id exists. The shared helper receives these rows and returns the
  // full list.
  return testing::OrderOutcomeCases({
      {"5xx page", Answer::Text(503, "<html>Service Unavailable</html>"), {}, true},
      {"5xx with a venue error",
       Answer::JSON(500, R"({"result":"error","error":"Unavailable"})"),
       {},
       true},
      {"acknowledged without a status",
       Answer::JSON(200, R"({"result":"success","sendStatus":{"order_id":"o-9"}})"),
       {},
       true},
      {"client order id already in use",
       Answer::JSON(200,
                    R"({"result":"success","sendStatus":{"status":"clientOrderIdAlreadyExist"}})"),
       {},
       true},
      {"unreadable 2xx", Answer::Text(200, "<html>upstream</html>"), {}, true},
      {"429 rate limit",
       Answer::JSON(429, R"({"result":"error","error":"apiLimitExceeded"})"),
       {},
       false},
      {"rate limit on a 503",
       Answer::JSON(503, R"({"result":"error","error":"apiLimitExceeded"})"),
       {},
       false},
      {"refusal", Answer::JSON(200, std::string(kRefused)), {}, false},
      {"rejected",
       Answer::JSON(200,
                    R"({"result":"success","sendStatus":{"status":"insufficientAvailableFunds"}})"),
       {},
       false},
      // A word the venue does not document as a refusal says nothing of the order.
      {"a status the venue does not document",
       Answer::JSON(200, R"({"result":"success","sendStatus":{"order_id":"o-9",)"
                         R"("status":"unknownError"}})"),
       {},
       true},
  });
}

// An order that ended with part of it executed reports what executed as a fill, never as a
// refusal a caller would send again.
TEST_F(KrakenTest, AnOrderThatEndedAfterAPartialExecutionIsAFill) {
  instruments();
  // The final status is cancelled, yet 0.2 of the 0.5 was executed at 61000. The execution
  // decides, so the call succeeds and the caller learns about the position it now has.
  ack(R"({"result":"success","sendStatus":{"order_id":"o-5","status":"cancelled",)"
      R"("orderEvents":[{"type":"EXECUTION","amount":0.2,"price":61000}]}})");
  auto r = conn_->PlaceOrder(
      base::Background(),
      OrderRequest{
          .Symbol = "BTCUSD", .Side = "buy", .Type = "ioc", .Quantity = 0.5, .Price = 61000});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->OrderID, "o-5");
  // The venue's word is kept. Callers must look at the filled quantity and not take the status as
  // proof that nothing was opened.
  EXPECT_EQ(r->Status, "cancelled");
  EXPECT_DOUBLE_EQ(r->FilledQty, 0.2);
  EXPECT_DOUBLE_EQ(r->AvgPrice, 61000);
  EXPECT_TRUE(srv_->RequestsTo("/derivatives/api/v3/openorders").empty()) << "nothing to read back";
}

TEST_F(KrakenTest, OrderOutcomeIsUnknownOnlyWhenTheVenueMayHoldTheOrder) {
  instruments();
  // The row's flag must match exactly in both directions. A false unknown makes the caller search
  // for an order that does not exist, and a false refusal may make it send the order twice.
  for (const testing::OrderOutcomeCase& c : krakenOutcomeCases()) {
    SCOPED_TRACE(c.name);
    auto transport = testing::NewPassThroughTransport();
    testing::ScriptOrderOutcome(c, *srv_, *transport, "POST", "/derivatives/api/v3/sendorder");
    // A new connector for each case, as the transport is handed over when it is built. The
    // read-back clock is the fake one, so a wait would not slow the test.
    auto conn = NewKrakenConnector(
        std::string(kKey), std::string(kSecret), "", srv_->URL(), false,
        {WithKrakenHTTPClient(testing::NewClientOn(transport)), WithKrakenReadbackClock(&clock_)});
    auto r = conn->PlaceOrder(base::Background(), OrderRequest{.Symbol = "BTCUSD",
                                                               .Side = "buy",
                                                               .Type = "market",
                                                               .Quantity = 1,
                                                               .ClientOrderID = "zvabc"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(net::IsOutcomeUnknown(r.error()), c.unknown) << r.error().Text();
    // One attempt in each case, counted at the transport. The connector leaves the decision to
    // send again to its caller.
    EXPECT_EQ(transport->RequestsTo("POST", "/derivatives/api/v3/sendorder").size(), 1u);
  }
  // The client order id travels as given.
  EXPECT_NE(last("/derivatives/api/v3/sendorder").query.find("cliOrdId=zvabc"), std::string::npos);
}

TEST_F(KrakenTest, CancelOutcome) {
  // An order the venue had already filled, or no longer holds, was not cancelled: the venue said
  // so, so the outcome is known.
  const std::vector<std::pair<Answer, bool>> cases = {
      {Answer::Text(502, "Bad Gateway"), true},
      {Answer::Text(200, "nope"), true},
      {Answer::JSON(200, R"({"result":"error","error":"x"})"), false},
      {Answer::Text(429, "Too Many Requests"), false},
      {Answer::JSON(200, R"({"result":"success","cancelStatus":{"status":"filled"}})"), false},
      {Answer::JSON(200, R"({"result":"success","cancelStatus":{"status":"notFound"}})"), false},
  };
  // A 502 and an unreadable 200 leave the cancel open, while a venue error, a 429, or the words
  // filled and notFound settle it. All six count as failures, because in none of them did the
  // venue confirm the cancel.
  for (const auto& [answer, unknown] : cases) {
    srv_->Route("POST", "/derivatives/api/v3/cancelorder", answer);
    auto r = conn_->CancelOrder(base::Background(), "o-1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(net::IsOutcomeUnknown(r.error()), unknown) << r.error().Text();
  }
}

TEST_F(KrakenTest, ReadsBeforeTheOrderNeverCountAsSent) {
  auto transport = testing::NewPassThroughTransport();
  // The reads that come before an order fail in the transport. The same kind of fault on the order
  // itself could leave its outcome open, but here no order has been sent yet.
  transport->On("GET", "/derivatives/api/v3/openpositions",
                testing::FakeAnswer::Fail(testing::TransportFaults()[2].err));
  transport->On("GET", "/derivatives/api/v3/openorders",
                testing::FakeAnswer::Fail(testing::TransportFaults()[2].err));
  auto conn = NewKrakenConnector(
      std::string(kKey), std::string(kSecret), "", srv_->URL(), false,
      {WithKrakenHTTPClient(testing::NewClientOn(transport)), WithKrakenReadbackClock(&clock_)});
  // The close and the stop fail while reading the position, and the move fails while reading the
  // resting orders. The three errors must be known outcomes, or the caller would look for an order
  // that was never placed.
  auto closed = conn->ClosePosition(base::Background(), "BTCUSD", std::nullopt);
  auto stop = conn->SetStopLoss(base::Background(), "BTCUSD", 70000);
  auto moved = conn->ModifyTPSL(base::Background(), "BTCUSD", std::nullopt, 70000);
  for (const base::Error& err : {closed.error(), stop.error(), moved.error()}) {
    EXPECT_FALSE(net::IsOutcomeUnknown(err)) << err.Text();
  }
  EXPECT_TRUE(srv_->RequestsTo("/derivatives/api/v3/sendorder").empty());
}

TEST_F(KrakenTest, FindOrderByClientID) {
  srv_->Route("GET", "/derivatives/api/v3/openorders",
              Answer::JSON(200, R"({"result":"success","openOrders":[{"order_id":"r-1",)"
                                R"("symbol":"PF_XBTUSD","side":"buy","orderType":"lmt","status":)"
                                R"("untouched","qty":1,"filled":0,"cliOrdId":"zvrest"}]})"));
  // The fills of one order are put together by client id: 1 at 100 and 3 at 104 give 4 at (100 +
  // 312) / 4 = 103. The row of another order lies between them and must not be counted.
  srv_->Route("GET", "/derivatives/api/v3/fills",
              Answer::JSON(200, R"({"result":"success","fills":[)"
                                R"({"order_id":"f-1","cliOrdId":"zvfill","symbol":"PF_XBTUSD",)"
                                R"("side":"buy","size":1,"price":100},)"
                                R"({"order_id":"x-1","cliOrdId":"other","symbol":"PF_XBTUSD",)"
                                R"("side":"buy","size":5,"price":1},)"
                                R"({"order_id":"f-1","cliOrdId":"zvfill","symbol":"PF_XBTUSD",)"
                                R"("side":"buy","size":3,"price":104}]})"));
  // Found among the open orders, where untouched maps to pending.
  auto resting = conn_->FindOrderByClientID(base::Background(), "BTCUSD", "zvrest");
  ASSERT_TRUE(resting.has_value()) << resting.error().Text();
  ASSERT_TRUE(resting->has_value());
  EXPECT_EQ((*resting)->OrderID, "r-1");
  EXPECT_EQ((*resting)->Status, "pending");

  auto filled = conn_->FindOrderByClientID(base::Background(), "BTCUSD", "zvfill");
  ASSERT_TRUE(filled.has_value()) << filled.error().Text();
  ASSERT_TRUE(filled->has_value());
  EXPECT_EQ((*filled)->OrderID, "f-1");
  EXPECT_EQ((*filled)->Symbol, "BTCUSD");
  // No source names a status for this order; it is derived from the fills.
  EXPECT_EQ((*filled)->Status, "filled");
  EXPECT_EQ((*filled)->FilledQty, 4);
  EXPECT_EQ((*filled)->AvgPrice, 103);

  // Neither resting, nor named by the status read (which names an ended order for 5 seconds
  // only), nor filled: it never arrived or ended unfilled, and the venue cannot say which.
  auto unknown = conn_->FindOrderByClientID(base::Background(), "BTCUSD", "zvnever");
  // The search ends in an error and not in an empty optional. An empty answer would say that the
  // order does not exist, and the caller might then send it again.
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().Text().find("cannot be told"), std::string::npos)
      << unknown.error().Text();
  EXPECT_TRUE(base::Is(unknown.error(), ErrCannotSayNone)) << "asking again will not tell";

  // A full page of fills may not reach back to the order: the venue has not said it is gone.
  std::string page = R"({"result":"success","fills":[)";
  // Builds 100 fills that all belong to another order; the comma is left out before the first row.
  for (int i = 0; i < 100; ++i) {
    page +=
        std::string(i ? "," : "") +
        R"({"order_id":"x","cliOrdId":"other","symbol":"PF_XBTUSD","side":"buy","size":1,"price":1})";
  }
  srv_->Route("GET", "/derivatives/api/v3/fills", Answer::JSON(200, page + "]}"));
  auto beyond = conn_->FindOrderByClientID(base::Background(), "BTCUSD", "zvnever");
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(base::Is(beyond.error(), ErrCannotSayNone)) << beyond.error().Text();
  // A read that got no answer is no word of the venue's.
  srv_->Route("GET", "/derivatives/api/v3/fills", Answer::Text(500, "x"));
  auto unread = conn_->FindOrderByClientID(base::Background(), "BTCUSD", "zvnever");
  ASSERT_FALSE(unread.has_value());
  // Here asking again may help, so the error must not carry the mark that says it will not. The
  // caller uses that mark to decide whether to keep trying.
  EXPECT_FALSE(base::Is(unread.error(), ErrCannotSayNone)) << unread.error().Text();
}

}  // namespace
}  // namespace zelvor::broker::kraken
