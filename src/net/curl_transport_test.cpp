/*
 * Runs CurlTransport against servers on loopback inside the test process and checks both ends:
 * what RoundTrip returned, and what the peer received and how often. RawServer reads a request,
 * records it and lets a handler write any bytes it likes or none, so broken, endless, cut-off and
 * absent answers can be staged. SilentServer builds on it for time-outs and cancels, while the TLS
 * tests use the project's own Server with certificates from a test CA. Tests about interrupted
 * calls first wait until the server has the request, because whether it was written decides if the
 * error must read as outcome unknown. Servers are declared before the handlers' clients use them,
 * and their destructors join the threads that serve connections.
 */
#include "net/curl_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "net/client.h"
#include "net/outcome.h"
#include "net/server.h"
#include "testing/tls_certs.h"

namespace zelvor::net {
namespace curl_transport_test {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A loopback server that speaks raw bytes, so that a test can answer in ways no real server
// would: a broken status line, an endless head or body, a connection dropped mid-answer, or
// no answer at all.
class RawServer {
 public:
  // Inside RawServer this name hides net::Request, the type the transport takes, so handlers
  // outside the class spell out RawServer::Request.
  struct Request {
    std::string head;  // request line and fields, up to the blank line
    std::string body;
  };
  // Answers one request by writing to fd; returns false to close the connection.
  using Handler = std::function<bool(int fd, const Request& req)>;

