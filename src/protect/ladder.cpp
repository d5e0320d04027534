// The Helmward gate ladder and its small pure helpers.

#include "protect/ladder.h"

#include <cmath>

namespace zelvor::protect {
namespace {

// Fractional and signed. A start that lies after the end gives a negative value, which the hold
// and cooldown gates treat as too recent.
double minutesBetween(base::Time from, base::Time to) { return to.Sub(from).Minutes(); }

}  // namespace

// Only records the stage. The final verdict is left to the caller, since later gates may still
// stop the ladder.
void Pass(GateTrace& trace, std::string_view stage, std::string_view reason,
          std::optional<double> observed, std::optional<double> threshold) {
  trace.Decisions.push_back(GateDecision{.Stage = std::string(stage),
                                         .Passed = true,
                                         .Reason = std::string(reason),
                                         .Observed = observed,
                                         .Threshold = threshold});
}

// Records the failed stage and closes the trace with it, for example as "stopped_at:momentum". It
// always returns false, so a gate can record and refuse in one return statement.
bool Stop(GateTrace& trace, std::string_view stage, std::string_view reason,
          std::optional<double> observed, std::optional<double> threshold) {
  trace.Decisions.push_back(GateDecision{.Stage = std::string(stage),
                                         .Passed = false,
                                         .Reason = std::string(reason),
                                         .Observed = observed,
                                         .Threshold = threshold});
  trace.TerminalVerdict = "stopped_at:" + std::string(stage);
  trace.StoppedAtStage = std::string(stage);
  trace.Reason = std::string(reason);
  return false;
}

// Runs the gates in a fixed order and returns at the first that stops, so the trace lists the
// stages passed and at most one failure at its end. A missing timestamp passes its gate, and a
// value exactly at a limit passes too, except that a peak profit of 0 is refused.
bool RunTier1(GateTrace& t, const LadderInput& in, base::Time now, base::Time venue_now) {
  if (in.SyncedAt) {
    const double age = now.Sub(*in.SyncedAt).Seconds();
    const double limit = DefaultStalenessThreshold.Seconds();
    if (age > limit) return Stop(t, "staleness", "position sync data is stale", age, limit);
    Pass(t, "staleness", "sync data is fresh", age, limit);
  } else {
    Pass(t, "staleness", "no sync timestamp available for this broker");
  }

  // Looks at the peak, not at the current profit: a position that once reached the minimum and has
  // since fallen back is the kind worth evaluating.
  if (in.PeakPnLPct < in.MinProfitPct) {
    return Stop(t, "min_profit", "peak profit never reached minimum threshold", in.PeakPnLPct,
                in.MinProfitPct);
  }
  Pass(t, "min_profit", "peak profit cleared minimum threshold", in.PeakPnLPct, in.MinProfitPct);

  if (in.PositionOpenedAt) {
    // Held time is taken against venue_now, unlike the sync age and the cooldown, which use now.
    const double held = minutesBetween(*in.PositionOpenedAt, venue_now);
    const double need = static_cast<double>(in.MinHoldMinutes);
    if (need > held) return Stop(t, "min_hold", "position too new to evaluate", held, need);
    Pass(t, "min_hold", "hold duration sufficient", held, need);
  } else {
    Pass(t, "min_hold", "no open timestamp available");
  }

  if (in.LastEvaluatedAt) {
    const double since = minutesBetween(*in.LastEvaluatedAt, now);
    const double need = static_cast<double>(in.CooldownMinutes);
    if (need > since) return Stop(t, "eval_cooldown", "evaluated too recently", since, need);
    Pass(t, "eval_cooldown", "eval cooldown elapsed", since, need);
  } else {
    Pass(t, "eval_cooldown", "never evaluated");
  }

  // Without a positive peak the drawdown is computed as 0 and would stop here with a misleading
  // reason. Such a position goes on to the next gate, which names the real cause.
  if (in.PeakPnL > 0 && in.DrawdownPct < in.DrawdownTriggerPct) {
    return Stop(t, "drawdown_trigger", "drawdown from peak below trigger", in.DrawdownPct,
                in.DrawdownTriggerPct);
  }
  Pass(t, "drawdown_trigger", "drawdown from peak reached trigger", in.DrawdownPct,
       in.DrawdownTriggerPct);

  if (in.PeakPnL <= 0) {
    return Stop(t, "peak_positive", "no positive peak PnL recorded", in.PeakPnL, 0.0);
  }
  Pass(t, "peak_positive", "positive peak PnL recorded", in.PeakPnL);
  return true;
}

double EffectiveMomentumThreshold(double per_user) {
  // A not-a-number compares false and so takes the default too.
  return per_user > 0 ? per_user : 0.5;
}

// Zero or a negative number of minutes selects the default; it does not switch the cooldown off.
base::Duration EffectiveLLMCooldown(std::int64_t per_user_minutes) {
  return per_user_minutes > 0 ? base::Minute * per_user_minutes : DefaultLLMCooldown;
}

// As with the cooldown, 0 means the default limit, not "no calls" or "no limit".
int EffectiveEvalHourlyLimit(std::int64_t per_user) {
  return per_user > 0 ? static_cast<int>(per_user) : DefaultEvalHourlyLimit;
}

// count is the number of calls already made: with a limit of 50, a count of 49 is allowed and 50
// is not.
bool RateLimitAllowed(int count, int limit) { return count < limit; }

// The score goes into the trace before the comparison, so it is reported even when the gate stops.
bool MomentumGate(GateTrace& t, double score, double per_user_threshold) {
  const double threshold = EffectiveMomentumThreshold(per_user_threshold);
  t.MomentumScore = score;
  if (score < threshold) {
    return Stop(t, "momentum", "momentum reversal score below threshold", score, threshold);
  }
  Pass(t, "momentum", "momentum reversal confirmed", score, threshold);
  return true;
}

bool LLMCooldownGate(GateTrace& t, std::optional<base::Time> last_llm,
                     std::int64_t per_user_minutes, base::Time now) {
  if (!last_llm) {
    Pass(t, "llm_cooldown", "never LLM-evaluated");
    return true;
  }
  const double cooldown = EffectiveLLMCooldown(per_user_minutes).Minutes();
  const double since = minutesBetween(*last_llm, now);
  if (cooldown > since)
    return Stop(t, "llm_cooldown", "LLM evaluated too recently", since, cooldown);
  Pass(t, "llm_cooldown", "LLM cooldown elapsed", since, cooldown);
  return true;
}

// The caller has already compared the count with the limit, so the trace shows the limit but no
// observed value.
bool RateLimitGate(GateTrace& t, bool allowed, int limit) {
  if (!allowed) {
    return Stop(t, "rate_limit", "hourly evaluation limit reached", std::nullopt,
                static_cast<double>(limit));
  }
  Pass(t, "rate_limit", "within hourly rate limit", std::nullopt, static_cast<double>(limit));
  return true;
}

// The share of the available indicators that speak against the position. Each weighs 0.25, and a
// missing one is left out of both sums. A long with an RSI of 75, a positive histogram and nothing
// else scores 0.25 / 0.5 = 0.5.
double MomentumReversalScore(const std::optional<zelvor::OHLCVTechnicals>& tech,
                             std::string_view side) {
  const bool isLong = side == "long";
  // An unknown side or no technicals at all gives a neutral 0.5, unlike technicals without a
  // single usable indicator, which give 0 at the end.
  if ((!isLong && side != "short") || !tech) return 0.5;
  double score = 0;
  double weight = 0;
  auto indicator = [&](bool against) {
    weight += 0.25;
    if (against) score += 0.25;
  };
  if (tech->RSI14) {
    const double rsi = *tech->RSI14;
    // Both ends count against the position: for a long, above 70 as well as below 40; for a short,
    // the mirror image.
    indicator(isLong ? (rsi > 70 || rsi < 40) : (rsi < 30 || rsi > 60));
  }
  if (tech->MACDHistogram) {
    const double h = *tech->MACDHistogram;
    indicator(isLong ? h < 0 : h > 0);
  }
  // A neutral or empty trend is not counted at all, so it does not pull the score down.
  if (!tech->Trend.empty() && tech->Trend != "neutral") {
    indicator(tech->Trend == (isLong ? "bearish" : "bullish"));
  }
  if (tech->SMA20 && tech->CurrentPrice > 0) {
    indicator(isLong ? tech->CurrentPrice < *tech->SMA20 : tech->CurrentPrice > *tech->SMA20);
  }
  // Avoids dividing 0 by 0, which would give not-a-number.
  if (weight == 0) return 0;
  return score / weight;
}

// The age runs from the close of the one-minute candle, a minute after it opened. An age equal to
// the limit is still fresh, and so is a candle that closes after now.
bool CandlesFresh(base::Time newest_open, base::Time now) {
  return now.Sub(newest_open.Add(base::Minute)) <= CandleFreshness;
}

std::pair<double, bool> CandleTrailStop(std::string_view side, double entry,
                                        std::optional<double> current_stop,
                                        std::span<const trading::BinanceKline> candles,
                                        int interval_minutes, int lookback) {
  const std::vector<trading::Candle> agg = trading::Aggregate1mCandles(candles, interval_minutes);
  // A stop that is missing or 0 makes the trail start from the entry.
  const double current = current_stop && *current_stop != 0 ? *current_stop : entry;
  return trading::ComputeNextStopLoss(side == "short" ? "short" : "long", current, agg, lookback);
}

// The price move alone, without quantity. It divides by entry, so the caller must rule out 0
// first: BreakevenDue does so itself, and EvaluateHelmward before it gets here.
double PnLPct(std::string_view side, double entry, double mark) {
  if (side == "short") return (entry - mark) / entry * 100;
  return (mark - entry) / entry * 100;
}

// The percentage is returned even when no move is due. A threshold met exactly is enough.
std::pair<bool, double> BreakevenDue(std::string_view side, double entry, double mark,
                                     std::optional<double> stop, double threshold_pct) {
  if (entry <= 0) return {false, 0};
  const double pct = PnLPct(side, entry, mark);
  if (pct < threshold_pct) return {false, pct};
  if (!stop) return {true, pct};
  // A stop at the entry or on its profitable side stays, since break-even would loosen it: a long
  // with entry 100 and a stop of 100.5 is not moved.
  if (side == "short" ? *stop <= entry : *stop >= entry) return {false, pct};
  return {true, pct};
}

// Passes 100 once a gain has turned into a loss: a peak of 10 and a current -5 give 150. Without a
// positive peak there is nothing to give back, and the early return avoids the division.
double DrawdownFromPeakPct(double peak_profit, double current_profit) {
  if (peak_profit <= 0) return 0;
  return (peak_profit - current_profit) / peak_profit * 100;
}

// The order decides the reason given. The mode comes first, so outside "automated" even a hold
// verdict is reported as an alert. The assessment comes before the confidence, so only a verdict
// that wanted to act can fail on low confidence.
Outcome ExecutionOutcome(std::string_view mode, std::string_view assessment, double confidence,
                         double threshold) {
  if (mode != "automated") {
    return {.ActionTaken = "alert",
            .ExecutionStatus = "not_executed",
            .NotExecutedReason = "protection_alert_only"};
  }
  const bool acting = assessment == "take_profit" || assessment == "partial_tp";
  if (!acting) {
    return {.ActionTaken = "hold",
            .ExecutionStatus = "not_executed",
            .NotExecutedReason = "protection_hold"};
  }
  if (confidence < threshold) {
    return {.ActionTaken = "hold",
            .ExecutionStatus = "not_executed",
            .NotExecutedReason = "confidence_below_threshold"};
  }
  if (assessment == "take_profit") {
    return {.ActionTaken = "exit", .ExecutionStatus = "executed", .ExecutedAction = "exit"};
  }
  return {.ActionTaken = "partial_exit",
          .ExecutionStatus = "executed",
          .ExecutedAction = "partial_exit"};
}

// A missing fraction closes half. Otherwise the result stays between 0.1 and 1, so an acting
// verdict never closes nothing or more than the position.
double ResolveCloseFraction(std::optional<double> fraction) {
  if (!fraction) return 0.5;
  if (*fraction < 0.1) return 0.1;
  if (*fraction >= 1) return 1;
  return *fraction;
}

}  // namespace zelvor::protect
