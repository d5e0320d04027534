/*
 * Turns settings into a list of field failures. ValidateProtectionSettings picks the path by
 * protection mode and, for "helmward", appends the results of the trailing and proactive
 * validators to its own findings. Those two add one FieldError per failing field in a fixed order,
 * which the combined list keeps. Calls share no mutable state: the limits are compile-time
 * constants and each call builds its own vector.
 */
#include "trading/protection_checks.h"

#include <algorithm>

#include "base/format.h"

namespace zelvor::trading {

namespace {

// The limits go into the text through %d, so {1, 100} reads "must be between 1 and 100".
FieldError intErr(std::string field, IntRange r) {
  return FieldError{std::move(field), base::Sprintf("must be between %d and %d", r.Min, r.Max)};
}

// %g drops trailing zeros, so {0.1, 20} reads "must be between 0.1 and 20".
FieldError floatErr(std::string field, FloatRange r) {
  return FieldError{std::move(field), base::Sprintf("must be between %g and %g", r.Min, r.Max)};
}

}  // namespace

bool IsTrailingCandleInterval(std::string_view interval) {
  return std::ranges::find(kTrailingCandleIntervals, interval) != kTrailingCandleIntervals.end();
}

bool IsHelmwardOperatingMode(std::string_view mode) {
  return std::ranges::find(kHelmwardOperatingModes, mode) != kHelmwardOperatingModes.end();
}

std::vector<FieldError> ValidateTrailingStopSettings(const TrailingStopSettings& s) {
  std::vector<FieldError> errs;
  if (!IsTrailingCandleInterval(s.CandleInterval)) {
    errs.push_back({"candle_interval", "must be one of: 1m, 5m, 15m, 30m"});
  }
  if (!TrailingLookbackCandlesRange.Contains(s.LookbackCandles)) {
    errs.push_back(intErr("lookback_candles", TrailingLookbackCandlesRange));
  }
  // A threshold left at its default 0 is below the 0.1 minimum, so without the BreakevenEnabled
  // test a trail with break-even off and no threshold would be rejected.
  if (s.BreakevenEnabled && !TrailingBreakevenThresholdPctRange.Contains(s.BreakevenThresholdPct)) {
    errs.push_back(floatErr("breakeven_threshold_pct", TrailingBreakevenThresholdPctRange));
  }
  return errs;
}

std::vector<FieldError> ValidateProactiveProtectionSettings(const ProactiveProtectionSettings& s) {
  std::vector<FieldError> errs;
  if (!IsHelmwardOperatingMode(s.Mode)) {
    errs.push_back({"mode", "must be 'automated', 'review', or 'alerts_only'"});
  }
  // One chain, so the field fails at most once: 1.2 or NaN stops at the range message, while 0.65
  // is in range and goes on to the automated floor.
  if (!AutoApproveThresholdRange.Contains(s.AutoApproveThreshold)) {
    errs.push_back(floatErr("auto_approve_threshold", AutoApproveThresholdRange));
  } else if (s.Mode == kHelmwardModeAutomated &&
             s.AutoApproveThreshold < kAutomatedMinAutoApproveThreshold) {
    errs.push_back({"auto_approve_threshold", "must be at least 0.70 when using automated mode"});
  }
  if (!ProactiveMinProfitPctRange.Contains(s.ProactiveMinProfitPct)) {
    errs.push_back(floatErr("proactive_min_profit_pct", ProactiveMinProfitPctRange));
  }
  if (!ProactiveDrawdownTriggerRange.Contains(s.ProactiveDrawdownTrigger)) {
    errs.push_back(floatErr("proactive_drawdown_trigger", ProactiveDrawdownTriggerRange));
  }
  if (!ProactiveMinHoldMinutesRange.Contains(s.ProactiveMinHoldMinutes)) {
    errs.push_back(intErr("proactive_min_hold_minutes", ProactiveMinHoldMinutesRange));
  }
  if (!ProactiveCooldownMinutesRange.Contains(s.ProactiveCooldownMinutes)) {
    errs.push_back(intErr("proactive_cooldown_minutes", ProactiveCooldownMinutesRange));
  }
  if (!ProactiveMomentumThresholdRange.Contains(s.ProactiveMomentumThreshold)) {
    errs.push_back(floatErr("proactive_momentum_threshold", ProactiveMomentumThresholdRange));
  }
  if (!ProactiveLLMCooldownMinutesRange.Contains(s.ProactiveLLMCooldownMinutes)) {
    errs.push_back(intErr("proactive_llm_cooldown_minutes", ProactiveLLMCooldownMinutesRange));
  }
  if (!ProactiveEvalHourlyLimitRange.Contains(s.ProactiveEvalHourlyLimit)) {
    errs.push_back(intErr("proactive_eval_hourly_limit", ProactiveEvalHourlyLimitRange));
  }
  return errs;
}

std::vector<FieldError> ValidateProtectionSettings(const ProtectionSettingsInput& in) {
  if (in.ProtectionMode == "off" || in.ProtectionMode == "basic") return {};
  if (in.ProtectionMode != "helmward") {
    return {{"protection_mode", "must be 'off', 'basic', or 'helmward'"}};
  }
  std::vector<FieldError> errs;
  if (!in.AIKeyWorking) {
    errs.push_back({"ai_key", "Proactive protection (Helmward) needs a working AI key"});
  }
  // The proactive validator accepts "review" as a known mode, so the desktop's refusal has to be
  // made here. One value cannot cause both mode failures.
  if (in.Proactive.Mode == kHelmwardModeReview) {
    errs.push_back({"mode", "must be 'alerts_only' or 'automated' on the desktop"});
  }
  // The loop keeps the returned vector alive until it ends, so its elements can be moved from.
  for (FieldError& e : ValidateTrailingStopSettings(in.Trailing)) errs.push_back(std::move(e));
  for (FieldError& e : ValidateProactiveProtectionSettings(in.Proactive)) {
    errs.push_back(std::move(e));
  }
  return errs;
}

}  // namespace zelvor::trading
