// The shared trading records of the connector framework: what a caller asks a venue to do
// (OrderRequest), what came of it (OrderResult), positions, balances, accounts, resting
// orders, order states, connector abilities, connection settings and closed-trade history.
// Plain values, copied freely between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zelvor::broker {

// Text kinds: lower-case values compared exactly.
using PositionSide = std::string;
using OrderSide = std::string;
using OrderType = std::string;
using OrderStatus = std::string;
using BalanceShape = std::string;
using OpposingSideMode = std::string;
using BrokerType = std::string;

inline constexpr std::string_view kLong = "long";
inline constexpr std::string_view kShort = "short";
inline constexpr std::string_view kBuy = "buy";
inline constexpr std::string_view kSell = "sell";
inline constexpr std::string_view kOrderTypeMarket = "market";
inline constexpr std::string_view kOrderTypeLimit = "limit";
inline constexpr std::string_view kOrderTypeStopMarket = "stop_market";
inline constexpr std::string_view kOrderTypeTakeProfitMarket = "take_profit_market";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusFilled = "filled";
inline constexpr std::string_view kStatusPartial = "partial";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusRejected = "rejected";
inline constexpr std::string_view kShapeMarkToMarket = "mark_to_market";
inline constexpr std::string_view kOpposingNet = "net";
inline constexpr std::string_view kOpposingFlip = "flip";
inline constexpr std::string_view kOpposingIsolate = "isolate";
inline constexpr std::string_view kOpposingIgnore = "ignore";

// What the opposing-side rule's close of a held opposite position did: the reduce-only order of
// the entry's side that went out before, or instead of, the entry. Quantity is what it filled,
// 0 when the venue did not say; Price its average fill price, 0 when the venue gave none.
struct OpposingClose {
  double Quantity = 0;
  double Price = 0;
  std::string OrderID;  // the venue's handle of the close
  std::string ClientOrderID;
  base::Time FilledAt;
};

struct OrderRequest {
  std::string Symbol;
  OrderSide Side;
  OrderType Type;
  double Quantity = 0;
  std::optional<double> Price;
  std::optional<double> StopLoss;
  std::optional<double> TakeProfit;
  bool ReduceOnly = false;
  double Leverage = 0;
  std::optional<double> StopPrice;
  std::string Epic;
  std::string CurrencyCode;
  std::string Expiry;
  bool ForceOpen = false;
  std::string OptionType;
  std::optional<double> Strike;
  std::optional<base::Time> ExpiryDate;
  double ContractSize = 0;
  std::string TimeInForce;
  std::string ClientOrderID;
  // Per-subscription policy; never part of the JSON form.
  std::optional<std::int64_t> LiquidityMaxSlippageBps;
  std::optional<bool> LiquidityGateEnabled;
  std::string LiquidityFeedErrorMode;
  ::zelvor::broker::OpposingSideMode OpposingSideMode;
  std::string OpposingSideReadErrorMode;
  // The client order id the opposing-side rule's close of a held opposite position goes out
  // under, chosen and written down by the caller with the entry (ClientOrderID is the entry's
  // own): a read-back asks the venue for each on its own. Empty: the close goes without one.
  std::string OpposingCloseClientOrderID;
  // Called by the opposing-side rule just before each order it sends in place of this one: its
  // close of the held opposite position (closed none), and in a flip the opening order after it
  // (closed: what the close did). The caller writes down which of its orders may now be at the
  // venue; a failure sends nothing more. Empty: nothing to note. Never part of the JSON form.
  std::function<base::Result<void>(const std::optional<OpposingClose>& closed)> BeforeOpposingLeg;
  // What of a held opposite position is this app's own (its records of that leg). Set, the
  // opposing-side rule closes no more of the position than that: the rest is the user's own, and
  // an entry never sells it. Unset: the position is netted as held. Never part of the JSON form.
  std::optional<double> OpposingOwnShare;

  // OptionType is exactly "call" or "put".
  bool IsOptions() const;
  // Refuses option orders that lack a strike or expiry, that would write an option, and
  // plain orders that carry option fields.
  base::Result<void> ValidateOptions() const;
};

