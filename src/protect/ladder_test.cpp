/*
 * Checks the pure gate, score and outcome rules at their limits, using fixed times and hand-worked
 * figures. The tier-1 cases start from an input that passes, change one condition, run the ladder
 * on a fresh trace and compare the last decision recorded. That decision identifies the gate that
 * ended the run, because the ladder returns at its first stop. The later gates and the small
 * helpers are called directly, mostly with a value on the limit and one just past it.
 */
#include "protect/ladder.h"

#include <gtest/gtest.h>

#include <functional>

#include <optional>
#include <string>
#include <vector>

namespace zelvor::protect {
namespace {

// The rules take every time as an argument, so one fixed instant makes the boundary cases
// repeatable.
const base::Time kLadderNow = base::Time::Unix(1'700'000'000);

base::Time minutesBefore(double m) {
  // Minutes become whole nanoseconds, with any fraction cut off: 29.99 minutes is about 1,799.4
  // seconds back.
  return kLadderNow.Add(base::Duration(-static_cast<std::int64_t>(m * 60e9)));
}

// The input that clears every tier-1 gate; each case changes one thing.
LadderInput clearing() {
  // The three times stay unset, so those gates pass for lack of a timestamp. The others pass on
  // figures: peak 2 against 1, drawdown 40 against 30.
  return LadderInput{.PeakPnL = 10,
                     .PeakPnLPct = 2,
                     .DrawdownPct = 40,
                     .MinProfitPct = 1,
                     .DrawdownTriggerPct = 30,
                     .MinHoldMinutes = 30,
                     .CooldownMinutes = 15};
}

struct LadderCase {
  std::string name;
  std::function<void(LadderInput&)> change;
  bool passed;
  GateDecision last;  // the last decision recorded
};

TEST(HelmwardLadder, TracesStageReasonObservedAndThreshold) {
  // Staleness is measured in seconds and stops only above its limit: an age of 600 passes and
  // 600.001 does not.
  const std::vector<LadderCase> cases = {
      {"all clear without times",
       [](LadderInput&) {},
       true,
       {"peak_positive", true, "positive peak PnL recorded", 10.0, std::nullopt}},
      {"sync exactly 600 s passes",
       [](LadderInput& in) { in.SyncedAt = minutesBefore(10); },
       true,
       {"peak_positive", true, "positive peak PnL recorded", 10.0, std::nullopt}},
      {"sync 600.001 s stops",
       [](LadderInput& in) { in.SyncedAt = kLadderNow.Add(base::Duration(-600'001'000'000LL)); },
       false,
       {"staleness", false, "position sync data is stale", 600.001, 600.0}},
      {"peak below the minimum profit",
       [](LadderInput& in) { in.PeakPnLPct = 0.5; },
       false,
       {"min_profit", false, "peak profit never reached minimum threshold", 0.5, 1.0}},
      {"held 29.99 of 30 minutes",
       [](LadderInput& in) { in.PositionOpenedAt = minutesBefore(29.99); },
       false,
       {"min_hold", false, "position too new to evaluate", 29.99, 30.0}},
      {"evaluated 5 minutes ago",
       [](LadderInput& in) { in.LastEvaluatedAt = minutesBefore(5); },
       false,
       {"eval_cooldown", false, "evaluated too recently", 5.0, 15.0}},
      {"drawdown below the trigger",
       [](LadderInput& in) { in.DrawdownPct = 10; },
       false,
       {"drawdown_trigger", false, "drawdown from peak below trigger", 10.0, 30.0}},
      {"zero peak passes drawdown then stops",
       [](LadderInput& in) {
         // A drawdown of 0 is under the trigger of 30, yet the expected stop is peak_positive:
         // with no peak, the drawdown gate must let the input through.
         in.PeakPnL = 0;
         in.DrawdownPct = 0;
       },
       false,
       {"peak_positive", false, "no positive peak PnL recorded", 0.0, 0.0}},
  };
  for (const LadderCase& c : cases) {
    SCOPED_TRACE(c.name);
    LadderInput in = clearing();
    c.change(in);
    GateTrace trace;
    EXPECT_EQ(RunTier1(trace, in, kLadderNow, kLadderNow), c.passed);
    // Calling back() on an empty vector is undefined, so the case ends here if nothing was
    // recorded.
    ASSERT_FALSE(trace.Decisions.empty());
    const GateDecision& got = trace.Decisions.back();
    EXPECT_EQ(got.Stage, c.last.Stage);
    EXPECT_EQ(got.Passed, c.last.Passed);
    EXPECT_EQ(got.Reason, c.last.Reason);
    // Both sides must agree on having a figure before either is dereferenced below.
    ASSERT_EQ(got.Observed.has_value(), c.last.Observed.has_value());
    if (got.Observed) {
      // Observed ages are computed from durations, so they are compared with a tolerance;
      // thresholds are compared exactly.
      EXPECT_NEAR(*got.Observed, *c.last.Observed, 1e-6);
    }
    EXPECT_EQ(got.Threshold, c.last.Threshold);
    if (c.passed) {
      // Passing tier 1 leaves the verdict empty, since it is not yet the end of the ladder.
      EXPECT_EQ(trace.TerminalVerdict, "");
      EXPECT_EQ(trace.StoppedAtStage, "");
    } else {
      EXPECT_EQ(trace.TerminalVerdict, "stopped_at:" + c.last.Stage);
      EXPECT_EQ(trace.Reason, c.last.Reason);
    }
  }
}

TEST(HelmwardLadder, SixPassesWithoutTimesRecordNoFigures) {
  GateTrace trace;
  ASSERT_TRUE(RunTier1(trace, clearing(), kLadderNow, kLadderNow));
  ASSERT_EQ(trace.Decisions.size(), 6u);
  // Indexes 0, 2 and 3 are staleness, minimum hold and evaluation cooldown, the gates that need a
  // timestamp. The size check above keeps these indexes in range.
  for (int i : {0, 2, 3}) {
    EXPECT_FALSE(trace.Decisions[i].Observed) << trace.Decisions[i].Stage;
    EXPECT_FALSE(trace.Decisions[i].Threshold) << trace.Decisions[i].Stage;
  }
  EXPECT_EQ(trace.Decisions[0].Reason, "no sync timestamp available for this broker");
  EXPECT_EQ(trace.Decisions[2].Reason, "no open timestamp available");
  EXPECT_EQ(trace.Decisions[3].Reason, "never evaluated");
}

TEST(HelmwardLadder, LateGatesUseDefaultsAndPassAtTheirLimits) {
  GateTrace t;
  EXPECT_TRUE(MomentumGate(t, 0.5, 0));  // a threshold of 0 means 0.5; equal passes
  EXPECT_EQ(t.MomentumScore, 0.5);
  EXPECT_TRUE(LLMCooldownGate(t, minutesBefore(30), 0, kLadderNow));  // 30 min default
  EXPECT_FALSE(LLMCooldownGate(t, minutesBefore(29), 0, kLadderNow));
  EXPECT_EQ(t.StoppedAtStage, "llm_cooldown");

  // A new trace keeps the rate-limit decisions apart from the cooldown stop already recorded in
  // the first one.
  GateTrace r;
  const int limit = EffectiveEvalHourlyLimit(0);
  EXPECT_EQ(limit, 50);
  EXPECT_TRUE(RateLimitGate(r, RateLimitAllowed(49, limit), limit));
  EXPECT_FALSE(RateLimitGate(r, RateLimitAllowed(50, limit), limit));
  // The gate is handed only the yes or no and the limit, not the count, so it has no observed
  // figure to record.
  EXPECT_EQ(r.Decisions.back().Observed, std::nullopt);
  EXPECT_EQ(r.Decisions.back().Threshold, 50.0);
}

TEST(HelmwardLadder, MomentumReversalScore) {
  struct Case {
    std::string side;
    std::optional<zelvor::OHLCVTechnicals> tech;
    double want;
  };
  zelvor::OHLCVTechnicals against;
  against.RSI14 = 75;
  against.MACDHistogram = -1;
  // A neutral trend must not count as an available indicator: RSI and MACD give 2 of 2, or 1.0,
  // where counting it would give 2 of 3.
  against.Trend = "neutral";
  zelvor::OHLCVTechnicals bullish;
  bullish.Trend = "bullish";
  zelvor::OHLCVTechnicals rsi50;
  rsi50.RSI14 = 50;
  // Side names match by exact case, so "LONG" scores the neutral 0.5 even with technicals that
  // oppose a long.
  const std::vector<Case> cases = {
      {"long", against, 1.0},      {"short", bullish, 1.0},
      {"long", rsi50, 0.0},        {"long", zelvor::OHLCVTechnicals{}, 0.0},
      {"long", std::nullopt, 0.5}, {"LONG", against, 0.5},
  };
  for (const Case& c : cases) EXPECT_EQ(MomentumReversalScore(c.tech, c.side), c.want) << c.side;
}

TEST(HelmwardLadder, CandleFreshnessAndProfitFigures) {
  // A one-minute candle opened 6 minutes ago closed 5 minutes ago, exactly the limit; one second
  // more is stale.
  EXPECT_TRUE(CandlesFresh(minutesBefore(6), kLadderNow));
  EXPECT_FALSE(CandlesFresh(kLadderNow.Add(-(base::Minute * 6 + base::Second)), kLadderNow));

  // A move from 100 to 101 is a 1% gain, and meeting the threshold is enough. A stop already at
  // the entry leaves nothing due, for either side.
  EXPECT_EQ(BreakevenDue("long", 100, 101, std::nullopt, 1), (std::pair<bool, double>{true, 1}));
  EXPECT_FALSE(BreakevenDue("long", 100, 101, 100.0, 1).first);
  EXPECT_FALSE(BreakevenDue("short", 100, 99, 100.0, 1).first);
  EXPECT_FALSE(BreakevenDue("long", 0, 101, std::nullopt, 1).first);
  // Without a positive peak the result is 0; otherwise it is the share given back, (10 - 6) / 10 =
  // 40%.
  EXPECT_EQ(DrawdownFromPeakPct(0, -5), 0);
  EXPECT_EQ(DrawdownFromPeakPct(10, 6), 40);
}

TEST(HelmwardLadder, ExecutionOutcomeAndCloseFraction) {
  // Confidence equal to the threshold is enough to act. The same verdict in review mode only
  // alerts.
  EXPECT_EQ(ExecutionOutcome("automated", "partial_tp", 0.8, 0.8),
            (Outcome{"partial_exit", "executed", "partial_exit", ""}));
  EXPECT_EQ(ExecutionOutcome("review", "partial_tp", 0.8, 0.8),
            (Outcome{"alert", "not_executed", "", "protection_alert_only"}));
  EXPECT_EQ(ExecutionOutcome("automated", "take_profit", 0.7, 0.8),
            (Outcome{"hold", "not_executed", "", "confidence_below_threshold"}));
  // A hold verdict keeps its own reason even when confidence clears the threshold.
  EXPECT_EQ(ExecutionOutcome("automated", "hold", 0.9, 0.8),
            (Outcome{"hold", "not_executed", "", "protection_hold"}));
  // Fractions are held between 0.1 and 1, and a missing one means half.
  EXPECT_EQ(ResolveCloseFraction(0.05), 0.1);
  EXPECT_EQ(ResolveCloseFraction(1.7), 1);
  EXPECT_EQ(ResolveCloseFraction(std::nullopt), 0.5);
  EXPECT_EQ(ResolveCloseFraction(0.3), 0.3);
}

}  // namespace
}  // namespace zelvor::protect
