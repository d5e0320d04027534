/*
 * Drives a ScriptedServer over real loopback connections and checks both what the client reads and
 * what the server records. Each test builds its own server, so routes, queued steps and recorded
 * requests are not shared between tests. Plain exchanges go through RawRoundTrip, while RawConn
 * serves where a test needs its own headers, the bytes before a close, or TLS. Tests with held or
 * delayed requests first wait until the server has seen a request and only then act on it, so they
 * don't depend on thread timing.
 */
#include "testing/scripted_server.h"

#include <gtest/gtest.h>

#include <future>

#include "testing/raw_conn.h"
#include "testing/tls_certs.h"

namespace zelvor::testing {
namespace scripted_server_test {

using base::Millisecond;
using base::Second;

// EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void. The
// streamed error text is evaluated only when the check fails, so error() isn't read on a started
// server.
std::unique_ptr<ScriptedServer> start(ScriptedServerOptions opts = {}) {
  auto s = ScriptedServer::Start(std::move(opts));
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

base::Result<net::Response> get(const ScriptedServer& s, std::string_view target) {
  return RawRoundTrip(s.Addr(), "GET", target);
}

TEST(ScriptedServer, ScriptedAndLambdaRoutes) {
  auto s = start();
  Answer a = Answer::JSON(201, R"({"id":7})");
  // Added twice under one name: both values must reach the client as separate headers, in this
  // order.
  a.headers.Add("Set-Cookie", "a=1");
  a.headers.Add("Set-Cookie", "b=2");
  s->Route("POST", "/orders", a);
  // The lambda joins the query and one header, so the body proves that both reached the handler:
  // "x=1" and "k" give "x=1|k".
  s->Route("GET", "/echo", [](const net::HandlerContext& hc, const net::Request& r) {
    net::Response out;
    out.status = 200;
    out.body = hc.RawQuery() + "|" + r.headers.Get("X-Key");
    return out;
  });
  s->Route(net::kAnyMethod, "/empty", Answer{});

  auto r = RawRoundTrip(s->Addr(), "POST", "/orders", "{}");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r->headers.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(r->body, R"({"id":7})");

  // Goes through RawConn because the request has to carry the X-Key header.
  auto conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send("GET /echo?x=1 HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\r\n"));
  r = conn->ReadResponse(5 * Second);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "x=1|k");

  // DELETE has no route of its own, so the answer shows that the any-method route matched. The
  // default Answer gives status 200 with an explicit zero length.
  r = RawRoundTrip(s->Addr(), "DELETE", "/empty");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Length"), "0");
  EXPECT_EQ(r->body, "");

  // The path is known but only for POST, hence 405 with an Allow header, while a path without
  // routes gives 404.
  r = RawRoundTrip(s->Addr(), "GET", "/orders");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->headers.Get("Allow"), "POST");
  r = get(*s, "/nowhere");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);

  // The same path that just gave 404 must now reach the fallback, so a fallback can be set while
  // the server is running.
  s->Fallback(Answer::Text(418, "teapot"));
  r = get(*s, "/nowhere");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "teapot");
}

