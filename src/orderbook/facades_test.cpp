/*
 * Exercises the per-venue facades bare and wrapped around a connector: bare ones still name their
 * venue but refuse book and account calls, while wrapped ones pass orders, protection, books and
 * pings on and convert the replies. Local fake venues and a scripted HTTP server play the
 * exchanges, so a test can check both what a facade returns and which requests it caused. Fill
 * read-backs run on a clock that is advanced instead of waited on, handed down through the
 * connector options. The last test pins the JSON form of the records.
 */
#include "orderbook/facades.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "broker/verdicts.h"
#include "testing/fake_mexc.h"
#include "testing/fake_phemex.h"
#include "testing/scripted_server.h"

namespace zelvor::orderbook {
namespace {

using testing::Answer;

// Moves a monotonic clock instead of sleeping through a fill read-back's pauses.
class FacadeNoWaitClock : public broker::ReadbackClock {
 public:
  base::SteadyTime Now() const override { return start_ + elapsed_; }
  // The context is checked first, so a cancelled caller gets its error and the clock stays put.
  // Otherwise the whole pause is added at once, and a loop that waits for a deadline by Now still
  // reaches it.
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) const override {
    if (auto err = ctx.Err()) return base::Unexpected(err);
    elapsed_ += std::chrono::nanoseconds(d.Nanoseconds());
    return {};
  }

