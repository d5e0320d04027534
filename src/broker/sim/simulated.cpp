#include "broker/sim/simulated.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "broker/registry.h"
#include "broker/sim/deribit.h"
#include "broker/sim/paper.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::sim {

namespace {

// Capabilities of the crypto venues: the flags given, "crypto".
ConnectorCapabilities crypto(bool leverage, bool tpsl) {
  ConnectorCapabilities c;
  c.SupportsLeverage = leverage;
  c.SupportsGetOpenOrders = true;
  c.SupportsTPSL = tpsl;
  c.Is24x7Market = true;
  c.AssetClass = "crypto";
  return c;
}

// The account and balance facts shared by the crypto futures rows.
SimulatorRow futuresRow(BrokerType type, std::string idFormat, std::string currency, double start,
                        double leverageMax, std::string accountID, std::string accountName,
                        std::string positionMode, std::string marginMode, double leverage,
                        std::string positionMarginMode) {
  SimulatorRow r;
  r.Type = std::move(type);
  r.OrderIDFormat = std::move(idFormat);
  r.Currency = std::move(currency);
  r.StartAmount = start;
  r.LeverageMax = leverageMax;
  r.AccountID = std::move(accountID);
  r.AccountName = std::move(accountName);
  r.AccountMaxLeverage = leverageMax;
  r.PositionMode = std::move(positionMode);
  r.MarginMode = std::move(marginMode);
  r.PositionLeverage = leverage;
  r.PositionMarginMode = std::move(positionMarginMode);
  r.LeverageValue = leverage;
  r.CloseFailure = "no position found for symbol %s";
  r.Capabilities = crypto(true, true);
  return r;
}

// A spot row: no positions unless a caller turns them on, leverage fixed at 1.
SimulatorRow spotRow(BrokerType type, std::string idFormat, std::string accountID,
                     std::string accountName, double maxLeverage, std::string marginMode) {
  SimulatorRow r;
  r.Type = std::move(type);
  r.OrderIDFormat = std::move(idFormat);
  r.Currency = "USDT";
  r.StartAmount = 10000;
  r.LeverageMax = maxLeverage;
  r.AccountID = std::move(accountID);
  r.AccountName = std::move(accountName);
  r.AccountMaxLeverage = maxLeverage;
  r.PositionMode = "one-way";
  r.MarginMode = std::move(marginMode);
  r.OpensPositions = false;
  r.LeverageValue = 1;
  r.Close = CloseRule::kExplicitQuantity;
  r.Capabilities = crypto(false, false);
  return r;
}

double atLeastOne(double maxLeverage) { return maxLeverage <= 0 ? 1 : maxLeverage; }

// The Bybit venue's symbol form: trimmed, upper case, and "T" after a trailing "USD".
std::string normalizeBybitSymbol(std::string_view symbol) {
  std::string s = base::ToUpper(base::TrimSpace(symbol));
  if (s.ends_with("USD") && !s.ends_with("USDT")) s += "T";
  return s;
}

}  // namespace

// ---- Rows ----

SimulatorRow IGRow() {
  SimulatorRow r;
  r.Type = "ig";
  r.OrderIDFormat = "DEAL%08d";
  r.DealReferenceFormat = "REF%08d";
  r.DefaultFillPrice = 100;
  r.GivenPriceOnlyAboveZero = true;
  r.Currency = "GBP";
  r.StartAmount = 50000;
  r.Deposit = 50000;
  r.AccountID = "IG-DEMO-123456";
  r.AccountName = "IG Demo Account";
  r.AccountMaxLeverage = 30;
  r.PositionMode = "hedge";
  r.MarginMode = "cross";
  r.PositionDealFields = true;
  r.LeverageValue = 1;
  r.SetLeverageRefusal = "IG does not support setting leverage via API";
  r.Levels = LevelRule::kStoreIfHeld;
  r.LevelsAlsoIGFields = true;
  r.CloseFailure = "no position found for symbol %s";
  r.Capabilities.SupportsTPSL = true;
  r.Capabilities.SupportsTokenRefresh = true;
  r.Capabilities.AssetClass = "forex_cfd";
  return r;
}

SimulatorRow PhemexRow() {
  SimulatorRow r = futuresRow("phemex", "PHEMEX-MOCK-%d", "USDT", 10000, 100, "phemex-mock-123",
                              "Phemex Mock Account", "hedge", "cross", 20, "cross");
  r.LeverageCurrent = 20;
  r.AccountLeverage = 20;
  r.GetLeverageRule = LeverageRule::kPositionOrDefault;
  r.SetLeverageStores = true;
  r.Levels = LevelRule::kStoreIfHeld;
  return r;
}

SimulatorRow KrakenRow() {
  SimulatorRow r = futuresRow("kraken", "KRAKEN-MOCK-%d", "USD", 10000, 50, "kraken-mock-123",
                              "Kraken Mock Account", "one-way", "cross", 10, "cross");
  r.LeverageCurrent = 10;
  r.AccountLeverage = 10;
  r.GetLeverageRule = LeverageRule::kPositionOrDefault;
  r.SetLeverageStores = true;
  r.Levels = LevelRule::kStoreIfHeld;
  return r;
}

