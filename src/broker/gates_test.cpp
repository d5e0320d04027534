/*
 * Builds chains with ApplyExecutionGates and applyInstrumentation around fake venue connectors,
 * then checks which decorators are there, in what order, and what each was handed. The structural
 * tests walk inwards with Unwrap and compare layer names or pointers. The longest test scripts
 * answers on the venue, calls through the full chain and compares both the result and the calls
 * the venue recorded. It ends by opening the breaker, so checks that need a working chain must
 * come before that.
 */
#include "broker/gates.h"

#include <gtest/gtest.h>

#include <functional>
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
using testing::FakeScript;

// Stands in for the liquidity decorator, which lives in a module above this one; its own
// tests run the real decorator through this chain.
class FakeLiquidityGated : public ConnectorDecorator {
 public:
  // The parameter hides the field of the same name, so the move takes from the argument.
  FakeLiquidityGated(ConnectorPtr inner, ConnectorPtr raw)
      : ConnectorDecorator(std::move(inner)), raw(std::move(raw)) {}
  // Kept only so a test can compare it by pointer with the connector the chain should have handed
  // over; no call goes through it here.
  ConnectorPtr raw;
};

// A non-null checker is what makes ApplyExecutionGates add the symbol-block layer. Answering false
// throughout lets that layer be present without holding back the order placed in the operations
// test.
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
      // Reached by whatever matches none of the four casts, so a decorator type not listed above
      // would also show up as "venue" and make the expected list differ.
      out.push_back("venue");
    }
    // A connector that isn't an Unwrapper ends the walk. The pointer u looks into the object c
    // owns; that is fine because Unwrap has returned before the assignment lets go of the old c.
    auto* u = dynamic_cast<Unwrapper*>(c.get());
    c = u ? u->Unwrap() : nullptr;
  }
  return out;
}

// Each call of the returned function builds a new decorator that holds both connectors, as
// LiquidityGateWrapper requires: Unwrap gives the wrapped one, and raw stays readable.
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
  // The default false of OpposingReadNotEnforced is negated on its way to the decorator, so empty
  // gates mean the read is enforced.
  EXPECT_TRUE(o->ReadEnforced());
  EXPECT_EQ(ApplyExecutionGates(nullptr, {}), nullptr);
  // The null check comes before the breaker name is looked at, so a set name doesn't produce an
  // instrumented decorator around nothing.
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
  // Compares pointers: unwrapping the four layers must end at the very connector passed in.
  EXPECT_EQ(Unwrapped(c), venue);
  EXPECT_FALSE(dynamic_cast<OpposingSideGatedConnector*>(c.get())->ReadEnforced());

  // Steps one layer in from the opposing-side decorator. The raw pointers taken from here on stay
  // valid because c owns the outermost layer, and each layer holds the next.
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
  // Pointer equality shows that the chain uses the registry's own breaker for this name, so
  // connectors built from one registry with the same name share its state.
  EXPECT_EQ(inst->Breaker(), g.BreakerRegistry->Get("binance"));
}