struct OrderResult {
  std::string OrderID;
  std::string ExchangeOrderID;
  std::string Symbol;
  OrderSide Side;
  OrderType Type;
  double Quantity = 0;
  double FilledQty = 0;
  double AvgPrice = 0;
  OrderStatus Status;
  base::Time CreatedAt;
  std::string PriceSource;
  std::string ExchangePositionID;
  std::string OpposingSideApplied;
  std::string DealID;
  std::string DealReference;
  // The fee the venue took in the coin a spot buy bought, in that coin: what the account holds
  // is FilledQty less this. 0 when none was taken in it or the venue did not say.
  double BaseFee = 0;
  // The client order id the order was placed under, where the connector records it.
  std::string ClientOrderID;
  // The leverage the order went out with, where the connector decides it per order (1: plain
  // coins of a spot-margin connection); 0 when it does not say.
  double Leverage = 0;
  // The venue's name of the market the order went out on, where the connector found it for
  // the symbol (IG: the epic of a market search); empty otherwise.
  std::string VenueSymbol;
  // Set with OpposingSideApplied: what the rule's close of the held opposite position did (for
  // "reduce" the order itself, for "flip" the close before the opening order answered here).
  std::optional<OpposingClose> OpposingClosed;
};

struct Position {
  std::string ID;
  std::string ConnectionID;
  std::string Symbol;
  PositionSide Side;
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
  std::string DealID;
  std::string Epic;
  std::string Currency;
  std::optional<double> StopLevel;
  std::optional<double> LimitLevel;
};

struct AccountBalance {
  std::string Currency;
  double TotalBalance = 0;
  BalanceShape Shape;
  double AvailableBalance = 0;
  double UnrealizedPnL = 0;
  double MarginUsed = 0;
  double MarginAvailable = 0;
  double Deposit = 0;
  double ProfitLoss = 0;
  double LeverageMax = 0;
  double LeverageCurrent = 0;
  base::Time SyncedAt;

  // The account's value with open positions marked: a mark-to-market total already is.
  double Equity() const;
  // The account's value without open positions' unrealised PnL.
  double ClosedBalance() const;
};

struct AccountInfo {
  std::string AccountID;
  std::string AccountName;
  std::string BrokerType;
  std::string Currency;
  double TotalBalance = 0;
  double AvailableBalance = 0;
  double UnrealizedPnL = 0;
  double MarginUsed = 0;
  double Leverage = 0;
  double MaxLeverage = 0;
  std::string PositionMode;
  std::string MarginMode;
  std::string Status;
  bool IsPreferred = false;
};

// One resting order as a venue lists it (not the execution layer's order).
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
  std::string ClientOrderID;
  std::string Status;
  bool ReduceOnly = false;
  base::Time CreatedAt;
};

struct ExchangeOrderStatus {
  std::string OrderID;
  std::string ExchangeOrderID;
  std::string Symbol;
  OrderSide Side;
  OrderType Type;
  double Quantity = 0;
  double FilledQty = 0;
  double RemainingQty = 0;
  double AvgPrice = 0;
  OrderStatus Status;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  // As OrderResult's: the fee taken in the coin a spot buy bought; 0 when none or not known.
  double BaseFee = 0;
  // As OrderResult's: the leverage the order went out with (1: plain coins of a spot-margin
  // connection; 0 when the read does not say), and the venue's name of the market it went out
  // on where that is not the symbol (IG: the epic); empty otherwise.
  double Leverage = 0;
  std::string VenueSymbol;
  // The client order id the read names the order by, where the venue's answer carries one; empty
  // otherwise.
  std::string ClientOrderID;
};

struct ConnectorCapabilities {
  bool SupportsLeverage = false;
  bool SupportsGetOpenOrders = false;
  bool SupportsTPSL = false;
  bool VenueTakeProfitDeclined = false;
  bool SupportsBracketOrders = false;
  bool SupportsTokenRefresh = false;
  bool Is24x7Market = false;
  std::string AssetClass;  // "crypto", "equities", "forex_cfd", "options", "paper", "webhook"
  bool SupportsMultiplePositionsPerSide = false;
  bool SupportsHedgePositions = false;
  // An order the venue's engine has not taken this long after it was sent never will be (the
  // order goes out valid only until then); zero: the venue sets no such bound.
  base::Duration OrdersLapseAfter;
};

