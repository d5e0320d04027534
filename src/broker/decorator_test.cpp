#include "broker/decorator.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "broker/instrumented.h"
#include "circuitbreaker/circuitbreaker.h"
#include "observability/observability.h"
#include "testing/fake_connector.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker {
namespace decorator_test {

using testing::FakeConnector;
using testing::FullFakeConnector;
using testing::NewFakeConnector;

// A decorator that adds nothing: what later decorators look like before they override.
class PassThrough : public ConnectorDecorator {
 public:
  using ConnectorDecorator::ConnectorDecorator;
};

ConnectorPtr wrapInEveryDecorator(ConnectorPtr venue,
                                  std::shared_ptr<circuitbreaker::CircuitBreaker> cb) {
  ConnectorPtr c = NewInstrumentedConnector(std::move(venue), "binance", std::move(cb));
  c = std::make_shared<PassThrough>(c);
  return std::make_shared<PassThrough>(c);
}

class MetricsRecorder : public observability::BrokerMetrics {
 public:
  void BrokerSyncError(std::string_view b) override {
    std::lock_guard lock(mu);
    syncErrors.emplace_back(b);
  }
  void BrokerAPILatency(std::string_view b, std::string_view op, base::Duration) override {
    std::lock_guard lock(mu);
    latencies.push_back(std::string(b) + " " + std::string(op));
  }
  void OpposingSideReadFailure(std::string_view, std::string_view) override {}
  void BrokerRateLimit(std::string_view) override {}
  std::mutex mu;
  std::vector<std::string> syncErrors, latencies;
};

class MetricsScope {
 public:
  MetricsScope() : rec(std::make_shared<MetricsRecorder>()) {
    observability::SetBrokerMetrics(rec);
  }
  ~MetricsScope() { observability::SetBrokerMetrics(nullptr); }
  std::shared_ptr<MetricsRecorder> rec;
};

class ManualClock {
 public:
  ManualClock() {
    timeutil::SetClockForTest([this] {
      std::lock_guard lock(mu_);
      return now_;
    });
  }
  ~ManualClock() { timeutil::ResetClockForTest(); }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  std::mutex mu_;
  base::Time now_ = base::Time::Date(2025, 5, 1, 9);
};

// Each venue operation reaches the venue connector through the whole chain with its arguments
// and brings the venue's answer back unchanged; the instrumentation reports it under its name.
TEST(DecoratorChainTest, ForwardsEveryOperation) {
  MetricsScope metrics;
  auto fake = NewFakeConnector<SizedProtector>("binance");
  ConnectorPtr chain = wrapInEveryDecorator(fake, circuitbreaker::New());
  const base::Context ctx = base::Background();

  const struct {
    const char* op;
    const char* metric;
    std::vector<std::string> args;
    std::function<void()> call;  // scripts the venue's answer, calls the chain, checks it
  } ops[] = {
      {"CancelOrder",
       "cancel_order",
       {"o-1"},
       [&] {
         fake->Script().CancelOrder.Push(base::Unexpected(base::NewError("unknown order")));
         EXPECT_EQ(chain->CancelOrder(ctx, "o-1").error().Text(), "unknown order");
       }},
      {"ClosePosition",
       "close_position",
       {"ETHUSDT", "0.5"},
       [&] {
         fake->Script().ClosePosition.Push(OrderResult{.OrderID = "c-9"});
         EXPECT_EQ(chain->ClosePosition(ctx, "ETHUSDT", 0.5)->OrderID, "c-9");
       }},
      {"GetAccountInfo",
       "get_account_info",
       {},
       [&] {
         fake->Script().GetAccountInfo.Push(AccountInfo{.AccountID = "acc"});
         EXPECT_EQ(chain->GetAccountInfo(ctx)->AccountID, "acc");
       }},
      {"GetBalance",
       "get_balance",
       {},
       [&] {
         fake->Script().GetBalance.Push(AccountBalance{.Currency = "USDT", .TotalBalance = 1234});
         EXPECT_EQ(chain->GetBalance(ctx)->TotalBalance, 1234);
       }},
      {"GetLeverage",
       "get_leverage",
       {"BTCUSDT"},
       [&] {
         fake->Script().GetLeverage.Push(7.0);
         EXPECT_EQ(*chain->GetLeverage(ctx, "BTCUSDT"), 7.0);
       }},
      {"GetOpenOrders",
       "get_open_orders",
       {},
       [&] {
         fake->Script().GetOpenOrders.Push(
             std::vector<Order>{{.OrderID = "r1"}, {.OrderID = "r2"}});
         EXPECT_EQ(chain->GetOpenOrders(ctx)->size(), 2u);
       }},
      {"GetOrderStatus",
       "get_order_status",
       {"o-2"},
       [&] {
         fake->Script().GetOrderStatus.Push(
             ExchangeOrderStatus{.OrderID = "o-2", .Status = "partial"});
         EXPECT_EQ(chain->GetOrderStatus(ctx, "o-2")->Status, "partial");
       }},
      {"GetPosition",
       "get_position",
       {"BTCUSDT"},
       [&] {
         fake->Script().GetPosition.Push(std::optional<Position>(Position{.Side = "short"}));
         EXPECT_EQ((*chain->GetPosition(ctx, "BTCUSDT"))->Side, "short");
       }},
      {"GetPositions",
       "get_positions",
       {},
       [&] {
         fake->Script().GetPositions.Push(std::vector<Position>{{.Symbol = "SOLUSDT"}});
         EXPECT_EQ(chain->GetPositions(ctx)->at(0).Symbol, "SOLUSDT");
       }},
      {"ModifyTPSL",
       "modify_tpsl",
       {"BTCUSDT", "<nil>", "95000"},
       [&] { EXPECT_TRUE(chain->ModifyTPSL(ctx, "BTCUSDT", std::nullopt, 95000.0).has_value()); }},
      {"Ping", "ping", {}, [&] { EXPECT_TRUE(chain->Ping(ctx).has_value()); }},
      {"PlaceOrder",
       "place_order",
       {"BTCUSDT", "buy", "market", "0.01"},
       [&] {
         auto r = chain->PlaceOrder(
             ctx, {.Symbol = "BTCUSDT", .Side = "buy", .Type = "market", .Quantity = 0.01});
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->FilledQty, 0.01);
         EXPECT_EQ(r->Status, "filled");
       }},
      {"SetLeverage",
       "set_leverage",
       {"BTCUSDT", "20"},
       [&] { EXPECT_TRUE(chain->SetLeverage(ctx, "BTCUSDT", 20).has_value()); }},
      {"SetStopLoss",
       "set_stop_loss",
       {"BTCUSDT", "90000.5"},
       [&] { EXPECT_TRUE(chain->SetStopLoss(ctx, "BTCUSDT", 90000.5).has_value()); }},
      {"SetTakeProfit",
       "set_take_profit",
       {"BTCUSDT", "110000"},
       [&] { EXPECT_TRUE(chain->SetTakeProfit(ctx, "BTCUSDT", 110000).has_value()); }},
      {"ValidateCredentials",
       "validate_credentials",
       {},
       [&] {
         fake->Script().ValidateCredentials.Push(base::Unexpected(base::NewError("bad key")));
         EXPECT_EQ(chain->ValidateCredentials(ctx).error().Text(), "bad key");
       }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.op);
    fake->ClearCalls();
    op.call();
    ASSERT_EQ(fake->Calls().size(), 1u);
    EXPECT_EQ(fake->Calls()[0].Op, op.op);
    EXPECT_EQ(fake->Calls()[0].Args, op.args);
  }
  // Successes report their latency under the operation's name; failures count as sync errors.
  std::vector<std::string> wantLatencies;
  for (const auto& op : ops) {
    if (std::string(op.op) != "CancelOrder" && std::string(op.op) != "ValidateCredentials") {
      wantLatencies.push_back(std::string("binance ") + op.metric);
    }
  }
  EXPECT_EQ(metrics.rec->latencies, wantLatencies);
  EXPECT_EQ(metrics.rec->syncErrors, (std::vector<std::string>{"binance", "binance"}));

