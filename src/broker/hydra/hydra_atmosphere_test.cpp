/*
 * Checks the push runner's reconnect policy, the decoding of its frames, the address and headers
 * it dials with, and the real network dial. The policy tests swap in a scripted connection and a
 * rig that replaces the runner's clock, random source and sleep, so minutes of backoff pass
 * without real waiting. Messages, state changes and waits flow back into the rig's vectors, which
 * the tests compare after Run returns. The network tests reuse that rig but dial a loopback
 * WebSocket server, where closing and deadlines act on a real read.
 */
#include "broker/hydra/hydra_atmosphere.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "broker/hydra/hydra.h"
#include "testing/ws_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::hydra {
namespace {

// An in-process push connection: hands out its messages, then either fails at once with `end`
// (after moving the runner's clock by `lives`) or waits until closed.
class ScriptedAtmosConn final : public AtmosphereConn, public AtmosphereReadDeadline {
 public:
  // Queued messages are delivered before `idle` or `end` is looked at, so a script can combine
  // frames with either way of ending.
  std::deque<std::string> messages;
  bool idle = false;
  base::Error end = base::NewError("websocket: close 1006 (abnormal closure): unexpected EOF");
  std::function<void()> on_end;
  base::Error deadline_failure;
  std::vector<base::Time> deadlines;

  // The lock is held for the whole call, including the `on_end` callback. That callback must
  // therefore not call Close on the same connection, because the mutex is not recursive and the
  // thread would block on itself.
  base::Result<net::WebSocketMessage> ReadMessage() override {
    std::unique_lock lock(mu_);
    if (!messages.empty()) {
      std::string m = std::move(messages.front());
      messages.pop_front();
      return net::WebSocketMessage{net::WebSocketMessage::Type::kText, std::move(m)};
    }
    if (idle) {
      // Waiting on the `closed_` flag rather than on the bare signal means a Close that ran before
      // this read is still noticed. Without a Close from another thread, the read stays blocked.
      cv_.wait(lock, [&] { return closed_; });
      return base::Unexpected(net::ErrWebSocketClosed);
    }
    // Moving the clock here, just before the error is returned, makes the connection appear to
    // have lived that long when the runner next reads the time.
    if (on_end) on_end();
    return base::Unexpected(end);
  }
  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    // The flag is set under the lock before the wake-up, so a reader that is just about to wait
    // cannot miss it.
    closed_ = true;
    ++closes;
    cv_.notify_all();
    return {};
  }
  base::Result<void> SetReadDeadline(base::Time t) override {
    // The deadline is recorded even when the call is scripted to fail.
    deadlines.push_back(t);
    if (deadline_failure) return base::Unexpected(deadline_failure);
    return {};
  }
  int closes = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// The runner's callbacks capture this object's address, so the rig must outlive the runner and
// stay where it is while Run is active. Fields may still be changed after Runner returns, since
// the callbacks read them at call time.
struct RunnerRig {
  base::Time clock = base::Time::UnixMilli(1700000000000);
  std::vector<base::Duration> waits;
  std::vector<std::string> states;
  std::vector<std::string> received;
  // Bounds the retry loop: once this many waits are recorded, the sleep reports cancellation and
  // Run ends. The large default leaves room for tests that finish for another reason.
  int stop_after_waits = 1000;

