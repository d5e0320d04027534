/*
 * Tests the recording control against a scripted loopback server, so that what reached the venue
 * can be checked by its request count. A fixture sends requests through the process-wide venue
 * transport, and the tests switch what that transport does: live, recording or replaying. The
 * usual path is to select a cassette, send requests, retire it and then read the report, the
 * written file or the log. Because cassettes, counters and the replay-only switch belong to the
 * process, the fixture clears them around each test. The market and AI tapes run against fakes,
 * which show which transport was swapped in and which tape was retired.
 */
#include "vcr/venuevcr/recording.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "broker/deribit/deribit.h"
#include "broker/venue_transport.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"
#include "vcr/venuevcr/ladder_tape.h"
#include "vcr/venuews/venuews.h"

namespace zelvor::vcr::venuevcr {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Builds an environment lookup over a fixed map. An absent name yields an empty string, so the
// tests need no change to the real environment.
std::function<std::string(std::string_view)> recEnv(std::map<std::string, std::string> m) {
  return [m = std::move(m)](std::string_view k) {
    auto it = m.find(std::string(k));
    return it == m.end() ? std::string() : it->second;
  };
}

TEST(RecordingSettings, ModesAndPinning) {
  auto live = resolveVenueVCR(recEnv({}));
  ASSERT_TRUE(live);
  // An empty environment gives the default settings: no mode, no folder and unpinned loops.
  EXPECT_EQ(*live, venueVCRSettings{});
  auto pinned = resolveVenueVCR(recEnv({{"ZELVOR_VENUE_VCR_MODE", "replay"},
                                        {"ZELVOR_VENUE_VCR_DIR", "tapes"},
                                        {"ZELVOR_PIN_BACKGROUND_LOOPS", "1"}}));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, (venueVCRSettings{.mode = "replay", .dir = "tapes", .pinLoops = true}));
  EXPECT_TRUE(pinned->tapePinned());
  // Values that look true do not pin the loops; the comparison is with exactly "1", so even "01"
  // leaves them unpinned.
  for (const char* v : {"true", "yes", "01"}) {
    auto s = resolveVenueVCR(
        recEnv({{"ZELVOR_VENUE_VCR_MODE", "record"}, {"ZELVOR_PIN_BACKGROUND_LOOPS", v}}));
    EXPECT_FALSE(s->pinLoops) << v;
  }
  // Pinning needs a mode as well: with the mode empty, pinLoops alone has no effect on tapePinned.
  EXPECT_FALSE((venueVCRSettings{.pinLoops = true}).tapePinned());
  // The mode is matched exactly, without folding case or trimming, so " record" with its leading
  // space is refused rather than taken as live.
  for (const char* bad : {"Record", "REPLAY", "playback", " record"}) {
    auto s = resolveVenueVCR(recEnv({{"ZELVOR_VENUE_VCR_MODE", bad}}));
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Text(), std::string("ZELVOR_VENUE_VCR_MODE=") + bad +
                                    " is not a venue VCR mode (want record or replay, or unset "
                                    "for live)");
    // The typed error stays reachable behind the general one, so a caller can read the offending
    // value without parsing the text.
    const ModeError* me = base::As<ModeError>(s.error());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(me->Value, bad);
  }
}