  // The address is zeroed, so bind asks for port 0 and the kernel picks a free one, which
  // getsockname reads back; tests can then run side by side. The socket is listening before the
  // constructor returns, so a client may connect at once. The accept thread starts in the body and
  // not in the initialiser list, because it uses mu_, conns_ and workers_, which are declared
  // after it and must be constructed first.
  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_fd_, 64), 0);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. Shutting the listening socket down wakes the accept call, and joining the
  // acceptor means conns_ and workers_ no longer grow. Shutting down the open connections then
  // makes workers blocked in recv or send return, so they can be joined. A handler that waits for
  // something other than its socket would make this hang.
  ~RawServer() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    acceptor_.join();
    {
      // The lock covers only this loop: a worker needs mu_ in closeConn to finish, so holding it
      // across the joins would deadlock. The descriptors are shut down but not closed here, since
      // the worker that serves one also closes it.
      std::lock_guard lock(mu_);
      for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  std::string Url(std::string_view path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
  }
  int Port() const { return port_; }
  // Counts connections accepted since the start; it does not fall when one closes, so tests can
  // read from it whether a connection was reused.
  int Connections() const { return accepted_; }
  // Returns a copy taken under the lock, so a test can walk it while workers go on recording.
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL keeps a write to a closed
  // connection from raising SIGPIPE, which would end the whole test program. An error is dropped
  // here: handlers that must notice the peer leaving use TryWrite.
  static void Write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Writes until the peer goes away; false when it did.
  static bool TryWrite(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Blocks until the peer closes the connection (or the server stops).
  static void WaitForClose(int fd) {
    // Bytes that arrive meanwhile are thrown away. recv gives 0 on an orderly close and a negative
    // value on an error, and the shutdown in ~RawServer ends the wait too.
    char buf[256];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  // The descriptor is listed in the same locked step that starts its worker. As the destructor
  // joins this thread before it walks conns_, a connection accepted at the last moment is still
  // shut down and its worker still joined.
  void acceptLoop() {
    while (!stopping_) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Serves one connection, request after request. Bytes read past the current request stay in buf
  // and begin the next one. Only Content-Length tells the size of a body, so a request without
  // that field counts as having none.
  void serve(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return closeConn(fd);
        buf.append(chunk, static_cast<size_t>(n));
      }
      Request req;
      // The cut falls before the blank line, so the last field in head has no CRLF of its own. A
      // test that looks for "Name: value\r\n" finds it only when another field follows.
      req.head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t length = 0;
      for (const auto& line : base::Split(req.head, "\r\n")) {
        // "content-length:" is 15 characters long, colon included, so the first 15 are compared
        // without regard to case and the value starts at index 15. Shorter lines simply fail to
        // match, because substr(0, 15) stops at their end.
        if (base::EqualFold(line.substr(0, 15), "content-length:")) {
          length = std::stoul(std::string(base::TrimSpace(line.substr(15))));
        }
      }
      while (buf.size() < length) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return closeConn(fd);
        buf.append(chunk, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so a request that gets no answer is still counted, and
        // once a client has seen an answer or a close, its request is already in Requests().
        requests_.push_back(req);
      }
      // True keeps the connection for another request, and false ends it right after whatever the
      // handler wrote; that is how tests stage a peer that hangs up mid-answer.
      if (!handler_(fd, req)) return closeConn(fd);
    }
  }

  void closeConn(int fd) {
    // A handler that asked for a hard close (linger 0) gets a reset, not an orderly FIN.
    linger l{};
    socklen_t len = sizeof l;
    getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len);
    // With linger on and a time of 0, close sends a reset. A shutdown first would send the FIN
    // that such a handler wants to avoid, so it is skipped for that setting alone.
    if (!(l.l_onoff == 1 && l.l_linger == 0)) shutdown(fd, SHUT_RDWR);
    // Removing the descriptor and closing it happen under one lock. Otherwise the destructor could
    // shut down a number that was already closed and given to some other socket.
    std::lock_guard lock(mu_);
    std::erase(conns_, fd);
    close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  // Guards conns_ and requests_, and workers_ as long as the acceptor runs; the destructor reads
  // workers_ without it only after joining that thread. It is mutable so that the const Requests()
  // can lock it.
  mutable std::mutex mu_;
  std::vector<int> conns_;
  // One thread for each accepted connection. Finished ones stay here until the destructor joins
  // them.
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

// Content-Length is worked out from the body: status line "HTTP/1.1 200 OK" with body "ok" gives
// "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok". Each extra header must bring its own CRLF,
// since the blank line is added straight after them.
std::string answer(std::string_view status_line, std::string_view body,
                   std::string_view extra_headers = "") {
  return std::string(status_line) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

// Leaves the method at the default of Request, which the servers here receive as GET.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(CurlTransportTest, SendsTheRequestAsGivenAndReadsTheAnswer) {
  // The two cookie fields differ in case, and the test asks for them in a third spelling. Both
  // values must come back under one name and in the order sent, not merged or overwritten.
  RawServer server([](int fd, const RawServer::Request&) {
    RawServer::Write(fd, answer("HTTP/1.1 201 Created", "made",
                                "Set-Cookie: a=1\r\nset-cookie: b=2\r\nX-Thing: v\r\n"));
    return true;
  });
  CurlTransport transport;
  Request req;
  req.method = "PUT";
  // The escaped %2B has to reach the server byte for byte; decoding or escaping it again would
  // change the signed query. The check on the request line below compares the whole target.
  req.url = server.Url("/v1/order?symbol=BTC&signature=ab%2Bc");
  req.headers.Add("X-Api-Key", "key");
  // An empty value is a case of its own with libcurl: in its header list, "Name:" with nothing
  // after it means leave this header out, and sending an empty one takes a different form.
  req.headers.Add("X-Empty", "");
  req.body = "{\"qty\":\"1\"}";
  auto resp = transport.RoundTrip(base::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->reason, "Created");
  EXPECT_EQ(resp->protocol, "HTTP/1.1");
  EXPECT_EQ(resp->body, "made");
  EXPECT_EQ(resp->headers.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(resp->headers.Get("x-thing"), "v");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& head = reqs[0].head;
  EXPECT_TRUE(head.starts_with("PUT /v1/order?symbol=BTC&signature=ab%2Bc HTTP/1.1\r\n")) << head;
  EXPECT_TRUE(base::Contains(head, "X-Api-Key: key\r\n"));
  EXPECT_TRUE(base::Contains(head, "X-Empty:"));
  // curl's own additions that Go would not send are suppressed.
  EXPECT_FALSE(base::Contains(base::ToLower(head), "content-type:"));
  EXPECT_FALSE(base::Contains(base::ToLower(head), "expect:"));
  EXPECT_FALSE(base::Contains(base::ToLower(head), "accept:"));
  EXPECT_EQ(reqs[0].body, "{\"qty\":\"1\"}");
}

TEST(CurlTransportTest, StatusLinesReadAsGo) {
  struct Case {
    std::string line;
    int status;
    std::string reason;
  };
  // The last entry holds two heads. answer() appends its fields to the second, so the server sends
  // an interim 100 head, a blank line and then the 201 head with Content-Length, and only 201 may
  // be reported. The doubled spaces check that extra blanks between the parts of a status line are
  // skipped.
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK"},
      {"HTTP/1.1 200", 200, ""},
      {"HTTP/1.1  404  Not Found", 404, "Not Found"},
      {"HTTP/1.0 503 Service Unavailable", 503, "Service Unavailable"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1  201 Created", 201, "Created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RawServer server([&](int fd, const RawServer::Request&) {
      RawServer::Write(fd, answer(c.line, "body", "X-After: 1\r\n"));
      return false;
    });
    CurlTransport transport;
    auto resp = transport.RoundTrip(base::Background(), get(server.Url("/")));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->reason, c.reason);
    EXPECT_EQ(resp->body, "body");
    // Only the final head's fields are kept.
    EXPECT_EQ(resp->headers.Get("X-After"), "1");
    EXPECT_EQ(resp->headers.Values("Content-Length").size(), 1u);
  }
}

TEST(CurlTransportTest, KeepsOneConnectionAliveAcrossRequests) {
  RawServer server([](int fd, const RawServer::Request&) {
    RawServer::Write(fd, answer("HTTP/1.1 200 OK", "ok"));
    return true;
  });
  CurlTransport transport;
  for (int i = 0; i < 5; ++i) {
    auto resp = transport.RoundTrip(base::Background(), get(server.Url("/x")));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  }
  // The five requests run one after the other, so a transport that reuses its connection needs
  // just one.
  EXPECT_EQ(server.Connections(), 1);

  CurlTransportOptions no_reuse;
  no_reuse.reuse_connections = false;
  CurlTransport fresh(no_reuse);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(fresh.RoundTrip(base::Background(), get(server.Url("/x"))));
  // The server counts from its start: 1 connection from the first transport plus 3 from the one
  // that does not reuse them.
  EXPECT_EQ(server.Connections(), 4);
}

TEST(CurlTransportTest, ResendsOnlyRepeatableRequestsWhenAReusedConnectionDies) {
  // Answers everything, except that the first request to /once is read and then left without
  // an answer, its connection closed: what a peer does when it drops a kept-alive connection.
  std::atomic<int> once_seen{0};
  RawServer server([&](int fd, const RawServer::Request& req) {
    // The spaces around /once tie the match to the target in the request line. The counter moves
    // only for such requests, so /warm does not use up the one drop.
    if (base::Contains(req.head, " /once ") && once_seen.fetch_add(1) == 0) return false;
    RawServer::Write(fd, answer("HTTP/1.1 200 OK", "ok"));
    return true;
  });
  // Counts over the whole test, not per stage. GET /once therefore stands at 2 after the resend,
  // the lost attempt and its repeat, and at 3 after the no_resend request, which adds a single
  // attempt.
  auto count = [&](std::string_view request_line) {
    int n = 0;
    for (const auto& r : server.Requests()) n += r.head.starts_with(request_line) ? 1 : 0;
    return n;
  };
  CurlTransport transport;
  // Leaves a live connection behind for the next request to reuse, the situation in which curl
  // resends by itself. A dropped request takes its connection with it, so the later stages warm up
  // again.
  ASSERT_TRUE(transport.RoundTrip(base::Background(), get(server.Url("/warm"))));

  Request post;
  post.method = "POST";
  post.url = server.Url("/once");
  post.body = "{\"qty\":\"1\"}";
  auto resp = transport.RoundTrip(base::Background(), post);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), ErrUnexpectedEOF)) << resp.error().Text();
  EXPECT_TRUE(IsOutcomeUnknown(resp.error())) << "the peer read it and may have acted on it";
  EXPECT_EQ(count("POST /once "), 1);

