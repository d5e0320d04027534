#include "orderbook/estimator.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "broker/binance/binance.h"
#include "broker/bybit/bybit.h"
#include "broker/liquidity/gate.h"
#include "broker/venue_transport.h"
#include "net/client.h"
#include "orderbook/facades.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::orderbook {
namespace {

using testing::Answer;
using testing::ScriptedServer;

const base::Time kNow = base::Time::Date(2026, 3, 2, 15, 30);

// Stands in for the venues' real hosts: records each URL and answers an empty book in the
// shape of both venues (Bybit's envelope keys are ignored by Binance's reader and vice versa).
class RecordingTransport : public net::Transport {
 public:
  base::Result<net::Response> RoundTrip(const base::Context&, const net::Request& req) override {
    std::lock_guard lock(mu_);
    urls_.push_back(req.url);
    net::Response r;
    r.status = 200;
    r.body = R"({"retCode":0,"retMsg":"OK","result":{"s":"X","b":[],"a":[]},"bids":[],"asks":[]})";
    r.url = req.url;
    return r;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(urls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> urls_;
};

class PublicBookEstimatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::SetClockForTest([] { return kNow; });
    auto s = ScriptedServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
  }
  void TearDown() override {
    if (swapped_) broker::SwapActiveVenueHTTPClient(nullptr)(base::Duration{});
    timeutil::ResetClockForTest();
  }

  // Routes every venue request to the recording transport, so default endpoints are seen
  // without leaving the machine.
  std::shared_ptr<RecordingTransport> interceptVenues() {
    auto t = std::make_shared<RecordingTransport>();
    broker::SwapActiveVenueHTTPClient(
        std::make_shared<const net::Client>(net::Client::Options{.transport = t}));
    swapped_ = true;
    return t;
  }

  // The URL the estimator's book request went to.
  std::string bookURL(broker::liquidity::Estimator& est, RecordingTransport& t) {
    auto r = est.FetchBook(ctx_, "BTCUSDT");
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    auto urls = t.Take();
    return urls.size() == 1 ? urls[0] : "";
  }

