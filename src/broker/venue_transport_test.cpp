/*
 * Drives the process-wide venue transport seam through its public functions and checks where
 * requests land, how many are still running after a swap, what the venue clock reads and which
 * dialer opens a push channel. Requests mostly run against in-memory fake transports; two tests
 * use a loopback server because they need the default transport. Since the seam, its clock, its
 * hook and its counter outlive a single test, the fixture resets them before and after each one.
 * Tests with a blocked request share a pattern: start it on another thread, wait until it is
 * inside the transport, swap, then open the gate.
 */
#include "broker/venue_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/venuecache/venuecache.h"
#include "broker/verdicts.h"
#include "net/client.h"
#include "testing/fake_transport.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker {
namespace venue_transport_test {

using base::Second;
using base::Time;
using testing::FakeAnswer;
using testing::FakeTransport;

// Counts venue metadata cache resets, standing in for the liquidity gate's book cache. The
// registry lives as long as the test program, so the reset is registered once.
std::atomic<int> g_venueCacheResets{0};
// A second registration would make one drain add 2 to the counter, and the resets_before + 1 check
// would fail. The fixture calls this for every test, hence the once flag.
void registerVenueCacheCounterOnce() {
  static std::once_flag once;
  std::call_once(once, [] { venuecache::Register([] { g_venueCacheResets.fetch_add(1); }); });
}

// Sets the transport alone, because that is the one part of an installed client the seam uses.
std::shared_ptr<const net::Client> venueClientOver(std::shared_ptr<net::Transport> t) {
  return std::make_shared<const net::Client>(net::Client::Options{.transport = std::move(t)});
}

// How a venue connector builds its client: its own time-out and redirect refusal, on the seam.
net::Client venueConnectorClient() {
  return net::Client(net::Client::Options{
      .transport = VenueTransport(), .timeout = 15 * Second, .check_redirect = noRedirect});
}

// An empty date leaves the header out altogether, which is a different case from a header that
// cannot be parsed.
FakeAnswer datedAnswer(std::string date) {
  FakeAnswer a = FakeAnswer::Status(200, "{}");
  if (!date.empty()) a.headers.Set("Date", date);
  return a;
}

// A gate that blocks a request inside a transport until the test opens it.
class VenueRequestGate {
 public:
  // Counts the arrival before blocking, so WaitEntered can return while the request is still held.
  // The gate stays open once opened, so a later Enter passes straight through.
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Returns once n requests have arrived in total, whether or not they have left again.
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Holds the program clock still at a chosen time and brings the shared seam back to its defaults
// around each test, so that no client, hook, anchor or count leaks into the next one.
class VenueTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerVenueCacheCounterOnce();
    restoreSeam();
    // The clock callback reads a member through this, so TearDown has to take it out before the
    // fixture is destroyed.
    timeutil::SetClockForTest([this] { return Time::UnixNano(now_ns_.load()); });
  }
  void TearDown() override {
    restoreSeam();
    timeutil::ResetClockForTest();
  }
  static void restoreSeam() {
    // Swaps to the default transport and runs the returned drain at once with a zero limit. The
    // drain also runs the cache resets, so tests compare the reset counter with a value read
    // beforehand, not with 0.
    SwapActiveVenueHTTPClient(nullptr)(base::Duration());
    SetVenueReplayClock(false);
    SetVenueWSDialHook(nullptr);
    TakeVenuePassthroughCount();
  }
  void Advance(base::Duration d) { now_ns_.fetch_add(d.Nanoseconds()); }
  Time ProgramNow() const { return Time::UnixNano(now_ns_.load()); }
  // Builds a fresh connector client for each call. Swaps still take effect because every such
  // client sits on the same shared transport.
  static base::Result<net::Response> get(std::string url) {
    return venueConnectorClient().Get(base::Background(), std::move(url));
  }

  // Atomic because requests on other threads may read the clock. The start lies years after the
  // 2024 dates in the answers, so a reading of program time cannot pass for replay time.
  std::atomic<std::int64_t> now_ns_{Time::Date(2026, 12, 1, 8, 0, 0).UnixNano()};
};

TEST_F(VenueTransportTest, ConnectorsShareOneTransport) {
  EXPECT_EQ(VenueTransport().get(), VenueTransport().get());
}

