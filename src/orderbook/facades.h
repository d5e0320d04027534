// The public-book facades: one per venue connector that serves a public order book, each
// bearing the name of the connector it wraps. A facade is an Estimator (FetchBook and
// LiquidityBroker, the only operations the rest of the program calls on it, through the
// estimators of estimator.h); beside that it offers the wrapped connector's operations on the
// narrower records below, converting them in both directions, and Unwrap gives the connector
// back.
//
// The operations forward to the connector's own, failures unchanged (a failure leaves the record
// result absent). Where a venue's facade does more, its class says so. A facade built around no
// connector answers its venue id and fixed facts, reads no book (ErrNoOrderBook, which the gate
// takes for a venue without one) and fails every other operation with ErrNoWrappedConnector.
//
// Thread-safety: a facade adds no state beyond what its constructor stores; it is as safe for
// concurrent use as the connector it wraps.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "broker/binance/binance.h"
#include "broker/binance/spot.h"
#include "broker/bybit/bybit.h"
#include "broker/connector.h"
#include "broker/kraken/kraken.h"
#include "broker/kraken/spot.h"
#include "broker/kucoin/kucoin.h"
#include "broker/liquidity/book.h"
#include "broker/liquidity/gate.h"
#include "broker/mexc/mexc.h"
#include "broker/phemex/phemex.h"
#include "broker/types.h"

