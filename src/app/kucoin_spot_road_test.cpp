// A KuCoin spot connection from the vault, end to end: start-up builds the real KuCoin spot
// connector through the factory from the vault's key, secret and passphrase, a followed agent's
// "buy" becomes a signed market order sized in the coin at the fake spot venue, protected by a
// stop order sized from the entry (the venue cannot see a spot holding), reported and mirrored as
// a twin; a later "exit" sells the twin's quantity.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/road_test.h"
#include "app/startup.h"
#include "app/test_helpers.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "testing/fake_kucoin.h"
#include "timeutil/timeutil.h"
#include "vault/key.h"
#include "vault/records.h"
#include "vault/vault.h"
#include "zelvor/reports.h"

namespace zelvor::app {
namespace kucoin_spot_road_test {

namespace json = base::json;
using ::testing::HasSubstr;
using ::zelvor::testing::FakeKuCoinSpot;

constexpr char kKuCoinConn[] = "kucoin-spot-road-1";
constexpr char kKuCoinPassphrase[] = "kucoin spot road passphrase";

using testing::Eventually;
using testing::ParseForRoad;
using testing::ReceivedReports;

class KuCoinSpotRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = FakeKuCoinSpot::Start(
        {.key = "road-key", .secret = "road-secret", .passphrase = "road-pass"});
    ASSERT_TRUE(v) << v.error().Text();
    venue_ = std::move(*v);
    venue_->SetPrice("BTC-USDT", 65000, 65000);

    auto c = ::zelvor::testing::FakeCloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    feed_ = testing::AgentSignalFeed(cloud_.get(), "alpha");
    cloud_->SetCredentials("trader@example.com", "pw");
    cloud_->SetAgents(ParseForRoad(R"([{"slug":"alpha","name":"Alpha","is_followed":true}])"));
    cloud_->SetExecutionConfig(ParseForRoad(base::Sprintf(
        R"([{"agent_slug":"alpha","connection_id":%q,"subscription_id":"sub-ks",)"
        R"("broker_type":"kucoin_spot","quantity_type":"fixed","quantity_value":0.005}])",
        kKuCoinConn)));
    cloud_->SetMarketData("/api/v1/helmward/market/price",
                          ParseForRoad(R"({"symbol":"BTCUSDT","price":65000,"source":"test"})"));

    auto key = vault::KeyFromPassphrase(kKuCoinPassphrase);
    ASSERT_TRUE(key) << key.error().Text();
    auto vlt = vault::Vault::Open(dir_.File("vault.bin"), *key);
    ASSERT_TRUE(vlt) << vlt.error().Text();
    vault::VenueCredentials creds;
    creds.APIKey = "road-key";
    creds.APISecret = "road-secret";
    creds.Passphrase = "road-pass";
    creds.BaseURL = venue_->URL();
    ASSERT_TRUE((*vlt)->Set(kKuCoinConn, creds));
    vault::AutoExecSettings autoexec;
    autoexec.LiveAcks[vault::LiveAckKey("alpha", kKuCoinConn)] = vault::LiveAck{
        .Slug = "alpha", .ConnectionID = kKuCoinConn, .At = timeutil::Now(), .WordingVersion = 1};
    ASSERT_TRUE((*vlt)->SetAutoExec(autoexec));
  }
  void TearDown() override { stop(); }

  void start() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    opts_.root = ctx;
    std::map<std::string, std::string> vars =
        testing::RoadEnv(dir_, cloud_->URL(), kKuCoinPassphrase);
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

  base::LogCapture logs_;
  testing::TempDir dir_;
  std::unique_ptr<FakeKuCoinSpot> venue_;
  std::unique_ptr<::zelvor::testing::FakeCloud> cloud_;
  testing::AgentSignalFeed feed_{nullptr, "alpha"};
  RunOptions opts_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Result<void> result_;
};

TEST_F(KuCoinSpotRoad, AVaultConnectionBuysWithASizedStopAndSellsOnExit) {
  feed_.Add(feed_.Signal(1, "buy", R"(,"entry_price":65000,"stop_loss_price":62000.055)"));
  start();

  // ---- the entry and its stop ----
  ASSERT_TRUE(Eventually([&] { return signalRow(1).has_value(); })) << log();
  EXPECT_EQ(signalRow(1)->Outcome, "executed") << signalRow(1)->Reason << "\n" << log();
  ASSERT_TRUE(Eventually([&] { return !venue_->RestingStops().empty(); })) << log();
  std::vector<::zelvor::testing::FakeKuCoinSpotOrder> orders = venue_->Orders();
  ASSERT_GE(orders.size(), 2u) << log();
  EXPECT_EQ(orders[0].side, "buy");
  EXPECT_EQ(orders[0].type, "market");
  EXPECT_EQ(orders[0].size, 0.005);
  EXPECT_FALSE(orders[0].margin);
  EXPECT_TRUE(orders[0].client_oid.starts_with("zv"))
      << "the entry carries the signal's client order id: " << orders[0].client_oid;
  const ::zelvor::testing::FakeKuCoinSpotOrder sl = venue_->RestingStops().at(0);
  EXPECT_EQ(sl.side, "sell");
  EXPECT_EQ(sl.stop, "loss");
  EXPECT_EQ(sl.stop_price, "62000.05");
  EXPECT_EQ(sl.size, 0.005);

  std::vector<zelvor::TrackRealOpenRequest> opens =
      ReceivedReports<zelvor::TrackRealOpenRequest>(*cloud_, "/api/v1/real-executions/open");
  ASSERT_EQ(opens.size(), 1u) << log();
  EXPECT_EQ(opens[0].Venue, "kucoin_spot");
  EXPECT_EQ(opens[0].ConnectionID, kKuCoinConn);
  EXPECT_EQ(opens[0].EntryPrice, 65000);
  EXPECT_EQ(opens[0].EntryQuantity, 0.005);
  EXPECT_EQ(opens[0].ExchangeOrderID, orders[0].id);
  std::optional<store::Twin> twin =
      testing::TwinsAt(dir_.File("twins.json"))->GetLeg(kKuCoinConn, "BTCUSDT", "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 0.005);

  // ---- the exit: the twin's quantity is sold ----
  feed_.Add(feed_.Signal(2, "exit", ""));
  ASSERT_TRUE(Eventually([&] { return signalRow(2).has_value(); })) << log();
  EXPECT_EQ(signalRow(2)->Outcome, "executed") << signalRow(2)->Reason << "\n" << log();
  orders = venue_->Orders();
  const ::zelvor::testing::FakeKuCoinSpotOrder& sell = orders.back();
  EXPECT_TRUE(sell.stop.empty());
  EXPECT_EQ(sell.side, "sell");
  EXPECT_EQ(sell.size, 0.005);
  EXPECT_TRUE(venue_->RestingStops().empty()) << "the stop does not outlive the holding\n" << log();
  EXPECT_TRUE(cloud_->Received("POST", "/api/v1/real-executions/failure").empty()) << log();

  EXPECT_EQ(venue_->BadSignatures(), 0);
  EXPECT_TRUE(stop()) << log();
  EXPECT_THAT(log(), HasSubstr("[CONNECTOR] Using real connector for kucoin_spot"));
  EXPECT_EQ(log().find("road-secret"), std::string::npos) << "the secret never reaches the log";
  EXPECT_EQ(log().find("road-pass"), std::string::npos) << "nor the passphrase";
}

}  // namespace kucoin_spot_road_test
}  // namespace zelvor::app
