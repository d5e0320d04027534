/*
 * Drives a real server over loopback sockets and checks what a client sees on the wire, what the
 * handler receives and what Shutdown, timeouts and limits do to open connections. Nearly every
 * case starts a server on a free port, registers handlers and then sends hand-written request
 * bytes, so malformed, stalled or pipelined traffic can be produced exactly. Handlers run on
 * server threads while assertions mostly run on the test thread, so results cross over through
 * atomics, promises, latches or a gate that holds handlers until the test lets them go. Tests that
 * hold a handler must first see it enter and then release it or end its context before they
 * collect its result, because the server waits for running handlers when it is destroyed.
 */
#include "net/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "testing/raw_conn.h"
#include "testing/tls_certs.h"

namespace zelvor::net {
namespace server_test {

using base::Millisecond;
using base::Second;
using testing::RawConn;
using testing::RawRoundTrip;

// Sets no headers, so the server supplies the content type and the framing fields. Handlers that
// need a reason phrase or their own headers build a Response by hand.
Response text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A server on 127.0.0.1 with an ephemeral port; fails the test when it cannot listen.
std::unique_ptr<Server> listening(ServerOptions opts = {}) {
  // Port 0 gives each test its own free port, so tests do not collide; they read the real one back
  // through Addr().
  auto s = std::make_unique<Server>(std::move(opts));
  auto r = s->Listen("127.0.0.1:0");
  // EXPECT is used because a fatal ASSERT returns void and cannot appear in a function that
  // returns a value. The server is therefore handed back even when Listen failed, and the test
  // goes on to fail at its first connection.
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return s;
}

// Blocks handlers until released; tells when a given number have entered.
class Gate {
 public:
  // Counts the caller in before it blocks, so a test waiting in WaitEntered learns that the
  // handler is running while it is still held here.
  void Enter() {
    {
      std::lock_guard lock(mu_);
      ++entered_;
    }
    // Handlers waiting for the gate and the test waiting for the count share one condition
    // variable. Waking a single waiter could pick another handler and leave the test asleep, so
    // all are woken.
    cv_.notify_all();
    std::unique_lock lock(mu_);
    // The predicate copes with spurious wakeups and with a gate that is already open: once Open
    // has run, later callers pass straight through, since open_ is not set back to false.
    cv_.wait(lock, [&] { return open_; });
  }
  // Returns false if fewer than n handlers have entered after five seconds, so a server that never
  // runs the handler fails the test instead of hanging it. The count is cumulative and does not
  // drop when handlers leave.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_ >= n; });
  }
  // Releases every handler held now and lets all later ones through; a gate cannot be closed
  // again.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Guards both entered_ and open_, which are written on one thread and read on another.
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

TEST(Server, RoutesByMethodAndExactPath) {
  auto s = listening();
  s->Handle("GET", "/status",
            [](const HandlerContext&, const Request&) { return text(200, "up"); });
  s->Handle("POST", "/status",
            [](const HandlerContext&, const Request& r) { return text(201, "posted " + r.body); });
  s->Handle(kAnyMethod, "/any",
            [](const HandlerContext&, const Request& r) { return text(200, r.method); });
  s->Handle("DELETE", "/only-delete",
            [](const HandlerContext&, const Request&) { return text(204, ""); });

  struct Case {
    std::string method, target, body;
    int status;
    std::string want_body, allow;
  };
  // The 405 row for PUT expects HEAD in Allow although only GET and POST were registered, because
  // a GET route also answers HEAD. "/status/" and "/statusx" must both miss "/status", which rules
  // out slash folding and prefix matching, while "/status?limit=5" must hit it because the query
  // takes no part in routing.
  const Case cases[] = {
      {"GET", "/status", "", 200, "up", ""},
      {"POST", "/status", "x=1", 201, "posted x=1", ""},
      {"PUT", "/status", "", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/only-delete", "", 405, "Method Not Allowed\n", "DELETE"},
      {"DELETE", "/only-delete", "", 204, "", ""},
      {"PATCH", "/any", "", 200, "PATCH", ""},
      {"GET", "/status/", "", 404, "404 page not found\n", ""},
      {"GET", "/statusx", "", 404, "404 page not found\n", ""},
      {"GET", "/", "", 404, "404 page not found\n", ""},
      {"GET", "/status?limit=5", "", 200, "up", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = RawRoundTrip(s->Addr(), c.method, c.target, c.body);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.want_body);
    // Checked for every row: the expected value is empty except on the 405 rows, so an Allow
    // header on any other answer fails too.
    EXPECT_EQ(r->headers.Get("Allow"), c.allow);
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Server, HandlerSeesTheWholeRequest) {
  auto s = listening();
  // Carries the handler's view to the test thread. A promise can be set only once, so this handler
  // must run for exactly one request.
  std::promise<std::tuple<Request, std::string, std::string, std::string, std::string>> seen;
  s->Handle("POST", "/a%20b", [&](const HandlerContext& hc, const Request& r) {
    // The request is copied into the tuple, so the assertions below do not depend on the handler's
    // reference still being valid.
    seen.set_value({r, hc.Path(), hc.RawQuery(), hc.Target(), hc.RemoteAddr()});
    Response out;
    out.status = 202;
    out.reason = "Queued";
    // Two fields of the same name must reach the client as two values in this order, not merged or
    // overwritten.
    out.headers.Add("X-Many", "1");
    out.headers.Add("X-Many", "2");
    out.headers.Set("Content-Type", "application/json");
    out.body = R"({"ok":true})";
    return out;
  });
  auto conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  // The token field is sent twice with different letter case. The check on "X-Token" below expects
  // both values, t1 then t2, so header lookup must ignore case and keep the order received. The
  // escapes %20 and %2F must come through undecoded.
  ASSERT_TRUE(
      conn->Send("POST /a%20b?limit=5&x=%2F HTTP/1.1\r\nHost: h\r\nX-Token: t1\r\n"
                 "x-token: t2\r\nContent-Length: 5\r\n\r\nhello"));
  auto resp = conn->ReadResponse(5 * Second);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 202);
  EXPECT_EQ(resp->reason, "Queued");
  EXPECT_EQ(resp->headers.Values("X-Many"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(resp->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(resp->body, R"({"ok":true})");
  EXPECT_TRUE(resp->headers.Has("Date"));

  // Does not block in practice: the handler sets the promise before it returns, and its answer has
  // already been read above.
  auto [req, path, query, target, remote] = seen.get_future().get();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://" + s->Addr() + "/a%20b?limit=5&x=%2F");
  EXPECT_EQ(path, "/a%20b");
  EXPECT_EQ(query, "limit=5&x=%2F");
  EXPECT_EQ(target, "/a%20b?limit=5&x=%2F");
  EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
  EXPECT_EQ(req.headers.Values("X-Token"), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(req.body, "hello");
}

// A handler called in-process sees the target split as the server splits a received one.
TEST(Server, HandlerContextForAnInProcessCall) {
  // No server or socket is involved; the remote address expected below is the default argument of
  // ForCall.
  const HandlerContext hc = HandlerContext::ForCall(base::Background(), "/a%20b?limit=5&x=%2F");
  EXPECT_EQ(hc.Path(), "/a%20b");
  EXPECT_EQ(hc.RawQuery(), "limit=5&x=%2F");
  EXPECT_EQ(hc.Target(), "/a%20b?limit=5&x=%2F");
  EXPECT_EQ(hc.RemoteAddr(), "127.0.0.1:1");
  EXPECT_FALSE(hc.TLS());
  EXPECT_FALSE(hc.Ctx().Done());
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto s = listening();
  // Handlers run on pool threads, so the counter is atomic. Each answer's body is the new count,
  // which shows both the order of the answers and how often the handler ran.
  std::atomic<int> n{0};
  s->Handle("GET", "/n",
            [&](const HandlerContext&, const Request&) { return text(200, std::to_string(++n)); });
  auto conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  // Two requests written back to back (pipelined), then a third after the answers.
  ASSERT_TRUE(conn->Send("GET /n HTTP/1.1\r\nHost: h\r\n\r\nGET /n HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The answers to pipelined requests must come back in request order, and neither may announce a
  // close, since the connection is used again below.
  for (const char* want : {"1", "2"}) {
    auto r = conn->ReadResponse(5 * Second);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->body, want);
    EXPECT_NE(base::ToLower(r->headers.Get("Connection")), "close");
  }
  ASSERT_TRUE(conn->Send("HEAD /n HTTP/1.1\r\nHost: h\r\n\r\n"));
  // A HEAD answer announces a length but sends no body, so the reader is told not to expect one.
  auto head = conn->ReadResponse(5 * Second, /*head=*/true);
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(head->status, 200);
  // The handler's third run produces the body "3", one byte long. That length is announced
  // although the byte itself is not sent.
  EXPECT_EQ(head->headers.Get("Content-Length"), "1");
  ASSERT_TRUE(conn->Send("GET /n HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto last = conn->ReadResponse(5 * Second);
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  EXPECT_EQ(last->body, "4");  // HEAD ran the GET handler without sending its body
  EXPECT_TRUE(conn->WaitClosed(5 * Second));
}

TEST(Server, FallbackAnswersUnknownPaths) {
  auto s = listening();
  s->Handle("GET", "/known", [](const HandlerContext&, const Request&) { return text(200, "k"); });
  s->HandleFallback([](const HandlerContext& hc, const Request& r) {
    return text(200, "fallback " + r.method + " " + hc.Path());
  });
  // The query is left out of the expected body because the handler prints Path(), not Target().
  auto r = RawRoundTrip(s->Addr(), "PUT", "/whatever?x=1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "fallback PUT /whatever");
  // A known path keeps its method rule.
  r = RawRoundTrip(s->Addr(), "PUT", "/known");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 405);
}

TEST(Server, SizeLimits) {
  ServerOptions opts;
  opts.max_body_bytes = 10;
  opts.max_header_bytes = 512;
  auto s = listening(opts);
  // Stays at one through all the cases: only the body of exactly 10 bytes may reach the handler.
  std::atomic<int> calls{0};
  s->Handle("POST", "/p", [&](const HandlerContext&, const Request& r) {
    ++calls;
    return text(200, r.body);
  });

  struct Case {
    std::string name, request;
    int status;
  };
  // 600 letters in a single field exceed the 512-byte header limit on their own.
  const std::string big_header = "X-Big: " + std::string(600, 'a') + "\r\n";
  // A body of 10 bytes equals the limit and passes, and 11 declared bytes are refused. The chunked
  // request declares no total, so its excess shows only while reading: the first chunk of 6 fits,
  // the second brings the sum to 12.
  const Case cases[] = {
      {"body at the limit", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789",
       200},
      {"declared body over the limit",
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n0123456789a", 413},
      {"chunked body over the limit",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n"
       "6\r\n678901\r\n0\r\n\r\n",
       413},
      {"header block over the limit", "POST /p HTTP/1.1\r\nHost: h\r\n" + big_header + "\r\n", 431},
      {"malformed request line", "POST\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConn::Dial(s->Addr());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Send(c.request));
    auto r = conn->ReadResponse(5 * Second);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    // After each of these refusals the connection must be announced as closing and then really
    // close.
    if (c.status != 200) {
      EXPECT_EQ(base::ToLower(r->headers.Get("Connection")), "close");
      EXPECT_TRUE(conn->WaitClosed(5 * Second));
    }
  }
  EXPECT_EQ(calls.load(), 1);
}

// A client that sends a body the server refuses (its declared length is over the limit) writes
// all of it before it reads the answer, as HTTP clients do. The server answers 413 at once and
// then reads and drops the body for as long as the client sends it, so the write completes and
// the 413 is read. (Before, it stopped after 256 KB and closed half a second later: the client's
// write then failed with "broken pipe" before it read the answer, the slower the client the
// likelier.)
TEST(Server, ARefusedBodyIsReadToItsEndSoItsClientReadsTheAnswer) {
  ServerOptions opts;
  // The limit is 1 MiB and the body below is 10 MiB, so the declared length alone is enough to
  // refuse the request.
  opts.max_body_bytes = 1 << 20;
  auto s = listening(opts);
  s->Handle("POST", "/p", [](const HandlerContext&, const Request&) { return text(200, "ok"); });
  constexpr std::size_t kBody = 10 << 20;  // more than a socket's buffers hold
  auto conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send(
      base::Sprintf("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n", kBody)));
  const std::string chunk(1 << 20, 'x');
  // Writes ten chunks of 1 MiB without reading in between. Every write must succeed, which
  // requires the server to keep draining the body after it has decided to refuse it.
  for (std::size_t sent = 0; sent < kBody; sent += chunk.size()) {
    auto r = conn->Send(chunk);
    ASSERT_TRUE(r) << "write " << sent << ": " << r.error().Text();
  }
  auto r = conn->ReadResponse(5 * Second);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "request body too large\n");
  EXPECT_TRUE(conn->WaitClosed(5 * Second));
}

TEST(Server, ExpectContinueGetsAnInterimAnswer) {
  auto s = listening();
  s->Handle("POST", "/up",
            [](const HandlerContext&, const Request& r) { return text(200, r.body); });
  auto conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  // Sends only the header block. The body is held back until the interim answer arrives, so a
  // server that waited silently for the body would make the next read time out.
  ASSERT_TRUE(conn->Send(
      "POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  // The interim 100 is read as a response of its own; the final answer needs a second read once
  // the body is sent.
  auto interim = conn->ReadResponse(5 * Second);
  ASSERT_TRUE(interim.has_value()) << interim.error().Text();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn->Send("abc"));
  auto r = conn->ReadResponse(5 * Second);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "abc");
}

TEST(Server, HeaderDeadlineClosesASilentClient) {
  ServerOptions opts;
  opts.header_read_timeout = 100 * Millisecond;
  auto s = listening(opts);
  s->Handle("GET", "/", [](const HandlerContext&, const Request&) { return text(200, "ok"); });

  auto half = RawConn::Dial(s->Addr());
  ASSERT_TRUE(half.has_value());
  ASSERT_TRUE(half->Send("GET / HTTP/1.1\r\nHost: h\r\n"));  // no blank line: header unfinished
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(half->WaitClosed(5 * Second));
  // The lower bound is half the 100 ms deadline. The server counts from the accept, while this
  // clock starts only after the send, so the measured time can be somewhat shorter than the
  // deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  auto silent = RawConn::Dial(s->Addr());  // connects and never sends a byte
  ASSERT_TRUE(silent.has_value());
  EXPECT_TRUE(silent->WaitClosed(5 * Second));

  // On a kept-alive connection the deadline counts from the next request's first byte, so a
  // pause between requests longer than the deadline is fine.
  auto conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(conn->ReadResponse(5 * Second).has_value());
  // 250 ms is well past the 100 ms header deadline, and idle_timeout is left at zero, so nothing
  // may close the connection during this pause.
  EXPECT_FALSE(conn->WaitClosed(250 * Millisecond));
  ASSERT_TRUE(conn->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto again = conn->ReadResponse(5 * Second);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->body, "ok");
}

TEST(Server, HeaderCheckAnswersBeforeTheBodyIsRead) {
  ServerOptions opts;
  opts.max_body_bytes = 10;
  // Counted on the socket thread and read on the test thread, hence atomic. It is declared before
  // the server because the check captures it by reference.
  std::atomic<int> checks{0};
  opts.header_check = [&](const Request& r) -> std::optional<Response> {
    ++checks;
    // The check must see the request without its body, even in the rows where body bytes arrive
    // together with the header block.
    EXPECT_TRUE(r.body.empty());
    if (r.headers.Get("X-Key") == "k") return std::nullopt;
    return text(401, "who are you");
  };
  auto s = listening(opts);
  std::atomic<int> calls{0};
  s->Handle("POST", "/p", [&](const HandlerContext&, const Request& r) {
    ++calls;
    return text(200, r.body);
  });
  s->Handle("GET", "/p", [&](const HandlerContext&, const Request&) {
    ++calls;
    return text(200, "got");
  });

  struct Case {
    std::string name, request;
    int status;
    std::string body;
    bool closes;
  };
  // Whether the connection closes depends on an unread body, not on the refusal itself: the GET
  // answered 401 has nothing pending and stays open. The row with the right key and 11 declared
  // bytes shows the order of the tests, as it passes the check first and only then meets the
  // 10-byte limit.
  const Case cases[] = {
      {"refused with a body pending: never read, connection closed",
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\nabc", 401, "who are you",
       true},
      {"refused with a chunked body pending",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 401,
       "who are you", true},
      {"refused without a body: the connection stays", "GET /p HTTP/1.1\r\nHost: h\r\n\r\n", 401,
       "who are you", false},
      {"passed, then the declared body is over the limit",
       "POST /p HTTP/1.1\r\nHost: h\r\nX-Key: k\r\nContent-Length: 11\r\n\r\n", 413,
       "request body too large\n", true},
      {"passed", "POST /p HTTP/1.1\r\nHost: h\r\nX-Key: k\r\nContent-Length: 3\r\n\r\nabc", 200,
       "abc", false},
      {"unknown path with a body pending: 404 before any check",
       "POST /nope HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n", 404,
       "404 page not found\n", true},
  };
  // Ends at 5 for the six rows: the 404 is decided before the check runs, while the 413 row does
  // count because its check has already passed.
  int want_checks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConn::Dial(s->Addr());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Send(c.request));
    auto r = conn->ReadResponse(5 * Second);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // Compares two booleans, so a row that should stay open also fails if the server announces a
    // close.
    EXPECT_EQ(base::ToLower(r->headers.Get("Connection")) == "close", c.closes);
    if (c.closes) {
      EXPECT_TRUE(conn->WaitClosed(5 * Second));
    }
    if (c.status != 404) ++want_checks;
  }
  EXPECT_EQ(checks.load(), want_checks);
  // Only the row named "passed" gets as far as a handler; the others are answered by the check,
  // the size limit or the route lookup.
  EXPECT_EQ(calls.load(), 1);

  // A refused client that goes on streaming its body is cut off, not read to the end.
  auto conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000\r\n\r\n"));
  const std::string chunk(1 << 20, 'x');
  bool cut = false;
  // Stops at the first failed write, which is how the client notices that the server has closed
  // the connection. The bound of 1000 chunks keeps the loop finite.
  for (int i = 0; i < 1000 && !cut; ++i) cut = !conn->Send(chunk).has_value();
  EXPECT_TRUE(cut);
}

TEST(Server, BodyDeadlineClosesASlowClient) {
  ServerOptions opts;
  opts.body_read_timeout = 100 * Millisecond;
  auto s = listening(opts);
  std::atomic<int> calls{0};
  s->Handle("POST", "/p", [&](const HandlerContext&, const Request& r) {
    ++calls;
    return text(200, r.body);
  });
  auto slow = RawConn::Dial(s->Addr());
  ASSERT_TRUE(slow.has_value());
  // Declares 10 bytes and sends 3, so the body never completes and only the body deadline can end
  // the wait.
  ASSERT_TRUE(slow->Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(slow->WaitClosed(5 * Second));
  // The handler must not be run with a partial body.
  EXPECT_EQ(calls.load(), 0);

  // A body in time is served, and the deadline does not reach into the handler or the next
  // request on the connection.
  s->Handle("POST", "/slow-handler", [&](const HandlerContext& hc, const Request& r) {
    // Waits 150 ms, longer than the 100 ms body deadline. A deadline still running after the body
    // arrived would close the connection before this handler could answer.
    hc.Ctx().WaitFor(150 * Millisecond);
    return text(200, r.body);
  });
  auto conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  // The second round reuses the connection, so a deadline left over from the first request would
  // show here.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        conn->Send("POST /slow-handler HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok"));
    auto r = conn->ReadResponse(5 * Second);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->body, "ok");
  }
}

TEST(Server, ConnectionCapClosesTheOldestWaitingConnection) {
  ServerOptions opts;
  // Small enough to fill by hand: the ten stalled clients below overrun it, and four blocked
  // handlers later occupy it exactly.
  opts.max_connections = 4;
  opts.header_read_timeout = 60 * Second;  // the stalled clients would otherwise stay
  auto s = listening(opts);
  Gate gate;
  s->Handle("GET", "/", [](const HandlerContext&, const Request&) { return text(200, "ok"); });
  s->Handle("GET", "/block", [&](const HandlerContext&, const Request&) {
    gate.Enter();
    return text(200, "released");
  });

  // Ten clients that start a header block and stall, then one that asks properly: it is
  // served, and only the newest stalled clients are still connected.
  std::vector<RawConn> stalled;
  for (int i = 0; i < 10; ++i) {
    auto c = RawConn::Dial(s->Addr());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: h\r\n"));
    stalled.push_back(std::move(*c));
  }
  auto r = RawRoundTrip(s->Addr(), "GET", "/");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
  // With a cap of 4, the ten stalled clients leave numbers 6 to 9 connected, and the round trip
  // above then pushes out number 6. So 0 to 6 must be closed, seven in all.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(stalled[i].WaitClosed(5 * Second)) << i;
  // The newest stalled client must have survived. The short wait is enough to notice a close
  // without slowing the test.
  EXPECT_FALSE(stalled[9].WaitClosed(50 * Millisecond));
  stalled.clear();

  // A connection whose request is under way is never closed to make room: with every slot
  // held by a running handler, a new connection is the one closed.
  std::vector<std::future<base::Result<Response>>> blocked;
  // Each round trip blocks until its answer arrives, so each needs a thread of its own. Four of
  // them fill the cap.
  for (int i = 0; i < 4; ++i) {
    blocked.push_back(
        std::async(std::launch::async, [&] { return RawRoundTrip(s->Addr(), "GET", "/block"); }));
  }
  // All four handlers must be running before the next client connects. A connection still sending
  // its header block may be closed to make room, and the new client would then take its place.
  ASSERT_TRUE(gate.WaitEntered(4));
  auto extra = RawConn::Dial(s->Addr());
  ASSERT_TRUE(extra.has_value());
  EXPECT_TRUE(extra->WaitClosed(5 * Second));
  // Must come before the results are collected, since every round trip waits for a handler held at
  // the gate.
  gate.Open();
  for (auto& b : blocked) {
    auto got = b.get();
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->body, "released");
  }
  // Shows that the slots are usable again once the blocked requests have been answered.
  r = RawRoundTrip(s->Addr(), "GET", "/");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

TEST(Server, IdleTimeoutClosesKeptAliveConnections) {
  ServerOptions opts;
  opts.idle_timeout = 50 * Millisecond;
  auto s = listening(opts);
  s->Handle("GET", "/", [](const HandlerContext&, const Request&) { return text(200, "ok"); });
  auto conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(conn->ReadResponse(5 * Second).has_value());
  // The request did not ask for a close, so the idle timeout has to end the connection. The
  // default header deadline of 10 seconds is longer than this 5-second wait and cannot be the
  // cause.
  EXPECT_TRUE(conn->WaitClosed(5 * Second));
}

TEST(Server, HandlerFailuresBecome500AndTheServerGoesOn) {
  // Declared before the server, so it is destroyed after it and still captures whatever the server
  // logs while it stops.
  base::LogCapture logs;
  auto s = listening();
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void, which does not fit Handler.
  s->Handle("GET", "/throw", [](const HandlerContext&, const Request&) -> Response {
    throw std::runtime_error("boom");
  });
  // An int does not derive from std::exception, so a server catching only that type would let this
  // one escape.
  s->Handle("GET", "/throw-int",
            [](const HandlerContext&, const Request&) -> Response { throw 42; });
  s->Handle("GET", "/bad-status",
            [](const HandlerContext&, const Request&) { return text(42, ""); });
  s->Handle("GET", "/zero", [](const HandlerContext&, const Request&) { return Response{}; });
  // All three failures go to the same server, so each later request also shows that it survived
  // the earlier one. The out-of-range status 42 is treated like an exception.
  for (const char* path : {"/throw", "/throw-int", "/bad-status"}) {
    auto r = RawRoundTrip(s->Addr(), "GET", path);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, 500) << path;
    EXPECT_EQ(r->body, "internal server error\n");
  }
  // The exception's text goes to the log, while the client gets only the generic body checked
  // above.
  EXPECT_TRUE(logs.Contains("boom"));
  auto r = RawRoundTrip(s->Addr(), "GET", "/zero");
  ASSERT_TRUE(r.has_value());
  // A handler may return a default Response: it is sent as a 200 with an explicit zero length.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Length"), "0");
}

TEST(Server, ABlockedHandlerDoesNotStallOthers) {
  auto s = listening();
  Gate gate;
  s->Handle("GET", "/block", [&](const HandlerContext&, const Request&) {
    gate.Enter();
    return text(200, "released");
  });
  s->Handle("GET", "/fast",
            [](const HandlerContext&, const Request&) { return text(200, "fast"); });
  auto blocked =
      std::async(std::launch::async, [&] { return RawRoundTrip(s->Addr(), "GET", "/block"); });
  ASSERT_TRUE(gate.WaitEntered(1));
  // These must be answered while the first handler is still held, which requires handler threads
  // separate from the socket thread.
  for (int i = 0; i < 3; ++i) {
    auto r = RawRoundTrip(s->Addr(), "GET", "/fast");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "fast");
  }
  // Releases the handler before blocked.get(), which would otherwise wait for an answer that
  // cannot come.
  gate.Open();
  auto r = blocked.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "released");
}

TEST(Server, ClientDepartureEndsTheHandlerContext) {
  auto s = listening();
  std::promise<base::Error> ended;
  std::latch entered(1);
  s->Handle("GET", "/hold", [&](const HandlerContext& hc, const Request&) {
    entered.count_down();
    // Returns early when the context ends. If the client's departure went unnoticed, the handler
    // would stay here for the full 10 seconds and the 5-second wait below would fail first.
    hc.Ctx().WaitFor(10 * Second);
    ended.set_value(hc.Ctx().Err());
    return text(200, "late");
  });
  auto conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The client may leave only once the handler is running; closing earlier would test a request
  // that never reached it.
  entered.wait();
  conn->Close();
  auto fut = ended.get_future();
  // The wait is bounded, so the get() after it cannot hang. Taking the future after the handler
  // may have finished is fine, because the promise keeps the value.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(base::Is(fut.get(), base::ErrCanceled));
}

TEST(Server, DropAndRawAnswers) {
  auto s = listening();
  s->Handle("GET", "/drop", [](const HandlerContext& hc, const Request&) {
    hc.DropConnection();
    return text(200, "never sent");
  });
  s->Handle("GET", "/raw", [](const HandlerContext& hc, const Request&) {
    hc.AnswerRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    return text(200, "never sent");
  });
  auto conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send("GET /drop HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto got = conn->ReadUntilClose(5 * Second);
  ASSERT_TRUE(got.has_value());
  // Nothing at all may arrive, not even a status line, although the handler returned a complete
  // Response.
  EXPECT_EQ(*got, "");

  // The first connection is gone after the drop, so the raw answer needs a new one.
  conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send("GET /raw HTTP/1.1\r\nHost: h\r\n\r\n"));
  got = conn->ReadUntilClose(5 * Second);
  ASSERT_TRUE(got.has_value());
  // Compares the whole stream, so an added Date field, a corrected length or a second answer would
  // all fail. The body stays 5 bytes long against an announced 100.
  EXPECT_EQ(*got, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
}

TEST(Server, ShutdownWaitsForTheRequestInFlight) {
  auto s = listening();
  Gate gate;
  s->Handle("GET", "/slow", [&](const HandlerContext&, const Request&) {
    gate.Enter();
    return text(200, "finished");
  });
  s->Handle("GET", "/fast",
            [](const HandlerContext&, const Request&) { return text(200, "fast"); });

  // An idle kept-alive connection, and one that never sent anything.
  auto idle = RawConn::Dial(s->Addr());
  ASSERT_TRUE(idle.has_value());
  ASSERT_TRUE(idle->Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle->ReadResponse(5 * Second).has_value());
  auto fresh = RawConn::Dial(s->Addr());
  ASSERT_TRUE(fresh.has_value());

  auto inflight = RawConn::Dial(s->Addr());
  ASSERT_TRUE(inflight.has_value());
  ASSERT_TRUE(inflight->Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The request must be in its handler before the shutdown starts, or it might not count as in
  // flight.
  ASSERT_TRUE(gate.WaitEntered(1));

  // Copied up front, so the dial loop below does not need to ask a server that is shutting down.
  const std::string addr = s->Addr();
  // Shutdown blocks until the held request finishes, and the gate is opened further down in this
  // thread, so the call needs a thread of its own.
  auto shutdown = std::async(std::launch::async, [&] { return s->Shutdown(10 * Second); });

  EXPECT_TRUE(idle->WaitClosed(5 * Second));
  EXPECT_TRUE(fresh->WaitClosed(5 * Second));
  // The listener is closed before the wait starts: new connections are refused.
  bool refused = false;
  // Tries for about a second (200 attempts, 5 ms apart), because the shutdown runs on another
  // thread and a dial may still succeed before the listener is closed.
  for (int i = 0; i < 200 && !refused; ++i) {
    auto c = RawConn::Dial(addr);
    if (!c) {
      refused = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused);
  // Shutdown must still be waiting here, since the handler has not been released. This check has
  // to come before the gate opens.
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  gate.Open();
  auto r = inflight->ReadResponse(5 * Second);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "finished");
  // The client did not ask for a close; the header is there because the answer was written during
  // a shutdown.
  EXPECT_EQ(base::ToLower(r->headers.Get("Connection")), "close");
  EXPECT_TRUE(inflight->WaitClosed(5 * Second));
  auto done = shutdown.get();
  EXPECT_TRUE(done.has_value()) << done.error().Text();
  // Listening again is refused: a server serves once.
  auto again = s->Listen("127.0.0.1:0");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrServerClosed));
}

TEST(Server, ShutdownPastItsLimitClosesAndCancels) {
  auto s = listening();
  std::latch entered(1);
  std::promise<base::Error> handler_saw;
  s->Handle("GET", "/stuck", [&](const HandlerContext& hc, const Request&) {
    entered.count_down();
    // Has no time limit of its own, so the handler returns only if the shutdown ends its context.
    hc.Ctx().Wait();
    handler_saw.set_value(hc.Ctx().Err());
    return text(200, "too late");
  });
  auto conn = RawConn::Dial(s->Addr());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send("GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.wait();
  auto r = s->Shutdown(50 * Millisecond);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
  // Pins the exact text, including the count of unfinished requests and the limit that was passed.
  EXPECT_EQ(r.error().Text(),
            "shutdown: 1 request(s) still in flight after 50ms: context deadline exceeded");
  // The two sides see different errors: the caller of Shutdown gets a deadline error, while the
  // handler's context reports a cancellation.
  EXPECT_TRUE(base::Is(handler_saw.get_future().get(), base::ErrCanceled));
  EXPECT_TRUE(conn->WaitClosed(5 * Second));
}

TEST(Server, ShutdownBeforeListenAndTwice) {
  Server s;
  // Shutting down a server that never listened succeeds, but it still uses the server up: the
  // Listen that follows must fail.
  EXPECT_TRUE(s.Shutdown(Second).has_value());
  EXPECT_FALSE(s.Listen("127.0.0.1:0").has_value());
  auto t = listening();
  EXPECT_TRUE(t->Shutdown(Second).has_value());
  EXPECT_TRUE(t->Shutdown(Second).has_value());
}

TEST(Server, BindsLoopbackOnly) {
  struct Case {
    std::string addr;
    bool ok;
    bool not_loopback;  // refused as not loopback (rather than malformed)
  };
  // The refusals come in two kinds. Wildcard addresses, an empty host, a routable address and a
  // name that is not loopback are well formed but give ErrNotLoopback. A missing port, an IPv6
  // address without brackets, a service name as port and a port above 65535 are malformed and must
  // not give that error.
  const Case cases[] = {
      {"127.0.0.1:0", true, false},
      {"[::1]:0", true, false},
      {"localhost:0", true, false},
      {"0.0.0.0:0", false, true},
      {"192.0.2.1:0", false, true},
      {"[::]:0", false, true},
      {":0", false, true},
      {"example.com:0", false, true},
      {"127.0.0.1", false, false},
      {"::1:0", false, false},
      {"127.0.0.1:http", false, false},
      {"127.0.0.1:70000", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Server s;
    auto r = s.Listen(c.addr);
    // The conditional keeps error() from being called on a success, for the case where Listen
    // worked but should not have.
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (c.ok) {
      EXPECT_NE(s.Port(), 0);
      // The route is added after Listen, which also exercises adding routes while serving.
      s.Handle("GET", "/", [](const HandlerContext&, const Request&) { return text(200, "hi"); });
      auto resp = RawRoundTrip(s.Addr(), "GET", "/");
      ASSERT_TRUE(resp.has_value()) << resp.error().Text();
      EXPECT_EQ(resp->body, "hi");
    } else {
      EXPECT_EQ(base::Is(r.error(), ErrNotLoopback), c.not_loopback) << r.error().Text();
    }
  }
}

TEST(Server, PortInUseIsAClearFailure) {
  auto a = listening();
  Server b;
  auto r = b.Listen(a->Addr());
  ASSERT_FALSE(r.has_value());
  // The message must name the address that was asked for as well as the system's reason.
  EXPECT_EQ(r.error().Text(), "listen tcp " + a->Addr() + ": bind: Address already in use");
}

TEST(Server, ServesHTTPS) {
  auto certs = testing::GenerateTestCertificates();
  ASSERT_TRUE(certs.has_value()) << certs.error().Text();
  ServerOptions opts;
  opts.tls_cert_pem = certs->server_cert_pem;
  opts.tls_key_pem = certs->server_key_pem;
  auto s = listening(opts);
  EXPECT_TRUE(s->URL().starts_with("https://127.0.0.1:"));
  s->Handle("GET", "/", [](const HandlerContext& hc, const Request& r) {
    // Reports from inside the handler whether it saw TLS and which URL it was given, so the body
    // check below covers both.
    return text(200, base::Sprintf("%t %s", hc.TLS(), r.url));
  });
  auto conn = RawConn::DialTLS(s->Addr(), certs->ca_cert_pem, "localhost");
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  // Two rounds on one connection show that keep-alive works over TLS as well.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conn->Send("GET /?q=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto r = conn->ReadResponse(5 * Second);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->body, "true " + s->URL() + "/?q=1");
  }
  // Trusting a different authority must make the client reject the server's certificate, which
  // shows that the successful dial above really verified it.
  auto wrong_ca = RawConn::DialTLS(s->Addr(), certs->other_ca_cert_pem, "localhost");
  ASSERT_FALSE(wrong_ca.has_value());
  EXPECT_NE(wrong_ca.error().Text().find("certificate verify failed"), std::string::npos)
      << wrong_ca.error().Text();
}

TEST(Server, RejectsBadTLSMaterial) {
  ServerOptions opts;
  opts.tls_cert_pem = "not a certificate";
  opts.tls_key_pem = "not a key";
  // Constructing the server with unusable PEM text raises no error here; the failure is reported
  // by Listen.
  Server s(opts);
  auto r = s.Listen("127.0.0.1:0");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("load TLS certificate: ")) << r.error().Text();
}

}  // namespace server_test
}  // namespace zelvor::net