namespace zelvor::orderbook {

inline const base::Error ErrNoWrappedConnector =
    base::NewError("orderbook: the facade wraps no venue connector");

// ---- the facades' records ----

struct OrderRequest {
  std::string Symbol;
  std::string Side;
  std::string OrderType;
  double Quantity = 0;
  std::optional<double> Price;
  std::optional<double> StopLoss;
  std::optional<double> TakeProfit;
  bool ReduceOnly = false;
};

struct OrderResult {
  std::string OrderID;
  std::string ExchangeOrderID;
  std::string Symbol;
  std::string Side;
  std::string OrderType;
  double Quantity = 0;
  double FilledQty = 0;
  double AvgPrice = 0;
  std::string Status;
  base::Time CreatedAt;
};

struct ExchangeOrderStatus {
  std::string OrderID;
  std::string ExchangeOrderID;
  std::string Symbol;
  std::string Side;
  std::string OrderType;
  double Quantity = 0;
  double FilledQty = 0;
  double RemainingQty = 0;
  double AvgPrice = 0;
  std::string Status;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct AccountBalance {
  std::string Currency;
  std::string Shape;
  double TotalBalance = 0;
  double AvailableBalance = 0;
  double UnrealizedPnL = 0;
  double MarginUsed = 0;
  double MarginAvailable = 0;
  double LeverageMax = 0;
  double LeverageCurrent = 0;
  base::Time SyncedAt;
};

struct AccountInfo {
  std::string AccountID;
  std::string Exchange;
  std::string Currency;
  double TotalBalance = 0;
  double AvailableBalance = 0;
  double UnrealizedPnL = 0;
  double MarginUsed = 0;
  double Leverage = 0;
  double MaxLeverage = 0;
  std::string PositionMode;
  std::string MarginMode;
};

struct Order {
  std::string OrderID;
  std::string ExchangeOrderID;
  std::string Symbol;
  std::string Side;
  std::string OrderType;
  double Quantity = 0;
  double FilledQty = 0;
  double Price = 0;
  double StopPrice = 0;
  std::string Status;
  bool ReduceOnly = false;
  base::Time CreatedAt;
};

struct ExchangePosition {
  std::string ID;
  std::string ConnectionID;
  std::string Symbol;
  std::string Side;
  double Quantity = 0;
  double EntryPrice = 0;
  double MarkPrice = 0;
  double UnrealizedPnL = 0;
  double RealizedPnL = 0;
  double Leverage = 0;
  double LiquidationPrice = 0;
  std::optional<double> StopLoss;
  std::optional<double> TakeProfit;
  std::string MarginMode;
  base::Time OpenedAt;
  base::Time SyncedAt;
  std::string ExchangePositionID;
};

// The records' JSON forms.
constexpr auto JsonFields(base::json::Tag<OrderRequest>) {
  namespace j = base::json;
  using T = OrderRequest;
  return std::make_tuple(j::Field("symbol", &T::Symbol), j::Field("side", &T::Side),
                         j::Field("order_type", &T::OrderType), j::Field("quantity", &T::Quantity),
                         j::Field("price", &T::Price, j::kOmitEmpty),
                         j::Field("stop_loss", &T::StopLoss, j::kOmitEmpty),
                         j::Field("take_profit", &T::TakeProfit, j::kOmitEmpty),
                         j::Field("reduce_only", &T::ReduceOnly));
}

constexpr auto JsonFields(base::json::Tag<OrderResult>) {
  namespace j = base::json;
  using T = OrderResult;
  return std::make_tuple(j::Field("order_id", &T::OrderID),
                         j::Field("exchange_order_id", &T::ExchangeOrderID),
                         j::Field("symbol", &T::Symbol), j::Field("side", &T::Side),
                         j::Field("order_type", &T::OrderType), j::Field("quantity", &T::Quantity),
                         j::Field("filled_qty", &T::FilledQty), j::Field("avg_price", &T::AvgPrice),
                         j::Field("status", &T::Status), j::Field("created_at", &T::CreatedAt));
}

constexpr auto JsonFields(base::json::Tag<ExchangeOrderStatus>) {
  namespace j = base::json;
  using T = ExchangeOrderStatus;
  return std::make_tuple(
      j::Field("order_id", &T::OrderID), j::Field("exchange_order_id", &T::ExchangeOrderID),
      j::Field("symbol", &T::Symbol), j::Field("side", &T::Side),
      j::Field("order_type", &T::OrderType), j::Field("quantity", &T::Quantity),
      j::Field("filled_qty", &T::FilledQty), j::Field("remaining_qty", &T::RemainingQty),
      j::Field("avg_price", &T::AvgPrice), j::Field("status", &T::Status),
      j::Field("created_at", &T::CreatedAt), j::Field("updated_at", &T::UpdatedAt));
}

constexpr auto JsonFields(base::json::Tag<AccountBalance>) {
  namespace j = base::json;
  using T = AccountBalance;
  return std::make_tuple(
      j::Field("currency", &T::Currency), j::Field("balance_shape", &T::Shape, j::kOmitEmpty),
      j::Field("total_balance", &T::TotalBalance),
      j::Field("available_balance", &T::AvailableBalance),
      j::Field("unrealized_pnl", &T::UnrealizedPnL), j::Field("margin_used", &T::MarginUsed),
      j::Field("margin_available", &T::MarginAvailable), j::Field("leverage_max", &T::LeverageMax),
      j::Field("leverage_current", &T::LeverageCurrent), j::Field("synced_at", &T::SyncedAt));
}

constexpr auto JsonFields(base::json::Tag<AccountInfo>) {
  namespace j = base::json;
  using T = AccountInfo;
  return std::make_tuple(
      j::Field("account_id", &T::AccountID), j::Field("exchange", &T::Exchange),
      j::Field("currency", &T::Currency), j::Field("total_balance", &T::TotalBalance),
      j::Field("available_balance", &T::AvailableBalance),
      j::Field("unrealized_pnl", &T::UnrealizedPnL), j::Field("margin_used", &T::MarginUsed),
      j::Field("leverage", &T::Leverage), j::Field("max_leverage", &T::MaxLeverage),
      j::Field("position_mode", &T::PositionMode), j::Field("margin_mode", &T::MarginMode));
}

constexpr auto JsonFields(base::json::Tag<Order>) {
  namespace j = base::json;
  using T = Order;
  return std::make_tuple(
      j::Field("order_id", &T::OrderID), j::Field("exchange_order_id", &T::ExchangeOrderID),
      j::Field("symbol", &T::Symbol), j::Field("side", &T::Side),
      j::Field("order_type", &T::OrderType), j::Field("quantity", &T::Quantity),
      j::Field("filled_qty", &T::FilledQty), j::Field("price", &T::Price),
      j::Field("stop_price", &T::StopPrice, j::kOmitEmpty), j::Field("status", &T::Status),
      j::Field("reduce_only", &T::ReduceOnly), j::Field("created_at", &T::CreatedAt));
}

constexpr auto JsonFields(base::json::Tag<ExchangePosition>) {
  namespace j = base::json;
  using T = ExchangePosition;
  return std::make_tuple(
      j::Field("id", &T::ID), j::Field("connection_id", &T::ConnectionID),
      j::Field("symbol", &T::Symbol), j::Field("side", &T::Side),
      j::Field("quantity", &T::Quantity), j::Field("entry_price", &T::EntryPrice),
      j::Field("mark_price", &T::MarkPrice), j::Field("unrealized_pnl", &T::UnrealizedPnL),
      j::Field("realized_pnl", &T::RealizedPnL), j::Field("leverage", &T::Leverage),
      j::Field("liquidation_price", &T::LiquidationPrice),
      j::Field("stop_loss", &T::StopLoss, j::kOmitEmpty),
      j::Field("take_profit", &T::TakeProfit, j::kOmitEmpty),
      j::Field("margin_mode", &T::MarginMode), j::Field("opened_at", &T::OpenedAt),
      j::Field("synced_at", &T::SyncedAt),
      j::Field("exchange_position_id", &T::ExchangePositionID));
}

// Conversions to and from the shared records: fields of the same name and meaning are copied,
// the rest dropped (or left empty on the way in).
broker::OrderRequest toShared(const OrderRequest& r);
OrderResult fromShared(const broker::OrderResult& r);
ExchangeOrderStatus fromShared(const broker::ExchangeOrderStatus& s);
AccountBalance fromShared(const broker::AccountBalance& b);
AccountInfo fromShared(const broker::AccountInfo& a);
Order fromShared(const broker::Order& o);
ExchangePosition fromShared(const broker::Position& p);

// Leverage, open orders, protection and round-the-clock crypto; nothing else.
broker::ConnectorCapabilities standardCapabilities();

// ---- the forwarding every facade shares ----

template <class Inner>
class facadeBase : public broker::liquidity::Estimator {
 public:
  // The wrapped connector's book, degraded flag and failure, unchanged.
  base::Result<broker::liquidity::FetchedBook> FetchBook(const base::Context& ctx,
                                                         const std::string& symbol) override {
    if (!inner_) return base::Unexpected(broker::liquidity::ErrNoOrderBook);
    return inner_->FetchBook(ctx, symbol);
  }
  // The wrapped connector's network, so that its books are cached apart from the other's.
  bool LiquidityTestnet() const override { return inner_ && inner_->LiquidityTestnet(); }
  // The wrapped connector; null when the facade holds none.
  broker::ConnectorPtr Unwrap() const { return inner_; }

