/*
 * Implements the pass-through layer of a connector chain: each operation makes one call to the
 * same operation on the wrapped connector and returns its result, errors included, untouched. The
 * calls are virtual, so in a chain a request travels inward layer by layer until an override
 * answers it or the innermost connector is reached. Nothing is cached, retried or checked on the
 * way.
 */
#include "broker/decorator.h"

#include <cassert>
#include <utility>

namespace zelvor::broker {

ConnectorDecorator::ConnectorDecorator(ConnectorPtr inner) : inner_(std::move(inner)) {
  // Tests the member, because the parameter has been moved from and is null by now. Every forward
  // below dereferences inner_ without a check of its own.
  assert(inner_ != nullptr);
}

base::Result<void> ConnectorDecorator::CancelOrder(const base::Context& ctx,
                                                   const std::string& order_id) {
  return inner_->CancelOrder(ctx, order_id);
}

// Asked anew on each call, so a change in the wrapped connector's answer shows through at once.
ConnectorCapabilities ConnectorDecorator::Capabilities() const { return inner_->Capabilities(); }

base::Result<OrderResult> ConnectorDecorator::ClosePosition(const base::Context& ctx,
                                                            const std::string& symbol,
                                                            std::optional<double> quantity) {
  // Runs the wrapped connector's own ClosePosition, so a derived class that overrides only
  // PlaceOrder does not see closes; guarding both takes two overrides. An empty quantity is passed
  // on as empty, not turned into 0.
  return inner_->ClosePosition(ctx, symbol, quantity);
}

base::Result<AccountInfo> ConnectorDecorator::GetAccountInfo(const base::Context& ctx) {
  return inner_->GetAccountInfo(ctx);
}

base::Result<AccountBalance> ConnectorDecorator::GetBalance(const base::Context& ctx) {
  return inner_->GetBalance(ctx);
}

base::Result<double> ConnectorDecorator::GetLeverage(const base::Context& ctx,
                                                     const std::string& symbol) {
  return inner_->GetLeverage(ctx, symbol);
}

base::Result<std::vector<Order>> ConnectorDecorator::GetOpenOrders(const base::Context& ctx) {
  return inner_->GetOpenOrders(ctx);
}

base::Result<ExchangeOrderStatus> ConnectorDecorator::GetOrderStatus(const base::Context& ctx,
                                                                     const std::string& order_id) {
  return inner_->GetOrderStatus(ctx, order_id);
}

base::Result<std::optional<Position>> ConnectorDecorator::GetPosition(const base::Context& ctx,
                                                                      const std::string& symbol) {
  // Two outcomes stay distinct here: a failed Result, and a successful one holding an empty
  // optional.
  return inner_->GetPosition(ctx, symbol);
}

base::Result<std::vector<Position>> ConnectorDecorator::GetPositions(const base::Context& ctx) {
  return inner_->GetPositions(ctx);
}

bool ConnectorDecorator::IsMock() const { return inner_->IsMock(); }

bool ConnectorDecorator::IsTestnet() const { return inner_->IsTestnet(); }

base::Result<void> ConnectorDecorator::ModifyTPSL(const base::Context& ctx,
                                                  const std::string& symbol,
                                                  std::optional<double> take_profit,
                                                  std::optional<double> stop_loss) {
  // Each price stays optional on its own: with take_profit = 110 and stop_loss unset, the wrapped
  // connector receives exactly that pair.
  return inner_->ModifyTPSL(ctx, symbol, take_profit, stop_loss);
}

// Decorators add nothing to the name, so a chain of any depth reports that of its innermost
// connector unless a layer overrides this.
std::string ConnectorDecorator::Name() const { return inner_->Name(); }

base::Result<void> ConnectorDecorator::Ping(const base::Context& ctx) { return inner_->Ping(ctx); }

base::Result<OrderResult> ConnectorDecorator::PlaceOrder(const base::Context& ctx,
                                                         const OrderRequest& req) {
  return inner_->PlaceOrder(ctx, req);
}

base::Result<void> ConnectorDecorator::SetLeverage(const base::Context& ctx,
                                                   const std::string& symbol, double leverage) {
  return inner_->SetLeverage(ctx, symbol, leverage);
}

base::Result<void> ConnectorDecorator::SetStopLoss(const base::Context& ctx,
                                                   const std::string& symbol, double price) {
  return inner_->SetStopLoss(ctx, symbol, price);
}

base::Result<void> ConnectorDecorator::SetTakeProfit(const base::Context& ctx,
                                                     const std::string& symbol, double price) {
  return inner_->SetTakeProfit(ctx, symbol, price);
}

BrokerType ConnectorDecorator::Type() const { return inner_->Type(); }

base::Result<void> ConnectorDecorator::ValidateCredentials(const base::Context& ctx) {
  return inner_->ValidateCredentials(ctx);
}

}  // namespace zelvor::broker
