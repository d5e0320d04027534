// The real zelvor-desktop program killed with SIGKILL at the worst moments of a trade and started
// again in the same state folder: right after the cloud service received the update report of a
// partial exit (the share is closed at the venue, the signal not yet marked seen), right after
// the service made the record of an open report whose answer never reached the program, and
// between a venue's fill and the twin write of an entry, a partial exit and a close, on paper and
// on a stand-in Binance. Nothing may take effect twice: each order is read back at the venue
// after the restart, never sent again, and the twin ends as the venue holds it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/program_test.h"
#include "app/road_test.h"
#include "app/test_helpers.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "store/logs.h"
#include "store/order_intents.h"
#include "store/paper_account.h"
#include "store/paper_connector.h"
#include "store/report_outbox.h"
#include "store/twin_store.h"
#include "testing/fake_binance.h"
#include "testing/fake_binance_spot.h"
#include "testing/fake_cloud.h"
#include "zelvor/reports.h"

namespace zelvor::app {
namespace crash_test {

using testing::Eventually;
using ::testing::HasSubstr;
using testing::Program;

constexpr std::string_view kOpenRoute = "/api/v1/real-executions/open";
constexpr std::string_view kUpdateRoute = "/api/v1/real-executions/update";
constexpr std::string_view kCloseRoute = "/api/v1/real-executions/close";
constexpr std::string_view kStopped = R"(,"entry_price":100,"stop_loss_price":90)";

class Crash : public testing::RoadFixture<> {
 protected:
  void SetUp() override { startPaperCloud(); }

  std::map<std::string, std::string> env() const { return binaryEnv("crash test passphrase"); }

  // Kills the program the moment the held request has arrived.
  static void killAt(Program& p, ::zelvor::testing::HeldRequest& held) {
    ASSERT_TRUE(held.WaitArrived(base::Second * testing::kProgramWait.count())) << p.Stderr();
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(), std::nullopt) << "killed, not ended";
  }

  // Agent alpha mirrored onto connection conn (a venue of broker type broker at url), qty a
  // signal, with its live account acknowledged.
  void mirrorOnto(const std::string& conn, const std::string& broker, double qty,
                  const std::string& url) {
    testing::MirrorAlpha(*cloud_, conn, "sub-1", broker, qty,
                         R"("agent_name":"Alpha","is_testnet":false,)");
    testing::WriteRoadVault(
        dir_, "crash test passphrase",
        {.connections =
             {{conn, {.APIKey = conn + "-key", .APISecret = conn + "-secret", .BaseURL = url}}},
         .acks = {{"alpha", conn}}});
  }