  // Arms the drop again: the next request to /once is the one left without an answer.
  once_seen = 0;
  ASSERT_TRUE(transport.RoundTrip(base::Background(), get(server.Url("/warm"))));
  auto again = transport.RoundTrip(base::Background(), get(server.Url("/once")));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(count("GET /once "), 2);

  // A GET that places an order says so, and is not sent again either.
  once_seen = 0;
  ASSERT_TRUE(transport.RoundTrip(base::Background(), get(server.Url("/warm"))));
  Request order = get(server.Url("/once"));
  order.no_resend = true;
  auto lost = transport.RoundTrip(base::Background(), order);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(base::Is(lost.error(), ErrUnexpectedEOF)) << lost.error().Text();
  EXPECT_TRUE(IsOutcomeUnknown(lost.error()));
  EXPECT_EQ(count("GET /once "), 3);
}

TEST(CurlTransportTest, ARequestsOwnBodyLimitStopsTheRead) {
  RawServer server([](int fd, const RawServer::Request&) {
    RawServer::Write(fd, answer("HTTP/1.1 200 OK", std::string(4096, 'b')));
    return true;
  });
  CurlTransport transport;
  Request req = get(server.Url("/big"));
  req.max_response_body_bytes = 1024;
  auto capped = transport.RoundTrip(base::Background(), req);
  ASSERT_FALSE(capped.has_value());
  EXPECT_TRUE(base::Is(capped.error(), ErrResponseBodyTooLarge)) << capped.error().Text();
  // The limit is inclusive: a body of exactly 4096 bytes passes under a limit of 4096.
  req.max_response_body_bytes = 4096;
  auto whole = transport.RoundTrip(base::Background(), req);
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  EXPECT_EQ(whole->body.size(), 4096u);
}

