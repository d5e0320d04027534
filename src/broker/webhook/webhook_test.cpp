/*
 * Checks the external webhook connector against a scripted HTTP server on this machine. A typical
 * test routes an answer, builds a connector from a config that points at the server, forwards a
 * small body, and then compares both the returned result and the requests the server recorded. An
 * endpoint that answers yields a result, even for a bad status; one that gives no answer yields an
 * error, from which ForwardResultOf recovers the result it carries. The program clock and the
 * replay switch outlive a single test, so the tests that change them restore them before their
 * first assertion.
 */
#include "broker/webhook/webhook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/time.h"
#include "broker/factory.h"
#include "broker/venue_transport.h"
#include "net/curl_transport.h"
#include "net/outcome.h"
#include "testing/fake_transport.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::webhook {
namespace {

using testing::Answer;
using testing::ScriptedServer;

// The tests compare the received body and the signature with these exact bytes, so the spacing and
// key order matter.
constexpr std::string_view kHookPayload = R"({"ticker":"BTCUSDT","action":"buy","quantity":0.5})";

// GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry over
// from one test to the next.
class WebhookConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ScriptedServer::Start();
    // A fatal failure here keeps the test body from running, so no test dereferences a null srv_.
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
  }

  // Needs the server of SetUp for its URL. The last path segment plays the part of a secret: the
  // failure tests search error texts for it. A test that overrides the path must also route that
  // path.
  ConnectionConfig hookConfig(std::string path = "/hook/T0KEN") const {
    return ConnectionConfig{
        .ConnectionID = "w-1", .BrokerType = "external_webhook", .WebhookURL = srv_->URL() + path};
  }

  std::unique_ptr<ScriptedServer> srv_;
};

// Computes the expected header value apart from the connector: the prefix, then the 32-byte
// HMAC-SHA256 as 64 hex digits, 71 characters in all.
std::string hookSignature(std::string_view key, std::string_view body) {
  return "sha256=" + base::hex::EncodeToString(base::HmacSha256(key, body));
}

// The URL carries a query while the route names the path alone; the server records the two
// separately, which shows that the query survives the forward.
TEST_F(WebhookConnectorTest, ForwardsTheBytesWithHeaders) {
  srv_->Route("POST", "/hook/T0KEN", Answer::Text(202, "queued"));
  ConnectionConfig cfg = hookConfig("/hook/T0KEN?team=a");
  cfg.WebhookAuthType = "bearer";
  cfg.WebhookAuthValue = "tok-1";
  // The second header collides, in another letter case, with one the connector sets itself. The
  // configured "someone" must lose, while "X-Team" passes through.
  cfg.WebhookHeaders = {{"X-Team", "alpha"}, {"x-forwarded-by", "someone"}};
  auto c = NewExternalWebhookConnector(cfg);

  auto res = c->ForwardWebhook(base::Background(), kHookPayload);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_TRUE(res->Success);
  EXPECT_EQ(res->StatusCode, 202);
  EXPECT_EQ(res->ResponseBody, "queued");
  EXPECT_EQ(res->Error, "");
  EXPECT_FALSE(res->Retryable);
  auto reqs = srv_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/hook/T0KEN");
  EXPECT_EQ(reqs[0].query, "team=a");
  EXPECT_EQ(reqs[0].body, kHookPayload);
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].headers.Get("X-Team"), "alpha");
  // Values returns the whole list, so this also fails if the configured value were sent next to
  // the connector's own.
  EXPECT_EQ(reqs[0].headers.Values("X-Forwarded-By"), std::vector<std::string>{"Zelvor"});
  EXPECT_FALSE(reqs[0].headers.Has("X-Webhook-Signature"));
}

