/*
 * Pins the KuCoin connector's request layer, symbol mapping, exact-decimal sizing and contract
 * cache against literal expected texts and signatures. Pure functions are checked by table, while
 * requests go over real HTTP to a scripted server started for each test, whose record of what
 * arrived is then compared. The fixture freezes the clock so that signatures are repeatable, and
 * it records back-off waits instead of sleeping. The contract cache and the set of roundings
 * already logged are shared by the whole process, so the contract tests empty the cache first and
 * the rounding tests use contract codes of their own.
 */
#include "broker/kucoin/kucoin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "net/outcome.h"
#include "testing/order_faults.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::kucoin {
namespace {

using testing::Answer;
using testing::ScriptedServer;

// Keys every pinned signature and passphrase digest below, so changing one character means
// computing all of them again. The redirect test also searches failure text for this value.
constexpr char kSecret[] = "f03a5284-5c39-4aaa-9b20-dea10bdcf8e3";
// Expected word for word, both alone and joined to a message. The error text puts ". " between the
// venue's message and this sentence.
constexpr char kSigHint[] =
    "The request signature was rejected: the API secret does not match the API key, or the "
    "key was pasted with a stray character.";

// Vectors computed independently (Python hmac/hashlib/base64) over the documented prehash:
// timestamp + method + request path with query + body.
TEST(KuCoinSign, PinnedVectors) {
  // The same call is signed with and without its query, and the digests differ. Leaving the query
  // out of the signed path would therefore break each read that has one.
  EXPECT_EQ(kuCoinSign(kSecret, "1547015186532", "GET", "/api/v1/position?symbol=XBTUSDTM", ""),
            "hvQak6UnuNfRRJ1F6q1x9sTvCYwgUpvOOfkkapfXkTM=");
  EXPECT_EQ(kuCoinSign(kSecret, "1547015186532", "GET", "/api/v1/position", ""),
            "2UnWdTeIoTpKAGuAggKH2XkttUj3CB6p8KDOKWorNkA=");
  // The body enters the digest as raw bytes after the path, so spacing and field order count.
  EXPECT_EQ(kuCoinSign(kSecret, "1547015186532", "POST", "/api/v1/orders",
                       R"({"symbol":"XBTUSDTM","size":1})"),
            "bBjPMY+AR7+FIDQK4q7pnhDtBEjzJgi9OBte21/4mpQ=");
  // No timestamp goes into the passphrase digest, which is why the header test below expects this
  // same value under a different clock.
  EXPECT_EQ(kuCoinSignPassphrase(kSecret, "my-passphrase"),
            "sVUbwo4qeDE2EALDFrGgttf3lBqQ0t/K2AA2tGgLHfE=");
}

// Codes are matched whole after surrounding blanks are cut, and several codes may share one
// sentence.
TEST(KuCoinHint, Table) {
  EXPECT_EQ(KuCoinHint("100001"), kSigHint);
  EXPECT_EQ(KuCoinHint(" 400005\n"), kSigHint);
  EXPECT_EQ(KuCoinHint("330006"), KuCoinHint("330005"));
  EXPECT_EQ(KuCoinHint("429000"), "KuCoin rate limit hit; the request is retried with backoff.");
  EXPECT_EQ(KuCoinHint("400006"),
            "This machine's IP is not on the key's IP allowlist in KuCoin API Management.");
  // "40000" is a listed code cut short and "4000055" is one with a digit added, so a prefix match
  // would fail here. "200000" is the success code and has no hint either.
  for (const char* none : {"", "999999", "40000", "4000055", "200000"}) {
    EXPECT_EQ(KuCoinHint(none), "") << none;
  }
}

// With a hint the text runs path, code, message, full stop, hint. Without one it ends right after
// the message, with no trailing punctuation.
TEST(KuCoinAPIError, TextWithAndWithoutHint) {
  KuCoinAPIError e{.Code = "400005",
                   .Message = "Invalid KC-API-SIGN",
                   .Hint = kSigHint,
                   .Path = "/api/v1/position"};
  EXPECT_EQ(
      e.Err().Text(),
      std::string("kucoin /api/v1/position: API error 400005: Invalid KC-API-SIGN. ") + kSigHint);
  KuCoinAPIError plain{.Code = "300003", .Message = "bad", .Path = "/api/v1/orders"};
  EXPECT_EQ(plain.Err().Text(), "kucoin /api/v1/orders: API error 300003: bad");
}

// A typed venue error is judged by its code alone, even when wrapped: the row with code 400005
// stays final although its message reads "HTTP 503". Plain errors are judged by the HTTP status in
// their text, where 429, 502, 503 and 504 are transient and 500 is not.
TEST(KuCoinRetryable, Table) {
  struct Row {
    base::Error err;
    bool want;
  };
  const Row rows[] = {
      {KuCoinAPIError{.Code = "429000"}.Err(), true},
      {base::Errorf("wrapped: %w", KuCoinAPIError{.Code = "429000"}.Err()), true},
      {KuCoinAPIError{.Code = "400005", .Message = "HTTP 503"}.Err(), false},
      {base::NewError("kucoin /p: HTTP 429: x"), true},
      {base::NewError("kucoin /p: HTTP 502: x"), true},
      {base::NewError("kucoin /p: HTTP 503: x"), true},
      {base::NewError("kucoin /p: HTTP 504: x"), true},
      {base::NewError("kucoin /p: HTTP 500: x"), false},
      {base::NewError("request failed: connection refused"), false},
      {base::NewError("kucoin /p: failed to parse response: x"), false},
  };
  for (const Row& r : rows) EXPECT_EQ(kuCoinRetryable(r.err), r.want) << r.err.Text();
}

// Gives each test its own server, a frozen clock and connectors whose waits return at once. Tests
// derived from it must call its SetUp before adding their own.
class KuCoinRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ScriptedServer::Start();
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    // The timestamp is sent as a header and is also part of the signed text, so the expected
    // signatures hold only for this instant.
    timeutil::SetClockForTest([] { return base::Time::UnixMilli(1700000000123); });
    ctx_ = base::Background();
  }
  // The replaced clock would otherwise stay in force for tests that run later in the same process.
  void TearDown() override { timeutil::ResetClockForTest(); }

  // Builds a new connector on each call, so nothing held inside one carries over to the next. The
  // sleep function captures the fixture, so a connector must not outlive the test. A null client
  // makes the connector build its own, which refuses redirects.
  KuCoinConnector conn(std::string key = "the-key",
                       std::shared_ptr<const net::Client> client = nullptr) {
    return KuCoinConnector(
        {.apiKey = std::move(key),
         .apiSecret = kSecret,
         .passphrase = "my-passphrase",
         .baseURL = server_->URL(),
         .client = std::move(client),
         .sleep = [this](const base::Context& ctx, base::Duration d) -> base::Result<void> {
           // The wait is noted rather than served, which lets the tests compare the back-off
           // schedule without taking seconds.
           sleeps_.push_back(d);
           // Runs before the context check, so a hook that cancels the context makes this very
           // wait fail.
           if (onSleep_) onSleep_();
           if (ctx.Done()) return base::Unexpected(ctx.Err());
           return {};
         }});
  }

  std::unique_ptr<ScriptedServer> server_;
  base::Context ctx_;
  std::vector<base::Duration> sleeps_;
  std::function<void()> onSleep_;
};