TEST_F(VenueTransportTest, SwapWithARequestInFlightDrainsTheOldClientAndRoutesNewRequestsToTheNew) {
  auto old_venue = std::make_shared<FakeTransport>();
  auto new_venue = std::make_shared<FakeTransport>();
  VenueRequestGate gate;
  // The handler holds the gate by reference. The future declared later is destroyed first and
  // waits for its request, so the gate outlives the handler's use of it.
  old_venue->Handle("GET", "/slow", [&](const base::Context&, const net::Request&) {
    gate.Enter();
    return base::Result<net::Response>(net::Response{.status = 200, .body = "late"});
  });
  new_venue->On("GET", "/fast", FakeAnswer::Status(200, "new"));

  EXPECT_EQ(SwapActiveVenueHTTPClient(venueClientOver(old_venue))(base::Duration()), 0)
      << "nothing was installed before";
  auto slow = std::async(std::launch::async, [] { return get("https://venue.test/slow"); });
  // Without this wait the swap could come before the request starts, which would then go to the
  // new client and leave nothing in flight on the old one.
  gate.WaitEntered(1);

  const int resets_before = g_venueCacheResets.load();
  VenueDrain drain = SwapActiveVenueHTTPClient(venueClientOver(new_venue));
  // A limit of zero does not wait: the slow request is still on the old client.
  EXPECT_EQ(drain(base::Duration()), 1);
  // The caches are cleared even though the drain gave up with one request still running.
  EXPECT_EQ(g_venueCacheResets.load(), resets_before + 1);

  // No ASSERT before the gate opens: returning early would leave the slow request blocked.
  auto fresh = get("https://venue.test/fast");
  // The new client answers while the old request is still blocked, so a swap does not hold up
  // later traffic.
  EXPECT_TRUE(fresh && fresh->body == "new");
  EXPECT_EQ(new_venue->RequestCount(), 1u);
  EXPECT_EQ(old_venue->RequestCount(), 1u);

  // A drain with room to wait returns once the slow request has finished on the old client.
  auto waited = std::async(std::launch::async, [&] { return drain(30 * Second); });
  // Whether the drain starts before or after the gate opens does not matter: it either waits for
  // the request or finds it finished, and reports 0 both times.
  gate.Open();
  EXPECT_EQ(waited.get(), 0);
  // The same drain was called twice and each call clears the caches, hence 2 more than before the
  // swap.
  EXPECT_EQ(g_venueCacheResets.load(), resets_before + 2);
  auto late = slow.get();
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_EQ(late->body, "late");
  EXPECT_EQ(TakeVenuePassthroughCount(), 0) << "a client was installed throughout";
}

TEST_F(VenueTransportTest, SwapToNoneWaitsForTheSlowRequest) {
  auto venue = std::make_shared<FakeTransport>();
  VenueRequestGate gate;
  venue->Handle("POST", "/order", [&](const base::Context&, const net::Request&) {
    gate.Enter();
    return base::Result<net::Response>(net::Response{.status = 200});
  });
  // The returned drain is dropped unused; nothing was installed before, so there is nothing to
  // wait for.
  SwapActiveVenueHTTPClient(venueClientOver(venue));
  auto slow = std::async(std::launch::async, [] {
    return venueConnectorClient().Post(base::Background(), "https://venue.test/order",
                                       "application/json", "{}");
  });
  gate.WaitEntered(1);

  VenueDrain drain = SwapActiveVenueHTTPClient(nullptr);
  auto waited = std::async(std::launch::async, [&] { return drain(30 * Second); });
  gate.Open();
  EXPECT_EQ(waited.get(), 0);
  ASSERT_TRUE(slow.get());
  // The order began on the installed client and stays there after the swap to none, so it does not
  // count as a passthrough.
  EXPECT_EQ(TakeVenuePassthroughCount(), 0);
}