// Each case sends one request and checks only the headers it lists. An empty expected value stands
// for an absent header, so the table cannot express a header that is present but empty.
TEST_F(WebhookConnectorTest, Authentication) {
  srv_->Route("POST", "/hook/T0KEN", Answer::Text(200, "ok"));
  struct Case {
    std::string name, type, key, value;
    std::map<std::string, std::string> custom;
    std::vector<std::pair<std::string, std::string>> want;  // header -> value ("" = absent)
  };
  // The type is matched by exact letter case: "Bearer" and "HMAC" add no header, and the forward
  // still goes out unauthenticated instead of failing. An api_key with its header name or value
  // missing behaves the same way. Custom headers are applied so that they win over both the
  // content type and the authentication.
  const std::vector<Case> cases = {
      {"hmac signs the body bytes",
       "hmac",
       "",
       "s3cret",
       {},
       {{"X-Webhook-Signature", hookSignature("s3cret", kHookPayload)}, {"Authorization", ""}}},
      {"hmac with an empty key",
       "hmac",
       "",
       "",
       {},
       {{"X-Webhook-Signature", hookSignature("", kHookPayload)}}},
      {"api key", "api_key", "X-Api-Key", "k-1", {}, {{"X-Api-Key", "k-1"}}},
      {"api key without a header name", "api_key", "", "k-1", {}, {{"X-Api-Key", ""}}},
      {"api key without a value", "api_key", "X-Api-Key", "", {}, {{"X-Api-Key", ""}}},
      {"Bearer in another case", "Bearer", "", "tok", {}, {{"Authorization", ""}}},
      {"HMAC in another case", "HMAC", "", "s", {}, {{"X-Webhook-Signature", ""}}},
      {"none", "none", "", "tok", {}, {{"Authorization", ""}, {"X-Webhook-Signature", ""}}},
      {"a custom header replaces the content type and the authentication",
       "bearer",
       "",
       "tok",
       {{"content-type", "text/plain"}, {"Authorization", "Basic eA=="}},
       {{"Content-Type", "text/plain"}, {"Authorization", "Basic eA=="}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would find two recorded requests and fail the count below.
    srv_->ClearRequests();
    ConnectionConfig cfg = hookConfig();
    cfg.WebhookAuthType = c.type;
    cfg.WebhookAuthKey = c.key;
    cfg.WebhookAuthValue = c.value;
    cfg.WebhookHeaders = c.custom;
    auto res = NewExternalWebhookConnector(cfg)->ForwardWebhook(base::Background(), kHookPayload);
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    auto reqs = srv_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    for (const auto& [name, value] : c.want) {
      if (value.empty()) {
        EXPECT_FALSE(reqs[0].headers.Has(name)) << name;
      } else {
        // Comparing with a one-element list catches a header that is sent twice, such as a custom
        // Authorization added beside the bearer one.
        EXPECT_EQ(reqs[0].headers.Values(name), std::vector<std::string>{value}) << name;
      }
    }
  }
  // The signature follows every byte, whitespace included.
  EXPECT_NE(hookSignature("k", R"({"a":1})"), hookSignature("k", R"({"a": 1})"));
}

// The cases sit on the edges of the ranges: 299 is still a success and 300 is not, and of the
// failures only the 5xx ones are marked as worth another try. An HTTP failure is still a returned
// result, not an error.
TEST_F(WebhookConnectorTest, StatusVerdicts) {
  struct Case {
    int status;
    bool success, retryable;
  };
  // One connector serves all statuses, so a failed forward must leave nothing behind that changes
  // the next.
  auto c = NewExternalWebhookConnector(hookConfig());
  for (const Case& k : std::vector<Case>{{200, true, false},
                                         {204, true, false},
                                         {299, true, false},
                                         {300, false, false},
                                         {404, false, false},
                                         {500, false, true},
                                         {503, false, true}}) {
    SCOPED_TRACE(k.status);
    // Routing the same method and path again has to take the place of the previous pass's answer.
    srv_->Route("POST", "/hook/T0KEN", Answer::Text(k.status, ""));
    auto res = c->ForwardWebhook(base::Background(), kHookPayload);
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->Success, k.success);
    EXPECT_EQ(res->StatusCode, k.status);
    EXPECT_EQ(res->Retryable, k.retryable);
    EXPECT_EQ(res->Error,
              k.success ? "" : "external webhook returned status " + std::to_string(k.status));
  }
}

// Of the 20000 bytes sent, the first 10240 are kept. Status 400 shows that the cut applies to the
// body of a refused forward too.
TEST_F(WebhookConnectorTest, ResponseBodyIsCut) {
  srv_->Route("POST", "/hook/T0KEN", Answer::Text(400, std::string(20000, 'b')));
  auto res = NewExternalWebhookConnector(hookConfig())->ForwardWebhook(base::Background(), "{}");
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->ResponseBody, std::string(10240, 'b'));
}