  HydraAtmosphereRunner Runner(AtmosphereDialer dial) {
    HydraAtmosphereRunner r;
    r.Dial = std::move(dial);
    r.Sink = [this](std::string_view m) { received.emplace_back(m); };
    r.OnStateChange = [this](std::string_view s, const base::Error& e) {
      // The error text is appended only when there is an error, so a plain "connected" or
      // "stopped" entry also shows that no error came with that state.
      states.push_back(e ? std::string(s) + ": " + e.Text() : std::string(s));
    };
    r.now = [this] { return clock; };
    // The midpoint cancels the jitter: 1 + 0.2 * (2 * 0.5 - 1) = 1. That lets the backoff tests
    // compare exact durations.
    r.rnd = [] { return 0.5; };
    r.sleep = [this](const base::Context&, base::Duration d) -> base::Result<void> {
      // The wait is recorded and added to the clock before the stop check, so the wait that ends
      // the run is counted too. With a limit of 9, `waits` holds exactly 9 entries.
      waits.push_back(d);
      clock = clock.Add(d);
      if (static_cast<int>(waits.size()) >= stop_after_waits) {
        return base::Unexpected(base::ErrCanceled);
      }
      return {};
    };
    return r;
  }
};

// Takes the dialer's signature so it can be passed to the rig directly or called from another
// test's dialer to produce the same failure.
base::Result<std::unique_ptr<AtmosphereConn>> NetworkDown(const base::Context&) {
  return base::Unexpected(base::NewError("ws dial failed: connection refused"));
}

TEST(HydraAtmosphereRunner, BackoffDoublesToSixtySeconds) {
  RunnerRig rig;
  rig.stop_after_waits = 9;
  auto r = rig.Runner(NetworkDown);
  ASSERT_TRUE(r.Run(base::Background()));
  // The delay doubles from 1 s. After 32 s the next step would be 64 s, which the cap turns into
  // 60 s, and it stays there.
  const std::vector<base::Duration> want = {
      1 * base::Second,  2 * base::Second,  4 * base::Second,  8 * base::Second, 16 * base::Second,
      32 * base::Second, 60 * base::Second, 60 * base::Second, 60 * base::Second};
  EXPECT_EQ(rig.waits, want);
  EXPECT_EQ(rig.states.front(), "retrying: ws dial failed: connection refused");
  EXPECT_EQ(rig.states.back(), "stopped");
  // Cancellation during a wait must be reported once, not a second time as the loop unwinds.
  EXPECT_EQ(std::count(rig.states.begin(), rig.states.end(), "stopped"), 1);
}

TEST(HydraAtmosphereRunner, JitterStaysWithinTwentyPercent) {
  for (double x : {0.0, 0.25, 0.999}) {
    RunnerRig rig;
    rig.stop_after_waits = 3;
    auto r = rig.Runner(NetworkDown);
    // Replaces the rig's fixed midpoint, which has to happen before Run starts drawing values.
    r.rnd = [x] { return x; };
    ASSERT_TRUE(r.Run(base::Background()));
    ASSERT_EQ(rig.waits.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const double base_s = 1 << i;
      // The random value maps 0..1 onto a factor of 0.8..1.2. For x = 0 the waits are 0.8, 1.6 and
      // 3.2 s, and for x = 0.25 the factor is 0.9. The base stays 1, 2, 4, so the jitter of one
      // wait does not carry into the next.
      EXPECT_NEAR(rig.waits[i].Seconds(), base_s * (1 + 0.2 * (2 * x - 1)), 1e-6) << x;
    }
  }
}

TEST(HydraAtmosphereRunner, HealthyConnectionResetsBackoff) {
  RunnerRig rig;
  // Seven waits follow seven dials: two that fail and five that connect, matching the five entries
  // in `lives`. A further dial would make `lives.at` throw.
  rig.stop_after_waits = 7;
  // Two failed dials (waits 1, 2), a connection that lives 45 s (then 1 again), then
  // connections that drop within 10 s (1, 2, 4).
  std::vector<base::Duration> lives = {45 * base::Second, 5 * base::Second, 5 * base::Second,
                                       5 * base::Second, 5 * base::Second};
  int dials = 0;
  auto r = rig.Runner([&](const base::Context&) -> base::Result<std::unique_ptr<AtmosphereConn>> {
    if (++dials <= 2) return NetworkDown(base::Background());
    auto c = std::make_unique<ScriptedAtmosConn>();
    c->messages.push_back("frame-" + std::to_string(dials));
    // Dial 3 is the first that connects, so it takes entry 0, the 45 s life.
    base::Duration life = lives.at(dials - 3);
    c->on_end = [&rig, life] { rig.clock = rig.clock.Add(life); };
    return std::unique_ptr<AtmosphereConn>(std::move(c));
  });
  ASSERT_TRUE(r.Run(base::Background()));
  // The 45 s connection brings the third wait back to 1 s. The four 5 s connections after it do
  // not reset the backoff, so the delay goes on through 2, 4, 8 and 16 s even though those dials
  // succeeded.
  const std::vector<base::Duration> want = {1 * base::Second, 2 * base::Second, 1 * base::Second,
                                            2 * base::Second, 4 * base::Second, 8 * base::Second,
                                            16 * base::Second};
  EXPECT_EQ(rig.waits, want);
  EXPECT_EQ(rig.received.front(), "frame-3");
  // Entries 0 and 1 are the two failed dials, so the first successful connection is reported at
  // index 2 and its loss at index 3.
  EXPECT_EQ(rig.states[2], "connected");
  EXPECT_TRUE(rig.states[3].starts_with("disconnected: websocket: close 1006")) << rig.states[3];
}

TEST(HydraAtmosphereRunner, AttemptsAndEndings) {
  {  // One attempt, failed dial: no wait.
    RunnerRig rig;
    auto r = rig.Runner(NetworkDown);
    r.maxAttempts = 1;
    // Running out of attempts is a normal end: Run succeeds, although the failed dial was still
    // reported as "retrying".
    ASSERT_TRUE(r.Run(base::Background()));
    EXPECT_TRUE(rig.waits.empty());
    EXPECT_EQ(rig.states, (std::vector<std::string>{"retrying: ws dial failed: connection refused",
                                                    "stopped"}));
  }
  {  // A refused handshake ends at once with the failure.
    RunnerRig rig;
    auto r = rig.Runner([](const base::Context&) -> base::Result<std::unique_ptr<AtmosphereConn>> {
      // Wrapping with %w keeps the sentinel recognisable to base::Is while the status code is
      // added to the text.
      return base::Unexpected(base::Errorf("%w (http %d)", ErrAtmosphereAuthExpired, 403));
    });
    auto res = r.Run(base::Background());
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), ErrAtmosphereAuthExpired));
    // A single state carries the reason. There is no "retrying" entry before it and no plain
    // "stopped" after it.
    EXPECT_EQ(rig.states, (std::vector<std::string>{
                              "stopped: hydra atmosphere: session rejected at handshake (http "
                              "403)"}));
  }
  {  // No dialer.
    HydraAtmosphereRunner r;
    auto res = r.Run(base::Background());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "hydra atmosphere: no dialer configured");
  }
  {  // A context already ended: nothing is dialled.
    RunnerRig rig;
    int dials = 0;
    auto r = rig.Runner([&](const base::Context& c) {
      ++dials;
      return NetworkDown(c);
    });
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    // A cancelled context counts as a requested stop, so Run returns success rather than the
    // context's error.
    ASSERT_TRUE(r.Run(ctx));
    EXPECT_EQ(dials, 0);
    EXPECT_EQ(rig.states, std::vector<std::string>{"stopped"});
  }
}

