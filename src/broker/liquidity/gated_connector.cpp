/*
 * Puts a depth check in front of order placement. PlaceOrder turns the order's optional liquidity
 * settings into the gate's parameters and returns a blocked decision as an error, so the inner
 * connector is not called. An order without its own slippage limit sends 0, for which the gate
 * uses its default. The two factory functions pick the book source and bind one shared gate to the
 * wrapper.
 */
#include "broker/liquidity/gated_connector.h"

#include <utility>

namespace zelvor::broker::liquidity {

LiquidityGatedConnector::LiquidityGatedConnector(ConnectorPtr inner, std::shared_ptr<Estimator> est,
                                                 std::shared_ptr<Gate> gate)
    : ConnectorDecorator(std::move(inner)), est_(std::move(est)), gate_(std::move(gate)) {}

base::Result<OrderResult> LiquidityGatedConnector::PlaceOrder(const base::Context& ctx,
                                                              const OrderRequest& req) {
  if (!gate_ || req.ReduceOnly) return inner().PlaceOrder(ctx, req);
  const CheckParams params{
      .Symbol = req.Symbol,
      .Side = req.Side,
      .Qty = req.Quantity,
      .MaxSlippageBps = req.LiquidityMaxSlippageBps.value_or(0),
      .GateEnabled = req.LiquidityGateEnabled.value_or(true),
      .FeedErrorMode = req.LiquidityFeedErrorMode,
  };
  const Decision d = gate_->Check(ctx, est_.get(), params);
  if (!d.Allowed) return base::Unexpected(NewBlockedError(d));
  return inner().PlaceOrder(ctx, req);
}

std::shared_ptr<LiquidityGatedConnector> NewLiquidityGatedConnector(ConnectorPtr inner,
                                                                    ConnectorPtr raw,
                                                                    std::shared_ptr<Gate> gate) {
  if (!inner) return nullptr;
  // The estimator shares ownership of the raw connector it is part of.
  std::shared_ptr<Estimator> est(raw, dynamic_cast<Estimator*>(raw.get()));
  // With a null alias the pointer would still hold a share of raw's ownership; the reset drops it,
  // so a connector that is no Estimator leaves a plainly empty source.
  if (!est.get()) est.reset();
  return std::make_shared<LiquidityGatedConnector>(std::move(inner), std::move(est),
                                                   std::move(gate));
}

LiquidityGateWrapper NewLiquidityGateWrapper(std::shared_ptr<Gate> gate) {
  if (!gate) return {};
  return [gate = std::move(gate)](ConnectorPtr wrapped, ConnectorPtr raw) -> ConnectorPtr {
    return NewLiquidityGatedConnector(std::move(wrapped), std::move(raw), gate);
  };
}

}  // namespace zelvor::broker::liquidity