// The caller gets the envelope's data as raw JSON, and the query that was signed is also the one
// that reached the server.
TEST_F(KuCoinRequestTest, SignedGetWithQuery) {
  server_->Route("GET", "/api/v1/position",
                 Answer::JSON(200, R"({"code":"200000","data":{"symbol":"XBTUSDTM"}})"));
  auto got = conn().doRequest(ctx_, "GET", "/api/v1/position", "symbol=XBTUSDTM", "");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, R"({"symbol":"XBTUSDTM"})");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "symbol=XBTUSDTM");
  const net::Headers& h = reqs[0].headers;
  EXPECT_EQ(h.Get("KC-API-KEY"), "the-key");
  EXPECT_EQ(h.Get("KC-API-TIMESTAMP"), "1700000000123");
  EXPECT_EQ(h.Get("KC-API-SIGN"), "i4fefb1G5OagMTWnnPPWCjkRo5HfRXVL9hSFO8UOMZU=");
  EXPECT_EQ(h.Get("KC-API-PASSPHRASE"), "sVUbwo4qeDE2EALDFrGgttf3lBqQ0t/K2AA2tGgLHfE=");
  EXPECT_EQ(h.Get("KC-API-KEY-VERSION"), "2");
  // A request without a body carries no content type; the POST test below expects one.
  EXPECT_EQ(h.Get("Content-Type"), "");
}

// The signature equals the one in the test above, which used no trailing slash. Were the slash
// kept, the path sent would start with "//" and no longer be the one that was signed.
TEST_F(KuCoinRequestTest, BaseURLWithTrailingSlashSendsTheSignedPath) {
  server_->Route("GET", "/api/v1/position",
                 Answer::JSON(200, R"({"code":"200000","data":{"symbol":"XBTUSDTM"}})"));
  KuCoinConnector c({.apiKey = "the-key",
                     .apiSecret = kSecret,
                     .passphrase = "my-passphrase",
                     .baseURL = server_->URL() + "/"});
  ASSERT_TRUE(c.doRequest(ctx_, "GET", "/api/v1/position", "symbol=XBTUSDTM", ""));
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/position");
  EXPECT_EQ(reqs[0].headers.Get("KC-API-SIGN"), "i4fefb1G5OagMTWnnPPWCjkRo5HfRXVL9hSFO8UOMZU=");
}