// The settings and credentials of one connection; in memory only.
struct ConnectionConfig {
  std::string ConnectionID;
  ::zelvor::broker::BrokerType BrokerType;
  bool IsTestnet = false;
  std::string BaseURL;
  std::string APIKey;
  std::string APISecret;
  std::string Passphrase;
  bool MarginEnabled = false;
  double MaxLeverage = 0;
  std::string QuoteCurrency;
  std::map<std::string, double> LeverageBySymbol;
  // The leverage each open leg of the connection was opened with, by symbol, as the program
  // recorded it (never stored with the connection): on a venue that decides leverage per order,
  // a leg's later reads, closes and stops follow it rather than the settings of the day.
  std::map<std::string, double> LegLeverageBySymbol;
  // The same for the venue's name of the market each open leg was dealt on (IG: its epic): a
  // leg's later reads look there, not wherever a search of the symbol leads today.
  std::map<std::string, std::string> LegVenueSymbolBySymbol;
  // The ids of the deals the open legs were dealt as, by the venue's name of their market (IG:
  // the epic), where the venue keeps each deal apart: a leg's stop and close act on its own deal,
  // never on another the user holds on that market.
  std::map<std::string, std::vector<std::string>> LegDealIDsByVenueSymbol;
  std::string Username;
  std::string Password;
  std::string IGAPIKey;
  std::string IGAccountID;
  std::string WebhookURL;
  std::string WebhookAuthType;
  std::string WebhookAuthKey;
  std::string WebhookAuthValue;
  std::map<std::string, std::string> WebhookHeaders;
  base::Duration HTTPTimeout;
  std::string EncryptedAPIKey;
  std::string EncryptedAPISecret;
  std::string EncryptedPassphrase;
  std::string EncryptedUsername;
  std::string EncryptedPassword;
  std::string EncryptedWebhookURL;
  std::string EncryptedWebhookAuthValue;
  std::string EncryptedWebhookHeaders;

  // The plain credential fields the broker type needs are all non-empty.
  bool HasCredentials() const;
};

struct ClosedTrade {
  std::string Symbol;
  PositionSide Side;
  std::string ExchangePositionID;
  std::string OpenTradeID;
  double EntryPrice = 0;
  double ExitPrice = 0;
  double Quantity = 0;
  base::Time OpenedAt;
  base::Time ClosedAt;
  double Fees = 0;
  double RealizedPnL = 0;
  std::int64_t Fills = 0;
};

struct TradeHistoryReport {
  std::vector<ClosedTrade> Closed;
  std::int64_t OpenSkipped = 0;
  base::Duration Window;
};

// One Deribit instrument's ticker as the connector reads it.
struct DeribitTicker {
  std::string InstrumentName;
  double MarkPrice = 0;
  double BestBidPrice = 0;
  double BestAskPrice = 0;
  double BestBidAmount = 0;
  double BestAskAmount = 0;
  double IndexPrice = 0;
  double MarkIV = 0;
};

// ---- JSON forms (keys fixed per field) ----

constexpr auto JsonFields(base::json::Tag<OrderRequest>) {
  namespace j = base::json;
  using T = OrderRequest;
  return std::make_tuple(
      j::Field("symbol", &T::Symbol), j::Field("side", &T::Side), j::Field("order_type", &T::Type),
      j::Field("quantity", &T::Quantity), j::Field("price", &T::Price, j::kOmitEmpty),
      j::Field("stop_loss", &T::StopLoss, j::kOmitEmpty),
      j::Field("take_profit", &T::TakeProfit, j::kOmitEmpty),
      j::Field("reduce_only", &T::ReduceOnly), j::Field("leverage", &T::Leverage, j::kOmitEmpty),
      j::Field("stop_price", &T::StopPrice, j::kOmitEmpty),
      j::Field("epic", &T::Epic, j::kOmitEmpty),
      j::Field("currency_code", &T::CurrencyCode, j::kOmitEmpty),
      j::Field("expiry", &T::Expiry, j::kOmitEmpty),
      j::Field("force_open", &T::ForceOpen, j::kOmitEmpty),
      j::Field("option_type", &T::OptionType, j::kOmitEmpty),
      j::Field("strike", &T::Strike, j::kOmitEmpty),
      j::Field("expiry_date", &T::ExpiryDate, j::kOmitEmpty),
      j::Field("contract_size", &T::ContractSize, j::kOmitEmpty),
      j::Field("time_in_force", &T::TimeInForce, j::kOmitEmpty),
      j::Field("client_order_id", &T::ClientOrderID, j::kOmitEmpty));
}

constexpr auto JsonFields(base::json::Tag<OrderResult>) {
  namespace j = base::json;
  using T = OrderResult;
  return std::make_tuple(j::Field("order_id", &T::OrderID),
                         j::Field("exchange_order_id", &T::ExchangeOrderID),
                         j::Field("symbol", &T::Symbol), j::Field("side", &T::Side),
                         j::Field("order_type", &T::Type), j::Field("quantity", &T::Quantity),
                         j::Field("filled_qty", &T::FilledQty), j::Field("avg_price", &T::AvgPrice),
                         j::Field("status", &T::Status), j::Field("created_at", &T::CreatedAt),
                         j::Field("price_source", &T::PriceSource, j::kOmitEmpty),
                         j::Field("exchange_position_id", &T::ExchangePositionID, j::kOmitEmpty),
                         j::Field("opposing_side_applied", &T::OpposingSideApplied, j::kOmitEmpty),
                         j::Field("deal_id", &T::DealID, j::kOmitEmpty),
                         j::Field("deal_reference", &T::DealReference, j::kOmitEmpty),
                         j::Field("client_order_id", &T::ClientOrderID, j::kOmitEmpty));
}

