// An OKX swap connection from the vault, end to end against a fake OKX venue: start-up builds the
// real OKX connector through the factory, an own strategy's "buy" is placed and read back, the
// stop the venue cannot hold is held by the desktop and closes the position when the mark
// crosses it, a hedge-mode account is refused before any order, and the connection's keys and
// cancel-by-symbol are checked through the same factory. With the local protection engine off,
// the user is told once that nothing enforces such a connection's stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/probe.h"
#include "app/road_test.h"
#include "app/startup.h"
#include "app/test_helpers.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "broker/factory.h"
#include "broker/okx/inverse.h"
#include "broker/okx/spot.h"
#include "broker/okx/swap.h"
#include "broker/okx/xperp.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "testing/fake_okx.h"
#include "timeutil/timeutil.h"
#include "vault/key.h"
#include "vault/records.h"
#include "vault/vault.h"
#include "zelvor/reports.h"

namespace zelvor::app {
namespace okx_road_test {

namespace json = base::json;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::ParseForRoad;
using testing::ReceivedReports;
using ::zelvor::testing::FakeOKX;

constexpr char kOKXConn[] = "okx-road-1";
constexpr char kOKXPassphrase[] = "okx road passphrase";
constexpr char kOwn[] = "ownstrategy:s1";
// An own-strategy buy at 64 000 with its stop at 62 000.
constexpr char kStoppedBuy[] = R"(,"signal_price":64000,"stop_loss":{"value":62000})";

class OKXRoad : public testing::VaultRoad {
 protected:
  OKXRoad() : VaultRoad(kOKXPassphrase) {}
  void SetUp() override {
    broker::okx::resetOKXInstrumentCache();
    auto f = FakeOKX::Start();
    ASSERT_TRUE(f) << f.error().Text();
    okx_ = std::move(*f);
    okx_->AddInstrument({.inst_id = "BTC-USDT-SWAP", .fill_px = "64010"});
    okx_->SetBalance("USDT", "5000", "4800");

    ASSERT_NO_FATAL_FAILURE(startCloud());
    cloud_->SetStrategies(ParseForRoad(R"([{"id":"s1","name":"Mine","is_active":true}])"));
    cloud_->SetExecutionConfig(ParseForRoad(
        base::Sprintf(R"([{"agent_slug":%q,"connection_id":%q,"subscription_id":"sub-o",)"
                      R"("broker_type":"okx","quantity_type":"fixed","quantity_value":0.01},)"
                      R"({"agent_slug":"alpha","connection_id":%q,"subscription_id":"sub-a",)"
                      R"("broker_type":"okx","quantity_type":"fixed","quantity_value":0.01}])",
                      kOwn, kOKXConn, kOKXConn)));
    setCloudPrice(64000);

    const ::zelvor::testing::FakeOKXOptions keys;
    ASSERT_NO_FATAL_FAILURE(saveVault({.connections = {{kOKXConn,
                                                        {.APIKey = keys.api_key,
                                                         .APISecret = keys.api_secret,
                                                         .Passphrase = keys.passphrase,
                                                         .BaseURL = okx_->URL()}}},
                                       .acks = {{"alpha", kOKXConn}, {kOwn, kOKXConn}}}));
  }
  void TearDown() override {
    VaultRoad::TearDown();
    broker::okx::resetOKXInstrumentCache();
  }

  // The market moves: the cloud's price and the venue's public book, where the connection's
  // ticker reads its mark.
  void setMark(double px) {
    for (const char* inst : {"BTC-USDT-SWAP", "BTC-USDT"}) {
      okx_->SetFillPrice(inst, base::Sprintf("%v", px));
    }
    setCloudPrice(px);
  }
  void setCloudPrice(double px) { testing::SetRoadPrice(*cloud_, px); }
  // A signal of the own strategy, newest first, on ticker.
  void ownSignal(std::string_view action, std::string_view extra,
                 std::string_view ticker = "BTCUSDT") {
    own_.insert(own_.begin(), base::Sprintf(R"({"ticker":%q,"action":%q,"status":"processed",)"
                                            R"("created_at":%q%s})",
                                            ticker, action, timeutil::Now().RFC3339Nano(), extra));
    std::string list = "[";
    for (std::size_t i = 0; i < own_.size(); ++i) list += (i ? "," : "") + own_[i];
    cloud_->SetStrategySignals("s1", ParseForRoad(list + "]"));
  }

