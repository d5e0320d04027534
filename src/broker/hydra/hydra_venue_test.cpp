// The connector against a fake Hydra deployment on loopback: login with the push-channel check,
// the journal reads behind positions and history, the balance from the push channel, and the
// instrument ids.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/connector.h"
#include "broker/hydra/hydra.h"
#include "broker/venue_transport.h"
#include "net/url.h"
#include "testing/fake_hydra.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::hydra {
namespace {

using testing::Answer;
using testing::FakeHydra;

// The fixture pins the clock to this instant, so windows, ages and logged times come out exact. It
// is 2023-11-14T22:13:20Z, the time shown in the instrument table's log line.
constexpr std::int64_t kVenueNow = 1700000000000;  // ms
// Milliseconds, like the journal's from and to. The login's warm-up read is this wide, which is
// how JournalReads tells it apart.
constexpr std::int64_t kMin = 60 * 1000;

// One fill as the fake's journal serves it; the defaults open a BTC long of 1 at 100. Tests name
// just the fields they change, and C++ designated initializers must follow the order of
// declaration, so moving a field here breaks them.
struct VenueRow {
  std::string code = "#7/100";
  std::string side = "BUY";
  double qty = 1;
  double price = 100;
  std::int64_t ago_ms = kMin;  // before kVenueNow
  std::string effect = "OPENING";
  std::int64_t id = 1;
  std::string symbol = "BTC/USD.crypto";
  std::string trade_code;

