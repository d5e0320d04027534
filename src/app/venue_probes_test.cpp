// The poller's protection and settlement roads answered by a real kernel executor from a venue:
// a scripted connector behind the connector factory, and the Binance futures connector against
// its fake server on loopback.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "broker/binance/binance.h"
#include "broker/binance/spot.h"
#include "broker/factory.h"
#include "broker/risk.h"
#include "broker/sim/simulated.h"
#include "exec/kernel.h"
#include "poller/poller.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "testing/fake_binance.h"
#include "testing/fake_connector.h"
#include "testing/fixed_creds.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::app {
namespace venue_probes_test {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::zelvor::testing::Answer;

class ProbeReporter final : public poller::Reporter {
 public:
  base::Result<zelvor::RealExecutionRecord> TrackRealOpen(
      const base::Context&, const zelvor::TrackRealOpenRequest&) override {
    return zelvor::RealExecutionRecord{.ID = "rec-1"};
  }
  base::Result<void> TrackRealUpdate(const base::Context&,
                                     const zelvor::TrackRealUpdateRequest& req) override {
    std::lock_guard lock(mu);
    updates.push_back(req);
    return {};
  }
  base::Result<void> TrackRealClose(const base::Context&,
                                    const zelvor::TrackRealCloseRequest& req) override {
    std::lock_guard lock(mu);
    closes.push_back(req);
    return {};
  }
  base::Result<void> TrackRealFailure(const base::Context&,
                                      const zelvor::TrackRealFailureRequest& req) override {
    std::lock_guard lock(mu);
    failures.push_back(req);
    return {};
  }
  std::mutex mu;
  std::vector<zelvor::TrackRealUpdateRequest> updates;
  std::vector<zelvor::TrackRealCloseRequest> closes;
  std::vector<zelvor::TrackRealFailureRequest> failures;
};

class FixedPrice final : public exec::TickerProvider {
 public:
  base::Result<double> GetTicker(const base::Context&, const std::string&) override {
    return price;
  }
  double price = 100;
};

// A poller whose default executor is a kernel executor over one venue connector.
class VenueProbes : public ::testing::Test {
 protected:
  void useVenue(const broker::BrokerType& type, broker::ConnectorPtr venue,
                broker::ConnectionConfig cfg) {
    auto k = std::make_shared<exec::KernelExecutor>();
    k->VenueID = type;
    k->Factory = broker::NewConnectorFactory(
        nullptr, std::nullopt, nullptr,
        {broker::WithSimulatedConnectors(broker::sim::NewSimulatedConnector),
         broker::WithVenueConstructor(
             type,
             [venue](const broker::ConnectorFactory&, const broker::ConnectionConfig&)
                 -> base::Result<broker::ConnectorPtr> { return venue; })});
    k->Creds = std::make_shared<::zelvor::testing::FixedCreds>(std::move(cfg));
    k->Ticker = price_;
    p_.Executor = k;
    p_.Twins = std::make_shared<store::TwinStore>();
    p_.TradeLog = std::make_shared<store::TradeLog>();
    p_.ProtectionLog = std::make_shared<store::ProtectionLog>();
    p_.Reporter = reporter_;
  }

  store::Twin open(std::string stop_order, double qty = 2) {
    store::Twin t{.Slug = "own",
                  .Symbol = "BTCUSDT",
                  .Side = "long",
                  .EntryPrice = 100,
                  .Qty = qty,
                  .Stop = 90,
                  .RealRecordID = "rec-1",
                  .ProtectOrderID = std::move(stop_order)};
    t.OpenedAt = timeutil::Now();
    t.Origin = std::string(store::kOriginLocal);
    EXPECT_TRUE(p_.Twins->Open(t.Symbol, t));
    EXPECT_TRUE(p_.TradeLog->Open(
        {.ID = "t-1", .Slug = t.Slug, .Symbol = t.Symbol, .Side = t.Side, .Qty = t.Qty}));
    return t;
  }
  std::optional<store::Twin> twin() { return p_.Twins->GetLeg("", "BTCUSDT", "long"); }
  std::unique_ptr<::zelvor::testing::ScriptedServer> spotStopVenue(const std::string& order_body);
  // A Binance futures account holding 2 BTCUSDT long at 100, marked at mark, with this app's
  // reduce-only stop at 90 sized to the whole resting, used by the poller; *stop is its id.
  std::unique_ptr<::zelvor::testing::FakeBinanceFutures> binanceWithStop(double mark,
                                                                         std::int64_t* stop);

