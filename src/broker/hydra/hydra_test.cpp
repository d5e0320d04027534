/*
 * Drives the connector against a scripted local HTTP server and checks the requests it sends as
 * well as the results it returns. Each fixture test starts with routes for a login that succeeds;
 * a test then replaces a route, or queues one-time answers, to bring about the failure it needs.
 * Waits are recorded instead of slept, and time-dependent tests install their own clock. The last
 * tests cover the cache that shares connectors between callers.
 */
#include "broker/hydra/hydra.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "broker/venue_transport.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::hydra {
namespace {

using testing::Answer;
using testing::ScriptedServer;

// Distinctive texts, so that ExpectNoSecret can search an error message for them without chance
// matches.
constexpr char kUser[] = "trader-joe";
constexpr char kPass[] = "s3cr3t-Pa55";
constexpr char kSid[] = "SID-abcdef123";
// The login flow reads its CSRF token from this page; the journal request must then carry
// "tok-42".
constexpr char kPage[] =
    R"(<html><head><meta name="x" id="csrf-token" content="tok-42"></head></html>)";

// JSESSIONID is set twice on purpose: the tests expect the later value, so a connector that kept
// "old" would fail the cookie checks.
Answer LoginOK(std::string body = R"({"loginInfoTO":{"successful":true}})") {
  Answer a = Answer::JSON(200, std::move(body));
  a.headers.Add("Set-Cookie", "JSESSIONID=old; Path=/");
  a.headers.Add("Set-Cookie", std::string("JSESSIONID=") + kSid + "; Path=/; HttpOnly");
  a.headers.Add("Set-Cookie", "DXTFID=fid-9; Path=/");
  return a;
}

// Gives each test a fresh server with working defaults. The health route answers 503 because a
// ping should count any HTTP answer as alive.
struct Fixture : ::testing::Test {
  void SetUp() override {
    auto s = ScriptedServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
    server->Route("POST", "/api/auth/login", LoginOK());
    server->Route("GET", "/", Answer::Text(200, kPage));
    server->Route("GET", "/api/tradejournal", Answer::JSON(200, "[]"));
    server->Route("GET", "/api/health", Answer::Text(503, "down"));
  }
  // Builds a connector for the scripted server whose sleeper only notes the requested pause. The
  // sleeper holds a pointer to the fixture, so the connector must not be used after the test ends.
  HydraConnectorPtr Make(std::vector<HydraOption> extra = {}) {
    std::vector<HydraOption> opts = {
        WithHydraSleeper([this](const base::Context&, base::Duration d) {
          sleeps.push_back(d);
          return base::Result<void>{};
        })};
    for (auto& o : extra) opts.push_back(std::move(o));
    return NewHydraConnector(kUser, kPass, server->URL(), true, opts);
  }
  // For error texts that may quote a venue answer: none of the user name, password or session id
  // may show up.
  void ExpectNoSecret(const std::string& text) {
    EXPECT_EQ(text.find(kPass), std::string::npos) << text;
    EXPECT_EQ(text.find(kUser), std::string::npos) << text;
    EXPECT_EQ(text.find(kSid), std::string::npos) << text;
  }
  std::unique_ptr<ScriptedServer> server;
  std::vector<base::Duration> sleeps;
  base::Context ctx = base::Background();
};

// Ping needs only an answer, whatever its status: the 503 passes and a port with no listener
// fails.
TEST_F(Fixture, IdentityAndPingAnyAnswer) {
  auto c = Make();
  EXPECT_EQ(c->Name(), "hydra");
  EXPECT_EQ(c->Type(), "hydra");
  EXPECT_FALSE(c->IsMock());
  EXPECT_TRUE(c->IsTestnet());
  EXPECT_TRUE(c->Ping(ctx));
  auto reqs = server->RequestsTo("/api/health");
  ASSERT_EQ(reqs.size(), 1u);
  // A ping carries no session, and the request count below shows that it does not start a login
  // either.
  EXPECT_FALSE(reqs[0].headers.Has("Cookie"));
  EXPECT_EQ(server->RequestCount(), 1u);  // construction and ping did not log in
  auto dead = NewHydraConnector(kUser, kPass, "http://127.0.0.1:1", false);
  EXPECT_FALSE(dead->Ping(ctx));
}

// Follows one login through its three requests, in which the cookies build up: none on the login,
// JSESSIONID on the page, both on the journal.
TEST_F(Fixture, LoginSendsExactRequestAndKeepsSession) {
  // A fixed clock makes the journal's time window predictable: it ends at 1700000000000 ms and
  // starts 60000 ms earlier, at 1699999940000.
  timeutil::SetClockForTest([] { return base::Time::UnixMilli(1700000000000); });
  auto c = Make();
  auto ok = c->ValidateCredentials(ctx);
  // Put back before the first assertion, since a failing ASSERT returns at once and would leave
  // the fixed clock to later tests.
  timeutil::ResetClockForTest();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(c->hasSession());
  auto login = server->RequestsTo("/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(login[0].body,
            R"({"password":"s3cr3t-Pa55","username":"trader-joe","vendor":"fptech"})");
  EXPECT_EQ(login[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(login[0].headers.Get("Accept"), "*/*");
  EXPECT_EQ(login[0].headers.Get("Origin"), server->URL());
  EXPECT_EQ(login[0].headers.Get("Referer"), server->URL() + "/");
  EXPECT_EQ(login[0].headers.Get("User-Agent"), kHydraUserAgent);
  EXPECT_FALSE(login[0].headers.Has("Cookie"));

  auto page = server->RequestsTo("/");
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].headers.Get("Cookie"), std::string("JSESSIONID=") + kSid);
  EXPECT_EQ(page[0].headers.Get("Accept"),
            "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");

  auto journal = server->RequestsTo("/api/tradejournal");
  ASSERT_EQ(journal.size(), 1u);
  const auto& h = journal[0].headers;
  EXPECT_EQ(h.Get("Cookie"), std::string("JSESSIONID=") + kSid + "; DXTFID=fid-9");
  EXPECT_EQ(h.Get("X-CSRF-Token"), "tok-42");
  EXPECT_EQ(h.Get("X-Requested-With"), "XMLHttpRequest");
  EXPECT_EQ(h.Get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(journal[0].query, "from=1699999940000&to=1700000000000");

  // A second call reuses the session.
  ASSERT_TRUE(c->login(ctx));
  EXPECT_EQ(server->RequestsTo("/api/auth/login").size(), 1u);
  // The cookies go only to the deployment: a ping to the same origin carries none.
  ASSERT_TRUE(c->Ping(ctx));
  EXPECT_FALSE(server->RequestsTo("/api/health")[0].headers.Has("Cookie"));
}

// Neither a login body that is not JSON nor a page without a token fails the login as long as the
// session cookie is set. The token header is then left out, not sent empty.
TEST_F(Fixture, NonJSONBodyWithCookieSucceedsAndMissingCSRFOmitsHeader) {
  server->Route("POST", "/api/auth/login", LoginOK("not json"));
  server->Route("GET", "/", Answer::Text(200, "<html>no token</html>"));
  base::LogCapture logs;
  auto c = Make();
  ASSERT_TRUE(c->login(ctx));
  EXPECT_EQ(c->csrfTokenForTest(), "");
  EXPECT_FALSE(server->RequestsTo("/api/tradejournal")[0].headers.Has("X-CSRF-Token"));
  EXPECT_TRUE(logs.Contains("[hydra] CSRF token not found in page body"));
}

// Pins the exact error text of each kind of refusal and, where there is one, the sentinel callers
// test with base::Is.
TEST_F(Fixture, LoginFailureTexts) {
  struct Case {
    Answer answer;
    std::string text;
    const base::Error* sentinel;
  };
  // The body reports success, yet without the cookie there is no session and the login must fail.
  Answer no_cookie = Answer::JSON(200, R"({"loginInfoTO":{"successful":true}})");
  std::vector<Case> cases = {
      {Answer::Text(401, std::string("bad user ") + kUser + " pw " + kPass),
       "login failed: HTTP 401: bad user [REDACTED] pw [REDACTED]", nullptr},
      {Answer::JSON(
           200,
           R"({"loginStatusTO":{"status":false,"statusCode":"","errorCode":"RATE_LIMIT_EXCEEDED"}})"),
       "hydra login throttled by the venue: too many logins on this account (HTTP 200, "
       "RATE_LIMIT_EXCEEDED)",
       &ErrHydraLoginThrottled},
      {Answer::JSON(200, R"({"loginStatusTO":{"status":false,"errorCode":"BAD_PASSWORD"}})"),
       "hydra login rejected by the venue: the credentials were refused (HTTP 200, BAD_PASSWORD)",
       &ErrHydraLoginRejected},
      {Answer::JSON(200, R"({"loginInfoTO":{"successful":false}})"),
       "hydra login rejected by the venue: the credentials were refused (HTTP 200, the venue "
       "reported the login as unsuccessful but named no reason)",
       &ErrHydraLoginRejected},
      {no_cookie, "JSESSIONID not set after login", nullptr},
  };
  for (auto& tc : cases) {
    server->Route("POST", "/api/auth/login", tc.answer);
    // A new connector for each case keeps the state left by one refusal, such as a throttle pause,
    // out of the next.
    auto c = Make();
    auto r = c->login(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), tc.text);
    if (tc.sentinel) {
      EXPECT_TRUE(base::Is(r.error(), *tc.sentinel));
    }
    EXPECT_FALSE(c->hasSession());
    ExpectNoSecret(r.error().Text());
  }
}

// Either argument can mark a throttle, in any letter case and as part of a longer text. An
// ordinary refusal must not match, or wrong credentials would be taken for a passing condition.
TEST(HydraThrottle, Rule) {
  EXPECT_TRUE(hydraLoginThrottled("", "RATE_LIMIT"));
  EXPECT_TRUE(hydraLoginThrottled("Please Try Again later", ""));
  EXPECT_TRUE(hydraLoginThrottled("LOGIN_THROTTLED", ""));
  EXPECT_FALSE(hydraLoginThrottled("INVALID_CREDENTIALS", "AUTH_FAILED"));
}

// A throttled login is not waited out inside the request that needed it (an order under the
// twin lock, with every other road's close behind it): the request fails at once, nothing
// slept, and the venue is not asked again until the pause has passed on the program's clock.
TEST_F(Fixture, AThrottledLoginFailsAtOnceAndIsTriedAgainOnlyAfterThePause) {
  base::Time now = base::Time::Unix(1700000000, 0);
  // The clock reads now by reference, so adding to it moves the program's time without waiting.
  timeutil::SetClockForTest([&] { return now; });
  // Restores the clock on every way out, including a failed ASSERT. It is declared after now, so
  // it is destroyed first and the clock is never left reading a dead variable.
  struct ResetClock {
    ~ResetClock() { timeutil::ResetClockForTest(); }
  } reset;
  // Two one-time refusals are used up in order; the third login request gets the fixture's normal
  // success.
  server->Once(
      "POST", "/api/auth/login",
      Answer::JSON(200, R"({"loginStatusTO":{"status":false,"statusCode":"Too many logins"}})"));
  server->Once(
      "POST", "/api/auth/login",
      Answer::JSON(200, R"({"loginStatusTO":{"status":false,"errorCode":"TEMPORARILY_LOCKED"}})"));
  base::LogCapture logs;
  auto c = Make();
  auto first = c->login(ctx);
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), ErrHydraLoginThrottled));
  EXPECT_EQ(server->RequestsTo("/api/auth/login").size(), 1u);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(logs.Contains("the next login is tried after 10s, at a later pass"));

  // Within the pause: refused without a request.
  now = now.Add(9 * base::Second);
  auto early = c->login(ctx);
  ASSERT_FALSE(early);
  EXPECT_TRUE(base::Is(early.error(), ErrHydraLoginThrottled));
  EXPECT_EQ(server->RequestsTo("/api/auth/login").size(), 1u);

  // Past it: asked again, throttled again, and the pause starts over.
  now = now.Add(base::Second);
  ASSERT_FALSE(c->login(ctx));
  EXPECT_EQ(server->RequestsTo("/api/auth/login").size(), 2u);
  // Five seconds after the second refusal. Counted from the first it would be fifteen, so being
  // refused here proves the pause was restarted.
  now = now.Add(5 * base::Second);
  ASSERT_FALSE(c->login(ctx));
  EXPECT_EQ(server->RequestsTo("/api/auth/login").size(), 2u);

  // Ten seconds after the second refusal the third request goes out and succeeds.
  now = now.Add(5 * base::Second);
  ASSERT_TRUE(c->login(ctx));
  EXPECT_EQ(server->RequestsTo("/api/auth/login").size(), 3u);
  EXPECT_TRUE(c->hasSession());
  EXPECT_TRUE(sleeps.empty());
}