net::Request recReq(std::string method, std::string url, std::string body = "") {
  net::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// A loopback venue and the process-wide seam; every test leaves no tape installed.
class RecordingControl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::ScriptedServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    venue_ = std::move(*s);
    testing::Answer acct = testing::Answer::JSON(200, R"({"balance":"12.5"})");
    // The two answers carry Dates five minutes apart. Replay takes its clock from them, which lets
    // a test see the venue time start at 10:00 and move to 10:05.
    acct.headers.Add("Date", "Wed, 01 May 2024 10:00:00 GMT");
    venue_->Route("GET", "/api/v3/account", acct);
    testing::Answer order = testing::Answer::JSON(200, R"({"orderId":7})");
    order.headers.Add("Date", "Wed, 01 May 2024 10:05:00 GMT");
    venue_->Route("POST", "/api/v3/order", order);
    Retire(RetireDrainTimeout);
    // Taking the count resets it. Live requests left over from an earlier test would otherwise
    // show up in the first report of this one.
    broker::TakeVenuePassthroughCount();
  }
  // Undoes what a test may have installed for the whole process: venue cassette, push channel,
  // server price tape and the replay-only switch. A switch left on would refuse live requests in
  // the next test.
  void TearDown() override {
    Retire(RetireDrainTimeout);
    venuews::Select("", "", "");
    publishLadderTape(nullptr);
    broker::SetVenueReplayOnly(false);
  }
  base::Result<net::Response> send(net::Request r) {
    // The transport is fetched anew for each request, so a request follows whichever cassette is
    // installed at that moment.
    return broker::VenueTransport()->RoundTrip(base::Context(), r);
  }
  base::Result<net::Response> account() {
    net::Request r = recReq("GET", venue_->URL() + "/api/v3/account?timestamp=1&signature=aa");
    // A recognisable key goes out with the request so that the recording can be searched for it
    // afterwards.
    r.headers.Add("X-MBX-APIKEY", "live-key");
    return send(r);
  }
  // Only the quantity varies between calls. A replayed order with another quantity therefore
  // differs from the recorded one in its body alone.
  base::Result<net::Response> order(std::string qty) {
    return send(recReq("POST", venue_->URL() + "/api/v3/order",
                       "symbol=BTCUSDT&quantity=" + qty + "&timestamp=2&signature=bb"));
  }
  std::string path(const std::string& name) { return dir_.path() + "/" + name; }

  std::unique_ptr<testing::ScriptedServer> venue_;
  testing::TempDir dir_;
  base::LogCapture log_;
};

TEST_F(RecordingControl, RecordsThenReplaysVenueHTTPThroughTheSeam) {
  const venueVCRSettings rec{.mode = "record", .dir = dir_.path()};
  ASSERT_TRUE(startVenueVCR(rec, "venue/flow"));
  EXPECT_TRUE(venueVCRActive());
  EXPECT_TRUE(log_.Contains("  VENUE VCR record MODE (ZELVOR_VENUE_VCR_MODE=record, dir=\"" +
                            dir_.path() + "\")"));
  EXPECT_TRUE(log_.Contains("  every exchange request is REAL and is written to a tape"));
  EXPECT_TRUE(log_.Contains("venue VCR: boot cassette venue/flow selected"));
  ASSERT_TRUE(account());
  auto placed = order("0.01");
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->body, R"({"orderId":7})");
  EXPECT_EQ(venue_->RequestCount(), 2u);
  // Retiring is what writes the recording, so it has to come before the file is read. The account
  // read and the order make up the 2 interactions in the log line.
  retireVenueVCROnShutdown(rec);
  EXPECT_TRUE(
      log_.Contains("venue VCR: \"venue/flow\" retired on shutdown (2 interactions, "
                    "persisted=true)"));
  auto yaml = base::ReadFile(path("venue/flow.yaml"));
  ASSERT_TRUE(yaml);
  EXPECT_THAT(*yaml, Not(HasSubstr("live-key"))) << "recordings never hold credentials";

  // Replay: nothing reaches the venue; the venue clock follows the recording.
  venue_->ClearRequests();
  const venueVCRSettings rep{.mode = "replay", .dir = dir_.path()};
  ASSERT_TRUE(startVenueVCR(rep, "venue/flow"));
  EXPECT_TRUE(
      log_.Contains("  every exchange request is served from a tape; NOTHING reaches a venue"));
  // Checked before any request is sent: selecting the cassette alone sets the clock, to the first
  // recorded Date.
  EXPECT_EQ(broker::VenueNow().Unix(), base::Time::Date(2024, 5, 1, 10, 0, 0).Unix());
  auto a = account();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->body, R"({"balance":"12.5"})");
  auto o = order("0.01");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->body, R"({"orderId":7})");
  // Replaying the order moves the clock on to its recorded Date, 10:05. The check is a lower
  // bound, so time that passes afterwards does not fail it.
  EXPECT_GE(broker::VenueNow().Unix(), base::Time::Date(2024, 5, 1, 10, 5, 0).Unix());
  // Only quantity 0.01 was recorded, so 0.02 is refused instead of being answered with the nearest
  // order. This refusal is the one unmatched request in the report below.
  auto again = order("0.02");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Text(), HasSubstr("matches no recorded write"));
  EXPECT_EQ(venue_->RequestCount(), 0u) << "replay never reaches the network";

  auto [retired, err] = Retire(RetireDrainTimeout);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(retired.Cassette, "venue/flow");
  EXPECT_EQ(retired.Mode, "replay");
  // Three requests were sent in replay, but the count stays at the two recorded interactions. The
  // single recorded order was replayed, which leaves no unconsumed write.
  EXPECT_EQ(retired.Interactions, 2);
  EXPECT_EQ(retired.Unmatched, 1);
  EXPECT_EQ(retired.UnconsumedWrites, 0);
  // The two clocks are read one after the other, so they are compared within two seconds rather
  // than for equality.
  EXPECT_LE(std::abs(broker::VenueNow().Sub(base::Time::SystemNow()).Nanoseconds()),
            (2 * base::Second).Nanoseconds())
      << "with no cassette the venue clock is the wall clock again";
}

