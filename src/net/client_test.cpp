#include "net/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "net/curl_transport.h"
#include "net/outcome.h"
#include "net/server.h"
#include "testing/fake_transport.h"
#include "testing/tls_certs.h"

namespace zelvor::net {
namespace client_test {

using testing::FakeAnswer;
using testing::FakeTransport;

FakeAnswer redirect(int status, std::string location) {
  FakeAnswer a = FakeAnswer::Status(status);
  a.headers.Add("Location", std::move(location));
  return a;
}

Client clientOver(std::shared_ptr<FakeTransport> ft, RedirectPolicy policy = nullptr,
                  std::shared_ptr<CookieJar> jar = nullptr) {
  return Client({.transport = std::move(ft),
                 .timeout = base::Duration(),
                 .check_redirect = std::move(policy),
                 .jar = std::move(jar)});
}

TEST(ClientTest, RedirectMethodRules) {
  struct Case {
    std::string method;
    int status;
    std::string want_method;
    bool want_body;
  };
  const Case cases[] = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false},   {"POST", 303, "GET", false},
      {"PUT", 303, "GET", false},  {"DELETE", 302, "GET", false}, {"HEAD", 302, "HEAD", false},
      {"POST", 307, "POST", true}, {"PUT", 308, "PUT", true},     {"GET", 302, "GET", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    auto ft = std::make_shared<FakeTransport>();
    ft->On("*", "/from", redirect(c.status, "/to"));
    ft->On("*", "/to", FakeAnswer::Status(200, "done"));
    Request req;
    req.method = c.method;
    req.url = "https://api.test/from";
    req.headers.Add("Content-Type", "application/json");
    req.headers.Add("X-Custom", "kept");
    req.body = "{\"a\":1}";
    auto resp = clientOver(ft).Do(base::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->url, "https://api.test/to");
    const auto reqs = ft->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, c.want_method);
    EXPECT_EQ(reqs[1].url, "https://api.test/to");
    EXPECT_EQ(reqs[1].body, c.want_body ? "{\"a\":1}" : "");
    EXPECT_EQ(reqs[1].headers.Has("Content-Type"), c.want_body);
    EXPECT_EQ(reqs[1].headers.Get("X-Custom"), "kept");
  }
}

TEST(ClientTest, SensitiveHeadersStayOnTheFirstHostAndItsSubdomains) {
  auto ft = std::make_shared<FakeTransport>();
  ft->On("GET", "/1", redirect(302, "https://sub.api.test:8443/2"));  // subdomain: kept
  ft->On("GET", "/2", redirect(302, "https://evil.test/3"));          // other host: dropped
  ft->On("GET", "/3", redirect(302, "https://api.test/4"));           // back: still dropped
  ft->On("GET", "/4", FakeAnswer::Status(200));
  Request req;
  req.url = "https://api.test/1";
  req.headers.Add("Authorization", "Bearer t");
  req.headers.Add("Cookie", "s=1");
  req.headers.Add("X-Other", "o");
  ASSERT_TRUE(clientOver(ft).Do(base::Background(), req).has_value());
  const auto reqs = ft->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].headers.Get("Authorization"), "Bearer t");
  EXPECT_EQ(reqs[1].headers.Get("Cookie"), "s=1");
  for (int i : {2, 3}) {
    EXPECT_FALSE(reqs[i].headers.Has("Authorization")) << i;
    EXPECT_FALSE(reqs[i].headers.Has("Cookie")) << i;
    EXPECT_EQ(reqs[i].headers.Get("X-Other"), "o") << i;
  }
}

TEST(ClientTest, RefusingPolicyFailsWithTheTargetAndSendsNothingThere) {
  auto ft = std::make_shared<FakeTransport>();
  ft->On("POST", "/api/order", redirect(302, "https://elsewhere.test/steal?sig=abc&key=k"));
  auto no_redirect = [](const Request& req, const std::vector<Request>& via) {
    return base::Errorf("refusing to follow a redirect from %s to %s",
                        Url::Parse(via.back().url)->Hostname(), Url::Parse(req.url)->Hostname());
  };
  auto resp = clientOver(ft, no_redirect)
                  .Post(base::Background(), "https://api.test/api/order?signature=s",
                        "application/json", "{}");
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(),
            "Post \"https://elsewhere.test/steal\": refusing to follow a redirect from api.test "
            "to elsewhere.test");
  // The order reached api.test, whose answer was a redirect and not a verdict.
  EXPECT_TRUE(IsOutcomeUnknown(resp.error()));
  EXPECT_EQ(ft->RequestCount(), 1u);
}