// Five "busy" answers and then the default success: six requests with five pauses between them,
// each recorded and none slept.
TEST_F(Fixture, WarmupSucceedsOnSixthAttempt) {
  for (int i = 0; i < 5; ++i) server->Once("GET", "/api/tradejournal", Answer::Text(409, "busy"));
  base::LogCapture logs;
  auto c = Make();
  ASSERT_TRUE(c->login(ctx));
  EXPECT_EQ(server->RequestsTo("/api/tradejournal").size(), 6u);
  EXPECT_EQ(sleeps.size(), 5u);
  EXPECT_EQ(sleeps[0], 1500 * base::Millisecond);
  EXPECT_TRUE(logs.Contains("[hydra] session became usable on attempt 6/6"));
}

// The journal stays busy, so the login gives up after six requests. Five pauses of 1.5 s make the
// 7.5 s named in the error.
TEST_F(Fixture, WarmupNeverReadyLeavesNoSession) {
  // The answer includes the session id, which must appear in the error only as its redacted form.
  server->Route("GET", "/api/tradejournal", Answer::Text(409, std::string("not yet ") + kSid));
  auto c = Make();
  c->setInstrumentIDs({{"EURUSD", 1}});
  auto r = c->login(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "hydra session never became usable after 6 attempts over ~7.5s (last: HTTP 409: not "
            "yet [REDACTED])");
  EXPECT_EQ(server->RequestsTo("/api/tradejournal").size(), 6u);
  EXPECT_EQ(sleeps.size(), 5u) << "no pause after the last attempt";
  EXPECT_FALSE(c->hasSession());
  // The cookie was received, but a session that never became usable must not be kept.
  EXPECT_EQ(c->sessionIDForTest(), "");
  EXPECT_TRUE(c->hasInstrumentIDs());  // the instrument cache outlives a failed warm-up
}