// A caller that keeps partial bodies gets the answer once its head arrived: the body cut at the
// limit (nothing past it read), or as far as the peer sent it before closing.
TEST(CurlTransportTest, KeepingAPartialBody) {
  // /short promises 4096 bytes, sends 100 and closes. /big sends all of its 4096, four times the
  // limit of 1024 that the requests below set.
  RawServer server([](int fd, const RawServer::Request& req) {
    if (req.head.starts_with("GET /short ")) {
      RawServer::Write(fd,
                       "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + std::string(100, 's'));
      return false;
    }
    RawServer::Write(fd, answer("HTTP/1.1 200 OK", std::string(4096, 'b')));
    return true;
  });
  CurlTransport transport;
  struct Case {
    std::string path;
    bool keep;
    std::string want;  // the body, or "fails"
  };
  // For /short the declared length alone is over the limit, yet a caller that keeps partial bodies
  // still gets the 100 bytes that came. When the body is not kept, only the failure is checked,
  // not whether the limit or the early close caused it.
  for (const Case& c : std::vector<Case>{{"/big", true, std::string(1024, 'b')},
                                         {"/big", false, "fails"},
                                         {"/short", true, std::string(100, 's')},
                                         {"/short", false, "fails"}}) {
    SCOPED_TRACE(c.path + (c.keep ? " kept" : ""));
    Request req = get(server.Url(c.path));
    req.max_response_body_bytes = 1024;
    req.keep_partial_body = c.keep;
    auto got = transport.RoundTrip(base::Background(), req);
    if (c.want == "fails") {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, c.want);
  }
}

TEST(CurlTransportTest, BadAnswersBecomeErrors) {
  struct Case {
    std::string name;
    std::function<void(int fd)> answer;
    base::Error want;
  };
  const std::string pad(100, 'p');
  const Case cases[] = {
      {"not HTTP at all", [](int fd) { RawServer::Write(fd, "garbage here\r\n\r\n"); },
       ErrMalformedResponse},
      {"bad status code",
       [](int fd) { RawServer::Write(fd, "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"); },
       ErrMalformedResponse},
      {"status line without a code",
       [](int fd) { RawServer::Write(fd, "HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n"); },
       ErrMalformedResponse},
      {"four-digit status code",
       [](int fd) { RawServer::Write(fd, "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n"); },
       ErrMalformedResponse},
      {"unknown protocol version",
       [](int fd) { RawServer::Write(fd, "HTTP/9.9 200 OK\r\nContent-Length: 0\r\n\r\n"); },
       ErrMalformedResponse},
      {"header line without a colon",
       [](int fd) {
         RawServer::Write(fd, "HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 0\r\n\r\n");
       },
       ErrMalformedResponse},
      {"unreadable Content-Length",
       [](int fd) { RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"); },
       ErrMalformedResponse},
      {"header block over the limit",
       [&](int fd) {
         std::string head = "HTTP/1.1 200 OK\r\n";
         // A line has at least 6 + 1 + 2 + 100 + 2 = 111 bytes, so 2000 of them come to more than
         // 222,000, well past the 65,536 allowed below. No line is over the limit alone, so it has
         // to be applied to their sum.
         for (int i = 0; i < 2000; ++i) head += "X-Pad-" + std::to_string(i) + ": " + pad + "\r\n";
         RawServer::TryWrite(fd, head + "Content-Length: 0\r\n\r\n");
       },
       ErrResponseHeaderTooLarge},
      {"one endless header line",
       [](int fd) {
         RawServer::TryWrite(fd, "HTTP/1.1 200 OK\r\nX-Big: ");
         const std::string chunk(64 * 1024, 'x');
         // Up to 64 chunks of 64 KiB, 4 MiB in a single line that never ends. The limit has to act
         // before the line is complete; the bound on the loop lets the handler finish even if the
         // client reads it all.
         for (int i = 0; i < 64 && RawServer::TryWrite(fd, chunk); ++i) {
         }
       },
       ErrResponseHeaderTooLarge},
      {"declared body over the limit",
       [](int fd) { RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n"); },
       ErrResponseBodyTooLarge},
      {"endless chunked body",
       [](int fd) {
         RawServer::TryWrite(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         // The size line is hexadecimal: 4000 is 16,384 bytes. The limit of 1 MiB equals 64 such
         // chunks, so the 65th goes over it. The loop below has no bound of its own and ends only
         // when the client hangs up.
         const std::string chunk = "4000\r\n" + std::string(0x4000, 'b') + "\r\n";
         while (RawServer::TryWrite(fd, chunk)) {
         }
       },
       ErrResponseBodyTooLarge},
      {"connection dropped mid-body",
       [](int fd) {
         // 7 of the 100 promised bytes arrive before the close.
         RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
       },
       ErrUnexpectedEOF},
      {"connection dropped mid-chunk",
       [](int fd) {
         // The chunk size 10 is hexadecimal, so 16 bytes are announced and 3 arrive.
         RawServer::Write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc");
       },
       ErrUnexpectedEOF},
      {"connection closed before any answer", [](int) {}, ErrUnexpectedEOF},
      // A reset after the request was read: the peer may have acted on it, so it must never
      // read as a failure to send.
      {"connection reset before any answer",
       [](int fd) {
         // Makes close send a reset instead of a FIN; closeConn looks for exactly this setting and
         // then leaves out its shutdown.
         linger hard{.l_onoff = 1, .l_linger = 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
       },
       ErrUnexpectedEOF},
  };
  // Small limits, so that the oversized answers cross them after little traffic.
  CurlTransportOptions opts;
  opts.max_response_header_bytes = 64 * 1024;
  opts.max_response_body_bytes = 1 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](int fd, const RawServer::Request&) {
      c.answer(fd);
      return false;
    });
    CurlTransport transport(opts);
    // The query carries a marker, s3, that must not turn up in any of the error texts checked
    // below.
    auto resp = transport.RoundTrip(base::Background(), get(server.Url("/q?secret=s3")));
    ASSERT_FALSE(resp.has_value()) << "status " << resp->status;
    EXPECT_TRUE(base::Is(resp.error(), c.want)) << resp.error().Text();
    EXPECT_TRUE(IsOutcomeUnknown(resp.error())) << "the request was sent: " << resp.error().Text();
    EXPECT_FALSE(NeverReachedVenue(resp.error()));
    EXPECT_FALSE(base::Contains(resp.error().Text(), "s3")) << resp.error().Text();
  }
}

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope. Only the pointer to the name is kept, so the
  // name must outlive the object; string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable was not set, which differs from set to an empty string: the first is
  // unset again at the end, the second written back.
  std::optional<std::string> old_;
};

// Copies bytes both ways between two sockets until either side closes.
void pump(int a, int b) {
  char buf[16 * 1024];
  for (;;) {
    // Both directions are watched at once, since either side may speak next in a TLS handshake.
    // Five seconds without traffic end the copy, so a stuck tunnel cannot hold its worker for
    // good. A hang-up also sets revents, and the recv that follows then returns 0 or an error.
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(fds, 2, 5000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !RawServer::TryWrite(fds[1 - i].fd, std::string_view(buf, n))) return;
    }
  }
}