TEST(ClientTest, UseLastResponseReturnsTheRedirect) {
  auto ft = std::make_shared<FakeTransport>();
  ft->On("GET", "/a", redirect(301, "/b"));
  auto resp = clientOver(ft, [](const Request&, const std::vector<Request>&) {
                return ErrUseLastResponse;
              }).Get(base::Background(), "http://h.test/a");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 301);
  EXPECT_EQ(resp->headers.Get("Location"), "/b");
  EXPECT_EQ(ft->RequestCount(), 1u);
}

TEST(ClientTest, DefaultPolicyStopsAfterTenRedirects) {
  auto ft = std::make_shared<FakeTransport>();
  ft->SetFallback([](const base::Context&, const Request& req) {
    auto u = Url::Parse(req.url).value();
    const int n = std::stoi(u.path.substr(1));
    Response r;
    r.status = 302;
    r.headers.Add("Location", "/" + std::to_string(n + 1) + "?token=t");
    return base::Result<Response>(r);
  });
  auto resp = clientOver(ft).Get(base::Background(), "http://h.test/0");
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "Get \"http://h.test/10\": stopped after 10 redirects");
  EXPECT_TRUE(IsOutcomeUnknown(resp.error()));
  EXPECT_EQ(ft->RequestCount(), 10u);
}

TEST(ClientTest, RedirectEdgeCases) {
  auto ft = std::make_shared<FakeTransport>();
  ft->On("GET", "/nolocation", FakeAnswer::Status(302, "body"));
  ft->On("GET", "/badlocation", redirect(302, "http://[::1/x?secret=1"));
  ft->On("GET", "/relative/a", redirect(307, "../b?x=1"));
  ft->On("GET", "/b", FakeAnswer::Status(200, "b"));
  Client c = clientOver(ft);

  auto none = c.Get(base::Background(), "http://h.test/nolocation");
  ASSERT_TRUE(none.has_value());  // nothing to follow: the 302 is the answer
  EXPECT_EQ(none->status, 302);
  EXPECT_EQ(none->body, "body");

  auto bad = c.Get(base::Background(), "http://h.test/badlocation?q=1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "Get \"http://h.test/badlocation\": failed to parse Location header "
            "\"http://[::1/x\": parse \"http://[::1/x\": missing ']' in host");

  auto rel = c.Get(base::Background(), "http://h.test/relative/a");
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->url, "http://h.test/b?x=1");
}

TEST(ClientTest, TransportFailuresAreWrappedWithOpAndRedactedUrl) {
  auto ft = std::make_shared<FakeTransport>();
  const base::Error refused = base::NewError("dial tcp 127.0.0.1:9: connect: connection refused");
  ft->On("DELETE", "/v1/order", FakeAnswer::Fail(refused));
  Request req;
  req.method = "DELETE";
  req.url = "https://user:pw@api.test/v1/order?orderId=1&signature=deadbeef";
  auto resp = clientOver(ft).Do(base::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), refused));
  EXPECT_EQ(resp.error().Text(),
            "Delete \"https://user:***@api.test/v1/order\": dial tcp 127.0.0.1:9: connect: "
            "connection refused");

  auto unparsable = clientOver(ft).Get(base::Background(), "http://h.test/%zz?key=1");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_FALSE(base::Contains(unparsable.error().Text(), "key=1"));
}

TEST(ClientTest, TimeoutCoversRedirects) {
  auto ft = std::make_shared<FakeTransport>();
  // One deadline for the whole call: the hop a redirect leads to is asked under the deadline
  // of the first, not a new one, and the call ends when it passes. The first hop answers at
  // once and the second never does, so no machine is too slow for the first hop to fit.
  std::vector<std::optional<std::chrono::steady_clock::time_point>> deadlines;
  ft->Handle("GET", "/first",
             [&](const base::Context& ctx, const Request&) -> base::Result<Response> {
               deadlines.push_back(ctx.Deadline());
               Response r;
               r.status = 302;
               r.headers.Add("Location", "/next");
               return r;
             });
  ft->Handle("GET", "/next",
             [&](const base::Context& ctx, const Request&) -> base::Result<Response> {
               deadlines.push_back(ctx.Deadline());
               ctx.Wait();
               return base::Unexpected(ctx.Err());
             });
  Client c({.transport = ft, .timeout = base::Second, .check_redirect = nullptr, .jar = nullptr});
  auto resp = c.Get(base::Background(), "http://h.test/first");
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(resp.error().Text(), "Get \"http://h.test/next\": context deadline exceeded");
  ASSERT_EQ(deadlines.size(), 2u);
  ASSERT_TRUE(deadlines[0].has_value());
  EXPECT_EQ(deadlines[1], deadlines[0]);
}