// The body must arrive byte for byte as it was signed, because encoding it again after signing
// would make the venue reject the call. The digest differs from the pinned vector for the same
// body because the timestamp differs.
TEST_F(KuCoinRequestTest, PostBodySignedAsSent) {
  server_->Route("POST", "/api/v1/orders",
                 Answer::JSON(200, R"({"code":"200000","data":{"orderId":"1"}})"));
  const std::string body = R"({"symbol":"XBTUSDTM","size":1})";
  auto got = conn().doRequest(ctx_, "POST", "/api/v1/orders", "", body);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].headers.Get("KC-API-SIGN"), "wRFNH4+qFdzvEkdF6R8AuV11Wy14grEeXnRVY1PqYqI=");
}

// An empty key marks an unsigned public read, so not even the timestamp or the key version may be
// sent.
TEST_F(KuCoinRequestTest, NoKeyNoAuthHeaders) {
  server_->Route("GET", "/api/v1/ticker", Answer::JSON(200, R"({"code":"200000","data":1})"));
  ASSERT_TRUE(conn("").doRequest(ctx_, "GET", "/api/v1/ticker", "", "").has_value());
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  for (const char* h : {"KC-API-KEY", "KC-API-TIMESTAMP", "KC-API-SIGN", "KC-API-PASSPHRASE",
                        "KC-API-KEY-VERSION"}) {
    EXPECT_EQ(reqs[0].headers.Get(h), "") << h;
  }
}

// An error code in the envelope wins over the HTTP status, so a 400 with code 300003 is a venue
// error. A bad status without an error code is an HTTP error, even when the envelope says
// "200000". On a 2xx, a missing code counts as success and missing data gives an empty string.
TEST_F(KuCoinRequestTest, AnswerJudging) {
  // The page is 613 bytes long (6 + 600 + 7), past the 512 bytes an error text quotes, so the row
  // that uses it expects the cut and its marker.
  const std::string longHTML = "<html>" + std::string(600, 'x') + "</html>";
  struct Row {
    Answer answer;
    bool ok;
    std::string want;  // data on success, else the error text
  };
  const std::vector<Row> rows = {
      {Answer::JSON(200, R"({"code":"400005","msg":"Invalid KC-API-SIGN"})"), false,
       std::string("kucoin /api/v1/position: API error 400005: Invalid KC-API-SIGN. ") + kSigHint},
      {Answer::JSON(400, R"({"code":"300003","msg":"Balance insufficient"})"), false,
       "kucoin /api/v1/position: API error 300003: Balance insufficient"},
      {Answer::Text(404, "not found"), false, "kucoin /api/v1/position: HTTP 404: not found"},
      {Answer::Text(502, longHTML), false,
       "kucoin /api/v1/position: HTTP 502: " + longHTML.substr(0, 512) + "... (truncated)"},
      {Answer::JSON(500, R"({"code":"200000","data":{}})"), false,
       R"(kucoin /api/v1/position: HTTP 500: {"code":"200000","data":{}})"},
      {Answer::JSON(503, R"({"msg":"down"})"), false,
       R"(kucoin /api/v1/position: HTTP 503: {"msg":"down"})"},
      {Answer::JSON(200, R"({"data":[1,2]})"), true, "[1,2]"},
      {Answer::JSON(200, R"({"code":"200000"})"), true, ""},
  };
  for (const Row& r : rows) {
    // Each row queues one answer and uses it up, so no row can see the answer meant for another.
    server_->Once("GET", "/api/v1/position", r.answer);
    auto got = conn().doRequest(ctx_, "GET", "/api/v1/position", "symbol=XBTUSDTM", "");
    ASSERT_EQ(got.has_value(), r.ok) << r.want;
    EXPECT_EQ(r.ok ? *got : got.error().Text(), r.want);
  }
  server_->Once("GET", "/api/v1/position", Answer::Text(200, "<html>"));
  auto bad = conn().doRequest(ctx_, "GET", "/api/v1/position", "", "");
  ASSERT_FALSE(bad.has_value());
  // Only the start is compared, since the rest is the JSON parser's own wording.
  EXPECT_EQ(bad.error().Text().rfind("kucoin /api/v1/position: failed to parse response: ", 0), 0u)
      << bad.error().Text();
}

