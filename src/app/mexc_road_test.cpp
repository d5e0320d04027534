// MEXC connections stored in the vault, end to end: the program starts on a fake cloud service
// and a followed agent's "buy" becomes a signed order at a fake MEXC venue on loopback (no paper
// account anywhere). On futures the order is whole contracts at a banded market price and the
// position is protected by the venue's position stop order; on spot the order is sized by the
// symbol's lot step and the holding is protected by the app, since the venue has no stop order.
// Either way the open is reported and mirrored as a twin.
#include <gtest/gtest.h>

#include <map>
#include <memory>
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
#include "testing/fake_mexc.h"
#include "timeutil/timeutil.h"
#include "vault/key.h"
#include "vault/vault.h"
#include "zelvor/reports.h"

namespace zelvor::app {
namespace mexc_road_test {

namespace json = base::json;

constexpr std::string_view kMexcPassphrase = "mexc road passphrase";
constexpr std::string_view kMexcKey = "mexc-road-key";
constexpr std::string_view kMexcSecret = "mexc-road-secret";
constexpr std::string_view kMexcConnection = "mexc-1";

class MexcRoad : public testing::VaultRoad {
 protected:
  MexcRoad() : VaultRoad(std::string(kMexcPassphrase)) {}

  // The cloud lists one followed agent mirrored onto the connection of broker type `venue`
  // with a fixed size, and one "buy" of BTCUSDT at `entry` with a stop at `stop`.
  void startCloud(std::string_view venue, double qty, double entry, double stop) {
    ASSERT_NO_FATAL_FAILURE(VaultRoad::startCloud());
    testing::MirrorAlpha(*cloud_, kMexcConnection, "sub-1", venue, qty,
                         R"("agent_name":"Alpha","is_testnet":false,)");
    testing::SetRoadPrice(*cloud_, entry);
    feed_.Add(feed_.Signal(
        1, "buy", base::Sprintf(R"(,"entry_price":%v,"stop_loss_price":%v)", entry, stop)));
  }

  // The connection's keys and the venue's address in the vault, and the user's consent to
  // mirror the agent onto this live account.
  void storeConnection(const std::string& base_url) {
    saveVault({.connections = {{std::string(kMexcConnection),
                                {.APIKey = std::string(kMexcKey),
                                 .APISecret = std::string(kMexcSecret),
                                 .BaseURL = base_url}}},
               .acks = {{"alpha", std::string(kMexcConnection)}},
               .switched_on = {"alpha"}});
  }

  // Runs the program until pred holds (or 10 s pass), then stops it; the program's result.
  base::Result<void> runUntil(const std::function<bool()>& pred) {
    start();
    reached_ = testing::Eventually(pred);
    stop();
    return result_;
  }

  std::optional<zelvor::TrackRealOpenRequest> theOpen() const {
    auto opens = testing::ReceivedReports<zelvor::TrackRealOpenRequest>(
        *cloud_, "/api/v1/real-executions/open");
    if (opens.size() != 1) return std::nullopt;
    return opens[0];
  }

  bool reached_ = false;
};

TEST_F(MexcRoad, AFuturesConnectionOpensWholeContractsAndRestsThePositionStop) {
  auto venue =
      ::zelvor::testing::FakeMEXCFutures::Start(std::string(kMexcKey), std::string(kMexcSecret));
  ASSERT_TRUE(venue) << venue.error().Text();
  startCloud("mexc", 0.01, 65000, 60000);
  storeConnection((*venue)->URL());

  auto result = runUntil([&] {
    return cloud_->CountOf("POST", "/api/v1/real-executions/open") > 0 &&
           !(*venue)->Posted("/api/v1/private/stoporder/place").empty();
  });
  EXPECT_TRUE(result) << result.error().Text();
  ASSERT_TRUE(reached_) << log();

  auto orders = (*venue)->Posted("/api/v1/private/order/create");
  ASSERT_EQ(orders.size(), 1u) << log();
  EXPECT_FALSE((*venue)->HTTP().RequestsTo("/api/v1/contract/depth/BTC_USDT").empty())
      << "the liquidity gate judged the entry against the venue's book";
  const json::Value& o = orders[0];
  EXPECT_EQ(o.Get("symbol")->AsString().value_or(""), "BTC_USDT");
  EXPECT_EQ(o.Get("vol")->NumberText().value_or(""), "100");
  EXPECT_EQ(o.Get("side")->NumberText().value_or(""), "1");
  EXPECT_EQ(o.Get("type")->NumberText().value_or(""), "5");
  EXPECT_EQ(o.Get("price")->AsString().value_or(""), "65650") << "1 % above the best ask";

  auto stops = (*venue)->Posted("/api/v1/private/stoporder/place");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].Get("stopLossPrice")->AsString().value_or(""), "60000");
  EXPECT_EQ(stops[0].Get("vol")->NumberText().value_or(""), "100");

  auto open = theOpen();
  ASSERT_TRUE(open) << log();
  EXPECT_EQ(open->Venue, "mexc");
  EXPECT_EQ(open->ConnectionID, kMexcConnection);
  EXPECT_EQ(open->EntryQuantity, 0.01);
  EXPECT_DOUBLE_EQ(open->EntryPrice.value_or(0), 65650);
  auto twin = twins()->GetLeg(std::string(kMexcConnection), "BTCUSDT", "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 0.01);
  EXPECT_EQ(twin->Stop, 60000);
  EXPECT_TRUE(logs_.Contains("[CONNECTOR] Using real connector for mexc"));
  EXPECT_FALSE(logs_.Contains(std::string(kMexcSecret))) << "the secret never reaches the log";
}

TEST_F(MexcRoad, ASpotConnectionBuysByTheLotStepAndKeepsTheStopLocal) {
  auto venue =
      ::zelvor::testing::FakeMEXCSpot::Start(std::string(kMexcKey), std::string(kMexcSecret));
  ASSERT_TRUE(venue) << venue.error().Text();
  startCloud("mexc_spot", 0.5, 100, 90);
  storeConnection((*venue)->URL());

  auto result = runUntil([&] {
    return cloud_->CountOf("POST", "/api/v1/real-executions/open") > 0 &&
           twins()->GetLeg(std::string(kMexcConnection), "BTCUSDT", "long").has_value();
  });
  EXPECT_TRUE(result) << result.error().Text();
  ASSERT_TRUE(reached_) << log();

  auto orders = (*venue)->Orders();
  ASSERT_EQ(orders.size(), 1u) << "the entry only: the venue rests no stop";
  EXPECT_EQ(orders[0]["symbol"], "BTCUSDT");
  EXPECT_EQ(orders[0]["side"], "BUY");
  EXPECT_EQ(orders[0]["type"], "MARKET");
  EXPECT_EQ(orders[0]["quantity"], "0.5000");

  auto open = theOpen();
  ASSERT_TRUE(open) << log();
  EXPECT_EQ(open->Venue, "mexc_spot");
  EXPECT_EQ(open->EntryQuantity, 0.5);
  EXPECT_DOUBLE_EQ(open->EntryPrice.value_or(0), 100);
  auto twin = twins()->GetLeg(std::string(kMexcConnection), "BTCUSDT", "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 0.5);
  EXPECT_EQ(twin->Stop, 90) << "the stop is kept by the app";
  EXPECT_TRUE(logs_.Contains("[CONNECTOR] Using real connector for mexc_spot"));
  EXPECT_FALSE(logs_.Contains(std::string(kMexcSecret))) << "the secret never reaches the log";
}

}  // namespace mexc_road_test
}  // namespace zelvor::app