// Behind an HTTPS proxy the proxy's own "200 Connection established" comes first; the answer
// that counts is the one through the tunnel, with all its fields.
TEST(CurlTransportTest, AnswerThroughAProxyTunnelKeepsItsHeaders) {
  auto ca = zelvor::testing::NewTestCA("proxy test ca");
  ASSERT_TRUE(ca.has_value()) << ca.error().Text();
  // The certificate is for venue.test, a name under a top-level domain reserved for testing. The
  // client need not resolve it, because the proxy is handed the name and connects to loopback
  // itself.
  auto cert = zelvor::testing::IssueServerCert(*ca, {"venue.test"});
  ASSERT_TRUE(cert.has_value()) << cert.error().Text();
  Server venue(ServerOptions{.tls_cert_pem = cert->cert_pem, .tls_key_pem = cert->key_pem});
  venue.Handle("GET", "/v1/time", [](const HandlerContext&, const Request&) {
    Response r;
    r.status = 200;
    r.headers.Add("Set-Cookie", "s=1");
    r.headers.Add("X-Venue", "yes");
    r.body = "tunnelled";
    return r;
  });
  ASSERT_TRUE(venue.Listen("127.0.0.1:0").has_value());
  const int venue_port = venue.Port();

  RawServer proxy([&](int fd, const RawServer::Request& req) {
    // Only a CONNECT opens the tunnel; a request sent to the proxy in any other form is dropped,
    // which fails the test.
    if (!req.head.starts_with("CONNECT venue.test:")) return false;
    const int up = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(venue_port));
    if (connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(up);
      return false;
    }
    RawServer::Write(fd, "HTTP/1.1 200 Connection established\r\nX-Proxy: p\r\n\r\n");
    pump(fd, up);
    close(up);
    // After the tunnel the stream held TLS bytes, so the connection must end here and not go back
    // to serve(), which would look for a plain request in them.
    return false;
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.Port());
  // Both spellings are set, and both spellings of no_proxy removed, so that the settings of the
  // machine running the test cannot send the request around the proxy. These objects are declared
  // before the transport and so are restored only after it is destroyed.
  ScopedEnv https_proxy("https_proxy", proxy_url.c_str());
  ScopedEnv https_proxy_upper("HTTPS_PROXY", proxy_url.c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  CurlTransportOptions opts;
  opts.extra_root_ca_pem = ca->cert_pem;
  CurlTransport transport(opts);
  auto resp = transport.RoundTrip(
      base::Background(), get("https://venue.test:" + std::to_string(venue_port) + "/v1/time"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "tunnelled");
  EXPECT_EQ(resp->headers.Get("Set-Cookie"), "s=1");
  EXPECT_EQ(resp->headers.Get("X-Venue"), "yes");
  EXPECT_FALSE(resp->headers.Has("X-Proxy"));
  // Only the CONNECT passes through serve() and is recorded; what follows goes through pump. A
  // count of 1 shows that one tunnel carried the request.
  ASSERT_EQ(proxy.Requests().size(), 1u);
}

TEST(CurlTransportTest, ConnectionFailuresReadAsGo) {
  int port;
  {
    // Lends a port the kernel just handed out and then stops listening on it, so that a connection
    // there is refused.
    RawServer closed([](int, const RawServer::Request&) { return false; });
    port = closed.Port();
  }
  CurlTransport transport;
  auto resp = transport.RoundTrip(base::Background(),
                                  get("http://127.0.0.1:" + std::to_string(port) + "/x?key=k"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_FALSE(IsOutcomeUnknown(resp.error()));
  EXPECT_TRUE(NeverReachedVenue(resp.error())) << "nothing was sent: it may go again";

  auto scheme = transport.RoundTrip(base::Background(), get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(scheme.has_value());
  EXPECT_EQ(scheme.error().Text(), "unsupported protocol scheme \"ftp\"");

  Request bad = get("http://127.0.0.1:1/");
  // The CRLF would end the field and start a second one, Evil. The text expected below names the
  // field and not a failed dial, so the value has to be refused before connecting.
  bad.headers.Add("X-Inject", "a\r\nEvil: 1");
  auto injected = transport.RoundTrip(base::Background(), bad);
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().Text(), "net/http: invalid header field value for \"X-Inject\"");
}

// A server that reads requests and never answers them.
class SilentServer {
 public:
  SilentServer()
      : server_([this](int fd, const RawServer::Request&) {
          ++arrived_;
          RawServer::WaitForClose(fd);
          return false;
        }) {}
  std::string Url(std::string_view p) const { return server_.Url(p); }
  // How many requests have reached the server.
  int Arrived() const { return arrived_; }

 private:
  // Declared before server_, and so destroyed after it: workers of server_ increment this counter
  // until that destructor has joined them.
  std::atomic<int> arrived_{0};
  RawServer server_;
};

TEST(CurlTransportTest, ResponseHeaderDeadline) {
  SilentServer server;
  CurlTransportOptions opts;
  // Limits and bounds are wide so that a loaded machine does not end the call before the
  // request is written, nor wake the caller late enough to fail.
  opts.response_header_timeout = base::Millisecond * 300;
  CurlTransport transport(opts);
  const auto start = steady_clock::now();
  auto resp = transport.RoundTrip(base::Background(), get(server.Url("/slow")));
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), ErrResponseHeaderTimeout)) << resp.error().Text();
  EXPECT_TRUE(IsOutcomeUnknown(resp.error()));
  EXPECT_EQ(resp.error().Text(), ErrResponseHeaderTimeout.Text()) << "the text is unchanged";
  // The clock starts before the call and the deadline only once the request is written, so a
  // shorter time would mean it fired early.
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(600));
}