TEST(HydraAtmosphereRunner, SinkEndingTheContextClosesTheConnection) {
  RunnerRig rig;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ScriptedAtmosConn* conn = nullptr;
  auto r = rig.Runner([&](const base::Context&) -> base::Result<std::unique_ptr<AtmosphereConn>> {
    auto c = std::make_unique<ScriptedAtmosConn>();
    c->messages = {"one", "two"};
    // Once both messages are read, the next read would block until Close. Run can return here only
    // if ending the context closes the connection.
    c->idle = true;
    // The connection offers deadlines but refuses to set one. The runner must report that as a
    // state and keep reading, which the two received messages confirm.
    c->deadline_failure = base::NewError("deadlines not supported");
    conn = c.get();
    return std::unique_ptr<AtmosphereConn>(std::move(c));
  });
  r.ReadTimeout = 5 * base::Second;
  r.Sink = [&, cancel = cancel](std::string_view m) {
    rig.received.emplace_back(m);
    // Cancelling from inside the sink ends the context on the path that is delivering the message,
    // so the runner must cope with that without deadlocking.
    if (m == "two") cancel();
  };
  ASSERT_TRUE(r.Run(ctx));
  EXPECT_EQ(rig.received, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(rig.states.front(), "connected");
  EXPECT_EQ(rig.states[1], "deadline-unset: deadlines not supported");
  EXPECT_EQ(rig.states.back(), "stopped");
  // An ended context must not be treated as a dropped connection, which would have led to a
  // backoff wait.
  EXPECT_TRUE(rig.waits.empty());
}

TEST(HydraAtmosphereFrames, AccountMetrics) {
  // Pins the time so that SyncedAt can be compared exactly.
  timeutil::SetClockForTest([] { return base::Time::UnixMilli(1700000000000); });
  auto b = ParseAtmosphereAccountBalance(
      R"(187|{"type":"ACCOUNT_METRICS","body":{"accountId":"A1","allMetrics":{"equity":"1000.5","availableBalance":null,"availableFunds":900,"openPl":"-12.5","initialMargin":"","riskLevel":"NaN"}}})");
  // Restored before the first assertion, because ASSERT_TRUE leaves the test on failure and would
  // otherwise keep the fixed clock for later tests.
  timeutil::ResetClockForTest();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->TotalBalance, 1000.5);
  // With availableBalance null, the value comes from availableFunds. Numbers may arrive quoted or
  // bare, an empty initialMargin reads as 0, and the "NaN" risk level does not spoil the frame.
  EXPECT_EQ(b->AvailableBalance, 900);
  EXPECT_EQ(b->UnrealizedPnL, -12.5);
  EXPECT_EQ(b->MarginUsed, 0);
  EXPECT_EQ(b->Shape, "mark_to_market");
  EXPECT_EQ(b->Currency, "USD");
  EXPECT_EQ(b->SyncedAt, base::Time::UnixMilli(1700000000000));

  // When both fields hold numbers, availableBalance (4) wins over availableFunds (3). The numeric
  // accountId shows that the field need not be a string.
  auto preferred = ParseAtmosphereAccountBalance(
      R"(9|{"type":"ACCOUNT_METRICS","body":{"accountId":7,"allMetrics":{"equity":5,"availableBalance":4,"availableFunds":3}}})");
  ASSERT_TRUE(preferred);
  EXPECT_EQ(preferred->AvailableBalance, 4);

  // These yield no balance, in order: missing equity, equity that is not a number, another frame
  // type, no length prefix before the JSON, a bar-separated frame without JSON, and a payload that
  // does not parse.
  for (const char* none : {
           R"(9|{"type":"ACCOUNT_METRICS","body":{"allMetrics":{"availableFunds":3}}})",
           R"(9|{"type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":"abc"}}})",
           R"(9|{"type":"POSITIONS","body":{"allMetrics":{"equity":5}}})",
           R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":5}}})",
           "36|a6f1c2e4-0000|60000|X|",
           "9|not json",
       }) {
    EXPECT_FALSE(ParseAtmosphereAccountBalance(none)) << none;
  }
}

