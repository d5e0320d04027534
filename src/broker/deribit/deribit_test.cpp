/*
 * Runs the Deribit connector against a local scripted HTTP server and checks construction, base
 * URL acceptance, number and error formatting, the token's life, the request transport and failure
 * classes. The fixture installs a settable clock, starts the server, points a connector at it and
 * gives standing answers for the auth, time and account paths. A test then queues one-off answers,
 * replaces a route or moves the clock, makes a call, and reads back what the server recorded: how
 * many requests, their query and their Authorization header. Tokens in the answers are numbered,
 * so the bearer header shows which fetch a request relied on. The plain helper functions are
 * tested without the fixture.
 */
#include "broker/deribit/deribit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "net/client.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::deribit {
namespace {

using testing::Answer;
using testing::ScriptedServer;

constexpr std::string_view kID = "client-id-abc";
// The plus and the slash are there for the query escaping: both must arrive percent-encoded, since
// a bare plus in a form-encoded query reads as a space.
constexpr std::string_view kSecret = "s3cret+value/xyz";
const base::Time kNow = base::Time::Date(2026, 3, 2, 15, 30);

// Full paths as the connector appends them to its base URL. Routes and recorded requests are
// looked up by path alone, without the query string.
const char* kAuthPath = "/api/v2/public/auth";
const char* kAccountPath = "/api/v2/private/get_account_summary";
const char* kTimePath = "/api/v2/public/get_time";

// The default lifetime of 900 seconds is what the token expiry test computes its two clock
// positions from.
std::string authAnswer(const std::string& tok, int expiresIn = 900) {
  return R"({"jsonrpc":"2.0","id":1,"result":{"access_token":")" + tok + R"(","expires_in":)" +
         std::to_string(expiresIn) + R"(,"token_type":"bearer"}})";
}

// Decode target for the account answer. Equity is numeric, so a JSON string in that field makes
// the result decoding fail while the envelope around it is still well formed.
struct account {
  std::string Currency;
  double Equity = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("currency", &account::Currency),
                      base::json::Field("equity", &account::Equity));
};

class DeribitTest : public ::testing::Test {
 protected:
  // The order matters: the clock is set before it is installed, and the server must be running
  // before make() asks for its URL.
  void SetUp() override {
    now_ = kNow;
    timeutil::SetClockForTest([this] { return now_; });
    auto s = ScriptedServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
    conn_ = make(std::string(kSecret));
    // Standing answers, given whenever no one-off answer is queued for the path. A test that
    // routes a path again replaces its answer.
    srv_->Route("GET", kAuthPath, Answer::JSON(200, authAnswer("tok-1")));
    srv_->Route("GET", kTimePath, Answer::JSON(200, R"({"jsonrpc":"2.0","result":1})"));
    srv_->Route("GET", kAccountPath,
                Answer::JSON(200, R"({"jsonrpc":"2.0","result":{"currency":"BTC","equity":1.5}})"));
  }
  // The installed clock captures this fixture, so it has to be removed before the fixture goes
  // away, or later tests would read a dead object.
  void TearDown() override { timeutil::ResetClockForTest(); }

  // The testnet flag alone would select the venue's test host. The override takes effect only
  // because the server's URL is an http URL with a literal loopback address; a refused one would
  // silently leave the default in place.
  std::shared_ptr<DeribitConnector> make(std::string secret) {
    return NewDeribitConnector(std::string(kID), std::move(secret), true,
                               {WithDeribitBaseURL(srv_->URL())});
  }

  // With a null dst the decoder stays empty and the result is ignored, so only transport and
  // envelope failures show. Otherwise dst is captured by pointer and must outlive the call.
  base::Result<void> privateCall(account* dst = nullptr) {
    DeribitConnector::ResultDecoder dec;
    if (dst) {
      dec = [dst](std::string_view raw) { return base::json::UnmarshalInto(raw, *dst); };
    }
    return conn_->call(base::Background(), kAccountPath, {{"currency", "BTC"}}, true, dec);
  }