  std::string JSON() const {
    base::json::Value trade = base::json::Value::Object();
    // Each row has a commission of -0.5, so an opening and a closing fill together cost 1, the
    // Fees the history test expects. A closing fill has netPl as the text "1.5"; other fills have
    // it null.
    trade.Set("symbol", symbol)
        .Set("tradeSide", side)
        .Set("quantity", qty)
        .Set("fillPrice", price)
        .Set("time", kVenueNow - ago_ms)
        .Set("positionEffect", effect)
        .Set("tradeId", id)
        .Set("tradeCode", trade_code)
        .Set("commission", base::json::Value::Object().Set("USD", -0.5))
        .Set("netPl", effect == "CLOSING" ? base::json::Value("1.5") : base::json::Value());
    base::json::Value row = base::json::Value::Object();
    // positionSide is LONG even on rows that open with a SELL, while the tests expect such legs to
    // be short, so a leg's side has to come from the fill.
    row.Set("positionCode", code)
        .Set("accountId", 77)
        .Set("date", kVenueNow - ago_ms)
        .Set("positionSide", "LONG")
        .Set("tradeId", id)
        .Set("tradeHistoryTO", trade);
    return row.Dump().value();
  }
};

// The window a journal request asked for, in milliseconds.
std::int64_t WindowOf(const testing::RecordedRequest& r) {
  auto q = net::ParseQuery(r.query);
  // No test expects -1, so a query that does not parse fails the width checks. JournalReads keeps
  // such a request, as -1 differs from kMin.
  if (!q) return -1;
  return base::ParseInt(q->Get("to")).value_or(0) - base::ParseInt(q->Get("from")).value_or(0);
}

// The clock, the dial hook and the environment belong to the whole process, so TearDown has to
// undo what SetUp or a test changed there.
struct HydraVenueRig : ::testing::Test {
  void SetUp() override {
    auto f = FakeHydra::Start();
    ASSERT_TRUE(f) << f.error().Text();
    fake = std::move(*f);
    timeutil::SetClockForTest([] { return base::Time::UnixMilli(kVenueNow); });
    // The fake's push channel has a port of its own; the dial hook takes the connector there.
    SetVenueWSDialHook([f = fake.get()](const base::Context& ctx, const std::string& url,
                                        const net::Headers& headers, const AtmosphereDialer&) {
      // The real dialer still runs, so the fake sees true handshakes; just the address changes. f
      // is a plain pointer into the fixture, valid because TearDown removes the hook before fake
      // is destroyed.
      return dialAtmosphereNetwork(ctx, f->PushURLFor(url), headers);
    });
    unsetenv("HYDRA_INSTRUMENT_IDS");
    unsetenv("HYDRA_JOURNAL_WINDOW_DAYS");
  }
  void TearDown() override {
    SetVenueWSDialHook({});
    timeutil::ResetClockForTest();
    unsetenv("HYDRA_INSTRUMENT_IDS");
    unsetenv("HYDRA_JOURNAL_WINDOW_DAYS");
  }
  // Returns a new connector with no session, so its first venue call has to log in. Its sleeper
  // captures this fixture, so the connector must not outlive it.
  HydraConnectorPtr Connector() {
    return NewHydraConnector("trader", "pw", fake->URL(), false,
                             {WithHydraSleeper([this](const base::Context&, base::Duration d) {
                               waits.push_back(d);
                               // The count includes the wait just recorded: with stop_after_waits
                               // at 3, two waits succeed at once and the third returns
                               // ErrCanceled, which ends the connector's redialing.
                               if (static_cast<int>(waits.size()) >= stop_after_waits) {
                                 return base::Result<void>(base::Unexpected(base::ErrCanceled));
                               }
                               return base::Result<void>{};
                             })});
  }
  // Journal requests after the login's warm-up probe.
  std::vector<testing::RecordedRequest> JournalReads() {
    auto all = fake->HTTP().RequestsTo("/api/tradejournal");
    std::vector<testing::RecordedRequest> out;
    for (auto& r : all) {
      // The warm-up is recognised by its width alone, so another read of exactly one minute would
      // be dropped too.
      if (WindowOf(r) != kMin) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<FakeHydra> fake;
  std::vector<base::Duration> waits;
  int stop_after_waits = 1000;
  base::Context ctx = base::Background();
};

TEST_F(HydraVenueRig, LoginChecksThePushChannelAndWarmsUp) {
  auto c = Connector();
  ASSERT_TRUE(c->ValidateCredentials(ctx));
  EXPECT_EQ(c->AtmosphereTrackingID(), "trk-fake");
  EXPECT_EQ(c->csrfTokenForTest(), "csrf-fake");

  auto hs = fake->Push().Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_TRUE(hs[0].target.starts_with("/client/connector?Content-Type=text%2Fx-gwt-rpc"))
      << hs[0].target;
  // The id is 0 in the request because the channel has not issued one yet; trk-fake above is what
  // the check read back.
  EXPECT_TRUE(base::Contains(hs[0].target, "X-Atmosphere-tracking-id=0"));
  EXPECT_EQ(hs[0].headers.Get("Cookie"), "JSESSIONID=SID-1; DXTFID=dxtfid-fake");
  EXPECT_EQ(hs[0].headers.Get("Origin"), fake->URL());
  auto conn = fake->Push().WaitConnection(5 * base::Second);
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(conn->WaitClosed(5 * base::Second));  // the check closes its connection

  auto warm = fake->HTTP().RequestsTo("/api/tradejournal");
  ASSERT_EQ(warm.size(), 1u);
  EXPECT_EQ(warm[0].query, "from=1699999940000&to=1700000000000");
  EXPECT_EQ(warm[0].headers.Get("X-CSRF-Token"), "csrf-fake");
}

// A login does not depend on the push check: a refused handshake and an unreadable payload are
// each logged, and login still succeeds.
TEST_F(HydraVenueRig, PushCheckFailureDoesNotFailTheLogin) {
  fake->Push().RefuseHandshakes(403);
  base::LogCapture logs;
  auto c = Connector();
  ASSERT_TRUE(c->login(ctx));
  EXPECT_EQ(c->AtmosphereTrackingID(), "");
  EXPECT_TRUE(logs.Contains(
      "[hydra] atmosphere init skipped: hydra atmosphere: session rejected at handshake (http "
      "403)"));

  // Zero lifts the refusal. The next handshake is accepted, but its first message lacks the bars
  // that a payload such as "5|t|1|" has.
  fake->Push().RefuseHandshakes(0);
  fake->Push().OnConnect({testing::WsAction::Text("no bar here")});
  auto c2 = Connector();
  ASSERT_TRUE(c2->login(ctx));
  EXPECT_TRUE(logs.Contains("unexpected ws handshake payload: \"no bar here\""));
}

// A push connection that runs a hook when its first read begins.
class OnFirstRead final : public AtmosphereConn {
 public:
  // Takes ownership of the inner connection. The hook runs on the thread that reads, before the
  // inner read starts.
  OnFirstRead(std::unique_ptr<AtmosphereConn> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  base::Result<net::WebSocketMessage> ReadMessage() override {
    // The exchange empties hook_ before the call, so the hook runs once and later reads go
    // straight to the inner connection.
    if (auto hook = std::exchange(hook_, nullptr)) hook();
    return inner_->ReadMessage();
  }
  base::Result<void> Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<AtmosphereConn> inner_;
  std::function<void()> hook_;
};

TEST_F(HydraVenueRig, SilentPushChannelDoesNotHoldTheCheck) {
  fake->Push().OnConnect({});  // accepts, then says nothing
  // The check's deadline passes once its read waits on the silent channel, on another thread as
  // a deadline's timer would: the dial runs before it, under the check's own limit, so no
  // machine is too slow for the dial, and nothing waits for time to pass.
  auto [check_ctx, deadline_passes] = base::WithDeadlineForTest(ctx);
  // Declared outside the dial hook so that the thread outlives the callback that starts it.
  std::jthread ender;
  SetVenueWSDialHook([&, f = fake.get()](
                         const base::Context& c, const std::string& url,
                         const net::Headers& headers,
                         const AtmosphereDialer&) -> base::Result<std::unique_ptr<AtmosphereConn>> {
    auto conn = dialAtmosphereNetwork(c, f->PushURLFor(url), headers);
    if (!conn) return conn;
    return std::unique_ptr<AtmosphereConn>(std::make_unique<OnFirstRead>(
        std::move(*conn), [&] { ender = std::jthread([&] { deadline_passes(); }); }));
  });
  auto c = Connector();
  auto tid = c->doAtmosphereInit(check_ctx, "SID-x", "");
  // Assigning an empty jthread joins the running one, so its call to deadline_passes has ended
  // before the next line makes its own.
  ender = {};
  // Ends the context also when the dial failed or no read began, in which case the hook did not
  // fire.
  deadline_passes();
  ASSERT_FALSE(tid);
  EXPECT_TRUE(tid.error().Text().starts_with("ws read failed: ")) << tid.error().Text();
  auto conn = fake->Push().WaitConnection(5 * base::Second);
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(conn->WaitClosed(5 * base::Second));
}

TEST_F(HydraVenueRig, PositionsFromTheMergedJournal) {
  // Four fills over three positions. #7/1 stays open as a long of 0.5 and #7/2 as a short of 0.25;
  // #7/3 opens 1 and closes 1, so it folds to zero and yields no leg.
  fake->SetJournal({
      VenueRow{
          .code = "#7/1", .side = "BUY", .qty = 0.5, .price = 100, .ago_ms = 40 * kMin, .id = 1}
          .JSON(),
      VenueRow{
          .code = "#7/2", .side = "SELL", .qty = 0.25, .price = 101, .ago_ms = 5 * kMin, .id = 2}
          .JSON(),
      VenueRow{.code = "#7/3", .side = "BUY", .qty = 1, .ago_ms = 3 * kMin, .id = 3}.JSON(),
      VenueRow{.code = "#7/3",
               .side = "SELL",
               .qty = 1,
               .ago_ms = 2 * kMin,
               .effect = "CLOSING",
               .id = 4}
          .JSON(),
  });
  auto c = Connector();
  auto legs = c->GetPositions(ctx);
  ASSERT_TRUE(legs) << legs.error().Text();
  ASSERT_EQ(legs->size(), 2u);  // the recent read's repeats are merged away
  EXPECT_EQ((*legs)[0].ExchangePositionID, "#7/1");
  EXPECT_EQ((*legs)[0].Side, "long");
  EXPECT_EQ((*legs)[0].OpenedAt, base::Time::UnixMilli(kVenueNow - 40 * kMin));
  EXPECT_EQ((*legs)[1].Side, "short");
  // Fill 2 is 5 minutes old and lies in both the wide and the recent window. Counted twice it
  // would give 0.5.
  EXPECT_EQ((*legs)[1].Quantity, 0.25);

  auto reads = JournalReads();
  ASSERT_EQ(reads.size(), 2u);
  // The wide read comes first and spans a year by default, 31536000000 ms; the recent one covers
  // the last 30 minutes.
  EXPECT_EQ(WindowOf(reads[0]), 365 * 24 * 60 * kMin);
  EXPECT_EQ(WindowOf(reads[1]), 30 * kMin);

  // The plain symbol finds legs whose journal symbol is BTC/USD.crypto. Two BTC legs are open, and
  // the first, #7/1, is returned.
  auto one = c->GetPosition(ctx, "BTCUSD");
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->ExchangePositionID, "#7/1");
  // Having no position is a successful result without a value, not an error.
  auto none = c->GetPosition(ctx, "ETH/USD.crypto");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(fake->Logins(), 1);

  // The setting takes effect on a connector that already exists, so it is read at the time of the
  // call.
  setenv("HYDRA_JOURNAL_WINDOW_DAYS", "30", 1);
  fake->HTTP().ClearRequests();
  ASSERT_TRUE(c->GetPositions(ctx));
  EXPECT_EQ(WindowOf(JournalReads()[0]), 30 * 24 * 60 * kMin);
}

// The journal is read over a window. A leg opened before it shows only what closed inside it:
// a BTC long of 2 opened 40 days ago, half closed yesterday, would fold from a 30-day window to a
// short of 1, and one closed whole inside the window to a short of 2. Its size cannot be read;
// the other legs' can.
TEST_F(HydraVenueRig, ALegOpenedBeforeTheJournalsWindowIsNotSizedFromItsCloses) {
  setenv("HYDRA_JOURNAL_WINDOW_DAYS", "30", 1);
  const std::int64_t day = 24 * 60 * kMin;
  // The 30-day window hides the BTC opening at 40 days and shows its close of 1 from yesterday.
  // The ETH leg opened inside the window, so its size of 3 is known.
  fake->SetJournal({
      VenueRow{.code = "#7/9", .side = "BUY", .qty = 2, .ago_ms = 40 * day, .id = 1}.JSON(),
      VenueRow{
          .code = "#7/9", .side = "SELL", .qty = 1, .ago_ms = day, .effect = "CLOSING", .id = 2}
          .JSON(),
      VenueRow{.code = "#7/5",
               .side = "BUY",
               .qty = 3,
               .ago_ms = day,
               .id = 3,
               .symbol = "ETH/USD.crypto"}
          .JSON(),
  });
  auto c = Connector();
  auto legs = c->GetPositions(ctx);
  // The streamed text is evaluated only when the assertion fails, which is when legs holds a
  // value, so reading through it there is valid.
  ASSERT_FALSE(legs) << "the BTC leg would read as a short of "
                     << (legs->empty() ? 0 : legs->front().Quantity);
  // The typed error carries both halves of the answer: the symbols whose size is unknown and the
  // legs that could be read.
  const UnreadPositionRows* part = base::As<UnreadPositionRows>(legs.error());
  ASSERT_NE(part, nullptr) << legs.error().Text();
  EXPECT_EQ(part->unread, std::vector<std::string>{HydraBookSymbol("BTCUSD")});
  ASSERT_EQ(part->read.size(), 1u);
  EXPECT_EQ(part->read[0].ExchangePositionID, "#7/5");

  EXPECT_FALSE(c->GetPosition(ctx, "BTCUSD")) << "a leg of unknown size read as flat or short";
  auto eth = c->GetPosition(ctx, "ETHUSD");
  ASSERT_TRUE(eth) << eth.error().Text();
  ASSERT_TRUE(eth->has_value());
  EXPECT_EQ((*eth)->Quantity, 3);
}

TEST_F(HydraVenueRig, LapsedMessageBusCostsOneReLogin) {
  auto c = Connector();
  ASSERT_TRUE(c->login(ctx));
  fake->HTTP().Once("GET", "/api/tradejournal",
                    Answer::JSON(409, R"({"errorCode":"NO_MESSAGE_BUS"})"));
  base::LogCapture logs;
  ASSERT_TRUE(c->GetPositions(ctx));
  EXPECT_EQ(fake->Logins(), 2);
  EXPECT_TRUE(logs.Contains("[hydra] the message bus lapsed (409 NO_MESSAGE_BUS)"));

  // A second lapse right after the re-login's warm-up is returned; there is no third read.
  fake->HTTP().Once("GET", "/api/tradejournal", Answer::JSON(409, "NO_MESSAGE_BUS"));
  // Queued answers are used in order: the first read, the re-login's warm-up, the repeated read.
  // Without this middle answer the warm-up would take the second 409.
  fake->HTTP().Once("GET", "/api/tradejournal", Answer::JSON(200, "[]"));  // warm-up
  fake->HTTP().Once("GET", "/api/tradejournal", Answer::JSON(409, "NO_MESSAGE_BUS again"));
  auto twice = c->GetPositions(ctx);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "get positions: tradejournal: HTTP 409: NO_MESSAGE_BUS again");
  EXPECT_NE(base::As<hydraBusLapsedError>(twice.error()), nullptr);
  // One login at the start and one for each of the two lapses.
  EXPECT_EQ(fake->Logins(), 3);

  // A 409 without the marker is a plain failure.
  fake->HTTP().Once("GET", "/api/tradejournal", Answer::JSON(409, "CONFLICT"));
  auto plain = c->GetPositions(ctx);
  ASSERT_FALSE(plain);
  EXPECT_EQ(base::As<hydraBusLapsedError>(plain.error()), nullptr);
  EXPECT_EQ(fake->Logins(), 3);
}

TEST_F(HydraVenueRig, JournalFailures) {
  auto c = Connector();
  ASSERT_TRUE(c->login(ctx));
  fake->ExpireSession();
  base::LogCapture logs;
  // The 401 goes back to the caller and the session is dropped, with no retry as there is for a
  // lapsed bus. The next call then logs in by itself.
  auto r = c->GetPositions(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "get positions: tradejournal: HTTP 401: session expired");
  EXPECT_FALSE(c->hasSession());
  EXPECT_TRUE(logs.Contains("[hydra] HTTP 401 on an authenticated request"));
  ASSERT_TRUE(c->GetPositions(ctx));
  EXPECT_EQ(fake->Logins(), 2);

  // The quantity is text here where VenueRow writes a number, and other fields are absent. A row
  // that does not decode fails the whole call instead of being left out.
  fake->SetJournal({R"({"positionCode":"#7/1","tradeHistoryTO":{"quantity":"0.5"}})"});
  auto bad = c->GetPositions(ctx);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("get positions: tradejournal decode: "))
      << bad.error().Text();

  // A failing recent read falls back to the wide one.
  fake->SetJournal({VenueRow{}.JSON()});
  // The first answer goes to the wide read and the 502 to the recent one, so the single leg comes
  // from the wide read.
  fake->HTTP().Once("GET", "/api/tradejournal", Answer::JSON(200, "[" + VenueRow{}.JSON() + "]"));
  fake->HTTP().Once("GET", "/api/tradejournal", Answer::Text(502, "gateway"));
  auto legs = c->GetPositions(ctx);
  ASSERT_TRUE(legs) << legs.error().Text();
  EXPECT_EQ(legs->size(), 1u);
  EXPECT_TRUE(logs.Contains(
      "[hydra] fetchTradeJournal: recent-window merge read failed, falling back to the wide read "
      "alone: tradejournal: HTTP 502: gateway"));
}

TEST_F(HydraVenueRig, BalanceAndAccountFromThePushChannel) {
  // Equity arrives as text and openPl as a number, and both are accepted. The last frame has an
  // equity of 1, yet the balance must be 1000.5, so the first metrics frame decides.
  fake->SetPushFrames({
      FakeHydra::PushMessage("POSITIONS", "[]"),
      FakeHydra::PushMessage(
          "ACCOUNT_METRICS",
          R"({"accountId":"A-1","allMetrics":{"equity":"1000.5","availableBalance":null,"availableFunds":900,"openPl":12,"initialMargin":40}})"),
      FakeHydra::PushMessage("ACCOUNT_METRICS", R"({"allMetrics":{"equity":1}})"),
  });
  auto c = Connector();
  auto b = c->GetBalance(ctx);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->TotalBalance, 1000.5);
  // availableBalance is null in the frame, so the value is taken from availableFunds.
  EXPECT_EQ(b->AvailableBalance, 900);
  EXPECT_EQ(b->UnrealizedPnL, 12);
  EXPECT_EQ(b->MarginUsed, 40);
  EXPECT_EQ(b->Shape, "mark_to_market");

  auto info = c->GetAccountInfo(ctx);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->AccountID, "hydra-main");
  EXPECT_EQ(info->BrokerType, "hydra");
  EXPECT_EQ(info->TotalBalance, 1000.5);
  EXPECT_EQ(info->Leverage, 1.0);
  EXPECT_EQ(info->PositionMode, "one-way");
  EXPECT_EQ(info->MarginMode, "cross");