  std::vector<store::Twin> twinsHeld() const { return twins()->All(); }
  double paperHeld() const {
    std::optional<broker::Position> held = testing::PaperLongAt(dir_);
    return held ? held->Quantity : 0;
  }
  // Orders the paper account filled, entries and closes.
  std::size_t paperOrders() const {
    auto account =
        store::LoadPaperConnector(store::PaperAccountPath(dir_.path(), ""), /*testnet=*/false);
    return account ? (*account)->Snapshot().Orders.size() : 0;
  }
  // The idempotency keys the requests to path came under, oldest first.
  std::vector<std::string> keysSentTo(std::string_view path) const {
    std::vector<std::string> keys;
    for (const auto& r : cloud_->RequestsTo(path)) keys.push_back(r.headers.Get("Idempotency-Key"));
    return keys;
  }
  // The reports the program left in its report outbox.
  std::vector<store::PendingReport> outboxLeft() const {
    auto outbox = store::LoadReportOutbox(store::ReportOutboxPathFor(dir_.File("twins.json")));
    return outbox ? (*outbox)->All() : std::vector<store::PendingReport>{};
  }
  // The order intents the program left in its state folder.
  std::vector<store::OrderIntent> intentsLeft() const {
    auto intents = store::LoadOrderIntents(store::OrderIntentsPathFor(dir_.File("seen.json")));
    return intents ? (*intents)->All() : std::vector<store::OrderIntent>{};
  }
  // Runs the program until the signal's row is written and the pass that wrote it has ended (a
  // row can come from the read-back at a pass's start, while the signal itself is walked later in
  // that pass), then stops it; the program's log.
  std::string runUntilRow(const std::map<std::string, std::string>& vars, std::int64_t id,
                          const std::function<std::optional<store::SignalEntry>()>& row) {
    auto p = Program::Start(vars);
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return "";
    EXPECT_TRUE(Eventually([&] { return row().has_value(); })) << id << "\n" << p->Stderr();
    const std::size_t polled = cloud_->CountOf("GET", "/api/v1/fleet/agents");
    EXPECT_TRUE(
        Eventually([&] { return cloud_->CountOf("GET", "/api/v1/fleet/agents") > polled + 1; }));
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Stderr();
    return p->Stderr();
  }
};

TEST_F(Crash, APartialExitKilledRightAfterItsUpdateReportIsNotCarriedOutAgain) {
  feed_.Add(feed_.Signal(1, "buy", kStopped));
  feed_.Add(feed_.Signal(2, "sell", R"(,"close_fraction":0.5)"));
  std::shared_ptr<::zelvor::testing::HeldRequest> update = cloud_->HoldNext("POST", kUpdateRoute);
  {
    auto p = Program::Start(env());
    ASSERT_NE(p, nullptr);
    killAt(*p, *update);
  }
  ASSERT_EQ(twinsHeld().size(), 1u);
  EXPECT_EQ(twinsHeld()[0].Qty, 1) << "half was closed before the kill";
  EXPECT_EQ(paperHeld(), 1);

  // Started again: the replayed signal finds its share closed already.
  auto p = Program::Start(env());
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(Eventually([&] { return signalRow(2).has_value(); })) << p->Stderr();
  const std::size_t polled = cloud_->CountOf("GET", "/api/v1/fleet/agents");
  ASSERT_TRUE(Eventually([&] { return cloud_->CountOf("GET", "/api/v1/fleet/agents") > polled; }))
      << "one more pass";
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();

  EXPECT_EQ(paperHeld(), 1) << "one partial exit, not two";
  const std::vector<store::Twin> twins = twinsHeld();
  ASSERT_EQ(twins.size(), 1u);
  EXPECT_EQ(twins[0].Qty, 1);
  EXPECT_EQ(twins[0].RealRecordID, "rec-1");
  // The update cut off by the kill was kept, and sent again under its key after the restart.
  EXPECT_EQ(cloud_->Applied(kUpdateRoute), 1) << "one update for the one partial exit";
  EXPECT_THAT(keysSentTo(kUpdateRoute), ::testing::Each(keysSentTo(kUpdateRoute).at(0)));
  EXPECT_EQ(cloud_->Opens(), 1);
  EXPECT_EQ(signalRow(2)->Outcome, "executed");
  EXPECT_THAT(signalRow(2)->Reason, HasSubstr("carried out before the app restarted"));
  EXPECT_THAT(p->Stderr(), HasSubstr("agent alpha signal 2: partial exit 50% of BTCUSDT was "
                                     "carried out before the app restarted -- NOT sending it "
                                     "again"));
}

TEST_F(Crash, ACloseAfterAKillRightAfterTheOpenReportReachesTheOneRecord) {
  feed_.Add(feed_.Signal(1, "buy", kStopped));
  std::shared_ptr<::zelvor::testing::HeldRequest> open = cloud_->HoldAnswerNext("POST", kOpenRoute);
  {
    auto p = Program::Start(env());
    ASSERT_NE(p, nullptr);
    killAt(*p, *open);
  }
  ASSERT_EQ(cloud_->Opens(), 1) << "the service made the record";
  ASSERT_EQ(twinsHeld().size(), 1u);
  EXPECT_EQ(twinsHeld()[0].RealRecordID, "") << "the answer never arrived";

  // Started again with an exit waiting: the close names the record made before the kill.
  feed_.Add(feed_.Signal(2, "exit", ""));
  auto p = Program::Start(env());
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(Eventually([&] { return signalRow(2).has_value(); })) << p->Stderr();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();

  EXPECT_EQ(cloud_->Opens(), 1) << "no second record";
  std::vector<::zelvor::testing::RecordedRequest> opens = cloud_->RequestsTo(kOpenRoute);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_FALSE(opens[0].headers.Get("Idempotency-Key").empty());
  EXPECT_EQ(opens[1].headers.Get("Idempotency-Key"), opens[0].headers.Get("Idempotency-Key"));
  EXPECT_EQ(opens[1].body, opens[0].body) << "the same report, sent again";
  std::vector<std::string> closes = cloud_->Received("POST", kCloseRoute);
  ASSERT_EQ(closes.size(), 1u);
  auto close = base::json::Unmarshal<zelvor::TrackRealCloseRequest>(closes[0]);
  ASSERT_TRUE(close) << closes[0];
  EXPECT_EQ(close->ID, "rec-1");
  EXPECT_EQ(close->ExitQuantity, 2);
  EXPECT_TRUE(twinsHeld().empty());
  EXPECT_EQ(paperHeld(), 0);
  EXPECT_THAT(p->Stderr(), ::testing::Not(HasSubstr("no server record to report against")));
}

// On paper nothing goes over the network between the account's fill and the twin write, so the
// twin's folder is taken away for the order: the twin write fails, and the program is killed
// while the cloud holds the report that comes next. The disk then holds the fill and nothing of
// the twin, as after a kill in between. Started again (the folder back), the program reads each
// order back at the paper venue and books it once. (Before, the entry was bought again, the
// partial exit closed another half, and the close left a ghost twin.)
TEST_F(Crash, KilledBetweenAPaperFillAndTheTwinEveryOrderIsReadBackNotSentAgain) {
  std::map<std::string, std::string> vars = env();
  vars["ZELVOR_TWINS_PATH"] = dir_.File("tw/twins.json");
  auto twinsNow = [&] { return testing::TwinsAt(dir_.File("tw/twins.json"))->All(); };
  auto folder = [&](bool there) {
    ASSERT_TRUE(there ? base::RenameFile(dir_.File("tw-away"), dir_.File("tw"))
                      : base::RenameFile(dir_.File("tw"), dir_.File("tw-away")));
  };
  ASSERT_TRUE(base::MkdirAll(dir_.File("tw-away"), 0700));

  // The entry.
  feed_.Add(feed_.Signal(1, "buy", kStopped));
  {
    auto held = cloud_->HoldNext("POST", kOpenRoute);
    auto p = Program::Start(vars);
    ASSERT_NE(p, nullptr);
    killAt(*p, *held);
  }
  ASSERT_EQ(paperHeld(), 2) << "filled before the kill";
  EXPECT_EQ(intentsLeft().size(), 1u) << "the order was recorded before it went out";
  folder(true);
  runUntilRow(vars, 1, [&] { return signalRow(1); });
  EXPECT_EQ(paperHeld(), 2) << "one buy, not two";
  EXPECT_EQ(paperOrders(), 1u);
  ASSERT_EQ(twinsNow().size(), 1u);
  EXPECT_EQ(twinsNow()[0].Qty, 2);
  EXPECT_EQ(twinsNow()[0].EntryPrice, 100);
  EXPECT_EQ(twinsNow()[0].RealRecordID, "rec-1");
  EXPECT_EQ(cloud_->Opens(), 1);
  EXPECT_EQ(signalRow(1)->Outcome, "executed");

  // The partial exit. The twins are loaded before their folder goes away.
  auto whileRunning = [&](std::shared_ptr<::zelvor::testing::HeldRequest> held,
                          std::string signal) {
    auto p = Program::Start(vars);
    ASSERT_NE(p, nullptr);
    const std::size_t polled = cloud_->CountOf("GET", "/api/v1/fleet/agents");
    ASSERT_TRUE(
        Eventually([&] { return cloud_->CountOf("GET", "/api/v1/fleet/agents") > polled + 1; }));
    folder(false);
    feed_.Add(std::move(signal));
    killAt(*p, *held);
  };
  whileRunning(cloud_->HoldNext("POST", kUpdateRoute),
               feed_.Signal(2, "sell", R"(,"close_fraction":0.5)"));
  ASSERT_EQ(paperHeld(), 1) << "half closed before the kill";
  folder(true);
  std::string log = runUntilRow(vars, 2, [&] { return signalRow(2); });
  EXPECT_EQ(paperHeld(), 1) << "one partial exit, not two";
  EXPECT_EQ(paperOrders(), 2u);
  ASSERT_EQ(twinsNow().size(), 1u);
  EXPECT_EQ(twinsNow()[0].Qty, 1);
  EXPECT_EQ(signalRow(2)->Outcome, "executed");
  EXPECT_THAT(signalRow(2)->Reason, HasSubstr("carried out on paper before the app restarted"));
  EXPECT_THAT(log, HasSubstr("the close is NOT sent again"));

  // The close.
  whileRunning(cloud_->HoldNext("POST", kCloseRoute), feed_.Signal(3, "exit", ""));
  ASSERT_EQ(paperHeld(), 0) << "closed before the kill";
  folder(true);
  runUntilRow(vars, 3, [&] { return signalRow(3); });
  EXPECT_EQ(paperOrders(), 3u) << "one close, not two";
  EXPECT_TRUE(twinsNow().empty());
  EXPECT_EQ(signalRow(3)->Outcome, "executed");
  EXPECT_THAT(signalRow(3)->Reason, HasSubstr("closed on paper before the app restarted"));
  std::vector<std::string> closes = cloud_->Received("POST", kCloseRoute);
  ASSERT_EQ(closes.size(), 2u) << "the one cut off by the kill, and the one after the restart";
  EXPECT_EQ(keysSentTo(kCloseRoute).at(1), keysSentTo(kCloseRoute).at(0))
      << "the close booked again goes under the key of the first";
  EXPECT_EQ(cloud_->Applied(kCloseRoute), 1);
  auto close = base::json::Unmarshal<zelvor::TrackRealCloseRequest>(closes[1]);
  ASSERT_TRUE(close) << closes[1];
  EXPECT_EQ(close->ID, "rec-1");
  EXPECT_EQ(close->ExitQuantity, 1);
  auto cut = base::json::Unmarshal<zelvor::TrackRealCloseRequest>(closes[0]);
  ASSERT_TRUE(cut) << closes[0];
  ASSERT_TRUE(cut->ExitPrice);
  EXPECT_EQ(close->ExitPrice, cut->ExitPrice)
      << "the venue's answer came before the kill: its price is the one the venue gave";
  EXPECT_THAT(intentsLeft(), ::testing::IsEmpty());
}

// Killed after a closed position's twin was removed and before the cloud service took its close
// report -- first while the service held the request unserved, then after it had made the close
// and before its answer came back -- and started again: the close reaches the service from the
// report outbox, under the key it first went out with, and is recorded once. (Before, the report
// reached the outbox only after a failed send: the kill lost it, and the record stayed open at
// the service for good.)
TEST_F(Crash, KilledBeforeTheCloudTookTheCloseReportTheCloseIsRecordedOnce) {
  struct Case {
    std::string name;
    bool applied;  // the service made the close before the kill
  };
  const Case cases[] = {{"held on arrival", false}, {"answer held", true}};
  std::int64_t id = 0;
  int closed = 0;  // positions closed so far
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed_.Add(feed_.Signal(++id, "buy", kStopped));
    feed_.Add(feed_.Signal(++id, "exit", ""));
    std::shared_ptr<::zelvor::testing::HeldRequest> held =
        c.applied ? cloud_->HoldAnswerNext("POST", kCloseRoute)
                  : cloud_->HoldNext("POST", kCloseRoute);
    {
      auto p = Program::Start(env());
      ASSERT_NE(p, nullptr);
      killAt(*p, *held);
    }
    EXPECT_TRUE(twinsHeld().empty()) << "the twin was removed before the report went out";
    EXPECT_EQ(paperHeld(), 0);
    ASSERT_EQ(outboxLeft().size(), 1u) << "the close was written down before the twin went";
    EXPECT_EQ(outboxLeft()[0].Kind, "close");
    EXPECT_EQ(cloud_->Applied(kCloseRoute), closed + (c.applied ? 1 : 0));

    auto p = Program::Start(env());
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(Eventually([&] { return outboxLeft().empty(); })) << p->Stderr();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Stderr();

    ++closed;
    EXPECT_EQ(cloud_->Applied(kCloseRoute), closed) << "recorded once";
    const std::vector<std::string> keys = keysSentTo(kCloseRoute);
    ASSERT_EQ(keys.size(), 2u * closed);
    EXPECT_EQ(keys.back(), keys[keys.size() - 2]) << "sent again under its first key";
    auto close = base::json::Unmarshal<zelvor::TrackRealCloseRequest>(
        cloud_->Received("POST", kCloseRoute).back());
    ASSERT_TRUE(close);
    EXPECT_EQ(close->ID, base::Sprintf("rec-%d", closed));
    EXPECT_EQ(close->ExitQuantity, 2);
    EXPECT_EQ(paperOrders(), 2u * closed) << "nothing sent twice to the venue";
  }
}

