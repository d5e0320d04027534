// The records of the execution reports the desktop sends to the zelvor cloud service: real
// executions opened, updated, closed or failed, the positions found at a venue, equity
// readings of prop-firm connections and the device heartbeat. The Client operations that send
// them are declared in client.h and defined in reports.cpp.
//
// The service reads missing keys as "not known", so the field tables decide exactly which keys
// a body carries: an optional text is left out when empty, an optional number or time when
// absent (std::nullopt; an explicit 0 is sent), and the few plain numbers the service treats
// as optional (a position's mark price, unrealised PnL, leverage and liquidation price, a
// fill's fee) when exactly zero. Times are RFC 3339 with the fraction of the second only when
// it is not zero.
//
// Plain values, copied freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace zelvor::zelvor {

namespace json = base::json;

// The beginnings of a report's source label; the subject follows (the agent's slug for an
// automatic execution).
inline constexpr std::string_view kReportSourceAuto = "desktop:auto:";
inline constexpr std::string_view kReportSourceManual = "desktop:manual:";
inline constexpr std::string_view kReportSourceAdopt = "desktop:adopt:";
inline constexpr std::string_view kReportSourceImport = "desktop:import:";

// A real execution opened on one of the user's venue accounts.
struct TrackRealOpenRequest {
  std::optional<std::int64_t> SignalID;
  std::string Venue;
  std::string Symbol;
  std::string Side;  // "long" or "short"
  std::optional<double> EntryPrice;
  double EntryQuantity = 0;  // always sent
  std::string Source;
  std::string Note;  // redacted when sent
  std::string ConnectionID;
  std::string SubscriptionID;
  std::string ExchangeOrderID;
  std::optional<double> MarkPrice;
  std::optional<double> Leverage;
  std::optional<double> CurrentStop;
  std::optional<double> TakeProfit;
  std::string ExchangePositionID;
  std::optional<base::Time> EntryTimestamp;
  // Not part of the body: sent as the "Idempotency-Key" header when set, so that the same open
  // sent again (after an answer that never came) names the record made the first time rather
  // than making a second one.
  std::string IdempotencyKey;
};

constexpr auto JsonFields(json::Tag<TrackRealOpenRequest>) {
  using T = TrackRealOpenRequest;
  constexpr unsigned o = json::kOmitEmpty;
  return std::make_tuple(
      json::Field("signal_id", &T::SignalID, o), json::Field("venue", &T::Venue),
      json::Field("symbol", &T::Symbol), json::Field("side", &T::Side),
      json::Field("entry_price", &T::EntryPrice, o),
      json::Field("entry_quantity", &T::EntryQuantity), json::Field("source", &T::Source),
      json::Field("note", &T::Note, o), json::Field("connection_id", &T::ConnectionID, o),
      json::Field("subscription_id", &T::SubscriptionID, o),
      json::Field("exchange_order_id", &T::ExchangeOrderID, o),
      json::Field("mark_price", &T::MarkPrice, o), json::Field("leverage", &T::Leverage, o),
      json::Field("current_stop", &T::CurrentStop, o),
      json::Field("take_profit", &T::TakeProfit, o),
      json::Field("exchange_position_id", &T::ExchangePositionID, o),
      json::Field("entry_timestamp", &T::EntryTimestamp, o));
}

// The service's answer to an open: the record id that later updates and closes name.
struct RealExecutionRecord {
  std::string ID;
  std::string Status;
};

constexpr auto JsonFields(json::Tag<RealExecutionRecord>) {
  using T = RealExecutionRecord;
  return std::make_tuple(json::Field("id", &T::ID),
                         json::Field("status", &T::Status, json::kOmitEmpty));
}

// One fill inside an update.
struct TrackRealFill {
  double Price = 0;     // always sent
  double Quantity = 0;  // always sent
  double Fee = 0;       // left out when zero
  std::string Side;
  std::string Note;  // redacted when sent
};

constexpr auto JsonFields(json::Tag<TrackRealFill>) {
  using T = TrackRealFill;
  constexpr unsigned o = json::kOmitEmpty;
  return std::make_tuple(json::Field("price", &T::Price), json::Field("quantity", &T::Quantity),
                         json::Field("fee", &T::Fee, o), json::Field("side", &T::Side, o),
                         json::Field("note", &T::Note, o));
}

