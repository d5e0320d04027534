// The assembly of the decorator chain around a connector, in its one fixed order. From the
// caller inwards:
//
//   opposing side -> symbol block (with a checker) -> liquidity gate (with a gate)
//     -> instrumentation (with a breaker name) -> connector
//
// so an order meets the opposing-side rule first, and the legs that rule places (a reduce-only
// close and, for a flip, a new entry) each pass the liquidity gate and the venue's breaker on
// their own. ExecutionGates says which decorators to apply.
//
// The liquidity gate and its decorator live in broker/liquidity, a module above this one (it
// builds on the decorators here), so the chain takes the gate as a wrapping function
// (LiquidityGateWrapper); liquidity::NewLiquidityGateWrapper makes it from the Gate built at
// start.
//
// Thread-safety: the functions are pure; the decorators they build are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "broker/connector.h"
#include "broker/risk.h"
#include "circuitbreaker/circuitbreaker.h"

namespace zelvor::broker {

// Wraps `wrapped` in the liquidity-gate decorator. `raw` is the connector that is asked to be
// an order-book estimator (the venue connector itself). Must return a decorator whose Unwrap
// gives `wrapped`.
using LiquidityGateWrapper = std::function<ConnectorPtr(ConnectorPtr wrapped, ConnectorPtr raw)>;

struct ExecutionGates {
  // The venue's breaker name and metrics label (the broker type id); empty: no instrumentation.
  std::string BreakerName;
  // Where BreakerName's breaker is looked up; null or a name it lacks: no breaker.
  std::shared_ptr<circuitbreaker::Registry> BreakerRegistry;
  // Empty: no liquidity decorator.
  LiquidityGateWrapper LiquidityGate;
  // The connector asked to be an order-book estimator; null: the connector being wrapped.
  ConnectorPtr RawForEstimator;
  // Null: no symbol-block decorator.
  std::shared_ptr<SymbolBlockChecker> SymbolBlocks;
  // The connection id handed to the symbol-block decorator.
  std::string ConnectionID;
  // Set: a failed position read never holds an order back in the opposing-side decorator.
  bool OpposingReadNotEnforced = false;
};

// The inner part of the chain: instrumentation and liquidity gate only. Null for null.
ConnectorPtr applyInstrumentation(ConnectorPtr conn, const ExecutionGates& g);

// The whole chain: applyInstrumentation, then the symbol block when a checker is given, then
// always the opposing-side decorator. Null for null.
ConnectorPtr ApplyExecutionGates(ConnectorPtr conn, const ExecutionGates& g);

}  // namespace zelvor::broker
