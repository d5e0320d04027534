#include "broker/sim/paper.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::sim {

namespace {

constexpr double kPaperFillPrice = 100;
constexpr double kPaperStartAmount = 100000;

}  // namespace

MockPaperConnector::MockPaperConnector(bool testnet) : testnet_(testnet) {
  balance_.Currency = "USD";
  balance_.TotalBalance = kPaperStartAmount;
  balance_.AvailableBalance = kPaperStartAmount;
  balance_.MarginAvailable = kPaperStartAmount;
  balance_.SyncedAt = timeutil::Now();
}

std::string MockPaperConnector::nextOrderID() {
  ++orderSeq_;
  return base::Sprintf("PAPER-%d-%d", timeutil::Now().Unix(), orderSeq_);
}

void MockPaperConnector::openOrScale(const PositionKey& key, const std::string& orderID,
                                     double quantity, double price) {
  if (auto it = positions_.find(key); it != positions_.end()) {
    Position& p = it->second;
    const double total = p.Quantity + quantity;
    if (total > 0) {
      p.EntryPrice = (p.EntryPrice * p.Quantity + price * quantity) / total;
      p.Quantity = total;
    }
    p.MarkPrice = price;
    p.SyncedAt = timeutil::Now();
    return;
  }
  Position p;
  p.ID = orderID;
  p.Symbol = key.Symbol;
  p.Side = key.Side;
  p.Quantity = quantity;
  p.EntryPrice = price;
  p.MarkPrice = price;
  p.OpenedAt = timeutil::Now();
  p.SyncedAt = timeutil::Now();
  positions_[key] = std::move(p);
}

void MockPaperConnector::reduce(const PositionKey& key, double quantity) {
  auto it = positions_.find(key);
  if (it == positions_.end()) return;
  if (quantity >= it->second.Quantity) {
    positions_.erase(it);
    return;
  }
  it->second.Quantity -= quantity;
  it->second.SyncedAt = timeutil::Now();
}

void MockPaperConnector::bracket(const PositionKey& key, std::optional<double> take_profit,
                                 std::optional<double> stop_loss) {
  auto it = positions_.find(key);
  if (it == positions_.end()) return;
  // A level the order does not bring keeps what earlier orders set.
  if (take_profit) it->second.TakeProfit = take_profit;
  if (stop_loss) it->second.StopLoss = stop_loss;
}

Position* MockPaperConnector::protectedPosition(const std::string& symbol) {
  for (std::string_view side : {kLong, kShort}) {
    if (auto it = positions_.find(NewPositionKey(symbol, side)); it != positions_.end()) {
      return &it->second;
    }
  }
  return nullptr;
}

base::Result<void> MockPaperConnector::CancelOrder(const base::Context&,
                                                   const std::string& order_id) {
  std::unique_lock lock(mu_);
  orders_.erase(order_id);
  return {};
}

ConnectorCapabilities MockPaperConnector::Capabilities() const {
  ConnectorCapabilities c;
  c.SupportsTPSL = true;
  c.SupportsBracketOrders = true;
  c.AssetClass = "paper";
  c.SupportsHedgePositions = true;
  return c;
}

base::Result<OrderResult> MockPaperConnector::ClosePosition(const base::Context&,
                                                            const std::string& symbol,
                                                            std::optional<double> quantity) {
  if (base::Error refused = RefuseReduceQuantity("close of", symbol, quantity)) {
    return base::Unexpected(refused);
  }
  std::unique_lock lock(mu_);
  const Position* pos = protectedPosition(symbol);
  if (pos == nullptr) {
    return base::Unexpected(base::Errorf("%w: %s", ErrNothingToReduce, symbol));
  }
  const PositionKey key = NewPositionKey(symbol, pos->Side);
  const double qty = quantity ? std::min(*quantity, pos->Quantity) : pos->Quantity;

  OrderResult r;
  r.Side = std::string(pos->Side == kShort ? kBuy : kSell);
  r.OrderID = nextOrderID();
  r.ExchangeOrderID = r.OrderID;
  r.Symbol = symbol;
  r.Type = std::string(kOrderTypeMarket);
  r.Quantity = qty;
  r.FilledQty = qty;
  r.AvgPrice = pos->MarkPrice;
  r.Status = std::string(kStatusFilled);
  r.CreatedAt = timeutil::Now();

  reduce(key, qty);
  orders_[r.OrderID] = r;
  return r;
}

base::Result<AccountInfo> MockPaperConnector::GetAccountInfo(const base::Context&) {
  std::shared_lock lock(mu_);
  AccountInfo info;
  info.AccountID = "paper-account";
  info.AccountName = "Paper Trading";
  info.BrokerType = "paper";
  info.Currency = balance_.Currency;
  info.TotalBalance = balance_.TotalBalance;
  info.AvailableBalance = balance_.AvailableBalance;
  info.UnrealizedPnL = balance_.UnrealizedPnL;
  info.MarginUsed = balance_.MarginUsed;
  info.MaxLeverage = 1;
  info.PositionMode = "one-way";
  for (const auto& [key, pos] : positions_) {
    if (key.Side == kLong && positions_.contains(NewPositionKey(key.Symbol, kShort))) {
      info.PositionMode = "hedge";
      break;
    }
  }
  info.MarginMode = "cross";
  info.Status = "active";
  return info;
}

base::Result<AccountBalance> MockPaperConnector::GetBalance(const base::Context&) {
  std::shared_lock lock(mu_);
  AccountBalance b = balance_;
  b.SyncedAt = timeutil::Now();
  return b;
}

base::Result<double> MockPaperConnector::GetLeverage(const base::Context&, const std::string&) {
  return 1.0;
}

base::Result<std::vector<Order>> MockPaperConnector::GetOpenOrders(const base::Context&) {
  return std::vector<Order>{};
}