  // The cloud mirrors only the own strategy onto the connection, as broker type broker.
  void mirrorOwn(std::string_view sub, std::string_view broker) {
    cloud_->SetExecutionConfig(ParseForRoad(
        base::Sprintf(R"([{"agent_slug":%q,"connection_id":%q,"subscription_id":%q,)"
                      R"("broker_type":%q,"quantity_type":"fixed","quantity_value":0.01}])",
                      kOwn, kOKXConn, sub, broker)));
  }
  void start(bool localProtection) {
    std::map<std::string, std::string> extra = {
        {"ZELVOR_AUTOEXEC_AGENTS", std::string("alpha,") + kOwn}};
    if (localProtection) extra["ZELVOR_LOCAL_PROTECTION"] = "true";
    VaultRoad::start(extra);
  }
  int count(std::string_view needle) const {
    int n = 0;
    for (const std::string& line : logs_.Lines()) n += line.find(needle) != std::string::npos;
    return n;
  }
  std::vector<::zelvor::testing::RecordedRequest> orders() const {
    std::vector<::zelvor::testing::RecordedRequest> out;
    for (auto& r : okx_->HTTP().RequestsTo("/api/v5/trade/order")) {
      if (r.method == "POST") out.push_back(std::move(r));
    }
    return out;
  }
  // The factory start-up builds for OKX, over the vault the program used.
  base::Result<broker::ConnectorPtr> vaultConnector() {
    auto key = vault::KeyFromPassphrase(kOKXPassphrase);
    if (!key) return base::Unexpected(key.error());
    auto v = vault::Vault::Open(dir_.File("vault.bin"), *key);
    if (!v) return base::Unexpected(v.error());
    vault_ = *v;
    factory_ = broker::NewConnectorFactory(
        nullptr, std::nullopt, nullptr,
        {broker::WithVenueConstructor("okx", broker::okx::CreateOKXConnector)});
    return connectorFor(base::Background(), *factory_, vault_, row());
  }
  zelvor::ExecAgentConfig row() const {
    zelvor::ExecAgentConfig r;
    r.AgentSlug = kOwn;
    r.ConnectionID = kOKXConn;
    r.BrokerType = "okx";
    return r;
  }

