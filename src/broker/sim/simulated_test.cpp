#include "broker/sim/simulated.h"

#include <gtest/gtest.h>

#include "broker/opposing.h"
#include "broker/registry.h"

namespace zelvor::broker::sim {
namespace simulated_test {

const base::Context bg = base::Background();

OrderRequest order(std::string side, double qty, std::optional<double> price = std::nullopt) {
  return OrderRequest{.Symbol = "BTCUSDT",
                      .Side = std::move(side),
                      .Type = "market",
                      .Quantity = qty,
                      .Price = price};
}

TEST(SimulatedConnectorTest, EveryVenueTypeHasOne) {
  for (const auto& d : Declarations()) {
    SCOPED_TRACE(d.Type);
    ConnectionConfig cfg;
    cfg.BrokerType = d.Type;
    cfg.IsTestnet = true;
    auto c = NewSimulatedConnector(cfg);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->Type(), d.Type);
    EXPECT_EQ((*c)->Name(), d.Type);
    EXPECT_TRUE((*c)->IsMock());
    EXPECT_TRUE((*c)->IsTestnet());
    EXPECT_TRUE((*c)->Ping(bg).has_value());
    EXPECT_TRUE((*c)->ValidateCredentials(bg).has_value());
  }
  ConnectionConfig unknown;
  unknown.BrokerType = "coinbase";
  auto c = NewSimulatedConnector(unknown);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "unknown broker type: coinbase");
  EXPECT_EQ(NewMockConnector("coinbase", false), nullptr);
}

TEST(SimulatedConnectorTest, OrdersFillAtOnce) {
  auto c = NewMockConnector("kraken", false);
  auto first = c->PlaceOrder(bg, order("buy", 1));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->OrderID, "KRAKEN-MOCK-1");
  EXPECT_EQ(first->ExchangeOrderID, "KRAKEN-MOCK-1");
  EXPECT_EQ(first->Status, "filled");
  EXPECT_DOUBLE_EQ(first->FilledQty, 1);
  EXPECT_DOUBLE_EQ(first->AvgPrice, 50000);

  auto pos = c->GetPosition(bg, "BTCUSDT");
  ASSERT_TRUE(pos.has_value() && pos->has_value());
  EXPECT_EQ((*pos)->Side, "long");
  EXPECT_DOUBLE_EQ((*pos)->EntryPrice, 50000);

  // A given price is the fill price; a "sell" replaces the long with a short.
  auto second = c->PlaceOrder(bg, order("sell", 0.4, 61000.0));
  EXPECT_DOUBLE_EQ(second->AvgPrice, 61000);
  pos = c->GetPosition(bg, "BTCUSDT");
  EXPECT_EQ((*pos)->Side, "short");
  EXPECT_DOUBLE_EQ((*pos)->Quantity, 0.4);

  auto st = c->GetOrderStatus(bg, "KRAKEN-MOCK-2");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Status, "filled");
  EXPECT_DOUBLE_EQ(st->AvgPrice, 61000);
  EXPECT_EQ(c->GetOrderStatus(bg, "nope").error().Text(), "order not found: nope");
}

TEST(SimulatedConnectorTest, ClosesAndReduceOnly) {
  auto c = NewMockConnector("phemex", false);
  ASSERT_TRUE(c->PlaceOrder(bg, order("buy", 1, 100.0)).has_value());

  EXPECT_EQ(c->ClosePosition(bg, "ETHUSDT", std::nullopt).error().Text(),
            "no position found for symbol ETHUSDT");

  OrderRequest exit = order("sell", 5);
  exit.ReduceOnly = true;
  ASSERT_TRUE(c->PlaceOrder(bg, exit).has_value());
  EXPECT_DOUBLE_EQ((*c->GetPosition(bg, "BTCUSDT"))->Quantity, 1);  // only recorded

  auto part = c->ClosePosition(bg, "BTCUSDT", 0.25);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->OrderID, "PHEMEX-MOCK-3");  // the failed close drew no number
  EXPECT_EQ(part->Side, "sell");
  EXPECT_DOUBLE_EQ(part->AvgPrice, 100);
  EXPECT_DOUBLE_EQ((*c->GetPosition(bg, "BTCUSDT"))->Quantity, 0.75);

  auto rest = c->ClosePosition(bg, "BTCUSDT", std::nullopt);
  EXPECT_DOUBLE_EQ(rest->FilledQty, 0.75);
  EXPECT_FALSE(c->GetPosition(bg, "BTCUSDT")->has_value());

  ASSERT_TRUE(c->CancelOrder(bg, "PHEMEX-MOCK-1").has_value());
  EXPECT_FALSE(c->GetOrderStatus(bg, "PHEMEX-MOCK-1").has_value());
}

