// The instrumentation decorator: runs each venue operation of the connector it wraps through
// the circuit breaker of the connector's venue type and reports failures and latencies to the
// broker metric hooks.
//
// A refusal by an open breaker (or a half-open one whose single trial is still running) is
// returned as "<broker> broker temporarily unavailable (circuit open)"; every other failure is
// returned unchanged. An operation whose context has already ended returns the context's
// failure and counts nothing in the breaker. Name, Type, IsMock, IsTestnet and Capabilities
// never reach the venue and are forwarded as they are, even while the breaker is open.
//
// Thread-safety: safe for concurrent use; the breaker may be shared by every connector of the
// venue type, and the failures of all of them add up in it.
#pragma once

#include <memory>
#include <string>

#include "broker/decorator.h"
#include "circuitbreaker/circuitbreaker.h"

namespace zelvor::broker {

class InstrumentedConnector final : public ConnectorDecorator {
 public:
  // breaker may be null: the operations then run directly and are never refused.
  InstrumentedConnector(ConnectorPtr inner, std::string brokerName,
                        std::shared_ptr<circuitbreaker::CircuitBreaker> breaker);

  // The wrapped connector; the same as Unwrap().
  ConnectorPtr Inner() const { return Unwrap(); }
  const std::string& BrokerName() const { return brokerName_; }
  const std::shared_ptr<circuitbreaker::CircuitBreaker>& Breaker() const { return cb_; }

  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& order_id) override;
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
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> take_profit,
                                std::optional<double> stop_loss) override;
  base::Result<void> Ping(const base::Context& ctx) override;
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) override;
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) override;
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) override;
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) override;
  base::Result<void> ValidateCredentials(const base::Context& ctx) override;

 private:
  template <class T, class Call>
  base::Result<T> run(const base::Context& ctx, const char* operation, Call&& call);

  const std::string brokerName_;
  const std::shared_ptr<circuitbreaker::CircuitBreaker> cb_;
};

// Null for a null inner connector.
std::shared_ptr<InstrumentedConnector> NewInstrumentedConnector(
    ConnectorPtr inner, std::string brokerName,
    std::shared_ptr<circuitbreaker::CircuitBreaker> breaker);

}  // namespace zelvor::broker