  base::Result<void> Ping(const base::Context& ctx) {
    return call([&](Inner& c) { return c.Ping(ctx); });
  }
  base::Result<void> ValidateCredentials(const base::Context& ctx) {
    return call([&](Inner& c) { return c.ValidateCredentials(ctx); });
  }
  base::Result<AccountBalance> GetBalance(const base::Context& ctx) {
    return convert(call([&](Inner& c) { return c.GetBalance(ctx); }));
  }
  base::Result<AccountInfo> GetAccountInfo(const base::Context& ctx) {
    return convert(call([&](Inner& c) { return c.GetAccountInfo(ctx); }));
  }
  base::Result<std::vector<ExchangePosition>> GetPositions(const base::Context& ctx) {
    return convert(call([&](Inner& c) { return c.GetPositions(ctx); }));
  }
  base::Result<std::optional<ExchangePosition>> GetPosition(const base::Context& ctx,
                                                            const std::string& symbol) {
    return convert(call([&](Inner& c) { return c.GetPosition(ctx, symbol); }));
  }
  base::Result<OrderResult> ClosePosition(const base::Context& ctx, const std::string& symbol,
                                          std::optional<double> quantity) {
    return convert(call([&](Inner& c) { return c.ClosePosition(ctx, symbol, quantity); }));
  }
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req) {
    return convert(call([&](Inner& c) { return c.PlaceOrder(ctx, toShared(req)); }));
  }
  base::Result<ExchangeOrderStatus> GetOrderStatus(const base::Context& ctx,
                                                   const std::string& orderID) {
    return convert(call([&](Inner& c) { return c.GetOrderStatus(ctx, orderID); }));
  }
  base::Result<void> CancelOrder(const base::Context& ctx, const std::string& orderID) {
    return call([&](Inner& c) { return c.CancelOrder(ctx, orderID); });
  }
  base::Result<std::vector<Order>> GetOpenOrders(const base::Context& ctx) {
    return convert(call([&](Inner& c) { return c.GetOpenOrders(ctx); }));
  }
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol,
                                 double price) {
    return call([&](Inner& c) { return c.SetStopLoss(ctx, symbol, price); });
  }
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price) {
    return call([&](Inner& c) { return c.SetTakeProfit(ctx, symbol, price); });
  }
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> takeProfit, std::optional<double> stopLoss) {
    return call([&](Inner& c) { return c.ModifyTPSL(ctx, symbol, takeProfit, stopLoss); });
  }
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol) {
    return call([&](Inner& c) { return c.GetLeverage(ctx, symbol); });
  }
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage) {
    return call([&](Inner& c) { return c.SetLeverage(ctx, symbol, leverage); });
  }

 protected:
  explicit facadeBase(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  // fn on the wrapped connector, or ErrNoWrappedConnector without one.
  template <class Fn>
  auto call(Fn&& fn) const -> decltype(fn(std::declval<Inner&>())) {
    if (!inner_) return base::Unexpected(ErrNoWrappedConnector);
    return fn(*inner_);
  }
  // Drops the reported order id of a protection move.
  static base::Result<void> dropID(const base::Result<std::string>& r) {
    if (!r) return base::Unexpected(r.error());
    return {};
  }

  std::shared_ptr<Inner> inner_;

 private:
  template <class T>
  static auto convert(const base::Result<T>& r) -> base::Result<decltype(fromShared(*r))> {
    if (!r) return base::Unexpected(r.error());
    return fromShared(*r);
  }
  template <class T>
  static auto convert(const base::Result<std::vector<T>>& r)
      -> base::Result<std::vector<decltype(fromShared(r->front()))>> {
    if (!r) return base::Unexpected(r.error());
    std::vector<decltype(fromShared(r->front()))> out;
    out.reserve(r->size());
    for (const T& v : *r) out.push_back(fromShared(v));
    return out;
  }
  template <class T>
  static auto convert(const base::Result<std::optional<T>>& r)
      -> base::Result<std::optional<decltype(fromShared(**r))>> {
    if (!r) return base::Unexpected(r.error());
    if (!*r) return std::nullopt;
    return fromShared(**r);
  }
};