// The same against a stand-in Binance futures venue that carries each order out and holds its
// answer until the program is killed.
TEST_F(Crash, KilledBetweenABinanceFillAndTheTwinEveryOrderIsReadBackNotSentAgain) {
  auto v = ::zelvor::testing::FakeBinanceFutures::Start();
  ASSERT_TRUE(v) << v.error().Text();
  std::unique_ptr<::zelvor::testing::FakeBinanceFutures> venue = std::move(*v);
  venue->SetMark("BTCUSDT", 100);
  ASSERT_NO_FATAL_FAILURE(mirrorOnto("bn-1", "binance", 2, venue->URL()));
  const std::map<std::string, std::string> vars = env();
  auto killedAtTheVenue = [&] {
    auto held = venue->CarryOutThenHold();
    auto p = Program::Start(vars);
    ASSERT_NE(p, nullptr);
    killAt(*p, *held);
  };
  auto orders = [&] { return venue->Orders().size(); };

  feed_.Add(feed_.Signal(1, "buy", kStopped));
  killedAtTheVenue();
  ASSERT_EQ(venue->PositionAmt("BTCUSDT"), 2);
  runUntilRow(vars, 1, [&] { return signalRow(1); });
  EXPECT_EQ(orders(), 1u) << "one buy, not two";
  EXPECT_EQ(venue->PositionAmt("BTCUSDT"), 2);
  ASSERT_EQ(twinsHeld().size(), 1u);
  EXPECT_EQ(twinsHeld()[0].Qty, 2);
  EXPECT_EQ(twinsHeld()[0].EntryPrice, 100);
  EXPECT_EQ(signalRow(1)->Outcome, "executed");
  EXPECT_EQ(venue->RestingAlgoOrders().size(), 1u) << "its stop rests at the venue";

  feed_.Add(feed_.Signal(2, "sell", R"(,"close_fraction":0.5)"));
  killedAtTheVenue();
  ASSERT_EQ(venue->PositionAmt("BTCUSDT"), 1);
  runUntilRow(vars, 2, [&] { return signalRow(2); });
  EXPECT_EQ(orders(), 2u) << "one partial exit, not two";
  EXPECT_EQ(venue->PositionAmt("BTCUSDT"), 1);
  ASSERT_EQ(twinsHeld().size(), 1u);
  EXPECT_EQ(twinsHeld()[0].Qty, 1);
  EXPECT_THAT(signalRow(2)->Reason, HasSubstr("carried out on binance before the app restarted"));

  feed_.Add(feed_.Signal(3, "exit", ""));
  killedAtTheVenue();
  ASSERT_EQ(venue->PositionAmt("BTCUSDT"), 0);
  runUntilRow(vars, 3, [&] { return signalRow(3); });
  EXPECT_EQ(orders(), 3u) << "one close, not two";
  EXPECT_TRUE(twinsHeld().empty());
  EXPECT_EQ(signalRow(3)->Outcome, "executed");
  EXPECT_EQ(cloud_->Opens(), 1);
  EXPECT_THAT(intentsLeft(), ::testing::IsEmpty());
  EXPECT_THAT(venue->Unserved(), ::testing::IsEmpty());
}

