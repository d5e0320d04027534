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

class PhemexRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = FakePhemex::Start({.key = "road-key", .secret = "road-secret"});
    ASSERT_TRUE(v) << v.error().Text();
    venue_ = std::move(*v);
    venue_->SetFillPrice("BTCUSDT", 65000);

    auto c = ::zelvor::testing::FakeCloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    feed_ = testing::AgentSignalFeed(cloud_.get(), "alpha");
    cloud_->SetCredentials("trader@example.com", "pw");
    cloud_->SetAgents(ParseForRoad(R"([{"slug":"alpha","name":"Alpha","is_followed":true}])"));
    cloud_->SetExecutionConfig(ParseForRoad(
        base::Sprintf(R"([{"agent_slug":"alpha","connection_id":%q,"subscription_id":"sub-p",)"
                      R"("broker_type":"phemex","quantity_type":"fixed","quantity_value":0.005}])",
                      kPhemexConn)));
    cloud_->SetMarketData("/api/v1/helmward/market/price",
                          ParseForRoad(R"({"symbol":"BTCUSDT","price":65000,"source":"test"})"));

    auto key = vault::KeyFromPassphrase(kPhemexPassphrase);
    ASSERT_TRUE(key) << key.error().Text();
    auto vlt = vault::Vault::Open(dir_.File("vault.bin"), *key);
    ASSERT_TRUE(vlt) << vlt.error().Text();
    vault::VenueCredentials creds;
    creds.APIKey = "road-key";
    creds.APISecret = "road-secret";
    creds.BaseURL = venue_->URL();
    ASSERT_TRUE((*vlt)->Set(kPhemexConn, creds));
    vault::AutoExecSettings autoexec;
    autoexec.LiveAcks[vault::LiveAckKey("alpha", kPhemexConn)] = vault::LiveAck{
        .Slug = "alpha", .ConnectionID = kPhemexConn, .At = timeutil::Now(), .WordingVersion = 1};
    ASSERT_TRUE((*vlt)->SetAutoExec(autoexec));
  }
  void TearDown() override { stop(); }

  void start() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    opts_.root = ctx;
    std::map<std::string, std::string> vars =
        testing::RoadEnv(dir_, cloud_->URL(), kPhemexPassphrase);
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
  std::unique_ptr<FakePhemex> venue_;
  std::unique_ptr<::zelvor::testing::FakeCloud> cloud_;
  testing::AgentSignalFeed feed_{nullptr, "alpha"};
  RunOptions opts_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Result<void> result_;
};

TEST_F(PhemexRoad, AVaultConnectionTradesASignalWithItsStopAtTheVenue) {
  feed_.Add(feed_.Signal(1, "buy", R"(,"entry_price":65000,"stop_loss_price":62000.5)"));
  start();

  // ---- the entry and its stop ----
  ASSERT_TRUE(Eventually([&] { return signalRow(1).has_value(); })) << log();
  EXPECT_EQ(signalRow(1)->Outcome, "executed") << signalRow(1)->Reason << "\n" << log();
  auto restingStop = [&]() -> std::optional<::zelvor::testing::FakePhemexOrder> {
    for (const auto& o : venue_->Resting()) {
      if (o.ord_type == "Stop") return o;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return restingStop().has_value(); })) << log();
  std::vector<::zelvor::testing::FakePhemexOrder> orders = venue_->Orders();
  ASSERT_GE(orders.size(), 2u) << log();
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
  std::optional<store::Twin> twin =
      testing::TwinsAt(dir_.File("twins.json"))->GetLeg(kPhemexConn, "BTCUSDT", "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 0.005);

  // ---- the exit ----
  feed_.Add(feed_.Signal(2, "exit", ""));
  ASSERT_TRUE(Eventually([&] { return signalRow(2).has_value(); })) << log();
  EXPECT_EQ(signalRow(2)->Outcome, "executed") << signalRow(2)->Reason << "\n" << log();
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
  EXPECT_TRUE(stop()) << log();
  EXPECT_THAT(log(), HasSubstr("[CONNECTOR] Using real connector for phemex"));
  EXPECT_EQ(log().find("road-secret"), std::string::npos) << "the secret never reaches the log";
}

}  // namespace phemex_road_test
}  // namespace zelvor::app