base::Result<ExchangeOrderStatus> MockPaperConnector::GetOrderStatus(const base::Context&,
                                                                     const std::string& order_id) {
  std::shared_lock lock(mu_);
  auto it = orders_.find(order_id);
  if (it == orders_.end()) return base::Unexpected(base::Errorf("order not found: %s", order_id));
  const OrderResult& r = it->second;
  ExchangeOrderStatus st;
  st.OrderID = r.OrderID;
  st.ExchangeOrderID = r.ExchangeOrderID;
  st.Symbol = r.Symbol;
  st.Side = r.Side;
  st.Type = r.Type;
  st.Quantity = r.Quantity;
  st.FilledQty = r.FilledQty;
  st.RemainingQty = r.Quantity - r.FilledQty;
  st.AvgPrice = r.AvgPrice;
  st.Status = r.Status;
  st.CreatedAt = r.CreatedAt;
  st.UpdatedAt = timeutil::Now();
  return st;
}

base::Result<std::optional<Position>> MockPaperConnector::GetPosition(const base::Context&,
                                                                      const std::string& symbol) {
  std::shared_lock lock(mu_);
  for (std::string_view side : {kLong, kShort}) {
    if (auto it = positions_.find(NewPositionKey(symbol, side)); it != positions_.end()) {
      return std::optional<Position>(it->second);
    }
  }
  return std::optional<Position>();
}

base::Result<std::vector<Position>> MockPaperConnector::GetPositions(const base::Context&) {
  std::shared_lock lock(mu_);
  std::vector<Position> out;
  out.reserve(positions_.size());
  for (const auto& [key, pos] : positions_) out.push_back(pos);
  return out;
}

base::Result<void> MockPaperConnector::ModifyTPSL(const base::Context&, const std::string& symbol,
                                                  std::optional<double> take_profit,
                                                  std::optional<double> stop_loss) {
  std::unique_lock lock(mu_);
  if (Position* p = protectedPosition(symbol)) {
    if (take_profit) p->TakeProfit = take_profit;
    if (stop_loss) p->StopLoss = stop_loss;
  }
  return {};
}

base::Result<void> MockPaperConnector::Ping(const base::Context&) { return {}; }

base::Result<OrderResult> MockPaperConnector::PlaceOrder(const base::Context&,
                                                         const OrderRequest& req) {
  if (req.ReduceOnly) {
    if (base::Error refused =
            RefuseReduceQuantity("reduce-only order on", req.Symbol, req.Quantity)) {
      return base::Unexpected(refused);
    }
  }
  std::unique_lock lock(mu_);
  OrderResult r;
  r.OrderID = nextOrderID();
  const double price = req.Price && *req.Price > 0 ? *req.Price : kPaperFillPrice;
  r.ExchangeOrderID = r.OrderID;
  r.Symbol = req.Symbol;
  r.Side = req.Side;
  r.Type = req.Type;
  r.Quantity = req.Quantity;
  r.FilledQty = req.Quantity;
  r.AvgPrice = price;
  r.Status = std::string(kStatusFilled);
  r.CreatedAt = timeutil::Now();

  const PositionSide ownSide = PositionSideForOrder(req.Side);
  const PositionKey own = NewPositionKey(req.Symbol, ownSide);
  const PositionKey opposing = NewPositionKey(req.Symbol, OppositeOf(ownSide));
  auto held = positions_.find(opposing);

  if (req.ReduceOnly) {
    // A reduce-only order works on the position its side points against.
    if (held == positions_.end()) {
      return base::Unexpected(
          base::Errorf("%w: %s %s", ErrNothingToReduce, req.Symbol, opposing.Side));
    }
    const double filled = std::min(req.Quantity, held->second.Quantity);
    r.Quantity = filled;
    r.FilledQty = filled;
    reduce(opposing, filled);
    orders_[r.OrderID] = r;
    return r;
  }

  if (held != positions_.end()) {
    const Position& against = held->second;
    const OpposingSidePlan plan =
        PlanOpposingSide(req.OpposingSideMode, against.Quantity, req.Quantity);
    if (plan.Refuse) {
      return base::Unexpected(NewOpposingIgnoredError(req.Symbol, against.Side, req.Side));
    }
    if (plan.ReduceQty > 0) reduce(opposing, plan.ReduceQty);
    if (plan.OpenQty > 0) {
      openOrScale(own, r.OrderID, plan.OpenQty, price);
      bracket(own, req.TakeProfit, req.StopLoss);
    }
    r.Quantity = plan.ReduceQty + plan.OpenQty;
    r.FilledQty = r.Quantity;
  } else {
    openOrScale(own, r.OrderID, req.Quantity, price);
    bracket(own, req.TakeProfit, req.StopLoss);
  }
  orders_[r.OrderID] = r;
  return r;
}

base::Result<void> MockPaperConnector::SetLeverage(const base::Context&, const std::string&,
                                                   double) {
  return {};
}

base::Result<void> MockPaperConnector::SetStopLoss(const base::Context&, const std::string& symbol,
                                                   double price) {
  std::unique_lock lock(mu_);
  if (Position* p = protectedPosition(symbol)) p->StopLoss = price;
  return {};
}

base::Result<void> MockPaperConnector::SetTakeProfit(const base::Context&,
                                                     const std::string& symbol, double price) {
  std::unique_lock lock(mu_);
  if (Position* p = protectedPosition(symbol)) p->TakeProfit = price;
  return {};
}

base::Result<void> MockPaperConnector::ValidateCredentials(const base::Context&) { return {}; }

std::shared_ptr<MockPaperConnector> NewMockPaperConnector(bool testnet) {
  return std::make_shared<MockPaperConnector>(testnet);
}

}  // namespace zelvor::broker::sim