TEST(CurlTransportTest, ContextEndsTheCallPromptly) {
  SilentServer server;
  CurlTransport transport;

  // Deadline, passing once the server has the request: the call ends after sending however
  // long the request took to get there.
  auto [ctx, deadline_passes] = base::WithDeadlineForTest(base::Background());
  steady_clock::time_point expired_at;
  std::thread timer([&, deadline_passes = deadline_passes] {
    while (server.Arrived() == 0) std::this_thread::sleep_for(milliseconds(1));
    // Stamped before the deadline is made to pass, so the measured delay covers the whole way from
    // the signal to the return of RoundTrip. The test reads it only after joining this thread,
    // which makes the plain variable enough.
    expired_at = steady_clock::now();
    deadline_passes();
  });
  auto resp = transport.RoundTrip(ctx, get(server.Url("/slow?signature=abc")));
  // Taken before the join, so that waiting for the helper thread does not count as delay.
  const auto expired = steady_clock::now();
  timer.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded)) << resp.error().Text();
  EXPECT_TRUE(IsOutcomeUnknown(resp.error())) << "the request was already written";
  EXPECT_LT(expired - expired_at, milliseconds(300));

  // Cancel from another thread, once the server has the request.
  SilentServer other;
  auto [cctx, ccancel] = base::WithCancel(base::Background());
  steady_clock::time_point cancelled_at;
  // Watches a second server: the first has already counted an arrival, and its counter would let
  // the cancel through before this request was sent.
  std::thread canceller([&, ccancel = ccancel] {
    while (other.Arrived() == 0) std::this_thread::sleep_for(milliseconds(1));
    cancelled_at = steady_clock::now();
    ccancel();
  });
  auto cresp = transport.RoundTrip(cctx, get(other.Url("/slow")));
  const auto ended = steady_clock::now();
  canceller.join();
  ASSERT_FALSE(cresp.has_value());
  EXPECT_TRUE(base::Is(cresp.error(), base::ErrCanceled));
  EXPECT_TRUE(IsOutcomeUnknown(cresp.error()));
  EXPECT_LT(ended - cancelled_at, milliseconds(300));

  // An already-ended context never starts the request.
  auto done = transport.RoundTrip(cctx, get(server.Url("/slow")));
  // cctx was cancelled in the step above. Nothing is written this time, so the same ErrCanceled
  // must come without the mark for an unknown outcome.
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(base::Is(done.error(), base::ErrCanceled));
  EXPECT_FALSE(IsOutcomeUnknown(done.error()));
}

TEST(CurlTransportTest, ClientTimeoutTextHasNoQuery) {
  SilentServer server;
  Client client({.transport = std::make_shared<CurlTransport>(),
                 .timeout = base::Millisecond * 40,
                 .check_redirect = nullptr,
                 .jar = nullptr});
  const auto start = steady_clock::now();
  auto resp = client.Get(base::Background(),
                         server.Url("/api/v3/order?symbol=BTCUSDT&apiKey=KEY&signature=SIG"));
  // The overshoot past the 40 ms deadline, not the length of the call.
  const auto late = steady_clock::now() - start - milliseconds(40);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded));
  EXPECT_LT(late, milliseconds(100));
  // The path stays in the text while the query, which holds the key and the signature, is gone.
  // With only 40 ms the deadline may pass before the request is written, so nothing here relies on
  // it having been sent.
  EXPECT_EQ(resp.error().Text(),
            "Get \"" + server.Url("/api/v3/order") + "\": context deadline exceeded");
}