// ---- the eight facades ----

// Binance USDT-margined futures ("binance").
struct BinanceOptions {
  std::vector<broker::binance::BinanceOption> Connector;
};
using BinanceOption = std::function<void(BinanceOptions&)>;

class BinanceConnector final : public facadeBase<broker::binance::BinanceConnector> {
 public:
  BinanceConnector(std::shared_ptr<broker::binance::BinanceConnector> inner, bool isTestnet)
      : facadeBase(std::move(inner)), isTestnet_(isTestnet) {}

  std::string LiquidityBroker() const override { return "binance"; }
  std::string ExchangeName() const { return "binance"; }
  bool IsTestnet() const { return isTestnet_; }
  broker::ConnectorCapabilities Capabilities() const { return standardCapabilities(); }
  // The protection move with the id of the stop resting afterwards.
  base::Result<std::string> ModifyTPSLReporting(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> takeProfit,
                                                std::optional<double> stopLoss);

 private:
  bool isTestnet_ = false;
};

// Binance spot and cross margin ("binance_spot"). It sees no positions: a sell on margin goes
// out reduce-only, protection needs the holding's size from the caller, and leverage is 1.
struct BinanceSpotOptions {
  std::vector<broker::binance::BinanceSpotOption> Connector;
};
using BinanceSpotOption = std::function<void(BinanceSpotOptions&)>;

class BinanceSpotConnector final : public facadeBase<broker::binance::BinanceSpotConnector> {
 public:
  explicit BinanceSpotConnector(std::shared_ptr<broker::binance::BinanceSpotConnector> inner)
      : facadeBase(std::move(inner)) {}

  std::string LiquidityBroker() const override { return "binance_spot"; }
  std::string ExchangeName() const { return "binance_spot"; }
  bool IsTestnet() const { return false; }
  // Leverage only when the connection trades on margin.
  broker::ConnectorCapabilities Capabilities() const;
  // (margin enabled, leverage limit); (false, 0) without a connector.
  std::pair<bool, double> MarginConfig() const;

