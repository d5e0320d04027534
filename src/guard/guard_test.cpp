/*
 * Tests the guard from a table: each row takes an input that passes every check, changes what its
 * rule reads, and compares all three fields of the Result. Because the baseline passes, a refusal
 * can come only from the row's own change.
 */
#include "guard/guard.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor::guard {
namespace guard_test {

// Passes every check.
Input passing() {
  // SymbolHeld and WouldBreachLimits stay false by default, as a pass needs. The limits are above
  // zero so that their checks are active: 2 of 3 positions, 0.8 against 0.6, 5 minutes against 30.
  return {.OpenCount = 2,
          .MaxOpen = 3,
          .Assessment = "aligned",
          .Confidence = 0.8,
          .MinConf = 0.6,
          .StopPresent = true,
          .SignalAge = base::Minute * 5,
          .MaxAge = base::Minute * 30};
}

TEST(Guard, ChecksInOrder) {
  struct Case {
    std::string name;
    // Edits the passing input in place. The breach row assigns a whole new Input instead, so
    // StopPresent falls back to false and every later check would fail as well.
    std::function<void(Input&)> change;
    bool allow;
    std::string reason;
    bool overridable;
  };
  // The boundary rows pin the comparisons: 3 open of 3 is refused, while a confidence of exactly
  // 0.6 and an age of exactly 30 minutes pass.
  const std::vector<Case> cases = {
      {"all pass", [](Input&) {}, true, "", false},
      {"breach beats everything",
       [](Input& in) {
         in = {.OpenCount = 9,
               .MaxOpen = 1,
               .SymbolHeld = true,
               .Assessment = "against",
               .Confidence = 0.1,
               .MinConf = 0.9,
               .SignalAge = base::Hour,
               .MaxAge = base::Minute,
               .WouldBreachLimits = true,
               .BreachReason = "this trade risks 150.00 at your stop"};
       },
       false, "would breach your prop-firm risk limits: this trade risks 150.00 at your stop",
       false},
      {"breach without a sentence", [](Input& in) { in.WouldBreachLimits = true; }, false,
       "would breach your prop-firm risk limits", false},
      {"at the limit", [](Input& in) { in.OpenCount = 3; }, false, "max positions reached", true},
      {"no limit", [](Input& in) { in.OpenCount = 50, in.MaxOpen = 0; }, true, "", false},
      {"held", [](Input& in) { in.SymbolHeld = true; }, false, "duplicate exposure", true},
      {"no stop", [](Input& in) { in.StopPresent = false; }, false, "no stop loss in signal", true},
      {"empty assessment", [](Input& in) { in.Assessment = ""; }, true, "", false},
      {"capital Aligned", [](Input& in) { in.Assessment = "Aligned"; }, false,
       "helmward not aligned", true},
      {"confidence at the floor", [](Input& in) { in.Confidence = 0.6; }, true, "", false},
      {"below the floor", [](Input& in) { in.Confidence = 0.59; }, false,
       "below confidence floor (0.59 < 0.60)", true},
      {"confidence NaN", [](Input& in) { in.Confidence = std::nan(""); }, false,
       "below confidence floor (NaN < 0.60)", true},
      {"no floor", [](Input& in) { in.Confidence = 0, in.MinConf = 0; }, true, "", false},
      {"stale", [](Input& in) { in.SignalAge = base::Minute * 31; }, false, "signal stale", true},
      {"age at the limit", [](Input& in) { in.SignalAge = base::Minute * 30; }, true, "", false},
      {"no age limit", [](Input& in) { in.SignalAge = base::Hour * 100, in.MaxAge = {}; }, true, "",
       false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one row's change out of the next.
    Input in = passing();
    c.change(in);
    const Result r = Evaluate(in);
    EXPECT_EQ(r.Allow, c.allow) << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    EXPECT_EQ(r.Overridable, c.overridable) << c.name;
  }
}

}  // namespace guard_test
}  // namespace zelvor::guard
