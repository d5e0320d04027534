#include "net/websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "net/server.h"
#include "testing/tls_certs.h"
#include "testing/ws_server.h"

namespace zelvor::net {
namespace websocket_test {

using base::Millisecond;
using base::Second;
using testing::WsAction;
using testing::WsServer;
using testing::WsServerOptions;

const testing::TestCertificates& certs() {
  static const auto c = [] {
    auto r = testing::GenerateTestCertificates();
    if (!r) std::abort();
    return *r;
  }();
  return c;
}

std::unique_ptr<WsServer> startServer(bool tls, std::vector<WsAction> script = {}) {
  WsServerOptions opts;
  if (tls) {
    opts.tls_cert_pem = certs().server_cert_pem;
    opts.tls_key_pem = certs().server_key_pem;
  }
  auto s = WsServer::Start(opts);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  if (!s) return nullptr;
  (*s)->OnConnect(std::move(script));
  return std::move(*s);
}

WebSocketOptions testOptions() {
  WebSocketOptions o;
  o.ca_pem = certs().ca_cert_pem;
  o.handshake_timeout = 5 * Second;
  return o;
}

class WebSocketOverTransports : public ::testing::TestWithParam<bool> {};

TEST_P(WebSocketOverTransports, ReadsCompressedMessagesAndSendsExtraHeaders) {
  const bool tls = GetParam();
  const std::string big(200 * 1024, 'z');  // compresses well: proves inflate over many frames
  std::string binary("\x00\x01\xff\xfe", 4);
  auto server =
      startServer(tls, {WsAction::Text("|{\"type\":\"ACCOUNT_METRICS\"}"), WsAction::Binary(binary),
                        WsAction::Text(big), WsAction::Text("")});
  Headers h;
  h.Set("Cookie", "JSESSIONID=abc; DXTFID=def");
  h.Set("Origin", "https://venue.example");
  h.Set("User-Agent", "Mozilla/5.0 test");
  h.Set("Cache-Control", "no-cache");
  const std::string url =
      base::Sprintf("%s://localhost:%d/client/connector?X-Atmosphere-tracking-id=0",
                    tls ? "wss" : "ws", server->Port());
  auto ws = WebSocketClient::Dial(base::Background(), url, h, testOptions());
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  EXPECT_EQ((*ws)->HandshakeResponse().status, 101);
  EXPECT_NE(
      (*ws)->HandshakeResponse().headers.Get("Sec-WebSocket-Extensions").find("permessage-deflate"),
      std::string::npos);

  struct Want {
    WebSocketMessage::Type type;
    std::string data;
  };
  const Want wants[] = {{WebSocketMessage::Type::kText, "|{\"type\":\"ACCOUNT_METRICS\"}"},
                        {WebSocketMessage::Type::kBinary, binary},
                        {WebSocketMessage::Type::kText, big},
                        {WebSocketMessage::Type::kText, ""}};
  for (const auto& want : wants) {
    auto m = (*ws)->ReadMessage(base::Background());
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->type, want.type);
    EXPECT_EQ(m->data, want.data);
  }