SimulatorRow HydraRow() {
  SimulatorRow r = futuresRow("hydra", "HYDRA-MOCK-%d", "USD", 10000, 1, "hydra-mock-123",
                              "Hydra Mock Account", "one-way", "cross", 1, "cross");
  r.LeverageCurrent = 1;
  r.AccountLeverage = 1;
  r.SetLeverageRefusal = "Hydra does not support setting leverage";
  r.Levels = LevelRule::kRefuse;
  r.StopLossRefusal = "Hydra does not support modifying stop loss after order placement";
  r.TakeProfitRefusal = "Hydra does not support modifying take profit after order placement";
  r.TPSLRefusal = "Hydra does not support modifying TP/SL after order placement";
  r.Capabilities.SupportsTokenRefresh = true;
  r.Capabilities.SupportsMultiplePositionsPerSide = true;
  return r;
}

SimulatorRow AlpacaRow() {
  SimulatorRow r;
  r.Type = "alpaca";
  r.OrderIDFormat = "ALPACA-MOCK-%d";
  r.DefaultFillPrice = 150;
  r.Currency = "USD";
  r.StartAmount = 100000;
  r.AccountID = "ALPACA-MOCK-123";
  r.AccountName = "Alpaca Mock Account";
  r.AccountMaxLeverage = 1;
  r.PositionMode = "one-way";
  r.MarginMode = "cash";
  r.LeverageValue = 1;
  r.SetLeverageRefusal = "alpaca does not support setting leverage for equities";
  r.Levels = LevelRule::kRefuse;
  r.StopLossRefusal = "alpaca does not support modifying stop loss after order placement";
  r.TakeProfitRefusal = "alpaca does not support modifying take profit after order placement";
  r.TPSLRefusal = "alpaca does not support modifying TP/SL after order placement";
  r.CloseFailure = "no position found for symbol %s";
  r.Capabilities.SupportsTPSL = true;
  r.Capabilities.SupportsBracketOrders = true;
  r.Capabilities.AssetClass = "equities";
  return r;
}

SimulatorRow BinanceRow() {
  return futuresRow("binance", "BINANCE-MOCK-%d", "USDT", 10000, 125, "BINANCE-MOCK-123",
                    "Binance Mock Account", "one-way", "cross", 20, "cross");
}

SimulatorRow BybitRow() {
  SimulatorRow r = futuresRow("bybit", "BYBIT-MOCK-%d", "USDT", 10000, 100, "UNIFIED",
                              "Bybit Mock Account", "one-way", "cross", 10, "cross");
  r.KeepsTestnet = false;
  r.PositionKeepsLevels = true;
  r.NormalizesBybitSymbols = true;
  r.ReduceOnlyNets = true;
  r.Levels = LevelRule::kTradingStop;
  r.CloseFailure = "no open position found for %s";
  return r;
}

SimulatorRow KuCoinRow() {
  SimulatorRow r = futuresRow("kucoin", "KUCOIN-MOCK-%d", "USDT", 10000, 125, "KUCOIN-MOCK-123",
                              "KuCoin Mock Account", "one-way", "isolated", 5, "isolated");
  r.KeepsTestnet = false;
  return r;
}

SimulatorRow MEXCRow() {
  SimulatorRow r = futuresRow("mexc", "MEXC-MOCK-%d", "USDT", 10000, 125, "MEXC-MOCK-123",
                              "MEXC Mock Account", "one-way", "isolated", 5, "isolated");
  r.KeepsTestnet = false;
  return r;
}

SimulatorRow OKXRow() {
  SimulatorRow r = futuresRow("okx", "OKX-MOCK-%d", "USDT", 10000, 100, "OKX-MOCK-123",
                              "OKX Mock Account", "net_mode", "cross", 5, "cross");
  r.Capabilities = crypto(true, false);
  return r;
}

SimulatorRow OKXInverseRow() {
  SimulatorRow r =
      futuresRow("okx_inverse", "OKX-INVERSE-MOCK-%d", "BTC", 0.1, 100, "OKX-INVERSE-MOCK-123",
                 "OKX Inverse Mock Account", "one-way", "cross", 5, "cross");
  r.CloseFixedPrice = 50000;
  r.Capabilities = crypto(true, false);
  return r;
}

SimulatorRow OKXXPerpRow() {
  SimulatorRow r =
      futuresRow("okx_xperp", "OKX-XPERP-MOCK-%d", "USDC", 100, 50, "OKX-XPERP-MOCK-123",
                 "OKX xPerp Mock Account", "one-way", "isolated", 10, "isolated");
  r.CloseFixedPrice = 50000;
  r.Capabilities = crypto(true, false);
  return r;
}

SimulatorRow BinanceSpotRow(bool marginEnabled, double maxLeverage) {
  maxLeverage = atLeastOne(maxLeverage);
  SimulatorRow r =
      spotRow("binance_spot", "BINANCE-SPOT-MOCK-%d", "BINANCE-SPOT-MOCK-123",
              "Binance Spot Mock Account", maxLeverage, marginEnabled ? "cross" : "spot");
  r.CloseFailure = "binance_spot cannot close %s without an explicit quantity";
  r.Capabilities = crypto(marginEnabled, true);
  return r;
}

