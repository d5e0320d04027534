/*
 * Drives RoundTrip directly, with no network behind it, to check route choice, recording, failures
 * and delays that end early. Each test builds its own transport, so no routes or records carry
 * over. The hosts in the URLs are arbitrary, since routes match on the path.
 */
#include "testing/fake_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/outcome.h"

namespace zelvor::testing {
namespace fake_transport_test {

// Sets just the URL; RoundTrip records such a request as GET, as the message for /nope shows.
net::Request get(std::string url) {
  net::Request r;
  r.url = std::move(url);
  return r;
}

TEST(FakeTransportTest, RoutesOnceAnswersAndRecords) {
  FakeTransport ft;
  FakeAnswer ok = FakeAnswer::Status(200, "{\"ok\":true}");
  ok.headers.Add("Content-Type", "application/json");
  ft.On("GET", "/v1/time", ok);
  // Queued after the standing answer was set, yet used before it: the order of registration does
  // not matter between the two.
  ft.Once("GET", "/v1/time", FakeAnswer::Status(503, "busy"));
  ft.On("*", "/any", FakeAnswer::Status(204));

  auto first = ft.RoundTrip(base::Background(), get("https://h/v1/time?x=1"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->reason, "Service Unavailable");
  // Another host and no query still reach the same route. The queue is now empty, so the standing
  // 200 answers.
  auto second = ft.RoundTrip(base::Background(), get("https://other/v1/time"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->headers.Get("content-type"), "application/json");
  EXPECT_EQ(second->body, "{\"ok\":true}");

  net::Request del = get("https://h/any");
  del.method = "DELETE";
  del.headers.Add("X-Key", "k");
  del.body = "payload";
  EXPECT_EQ(ft.RoundTrip(base::Background(), del)->status, 204);

  auto missing = ft.RoundTrip(base::Background(), get("https://h/nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "fake transport: no answer scripted for GET /nope");

  const auto reqs = ft.Requests();
  // Two calls to /v1/time, the DELETE and the unanswered /nope make four, which puts the DELETE at
  // index 2.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].raw_query, "x=1");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].headers.Get("x-key"), "k");
  EXPECT_EQ(reqs[2].body, "payload");
  // The lower-case method matches because RequestsTo ignores case.
  EXPECT_EQ(ft.RequestsTo("get", "/v1/time").size(), 2u);
}

TEST(FakeTransportTest, FailuresHandlersAndFallback) {
  FakeTransport ft;
  const base::Error boom = base::NewError("connection reset");
  ft.On("POST", "/fail", FakeAnswer::Fail(boom));
  ft.Handle("GET", "/echo", [](const base::Context&, const net::Request& r) {
    net::Response resp;
    resp.status = 200;
    resp.body = r.url;
    return base::Result<net::Response>(resp);
  });
  ft.SetFallback([](const base::Context&, const net::Request&) {
    net::Response resp;
    resp.status = 418;
    return base::Result<net::Response>(resp);
  });
  net::Request post = get("http://h/fail");
  post.method = "POST";
  auto failed = ft.RoundTrip(base::Background(), post);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), boom));
  // The query plays no part in finding the route, but the handler still sees the full URL.
  EXPECT_EQ(ft.RoundTrip(base::Background(), get("http://h/echo?a"))->body, "http://h/echo?a");
  EXPECT_EQ(ft.RoundTrip(base::Background(), get("http://h/elsewhere"))->status, 418);
}

TEST(FakeTransportTest, DelayEndsEarlyWhenTheContextEnds) {
  FakeTransport ft;
  FakeAnswer slow = FakeAnswer::Status(200);
  // Far above the 5 second bound below, so a wait that ignored the cancel would fail the test.
  slow.delay = base::Second * 30;
  ft.On("GET", "/slow", slow);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The cancel has to come from a second thread because RoundTrip blocks this one.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto res = ft.RoundTrip(ctx, get("http://h/slow"));
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), base::ErrCanceled));
  EXPECT_LT(took, std::chrono::seconds(5));

  auto [tctx, tcancel] = base::WithTimeout(base::Background(), base::Millisecond * 10);
  // The same standing answer again, now cut short by a 10 ms deadline in place of a cancel.
  auto timed = ft.RoundTrip(tctx, get("http://h/slow"));
  tcancel();
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(base::Is(timed.error(), base::ErrDeadlineExceeded));
  EXPECT_TRUE(net::IsOutcomeUnknown(timed.error())) << "the fake venue had the request";
  EXPECT_TRUE(net::IsOutcomeUnknown(res.error()));
  EXPECT_EQ(ft.RequestCount(), 2u);
}

}  // namespace fake_transport_test
}  // namespace zelvor::testing
