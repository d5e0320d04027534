/*
 * Checks the OKX request core at two levels. The plain tests compare signatures, timestamps, hosts
 * and failure texts with fixed strings. The OkxRestTest cases send real requests through
 * RestClient to a local scripted server, then inspect both the result and what the server
 * received. That fixture freezes the clock, so timestamps and signatures can be predicted. Failure
 * texts are mostly compared whole, so a change of wording in the client has to be repeated here.
 */
#include "broker/okx/rest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "net/outcome.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::okx {
namespace {

using testing::Answer;
using testing::ScriptedServer;

// The pinned signatures below depend on every character of this key, and the fixture's client
// signs with it too.
constexpr char kSecret[] = "22B7CE1E70DE94C6F83595AA61FEAF2B";

TEST(OkxSign, PinnedVectors) {
  // Computed independently: HMAC-SHA256 keyed with the secret text, standard padded Base64.
  EXPECT_EQ(
      okxSign(kSecret, "2020-12-08T09:08:57.715Z", "GET", "/api/v5/account/balance?ccy=BTC", ""),
      "HiZhvSfMtWJA3uUIVXV3a/bSXNPCWvYFXoGCVS8V4zY=");
  // Without the query the signature differs.
  EXPECT_EQ(okxSign(kSecret, "2020-12-08T09:08:57.715Z", "GET", "/api/v5/account/balance", ""),
            "AkD5YszBhggtIyjDlmTy/9PpNVntel+1Lff8wh0qpQw=");
  // The JSON has no spaces, which matters because the signature covers the bytes and not the
  // meaning of the body.
  const std::string body = R"({"instId":"BTC-USDT","side":"buy"})";
  EXPECT_EQ(okxSign(kSecret, "2020-12-08T09:08:57.715Z", "POST", "/api/v5/trade/order", body),
            "zmyb6X+C82MRtc7BTVirfIGW6UYRjcmBxRhn68EyGI4=");
  // A re-encoded body no longer matches.
  EXPECT_NE(okxSign(kSecret, "2020-12-08T09:08:57.715Z", "POST", "/api/v5/trade/order",
                    R"({"instId": "BTC-USDT", "side": "buy"})"),
            "zmyb6X+C82MRtc7BTVirfIGW6UYRjcmBxRhn68EyGI4=");
}

TEST(OkxTimestamp, MillisecondsCutAndUTC) {
  // 999999999 ns must give .999; rounding would carry the time to 12:00:01.000.
  base::Time t = base::Time::Date(2024, 3, 5, 12, 0, 0, 999999999);
  EXPECT_EQ(okxTimestamp(t), "2024-03-05T12:00:00.999Z");
  // The last argument is the zone offset in seconds: 7200 s takes 14:30:01 back to 12:30:01, and
  // 7000000 ns is 7 ms, padded to .007.
  base::Time zoned = base::Time::Date(2024, 3, 5, 14, 30, 1, 7000000, 2 * 3600);
  EXPECT_EQ(okxTimestamp(zoned), "2024-03-05T12:30:01.007Z");
  // A year below 1000 is still padded to four digits.
  EXPECT_EQ(okxTimestamp(base::Time::Date(987, 1, 2)), "0987-01-02T00:00:00.000Z");
}

TEST(OkxAPIError, TextAndHints) {
  struct Row {
    OKXAPIError e;
    std::string want;
  };
  // The rows cover a code without a hint, a hint found through SCode while Code is "1", a hint
  // that repeats the host, and a hint after an empty Msg. The last row has the shape of an
  // acknowledgement check: the empty Host leaves "on :" and the empty SMsg leaves a space before
  // the bracket.
  const Row rows[] = {
      {{.Host = "h",
        .Path = "/api/v5/trade/order",
        .Code = "1",
        .Msg = "All operations failed",
        .SCode = "51008",
        .SMsg = "Insufficient balance"},
       "okx /api/v5/trade/order on h: code 1 All operations failed (order sCode 51008 "
       "Insufficient balance)"},
      {{.Host = "h", .Path = "/p", .Code = "1", .SCode = "50011", .SMsg = "slow"},
       "okx /p on h: code 1 (order sCode 50011 slow): OKX rate limit reached; do not resend an "
       "order that was already sent, wait and read its state"},
      {{.Host = "127.0.0.1:8443", .Path = "/p", .Code = "50119", .Msg = "no key"},
       "okx /p on 127.0.0.1:8443: code 50119 no key: the API key does not exist on "
       "127.0.0.1:8443; an OKX key belongs to one region's host (global / eea / us), so check "
       "the connection's base URL"},
      {{.Host = "h", .Path = "/p", .Code = "54094"},
       "okx /p on h: code 54094: OKX is holding this account in a cool-off; retry later"},
      {{.Path = "order", .Code = "0", .Msg = "m", .SCode = "1", .SMsg = ""},
       "okx order on : code 0 m (order sCode 1 )"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.e.Text(), r.want);
    // The typed error must print the same text as the struct it was made from.
    EXPECT_EQ(r.e.Err().Text(), r.want);
  }
}

TEST(OkxRestClient, HostOfBaseURL) {
  EXPECT_EQ(RestClient({.baseURL = "https://www.okx.com"}).Host(), "www.okx.com");
  EXPECT_EQ(RestClient({.baseURL = "http://127.0.0.1:9000"}).Host(), "127.0.0.1:9000");
  // This and the next base URL yield no host, so Host falls back to the whole text and a failure
  // message still names something.
  EXPECT_EQ(RestClient({.baseURL = "::not a url"}).Host(), "::not a url");
  EXPECT_EQ(RestClient({.baseURL = "plainhost"}).Host(), "plainhost");
}

// Gives each test its own server, so request counts start from zero, and a fixed clock. The clock
// override outlives the fixture object, so TearDown has to reset it or later tests would see the
// frozen time.
class OkxRestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server that fails to start ends SetUp at the assertion, before the empty result is moved
    // from; gtest then skips the test body.
    auto s = ScriptedServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
    // The 123456789 ns are cut to milliseconds, which is why the expected headers below say
    // 12:00:00.123Z.
    timeutil::SetClockForTest([] { return base::Time::Date(2024, 3, 5, 12, 0, 0, 123456789); });
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  // No HTTP client is passed, so each call builds a RestClient on the default venue client. The
  // tests therefore run through the real transport rules, such as the refusal of redirects.
  RestClient client(RestClient::Variant v = RestClient::Variant::kSwap, bool demo = false) {
    return RestClient({.apiKey = "the-key",
                       .apiSecret = kSecret,
                       .passphrase = "the-pass",
                       .baseURL = server_->URL(),
                       .demo = demo,
                       .variant = v});
  }

