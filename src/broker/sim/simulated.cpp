#include "broker/sim/simulated.h"

#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "broker/registry.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::sim {

namespace {

bool isSpot(std::string_view t) {
  return t == "binance_spot" || t == "bybit_spot" || t == "kraken_spot" || t == "okx_spot" ||
         t == "kucoin_spot" || t == "mexc_spot";
}

ConnectorCapabilities cryptoFutures() {
  ConnectorCapabilities c;
  c.SupportsLeverage = true;
  c.SupportsGetOpenOrders = true;
  c.SupportsTPSL = true;
  c.Is24x7Market = true;
  c.AssetClass = "crypto";
  return c;
}

}  // namespace

std::optional<Profile> ProfileFor(const ConnectionConfig& cfg) {
  const BrokerType& t = cfg.BrokerType;
  if (!Declaration(t)) return std::nullopt;

  Profile p;
  p.Type = t;
  p.OrderIDPrefix = base::ToUpper(t) + "-MOCK-";
  p.DefaultFillPrice = 50000;
  p.Currency = "USDT";
  p.StartBalance = 10000;
  p.Leverage = 10;
  p.MarginMode = "cross";
  p.Capabilities = cryptoFutures();

  if (t == "ig") {
    p.OrderIDPrefix = "DEAL";
    p.DefaultFillPrice = 100;
    p.Currency = "GBP";
    p.StartBalance = 50000;
    p.Leverage = 1;
    p.Capabilities = ConnectorCapabilities{};
    p.Capabilities.SupportsTPSL = true;
    p.Capabilities.SupportsTokenRefresh = true;
    p.Capabilities.AssetClass = "forex_cfd";
  } else if (t == "alpaca") {
    p.DefaultFillPrice = 150;
    p.Currency = "USD";
    p.StartBalance = 100000;
    p.Leverage = 1;
    p.MarginMode = "cash";
    p.Capabilities = ConnectorCapabilities{};
    p.Capabilities.SupportsTPSL = true;
    p.Capabilities.SupportsBracketOrders = true;
    p.Capabilities.AssetClass = "equities";
  } else if (t == "hydra") {
    p.Currency = "USD";
    p.Leverage = 1;
    p.Capabilities.SupportsTokenRefresh = true;
    p.Capabilities.SupportsMultiplePositionsPerSide = true;
  } else if (t == "kraken") {
    p.Currency = "USD";
  } else if (t == "phemex") {
    p.Leverage = 20;
  } else if (t == "deribit") {
    p.Currency = "USD";
    p.Capabilities.AssetClass = "options";
  } else if (t == "paper") {
    p.Currency = "USD";
    p.Leverage = 1;
    p.Capabilities.SupportsGetOpenOrders = false;
    p.Capabilities.AssetClass = "paper";
  } else if (t == "external_webhook") {
    p.Currency = "USD";
    p.Leverage = 1;
    p.Capabilities = ConnectorCapabilities{};
    p.Capabilities.AssetClass = "webhook";
  } else if (isSpot(t)) {
    const bool margin = cfg.MarginEnabled && cfg.MaxLeverage > 1;
    p.Leverage = margin ? cfg.MaxLeverage : 1;
    p.MarginMode = margin ? "cross" : "";
    p.Capabilities.SupportsLeverage = margin;
  }
  return p;
}

MockConnector::MockConnector(Profile profile, bool testnet)
    : profile_(std::move(profile)), testnet_(testnet) {}

std::string MockConnector::nextOrderID() {
  ++orderSeq_;
  if (profile_.Type == "ig") return base::Sprintf("DEAL%08d", orderSeq_);
  return profile_.OrderIDPrefix + std::to_string(orderSeq_);
}

base::Result<void> MockConnector::CancelOrder(const base::Context&, const std::string& order_id) {
  std::unique_lock lock(mu_);
  orders_.erase(order_id);
  return {};
}

ConnectorCapabilities MockConnector::Capabilities() const { return profile_.Capabilities; }

base::Result<OrderResult> MockConnector::ClosePosition(const base::Context&,
                                                       const std::string& symbol,
                                                       std::optional<double> quantity) {
  std::unique_lock lock(mu_);
  auto it = positions_.find(symbol);
  if (it == positions_.end()) {
    return base::Unexpected(base::Errorf("no position found for symbol %s", symbol));
  }
  Position& pos = it->second;
  const double qty = quantity.value_or(pos.Quantity);
  OrderResult r;
  r.OrderID = nextOrderID();
  r.ExchangeOrderID = r.OrderID;
  r.Symbol = symbol;
  r.Side = std::string(pos.Side == kShort ? kBuy : kSell);
  r.Type = std::string(kOrderTypeMarket);
  r.Quantity = qty;
  r.FilledQty = qty;
  r.AvgPrice = pos.MarkPrice;
  r.Status = std::string(kStatusFilled);
  r.CreatedAt = timeutil::Now();
  if (qty >= pos.Quantity) {
    positions_.erase(it);
  } else {
    pos.Quantity -= qty;
  }
  orders_[r.OrderID] = r;
  return r;
}

base::Result<AccountInfo> MockConnector::GetAccountInfo(const base::Context& ctx) {
  auto balance = GetBalance(ctx);
  AccountInfo info;
  info.AccountID = base::ToLower(profile_.Type) + "-mock-123";
  info.AccountName = VenueDisplayName(profile_.Type) + " Mock Account";
  info.BrokerType = profile_.Type;
  info.Currency = balance->Currency;
  info.TotalBalance = balance->TotalBalance;
  info.AvailableBalance = balance->AvailableBalance;
  info.Leverage = profile_.Leverage;
  info.MaxLeverage = profile_.Leverage;
  info.PositionMode = profile_.Capabilities.SupportsHedgePositions ? "hedge" : "one-way";
  info.MarginMode = profile_.MarginMode;
  info.Status = "active";
  return info;
}