// A venue connector inside every decorator the chain has still answers each of the 21
// operations with the venue's own answer, and its optional abilities are found through the
// chain while no decorator offers them.
TEST(ExecutionGatesTest, WholeChainAnswersEveryOperation) {
  // The fake venue offers two optional abilities and leaves out PositionFeedScope, which gives the
  // ability checks near the end both a found and a missing case.
  auto venue = testing::NewFakeConnector<SizedProtector, StopIDReporter>("binance");
  ExecutionGates g;
  g.BreakerName = "binance";
  g.BreakerRegistry = circuitbreaker::NewVenueRegistry();
  g.LiquidityGate = fakeGate();
  g.SymbolBlocks = std::make_shared<NeverBlocked>();
  g.ConnectionID = "conn-1";
  ConnectorPtr chain = ApplyExecutionGates(venue, g);
  ASSERT_EQ(layers(chain), (std::vector<std::string>{"opposing", "symbol-block", "liquidity",
                                                     "instrumented", "venue"}));
  const base::Context ctx = base::Background();
  FakeScript& s = venue->Script();

  // The lambdas capture the locals by reference and run in the loop below, while chain, ctx and s
  // are still in scope.
  const struct {
    const char* op;
    std::function<void()> call;  // scripts the venue's answer, calls the chain, checks it
  } ops[] = {
      {"CancelOrder",
       [&] {
         // A scripted failure checks the error path: the venue's text must come back through the
         // decorators unchanged.
         s.CancelOrder.Push(base::Unexpected(base::NewError("unknown order")));
         EXPECT_EQ(chain->CancelOrder(ctx, "o-1").error().Text(), "unknown order");
       }},
      {"ClosePosition",
       [&] {
         s.ClosePosition.Push(OrderResult{.OrderID = "c-1", .FilledQty = 0.5});
         EXPECT_EQ(chain->ClosePosition(ctx, "BTCUSDT", 0.5)->OrderID, "c-1");
       }},
      {"GetAccountInfo",
       [&] {
         s.GetAccountInfo.Push(AccountInfo{.AccountID = "acc-1"});
         EXPECT_EQ(chain->GetAccountInfo(ctx)->AccountID, "acc-1");
       }},
      {"GetBalance",
       [&] {
         s.GetBalance.Push(AccountBalance{.TotalBalance = 321});
         EXPECT_EQ(chain->GetBalance(ctx)->TotalBalance, 321);
       }},
      {"GetLeverage",
       [&] {
         s.GetLeverage.Push(15.0);
         EXPECT_EQ(*chain->GetLeverage(ctx, "BTCUSDT"), 15.0);
       }},
      {"GetOpenOrders",
       [&] {
         s.GetOpenOrders.Push(std::vector<Order>{{.OrderID = "r-1"}});
         EXPECT_EQ(chain->GetOpenOrders(ctx)->at(0).OrderID, "r-1");
       }},
      {"GetOrderStatus",
       [&] {
         s.GetOrderStatus.Push(ExchangeOrderStatus{.OrderID = "o-2", .Status = "filled"});
         EXPECT_EQ(chain->GetOrderStatus(ctx, "o-2")->Status, "filled");
       }},
      {"GetPosition",
       [&] {
         s.GetPosition.Push(std::optional<Position>(Position{.Symbol = "ETHUSDT", .Side = "long"}));
         // The star opens the call's result and the arrow opens the optional position inside it,
         // since having no position is a valid answer and not an error.
         EXPECT_EQ((*chain->GetPosition(ctx, "ETHUSDT"))->Side, "long");
       }},
      {"GetPositions",
       [&] {
         s.GetPositions.Push(std::vector<Position>{{.Symbol = "SOLUSDT"}, {.Symbol = "ETHUSDT"}});
         EXPECT_EQ(chain->GetPositions(ctx)->size(), 2u);
       }},
      {"ModifyTPSL",
       [&] {
         s.ModifyTPSL.Push(base::Unexpected(base::NewError("no position")));
         EXPECT_EQ(chain->ModifyTPSL(ctx, "BTCUSDT", 110000.0, std::nullopt).error().Text(),
                   "no position");
       }},
      {"Ping", [&] { EXPECT_TRUE(chain->Ping(ctx).has_value()); }},
      {"PlaceOrder",
       [&] {
         // Only the order's answer is scripted; the position read made before it gets the fake's
         // default answer, and the buy then goes through as a single order.
         s.PlaceOrder.Push(OrderResult{.OrderID = "o-3", .Status = "new"});
         auto r = chain->PlaceOrder(ctx, {.Symbol = "BTCUSDT", .Side = "buy", .Quantity = 0.01});
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->OrderID, "o-3");
         EXPECT_EQ(r->Status, "new");
       }},
      {"SetLeverage", [&] { EXPECT_TRUE(chain->SetLeverage(ctx, "BTCUSDT", 10).has_value()); }},
      {"SetStopLoss", [&] { EXPECT_TRUE(chain->SetStopLoss(ctx, "BTCUSDT", 90000).has_value()); }},
      {"SetTakeProfit",
       [&] { EXPECT_TRUE(chain->SetTakeProfit(ctx, "BTCUSDT", 120000).has_value()); }},
      {"ValidateCredentials", [&] { EXPECT_TRUE(chain->ValidateCredentials(ctx).has_value()); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.op);
    // Forgets the calls of the previous entry, so the comparison below sees just what this
    // operation caused.
    venue->ClearCalls();
    op.call();
    // The opposing-side rule reads the position before an entry; everything else goes
    // straight to the venue, once.
    const auto want = std::string(op.op) == "PlaceOrder"
                          ? std::vector<std::string>{"GetPosition", "PlaceOrder"}
                          : std::vector<std::string>{op.op};
    // Compares the full ordered list, so a repeated call, an extra read or a read made after the
    // order would fail too.
    EXPECT_EQ(venue->CallNames(), want);
  }

  // The five fixed accessors answer what the venue says.
  venue->SetName("Binance Futures");
  venue->SetMock(false);
  venue->SetTestnet(true);
  venue->SetCapabilities({.SupportsTPSL = true, .AssetClass = "crypto"});
  // The name, flags and capabilities were set after the chain was built, so a decorator that had
  // copied them at construction would answer with old values here.
  EXPECT_EQ(chain->Name(), "Binance Futures");
  EXPECT_EQ(chain->Type(), "binance");
  EXPECT_FALSE(chain->IsMock());
  EXPECT_TRUE(chain->IsTestnet());
  EXPECT_TRUE(chain->Capabilities().SupportsTPSL);
  EXPECT_EQ(chain->Capabilities().AssetClass, "crypto");

  // Abilities: found on the venue connector through the chain, never on a decorator.
  EXPECT_EQ(Unwrapped(chain), venue);
  // Visits the layers above the venue and stops on reaching it by pointer. The step dereferences
  // the cast's result, so it relies on each of those layers being an Unwrapper.
  for (ConnectorPtr c = chain; c != venue; c = dynamic_cast<Unwrapper*>(c.get())->Unwrap()) {
    EXPECT_EQ(dynamic_cast<SizedProtector*>(c.get()), nullptr);
  }
  auto sized = As<SizedProtector>(chain);
  ASSERT_NE(sized, nullptr);
  s.SetStopLossSized.Push(std::string("stop-7"));
  EXPECT_EQ(*sized->SetStopLossSized(ctx, "BTCUSDT", 90000, 0.01), "stop-7");
  EXPECT_NE(As<StopIDReporter>(chain), nullptr);
  // The venue was built without this ability, so the search through the chain ends in null.
  EXPECT_EQ(As<PositionFeedScope>(chain), nullptr);

  // The venue type's breaker sits inside the chain: three failures refuse the next call.
  s.GetBalance.SetDefault(base::Unexpected(base::NewError("HTTP 503")));
  // The failures still reach the caller with the venue's own text, the third included; only the
  // call after them is refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chain->GetBalance(ctx).error().Text(), "HTTP 503");
  venue->ClearCalls();
  // A different operation from the one that failed: the breaker counts for the venue as a whole,
  // so failed balance reads also stop position reads.
  auto refused = chain->GetPositions(ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "binance broker temporarily unavailable (circuit open)");
  // The refusal comes from inside the chain, before the venue is called.
  EXPECT_TRUE(venue->Calls().empty());
}

