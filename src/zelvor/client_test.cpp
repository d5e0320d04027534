/*
 * Tests the client from two sides. The fixture tests let a client with its own transport talk to a
 * FakeCloud by URL, script the cloud's next answers (a 401, a drop, a hold, an empty body), and
 * then count and read the requests it received. The tests on CoreClient over a FakeTransport need
 * no service and choose transport errors, bodies and routing directly. Scripted answers have to be
 * set before the call they are meant for, and a client needs tokens first, as an authenticated
 * call without them sends nothing. Where threads are involved, held requests and condition
 * variables fix the order of events instead of sleeps.
 */
#include "zelvor/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.h"
#include "net/curl_transport.h"
#include "testing/fake_cloud.h"
#include "testing/fake_transport.h"

namespace zelvor::zelvor {
namespace client_test {

using ::zelvor::testing::Answer;
using ::zelvor::testing::FakeAnswer;
using ::zelvor::testing::FakeCloud;
using ::zelvor::testing::FakeTransport;

// Upper limit for waits on another thread, not a pause: GateTransport's wait returns as soon as
// its condition holds, so the full time is spent when the awaited event does not come.
constexpr base::Duration kWait = 5 * base::Second;

// Reaches the request core for paths that have no endpoint yet (market data).
class CoreClient : public Client {
 public:
  using Client::Client;
  // Sends with auth on, so SetTokens has to come first. The core does not call the decoder for an
  // empty body, and *body_out then keeps what it held before.
  base::Result<void> Get(std::string_view path, std::string* body_out = nullptr) {
    return doRequest(base::Background(), "GET", path, true, std::nullopt,
                     [body_out](std::string_view body) -> base::Result<void> {
                       // Copies the text, since the view points into an answer that the caller
                       // does not own.
                       if (body_out != nullptr) *body_out = std::string(body);
                       return {};
                     });
  }
  // Goes through the typed front, so it also covers decoderFor and JSON decoding into a record,
  // which Get bypasses by taking the raw text.
  template <class Out>
  base::Result<void> GetInto(std::string_view path, Out* out) {
    return doJSON(base::Background(), "GET", path, true, out);
  }
  // The body is sent as the JSON text given, without marshalling. The null decoder means a 2xx
  // answer's body is not looked at.
  base::Result<void> Post(std::string_view path, std::string body) {
    return doRequest(base::Background(), "POST", path, true, std::move(body), nullptr);
  }
};

// Gives each test its own service and its own client without tokens, so scripted answers, request
// counts and token state do not carry over between tests.
class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps googletest from running the test body, so the tests may use cloud_
  // and client_ without checking them.
  void SetUp() override {
    auto fc = FakeCloud::Start();
    ASSERT_TRUE(fc) << fc.error().Text();
    cloud_ = std::move(*fc);
    client_ = NewClient(cloud_->URL());
  }
  // Hands the client a valid pair without a login request, so the requests counted afterwards are
  // those of the test alone.
  void signIn() {
    auto t = cloud_->IssueTokens();
    client_->SetTokens(t.access, t.refresh);
  }

  // Two calls whose requests are both refused while the one rotation they start is held at the
  // service until both have arrived; returns when both calls have ended.
  std::pair<base::Result<UserProfile>, base::Result<UserProfile>> twoCallsAcrossOneHeldRotation() {
    // Set before the threads start; otherwise the rotation could be answered before the hold is in
    // place, and the second call might not overlap it.
    auto held = cloud_->HoldNext("POST", "/auth/refresh");
    base::Result<UserProfile> a, b;
    // Each thread writes a result of its own, and both are read after the joins, so they need no
    // lock.
    std::thread ta([&] { a = client_->Me(ctx_); });
    std::thread tb([&] { b = client_->Me(ctx_); });
    // Three requests are the two refused GETs and the one refresh. The outcome is checked with
    // EXPECT further down, not ASSERT, because leaving early would destroy threads that are still
    // joinable and end the process.
    const bool arrived = cloud_->WaitForRequests(3, kWait) && held->WaitArrived(kWait);
    EXPECT_TRUE(arrived) << "both requests and the rotation should have reached the service";
    // Has to come before the joins: both calls depend on the held refresh and could not finish
    // normally without its answer.
    held->Release();
    ta.join();
    tb.join();
    return {std::move(a), std::move(b)};
  }