TEST(CurlTransportTest, ClientCancelEndsTheCallPromptly) {
  std::atomic<bool> arrived{false};
  RawServer server([&](int fd, const RawServer::Request&) {
    // serve() calls the handler only after reading the head and the whole body, so a cancel that
    // waits for this flag surely comes after sending.
    arrived = true;
    RawServer::WaitForClose(fd);
    return false;
  });
  Client client({.transport = std::make_shared<CurlTransport>(),
                 .timeout = base::Second * 30,
                 .check_redirect = nullptr,
                 .jar = nullptr});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  steady_clock::time_point cancelled_at;
  std::thread canceller([&, cancel = cancel] {
    while (!arrived) std::this_thread::sleep_for(milliseconds(1));
    cancelled_at = steady_clock::now();
    cancel();
  });
  Request req;
  req.method = "POST";
  req.url = server.Url("/api/v3/order?symbol=BTCUSDT&signature=SIG");
  req.body = "{}";
  auto resp = client.Do(ctx, req);
  const auto ended = steady_clock::now();
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled)) << resp.error().Text();
  EXPECT_TRUE(IsOutcomeUnknown(resp.error())) << "the client keeps the transport's verdict";
  EXPECT_EQ(resp.error().Text(), "Post \"" + server.Url("/api/v3/order") + "\": context canceled");
  EXPECT_LT(ended - cancelled_at, milliseconds(300));
}

TEST(CurlTransportTest, DestroyingTheTransportFailsRequestsInFlight) {
  std::atomic<bool> arrived{false};
  RawServer server([&](int fd, const RawServer::Request&) {
    arrived = true;
    RawServer::WaitForClose(fd);
    return false;
  });
  auto transport = std::make_unique<CurlTransport>();
  // The caller thread uses a plain pointer because reset() below changes the unique_ptr itself,
  // which must not be read from another thread at the same time.
  CurlTransport* raw = transport.get();
  base::Result<Response> resp;
  std::thread caller([&] { resp = raw->RoundTrip(base::Background(), get(server.Url("/"))); });
  while (!arrived) std::this_thread::sleep_for(milliseconds(1));
  // Runs while the caller is still inside RoundTrip, which the flag guarantees. The call has to
  // come back with an error, or the join below would not return.
  transport.reset();
  caller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), ErrTransportClosed));
  EXPECT_TRUE(IsOutcomeUnknown(resp.error()));
}