  // The five fixed accessors never reach the venue and are forwarded as they are.
  fake->SetName("binance-name");
  fake->SetType("binance");
  fake->SetMock(true);
  fake->SetTestnet(true);
  fake->SetCapabilities({.SupportsLeverage = true, .AssetClass = "crypto"});
  fake->ClearCalls();
  EXPECT_EQ(chain->Name(), "binance-name");
  EXPECT_EQ(chain->Type(), "binance");
  EXPECT_TRUE(chain->IsMock());
  EXPECT_TRUE(chain->IsTestnet());
  EXPECT_TRUE(chain->Capabilities().SupportsLeverage);
  EXPECT_EQ(chain->Capabilities().AssetClass, "crypto");
  EXPECT_TRUE(fake->Calls().empty());
}

TEST(DecoratorChainTest, UnwrappedAndAbilities) {
  auto sized = NewFakeConnector<SizedProtector>("binance_spot");
  ConnectorPtr chain = wrapInEveryDecorator(sized, nullptr);
  EXPECT_EQ(Unwrapped(chain), sized);
  EXPECT_EQ(Unwrapped(sized), sized);
  EXPECT_EQ(Unwrapped(nullptr), nullptr);

  // Abilities are found on the venue connector through the chain, never on a decorator.
  EXPECT_EQ(dynamic_cast<SizedProtector*>(chain.get()), nullptr);
  auto protector = As<SizedProtector>(chain);
  ASSERT_NE(protector, nullptr);
  EXPECT_EQ(*protector->SetStopLossSized(base::Background(), "BTCUSDT", 90000, 0.25),
            "fake-stop-1");
  EXPECT_EQ(sized->Calls().back().String(), "SetStopLossSized(BTCUSDT, 90000, 0.25)");
  EXPECT_EQ(As<StopIDReporter>(chain), nullptr);

  // The same venue without the ability offers none through the chain.
  ConnectorPtr plain = wrapInEveryDecorator(NewFakeConnector("binance_spot"), nullptr);
  EXPECT_EQ(As<SizedProtector>(plain), nullptr);

  auto instrumented = NewInstrumentedConnector(sized, "binance_spot", nullptr);
  EXPECT_EQ(instrumented->Inner(), sized);
  EXPECT_EQ(instrumented->Unwrap(), sized);
  EXPECT_EQ(instrumented->BrokerName(), "binance_spot");
  EXPECT_EQ(NewInstrumentedConnector(nullptr, "binance", nullptr), nullptr);
}