// A rate limit is tried again after one and two seconds, and then given up: the caller may hold
// the twin lock, so no pause follows the last try and none takes it past a few seconds.
TEST_F(KuCoinRequestTest, RateLimitIsTriedThreeTimesWithinAFewSecondsOfWaiting) {
  server_->Route("GET", "/api/v1/position",
                 Answer::JSON(429, R"({"code":"429000","msg":"Too Many Requests"})"));
  base::LogCapture logs;
  auto got = conn().doRequestWithRetry(ctx_, "GET", "/api/v1/position", "symbol=XBTUSDTM", "");
  ASSERT_FALSE(got.has_value());
  const KuCoinAPIError* api = base::As<KuCoinAPIError>(got.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Code, "429000");
  EXPECT_EQ(server_->RequestCount(), 3u);
  EXPECT_EQ(sleeps_, (std::vector<base::Duration>{base::Second, 2 * base::Second}));
  std::vector<std::string> lines;
  for (const std::string& l : logs.Lines()) {
    if (l.find("[KUCOIN] transient") != std::string::npos) lines.push_back(l);
  }
  // The last attempt is logged too although no wait follows it, so there is one line for each send
  // and one more line than there are waits.
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(lines[i].find("[KUCOIN] transient venue answer (attempt " + std::to_string(i + 1) +
                            "/3): GET /api/v1/position: kucoin /api/v1/position: API error "
                            "429000: Too Many Requests"),
              std::string::npos)
        << lines[i];
    // A log line repeats the failure text, so this guards against request credentials leaking
    // through it.
    EXPECT_EQ(lines[i].find("my-passphrase"), std::string::npos);
  }
}

// The queued 502 is served first and the standing route after it, which makes exactly two sends
// with one wait between them.
TEST_F(KuCoinRequestTest, GatewayErrorRetriedThenSucceeds) {
  server_->Once("GET", "/api/v1/position", Answer::Text(502, "bad gateway"));
  server_->Route("GET", "/api/v1/position", Answer::JSON(200, R"({"code":"200000","data":7})"));
  auto got = conn().doRequestWithRetry(ctx_, "GET", "/api/v1/position", "", "");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "7");
  EXPECT_EQ(server_->RequestCount(), 2u);
  EXPECT_EQ(sleeps_.size(), 1u);
}

// A 404 or a signature refusal would come back the same on a second try, so neither is sent again
// or waited on.
TEST_F(KuCoinRequestTest, FinalAnswersNotRetried) {
  for (Answer a : {Answer::Text(404, "nope"),
                   Answer::JSON(200, R"({"code":"400005","msg":"Invalid KC-API-SIGN"})")}) {
    server_->ClearRequests();
    server_->Once("GET", "/api/v1/position", a);
    auto got = conn().doRequestWithRetry(ctx_, "GET", "/api/v1/position", "", "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(server_->RequestCount(), 1u);
  }
  EXPECT_TRUE(sleeps_.empty());
}

// The first wait cancels the context. The caller must then get the context's own error rather than
// the 503 that led to the wait, and no second request may go out.
TEST_F(KuCoinRequestTest, CancelDuringBackoffStopsAtOnce) {
  server_->Route("GET", "/api/v1/position", Answer::Text(503, "busy"));
  auto [cctx, cancel] = base::WithCancel(ctx_);
  onSleep_ = cancel;
  auto got = conn().doRequestWithRetry(cctx, "GET", "/api/v1/position", "", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(cctx.Err())) << got.error().Text();
  EXPECT_EQ(server_->RequestCount(), 1u);
}

// A resend is allowed only when the venue surely did not take the order. A 5xx, code 500000 or an
// unreadable 2xx leaves that open, so it is sent once and reported as outcome unknown. A rate
// limit is a known refusal and is retried, even on a 503, because the envelope's code outranks the
// status. A balance refusal is known and final.
TEST_F(KuCoinRequestTest, OrdersAreNeverResentAfterTheVenueMayHaveTakenThem) {
  const std::vector<testing::OrderOutcomeCase> cases = testing::OrderOutcomeCases({
      {"502 page", Answer::Text(502, "<html>bad gateway</html>"), {}, true},
      {"503 envelope", Answer::JSON(503, R"({"code":"200000","data":null})"), {}, true},
      {"internal error code (500000)",
       Answer::JSON(200, R"({"code":"500000","msg":"Internal Server Error"})"),
       {},
       true},
      {"unreadable 2xx", Answer::Text(200, "<html>upstream</html>"), {}, true},
      {"429", Answer::JSON(429, R"({"code":"429000","msg":"Too Many Requests"})"), {}, false, 3},
      {"rate limit on a 503",
       Answer::JSON(503, R"({"code":"429000","msg":"Too Many Requests"})"),
       {},
       false,
       3},
      {"refusal",
       Answer::JSON(200, R"({"code":"200004","msg":"Balance insufficient"})"),
       {},
       false},
  });
  for (const testing::OrderOutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = testing::NewPassThroughTransport();
    testing::ScriptOrderOutcome(c, *server_, *transport, "POST", "/api/v1/orders");
    auto got = conn("the-key", testing::NewClientOn(transport))
                   .doOrderRequest(ctx_, "POST", "/api/v1/orders", "", R"({"clientOid":"zv1"})");
    ASSERT_FALSE(got.has_value());
    // This flag tells the caller whether the order may exist at the venue. Getting it wrong in
    // either direction risks a doubled order or a forgotten one.
    EXPECT_EQ(net::IsOutcomeUnknown(got.error()), c.unknown) << got.error().Text();
    EXPECT_EQ(transport->RequestsTo("POST", "/api/v1/orders").size(), c.sends);
  }
  // Reads keep their retry of gateway failures.
  server_->ClearRequests();
  // The same 503 that ends an order at once is retried for a read, because repeating a read
  // changes nothing at the venue.
  server_->Once("GET", "/api/v1/position", Answer::Text(503, "busy"));
  server_->Route("GET", "/api/v1/position", Answer::JSON(200, R"({"code":"200000","data":1})"));
  ASSERT_TRUE(conn().doRequestWithRetry(ctx_, "GET", "/api/v1/position", "", "").has_value());
  EXPECT_EQ(server_->RequestCount(), 2u);
}

// Following the redirect would carry the signed headers to another host. The refusal counts as
// final, so one request is made, and its text must name neither the secret nor the key.
TEST_F(KuCoinRequestTest, RedirectRefused) {
  net::Headers loc;
  loc.Set("Location", "http://127.0.0.2:1/steal");
  server_->Route("GET", "/api/v1/position", Answer{.status = 302, .headers = loc});
  auto got = conn().doRequestWithRetry(ctx_, "GET", "/api/v1/position", "", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text().rfind("request failed: ", 0), 0u) << got.error().Text();
  EXPECT_NE(got.error().Text().find("refusing to follow a redirect"), std::string::npos);
  EXPECT_EQ(got.error().Text().find(kSecret), std::string::npos);
  EXPECT_EQ(got.error().Text().find("the-key"), std::string::npos);
  EXPECT_EQ(server_->RequestCount(), 1u);
}

// Both failures arise while the request is being built, so they share one prefix.
TEST_F(KuCoinRequestTest, BadMethodOrURL) {
  auto m = conn().doRequest(ctx_, "PATCH", "/api/v1/x", "", "");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text().rfind("failed to create request: ", 0), 0u);
  // The bracket of the IPv6 host is never closed, so the address cannot be parsed.
  KuCoinConnector bad({.baseURL = "http://[::1"});
  auto u = bad.doRequest(ctx_, "GET", "/api/v1/x", "", "");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().Text().rfind("failed to create request: ", 0), 0u) << u.error().Text();
}