// Only a status that speaks against the session ends it: 500 changes nothing, 403 drops the
// session, the cookie and the instrument ids. The next login must then be a real request.
TEST_F(Fixture, AuthFailureDropsSessionAndReLogs) {
  auto c = Make();
  ASSERT_TRUE(c->login(ctx));
  c->setInstrumentIDs({{"EURUSD", 1}});
  c->noteAuthFailure(500);
  EXPECT_TRUE(c->hasSession());
  base::LogCapture logs;
  c->noteAuthFailure(403);
  EXPECT_FALSE(c->hasSession());
  EXPECT_FALSE(c->hasInstrumentIDs());
  EXPECT_EQ(c->dxtfidForTest(), "");
  EXPECT_TRUE(
      logs.Contains("[hydra] HTTP 403 on an authenticated request; discarding the session"));
  ASSERT_TRUE(c->login(ctx));
  EXPECT_EQ(server->RequestsTo("/api/auth/login").size(), 2u);
}

// The push check during login is optional: its failure is logged, the login still succeeds and the
// tracking id stays empty.
TEST_F(Fixture, AtmosphereInitFailureIsLoggedAndIgnored) {
  base::LogCapture logs;
  std::string seen_cookie;
  auto c = Make({WithHydraAtmosphereInit([&](const base::Context&, HydraConnector& h) {
    // The hook builds the usual headers to show that both cookies are already in place when it
    // runs.
    net::Request r;
    h.setDXTradeHeaders(r);
    seen_cookie = r.headers.Get("Cookie");
    return base::Result<std::string>(base::Unexpected(base::NewError("handshake refused")));
  })});
  ASSERT_TRUE(c->login(ctx));
  EXPECT_EQ(seen_cookie, std::string("JSESSIONID=") + kSid + "; DXTFID=fid-9");
  EXPECT_TRUE(logs.Contains("[hydra] atmosphere init skipped: handshake refused"));
  EXPECT_EQ(c->AtmosphereTrackingID(), "");

  // With a hook that succeeds, the returned id is kept on the connector.
  auto c2 = Make({WithHydraAtmosphereInit(
      [](const base::Context&, HydraConnector&) { return base::Result<std::string>("trk-1"); })});
  ASSERT_TRUE(c2->login(ctx));
  EXPECT_EQ(c2->AtmosphereTrackingID(), "trk-1");
}