  const auto hs = server->Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/client/connector?X-Atmosphere-tracking-id=0");
  EXPECT_EQ(hs[0].headers.Get("Cookie"), "JSESSIONID=abc; DXTFID=def");
  EXPECT_EQ(hs[0].headers.Get("Origin"), "https://venue.example");
  EXPECT_EQ(hs[0].headers.Values("User-Agent"), (std::vector<std::string>{"Mozilla/5.0 test"}));
  EXPECT_EQ(hs[0].headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(hs[0].headers.Get("Host"), base::Sprintf("localhost:%d", server->Port()));
  EXPECT_NE(hs[0].headers.Get("Sec-WebSocket-Extensions").find("permessage-deflate"),
            std::string::npos);
}

TEST_P(WebSocketOverTransports, PeerCloseAndDropAreReported) {
  const bool tls = GetParam();
  auto server = startServer(tls, {WsAction::Text("one"), WsAction::Close(1001, "bye")});
  const std::string url = server->URL() + "/";
  auto ws = WebSocketClient::Dial(base::Background(), url, {}, testOptions());
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  ASSERT_TRUE((*ws)->ReadMessage(base::Background()).has_value());
  auto end = (*ws)->ReadMessage(base::Background());
  ASSERT_FALSE(end.has_value());
  const auto* ce = base::As<WebSocketCloseError>(end.error());
  ASSERT_NE(ce, nullptr) << end.error().Text();
  EXPECT_EQ(ce->code, 1001);
  EXPECT_EQ(end.error().Text(), "websocket: close 1001 (going away): bye");

  server->OnConnect({WsAction::Drop()});
  ws = WebSocketClient::Dial(base::Background(), url, {}, testOptions());
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  end = (*ws)->ReadMessage(base::Background());
  ASSERT_FALSE(end.has_value());
  ce = base::As<WebSocketCloseError>(end.error());
  ASSERT_NE(ce, nullptr) << end.error().Text();
  EXPECT_EQ(end.error().Text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
  // A broken connection stays broken.
  EXPECT_TRUE(base::Is((*ws)->ReadMessage(base::Background()).error(), ErrWebSocketClosed));
}

TEST_P(WebSocketOverTransports, CancelEndsABlockedReadPromptly) {
  const bool tls = GetParam();
  auto server = startServer(tls);
  auto ws = WebSocketClient::Dial(base::Background(), server->URL() + "/", {}, testOptions());
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  auto conn = server->WaitConnection(5 * Second);
  ASSERT_NE(conn, nullptr);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The reader gets one message first, so that it is surely running when its second read
  // blocks: a context that has already ended fails a read at once, without closing.
  std::latch first(1);
  auto read = std::async(std::launch::async, [&, c = ctx]() -> base::Result<WebSocketMessage> {
    auto m = (*ws)->ReadMessage(c);
    if (!m) return m;
    first.count_down();
    return (*ws)->ReadMessage(c);
  });
  conn->SendText("first");
  first.wait();
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  EXPECT_TRUE(conn->WaitClosed(5 * Second));  // the cancelled read closed the connection
  // Reading again with a live context reports the closed connection.
  EXPECT_TRUE(base::Is((*ws)->ReadMessage(base::Background()).error(), ErrWebSocketClosed));

  // A context that has already ended leaves a healthy connection alone.
  auto again = WebSocketClient::Dial(base::Background(), server->URL() + "/", {}, testOptions());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  auto conn2 = server->WaitConnection(5 * Second);
  ASSERT_NE(conn2, nullptr);
  auto early = (*again)->ReadMessage(ctx);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(base::Is(early.error(), base::ErrCanceled));
  conn2->SendText("still there");
  auto m = (*again)->ReadMessage(base::Background());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->data, "still there");
}

TEST_P(WebSocketOverTransports, RefusedHandshakeReportsItsStatus) {
  const bool tls = GetParam();
  auto server = startServer(tls);
  for (int status : {401, 403, 502}) {
    server->RefuseHandshakes(status, "session expired");
    auto ws = WebSocketClient::Dial(base::Background(), server->URL() + "/client/connector", {},
                                    testOptions());
    ASSERT_FALSE(ws.has_value());
    EXPECT_TRUE(base::Is(ws.error(), ErrBadHandshake));
    const auto* he = base::As<WebSocketHandshakeError>(ws.error());
    ASSERT_NE(he, nullptr) << ws.error().Text();
    EXPECT_EQ(he->status, status);
    EXPECT_EQ(he->body, "session expired");
    EXPECT_EQ(ws.error().Text(), base::Sprintf("websocket: bad handshake (http %d)", status));
  }
  EXPECT_EQ(server->Handshakes().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, WebSocketOverTransports, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(WebSocket, DeadlineEndsABlockedRead) {
  auto server = startServer(false);
  auto ws = WebSocketClient::Dial(base::Background(), server->URL(), {}, testOptions());
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50 * Millisecond);
  auto r = (*ws)->ReadMessage(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
}

TEST(WebSocket, CloseFromAnotherThreadEndsARead) {
  auto server = startServer(false);
  auto ws = WebSocketClient::Dial(base::Background(), server->URL(), {}, testOptions());
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  auto conn = server->WaitConnection(5 * Second);
  ASSERT_NE(conn, nullptr);
  auto read =
      std::async(std::launch::async, [&] { return (*ws)->ReadMessage(base::Background()); });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  (*ws)->Close();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrWebSocketClosed)) << r.error().Text();
  EXPECT_TRUE(conn->WaitClosed(5 * Second));
  (*ws)->Close();  // twice is harmless
  EXPECT_TRUE(base::Is((*ws)->ReadMessage(base::Background()).error(), ErrWebSocketClosed));
}

TEST(WebSocket, MessagesSentLaterThroughTheConnectionHandle) {
  auto server = startServer(false);
  auto ws = WebSocketClient::Dial(base::Background(), server->URL(), {}, testOptions());
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  auto conn = server->WaitConnection(5 * Second);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->Handshake().target, "/");
  conn->SendText("a");
  conn->SendBinary("b");
  for (const char* want : {"a", "b"}) {
    auto m = (*ws)->ReadMessage(base::Background());
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->data, want);
  }
  conn->Close();
  auto end = (*ws)->ReadMessage(base::Background());
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().Text(), "websocket: close 1000 (normal)");
  EXPECT_TRUE(conn->WaitClosed(5 * Second));
  conn->SendText("after the end");  // a no-op, not a crash
}

