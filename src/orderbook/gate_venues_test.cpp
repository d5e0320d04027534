// The liquidity gate on the venues whose connectors read their own public book: an entry too
// big for a thin book is refused on both roads that judge it, the connector the factory builds
// (the gate decorator reads the book from the venue connector itself) and the poller's entry
// check (which reads it through the venue's public estimator). Here because this module is the
// one that sees every venue connector beside the gate.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "broker/factory.h"
#include "broker/kraken/spot.h"
#include "broker/kucoin/kucoin.h"
#include "broker/liquidity/entry_check.h"
#include "broker/liquidity/gate.h"
#include "broker/liquidity/gated_connector.h"
#include "broker/mexc/mexc.h"
#include "broker/okx/spot.h"
#include "broker/okx/xperp.h"
#include "broker/phemex/phemex.h"
#include "broker/venuecache/venuecache.h"
#include "orderbook/estimator.h"
#include "testing/fake_kucoin.h"
#include "testing/fake_mexc.h"
#include "testing/fake_okx.h"
#include "testing/fake_phemex.h"
#include "testing/scripted_server.h"

namespace zelvor::orderbook {
namespace {

// One venue whose book holds a few thousandths of a coin at the best ask.
struct ThinVenue {
  // Its BaseURL serves both roads: the factory builds the connector from it and the public
  // estimator reads from the same address.
  broker::ConnectionConfig cfg;
  // In the app's spelling; the book may be set under the venue's own name, such as XBTUSDTM for
  // BTCUSDT.
  std::string symbol;
  std::function<std::size_t()> ordersSent;  // order requests that reached the venue
};

// Each venue method starts a fake, keeps it in a member and returns the settings to reach it. The
// returned counter reads through that member, so a ThinVenue is good only until its fake is
// replaced: a second okx() call would make the first one's counter read the new fake.
class GateOnVenueBooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // These caches are shared across the process, so what an earlier test left in them could
    // otherwise answer for this test's fakes.
    broker::venuecache::ResetAll();
    broker::mexc::resetMEXCContractCache();
  }

  ThinVenue kucoin() {
    auto f = testing::FakeKuCoinFutures::Start();
    EXPECT_TRUE(f);
    kucoin_ = std::move(*f);
    // The size 2 counts contracts. Taken as coins it would cover the 0.5 the test buys, so this
    // book also checks that the size is converted.
    kucoin_->SetBook("XBTUSDTM", R"({"bids":[[64999,2]],"asks":[[65000,2]]})");
    return {{.BrokerType = "kucoin",
             .BaseURL = kucoin_->URL(),
             .APIKey = "kc-key",
             .APISecret = "kc-secret",
             .Passphrase = "kc-pass"},
            "BTCUSDT",
            [this] { return kucoin_->Orders().size(); }};
  }
  ThinVenue mexc() {
    auto f = testing::FakeMEXCFutures::Start("mx-key", "mx-secret");
    EXPECT_TRUE(f);
    mexc_ = std::move(*f);
    // Contracts again: 20 of them are a few thousandths of a coin, not 20 coins.
    mexc_->SetDepth("BTC_USDT", R"({"bids":[[64990,20]],"asks":[[65000,20]]})");
    return {{.BrokerType = "mexc",
             .BaseURL = mexc_->URL(),
             .APIKey = "mx-key",
             .APISecret = "mx-secret"},
            "BTCUSDT",
            [this] { return posts(mexc_->HTTP()); }};
  }
  // One method serves both OKX venues: the fake always lists both instruments, and the name picks
  // the broker type and the symbol.
  ThinVenue okx(const std::string& venue) {
    auto f = testing::FakeOKX::Start();
    EXPECT_TRUE(f);
    okx_ = std::move(*f);
    okx_->AddInstrument({.inst_id = "BTC-USDT", .inst_type = "SPOT"});
    okx_->AddInstrument({.inst_id = "BTC-USD_UM_XPERP-270326",
                         .inst_type = "FUTURES",
                         .inst_family = "BTC-USD_UM_XPERP",
                         .rule_type = "xperp",
                         .exp_time = "1806019200000"});
    // 0.002 coins of the pair; 2 contracts of 0.01 coin of the xperp.
    okx_->SetBook("BTC-USDT", R"({"asks":[["64000","0.002","0","1"]],"bids":[]})");
    // Two contracts come to 0.02 coin, ten times the pair's 0.002 but still far below 0.5. The
    // bids may stay empty because the test only buys.
    okx_->SetBook("BTC-USD_UM_XPERP-270326", R"({"asks":[["64000","2","0","1"]],"bids":[]})");
    // Default options give the keys that a fake started with defaults accepts.
    const testing::FakeOKXOptions keys;
    return {{.BrokerType = venue,
             .BaseURL = okx_->URL(),
             .APIKey = keys.api_key,
             .APISecret = keys.api_secret,
             .Passphrase = keys.passphrase},
            venue == "okx_spot" ? "BTCUSDT" : "BTCUSD",
            [this] { return okx_->Orders().size(); }};
  }
  ThinVenue phemex() {
    auto f = testing::FakePhemex::Start();
    EXPECT_TRUE(f);
    phemex_ = std::move(*f);
    phemex_->SetBook("BTCUSDT", R"({"asks":[["65000","0.002"]],"bids":[["64999","0.002"]]})");
    return {{.BrokerType = "phemex",
             .BaseURL = phemex_->URL(),
             .APIKey = "ph-key",
             .APISecret = "ph-secret"},
            "BTCUSDT",
            [this] { return phemex_->Orders().size(); }};
  }
  // A plain scripted server is enough here, as the depth route is the one reply the test sets; an
  // order would show as a request to AddOrder.
  ThinVenue krakenSpot() {
    auto s = testing::ScriptedServer::Start();
    EXPECT_TRUE(s);
    kraken_ = std::move(*s);
    kraken_->Route("GET", "/0/public/Depth",
                   testing::Answer::JSON(200, R"({"error":[],"result":{"XXBTZUSD":)"
                                              R"({"asks":[["65000","0.002",1]],)"
                                              R"("bids":[["64999","0.002",1]]}}})"));
    return {{.BrokerType = "kraken_spot",
             .BaseURL = kraken_->URL(),
             .APIKey = "kr-key",
             .APISecret = "c2VjcmV0"},
            "BTCUSD",
            [this] { return kraken_->RequestsTo("/0/private/AddOrder").size(); }};
  }