TEST(ClientTest, JarCookiesReachTheTransportOnEveryHop) {
  auto ft = std::make_shared<FakeTransport>();
  FakeAnswer login = redirect(303, "/home");
  login.headers.Add("Set-Cookie", "session=abc; Path=/");
  ft->On("POST", "/login", login);
  ft->On("GET", "/home", FakeAnswer::Status(200));
  ft->On("GET", "/other", FakeAnswer::Status(200));
  auto jar = std::make_shared<CookieJar>();
  Client c = clientOver(ft, nullptr, jar);

  Request req;
  req.method = "POST";
  req.url = "https://ig.test/login";
  req.headers.Add("Cookie", "manual=1");
  ASSERT_TRUE(c.Do(base::Background(), req).has_value());
  ASSERT_TRUE(c.Get(base::Background(), "https://other.test/other").has_value());
  const auto reqs = ft->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].headers.Get("Cookie"), "manual=1");
  EXPECT_EQ(reqs[1].headers.Get("Cookie"), "manual=1; session=abc");  // the 303's cookie
  EXPECT_FALSE(reqs[2].headers.Has("Cookie"));
}

TEST(ClientTest, MethodOp) {
  EXPECT_EQ(MethodOp("GET"), "Get");
  EXPECT_EQ(MethodOp("DELETE"), "Delete");
  EXPECT_EQ(MethodOp(""), "Get");
}

}  // namespace client_test
}  // namespace zelvor::net

namespace zelvor::net {
namespace client_test {

// The same rules over real loopback sockets: the curl transport under the Client, the
// platform's server answering.
class LoopbackClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.Listen("127.0.0.1:0").has_value());
    ASSERT_TRUE(b_.Listen("127.0.0.1:0").has_value());
    // The second server is reached by another host name, so it is another host to the
    // client and to the cookie jar.
    b_url_ = "http://localhost:" + std::to_string(b_.Port());
    b_.HandleFallback([this](const HandlerContext& hc, const Request& req) {
      std::lock_guard lock(mu_);
      b_seen_.push_back(req.method + " " + hc.Target() + " cookie=" + req.headers.Get("Cookie"));
      Response r;
      r.status = 200;
      r.body = "b";
      return r;
    });
  }

  static Response redirectTo(int status, std::string location) {
    Response r;
    r.status = status;
    r.headers.Add("Location", std::move(location));
    return r;
  }

  std::vector<std::string> bSeen() {
    std::lock_guard lock(mu_);
    return b_seen_;
  }

  Server a_, b_;
  std::string b_url_;
  std::mutex mu_;
  std::vector<std::string> b_seen_;
  std::shared_ptr<Transport> transport_ = std::make_shared<CurlTransport>();
};

TEST_F(LoopbackClientTest, RedirectRefusedOrFollowed) {
  a_.Handle("GET", "/moved", [this](const HandlerContext&, const Request&) {
    return redirectTo(302, b_url_ + "/target?sig=secret");
  });
  auto no_redirect = [](const Request& req, const std::vector<Request>& via) {
    return base::Errorf("refusing to follow a redirect from %s to %s",
                        Url::Parse(via.back().url)->host, Url::Parse(req.url)->host);
  };
  Client refusing({.transport = transport_,
                   .timeout = base::Second * 5,
                   .check_redirect = no_redirect,
                   .jar = nullptr});
  auto refused = refusing.Get(base::Background(), a_.URL() + "/moved?apiKey=k");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "Get \"" + b_url_ +
                                        "/target\": refusing to follow a redirect from " +
                                        a_.Addr() + " to localhost:" + std::to_string(b_.Port()));
  EXPECT_TRUE(bSeen().empty());

  Client following({.transport = transport_,
                    .timeout = base::Second * 5,
                    .check_redirect = nullptr,
                    .jar = nullptr});
  auto followed = following.Get(base::Background(), a_.URL() + "/moved");
  ASSERT_TRUE(followed.has_value()) << followed.error().Text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "b");
  EXPECT_EQ(followed->url, b_url_ + "/target?sig=secret");
  EXPECT_EQ(bSeen(), (std::vector<std::string>{"GET /target?sig=secret cookie="}));
}

TEST_F(LoopbackClientTest, SeeOtherTurnsPostIntoGet) {
  std::vector<std::string> seen;
  std::mutex mu;
  a_.Handle("POST", "/submit", [&](const HandlerContext&, const Request& req) {
    std::lock_guard lock(mu);
    seen.push_back("POST body=" + req.body);
    return redirectTo(303, "/result");
  });
  a_.Handle("GET", "/result", [&](const HandlerContext&, const Request& req) {
    std::lock_guard lock(mu);
    seen.push_back("GET body=" + req.body + " length=" + req.headers.Get("Content-Length"));
    Response r;
    r.status = 200;
    r.body = "result";
    return r;
  });
  Client client({.transport = transport_,
                 .timeout = base::Second * 5,
                 .check_redirect = nullptr,
                 .jar = nullptr});
  auto resp = client.Post(base::Background(), a_.URL() + "/submit", "text/plain", "payload");
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->body, "result");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"POST body=payload", "GET body= length="}));
}