// A change to an open execution.
struct TrackRealUpdateRequest {
  std::string ID;
  std::string ConnectionID;
  std::optional<TrackRealFill> Fill;
  std::optional<double> CurrentStop;
  std::optional<double> TakeProfit;
  std::optional<double> MarkPrice;
  std::optional<double> UnrealizedPnl;
  std::string Status;
  // Not part of the body: sent as the "Idempotency-Key" header when set, so that an update
  // sent again after an answer that never came is applied once.
  std::string IdempotencyKey;
};

constexpr auto JsonFields(json::Tag<TrackRealUpdateRequest>) {
  using T = TrackRealUpdateRequest;
  constexpr unsigned o = json::kOmitEmpty;
  return std::make_tuple(
      json::Field("id", &T::ID), json::Field("connection_id", &T::ConnectionID, o),
      json::Field("fill", &T::Fill, o), json::Field("current_stop", &T::CurrentStop, o),
      json::Field("take_profit", &T::TakeProfit, o), json::Field("mark_price", &T::MarkPrice, o),
      json::Field("unrealized_pnl", &T::UnrealizedPnl, o), json::Field("status", &T::Status, o));
}

// An execution closed.
struct TrackRealCloseRequest {
  std::string ID;
  std::string ConnectionID;
  std::optional<double> ExitPrice;
  std::optional<double> ExitQuantity;
  std::optional<double> RealizedPnl;
  std::optional<double> RealizedPnlPercent;
  std::optional<double> Fees;
  std::optional<double> Funding;
  std::string Note;         // redacted when sent
  std::string PriceSource;  // where the exit price came from
  std::optional<base::Time> ExitTimestamp;
  // Not part of the body: sent as the "Idempotency-Key" header when set, as for an update.
  std::string IdempotencyKey;
};

constexpr auto JsonFields(json::Tag<TrackRealCloseRequest>) {
  using T = TrackRealCloseRequest;
  constexpr unsigned o = json::kOmitEmpty;
  return std::make_tuple(
      json::Field("id", &T::ID), json::Field("connection_id", &T::ConnectionID, o),
      json::Field("exit_price", &T::ExitPrice, o),
      json::Field("exit_quantity", &T::ExitQuantity, o),
      json::Field("realized_pnl", &T::RealizedPnl, o),
      json::Field("realized_pnl_percent", &T::RealizedPnlPercent, o),
      json::Field("fees", &T::Fees, o), json::Field("funding", &T::Funding, o),
      json::Field("note", &T::Note, o), json::Field("price_source", &T::PriceSource, o),
      json::Field("exit_timestamp", &T::ExitTimestamp, o));
}

// An execution that was attempted and failed, or was refused.
struct TrackRealFailureRequest {
  std::string ConnectionID;
  std::string SubscriptionID;
  std::optional<std::int64_t> CommunitySignalID;
  std::string Venue;
  std::string Symbol;  // always sent
  std::string Side;    // always sent
  std::string Source;
  std::string Reason;  // always sent; redacted when sent
  // Not sent: the texts of this app's own in Reason that the user is to look for on the venue
  // (client order ids), which the redaction of Reason leaves as they are.
  std::vector<std::string> Keep;
};

constexpr auto JsonFields(json::Tag<TrackRealFailureRequest>) {
  using T = TrackRealFailureRequest;
  constexpr unsigned o = json::kOmitEmpty;
  return std::make_tuple(json::Field("connection_id", &T::ConnectionID, o),
                         json::Field("subscription_id", &T::SubscriptionID, o),
                         json::Field("community_signal_id", &T::CommunitySignalID, o),
                         json::Field("venue", &T::Venue, o), json::Field("symbol", &T::Symbol),
                         json::Field("side", &T::Side), json::Field("source", &T::Source, o),
                         json::Field("reason", &T::Reason));
}