  base::Result<void> ValidateCredentials(const base::Context& ctx);
  base::Result<OrderResult> PlaceOrder(const base::Context& ctx, const OrderRequest& req);
  base::Result<std::vector<ExchangePosition>> GetPositions(const base::Context& ctx);
  base::Result<std::optional<ExchangePosition>> GetPosition(const base::Context& ctx,
                                                            const std::string& symbol);
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol, double price);
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price);
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> takeProfit, std::optional<double> stopLoss);
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol);
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage);
};

// Bybit linear contracts ("bybit"). The venue has no test network a book reader would use.
struct BybitOptions {
  std::vector<broker::bybit::BybitOption> Connector;
};
using BybitOption = std::function<void(BybitOptions&)>;

class BybitConnector final : public facadeBase<broker::bybit::BybitConnector> {
 public:
  explicit BybitConnector(std::shared_ptr<broker::bybit::BybitConnector> inner)
      : facadeBase(std::move(inner)) {}

  std::string LiquidityBroker() const override { return "bybit"; }
  std::string ExchangeName() const { return "bybit"; }
  bool IsTestnet() const { return false; }
  broker::ConnectorCapabilities Capabilities() const { return standardCapabilities(); }
  // The position's trading stop; the venue names no order for it, so the id is empty.
  base::Result<std::string> ModifyTPSLReporting(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> takeProfit,
                                                std::optional<double> stopLoss);
};

// Kraken Futures ("kraken").
struct KrakenOptions {
  std::vector<broker::kraken::KrakenOption> Connector;
};
using KrakenOption = std::function<void(KrakenOptions&)>;

class KrakenConnector final : public facadeBase<broker::kraken::KrakenConnector> {
 public:
  KrakenConnector(std::shared_ptr<broker::kraken::KrakenConnector> inner, bool isTestnet)
      : facadeBase(std::move(inner)), isTestnet_(isTestnet) {}

  std::string LiquidityBroker() const override { return "kraken"; }
  std::string ExchangeName() const { return "kraken"; }
  bool IsTestnet() const { return isTestnet_; }
  broker::ConnectorCapabilities Capabilities() const { return standardCapabilities(); }
  // The failure of a balance read.
  base::Result<void> ValidateCredentials(const base::Context& ctx);

 private:
  bool isTestnet_ = false;
};

// Kraken spot and margin ("kraken_spot"). Protective orders are sized from the venue.
struct KrakenSpotOptions {
  std::vector<broker::kraken::KrakenSpotOption> Connector;
};
using KrakenSpotOption = std::function<void(KrakenSpotOptions&)>;

class KrakenSpotConnector final : public facadeBase<broker::kraken::KrakenSpotConnector> {
 public:
  explicit KrakenSpotConnector(std::shared_ptr<broker::kraken::KrakenSpotConnector> inner)
      : facadeBase(std::move(inner)) {}

  std::string LiquidityBroker() const override { return "kraken_spot"; }
  std::string ExchangeName() const { return "kraken_spot"; }
  bool IsTestnet() const { return false; }
  // A take-profit is declined at the venue when the connection does not trade on margin.
  broker::ConnectorCapabilities Capabilities() const;
  // (margin enabled, leverage limit); (false, 0) without a connector.
  std::pair<bool, double> MarginConfig() const;

  base::Result<void> ValidateCredentials(const base::Context& ctx);
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol, double price);
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price);
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> takeProfit, std::optional<double> stopLoss);
  // The leverage limit on margin when above 1, else 1; no request.
  base::Result<double> GetLeverage(const base::Context& ctx, const std::string& symbol);
  // The leverage travels with each order: nothing to set, no request.
  base::Result<void> SetLeverage(const base::Context& ctx, const std::string& symbol,
                                 double leverage);
};

// KuCoin USDT-margined futures ("kucoin"); built around a connector made elsewhere.
class KuCoinConnector final : public facadeBase<broker::kucoin::KuCoinConnector> {
 public:
  explicit KuCoinConnector(std::shared_ptr<broker::kucoin::KuCoinConnector> inner)
      : facadeBase(std::move(inner)) {}