// Only the first 10240 bytes of an answer are read: an endpoint that announces a huge body and
// sends part of it before closing is answered from those bytes, and so is one whose body ends
// early. Either way the forward was answered and is not a failure to forward again.
TEST_F(WebhookConnectorTest, ReadsNoMoreOfTheAnswerThanItKeeps) {
  struct Case {
    std::string name;
    std::string raw;  // the whole answer; the connection closes after it
    std::string want;
  };
  // Ends right after the length field's name, so each case appends its own number and the blank
  // line that closes the headers.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ";
  // The first case announces 100000000 bytes, sends 20000 and expects 10240. The second announces
  // 20000 and sends 5000, below the limit, so all 5000 are expected although the announced length
  // is never reached.
  for (const Case& c : std::vector<Case>{
           {"a huge body", head + "100000000\r\n\r\n" + std::string(20000, 'b'),
            std::string(10240, 'b')},
           {"a body cut short", head + "20000\r\n\r\n" + std::string(5000, 's'),
            std::string(5000, 's')},
       }) {
    SCOPED_TRACE(c.name);
    srv_->Route("POST", "/hook/T0KEN", Answer{.raw = c.raw});
    auto res = NewExternalWebhookConnector(hookConfig())->ForwardWebhook(base::Background(), "{}");
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_TRUE(res->Success);
    EXPECT_EQ(res->StatusCode, 200);
    EXPECT_EQ(res->ResponseBody, c.want);
  }
}

// HTTP clients commonly turn a POST into a GET on 302 but repeat the method and body on 307, so
// both are tried. Following either would carry the request to a host the user did not configure.
TEST_F(WebhookConnectorTest, RedirectIsTheAnswerNotFollowed) {
  auto other = ScriptedServer::Start();
  ASSERT_TRUE(other.has_value());
  (*other)->Fallback(Answer::Text(200, "ok"));
  for (int status : {302, 307}) {
    SCOPED_TRACE(status);
    Answer redirect = Answer::Text(status, "");
    redirect.headers.Set("Location", (*other)->URL() + "/elsewhere");
    srv_->Route("POST", "/hook/T0KEN", redirect);
    ConnectionConfig cfg = hookConfig();
    // A key in a custom header is the sort of credential that a client following redirects could
    // pass on to the new host.
    cfg.WebhookAuthType = "api_key";
    cfg.WebhookAuthKey = "X-Api-Key";
    cfg.WebhookAuthValue = "k-1";
    auto res = NewExternalWebhookConnector(cfg)->ForwardWebhook(base::Background(), kHookPayload);
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_FALSE(res->Success);
    EXPECT_EQ(res->StatusCode, status);
    EXPECT_FALSE(res->Retryable);
  }
  // The second server answers 200 to whatever reaches it, so a followed redirect would show up
  // both here and as a success above.
  EXPECT_EQ((*other)->RequestCount(), 0u);
}