// Deribit sends its client secret in the auth query, as the protocol wants: a recording of it
// holds neither the secret nor the bearer token.
TEST_F(RecordingControl, DeribitCredentialsNeverReachARecording) {
  venue_->Route(
      "GET", "/api/v2/public/auth",
      testing::Answer::JSON(200, R"({"result":{"access_token":"tok-live-123","expires_in":900}})"));
  venue_->Route("GET", "/api/v2/private/get_account_summary",
                testing::Answer::JSON(200, R"({"result":{"currency":"BTC","equity":1}})"));
  const venueVCRSettings rec{.mode = "record", .dir = dir_.path()};
  ASSERT_TRUE(startVenueVCR(rec, "venue/deribit"));
  auto conn = broker::deribit::NewDeribitConnector(
      "client-id-1", "s3cret-value", false, {broker::deribit::WithDeribitBaseURL(venue_->URL())});
  auto balance = conn->GetBalance(base::Background());
  ASSERT_TRUE(balance) << balance.error().Text();
  retireVenueVCROnShutdown(rec);
  auto yaml = base::ReadFile(path("venue/deribit.yaml"));
  ASSERT_TRUE(yaml);
  // Shows that the auth request is on the tape; without this, the absence checks that follow would
  // also pass on an empty recording.
  EXPECT_THAT(*yaml, HasSubstr("/api/v2/public/auth"));
  EXPECT_THAT(*yaml, Not(HasSubstr("s3cret")));
  EXPECT_THAT(*yaml, Not(HasSubstr("Bearer tok-live")));
  for (const std::string& line : log_.Lines()) EXPECT_THAT(line, Not(HasSubstr("s3cret")));
}

TEST_F(RecordingControl, LiveRequestsBetweenSelectionsAreCounted) {
  ASSERT_TRUE(account());
  ASSERT_TRUE(account());
  // One selection does two things here: it reports the two live requests sent while no cassette
  // was installed, and it puts an empty replay cassette in place. The report names no cassette
  // because none was retired.
  auto [rep, err] = SelectOptional("replay", dir_.path(), "venue/missing");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(rep.PassthroughCount, 2);
  EXPECT_EQ(rep.Cassette, "");
  venue_->ClearRequests();
  auto missed = account();
  ASSERT_FALSE(missed) << "a missing replay cassette is an empty one";
  EXPECT_THAT(missed.error().Text(), HasSubstr("no recorded read"));
  EXPECT_EQ(venue_->RequestCount(), 0u);
}

