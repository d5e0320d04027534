/*
 * Follows EvaluateHelmward from refused input through crossed levels and stop moves to the gate
 * ladder, then checks how AI verdicts become actions. The helpers build a long of quantity 1 with
 * entry 100 at a fixed time, so profit equals the price difference. Some tests change one input
 * step by step, and their later checks rely on the settings made earlier.
 */
#include "protect/helmward.h"

#include <gtest/gtest.h>

#include "base/format.h"

#include <string>
#include <vector>

namespace zelvor::protect {
namespace {

// Falls on a whole minute, so candles placed one minute apart start on minute boundaries.
const base::Time kEvalNow = base::Time::Unix(1'700'000'040);

// A long at 100 with settings that let every gate through.
HelmwardInput evalInput(double mark) {
  HelmwardInput in{.Side = "long", .Entry = 100, .Mark = mark, .Qty = 1};
  // The minimum hold is measured against VenueNow and the cooldowns against Now; here they agree.
  in.Now = in.VenueNow = kEvalNow;
  return in;
}

// One-minute candles ending with one that opened a minute ago; the last completed candle is
// bullish with the given low.
std::vector<trading::BinanceKline> freshCandles(double ref_low) {
  std::vector<trading::BinanceKline> out;
  // This candle closes exactly at kEvalNow, so its age is 0 and the freshness check passes.
  const base::Time last = kEvalNow.Add(-base::Minute);
  out.push_back({last.Add(-base::Minute), 101, 103, ref_low, 102.5, 1});
  out.push_back({last, 102.5, 103, 102, 102.8, 1});
  return out;
}

// The empty trace shows that no gate ran. The peak of 7 survives although the mark is 101, because
// the price check returns before the peak is updated.
TEST(EvaluateHelmward, RefusesSidesAndMissingPrices) {
  HelmwardInput in = evalInput(101);
  in.Side = "LONG";
  HelmwardResult r = EvaluateHelmward(in);
  EXPECT_EQ(r.Reason, "position side \"LONG\" is not long or short");
  EXPECT_TRUE(r.Trace.Decisions.empty());

  in = evalInput(101);
  in.Entry = 0;
  in.Peak = 7;
  r = EvaluateHelmward(in);
  EXPECT_TRUE(r.NoPriceFeed);
  EXPECT_EQ(r.Peak, 7);
}

// A level that is only touched counts as crossed on both sides, while a long one cent above its
// stop goes on to the gates.
TEST(EvaluateHelmward, CrossedLevelExitsBeforeAnyGate) {
  struct Case {
    std::string side;
    double mark, stop;
    bool exits;
  };
  for (const Case& c : std::vector<Case>{
           {"long", 90, 90, true}, {"short", 110, 110, true}, {"long", 90.01, 90, false}}) {
    HelmwardInput in = evalInput(c.mark);
    in.Side = c.side;
    in.CurrentStop = c.stop;
    const HelmwardResult r = EvaluateHelmward(in);
    EXPECT_EQ(r.Exit, c.exits) << c.side << " " << c.mark;
    if (c.exits) {
      EXPECT_EQ(r.ExitReason,
                base::Sprintf("price %.8f reached your protective level %.8f", c.mark, c.stop));
      EXPECT_FALSE(r.Tier1Passed);
      EXPECT_TRUE(r.Trace.Decisions.empty());
      EXPECT_EQ(r.Peak, c.mark);  // the peak already reflects this mark
    }
  }
}

TEST(EvaluateHelmward, BreakevenThenCandleTrail) {
  HelmwardInput in = evalInput(101);
  in.Settings.Trailing.BreakevenEnabled = true;
  in.Settings.Trailing.BreakevenThresholdPct = 1;
  HelmwardResult r = EvaluateHelmward(in);
  EXPECT_EQ(r.NewStop, 100.0);
  EXPECT_EQ(r.StopReason, "up 1.00%, moving your stop to break-even at 100.00000000");

  in.Settings.Trailing.Enabled = true;
  in.Settings.Trailing.CandleInterval = "1m";
  in.Settings.Trailing.LookbackCandles = 2;
  r = EvaluateHelmward(in);
  // CurrentStop was never set, so break-even is due again and its text comes first, with the
  // trail's note behind it.
  EXPECT_EQ(r.StopReason,
            "up 1.00%, moving your stop to break-even at 100.00000000; no candles from the server "
            "-- the candle trail waits");

  in.Mark = 104;
  in.Candles1m = freshCandles(100.5);  // trails from break-even (100) up to the window's low
  r = EvaluateHelmward(in);
  ASSERT_TRUE(r.NewStop);
  EXPECT_EQ(*r.NewStop, 100.5);
  EXPECT_EQ(r.StopReason, "candle trail: 2 x 1m candles moved your stop to 100.50000000");

  in.CurrentStop = 100;  // already at break-even: no break-even move, no text
  // The window's low of 99 lies below the stop of 100, and the trail does not loosen a stop.
  in.Candles1m = freshCandles(99);
  r = EvaluateHelmward(in);
  EXPECT_FALSE(r.NewStop);
}

TEST(EvaluateHelmward, LadderDecidesWhetherToAskTheAI) {
  // No technicals are given, so the momentum score is the neutral 0.5. That passes, as the gate
  // stops only scores below its threshold.
  HelmwardInput in = evalInput(104);
  in.Peak = 110;
  in.PeakAt = kEvalNow.Add(-base::Hour);
  in.Settings.Proactive.ProactiveDrawdownTrigger = 30;
  HelmwardResult r = EvaluateHelmward(in);  // gave back 6 of 10: 60 %
  EXPECT_TRUE(r.AskAI);
  EXPECT_EQ(r.Trace.TerminalVerdict, "reached_llm");
  EXPECT_EQ(r.Reason, "every Helmward gate cleared -- asking your AI");

  // The count must be below the limit, so the call after the fiftieth is refused. Tier 1 has
  // passed by then.
  in.LLMCallsThisHour = 50;  // a limit of 0 means 50
  r = EvaluateHelmward(in);
  EXPECT_FALSE(r.AskAI);
  EXPECT_TRUE(r.Tier1Passed);
  EXPECT_EQ(r.Trace.StoppedAtStage, "rate_limit");

  // The call count is still used up, but the drawdown gate comes earlier in the ladder and is now
  // the one that stops.
  in.Mark = 111;  // a new peak: no drawdown
  r = EvaluateHelmward(in);
  EXPECT_EQ(r.Trace.StoppedAtStage, "drawdown_trigger");
  EXPECT_EQ(r.Peak, 111);
  EXPECT_EQ(r.PeakAt, kEvalNow);
}

// The threshold is 0.8 throughout: a confidence of exactly 0.8 acts, 0.7 is refused. Fractions are
// limited to between 0.1 and 1, so 0.05 closes 10 % and 2.0 closes 100 %. With alerts only, even
// 0.99 closes nothing.
TEST(HelmwardActTable, MapsVerdictsToIntents) {
  struct Case {
    std::string mode, assessment;
    double confidence;
    std::optional<double> fraction;
    std::string intent;
    double pct;
  };
  const std::vector<Case> cases = {
      {"automated", "partial_tp", 0.9, std::nullopt, "partial", 50},
      {"automated", "partial_tp", 0.9, 0.05, "partial", 10},
      {"automated", "partial_tp", 0.9, 2.0, "partial", 100},
      {"automated", "take_profit", 0.8, std::nullopt, "exit", 100},
      {"automated", "take_profit", 0.7, std::nullopt, "refused", 0},
      {"alerts_only", "take_profit", 0.99, std::nullopt, "alert", 0},
      {"automated", "hold", 0.9, std::nullopt, "hold", 0},
  };
  for (const Case& c : cases) {
    const HelmwardAction a = HelmwardAct(c.mode, c.assessment, c.confidence, 0.8, c.fraction);
    EXPECT_EQ(a.Intent, c.intent) << c.mode << " " << c.assessment;
    EXPECT_DOUBLE_EQ(a.ClosePercent, c.pct) << c.mode << " " << c.assessment;
  }
  EXPECT_EQ(HelmwardCandleLookbackMinutes({.LookbackCandles = 20, .CandleInterval = "5m"}), 105);
}

}  // namespace
}  // namespace zelvor::protect