  // The login's check and the two reads each closed their connection.
  for (int i = 0; i < 3; ++i) {
    auto conn = fake->Push().WaitConnection(5 * base::Second);
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(conn->WaitClosed(5 * base::Second));
  }
}

TEST_F(HydraVenueRig, BalanceWithoutMetrics) {
  // Each connection sends another frame and closes: the runner redials with back-off until
  // the wait is cut short.
  fake->Push().OnConnect({testing::WsAction::Text("5|t|1|"),
                          testing::WsAction::Text(FakeHydra::PushMessage("POSITIONS", "[]")),
                          testing::WsAction::Close()});
  // Lets two redials happen and ends the wait at the third request to sleep.
  stop_after_waits = 3;
  auto c = Connector();
  auto b = c->GetBalance(ctx);
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), ErrHydraBalanceUnavailable));
  EXPECT_EQ(b.error().Text(),
            "hydra/DXTrade balance feed delivered no account metrics in time: no ACCOUNT_METRICS "
            "frame within 20s");
  ASSERT_EQ(waits.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // The delays double, 1, 2 and 4 seconds, and each may be off by 20 percent: the third may lie
    // between 3.2 and 4.8. The tiny addend absorbs rounding.
    EXPECT_NEAR(waits[i].Seconds(), 1 << i, 0.2 * (1 << i) + 1e-9);
  }

  // The caller's own deadline ends the wait for an idle channel.
  fake->SetPushFrames({FakeHydra::PushMessage("POSITIONS", "[]")});
  // Much shorter than the feed's 20s limit, on a channel that stays open without metrics. The
  // caller gets the same error as when that limit ends the wait.
  auto [short_ctx, cancel] = base::WithTimeout(ctx, 200 * base::Millisecond);
  auto idle = c->GetBalance(short_ctx);
  cancel();
  ASSERT_FALSE(idle);
  EXPECT_TRUE(base::Is(idle.error(), ErrHydraBalanceUnavailable));

  // A refused handshake drops the session.
  fake->Push().RefuseHandshakes(401);
  // A 401 at the handshake gives an auth error in place of the balance error, and dropping the
  // session makes the next call log in anew.
  auto refused = c->GetBalance(ctx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrAtmosphereAuthExpired));
  EXPECT_FALSE(c->hasSession());
}