 private:
  // A fixed start far from the clock's zero, so Now gives the same readings on every run.
  base::SteadyTime start_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  // Mutable because Sleep is const in the interface yet has to move the time that Now reports.
  mutable std::chrono::nanoseconds elapsed_{0};
};

// A template, so each facade is called through its own type. An ASSERT that fails returns from
// this helper alone, which leaves the remaining venues to be checked by the calling test.
template <class Facade>
void expectBareFacade(Facade& f, const std::string& venue) {
  auto ctx = base::Background();
  EXPECT_EQ(f.LiquidityBroker(), venue);
  EXPECT_EQ(f.ExchangeName(), venue);
  EXPECT_EQ(f.Unwrap(), nullptr) << venue;
  EXPECT_EQ(f.Capabilities().AssetClass, "crypto") << venue;
  // Without a connector the two kinds of call fail differently: the book with ErrNoOrderBook,
  // balance and ping with ErrNoWrappedConnector.
  auto book = f.FetchBook(ctx, "BTCUSDT");
  ASSERT_FALSE(book) << venue;
  EXPECT_TRUE(base::Is(book.error(), broker::liquidity::ErrNoOrderBook)) << venue;
  auto balance = f.GetBalance(ctx);
  ASSERT_FALSE(balance) << venue;
  EXPECT_TRUE(base::Is(balance.error(), ErrNoWrappedConnector)) << venue;
  EXPECT_TRUE(base::Is(f.Ping(ctx).error(), ErrNoWrappedConnector)) << venue;
}

TEST(PublicBookFacades, AnswerTheirVenueWithoutAConnector) {
  // The flag passed to Binance, Kraken and Phemex is what IsTestnet must give back at the end of
  // the test.
  BinanceConnector binance(nullptr, true);
  BinanceSpotConnector binanceSpot(nullptr);
  BybitConnector bybit(nullptr);
  KrakenConnector kraken(nullptr, true);
  KrakenSpotConnector krakenSpot(nullptr);
  KuCoinConnector kucoin(nullptr);
  MEXCConnector mexc(nullptr);
  PhemexConnector phemex(nullptr, false);
  expectBareFacade(binance, "binance");
  expectBareFacade(binanceSpot, "binance_spot");
  expectBareFacade(bybit, "bybit");
  expectBareFacade(kraken, "kraken");
  expectBareFacade(krakenSpot, "kraken_spot");
  expectBareFacade(kucoin, "kucoin");
  expectBareFacade(mexc, "mexc");
  expectBareFacade(phemex, "phemex");
  EXPECT_TRUE(binance.IsTestnet());
  EXPECT_TRUE(kraken.IsTestnet());
  EXPECT_FALSE(phemex.IsTestnet());
}

// The spot facades answer leverage, protection and positions from the margin setting, without
// asking the venue.
TEST(PublicBookFacades, SpotFacadesFollowTheMarginSetting) {
  // No route is scripted: the server is here to count requests, and its URL is given to both
  // facades.
  auto srv = testing::ScriptedServer::Start();
  ASSERT_TRUE(srv) << srv.error().Text();
  auto ctx = base::Background();
  struct Case {
    bool margin;
    double maxLeverage;
    // Kraken's expected leverage is the configured maximum on margin and 1 on cash, so {false, 3}
    // expects 1 although the maximum is 3.
    double krakenLeverage;
  } cases[] = {{true, 3, 3}, {false, 3, 1}, {true, 1, 1}};
  for (const Case& c : cases) {
    auto kraken = NewKrakenSpotConnector("", "", (*srv)->URL(), c.margin, c.maxLeverage);
    EXPECT_EQ(kraken->GetLeverage(ctx, "BTCUSD").value(), c.krakenLeverage);
    // 5 is above the maximum in each case and is still accepted; the MarginConfig check below
    // shows that the configured pair did not move.
    EXPECT_TRUE(kraken->SetLeverage(ctx, "BTCUSD", 5));
    EXPECT_EQ(kraken->Capabilities().VenueTakeProfitDeclined, !c.margin);
    EXPECT_EQ(kraken->MarginConfig(), std::make_pair(c.margin, c.maxLeverage));

    auto binance = NewBinanceSpotConnector("", "", (*srv)->URL(), c.margin, c.maxLeverage);
    EXPECT_EQ(binance->Capabilities().SupportsLeverage, c.margin);
    // Unlike Kraken, this stays 1 even on margin with a maximum of 3.
    EXPECT_EQ(binance->GetLeverage(ctx, "BTCUSDT").value(), 1);
    // Holding no position is a successful answer here, an empty list or an empty optional, not an
    // error.
    EXPECT_TRUE(binance->GetPositions(ctx).value().empty());
    EXPECT_EQ(binance->GetPosition(ctx, "BTCUSDT").value(), std::nullopt);
    // Neither call carries a quantity, and each is refused with its own error, on margin and on
    // cash alike.
    EXPECT_TRUE(base::Is(binance->SetStopLoss(ctx, "BTCUSDT", 60000).error(),
                         broker::ErrBlindVenueSizeRequired));
    EXPECT_TRUE(base::Is(binance->SetTakeProfit(ctx, "BTCUSDT", 70000).error(),
                         broker::ErrBlindVenueTakeProfitSkipped));
  }
  // The server is shared by the loop, so this one count covers both facades in all three cases.
  EXPECT_EQ((*srv)->RequestCount(), 0u);
}

// On margin a sell goes out reduce-only (it repays, never opens a short); a buy and every
// order of a cash connection go out as asked.
TEST(PublicBookFacades, BinanceSpotSellsReduceOnlyOnMargin) {
  auto srv = testing::ScriptedServer::Start();
  ASSERT_TRUE(srv) << srv.error().Text();
  testing::ScriptedServer& venue = **srv;
  // The 0.01 ordered below is ten steps of 0.001 and above the minimum, so fitting it to the lot
  // size leaves it unchanged.
  venue.Route(
      "GET", "/api/v3/exchangeInfo",
      Answer::JSON(200, R"({"symbols":[{"symbol":"BTCUSDT","filters":[)"
                        R"({"filterType":"PRICE_FILTER","tickSize":"0.01"},)"
                        R"({"filterType":"LOT_SIZE","minQty":"0.001","stepSize":"0.001"}]}]})"));
  // The average price expected below comes from this reply: 650 quote over 0.010 filled is 65000.
  // The reply says SELL for buys too, so the side effect is judged from the request that was sent.
  const std::string ack =
      R"({"symbol":"BTCUSDT","orderId":7,"status":"FILLED","origQty":"0.010",)"
      R"("executedQty":"0.010","cummulativeQuoteQty":"650","side":"SELL","type":"MARKET"})";
  // Both paths answer both methods, so an order sent down the wrong road is still acknowledged and
  // is caught by the RequestsTo check on the expected path.
  for (const char* path : {"/sapi/v1/margin/order", "/api/v3/order"}) {
    venue.Route("POST", path, Answer::JSON(200, ack));
    venue.Route("GET", path, Answer::JSON(200, ack));
  }
  // Options hold a pointer to this clock, so it is declared before the facades and outlives them.
  FacadeNoWaitClock clock;
  const BinanceSpotOption noWait = [&clock](BinanceSpotOptions& o) {
    o.Connector.push_back(broker::binance::withBinanceSpotClock(&clock));
  };
  auto ctx = base::Background();
  struct Case {
    bool margin;
    std::string side;
    std::string path;
    std::string sideEffect;  // "" when none is sent
  } cases[] = {
      {true, "sell", "/sapi/v1/margin/order", "AUTO_REPAY"},
      {true, "buy", "/sapi/v1/margin/order", "MARGIN_BUY"},
      {false, "sell", "/api/v3/order", ""},
      {false, "buy", "/api/v3/order", ""},
  };
  for (const Case& c : cases) {
    auto f = NewBinanceSpotConnector("k", "s", venue.URL(), c.margin, 3, {noWait});
    // Two cases share each path. Without this, a case that sent nothing could be judged by the
    // order of the case before it.
    venue.ClearRequests();
    auto r = f->PlaceOrder(
        ctx, {.Symbol = "BTCUSDT", .Side = c.side, .OrderType = "market", .Quantity = 0.01});
    ASSERT_TRUE(r) << c.side << ": " << r.error().Text();
    EXPECT_EQ(r->OrderID, "7");
    EXPECT_EQ(r->OrderType, "market");
    EXPECT_DOUBLE_EQ(r->AvgPrice, 65000);
    std::string sent;
    // Query and body are joined so the parameter is found in whichever of them carries it; reads
    // of the order are skipped.
    for (const auto& req : venue.RequestsTo(c.path)) {
      if (req.method == "POST") sent = req.query + "&" + req.body;
    }
    // An empty string would pass the cash cases' check that the parameter is absent, so the
    // request itself must be found first.
    ASSERT_FALSE(sent.empty()) << c.side;
    if (c.sideEffect.empty()) {
      EXPECT_EQ(sent.find("sideEffectType"), std::string::npos) << sent;
    } else {
      EXPECT_NE(sent.find("sideEffectType=" + c.sideEffect), std::string::npos) << sent;
    }
  }
}

// Operations reach the connector and come back on the facade's records.
TEST(PublicBookFacades, ForwardToTheConnectorAndConvert) {
  // Fixes the wall time until the reset at the end of the test. The connector's pauses run on the
  // separate monotonic clock below.
  timeutil::SetClockForTest([] { return base::Time::UnixMilli(1767225600000); });
  auto venue = testing::FakePhemex::Start();
  ASSERT_TRUE(venue) << venue.error().Text();
  FacadeNoWaitClock clock;
  auto f = NewPhemexConnector("ph-key", "ph-secret", (*venue)->URL(), false,
                              {[&clock](PhemexOptions& o) {
                                o.Connector.push_back(broker::phemex::withPhemexClock(&clock));
                              }});
  auto ctx = base::Background();
  ASSERT_NE(f->Unwrap(), nullptr);
  EXPECT_EQ(f->Unwrap()->Name(), "phemex");
  // Asked before the order, so the position found later is known to come from its fill.
  EXPECT_EQ(f->GetPosition(ctx, "BTCUSDT").value(), std::nullopt);

  auto r = f->PlaceOrder(
      ctx, {.Symbol = "BTCUSDT", .Side = "buy", .OrderType = "market", .Quantity = 0.01});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Symbol, "BTCUSDT");
  EXPECT_EQ(r->OrderType, "market");
  EXPECT_EQ(r->Status, "filled");
  EXPECT_DOUBLE_EQ(r->FilledQty, 0.01);