TEST(ExecutionGatesTest, BreakerOnlyForVenueTypesThatHaveOne) {
  auto registry = circuitbreaker::NewVenueRegistry();
  ConnectorPtr c = applyInstrumentation(std::make_shared<FakeConnector>("bybit"),
                                        {.BreakerName = "bybit", .BreakerRegistry = registry});
  auto* inst = dynamic_cast<InstrumentedConnector*>(c.get());
  ASSERT_NE(inst, nullptr);
  // The registry has no breaker for this name, so the lookup gives null, yet the instrumented
  // layer is still added because the name alone decides that.
  EXPECT_EQ(inst->Breaker(), nullptr);

  // Without a registry the lookup is skipped, which ends in the same way: instrumented, with no
  // breaker.
  c = applyInstrumentation(std::make_shared<FakeConnector>("kraken"), {.BreakerName = "kraken"});
  EXPECT_EQ(dynamic_cast<InstrumentedConnector*>(c.get())->Breaker(), nullptr);
}

TEST(ExecutionGatesTest, RawForEstimatorIsHandedToTheGate) {
  auto venue = std::make_shared<FakeConnector>("okx");
  // A second connector, distinct from the wrapped one, so the pointer check below can tell which
  // of the two the gate was given.
  auto raw = std::make_shared<FakeConnector>("okx-raw");
  ConnectorPtr c = applyInstrumentation(
      venue, {.BreakerName = "okx", .LiquidityGate = fakeGate(), .RawForEstimator = raw});
  auto* liq = dynamic_cast<FakeLiquidityGated*>(c.get());
  ASSERT_NE(liq, nullptr);
  EXPECT_EQ(liq->raw, raw);
  // The raw connector is only handed to the gate; the chain itself still leads to venue.
  EXPECT_EQ(layers(c), (std::vector<std::string>{"liquidity", "instrumented", "venue"}));
}

TEST(ExecutionGatesTest, GateWithoutInstrumentation) {
  auto venue = std::make_shared<FakeConnector>("paper");
  ConnectorPtr c = applyInstrumentation(venue, {.LiquidityGate = fakeGate()});
  // With an empty breaker name the gate wraps the venue directly.
  EXPECT_EQ(layers(c), (std::vector<std::string>{"liquidity", "venue"}));
  // A wrapper that builds nothing leaves the connector in place.
  ConnectorPtr same = applyInstrumentation(
      venue, {.LiquidityGate = [](ConnectorPtr, ConnectorPtr) -> ConnectorPtr { return nullptr; }});
  // With no breaker name either, nothing was wrapped before the gate, so the result is the same
  // pointer that went in.
  EXPECT_EQ(same, venue);
}

}  // namespace gates_test
}  // namespace zelvor::broker