TEST(WebSocket, MessageSizeLimit) {
  auto server = startServer(false, {WsAction::Text(std::string(100, 'x'))});
  auto opts = testOptions();
  opts.max_message_bytes = 64;
  auto ws = WebSocketClient::Dial(base::Background(), server->URL(), {}, opts);
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  auto r = (*ws)->ReadMessage(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrReadLimit)) << r.error().Text();
}

TEST(WebSocket, WithoutCompression) {
  auto server = startServer(false, {WsAction::Text("plain")});
  auto opts = testOptions();
  opts.compression = false;
  auto ws = WebSocketClient::Dial(base::Background(), server->URL(), {}, opts);
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  EXPECT_FALSE((*ws)->HandshakeResponse().headers.Has("Sec-WebSocket-Extensions"));
  EXPECT_FALSE(server->Handshakes()[0].headers.Has("Sec-WebSocket-Extensions"));
  auto m = (*ws)->ReadMessage(base::Background());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "plain");
}

TEST(WebSocket, CertificateVerification) {
  auto ca = testing::NewTestCA("Other names CA");
  ASSERT_TRUE(ca.has_value());
  auto elsewhere = testing::IssueServerCert(*ca, {"example.test", "192.0.2.7"});
  ASSERT_TRUE(elsewhere.has_value());
  WsServerOptions so;
  so.tls_cert_pem = elsewhere->cert_pem;
  so.tls_key_pem = elsewhere->key_pem;
  auto wrong_name = WsServer::Start(so);
  ASSERT_TRUE(wrong_name.has_value());
  auto good = startServer(true);

  struct Case {
    std::string name, url, ca_pem, want;
  };
  const Case cases[] = {
      {"name not in certificate", base::Sprintf("wss://localhost:%d/", (*wrong_name)->Port()),
       ca->cert_pem, "certificate verify failed: hostname mismatch"},
      {"address not in certificate", base::Sprintf("wss://127.0.0.1:%d/", (*wrong_name)->Port()),
       ca->cert_pem, "certificate verify failed: ip address mismatch"},
      {"unknown authority", base::Sprintf("wss://localhost:%d/", good->Port()),
       certs().other_ca_cert_pem, "certificate verify failed: unable to get local issuer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = testOptions();
    opts.ca_pem = c.ca_pem;
    auto ws = WebSocketClient::Dial(base::Background(), c.url, {}, opts);
    ASSERT_FALSE(ws.has_value());
    EXPECT_NE(base::ToLower(ws.error().Text()).find(c.want), std::string::npos)
        << ws.error().Text();
  }
  // The right names over both forms of address verify.
  for (const auto& host : {"localhost", "127.0.0.1", "[::1]"}) {
    // The server listens on 127.0.0.1 only; [::1] must fail to connect, not to verify.
    auto ws = WebSocketClient::Dial(
        base::Background(), base::Sprintf("wss://%s:%d/", host, good->Port()), {}, testOptions());
    if (std::string_view(host) == "[::1]") {
      ASSERT_FALSE(ws.has_value());
      EXPECT_NE(ws.error().Text().find("connect"), std::string::npos) << ws.error().Text();
    } else {
      EXPECT_TRUE(ws.has_value()) << host << ": " << ws.error().Text();
    }
  }
}

// A server that accepts the upgrade request and never answers it.
std::unique_ptr<Server> silentServer() {
  auto s = std::make_unique<Server>();
  s->HandleFallback([](const HandlerContext& hc, const Request&) {
    hc.Ctx().Wait();
    hc.DropConnection();
    return Response{};
  });
  EXPECT_TRUE(s->Listen("127.0.0.1:0").has_value());
  return s;
}

TEST(WebSocket, HandshakeTimeoutAndCancellation) {
  auto silent = silentServer();
  const std::string url = "ws://" + silent->Addr() + "/stream?token=secret";

  auto opts = testOptions();
  opts.handshake_timeout = 100 * Millisecond;
  auto ws = WebSocketClient::Dial(base::Background(), url, {}, opts);
  ASSERT_FALSE(ws.has_value());
  EXPECT_TRUE(base::Is(ws.error(), base::ErrDeadlineExceeded)) << ws.error().Text();
  EXPECT_EQ(ws.error().Text().find("secret"), std::string::npos) << ws.error().Text();
  EXPECT_NE(ws.error().Text().find("/stream"), std::string::npos) << ws.error().Text();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto dial = std::async(std::launch::async,
                         [&, c = ctx] { return WebSocketClient::Dial(c, url, {}, testOptions()); });
  EXPECT_EQ(dial.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(dial.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = dial.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();

  // An already ended context does not even connect.
  r = WebSocketClient::Dial(ctx, url, {}, testOptions());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
}

TEST(WebSocket, DialFailuresAreClear) {
  // A port that was just free: nothing listens there.
  int port = 0;
  {
    Server s;
    ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
    port = s.Port();
  }
  struct Case {
    std::string url;
    Headers headers;
    std::string want;
  };
  Headers upgrade;
  upgrade.Set("Upgrade", "h2c");
  // A value from outside (a venue's cookie, say) must not be able to add fields of its own.
  Headers injected;
  injected.Set("Cookie", "s=1\r\nAuthorization: Bearer stolen");
  Headers bad_name;
  bad_name.Set("X Bad", "1");
  const Case cases[] = {
      {base::Sprintf("ws://127.0.0.1:%d/x?key=secret", port),
       {},
       base::Sprintf("websocket: dial ws://127.0.0.1:%d/x: connect: Connection refused", port)},
      {"http://127.0.0.1:1/", {}, "websocket: unsupported scheme \"http\""},
      {"ws:///nohost", {}, "websocket: malformed URL: missing host"},
      {"ws://127.0.0.1:1/", upgrade, "websocket: duplicate header not allowed: Upgrade"},
      {"ws://127.0.0.1:1/", injected, "websocket: invalid header field value for \"Cookie\""},
      {"ws://127.0.0.1:1/", bad_name, "websocket: invalid header field name \"X Bad\""},
  };
  for (const auto& c : cases) {
    auto ws = WebSocketClient::Dial(base::Background(), c.url, c.headers, testOptions());
    ASSERT_FALSE(ws.has_value()) << c.url;
    EXPECT_EQ(ws.error().Text(), c.want);
  }
}

// A minimal HTTP CONNECT proxy: one tunnel, recording the CONNECT request head.
class ConnectProxy {
 public:
  ConnectProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  void run() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      head_ = head;
    }
    // "CONNECT 127.0.0.1:port HTTP/1.1"
    const auto target = base::Split(head.substr(0, head.find("\r\n")), " ")[1];
    const auto port = std::stoi(target.substr(target.rfind(':') + 1));
    const int u = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::send(c, "HTTP/1.1 502 Bad Gateway\r\n\r\n", 28, MSG_NOSIGNAL);
      ::close(c);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    pollfd fds[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const auto n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
        if (n <= 0) {
          done = true;
          break;
        }
        ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      if (done) break;
    }
    ::close(c);
    ::close(u);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string head_;
  std::thread thread_;
};

TEST(WebSocket, TunnelsThroughAnHTTPProxy) {
  auto server = startServer(true, {WsAction::Text("via proxy")});
  ConnectProxy proxy;
  auto opts = testOptions();
  opts.proxy_url = base::Sprintf("http://user:p%%40ss@127.0.0.1:%d", proxy.port());
  auto ws = WebSocketClient::Dial(base::Background(),
                                  base::Sprintf("wss://localhost:%d/", server->Port()), {}, opts);
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  auto m = (*ws)->ReadMessage(base::Background());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->data, "via proxy");
  const auto head = proxy.head();
  EXPECT_TRUE(head.starts_with(base::Sprintf("CONNECT localhost:%d HTTP/1.1\r\n", server->Port())))
      << head;
  // base64("user:p@ss")
  EXPECT_NE(head.find("Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos) << head;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WebSocket, ProxyFromEnvironment) {
  ScopedEnv a("HTTPS_PROXY", "proxy.corp:3128");
  ScopedEnv b("https_proxy", nullptr);
  ScopedEnv c("HTTP_PROXY", "http://plain.corp:8080");
  ScopedEnv d("http_proxy", nullptr);
  ScopedEnv e("NO_PROXY", "internal.example, .skip.example,10.0.0.0/8,192.0.2.9:8443");
  ScopedEnv f("no_proxy", nullptr);
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"wss://venue.example/ws", "http://proxy.corp:3128"},
      {"ws://venue.example/ws", "http://plain.corp:8080"},
      {"wss://localhost:9000/", ""},
      {"wss://127.0.0.1:9000/", ""},
      {"wss://[::1]:9000/", ""},
      {"wss://internal.example/", ""},
      {"wss://a.internal.example/", ""},
      {"wss://skip.example/", "http://proxy.corp:3128"},
      {"wss://a.skip.example/", ""},
      {"wss://10.1.2.3/", ""},
      {"wss://192.0.2.9:8443/", ""},
      {"wss://192.0.2.9/", "http://proxy.corp:3128"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ProxyFromEnvironment(tc.url), tc.want) << tc.url;
  }
  ScopedEnv all("NO_PROXY", "*");
  EXPECT_EQ(ProxyFromEnvironment("wss://venue.example/ws"), "");
}

}  // namespace websocket_test
}  // namespace zelvor::net