TEST(HydraAtmosphereFrames, Instruments) {
  // Rows with id 0 or a blank symbol are skipped, which leaves one symbol out of four rows.
  auto full = ParseAtmosphereInstruments(
      R"(1|{"type":"INSTRUMENTS","body":[{"id":0,"symbol":"ZERO"},{"id":5,"symbol":"  "},{"id":11,"symbol":"BTC/USD.crypto","multiplier":1,"quantityIncrement":0.00001,"open":true},{"id":12,"symbol":"BTC/USD.crypto"}]})");
  EXPECT_EQ(full.type, "INSTRUMENTS");
  ASSERT_TRUE(full.usable);
  ASSERT_EQ(full.bySymbol.size(), 1u);
  EXPECT_EQ(full.bySymbol.at("BTC/USD.crypto").id, 12);  // a later duplicate replaces

  // The visibility frame names the id `instrumentId` instead of `id`. It carries no multiplier, so
  // that stays 0.
  auto vis = ParseAtmosphereInstruments(
      R"(1|{"type":"INSTRUMENTS_VISIBILITY","body":[{"symbol":"ETH/USD.crypto","instrumentId":3,"shortSellingDisabled":true}]})");
  ASSERT_TRUE(vis.usable);
  EXPECT_EQ(vis.bySymbol.at("ETH/USD.crypto").id, 3);
  EXPECT_EQ(vis.bySymbol.at("ETH/USD.crypto").multiplier, 0);

  // The type is reported even when no row survives, so a caller can tell an empty instrument list
  // from another kind of frame.
  auto skipped =
      ParseAtmosphereInstruments(R"(1|{"type":"INSTRUMENTS","body":[{"id":0,"symbol":"X"}]})");
  EXPECT_EQ(skipped.type, "INSTRUMENTS");
  EXPECT_FALSE(skipped.usable);
  auto other = ParseAtmosphereInstruments(R"(1|{"type":"ACCOUNT_METRICS","body":{}})");
  EXPECT_EQ(other.type, "ACCOUNT_METRICS");
  EXPECT_FALSE(other.usable);
  // An object where the list is expected is not usable, even though the frame type matches.
  EXPECT_FALSE(ParseAtmosphereInstruments(R"(1|{"type":"INSTRUMENTS","body":{"id":1}})").usable);
  EXPECT_FALSE(ParseAtmosphereInstruments("no bar at all").usable);
  EXPECT_FALSE(decodeAtmosphereFrame(R"(3|{"type":""})"));
}