TEST(ScriptedServer, RecordsEveryRequest) {
  auto s = start();
  s->Route("POST", "/login", Answer::Text(200, "ok"));
  // Taken before the connection is made, so the arrival time can't be earlier; the check below
  // lets the two be equal.
  const auto before = base::Time::SystemNow();
  auto conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(
      conn->Send("POST /login?next=%2F HTTP/1.1\r\nHost: h\r\nCookie: s=1\r\n"
                 "Content-Length: 4\r\n\r\nuser"));
  ASSERT_TRUE(conn->ReadResponse(5 * Second).has_value());
  ASSERT_TRUE(get(*s, "/unknown").has_value());

  ASSERT_TRUE(s->WaitForRequests(2, 5 * Second));
  // A third request never comes, so this wait has to run out; the short time-out keeps the test
  // quick.
  EXPECT_FALSE(s->WaitForRequests(3, 20 * Millisecond));
  const auto reqs = s->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/login");
  // The query stays percent-encoded: %2F is not turned into a slash.
  EXPECT_EQ(reqs[0].query, "next=%2F");
  EXPECT_EQ(reqs[0].url, s->URL() + "/login?next=%2F");
  // Sent as "Cookie" and looked up as "cookie", so header lookup must ignore case.
  EXPECT_EQ(reqs[0].headers.Get("cookie"), "s=1");
  EXPECT_EQ(reqs[0].body, "user");
  EXPECT_TRUE(reqs[0].remote_addr.starts_with("127.0.0.1:"));
  EXPECT_FALSE(reqs[0].time.Before(before));
  EXPECT_EQ(reqs[1].path, "/unknown");  // unanswered routes are recorded too
  EXPECT_EQ(s->RequestsTo("/login").size(), 1u);
  EXPECT_EQ(s->TakeRequests().size(), 2u);
  EXPECT_EQ(s->RequestCount(), 0u);
  // TakeRequests has just emptied the record, so one more request is needed for ClearRequests to
  // have something to remove.
  ASSERT_TRUE(get(*s, "/unknown").has_value());
  s->ClearRequests();
  EXPECT_EQ(s->RequestCount(), 0u);
}

TEST(ScriptedServer, AnswerOnceThenRecover) {
  auto s = start();
  s->Route("GET", "/me", Answer::Text(200, "profile"));
  s->Once("GET", "/me", Answer::Text(401, "expired"));
  // Queued under the any-method key, yet a GET must use it up. The four requests get 401 and 503
  // from the two steps, then 200 twice from the standing route.
  s->Once(net::kAnyMethod, "/me", Answer::Text(503, "busy"));
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    auto r = get(*s, "/me");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    statuses.push_back(r->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{401, 503, 200, 200}));
}

TEST(ScriptedServer, DropNextClosesWithoutAnswer) {
  auto s = start();
  s->Route("GET", "/x", Answer::Text(200, "fine"));
  s->DropNext("GET", "/x");
  auto conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  // An empty read that ends in a close shows that not even a status line was sent. The request
  // after it gets the standing answer, so the drop was used up by one request.
  auto got = conn->ReadUntilClose(5 * Second);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
  auto r = get(*s, "/x");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "fine");
}

TEST(ScriptedServer, RawAnswerIsWrittenAsIs) {
  auto s = start();
  Answer bad;
  // The status code isn't a number, so a response parser couldn't report it; the test compares the
  // bytes up to the close instead. The path has no standing route, so the step alone answers.
  bad.raw = "HTTP/1.1 2xx Nonsense\r\n\r\n";
  s->Once("GET", "/bad", bad);
  auto conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send("GET /bad HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto got = conn->ReadUntilClose(5 * Second);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, bad.raw);
}

TEST(ScriptedServer, HoldNextUntilReleased) {
  auto s = start();
  s->Route("GET", "/quote", Answer::Text(200, "42"));
  auto held = s->HoldNext("GET", "/quote");
  auto held_then = s->HoldNext("GET", "/quote", Answer::Text(500, "after hold"));
  // No request has been sent yet, so the wait must time out and return false.
  EXPECT_FALSE(held->WaitArrived(10 * Millisecond));

  // std::launch::async is needed: a deferred call would not start before get(), and WaitArrived
  // would run into its time-out.
  auto first = std::async(std::launch::async, [&] { return get(*s, "/quote"); });
  ASSERT_TRUE(held->WaitArrived(5 * Second));
  EXPECT_EQ(s->RequestCount(), 1u);  // recorded while held
  // Started only after the first request has arrived, so the first request takes the first hold
  // and this one takes the second, with its 500.
  auto second = std::async(std::launch::async, [&] { return get(*s, "/quote"); });
  ASSERT_TRUE(held_then->WaitArrived(5 * Second));
  // Others are served while both are held.
  auto r = get(*s, "/quote");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "42");
  // Still pending after another request was served, so the hold blocks only its own request.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

  // Released in the opposite order to the arrivals, which shows that the two holds are
  // independent. The second hold has an answer of its own; the first falls through to the route's
  // "42".
  held_then->Release();
  r = second.get();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 500);
  held->Release();
  r = first.get();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "42");
}

