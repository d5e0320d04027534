// A Hydra connection from the vault, end to end: start-up builds the real Hydra connector through
// the factory from the vault's credentials, a followed agent's "buy" signal logs in to the fake
// DXtrade deployment, posts an order with its stop and is booked at the price of the journal fill
// that confirms it; a later "exit" closes that leg by its position code, confirmed the same way.
// The program runs through its start-up in this process (the push channel of the fake has a port
// of its own, which only an in-process dial hook can reach).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/road_test.h"
#include "app/startup.h"
#include "app/test_helpers.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "broker/hydra/hydra_atmosphere.h"
#include "broker/venue_transport.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "testing/fake_hydra.h"
#include "timeutil/timeutil.h"
#include "vault/key.h"
#include "vault/records.h"
#include "vault/vault.h"
#include "zelvor/reports.h"

namespace zelvor::app {
namespace hydra_road_test {

namespace json = base::json;
using ::testing::HasSubstr;
using ::zelvor::testing::FakeHydra;

constexpr char kHydraConn[] = "hydra-road-1";
constexpr char kHydraPassphrase[] = "hydra road passphrase";

using testing::Eventually;
using testing::ParseForRoad;
using testing::ReceivedReports;

class HydraRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = FakeHydra::Start();
    ASSERT_TRUE(h) << h.error().Text();
    hydra_ = std::move(*h);
    std::vector<std::string> frames = FakeHydra::InstrumentFrames(11, "BTC/USD.crypto");
    frames.push_back(FakeHydra::PushMessage(
        "ACCOUNT_METRICS", R"({"allMetrics":{"equity":50000,"availableFunds":49000}})"));
    hydra_->SetPushFrames(frames);
    broker::SetVenueWSDialHook([h = hydra_.get()](const base::Context& ctx, const std::string& url,
                                                  const net::Headers& headers,
                                                  const broker::AtmosphereDialer&) {
      return broker::hydra::dialAtmosphereNetwork(ctx, h->PushURLFor(url), headers);
    });

    auto c = ::zelvor::testing::FakeCloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    feed_ = testing::AgentSignalFeed(cloud_.get(), "alpha");
    cloud_->SetCredentials("trader@example.com", "pw");
    cloud_->SetAgents(ParseForRoad(R"([{"slug":"alpha","name":"Alpha","is_followed":true}])"));
    cloud_->SetExecutionConfig(ParseForRoad(
        base::Sprintf(R"([{"agent_slug":"alpha","connection_id":%q,"subscription_id":"sub-h",)"
                      R"("broker_type":"hydra","quantity_type":"fixed","quantity_value":0.01}])",
                      kHydraConn)));
    cloud_->SetMarketData("/api/v1/helmward/market/price",
                          ParseForRoad(R"({"symbol":"BTCUSDT","price":64000,"source":"test"})"));

    // The connection as the user saved it, with the agent acknowledged on this live account.
    auto key = vault::KeyFromPassphrase(kHydraPassphrase);
    ASSERT_TRUE(key) << key.error().Text();
    auto v = vault::Vault::Open(dir_.File("vault.bin"), *key);
    ASSERT_TRUE(v) << v.error().Text();
    vault::VenueCredentials creds;
    creds.Username = "trader";
    creds.Password = "hydra-pw";
    creds.BaseURL = hydra_->URL();
    ASSERT_TRUE((*v)->Set(kHydraConn, creds));
    vault::AutoExecSettings autoexec;
    autoexec.LiveAcks[vault::LiveAckKey("alpha", kHydraConn)] = vault::LiveAck{
        .Slug = "alpha", .ConnectionID = kHydraConn, .At = timeutil::Now(), .WordingVersion = 1};
    ASSERT_TRUE((*v)->SetAutoExec(autoexec));
  }
  void TearDown() override {
    stop();
    broker::SetVenueWSDialHook({});
  }

  void start() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    opts_.root = ctx;
    std::map<std::string, std::string> vars =
        testing::RoadEnv(dir_, cloud_->URL(), kHydraPassphrase);
    opts_.env = testing::MapEnv({vars.begin(), vars.end()});
    thread_ = std::thread([this] { result_ = run(opts_); });
  }
  bool stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    return result_.has_value();
  }
  std::string log() const {
    std::string all;
    for (const std::string& line : logs_.Lines()) all += line + "\n";
    return all;
  }

  std::optional<store::SignalEntry> signalRow(std::int64_t id) const {
    return testing::SignalLogRow(dir_.File("signals.json"), id);
  }
  std::shared_ptr<store::TwinStore> twins() const {
    return testing::TwinsAt(dir_.File("twins.json"));
  }

  base::LogCapture logs_;
  testing::TempDir dir_;
  std::unique_ptr<FakeHydra> hydra_;
  std::unique_ptr<::zelvor::testing::FakeCloud> cloud_;
  testing::AgentSignalFeed feed_{nullptr, "alpha"};
  RunOptions opts_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Result<void> result_;
};