TEST_F(VenueTransportTest, TheInstalledClientsOwnPoliciesPlayNoPart) {
  auto venue = std::make_shared<FakeTransport>();
  FakeAnswer moved = FakeAnswer::Status(302);
  moved.headers.Set("Location", "https://elsewhere.test/");
  venue->On("GET", "/moved", moved);
  venue->On("GET", "/slowish", [] {
    FakeAnswer a = FakeAnswer::Status(200, "ok");
    // A 20 ms answer against the client's 1 ns time-out: if the seam applied that time-out, this
    // request would fail.
    a.delay = 20 * base::Millisecond;
    return a;
  }());
  // A client that would follow redirects and give up after a nanosecond.
  SwapActiveVenueHTTPClient(std::make_shared<const net::Client>(
      net::Client::Options{.transport = venue, .timeout = base::Nanosecond}));

  // Calls the seam directly, without a connector client around it, so that any redirect or
  // time-out handling seen here could come only from the installed client.
  auto moved_resp = VenueTransport()->RoundTrip(
      base::Background(), net::Request{.method = "GET", .url = "https://venue.test/moved"});
  ASSERT_TRUE(moved_resp) << moved_resp.error().Text();
  EXPECT_EQ(moved_resp->status, 302) << "the seam follows nothing";
  auto slow = VenueTransport()->RoundTrip(
      base::Background(), net::Request{.method = "GET", .url = "https://venue.test/slowish"});
  ASSERT_TRUE(slow) << slow.error().Text();
  // One request per call; a followed redirect would have added a third.
  EXPECT_EQ(venue->RequestCount(), 2u);
}

// Requests keep flowing while the client is swapped back and forth: once a swap has returned
// and its drain reports 0, the retired client never sees another request.
TEST_F(VenueTransportTest, NoRequestReachesARetiredClientAfterItsDrain) {
  auto a = std::make_shared<FakeTransport>();
  auto b = std::make_shared<FakeTransport>();
  a->On("GET", "/ping", FakeAnswer::Status(200));
  b->On("GET", "/ping", FakeAnswer::Status(200));
  SwapActiveVenueHTTPClient(venueClientOver(a));

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // The senders loop until stop is set, and a jthread's destructor joins. The checks below are
  // therefore EXPECTs: an ASSERT returning early would leave stop unset and hang the test.
  std::vector<std::jthread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&] {
      while (!stop.load()) {
        if (!VenueTransport()->RoundTrip(base::Background(),
                                         net::Request{.url = "https://venue.test/ping"})) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    // Transport a is installed before the loop, so round 0 retires a for b, round 1 retires b for
    // a, and so on.
    const bool to_b = round % 2 == 0;
    auto& retired = to_b ? a : b;
    auto& installed = to_b ? b : a;
    EXPECT_EQ(SwapActiveVenueHTTPClient(venueClientOver(installed))(30 * Second), 0);
    // Read only after the drain reported 0, so the count is final and any later increase means a
    // request reached the retired client.
    const std::size_t retired_seen = retired->RequestCount();
    const std::size_t installed_seen = installed->RequestCount();
    // Bounds the wait, so stalled senders show up as a failed check instead of a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (installed->RequestCount() < installed_seen + 10 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    // Ten more requests on the new client give the three senders a chance to hit the retired one
    // before its count is compared.
    EXPECT_GE(installed->RequestCount(), installed_seen + 10) << "round " << round;
    EXPECT_EQ(retired->RequestCount(), retired_seen) << "round " << round;
  }
  stop.store(true);
  // Joins the senders, so the totals below are final. Stop must be set first or this would not
  // return.
  senders.clear();
  EXPECT_EQ(failures.load(), 0);
  // A swap from one client to another leaves no gap in which a request falls through to the
  // default transport.
  EXPECT_EQ(TakeVenuePassthroughCount(), 0);
}

TEST_F(VenueTransportTest, WithNoClientRequestsGoLiveAndAreCountedOverLoopback) {
  auto server = testing::ScriptedServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  testing::Answer dated = testing::Answer::JSON(200, R"({"serverTime":1})");
  dated.headers.Set("Date", "Wed, 01 May 2024 10:05:00 GMT");
  (*server)->Route("GET", "/api/v3/time", dated);
  // On but unanchored: a live answer must still not move the venue clock.
  SetVenueReplayClockAt(Time());

  for (int i = 0; i < 3; ++i) {
    auto resp = get((*server)->URL() + "/api/v3/time");
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->body, R"({"serverTime":1})");
  }
  EXPECT_EQ((*server)->RequestCount(), 3u);
  EXPECT_EQ(TakeVenuePassthroughCount(), 3);
  // The first take returned 3 and reset the counter in the same step.
  EXPECT_EQ(TakeVenuePassthroughCount(), 0);
  EXPECT_EQ(VenueNow(), ProgramNow()) << "live answers are not observed";
}

