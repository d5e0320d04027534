// The records exchanged with the zelvor cloud service about agents, signals, execution
// configuration, protection events, the user's profile and execution authorization. Keys are
// the service's wire names. Plain values, copied freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace zelvor::zelvor {

namespace json = base::json;

// The structured market snapshot a signal may carry; the client only decodes it and hands it
// on, so the blocks stay JSON trees.
struct MarketSnapshot {
  std::int64_t SnapV = 0;
  base::Time BuiltAt;
  std::string AssetClass;
  // Each block is written only when it holds something, so a snapshot with technicals alone goes
  // back out without the other seven keys.
  json::Value Technicals, Derivatives, OpenInterest, Options, Sentiment, Orderbook, Regime, Global;
};

// One price step on one side of a book. Both numbers are written even at 0.
struct LiquidityLevel {
  double Price = 0;
  double Qty = 0;
};

// The levels keep the order in which they were sent; nothing here sorts them or checks that bids
// lie below asks. FetchedAt stays text and is not parsed on decoding.
struct LiquidityBook {
  std::string Broker;
  std::vector<LiquidityLevel> Bids;
  std::vector<LiquidityLevel> Asks;
  std::string FetchedAt;
};

// Filled in one of two ways: decoded from a page of the service, or built by
// OwnStrategySignal::ToSignal, which sets ten of the members and leaves the rest at their
// defaults. Code reading a Signal must therefore expect the fleet, assessment and liquidity
// members to be empty.
struct Signal {
  // For a signal built by ToSignal this is its creation time in Unix microseconds, so two
  // own-strategy signals created in the same microsecond get the same ID.
  std::int64_t ID = 0;
  std::string Symbol;
  std::string Action;
  std::string Status;
  // Text in both cases. From ToSignal it has lost its fraction of a second: two signals 200 ms
  // apart can show the same CreatedAt while their IDs differ by 200000.
  std::string CreatedAt;
  std::optional<std::string> FleetAgentSlug;
  std::optional<std::string> FleetAgentName;
  std::string Assessment;
  double Confidence = 0;
  std::string Insight;
  // Unset and 0 are different answers: unset is written as null, 0 as 0. The other optional prices
  // here follow the same rule.
  std::optional<double> EntryPrice;
  std::optional<std::string> AgentTicker;
  std::optional<double> AgentEntryPrice;
  std::optional<std::string> ModelTier;
  // Kept as raw JSON, so its shape is not checked against a record type here, and left out on
  // writing when empty.
  json::RawMessage MarketContext;
  // The type is qualified because the member has the same name. Unqualified, the name would mean
  // the type at this point and the member in the finished class, which C++ does not allow.
  std::optional<zelvor::MarketSnapshot> MarketSnapshot;
  std::optional<double> AgentExitPrice;
  std::optional<double> AgentRealizedPLPercent;
  std::optional<double> AgentRealizedPL;
  std::optional<std::string> AgentTradeStatus;
  std::optional<std::string> AgentExitTimestamp;
  std::optional<std::string> AgentOutcome;
  std::optional<double> StopLossPrice;
  std::optional<double> TakeProfitPrice;
  // Qualified for the same reason as MarketSnapshot above.
  std::optional<zelvor::LiquidityBook> LiquidityBook;
  // Three states: true, false and not sent. An explicit false is written back as false, and only
  // the unset state drops the key, so test for presence before reading the value.
  std::optional<bool> LiquidityGateEnabled;
  // A plain number with an optional key: 0 and a missing key both read as 0, and 0 is left out on
  // writing. Unlike the gate flag above, it cannot tell the two apart.
  std::int64_t LiquidityMaxSlippageBps = 0;
  std::string LiquidityFeedErrorMode;
  std::string LiquidityBookSource;
  std::optional<std::string> Intent;
  std::optional<double> CloseFraction;
  std::optional<std::string> DecisionSource;
  // Set (never from JSON) on an item of a page that has an id but could not be read: why, in
  // words. Only ID, and Symbol and Action where they could be read, are filled then; the poller
  // records and reports such a signal instead of acting on it.
  std::string Unreadable;
};

