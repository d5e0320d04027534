// A Phemex connection from the vault, end to end: start-up builds the real Phemex connector
// through the factory from the vault's key and secret, a followed agent's "buy" becomes a signed
// market order on the long position side at the fake venue, carrying the signal's client order
// id and protected by a stop resting at the venue, reported and mirrored as a twin; a later
// "exit" closes the position with a reduce-only order.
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
#include "testing/fake_phemex.h"
#include "timeutil/timeutil.h"
#include "vault/key.h"
#include "vault/records.h"
#include "vault/vault.h"
#include "zelvor/reports.h"

namespace zelvor::app {
namespace phemex_road_test {

namespace json = base::json;
using ::testing::HasSubstr;
using ::zelvor::testing::FakePhemex;

constexpr char kPhemexConn[] = "phemex-road-1";
constexpr char kPhemexPassphrase[] = "phemex road passphrase";

using testing::Eventually;
using testing::ParseForRoad;
using testing::ReceivedReports;

class PhemexRoad : public testing::VaultRoad {
 protected:
  PhemexRoad() : VaultRoad(kPhemexPassphrase) {}
  void SetUp() override {
    auto v = FakePhemex::Start({.key = "road-key", .secret = "road-secret"});
    ASSERT_TRUE(v) << v.error().Text();
    venue_ = std::move(*v);
    venue_->SetFillPrice("BTCUSDT", 65000);

    ASSERT_NO_FATAL_FAILURE(startCloud());
    testing::MirrorAlpha(*cloud_, kPhemexConn, "sub-p", "phemex", 0.005);
    testing::SetRoadPrice(*cloud_, 65000);
    ASSERT_NO_FATAL_FAILURE(saveConnection(
        kPhemexConn, {.APIKey = "road-key", .APISecret = "road-secret", .BaseURL = venue_->URL()}));
  }

  std::unique_ptr<FakePhemex> venue_;
};

TEST_F(PhemexRoad, AVaultConnectionTradesASignalWithItsStopAtTheVenue) {
  feed_.Add(feed_.Signal(1, "buy", R"(,"entry_price":65000,"stop_loss_price":62000.5)"));
  start();

  // ---- the entry and its stop ----
  ASSERT_NO_FATAL_FAILURE(expectExecuted(1));
  auto restingStop = [&]() -> std::optional<::zelvor::testing::FakePhemexOrder> {
    for (const auto& o : venue_->Resting()) {
      if (o.ord_type == "Stop") return o;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return restingStop().has_value(); })) << log();
  std::vector<::zelvor::testing::FakePhemexOrder> orders = venue_->Orders();
  ASSERT_GE(orders.size(), 2u) << log();
  EXPECT_FALSE(venue_->HTTP().RequestsTo("/md/v2/orderbook").empty())
      << "the liquidity gate judged the entry against the venue's book";
  EXPECT_EQ(orders[0].side, "Buy");
  EXPECT_EQ(orders[0].pos_side, "Long");
  EXPECT_EQ(orders[0].ord_type, "Market");
  EXPECT_EQ(orders[0].qty, "0.005");
  EXPECT_TRUE(orders[0].cl_ord_id.starts_with("zv"))
      << "the entry carries the signal's client order id: " << orders[0].cl_ord_id;
  const ::zelvor::testing::FakePhemexOrder sl = *restingStop();
  EXPECT_TRUE(sl.cl_ord_id.starts_with("sl-")) << sl.cl_ord_id;
  EXPECT_EQ(sl.side, "Sell");
  EXPECT_EQ(sl.pos_side, "Long");
  EXPECT_EQ(sl.stop_px, "62000.5");
  EXPECT_EQ(sl.qty, "0.005");
  EXPECT_TRUE(sl.reduce_only);
  EXPECT_TRUE(sl.close_on_trigger);

  std::vector<zelvor::TrackRealOpenRequest> opens =
      ReceivedReports<zelvor::TrackRealOpenRequest>(*cloud_, "/api/v1/real-executions/open");
  ASSERT_EQ(opens.size(), 1u) << log();
  EXPECT_EQ(opens[0].Venue, "phemex");
  EXPECT_EQ(opens[0].ConnectionID, kPhemexConn);
  EXPECT_EQ(opens[0].EntryPrice, 65000);
  EXPECT_EQ(opens[0].EntryQuantity, 0.005);
  EXPECT_EQ(opens[0].ExchangeOrderID, orders[0].id);
  std::optional<store::Twin> twin = twins()->GetLeg(kPhemexConn, "BTCUSDT", "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 0.005);

  // ---- the exit ----
  feed_.Add(feed_.Signal(2, "exit", ""));
  ASSERT_NO_FATAL_FAILURE(expectExecuted(2));
  EXPECT_EQ(venue_->Position("BTCUSDT", "Long").size, 0) << log();
  bool closedReduceOnly = false;
  for (const auto& o : venue_->Orders()) {
    if (o.ord_type == "Market" && o.side == "Sell" && o.pos_side == "Long" && o.reduce_only &&
        o.qty == "0.005") {
      closedReduceOnly = true;
    }
  }
  EXPECT_TRUE(closedReduceOnly) << log();

  EXPECT_EQ(venue_->BadSignatures(), 0);
  expectCleanRealRun("phemex");
  EXPECT_EQ(log().find("road-secret"), std::string::npos) << "the secret never reaches the log";
}

}  // namespace phemex_road_test
}  // namespace zelvor::app