// One open position found at a venue.
struct PositionReport {
  std::string Symbol;
  std::string Side;  // "long" or "short"
  double Quantity = 0;
  double EntryPrice = 0;
  double MarkPrice = 0;         // left out when zero
  double UnrealizedPnl = 0;     // left out when zero
  double Leverage = 0;          // left out when zero
  double LiquidationPrice = 0;  // left out when zero
  std::optional<double> StopLoss;
  std::optional<double> TakeProfit;
  std::string MarginMode;
  std::optional<base::Time> OpenedAt;
  std::string ExchangePositionID;
};

constexpr auto JsonFields(json::Tag<PositionReport>) {
  using T = PositionReport;
  constexpr unsigned o = json::kOmitEmpty;
  return std::make_tuple(
      json::Field("symbol", &T::Symbol), json::Field("side", &T::Side),
      json::Field("quantity", &T::Quantity), json::Field("entry_price", &T::EntryPrice),
      json::Field("mark_price", &T::MarkPrice, o),
      json::Field("unrealized_pnl", &T::UnrealizedPnl, o), json::Field("leverage", &T::Leverage, o),
      json::Field("liquidation_price", &T::LiquidationPrice, o),
      json::Field("stop_loss", &T::StopLoss, o), json::Field("take_profit", &T::TakeProfit, o),
      json::Field("margin_mode", &T::MarginMode, o), json::Field("opened_at", &T::OpenedAt, o),
      json::Field("exchange_position_id", &T::ExchangePositionID, o));
}

// The positions of one connection. An empty list is sent as [] and tells the service that
// the venue shows no open position.
struct ReconcilePositionsRequest {
  std::string ConnectionID;
  std::vector<PositionReport> Positions;
  std::string ReconciledAt;  // RFC 3339 text
};

constexpr auto JsonFields(json::Tag<ReconcilePositionsRequest>) {
  using T = ReconcilePositionsRequest;
  return std::make_tuple(json::Field("connection_id", &T::ConnectionID),
                         json::Field("positions", &T::Positions),
                         json::Field("reconciled_at", &T::ReconciledAt, json::kOmitEmpty));
}

// One equity reading of a prop-firm connection.
struct ReportEquityRequest {
  double Balance = 0;  // always sent
  double Equity = 0;   // always sent
  std::optional<base::Time> AsOf;
};

constexpr auto JsonFields(json::Tag<ReportEquityRequest>) {
  using T = ReportEquityRequest;
  return std::make_tuple(json::Field("balance", &T::Balance), json::Field("equity", &T::Equity),
                         json::Field("as_of", &T::AsOf, json::kOmitEmpty));
}

struct ReportEquityResponse {
  bool Accepted = false;
  std::string Reason;
  base::Time CapturedAt;  // the minute the service filed the reading under
  std::string EvaluationID;
};

constexpr auto JsonFields(json::Tag<ReportEquityResponse>) {
  using T = ReportEquityResponse;
  return std::make_tuple(
      json::Field("accepted", &T::Accepted), json::Field("reason", &T::Reason, json::kOmitEmpty),
      json::Field("captured_at", &T::CapturedAt), json::Field("evaluation_id", &T::EvaluationID));
}

// This device is alive.
struct HeartbeatRequest {
  std::string DeviceID;
  std::string AppVersion;
  bool GateArmed = false;
  std::int64_t ConnectionCount = 0;
  std::optional<base::Time> LastPollAt;
  std::string LastError;  // redacted when sent
};

constexpr auto JsonFields(json::Tag<HeartbeatRequest>) {
  using T = HeartbeatRequest;
  constexpr unsigned o = json::kOmitEmpty;
  return std::make_tuple(
      json::Field("device_id", &T::DeviceID), json::Field("app_version", &T::AppVersion, o),
      json::Field("gate_armed", &T::GateArmed),
      json::Field("connection_count", &T::ConnectionCount),
      json::Field("last_poll_at", &T::LastPollAt, o), json::Field("last_error", &T::LastError, o));
}

struct HeartbeatResponse {
  bool Accepted = false;
  std::string Reason;
};

constexpr auto JsonFields(json::Tag<HeartbeatResponse>) {
  using T = HeartbeatResponse;
  return std::make_tuple(json::Field("accepted", &T::Accepted),
                         json::Field("reason", &T::Reason, json::kOmitEmpty));
}

}  // namespace zelvor::zelvor
