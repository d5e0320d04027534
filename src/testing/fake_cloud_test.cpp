/*
 * Drives the fake over real loopback HTTP and checks the statuses, JSON bodies and counters it
 * gives for sessions, data routes, queued faults and execution reports. Tests set state directly
 * through cloud_, send requests with call and read JSON replies with answer. A fresh fake is
 * started for each test, so tokens, recorded requests and record numbering (from rec-1) do not
 * carry over. A test needs a token pair, from a login or IssueTokens, before an /api/ route will
 * give it more than a 401.
 */
#include "testing/fake_cloud.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "net/client.h"
#include "net/curl_transport.h"

namespace zelvor::testing {
namespace fake_cloud_test {

namespace json = base::json;

// Owns one fake and one client per test. The helpers report failures without ending the test, so a
// broken exchange shows up in the calling test's own expectations too.
class FakeCloudTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use cloud_ without
  // checking it for null.
  void SetUp() override {
    auto fc = FakeCloud::Start();
    ASSERT_TRUE(fc) << fc.error().Text();
    cloud_ = std::move(*fc);
  }
  // Sends one request and waits for its answer. An empty bearer sends no Authorization header at
  // all, which is how the tests reach the missing-token case. A transport failure is recorded as a
  // test failure and gives a default Response, so requests that are meant to fail must use
  // http_.Do directly.
  net::Response call(std::string method, std::string path_and_query, std::string body = "",
                     std::string bearer = "") {
    net::Request req;
    req.method = std::move(method);
    req.url = cloud_->URL() + path_and_query;
    req.body = std::move(body);
    if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
    auto resp = http_.Do(base::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp ? *resp : net::Response{};
  }
  // Parses the body whatever the status. Text that is not JSON fails the test and gives a default
  // Value, on which a chained Get has no member to find.
  json::Value answer(const net::Response& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }

  // Declared before http_, so it is destroyed after it: the client is gone before the server it
  // talks to.
  std::unique_ptr<FakeCloud> cloud_;
  // A connection per request, so that a dropped one is not quietly retried on a fresh one.
  net::Client http_{
      net::Client::Options{.transport = std::make_shared<net::CurlTransport>(
                               net::CurlTransportOptions{.reuse_connections = false})}};
};

// Follows one session from login through expiry, rotation and refusal to logout. The order
// matters, as later steps use the pair left by earlier ones.
TEST_F(FakeCloudTest, SessionsAndBearer) {
  cloud_->SetCredentials("ann@example.com", "pw");
  EXPECT_EQ(call("POST", "/auth/login", R"({"email":"ann@example.com","password":"no"})").status,
            401);
  auto login = call("POST", "/auth/device/login",
                    R"({"email":"ann@example.com","password":"pw","device_id":"d1"})");
  ASSERT_EQ(login.status, 200);
  const json::Value pair = answer(login);
  // Read after the successful login, since a login replaces the pair the fake accepts.
  const CloudTokens t = cloud_->Tokens();
  EXPECT_EQ(pair.Get("access_token")->StringView(), t.access);
  EXPECT_EQ(pair.Get("refresh_token")->StringView(), t.refresh);
  ASSERT_NE(pair.Get("expires_at"), nullptr);

  EXPECT_EQ(call("GET", "/api/v1/users/me").status, 401);
  EXPECT_EQ(call("GET", "/api/v1/users/me", "", "wrong").status, 401);
  EXPECT_EQ(call("GET", "/api/v1/users/me", "", t.access).status, 200);

  // A rotation replaces the pair: the old access and refresh tokens stop working.
  cloud_->ExpireAccessToken();
  EXPECT_EQ(call("GET", "/api/v1/users/me", "", t.access).status, 401);
  // Only the access token was expired, so the refresh token of the same pair still buys a new one.
  ASSERT_EQ(call("POST", "/auth/refresh", R"({"refresh_token":")" + t.refresh + R"("})").status,
            200);
  // The login issued a pair as well but is not counted: one refresh, one rotation.
  EXPECT_EQ(cloud_->Rotations(), 1);
  const CloudTokens next = cloud_->Tokens();
  EXPECT_NE(next.access, t.access);
  EXPECT_EQ(call("GET", "/api/v1/users/me", "", t.access).status, 401);
  EXPECT_EQ(call("GET", "/api/v1/users/me", "", next.access).status, 200);
  // A refresh token works once; t.refresh was used up by the rotation above.
  EXPECT_EQ(call("POST", "/auth/refresh", R"({"refresh_token":")" + t.refresh + R"("})").status,
            401);

  // next.refresh is the current token, so the 401 can only come from the refusal switch.
  cloud_->RefuseRefresh(true);
  EXPECT_EQ(call("POST", "/auth/refresh", R"({"refresh_token":")" + next.refresh + R"("})").status,
            401);
  // Lifted before the logout, or the last 401 would prove nothing about revocation.
  cloud_->RefuseRefresh(false);

  // Logout revokes the refresh token it is given.
  ASSERT_EQ(call("POST", "/auth/logout", R"({"refresh_token":")" + next.refresh + R"("})").status,
            200);
  EXPECT_EQ(call("POST", "/auth/refresh", R"({"refresh_token":")" + next.refresh + R"("})").status,
            401);
}

TEST_F(FakeCloudTest, DataRoutesPageAndWrap) {
  const CloudTokens t = cloud_->IssueTokens();
  auto items = json::Value::Array();
  // Pushed newest first, ids 5, 4, 3, 2, 1. With offset 1 and limit 2 the page holds 4 and 3,
  // while total stays 5.
  for (int id = 5; id >= 1; --id) items.Push(json::Value::Object().Set("id", id));
  cloud_->SetSignals("alpha", items);
  auto page =
      answer(call("GET", "/api/v1/fleet/agents/alpha/signals?limit=2&offset=1", "", t.access));
  EXPECT_EQ(page.Get("total")->NumberText(), "5");
  EXPECT_EQ(page.Get("limit")->NumberText(), "2");
  EXPECT_EQ(page.Get("offset")->NumberText(), "1");
  ASSERT_EQ(page.Get("items")->Size(), 2u);
  EXPECT_EQ(page.Get("items")->At(0)->Get("id")->NumberText(), "4");

  // Asked before SetAgents: a slug with neither signals nor an agent entry is a 404, unlike the
  // listed agent below.
  EXPECT_EQ(call("GET", "/api/v1/fleet/agents/nobody/signals", "", t.access).status, 404);
  cloud_->SetAgents(json::Parse(R"([{"slug":"quiet","name":"Q","is_followed":true}])").value());
  auto quiet = answer(call("GET", "/api/v1/fleet/agents/quiet/signals", "", t.access));
  EXPECT_EQ(quiet.Get("items")->Size(), 0u) << "a known agent without signals has an empty page";

  cloud_->SetMarketData("/api/v1/helmward/market/price",
                        json::Value::Object().Set("symbol", "BTC").Set("price", 64000.5));
  auto price = answer(call("GET", "/api/v1/helmward/market/price?symbol=BTC", "", t.access));
  EXPECT_EQ(price.Get("price")->NumberText(), "64000.5");

  // Routes the fake does not know are data too.
  EXPECT_EQ(call("POST", "/api/v1/future/route", "{}", t.access).status, 404);
  cloud_->SetAnswer("POST", "/api/v1/future/route", Answer::JSON(200, R"({"id":"rec-1"})"));
  auto open = call("POST", "/api/v1/future/route", R"({"symbol":"BTC"})", t.access);
  EXPECT_EQ(open.body, R"({"id":"rec-1"})");
  // The body that was answered 404 is listed too, because requests are recorded on arrival, before
  // an answer is chosen.
  EXPECT_EQ(cloud_->Received("POST", "/api/v1/future/route"),
            (std::vector<std::string>{"{}", R"({"symbol":"BTC"})"}));
  EXPECT_EQ(call("POST", "/api/v1/future/route", "{}").status, 401)
      << "the bearer is checked before a standing answer";
}

TEST_F(FakeCloudTest, OneShotFaults) {
  const CloudTokens t = cloud_->IssueTokens();
  // Faults queued for the same method and path are used up one per request in the order queued:
  // first the 401, then the empty 200, and the third call gets the built-in profile.
  cloud_->UnauthorizedOnce("GET", "/api/v1/users/me");
  cloud_->EmptyNext("GET", "/api/v1/users/me");
  EXPECT_EQ(call("GET", "/api/v1/users/me", "", t.access).status, 401);
  auto empty = call("GET", "/api/v1/users/me", "", t.access);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(answer(call("GET", "/api/v1/users/me", "", t.access)).Get("email")->StringView(),
            "trader@example.com");

  cloud_->DropNext("GET", "/api/v1/entitlements");
  // Uses http_.Do rather than call, which would count the expected failure as an error. The method
  // is left at its default, which goes out as GET and so matches the queued fault.
  net::Request req;
  req.url = cloud_->URL() + "/api/v1/entitlements";
  req.headers.Set("Authorization", "Bearer " + t.access);
  EXPECT_FALSE(http_.Do(base::Background(), req));

  // A slow answer is cut short by a client that stops waiting: its deadline passes once the
  // fake has the request, however long the request took to get there.
  cloud_->SlowNext("GET", "/api/v1/entitlements", 10 * base::Second);
  // Taken before the timer starts. Four requests are recorded by now, the dropped one included, so
  // the timer waits for the fifth, which is the slow one.
  const std::size_t before = cloud_->Requests().size();
  auto [ctx, deadline_passes] = base::WithDeadlineForTest(base::Background());
  // Passes the deadline from a second thread because Do blocks this one. If the request does not
  // arrive within 30 seconds the deadline passes anyway, so the test cannot hang here.
  std::jthread timer([&] {
    cloud_->WaitForRequests(before + 1, 30 * base::Second);
    deadline_passes();
  });
  EXPECT_FALSE(http_.Do(ctx, req));
  timer.join();
  EXPECT_EQ(call("GET", "/api/v1/entitlements", "", t.access).status, 200);
  // The dropped request, the abandoned slow one and the final good one all count, answered or not.
  EXPECT_EQ(cloud_->CountOf("GET", "/api/v1/entitlements"), 3u);
}

TEST_F(FakeCloudTest, OpensOfOneExchangeOrderShareARecordThatACloseCloses) {
  const CloudTokens t = cloud_->IssueTokens();
  const std::string open = "/api/v1/real-executions/open";
  // Posts an open for a connection and order and gives the parsed record; %q writes each argument
  // as a quoted string, so an empty order is sent as "" rather than left out.
  auto opened = [&](std::string_view connection, std::string_view order) {
    return answer(
        call("POST", open,
             base::Sprintf(R"({"connection_id":%q,"exchange_order_id":%q})", connection, order),
             t.access));
  };
  const json::Value first = opened("c1", "T-1");
  EXPECT_EQ(first.Get("id")->StringView(), "rec-1");
  EXPECT_EQ(opened("c1", "T-1").Get("id")->StringView(), "rec-1") << "the same order again";
  EXPECT_EQ(opened("c2", "T-1").Get("id")->StringView(), "rec-2") << "another connection";
  EXPECT_EQ(opened("c1", "").Get("id")->StringView(), "rec-3") << "no order id: no match";
  EXPECT_EQ(opened("c1", "").Get("id")->StringView(), "rec-4");
  // Five opens were posted, but the repeat of T-1 on c1 made no record.
  EXPECT_EQ(cloud_->Opens(), 4);

  EXPECT_EQ(opened("c1", "T-1").Get("status")->StringView(), "open");
  ASSERT_EQ(call("POST", "/api/v1/real-executions/close", R"({"id":"rec-1"})", t.access).status,
            200);
  const json::Value again = opened("c1", "T-1");
  EXPECT_EQ(again.Get("id")->StringView(), "rec-1");
  EXPECT_EQ(again.Get("status")->StringView(), "closed");
  // Closing rec-1 leaves rec-2 open: the same order id on another connection is a separate record.
  EXPECT_EQ(opened("c2", "T-1").Get("status")->StringView(), "open");
}

TEST_F(FakeCloudTest, ReportRoutes) {
  const CloudTokens t = cloud_->IssueTokens();
  const std::string open = "/api/v1/real-executions/open";
  EXPECT_EQ(call("POST", open, "{}").status, 401);  // the bearer is checked first
  // These bodies carry neither an order id nor an idempotency key, so identical opens make
  // separate records.
  for (int i = 1; i <= 2; ++i) {
    const json::Value rec = answer(call("POST", open, R"({"venue":"paper"})", t.access));
    EXPECT_EQ(rec.Get("id")->StringView(), base::Sprintf("rec-%d", i));
    EXPECT_EQ(rec.Get("status")->StringView(), "open");
  }
  EXPECT_EQ(cloud_->Opens(), 2);
  // Valid JSON but an array, not an object: it is refused with 422 and must not use up a record
  // number.
  EXPECT_EQ(call("POST", open, "[1]", t.access).status, 422);
  EXPECT_EQ(cloud_->Opens(), 2);

  for (std::string_view route : {"update", "close", "failure", "positions/reconcile"}) {
    auto r = call("POST", "/api/v1/real-executions/" + std::string(route), "{}", t.access);
    EXPECT_EQ(r.status, 200) << route;
    EXPECT_EQ(r.body, "{}") << route;
  }
  EXPECT_EQ(answer(call("POST", "/api/v1/real-executions/heartbeat", "{}", t.access))
                .Get("accepted")
                ->AsBool()
                .value_or(false),
            true);

  // The connection id a/b is sent as a%2Fb to stay one path segment and is decoded for the
  // evaluation id. The reading at 10:07:42 is filed under its minute, 10:07:00.
  const json::Value eq =
      answer(call("POST", "/api/v1/prop-firm/connections/a%2Fb/equity",
                  R"({"balance":1,"equity":1,"as_of":"2024-05-01T10:07:42Z"})", t.access));
  EXPECT_EQ(eq.Get("accepted")->AsBool().value_or(false), true);
  EXPECT_EQ(eq.Get("captured_at")->StringView(), "2024-05-01T10:07:00Z");
  EXPECT_EQ(eq.Get("evaluation_id")->StringView(), "eval-a/b");
  // An unescaped slash splits the id into two segments, so the path no longer matches the equity
  // route.
  EXPECT_EQ(call("POST", "/api/v1/prop-firm/connections/a/b/equity", "{}", t.access).status, 404);

  // A standing answer replaces the built-in one.
  cloud_->SetAnswer("POST", open, Answer::JSON(503, R"({"detail":"busy"})"));
  EXPECT_EQ(call("POST", open, "{}", t.access).status, 503);
  // Five bodies: the one without a bearer, the two opens, the refused array and the one answered
  // 503.
  EXPECT_EQ(cloud_->Received("POST", open).size(), 5u);
}

}  // namespace fake_cloud_test
}  // namespace zelvor::testing