constexpr auto JsonFields(base::json::Tag<Position>) {
  namespace j = base::json;
  using T = Position;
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
      j::Field("exchange_position_id", &T::ExchangePositionID, j::kOmitEmpty),
      j::Field("deal_id", &T::DealID, j::kOmitEmpty), j::Field("epic", &T::Epic, j::kOmitEmpty),
      j::Field("currency", &T::Currency, j::kOmitEmpty),
      j::Field("stop_level", &T::StopLevel, j::kOmitEmpty),
      j::Field("limit_level", &T::LimitLevel, j::kOmitEmpty));
}

constexpr auto JsonFields(base::json::Tag<AccountBalance>) {
  namespace j = base::json;
  using T = AccountBalance;
  return std::make_tuple(
      j::Field("currency", &T::Currency), j::Field("total_balance", &T::TotalBalance),
      j::Field("balance_shape", &T::Shape, j::kOmitEmpty),
      j::Field("available_balance", &T::AvailableBalance),
      j::Field("unrealized_pnl", &T::UnrealizedPnL), j::Field("margin_used", &T::MarginUsed),
      j::Field("margin_available", &T::MarginAvailable), j::Field("deposit", &T::Deposit),
      j::Field("profit_loss", &T::ProfitLoss), j::Field("leverage_max", &T::LeverageMax),
      j::Field("leverage_current", &T::LeverageCurrent), j::Field("synced_at", &T::SyncedAt));
}

constexpr auto JsonFields(base::json::Tag<AccountInfo>) {
  namespace j = base::json;
  using T = AccountInfo;
  return std::make_tuple(
      j::Field("account_id", &T::AccountID), j::Field("account_name", &T::AccountName),
      j::Field("broker_type", &T::BrokerType), j::Field("currency", &T::Currency),
      j::Field("total_balance", &T::TotalBalance),
      j::Field("available_balance", &T::AvailableBalance),
      j::Field("unrealized_pnl", &T::UnrealizedPnL), j::Field("margin_used", &T::MarginUsed),
      j::Field("leverage", &T::Leverage), j::Field("max_leverage", &T::MaxLeverage),
      j::Field("position_mode", &T::PositionMode), j::Field("margin_mode", &T::MarginMode),
      j::Field("status", &T::Status), j::Field("is_preferred", &T::IsPreferred));
}

constexpr auto JsonFields(base::json::Tag<Order>) {
  namespace j = base::json;
  using T = Order;
  return std::make_tuple(
      j::Field("order_id", &T::OrderID), j::Field("exchange_order_id", &T::ExchangeOrderID),
      j::Field("symbol", &T::Symbol), j::Field("side", &T::Side),
      j::Field("order_type", &T::OrderType), j::Field("quantity", &T::Quantity),
      j::Field("filled_qty", &T::FilledQty), j::Field("price", &T::Price),
      j::Field("stop_price", &T::StopPrice, j::kOmitEmpty),
      j::Field("client_order_id", &T::ClientOrderID, j::kOmitEmpty), j::Field("status", &T::Status),
      j::Field("reduce_only", &T::ReduceOnly), j::Field("created_at", &T::CreatedAt));
}

constexpr auto JsonFields(base::json::Tag<ExchangeOrderStatus>) {
  namespace j = base::json;
  using T = ExchangeOrderStatus;
  return std::make_tuple(
      j::Field("order_id", &T::OrderID), j::Field("exchange_order_id", &T::ExchangeOrderID),
      j::Field("symbol", &T::Symbol), j::Field("side", &T::Side), j::Field("order_type", &T::Type),
      j::Field("quantity", &T::Quantity), j::Field("filled_qty", &T::FilledQty),
      j::Field("remaining_qty", &T::RemainingQty), j::Field("avg_price", &T::AvgPrice),
      j::Field("status", &T::Status), j::Field("created_at", &T::CreatedAt),
      j::Field("updated_at", &T::UpdatedAt));
}

// The lenient number reader for numbers venues send as text: reads one number from the start
// (leading blanks skipped, trailing text ignored); anything unreadable is 0. Never fails.
double parseFloat(std::string_view text);

}  // namespace zelvor::broker