base::Result<AccountBalance> MockConnector::GetBalance(const base::Context&) {
  AccountBalance b;
  b.Currency = profile_.Currency;
  b.TotalBalance = profile_.StartBalance;
  b.AvailableBalance = profile_.StartBalance;
  b.MarginAvailable = profile_.StartBalance;
  b.LeverageCurrent = profile_.Leverage;
  b.LeverageMax = profile_.Leverage;
  b.SyncedAt = timeutil::Now();
  return b;
}

base::Result<double> MockConnector::GetLeverage(const base::Context&, const std::string& symbol) {
  std::shared_lock lock(mu_);
  if (auto it = positions_.find(symbol); it != positions_.end()) return it->second.Leverage;
  return profile_.Leverage;
}

base::Result<std::vector<Order>> MockConnector::GetOpenOrders(const base::Context&) {
  return std::vector<Order>{};
}

base::Result<ExchangeOrderStatus> MockConnector::GetOrderStatus(const base::Context&,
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
  st.AvgPrice = r.AvgPrice;
  st.Status = r.Status;
  st.CreatedAt = r.CreatedAt;
  st.UpdatedAt = timeutil::Now();
  return st;
}

base::Result<std::optional<Position>> MockConnector::GetPosition(const base::Context&,
                                                                 const std::string& symbol) {
  std::shared_lock lock(mu_);
  if (auto it = positions_.find(symbol); it != positions_.end()) {
    return std::optional<Position>(it->second);
  }
  return std::optional<Position>();
}

base::Result<std::vector<Position>> MockConnector::GetPositions(const base::Context&) {
  std::shared_lock lock(mu_);
  std::vector<Position> out;
  out.reserve(positions_.size());
  for (const auto& [symbol, pos] : positions_) out.push_back(pos);
  return out;
}

base::Result<void> MockConnector::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                             std::optional<double> take_profit,
                                             std::optional<double> stop_loss) {
  if (take_profit) {
    if (auto r = SetTakeProfit(ctx, symbol, *take_profit); !r) return r;
  }
  if (stop_loss) return SetStopLoss(ctx, symbol, *stop_loss);
  return {};
}

base::Result<void> MockConnector::Ping(const base::Context&) { return {}; }

base::Result<OrderResult> MockConnector::PlaceOrder(const base::Context&, const OrderRequest& req) {
  std::unique_lock lock(mu_);
  double price = profile_.DefaultFillPrice;
  if (req.Price && (profile_.Type != "ig" || *req.Price > 0)) price = *req.Price;

  OrderResult r;
  r.OrderID = nextOrderID();
  r.ExchangeOrderID = r.OrderID;
  r.Symbol = req.Symbol;
  r.Side = req.Side;
  r.Type = req.Type;
  r.Quantity = req.Quantity;
  r.FilledQty = req.Quantity;
  r.AvgPrice = price;
  r.Status = std::string(kStatusFilled);
  r.CreatedAt = timeutil::Now();
  if (profile_.Type == "ig") {
    r.DealID = r.OrderID;
    r.DealReference = base::Sprintf("REF%08d", orderSeq_);
  }

  // A reduce-only order is only recorded; any other order replaces the symbol's position.
  if (!req.ReduceOnly) {
    Position pos;
    pos.ID = r.OrderID;
    pos.Symbol = req.Symbol;
    pos.Side = std::string(req.Side == kSell ? kShort : kLong);
    pos.Quantity = req.Quantity;
    pos.EntryPrice = price;
    pos.MarkPrice = price;
    pos.Leverage = profile_.Leverage;
    pos.MarginMode = profile_.MarginMode;
    pos.OpenedAt = timeutil::Now();
    pos.SyncedAt = timeutil::Now();
    if (profile_.Type == "ig") {
      pos.DealID = r.OrderID;
      pos.Epic = req.Epic;
      pos.Currency = req.CurrencyCode;
    }
    positions_[req.Symbol] = std::move(pos);
  }
  orders_[r.OrderID] = r;
  return r;
}

base::Result<void> MockConnector::SetLeverage(const base::Context&, const std::string& symbol,
                                              double leverage) {
  std::unique_lock lock(mu_);
  if (auto it = positions_.find(symbol); it != positions_.end()) it->second.Leverage = leverage;
  return {};
}

base::Result<void> MockConnector::SetStopLoss(const base::Context&, const std::string& symbol,
                                              double price) {
  std::unique_lock lock(mu_);
  if (auto it = positions_.find(symbol); it != positions_.end()) it->second.StopLoss = price;
  return {};
}

base::Result<void> MockConnector::SetTakeProfit(const base::Context&, const std::string& symbol,
                                                double price) {
  std::unique_lock lock(mu_);
  if (auto it = positions_.find(symbol); it != positions_.end()) it->second.TakeProfit = price;
  return {};
}

base::Result<void> MockConnector::ValidateCredentials(const base::Context&) { return {}; }

std::shared_ptr<MockConnector> NewMockConnector(const BrokerType& type, bool testnet) {
  ConnectionConfig cfg;
  cfg.BrokerType = type;
  auto profile = ProfileFor(cfg);
  if (!profile) return nullptr;
  return std::make_shared<MockConnector>(std::move(*profile), testnet);
}

base::Result<ConnectorPtr> NewSimulatedConnector(const ConnectionConfig& cfg) {
  auto profile = ProfileFor(cfg);
  if (!profile) return base::Unexpected(RequireDeclaration(cfg.BrokerType).error());
  return std::make_shared<MockConnector>(std::move(*profile), cfg.IsTestnet);
}

}  // namespace zelvor::broker::sim