SimulatorRow KuCoinSpotRow(bool marginEnabled, double maxLeverage) {
  maxLeverage = atLeastOne(maxLeverage);
  SimulatorRow r =
      spotRow("kucoin_spot", "KUCOIN-SPOT-MOCK-%d", "KUCOIN-SPOT-MOCK-123",
              "KuCoin Spot Mock Account", maxLeverage, marginEnabled ? "cross" : "cash");
  r.LeverageValue = marginEnabled ? maxLeverage : 1;
  r.CloseFailure = "kucoin_spot mock cannot close %s without an explicit quantity";
  r.Capabilities = crypto(false, true);
  return r;
}

SimulatorRow MEXCSpotRow() {
  SimulatorRow r = spotRow("mexc_spot", "MEXC-SPOT-MOCK-%d", "MEXC-SPOT-MOCK-123",
                           "MEXC Spot Mock Account", 1, "spot");
  r.CloseFailure = "mexc_spot cannot close %s without an explicit quantity";
  return r;
}

SimulatorRow OKXSpotRow(bool marginEnabled, double maxLeverage) {
  maxLeverage = atLeastOne(maxLeverage);
  SimulatorRow r = spotRow("okx_spot", "OKX-SPOT-MOCK-%d", "OKX-SPOT-MOCK-123",
                           "OKX Spot Mock Account", maxLeverage, marginEnabled ? "cross" : "cash");
  r.OpensPositions = marginEnabled;
  r.PositionLeverage = maxLeverage;
  r.PositionMarginMode = "cross";
  r.LeverageValue = marginEnabled ? maxLeverage : 1;
  r.Close = CloseRule::kWholePositionSpot;
  r.CloseFailure = "no position found for symbol %s";
  r.CloseFixedPrice = 50000;
  r.Capabilities = crypto(marginEnabled, false);
  return r;
}

// ---- The shared model ----

RowSimulator::RowSimulator(SimulatorRow row, bool testnet)
    : row_(std::move(row)), testnet_(testnet) {
  balance_.Currency = row_.Currency;
  balance_.TotalBalance = row_.StartAmount;
  balance_.AvailableBalance = row_.StartAmount;
  balance_.MarginAvailable = row_.StartAmount;
  balance_.Deposit = row_.Deposit;
  balance_.LeverageMax = row_.LeverageMax;
  balance_.LeverageCurrent = row_.LeverageCurrent;
  balance_.SyncedAt = timeutil::Now();
}

std::string RowSimulator::symbolKey(const std::string& symbol) const {
  return row_.NormalizesBybitSymbols ? normalizeBybitSymbol(symbol) : symbol;
}

std::string RowSimulator::nextOrderID() {
  ++orderSeq_;
  return base::Sprintf(row_.OrderIDFormat, orderSeq_);
}

base::Result<void> RowSimulator::CancelOrder(const base::Context&, const std::string& order_id) {
  std::unique_lock lock(mu_);
  orders_.erase(order_id);
  return {};
}

base::Error RefuseReduceQuantity(std::string_view what, const std::string& symbol,
                                 std::optional<double> quantity) {
  if (!quantity || (std::isfinite(*quantity) && *quantity > 0)) return {};
  return base::Errorf("%s %s refused: quantity %v is not a positive amount", what, symbol,
                      *quantity);
}

base::Result<OrderResult> RowSimulator::ClosePosition(const base::Context& ctx,
                                                      const std::string& symbol,
                                                      std::optional<double> quantity) {
  if (base::Error refused = RefuseReduceQuantity("close of", symbol, quantity)) {
    return base::Unexpected(refused);
  }
  switch (row_.Close) {
    case CloseRule::kExplicitQuantity: {
      // No position to read the size from: only the caller knows how many coins to sell.
      if (!quantity || *quantity <= 0) {
        return base::Unexpected(base::Errorf(row_.CloseFailure, symbol));
      }
      OrderRequest sell;
      sell.Symbol = symbol;
      sell.Side = std::string(kSell);
      sell.Type = std::string(kOrderTypeMarket);
      sell.Quantity = *quantity;
      sell.ReduceOnly = true;
      return PlaceOrder(ctx, sell);
    }
    case CloseRule::kWholePositionSpot:
      return closeWholeSpot(symbol, quantity);
    case CloseRule::kPosition:
      break;
  }
  return closeHeld(symbolKey(symbol), quantity);
}

base::Result<OrderResult> RowSimulator::closeHeld(const std::string& symbol,
                                                  std::optional<double> quantity) {
  std::unique_lock lock(mu_);
  auto it = positions_.find(symbol);
  if (it == positions_.end()) return base::Unexpected(base::Errorf(row_.CloseFailure, symbol));
  Position& pos = it->second;
  // A venue never closes more than it holds, whatever the caller asked.
  const double qty = std::min(quantity.value_or(pos.Quantity), pos.Quantity);

  OrderResult r;
  r.OrderID = nextOrderID();
  r.ExchangeOrderID = r.OrderID;
  r.Symbol = symbol;
  r.Side = std::string(pos.Side == kShort ? kBuy : kSell);
  r.Type = std::string(kOrderTypeMarket);
  r.Quantity = qty;
  r.FilledQty = qty;
  r.AvgPrice = row_.CloseFixedPrice.value_or(pos.MarkPrice);
  r.Status = std::string(kStatusFilled);
  r.CreatedAt = timeutil::Now();
  if (!row_.DealReferenceFormat.empty()) {
    r.DealID = r.OrderID;
    r.DealReference = base::Sprintf(row_.DealReferenceFormat, orderSeq_);
  }
  if (qty >= pos.Quantity) {
    positions_.erase(it);
  } else {
    pos.Quantity -= qty;
  }
  orders_[r.OrderID] = r;
  return r;
}