  // Declared before client_ so that it is destroyed after it: the service outlives the fixture's
  // reference to the client.
  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<Client> client_;
  base::Context ctx_ = base::Background();
};

// The URL gets two extra slashes, and the request path must still start with a single one.
// BaseURL() returns the shortened form, equal to the URL without them.
TEST_F(ClientTest, BaseURLTrailingSlashesAreDropped) {
  auto client = NewClient(cloud_->URL() + "//");
  auto t = cloud_->IssueTokens();
  client->SetTokens(t.access, t.refresh);
  ASSERT_TRUE(client->Me(ctx_));
  auto reqs = cloud_->Requests();
  // One request in all, which also shows that issuing and setting tokens sends nothing.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/users/me");
  EXPECT_EQ(client->BaseURL(), cloud_->URL());
}

// The fixture's client has no tokens until signIn. The error must not match ErrUnauthorized, as
// that kind stands for a refused token and leads to a rotation.
TEST_F(ClientTest, NoAccessTokenSendsNothing) {
  auto r = client_->Me(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "GET /api/v1/users/me: not authenticated");
  EXPECT_TRUE(base::Is(r.error(), ErrNotAuthenticated));
  EXPECT_FALSE(base::Is(r.error(), ErrUnauthorized));
  EXPECT_EQ(cloud_->Requests().size(), 0u);
}

// Follows one session through device login, a refused login, logout and plain login. The steps
// build on each other: the pair from the first login is the one that must survive the refused
// login and the logout.
TEST_F(ClientTest, DeviceLoginLogoutAndLogin) {
  cloud_->SetCredentials("ann@example.com", "s3cret");
  int persisted = 0;
  client_->SetTokenPersister([&](const std::string&) { ++persisted; });

  ASSERT_TRUE(client_->LoginDevice(ctx_, "ann@example.com", "s3cret", "dev-1", "Ann's Mac"));
  EXPECT_EQ(client_->RefreshToken(), cloud_->Tokens().refresh);
  auto login = cloud_->RequestsTo("/auth/device/login");
  ASSERT_EQ(login.size(), 1u);
  // Compares the whole text, so the order of the fields counts as well as their names and values.
  EXPECT_EQ(login[0].body, R"({"email":"ann@example.com","password":"s3cret","device_id":"dev-1",)"
                           R"("device_name":"Ann's Mac"})");
  EXPECT_EQ(login[0].headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(login[0].headers.Has("Authorization"));
  EXPECT_EQ(persisted, 0) << "logins do not call the persister";

  // Shows that the login installed the access token too, which the client has no getter for; the
  // bearer header is the way to see it.
  ASSERT_TRUE(client_->Me(ctx_));
  EXPECT_EQ(cloud_->RequestsTo("/api/v1/users/me")[0].headers.Get("Authorization"),
            "Bearer " + cloud_->Tokens().access);

  // Wrong password: the service's 401, and the session in place stays.
  const std::string before = client_->RefreshToken();
  auto bad = client_->LoginDevice(ctx_, "ann@example.com", "wrong", "dev-1", "Ann's Mac");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrUnauthorized));
  EXPECT_EQ(bad.error().Text(),
            R"(POST /auth/device/login: status 401: {"detail":"invalid email or password"}: )"
            "unauthorized");
  EXPECT_EQ(client_->RefreshToken(), before);

  ASSERT_TRUE(client_->Logout(ctx_));
  auto out = cloud_->RequestsTo("/auth/logout");
  ASSERT_EQ(out.size(), 1u);
  // The session is named by the refresh token in the body, which is why the request needs no
  // bearer.
  EXPECT_EQ(out[0].body, R"({"refresh_token":")" + before + R"("})");
  EXPECT_FALSE(out[0].headers.Has("Authorization"));
  EXPECT_EQ(client_->RefreshToken(), before) << "logout leaves the local tokens";

  ASSERT_TRUE(client_->Login(ctx_, "ann@example.com", "s3cret"));
  EXPECT_EQ(cloud_->RequestsTo("/auth/login")[0].body,
            R"({"email":"ann@example.com","password":"s3cret"})");
  EXPECT_EQ(client_->RefreshToken(), cloud_->Tokens().refresh);
}

// An empty 2xx body skips decoding, so no decode error is raised. The missing access token has to
// be noticed separately, or the client would go on with an empty one.
TEST_F(ClientTest, LoginAnswerWithoutTokensFails) {
  cloud_->EmptyNext("POST", "/auth/device/login");
  auto r = client_->LoginDevice(ctx_, "a@b.c", "pw", "dev", "mac");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "POST /auth/device/login: the answer carried no access token");
}