TEST(HydraAtmosphereAddress, URLAndHandshakeHeaders) {
  auto c = NewHydraConnector("u", "p", "http://127.0.0.1:8443/some/path", false);
  auto ep = c->atmosphereWSURL("SID-1", "");
  ASSERT_TRUE(ep);
  // Scheme, host and port come from the base address, with http becoming ws, while its path is
  // replaced by the connector's. The exact comparison also fixes the parameter order and the
  // escaping, such as "/" as %2F and a space as "+".
  EXPECT_EQ(ep->url,
            "ws://127.0.0.1:8443/client/connector?Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8"
            "&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-TrackMessageSize=true"
            "&X-Atmosphere-Transport=websocket&X-Atmosphere-tracking-id=0&X-atmo-protocol=true"
            "&guest-mode=false&sessionState=dx-new");
  EXPECT_EQ(ep->headers.Get("Cookie"), "JSESSIONID=SID-1");
  EXPECT_EQ(ep->headers.Get("Origin"), "http://127.0.0.1:8443/some/path");
  EXPECT_EQ(ep->headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(ep->headers.Get("Pragma"), "no-cache");
  EXPECT_EQ(ep->headers.Get("User-Agent"), kHydraUserAgent);

  auto tls = NewHydraConnector("u", "p", "https://hydra.example", false);
  auto both = tls->atmosphereWSURL("S", "D");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->url.starts_with("wss://hydra.example/client/connector?"));
  EXPECT_EQ(both->headers.Get("Cookie"), "JSESSIONID=S; DXTFID=D");
  // With neither cookie value present, the header is left out altogether rather than sent empty.
  auto none = tls->atmosphereWSURL("", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->headers.Has("Cookie"));
}