TEST_F(HydraVenueRig, SessionProbe) {
  auto c = Connector();
  ASSERT_TRUE(c->ProbeSession(ctx));
  auto reads = JournalReads();
  ASSERT_EQ(reads.size(), 1u);
  // Two minutes, so the width differs from the warm-up's; a one-minute probe would vanish from
  // JournalReads.
  EXPECT_EQ(WindowOf(reads[0]), 2 * kMin);

  fake->HTTP().Once("GET", "/api/tradejournal", Answer::Text(500, "down"));
  auto failed = c->ProbeSession(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "hydra session probe: tradejournal: HTTP 500: down");

  fake->HTTP().Route("POST", "/api/auth/login", Answer::Text(403, "no"));
  // Without this the probe would use the session it has and not reach the refused login.
  c->InvalidateSession();
  auto refused = c->ProbeSession(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "hydra session probe: login failed: HTTP 403: no");
  // The mapping works without a session, as the login has just been refused. The canonical quote
  // is USDT though the venue's is USD.
  EXPECT_EQ(c->CanonicalSymbol("BTC/USD.crypto"), "BTCUSDT");
}

TEST_F(HydraVenueRig, TradeHistoryFromTheJournal) {
  const std::int64_t day = 24 * 60 * kMin;
  // Two closed trades, a long #7/1 and a short #7/2, then #7/3 still open and #7/4 opened 400 days
  // ago, before the longest window.
  fake->SetJournal({
      VenueRow{.code = "#7/1",
               .side = "BUY",
               .qty = 1,
               .price = 100,
               .ago_ms = 50 * kMin,
               .id = 1,
               .trade_code = "T1"}
          .JSON(),
      VenueRow{.code = "#7/1",
               .side = "SELL",
               .qty = 1,
               .price = 110,
               .ago_ms = 20 * kMin,
               .effect = "CLOSING",
               .id = 2}
          .JSON(),
      VenueRow{.code = "#7/2", .side = "SELL", .qty = 2, .price = 90, .ago_ms = 45 * kMin, .id = 3}
          .JSON(),
      VenueRow{.code = "#7/2",
               .side = "BUY",
               .qty = 2,
               .price = 80,
               .ago_ms = 30 * kMin,
               .effect = "CLOSING",
               .id = 4}
          .JSON(),
      VenueRow{.code = "#7/3", .side = "BUY", .qty = 1, .ago_ms = 10 * kMin, .id = 5}.JSON(),
      VenueRow{.code = "#7/4", .side = "BUY", .qty = 1, .ago_ms = 400 * day, .id = 6}.JSON(),
  });
  auto c = Connector();
  auto since = base::Time::UnixMilli(kVenueNow - 10 * kMin);
  auto h = c->TradeHistory(ctx, since);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->Window, base::Hour);  // 10 minutes is widened to the 1 h floor
  EXPECT_TRUE(h->Closed.empty());    // both trades closed before `since`
  EXPECT_EQ(h->OpenSkipped, 1);

  fake->HTTP().ClearRequests();
  auto all = c->TradeHistory(ctx, base::Time::UnixMilli(kVenueNow - 730 * day));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Window, 365 * 24 * base::Hour);
  ASSERT_EQ(JournalReads().size(), 1u);  // one read, no merge
  ASSERT_EQ(all->Closed.size(), 2u);
  // The short closed 30 minutes ago and comes before the long closed 20 minutes ago, though the
  // long was opened first, 50 minutes ago against 45.
  EXPECT_EQ(all->Closed[0].Side, "short");
  EXPECT_EQ(all->Closed[0].Quantity, 2);
  EXPECT_EQ(all->Closed[1].Side, "long");
  EXPECT_EQ(all->Closed[1].OpenTradeID, "T1");
  EXPECT_EQ(all->Closed[1].ExitPrice, 110);
  // Taken from the closing fill's netPl; the prices alone would give (110 - 100) * 1 = 10.
  EXPECT_EQ(all->Closed[1].RealizedPnL, 1.5);
  EXPECT_EQ(all->Closed[1].Fees, 1);
  EXPECT_EQ(all->OpenSkipped, 1);  // the 400-day-old fill lies outside the window

  // A zero time means no lower bound and gets the 365-day cap as well.
  auto unbounded = c->TradeHistory(ctx, base::Time());
  ASSERT_TRUE(unbounded);
  EXPECT_EQ(unbounded->Window, 365 * 24 * base::Hour);
}