// A login answered with a redirect must fail even though the answer also sets a session cookie.
TEST_F(Fixture, RedirectIsRefusedNotFollowed) {
  Answer redirect = Answer::Text(302, "");
  redirect.headers.Add("Location", "http://127.0.0.2:9/steal");
  redirect.headers.Add("Set-Cookie", std::string("JSESSIONID=") + kSid);
  server->Route("POST", "/api/auth/login", redirect);
  // Run with the default client and with a supplied one that has a cookie jar. In both cases the
  // connector must end up with a client without a jar, as it sets its Cookie headers itself.
  for (auto c : {Make(), Make({WithHydraHTTPClient(std::make_shared<const net::Client>(
                             net::Client::Options{.jar = std::make_shared<net::CookieJar>()}))})}) {
    auto r = c->login(ctx);
    ASSERT_FALSE(r);
    EXPECT_FALSE(c->hasSession());
    EXPECT_EQ(c->client()->jar(), nullptr);
  }
}

// Four threads ask for a login at once. All must succeed while the server sees a single login
// request, so the late ones have to wait for or reuse the first one's session.
TEST_F(Fixture, ConcurrentCallersShareOneLogin) {
  auto c = Make();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { ok += c->login(ctx) ? 1 : 0; });
  // The results are checked only after all threads have joined.
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(server->RequestsTo("/api/auth/login").size(), 1u);
}