base::Result<OrderResult> RowSimulator::closeWholeSpot(const std::string& symbol,
                                                       std::optional<double> quantity) {
  std::unique_lock lock(mu_);
  auto it = positions_.find(symbol);
  const bool held = it != positions_.end();
  // Held: never more than the position; not held (a cash book), the caller's coins.
  double qty = quantity ? *quantity : (held ? it->second.Quantity : 0);
  if (held) qty = std::min(qty, it->second.Quantity);
  if (qty <= 0) return base::Unexpected(base::Errorf(row_.CloseFailure, symbol));

  OrderResult r;
  r.OrderID = nextOrderID();
  r.ExchangeOrderID = r.OrderID;
  r.Symbol = symbol;
  r.Side = std::string(held && it->second.Side == kShort ? kBuy : kSell);
  r.Type = std::string(kOrderTypeMarket);
  r.Quantity = qty;
  r.FilledQty = qty;
  r.AvgPrice = row_.CloseFixedPrice.value_or(row_.DefaultFillPrice);
  r.Status = std::string(kStatusFilled);
  r.CreatedAt = timeutil::Now();
  // The spot book closes a margin position whole, whatever part was asked for.
  if (held) positions_.erase(it);
  orders_[r.OrderID] = r;
  return r;
}

base::Result<AccountInfo> RowSimulator::GetAccountInfo(const base::Context&) {
  std::shared_lock lock(mu_);
  AccountInfo info;
  info.AccountID = row_.AccountID;
  info.AccountName = row_.AccountName;
  info.BrokerType = row_.Type;
  info.Currency = balance_.Currency;
  info.TotalBalance = balance_.TotalBalance;
  info.AvailableBalance = balance_.AvailableBalance;
  info.UnrealizedPnL = balance_.UnrealizedPnL;
  info.MarginUsed = balance_.MarginUsed;
  info.Leverage = row_.AccountLeverage;
  info.MaxLeverage = row_.AccountMaxLeverage;
  info.PositionMode = row_.PositionMode;
  info.MarginMode = row_.MarginMode;
  info.Status = "active";
  return info;
}

base::Result<AccountBalance> RowSimulator::GetBalance(const base::Context&) {
  std::shared_lock lock(mu_);
  AccountBalance b = balance_;
  b.SyncedAt = timeutil::Now();
  return b;
}

base::Result<double> RowSimulator::GetLeverage(const base::Context&, const std::string& symbol) {
  if (row_.GetLeverageRule == LeverageRule::kFixed) return row_.LeverageValue;
  std::shared_lock lock(mu_);
  if (auto it = positions_.find(symbol); it != positions_.end()) return it->second.Leverage;
  return row_.LeverageValue;
}

base::Result<std::vector<Order>> RowSimulator::GetOpenOrders(const base::Context&) {
  return std::vector<Order>{};
}

base::Result<ExchangeOrderStatus> RowSimulator::GetOrderStatus(const base::Context&,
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
  st.RemainingQty = 0;
  st.AvgPrice = r.AvgPrice;
  st.Status = r.Status;
  st.CreatedAt = r.CreatedAt;
  st.UpdatedAt = timeutil::Now();
  return st;
}

base::Result<std::optional<Position>> RowSimulator::GetPosition(const base::Context&,
                                                                const std::string& symbol) {
  std::shared_lock lock(mu_);
  if (auto it = positions_.find(symbolKey(symbol)); it != positions_.end()) {
    return std::optional<Position>(it->second);
  }
  return std::optional<Position>();
}

base::Result<std::vector<Position>> RowSimulator::GetPositions(const base::Context&) {
  std::shared_lock lock(mu_);
  std::vector<Position> out;
  out.reserve(positions_.size());
  for (const auto& [symbol, pos] : positions_) out.push_back(pos);
  return out;
}

base::Result<void> RowSimulator::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                            std::optional<double> take_profit,
                                            std::optional<double> stop_loss) {
  switch (row_.Levels) {
    case LevelRule::kIgnore:
      return {};
    case LevelRule::kRefuse:
      return base::Unexpected(base::NewError(row_.TPSLRefusal));
    case LevelRule::kTradingStop:
      return tradingStop(symbol, take_profit, stop_loss);
    case LevelRule::kStoreIfHeld:
      break;
  }
  if (take_profit) {
    if (auto r = SetTakeProfit(ctx, symbol, *take_profit); !r) return r;
  }
  if (stop_loss) return SetStopLoss(ctx, symbol, *stop_loss);
  return {};
}

base::Result<void> RowSimulator::Ping(const base::Context&) { return {}; }