// ---- instrument ids ----

std::string InstrumentsFrame(const std::string& items) {
  return FakeHydra::PushMessage("INSTRUMENTS", items);
}
// The two frames name the id differently, "id" in INSTRUMENTS and "instrumentId" here, and the
// multiplier comes with INSTRUMENTS.
std::string VisibilityFrame(const std::string& items) {
  return FakeHydra::PushMessage("INSTRUMENTS_VISIBILITY", items);
}

TEST_F(HydraVenueRig, InstrumentIDFromAgreeingFrames) {
  fake->SetPushFrames({
      InstrumentsFrame(
          R"([{"id":11,"symbol":"BTC/USD.crypto","multiplier":1},{"id":12,"symbol":"ETH/USD.crypto","multiplier":1}])"),
      VisibilityFrame(R"([{"symbol":"BTC/USD.crypto","instrumentId":11}])"),
  });
  auto c = Connector();
  base::LogCapture logs;
  auto id = c->resolveInstrumentID(ctx, " BTC/USD.crypto ");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 11);
  // The lookup caches the whole table, not just the symbol asked for. ETH is missing from the
  // visibility frame, which does not count as a disagreement.
  EXPECT_EQ(c->cachedInstrumentID("ETH/USD.crypto"), 12);
  EXPECT_TRUE(
      logs.Contains("[hydra] instrument table cached from INSTRUMENTS+INSTRUMENTS_VISIBILITY at "
                    "2023-11-14T22:13:20Z: 2 symbol(s), 2 new"));
  EXPECT_FALSE(logs.Contains("MULTIPLIER DRIFT"));

  const auto dials = fake->Push().Handshakes().size();
  auto again = c->resolveInstrumentID(ctx, "ETH/USD.crypto");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 12);
  EXPECT_EQ(fake->Push().Handshakes().size(), dials);  // served from the cache

  // Ending the session also empties the id cache, so the next lookup dials again.
  c->InvalidateSession();
  EXPECT_FALSE(c->cachedInstrumentID("ETH/USD.crypto"));
  ASSERT_TRUE(c->resolveInstrumentID(ctx, "ETH/USD.crypto"));
  EXPECT_GT(fake->Push().Handshakes().size(), dials);
}