  // Read by the installed clock at each call, so assigning it moves time for the connector at
  // once.
  base::Time now_;
  std::unique_ptr<ScriptedServer> srv_;
  std::shared_ptr<DeribitConnector> conn_;
};

// The shorter fragment of the secret is searched as well because a percent-encoded copy would not
// match the full text. The "tok-" prefix covers every token the fixture hands out.
void expectNoSecrets(const std::string& text) {
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find(kID), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-"), std::string::npos) << text;
}

TEST(DeribitConstruct, BaseURLsAndDescription) {
  auto live = NewDeribitConnector("a", "b", false, {});
  auto test = NewDeribitConnector("a", "b", true, {});
  EXPECT_EQ(live->baseURL(), kDeribitLiveBaseURL);
  EXPECT_EQ(test->baseURL(), kDeribitTestBaseURL);
  EXPECT_FALSE(live->IsTestnet());
  EXPECT_TRUE(test->IsTestnet());
  EXPECT_EQ(live->Name(), "deribit");
  EXPECT_EQ(live->Type(), "deribit");
  EXPECT_FALSE(live->IsMock());
  EXPECT_EQ(live->settlementCurrency(), "BTC");
  ConnectorCapabilities c = live->Capabilities();
  EXPECT_TRUE(c.SupportsLeverage && c.SupportsGetOpenOrders && c.Is24x7Market);
  EXPECT_EQ(c.AssetClass, "options");
  EXPECT_FALSE(c.SupportsTPSL || c.VenueTakeProfitDeclined || c.SupportsBracketOrders ||
               c.SupportsTokenRefresh || c.SupportsMultiplePositionsPerSide ||
               c.SupportsHedgePositions);
  // A base URL that is not loopback leaves the default in place.
  auto other = NewDeribitConnector("a", "b", false, {WithDeribitBaseURL("https://evil.example")});
  EXPECT_EQ(other->baseURL(), kDeribitLiveBaseURL);
  // Surrounding blanks, letter case and a trailing slash do not count in the comparison.
  EXPECT_TRUE(isDeribitOwnHost(" HTTPS://www.Deribit.com/ "));
  EXPECT_TRUE(isDeribitOwnHost("https://test.deribit.com"));
  EXPECT_FALSE(isDeribitOwnHost("https://deribit.com.evil"));
}

// Only a literal loopback address passes: any 127.x.x.x or ::1, but not the name localhost, which
// would depend on name resolution. An accepted URL keeps port and path and loses the trailing
// slash, query and fragment.
TEST(DeribitLoopback, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {" https://[::1]:9000/x/?q=1#f ", "https://[::1]:9000/x"},
      {"http://127.5.6.7", "http://127.5.6.7"},
      {"http://localhost:8080", nullptr},
      {"http://10.0.0.1:8080", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"http://user@127.0.0.1", nullptr},
      {"http://", nullptr},
      {"not a url", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = DeribitLoopbackBaseURL(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in << " -> " << got.value_or("");
    } else {
      // The placeholder makes a wrong refusal show up as a readable mismatch instead of a read of
      // an empty optional.
      EXPECT_EQ(got.value_or("<refused>"), c.want) << c.in;
    }
  }
}

TEST(DeribitFormat, FloatsAndTruncation) {
  EXPECT_EQ(formatDeribitFloat(0.1), "0.1");
  // Only zeros after the point are stripped: 10.00000000 loses its decimals and the point, but
  // keeps the zero of the 10.
  EXPECT_EQ(formatDeribitFloat(10), "10");
  EXPECT_EQ(formatDeribitFloat(0.123456789), "0.12345679");
  // The value is below half of the eighth decimal, so it rounds to 0.00000000 and is sent as a
  // plain 0.
  EXPECT_EQ(formatDeribitFloat(0.000000001), "0");
  EXPECT_EQ(truncateForError("  short \n"), "short");
  std::string longBody = " " + std::string(299, 'x');
  // The leading blank takes up one of the 256 bytes kept, which leaves 255 letters before the
  // dots.
  EXPECT_EQ(truncateForError(longBody), std::string(255, 'x') + "...");
}