TEST_F(RecordingControl, RefusedCassettesGoLiveOnlyWhileRecording) {
  ASSERT_TRUE(base::MkdirAll(path("venue"), 0755));
  ASSERT_TRUE(
      base::WriteFileAtomic(path("venue/bad.yaml"), "---\nversion: 2\ninteractions: [x", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(path("venue/old.yaml"), "---\nversion: 1\n", 0644));
  struct Case {
    std::string mode, name, want;
  } cases[] = {
      {"replay", "venue/bad", R"(venue replay cassette "venue/bad": )"},
      {"replay", "venue/old", R"(venue replay cassette "venue/old": )"},
      {"record", "other/a",
       R"(venue record mode writes only under venue/ or desktop-ladder/ (got "other/a"))"},
      {"replay", "venue/../etc", R"(venue cassette name "venue/../etc" must not contain ..)"},
      {"Replay", "venue/a", R"(venue VCR mode "Replay" must be "record" or "replay")"},
  };
  // Only the start of each message is compared, since the parse failures go on with further detail
  // after the cassette name.
  for (const Case& c : cases) {
    auto [rep, err] = SelectOptional(c.mode, dir_.path(), c.name);
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.Text(), StartsWith(c.want));
    // Clears the server's log so that the counts of 0 and 1 below belong to this case alone.
    venue_->ClearRequests();
    if (c.mode == "replay") {
      auto missed = account();
      ASSERT_FALSE(missed) << c.name << ": replay never goes live, not even without a cassette";
      EXPECT_THAT(missed.error().Text(), HasSubstr("no recorded read"));
      EXPECT_EQ(venue_->RequestCount(), 0u) << c.name;
    } else {
      // The mode "Replay" also takes this branch: it is not the exact replay mode, so no empty
      // cassette stands in and the request reaches the server.
      ASSERT_TRUE(account()) << "no cassette is active while recording, so the venue is reached";
      EXPECT_EQ(venue_->RequestCount(), 1u) << c.name;
    }
  }
  auto boot = startVenueVCR({.mode = "replay", .dir = dir_.path()}, "venue/bad");
  ASSERT_FALSE(boot);
  EXPECT_THAT(boot.error().Text(), StartsWith(R"(venue replay cassette "venue/bad": )"));
}

TEST_F(RecordingControl, ReplayWithNoCassetteReachesNoVenue) {
  const venueVCRSettings rep{.mode = "replay", .dir = dir_.path()};
  ASSERT_TRUE(startVenueVCR(rep, ""));
  EXPECT_TRUE(broker::VenueReplayOnly());
  EXPECT_TRUE(log_.Contains("  webhook forwards are not taped: each one is refused, never sent"));
  ASSERT_FALSE(account());
  ASSERT_FALSE(order("0.01"));
  // Cleared with the empty cassette: the same.
  auto [boot, bootErr] = SelectOptional("replay", dir_.path(), "");
  ASSERT_FALSE(bootErr) << bootErr.Text();
  EXPECT_EQ(boot.Mode, "replay");
  // The read and the order refused above were counted by the empty cassette installed at start,
  // and this selection retires it. Being refused rather than sent, they add nothing to the
  // pass-through count.
  EXPECT_EQ(boot.Unmatched, 2);
  EXPECT_EQ(boot.PassthroughCount, 0);
  ASSERT_FALSE(account());
  retireVenueVCROnShutdown(rep);
  ASSERT_FALSE(account()) << "a read after the tapes were retired still does not go live";
  EXPECT_EQ(venue_->RequestCount(), 0u);

  // A process of its own records; the one above left its empty tape behind.
  Retire(RetireDrainTimeout);
  ASSERT_TRUE(startVenueVCR({.mode = "record", .dir = dir_.path()}, ""));
  // Starting in record mode also turns the replay-only switch off again; the earlier replay start
  // had set it.
  EXPECT_FALSE(broker::VenueReplayOnly());
  ASSERT_TRUE(account()) << "record mode with no cassette is live, as before";
  EXPECT_EQ(venue_->RequestCount(), 1u);
}