TEST_F(VenueTransportTest, AnInstalledClientOverLoopbackCarriesTheVenueClock) {
  auto server = testing::ScriptedServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  testing::Answer dated = testing::Answer::JSON(200, "[]");
  dated.headers.Set("Date", "Wed, 01 May 2024 10:05:00 GMT");
  (*server)->Route("GET", "/fapi/v1/openOrders", dated);
  // A client with no transport of its own goes out on the default one.
  SwapActiveVenueHTTPClient(std::make_shared<const net::Client>());
  // The answer's 10:05:00 is later than this 10:00:00 anchor, so it moves the clock. The program
  // clock stands still, which makes the expected reading exact.
  SetVenueReplayClockAt(Time::Date(2024, 5, 1, 10, 0, 0));

  auto resp = get((*server)->URL() + "/fapi/v1/openOrders?symbol=BTCUSDT");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "[]");
  EXPECT_EQ(VenueNow().RFC3339Nano(), "2024-05-01T10:05:00Z");
  // Although the default transport carries the request, it was put in place by an installed
  // client: the answer is observed for the clock and not counted as a passthrough.
  EXPECT_EQ(TakeVenuePassthroughCount(), 0);
}

TEST_F(VenueTransportTest, TheReplayClockFollowsLaterDatedAnswersOnly) {
  auto venue = std::make_shared<FakeTransport>();
  SwapActiveVenueHTTPClient(venueClientOver(venue));
  SetVenueReplayClockAt(Time::Date(2024, 5, 1, 10, 0, 0));
  Advance(2 * Second);
  // The anchor 10:00:00 plus 2 seconds of program time.
  EXPECT_EQ(VenueNow().RFC3339Nano(), "2024-05-01T10:00:02Z");

  struct Step {
    std::string date;
    std::string want;
  };
  // The steps build on one another. After the first moves the anchor to 10:05:00, the next three
  // must leave it there, and the last two check that the older date forms still move it forward.
  const std::vector<Step> steps = {
      {"Wed, 01 May 2024 10:05:00 GMT", "2024-05-01T10:05:00Z"},
      {"Wed, 01 May 2024 10:04:00 GMT", "2024-05-01T10:05:00Z"},      // earlier: left
      {"", "2024-05-01T10:05:00Z"},                                   // none
      {"yesterday", "2024-05-01T10:05:00Z"},                          // unparsable
      {"Wednesday, 01-May-24 10:06:00 GMT", "2024-05-01T10:06:00Z"},  // RFC 850
      {"Wed May  1 10:07:00 2024", "2024-05-01T10:07:00Z"},           // asctime
  };
  for (const Step& step : steps) {
    venue->Once("GET", "/time", datedAnswer(step.date));
    ASSERT_TRUE(get("https://venue.test/time"));
    EXPECT_EQ(VenueNow().RFC3339Nano(), step.want) << "Date: " << step.date;
  }
  Advance(Second);
  EXPECT_EQ(VenueNow().RFC3339Nano(), "2024-05-01T10:07:01Z") << "runs on between answers";

  // A failed round trip is handed back unchanged and moves nothing.
  const base::Error refused = base::NewError("connection refused");
  // Sent straight to the seam below, so the error is compared as the transport returned it, with
  // no client in between.
  venue->Once("GET", "/time", FakeAnswer::Fail(refused));
  auto failed = VenueTransport()->RoundTrip(base::Background(),
                                            net::Request{.url = "https://venue.test/time"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), refused));
  EXPECT_EQ(VenueNow().RFC3339Nano(), "2024-05-01T10:07:01Z");
}