TEST(DeribitClassify, HTTPAndAPIErrors) {
  EXPECT_TRUE(base::Is(deribitHTTPError(429, "b"), ErrDeribitRateLimited));
  EXPECT_TRUE(base::Is(deribitHTTPError(401, "b"), ErrDeribitAuth));
  EXPECT_TRUE(base::Is(deribitHTTPError(403, "b"), ErrDeribitAuth));
  EXPECT_TRUE(base::Is(deribitHTTPError(503, "b"), ErrDeribitTransient));
  // A status outside the known classes wraps none of them, so the text ends with the quoted body.
  EXPECT_EQ(deribitHTTPError(404, "nope").Text(), "deribit: HTTP 404: nope");
  for (int code : {10004, 13004, 13009}) {
    EXPECT_TRUE(base::Is(deribitAPIError(code, "m"), ErrDeribitAuth)) << code;
  }
  base::Error s = deribitAPIError(10005, "suspended");
  EXPECT_TRUE(base::Is(s, ErrDeribitSuspended));
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The class's own text follows the venue's message, hence the trailing colon and blank.
  EXPECT_EQ(s.Text().rfind("deribit: API error 10005: suspended: ", 0), 0u) << s.Text();
  base::Error o = deribitAPIError(11050, "bad_request");
  EXPECT_EQ(o.Text(), "deribit: API error 11050: bad_request");
  EXPECT_FALSE(base::Is(o, ErrDeribitAuth));
}

TEST_F(DeribitTest, AuthRequestAndEnvelope) {
  account got;
  ASSERT_TRUE(privateCall(&got).has_value());
  EXPECT_EQ(got.Currency, "BTC");
  EXPECT_DOUBLE_EQ(got.Equity, 1.5);
  auto auth = srv_->RequestsTo(kAuthPath);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].method, "GET");
  // Parameters go out in name order, with the plus as %2B and the slash as %2F. The credentials
  // travel in this query only; the account request below carries just the token, in its header.
  EXPECT_EQ(auth[0].query,
            "client_id=client-id-abc&client_secret=s3cret%2Bvalue%2Fxyz&grant_type=client_"
            "credentials");
  EXPECT_FALSE(auth[0].headers.Has("Authorization"));
  auto acct = srv_->RequestsTo(kAccountPath);
  ASSERT_EQ(acct.size(), 1u);
  EXPECT_EQ(acct[0].query, "currency=BTC");
  EXPECT_EQ(acct[0].headers.Get("Authorization"), "Bearer tok-1");
}

TEST_F(DeribitTest, QueryKeysSortedAndFormEscaped) {
  srv_->Route("GET", "/api/v2/public/ticker", Answer::JSON(200, R"({"result":{}})"));
  ASSERT_TRUE(conn_
                  ->call(base::Background(), "/api/v2/public/ticker", {{"z", "a b"}, {"a", "x&y"}},
                         false, nullptr)
                  .has_value());
  auto r = srv_->RequestsTo("/api/v2/public/ticker");
  ASSERT_EQ(r.size(), 1u);
  // The parameter map orders the keys, so "a" precedes "z" whatever order the caller wrote. The
  // ampersand must be escaped or it would split the value into two parameters; the blank becomes a
  // plus.
  EXPECT_EQ(r[0].query, "a=x%26y&z=a+b");
  EXPECT_FALSE(r[0].headers.Has("Authorization"));
  // A public method neither carries a token nor causes one to be fetched.
  EXPECT_TRUE(srv_->RequestsTo(kAuthPath).empty());
}