// The expected order is GET with the old token, refresh without a bearer, GET with the new token:
// three requests for one call.
TEST_F(ClientTest, UnauthorizedRotatesOnceAndRetries) {
  signIn();
  std::vector<std::string> persisted;
  client_->SetTokenPersister([&](const std::string& t) { persisted.push_back(t); });
  const std::string old_access = cloud_->Tokens().access;
  cloud_->UnauthorizedOnce("GET", "/api/v1/users/me");

  ASSERT_TRUE(client_->Me(ctx_));
  auto reqs = cloud_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer " + old_access);
  EXPECT_EQ(reqs[1].path, "/auth/refresh");
  EXPECT_FALSE(reqs[1].headers.Has("Authorization"));
  EXPECT_EQ(reqs[2].headers.Get("Authorization"), "Bearer " + cloud_->Tokens().access);
  EXPECT_NE(cloud_->Tokens().access, old_access);
  // Comparing the whole list checks both that the new refresh token was passed on and that this
  // happened once.
  EXPECT_EQ(persisted, std::vector<std::string>{cloud_->Tokens().refresh});
  EXPECT_EQ(client_->RefreshToken(), cloud_->Tokens().refresh);

  // A 401 on the retry too goes back to the caller: one rotation per request.
  cloud_->ClearRequests();
  // Two 401s are queued: the first starts the rotation, the second meets the retry. That gives two
  // GETs and one refresh, and a core that rotated again would show a second refresh.
  cloud_->UnauthorizedOnce("GET", "/api/v1/users/me");
  cloud_->UnauthorizedOnce("GET", "/api/v1/users/me");
  auto r = client_->Me(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnauthorized));
  EXPECT_EQ(cloud_->CountOf("GET", "/api/v1/users/me"), 2u);
  EXPECT_EQ(cloud_->CountOf("POST", "/auth/refresh"), 1u);
}