TEST_F(HydraVenueRig, MultiplierDriftIsWarnedAndTheIDStillUsed) {
  fake->SetPushFrames({InstrumentsFrame(R"([{"id":11,"symbol":"BTC/USD.crypto","multiplier":10}])"),
                       VisibilityFrame(R"([{"symbol":"BTC/USD.crypto","instrumentId":11}])")});
  auto c = Connector();
  base::LogCapture logs;
  auto id = c->resolveInstrumentID(ctx, "BTC/USD.crypto");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 11);
  EXPECT_TRUE(logs.Contains(
      "[hydra] MULTIPLIER DRIFT for BTC/USD.crypto: the venue says 10, hydraInstruments says 1."));
}

TEST_F(HydraVenueRig, DisagreeingFramesFallBackToTheJournal) {
  fake->SetPushFrames({InstrumentsFrame(R"([{"id":11,"symbol":"BTC/USD.crypto"}])"),
                       VisibilityFrame(R"([{"symbol":"BTC/USD.crypto","instrumentId":13}])")});
  // The id is the part between # and / in a position code, so "#7/5679" gives 7. "5678" has no
  // such part and "#9/1" belongs to ETH, so neither may supply the BTC id.
  fake->SetJournal({VenueRow{.code = "5678", .id = 1}.JSON(),
                    VenueRow{.code = "#7/5679", .id = 2}.JSON(),
                    VenueRow{.code = "#9/1", .id = 3, .symbol = "ETH/USD.crypto"}.JSON()});
  auto c = Connector();
  base::LogCapture logs;
  auto id = c->resolveInstrumentID(ctx, "BTC/USD.crypto");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 7);
  EXPECT_TRUE(logs.Contains(
      "[hydra] instrument table unavailable from the Atmosphere bus (hydra: the venue's two "
      "instrument frames disagree, so no id can be trusted: BTC/USD.crypto: INSTRUMENTS=11 "
      "INSTRUMENTS_VISIBILITY=13) -- falling back to journal/override"));
  EXPECT_EQ(c->cachedInstrumentID("BTC/USD.crypto"), 7);

  // Neither the frames, the journal nor the setting: no id, and no guess.
  fake->SetJournal({});
  auto unknown = c->resolveInstrumentID(ctx, "XAU/USD.metal");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrHydraInstrumentUnknown));
  EXPECT_TRUE(unknown.error().Text().starts_with(
      "hydra: DXTrade instrument id could not be resolved for symbol: \"XAU/USD.metal\" "
      "(Atmosphere INSTRUMENTS frame"))
      << unknown.error().Text();
  // The symbol is trimmed to nothing and refused with a message of its own.
  auto empty = c->resolveInstrumentID(ctx, "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(),
            "hydra: DXTrade instrument id could not be resolved for symbol: empty symbol");
}