// ---- symbols and decimals ----

TEST(KuCoinSymbols, Forward) {
  struct Row {
    std::string in, want;
  };
  // Blanks are cut, letters raised, BTC turned into XBT and "M" appended; a text that is already a
  // contract code passes unchanged.
  const Row ok[] = {{" btcusdt ", "XBTUSDTM"}, {"ETHUSDT", "ETHUSDTM"}, {"XBTUSDTM", "XBTUSDTM"}};
  for (const Row& r : ok) {
    auto got = KuCoinSymbol(r.in);
    ASSERT_TRUE(got.has_value()) << r.in;
    EXPECT_EQ(*got, r.want);
  }
  // "BTCUSD" has the wrong quote coin, and "USDT" has the right one but no base coin before it.
  for (const char* in : {"BTCUSD", "USDT"}) {
    auto got = KuCoinSymbol(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Text(),
              std::string("kucoin: \"") + in +
                  "\" is not a USDT pair; this connector trades USDT-M perpetuals only (BTCUSDT "
                  "-> XBTUSDTM)");
  }
  EXPECT_EQ(KuCoinSymbol("  ").error().Text(), "kucoin: empty symbol");
  EXPECT_EQ(*kuCoinPlatformSymbol("btcusdt"), "BTCUSDT");
  EXPECT_EQ(*kuCoinPlatformSymbol("XBTUSDTM"), "BTCUSDT");
}

// A code needs both a base coin and the "USDTM" ending: "USDTM" lacks the first and "BTCUSDT"
// lacks the final "M". For such texts the base coin reads "units", so messages can still be
// worded.
TEST(KuCoinSymbols, Reverse) {
  EXPECT_EQ(KuCoinSymbolReverse("XBTUSDTM"), std::make_pair(std::string("BTCUSDT"), true));
  EXPECT_EQ(KuCoinSymbolReverse("SOLUSDTM"), std::make_pair(std::string("SOLUSDT"), true));
  EXPECT_FALSE(KuCoinSymbolReverse("USDTM").second);
  EXPECT_FALSE(KuCoinSymbolReverse("BTCUSDT").second);
  EXPECT_EQ(kuCoinBaseOf("BTCUSDT"), "units");
  EXPECT_EQ(kuCoinBaseOf("XBTUSDTM"), "BTC");
}