TEST_F(HydraRoad, AVaultConnectionTradesASignalConfirmedByTheJournal) {
  hydra_->SetFillPrice(64010);
  feed_.Add(feed_.Signal(
      1, "buy", R"(,"entry_price":64000,"stop_loss_price":62000,"take_profit_price":70000)"));
  start();

  // ---- the entry ----
  ASSERT_TRUE(Eventually([&] { return signalRow(1).has_value(); })) << log();
  EXPECT_EQ(signalRow(1)->Outcome, "executed") << signalRow(1)->Reason << "\n" << log();
  auto orders = hydra_->HTTP().RequestsTo("/api/orders/single");
  ASSERT_EQ(orders.size(), 1u) << log();
  json::Value order = ParseForRoad(orders[0].body);
  EXPECT_EQ(order.Get("orderSide")->AsString(), "BUY");
  EXPECT_EQ(order.Get("quantity")->AsDouble(), 0.01);
  EXPECT_EQ(order.Get("legs")->At(0)->Get("instrumentId")->AsInt64(), 11);
  EXPECT_EQ(order.Get("stopLoss")->Get("fixedPrice")->AsDouble(), 62000);
  EXPECT_EQ(order.Get("takeProfit"), nullptr);

  std::vector<zelvor::TrackRealOpenRequest> opens =
      ReceivedReports<zelvor::TrackRealOpenRequest>(*cloud_, "/api/v1/real-executions/open");
  ASSERT_EQ(opens.size(), 1u) << log();
  EXPECT_EQ(opens[0].Venue, "hydra");
  EXPECT_EQ(opens[0].ConnectionID, kHydraConn);
  EXPECT_EQ(opens[0].Side, "long");
  EXPECT_EQ(opens[0].EntryPrice, 64010);  // the journal fill's price
  EXPECT_EQ(opens[0].EntryQuantity, 0.01);
  EXPECT_EQ(opens[0].ExchangeOrderID, "701");
  EXPECT_EQ(opens[0].ExchangePositionID, "#11/5001");
  std::optional<store::Twin> twin = twins()->GetLeg(kHydraConn, "BTCUSDT", "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 0.01);
  EXPECT_EQ(twin->EntryPrice, 64010);

  // ---- the exit ----
  hydra_->SetFillPrice(64500);
  feed_.Add(feed_.Signal(2, "exit", ""));
  ASSERT_TRUE(Eventually([&] { return signalRow(2).has_value(); })) << log();
  EXPECT_EQ(signalRow(2)->Outcome, "executed") << signalRow(2)->Reason << "\n" << log();
  auto closes = hydra_->HTTP().RequestsTo("/api/positions/close");
  ASSERT_EQ(closes.size(), 1u) << log();
  json::Value close = ParseForRoad(closes[0].body);
  EXPECT_EQ(close.Get("legs")->At(0)->Get("positionCode")->AsString(), "5001");
  EXPECT_EQ(close.Get("quantity")->AsDouble(), -0.01);
  std::vector<zelvor::TrackRealCloseRequest> reported =
      ReceivedReports<zelvor::TrackRealCloseRequest>(*cloud_, "/api/v1/real-executions/close");
  ASSERT_EQ(reported.size(), 1u) << log();
  EXPECT_EQ(reported[0].ExitPrice, 64500);
  EXPECT_EQ(reported[0].ExitQuantity, 0.01);
  EXPECT_EQ(twins()->Count(), 0u);

  EXPECT_EQ(hydra_->Logins(), 1) << "one session serves every connector of the connection";
  EXPECT_EQ(hydra_->HTTP().RequestsTo("/api/orders/single").size(), 1u);
  EXPECT_TRUE(cloud_->Received("POST", "/api/v1/real-executions/failure").empty());
  EXPECT_TRUE(stop()) << log();
  EXPECT_THAT(log(),
              HasSubstr("[CONNECTOR] Using real connector for hydra (credentials provided)"));
  EXPECT_EQ(log().find("hydra-pw"), std::string::npos) << "the password never reaches the log";
}

}  // namespace hydra_road_test
}  // namespace zelvor::app