// The network dial against a loopback WebSocket server.
struct HydraWsRig : ::testing::Test {
  void SetUp() override {
    auto s = testing::WsServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    ws = std::move(*s);
  }
  std::unique_ptr<testing::WsServer> ws;
};

TEST_F(HydraWsRig, RefusedHandshakeIsAnExpiredSession) {
  // 401 and 403 mean the session was rejected and end the run with an error. 500 is an ordinary
  // dial failure that may be retried.
  for (int status : {401, 403, 500}) {
    ws->RefuseHandshakes(status, "nope");
    RunnerRig rig;
    auto r = rig.Runner([&](const base::Context& ctx) {
      return dialAtmosphereNetwork(ctx, ws->URL() + "/client/connector?a=1", {});
    });
    // Without this limit the 500 case would go on retrying until the rig's wait limit stopped it.
    r.maxAttempts = 1;
    auto res = r.Run(base::Background());
    if (status == 500) {
      ASSERT_TRUE(res);
      EXPECT_TRUE(
          rig.states.front().starts_with("retrying: ws dial failed: websocket: bad "
                                         "handshake (http 500)"))
          << rig.states.front();
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), ErrAtmosphereAuthExpired));
    EXPECT_EQ(res.error().Text(), base::Sprintf("hydra atmosphere: session rejected at handshake "
                                                "(http %d)",
                                                status));
    EXPECT_EQ(rig.states.size(), 1u);
  }
}

TEST_F(HydraWsRig, ContextEndClosesABlockedRead) {
  ws->OnConnect({testing::WsAction::Text("12|trk|60000|X|")});
  RunnerRig rig;
  auto r = rig.Runner([&](const base::Context& ctx) {
    net::Headers h;
    h.Set("Cookie", "JSESSIONID=abc");
    return dialAtmosphereNetwork(ctx, ws->URL() + "/client/connector", h);
  });
  // A promise may be fulfilled once and throws on a second set_value, so this sink relies on the
  // server sending exactly one message.
  std::promise<void> first_read;
  r.Sink = [&](std::string_view m) {
    rig.received.emplace_back(m);
    first_read.set_value();
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Run occupies the test thread, so cancellation has to come from a second one. It waits for the
  // connection, then for the first message, and only then cancels, so the context does not end
  // during the dial.
  std::thread ender([&, cancel = cancel] {
    auto conn = ws->WaitConnection(5 * base::Second);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->Handshake().headers.Get("Cookie"), "JSESSIONID=abc");
    // The read that follows the first message blocks until the context ends.
    first_read.get_future().wait();
    cancel();
    // Confirms from the server's side that the socket was really closed, not merely abandoned by
    // the client.
    EXPECT_TRUE(conn->WaitClosed(5 * base::Second));
  });
  ASSERT_TRUE(r.Run(ctx));
  ender.join();
  EXPECT_EQ(rig.received, std::vector<std::string>{"12|trk|60000|X|"});
  EXPECT_EQ(rig.states.back(), "stopped");
}

TEST_F(HydraWsRig, PastReadDeadlineEndsTheRead) {
  // The server sends nothing, so the read below has no message to return and can end only through
  // the deadline.
  ws->OnConnect({});
  auto conn = dialAtmosphereNetwork(base::Background(), ws->URL() + "/client/connector", {});
  ASSERT_TRUE(conn) << conn.error().Text();
  // Deadlines are a separate interface, found by a cast, and the network connection must provide
  // it.
  auto* deadlines = dynamic_cast<AtmosphereReadDeadline*>(conn->get());
  ASSERT_NE(deadlines, nullptr);
  // A deadline one second in the past makes the next read fail without a real wait.
  ASSERT_TRUE(deadlines->SetReadDeadline(timeutil::Now().Add(-base::Second)));
  EXPECT_FALSE((*conn)->ReadMessage());
  EXPECT_TRUE((*conn)->Close());
}

}  // namespace
}  // namespace zelvor::broker::hydra