base::Result<OrderResult> RowSimulator::PlaceOrder(const base::Context&, const OrderRequest& req) {
  if (req.ReduceOnly) {
    if (base::Error refused =
            RefuseReduceQuantity("reduce-only order on", req.Symbol, req.Quantity)) {
      return base::Unexpected(refused);
    }
  }
  std::unique_lock lock(mu_);
  const std::string symbol = symbolKey(req.Symbol);
  double price = row_.DefaultFillPrice;
  if (req.Price && (!row_.GivenPriceOnlyAboveZero || *req.Price > 0)) price = *req.Price;

  OrderResult r;
  r.OrderID = nextOrderID();
  r.ExchangeOrderID = r.OrderID;
  r.Symbol = symbol;
  r.Side = req.Side;
  r.Type = req.Type;
  r.Quantity = req.Quantity;
  r.FilledQty = req.Quantity;
  r.AvgPrice = price;
  r.Status = std::string(kStatusFilled);
  r.CreatedAt = timeutil::Now();
  if (!row_.DealReferenceFormat.empty()) {
    r.DealID = r.OrderID;
    r.DealReference = base::Sprintf(row_.DealReferenceFormat, orderSeq_);
  }

  if (req.ReduceOnly) {
    // Only a venue that nets reduce-only orders changes the position; the others record them.
    if (row_.ReduceOnlyNets) {
      if (auto it = positions_.find(symbol); it != positions_.end()) {
        // It fills no more than the position it lowers.
        r.Quantity = r.FilledQty = std::min(req.Quantity, it->second.Quantity);
        if (req.Quantity >= it->second.Quantity) {
          positions_.erase(it);
        } else {
          it->second.Quantity -= req.Quantity;
        }
      }
    }
  } else if (row_.OpensPositions) {
    // One position per symbol: a new order replaces whatever the symbol held.
    Position pos;
    pos.ID = r.OrderID;
    pos.Symbol = symbol;
    pos.Side = std::string(req.Side == kSell ? kShort : kLong);
    pos.Quantity = req.Quantity;
    pos.EntryPrice = price;
    pos.MarkPrice = price;
    pos.Leverage = row_.PositionLeverage;
    pos.MarginMode = row_.PositionMarginMode;
    pos.OpenedAt = timeutil::Now();
    pos.SyncedAt = timeutil::Now();
    if (row_.PositionDealFields) {
      pos.DealID = r.OrderID;
      pos.Epic = req.Epic;
      pos.Currency = req.CurrencyCode;
    }
    if (row_.PositionKeepsLevels) {
      pos.StopLoss = req.StopLoss;
      pos.TakeProfit = req.TakeProfit;
    }
    positions_[symbol] = std::move(pos);
  }
  orders_[r.OrderID] = r;
  return r;
}

base::Result<void> RowSimulator::SetLeverage(const base::Context&, const std::string& symbol,
                                             double leverage) {
  if (!row_.SetLeverageRefusal.empty()) {
    return base::Unexpected(base::NewError(row_.SetLeverageRefusal));
  }
  if (!row_.SetLeverageStores) return {};
  std::unique_lock lock(mu_);
  if (auto it = positions_.find(symbol); it != positions_.end()) it->second.Leverage = leverage;
  return {};
}

base::Result<void> RowSimulator::SetStopLoss(const base::Context&, const std::string& symbol,
                                             double price) {
  switch (row_.Levels) {
    case LevelRule::kIgnore:
      return {};
    case LevelRule::kRefuse:
      return base::Unexpected(base::NewError(row_.StopLossRefusal));
    case LevelRule::kTradingStop:
      return tradingStop(symbol, std::nullopt, price);
    case LevelRule::kStoreIfHeld:
      break;
  }
  std::unique_lock lock(mu_);
  if (auto it = positions_.find(symbol); it != positions_.end()) {
    it->second.StopLoss = price;
    if (row_.LevelsAlsoIGFields) it->second.StopLevel = price;
  }
  return {};
}

base::Result<void> RowSimulator::SetTakeProfit(const base::Context&, const std::string& symbol,
                                               double price) {
  switch (row_.Levels) {
    case LevelRule::kIgnore:
      return {};
    case LevelRule::kRefuse:
      return base::Unexpected(base::NewError(row_.TakeProfitRefusal));
    case LevelRule::kTradingStop:
      return tradingStop(symbol, price, std::nullopt);
    case LevelRule::kStoreIfHeld:
      break;
  }
  std::unique_lock lock(mu_);
  if (auto it = positions_.find(symbol); it != positions_.end()) {
    it->second.TakeProfit = price;
    if (row_.LevelsAlsoIGFields) it->second.LimitLevel = price;
  }
  return {};
}

base::Result<void> RowSimulator::tradingStop(const std::string& symbol,
                                             std::optional<double> take_profit,
                                             std::optional<double> stop_loss) {
  const std::string key = symbolKey(symbol);
  std::unique_lock lock(mu_);
  auto it = positions_.find(key);
  if (it == positions_.end()) {
    return base::Unexpected(
        base::Errorf("trading-stop on %s: no open position found for %s", key, key));
  }
  if (stop_loss) it->second.StopLoss = stop_loss;
  if (take_profit) it->second.TakeProfit = take_profit;
  return {};
}

base::Result<void> RowSimulator::ValidateCredentials(const base::Context&) { return {}; }