TEST_F(DeribitTest, TokenReusedUntilSkewThenRefetched) {
  // expires_in 900: valid while now + 60s is before now0 + 900s.
  ASSERT_TRUE(privateCall().has_value());
  // At 839 seconds, adding the 60 second skew gives 899, still before 900, so the cached token
  // serves.
  now_ = kNow.Add(base::Second * (900 - 61));
  ASSERT_TRUE(privateCall().has_value());
  EXPECT_EQ(srv_->RequestsTo(kAuthPath).size(), 1u);
  // At 841 seconds the sum is 901, past the expiry, so the next private call must fetch although
  // the venue would still honour the token.
  now_ = kNow.Add(base::Second * (900 - 59));
  srv_->Route("GET", kAuthPath, Answer::JSON(200, authAnswer("tok-2")));
  ASSERT_TRUE(privateCall().has_value());
  EXPECT_EQ(srv_->RequestsTo(kAuthPath).size(), 2u);
  EXPECT_EQ(srv_->RequestsTo(kAccountPath).back().headers.Get("Authorization"), "Bearer tok-2");
}

TEST_F(DeribitTest, ConcurrentCallersShareOneFetch) {
  auto held = srv_->HoldNext("GET", kAuthPath);
  base::Result<void> r1, r2;
  std::thread a([&] { r1 = privateCall(); });
  // Once the auth request has arrived, the first caller is inside its fetch and no token is cached
  // yet. Starting the second caller earlier could let either one do the fetching.
  ASSERT_TRUE(held->WaitArrived(base::Second * 5));
  std::thread b([&] { r2 = privateCall(); });
  held->Release();
  a.join();
  b.join();
  ASSERT_TRUE(r1.has_value());
  ASSERT_TRUE(r2.has_value());
  // The second caller may wait for the fetch or arrive after it; in both cases it must find the
  // cached token and not ask for another.
  EXPECT_EQ(srv_->RequestsTo(kAuthPath).size(), 1u);
  for (const auto& r : srv_->RequestsTo(kAccountPath)) {
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer tok-1");
  }
}

TEST_F(DeribitTest, Private401RefetchesAndRetriesOnce) {
  // One-off answers are used up in order before the standing route. The first account request is
  // refused, the token dropped, and the repeat carries tok-2 and meets the standing 200.
  srv_->Once("GET", kAccountPath, Answer::JSON(401, "unauthorized"));
  srv_->Once("GET", kAuthPath, Answer::JSON(200, authAnswer("tok-1")));
  srv_->Once("GET", kAuthPath, Answer::JSON(200, authAnswer("tok-2")));
  ASSERT_TRUE(privateCall().has_value());
  EXPECT_EQ(srv_->RequestsTo(kAuthPath).size(), 2u);
  auto acct = srv_->RequestsTo(kAccountPath);
  ASSERT_EQ(acct.size(), 2u);
  EXPECT_EQ(acct[1].headers.Get("Authorization"), "Bearer tok-2");

  // Two 401s in a row: the second is final.
  srv_->ClearRequests();
  srv_->Route("GET", kAccountPath, Answer::JSON(401, "unauthorized"));
  base::Result<void> r = privateCall();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDeribitAuth));
  EXPECT_EQ(r.error().Text().rfind("deribit: HTTP 401: unauthorized", 0), 0u) << r.error().Text();
  // The cached token is refused, a fresh one is fetched and refused too, and there the call stops:
  // two account requests, not an endless loop.
  EXPECT_EQ(srv_->RequestsTo(kAccountPath).size(), 2u);
  expectNoSecrets(r.error().Text());
}

TEST_F(DeribitTest, Public401NotRetried) {
  srv_->Route("GET", kTimePath, Answer::JSON(401, "no"));
  base::Result<void> r = conn_->Ping(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDeribitAuth));
  // A new token could not help a request that carries none, so the failure is returned after one
  // attempt.
  EXPECT_EQ(srv_->RequestsTo(kTimePath).size(), 1u);
}