  std::unique_ptr<ScriptedServer> server_;
  base::Context ctx_;
};

TEST_F(OkxRestTest, SignedGetCarriesExactHeaders) {
  // The route is given without the query, which the server reports separately in the recorded
  // request.
  server_->Route("GET", "/api/v5/account/balance",
                 Answer::JSON(200, R"({"code":"0","msg":"","data":[{"x":"1"}]})"));
  auto data = client(RestClient::Variant::kSwap, true)
                  .Do(ctx_, "GET", "/api/v5/account/balance?ccy=BTC", std::nullopt, true);
  ASSERT_TRUE(data.has_value()) << data.error().Text();
  // The data comes back as the text found in the envelope, not decoded and written anew.
  EXPECT_EQ(*data, R"([{"x":"1"}])");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& h = reqs[0].headers;
  EXPECT_EQ(reqs[0].query, "ccy=BTC");
  EXPECT_EQ(h.Get("OK-ACCESS-KEY"), "the-key");
  EXPECT_EQ(h.Get("OK-ACCESS-PASSPHRASE"), "the-pass");
  EXPECT_EQ(h.Get("OK-ACCESS-TIMESTAMP"), "2024-03-05T12:00:00.123Z");
  // The expected value is computed over the path with its query; a client that signed the bare
  // path would produce another signature.
  EXPECT_EQ(h.Get("OK-ACCESS-SIGN"), okxSign(kSecret, "2024-03-05T12:00:00.123Z", "GET",
                                             "/api/v5/account/balance?ccy=BTC", ""));
  EXPECT_EQ(h.Get("x-simulated-trading"), "1");
  // A nullopt body sends no content type, even on a signed request.
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST_F(OkxRestTest, SignedPostSignsTheBodySent) {
  // The answer has no "msg", which the decoding accepts.
  server_->Route("POST", "/api/v5/trade/order", Answer::JSON(200, R"({"code":"0","data":[]})"));
  const std::string body = R"({"instId":"BTC-USDT-SWAP","sz":"1"})";
  auto data = client().Do(ctx_, "POST", "/api/v5/trade/order", body, true);
  ASSERT_TRUE(data.has_value()) << data.error().Text();
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  // Signing the recorded body ties the signature to what arrived: any change between signing and
  // sending would show here.
  EXPECT_EQ(reqs[0].headers.Get("OK-ACCESS-SIGN"),
            okxSign(kSecret, "2024-03-05T12:00:00.123Z", "POST", "/api/v5/trade/order", body));
  EXPECT_FALSE(reqs[0].headers.Has("x-simulated-trading"));
}

TEST_F(OkxRestTest, PublicDemoRequestHasOnlyTheDemoHeader) {
  server_->Route("GET", "/api/v5/public/time", Answer::JSON(200, R"({"code":"0","data":null})"));
  auto data = client(RestClient::Variant::kSwap, true)
                  .Do(ctx_, "GET", "/api/v5/public/time", std::nullopt, false);
  ASSERT_TRUE(data.has_value()) << data.error().Text();
  // A JSON null is returned as the four characters "null", not as an empty string, so callers must
  // expect it.
  EXPECT_EQ(*data, "null");
  const auto h = server_->Requests().at(0).headers;
  EXPECT_EQ(h.Get("x-simulated-trading"), "1");
  // The demo flag and signing are independent: with sign false none of the credential headers may
  // go out, although the client holds all the values.
  for (const char* name :
       {"OK-ACCESS-KEY", "OK-ACCESS-SIGN", "OK-ACCESS-TIMESTAMP", "OK-ACCESS-PASSPHRASE"}) {
    EXPECT_FALSE(h.Has(name)) << name;
  }
}

// Passes an empty string, which differs from nullopt. An empty body cannot be seen on the wire, so
// the Content-Type header shows whether the client counted it as a body. The first request is from
// swap, the second from spot.
TEST_F(OkxRestTest, EmptyBodyOnlyTheSwapVariantSends) {
  server_->Route("POST", "/api/v5/x", Answer::JSON(200, R"({"code":"0","data":[]})"));
  ASSERT_TRUE(client().Do(ctx_, "POST", "/api/v5/x", std::string(), true).has_value());
  ASSERT_TRUE(client(RestClient::Variant::kSpot)
                  .Do(ctx_, "POST", "/api/v5/x", std::string(), true)
                  .has_value());
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[1].headers.Has("Content-Type"));
}

