// What every road that closes a twin or moves its stop records, whichever road it is: a close
// leaves its record before it goes out, and a restart reads back a close the app was cut off
// from (booked once, never sent again); a stop move that leaves no stop says so on the twin.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "poller/close_test_util.h"
#include "poller/manual.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/order_intents.h"
#include "store/seen.h"
#include "store/twin_store.h"

namespace zelvor::poller {
namespace twin_roads_test {

using closefakes::FakeExecState;
using closefakes::FakeReporter;
using closefakes::ProbingFakeExecutor;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const base::Time kCloseNow = base::Time::UnixNano(1'740'830'400'000'000'000);

class EventList : public ProtectionSource {
 public:
  base::Result<zelvor::ProtectionEventsResponse> AgentProtectionEvents(const base::Context&,
                                                                       std::string_view, int,
                                                                       int) override {
    return zelvor::ProtectionEventsResponse{.Items = events};
  }
  std::vector<zelvor::ProtectionEvent> events;
};

zelvor::ProtectionEvent closeEvent(std::string id, std::string type, double fraction = 0) {
  zelvor::ProtectionEvent e{.ID = std::move(id), .EventType = std::move(type), .Symbol = "BTCUSDT"};
  if (fraction > 0) e.ExecutedCloseFraction = fraction;
  return e;
}

// A poller with in-memory stores over one executor that can read the leg's size at the venue,
// as a program with its state files is before and after a restart.
struct CloseApp {
  explicit CloseApp(std::shared_ptr<store::OrderIntents> intents,
                    std::shared_ptr<store::TwinStore> twins) {
    state->open_leg = {2, true};
    p.Executor = std::make_shared<ProbingFakeExecutor>(state);
    p.Twins = std::move(twins);
    p.Intents = std::move(intents);
    p.TradeLog = std::make_shared<store::TradeLog>();
    p.ProtectionLog = std::make_shared<store::ProtectionLog>();
    p.SignalLog = std::make_shared<store::SignalLog>();
    p.ProtectionSeen = std::make_shared<store::SeenProtection>();
    p.Protection = events;
    p.Reporter = reporter;
    p.Now = [] { return kCloseNow; };
    p.Logf = [this](std::string_view m) {
      std::lock_guard lock(mu);
      lines.emplace_back(m);
    };
  }
  store::Twin open(double qty = 2, std::string origin = "mirror") {
    store::Twin t{.Slug = "abc",
                  .Symbol = "BTCUSDT",
                  .Side = "long",
                  .EntryPrice = 100,
                  .Qty = qty,
                  .RealRecordID = "rec-1",
                  .Origin = std::move(origin)};
    EXPECT_TRUE(p.Twins->Open(t.Symbol, t));
    EXPECT_TRUE(p.TradeLog->Open({.ID = "rec-1", .Slug = "abc", .Symbol = "BTCUSDT",
                                  .Side = "long", .Qty = qty}));
    return t;
  }
  std::optional<store::Twin> twin() { return p.Twins->GetLeg("", "BTCUSDT", "long"); }
  std::vector<std::string> closes() {
    std::vector<std::string> out;
    for (const std::string& c : state->calls)
      if (c.starts_with("Close")) out.push_back(c);
    return out;
  }
  bool logged(std::string_view part) {
    std::lock_guard lock(mu);
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  Poller p;
  std::shared_ptr<FakeExecState> state = std::make_shared<FakeExecState>();
  std::shared_ptr<FakeReporter> reporter = std::make_shared<FakeReporter>();
  std::shared_ptr<EventList> events = std::make_shared<EventList>();
  std::mutex mu;
  std::vector<std::string> lines;
};

// Every road that closes a twin records the close before it reaches the venue, and the record
// ends once the road has written what the close did. (Before, only the exit signals' did: a crash
// between any other close's fill and its twin write left a twin that the next pass, or the
// user's next press, closed again.)
TEST(CloseIntents, EveryRoadRecordsItsCloseBeforeItGoesOut) {
  struct Road {
    std::string name;
    std::string origin;
    double pct;
    std::string kind;
    std::function<void(CloseApp&, const store::Twin&)> run;
  };
  const std::vector<Road> roads = {
      {"manual close", "local", 100, "close",
       [](CloseApp& a, const store::Twin&) {
         ASSERT_TRUE(a.p.ManualClose(base::Background(), "", "BTCUSDT", 100));
       }},
      {"flatten-all", "local", 100, "close",
       [](CloseApp& a, const store::Twin&) {
         EXPECT_TRUE(AllFlat(a.p.FlattenAll(base::Background())));
       }},
      {"protection pass", "local", 50, "close",
       [](CloseApp& a, const store::Twin& t) {
         PollerTestPeer(a.p).LocalClose(t, 50, "local_partial_tp");
       }},
      {"mirrored proactive exit", "mirror", 100, "close",
       [](CloseApp& a, const store::Twin&) {
         a.events->events = {closeEvent("e1", "proactive_exit")};
         a.p.ProcessProtectionEvents(base::Background(), "abc");
       }},
      {"mirrored partial take-profit", "mirror", 50, "close",
       [](CloseApp& a, const store::Twin&) {
         a.events->events = {closeEvent("e2", "proactive_partial_tp", 0.5)};
         a.p.ProcessProtectionEvents(base::Background(), "abc");
       }},
      {"exit signal", "mirror", 100, "exit",
       [](CloseApp& a, const store::Twin&) {
         zelvor::Signal s{.ID = 7, .Symbol = "BTCUSDT", .Action = "sell"};
         EXPECT_TRUE(PollerTestPeer(a.p).Exit("abc", s).done);
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    auto intents = std::make_shared<store::OrderIntents>();
    CloseApp app(intents, std::make_shared<store::TwinStore>());
    const store::Twin t = app.open(2, road.origin);
    std::vector<store::OrderIntent> at_venue;
    app.state->on_close = [&] { at_venue = intents->All(); };
    app.state->closes = {exec::CloseFill{
        .Price = 110, .Quantity = 2 * road.pct / 100, .OrderID = "c-1"}};

    road.run(app, t);

    ASSERT_THAT(app.closes(), SizeIs(1));
    ASSERT_THAT(at_venue, SizeIs(1)) << "recorded before the close went out";
    EXPECT_EQ(at_venue[0].Kind, road.kind);
    EXPECT_EQ(at_venue[0].State, "sent");
    EXPECT_EQ(at_venue[0].Symbol, "BTCUSDT");
    EXPECT_EQ(at_venue[0].Side, "long");
    EXPECT_EQ(at_venue[0].Quantity, 2);
    EXPECT_EQ(at_venue[0].ClosePct, road.pct);
    EXPECT_THAT(intents->All(), IsEmpty()) << "ended once the close was written";
  }
}

// The disk as a crash between the venue's fill of a manual close and the twin write leaves it:
// the twin as it was, and the close's record. After the restart the close is read back at the
// venue and booked; until then, and after, no second close reaches the venue.
TEST(CloseIntents, AManualCloseCutOffByACrashIsReadBackNotSentAgain) {
  auto twins = std::make_shared<store::TwinStore>();
  std::vector<store::OrderIntent> on_disk;
  {
    CloseApp before(std::make_shared<store::OrderIntents>(), twins);
    before.open(2, "local");
    before.state->on_close = [&] { on_disk = before.p.Intents->All(); };
    before.state->closes = {exec::CloseFill{.Price = 110, .Quantity = 2, .OrderID = "c-1"}};
    ASSERT_TRUE(before.p.ManualClose(base::Background(), "", "BTCUSDT", 100));
    ASSERT_THAT(on_disk, SizeIs(1));
  }
  // The twin file was not written after the fill.
  auto restarted_twins = std::make_shared<store::TwinStore>();
  auto intents = std::make_shared<store::OrderIntents>();
  for (const store::OrderIntent& in : on_disk) ASSERT_TRUE(intents->Put(in));
  CloseApp app(intents, restarted_twins);
  app.open(2, "local");
  app.state->open_leg = {0, true};  // the venue closed it before the crash

  // A second press before the read-back sends nothing.
  auto early = app.p.ManualClose(base::Background(), "", "BTCUSDT", 100);
  ASSERT_FALSE(early);
  EXPECT_THAT(early.error().Text(), HasSubstr("still being read back"));
  EXPECT_THAT(app.closes(), IsEmpty());

  PollerTestPeer(app.p).SettleOrderIntents();
  EXPECT_FALSE(app.twin()) << "booked as closed";
  EXPECT_THAT(intents->All(), IsEmpty());
  ASSERT_THAT(app.reporter->closes, SizeIs(1));
  EXPECT_EQ(app.reporter->closes[0].ID, "rec-1");
  EXPECT_EQ(app.reporter->closes[0].ExitQuantity, 2);
  EXPECT_FALSE(app.reporter->closes[0].ExitPrice);
  EXPECT_EQ(app.reporter->closes[0].Note,
            "manual close (closed before the app restarted; the exit price was not read back)");
  EXPECT_TRUE(app.p.TradeLog->Recent(0).at(0).ClosedAt.has_value());

  auto again = app.p.ManualClose(base::Background(), "", "BTCUSDT", 100);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "no open position");
  EXPECT_THAT(app.closes(), IsEmpty()) << "never sent again";
}

// A mirrored partial take-profit cut off the same way: its share is booked from the venue's
// read-back, and the event offered again takes no second share.
TEST(CloseIntents, AMirroredPartialTakeProfitCutOffByACrashTakesItsShareOnce) {
  const zelvor::ProtectionEvent e = closeEvent("p1", "proactive_partial_tp", 0.5);
  std::vector<store::OrderIntent> on_disk;
  {
    CloseApp before(std::make_shared<store::OrderIntents>(),
                    std::make_shared<store::TwinStore>());
    before.open(2);
    before.state->on_close = [&] { on_disk = before.p.Intents->All(); };
    before.state->closes = {exec::CloseFill{.Price = 110, .Quantity = 1, .OrderID = "c-1"}};
    before.events->events = {e};
    before.p.ProcessProtectionEvents(base::Background(), "abc");
    ASSERT_THAT(on_disk, SizeIs(1));
  }
  auto intents = std::make_shared<store::OrderIntents>();
  for (const store::OrderIntent& in : on_disk) ASSERT_TRUE(intents->Put(in));
  CloseApp app(intents, std::make_shared<store::TwinStore>());
  app.open(2);
  app.state->open_leg = {1, true};

  PollerTestPeer(app.p).SettleOrderIntents();
  ASSERT_TRUE(app.twin());
  EXPECT_EQ(app.twin()->Qty, 1) << "the share taken before the crash";
  app.events->events = {e};
  app.p.ProcessProtectionEvents(base::Background(), "abc");

  EXPECT_THAT(app.closes(), IsEmpty()) << "no second share";
  EXPECT_EQ(app.twin()->Qty, 1);
  EXPECT_TRUE(app.p.ProtectionSeen->Has("abc", e.EventType, e.ID));
  EXPECT_TRUE(app.logged("carried out before the app restarted -- NOT closing another share"));
}

// A stop move that ends with no stop of this app resting (ErrProtectionLost) leaves the twin
// claiming no venue stop, on every road that moves one. (Before, only the manual protect said
// so: after the pass's or a mirrored event's "stop not confirmed", the position card still
// showed the stop as held at the venue.)
TEST(StopMoves, ALostStopIsRecordedAsNotAtTheVenueOnEveryRoad) {
  struct Road {
    std::string name;
    std::string origin;
    std::function<void(CloseApp&, const store::Twin&)> run;
  };
  const std::vector<Road> roads = {
      {"manual protect", "local",
       [](CloseApp& a, const store::Twin&) {
         EXPECT_FALSE(a.p.ManualProtect(base::Background(), "", "BTCUSDT", 95, std::nullopt));
       }},
      {"protection pass", "local",
       [](CloseApp& a, const store::Twin& t) { PollerTestPeer(a.p).LocalStop(t, 95); }},
      {"mirrored stop event", "mirror",
       [](CloseApp& a, const store::Twin&) {
         zelvor::ProtectionEvent e = closeEvent("s1", "trailing_stop_adjusted");
         e.NewStop = 95;
         a.events->events = {e};
         a.p.ProcessProtectionEvents(base::Background(), "abc");
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    CloseApp app(std::make_shared<store::OrderIntents>(), std::make_shared<store::TwinStore>());
    store::Twin t = app.open(2, road.origin);
    ASSERT_TRUE(app.p.Twins->MutateTwin(t, [](store::Twin& x) {
      x.Stop = 90;
      x.ProtectOrderID = "s-1";
    }));
    t = *app.twin();
    app.state->plain_protect = base::Errorf(
        "modify tp/sl on BTCUSDT: the new stop got no verdict and the orders could not be "
        "listed: stop not confirmed: %w",
        broker::ErrProtectionLost);

    road.run(app, t);

    ASSERT_TRUE(app.twin());
    EXPECT_TRUE(app.twin()->StopNotAtVenue);
    EXPECT_EQ(app.twin()->ProtectOrderID, "");
    EXPECT_EQ(app.twin()->Stop, 90) << "the level it had is kept";
  }
}

}  // namespace twin_roads_test
}  // namespace zelvor::poller