TEST_F(DeribitTest, APIErrorEnvelopes) {
  // The HTTP status is 200, so the retry here depends on the error code inside the envelope being
  // classed as an authorization failure.
  srv_->Once("GET", kAccountPath,
             Answer::JSON(200, R"({"jsonrpc":"2.0","error":{"code":13009,"message":"scope"}})"));
  srv_->Once("GET", kAuthPath, Answer::JSON(200, authAnswer("tok-1")));
  srv_->Once("GET", kAuthPath, Answer::JSON(200, authAnswer("tok-2")));
  ASSERT_TRUE(privateCall().has_value());
  EXPECT_EQ(srv_->RequestsTo(kAccountPath).size(), 2u);

  srv_->ClearRequests();
  srv_->Route("GET", kAccountPath,
              Answer::JSON(200, R"({"error":{"code":10005,"message":"account_locked"}})"));
  base::Result<void> r = privateCall();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDeribitSuspended));
  EXPECT_EQ(r.error().Text(),
            "deribit: API error 10005: account_locked: deribit account suspended");
  // A suspended account is not an authorization failure, so the request is not repeated.
  EXPECT_EQ(srv_->RequestsTo(kAccountPath).size(), 1u);
}

TEST_F(DeribitTest, HTTPStatusClassesAndQuotedBody) {
  std::string body(300, 'e');
  srv_->Route("GET", kTimePath, Answer::Text(400, body));
  base::Result<void> r = conn_->Ping(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "deribit: HTTP 400: " + std::string(256, 'e') + "...");
  EXPECT_FALSE(base::Is(r.error(), ErrDeribitAuth) || base::Is(r.error(), ErrDeribitTransient));

  // A non-200 body is never read as an envelope.
  srv_->Route("GET", kTimePath, Answer::JSON(503, R"({"error":{"code":10005,"message":"x"}})"));
  // The status decides the class: the body's code 10005 would mean a suspended account had it been
  // parsed.
  r = conn_->Ping(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDeribitTransient));
  EXPECT_FALSE(base::Is(r.error(), ErrDeribitSuspended));

  srv_->Route("GET", kTimePath, Answer::JSON(429, "slow down"));
  r = conn_->Ping(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDeribitRateLimited));

  srv_->Route("GET", kTimePath, Answer::JSON(200, "not json"));
  r = conn_->Ping(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("deribit: decode envelope: ", 0), 0u) << r.error().Text();
}

// The envelope decodes and the type mismatch lies in the result, so the failure carries a
// different prefix from that of an unreadable envelope.
TEST_F(DeribitTest, DecodeResultFailure) {
  srv_->Route("GET", kAccountPath, Answer::JSON(200, R"({"result":{"equity":"abc"}})"));
  account got;
  base::Result<void> r = privateCall(&got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("deribit: decode result: ", 0), 0u) << r.error().Text();
}

TEST_F(DeribitTest, ConnectionFailuresAreTransientAndAuthURLIsCut) {
  // Only one connection is dropped. Had the request been sent again, it would have met the
  // standing 200 and the call would have succeeded, so the expected failure also shows that there
  // was no resend.
  srv_->DropNext("GET", kTimePath);
  base::Result<void> r = conn_->Ping(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDeribitTransient));
  EXPECT_EQ(r.error().Text().rfind("deribit: request failed: ", 0), 0u) << r.error().Text();

  srv_->DropNext("GET", kAuthPath);
  base::Result<void> v = conn_->ValidateCredentials(base::Background());
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text().rfind("deribit: auth failed: ", 0), 0u) << v.error().Text();
  EXPECT_FALSE(base::Is(v.error(), ErrDeribitTransient));
  // The closing quote directly after the path shows that the quoted URL was cut before its query,
  // where the client id and secret are.
  EXPECT_NE(v.error().Text().find("/api/v2/public/auth\""), std::string::npos) << v.error().Text();
  expectNoSecrets(v.error().Text());
}

