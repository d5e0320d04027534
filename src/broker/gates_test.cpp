#include "broker/gates.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "broker/decorator.h"
#include "broker/instrumented.h"
#include "broker/opposing.h"
#include "broker/risk.h"
#include "circuitbreaker/circuitbreaker.h"
#include "testing/fake_connector.h"

namespace zelvor::broker {
namespace gates_test {

using testing::FakeConnector;

// Stands in for the liquidity decorator until it arrives.
class FakeLiquidityGated : public ConnectorDecorator {
 public:
  FakeLiquidityGated(ConnectorPtr inner, ConnectorPtr raw)
      : ConnectorDecorator(std::move(inner)), raw(std::move(raw)) {}
  ConnectorPtr raw;
};

class NeverBlocked : public SymbolBlockChecker {
 public:
  bool IsBlocked(const base::Context&, const std::string&, const std::string&) override {
    return false;
  }
};

// The decorator types from the outside in, ending with the innermost connector.
std::vector<std::string> layers(ConnectorPtr c) {
  std::vector<std::string> out;
  while (c) {
    if (dynamic_cast<OpposingSideGatedConnector*>(c.get())) {
      out.push_back("opposing");
    } else if (dynamic_cast<SymbolBlockGatedConnector*>(c.get())) {
      out.push_back("symbol-block");
    } else if (dynamic_cast<FakeLiquidityGated*>(c.get())) {
      out.push_back("liquidity");
    } else if (dynamic_cast<InstrumentedConnector*>(c.get())) {
      out.push_back("instrumented");
    } else {
      out.push_back("venue");
    }
    auto* u = dynamic_cast<Unwrapper*>(c.get());
    c = u ? u->Unwrap() : nullptr;
  }
  return out;
}

LiquidityGateWrapper fakeGate() {
  return [](ConnectorPtr wrapped, ConnectorPtr raw) -> ConnectorPtr {
    return std::make_shared<FakeLiquidityGated>(std::move(wrapped), std::move(raw));
  };
}

TEST(ExecutionGatesTest, EmptyGatesAddTheOpposingSideRuleAlone) {
  auto venue = std::make_shared<FakeConnector>("binance");
  ConnectorPtr c = ApplyExecutionGates(venue, {});
  EXPECT_EQ(layers(c), (std::vector<std::string>{"opposing", "venue"}));
  auto* o = dynamic_cast<OpposingSideGatedConnector*>(c.get());
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->ReadEnforced());
  EXPECT_EQ(ApplyExecutionGates(nullptr, {}), nullptr);
  EXPECT_EQ(applyInstrumentation(nullptr, {.BreakerName = "binance"}), nullptr);
}

TEST(ExecutionGatesTest, FullChainInItsOrder) {
  auto venue = std::make_shared<FakeConnector>("binance");
  ExecutionGates g;
  g.BreakerName = "binance";
  g.BreakerRegistry = circuitbreaker::NewVenueRegistry();
  g.LiquidityGate = fakeGate();
  g.SymbolBlocks = std::make_shared<NeverBlocked>();
  g.ConnectionID = "conn-9";
  g.OpposingReadNotEnforced = true;
  ConnectorPtr c = ApplyExecutionGates(venue, g);

  EXPECT_EQ(layers(c), (std::vector<std::string>{"opposing", "symbol-block", "liquidity",
                                                 "instrumented", "venue"}));
  EXPECT_EQ(Unwrapped(c), venue);
  EXPECT_FALSE(dynamic_cast<OpposingSideGatedConnector*>(c.get())->ReadEnforced());

  auto* sb =
      dynamic_cast<SymbolBlockGatedConnector*>(dynamic_cast<Unwrapper*>(c.get())->Unwrap().get());
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->ConnectionID(), "conn-9");
  auto* liq = dynamic_cast<FakeLiquidityGated*>(sb->Unwrap().get());
  ASSERT_NE(liq, nullptr);
  EXPECT_EQ(liq->raw, venue);  // with no RawForEstimator, the connector passed in
  auto* inst = dynamic_cast<InstrumentedConnector*>(liq->Unwrap().get());
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->BrokerName(), "binance");
  EXPECT_EQ(inst->Breaker(), g.BreakerRegistry->Get("binance"));
}

TEST(ExecutionGatesTest, BreakerOnlyForVenueTypesThatHaveOne) {
  auto registry = circuitbreaker::NewVenueRegistry();
  ConnectorPtr c = applyInstrumentation(std::make_shared<FakeConnector>("bybit"),
                                        {.BreakerName = "bybit", .BreakerRegistry = registry});
  auto* inst = dynamic_cast<InstrumentedConnector*>(c.get());
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->Breaker(), nullptr);

  c = applyInstrumentation(std::make_shared<FakeConnector>("kraken"), {.BreakerName = "kraken"});
  EXPECT_EQ(dynamic_cast<InstrumentedConnector*>(c.get())->Breaker(), nullptr);
}

TEST(ExecutionGatesTest, RawForEstimatorIsHandedToTheGate) {
  auto venue = std::make_shared<FakeConnector>("okx");
  auto raw = std::make_shared<FakeConnector>("okx-raw");
  ConnectorPtr c = applyInstrumentation(
      venue, {.BreakerName = "okx", .LiquidityGate = fakeGate(), .RawForEstimator = raw});
  auto* liq = dynamic_cast<FakeLiquidityGated*>(c.get());
  ASSERT_NE(liq, nullptr);
  EXPECT_EQ(liq->raw, raw);
  EXPECT_EQ(layers(c), (std::vector<std::string>{"liquidity", "instrumented", "venue"}));
}

TEST(ExecutionGatesTest, GateWithoutInstrumentation) {
  auto venue = std::make_shared<FakeConnector>("paper");
  ConnectorPtr c = applyInstrumentation(venue, {.LiquidityGate = fakeGate()});
  EXPECT_EQ(layers(c), (std::vector<std::string>{"liquidity", "venue"}));
  // A wrapper that builds nothing leaves the connector in place.
  ConnectorPtr same = applyInstrumentation(
      venue, {.LiquidityGate = [](ConnectorPtr, ConnectorPtr) -> ConnectorPtr { return nullptr; }});
  EXPECT_EQ(same, venue);
}

}  // namespace gates_test
}  // namespace zelvor::broker