TEST(KuCoinDecimals, RatAndString) {
  struct Row {
    std::string in, want;
  };
  // Output is rounded at 12 decimals: 2/3 ends in 7, and 0.0000000000004 lies below half of the
  // last place and prints as "0". A positive value can therefore become a zero text.
  const Row rows[] = {{"0.1", "0.1"},
                      {"65000", "65000"},
                      {" 1e-3 ", "0.001"},
                      {"1/3", "0.333333333333"},
                      {"2/3", "0.666666666667"},
                      {"0.0000000000004", "0"},
                      {"12.50", "12.5"}};
  for (const Row& r : rows) {
    auto v = kuCoinRat(r.in);
    ASSERT_TRUE(v.has_value()) << r.in;
    EXPECT_EQ(kuCoinRatString(*v), r.want) << r.in;
  }
  // Zero is refused along with negatives and non-numbers, so a parsed value can be divided by
  // without a further check.
  for (const char* bad : {"0", "-1", "abc", ""}) {
    auto v = kuCoinRat(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().Text(), std::string("kucoin: \"") + bad + "\" is not a positive decimal");
  }
}

// By default one contract is 0.001 BTC, sold in lots of one, on a tick of 0.5. The code stays
// XBTUSDTM whatever the other values, which is why the expected texts speak of BTC.
KuCoinContract btcContract(std::string mult = "0.001", std::string lot = "1",
                           std::string tick = "0.5") {
  return {.Symbol = "XBTUSDTM", .Multiplier = mult, .LotSize = lot, .TickSize = tick};
}

TEST(KuCoinSizing, ContractsFor) {
  struct Row {
    double qty;
    KuCoinContract c;
    std::int64_t want;
    std::string err;
  };
  // 0.005 / 0.001 gives 5 contracts, while 0.0015 gives 1.5 and is refused. 0.3 / 0.1 must give 3,
  // though in doubles it comes out just below 3, so the division has to be done on exact decimals.
  // 1e30 / 0.001 is far beyond a 64-bit count and has to fail rather than wrap.
  const Row rows[] = {
      {0.005, btcContract(), 5, ""},
      {0.0015, btcContract(), 0,
       "kucoin: 0.0015 BTC is 1.5 contracts of 0.001 BTC; KuCoin sizes in whole contracts, so "
       "this quantity is refused rather than rounded"},
      {0, btcContract(), 0, "kucoin: quantity must be positive, got 0"},
      {-1, btcContract(), 0, "kucoin: quantity must be positive, got -1"},
      {0.3, btcContract("0.1"), 3, ""},
      {15, btcContract("1", "10"), 0, "kucoin: 15 contracts is not a multiple of the lot size 10"},
      {20, btcContract("1", "10"), 20, ""},
      {15, btcContract("1", "1"), 15, ""},
      {15, btcContract("1", "0.5"), 15, ""},
      {1e30, btcContract("0.001"), 0, "kucoin: 1e+30 is too many contracts"},
  };
  // A failed ASSERT inside the lambda leaves only the lambda, so the remaining rows still run.
  auto check = [](const Row& r, const base::Result<std::int64_t>& got) {
    if (r.err.empty()) {
      ASSERT_TRUE(got.has_value()) << r.qty << " " << got.error().Text();
      EXPECT_EQ(*got, r.want);
    } else {
      ASSERT_FALSE(got.has_value()) << r.qty;
      EXPECT_EQ(got.error().Text(), r.err);
    }
  };
  for (const Row& r : rows) check(r, kuCoinContractsFor(r.qty, r.c));
  // A close floors to whole lots, and refuses only what floors to none.
  const Row closes[] = {
      {0.0015, btcContract(), 1, ""},
      {25, btcContract("1", "10"), 20, ""},
      {5, btcContract("1", "10"), 0,
       "kucoin: 5 BTC is less than one lot of 10 contracts of 1 BTC; KuCoin trades whole "
       "contracts, so nothing was sent"},
      {-1, btcContract(), 0, "kucoin: quantity must be positive, got -1"},
  };
  // 25 contracts in lots of 10 become 20, and 5 become none, which is an error rather than an
  // order of size zero. A close may send less than asked but never more.
  for (const Row& r : closes) check(r, kuCoinContractsAtMost(r.qty, r.c));
  // The sign of a short is dropped: 7 contracts of 0.01 are 0.07.
  EXPECT_DOUBLE_EQ(kuCoinBaseUnits(-7, btcContract("0.01")), 0.07);
  // An unreadable multiplier gives 0 rather than an error, so callers must not take 0 as proof of
  // an empty position.
  EXPECT_EQ(kuCoinBaseUnits(3, btcContract("x")), 0);
  EXPECT_DOUBLE_EQ(btcContract("0.001").MultiplierFloat(), 0.001);
  EXPECT_EQ(btcContract("bad").MultiplierFloat(), 0);
}

