// The checks every writer of protection settings applies before it stores or installs them
// (start-up resolving the vault's settings, the control API saving the protection screen, the
// settings import): the protection mode, and in the Helmward mode the candle-trail and
// proactive-review settings against their allowed values and ranges. A check answers a list of
// field failures, empty when everything is valid; it never fails itself and every check runs,
// so the user sees all problems at once (one field fails at most once).
//
// The range messages are built from the range values below, so they follow them if a range
// changes.
//
// Thread-safety: constants and pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "trading/protection_settings.h"

namespace zelvor::trading {

// The candle intervals the trail accepts, and the Helmward operating modes.
inline constexpr std::array<std::string_view, 4> kTrailingCandleIntervals = {"1m", "5m", "15m",
                                                                             "30m"};
inline constexpr std::array<std::string_view, 3> kHelmwardOperatingModes = {
    kHelmwardModeAutomated, kHelmwardModeReview, kHelmwardModeAlertsOnly};

// Exact, case-sensitive membership of the lists above.
bool IsTrailingCandleInterval(std::string_view interval);
bool IsHelmwardOperatingMode(std::string_view mode);

// An inclusive range; a value is contained when Min <= value <= Max (never NaN).
struct IntRange {
  std::int64_t Min = 0;
  std::int64_t Max = 0;
  constexpr bool Contains(std::int64_t v) const { return Min <= v && v <= Max; }
};
struct FloatRange {
  double Min = 0;
  double Max = 0;
  constexpr bool Contains(double v) const { return Min <= v && v <= Max; }
};

inline constexpr IntRange TrailingLookbackCandlesRange{1, 100};
inline constexpr FloatRange TrailingBreakevenThresholdPctRange{0.1, 20};
inline constexpr FloatRange AutoApproveThresholdRange{0, 1};
inline constexpr FloatRange ProactiveMinProfitPctRange{0.5, 20};
inline constexpr FloatRange ProactiveDrawdownTriggerRange{10, 80};
inline constexpr IntRange ProactiveMinHoldMinutesRange{5, 1440};
inline constexpr IntRange ProactiveCooldownMinutesRange{5, 120};
inline constexpr FloatRange ProactiveMomentumThresholdRange{0.05, 1};
inline constexpr IntRange ProactiveLLMCooldownMinutesRange{5, 240};
inline constexpr IntRange ProactiveEvalHourlyLimitRange{1, 200};

// The least confidence "automated" may act on: below it the AI would close positions on
// verdicts it is barely sure of.
inline constexpr double kAutomatedMinAutoApproveThreshold = 0.7;

// One failed field of a settings check; its text form is "field: message".
struct FieldError {
  std::string Field;
  std::string Message;

  std::string Text() const { return Field + ": " + Message; }

  bool operator==(const FieldError&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("field", &FieldError::Field),
                      base::json::Field("message", &FieldError::Message));
};

// Everything the whole check looks at. AIKeyWorking is the caller's judgement that the user's
// AI key works, which the Helmward mode needs.
struct ProtectionSettingsInput {
  std::string ProtectionMode;  // "off", "basic" or "helmward"
  TrailingStopSettings Trailing;
  ProactiveProtectionSettings Proactive;
  bool AIKeyWorking = false;
};

// "off" and "basic" pass without looking at the Helmward settings; "helmward" collects the AI
// key, the desktop's refusal of "review", then the trailing and proactive failures in order;
// any other mode, the empty one included, is one "protection_mode" failure.
std::vector<FieldError> ValidateProtectionSettings(const ProtectionSettingsInput& in);

// Every field is checked whether or not the trail is enabled; the break-even threshold only
// when break-even is enabled.
std::vector<FieldError> ValidateTrailingStopSettings(const TrailingStopSettings& s);

std::vector<FieldError> ValidateProactiveProtectionSettings(const ProactiveProtectionSettings& s);

}  // namespace zelvor::trading