  base::LogCapture quiet_;
  poller::Poller p_;
  std::shared_ptr<FixedPrice> price_ = std::make_shared<FixedPrice>();
  std::shared_ptr<ProbeReporter> reporter_ = std::make_shared<ProbeReporter>();
};

broker::ConnectionConfig keyed(const broker::BrokerType& type, std::string base_url = "") {
  return {.ConnectionID = "",
          .BrokerType = type,
          .BaseURL = std::move(base_url),
          .APIKey = "key",
          .APISecret = "secret"};
}

std::unique_ptr<::zelvor::testing::FakeBinanceFutures> VenueProbes::binanceWithStop(
    double mark, std::int64_t* stop) {
  auto v = ::zelvor::testing::FakeBinanceFutures::Start();
  EXPECT_TRUE(v.has_value()) << v.error().Text();
  if (!v) return nullptr;
  std::unique_ptr<::zelvor::testing::FakeBinanceFutures> venue = std::move(*v);
  venue->SetMark("BTCUSDT", mark);
  venue->Hold("BTCUSDT", 2, 100);
  *stop = venue->RestAlgoOrder(
      {.client_algo_id = broker::ProtectiveClientOrderID(broker::kOwnStopPrefix, ""),
       .symbol = "BTCUSDT",
       .side = "SELL",
       .type = "STOP_MARKET",
       .trigger = "90.0",
       .quantity = "2",
       .reduce_only = true});
  useVenue("binance", broker::binance::NewBinanceConnector("key", "secret", venue->URL(), false),
           keyed("binance", venue->URL()));
  return venue;
}

TEST_F(VenueProbes, AStopFilledAtTheVenueRetiresItsTwinOnce) {
  // A spot venue where this app's stop rests as its own sized order.
  auto venue = ::zelvor::testing::NewFakeConnector<broker::SizedProtector>("bybit_spot");
  venue->SetCapabilities({.SupportsGetOpenOrders = true});
  venue->Script().GetOrderStatus.SetDefault(broker::ExchangeOrderStatus{
      .OrderID = "sl-1", .Quantity = 2, .FilledQty = 2, .AvgPrice = 95, .Status = "filled"});
  venue->Script().GetOpenOrders.SetDefault(
      std::vector<broker::Order>{{.OrderID = "tp-1", .Symbol = "BTCUSDT", .ReduceOnly = true},
                                 {.OrderID = "buy-9", .Symbol = "BTCUSDT", .ReduceOnly = false}});
  useVenue("bybit_spot", venue, keyed("bybit_spot"));
  open("sl-1");

  p_.SettleFilledStops(base::Background());
  p_.SettleFilledStops(base::Background());  // the next pass finds nothing left to settle

  EXPECT_FALSE(twin());
  ASSERT_THAT(reporter_->closes, SizeIs(1));
  EXPECT_EQ(reporter_->closes[0].ID, "rec-1");
  EXPECT_EQ(reporter_->closes[0].ExitPrice, 95);
  std::vector<store::TradeEntry> trades = p_.TradeLog->Recent(0);
  ASSERT_THAT(trades, SizeIs(1));
  EXPECT_TRUE(trades[0].ClosedAt);
  EXPECT_EQ(trades[0].ExitPrice, 95);
  EXPECT_EQ(trades[0].CloseOrderID, "sl-1");
  std::vector<store::ProtectionEntry> rows = p_.ProtectionLog->Recent(0);
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].EventType, "venue_closed");
  // The filled stop was the only order this app placed for the holding: the other orders on
  // the symbol (one resting reduce-only, one entry) are not its to cancel.
  EXPECT_EQ(venue->CallCount("CancelOrder"), 0u);
  EXPECT_EQ(venue->CallCount("GetOrderStatus"), 1u);
}

