// A KuCoin futures connection from the vault, end to end: start-up builds the real KuCoin
// connector through the factory from the vault's key, secret and passphrase, a followed agent's
// "buy" becomes a signed market order in whole contracts at the fake futures venue, protected by
// a stop order resting at the venue, reported and mirrored as a twin; a later "exit" closes the
// position with a reduce-only order.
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
namespace kucoin_road_test {

namespace json = base::json;
using ::testing::HasSubstr;
using ::zelvor::testing::FakeKuCoinFutures;

constexpr char kKuCoinConn[] = "kucoin-road-1";
constexpr char kKuCoinPassphrase[] = "kucoin road passphrase";

using testing::Eventually;
using testing::ParseForRoad;
using testing::ReceivedReports;

class KuCoinRoad : public testing::VaultRoad {
 protected:
  KuCoinRoad() : VaultRoad(kKuCoinPassphrase) {}
  void SetUp() override {
    auto v = FakeKuCoinFutures::Start(
        {.key = "road-key", .secret = "road-secret", .passphrase = "road-pass"});
    ASSERT_TRUE(v) << v.error().Text();
    venue_ = std::move(*v);
    venue_->SetFillPrice("XBTUSDTM", 65000);

    ASSERT_NO_FATAL_FAILURE(startCloud());
    testing::MirrorAlpha(*cloud_, kKuCoinConn, "sub-k", "kucoin", 0.005);
    testing::SetRoadPrice(*cloud_, 65000);
    ASSERT_NO_FATAL_FAILURE(saveConnection(kKuCoinConn, {.APIKey = "road-key",
                                                         .APISecret = "road-secret",
                                                         .Passphrase = "road-pass",
                                                         .BaseURL = venue_->URL()}));
  }

  std::unique_ptr<FakeKuCoinFutures> venue_;
};

TEST_F(KuCoinRoad, AVaultConnectionTradesASignalWithItsStopAtTheVenue) {
  feed_.Add(feed_.Signal(1, "buy", R"(,"entry_price":65000,"stop_loss_price":62000.05)"));
  start();

  // ---- the entry and its stop ----
  ASSERT_NO_FATAL_FAILURE(expectExecuted(1));
  ASSERT_TRUE(Eventually([&] { return !venue_->RestingStops().empty(); })) << log();
  std::vector<::zelvor::testing::FakeKuCoinOrder> orders = venue_->Orders();
  ASSERT_GE(orders.size(), 2u) << log();
  EXPECT_FALSE(venue_->HTTP().RequestsTo("/api/v1/level2/depth20").empty())
      << "the liquidity gate judged the entry against the venue's book";
  EXPECT_EQ(orders[0].side, "buy");
  EXPECT_EQ(orders[0].type, "market");
  EXPECT_EQ(orders[0].size, 5);
  EXPECT_TRUE(orders[0].client_oid.starts_with("zv"))
      << "the entry carries the signal's client order id: " << orders[0].client_oid;
  const ::zelvor::testing::FakeKuCoinOrder sl = venue_->RestingStops().at(0);
  EXPECT_TRUE(sl.client_oid.starts_with("sl-")) << sl.client_oid;
  EXPECT_EQ(sl.side, "sell");
  EXPECT_EQ(sl.stop, "down");
  EXPECT_EQ(sl.stop_price, "62000");
  EXPECT_EQ(sl.size, 5);
  EXPECT_TRUE(sl.reduce_only);

  std::vector<zelvor::TrackRealOpenRequest> opens =
      ReceivedReports<zelvor::TrackRealOpenRequest>(*cloud_, "/api/v1/real-executions/open");
  ASSERT_EQ(opens.size(), 1u) << log();
  EXPECT_EQ(opens[0].Venue, "kucoin");
  EXPECT_EQ(opens[0].ConnectionID, kKuCoinConn);
  EXPECT_EQ(opens[0].EntryPrice, 65000);
  EXPECT_EQ(opens[0].EntryQuantity, 0.005);
  EXPECT_EQ(opens[0].ExchangeOrderID, orders[0].id);
  std::optional<store::Twin> twin = twins()->GetLeg(kKuCoinConn, "BTCUSDT", "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 0.005);

  // ---- the exit ----
  feed_.Add(feed_.Signal(2, "exit", ""));
  ASSERT_NO_FATAL_FAILURE(expectExecuted(2));
  EXPECT_EQ(venue_->Position("XBTUSDTM").qty, 0) << log();
  bool closedReduceOnly = false;
  for (const auto& o : venue_->Orders()) {
    if (o.stop.empty() && o.side == "sell" && o.reduce_only && o.size == 5) closedReduceOnly = true;
  }
  EXPECT_TRUE(closedReduceOnly) << log();

  EXPECT_EQ(venue_->BadSignatures(), 0);
  expectCleanRealRun("kucoin");
  EXPECT_EQ(log().find("road-secret"), std::string::npos) << "the secret never reaches the log";
  EXPECT_EQ(log().find("road-pass"), std::string::npos) << "nor the passphrase";
}

// A sized signal rarely comes to a whole number of contracts: 0.0123 BTC against contracts of
// 0.001 BTC is floored to 12 contracts (0.012 BTC), traded, protected and booked as such,
// instead of being refused three times as "not whole contracts".
TEST_F(KuCoinRoad, ASizeBetweenTwoContractCountsIsFlooredToWholeContracts) {
  testing::MirrorAlpha(*cloud_, kKuCoinConn, "sub-k", "kucoin", 0.0123);
  feed_.Add(feed_.Signal(1, "buy", R"(,"entry_price":65000,"stop_loss_price":62000.05)"));
  start();

  ASSERT_NO_FATAL_FAILURE(expectExecuted(1));
  ASSERT_TRUE(Eventually([&] { return !venue_->RestingStops().empty(); })) << log();
  std::vector<::zelvor::testing::FakeKuCoinOrder> orders = venue_->Orders();
  ASSERT_FALSE(orders.empty()) << log();
  EXPECT_EQ(orders[0].size, 12);
  EXPECT_EQ(venue_->RestingStops().at(0).size, 12);
  std::vector<zelvor::TrackRealOpenRequest> opens =
      ReceivedReports<zelvor::TrackRealOpenRequest>(*cloud_, "/api/v1/real-executions/open");
  ASSERT_EQ(opens.size(), 1u) << log();
  EXPECT_EQ(opens[0].EntryQuantity, 0.012);
  std::optional<store::Twin> twin = twins()->GetLeg(kKuCoinConn, "BTCUSDT", "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 0.012);
  EXPECT_THAT(log(), HasSubstr("the sized quantity 0.0123 floored to 0.012"));
}

}  // namespace kucoin_road_test
}  // namespace zelvor::app