  std::string LiquidityBroker() const override { return "kucoin"; }
  std::string ExchangeName() const { return "kucoin"; }
  bool IsTestnet() const { return false; }
  broker::ConnectorCapabilities Capabilities() const { return standardCapabilities(); }
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> takeProfit, std::optional<double> stopLoss);
  base::Result<std::string> ModifyTPSLReporting(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> takeProfit,
                                                std::optional<double> stopLoss);
};

// MEXC USDT-margined futures ("mexc"); built around a connector made elsewhere. Protection is
// the position's one stop order, moved whole.
class MEXCConnector final : public facadeBase<broker::mexc::MEXCConnector> {
 public:
  explicit MEXCConnector(std::shared_ptr<broker::mexc::MEXCConnector> inner)
      : facadeBase(std::move(inner)) {}

  std::string LiquidityBroker() const override { return "mexc"; }
  std::string ExchangeName() const { return "mexc"; }
  bool IsTestnet() const { return false; }
  broker::ConnectorCapabilities Capabilities() const { return standardCapabilities(); }

  // The venue's ping through the connector's request path, answer dropped.
  base::Result<void> Ping(const base::Context& ctx);
  // The account's assets through the connector's request path, answer dropped.
  base::Result<void> ValidateCredentials(const base::Context& ctx);
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol, double price);
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price);
  base::Result<void> ModifyTPSL(const base::Context& ctx, const std::string& symbol,
                                std::optional<double> takeProfit, std::optional<double> stopLoss);
  base::Result<std::string> ModifyTPSLReporting(const base::Context& ctx, const std::string& symbol,
                                                std::optional<double> takeProfit,
                                                std::optional<double> stopLoss);
};

// Phemex USDT perpetuals ("phemex").
struct PhemexOptions {
  std::vector<broker::phemex::PhemexOption> Connector;
};
using PhemexOption = std::function<void(PhemexOptions&)>;

class PhemexConnector final : public facadeBase<broker::phemex::PhemexConnector> {
 public:
  PhemexConnector(std::shared_ptr<broker::phemex::PhemexConnector> inner, bool isTestnet)
      : facadeBase(std::move(inner)), isTestnet_(isTestnet) {}

  std::string LiquidityBroker() const override { return "phemex"; }
  std::string ExchangeName() const { return "phemex"; }
  bool IsTestnet() const { return isTestnet_; }
  broker::ConnectorCapabilities Capabilities() const { return standardCapabilities(); }
  // The connector's own conditional: a "Stop" ("sl-") or a "MarketIfTouched" ("tp-") closing
  // the whole position at the price; the order id is dropped.
  base::Result<void> SetStopLoss(const base::Context& ctx, const std::string& symbol, double price);
  base::Result<void> SetTakeProfit(const base::Context& ctx, const std::string& symbol,
                                   double price);

 private:
  bool isTestnet_ = false;
};

// ---- constructors: the wrapped connector's own, with its options ----

std::shared_ptr<BinanceConnector> NewBinanceConnector(
    std::string apiKey, std::string apiSecret, std::string baseURL, bool isTestnet,
    const std::vector<BinanceOption>& options = {});
// The margin setting goes first among the connector's options; the caller's may change it.
std::shared_ptr<BinanceSpotConnector> NewBinanceSpotConnector(
    std::string apiKey, std::string apiSecret, std::string baseURL, bool marginEnabled,
    double maxLeverage, const std::vector<BinanceSpotOption>& options = {});
// A blank base URL takes the venue's global endpoint.
std::shared_ptr<BybitConnector> NewBybitConnector(std::string apiKey, std::string apiSecret,
                                                  std::string baseURL,
                                                  const std::vector<BybitOption>& options = {});
std::shared_ptr<KrakenConnector> NewKrakenConnector(std::string apiKey, std::string apiSecret,
                                                    std::string passphrase, std::string baseURL,
                                                    bool isTestnet,
                                                    const std::vector<KrakenOption>& options = {});
std::shared_ptr<KrakenSpotConnector> NewKrakenSpotConnector(
    std::string apiKey, std::string apiSecret, std::string baseURL, bool marginEnabled,
    double maxLeverage, const std::vector<KrakenSpotOption>& options = {});
std::shared_ptr<PhemexConnector> NewPhemexConnector(std::string apiKey, std::string apiSecret,
                                                    std::string baseURL, bool isTestnet,
                                                    const std::vector<PhemexOption>& options = {});

}  // namespace zelvor::orderbook