// Failures that surely came before the request was written never read as an unknown outcome:
// nothing reached the peer, so the request may be sent again.
TEST(CurlTransportTest, FailuresBeforeSendingAreNotOutcomeUnknown) {
  auto ca = zelvor::testing::NewTestCA("untrusted ca");
  ASSERT_TRUE(ca.has_value()) << ca.error().Text();
  // The certificate names the right host, so the missing trust in its CA is what makes the
  // handshake fail: the transport below is given no extra roots.
  auto cert = zelvor::testing::IssueServerCert(*ca, {"127.0.0.1"});
  ASSERT_TRUE(cert.has_value()) << cert.error().Text();
  Server untrusted(ServerOptions{.tls_cert_pem = cert->cert_pem, .tls_key_pem = cert->key_pem});
  ASSERT_TRUE(untrusted.Listen("127.0.0.1:0").has_value());
  // Accepts the connection and never answers the TLS hello.
  RawServer mute([](int, const RawServer::Request&) { return false; });
  // serve() waits for a blank line, which a TLS hello does not contain, so it keeps reading and
  // sends nothing. The handshake stays open until the client gives up.
  const std::string mute_tls = "https://127.0.0.1:" + std::to_string(mute.Port()) + "/order";
  int closed_port;
  {
    RawServer closed([](int, const RawServer::Request&) { return false; });
    closed_port = closed.Port();
  }

  struct Case {
    std::string name;
    std::function<base::Result<Response>()> run;
  };
  CurlTransportOptions quick;
  // Ends the handshake with the mute server after 50 ms instead of the default 10 seconds.
  quick.connect_timeout = base::Millisecond * 50;
  CurlTransport transport(quick);
  Request post;
  post.method = "POST";
  post.body = "{}";
  const Case cases[] = {
      {"connection refused",
       [&] {
         post.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/order";
         return transport.RoundTrip(base::Background(), post);
       }},
      {"certificate refused in the handshake",
       [&] {
         post.url = "https://127.0.0.1:" + std::to_string(untrusted.Port()) + "/order";
         return transport.RoundTrip(base::Background(), post);
       }},
      {"handshake timed out",
       [&] {
         post.url = mute_tls;
         return transport.RoundTrip(base::Background(), post);
       }},
      {"cancelled during the handshake",
       [&] {
         // Has the default connect time-out of 10 seconds, so the context of 50 ms is what ends
         // this handshake; on the shared transport both limits would be 50 ms.
         CurlTransport patient;
         auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Millisecond * 50);
         post.url = mute_tls;
         auto r = patient.RoundTrip(ctx, post);
         cancel();
         return r;
       }},
      {"request that cannot be built",
       [&] {
         // Works on a copy, so the bad header does not stay in the request that the cases share.
         Request bad = post;
         bad.url = "http://127.0.0.1:1/order";
         bad.headers.Add("X-Bad", "a\nb");
         return transport.RoundTrip(base::Background(), bad);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = c.run();
    ASSERT_FALSE(resp.has_value());
    EXPECT_FALSE(IsOutcomeUnknown(resp.error())) << resp.error().Text();
  }
  // No complete plain-text request ever reached the mute server, which bears out that its two
  // cases failed before sending.
  EXPECT_TRUE(mute.Requests().empty());
}

// Under a libcurl that takes no hook for the moment a request is written, nothing proves that a
// failure came before sending: every failure may have followed an order the venue took, and a
// request that may not be repeated is never sent twice.
TEST(CurlTransportTest, WithoutTheSendingHookEveryFailureMayHaveBeenSent) {
  // The switch holds for the whole process, so it is set before the transport exists and put back
  // by a destructor, which also runs when an ASSERT leaves the test early.
  SetSendingHookMissingForTest(true);
  struct Restore {
    ~Restore() { SetSendingHookMissingForTest(false); }
  } restore;

  int closed_port;
  {
    RawServer closed([](int, const RawServer::Request&) { return false; });
    closed_port = closed.Port();
  }
  // Answers everything but the first POST, which it reads and leaves without an answer.
  std::atomic<int> posts{0};
  RawServer server([&](int fd, const RawServer::Request& req) {
    // Only the first POST is dropped. If it were sent again, the second would get a 200 and the
    // call would succeed, so a resend shows both in the result and in the count at the end.
    if (req.head.starts_with("POST ") && posts.fetch_add(1) == 0) return false;
    RawServer::Write(fd, answer("HTTP/1.1 200 OK", "ok"));
    return true;
  });
  SilentServer silent;
  CurlTransportOptions opts;
  opts.response_header_timeout = base::Millisecond * 100;
  CurlTransport transport(opts);
  Request post;
  post.method = "POST";
  post.body = "{\"qty\":\"1\"}";

  struct Case {
    std::string name;
    std::function<base::Result<Response>()> run;
    // A default Error is nil: such a case checks only the outcome, not the cause.
    base::Error want;
  };
  const Case cases[] = {
      {"connection refused",
       [&] {
         // The same refusal counts as surely unsent when the hook works; here it must be marked
         // unknown, as nothing tells the transport how far the request got.
         post.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/order";
         return transport.RoundTrip(base::Background(), post);
       },
       base::Error()},
      {"a kept-alive connection closed under an order",
       [&] {
         // Leaves an idle connection that the order could be put on, which is where curl might
         // resend it.
         EXPECT_TRUE(transport.RoundTrip(base::Background(), get(server.Url("/warm"))));
         post.url = server.Url("/order");
         return transport.RoundTrip(base::Background(), post);
       },
       ErrUnexpectedEOF},
      {"no answer head in time",
       [&] {
         // Bounded for the case the deadline never starts.
         auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Second * 5);
         return transport.RoundTrip(ctx, get(silent.Url("/slow")));
       },
       ErrResponseHeaderTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = c.run();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(IsOutcomeUnknown(resp.error())) << resp.error().Text();
    EXPECT_FALSE(NeverReachedVenue(resp.error())) << resp.error().Text();
    if (c.want) {
      EXPECT_TRUE(base::Is(resp.error(), c.want)) << resp.error().Text();
    }
  }
  EXPECT_EQ(posts.load(), 1) << "the order went out once";
}

TEST(CurlTransportTest, ConcurrentCallersShareTheLoop) {
  RawServer server([](int fd, const RawServer::Request& req) {
    const auto line = req.head.substr(0, req.head.find("\r\n"));
    // Echoes the request line as the body, so a caller can tell its own answer from one meant for
    // another thread.
    RawServer::Write(fd, answer("HTTP/1.1 200 OK", line));
    return true;
  });
  CurlTransport transport;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = transport.RoundTrip(base::Background(), get(server.Url(path)));
        // A failed or mixed-up answer is just not counted, and the total checked after the joins
        // then falls short of 8 × 20 = 160.
        if (resp && resp->body == "GET " + path + " HTTP/1.1") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 160);
  // Each thread has one request open at a time, so at most 8 run at once; more connections than
  // that would mean idle ones were not reused.
  EXPECT_LE(server.Connections(), 8);
}

}  // namespace curl_transport_test
}  // namespace zelvor::net
