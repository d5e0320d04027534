// The base of every connector decorator. A decorator is itself a BrokerConnector that wraps
// another one, forwards every operation to it and adds one concern to some of them; Unwrap
// gives the wrapped connector so that Unwrapped() can peel the chain.
//
// ConnectorDecorator forwards all 21 operations unchanged; a decorator derives from it and
// overrides only the operations it guards. A decorator offers the BrokerConnector operations
// and Unwrap, nothing else: optional abilities (SizedProtector and the others) are asked of
// Unwrapped(connector), never of a decorator.
//
// Thread-safety: the base holds only the wrapped connector, fixed at construction, and is safe
// for concurrent use as far as the wrapped connector is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "broker/connector.h"

namespace zelvor::broker {

class ConnectorDecorator : public BrokerConnector, public Unwrapper {
 public:
  // inner must not be null.
  explicit ConnectorDecorator(ConnectorPtr inner);

  ConnectorPtr Unwrap() const override { return inner_; }

  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
  ConnectorCapabilities Capabilities() const override;
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) override;
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) override;
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) override;
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) override;
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) override;
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& order_id) override;
  base::Result<std::optional<Position>> GetPosition(const base::Context& ctx,
                                                    const std::string& symbol) override;
  base::Result<std::vector<Position>> GetPositions(const base::Context& ctx) override;
  bool IsMock() const override;
  bool IsTestnet() const override;
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  std::string Name() const override;
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  BrokerType Type() const override;
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;

 protected:
  BrokerConnector& inner() const { return *inner_; }

 private:
  const ConnectorPtr inner_;
};

}  // namespace zelvor::broker