TEST(KuCoinSizing, RoundPrice) {
  base::LogCapture quiet;
  struct Row {
    double price;
    std::string tick;
    int dir;
    std::string want;
  };
  // 100.3 is 200.6 ticks of 0.5, so down gives 200 ticks (100) and up gives 201 (100.5). 100.25 is
  // exactly 200.5 ticks, and nearest takes the tie upward. A price already on the tick is
  // unchanged in each direction. The last row passes a direction outside the enum, and 200.4 ticks
  // come back as 200.
  const Row rows[] = {
      {100.3, "0.5", kuCoinRoundDown, "100"},      {100.3, "0.5", kuCoinRoundUp, "100.5"},
      {100.3, "0.5", kuCoinRoundNearest, "100.5"}, {100.25, "0.5", kuCoinRoundNearest, "100.5"},
      {100.5, "0.5", kuCoinRoundDown, "100.5"},    {100.5, "0.5", kuCoinRoundUp, "100.5"},
      {100.5, "0.5", kuCoinRoundNearest, "100.5"}, {65000.123, "0.01", kuCoinRoundDown, "65000.12"},
      {65000, "0.01", kuCoinRoundUp, "65000"},     {100.2, "0.5", 7, "100"},
  };
  for (const Row& r : rows) {
    KuCoinContract c = btcContract("0.001", "1", r.tick);
    // Roundings are remembered by symbol for the whole process, so a code of its own keeps this
    // table from using up a log line another test waits for.
    c.Symbol = "ROUNDTABLEUSDTM";
    auto got = kuCoinRoundPrice(r.price, c, r.dir);
    ASSERT_TRUE(got.has_value()) << r.price;
    EXPECT_EQ(*got, r.want) << r.price << " dir " << r.dir;
  }
  EXPECT_EQ(kuCoinRoundPrice(0, btcContract(), 0).error().Text(),
            "kucoin: price must be positive, got 0");
}

// Four roundings leave two lines: the price on the tick logs nothing, the second one down is
// silent although its price differs, and the one up counts separately.
TEST(KuCoinSizing, RoundingLoggedOncePerSymbolAndDirection) {
  base::LogCapture logs;
  KuCoinContract c = btcContract("0.001", "1", "0.5");
  c.Symbol = "LOGONCEUSDTM";
  ASSERT_TRUE(kuCoinRoundPrice(100.5, c, kuCoinRoundDown).has_value());  // on tick: no line
  ASSERT_TRUE(kuCoinRoundPrice(100.3, c, kuCoinRoundDown).has_value());
  ASSERT_TRUE(kuCoinRoundPrice(101.3, c, kuCoinRoundDown).has_value());
  ASSERT_TRUE(kuCoinRoundPrice(100.3, c, kuCoinRoundUp).has_value());
  std::vector<std::string> lines;
  for (const std::string& l : logs.Lines()) {
    if (l.find("LOGONCEUSDTM") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[KUCOIN] LOGONCEUSDTM: price 100.3 rounded down to 100 to land on "
                          "the venue tick 0.5 (logged once per symbol and direction)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("price 100.3 rounded up to 100.5"), std::string::npos) << lines[1];
}

// Eight threads make the same rounding at once. Looking the entry up and adding it must be one
// locked step, or two threads could both find it missing and both log.
TEST(KuCoinSizing, ConcurrentRoundingsLogOnce) {
  base::LogCapture logs;
  KuCoinContract c = btcContract("0.001", "1", "0.5");
  c.Symbol = "RACEUSDTM";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&c] { (void)kuCoinRoundPrice(100.3, c, kuCoinRoundUp); });
  }
  // The threads hold a reference to the local contract, so they must end before it goes out of
  // scope and before the lines are counted.
  for (std::thread& t : threads) t.join();
  int n = 0;
  for (const std::string& l : logs.Lines()) n += l.find("RACEUSDTM") != std::string::npos;
  EXPECT_EQ(n, 1);
}

// ---- contract lookup ----

class KuCoinContractTest : public KuCoinRequestTest {
 protected:
  void SetUp() override {
    KuCoinRequestTest::SetUp();
    // Cached contracts outlive the connector that fetched them, so an entry left by an earlier
    // test could hide a request that this one counts.
    resetKuCoinContractCache();
  }
};

// Some figures are JSON numbers and some are strings, as in multiplier and tickSize; both forms
// must end up as the same plain decimal text.
constexpr char kContractBody[] =
    R"({"code":"200000","data":{"symbol":"XBTUSDTM","status":"Open","multiplier":0.001,)"
    R"("lotSize":1,"tickSize":"0.1","maxLeverage":125,"maxOrderQty":1000000,)"
    R"("fundingRateGranularity":28800000,"settleCurrency":"USDT"}})";