  // Counts POSTs to any path, so a zero here rules out an order whatever path it would take. The
  // comparison adds 0 or 1.
  static std::size_t posts(testing::ScriptedServer& s) {
    std::size_t n = 0;
    for (const auto& r : s.Requests()) n += r.method == "POST";
    return n;
  }

  std::unique_ptr<testing::FakeKuCoinFutures> kucoin_;
  std::unique_ptr<testing::FakeMEXCFutures> mexc_;
  std::unique_ptr<testing::FakeOKX> okx_;
  std::unique_ptr<testing::FakePhemex> phemex_;
  std::unique_ptr<testing::ScriptedServer> kraken_;
};

TEST_F(GateOnVenueBooks, AnEntryTooBigForTheBookIsRefusedOnEveryVenue) {
  // The entries are functions, so a fake starts only when the loop reaches its venue.
  const std::vector<std::pair<std::string, std::function<ThinVenue()>>> venues = {
      {"kucoin", [this] { return kucoin(); }},
      {"mexc", [this] { return mexc(); }},
      {"okx_spot", [this] { return okx("okx_spot"); }},
      {"okx_xperp", [this] { return okx("okx_xperp"); }},
      {"phemex", [this] { return phemex(); }},
      {"kraken_spot", [this] { return krakenSpot(); }},
  };
  // One gate judges both roads, inside the factory's wrapper and in the entry check, so they share
  // its settings and its book cache.
  auto gate = broker::liquidity::NewGate(50, true);
  auto factory = broker::NewConnectorFactory(
      nullptr, std::nullopt, nullptr,
      {broker::WithLiquidityGate(broker::liquidity::NewLiquidityGateWrapper(gate)),
       broker::WithVenueConstructor("kucoin", broker::kucoin::CreateKuCoinConnector),
       broker::WithVenueConstructor("mexc", broker::mexc::CreateMEXCConnector),
       broker::WithVenueConstructor("okx_spot", broker::okx::CreateOKXSpotConnector),
       broker::WithVenueConstructor("okx_xperp", broker::okx::CreateOKXXPerpConnector),
       broker::WithVenueConstructor("phemex", broker::phemex::CreatePhemexConnector),
       broker::WithVenueConstructor("kraken_spot", broker::kraken::CreateKrakenSpotConnector)});
  auto ctx = base::Background();
  for (const auto& [name, start] : venues) {
    // Several venues use the same symbol, so a cached book must not carry over from the one
    // before.
    gate->ResetBookCache();
    ThinVenue v = start();
    auto conn = factory->Create(v.cfg);
    ASSERT_TRUE(conn) << name << ": " << conn.error().Text();
    // 0.5 coin against a few thousandths at the best ask, or 0.02 on the xperp.
    auto placed = (*conn)->PlaceOrder(
        ctx, {.Symbol = v.symbol, .Side = "buy", .Type = "market", .Quantity = 0.5});
    ASSERT_FALSE(placed) << name << " placed an order the book cannot fill";
    // Picks the gate's own verdict out of the error, so that a refusal by the venue or a failed
    // request cannot pass for it.
    auto blocked = broker::liquidity::AsBlocked(placed.error());
    ASSERT_TRUE(blocked) << name << ": " << placed.error().Text();
    EXPECT_EQ(blocked->Reason, "liquidity_thin_book") << name;
    // The refusal has to come before the order is sent, not after the venue has seen it.
    EXPECT_EQ(v.ordersSent(), 0u) << name;

    // The poller's entry check reads the same book through the venue's public reader.
    broker::liquidity::EntryCheck check{
        .Gate = gate,
        .LiquidityFeedErrorMode = "block",
        .LiquidityEstimator = NewPublicBookEstimatorAt(name, v.cfg.BaseURL, false),
        .LiquidityBookSource = "desktop_fresh"};
    // Drops the book that the connector's road may have cached, so the estimator has to read it
    // for itself.
    gate->ResetBookCache();
    auto verdict = check.EvalLiquidityGate(ctx, "long", 0.5, {.Symbol = v.symbol});
    EXPECT_TRUE(verdict.Ran) << name;
    EXPECT_FALSE(verdict.Verdict.Allowed) << name;
    // The reason matters as much as the refusal: the feed error mode is "block", so a book that
    // could not be read may be refused too.
    EXPECT_EQ(verdict.Verdict.Reason, "liquidity_thin_book") << name;
    // A small entry fits the same book.
    auto small = check.EvalLiquidityGate(ctx, "long", 0.0001, {.Symbol = v.symbol});
    // 0.0001 is a twentieth of 0.002. Passing here shows that the size caused the refusal above,
    // not the venue or the symbol.
    EXPECT_TRUE(small.Verdict.Allowed) << name << ": " << small.Verdict.Message;
  }
}

}  // namespace
}  // namespace zelvor::orderbook
