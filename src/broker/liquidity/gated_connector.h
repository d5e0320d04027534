// The liquidity decorator of a venue connector: every new entry is judged by the shared Gate
// against the venue's order book before it is placed; a blocked entry never reaches the venue
// and fails with a BlockedError whose text is the decision's message. Reduce-only orders (the
// closing leg of a flip, exits) pass unchecked, and so does every other operation.
//
// The book comes from the venue connector itself when it can read one (it is an Estimator);
// a connector that cannot still gets the decorator, whose checks then let every order pass.
//
// The decorator chain (broker/gates.h) takes the gate as a LiquidityGateWrapper;
// NewLiquidityGateWrapper makes that wrapper from the Gate built at start, so that the factory
// puts this decorator into every real venue connector's chain.
//
// Thread-safety: the decorator's fields are fixed at construction; it is as safe for
// concurrent use as its inner connector, its estimator and the Gate.
#pragma once

#include <memory>

#include "broker/decorator.h"
#include "broker/gates.h"
#include "broker/liquidity/book.h"
#include "broker/liquidity/gate.h"

namespace zelvor::broker::liquidity {

class LiquidityGatedConnector final : public ConnectorDecorator {
 public:
  // est and gate may be null: no book source (every check allows), no gate (no check).
  LiquidityGatedConnector(ConnectorPtr inner, std::shared_ptr<Estimator> est,
                          std::shared_ptr<Gate> gate);

  const std::shared_ptr<Estimator>& BookSource() const { return est_; }
  const std::shared_ptr<Gate>& LiquidityGate() const { return gate_; }

  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;

 private:
  const std::shared_ptr<Estimator> est_;
  const std::shared_ptr<Gate> gate_;
};

// Wraps inner; the estimator is raw when raw is an Estimator, else none. Null for a null inner.
std::shared_ptr<LiquidityGatedConnector> NewLiquidityGatedConnector(ConnectorPtr inner,
                                                                    ConnectorPtr raw,
                                                                    std::shared_ptr<Gate> gate);

// The chain's wrapping function for gate; empty (no liquidity decorator) for a null gate.
LiquidityGateWrapper NewLiquidityGateWrapper(std::shared_ptr<Gate> gate);

}  // namespace zelvor::broker::liquidity