// ---- Venue abilities ----

base::Result<std::string> MockBybitConnector::ModifyTPSLReporting(const base::Context&,
                                                                  const std::string& symbol,
                                                                  std::optional<double> take_profit,
                                                                  std::optional<double> stop_loss) {
  if (auto r = tradingStop(symbol, take_profit, stop_loss); !r) {
    return base::Unexpected(r.error());
  }
  return std::string();
}

base::Result<std::string> MockKuCoinSpotConnector::ModifyTPSLReporting(const base::Context&,
                                                                       const std::string&,
                                                                       std::optional<double>,
                                                                       std::optional<double>) {
  return std::string("KUCOIN-SPOT-MOCK-STOP");
}

// ---- Renamed simulators ----

RenamedSimulator::RenamedSimulator(BrokerType type, std::shared_ptr<RowSimulator> inner)
    : type_(std::move(type)), inner_(std::move(inner)) {}

base::Result<void> RenamedSimulator::CancelOrder(const base::Context& ctx,
                                                 const std::string& order_id) {
  return inner_->CancelOrder(ctx, order_id);
}
ConnectorCapabilities RenamedSimulator::Capabilities() const { return inner_->Capabilities(); }
base::Result<OrderResult> RenamedSimulator::ClosePosition(const base::Context& ctx,
                                                          const std::string& symbol,
                                                          std::optional<double> quantity) {
  return inner_->ClosePosition(ctx, symbol, quantity);
}
base::Result<AccountInfo> RenamedSimulator::GetAccountInfo(const base::Context& ctx) {
  return inner_->GetAccountInfo(ctx);
}
base::Result<AccountBalance> RenamedSimulator::GetBalance(const base::Context& ctx) {
  return inner_->GetBalance(ctx);
}
base::Result<double> RenamedSimulator::GetLeverage(const base::Context& ctx,
                                                   const std::string& symbol) {
  return inner_->GetLeverage(ctx, symbol);
}
base::Result<std::vector<Order>> RenamedSimulator::GetOpenOrders(const base::Context& ctx) {
  return inner_->GetOpenOrders(ctx);
}
base::Result<ExchangeOrderStatus> RenamedSimulator::GetOrderStatus(const base::Context& ctx,
                                                                   const std::string& order_id) {
  return inner_->GetOrderStatus(ctx, order_id);
}
base::Result<std::optional<Position>> RenamedSimulator::GetPosition(const base::Context& ctx,
                                                                    const std::string& symbol) {
  return inner_->GetPosition(ctx, symbol);
}
base::Result<std::vector<Position>> RenamedSimulator::GetPositions(const base::Context& ctx) {
  return inner_->GetPositions(ctx);
}
bool RenamedSimulator::IsTestnet() const { return inner_->IsTestnet(); }
base::Result<void> RenamedSimulator::ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> take_profit,
                                                std::optional<double> stop_loss) {
  return inner_->ModifyTPSL(ctx, symbol, take_profit, stop_loss);
}
base::Result<void> RenamedSimulator::Ping(const base::Context& ctx) { return inner_->Ping(ctx); }
base::Result<OrderResult> RenamedSimulator::PlaceOrder(const base::Context& ctx,
                                                       const OrderRequest& req) {
  return inner_->PlaceOrder(ctx, req);
}
base::Result<void> RenamedSimulator::SetLeverage(const base::Context& ctx,
                                                 const std::string& symbol, double leverage) {
  return inner_->SetLeverage(ctx, symbol, leverage);
}
base::Result<void> RenamedSimulator::SetStopLoss(const base::Context& ctx,
                                                 const std::string& symbol, double price) {
  return inner_->SetStopLoss(ctx, symbol, price);
}
base::Result<void> RenamedSimulator::SetTakeProfit(const base::Context& ctx,
                                                   const std::string& symbol, double price) {
  return inner_->SetTakeProfit(ctx, symbol, price);
}
base::Result<void> RenamedSimulator::ValidateCredentials(const base::Context& ctx) {
  return inner_->ValidateCredentials(ctx);
}

namespace {

// A pair as a saved leverage names it, whatever its separators or case: "BTC/USD" is BTCUSD.
std::string pairKey(std::string_view symbol) {
  std::string key;
  for (char c : base::ToUpper(symbol)) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) key.push_back(c);
  }
  return key;
}

}  // namespace

MockKrakenSpotConnector::MockKrakenSpotConnector(std::shared_ptr<MockKrakenConnector> kraken,
                                                 bool marginEnabled, double maxLeverage,
                                                 const std::map<std::string, double>& savedLeverage)
    : RenamedSimulator("kraken_spot", std::move(kraken)),
      marginEnabled_(marginEnabled),
      maxLeverage_(maxLeverage) {
  for (const auto& [symbol, leverage] : savedLeverage) saved_[pairKey(symbol)] = leverage;
}

bool MockKrakenSpotConnector::CanHoldShort(const std::string& symbol) const {
  if (!marginEnabled_) return false;
  if (auto it = saved_.find(pairKey(symbol)); it != saved_.end()) return it->second > 1;
  return maxLeverage_ > 1;
}

MockBybitSpotConnector::MockBybitSpotConnector(std::shared_ptr<MockBybitConnector> bybit)
    : RenamedSimulator("bybit_spot", bybit), bybit_(std::move(bybit)) {}