// No hook is injected here, so the login makes the real push dial. The scripted 403 refuses the
// upgrade, which shows that the dial reaches the configured host and that its failure does not
// fail the login.
TEST_F(Fixture, PushCheckDialsTheDeploymentHost) {
  server->Route("GET", "/client/connector", Answer::Text(403, "no"));
  base::LogCapture logs;
  auto c = Make();
  ASSERT_TRUE(c->login(ctx));
  auto dials = server->RequestsTo("/client/connector");
  ASSERT_EQ(dials.size(), 1u);
  // The query is percent-encoded, so the "/" in the content type arrives as "%2F".
  EXPECT_TRUE(dials[0].query.starts_with("Content-Type=text%2Fx-gwt-rpc")) << dials[0].query;
  EXPECT_EQ(dials[0].headers.Get("Cookie"), std::string("JSESSIONID=") + kSid + "; DXTFID=fid-9");
  EXPECT_EQ(dials[0].headers.Get("Upgrade"), "websocket");
  EXPECT_TRUE(logs.Contains(
      "[hydra] atmosphere init skipped: hydra atmosphere: session rejected at handshake (http "
      "403)"));
}

// Clearing venue metadata must drop the learnt ids without evicting the connector: asking again
// with the same details returns the same object. It uses the process-wide cache, so the entry
// remains after the test.
TEST(HydraSessionCache, VenueCacheResetDropsInstrumentIDsOnly) {
  auto c = newHydraConnectorVia(&hydraProcessSessions(), "1f0c2b8e-aaaa-bbbb-cccc-000000000001",
                                "u", "p", "https://h.example", false);
  c->setInstrumentIDs({{"BTC/USD.crypto", 11}});
  resetVenueMetadataCaches();
  EXPECT_FALSE(c->hasInstrumentIDs());
  EXPECT_EQ(newHydraConnectorVia(&hydraProcessSessions(), "1f0c2b8e-aaaa-bbbb-cccc-000000000001",
                                 "u", "p", "https://h.example", false),
            c);
}

// The same id, credentials and address share one connector; a changed password replaces it.
TEST(HydraSessionCache, SharesAndEvicts) {
  HydraSessionCache cache;
  const std::string id = "5f1c0a2e-1111-2222-3333-444455556666";
  auto a = newHydraConnectorVia(&cache, id, "u", "p", "https://h.example", false);
  auto b = newHydraConnectorVia(&cache, id, "u", "p", "https://h.example", true);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(b->IsTestnet());  // the first build's flag stays
  a->setInstrumentIDs({{"X", 1}});
  auto changed = newHydraConnectorVia(&cache, id, "u", "p2", "https://h.example", false);
  // The old connector may still be held elsewhere, so it is invalidated as well as replaced, and
  // the cache still holds one entry.
  EXPECT_NE(changed, a);
  EXPECT_FALSE(a->hasInstrumentIDs());  // the stale one was invalidated
  EXPECT_EQ(cache.size(), 1u);

  const std::string nil = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(hydraSessionKey(nil, "u", "p", "x"), "");
  // Without a usable key nothing can be shared, so each call builds its own connector; the same
  // goes for a null cache below. Neither adds an entry.
  EXPECT_NE(newHydraConnectorVia(&cache, nil, "u", "p", "x", false),
            newHydraConnectorVia(&cache, nil, "u", "p", "x", false));
  EXPECT_NE(newHydraConnectorVia(nullptr, id, "u", "p", "https://h.example", false), changed);
  EXPECT_EQ(cache.size(), 1u);

  const std::string key = hydraSessionKey(id, "u", "p", "https://h.example");
  // The key is the id, a colon and 16 more characters: 36 + 1 + 16 = 53 for this id.
  EXPECT_EQ(key.size(), id.size() + 1 + 16);
  EXPECT_TRUE(key.starts_with(id + ":"));
  EXPECT_EQ(hydraSessionKey("", "u", "p", "x"), "");
}

}  // namespace
}  // namespace zelvor::broker::hydra
