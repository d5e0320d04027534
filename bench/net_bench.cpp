// Round trips of the HTTP client on loopback with keep-alive.
//
// BM_ClientRoundTrip is the figure that matters: the Client over the default curl transport
// against the platform's own server. The others split it up: the transport alone against the
// same server, the transport against a minimal blocking server (the client's share), a raw
// socket against the platform server (the server's share), a raw socket against the blocking
// server (the machine's own loopback ping-pong, the floor), and the Client's own work over an
// in-process fake.
// Run: build/bench/net_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "net/client.h"
#include "net/curl_transport.h"
#include "net/server.h"
#include "net/url.h"
#include "testing/fake_transport.h"
#include "testing/raw_conn.h"

namespace {

using namespace zelvor;

constexpr std::string_view kBody = R"({"ok":true})";

// One server for the whole program: its start-up is not what is measured.
net::Server& platformServer() {
  static net::Server* server = [] {
    auto* s = new net::Server();
    s->Handle("GET", "/ping", [](const net::HandlerContext&, const net::Request&) {
      net::Response r;
      r.status = 200;
      r.headers.Add("Content-Type", "application/json");
      r.body = std::string(kBody);
      return r;
    });
    if (!s->Listen("127.0.0.1:0")) std::abort();
    return s;
  }();
  return *server;
}

// A server that does the least possible: one blocking thread per connection, a canned answer.
int blockingServerPort() {
  static const int port = [] {
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 16) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread([lfd] {
      for (;;) {
        const int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] {
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          const std::string answer =
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" +
              std::string(kBody);
          std::string buf;
          char tmp[4096];
          for (;;) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
              const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
              if (n <= 0) {
                close(fd);
                return;
              }
              buf.append(tmp, static_cast<size_t>(n));
            }
            buf.erase(0, end + 4);
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          }
        }).detach();
      }
    }).detach();
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  return port;
}

void BM_ClientRoundTrip(benchmark::State& state) {
  net::Client client({.transport = std::make_shared<net::CurlTransport>(),
                      .timeout = base::Second * 10,
                      .check_redirect = nullptr,
                      .jar = std::make_shared<net::CookieJar>()});
  const std::string url = platformServer().URL() + "/ping?symbol=BTCUSDT";
  if (!client.Get(base::Background(), url)) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    auto resp = client.Get(base::Background(), url);
    if (!resp || resp->status != 200) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(resp);
  }
}
BENCHMARK(BM_ClientRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void transportRoundTrips(benchmark::State& state, const std::string& url) {
  net::CurlTransport transport;
  net::Request req;
  req.url = url;
  if (!transport.RoundTrip(base::Background(), req)) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    auto resp = transport.RoundTrip(base::Background(), req);
    if (!resp || resp->status != 200) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(resp);
  }
}

void BM_TransportRoundTrip(benchmark::State& state) {
  transportRoundTrips(state, platformServer().URL() + "/ping?symbol=BTCUSDT");
}
BENCHMARK(BM_TransportRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TransportVsBlockingServer(benchmark::State& state) {
  transportRoundTrips(state, "http://127.0.0.1:" + std::to_string(blockingServerPort()) + "/ping");
}
BENCHMARK(BM_TransportVsBlockingServer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawSocketVsPlatformServer(benchmark::State& state) {
  auto conn = testing::RawConn::Dial(platformServer().Addr());
  if (!conn) {
    state.SkipWithError("dial failed");
    return;
  }
  const std::string req = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) {
    if (!conn->Send(req) || !conn->ReadResponse(base::Second * 5)) {
      state.SkipWithError("round trip failed");
    }
  }
}
BENCHMARK(BM_RawSocketVsPlatformServer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawSocketVsBlockingServer(benchmark::State& state) {
  auto conn = testing::RawConn::Dial("127.0.0.1:" + std::to_string(blockingServerPort()));
  if (!conn) {
    state.SkipWithError("dial failed");
    return;
  }
  const std::string req = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) {
    if (!conn->Send(req) || !conn->ReadResponse(base::Second * 5)) {
      state.SkipWithError("round trip failed");
    }
  }
}
BENCHMARK(BM_RawSocketVsBlockingServer)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The Client's own cost (time-out context, cookie jar, URL parsing) over an in-process fake.
void BM_ClientOverhead(benchmark::State& state) {
  auto fake = std::make_shared<testing::FakeTransport>();
  fake->On("GET", "/ping", testing::FakeAnswer::Status(200, std::string(kBody)));
  net::Client client({.transport = fake,
                      .timeout = base::Second * 10,
                      .check_redirect = nullptr,
                      .jar = std::make_shared<net::CookieJar>()});
  for (auto _ : state) {
    auto resp = client.Get(base::Background(), "https://api.venue.test/ping?symbol=BTCUSDT");
    benchmark::DoNotOptimize(resp);
  }
}
BENCHMARK(BM_ClientOverhead)->Unit(benchmark::kMicrosecond);

void BM_ValuesEncode(benchmark::State& state) {
  net::Values v;
  v.Add("symbol", "BTCUSDT");
  v.Add("side", "BUY");
  v.Add("type", "LIMIT");
  v.Add("quantity", "0.001");
  v.Add("price", "65000.5");
  v.Add("timeInForce", "GTC");
  v.Add("timestamp", "1700000000000");
  for (auto _ : state) benchmark::DoNotOptimize(v.Encode());
}
BENCHMARK(BM_ValuesEncode);

}  // namespace

BENCHMARK_MAIN();