ConnectorCapabilities MockBybitSpotConnector::Capabilities() const { return crypto(false, false); }

base::Result<std::vector<Position>> MockBybitSpotConnector::GetPositions(const base::Context&) {
  // A spot account lists no position rows, whatever the engine below holds.
  return std::vector<Position>{};
}

base::Result<std::string> MockBybitSpotConnector::ModifyTPSLReporting(
    const base::Context& ctx, const std::string& symbol, std::optional<double> take_profit,
    std::optional<double> stop_loss) {
  return bybit_->ModifyTPSLReporting(ctx, symbol, take_profit, stop_loss);
}

// ---- Webhook simulator ----

namespace {

base::Error notForWebhook(std::string_view operation) {
  return base::Errorf("%s not supported for external webhook", operation);
}

}  // namespace

base::Result<WebhookForwardResult> MockExternalWebhookConnector::ForwardWebhook(
    const base::Context&, std::string_view payload) {
  std::unique_lock lock(mu_);
  forwards_.push_back(MockForwardRecord{std::string(payload), timeutil::Now()});
  return WebhookForwardResult{.Success = true, .StatusCode = 200, .LatencyMs = 5};
}

std::vector<MockForwardRecord> MockExternalWebhookConnector::GetForwards() const {
  std::shared_lock lock(mu_);
  return forwards_;
}

void MockExternalWebhookConnector::ClearForwards() {
  std::unique_lock lock(mu_);
  forwards_.clear();
}

base::Result<void> MockExternalWebhookConnector::CancelOrder(const base::Context&,
                                                             const std::string&) {
  return base::Unexpected(notForWebhook("CancelOrder"));
}
ConnectorCapabilities MockExternalWebhookConnector::Capabilities() const {
  ConnectorCapabilities c;
  c.AssetClass = "webhook";
  return c;
}
base::Result<OrderResult> MockExternalWebhookConnector::ClosePosition(const base::Context&,
                                                                      const std::string&,
                                                                      std::optional<double>) {
  return base::Unexpected(notForWebhook("ClosePosition"));
}
base::Result<AccountInfo> MockExternalWebhookConnector::GetAccountInfo(const base::Context&) {
  return base::Unexpected(notForWebhook("GetAccountInfo"));
}
base::Result<AccountBalance> MockExternalWebhookConnector::GetBalance(const base::Context&) {
  return base::Unexpected(notForWebhook("GetBalance"));
}
base::Result<double> MockExternalWebhookConnector::GetLeverage(const base::Context&,
                                                               const std::string&) {
  return base::Unexpected(notForWebhook("GetLeverage"));
}
base::Result<std::vector<Order>> MockExternalWebhookConnector::GetOpenOrders(const base::Context&) {
  return std::vector<Order>{};
}
base::Result<ExchangeOrderStatus> MockExternalWebhookConnector::GetOrderStatus(const base::Context&,
                                                                               const std::string&) {
  return base::Unexpected(notForWebhook("GetOrderStatus"));
}
base::Result<std::optional<Position>> MockExternalWebhookConnector::GetPosition(
    const base::Context&, const std::string&) {
  return base::Unexpected(notForWebhook("GetPosition"));
}
base::Result<std::vector<Position>> MockExternalWebhookConnector::GetPositions(
    const base::Context&) {
  return base::Unexpected(notForWebhook("GetPositions"));
}
base::Result<void> MockExternalWebhookConnector::ModifyTPSL(const base::Context&,
                                                            const std::string&,
                                                            std::optional<double>,
                                                            std::optional<double>) {
  return base::Unexpected(notForWebhook("ModifyTPSL"));
}
base::Result<void> MockExternalWebhookConnector::Ping(const base::Context&) { return {}; }
base::Result<OrderResult> MockExternalWebhookConnector::PlaceOrder(const base::Context&,
                                                                   const OrderRequest&) {
  return base::Unexpected(notForWebhook("PlaceOrder"));
}
base::Result<void> MockExternalWebhookConnector::SetLeverage(const base::Context&,
                                                             const std::string&, double) {
  return base::Unexpected(notForWebhook("SetLeverage"));
}
base::Result<void> MockExternalWebhookConnector::SetStopLoss(const base::Context&,
                                                             const std::string&, double) {
  return base::Unexpected(notForWebhook("SetStopLoss"));
}
base::Result<void> MockExternalWebhookConnector::SetTakeProfit(const base::Context&,
                                                               const std::string&, double) {
  return base::Unexpected(notForWebhook("SetTakeProfit"));
}
base::Result<void> MockExternalWebhookConnector::ValidateCredentials(const base::Context&) {
  return {};
}

// ---- Constructors ----

