// Settings records of the Helmward protection mode: how the AI exit review is gated
// (ProactiveProtectionSettings) and how the candle trail moves stops (TrailingStopSettings),
// with their stored JSON keys and the built-in defaults. The vault persists them and the
// protection pass reads them; the rules that act on them live beside these records.
// Plain values, copied freely between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"

namespace zelvor::trading {

// Helmward operating modes. "review" is known to the cloud service but refused on the desktop.
inline constexpr std::string_view kHelmwardModeAutomated = "automated";
inline constexpr std::string_view kHelmwardModeReview = "review";
inline constexpr std::string_view kHelmwardModeAlertsOnly = "alerts_only";

struct ProactiveProtectionSettings {
  std::string Mode;                     // a Helmward operating mode
  double AutoApproveThreshold = 0;      // AI confidence at which "automated" acts, 0 to 1
  double ProactiveMinProfitPct = 0;     // profit percent at the best price before any review
  double ProactiveDrawdownTrigger = 0;  // give-back, in percent of the best profit
  std::int64_t ProactiveMinHoldMinutes = 0;
  std::int64_t ProactiveCooldownMinutes = 0;  // between gate evaluations of one twin
  double ProactiveMomentumThreshold = 0;
  std::int64_t ProactiveLLMCooldownMinutes = 0;  // between AI reviews of one twin
  std::int64_t ProactiveEvalHourlyLimit = 0;     // AI reviews per clock hour, all twins

  bool operator==(const ProactiveProtectionSettings&) const = default;
};

// Declared out of line (not as a kJsonFields member) so that records deriving from this one
// to share its keys at their own level do not inherit the table.
constexpr auto JsonFields(base::json::Tag<ProactiveProtectionSettings>) {
  using S = ProactiveProtectionSettings;
  namespace json = base::json;
  return std::make_tuple(
      json::Field("mode", &S::Mode),
      json::Field("auto_approve_threshold", &S::AutoApproveThreshold),
      json::Field("proactive_min_profit_pct", &S::ProactiveMinProfitPct),
      json::Field("proactive_drawdown_trigger", &S::ProactiveDrawdownTrigger),
      json::Field("proactive_min_hold_minutes", &S::ProactiveMinHoldMinutes),
      json::Field("proactive_cooldown_minutes", &S::ProactiveCooldownMinutes),
      json::Field("proactive_momentum_threshold", &S::ProactiveMomentumThreshold),
      json::Field("proactive_llm_cooldown_minutes", &S::ProactiveLLMCooldownMinutes),
      json::Field("proactive_eval_hourly_limit", &S::ProactiveEvalHourlyLimit));
}

struct TrailingStopSettings {
  bool Enabled = false;
  std::int64_t LookbackCandles = 0;  // candles averaged by the trail
  std::string CandleInterval;        // "1m", "5m", "15m" or "30m"
  bool BreakevenEnabled = false;
  double BreakevenThresholdPct = 0;  // profit percent that moves the stop to break-even

  bool operator==(const TrailingStopSettings&) const = default;
};

constexpr auto JsonFields(base::json::Tag<TrailingStopSettings>) {
  using S = TrailingStopSettings;
  namespace json = base::json;
  return std::make_tuple(json::Field("enabled", &S::Enabled),
                         json::Field("lookback_candles", &S::LookbackCandles),
                         json::Field("candle_interval", &S::CandleInterval),
                         json::Field("breakeven_enabled", &S::BreakevenEnabled),
                         json::Field("breakeven_threshold_pct", &S::BreakevenThresholdPct));
}

// Alerts only, auto-approve at 0.8, review from 2 % profit after a 30 % give-back, hold 30
// minutes, gate cooldown 15 minutes, momentum 0.5, AI cooldown 30 minutes, 50 reviews an hour.
ProactiveProtectionSettings DefaultProactiveProtectionSettings();

}  // namespace zelvor::trading