  std::unique_ptr<FakeOKX> okx_;
  std::vector<std::string> own_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<broker::ConnectorFactory> factory_;
};

TEST_F(OKXRoad, TheDesktopHoldsTheStopTheVenueCannot) {
  ownSignal("buy", kStoppedBuy);
  start(/*localProtection=*/true);

  // ---- the entry: one signed order, read back, booked at the venue's fill ----
  ASSERT_TRUE(Eventually([&] { return twins()->Count() == 1; })) << log();
  ASSERT_EQ(orders().size(), 1u) << log();
  json::Value order = ParseForRoad(orders()[0].body);
  EXPECT_EQ(order.Get("instId")->AsString().value(), "BTC-USDT-SWAP");
  EXPECT_EQ(order.Get("side")->AsString().value(), "buy");
  EXPECT_EQ(order.Get("sz")->AsString().value(), "1") << "0.01 BTC at 0.01 BTC per contract";
  EXPECT_EQ(order.Get("tdMode")->AsString().value(), "cross");
  EXPECT_EQ(order.Get("clOrdId")->AsString().value().size(), 32u)
      << "the entry carries its stable client order id";
  EXPECT_EQ(okx_->Position("BTC-USDT-SWAP"), "1");
  std::optional<store::Twin> twin = twins()->GetLeg(kOKXConn, "BTCUSDT", "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->EntryPrice, 64010) << "the read-back's average price";
  EXPECT_EQ(twin->Qty, 0.01);
  EXPECT_EQ(twin->Stop, std::optional<double>(62000));
  EXPECT_TRUE(twin->StopNotAtVenue);
  EXPECT_EQ(twin->Origin, "local");
  // The twin is written before the open is reported.
  ASSERT_TRUE(Eventually([&] {
    return !cloud_->Received("POST", "/api/v1/real-executions/open").empty();
  })) << log();
  std::vector<zelvor::TrackRealOpenRequest> opens =
      ReceivedReports<zelvor::TrackRealOpenRequest>(*cloud_, "/api/v1/real-executions/open");
  ASSERT_EQ(opens.size(), 1u) << log();
  EXPECT_EQ(opens[0].Venue, "okx");
  EXPECT_EQ(opens[0].EntryPrice, 64010);

  // ---- the mark crosses the stop: the desktop closes the position ----
  setMark(61900);
  ASSERT_TRUE(Eventually([&] { return twins()->Count() == 0; })) << log();
  ASSERT_EQ(orders().size(), 2u) << log();
  json::Value close = ParseForRoad(orders()[1].body);
  EXPECT_EQ(close.Get("side")->AsString().value(), "sell");
  EXPECT_EQ(close.Get("sz")->AsString().value(), "1");
  EXPECT_TRUE(close.Get("reduceOnly")->AsBool().value());
  EXPECT_EQ(okx_->Position("BTC-USDT-SWAP"), "0");
  ASSERT_TRUE(Eventually([&] {
    return !cloud_->Received("POST", "/api/v1/real-executions/close").empty();
  })) << log();

  // ---- a hedge-mode account is refused before any order ----
  okx_->SetAccountConfig("long_short_mode", "read_only,trade");
  setMark(64000);
  ownSignal("buy", kStoppedBuy);
  ASSERT_TRUE(Eventually([&] {
    return !cloud_->Received("POST", "/api/v1/real-executions/failure").empty();
  })) << log();
  EXPECT_EQ(orders().size(), 2u) << "no order reaches a hedge-mode account";
  EXPECT_TRUE(Eventually([&] {
    return log().find("the account is in Long/Short (hedge) position mode") != std::string::npos;
  })) << log();
  EXPECT_EQ(okx_->BadSignatures(), 0);
  expectCleanRealRun("okx (credentials provided)");
  EXPECT_EQ(log().find(::zelvor::testing::FakeOKXOptions().api_secret), std::string::npos);
  EXPECT_EQ(count("nothing on this computer enforces"), 0) << "the desktop holds these stops";

  // ---- the same vault connection: a resting order cancelled by symbol, a withdraw key ----
  auto conn = vaultConnector();
  ASSERT_TRUE(conn) << conn.error().Text();
  okx_->AddRestingOrder({.ord_id = "9001",
                         .inst_id = "BTC-USDT-SWAP",
                         .side = "sell",
                         .ord_type = "limit",
                         .sz = "1",
                         .px = "70000",
                         .reduce_only = true});
  auto canceller = broker::As<broker::SymbolScopedCanceler>(*conn);
  ASSERT_NE(canceller, nullptr);
  ASSERT_TRUE(canceller->CancelOrderForSymbol(base::Background(), "BTCUSDT", "9001"));
  EXPECT_EQ(okx_->Orders().back().state, "canceled");
  connProbe probe(factory_, vault_);
  okx_->SetAccountConfig("net_mode", "read_only,trade");
  EXPECT_TRUE(probe.Validate(base::Background(), row()));
  okx_->SetAccountConfig("net_mode", "read_only,Trade,Withdraw");
  auto refused = probe.Validate(base::Background(), row());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("this API key has WITHDRAW permission"));
}

TEST_F(OKXRoad, WithProtectionOffTheUserIsToldOnceThatNothingEnforcesTheStop) {
  ownSignal("buy", kStoppedBuy);
  start(/*localProtection=*/false);
  ASSERT_TRUE(Eventually([&] { return twins()->Count() == 1; })) << log();
  // Several passes later, each sentence has been said once.
  const std::size_t polls = cloud_->CountOf("GET", "/api/v1/fleet/execution-config");
  ASSERT_TRUE(Eventually(
      [&] { return cloud_->CountOf("GET", "/api/v1/fleet/execution-config") >= polls + 3; }));
  EXPECT_TRUE(stop()) << log();
  EXPECT_EQ(count("WARNING: your live okx connection okx-road-1 holds no stop at the exchange, "
                  "and the local protection engine is off, so nothing on this computer enforces "
                  "the stops of its positions"),
            1)
      << log();
  EXPECT_EQ(count("WARNING: agent ownstrategy:s1 opened a position on okx whose stop is not "
                  "held by the exchange"),
            1)
      << log();
  std::optional<store::Twin> twin = twins()->GetLeg(kOKXConn, "BTCUSDT", "long");
  ASSERT_TRUE(twin);
  EXPECT_TRUE(twin->StopNotAtVenue);
}

// An inverse connection trades dollars: the strategy's 0.01 BTC at 64 000 is sent as USD 640 of
// notional, floored to 6 contracts of USD 100, and booked as USD 600.
TEST_F(OKXRoad, AnInverseEntryIsSizedInDollars) {
  broker::okx::resetOKXInverseInstrumentCache();
  okx_->AddInstrument({.inst_id = "BTC-USD-SWAP",
                       .ct_type = "inverse",
                       .ct_val = "100",
                       .tick_sz = "0.5",
                       .fill_px = "64000"});
  mirrorOwn("sub-i", "okx_inverse");
  ownSignal("buy", kStoppedBuy, "BTCUSD");
  start(/*localProtection=*/true);

  ASSERT_TRUE(Eventually([&] { return twins()->Count() == 1; })) << log();
  ASSERT_EQ(orders().size(), 1u) << log();
  json::Value order = ParseForRoad(orders()[0].body);
  EXPECT_EQ(order.Get("instId")->AsString().value(), "BTC-USD-SWAP");
  EXPECT_EQ(order.Get("sz")->AsString().value(), "6");
  EXPECT_EQ(order.Get("tdMode")->AsString().value(), "isolated");
  std::optional<store::Twin> twin = twins()->GetLeg(kOKXConn, "BTCUSD", "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 600);
  EXPECT_TRUE(twin->StopNotAtVenue);
  EXPECT_TRUE(stop()) << log();
  broker::okx::resetOKXInverseInstrumentCache();
}

// A spot cash connection holds coins: the strategy's 0.01 BTC is bought with the base coin as
// the size, and the desktop's stop sells the coins it recorded, with no reduce-only flag.
TEST_F(OKXRoad, ASpotCashEntryBuysCoinsAndTheStopSellsThem) {
  broker::okx::resetOKXSpotInstrumentCache();
  okx_->AddInstrument({.inst_id = "BTC-USDT",
                       .lot_sz = "0.00001",
                       .min_sz = "0.00001",
                       .tick_sz = "0.1",
                       .fill_px = "64010",
                       .inst_type = "SPOT"});
  mirrorOwn("sub-s", "okx_spot");
  ownSignal("buy", kStoppedBuy);
  start(/*localProtection=*/true);

  ASSERT_TRUE(Eventually([&] { return twins()->Count() == 1; })) << log();
  ASSERT_EQ(orders().size(), 1u) << log();
  json::Value order = ParseForRoad(orders()[0].body);
  EXPECT_EQ(order.Get("instId")->AsString().value(), "BTC-USDT");
  EXPECT_EQ(order.Get("side")->AsString().value(), "buy");
  EXPECT_EQ(order.Get("sz")->AsString().value(), "0.01");
  EXPECT_EQ(order.Get("tdMode")->AsString().value(), "cash");
  EXPECT_EQ(order.Get("tgtCcy")->AsString().value(), "base_ccy");
  EXPECT_EQ(order.Get("clOrdId")->AsString().value().size(), 32u);
  std::optional<store::Twin> twin = twins()->GetLeg(kOKXConn, "BTCUSDT", "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 0.01);
  EXPECT_EQ(twin->EntryPrice, 64010);
  EXPECT_TRUE(twin->StopNotAtVenue);

  setMark(61900);
  ASSERT_TRUE(Eventually([&] { return twins()->Count() == 0; })) << log();
  ASSERT_EQ(orders().size(), 2u) << log();
  json::Value close = ParseForRoad(orders()[1].body);
  EXPECT_EQ(close.Get("side")->AsString().value(), "sell");
  EXPECT_EQ(close.Get("sz")->AsString().value(), "0.01");
  EXPECT_EQ(close.Get("reduceOnly"), nullptr);
  EXPECT_EQ(okx_->BadSignatures(), 0);
  expectCleanRealRun("okx_spot");
  broker::okx::resetOKXSpotInstrumentCache();
}

// An xperp connection trades the family's live contract in coins: the strategy's 0.01 BTC goes
// to the contract with the latest expiry as 1 contract of 0.01 BTC.
TEST_F(OKXRoad, AnXperpEntryGoesToTheLiveContract) {
  broker::okx::resetOKXXPerpInstrumentCaches();
  for (const char* exp : {"1798156800000", "1806019200000"}) {
    okx_->AddInstrument({.inst_id = std::string("BTC-USD_UM_XPERP-") + exp,
                         .ct_val = "0.01",
                         .tick_sz = "0.5",
                         .fill_px = "64000",
                         .inst_type = "FUTURES",
                         .inst_family = "BTC-USD_UM_XPERP",
                         .rule_type = "xperp",
                         .exp_time = exp});
  }
  mirrorOwn("sub-x", "okx_xperp");
  ownSignal("buy", kStoppedBuy, "BTCUSD");
  start(/*localProtection=*/true);

  ASSERT_TRUE(Eventually([&] { return twins()->Count() == 1; })) << log();
  ASSERT_EQ(orders().size(), 1u) << log();
  json::Value order = ParseForRoad(orders()[0].body);
  EXPECT_EQ(order.Get("instId")->AsString().value(), "BTC-USD_UM_XPERP-1806019200000");
  EXPECT_EQ(order.Get("sz")->AsString().value(), "1");
  EXPECT_EQ(order.Get("tdMode")->AsString().value(), "isolated");
  EXPECT_EQ(okx_->Position("BTC-USD_UM_XPERP-1806019200000"), "1");
  std::optional<store::Twin> twin = twins()->GetLeg(kOKXConn, "BTCUSD", "long");
  ASSERT_TRUE(twin) << log();
  EXPECT_EQ(twin->Qty, 0.01);
  EXPECT_TRUE(twin->StopNotAtVenue);
  EXPECT_EQ(okx_->BadSignatures(), 0);
  EXPECT_TRUE(stop()) << log();
  broker::okx::resetOKXXPerpInstrumentCaches();
}

}  // namespace okx_road_test
}  // namespace zelvor::app
