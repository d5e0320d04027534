// The Helmward evaluation of one position and the action an AI verdict maps to.

#include "protect/helmward.h"

#include "base/format.h"

namespace zelvor::protect {
namespace {

// Lets the note that the trail is waiting follow a break-even text instead of replacing it;
// without an earlier text there is no leading separator.
std::string joinReason(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  return a + "; " + std::string(b);
}

// Profit of the whole quantity, positive when the price moved in the position's favour: a short of
// 2 from 100 to 90 gives 20. Anything but "short" is treated as a long, so the side must be
// checked first.
double pnl(std::string_view side, double entry, double price, double qty) {
  return side == "short" ? (entry - price) * qty : (price - entry) * qty;
}

}  // namespace

// The order of the steps matters. Bad input returns with the peak unchanged; the peak is then
// updated, so that even an exit reports it; a crossed level ends the evaluation before any stop
// move or gate. Nothing is remembered between calls: the peak and its time go back to the caller,
// to be passed in again.
HelmwardResult EvaluateHelmward(const HelmwardInput& in) {
  HelmwardResult r;
  r.Peak = in.Peak;
  r.PeakAt = in.PeakAt;
  const bool isLong = in.Side == "long";
  if (!isLong && in.Side != "short") {
    r.Reason = base::Sprintf("position side %q is not long or short", in.Side);
    return r;
  }
  if (in.Entry <= 0 || in.Mark <= 0) {
    r.NoPriceFeed = true;
    r.Reason = "no price feed -- the venue bracket set at entry is the only protection in force";
    return r;
  }
  // A mark equal to the peak keeps the older time. A peak without a time is treated as not
  // recorded.
  if (in.Peak <= 0 || in.PeakAt.IsZero() || (isLong && in.Mark > in.Peak) ||
      (!isLong && in.Mark < in.Peak)) {
    r.Peak = in.Mark;
    r.PeakAt = in.Now;
  }
  // Touching the level is enough: a long at 90 with its stop at 90 exits.
  if (in.CurrentStop && (isLong ? in.Mark <= *in.CurrentStop : in.Mark >= *in.CurrentStop)) {
    r.Exit = true;
    r.ExitReason =
        base::Sprintf("price %.8f reached your protective level %.8f", in.Mark, *in.CurrentStop);
    r.Reason = r.ExitReason;
    return r;
  }

  const trading::TrailingStopSettings& trail = in.Settings.Trailing;
  // The working level. Break-even raises it to the entry first, so the candle trail has to improve
  // on that and not on the older stop.
  std::optional<double> stop = in.CurrentStop;
  if (trail.BreakevenEnabled) {
    const auto [due, pct] =
        BreakevenDue(in.Side, in.Entry, in.Mark, stop, trail.BreakevenThresholdPct);
    if (due) {
      r.NewStop = in.Entry;
      r.StopReason =
          base::Sprintf("up %.2f%%, moving your stop to break-even at %.8f", pct, in.Entry);
      stop = in.Entry;
    }
  }
  if (trail.Enabled) {
    if (in.Candles1m.empty()) {
      // Waiting only adds text; a break-even move found above still stands.
      r.StopReason =
          joinReason(r.StopReason, "no candles from the server -- the candle trail waits");
    } else if (!CandlesFresh(in.Candles1m.back().OpenTime, in.Now)) {
      r.StopReason = joinReason(
          r.StopReason, "the newest candle is older than 5 minutes -- the candle trail waits");
    } else {
      const int lookback = static_cast<int>(trail.LookbackCandles);
      const auto [level, moved] =
          CandleTrailStop(in.Side, in.Entry, stop, in.Candles1m,
                          trading::IntervalMinutes(trail.CandleInterval), lookback);
      // When the trail does move, its level and text replace those of break-even. When it does
      // not, both are left alone.
      if (moved) {
        r.NewStop = level;
        r.StopReason = base::Sprintf("candle trail: %d x %s candles moved your stop to %.8f",
                                     lookback, trail.CandleInterval, level);
      }
    }
  }

  // Uses the updated peak, so a new high counts at once and shows no drawdown. With entry 100,
  // quantity 1, peak 110 and mark 104 the profits are 10 and 4, a drawdown of 60 %.
  const double peakProfit = pnl(in.Side, in.Entry, r.Peak, in.Qty);
  const double currentProfit = pnl(in.Side, in.Entry, in.Mark, in.Qty);
  const trading::ProactiveProtectionSettings& p = in.Settings.Proactive;
  // SyncedAt is not filled in here, so the staleness stage passes for want of a timestamp.
  r.Tier1Passed = RunTier1(r.Trace,
                           LadderInput{
                               .PositionOpenedAt = in.PositionOpenedAt,
                               .LastEvaluatedAt = in.LastEvaluatedAt,
                               .PeakPnL = peakProfit,
                               .PeakPnLPct = PnLPct(in.Side, in.Entry, r.Peak),
                               .DrawdownPct = DrawdownFromPeakPct(peakProfit, currentProfit),
                               .MinProfitPct = p.ProactiveMinProfitPct,
                               .DrawdownTriggerPct = p.ProactiveDrawdownTrigger,
                               .MinHoldMinutes = p.ProactiveMinHoldMinutes,
                               .CooldownMinutes = p.ProactiveCooldownMinutes,
                           },
                           in.Now, in.VenueNow);
  // The chain stops at the first gate that fails, so later gates leave no entry in the trace.
  if (r.Tier1Passed &&
      MomentumGate(r.Trace, MomentumReversalScore(in.Technicals, in.Side),
                   p.ProactiveMomentumThreshold) &&
      LLMCooldownGate(r.Trace, in.LastLLMEvaluatedAt, p.ProactiveLLMCooldownMinutes, in.Now)) {
    const int limit = EffectiveEvalHourlyLimit(p.ProactiveEvalHourlyLimit);
    if (RateLimitGate(r.Trace, RateLimitAllowed(in.LLMCallsThisHour, limit), limit)) {
      r.Trace.TerminalVerdict = "reached_llm";
      r.AskAI = true;
    }
  }
  // A gate that stops the ladder has already put its reason into the trace.
  r.Reason = r.AskAI ? "every Helmward gate cleared -- asking your AI" : r.Trace.Reason;
  return r;
}

// ExecutionOutcome makes the decision; this only turns it into an intent and a size. ClosePercent
// stays 0 unless something is to be closed.
HelmwardAction HelmwardAct(std::string_view mode, std::string_view assessment, double confidence,
                           double threshold, std::optional<double> close_fraction) {
  HelmwardAction a{.Intent = "hold",
                   .Execution = ExecutionOutcome(mode, assessment, confidence, threshold)};
  if (a.Execution.ExecutedAction == "exit") {
    a.Intent = "exit";
    a.ClosePercent = 100;
  } else if (a.Execution.ExecutedAction == "partial_exit") {
    a.Intent = "partial";
    a.ClosePercent = 100 * ResolveCloseFraction(close_fraction);
  } else if (a.Execution.NotExecutedReason == "confidence_below_threshold") {
    // Reached only by verdicts that wanted to act, such as take_profit at 0.7 against a threshold
    // of 0.8. A low-confidence "hold" remains a hold.
    a.Intent = "refused";
  } else if (a.Execution.NotExecutedReason == "protection_alert_only") {
    a.Intent = "alert";
  }
  return a;
}

// For example "5m" with a look-back of 20 needs 5 × 21 = 105 minutes.
int HelmwardCandleLookbackMinutes(const trading::TrailingStopSettings& trailing) {
  return trading::IntervalMinutes(trailing.CandleInterval) *
         static_cast<int>(trailing.LookbackCandles + 1);
}

}  // namespace zelvor::protect