  // The order's "buy" comes back as a position whose side is "long".
  auto held = f->GetPositions(ctx);
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].Side, "long");
  EXPECT_DOUBLE_EQ((*held)[0].Quantity, 0.01);

  // The order of these two calls matters: the checks below take the second-to-last order as the
  // stop and the last as the take-profit.
  ASSERT_TRUE(f->SetStopLoss(ctx, "BTCUSDT", 60000));
  ASSERT_TRUE(f->SetTakeProfit(ctx, "BTCUSDT", 70000));
  auto orders = (*venue)->Orders();
  // Entry, stop and take-profit make three. The check also keeps the index size() - 2 from
  // wrapping around.
  ASSERT_GE(orders.size(), 3u);
  EXPECT_EQ(orders[orders.size() - 2].ord_type, "Stop");
  EXPECT_TRUE(orders[orders.size() - 2].cl_ord_id.starts_with("sl-"));
  EXPECT_EQ(orders.back().ord_type, "MarketIfTouched");
  EXPECT_TRUE(orders.back().cl_ord_id.starts_with("tp-"));

  // The book is the wrapped connector's, unchanged.
  auto mine = f->FetchBook(ctx, "BTCUSDT");
  // A cast to a reference throws std::bad_cast if the wrapped connector is no Estimator, which
  // fails the test.
  auto theirs = dynamic_cast<broker::liquidity::Estimator&>(*f->Unwrap()).FetchBook(ctx, "BTCUSDT");
  ASSERT_TRUE(mine && theirs);
  ASSERT_EQ(mine->Snapshot.Asks.size(), theirs->Snapshot.Asks.size());
  EXPECT_EQ(mine->Snapshot.Asks[0].Price, theirs->Snapshot.Asks[0].Price);
  // With the wall time fixed, a stamp taken from it is equal for both calls.
  EXPECT_EQ(mine->Snapshot.FetchedAt, theirs->Snapshot.FetchedAt);
  EXPECT_EQ((*venue)->BadSignatures(), 0);
  timeutil::ResetClockForTest();
}

