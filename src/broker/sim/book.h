// The position-and-fill model every simulator shares: a book of positions keyed per simulator
// (by symbol, or by symbol and side on the paper book), the orders it filled, one order counter
// and a start balance that no order changes, behind one reader/writer lock; the fills, opened,
// scaled, reduced and closed positions and the order status the simulators build from them; and
// the operations that only read or forget what the book holds (balance, positions, order status
// and cancel). Each simulator adds how it places and closes on top.
//
// Thread-safety: the book's lock guards its balance, positions, orders and counter. The
// operations here take it themselves; the protected steps require it held for writing (or for
// reading, where said) by the caller.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "broker/connector.h"
#include "broker/types.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::sim {

// What every simulator is: a connector that never reaches a venue.
class MockConnector : public BrokerConnector {
 public:
  bool IsMock() const final { return true; }
};

// The refusal of a close ("close of") or reduce-only order ("reduce-only order on") whose
// quantity is not a finite number above zero: lowering a position by a negative amount would
// grow it, by NaN poison it, by zero report a fill that never happened, and by infinity claim
// more than any book holds. Nil for any other quantity and for none.
base::Error RefuseReduceQuantity(std::string_view what, const std::string& symbol,
                                 std::optional<double> quantity);

// An order that filled at once: both ids, the symbol, side and type, its quantity, what filled
// of it at price, the status and the time now.
OrderResult FilledResult(std::string id, std::string symbol, std::string side, std::string type,
                         double quantity, double filled, double price,
                         std::string_view status = kStatusFilled);

// The side of the order that closes held: "buy" for a short, "sell" for any other.
std::string CloseSide(const Position& held);

// The position a fill opens: its id the order's, entry and mark at the fill price, opened now.
Position OpenedPosition(std::string id, std::string symbol, std::string side, double quantity,
                        double price, double leverage, std::string marginMode);

// A further fill of quantity at price on held: while the total stays above zero the entry
// becomes the quantity-weighted average and the quantity the total; SyncedAt is now. Its id,
// opening time, mark price and levels stay.
void ScalePosition(Position& held, double quantity, double price);

template <class Key>
class SimulatedBook : public MockConnector {
 public:
  // Forgets the order (a position it opened stays); succeeds for an id never recorded too.
  base::Result<void> CancelOrder(const base::Context&, const std::string& order_id) override {
    std::unique_lock lock(mu_);
    orders_.erase(order_id);
    return {};
  }
  // The start balance, stamped now.
  base::Result<AccountBalance> GetBalance(const base::Context&) override {
    std::shared_lock lock(mu_);
    AccountBalance b = balance_;
    b.SyncedAt = timeutil::Now();
    return b;
  }
  // Nothing rests: every order filled at once.
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context&) override {
    return std::vector<Order>{};
  }
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context&,
                                                   const std::string& order_id) override {
    std::shared_lock lock(mu_);
    auto it = orders_.find(order_id);
    if (it == orders_.end()) {
      return base::Unexpected(base::Errorf("order not found: %s", order_id));
    }
    const OrderResult& r = it->second;
    return ExchangeOrderStatus{.OrderID = r.OrderID,
                               .ExchangeOrderID = r.ExchangeOrderID,
                               .Symbol = r.Symbol,
                               .Side = r.Side,
                               .Type = r.Type,
                               .Quantity = r.Quantity,
                               .FilledQty = r.FilledQty,
                               .RemainingQty = 0,
                               .AvgPrice = r.AvgPrice,
                               .Status = r.Status,
                               .CreatedAt = r.CreatedAt,
                               .UpdatedAt = timeutil::Now()};
  }
  base::Result<std::vector<Position>> GetPositions(const base::Context&) override {
    std::shared_lock lock(mu_);
    std::vector<Position> out;
    out.reserve(positions_.size());
    for (const auto& [key, pos] : positions_) out.push_back(pos);
    return out;
  }
  base::Result<void> Ping(const base::Context&) override { return {}; }
  base::Result<void> ValidateCredentials(const base::Context&) override { return {}; }

 protected:
  // The balance every call reports: amount in currency, all of it available.
  SimulatedBook(std::string currency, double amount) {
    balance_.Currency = std::move(currency);
    balance_.TotalBalance = amount;
    balance_.AvailableBalance = amount;
    balance_.MarginAvailable = amount;
    balance_.SyncedAt = timeutil::Now();
  }

  // The next value of the order counter; the first is 1.
  std::int64_t nextSeq() { return ++orderSeq_; }

  // Lowers the position at key by quantity, or deletes it when quantity covers it; touch sets
  // its SyncedAt to now. Nothing when the key holds none.
  void reduce(const Key& key, double quantity, bool touch) {
    auto it = positions_.find(key);
    if (it == positions_.end()) return;
    if (quantity >= it->second.Quantity) {
      positions_.erase(it);
      return;
    }
    it->second.Quantity -= quantity;
    if (touch) it->second.SyncedAt = timeutil::Now();
  }

  // Records r under its order id and returns it.
  OrderResult record(OrderResult r) {
    orders_[r.OrderID] = r;
    return r;
  }

  // The account: its balance amounts and the facts given. Requires mu_ held for reading.
  AccountInfo accountOf(std::string id, std::string name, BrokerType type, double leverage,
                        double maxLeverage, std::string positionMode,
                        std::string marginMode) const {
    return AccountInfo{.AccountID = std::move(id),
                       .AccountName = std::move(name),
                       .BrokerType = std::move(type),
                       .Currency = balance_.Currency,
                       .TotalBalance = balance_.TotalBalance,
                       .AvailableBalance = balance_.AvailableBalance,
                       .UnrealizedPnL = balance_.UnrealizedPnL,
                       .MarginUsed = balance_.MarginUsed,
                       .Leverage = leverage,
                       .MaxLeverage = maxLeverage,
                       .PositionMode = std::move(positionMode),
                       .MarginMode = std::move(marginMode),
                       .Status = "active"};
  }

  mutable std::shared_mutex mu_;               // guards every field below
  AccountBalance balance_;                     // built at construction, never changed by an order
  std::map<Key, Position> positions_;          // the book
  std::map<std::string, OrderResult> orders_;  // by order id, until cancelled
  std::int64_t orderSeq_ = 0;
};

}  // namespace zelvor::broker::sim