TEST_F(VenueTransportTest, TheReplayClockOffOrUnanchoredReadsNow) {
  auto venue = std::make_shared<FakeTransport>();
  venue->On("GET", "/time", datedAnswer("Wed, 01 May 2024 10:05:00 GMT"));
  SwapActiveVenueHTTPClient(venueClientOver(venue));

  SetVenueReplayClockAt(Time::Date(2024, 5, 1, 10, 0, 0));
  // Switching the clock off also clears the anchor set just above, so the venue time falls back to
  // program time at once.
  SetVenueReplayClock(false);
  EXPECT_EQ(VenueNow(), ProgramNow());
  ASSERT_TRUE(get("https://venue.test/time"));
  EXPECT_EQ(VenueNow(), ProgramNow()) << "off: answers move nothing";

  SetVenueReplayClockAt(Time());
  EXPECT_EQ(VenueNow(), ProgramNow()) << "on but unanchored";
  ASSERT_TRUE(get("https://venue.test/time"));
  // The unanchored clock took 10:05:00 from the answer; one more second of program time gives
  // 10:05:01 and shows that it runs on from there.
  Advance(Second);
  EXPECT_EQ(VenueNow().RFC3339Nano(), "2024-05-01T10:05:01Z") << "the first dated answer anchors";
}

// Returns its origin as the data of every message, so a test can tell from one read whether the
// channel came from the network or from the tape.
class FakeAtmosphereConn : public AtmosphereConn {
 public:
  explicit FakeAtmosphereConn(std::string from) : from_(std::move(from)) {}
  base::Result<net::WebSocketMessage> ReadMessage() override {
    return net::WebSocketMessage{.data = from_};
  }
  base::Result<void> Close() override { return {}; }

 private:
  std::string from_;
};

TEST_F(VenueTransportTest, PushChannelDialsGoThroughTheHookWhileOneIsInstalled) {
  int real_dials = 0;
  AtmosphereDialer real =
      [&](const base::Context&) -> base::Result<std::unique_ptr<AtmosphereConn>> {
    ++real_dials;
    return std::make_unique<FakeAtmosphereConn>("network");
  };
  net::Headers headers;
  headers.Set("Cookie", "JSESSIONID=abc");

  std::string hooked_url, hooked_cookie;
  // The hook writes to this test's locals by reference, so no dial may go through it after the
  // test body ends; it is removed below, and again in TearDown if an ASSERT returns early.
  SetVenueWSDialHook(
      [&](const base::Context& ctx, const std::string& url, const net::Headers& h,
          const AtmosphereDialer& real_dial) -> base::Result<std::unique_ptr<AtmosphereConn>> {
        hooked_url = url;
        hooked_cookie = h.Get("Cookie");
        if (url.ends_with("/tee")) return real_dial(ctx);  // a recorder tees the real channel
        return std::make_unique<FakeAtmosphereConn>("tape");
      });
  ASSERT_NE(ActiveVenueWSDialHook(), nullptr);

  auto replayed = DialVenueWS(base::Background(), "wss://hydra.test/atmos", headers, real);
  ASSERT_TRUE(replayed);
  EXPECT_EQ((*replayed)->ReadMessage()->data, "tape");
  EXPECT_EQ(hooked_url, "wss://hydra.test/atmos");
  EXPECT_EQ(hooked_cookie, "JSESSIONID=abc");
  // The hook answered without calling the real dialer it was handed.
  EXPECT_EQ(real_dials, 0);

  auto teed = DialVenueWS(base::Background(), "wss://hydra.test/tee", headers, real);
  ASSERT_TRUE(teed);
  EXPECT_EQ((*teed)->ReadMessage()->data, "network");
  EXPECT_EQ(real_dials, 1);

  SetVenueWSDialHook(nullptr);
  EXPECT_EQ(ActiveVenueWSDialHook(), nullptr);
  // Still holds the /tee URL from the previous dial; cleared so that an empty value afterwards
  // proves the hook did not run.
  hooked_url.clear();
  auto direct = DialVenueWS(base::Background(), "wss://hydra.test/atmos", headers, real);
  ASSERT_TRUE(direct);
  EXPECT_EQ((*direct)->ReadMessage()->data, "network");
  EXPECT_EQ(real_dials, 2);
  EXPECT_EQ(hooked_url, "") << "the removed hook is not called";
}

}  // namespace venue_transport_test
}  // namespace zelvor::broker
