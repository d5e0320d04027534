/*
 * Runs net::CurlTransport over TLS against an H2Server and checks both the answers and the
 * server's own counters. The fixture makes certificates and starts a server before each of its
 * tests, which then build a transport and choose which CA it is given. AcceptedConnections shows
 * whether requests shared a connection, and RequestsServed shows whether a refused client got as
 * far as sending one. The host name test does without the fixture because it needs a certificate
 * for another name.
 */
#include "testing/h2_server.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/strings.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "testing/tls_certs.h"

namespace zelvor::testing {
namespace h2_server_test {

class H2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = GenerateTestCertificates();
    // A failed ASSERT_TRUE returns from SetUp, and gtest then skips the test body, so no test sees
    // a null server_.
    ASSERT_TRUE(certs.has_value()) << certs.error().Text();
    certs_ = *certs;
    auto server = H2Server::Start({.cert_pem = certs_.server_cert_pem,
                                   .key_pem = certs_.server_key_pem,
                                   .body = "hello over h2"});
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
  }

  // The path is appended to the server's URL as it stands, so it must begin with a slash.
  net::Request get(std::string path) {
    net::Request r;
    r.url = server_->URL() + path;
    return r;
  }

  TestCertificates certs_;
  std::unique_ptr<H2Server> server_;
};

TEST_F(H2Test, SequentialRequestsShareOneHttp2Connection) {
  net::CurlTransportOptions opts;
  opts.extra_root_ca_pem = certs_.ca_cert_pem;
  // One transport serves all five rounds, as connection reuse is what the test counts: five
  // requests, one accepted connection.
  net::CurlTransport transport(opts);
  for (int i = 0; i < 5; ++i) {
    auto resp = transport.RoundTrip(base::Background(), get("/r" + std::to_string(i)));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->protocol, "HTTP/2");
    // HTTP/2 carries no reason phrase, so there is nothing to fill this field with.
    EXPECT_EQ(resp->reason, "");
    EXPECT_EQ(resp->body, "hello over h2");
  }
  EXPECT_EQ(server_->AcceptedConnections(), 1);
  EXPECT_EQ(server_->RequestsServed(), 5);
}

TEST_F(H2Test, ConcurrentRequestsAreMultiplexed) {
  net::CurlTransportOptions opts;
  opts.extra_root_ca_pem = certs_.ca_cert_pem;
  net::CurlTransport transport(opts);
  // One request first, so that the connection exists and is known to be HTTP/2.
  ASSERT_TRUE(transport.RoundTrip(base::Background(), get("/warm")).has_value());
  std::vector<std::thread> threads;
  // Threads only count successes here; the checks run on the main thread once all have been
  // joined. 8 threads times 10 requests gives the 80 expected below.
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto resp = transport.RoundTrip(base::Background(), get("/c"));
        if (resp && resp->protocol == "HTTP/2") ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 80);
  // The warm-up request opened this one connection, and the 80 concurrent requests must not have
  // added another.
  EXPECT_EQ(server_->AcceptedConnections(), 1);
}

TEST_F(H2Test, UnknownAuthorityIsRefused) {
  // Neither round passes certs_.ca_cert_pem, the root that the successful tests hand to their
  // transport.
  for (const std::string& roots : {std::string(), certs_.other_ca_cert_pem}) {
    net::CurlTransportOptions opts;
    opts.extra_root_ca_pem = roots;
    net::Client client({.transport = std::make_shared<net::CurlTransport>(opts),
                        .timeout = base::Second * 5,
                        .check_redirect = nullptr,
                        .jar = nullptr});
    auto resp = client.Get(base::Background(), server_->URL() + "/x?apiKey=k");
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), net::ErrCertificateVerify)) << resp.error().Text();
    // The expected text stops at /x: the query with its apiKey must not show up in the error.
    EXPECT_EQ(resp.error().Text(), "Get \"" + server_->URL() +
                                       "/x\": tls: failed to verify certificate: x509: unable "
                                       "to get local issuer certificate");
  }
  EXPECT_EQ(server_->RequestsServed(), 0);
}

TEST(H2ServerTest, HostNameMismatchIsRefused) {
  auto ca = NewTestCA("test ca");
  ASSERT_TRUE(ca.has_value());
  auto cert = IssueServerCert(*ca, {"other.test"});  // a trusted certificate for another name
  ASSERT_TRUE(cert.has_value());
  auto server = H2Server::Start({.cert_pem = cert->cert_pem, .key_pem = cert->key_pem, .body = ""});
  ASSERT_TRUE(server.has_value());
  net::CurlTransportOptions opts;
  // The issuing CA is supplied, so that the name is what fails the check, not the chain.
  opts.extra_root_ca_pem = ca->cert_pem;
  net::CurlTransport transport(opts);
  net::Request req;
  req.url = (*server)->URL() + "/";
  auto resp = transport.RoundTrip(base::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), net::ErrCertificateVerify)) << resp.error().Text();
  EXPECT_EQ((*server)->RequestsServed(), 0);
}

TEST_F(H2Test, Http1OnlyClientIsTurnedAway) {
  net::CurlTransportOptions opts;
  // With the right CA given, the refusal cannot be put down to an unknown authority.
  opts.extra_root_ca_pem = certs_.ca_cert_pem;
  opts.http2 = false;
  net::CurlTransport transport(opts);
  auto resp = transport.RoundTrip(base::Background(), get("/"));
  ASSERT_FALSE(resp.has_value());  // the server speaks nothing but h2
}

}  // namespace h2_server_test
}  // namespace zelvor::testing