// The server takes the request and closes without answering. The failure must be marked retryable
// for the caller, yet the connector itself must not send the POST again, since the endpoint may
// already have acted on it.
TEST_F(WebhookConnectorTest, NoAnswerIsAFailureWithAResultAndNoSecondTry) {
  srv_->Route("POST", "/hook/T0KEN", Answer::Drop());
  auto res = NewExternalWebhookConnector(hookConfig())->ForwardWebhook(base::Background(), "{}");
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), net::ErrUnexpectedEOF)) << res.error().Text();
  const WebhookForwardResult* carried = ForwardResultOf(res.error());
  ASSERT_NE(carried, nullptr);
  EXPECT_FALSE(carried->Success);
  // Zero means that no HTTP status was received.
  EXPECT_EQ(carried->StatusCode, 0);
  EXPECT_TRUE(carried->Retryable);
  EXPECT_EQ(carried->Error, res.error().Text());
  // The endpoint is named by its host only: the path holds its token.
  EXPECT_EQ(res.error().Text().find("T0KEN"), std::string::npos) << res.error().Text();
  // The text holds the scheme, host and port, and stops before the path.
  EXPECT_TRUE(res.error().Text().starts_with("Post \"" + srv_->URL() + "\": "))
      << res.error().Text();
  // Exactly one arrival shows both that the request was sent and that it was not repeated.
  EXPECT_EQ(srv_->RequestsTo("/hook/T0KEN").size(), 1u);

  // Nothing listens: the same shape.
  ConnectionConfig closed = hookConfig();
  closed.WebhookURL = "http://127.0.0.1:1/hook/T0KEN";
  auto refused = NewExternalWebhookConnector(closed)->ForwardWebhook(base::Background(), "{}");
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(ForwardResultOf(refused.error()), nullptr);
  EXPECT_EQ(ForwardResultOf(refused.error())->StatusCode, 0);
}

// Two time-outs that callers can tell apart by the carried text: the caller's own deadline gives
// exactly "timeout", the client's HTTPTimeout gives a different text, although its error still
// matches ErrDeadlineExceeded.
TEST_F(WebhookConnectorTest, TimeOuts) {
  // The caller's deadline has passed: the result says "timeout".
  auto [expired, cancel] = base::WithDeadline(
      base::Background(), std::chrono::steady_clock::now() - std::chrono::seconds(1));
  auto late = NewExternalWebhookConnector(hookConfig())->ForwardWebhook(expired, "{}");
  // Cancelled only after the forward, so that the context ended by its deadline and not by
  // cancellation.
  cancel();
  ASSERT_FALSE(late.has_value());
  ASSERT_NE(ForwardResultOf(late.error()), nullptr);
  EXPECT_EQ(ForwardResultOf(late.error())->Error, "timeout");
  EXPECT_TRUE(ForwardResultOf(late.error())->Retryable);

  // The client's own time-out is a transport failure with its own text.
  auto fake = std::make_shared<testing::FakeTransport>();
  testing::FakeAnswer slow = testing::FakeAnswer::Status(200);
  // An hour's delay against a time-out of one millisecond leaves no doubt which comes first.
  slow.delay = base::Hour;
  fake->On("POST", "/hook/T0KEN", slow);
  ConnectionConfig cfg = hookConfig();
  cfg.HTTPTimeout = base::Millisecond;
  // The second argument replaces the network transport, so the route is set on the fake and srv_
  // only supplies the URL.
  auto own = NewExternalWebhookConnector(cfg, fake)->ForwardWebhook(base::Background(), "{}");
  ASSERT_FALSE(own.has_value());
  ASSERT_NE(ForwardResultOf(own.error()), nullptr);
  EXPECT_NE(ForwardResultOf(own.error())->Error, "timeout");
  EXPECT_TRUE(base::Is(own.error(), base::ErrDeadlineExceeded)) << own.error().Text();
}

// The first clock reading gives t0 and each later one t0 plus 1234.9 ms. The expected latency of
// 1234 shows that the fraction is dropped, not rounded up to 1235, and that further readings do
// not matter.
TEST_F(WebhookConnectorTest, LatencyFromTheProgramClock) {
  const base::Time t0 = base::Time::Date(2026, 1, 5, 9);
  std::atomic<int> calls{0};
  timeutil::SetClockForTest([&] {
    return calls.fetch_add(1) == 0 ? t0
                                   : t0.Add(base::Millisecond * 1234 + base::Microsecond * 900);
  });
  srv_->Route("POST", "/hook/T0KEN", Answer::Text(200, ""));
  auto res = NewExternalWebhookConnector(hookConfig())->ForwardWebhook(base::Background(), "{}");
  // Reset before the assertions: the clock function refers to this test's local variables, and a
  // failed ASSERT would return with it still installed.
  timeutil::ResetClockForTest();
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->LatencyMs, 1234);
  EXPECT_EQ(res->ResponseBody, "");
}