// One page of signals. Limit and Offset are plain numbers, so a page that lacks them reads as 0,
// and all three counters are written even at 0.
struct SignalsResponse {
  std::vector<Signal> Items;
  std::int64_t Total = 0;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

// The slug shares its space with own strategies, which use the "ownstrategy:" prefix;
// IsOwnStrategySlug tells the two kinds apart.
struct FleetAgent {
  std::string Slug;
  std::string Name;
  bool IsFollowed = false;
};

struct FleetAgentsResponse {
  std::vector<FleetAgent> Agents;
  std::int64_t Total = 0;
};

// Execution settings for one agent. Take profit and stop loss each come as a flag with an optional
// type and value. The flag is written in either state while the other two may be absent, and
// nothing here ties them together, so an enabled flag does not guarantee a value.
struct ExecAgentConfig {
  std::string AgentSlug;
  std::string AgentName;
  std::string CommunityStrategyID;
  std::string SubscriptionID;
  std::string ConnectionID;
  std::string BrokerType;
  bool IsTestnet = false;
  bool MarginEnabled = false;
  double MaxLeverage = 0;
  std::string QuantityType;
  // A set 0 is kept and written as 0; only an unset value drops the key.
  std::optional<double> QuantityValue;
  std::optional<double> PositionSizeOverride;
  bool TakeProfitEnabled = false;
  std::optional<std::string> TakeProfitType;
  std::optional<double> TakeProfitValue;
  bool StopLossEnabled = false;
  std::optional<std::string> StopLossType;
  std::optional<double> StopLossValue;
  // The two modes are plain strings, not an enumeration, so an unfamiliar word from the service
  // decodes without error and has to be handled where the mode is used.
  std::string OpposingSideMode;
  std::string OpposingSideReadErrorMode;
  // Unset means the key was absent or null, which is not the same as a limit of 0. Compare against
  // the number only after checking that it is there.
  std::optional<double> MaxNotionalUSD;
  std::optional<std::string> ExchangeBaseURL;
};

struct ExecutionConfigResponse {
  std::vector<ExecAgentConfig> Items;
  std::int64_t Total = 0;
};

// One record shape serves the different event types, so the numbers are optional and an event
// carries just those it has. A moved stop, for instance, may have PreviousStop 60000 and NewStop
// 61000 with no ClosePercentage.
struct ProtectionEvent {
  std::string ID;
  std::string EventType;
  std::string Symbol;
  std::string ActionTaken;
  std::optional<double> ClosePercentage;
  std::optional<double> ExecutedCloseFraction;
  std::optional<double> PreviousStop;
  std::optional<double> NewStop;
  std::optional<double> MarkPrice;
  std::optional<double> UnrealizedPnl;
  std::optional<double> PeakPnl;
  std::optional<double> CurrentPnl;
  std::optional<double> DrawdownPct;
  // A plain string with an optional key: missing and empty look the same after decoding, and both
  // are left out on writing. Reasoning and ActionTaken behave likewise.
  std::string TriggerReason;
  std::string Reasoning;
  std::optional<double> Confidence;
  std::string CreatedAt;
};

struct ProtectionEventsResponse {
  std::vector<ProtectionEvent> Items;
  std::int64_t Total = 0;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

// The two names are nullable: an unset one is written as null and its key stays. The remaining
// members are plain and are written even when empty.
struct UserProfile {
  std::string Email;
  std::optional<std::string> FirstName;
  std::optional<std::string> LastName;
  std::string Role;
  bool EmailVerified = false;
  std::string CreatedAt;
};

// The service's statement on consent to automatic execution. The verdict rests on Required,
// PausedReason, Authorized and ExpiresAt, looked at in that order. DaysUntilExpiry and
// NeedsRenewal do not affect it, so changing them never blocks or allows execution.
struct ExecutionAuthorization {
  bool Authorized = false;
  // When false, the verdict is authorized and the other members are not looked at, not even a
  // pause reason.
  bool Required = false;
  // Kept as RFC 3339 text and parsed at each check. Unset means no end. The expiry instant itself
  // already counts as expired: with an expiry of 12:00:00, 11:59:59 passes and 12:00:00 is
  // refused.
  std::optional<std::string> ExpiresAt;
  std::int64_t DaysUntilExpiry = 0;
  bool NeedsRenewal = false;
  // An empty text counts as not paused. A non-empty one is put word for word into the refusal
  // reason, so "billing" gives "auto-execution paused (billing); renew to resume".
  std::optional<std::string> PausedReason;
};

// Without an Authorization block nothing is required, and the verdict is authorized with an empty
// reason.
struct Entitlements {
  std::optional<ExecutionAuthorization> Authorization;