TEST_F(KuCoinContractTest, FetchedOnceAndCachedPerHost) {
  server_->Route("GET", "/api/v1/contracts/XBTUSDTM", Answer::JSON(200, kContractBody));
  auto c = conn().Contract(ctx_, "btcusdt");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Symbol, "XBTUSDTM");
  EXPECT_EQ(c->Status, "Open");
  EXPECT_EQ(c->Multiplier, "0.001");
  EXPECT_EQ(c->LotSize, "1");
  EXPECT_EQ(c->TickSize, "0.1");
  EXPECT_EQ(c->MaxLeverage, "125");
  EXPECT_EQ(c->MaxOrderQty, "1000000");
  EXPECT_EQ(c->FundingRateGranularity, "28800000");
  EXPECT_EQ(c->SettleCurrency, "USDT");
  // A different connector and a different spelling of the symbol still find the entry, because it
  // is held by host and contract code rather than by connector.
  ASSERT_TRUE(conn().Contract(ctx_, "XBTUSDTM").has_value());
  EXPECT_EQ(server_->RequestCount(), 1u);

  // Another host: its own entry.
  auto other = ScriptedServer::Start();
  ASSERT_TRUE(other.has_value());
  (*other)->Route("GET", "/api/v1/contracts/XBTUSDTM", Answer::JSON(200, kContractBody));
  KuCoinConnector second({.baseURL = (*other)->URL()});
  ASSERT_TRUE(second.Contract(ctx_, "BTCUSDT").has_value());
  EXPECT_EQ((*other)->RequestCount(), 1u);

  resetKuCoinContractCache();
  // After the reset the first host is asked again, which brings its count to two.
  ASSERT_TRUE(conn().Contract(ctx_, "BTCUSDT").has_value());
  EXPECT_EQ(server_->RequestCount(), 2u);
}

// A zero tick and a missing one are both refused. Each is asked for twice and makes two requests,
// so a bad answer is not remembered and a later good one can still be picked up.
TEST_F(KuCoinContractTest, BadTickRefusedAndNotCached) {
  for (const char* data : {R"({"multiplier":"1","tickSize":0})", R"({"multiplier":"1"})"}) {
    server_->ClearRequests();
    server_->Route("GET", "/api/v1/contracts/ETHUSDTM",
                   Answer::JSON(200, std::string(R"({"code":"200000","data":)") + data + "}"));
    for (int i = 0; i < 2; ++i) {
      auto c = conn().Contract(ctx_, "ETHUSDT");
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().Text().rfind("kucoin contract ETHUSDTM: tickSize: kucoin: ", 0), 0u)
          << c.error().Text();
    }
    EXPECT_EQ(server_->RequestCount(), 2u);
  }
  // Here the tick is good and the multiplier absent; the missing field reads as empty text, hence
  // the empty quotes in the message.
  server_->Route("GET", "/api/v1/contracts/SOLUSDTM",
                 Answer::JSON(200, R"({"code":"200000","data":{"tickSize":"0.01"}})"));
  auto m = conn().Contract(ctx_, "SOLUSDT");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(),
            "kucoin contract SOLUSDTM: multiplier: kucoin: \"\" is not a positive decimal");
}

TEST_F(KuCoinContractTest, TheContractCodeStaysOnePathSegment) {
  // A symbol the user typed may hold "/", ".." and "?": it must not reach another endpoint. (A
  // "/" is read as the separator of a spelling such as "BTC/USDT", and left out.)
  server_->Fallback(Answer::JSON(200, R"({"code":"400100","msg":"no such contract"})"));
  // The slashes are dropped and the letters raised, giving "A....ORDERS?USDT"; then "M" is
  // appended and "?" is escaped as %3F. Left bare, the question mark would end the path and start
  // a query.
  EXPECT_FALSE(conn().Contract(ctx_, "a/../../orders?usdt").has_value());
  const std::vector<testing::RecordedRequest> sent = server_->Requests();
  // Without this check the loop below would pass when nothing had been sent.
  ASSERT_FALSE(sent.empty());
  for (const testing::RecordedRequest& r : sent) {
    EXPECT_EQ(r.path, "/api/v1/contracts/A....ORDERS%3FUSDTM");
    EXPECT_EQ(r.query, "");
  }
}

// A symbol that is no USDT pair fails before the contract prefix is added. Data of the wrong
// shape, here an array, is reported as a parse failure, and a venue refusal keeps its typed error
// inside the wrapping so that callers can still read its code.
TEST_F(KuCoinContractTest, FailuresWrapped) {
  auto bad = conn().Contract(ctx_, "BTCUSD");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("kucoin: \"BTCUSD\" is not a USDT pair", 0), 0u);
  server_->Route("GET", "/api/v1/contracts/ADAUSDTM",
                 Answer::JSON(200, R"({"code":"200000","data":[1]})"));
  auto p = conn().Contract(ctx_, "ADAUSDT");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text().rfind("kucoin contract ADAUSDTM: parse: ", 0), 0u);
  server_->Route("GET", "/api/v1/contracts/DOTUSDTM",
                 Answer::JSON(200, R"({"code":"400003","msg":"KC-API-KEY not exists"})"));
  auto a = conn().Contract(ctx_, "DOTUSDT");
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(base::As<KuCoinAPIError>(a.error()), nullptr);
  EXPECT_EQ(a.error().Text().rfind(
                "kucoin contract DOTUSDTM: kucoin /api/v1/contracts/DOTUSDTM: API error 400003", 0),
            0u);
}

}  // namespace
}  // namespace zelvor::broker::kucoin