// A ping asks only whether the endpoint is reachable, so 404 and 405 pass; an endpoint that
// accepts nothing but POST may well answer HEAD with 405. A 5xx status or a failed connection is
// an error.
TEST_F(WebhookConnectorTest, PingAndValidate) {
  ConnectionConfig cfg = hookConfig();
  cfg.WebhookAuthType = "bearer";
  cfg.WebhookAuthValue = "tok";
  cfg.WebhookHeaders = {{"X-Team", "alpha"}};
  auto c = NewExternalWebhookConnector(cfg);
  for (int status : {200, 404, 405}) {
    srv_->Route("HEAD", "/hook/T0KEN", Answer::Text(status, ""));
    EXPECT_TRUE(c->Ping(base::Background()).has_value()) << status;
  }
  auto reqs = srv_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "HEAD");
  // The config sets a token and a custom header, yet the probe must carry neither, nor the headers
  // the connector adds to a forward.
  for (std::string_view h : {"Content-Type", "Authorization", "X-Team", "X-Forwarded-By"}) {
    EXPECT_FALSE(reqs[0].headers.Has(h)) << h;
  }
  srv_->Route("HEAD", "/hook/T0KEN", Answer::Text(502, ""));
  EXPECT_EQ(c->ValidateCredentials(base::Background()).error().Text(),
            "webhook endpoint returned server error: 502");

  ConnectionConfig down = hookConfig();
  down.WebhookURL = "http://127.0.0.1:1/hook/T0KEN";
  auto unreachable = NewExternalWebhookConnector(down)->Ping(base::Background());
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().Text().starts_with("webhook endpoint unreachable: "));
  EXPECT_EQ(unreachable.error().Text().find("T0KEN"), std::string::npos);

  // Forgets the pings above, so that the final count of zero proves the empty URL was refused
  // before any request.
  srv_->ClearRequests();
  ConnectionConfig empty = hookConfig();
  empty.WebhookURL = "";
  EXPECT_EQ(
      NewExternalWebhookConnector(empty)->ValidateCredentials(base::Background()).error().Text(),
      "webhook URL is required");
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

// Both routes would answer 200, so a request that slipped through would succeed and be counted.
TEST_F(WebhookConnectorTest, ReplayRefusesEveryForwardBeforeSending) {
  srv_->Route("POST", "/hook/T0KEN", Answer::Text(200, "ok"));
  srv_->Route("HEAD", "/hook/T0KEN", Answer::Text(200, ""));
  auto c = NewExternalWebhookConnector(hookConfig());
  SetVenueReplayOnly(true);
  auto fwd = c->ForwardWebhook(base::Background(), kHookPayload);
  auto ping = c->Ping(base::Background());
  // Switched off before the assertions, because an early return would leave later tests in replay
  // mode.
  SetVenueReplayOnly(false);
  ASSERT_FALSE(fwd.has_value());
  EXPECT_TRUE(base::Is(fwd.error(), ErrWebhookReplay));
  // The refusal is a definite outcome: the caller need not wonder whether the endpoint received
  // the signal.
  EXPECT_FALSE(net::IsOutcomeUnknown(fwd.error())) << "nothing was sent";
  ASSERT_FALSE(ping.has_value());
  EXPECT_TRUE(base::Is(ping.error(), ErrWebhookReplay));
  EXPECT_EQ(srv_->RequestCount(), 0u);
  // The same connector works again, so the switch is consulted on each call and not fixed at
  // construction.
  EXPECT_TRUE(c->ForwardWebhook(base::Background(), kHookPayload).has_value())
      << "live again once the switch is off";
}

// The IPv6 bracket is never closed, so no request can be built. Unlike a transport failure, this
// error carries no result, and callers must expect null from ForwardResultOf. The text leaves out
// the URL and with it the token.
TEST_F(WebhookConnectorTest, UnbuildableRequest) {
  ConnectionConfig cfg = hookConfig();
  cfg.WebhookURL = "http://[::1/T0KEN";
  auto res = NewExternalWebhookConnector(cfg)->ForwardWebhook(base::Background(), "{}");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(ForwardResultOf(res.error()), nullptr);
  EXPECT_EQ(res.error().Text(), "failed to create forward request: invalid webhook URL");
}

