/*
 * Gives the wrapped connector's venue operations one common path, run(): it starts a timer, passes
 * the call through the circuit breaker when there is one, and records an error or a latency under
 * the broker's name. The public methods bind their arguments into a lambda, name the operation for
 * the latency metric and hand both to run(). The lambda takes the context the breaker passes in
 * rather than capturing the caller's, so the venue call runs under the breaker's context. A
 * success adds a latency and a failure adds an error, so one operation does not add to both.
 */
#include "broker/instrumented.h"

#include <utility>

#include "base/format.h"
#include "observability/observability.h"

namespace zelvor::broker {

InstrumentedConnector::InstrumentedConnector(
    ConnectorPtr inner, std::string brokerName,
    std::shared_ptr<circuitbreaker::CircuitBreaker> breaker)
    : ConnectorDecorator(std::move(inner)),
      brokerName_(std::move(brokerName)),
      cb_(std::move(breaker)) {}

std::shared_ptr<InstrumentedConnector> NewInstrumentedConnector(
    ConnectorPtr inner, std::string brokerName,
    std::shared_ptr<circuitbreaker::CircuitBreaker> breaker) {
  // The operations call through inner() with no null test of their own, so a null connector has to
  // be turned away before the decorator exists.
  if (!inner) return nullptr;
  return std::make_shared<InstrumentedConnector>(std::move(inner), std::move(brokerName),
                                                 std::move(breaker));
}

// T is the operation's value type and Call takes a context and returns base::Result<T>. The body
// lives in this source file, so methods that need it have to be defined here too.
template <class T, class Call>
base::Result<T> InstrumentedConnector::run(const base::Context& ctx, const char* operation,
                                           Call&& call) {
  const observability::Timer timer = observability::NewTimer();
  // The breaker sees only success or failure; the inner result is kept here and handed back
  // unchanged.
  std::optional<base::Result<T>> inner;
  // Starts out as a success, so the branch without a breaker has to write it on failure alone.
  base::Result<void> outcome;
  if (cb_) {
    // The lambda refers to inner and call in this stack frame, so it must not be kept beyond this
    // call.
    outcome = cb_->Execute(ctx, [&](const base::Context& c) -> base::Result<void> {
      inner.emplace(call(c));
      if (!inner->has_value()) return base::Unexpected(inner->error());
      return {};
    });
  } else {
    inner.emplace(call(ctx));
    if (!inner->has_value()) outcome = base::Unexpected(inner->error());
  }
  // A refusal by the breaker or an ended context also lands here, possibly with inner still empty,
  // so the error is read from outcome and not from inner.
  if (!outcome) {
    // Refusals by an open breaker are counted as well, so the error metric goes on rising while no
    // request reaches the venue.
    observability::RecordBrokerSyncError(brokerName_);
    if (base::Is(outcome.error(), circuitbreaker::ErrCircuitOpen)) {
      return base::Unexpected(
          base::Errorf("%s broker temporarily unavailable (circuit open)", brokerName_));
    }
    return base::Unexpected(outcome.error());
  }
  // The timer started before the breaker was entered, so time spent inside Execute is part of the
  // latency.
  observability::RecordBrokerAPILatency(brokerName_, operation, timer.Elapsed());
  // A successful outcome means the call ran and filled inner. The dereference depends on Execute
  // not reporting success without having run the lambda.
  return std::move(*inner);
}

base::Result<void> InstrumentedConnector::CancelOrder(const base::Context& ctx,
                                                      const std::string& order_id) {
  return run<void>(ctx, "cancel_order",
                   [&](const base::Context& c) { return inner().CancelOrder(c, order_id); });
}

base::Result<OrderResult> InstrumentedConnector::ClosePosition(const base::Context& ctx,
                                                               const std::string& symbol,
                                                               std::optional<double> quantity) {
  return run<OrderResult>(ctx, "close_position", [&](const base::Context& c) {
    return inner().ClosePosition(c, symbol, quantity);
  });
}

base::Result<AccountInfo> InstrumentedConnector::GetAccountInfo(const base::Context& ctx) {
  return run<AccountInfo>(ctx, "get_account_info",
                          [&](const base::Context& c) { return inner().GetAccountInfo(c); });
}

base::Result<AccountBalance> InstrumentedConnector::GetBalance(const base::Context& ctx) {
  return run<AccountBalance>(ctx, "get_balance",
                             [&](const base::Context& c) { return inner().GetBalance(c); });
}

base::Result<double> InstrumentedConnector::GetLeverage(const base::Context& ctx,
                                                        const std::string& symbol) {
  return run<double>(ctx, "get_leverage",
                     [&](const base::Context& c) { return inner().GetLeverage(c, symbol); });
}

base::Result<std::vector<Order>> InstrumentedConnector::GetOpenOrders(const base::Context& ctx) {
  return run<std::vector<Order>>(ctx, "get_open_orders",
                                 [&](const base::Context& c) { return inner().GetOpenOrders(c); });
}

base::Result<ExchangeOrderStatus> InstrumentedConnector::GetOrderStatus(
    const base::Context& ctx, const std::string& order_id) {
  return run<ExchangeOrderStatus>(ctx, "get_order_status", [&](const base::Context& c) {
    return inner().GetOrderStatus(c, order_id);
  });
}

base::Result<std::optional<Position>> InstrumentedConnector::GetPosition(
    const base::Context& ctx, const std::string& symbol) {
  // A success that holds an empty optional is still a success: run() tests the Result, not the
  // position in it, so having no position counts as no failure in the breaker.
  return run<std::optional<Position>>(
      ctx, "get_position", [&](const base::Context& c) { return inner().GetPosition(c, symbol); });
}

base::Result<std::vector<Position>> InstrumentedConnector::GetPositions(const base::Context& ctx) {
  return run<std::vector<Position>>(
      ctx, "get_positions", [&](const base::Context& c) { return inner().GetPositions(c); });
}

base::Result<void> InstrumentedConnector::ModifyTPSL(const base::Context& ctx,
                                                     const std::string& symbol,
                                                     std::optional<double> take_profit,
                                                     std::optional<double> stop_loss) {
  return run<void>(ctx, "modify_tpsl", [&](const base::Context& c) {
    return inner().ModifyTPSL(c, symbol, take_profit, stop_loss);
  });
}

base::Result<void> InstrumentedConnector::Ping(const base::Context& ctx) {
  // Shares the breaker with the trading calls, so while the breaker refuses, a ping fails without
  // contacting the venue.
  return run<void>(ctx, "ping", [&](const base::Context& c) { return inner().Ping(c); });
}

base::Result<OrderResult> InstrumentedConnector::PlaceOrder(const base::Context& ctx,
                                                            const OrderRequest& req) {
  // run() enters the breaker once and has no retry loop, so it does not send an order a second
  // time.
  return run<OrderResult>(ctx, "place_order",
                          [&](const base::Context& c) { return inner().PlaceOrder(c, req); });
}

base::Result<void> InstrumentedConnector::SetLeverage(const base::Context& ctx,
                                                      const std::string& symbol, double leverage) {
  return run<void>(ctx, "set_leverage", [&](const base::Context& c) {
    return inner().SetLeverage(c, symbol, leverage);
  });
}

base::Result<void> InstrumentedConnector::SetStopLoss(const base::Context& ctx,
                                                      const std::string& symbol, double price) {
  return run<void>(ctx, "set_stop_loss",
                   [&](const base::Context& c) { return inner().SetStopLoss(c, symbol, price); });
}

base::Result<void> InstrumentedConnector::SetTakeProfit(const base::Context& ctx,
                                                        const std::string& symbol, double price) {
  return run<void>(ctx, "set_take_profit",
                   [&](const base::Context& c) { return inner().SetTakeProfit(c, symbol, price); });
}

base::Result<void> InstrumentedConnector::ValidateCredentials(const base::Context& ctx) {
  return run<void>(ctx, "validate_credentials",
                   [&](const base::Context& c) { return inner().ValidateCredentials(c); });
}

}  // namespace zelvor::broker