TEST(SimulatedConnectorTest, ProtectiveLevelsAndLeverage) {
  auto c = NewMockConnector("phemex", false);
  EXPECT_DOUBLE_EQ(*c->GetLeverage(bg, "BTCUSDT"), 20);
  ASSERT_TRUE(c->PlaceOrder(bg, order("buy", 1)).has_value());
  ASSERT_TRUE(c->SetLeverage(bg, "BTCUSDT", 5).has_value());
  EXPECT_DOUBLE_EQ(*c->GetLeverage(bg, "BTCUSDT"), 5);
  EXPECT_DOUBLE_EQ(*c->GetLeverage(bg, "ETHUSDT"), 20);
  ASSERT_TRUE(c->ModifyTPSL(bg, "BTCUSDT", 60000.0, 40000.0).has_value());
  auto pos = *c->GetPosition(bg, "BTCUSDT");
  EXPECT_EQ(pos->TakeProfit, 60000.0);
  EXPECT_EQ(pos->StopLoss, 40000.0);
  EXPECT_TRUE(c->GetOpenOrders(bg)->empty());
  EXPECT_DOUBLE_EQ(c->GetBalance(bg)->TotalBalance, 10000);
}

TEST(SimulatedConnectorTest, IGDealIDs) {
  auto c = NewMockConnector("ig", false);
  auto r = c->PlaceOrder(bg, order("buy", 1, 0.0));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->OrderID, "DEAL00000001");
  EXPECT_EQ(r->DealID, "DEAL00000001");
  EXPECT_EQ(r->DealReference, "REF00000001");
  EXPECT_DOUBLE_EQ(r->AvgPrice, 100);  // a zero price falls back to the default
  EXPECT_EQ(c->Capabilities().AssetClass, "forex_cfd");
}

// Behind the opposing-side rule, "net" reaches the simulator as a reduce-only order that
// leaves the position alone; "flip" then replaces it with one of the order's side.
TEST(SimulatedConnectorTest, BehindTheOpposingSideRule) {
  auto venue = NewMockConnector("binance", false);
  auto conn = NewOpposingSideGatedConnectorWithReadEnforcement(venue, true);
  ASSERT_TRUE(conn->PlaceOrder(bg, order("buy", 1)).has_value());

  OrderRequest net = order("sell", 0.4);
  auto reduced = conn->PlaceOrder(bg, net);
  ASSERT_TRUE(reduced.has_value());
  EXPECT_EQ(reduced->OpposingSideApplied, "reduce");
  EXPECT_EQ((*venue->GetPosition(bg, "BTCUSDT"))->Side, "long");

  OrderRequest flip = order("sell", 2.5);
  flip.OpposingSideMode = "flip";
  auto flipped = conn->PlaceOrder(bg, flip);
  ASSERT_TRUE(flipped.has_value());
  EXPECT_EQ(flipped->OpposingSideApplied, "flip");
  auto pos = *venue->GetPosition(bg, "BTCUSDT");
  EXPECT_EQ(pos->Side, "short");
  EXPECT_DOUBLE_EQ(pos->Quantity, 1.5);
}

TEST(SimulatedConnectorTest, SpotMarginSettings) {
  ConnectionConfig cfg;
  cfg.BrokerType = "binance_spot";
  auto cash = NewSimulatedConnector(cfg);
  EXPECT_FALSE((*cash)->Capabilities().SupportsLeverage);
  cfg.MarginEnabled = true;
  cfg.MaxLeverage = 3;
  auto margin = NewSimulatedConnector(cfg);
  EXPECT_TRUE((*margin)->Capabilities().SupportsLeverage);
  EXPECT_DOUBLE_EQ(*(*margin)->GetLeverage(bg, "BTCUSDT"), 3);
}

}  // namespace simulated_test
}  // namespace zelvor::broker::sim