TEST(PublicBookFacades, MEXCPingAndCredentialCheckTakeTheRequestPath) {
  auto venue = testing::FakeMEXCFutures::Start("mx-key", "mx-secret");
  ASSERT_TRUE(venue) << venue.error().Text();
  auto ctx = base::Background();
  auto inner = broker::mexc::NewMEXCConnector("mx-key", "mx-secret", (*venue)->URL());
  ASSERT_TRUE(inner) << inner.error().Text();
  // The facade takes over the connector by move, so inner must not be used after this.
  MEXCConnector good(std::move(*inner));
  EXPECT_TRUE(good.Ping(ctx));
  EXPECT_TRUE(good.ValidateCredentials(ctx));
  // One request each: the ping goes to the public path, the credential check to the private one.
  // Both are counted before the second connector adds its own.
  EXPECT_EQ((*venue)->HTTP().RequestsTo("/api/v1/contract/ping").size(), 1u);
  EXPECT_EQ((*venue)->HTTP().RequestsTo("/api/v1/private/account/assets").size(), 1u);

  // The key matches and the secret differs, so the refusal hangs on the signature.
  auto wrongKey = broker::mexc::NewMEXCConnector("mx-key", "not-the-secret", (*venue)->URL());
  MEXCConnector bad(std::move(*wrongKey));
  auto refused = bad.ValidateCredentials(ctx);
  ASSERT_FALSE(refused);
  // The code 602 has to survive into the error text the facade returns.
  EXPECT_NE(refused.error().Text().find("602"), std::string::npos) << refused.error().Text();
}

TEST(PublicBookFacades, RecordsKeepTheirJSONKeys) {
  ExchangePosition p{.ID = "p1", .Symbol = "BTCUSDT", .Side = "long", .Quantity = 0.5};
  auto pos = base::json::Marshal(p);
  ASSERT_TRUE(pos) << pos.error().Text();
  EXPECT_EQ(pos->find("stop_loss"), std::string::npos) << "an absent level is left out";
  // An empty position id is still written, unlike an absent stop level.
  EXPECT_NE(pos->find(R"("exchange_position_id":"")"), std::string::npos);
  p.StopLoss = 60000;
  EXPECT_NE(base::json::Marshal(p)->find(R"("stop_loss":60000)"), std::string::npos);

  // A stop price of zero counts as none and is left out, as is the client order id that was never
  // set.
  auto order = base::json::Marshal(Order{.OrderID = "1", .StopPrice = 0});
  ASSERT_TRUE(order);
  EXPECT_EQ(order->find("stop_price"), std::string::npos);
  EXPECT_EQ(order->find("client_order_id"), std::string::npos);

  auto balance = base::json::Marshal(AccountBalance{.Currency = "USDT"});
  ASSERT_TRUE(balance);
  EXPECT_EQ(balance->find("balance_shape"), std::string::npos);
  // A zero leverage is written, while the unset balance shape is left out.
  EXPECT_NE(balance->find(R"("leverage_current":0)"), std::string::npos);

  auto req = base::json::Marshal(OrderRequest{.Symbol = "BTCUSDT", .Side = "buy"});
  ASSERT_TRUE(req);
  // The whole text is compared, which pins the key order, the empty and zero values that are still
  // written, and the absence of the remaining optional keys.
  EXPECT_EQ(
      *req,
      R"({"symbol":"BTCUSDT","side":"buy","order_type":"","quantity":0,"reduce_only":false})");
  // The shared record's BrokerType becomes the facade record's Exchange.
  EXPECT_EQ(fromShared(broker::AccountInfo{.BrokerType = "phemex"}).Exchange, "phemex");
}

}  // namespace
}  // namespace zelvor::orderbook