// The auth column separates a refusal by the venue, which wraps ErrDeribitAuth, from an answer
// that cannot be used: broken JSON, a result of the wrong shape, or an empty token. No case yields
// a token, so one connector can serve the whole table and fetches anew each time.
TEST_F(DeribitTest, AuthFailuresNeverQuoteSecrets) {
  struct Case {
    Answer answer;
    const char* prefix;
    bool auth;
  } cases[] = {
      {Answer::Text(401, "bad client_secret s3cret+value/xyz"), "deribit: auth: deribit: HTTP 401",
       true},
      {Answer::JSON(200, R"({"error":{"code":13004,"message":"invalid_credentials"}})"),
       "deribit: auth: deribit: API error 13004", true},
      {Answer::JSON(200, "{"), "deribit: auth decode: ", false},
      {Answer::JSON(200, R"({"result":[]})"), "deribit: auth result: ", false},
      {Answer::JSON(200, R"({"result":{"access_token":"","expires_in":5}})"),
       "deribit: auth returned an empty token", false},
  };
  for (const Case& c : cases) {
    srv_->Route("GET", kAuthPath, c.answer);
    base::Result<void> v = conn_->ValidateCredentials(base::Background());
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Text().rfind(c.prefix, 0), 0u) << v.error().Text();
    EXPECT_EQ(base::Is(v.error(), ErrDeribitAuth), c.auth) << c.prefix;
    EXPECT_EQ(v.error().Text().find(kID), std::string::npos) << v.error().Text();
  }
}

TEST_F(DeribitTest, MissingSecretFailsPrivateButPublicWorks) {
  conn_ = make("");
  base::Result<void> r = privateCall();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDeribitAuth));
  EXPECT_EQ(r.error().Text(), "deribit: missing client credentials: deribit authorization failed");
  // The call fails before anything is sent: neither the auth path nor the account path sees a
  // request.
  EXPECT_TRUE(srv_->RequestsTo(kAuthPath).empty());
  EXPECT_TRUE(srv_->RequestsTo(kAccountPath).empty());
  EXPECT_TRUE(conn_->Ping(base::Background()).has_value());
}

TEST_F(DeribitTest, SetTokenForTestSkipsAuth) {
  conn_->SetTokenForTest("tok-x");
  ASSERT_TRUE(privateCall().has_value());
  // The injected token counts as valid under the fixture's clock, so no fetch precedes the
  // request.
  EXPECT_TRUE(srv_->RequestsTo(kAuthPath).empty());
  EXPECT_EQ(srv_->RequestsTo(kAccountPath)[0].headers.Get("Authorization"), "Bearer tok-x");
}

TEST_F(DeribitTest, RedirectsRefused) {
  // The target would answer with a valid envelope, so following the redirect would make Ping
  // succeed and leave a recorded request. Both are checked.
  srv_->Route("GET", "/elsewhere", Answer::JSON(200, R"({"result":1})"));
  Answer redirect = Answer::Text(302, "");
  redirect.headers.Set("Location", srv_->URL() + "/elsewhere");
  srv_->Route("GET", kTimePath, redirect);
  base::Result<void> r = conn_->Ping(base::Background());
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(srv_->RequestsTo("/elsewhere").empty());

  // A client handed in without a redirect policy is given the refusal too.
  conn_ = NewDeribitConnector(
      std::string(kID), std::string(kSecret), true,
      {WithDeribitHTTPClient(std::make_shared<net::Client>()), WithDeribitBaseURL(srv_->URL())});
  r = conn_->Ping(base::Background());
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(srv_->RequestsTo("/elsewhere").empty());
}

}  // namespace
}  // namespace zelvor::broker::deribit