// Both calls are refused with the same expired token while one refresh is held. The four GETs are
// two refused ones and two retries after the shared rotation.
TEST_F(ClientTest, ConcurrentUnauthorizedShareOneRotation) {
  signIn();
  cloud_->ExpireAccessToken();
  auto [a, b] = twoCallsAcrossOneHeldRotation();

  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(cloud_->CountOf("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(cloud_->Rotations(), 1);
  EXPECT_EQ(cloud_->CountOf("GET", "/api/v1/users/me"), 4u);
}

// Checks that a refusal is remembered across calls, both for a request that gets a 401 and for a
// direct Refresh, and that SetTokens clears it.
TEST_F(ClientTest, RefusedRefreshIsNotTriedAgainUntilNewTokens) {
  signIn();
  cloud_->RefuseRefresh(true);
  cloud_->ExpireAccessToken();

  auto r = client_->Me(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnauthorized));
  // The caller sees its own request's 401, not the rotation's.
  EXPECT_TRUE(r.error().Text().starts_with("GET /api/v1/users/me: status 401: "))
      << r.error().Text();
  EXPECT_EQ(cloud_->CountOf("POST", "/auth/refresh"), 1u);

  // The request itself still goes out and gets its 401; what the remembered refusal suppresses is
  // the refresh, so the count stays at 1.
  ASSERT_FALSE(client_->Me(ctx_));
  EXPECT_EQ(cloud_->CountOf("POST", "/auth/refresh"), 1u);
  const std::size_t sent = cloud_->Requests().size();
  auto refresh = client_->Refresh(ctx_);
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error().Text(), "refresh: token already rejected: unauthorized");
  EXPECT_TRUE(base::Is(refresh.error(), ErrUnauthorized));
  EXPECT_EQ(cloud_->Requests().size(), sent) << "nothing is sent for a refused token";

  // New tokens lift the refusal.
  cloud_->RefuseRefresh(false);
  signIn();
  ASSERT_TRUE(client_->Me(ctx_));
  cloud_->ExpireAccessToken();
  ASSERT_TRUE(client_->Me(ctx_));
  // The total covers the whole test: one refused refresh and one that worked.
  EXPECT_EQ(cloud_->CountOf("POST", "/auth/refresh"), 2u);
  ASSERT_TRUE(client_->Refresh(ctx_));
  // The direct Refresh makes three refresh requests in all, but the refused one rotated nothing,
  // so the service counts two rotations.
  EXPECT_EQ(cloud_->Rotations(), 2);
}

// The refusal arrives while both calls are under way, so one of them has to learn of it from the
// other's rotation. Two GETs in all show that neither call retries when no new token was obtained.
TEST_F(ClientTest, ConcurrentUnauthorizedAfterARefusedRefreshSendNoSecondRefresh) {
  signIn();
  cloud_->RefuseRefresh(true);
  cloud_->ExpireAccessToken();
  auto [a, b] = twoCallsAcrossOneHeldRotation();

  for (const auto* r : {&a, &b}) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(base::Is(r->error(), ErrUnauthorized));
    EXPECT_TRUE(r->error().Text().starts_with("GET /api/v1/users/me: status 401: "))
        << r->error().Text();
  }
  EXPECT_EQ(cloud_->CountOf("POST", "/auth/refresh"), 1u) << "the refused token is sent once";
  EXPECT_EQ(cloud_->CountOf("GET", "/api/v1/users/me"), 2u);
}

// A refresh is a POST, yet unlike other POSTs it is repeated after a dropped connection. The first
// Refresh needs two requests, the second loses both of its own, which makes four.
TEST_F(ClientTest, RotationThatFailsToConnectIsTriedTwiceInAll) {
  signIn();
  cloud_->DropNext("POST", "/auth/refresh");
  ASSERT_TRUE(client_->Refresh(ctx_));
  EXPECT_EQ(cloud_->CountOf("POST", "/auth/refresh"), 2u);

  cloud_->DropNext("POST", "/auth/refresh");
  cloud_->DropNext("POST", "/auth/refresh");
  auto r = client_->Refresh(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTransport));
  EXPECT_EQ(cloud_->CountOf("POST", "/auth/refresh"), 4u);
  // Not a refusal: the next attempt goes out.
  ASSERT_TRUE(client_->Refresh(ctx_));
}

TEST_F(ClientTest, GetIsResentOnceAfterADroppedConnection) {
  signIn();
  cloud_->DropNext("GET", "/api/v1/users/me");
  ASSERT_TRUE(client_->Me(ctx_));
  auto reqs = cloud_->RequestsTo("/api/v1/users/me");
  ASSERT_EQ(reqs.size(), 2u);
  // The same bearer on both shows that a dropped connection leads to a plain resend, without a
  // rotation in between.
  EXPECT_EQ(reqs[1].headers.Get("Authorization"), reqs[0].headers.Get("Authorization"));
}

