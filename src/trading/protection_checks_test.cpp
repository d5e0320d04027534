/*
 * Pins the validators' exact output: which fields fail, with what wording and in what order. Three
 * table tests feed settings to one validator each and compare the failures, flattened by Texts,
 * with the expected strings. The last two tests cover the membership and range helpers and the
 * text and JSON forms of FieldError. Because full messages are compared, changing a limit, a
 * message or the order of the checks means changing the expectations here as well.
 */
#include "trading/protection_checks.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor::trading {
namespace {

// A trail that passes every check, with break-even on so that its threshold is checked too: 1 lies
// within 0.1 to 20.
TrailingStopSettings ValidTrailing() {
  return TrailingStopSettings{.Enabled = true,
                              .LookbackCandles = 20,
                              .CandleInterval = "5m",
                              .BreakevenEnabled = true,
                              .BreakevenThresholdPct = 1};
}

// "field: message" of each failure, in order.
std::vector<std::string> Texts(const std::vector<FieldError>& errs) {
  // Comparing whole vectors makes a missing, extra or reordered failure break a case, not just a
  // wrong message.
  std::vector<std::string> out;
  for (const FieldError& e : errs) out.push_back(e.Text());
  return out;
}

// Covers the choice made by ProtectionMode. The "helmward in order" row breaks the key, the mode
// and two trailing fields at once, which fixes the order in which the parts are joined.
TEST(ProtectionChecksTest, ModesTable) {
  ProactiveProtectionSettings review = DefaultProactiveProtectionSettings();
  // The other fields keep valid defaults, so the desktop's refusal of this mode is the only
  // failure these settings add.
  review.Mode = "review";
  TrailingStopSettings badTrail = ValidTrailing();
  // Two faults in one trail, reported interval first although the lookback is spoiled as well;
  // break-even stays valid and adds nothing.
  badTrail.CandleInterval = "2m";
  badTrail.LookbackCandles = 0;
  // The fields not named here stay 0, which is below each of their minimums, so all nine fields
  // would fail if looked at. An empty result for "off" and "basic" therefore shows that they were
  // skipped.
  const ProactiveProtectionSettings nonsense{.Mode = "yolo", .AutoApproveThreshold = 7};

  const struct {
    std::string name;
    ProtectionSettingsInput in;
    std::vector<std::string> want;
  } cases[] = {
      {"basic ignores Helmward settings", {"basic", badTrail, nonsense, false}, {}},
      {"off ignores Helmward settings", {"off", badTrail, nonsense, false}, {}},
      {"valid helmward",
       {"helmward", ValidTrailing(), DefaultProactiveProtectionSettings(), true},
       {}},
      {"helmward in order",
       {"helmward", badTrail, review, false},
       {"ai_key: Proactive protection (Helmward) needs a working AI key",
        "mode: must be 'alerts_only' or 'automated' on the desktop",
        "candle_interval: must be one of: 1m, 5m, 15m, 30m",
        "lookback_candles: must be between 1 and 100"}},
      {"empty mode",
       {"", badTrail, nonsense, true},
       {"protection_mode: must be 'off', 'basic', or 'helmward'"}},
      {"mode case matters",
       {"Basic", {}, {}, true},
       {"protection_mode: must be 'off', 'basic', or 'helmward'"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(ValidateProtectionSettings(c.in)), c.want) << c.name;
}

// Thresholds left out of a row are 0: accepted with break-even off, refused with it on. The
// inclusive ends 0.1, 1 and 100 pass, while 20.01 and 101 fall just outside.
TEST(ProtectionChecksTest, TrailingTable) {
  const struct {
    std::string name;
    TrailingStopSettings s;
    std::vector<std::string> want;
  } cases[] = {
      {"valid", ValidTrailing(), {}},
      {"break-even off with threshold 0",
       {.LookbackCandles = 20, .CandleInterval = "1m", .BreakevenEnabled = false},
       {}},
      {"break-even on with threshold 0",
       {.LookbackCandles = 20, .CandleInterval = "1m", .BreakevenEnabled = true},
       {"breakeven_threshold_pct: must be between 0.1 and 20"}},
      {"break-even edges pass",
       {.LookbackCandles = 1,
        .CandleInterval = "30m",
        .BreakevenEnabled = true,
        .BreakevenThresholdPct = 0.1},
       {}},
      {"break-even above 20",
       {.LookbackCandles = 100,
        .CandleInterval = "15m",
        .BreakevenEnabled = true,
        .BreakevenThresholdPct = 20.01},
       {"breakeven_threshold_pct: must be between 0.1 and 20"}},
      {"a switched-off trail is still checked",
       {.Enabled = false, .LookbackCandles = 101, .CandleInterval = "1h"},
       {"candle_interval: must be one of: 1m, 5m, 15m, 30m",
        "lookback_candles: must be between 1 and 100"}},
      {"NaN break-even",
       {.LookbackCandles = 20,
        .CandleInterval = "5m",
        .BreakevenEnabled = true,
        .BreakevenThresholdPct = std::numeric_limits<double>::quiet_NaN()},
       {"breakeven_threshold_pct: must be between 0.1 and 20"}},
  };
  // Each row runs even after an earlier one fails, since EXPECT_EQ does not stop the test; the
  // streamed name tells which row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(ValidateTrailingStopSettings(c.s)), c.want) << c.name;
  }
}

// Covers the approval threshold's two rules, then all fields together just outside their limits
// and again at their upper ends. The 0.1 row passes because the defaults use "alerts_only", to
// which the automated floor does not apply.
TEST(ProtectionChecksTest, ProactiveTable) {
  // Each call edits a fresh copy of the defaults, so a row differs from valid settings only in
  // what its lambda sets and cannot affect another row.
  auto with = [](auto change) {
    ProactiveProtectionSettings s = DefaultProactiveProtectionSettings();
    change(s);
    return s;
  };
  const struct {
    std::string name;
    ProactiveProtectionSettings s;
    std::vector<std::string> want;
  } cases[] = {
      {"defaults", DefaultProactiveProtectionSettings(), {}},
      {"automated at 0.65",
       with([](auto& s) {
         s.Mode = "automated";
         // Inside 0 to 1, so the range check passes and only the 0.7 floor of automated mode
         // rejects it.
         s.AutoApproveThreshold = 0.65;
       }),
       {"auto_approve_threshold: must be at least 0.70 when using automated mode"}},
      {"automated at 0.7",
       with([](auto& s) {
         s.Mode = "automated";
         // The floor itself is allowed, because the validator tests with < and this literal is the
         // same double as the constant.
         s.AutoApproveThreshold = 0.7;
       }),
       {}},
      {"automated at 1.2",
       with([](auto& s) {
         s.Mode = "automated";
         // Outside the range, so the floor is not consulted and a single failure is expected.
         s.AutoApproveThreshold = 1.2;
       }),
       {"auto_approve_threshold: must be between 0 and 1"}},
      {"alerts only at 0.1", with([](auto& s) { s.AutoApproveThreshold = 0.1; }), {}},
      {"review is a known mode", with([](auto& s) { s.Mode = "review"; }), {}},
      {"every range out, in order",
       ProactiveProtectionSettings{.Mode = "Automated",
                                   .AutoApproveThreshold = -0.1,
                                   .ProactiveMinProfitPct = 0.4,
                                   .ProactiveDrawdownTrigger = 81,
                                   .ProactiveMinHoldMinutes = 4,
                                   .ProactiveCooldownMinutes = 121,
                                   .ProactiveMomentumThreshold = 0.04,
                                   .ProactiveLLMCooldownMinutes = 241,
                                   .ProactiveEvalHourlyLimit = 0},
       {"mode: must be 'automated', 'review', or 'alerts_only'",
        "auto_approve_threshold: must be between 0 and 1",
        "proactive_min_profit_pct: must be between 0.5 and 20",
        "proactive_drawdown_trigger: must be between 10 and 80",
        "proactive_min_hold_minutes: must be between 5 and 1440",
        "proactive_cooldown_minutes: must be between 5 and 120",
        "proactive_momentum_threshold: must be between 0.05 and 1",
        "proactive_llm_cooldown_minutes: must be between 5 and 240",
        "proactive_eval_hourly_limit: must be between 1 and 200"}},
      {"every range at its upper end",
       ProactiveProtectionSettings{.Mode = "alerts_only",
                                   .AutoApproveThreshold = 1,
                                   .ProactiveMinProfitPct = 20,
                                   .ProactiveDrawdownTrigger = 80,
                                   .ProactiveMinHoldMinutes = 1440,
                                   .ProactiveCooldownMinutes = 120,
                                   .ProactiveMomentumThreshold = 1,
                                   .ProactiveLLMCooldownMinutes = 240,
                                   .ProactiveEvalHourlyLimit = 200},
       {}},
      {"NaN momentum",
       with([](auto& s) {
         // Both comparisons in Contains are false for NaN, so it is reported as out of range
         // instead of slipping through.
         s.ProactiveMomentumThreshold = std::numeric_limits<double>::quiet_NaN();
       }),
       {"proactive_momentum_threshold: must be between 0.05 and 1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(ValidateProactiveProtectionSettings(c.s)), c.want) << c.name;
  }
}

// Exercises the helpers directly: matching is case-sensitive, so "15M" and "Alerts_Only" are
// refused, and both ends of a range belong to it.
TEST(ProtectionChecksTest, ListsAndRanges) {
  EXPECT_TRUE(IsTrailingCandleInterval("15m"));
  EXPECT_FALSE(IsTrailingCandleInterval("15M"));
  EXPECT_FALSE(IsTrailingCandleInterval("1h"));
  EXPECT_TRUE(IsHelmwardOperatingMode("alerts_only"));
  EXPECT_FALSE(IsHelmwardOperatingMode("Alerts_Only"));
  EXPECT_TRUE(TrailingLookbackCandlesRange.Contains(1));
  EXPECT_TRUE(TrailingLookbackCandlesRange.Contains(100));
  EXPECT_FALSE(TrailingLookbackCandlesRange.Contains(0));
  EXPECT_FALSE(AutoApproveThresholdRange.Contains(std::numeric_limits<double>::quiet_NaN()));
}

// Fixes the two outward forms of a failure. The JSON is compared as a string, so the key names and
// their order in kJsonFields both matter.
TEST(ProtectionChecksTest, FieldErrorJSON) {
  const FieldError e{"lookback_candles", "must be between 1 and 100"};
  EXPECT_EQ(e.Text(), "lookback_candles: must be between 1 and 100");
  EXPECT_EQ(base::json::Marshal(e).value(),
            R"({"field":"lookback_candles","message":"must be between 1 and 100"})");
}

}  // namespace
}  // namespace zelvor::trading