  std::unique_ptr<ScriptedServer> srv_;
  base::Context ctx_ = base::Background();
  bool swapped_ = false;
};

TEST_F(PublicBookEstimatorTest, BinanceAtTheDefaultEndpoints) {
  auto t = interceptVenues();
  struct Case {
    std::string venue;
    bool testnet;
    std::string url;
  } cases[] = {
      {"  Binance ", false, "https://fapi.binance.com/fapi/v1/depth?symbol=BTCUSDT&limit=100"},
      {"BINANCE", true, "https://testnet.binancefuture.com/fapi/v1/depth?symbol=BTCUSDT&limit=100"},
  };
  for (const Case& c : cases) {
    auto est = NewPublicBookEstimator(c.venue, c.testnet);
    ASSERT_NE(est, nullptr) << c.venue;
    EXPECT_EQ(est->LiquidityBroker(), "binance");
    auto* facade = dynamic_cast<BinanceConnector*>(est.get());
    ASSERT_NE(facade, nullptr);
    EXPECT_EQ(facade->IsTestnet(), c.testnet);
    EXPECT_EQ(facade->ExchangeName(), "binance");
    ASSERT_NE(facade->Unwrap(), nullptr);
    EXPECT_EQ(facade->Unwrap()->IsTestnet(), c.testnet);
    EXPECT_EQ(bookURL(*est, *t), c.url);
  }
  EXPECT_EQ(DefaultPublicURL(" binance ", false), "https://fapi.binance.com");
  EXPECT_EQ(DefaultPublicURL("binance", true), "https://testnet.binancefuture.com");
}

TEST_F(PublicBookEstimatorTest, BybitAtTheDefaultEndpoint) {
  auto t = interceptVenues();
  for (bool testnet : {false, true}) {
    auto est = NewPublicBookEstimator(" Bybit", testnet);
    ASSERT_NE(est, nullptr);
    EXPECT_EQ(est->LiquidityBroker(), "bybit");
    auto* facade = dynamic_cast<BybitConnector*>(est.get());
    ASSERT_NE(facade, nullptr);
    EXPECT_FALSE(facade->IsTestnet());
    EXPECT_EQ(bookURL(*est, *t),
              "https://api.bybit.com/v5/market/orderbook?category=linear&symbol=BTCUSDT&limit=50");
  }
}

TEST_F(PublicBookEstimatorTest, KrakenFuturesAtTheDefaultEndpoint) {
  auto t = interceptVenues();
  auto est = NewPublicBookEstimator("kraken", false);
  ASSERT_NE(est, nullptr);
  EXPECT_EQ(est->LiquidityBroker(), "kraken");
  (void)est->FetchBook(ctx_, "BTCUSD");
  auto urls = t->Take();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_TRUE(urls[0].starts_with("https://futures.kraken.com/")) << urls[0];
  EXPECT_EQ(DefaultPublicURL("Kraken", true), "https://futures.kraken.com");
}

TEST_F(PublicBookEstimatorTest, BlankCustomURLFallsBackToTheDefault) {
  auto t = interceptVenues();
  auto est = NewPublicBookEstimatorAt("binance", "   ", true);
  ASSERT_NE(est, nullptr);
  EXPECT_TRUE(dynamic_cast<BinanceConnector&>(*est).IsTestnet());
  EXPECT_TRUE(bookURL(*est, *t).starts_with("https://testnet.binancefuture.com/fapi/v1/depth?"));
}

TEST_F(PublicBookEstimatorTest, ReadsTheBookAtACustomURLWithoutCredentials) {
  srv_->Route("GET", "/fapi/v1/depth",
              Answer::JSON(200, R"({"bids":[["100","1"],["0","2"]],"asks":[["101","2"]]})"));
  srv_->Route(
      "GET", "/v5/market/orderbook",
      Answer::JSON(200, R"({"retCode":0,"retMsg":"OK","result":)"
                        R"({"s":"BTCUSDT","b":[["99.5","3"]],"a":[["abc","1"],["100.5","4"]]}})"));
  auto bn = NewPublicBookEstimatorAt(" BINANCE ", "  " + srv_->URL() + " ", false);
  auto bb = NewPublicBookEstimatorAt("bybit", srv_->URL(), false);
  ASSERT_NE(bn, nullptr);
  ASSERT_NE(bb, nullptr);

  auto a = bn->FetchBook(ctx_, "btcusdt");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_EQ(a->Snapshot.Bids.size(), 1u);
  EXPECT_DOUBLE_EQ(a->Snapshot.Bids[0].Price, 100);
  ASSERT_EQ(a->Snapshot.Asks.size(), 1u);
  EXPECT_EQ(a->Snapshot.FetchedAt, kNow);

  auto b = bb->FetchBook(ctx_, "btcusd");
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  ASSERT_EQ(b->Snapshot.Bids.size(), 1u);
  ASSERT_EQ(b->Snapshot.Asks.size(), 1u);
  EXPECT_DOUBLE_EQ(b->Snapshot.Asks[0].Price, 100.5);

  auto bnReq = srv_->RequestsTo("/fapi/v1/depth");
  ASSERT_EQ(bnReq.size(), 1u);
  EXPECT_EQ(bnReq[0].query, "symbol=BTCUSDT&limit=100");
  EXPECT_EQ(bnReq[0].headers.Get("X-MBX-APIKEY"), "");
  auto bbReq = srv_->RequestsTo("/v5/market/orderbook");
  ASSERT_EQ(bbReq.size(), 1u);
  EXPECT_EQ(bbReq[0].query, "category=linear&symbol=BTCUSDT&limit=50");
  EXPECT_FALSE(bbReq[0].headers.Has("X-BAPI-API-KEY"));
}

TEST_F(PublicBookEstimatorTest, FailuresOfTheBookReadPassThrough) {
  srv_->Route("GET", "/fapi/v1/depth", Answer::Text(429, "slow down"));
  auto est = NewPublicBookEstimatorAt("binance", srv_->URL(), false);
  ASSERT_NE(est, nullptr);
  auto r = est->FetchBook(ctx_, "BTCUSDT");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "binance depth http 429: slow down");
}

TEST_F(PublicBookEstimatorTest, VenuesWithoutAReaderGiveNone) {
  const std::string venues[] = {"deribit",          "hydra",      "",       "okx_spot", "mexc_spot",
                                "okx_xperp",        "bybit_spot", "alpaca", "paper",    "ig",
                                "external_webhook", "binancex"};
  for (const std::string& v : venues) {
    for (bool testnet : {false, true}) {
      EXPECT_EQ(NewPublicBookEstimator(v, testnet), nullptr) << v;
      EXPECT_EQ(NewPublicBookEstimatorAt(v, srv_->URL(), testnet), nullptr) << v;
      EXPECT_EQ(DefaultPublicURL(v, testnet), "") << v;
    }
  }
  EXPECT_EQ(newPublicBookEstimatorAt("binance", "", false), nullptr);
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

TEST(PublicBookFacade, WithoutAConnectorHasNoBook) {
  BinanceConnector bn(nullptr, true);
  BybitConnector bb(nullptr);
  EXPECT_EQ(bn.Unwrap(), nullptr);
  EXPECT_EQ(bb.Unwrap(), nullptr);
  EXPECT_EQ(bn.LiquidityBroker(), "binance");
  EXPECT_EQ(bb.LiquidityBroker(), "bybit");
  auto ctx = base::Background();
  auto a = bn.FetchBook(ctx, "BTCUSDT");
  auto b = bb.FetchBook(ctx, "BTCUSDT");
  ASSERT_FALSE(a.has_value());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(a.error().Text(), broker::liquidity::ErrNoOrderBook.Text());
  EXPECT_EQ(b.error().Text(), broker::liquidity::ErrNoOrderBook.Text());
}

}  // namespace
}  // namespace zelvor::orderbook