TEST_F(RecordingControl, BootFailsOnADamagedPushChannelTape) {
  ASSERT_TRUE(base::MkdirAll(path("venue"), 0755));
  // Truncated JSON for the push channel only. The venue cassette file is missing, which counts as
  // an empty one, so the start gets past it and fails on this tape.
  ASSERT_TRUE(base::WriteFileAtomic(path("venue/b.atmosphere.json"), "[1,", 0644));
  auto boot = startVenueVCR({.mode = "replay", .dir = dir_.path()}, "venue/b");
  ASSERT_FALSE(boot);
  EXPECT_THAT(boot.error().Text(), StartsWith("venuews: parse " + path("venue/b.atmosphere.json")));
}

TEST_F(RecordingControl, RetiringWithARequestInFlightSaysSo) {
  ASSERT_FALSE(SelectOptional("record", dir_.path(), "venue/slow").second);
  // The hold is set before the thread starts, and the arrival is awaited before the selection.
  // Together they make sure the request is in flight on "venue/slow" when that cassette is
  // replaced.
  auto held = venue_->HoldNext("GET", "/api/v3/account");
  std::thread slow([&] { EXPECT_TRUE(account()); });
  ASSERT_TRUE(held->WaitArrived(5 * base::Second));
  // A zero limit makes the drain give up at once, which gives the "after 0s" in the message.
  auto [rep, err] = selectCassette("record", dir_.path(), "venue/next", false, base::Duration{});
  // The held request must be released before the join, or the thread would never finish.
  held->Release();
  slow.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            R"(venue cassette "venue/slow" retired with 1 request(s) still in flight after 0s: )"
            "its tape may be incomplete");
  auto [next, nextErr] = Retire(RetireDrainTimeout);
  // A failed drain does not undo the selection.
  EXPECT_EQ(next.Cassette, "venue/next") << "the new cassette is active nonetheless";
}

// The cloud client's market seam as a test sees it.
class fakeMarketSetter final : public marketTransportSetter {
 public:
  std::function<std::int64_t(base::Duration)> SwapMarketTransport(
      std::shared_ptr<net::Transport> t) override {
    swaps.push_back(t);
    // Reports no reads in flight, so a market swap never waits or fails on its drain here.
    return [](base::Duration) -> std::int64_t { return 0; };
  }
  // Transports in the order they were installed; a null entry means the client's own, live one.
  std::vector<std::shared_ptr<net::Transport>> swaps;
};

TEST_F(RecordingControl, MarketTape) {
  auto setter = std::make_shared<fakeMarketSetter>();
  auto [first, e1] = swapMarketTape(setter, "replay", dir_.path(), marketCassette("venue/a"));
  ASSERT_FALSE(e1);
  ASSERT_EQ(setter->swaps.size(), 1u);
  EXPECT_EQ(setter->swaps[0], nullptr) << "a missing market file leaves market data live";
  EXPECT_TRUE(first.untaped);
  // With no earlier tape to report, the inherited keys are empty or zero, and "untaped" sits
  // beside them at the top level rather than in a nested object.
  EXPECT_EQ(*base::json::Marshal(first),
            R"({"cassette":"","mode":"","interactions":0,"unconsumed_writes":0,)"
            R"("unmatched_requests":0,"stale_reads":0,"passthrough_count":0,"untaped":true})");

  auto [second, e2] = swapMarketTape(nullptr, "record", dir_.path(), marketCassette("venue/m"));
  ASSERT_FALSE(e2) << e2.Text();
  ASSERT_EQ(setter->swaps.size(), 2u) << "the remembered setter is used";
  EXPECT_NE(setter->swaps[1], nullptr);
  EXPECT_FALSE(second.untaped);

  // An empty mode and name retire the tape without opening another, so the report is that of the
  // tape installed by the previous call.
  auto [third, e3] = swapMarketTapeDraining(nullptr, "", "", "", SignalDrainTimeout);
  ASSERT_FALSE(e3);
  EXPECT_EQ(third.report.Cassette, "venue/m.market");
  EXPECT_EQ(marketCassette(""), "");

  auto [bad, e4] = swapMarketTape(nullptr, "record", dir_.path(), "other/m.market");
  ASSERT_TRUE(e4);
  // Market tapes obey the same rule as venue cassettes on which folders may be recorded into.
  EXPECT_TRUE(base::Is(e4, ErrVenueRecordPrefix));
}

