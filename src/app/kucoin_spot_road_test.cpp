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

class KuCoinSpotRoad : public testing::VaultRoad {
 protected:
  KuCoinSpotRoad() : VaultRoad(kKuCoinPassphrase) {}
  void SetUp() override {
    auto v = FakeKuCoinSpot::Start(
        {.key = "road-key", .secret = "road-secret", .passphrase = "road-pass"});
    ASSERT_TRUE(v) << v.error().Text();
    venue_ = std::move(*v);
    venue_->SetPrice("BTC-USDT", 65000, 65000);

    ASSERT_NO_FATAL_FAILURE(startCloud());
    testing::MirrorAlpha(*cloud_, kKuCoinConn, "sub-ks", "kucoin_spot", 0.005);
    testing::SetRoadPrice(*cloud_, 65000);
    ASSERT_NO_FATAL_FAILURE(saveConnection(kKuCoinConn, {.APIKey = "road-key",
                                                         .APISecret = "road-secret",
                                                         .Passphrase = "road-pass",
                                                         .BaseURL = venue_->URL()}));
  }

  std::unique_ptr<FakeKuCoinSpot> venue_;
};

TEST_F(KuCoinSpotRoad, AVaultConnectionBuysWithASizedStopAndSellsOnExit) {
  feed_.Add(feed_.Signal(1, "buy", R"(,"entry_price":65000,"stop_loss_price":62000.055)"));
  start();

  // ---- the entry and its stop ----
  ASSERT_NO_FATAL_FAILURE(expectExecuted(1));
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
  std::optional<store::Twin> twin = twins()->GetLeg(kKuCoinConn, "BTCUSDT", "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 0.005);

  // ---- the exit: the twin's quantity is sold ----
  feed_.Add(feed_.Signal(2, "exit", ""));
  ASSERT_NO_FATAL_FAILURE(expectExecuted(2));
  orders = venue_->Orders();
  const ::zelvor::testing::FakeKuCoinSpotOrder& sell = orders.back();
  EXPECT_TRUE(sell.stop.empty());
  EXPECT_EQ(sell.side, "sell");
  EXPECT_EQ(sell.size, 0.005);
  EXPECT_TRUE(venue_->RestingStops().empty()) << "the stop does not outlive the holding\n" << log();
  EXPECT_TRUE(cloud_->Received("POST", "/api/v1/real-executions/failure").empty()) << log();

  EXPECT_EQ(venue_->BadSignatures(), 0);
  expectCleanRealRun("kucoin_spot");
  EXPECT_EQ(log().find("road-secret"), std::string::npos) << "the secret never reaches the log";
  EXPECT_EQ(log().find("road-pass"), std::string::npos) << "nor the passphrase";
}

}  // namespace kucoin_spot_road_test
}  // namespace zelvor::app