TEST_F(LoopbackClientTest, StopsAfterTenRedirects) {
  std::atomic<int> hits{0};
  a_.HandleFallback([&](const HandlerContext& hc, const Request&) {
    ++hits;
    return redirectTo(302, hc.Path() + "x");
  });
  Client client({.transport = transport_,
                 .timeout = base::Second * 5,
                 .check_redirect = nullptr,
                 .jar = nullptr});
  auto resp = client.Get(base::Background(), a_.URL() + "/r");
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(),
            "Get \"" + a_.URL() + "/r" + std::string(10, 'x') + "\": stopped after 10 redirects");
  EXPECT_EQ(hits, 10);
}

TEST_F(LoopbackClientTest, CookiesGoBackToTheirHostOnly) {
  std::vector<std::string> cookies_seen;
  std::mutex mu;
  a_.Handle("GET", "/login", [&](const HandlerContext&, const Request&) {
    Response r;
    r.status = 200;
    r.headers.Add("Set-Cookie", "session=s1; Path=/; HttpOnly");
    r.headers.Add("Set-Cookie", "scoped=x; Path=/api");
    return r;
  });
  a_.HandleFallback([&](const HandlerContext& hc, const Request& req) {
    std::lock_guard lock(mu);
    cookies_seen.push_back(hc.Path() + " " + req.headers.Get("Cookie"));
    Response r;
    r.status = 200;
    return r;
  });
  Client client({.transport = transport_,
                 .timeout = base::Second * 5,
                 .check_redirect = nullptr,
                 .jar = std::make_shared<CookieJar>()});
  ASSERT_TRUE(client.Get(base::Background(), a_.URL() + "/login").has_value());
  ASSERT_TRUE(client.Get(base::Background(), a_.URL() + "/api/positions").has_value());
  ASSERT_TRUE(client.Get(base::Background(), a_.URL() + "/home").has_value());
  ASSERT_TRUE(client.Get(base::Background(), b_url_ + "/api/positions").has_value());
  std::lock_guard lock(mu);
  EXPECT_EQ(cookies_seen,
            (std::vector<std::string>{"/api/positions scoped=x; session=s1", "/home session=s1"}));
  EXPECT_EQ(bSeen(), (std::vector<std::string>{"GET /api/positions cookie="}));
}

}  // namespace client_test
}  // namespace zelvor::net

namespace zelvor::net {
namespace client_test {

// A TLS peer that offers no HTTP/2 (the platform's own server) is spoken to in HTTP/1.1, over
// one kept-alive connection, by a transport that would prefer HTTP/2.
TEST(LoopbackHttpsTest, PeerWithoutHttp2GetsHttp1OnOneConnection) {
  auto certs = zelvor::testing::GenerateTestCertificates();
  ASSERT_TRUE(certs.has_value()) << certs.error().Text();
  Server server(
      ServerOptions{.tls_cert_pem = certs->server_cert_pem, .tls_key_pem = certs->server_key_pem});
  std::mutex mu;
  std::vector<std::string> peers;
  server.Handle("GET", "/who", [&](const HandlerContext& hc, const Request&) {
    std::lock_guard lock(mu);
    peers.push_back(hc.RemoteAddr());
    Response r;
    r.status = 200;
    r.body = "secure";
    return r;
  });
  ASSERT_TRUE(server.Listen("127.0.0.1:0").has_value());
  CurlTransportOptions opts;
  opts.extra_root_ca_pem = certs->ca_cert_pem;
  Client client({.transport = std::make_shared<CurlTransport>(opts),
                 .timeout = base::Second * 5,
                 .check_redirect = nullptr,
                 .jar = nullptr});
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    for (int i = 0; i < 3; ++i) {
      auto resp =
          client.Get(base::Background(), base::Sprintf("https://%s:%d/who", host, server.Port()));
      ASSERT_TRUE(resp.has_value()) << resp.error().Text();
      EXPECT_EQ(resp->protocol, "HTTP/1.1");
      EXPECT_EQ(resp->body, "secure");
    }
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(peers.size(), 6u);
  // One connection per host name: the same client port for all three requests.
  EXPECT_EQ(std::count(peers.begin(), peers.end(), peers[0]), 3);
  EXPECT_EQ(std::count(peers.begin(), peers.end(), peers[3]), 3);
}

}  // namespace client_test
}  // namespace zelvor::net