TEST_F(VenueProbes, APositionClosedByHandIsFoundFlatAndSettled) {
  // A futures venue that keeps no stop of its own; the desktop holds the level at 90.
  auto venue = ::zelvor::testing::NewFakeConnector("binance");
  venue->SetCapabilities({.SupportsGetOpenOrders = true});
  // This app's own stop, known at the venue by its client order id; once cancelled it is gone.
  venue->Script().GetOpenOrders.Push(std::vector<broker::Order>{{.OrderID = "sl-7",
                                                                 .ExchangeOrderID = "77",
                                                                 .Symbol = "BTCUSDT",
                                                                 .ClientOrderID = "sl-7",
                                                                 .ReduceOnly = true}});
  venue->Script().GetOpenOrders.SetDefault(std::vector<broker::Order>{});
  // The user closed it by hand: the venue has nothing to reduce and lists no position.
  venue->Script().ClosePosition.SetDefault(
      base::Unexpected(base::Errorf("%w: BTCUSDT", broker::ErrNothingToReduce)));
  useVenue("binance", venue, keyed("binance"));
  p_.SetLocalProtection(true, protect::Config{}, "moderate");
  open("");

  price_->price = 89;  // through the stop: the pass closes
  p_.RunLocalProtection(base::Background());

  EXPECT_FALSE(twin());
  for (const auto& f : reporter_->failures) ADD_FAILURE() << f.Reason;
  ASSERT_THAT(reporter_->closes, SizeIs(1));
  EXPECT_EQ(reporter_->closes[0].Note,
            "closed on the venue outside this app (a resting stop or take-profit, a liquidation, "
            "or a manual close); exit price not observed");
  ASSERT_THAT(p_.ProtectionLog->Recent(0), SizeIs(1));
  EXPECT_EQ(p_.ProtectionLog->Recent(0)[0].EventType, "venue_closed");
  EXPECT_TRUE(p_.TradeLog->Recent(0)[0].ClosedAt);
  // The close's own read of the position already shows nothing to reduce: no close is sent.
  EXPECT_EQ(venue->CallCount("ClosePosition"), 0u);
  ASSERT_EQ(venue->CallCount("CancelOrder"), 1u);
  EXPECT_EQ(venue->CallsTo("CancelOrder")[0].Args.at(0), "77");
}

TEST_F(VenueProbes, ABlindSpotCloseIsTriedTwiceThenLeftToTheUser) {
  auto venue = ::zelvor::testing::NewFakeConnector<broker::PositionFeedScope>("bybit_spot");
  venue->Script().SeesOpenPosition.SetDefault(false);
  venue->Script().ClosePosition.SetDefault(base::Unexpected(base::NewError("venue busy")));
  useVenue("bybit_spot", venue, keyed("bybit_spot"));
  p_.SetLocalProtection(true, protect::Config{}, "moderate");
  open("");

  price_->price = 89;
  for (int pass = 0; pass < 4; ++pass) p_.RunLocalProtection(base::Background());

  EXPECT_TRUE(twin()) << "the position is still open";
  EXPECT_EQ(venue->CallCount("ClosePosition"), 2u);
  ASSERT_FALSE(reporter_->failures.empty());
  EXPECT_THAT(reporter_->failures.back().Reason,
              ::testing::HasSubstr("was not tried again: bybit_spot cannot show this holding"));
}

// ---- Binance futures over its fake server ----

const char* kBinanceInfo =
    R"({"symbols":[{"symbol":"BTCUSDT","filters":[{"filterType":"PRICE_FILTER","tickSize":"0.1"},)"
    R"({"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001"}]}]})";
const char* kLongTwo =
    R"([{"symbol":"BTCUSDT","positionAmt":"2","entryPrice":"100","markPrice":"111",)"
    R"("unRealizedProfit":"22","liquidationPrice":"50","leverage":"10","marginType":"CROSS",)"
    R"("positionSide":"BOTH","updateTime":1700000000000}])";