TEST_F(OkxRestTest, AnswersPerVariant) {
  const std::string longHTML = "<html>" + std::string(600, 'x') + "</html>";
  // The quoted part of a body stops at 512 bytes: 6 for "<html>" plus 506 of the 600 x characters,
  // then the truncation mark.
  const std::string cut = "<html>" + std::string(506, 'x') + "... (truncated)";
  const std::string host = server_->Addr();
  struct Row {
    const char* name;
    RestClient::Variant variant;
    Answer answer;
    std::string wantText;  // empty: success
    std::string wantCode;  // OKXAPIError code when the failure is one
    // 0 on a failing row means the failure must not be an OKXAPIError; wantCode is then not
    // checked.
    int wantStatus = 0;
  };
  const auto kSwap = RestClient::Variant::kSwap;
  const auto kInverse = RestClient::Variant::kInverse;
  const auto kXPerp = RestClient::Variant::kXPerp;
  // Several rows give the same answer to different variants to pin where they part. An HTML 429 is
  // a plain error on swap but a typed one on inverse, whose empty code leaves two spaces after
  // "code". A 500 with code "0" fails on swap and succeeds on inverse. The remaining rows use swap
  // alone for per-order codes, hints and odd envelopes.
  const Row rows[] = {
      {"429 with code 0 is the rate limit", kSwap,
       Answer::JSON(429, R"({"code":"0","msg":"","data":[]})"),
       "okx /api/v5/a on " + host +
           ": code 50011 HTTP 429: OKX rate limit reached; do not resend an order that was "
           "already sent, wait and read its state",
       "50011", 429},
      {"429 html on swap is non-JSON", kSwap, Answer::Text(429, longHTML),
       "okx /api/v5/a on " + host + ": HTTP 429 with a non-JSON body (" + cut + ")", "", 0},
      {"429 html on inverse is an API error", kInverse, Answer::Text(429, longHTML),
       "okx /api/v5/a on " + host + ": code  " + cut, "", 429},
      {"429 with code 0 on xperp succeeds", kXPerp, Answer::JSON(429, R"({"code":"0","data":[]})"),
       "", "", 0},
      {"code 0 with 500 fails on swap", kSwap, Answer::JSON(500, R"({"code":"0","data":[]})"),
       "okx /api/v5/a on " + host + R"(: HTTP 500: {"code":"0","data":[]})", "", 0},
      {"code 0 with 500 succeeds elsewhere", kInverse,
       Answer::JSON(500, R"({"code":"0","data":[]})"), "", "", 0},
      {"per-order code", kSwap,
       Answer::JSON(
           200,
           R"({"code":"1","msg":"All operations failed","data":[{"sCode":"51008","sMsg":"Insufficient"}]})"),
       "okx /api/v5/a on " + host +
           ": code 1 All operations failed (order sCode 51008 Insufficient)",
       "1", 200},
      {"per-order rate limit", kSwap,
       Answer::JSON(200, R"({"code":"1","msg":"m","data":[{"sCode":"50011","sMsg":"s"}]})"),
       "okx /api/v5/a on " + host +
           ": code 1 m (order sCode 50011 s): OKX rate limit reached; do not resend an order "
           "that was already sent, wait and read its state",
       "1", 200},
      {"region hint names the host with port", kSwap,
       Answer::JSON(401, R"({"code":"50119","msg":"API key doesn't exist","data":[]})"),
       "okx /api/v5/a on " + host +
           ": code 50119 API key doesn't exist: the API key does not "
           "exist on " +
           host +
           "; an OKX key belongs to one region's host (global / eea / us), "
           "so check the connection's base URL",
       "50119", 401},
      {"data that is not a list of objects", kSwap,
       Answer::JSON(200, R"({"code":"51000","msg":"bad","data":{"a":"b"}})"),
       "okx /api/v5/a on " + host + ": code 51000 bad", "51000", 200},
      {"empty code is a refusal", kSwap, Answer::JSON(200, R"({"msg":"odd"})"),
       "okx /api/v5/a on " + host + ": code  odd", "", 200},
      {"a numeric code is not the envelope", kSwap, Answer::JSON(200, R"({"code":0,"data":[]})"),
       "okx /api/v5/a on " + host + R"(: HTTP 200 with a non-JSON body ({"code":0,"data":[]}))", "",
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    server_->Once("GET", "/api/v5/a", r.answer);
    auto got = client(r.variant).Do(ctx_, "GET", "/api/v5/a", std::nullopt, true);
    if (r.wantText.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // success.
      EXPECT_TRUE(got.has_value()) << got.error().Text();
      continue;
    }
    // A fatal assertion leaves the whole test, so rows after a failing one do not run; the trace
    // above names the row.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), r.wantText);
    const OKXAPIError* api = base::As<OKXAPIError>(got.error());
    // Such failures are built with Errorf alone, so the search through the chain must find no
    // typed refusal.
    if (r.wantStatus == 0) {
      EXPECT_EQ(api, nullptr);
      continue;
    }
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Code, r.wantCode);
    EXPECT_EQ(api->Status, r.wantStatus);
    EXPECT_EQ(api->Path, "/api/v5/a");
    EXPECT_EQ(api->Host, host);
  }
}

TEST_F(OkxRestTest, AnswerBeyondEightMiBIsCutBeforeParsing) {
  // Valid JSON whose closing bytes lie past the 8 MiB limit: the cut leaves it unparsable.
  const std::string big = R"({"code":"0","data":")" + std::string(8 * 1024 * 1024, 'a') + R"("})";
  server_->Route("GET", "/api/v5/big", Answer::JSON(200, big));
  auto got = client().Do(ctx_, "GET", "/api/v5/big", std::nullopt, false);
  ASSERT_FALSE(got.has_value());
  // The failure quotes only the first 512 bytes, so an answer of several megabytes does not end up
  // in an error text.
  const std::string want = "okx /api/v5/big on " + server_->Addr() +
                           ": HTTP 200 with a non-JSON body (" + big.substr(0, 512) +
                           "... (truncated))";
  EXPECT_EQ(got.error().Text(), want);
}

TEST_F(OkxRestTest, RedirectIsRefusedWithoutFollowing) {
  net::Headers loc;
  loc.Set("Location", "http://127.0.0.2:1/steal");
  // The answer has no body, but the client refuses the redirect before any envelope is read, so
  // the failure has the transport wording and not the non-JSON one.
  server_->Route("GET", "/api/v5/account/balance", Answer{.status = 302, .headers = loc});
  auto got = client().Do(ctx_, "GET", "/api/v5/account/balance", std::nullopt, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("okx request failed: "), std::string::npos)
      << got.error().Text();
  // The client's own reason has to survive the wrapping in Do.
  EXPECT_NE(got.error().Text().find("refusing to follow a redirect"), std::string::npos);
  EXPECT_EQ(got.error().Text().find("the-pass"), std::string::npos);
  // One recorded request shows that the refusal was not followed by a second try.
  EXPECT_EQ(server_->RequestCount(), 1u);

  // The same refusal on spot carries the variant's prefix and a colon, where swap has the fixed
  // words "okx request failed".
  auto spot = client(RestClient::Variant::kSpot)
                  .Do(ctx_, "GET", "/api/v5/account/balance", std::nullopt, true);
  ASSERT_FALSE(spot.has_value());
  EXPECT_EQ(spot.error().Text().rfind("okx_spot: request failed: ", 0), 0u) << spot.error().Text();
}

TEST_F(OkxRestTest, TransportAndBuildFailuresNameTheVariant) {
  // Cancelling before the call makes the transport fail without depending on the server or on a
  // timeout.
  auto [cctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto got = client().Do(cctx, "GET", "/api/v5/a", std::nullopt, false);
  ASSERT_FALSE(got.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // text belongs to the transport and is not pinned.
  EXPECT_EQ(got.error().Text().rfind("okx request failed: ", 0), 0u) << got.error().Text();

  // The bracket of the IPv6 host is never closed, so the URL fails to parse and Do returns before
  // it uses the HTTP client.
  RestClient bad({.baseURL = "http://[::1", .variant = RestClient::Variant::kInverse});
  auto b = bad.Do(ctx_, "GET", "/api/v5/a", std::nullopt, false);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text().rfind("okx_inverse: build request: ", 0), 0u) << b.error().Text();
}

// Sends each answer twice, once as an order and once as a read, to show that the mark depends on
// the call as well as on the answer.
TEST_F(OkxRestTest, OnlyOrderCallsWrapTheOutcomeCause) {
  const auto kSpot = RestClient::Variant::kSpot;
  struct Row {
    const char* name;
    RestClient::Variant variant;
    Answer answer;
    bool unknown;  // for an order call; a read never wraps it
  };
  // Status and code are played against each other. The 503 with 50011 would be unknown by its
  // status, but the rate limit settles it. The 400 with 50004 would be settled by its status, but
  // the code leaves it open. The HTML pages have no code, so there the status decides alone.
  const Row rows[] = {
      {"5xx page on spot", kSpot, Answer::Text(503, "<html>busy</html>"), true},
      {"unreadable 2xx on spot", kSpot, Answer::Text(200, "<html>"), true},
      {"4xx page on spot", kSpot, Answer::Text(403, "<html>denied</html>"), false},
      {"rate limit on a 5xx", RestClient::Variant::kSwap,
       Answer::JSON(503, R"({"code":"50011","msg":"Too Many Requests","data":[]})"), false},
      {"endpoint timed out", kSpot,
       Answer::JSON(400, R"({"code":"50004","msg":"API endpoint request timeout","data":[]})"),
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    server_->Route("POST", "/api/v5/trade/order", r.answer);
    auto order = client(r.variant).Do(ctx_, "POST", "/api/v5/trade/order", "{}", true,
                                      RestClient::Call::kOrder);
    ASSERT_FALSE(order.has_value());
    EXPECT_EQ(net::IsOutcomeUnknown(order.error()), r.unknown) << order.error().Text();
    // Leaving out the last argument makes this a kRead call; the request itself is the same.
    auto read = client(r.variant).Do(ctx_, "POST", "/api/v5/trade/order", "{}", true);
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(net::IsOutcomeUnknown(read.error())) << read.error().Text();
  }
}

// Pins the full warning, since it is what tells the user that no stop rests at the venue.
TEST(OkxStops, SentinelText) {
  EXPECT_EQ(ErrOKXStopsNotBuilt.Text(),
            "okx: protective stops are not built (OKX rests them as algo orders, which are "
            "unverified); this connection has NO venue-side stop, do not arm server-side "
            "protection on it");
}

}  // namespace
}  // namespace zelvor::broker::okx