std::shared_ptr<MockIGConnector> NewMockIGConnector(bool testnet) {
  return std::make_shared<MockIGConnector>(testnet);
}
std::shared_ptr<MockPhemexConnector> NewMockPhemexConnector(bool testnet) {
  return std::make_shared<MockPhemexConnector>(testnet);
}
std::shared_ptr<MockKrakenConnector> NewMockKrakenConnector(bool testnet) {
  return std::make_shared<MockKrakenConnector>(testnet);
}
std::shared_ptr<MockHydraConnector> NewMockHydraConnector(bool testnet) {
  return std::make_shared<MockHydraConnector>(testnet);
}
std::shared_ptr<MockAlpacaConnector> NewMockAlpacaConnector(bool testnet) {
  return std::make_shared<MockAlpacaConnector>(testnet);
}
std::shared_ptr<MockBinanceConnector> NewMockBinanceConnector(bool testnet) {
  return std::make_shared<MockBinanceConnector>(testnet);
}
std::shared_ptr<MockBybitConnector> NewMockBybitConnector(bool testnet) {
  return std::make_shared<MockBybitConnector>(testnet);
}
std::shared_ptr<MockKuCoinConnector> NewMockKuCoinConnector(bool testnet) {
  return std::make_shared<MockKuCoinConnector>(testnet);
}
std::shared_ptr<MockMEXCConnector> NewMockMEXCConnector(bool testnet) {
  return std::make_shared<MockMEXCConnector>(testnet);
}
std::shared_ptr<MockOKXConnector> NewMockOKXConnector(bool testnet) {
  return std::make_shared<MockOKXConnector>(testnet);
}
std::shared_ptr<MockOKXInverseConnector> NewMockOKXInverseConnector(bool testnet) {
  return std::make_shared<MockOKXInverseConnector>(testnet);
}
std::shared_ptr<MockOKXXPerpConnector> NewMockOKXXPerpConnector(bool testnet) {
  return std::make_shared<MockOKXXPerpConnector>(testnet);
}
std::shared_ptr<MockBinanceSpotConnector> NewMockBinanceSpotConnector(bool testnet,
                                                                      bool marginEnabled,
                                                                      double maxLeverage) {
  return std::make_shared<MockBinanceSpotConnector>(testnet, marginEnabled, maxLeverage);
}
std::shared_ptr<MockKuCoinSpotConnector> NewMockKuCoinSpotConnector(bool testnet,
                                                                    bool marginEnabled,
                                                                    double maxLeverage) {
  return std::make_shared<MockKuCoinSpotConnector>(testnet, marginEnabled, maxLeverage);
}
std::shared_ptr<MockOKXSpotConnector> NewMockOKXSpotConnector(bool testnet, bool marginEnabled,
                                                              double maxLeverage) {
  return std::make_shared<MockOKXSpotConnector>(testnet, marginEnabled, maxLeverage);
}
std::shared_ptr<MockMEXCSpotConnector> NewMockMEXCSpotConnector(bool testnet) {
  return std::make_shared<MockMEXCSpotConnector>(testnet);
}
std::shared_ptr<MockExternalWebhookConnector> NewMockExternalWebhookConnector(bool testnet) {
  return std::make_shared<MockExternalWebhookConnector>(testnet);
}

base::Result<ConnectorPtr> NewSimulatedConnector(const ConnectionConfig& cfg) {
  const BrokerType& t = cfg.BrokerType;
  const bool testnet = cfg.IsTestnet;
  if (t == "ig") return NewMockIGConnector(testnet);
  if (t == "okx") return NewMockOKXConnector(testnet);
  if (t == "mexc") return NewMockMEXCConnector(testnet);
  if (t == "bybit") return NewMockBybitConnector(testnet);
  if (t == "hydra") return NewMockHydraConnector(testnet);
  if (t == "kraken") return NewMockKrakenConnector(testnet);
  if (t == "kucoin") return NewMockKuCoinConnector(testnet);
  if (t == "alpaca") return NewMockAlpacaConnector(testnet);
  if (t == "phemex") return NewMockPhemexConnector(testnet);
  if (t == "binance") return NewMockBinanceConnector(testnet);
  if (t == "mexc_spot") return NewMockMEXCSpotConnector(testnet);
  if (t == "okx_xperp") return NewMockOKXXPerpConnector(testnet);
  if (t == "okx_inverse") return NewMockOKXInverseConnector(testnet);
  if (t == "okx_spot") return NewMockOKXSpotConnector(testnet, cfg.MarginEnabled, cfg.MaxLeverage);
  if (t == "kucoin_spot") {
    return NewMockKuCoinSpotConnector(testnet, cfg.MarginEnabled, cfg.MaxLeverage);
  }
  if (t == "binance_spot") {
    return NewMockBinanceSpotConnector(testnet, cfg.MarginEnabled, cfg.MaxLeverage);
  }
  if (t == "bybit_spot") {
    return std::make_shared<MockBybitSpotConnector>(NewMockBybitConnector(testnet));
  }
  if (t == "kraken_spot") {
    return std::make_shared<MockKrakenSpotConnector>(
        NewMockKrakenConnector(testnet), cfg.MarginEnabled, cfg.MaxLeverage, cfg.LeverageBySymbol);
  }
  if (t == "external_webhook") return NewMockExternalWebhookConnector(testnet);
  if (t == "paper") return NewMockPaperConnector(testnet);
  if (t == "deribit") return NewMockDeribitConnector(testnet);
  if (auto known = RequireDeclaration(t); !known) return base::Unexpected(known.error());
  return base::Unexpected(base::Errorf("%w: %s", ErrUnknownBrokerType, t));
}

}  // namespace zelvor::broker::sim