// This app's stop on Binance futures is sized to the twin, reduce-only: one left at the whole
// twin's size beside what a partial close leaves could sell contracts added beside it later (by
// another connection or the user). It goes first, and the rest gets a stop of its own size.
TEST_F(VenueProbes, APartialCloseOnBinanceSizesTheVenueStopToWhatIsLeft) {
  std::int64_t stop = 0;
  std::unique_ptr<::zelvor::testing::FakeBinanceFutures> venue = binanceWithStop(111, &stop);
  ASSERT_TRUE(venue);
  // Half the position at a 10 % gain.
  p_.SetLocalProtection(true, protect::Config{.PartialTargetPct = 10, .PartialClosePct = 50},
                        "moderate");
  open(std::to_string(stop));

  price_->price = 111;
  p_.RunLocalProtection(base::Background());

  std::optional<store::Twin> t = twin();
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->Qty, 1);
  EXPECT_DOUBLE_EQ(venue->PositionAmt("BTCUSDT"), 1);
  // One reduce-only sell of half.
  const std::vector<::zelvor::testing::FakeBinanceFutures::VenueOrder> orders = venue->Orders();
  ASSERT_THAT(orders, SizeIs(1));
  const std::vector<::zelvor::testing::FakeBinanceFutures::AlgoOrder> resting =
      venue->RestingAlgoOrders();
  ASSERT_THAT(resting, SizeIs(1)) << "the whole twin's stop is gone";
  EXPECT_NE(resting[0].id, stop);
  EXPECT_EQ(resting[0].trigger, "90.0");
  EXPECT_DOUBLE_EQ(std::stod(resting[0].quantity), 1) << "sized to what is left";
  EXPECT_EQ(t->ProtectOrderID, std::to_string(resting[0].id));
}

// The user sold part of the position by hand at the venue: the record comes down to what the
// account holds, once, and this app's reduce-only stop, sized to the whole, goes before one of the
// rest's size takes its place, so that it never sells contracts the user buys back later. A
// cancel the venue refuses leaves the whole stop resting: the resize is owed, and the next pass
// does it.
TEST_F(VenueProbes, APositionClosedInPartByHandIsReducedOnceAndItsStopSizedToWhatIsLeft) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the first cancel is refused" : "the cancel goes");
    std::int64_t stop = 0;
    std::unique_ptr<::zelvor::testing::FakeBinanceFutures> venue = binanceWithStop(100, &stop);
    ASSERT_TRUE(venue);
    reporter_ = std::make_shared<ProbeReporter>();
    p_.Reporter = reporter_;
    open(std::to_string(stop));
    if (refused) {
      venue->Server().Once(
          "DELETE", "/fapi/v1/algoOrder",
          ::zelvor::testing::Answer::JSON(400, R"({"code":-2011,"msg":"Unknown order sent."})"));
    }

    venue->Hold("BTCUSDT", 1.2, 100);  // the user sold 0.8 by hand
    p_.SettleFilledStops(base::Background());
    if (refused) {
      ASSERT_THAT(venue->RestingAlgoOrders(), SizeIs(1));
      EXPECT_EQ(venue->RestingAlgoOrders()[0].id, stop) << "nothing placed beside it";
      // The owed resize, carried out by the next poll (a paused one carries out what is owed).
      p_.SetPaused(true);
      ASSERT_TRUE(p_.PollOnce(base::Background()));
      p_.SetPaused(false);
    }
    p_.SettleFilledStops(base::Background());  // the next pass finds nothing more to settle

    std::optional<store::Twin> t = twin();
    ASSERT_TRUE(t);
    EXPECT_DOUBLE_EQ(t->Qty, 1.2);
    EXPECT_THAT(venue->Orders(), IsEmpty()) << "this app sold nothing";
    const std::vector<::zelvor::testing::FakeBinanceFutures::AlgoOrder> resting =
        venue->RestingAlgoOrders();
    ASSERT_THAT(resting, SizeIs(1)) << "the whole record's stop is gone";
    EXPECT_NE(resting[0].id, stop);
    EXPECT_EQ(resting[0].trigger, "90.0");
    EXPECT_DOUBLE_EQ(std::stod(resting[0].quantity), 1.2) << "sized to what is left";
    EXPECT_EQ(t->ProtectOrderID, std::to_string(resting[0].id));
    for (const auto& f : reporter_->failures) ADD_FAILURE() << f.Reason;
    EXPECT_THAT(reporter_->closes, IsEmpty());
    ASSERT_THAT(reporter_->updates, SizeIs(1));
    EXPECT_EQ(reporter_->updates[0].Status, "partial");
    ASSERT_TRUE(reporter_->updates[0].Fill);
    EXPECT_DOUBLE_EQ(reporter_->updates[0].Fill->Quantity, 0.8);
    ASSERT_THAT(p_.ProtectionLog->Recent(0), SizeIs(1));
    EXPECT_EQ(p_.ProtectionLog->Recent(0)[0].EventType, "venue_closed");
  }
}