TEST(ScriptedServer, SlowAnswers) {
  auto s = start();
  Answer slow = Answer::Text(200, "slow");
  slow.delay = 30 * Millisecond;
  s->Route("GET", "/slow", slow);
  // The clock starts before the request is sent, so the measured time includes the whole delay.
  // Only a lower bound is checked, since a busy machine may take longer.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = get(*s, "/slow");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "slow");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
}

TEST(ScriptedServer, ShutdownEndsDelaysAndHolds) {
  auto s = start();
  Answer forever = Answer::Text(200, "never");
  // Twice the shutdown limit used below, so waiting the delay out could not finish within that
  // limit.
  forever.delay = 60 * Second;
  s->Route("GET", "/slow", forever);
  auto held = s->HoldNext("GET", "/held");

  auto slow_conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(slow_conn.has_value());
  ASSERT_TRUE(slow_conn->Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto held_conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(held_conn.has_value());
  ASSERT_TRUE(held_conn->Send("GET /held HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(held->WaitArrived(5 * Second));
  // Both requests must be inside the server before the shutdown starts, otherwise it would not be
  // tested against a running delay and a hold.
  ASSERT_TRUE(s->WaitForRequests(2, 5 * Second));

  // Well inside its limit: the delay and the hold end as soon as the shutdown starts.
  auto r = s->Shutdown(30 * Second);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  // Pointers, so that the loop works on the two open connections themselves. Both must close
  // without a byte of an answer.
  for (auto* c : {&*slow_conn, &*held_conn}) {
    auto got = c->ReadUntilClose(5 * Second);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, "");
  }
}

TEST(ScriptedServer, ServesHTTPS) {
  auto certs = GenerateTestCertificates();
  ASSERT_TRUE(certs.has_value()) << certs.error().Text();
  ScriptedServerOptions opts;
  opts.tls_cert_pem = certs->server_cert_pem;
  opts.tls_key_pem = certs->server_key_pem;
  auto s = start(opts);
  s->Route("GET", "/", Answer::Text(200, "secure"));
  EXPECT_TRUE(s->URL().starts_with("https://"));
  // The certificate names both hosts, one as a DNS name and one as an IP address, so verification
  // must succeed for each.
  for (const char* name : {"localhost", "127.0.0.1"}) {
    auto conn = RawConn::DialTLS(s->Addr(), certs->ca_cert_pem, name);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    ASSERT_TRUE(conn->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto r = conn->ReadResponse(5 * Second);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->body, "secure");
  }
  // This CA did not sign the server's certificate, so the handshake must fail although the name
  // matches.
  auto unknown = RawConn::DialTLS(s->Addr(), certs->other_ca_cert_pem, "localhost");
  EXPECT_FALSE(unknown.has_value());
  // Here the CA is the right one and only the name is wrong; the error text has to say so, which
  // tells this failure apart from an unknown CA.
  auto wrong_name = RawConn::DialTLS(s->Addr(), certs->ca_cert_pem, "example.com");
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_NE(wrong_name.error().Text().find("mismatch"), std::string::npos)
      << wrong_name.error().Text();
}

TEST(ScriptedServer, RefusesNonLoopbackAddress) {
  ScriptedServerOptions opts;
  // The address of all interfaces, which would be reachable from outside the machine; Start must
  // refuse it with this particular error.
  opts.addr = "0.0.0.0:0";
  auto s = ScriptedServer::Start(opts);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), net::ErrNotLoopback));
}

}  // namespace scripted_server_test
}  // namespace zelvor::testing