  // The reason is filled only on refusal. A default-made verdict refuses, so a path that forgets
  // to set the flag does not grant anything.
  struct Verdict {
    bool authorized = false;
    std::string reason;
  };
  // Whether automatic execution is authorized at the given time, and why not. A required
  // authorization whose flag is false is never authorized: consent is not assumed.
  Verdict ExecutionAuthorized(const base::Time& now) const;
};

// Own strategies are presented as agents under the slug "ownstrategy:" + id.
inline constexpr std::string_view kOwnStrategyPrefix = "ownstrategy:";
// Adds the prefix without checking the id. An empty id yields the bare prefix, which
// parseOwnStrategyID rejects, so only a non-empty id survives the way there and back.
std::string OwnStrategySlug(std::string_view strategy_id);
// The id after the prefix, when the slug has the prefix and a non-empty id.
std::optional<std::string> parseOwnStrategyID(std::string_view slug);
// Follows parseOwnStrategyID, so a slug it accepts is sure to yield an id; "ownstrategy:" alone is
// refused.
bool IsOwnStrategySlug(std::string_view slug);

// A number given directly, or as {"value": n}; nothing for anything else.
std::optional<double> numericFromRawJSON(const json::RawMessage& raw);

// The strategy list answer and the own-strategy signal list answer.
struct OwnStrategy {
  std::string ID;
  std::string Name;
  bool IsActive = false;
};
struct OwnStrategiesResponse {
  std::vector<OwnStrategy> Strategies;
};
// An own-strategy signal as the service sends it, before ToSignal brings it into the common form.
// Stop and target stay undecoded here because they can arrive in more than one shape.
struct OwnStrategySignal {
  std::string Ticker;
  std::string Action;
  std::string Status;
  std::optional<double> SignalPrice;
  // When set, it is the stop that ToSignal uses, and StopLoss is not looked at.
  std::optional<double> StopPrice;
  // May be a bare number such as 95.5 or an object such as {"value": 95.5}. Held raw, an unusable
  // shape costs this signal its stop and does not fail the decoding of the whole page. TakeProfit
  // is handled the same way.
  json::RawMessage StopLoss;
  json::RawMessage TakeProfit;
  std::string CreatedAtText;  // the time stamp as sent; parsed by ToSignal
  std::optional<std::string> Intent;
  std::optional<double> CloseFraction;

