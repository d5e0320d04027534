// The user message of the Helmward exit review of a bought option. Where the position prompt
// centres on drawdown from peak profit, this one makes the model attribute the option's profit
// or loss to direction, volatility or time decay first, judge the directional thesis apart
// from the profit or loss, weigh time to expiry and remaining convexity, and name every figure
// that was not measured ("unavailable") instead of guessing it. It has no token budget and
// answers through the record_options_exit_evaluation tool. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "helmwardprompt/prompt.h"

namespace zelvor::helmwardprompt {

// One bought option under review. In the embedded request the entry and mark prices are
// premiums of one contract, the quantity is the contracts held, and the profit and peak
// figures are the option's.
struct OptionsExitRequest : ProactiveExitRequest {
  std::string OptionType;  // "call" or "put"
  std::string Instrument;
  double Strike = 0;              // USD
  base::Time ExpiresAt;           // zero when not set
  double DaysToExpiry = 0;        // 0 or less when not available
  double UnderlyingForward = 0;   // USD for this expiry; 0 or less when not available
  std::optional<double> EntryIV;  // ATM implied volatility at entry, percent
  std::optional<double> CurrentIV;
  std::optional<double> Delta;
  std::optional<double> DailyThetaPct;  // percent of premium per day
  std::string ExitRule;       // "helmward" when the Helmward review itself raised the review
  double ThetaBudgetPct = 0;  // 0 when none was agreed
  std::optional<double> ThetaBudgetConsumedPct;
  base::Time MaxHoldUntil;  // zero when none
  bool ThetaMeasured = false;
  bool ExpiryClamped = false;
  bool MaxHoldProvenanceKnown = false;  // ThetaMeasured and ExpiryClamped are meaningful
  bool RuleTriggered = false;
  std::string RuleReason;
  // HasMomentumScore is meaningful: when set and no score was measured, the prompt says the
  // momentum is unavailable rather than printing 0.
  bool MomentumMeasurementKnown = false;
};

// The user message of the option exit review. Of the settings only the risk tolerance is
// read. A zero clock stands for timeutil::Now().
std::string BuildOptionsExitPrompt(const OptionsExitRequest& req, const MarketContext& ctx,
                                   const HelmwardSettings& settings, base::Time clock = {});

// "unavailable" for a zero time, else "2025-03-28 08:00 UTC".
std::string optionsExpiryLabel(base::Time t);

// How far the forward is in the money for the option's right, in percent of the strike
// (positive means in the money); none when the strike or the forward is not above 0. Only an
// option type of exactly "put" counts as a put.
std::optional<double> MoneynessPct(std::string_view optionType, double strike, double forward);

}  // namespace zelvor::helmwardprompt