// ---- Binance spot over its fake server: orders are found only by symbol and id ----

// A Binance spot venue whose every read of an order answers with order_body, and a twin whose
// stop there is 81.
std::unique_ptr<::zelvor::testing::ScriptedServer> VenueProbes::spotStopVenue(
    const std::string& order_body) {
  auto s = ::zelvor::testing::ScriptedServer::Start();
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  if (!s) return nullptr;
  std::unique_ptr<::zelvor::testing::ScriptedServer> srv = std::move(*s);
  srv->Route("GET", "/api/v3/order", Answer::JSON(200, order_body));
  auto venue = broker::binance::NewBinanceSpotConnector("key", "secret", srv->URL());
  useVenue("binance_spot", venue, keyed("binance_spot", srv->URL()));
  open("81");
  return srv;
}

TEST_F(VenueProbes, ASpotStopFilledAtBinanceIsReadBySymbolAndSettled) {
  auto srv = spotStopVenue(R"({"symbol":"BTCUSDT","orderId":81,"clientOrderId":"sl-1",)"
                           R"("status":"FILLED","origQty":"2.000","executedQty":"2.000",)"
                           R"("cummulativeQuoteQty":"190","side":"SELL",)"
                           R"("type":"STOP_LOSS_LIMIT","fills":[]})");
  ASSERT_TRUE(srv);

  p_.SettleFilledStops(base::Background());
  p_.SettleFilledStops(base::Background());

  EXPECT_FALSE(twin());
  ASSERT_THAT(reporter_->closes, SizeIs(1));
  EXPECT_EQ(reporter_->closes[0].ExitPrice, 95);
  ASSERT_THAT(p_.ProtectionLog->Recent(0), SizeIs(1));
  EXPECT_EQ(p_.ProtectionLog->Recent(0)[0].EventType, "venue_closed");
  EXPECT_TRUE(p_.TradeLog->Recent(0)[0].ClosedAt);
  ASSERT_THAT(srv->RequestsTo("/api/v3/order"), SizeIs(1));
  const std::string query = srv->RequestsTo("/api/v3/order")[0].query;
  EXPECT_THAT(query, ::testing::HasSubstr("symbol=BTCUSDT"));
  EXPECT_THAT(query, ::testing::HasSubstr("orderId=81"));
}

// A venue (or a proxy before it) that answers a read of the stop with another order's record --
// a cached page, a wrong route -- says nothing of the stop: the filled entry it names is not
// taken for the stop, and the twin whose stop still rests stays.
TEST_F(VenueProbes, AStopReadAnsweredWithAnotherOrdersRecordIsNotSettled) {
  // Every read of an order answers with the entry 7, filled.
  auto srv = spotStopVenue(R"({"symbol":"BTCUSDT","orderId":7,"clientOrderId":"zv-7",)"
                           R"("status":"FILLED","origQty":"2.000","executedQty":"2.000",)"
                           R"("cummulativeQuoteQty":"190","side":"SELL","type":"MARKET",)"
                           R"("fills":[]})");
  ASSERT_TRUE(srv);

  p_.SettleFilledStops(base::Background());
  p_.SettleFilledStops(base::Background());

  std::optional<store::Twin> t = twin();
  ASSERT_TRUE(t) << "the stop still rests: the twin stays";
  EXPECT_EQ(t->ProtectOrderID, "81");
  EXPECT_THAT(reporter_->closes, IsEmpty());
  EXPECT_THAT(p_.ProtectionLog->Recent(0), IsEmpty());
  EXPECT_FALSE(p_.TradeLog->Recent(0)[0].ClosedAt);
  ASSERT_THAT(srv->RequestsTo("/api/v3/order"), SizeIs(2)) << "asked on each pass";
  EXPECT_THAT(srv->RequestsTo("/api/v3/order")[0].query, ::testing::HasSubstr("orderId=81"));
}

}  // namespace venue_probes_test
}  // namespace zelvor::app