// The AI cassettes as a test sees them.
class fakeLLMSession final : public LLMTapeSession {
 public:
  explicit fakeLLMSession(std::string n) : name(std::move(n)) {}
  std::pair<LLMTapeReport, base::Error> Stop() override {
    // Returns its own name, so a test can tell which tape a swap retired.
    return {LLMTapeReport{.Cassette = name, .Mode = "replay", .Passthrough = 0}, {}};
  }
  std::string name;
};
class fakeLLMTapes final : public LLMTapes {
 public:
  base::Result<Opened> Open(std::string_view, std::string_view, std::string_view name) override {
    return Opened{.client = net::Client(),
                  .session = std::make_shared<fakeLLMSession>(std::string(name))};
  }
  std::function<std::int64_t(base::Duration)> SwapActive(std::optional<net::Client>) override {
    // The field is read when the drain runs, not when the swap is made. The function keeps a plain
    // pointer to this object, which must outlive it.
    return [this](base::Duration) { return inFlight; };
  }
  // Reads and resets in one step, as the interface asks, so a count is reported once.
  std::int64_t TakePassthroughs() override { return std::exchange(passthroughs, 0); }
  std::int64_t inFlight = 0;
  std::int64_t passthroughs = 0;
};

TEST_F(RecordingControl, AITape) {
  SetLLMTapes(nullptr);
  // Without AI cassettes installed, selecting nothing succeeds; only a named tape fails, as the
  // next check shows.
  EXPECT_FALSE(swapLLMTape("", "", "").second);
  EXPECT_TRUE(swapLLMTape("replay", "", "desktop/a").second) << "no AI cassettes in this build";

  auto tapes = std::make_shared<fakeLLMTapes>();
  SetLLMTapes(tapes);
  tapes->passthroughs = 3;
  auto [none, e1] = swapLLMTape("replay", "", "desktop/a");
  ASSERT_FALSE(e1);
  // No session was open, so the 3 comes from the pass-through counter and covers the calls made
  // before this selection.
  EXPECT_EQ(none.Passthrough, 3);
  tapes->inFlight = 1;
  auto [old, e2] = swapLLMTape("replay", "", "desktop/b");
  ASSERT_TRUE(e2);
  // The message names the retired tape, not the new one. The 30s is the default limit passed to
  // the drain; the fake answers at once, so the test does not wait.
  EXPECT_EQ(e2.Text(), R"(LLM tape "desktop/a" retired with 1 call(s) still in flight after 30s: )"
                       "its tape may be incomplete");
  tapes->inFlight = 0;
  // "desktop/b" is the tape retired here, so it became active even though the swap that installed
  // it returned an error.
  EXPECT_EQ(swapLLMTape("", "", "").first.Cassette, "desktop/b");
  // The AI cassettes are installed for the whole process, so they are removed for the tests that
  // follow.
  SetLLMTapes(nullptr);
}

}  // namespace
}  // namespace zelvor::vcr::venuevcr