TEST(DecoratorChainTest, UnwrappedPeelsAtMostEightLayers) {
  auto venue = NewFakeConnector();
  std::vector<ConnectorPtr> layers = {venue};
  for (int i = 0; i < 9; ++i) layers.push_back(std::make_shared<PassThrough>(layers.back()));
  EXPECT_EQ(Unwrapped(layers[8]), venue);
  EXPECT_EQ(Unwrapped(layers[9]), layers[1]);
}

// Connectors of one venue type share its breaker: failures on one connection refuse calls on
// another until the time-out has passed.
TEST(InstrumentedConnectorTest, SharedBreakerOpensAndRecovers) {
  ManualClock clock;
  auto registry = circuitbreaker::NewVenueRegistry();
  auto venueA = NewFakeConnector("phemex");
  auto venueB = NewFakeConnector("phemex");
  ConnectorPtr a = NewInstrumentedConnector(venueA, "phemex", registry->Get("phemex"));
  ConnectorPtr b = NewInstrumentedConnector(venueB, "phemex", registry->Get("phemex"));
  const base::Error down = base::NewError("phemex: 503 service unavailable");
  venueA->Script().GetBalance.SetDefault(base::Unexpected(down));

  for (int i = 0; i < 3; ++i) {
    auto r = a->GetBalance(base::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().SameAs(down));  // the venue's failure, unchanged
  }
  auto refused = b->PlaceOrder(base::Background(), {.Symbol = "BTCUSD", .Quantity = 1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "phemex broker temporarily unavailable (circuit open)");
  EXPECT_FALSE(base::Is(refused.error(), circuitbreaker::ErrCircuitOpen));
  EXPECT_EQ(venueB->CallCount("PlaceOrder"), 0u);

  // Fixed accessors answer while the breaker is open.
  EXPECT_EQ(b->Name(), "phemex");
  EXPECT_EQ(b->Type(), "phemex");
  (void)b->Capabilities();

  clock.Advance(60 * base::Second - base::Nanosecond);
  EXPECT_FALSE(b->Ping(base::Background()).has_value());
  clock.Advance(base::Nanosecond);
  EXPECT_TRUE(b->Ping(base::Background()).has_value());  // the trial succeeds and closes
  EXPECT_EQ(registry->Get("phemex")->State(), circuitbreaker::StateClosed);
  EXPECT_TRUE(b->PlaceOrder(base::Background(), {.Symbol = "BTCUSD", .Quantity = 1}).has_value());
}

TEST(InstrumentedConnectorTest, VenueWithoutBreakerIsNeverRefused) {
  auto registry = circuitbreaker::NewVenueRegistry();
  ASSERT_EQ(registry->Get("bybit"), nullptr);
  auto venue = NewFakeConnector("bybit");
  ConnectorPtr c = NewInstrumentedConnector(venue, "bybit", registry->Get("bybit"));
  const base::Error down = base::NewError("bybit down");
  venue->Script().Ping.SetDefault(base::Unexpected(down));
  for (int i = 0; i < 20; ++i) {
    auto r = c->Ping(base::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().SameAs(down));
  }
  EXPECT_EQ(venue->CallCount("Ping"), 20u);
}

TEST(InstrumentedConnectorTest, CancelledContextIsReturnedAndNotCounted) {
  auto cb = circuitbreaker::New({circuitbreaker::WithMaxFailures(1)});
  auto venue = NewFakeConnector("kraken");
  ConnectorPtr c = NewInstrumentedConnector(venue, "kraken", cb);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = c->PlaceOrder(ctx, {.Symbol = "PF_XBTUSD", .Quantity = 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(base::ErrCanceled));
  EXPECT_EQ(venue->CallCount("PlaceOrder"), 0u);
  EXPECT_EQ(cb->State(), circuitbreaker::StateClosed);
  EXPECT_EQ(cb->Counts().Failures, 0);
}

// A venue refusal counts like any failure: the breaker cannot tell them apart.
TEST(InstrumentedConnectorTest, HalfOpenTrialFailureReopens) {
  ManualClock clock;
  auto cb = circuitbreaker::New(
      {circuitbreaker::WithMaxFailures(1), circuitbreaker::WithResetTimeout(30 * base::Second)});
  auto venue = NewFakeConnector("kraken");
  ConnectorPtr c = NewInstrumentedConnector(venue, "kraken", cb);
  venue->Script().PlaceOrder.Push(base::Unexpected(base::NewError("insufficient margin")));
  EXPECT_FALSE(c->PlaceOrder(base::Background(), {.Symbol = "PF_XBTUSD"}).has_value());
  clock.Advance(30 * base::Second);
  venue->Script().Ping.Push(base::Unexpected(base::NewError("timeout")));
  EXPECT_EQ(c->Ping(base::Background()).error().Text(), "timeout");
  EXPECT_EQ(c->Ping(base::Background()).error().Text(),
            "kraken broker temporarily unavailable (circuit open)");
  EXPECT_EQ(venue->CallCount("Ping"), 1u);
}

}  // namespace decorator_test
}  // namespace zelvor::broker