TEST_F(HydraVenueRig, VisibilityFrameAloneBuildsTheTable) {
  fake->Push().OnConnect({testing::WsAction::Text("5|t|1|"),
                          testing::WsAction::Text(VisibilityFrame(
                              R"([{"symbol":"BTC/USD.crypto","instrumentId":21}])")),
                          testing::WsAction::Close()});
  auto c = Connector();
  base::LogCapture logs;
  // Called directly to look at the table itself. The connection closes after the one frame, and
  // the fetch builds the table from what has arrived.
  auto table = c->fetchInstrumentTable(ctx);
  ASSERT_TRUE(table) << table.error().Text();
  EXPECT_EQ(table->source, "INSTRUMENTS_VISIBILITY");
  EXPECT_EQ(table->byVenueSymbol.at("BTC/USD.crypto").id, 21);
  EXPECT_TRUE(logs.Contains(
      "[hydra] instrument table built from INSTRUMENTS_VISIBILITY alone (1 symbols) -- the "
      "cross-check frame did not arrive"));
  EXPECT_TRUE(waits.empty());  // one attempt: no reconnection
}

TEST_F(HydraVenueRig, InstrumentIDFromTheSetting) {
  // The push channel closes at once and the journal names nothing.
  fake->Push().OnConnect({testing::WsAction::Text("5|t|1|"), testing::WsAction::Close()});
  // Spaces around entries, names and ids are accepted. An id of 0 and one that is no number are
  // logged and ignored, and the good entry next to them still counts.
  setenv("HYDRA_INSTRUMENT_IDS", " BTC/USD.crypto = 1234 , ETH/USD.crypto=0, XAU=abc, junk ", 1);
  auto c = Connector();
  base::LogCapture logs;
  auto id = c->resolveInstrumentID(ctx, "BTC/USD.crypto");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 1234);
  EXPECT_TRUE(logs.Contains(
      "[hydra] instrument table unavailable from the Atmosphere bus (no INSTRUMENTS or "
      "INSTRUMENTS_VISIBILITY frame within 20s)"));
  EXPECT_TRUE(logs.Contains(
      "[hydra] instrument id for BTC/USD.crypto taken from HYDRA_INSTRUMENT_IDS (=1234); the "
      "venue's own table did not answer"));
  EXPECT_TRUE(logs.Contains(
      "[hydra] HYDRA_INSTRUMENT_IDS: ignoring \"ETH/USD.crypto=0\" -- not a positive integer id"));
  EXPECT_TRUE(logs.Contains("[hydra] HYDRA_INSTRUMENT_IDS: ignoring \"XAU=abc\""));

  auto eth = c->resolveInstrumentID(ctx, "ETH/USD.crypto");
  ASSERT_FALSE(eth);
  EXPECT_TRUE(base::Is(eth.error(), ErrHydraInstrumentUnknown));

  setenv("HYDRA_INSTRUMENT_IDS", "A=1,A=2", 1);
  // With duplicates the last entry wins.
  EXPECT_EQ(hydraInstrumentOverrides()->at("A"), 2);
  setenv("HYDRA_INSTRUMENT_IDS", "A=0", 1);
  // When no entry is usable the result holds no value, rather than an empty map.
  EXPECT_FALSE(hydraInstrumentOverrides());
}

}  // namespace
}  // namespace zelvor::broker::hydra
