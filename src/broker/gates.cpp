/*
 * Builds the decorator chain from the connector outwards. Null stops either function before it
 * wraps anything, and each optional layer takes the result of the one before it.
 */
#include "broker/gates.h"

#include <utility>

#include "broker/instrumented.h"
#include "broker/opposing.h"

namespace zelvor::broker {

ConnectorPtr applyInstrumentation(ConnectorPtr conn, const ExecutionGates& g) {
  if (!conn) return nullptr;
  // Copied before conn is moved into the instrumented decorator below, so the gate gets the
  // connector as it came in, without the instrumentation around it.
  ConnectorPtr raw = g.RawForEstimator ? g.RawForEstimator : conn;
  if (!g.BreakerName.empty()) {
    std::shared_ptr<circuitbreaker::CircuitBreaker> breaker;
    if (g.BreakerRegistry) breaker = g.BreakerRegistry->Get(g.BreakerName);
    conn = NewInstrumentedConnector(std::move(conn), g.BreakerName, std::move(breaker));
  }
  if (!g.LiquidityGate) return conn;
  ConnectorPtr gated = g.LiquidityGate(conn, std::move(raw));
  // A wrapper that built nothing must not drop the connector.
  return gated ? gated : conn;
}

ConnectorPtr ApplyExecutionGates(ConnectorPtr conn, const ExecutionGates& g) {
  if (!conn) return nullptr;
  conn = applyInstrumentation(std::move(conn), g);
  if (g.SymbolBlocks) {
    conn = NewSymbolBlockGatedConnector(std::move(conn), g.SymbolBlocks, g.ConnectionID);
  }
  return NewOpposingSideGatedConnectorWithReadEnforcement(std::move(conn),
                                                          !g.OpposingReadNotEnforced);
}

}  // namespace zelvor::broker
