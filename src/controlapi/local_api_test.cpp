/*
 * Drives a running control API over loopback connections and checks what a client sees: status,
 * body, headers and timing. Most tests build an apiFixture, which holds the API, its server, an
 * HTTP client, the log ring and a controllable trigger for the poll pass. Its call sends just the
 * headers it is given, while authed adds the token; requests with odd heads or withheld bodies go
 * out as raw bytes through RawConn. The remaining tests call buildLocalAPI or single helper
 * functions directly. The shutdown tests hold one request open on a second thread and stop the
 * server only once that request is waiting in the trigger.
 */
#include "controlapi/local_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "controlapi/fixture_test.h"
#include "net/client.h"
#include "testing/raw_conn.h"
#include "testing/temp_dir.h"

namespace zelvor::controlapi {
namespace {

using base::Millisecond;
using base::Second;

TEST(LocalAPI, TokenGuard) {
  apiFixture f;
  const std::string tok = f.api->token();
  std::string lastDiffers = tok;
  // Changes the last character alone, to '1' if it was '0' and to '0' otherwise, so the result is
  // sure to differ. A comparison that looked at a prefix would accept it.
  lastDiffers.back() = lastDiffers.back() == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The token has 64 characters, so the case of 63 is a true prefix of it. The last case adds a
  // valid Bearer token to a wrong X-Local-Token and still expects 401: Authorization is no second
  // chance once the other header is filled in.
  const Case cases[] = {
      {"no header", {}, 401},
      {"both empty", {{"X-Local-Token", ""}, {"Authorization", ""}}, 401},
      {"right X-Local-Token", {{"X-Local-Token", tok}}, 200},
      {"header name in other case", {{"x-local-token", tok}}, 200},
      {"wrong X-Local-Token", {{"X-Local-Token", lastDiffers}}, 401},
      {"63 characters", {{"X-Local-Token", tok.substr(0, 63)}}, 401},
      {"Bearer prefix", {{"Authorization", "Bearer " + tok}}, 200},
      {"bare token in Authorization", {{"Authorization", tok}}, 401},
      {"other scheme", {{"Authorization", "Basic " + tok}}, 401},
      {"lower-case prefix", {{"Authorization", "bearer " + tok}}, 401},
      {"prefix alone", {{"Authorization", "Bearer "}}, 401},
      {"wrong X-Local-Token is decisive",
       {{"X-Local-Token", lastDiffers}, {"Authorization", "Bearer " + tok}},
       401},
  };
  for (const Case& c : cases) {
    net::Response r = f.call("GET", "/logs", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    // A refusal reads the same whatever was wrong with the headers.
    if (c.status == 401) {
      EXPECT_EQ(r.body, "unauthorized\n") << c.name;
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << c.name;
    }
  }
}

// Three cases announce a body and never send it. A server that waited for the body before
// answering would run into the five-second limit of ReadResponse, so a prompt answer proves the
// order of the checks.
TEST(LocalAPI, TokenIsCheckedBeforeAnyBodyIsRead) {
  apiFixture f;
  const std::string tok = f.api->token();
  struct Case {
    std::string name, head;
    std::size_t body;  // bytes sent after the head
    int status;
    std::string text;
  };
  // The limit is 1 MiB, 1048576 bytes. One byte more in Content-Length gives 413, while the exact
  // size passes and draws the handler's own 503. The case of 100 MB has no token and expects 401
  // rather than 413, so the token is judged before the size.
  const Case cases[] = {
      {"no token, 100 MB announced: refused at once, nothing read",
       "POST /credentials/set HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n", 0,
       401, "unauthorized\n"},
      {"bare token in Authorization, a body pending",
       "POST /agents/toggle HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + tok +
           "\r\nContent-Length: 10\r\n\r\n",
       0, 401, "unauthorized\n"},
      {"token, a body over 1 MiB announced",
       "POST /credentials/set HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Local-Token: " + tok +
           "\r\nContent-Length: 1048577\r\n\r\n",
       0, 413, "request body too large\n"},
      {"token, a body of exactly 1 MiB reaches the handler",
       "POST /agents/toggle HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Local-Token: " + tok +
           "\r\nContent-Length: 1048576\r\n\r\n",
       1 << 20, 503, "agent policy unavailable\n"},
  };
  for (const Case& c : cases) {
    auto conn = testing::RawConn::Dial(f.server->Addr());
    ASSERT_TRUE(conn.has_value()) << c.name;
    ASSERT_TRUE(conn->Send(c.head)) << c.name;
    if (c.body > 0) {
      // The JSON around the filler takes 34 bytes, 32 before it and 2 after, so the body sent is
      // exactly c.body long and matches the announced length.
      ASSERT_TRUE(conn->Send(R"({"slug":"a","enabled":true,"x":")" + std::string(c.body - 34, 'x') +
                             R"("})"))
          << c.name;
    }
    auto r = conn->ReadResponse(5 * Second);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.text) << c.name;
  }
}

TEST(LocalAPI, HostHeaderMustNameLoopback) {
  const struct {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8788", true},
      {"127.1.2.3:1", true},
      {"localhost", true},
      {"LocalHost:8788", true},
      {"[::1]", true},
      {"[::1]:8788", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:8788", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"127.0.0.256", false},
      {"127.0.0", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"[::]:80", false},
      {"[::1]x", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80x", false},
      {"::1", false},
      {"localhost:123456", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackHostHeader(c.host), c.loopback) << c.host;
}

// A page in the user's browser that reaches the port through a name of its own (DNS
// rebinding) is refused before the token is looked at, and no answer invites a browser to
// share what it reads (no CORS headers, also on a preflight).
TEST(LocalAPI, ForeignHostsAreRefusedAndNoAnswerAllowsCrossOrigin) {
  apiFixture f;
  const std::string tok = f.api->token();
  const struct {
    std::string name, head;
    int status;
  } cases[] = {
      {"a foreign name with the right token, a body announced",
       "POST /agents/toggle HTTP/1.1\r\nHost: rebind.example:8788\r\nX-Local-Token: " + tok +
           "\r\nContent-Length: 100000000\r\n\r\n",
       403},
      {"no Host at all", "GET /status HTTP/1.1\r\nX-Local-Token: " + tok + "\r\n\r\n", 400},
      {"a loopback Host, then a foreign one",
       "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebind.example\r\nX-Local-Token: " + tok +
           "\r\n\r\n",
       400},
      {"two loopback Hosts",
       "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: localhost\r\nX-Local-Token: " + tok +
           "\r\n\r\n",
       400},
      {"an absolute target naming a foreign host",
       "GET http://rebind.example:8788/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Local-Token: " + tok +
           "\r\n\r\n",
       403},
      {"an absolute target hiding a foreign host behind user info",
       "GET http://127.0.0.1@rebind.example/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "X-Local-Token: " +
           tok + "\r\n\r\n",
       403},
      {"an absolute target naming this machine",
       "GET http://localhost:8788/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Local-Token: " + tok +
           "\r\n\r\n",
       200},
      {"a foreign name without a token", "GET /status HTTP/1.1\r\nHost: rebind.example\r\n\r\n",
       403},
      {"localhost with the token",
       "GET /logs HTTP/1.1\r\nHost: localhost:8788\r\nX-Local-Token: " + tok +
           "\r\nOrigin: http://rebind.example\r\n\r\n",
       200},
      {"a preflight from a page",
       "OPTIONS /positions HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://rebind.example\r\n"
       "Access-Control-Request-Method: POST\r\n\r\n",
       401},
  };
  for (const auto& c : cases) {
    auto conn = testing::RawConn::Dial(f.server->Addr());
    ASSERT_TRUE(conn.has_value()) << c.name;
    ASSERT_TRUE(conn->Send(c.head)) << c.name;
    auto r = conn->ReadResponse(5 * Second);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    // Header names carry no letter case, so each is lowered before the prefix is compared. The
    // check covers refusals and 200 answers alike.
    for (const auto& [k, v] : r->headers.All()) {
      EXPECT_FALSE(base::ToLower(k).starts_with("access-control-")) << c.name << ": " << k;
    }
  }
}

TEST(LocalAPI, RouteTableAnswers) {
  apiFixture f;
  // Paths not in the table: 404 from the multiplexer, before any token check.
  for (const char* path : {"/logs/", "/logsx", "/nope", "/", "/test/poll-trigger",
                           "/test/vcr-venue/select-cassette"}) {
    // The same 404 with and without the token shows that the path is looked up first. "/logs/" and
    // "/logsx" show that a path must match exactly, and the two test routes are absent because
    // this fixture is not pinned.
    EXPECT_EQ(f.call("GET", path).status, 404) << path;
    EXPECT_EQ(f.authed("POST", path).status, 404) << path;
  }
  // A listed route passes the guard first; methods are the handler's business ("any" here).
  EXPECT_EQ(f.call("DELETE", "/logs").status, 401);
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    EXPECT_EQ(f.authed(method, "/logs").status, 200) << method;
  }
  // Every route is guarded, also one that answers without any of its objects.
  EXPECT_EQ(f.call("GET", "/relay/status").status, 401);
  // With no relay behind it the route still answers 200, and the pairs are null rather than an
  // empty list.
  net::Response r = f.authed("GET", "/relay/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"enabled\":false,\"paused\":false,\"pairs\":null}\n");
}

// Each call of handler() builds the table from the present venueVCR settings, so a change made
// between two calls shows in the next table. A new route means new counts here.
TEST(LocalAPI, RouteTableIsComplete) {
  apiFixture f;
  EXPECT_EQ(f.api->handler().size(), 40u);
  f.api->venueVCR.pinned = true;
  auto table = f.api->handler();
  ASSERT_EQ(table.size(), 41u);
  EXPECT_EQ(table.back().path, "/test/poll-trigger");
  f.api->venueVCR.mode = "replay";
  table = f.api->handler();
  ASSERT_EQ(table.size(), 42u);
  // The 40 fixed routes take indexes 0 to 39, so index 40 is the first one after them: in replay
  // mode the cassette route goes in ahead of the last entry.
  EXPECT_EQ(table[40].path, "/test/vcr-venue/select-cassette");
}

// An empty ring must come out as [] and not as null, so a reader can walk the list without a
// special case.
TEST(LocalAPI, LogsRouteServesTheRing) {
  apiFixture f;
  net::Response empty = f.authed("GET", "/logs");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(empty.body, "{\"lines\":[]}\n");

  f.ring->Write("first <line>\nsecond & last\n");
  f.api->logf("handler says %d", 7);
  net::Response r = f.authed("POST", "/logs");
  EXPECT_EQ(
      r.body,
      "{\"lines\":[\"first \\u003cline\\u003e\",\"second \\u0026 last\",\"handler says 7\"]}\n");
}

// The capture has to exist before logf runs, or a line that strayed into the process log would go
// unseen.
TEST(LocalAPI, HandlerLogGoesToTheRingOnly) {
  base::LogCapture captured;
  apiFixture f;
  f.api->logf("fetch profile: %v", base::NewError("boom"));
  EXPECT_FALSE(captured.Contains("fetch profile"));
  EXPECT_EQ(f.ring->snapshot(), (std::vector<std::string>{"fetch profile: boom"}));
}

TEST(LocalAPI, TokenFileIsOwnerOnlyAndReplacedEachStart) {
  base::LogCapture captured(false);
  testing::TempDir dir;
  const std::string path = dir.File("zelvor-desktop-token");
  dir.Write("zelvor-desktop-token", "stale token of an earlier run\n");
  // The old file starts out readable by everyone, so the 0600 found later proves that a start also
  // tightens the mode of an existing file.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  // Port 0 lets the system pick a free port, so the two APIs of this test can be built side by
  // side.
  auto first = buildLocalAPI({.addr = "localhost:0", .tokenPath = path}, {});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const std::string tok = (*first)->token();
  ASSERT_EQ(tok.size(), 64u);
  EXPECT_EQ(tok.find_first_not_of("0123456789abcdef"), std::string::npos) << tok;
  EXPECT_EQ(dir.Read("zelvor-desktop-token"), tok);  // the token alone, no line feed
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto second = buildLocalAPI({.addr = "localhost:0", .tokenPath = path}, {});
  ASSERT_TRUE(second.has_value());
  // A second build on the same path makes a new token and overwrites the first, so the file holds
  // the token of the latest start.
  EXPECT_NE((*second)->token(), tok);
  EXPECT_EQ(dir.Read("zelvor-desktop-token"), (*second)->token());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The token only ever goes to its file.
  for (const std::string& line : captured.Lines()) {
    EXPECT_EQ(line.find(tok), std::string::npos) << line;
  }
}

// Reading the token or serving a request must not renew it; otherwise a client that read the file
// once would be locked out.
TEST(LocalAPI, TokenIsFixedForTheProcess) {
  apiFixture f;
  const std::string tok = f.api->token();
  EXPECT_EQ(f.authed("GET", "/logs").status, 200);
  EXPECT_EQ(f.api->token(), tok);
  EXPECT_EQ(f.dir.Read("token"), tok);
  EXPECT_EQ(f.api->backupDir(), f.dir.path() + "/settings-backups");
  EXPECT_EQ(f.api->venue(), "paper");
  EXPECT_EQ(f.api->deviceID(), "device-1");
}

TEST(LocalAPI, BuildFailures) {
  testing::TempDir dir;
  // The address is judged before the token is written, so a refused start leaves an existing token
  // file as it was.
  auto bad = buildLocalAPI({.addr = "0.0.0.0:8080", .tokenPath = dir.File("t")}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(base::FileExists(dir.File("t")));  // nothing written for a refused address

  // A missing parent directory is not created. The error keeps its cause, so base::Is still finds
  // ErrNotExist in it.
  auto unwritable = buildLocalAPI({.addr = "127.0.0.1:0", .tokenPath = dir.File("missing/t")}, {});
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_TRUE(base::Is(unwritable.error(), base::ErrNotExist)) << unwritable.error().Text();
}

TEST(LocalAPI, ValidateLoopbackAddr) {
  struct Case {
    std::string addr;
    std::string failure;  // "" when accepted
  };
  const std::string refused = " must bind loopback only (127.0.0.1, ::1, or localhost)";
  // Two kinds of failure are told apart by their text: an address that does not split into host
  // and port is "invalid", while one that splits but names another host "must bind loopback only".
  // An empty host, as in ":7777", belongs to the second kind.
  const Case cases[] = {
      {"127.0.0.1:7777", ""},
      {"localhost:0", ""},
      {"[::1]:7777", ""},
      {"127.0.0.1:", ""},  // the port is not checked
      {"0.0.0.0:7777", "local API address \"0.0.0.0:7777\"" + refused},
      {"[::]:7777", "local API address \"[::]:7777\"" + refused},
      {":7777", "local API address \":7777\"" + refused},
      {"LOCALHOST:7777", "local API address \"LOCALHOST:7777\"" + refused},
      {"127.0.0.2:7777", "local API address \"127.0.0.2:7777\"" + refused},
      {"example.com:80", "local API address \"example.com:80\"" + refused},
      {"127.0.0.1",
       "invalid local API address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"::1:7777",
       "invalid local API address \"::1:7777\": address ::1:7777: too many colons in address"},
      {"[::1]", "invalid local API address \"[::1]\": address [::1]: missing port in address"},
      {"[::1:7777",
       "invalid local API address \"[::1:7777\": address [::1:7777: missing ']' in "
       "address"},
  };
  for (const Case& c : cases) {
    auto r = validateLoopbackAddr(c.addr);
    if (c.failure.empty()) {
      EXPECT_TRUE(r.has_value()) << c.addr << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.addr;
      EXPECT_EQ(r.error().Text(), c.failure);
    }
  }
}

TEST(LocalAPI, BindsLoopbackOnly) {
  apiFixture f;
  EXPECT_TRUE(f.server->Addr().starts_with("127.0.0.1:")) << f.server->Addr();

  // The server refuses a wildcard address even when asked directly.
  auto wildcard = serveLocalAPI("0.0.0.0:0", f.api);
  // Port 0 could not collide with another socket, so the failure comes from the address check and
  // not from a busy port.
  EXPECT_FALSE(wildcard.has_value());

  // A port already taken: the bind failure names the address.
  base::LogCapture quiet;
  // Addr() gives the port really bound, which f.server still holds, so this second bind is sure to
  // collide.
  auto taken = serveLocalAPI(f.server->Addr(), f.api);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(
      taken.error().Text().starts_with("bind local control API on " + f.server->Addr() + ": "))
      << taken.error().Text();
}

TEST(LocalAPI, PollTriggerRunsOnePass) {
  apiFixture f(/*pinned=*/true);
  // The route exists only because the fixture is pinned. Without that flag the answer would be 404
  // and not 401.
  EXPECT_EQ(f.call("POST", "/test/poll-trigger").status, 401);
  net::Response get = f.authed("GET", "/test/poll-trigger");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST required\n");
  // Neither the call without a token nor the GET may start a pass, so the counter is still 0
  // before the valid POST.
  EXPECT_EQ(f.triggers->taken, 0);

  net::Response r = f.authed("POST", "/test/poll-trigger");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"polled\"}\n");
  EXPECT_EQ(f.triggers->taken, 1);
}

TEST(LocalAPI, PollTriggerGivesUpAtItsLimit) {
  apiFixture f(/*pinned=*/true);
  // Shortened so that both waits below run out quickly. The handler waits twice, first for the
  // loop to take the trigger and then for the pass to end, and each wait has its own message under
  // the same 408.
  f.api->pollTriggerTimeout = 50 * Millisecond;

  f.triggers->take = false;  // the loop is busy and never takes the offer
  net::Response notTaken = f.authed("POST", "/test/poll-trigger");
  EXPECT_EQ(notTaken.status, 408);
  EXPECT_EQ(notTaken.body, "request cancelled\n");

  f.triggers->take = true;
  f.triggers->passDone = false;  // the pass does not end in time
  net::Response notDone = f.authed("POST", "/test/poll-trigger");
  EXPECT_EQ(notDone.status, 408);
  EXPECT_EQ(notDone.body, "request cancelled waiting for the poll pass\n");
}

TEST(LocalAPI, ShutdownLetsARequestInFlightFinish) {
  apiFixture f(/*pinned=*/true);
  f.triggers->passDone = false;
  // The request runs on its own thread since it blocks until passDone is set. The loop after it
  // waits until the handler is inside the trigger; a Shutdown begun earlier could refuse the
  // request instead of letting it finish.
  auto inFlight =
      std::async(std::launch::async, [&] { return f.authed("POST", "/test/poll-trigger"); });
  while (f.triggers->waiting == 0) std::this_thread::yield();

  // Shutdown blocks too, so it gets a thread of its own. That it has not returned after 50 ms
  // shows that it is waiting for the open request.
  auto stopped = std::async(std::launch::async, [&] { return f.server->Shutdown(kShutdownGrace); });
  // New connections are refused while the request in flight may still finish.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Releases the handler. This must come before the two get() calls below, which would otherwise
  // wait for a pass that never ends.
  f.triggers->passDone = true;

  net::Response r = inFlight.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"polled\"}\n");
  auto done = stopped.get();
  EXPECT_TRUE(done.has_value()) << done.error().Text();
  // The request is built by hand because client.Do hands back an error, here the expected result,
  // where authed hands back a plain response.
  net::Request after;
  after.url = "http://" + f.server->Addr() + "/logs";
  EXPECT_FALSE(f.client.Do(base::Background(), after).has_value());
}

TEST(LocalAPI, ShutdownPastItsGraceIsLogged) {
  base::LogCapture captured;
  apiFixture f(/*pinned=*/true);
  f.triggers->passDone = false;  // the pass never ends; the handler ends with its context
  auto inFlight = std::async(std::launch::async, [&] {
    net::Request req;
    req.method = "POST";
    req.url = "http://" + f.server->Addr() + "/test/poll-trigger";
    req.headers.Add("X-Local-Token", f.api->token());
    return f.client.Do(base::Background(), req);
  });
  while (f.triggers->waiting == 0) std::this_thread::yield();
  // The pass never ends, so 20 ms are sure to run out. Shutdown must then report the deadline and
  // also log it.
  auto r = f.server->Shutdown(20 * Millisecond);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_TRUE(captured.Contains("local control API shutdown: ")) << captured.Lines().size();
  // The lambda uses f by reference, so the request has to end before f is destroyed. Its outcome
  // is left open, since the connection may be cut.
  inFlight.wait();
}

TEST(LocalAPI, QueryLimit) {
  struct Case {
    std::string query;
    int want;
  };
  // Only plain digits above zero count; anything else gives the fallback of 50, also a number too
  // large for an int. Values are percent-decoded first, so "%35" reads as 5. The first of two
  // limits wins, a malformed neighbour such as "a;b" does no harm, and 1000 shows that this
  // function sets no ceiling of that size.
  const Case cases[] = {
      {"limit=5", 5},     {"", 50},
      {"limit=", 50},     {"limit=0", 50},
      {"limit=-3", 50},   {"limit=5a", 50},
      {"limit=+5", 50},   {"limit= 5", 50},
      {"x=1&limit=7", 7}, {"limit=7&limit=9", 7},
      {"limit=%35", 5},   {"limit=99999999999", 50},
      {"a;b&limit=8", 8}, {"limit=1000", 1000},
  };
  for (const Case& c : cases) EXPECT_EQ(queryLimit(c.query, 50), c.want) << c.query;
}

TEST(LocalAPI, RefuseWithReason) {
  // The error text is trimmed and gets one line feed. If nothing is left after the trim, the
  // fallback is sent, so the user does not get an empty answer.
  net::Response r = refuseWithReason(base::NewError("  venue said no \n"), "fallback");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "venue said no\n");
  EXPECT_EQ(refuseWithReason(base::NewError(" \t"), "could not do it").body, "could not do it\n");
}

}  // namespace
}  // namespace zelvor::controlapi
