// The account summary: the desktop's own picture of every venue connection's balance and open
// positions with a few totals. The reconciliation pass of the app builds it and hands it to the
// control API (localAPI::SetAccount), which keeps the newest and serves it as JSON with the keys
// of the tables below.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace zelvor::controlapi {

// One open position of a connection.
struct accountPosition {
  std::string Symbol;
  std::string Side;  // "long" or "short"
  double Qty = 0;
  double Entry = 0;
  double Mark = 0;
  double Liq = 0;
  double LeverageCurrent = 0;
  std::string MarginMode;
  double UnrealizedPnl = 0;
  double UnrealizedPnlPct = 0;  // of the entry notional
  double LiqDistancePct = 0;    // from mark to liquidation, of the mark
  bool NoLiveMark = false;
  std::string ExchangePositionID;
  std::optional<base::Time> OpenedAt;
  std::string PriceUnit;  // "coin" when prices are in the underlying coin
};

constexpr auto JsonFields(base::json::Tag<accountPosition>) {
  namespace j = base::json;
  using T = accountPosition;
  constexpr unsigned o = j::kOmitEmpty;
  return std::make_tuple(
      j::Field("symbol", &T::Symbol), j::Field("side", &T::Side), j::Field("qty", &T::Qty),
      j::Field("entry", &T::Entry), j::Field("mark", &T::Mark), j::Field("liq", &T::Liq),
      j::Field("leverage_current", &T::LeverageCurrent), j::Field("margin_mode", &T::MarginMode),
      j::Field("unrealized_pnl", &T::UnrealizedPnl),
      j::Field("unrealized_pnl_pct", &T::UnrealizedPnlPct),
      j::Field("liq_distance_pct", &T::LiqDistancePct), j::Field("no_live_mark", &T::NoLiveMark),
      j::Field("exchange_position_id", &T::ExchangePositionID, o),
      j::Field("opened_at", &T::OpenedAt, o), j::Field("price_unit", &T::PriceUnit, o));
}

// One connection's account.
struct ExchangeAccount {
  std::string ConnectionID;
  std::string AgentSlug;
  std::string Label;
  std::string BrokerType;  // as configured
  bool IsTestnet = false;
  std::string Currency;  // as the venue reports it
  double Equity = 0;     // total balance plus unrealised result
  std::optional<double> EquityUSD;
  double WalletBalance = 0;
  double Available = 0;
  double MarginUsed = 0;
  double MarginAvailable = 0;
  double UnrealizedPnl = 0;
  double VenueMaxLeverage = 0;
  std::vector<accountPosition> Positions;  // written as [] when empty
  base::Time SyncedAt;
  std::string BalanceErr;
  std::string PositionsErr;
  std::string PositionsNote;
  bool EquityPartial = false;  // only the quote-currency balance is known
};

constexpr auto JsonFields(base::json::Tag<ExchangeAccount>) {
  namespace j = base::json;
  using T = ExchangeAccount;
  constexpr unsigned o = j::kOmitEmpty;
  return std::make_tuple(
      j::Field("connection_id", &T::ConnectionID), j::Field("agent_slug", &T::AgentSlug),
      j::Field("label", &T::Label), j::Field("broker_type", &T::BrokerType),
      j::Field("is_testnet", &T::IsTestnet), j::Field("currency", &T::Currency),
      j::Field("equity", &T::Equity), j::Field("equity_usd", &T::EquityUSD, o),
      j::Field("wallet_balance", &T::WalletBalance), j::Field("available", &T::Available),
      j::Field("margin_used", &T::MarginUsed), j::Field("margin_available", &T::MarginAvailable),
      j::Field("unrealized_pnl", &T::UnrealizedPnl),
      j::Field("venue_max_leverage", &T::VenueMaxLeverage), j::Field("positions", &T::Positions),
      j::Field("synced_at", &T::SyncedAt), j::Field("balance_err", &T::BalanceErr, o),
      j::Field("positions_err", &T::PositionsErr, o),
      j::Field("positions_note", &T::PositionsNote, o),
      j::Field("equity_partial", &T::EquityPartial, o));
}

// Totals over the entries of a summary, in USD.
struct AccountAggregate {
  std::string Currency = "USD";
  double LiveEquity = 0;
  double LiveUnrealizedPnl = 0;
  double TestnetEquity = 0;
  std::int64_t ExchangeCount = 0;
  std::int64_t LiveCount = 0;
  std::int64_t TestnetCount = 0;
  std::int64_t ErrorCount = 0;
  double ClosestLiqPct = 0;  // 0: no live position with a live mark and a liquidation price
};

constexpr auto JsonFields(base::json::Tag<AccountAggregate>) {
  namespace j = base::json;
  using T = AccountAggregate;
  return std::make_tuple(
      j::Field("currency", &T::Currency), j::Field("live_equity", &T::LiveEquity),
      j::Field("live_unrealized_pnl", &T::LiveUnrealizedPnl),
      j::Field("testnet_equity", &T::TestnetEquity), j::Field("exchange_count", &T::ExchangeCount),
      j::Field("live_count", &T::LiveCount), j::Field("testnet_count", &T::TestnetCount),
      j::Field("error_count", &T::ErrorCount), j::Field("closest_liq_pct", &T::ClosestLiqPct));
}

// Every connection's account, in the order of the execution configuration.
struct AccountSummary {
  std::vector<ExchangeAccount> Exchanges;
  AccountAggregate Aggregate;
  base::Time UpdatedAt;
  bool Stale = false;  // set by the holder when it serves an old summary
};

constexpr auto JsonFields(base::json::Tag<AccountSummary>) {
  namespace j = base::json;
  using T = AccountSummary;
  return std::make_tuple(j::Field("exchanges", &T::Exchanges), j::Field("aggregate", &T::Aggregate),
                         j::Field("updated_at", &T::UpdatedAt), j::Field("stale", &T::Stale));
}

}  // namespace zelvor::controlapi