// The same on a stand-in Binance spot venue, whose book shows coins, not a position: a half exit
// killed once its stop's cancel was carried out (before the sale), and one killed right after
// its sale. After each restart the twin holds what the wallet holds, this app's stop rests for
// what remains, and the cloud record is told. (Before, the first left the holding with no stop
// and a twin naming the cancelled one; the second read "size could not be read" for a minute,
// ended with "check the position", never put the stop back and never told the cloud.)
TEST_F(Crash, KilledInASpotExitTheWalletTheStopAndTheCloudEndRight) {
  auto v = ::zelvor::testing::FakeBinanceSpot::Start();
  ASSERT_TRUE(v) << v.error().Text();
  std::unique_ptr<::zelvor::testing::FakeBinanceSpot> venue = std::move(*v);
  venue->SetMark("BTCUSDT", 100);
  ASSERT_NO_FATAL_FAILURE(mirrorOnto("bs-1", "binance_spot", 0.01, venue->URL()));
  const std::map<std::string, std::string> vars = env();
  auto held = [&] {
    const auto c = venue->Wallet("BTC");
    return c.free + c.locked;
  };
  auto sells = [&] {
    std::size_t n = 0;
    for (const auto& o : venue->Orders()) n += o.type == "MARKET" && o.side == "SELL";
    return n;
  };
  auto stopSize = [&] {
    std::vector<::zelvor::testing::FakeBinanceSpot::VenueOrder> stops = venue->RestingStops();
    return stops.size() == 1 ? stops[0].quantity : -1.0;
  };
  auto killedAt = [&](std::shared_ptr<::zelvor::testing::HeldRequest> at) {
    auto p = Program::Start(vars);
    ASSERT_NE(p, nullptr);
    killAt(*p, *at);
  };

  feed_.Add(feed_.Signal(1, "buy", kStopped));
  runUntilRow(vars, 1, [&] { return signalRow(1); });
  ASSERT_EQ(twinsHeld().size(), 1u);
  ASSERT_DOUBLE_EQ(twinsHeld()[0].Qty, 0.01);
  ASSERT_DOUBLE_EQ(stopSize(), 0.01) << "the holding's stop rests";

  // Killed once the stop's cancel was carried out: nothing is sold, nothing protects the coins.
  feed_.Add(feed_.Signal(2, "sell", R"(,"close_fraction":0.5)"));
  killedAt(venue->CarryOutThenHoldCancel());
  ASSERT_TRUE(venue->RestingStops().empty());
  ASSERT_EQ(sells(), 0u);
  std::string log = runUntilRow(vars, 2, [&] { return signalRow(2); });
  EXPECT_EQ(sells(), 1u) << "the exit that never went out, sent once";
  EXPECT_DOUBLE_EQ(held(), 0.005);
  ASSERT_EQ(twinsHeld().size(), 1u);
  EXPECT_DOUBLE_EQ(twinsHeld()[0].Qty, held()) << "twin = wallet";
  EXPECT_DOUBLE_EQ(stopSize(), 0.005) << "the stop rests for what remains";
  EXPECT_EQ(twinsHeld()[0].ProtectOrderID, std::to_string(venue->RestingStops()[0].id));
  EXPECT_FALSE(twinsHeld()[0].StopNotAtVenue);
  EXPECT_EQ(signalRow(2)->Outcome, "executed");
  EXPECT_EQ(cloud_->CountOf("POST", kUpdateRoute), 1u);
  EXPECT_THAT(log, HasSubstr("did not happen on binance_spot (it never went out before the app "
                             "stopped); it is sent once more"));

  // Killed right after the sale of half of what remains.
  feed_.Add(feed_.Signal(3, "sell", R"(,"close_fraction":0.5)"));
  killedAt(venue->CarryOutThenHoldMarket());
  ASSERT_DOUBLE_EQ(held(), 0.0025);
  ASSERT_EQ(sells(), 2u);
  runUntilRow(vars, 3, [&] { return signalRow(3); });
  EXPECT_EQ(sells(), 2u) << "the sale read back by its client order id, not sent again";
  ASSERT_EQ(twinsHeld().size(), 1u);
  EXPECT_DOUBLE_EQ(twinsHeld()[0].Qty, held()) << "twin = wallet";
  EXPECT_DOUBLE_EQ(stopSize(), 0.0025) << "the stop rests for what remains";
  EXPECT_EQ(signalRow(3)->Outcome, "executed");
  EXPECT_THAT(signalRow(3)->Reason,
              HasSubstr("carried out on binance_spot before the app restarted"));
  std::vector<std::string> updates = cloud_->Received("POST", kUpdateRoute);
  ASSERT_EQ(updates.size(), 2u) << "the cloud told of each half";
  auto update = base::json::Unmarshal<zelvor::TrackRealUpdateRequest>(updates[1]);
  ASSERT_TRUE(update) << updates[1];
  EXPECT_EQ(update->ID, "rec-1");
  ASSERT_TRUE(update->Fill) << updates[1];
  EXPECT_DOUBLE_EQ(update->Fill->Quantity, 0.0025);
  EXPECT_DOUBLE_EQ(update->Fill->Price, 100) << "the price the venue gave the sale";
  EXPECT_THAT(intentsLeft(), ::testing::IsEmpty());
  EXPECT_THAT(venue->Unserved(), ::testing::IsEmpty());
}

}  // namespace crash_test
}  // namespace zelvor::app
