#include "testing/fake_connector.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelvor::testing {
namespace fake_connector_test {

using broker::As;
using broker::ConnectorPtr;

TEST(FakeConnectorTest, AnswerOrder) {
  auto fake = NewFakeConnector("okx");
  auto& balance = fake->Script().GetBalance;
  const auto ctx = base::Background();

  // Built-in answer first.
  EXPECT_EQ(fake->GetBalance(ctx)->TotalBalance, 0);
  balance.SetDefault(broker::AccountBalance{.TotalBalance = 10});
  EXPECT_EQ(fake->GetBalance(ctx)->TotalBalance, 10);
  // A handler wins over the default and sees the call.
  balance.SetHandler(
      [](const base::Context&, const FakeCall& call) -> base::Result<broker::AccountBalance> {
        return broker::AccountBalance{.Currency = call.Op, .TotalBalance = 20};
      });
  EXPECT_EQ(fake->GetBalance(ctx)->Currency, "GetBalance");
  // One-shot answers win over both, in the order pushed, once each.
  balance.Push(base::Unexpected(base::NewError("first")));
  balance.Push(broker::AccountBalance{.TotalBalance = 30});
  EXPECT_EQ(balance.Queued(), 2u);
  EXPECT_EQ(fake->GetBalance(ctx).error().Text(), "first");
  EXPECT_EQ(fake->GetBalance(ctx)->TotalBalance, 30);
  EXPECT_EQ(fake->GetBalance(ctx)->TotalBalance, 20);
  balance.SetHandler(nullptr);
  EXPECT_EQ(fake->GetBalance(ctx)->TotalBalance, 10);
  balance.Reset();
  EXPECT_EQ(fake->GetBalance(ctx)->TotalBalance, 0);
  EXPECT_EQ(fake->CallCount("GetBalance"), 8u);
}

TEST(FakeConnectorTest, RecordsCallsInOrder) {
  auto fake = NewFakeConnector("binance");
  const auto ctx = base::Background();
  (void)fake->Ping(ctx);
  broker::OrderRequest req{.Symbol = "BTCUSDT",
                           .Side = "sell",
                           .Type = "limit",
                           .Quantity = 0.002,
                           .Price = 101000.5,
                           .ClientOrderID = "tp-1"};
  auto placed = fake->PlaceOrder(ctx, req);
  (void)fake->ClosePosition(ctx, "BTCUSDT", std::nullopt);
  (void)fake->ModifyTPSL(ctx, "ETHUSDT", 4000.0, std::nullopt);
  (void)fake->Name();  // fixed accessors are not recorded
  (void)fake->Capabilities();

  EXPECT_EQ(fake->CallNames(),
            (std::vector<std::string>{"Ping", "PlaceOrder", "ClosePosition", "ModifyTPSL"}));
  const auto calls = fake->Calls();
  EXPECT_EQ(calls[1].String(), "PlaceOrder(BTCUSDT, sell, limit, 0.002)");
  ASSERT_TRUE(calls[1].Request.has_value());
  EXPECT_EQ(calls[1].Request->ClientOrderID, "tp-1");
  EXPECT_EQ(calls[2].String(), "ClosePosition(BTCUSDT, <nil>)");
  EXPECT_EQ(calls[3].String(), "ModifyTPSL(ETHUSDT, 4000, <nil>)");
  EXPECT_EQ(fake->CallsTo("PlaceOrder").size(), 1u);

  // The built-in order answer is a filled echo of the request.
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->Symbol, "BTCUSDT");
  EXPECT_EQ(placed->Side, "sell");
  EXPECT_EQ(placed->FilledQty, 0.002);
  EXPECT_EQ(placed->AvgPrice, 101000.5);
  EXPECT_EQ(placed->Status, "filled");
  EXPECT_FALSE(placed->OrderID.empty());

  fake->ClearCalls();
  EXPECT_TRUE(fake->Calls().empty());
}