TEST_F(WebhookConnectorTest, TradingOperationsRefuse) {
  ConnectionConfig cfg = hookConfig();
  cfg.IsTestnet = true;
  auto c = NewExternalWebhookConnector(cfg);
  auto ctx = base::Background();
  // Every call runs while the list is being built, before the first comparison. PlaceOrder alone
  // words its refusal differently, pointing to ForwardWebhook.
  const std::vector<std::pair<base::Error, std::string>> cases = {
      {c->GetBalance(ctx).error(), "GetBalance not supported for external webhook"},
      {c->GetAccountInfo(ctx).error(), "GetAccountInfo not supported for external webhook"},
      {c->GetPositions(ctx).error(), "GetPositions not supported for external webhook"},
      {c->GetPosition(ctx, "X").error(), "GetPosition not supported for external webhook"},
      {c->ClosePosition(ctx, "X", 1.0).error(), "ClosePosition not supported for external webhook"},
      {c->PlaceOrder(ctx, {}).error(), "PlaceOrder not supported - use ForwardWebhook instead"},
      {c->GetOrderStatus(ctx, "o").error(), "GetOrderStatus not supported for external webhook"},
      {c->CancelOrder(ctx, "o").error(), "CancelOrder not supported for external webhook"},
      {c->SetStopLoss(ctx, "X", 1).error(), "SetStopLoss not supported for external webhook"},
      {c->SetTakeProfit(ctx, "X", 1).error(), "SetTakeProfit not supported for external webhook"},
      {c->ModifyTPSL(ctx, "X", 1, 2).error(), "ModifyTPSL not supported for external webhook"},
      {c->GetLeverage(ctx, "X").error(), "GetLeverage not supported for external webhook"},
      {c->SetLeverage(ctx, "X", 2).error(), "SetLeverage not supported for external webhook"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(err.Text(), want);
  // Open orders are the exception: an empty list instead of an error, even though the capability
  // flag below is false.
  auto open = c->GetOpenOrders(ctx);
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(open->empty());
  EXPECT_EQ(c->Name(), "external_webhook");
  EXPECT_EQ(c->Type(), "external_webhook");
  EXPECT_FALSE(c->IsMock());
  EXPECT_TRUE(c->IsTestnet());
  ConnectorCapabilities caps = c->Capabilities();
  EXPECT_EQ(caps.AssetClass, "webhook");
  // The flags are joined into one check, so a failure says that one of them is set but not which.
  EXPECT_FALSE(caps.SupportsLeverage || caps.SupportsGetOpenOrders || caps.SupportsTPSL ||
               caps.VenueTakeProfitDeclined || caps.SupportsBracketOrders ||
               caps.SupportsTokenRefresh || caps.Is24x7Market ||
               caps.SupportsMultiplePositionsPerSide || caps.SupportsHedgePositions);
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

// The name given to WithVenueConstructor must equal the BrokerType in hookConfig, or the factory
// would not pick this constructor.
TEST_F(WebhookConnectorTest, FactoryRule) {
  auto factory = NewConnectorFactory(
      nullptr, std::nullopt, nullptr,
      {WithVenueConstructor("external_webhook", CreateExternalWebhookConnector)});
  srv_->Route("POST", "/hook/T0KEN", Answer::Text(200, "ok"));
  auto c = factory->Create(hookConfig());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // ForwardWebhook is called through the concrete type, so the cast has to succeed on what
  // Unwrapped returns.
  auto hook = std::dynamic_pointer_cast<ExternalWebhookConnector>(Unwrapped(*c));
  ASSERT_NE(hook, nullptr);
  auto res = hook->ForwardWebhook(base::Background(), kHookPayload);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_TRUE(res->Success);
}

}  // namespace
}  // namespace zelvor::broker::webhook