// When a connection drops, the sender cannot tell whether the service has acted on the request, so
// repeating a POST could carry it out twice. The caller gets ErrTransport and decides.
TEST_F(ClientTest, PostIsNeverResent) {
  signIn();
  ASSERT_TRUE(client_->Me(ctx_));  // the POST then goes out on a kept-alive connection
  cloud_->DropNext("POST", "/api/v1/entitlements/execution-authorization");
  auto r = client_->RenewExecutionAuthorization(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTransport));
  EXPECT_EQ(cloud_->CountOf("POST", "/api/v1/entitlements/execution-authorization"), 1u);
  EXPECT_EQ(cloud_->AuthorizationRenewals(), 0);
}

TEST_F(ClientTest, TimedOutGetIsNotResent) {
  signIn();
  // The deadline passes once the service has the request, however long it took to get there.
  auto held = cloud_->HoldNext("GET", "/api/v1/users/me");
  auto [ctx, deadline_passes] = base::WithDeadlineForTest(base::Background());
  // Ends the deadline from a second thread because Me blocks this one. Waiting for the arrival
  // first makes sure the request was really sent, so the count of 1 below means sent and not
  // repeated.
  std::jthread timer([&, held] {
    held->WaitArrived(30 * base::Second);
    deadline_passes();
  });
  auto r = client_->Me(ctx);
  deadline_passes();
  timer.join();
  // Released after the call has ended, so that an answer cannot get in before the deadline.
  held->Release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTransport));
  // The cause stays in the chain next to ErrTransport, so callers can tell a time-out from a
  // broken connection.
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_EQ(cloud_->CountOf("GET", "/api/v1/users/me"), 1u);
}