TEST(FakeConnectorTest, AbilitiesAreOfferedOnlyWhenListed) {
  ConnectorPtr plain = NewFakeConnector();
  EXPECT_EQ(As<broker::SizedProtector>(plain), nullptr);
  EXPECT_EQ(As<broker::SymbolCanonicalizer>(plain), nullptr);

  ConnectorPtr some = NewFakeConnector<broker::StopIDReporter, broker::PositionFeedScope>();
  EXPECT_NE(As<broker::StopIDReporter>(some), nullptr);
  EXPECT_NE(As<broker::PositionFeedScope>(some), nullptr);
  EXPECT_EQ(As<broker::SizedProtector>(some), nullptr);
  EXPECT_EQ(As<broker::TradeHistoryProvider>(some), nullptr);

  ConnectorPtr chainOnly = NewFakeConnector<broker::OptionsChainSource>("deribit");
  EXPECT_NE(As<broker::OptionsChainSource>(chainOnly), nullptr);
  EXPECT_EQ(As<broker::DeribitMarketReader>(chainOnly), nullptr);

  ConnectorPtr all = std::make_shared<FullFakeConnector>("hydra");
  EXPECT_NE(As<broker::SizedProtector>(all), nullptr);
  EXPECT_NE(As<broker::StopIDReporter>(all), nullptr);
  EXPECT_NE(As<broker::PositionFeedScope>(all), nullptr);
  EXPECT_NE(As<broker::SymbolOrderCanceller>(all), nullptr);
  EXPECT_NE(As<broker::SymbolScopedCanceler>(all), nullptr);
  EXPECT_NE(As<broker::SymbolOpenOrderLister>(all), nullptr);
  EXPECT_NE(As<broker::LeverageOptionsProvider>(all), nullptr);
  EXPECT_NE(As<broker::PerpetualTrader>(all), nullptr);
  EXPECT_NE(As<broker::OptionsChainSource>(all), nullptr);
  EXPECT_NE(As<broker::DeribitMarketReader>(all), nullptr);
  EXPECT_NE(As<broker::PositionIDCloser>(all), nullptr);
  EXPECT_NE(As<broker::PositionPropagationAllowance>(all), nullptr);
  EXPECT_NE(As<broker::SymbolCanonicalizer>(all), nullptr);
  EXPECT_NE(As<broker::TradeHistoryProvider>(all), nullptr);
}

TEST(FakeConnectorTest, AbilitiesAnswerFromTheirScriptsAndAreRecorded) {
  auto fake = std::make_shared<FullFakeConnector>("hydra");
  ConnectorPtr c = fake;
  const auto ctx = base::Background();
  fake->Script().CanonicalSymbol.SetHandler(
      [](const base::Context&, const FakeCall& call) { return call.Args[0] + ".crypto"; });
  fake->Script().SeesOpenPosition.Push(false);
  fake->Script().PropagationAllowance.SetDefault({.attempts = 4, .pause = base::Second});
  fake->Script().ClosePositionByID.Push(base::Unexpected(base::NewError("no such position")));

  EXPECT_EQ(As<broker::SymbolCanonicalizer>(c)->CanonicalSymbol("BTC/USD"), "BTC/USD.crypto");
  EXPECT_TRUE(broker::SameSymbol(c, "X", "X"));
  EXPECT_FALSE(As<broker::PositionFeedScope>(c)->SeesOpenPosition("BTCUSDT"));
  EXPECT_TRUE(As<broker::PositionFeedScope>(c)->SeesOpenPosition("BTCUSDT"));
  EXPECT_EQ(As<broker::PositionPropagationAllowance>(c)->PropagationAllowance().attempts, 4);
  EXPECT_EQ(
      As<broker::PositionIDCloser>(c)->ClosePositionByID(ctx, "BTCUSD", "p-7", 0.5).error().Text(),
      "no such position");
  EXPECT_EQ(As<broker::DeribitMarketReader>(c)->GetOptionsChain(ctx, "BTC")->Currency, "BTC");
  EXPECT_EQ(*As<broker::StopIDReporter>(c)->ModifyTPSLReporting(ctx, "BTCUSD", std::nullopt, 1.0),
            "fake-stop-1");
  EXPECT_EQ(fake->CallNames(),
            (std::vector<std::string>{"CanonicalSymbol", "SeesOpenPosition", "SeesOpenPosition",
                                      "PropagationAllowance", "ClosePositionByID",
                                      "GetOptionsChain", "ModifyTPSLReporting"}));
  EXPECT_EQ(fake->Calls()[4].String(), "ClosePositionByID(BTCUSD, p-7, 0.5)");
}

// A handler runs outside the fake's locks: it may block, and may call back into the fake.
TEST(FakeConnectorTest, HandlersRunOutsideTheLocks) {
  auto fake = NewFakeConnector();
  fake->Script().Ping.SetHandler([&](const base::Context&, const FakeCall&) -> base::Result<void> {
    if (fake->CallCount("Ping") == 0) return base::Unexpected(base::NewError("not recorded"));
    (void)fake->GetBalance(base::Background());
    return {};
  });
  EXPECT_TRUE(fake->Ping(base::Background()).has_value());
  EXPECT_EQ(fake->CallNames(), (std::vector<std::string>{"Ping", "GetBalance"}));
}

TEST(FakeConnectorTest, ConcurrentCallsAreAllRecorded) {
  auto fake = NewFakeConnector<broker::SizedProtector>();
  constexpr int kThreads = 8, kCalls = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          (void)fake->PlaceOrder(base::Background(), {.Symbol = "BTCUSDT", .Quantity = 1});
          (void)fake->SetStopLossSized(base::Background(), "BTCUSDT", 1, 1);
          (void)fake->Calls();
        }
      });
    }
  }
  EXPECT_EQ(fake->CallCount("PlaceOrder"), static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_EQ(fake->CallCount("SetStopLossSized"), static_cast<std::size_t>(kThreads * kCalls));
}

}  // namespace fake_connector_test
}  // namespace zelvor::testing