  // The signal the poller sees: id = creation time in Unix microseconds, created_at in whole
  // seconds in the sender's offset. Fails when the time stamp does not parse.
  base::Result<Signal> ToSignal() const;
};
// Unlike SignalsResponse this carries no total, limit or offset, so it offers no count to page by.
struct OwnStrategySignalsResponse {
  std::vector<OwnStrategySignal> Signals;
};

// ---- JSON forms ----

constexpr auto JsonFields(json::Tag<MarketSnapshot>) {
  using T = MarketSnapshot;
  // The json library finds this table by the Tag type and uses it for both reading and writing.
  // Keys are written in the order listed, so moving an entry changes the output. A field without a
  // flag is written even when empty; kOmitEmpty leaves an empty one out.
  return std::make_tuple(json::Field("snap_v", &T::SnapV), json::Field("built_at", &T::BuiltAt),
                         json::Field("asset_class", &T::AssetClass, json::kOmitEmpty),
                         json::Field("technicals", &T::Technicals, json::kOmitEmpty),
                         json::Field("derivatives", &T::Derivatives, json::kOmitEmpty),
                         json::Field("open_interest", &T::OpenInterest, json::kOmitEmpty),
                         json::Field("options", &T::Options, json::kOmitEmpty),
                         json::Field("sentiment", &T::Sentiment, json::kOmitEmpty),
                         json::Field("orderbook", &T::Orderbook, json::kOmitEmpty),
                         json::Field("regime", &T::Regime, json::kOmitEmpty),
                         json::Field("global", &T::Global, json::kOmitEmpty));
}

constexpr auto JsonFields(json::Tag<LiquidityLevel>) {
  return std::make_tuple(json::Field("price", &LiquidityLevel::Price),
                         json::Field("qty", &LiquidityLevel::Qty));
}

constexpr auto JsonFields(json::Tag<LiquidityBook>) {
  using T = LiquidityBook;
  return std::make_tuple(json::Field("broker", &T::Broker), json::Field("bids", &T::Bids),
                         json::Field("asks", &T::Asks), json::Field("fetched_at", &T::FetchedAt));
}

constexpr auto JsonFields(json::Tag<Signal>) {
  using T = Signal;
  // Short name for the flag that separates the two groups below: with it an unset optional loses
  // its key, without it the key stays with null.
  constexpr unsigned o = json::kOmitEmpty;
  // Unreadable is absent from this table on purpose: it is local state, so a key of that name from
  // the service cannot set it and it is not sent out.
  return std::make_tuple(
      json::Field("id", &T::ID), json::Field("symbol", &T::Symbol),
      json::Field("action", &T::Action), json::Field("status", &T::Status),
      json::Field("created_at", &T::CreatedAt), json::Field("fleet_agent_slug", &T::FleetAgentSlug),
      json::Field("fleet_agent_name", &T::FleetAgentName),
      json::Field("assessment", &T::Assessment), json::Field("confidence", &T::Confidence),
      json::Field("insight", &T::Insight), json::Field("entry_price", &T::EntryPrice),
      json::Field("agent_ticker", &T::AgentTicker),
      json::Field("agent_entry_price", &T::AgentEntryPrice),
      json::Field("model_tier", &T::ModelTier), json::Field("market_context", &T::MarketContext, o),
      json::Field("market_snapshot", &T::MarketSnapshot, o),
      json::Field("agent_exit_price", &T::AgentExitPrice),
      json::Field("agent_realized_pl_percent", &T::AgentRealizedPLPercent),
      json::Field("agent_realized_pl", &T::AgentRealizedPL),
      json::Field("agent_trade_status", &T::AgentTradeStatus),
      json::Field("agent_exit_timestamp", &T::AgentExitTimestamp),
      json::Field("agent_outcome", &T::AgentOutcome),
      json::Field("stop_loss_price", &T::StopLossPrice),
      json::Field("take_profit_price", &T::TakeProfitPrice),
      json::Field("liquidity_book", &T::LiquidityBook, o),
      json::Field("liquidity_gate_enabled", &T::LiquidityGateEnabled, o),
      json::Field("liquidity_max_slippage_bps", &T::LiquidityMaxSlippageBps, o),
      json::Field("liquidity_feed_error_mode", &T::LiquidityFeedErrorMode, o),
      json::Field("liquidity_book_source", &T::LiquidityBookSource, o),
      json::Field("intent", &T::Intent), json::Field("close_fraction", &T::CloseFraction),
      json::Field("decision_source", &T::DecisionSource));
}

constexpr auto JsonFields(json::Tag<SignalsResponse>) {
  using T = SignalsResponse;
  // Each item goes through the table of Signal, so that table must be declared before a page is
  // decoded or written.
  return std::make_tuple(json::Field("items", &T::Items), json::Field("total", &T::Total),
                         json::Field("limit", &T::Limit), json::Field("offset", &T::Offset));
}

constexpr auto JsonFields(json::Tag<FleetAgent>) {
  using T = FleetAgent;
  return std::make_tuple(json::Field("slug", &T::Slug), json::Field("name", &T::Name),
                         json::Field("is_followed", &T::IsFollowed));
}

constexpr auto JsonFields(json::Tag<FleetAgentsResponse>) {
  return std::make_tuple(json::Field("agents", &FleetAgentsResponse::Agents),
                         json::Field("total", &FleetAgentsResponse::Total));
}

constexpr auto JsonFields(json::Tag<ExecAgentConfig>) {
  using T = ExecAgentConfig;
  // Marks the settings that may be missing. The flags, ids and mode strings carry no mark and are
  // written even when false or empty.
  constexpr unsigned o = json::kOmitEmpty;
  return std::make_tuple(
      json::Field("agent_slug", &T::AgentSlug), json::Field("agent_name", &T::AgentName),
      json::Field("community_strategy_id", &T::CommunityStrategyID),
      json::Field("subscription_id", &T::SubscriptionID),
      json::Field("connection_id", &T::ConnectionID), json::Field("broker_type", &T::BrokerType),
      json::Field("is_testnet", &T::IsTestnet), json::Field("margin_enabled", &T::MarginEnabled),
      json::Field("max_leverage", &T::MaxLeverage), json::Field("quantity_type", &T::QuantityType),
      json::Field("quantity_value", &T::QuantityValue, o),
      json::Field("position_size_override", &T::PositionSizeOverride, o),
      json::Field("take_profit_enabled", &T::TakeProfitEnabled),
      json::Field("take_profit_type", &T::TakeProfitType, o),
      json::Field("take_profit_value", &T::TakeProfitValue, o),
      json::Field("stop_loss_enabled", &T::StopLossEnabled),
      json::Field("stop_loss_type", &T::StopLossType, o),
      json::Field("stop_loss_value", &T::StopLossValue, o),
      json::Field("opposing_side_mode", &T::OpposingSideMode),
      json::Field("opposing_side_read_error_mode", &T::OpposingSideReadErrorMode),
      json::Field("max_notional_usd", &T::MaxNotionalUSD, o),
      json::Field("exchange_base_url", &T::ExchangeBaseURL, o));
}

constexpr auto JsonFields(json::Tag<ExecutionConfigResponse>) {
  return std::make_tuple(json::Field("items", &ExecutionConfigResponse::Items),
                         json::Field("total", &ExecutionConfigResponse::Total));
}

constexpr auto JsonFields(json::Tag<ProtectionEvent>) {
  using T = ProtectionEvent;
  // Only id, event_type, symbol and created_at go without the mark, so those four keys are present
  // in each written event.
  constexpr unsigned o = json::kOmitEmpty;
  return std::make_tuple(
      json::Field("id", &T::ID), json::Field("event_type", &T::EventType),
      json::Field("symbol", &T::Symbol), json::Field("action_taken", &T::ActionTaken, o),
      json::Field("close_percentage", &T::ClosePercentage, o),
      json::Field("executed_close_fraction", &T::ExecutedCloseFraction, o),
      json::Field("previous_stop", &T::PreviousStop, o), json::Field("new_stop", &T::NewStop, o),
      json::Field("mark_price", &T::MarkPrice, o),
      json::Field("unrealized_pnl", &T::UnrealizedPnl, o), json::Field("peak_pnl", &T::PeakPnl, o),
      json::Field("current_pnl", &T::CurrentPnl, o),
      json::Field("drawdown_pct", &T::DrawdownPct, o),
      json::Field("trigger_reason", &T::TriggerReason, o),
      json::Field("reasoning", &T::Reasoning, o), json::Field("confidence", &T::Confidence, o),
      json::Field("created_at", &T::CreatedAt));
}

constexpr auto JsonFields(json::Tag<ProtectionEventsResponse>) {
  using T = ProtectionEventsResponse;
  return std::make_tuple(json::Field("items", &T::Items), json::Field("total", &T::Total),
                         json::Field("limit", &T::Limit), json::Field("offset", &T::Offset));
}

constexpr auto JsonFields(json::Tag<UserProfile>) {
  using T = UserProfile;
  // No entry carries the omit flag, so all six keys are written; a missing last name becomes null.
  return std::make_tuple(json::Field("email", &T::Email), json::Field("first_name", &T::FirstName),
                         json::Field("last_name", &T::LastName), json::Field("role", &T::Role),
                         json::Field("email_verified", &T::EmailVerified),
                         json::Field("created_at", &T::CreatedAt));
}

constexpr auto JsonFields(json::Tag<ExecutionAuthorization>) {
  using T = ExecutionAuthorization;
  // Only the expiry and the pause reason drop out when unset. The two flags, the day count and
  // needs_renewal are written even at false or 0.
  constexpr unsigned o = json::kOmitEmpty;
  return std::make_tuple(json::Field("authorized", &T::Authorized),
                         json::Field("required", &T::Required),
                         json::Field("expires_at", &T::ExpiresAt, o),
                         json::Field("days_until_expiry", &T::DaysUntilExpiry),
                         json::Field("needs_renewal", &T::NeedsRenewal),
                         json::Field("paused_reason", &T::PausedReason, o));
}

// With the block unset the whole record is written as {}, and {} reads back as no authorization
// block.
constexpr auto JsonFields(json::Tag<Entitlements>) {
  return std::make_tuple(
      json::Field("authorization", &Entitlements::Authorization, json::kOmitEmpty));
}

constexpr auto JsonFields(json::Tag<OwnStrategy>) {
  using T = OwnStrategy;
  return std::make_tuple(json::Field("id", &T::ID), json::Field("name", &T::Name),
                         json::Field("is_active", &T::IsActive));
}

constexpr auto JsonFields(json::Tag<OwnStrategiesResponse>) {
  return std::make_tuple(json::Field("strategies", &OwnStrategiesResponse::Strategies));
}

constexpr auto JsonFields(json::Tag<OwnStrategySignal>) {
  using T = OwnStrategySignal;
  // created_at goes into CreatedAtText as plain text. A malformed time stamp therefore passes
  // decoding and fails later in ToSignal, for that one signal, instead of rejecting the page.
  return std::make_tuple(
      json::Field("ticker", &T::Ticker), json::Field("action", &T::Action),
      json::Field("status", &T::Status), json::Field("signal_price", &T::SignalPrice),
      json::Field("stop_price", &T::StopPrice), json::Field("stop_loss", &T::StopLoss),
      json::Field("take_profit", &T::TakeProfit), json::Field("created_at", &T::CreatedAtText),
      json::Field("intent", &T::Intent), json::Field("close_fraction", &T::CloseFraction));
}

constexpr auto JsonFields(json::Tag<OwnStrategySignalsResponse>) {
  return std::make_tuple(json::Field("signals", &OwnStrategySignalsResponse::Signals));
}

}  // namespace zelvor::zelvor