// Checks each error twice: by the predicate alone and by the number of requests a client makes
// when its transport fails with it.
TEST(ClientReplayTest, OnlyFailuresOtherThanTimeOutsAreResent) {
  const struct {
    base::Error err;
    bool replay;
  } cases[] = {
      {base::Errorf("dial tcp 127.0.0.1:1: %w", net::ErrConnectTimeout), false},
      {base::Errorf("%w", net::ErrResponseHeaderTimeout), false},
      {base::ErrDeadlineExceeded, false},
      {base::ErrCanceled, false},
      {base::Errorf("%w: the server closed the connection", net::ErrUnexpectedEOF), true},
      {base::NewError("dial tcp 127.0.0.1:1: connect: connection refused"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isReplayableTransportError(c.err), c.replay) << c.err.Text();
    // A new transport for each case keeps the request counts separate.
    auto main = std::make_shared<FakeTransport>();
    main->On("GET", "/x", FakeAnswer::Fail(c.err));
    main->On("POST", "/x", FakeAnswer::Fail(c.err));
    CoreClient client("http://cloud.test", ClientOptions{.transport = main});
    client.SetTokens("a", "r");
    auto r = client.Get("/x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrTransport));
    EXPECT_TRUE(base::Is(r.error(), c.err)) << r.error().Text();
    // The scripted failure also meets the resend, so a replayable error gives two requests and
    // still ends in failure, while a time-out or cancellation gives one.
    EXPECT_EQ(main->RequestsTo("GET", "/x").size(), c.replay ? 2u : 1u) << c.err.Text();
    EXPECT_FALSE(client.Post("/x", "{}"));
    EXPECT_EQ(main->RequestsTo("POST", "/x").size(), 1u) << c.err.Text();
  }
}

// Runs a 404, a 500 and a 502 through the same endpoint. A 404 becomes ErrNotFound, while the
// others carry a StatusError with the trimmed body.
TEST_F(ClientTest, FailureClassification) {
  signIn();
  cloud_->AnswerOnce("GET", "/api/v1/users/me", Answer::Text(404, "\n  no such user  \n"));
  auto nf = client_->Me(ctx_);
  ASSERT_FALSE(nf);
  EXPECT_TRUE(base::Is(nf.error(), ErrNotFound));
  EXPECT_EQ(nf.error().Text(), "GET /api/v1/users/me: status 404: no such user: not found");

  cloud_->AnswerOnce("GET", "/api/v1/users/me", Answer::Text(500, " boom \n"));
  auto ise = client_->Me(ctx_);
  ASSERT_FALSE(ise);
  const auto* se = base::As<StatusError>(ise.error());
  // Stops here on null, since the next lines dereference the pointer. It points into the error
  // held by the result, which has to stay alive while it is used.
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Status, 500);
  EXPECT_EQ(se->Body, "boom");
  EXPECT_EQ(ise.error().Text(), "GET /api/v1/users/me: status 500: boom");
  EXPECT_FALSE(base::Is(ise.error(), ErrNotFound));
  EXPECT_FALSE(base::Is(ise.error(), ErrTransport));

  // A proxy's HTML error page: the whole body on the record, a short one in the text.
  std::string page = "<html><body>" + std::string(2000, 'x') + "</body></html>";
  cloud_->AnswerOnce("GET", "/api/v1/users/me", Answer{.status = 502, .body = page});
  auto gw = client_->Me(ctx_);
  ASSERT_FALSE(gw);
  se = base::As<StatusError>(gw.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Status, 502);
  // The page is 12 + 2000 + 14 = 2026 characters. Body keeps all of them, while the error text
  // with its prefix and truncation mark stays below 600.
  EXPECT_EQ(se->Body, page);
  EXPECT_TRUE(gw.error().Text().ends_with("... (truncated)")) << gw.error().Text();
  EXPECT_LT(gw.error().Text().size(), 600u);
}

TEST_F(ClientTest, EmptySuccessLeavesTheDestinationUntouched) {
  signIn();
  // A second client with the same token pair, needed because reading into a record that already
  // holds a value goes through the protected core.
  CoreClient core(cloud_->URL());
  const auto t = cloud_->Tokens();
  core.SetTokens(t.access, t.refresh);
  cloud_->EmptyNext("GET", "/api/v1/users/me");
  // The preset address makes an untouched record distinguishable from one that was reset to empty
  // fields.
  UserProfile p{.Email = "kept@example.com"};
  ASSERT_TRUE(core.GetInto("/api/v1/users/me", &p));
  EXPECT_EQ(p.Email, "kept@example.com");
  ASSERT_TRUE(core.GetInto("/api/v1/users/me", &p));
  EXPECT_EQ(p.Email, "trader@example.com") << "a body that is there is decoded";

  cloud_->EmptyNext("GET", "/api/v1/fleet/agents");
  // For a list endpoint the same rule gives an empty list and success, not a decode error.
  auto agents = client_->FollowedAgents(ctx_);
  ASSERT_TRUE(agents);
  EXPECT_TRUE(agents->empty());
}

TEST_F(ClientTest, BadAnswersGiveClearErrors) {
  signIn();
  // The first body is 23 bytes long and ends in the middle of an object, hence offset 23. The HTML
  // page fails on its first byte, hence offset 1. A wrong type is reported by its path, such as
  // agents[0].slug.
  const struct {
    Answer answer;
    std::string want;
  } cases[] = {
      {Answer::JSON(200, R"({"agents":[{"slug":"a",)"),
       "GET /api/v1/fleet/agents?limit=100: decode response: json: syntax error at offset 23: "
       "unexpected end of JSON input"},
      {Answer::JSON(200, R"({"agents":[{"slug":5}]})"),
       "GET /api/v1/fleet/agents?limit=100: decode response: json: cannot unmarshal number into "
       "\"agents[0].slug\" of type string"},
      {Answer::Text(200, "<!DOCTYPE html><html><body>Sign in to Wi-Fi</body></html>"),
       "GET /api/v1/fleet/agents?limit=100: decode response: json: syntax error at offset 1: "
       "invalid character '<' looking for beginning of value"},
      {Answer::JSON(200, R"({"agents":{"slug":"a"}})"), "decode response: json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    cloud_->AnswerOnce("GET", "/api/v1/fleet/agents", c.answer);
    auto r = client_->FollowedAgents(ctx_);
    ASSERT_FALSE(r) << c.want;
    // Searches for the text instead of comparing it, as the last case lists just a part of the
    // message.
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
}

// A transport whose round trips wait until the test lets them go.
class GateTransport : public net::Transport {
 public:
  // Counts the arrival and wakes WaitEntered before it blocks. The wait gives up the lock, so
  // other requests can enter and Open can run meanwhile. If the gate is open and the context is
  // done as well, the answer wins.
  base::Result<net::Response> RoundTrip(const base::Context& ctx, const net::Request&) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    if (!open_) return base::Unexpected(ctx.Err());
    net::Response r;
    r.status = 200;
    r.body = R"({"via":"gate"})";
    return r;
  }
  // Counts arrivals since construction, including requests that have already left. Returns false
  // when the limit passes first.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait.Chrono(), [&] { return entered_ >= n; });
  }
  // Stays open for good: later round trips pass without waiting.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  // Guards entered_ and open_; cv_ signals changes of both.
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

TEST(ClientMarketTest, MarketPathsFollowTheInstalledTransport) {
  auto main = std::make_shared<FakeTransport>();
  main->SetFallback([](const base::Context&, const net::Request&) -> base::Result<net::Response> {
    net::Response r;
    r.status = 200;
    r.body = R"({"via":"main"})";
    return r;
  });
  CoreClient client("http://cloud.test", ClientOptions{.transport = main});
  client.SetTokens("a", "r");
  // Returns the error's text when the request fails, so a failure shows up in the comparison with
  // its reason.
  auto via = [&](std::string_view path) {
    std::string body;
    auto r = client.Get(path, &body);
    return r ? body : r.error().Text();
  };
  const std::string price = "/api/v1/helmward/market/price?symbol=BTC";
  EXPECT_EQ(via(price), R"({"via":"main"})");

  auto market = std::make_shared<FakeTransport>();
  market->SetFallback([](const base::Context&, const net::Request&) -> base::Result<net::Response> {
    net::Response r;
    r.status = 200;
    r.body = R"({"via":"market"})";
    return r;
  });
  client.SetMarketTransport(market);
  EXPECT_EQ(via(price), R"({"via":"market"})");
  EXPECT_EQ(via("/api/v1/helmward/market-conditions?symbol=BTC"), R"({"via":"market"})");
  EXPECT_EQ(via("/api/v1/fleet/execution-config"), R"({"via":"main"})");
  // The same path without a query goes to the market transport two lines below. isMarketPath is
  // given a path and no method, so it is the query that makes the difference, whereas the price
  // path matches with its query.
  EXPECT_EQ(via("/api/v1/options/preview?x=1"), R"({"via":"main"})");
  ASSERT_TRUE(client.Post("/api/v1/options/preview", "{}"));
  EXPECT_EQ(market->RequestsTo("POST", "/api/v1/options/preview").size(), 1u);

  client.SetMarketTransport(nullptr);
  EXPECT_EQ(via(price), R"({"via":"main"})");
}

// Replaces a transport while a request is blocked inside it, and checks that the old request
// finishes there while new ones already use the replacement.
TEST(ClientMarketTest, SwapDrainsRequestsInFlight) {
  auto main = std::make_shared<FakeTransport>();
  CoreClient client("http://cloud.test", ClientOptions{.transport = main});
  client.SetTokens("a", "r");

  auto gate = std::make_shared<GateTransport>();
  MarketDrain none = client.SwapMarketTransport(gate);
  EXPECT_EQ(none(10 * base::Second), 0) << "nothing was installed before: no wait";

  base::Result<void> slow;
  std::string body;
  std::thread t([&] { slow = client.Get("/api/v1/helmward/market/price?symbol=BTC", &body); });
  // The swap has to wait for this: a request that had not yet entered the gate would go to the new
  // transport and leave nothing to drain.
  ASSERT_TRUE(gate->WaitEntered(1));

  auto next = std::make_shared<FakeTransport>();
  next->On("GET", "/api/v1/helmward/market/price", FakeAnswer::Status(200, R"({"via":"next"})"));
  MarketDrain drain = client.SwapMarketTransport(next);
  // With a zero limit the drain just reports the count. The same drain can be called again, and
  // here goes from 1 to 1 to 0.
  EXPECT_EQ(drain(base::Duration()), 1);
  EXPECT_EQ(drain(20 * base::Millisecond), 1) << "still in flight when the limit passes";

  // New market requests go to the new transport while the old one still works.
  std::string fresh;
  ASSERT_TRUE(client.Get("/api/v1/helmward/market/price?symbol=ETH", &fresh));
  EXPECT_EQ(fresh, R"({"via":"next"})");

  gate->Open();
  EXPECT_EQ(drain(kWait), 0);
  // The drained transport does not mean that the thread has stored its result, so slow and body
  // are read after the join.
  t.join();
  ASSERT_TRUE(slow);
  EXPECT_EQ(body, R"({"via":"gate"})");
}

// Pins the settings as values and opens no connection, so a change to any of them shows up here.
TEST(ClientTransportTest, KeepAliveAndBoundedAgeStandInForHealthPings) {
  const net::CurlTransportOptions o = CloudTransportOptions();
  EXPECT_TRUE(o.http2);
  EXPECT_TRUE(o.reuse_connections);
  EXPECT_TRUE(o.tcp_keep_alive);
  EXPECT_EQ(o.tcp_keep_alive_idle, 15 * base::Second);
  EXPECT_EQ(o.max_connection_age, 5 * base::Minute);
  EXPECT_EQ(ClientOptions{}.timeout, 20 * base::Second);
}

// Runs three rotations on one client: an answer with an empty refresh token, an empty answer, and
// a complete pair.
TEST(ClientTokensTest, RotationAnswerRules) {
  auto main = std::make_shared<FakeTransport>();
  CoreClient client("http://cloud.test", ClientOptions{.transport = main});
  client.SetTokens("a1", "r1");
  std::vector<std::string> persisted;
  client.SetTokenPersister([&](const std::string& t) { persisted.push_back(t); });

  // A rotated refresh token that is empty is kept but never handed to the persister.
  main->Once("POST", "/auth/refresh",
             FakeAnswer::Status(200, R"({"access_token":"a2","refresh_token":""})"));
  ASSERT_TRUE(client.Refresh(base::Background()));
  EXPECT_EQ(client.RefreshToken(), "");
  EXPECT_TRUE(persisted.empty());
  // The first rotation sent the token that was in place when it began, r1, not the one it
  // received.
  EXPECT_EQ(main->RequestsTo("POST", "/auth/refresh")[0].body, R"({"refresh_token":"r1"})");

  // An answer without an access token is a failed rotation: the pair in place stays.
  client.SetTokens("a3", "r3");
  main->Once("POST", "/auth/refresh", FakeAnswer::Status(200, ""));
  auto r = client.Refresh(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "POST /auth/refresh: the answer carried no access token");
  EXPECT_EQ(client.RefreshToken(), "r3");

  main->Once("POST", "/auth/refresh",
             FakeAnswer::Status(200, R"({"access_token":"a4","refresh_token":"r4"})"));
  // Goes out without new tokens being set, so the failed rotation before it did not count as a
  // refusal.
  ASSERT_TRUE(client.Refresh(base::Background()));
  // Holds r4 alone: neither the empty refresh token nor the failed rotation reached the persister.
  EXPECT_EQ(persisted, std::vector<std::string>{"r4"});
  main->On("GET", "/x", FakeAnswer::Status(200, "{}"));
  ASSERT_TRUE(client.Get("/x"));
  EXPECT_EQ(main->RequestsTo("GET", "/x")[0].headers.Get("Authorization"), "Bearer a4");
}

}  // namespace client_test
}  // namespace zelvor::zelvor
