/*
 * Pins down the protection rules for a single position: which settings are accepted, which rules
 * count as configured, and what Evaluate decides for one price reading. Several tests are tables
 * run in one loop, and the rows of Evaluate's tables carry a name that is printed on failure. The
 * entry is 100 wherever a percentage is checked, so a price move of 1 reads as 1 %. Time comes in
 * through Input.Now; only the last test leaves it unset and replaces the program clock instead,
 * which it must put back.
 */
#include "protect/basic_rules.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "timeutil/timeutil.h"

namespace zelvor::protect {
namespace {

// Fixed, so that ages such as 30 and 31 minutes come out exact whenever the tests run.
const base::Time kNow = base::Time::Date(2026, 3, 2, 12, 0);
// Not-a-number compares false with everything, so a plain "price <= 0" check would let it through;
// the refused-input rows use it to require a stricter check.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The order of the checks is part of the contract. The row "negative before half trail" breaks two
// rules, a negative close percentage and an activation without a giveback, and expects the
// negative error. A close percentage of exactly 100 is accepted, 100.5 is not.
TEST(ConfigValidateTest, FirstProblemWins) {
  const struct {
    std::string name;
    Config cfg;
    base::Error want;  // nil: valid
  } cases[] = {
      {"empty", {}, {}},
      {"full",
       {.BreakevenAfterPct = 1,
        .TrailActivatePct = 2,
        .TrailGivebackPct = 1,
        .PartialTargetPct = 3,
        .PartialClosePct = 50},
       {}},
      {"negative before half trail",
       {.TrailActivatePct = 2, .PartialClosePct = -1},
       ErrNegativeThreshold},
      {"negative breakeven", {.BreakevenAfterPct = -0.1}, ErrNegativeThreshold},
      {"activation alone", {.TrailActivatePct = 2}, ErrHalfTrail},
      {"giveback alone", {.TrailGivebackPct = 2}, ErrHalfTrail},
      {"target alone", {.PartialTargetPct = 3}, ErrPartialWithoutSize},
      {"close alone", {.PartialClosePct = 30}, ErrPartialWithoutSize},
      {"close 100", {.PartialTargetPct = 3, .PartialClosePct = 100}, {}},
      {"close 100.5", {.PartialTargetPct = 3, .PartialClosePct = 100.5}, ErrPartialOversize},
      {"peak age is not checked", {.PeakMaxAge = -base::Minute}, {}},
  };
  for (const auto& c : cases) {
    const base::Result<void> got = c.cfg.Validate();
    if (c.want.IsNil()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read on
      // a successful result.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which a successful result
      // does not hold.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(base::Is(got.error(), c.want)) << c.name << ": " << got.error().Text();
    }
  }
}

// A rule that needs two settings is listed only when both are present: an activation of 2 without
// a giveback yields an empty list. The names come in the order in which the rules take precedence,
// partial first and break-even last, whichever settings were written first.
TEST(ConfigActiveRulesTest, OnlyWholeRulesInOrder) {
  const struct {
    Config cfg;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{.TrailActivatePct = 2}, {}},
      {{.PartialTargetPct = 3}, {}},
      {{.BreakevenAfterPct = 1}, {"breakeven"}},
      {{.BreakevenAfterPct = 1,
        .TrailActivatePct = 2,
        .TrailGivebackPct = 1,
        .PartialTargetPct = 3,
        .PartialClosePct = 50},
       {"partial_take_profit", "trailing_stop", "breakeven"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cfg.ActiveRules(), c.want);
    // The yes-or-no question must agree with the list, or a caller could skip a position that
    // still has a working rule.
    EXPECT_EQ(c.cfg.AnyRuleConfigured(), !c.want.empty());
  }
}

// An input at kNow with a best price recorded a minute ago.
Input LongAt(double mark, double peak = 0) {
  // With the default peak of 0 the time stays unset too, so the input carries no best price at
  // all. Rows about shorts start from this long input and overwrite Side.
  return Input{.Side = "long",
               .Entry = 100,
               .Mark = mark,
               .Peak = peak,
               .PeakAt = peak > 0 ? kNow.Add(-base::Minute) : base::Time(),
               .Now = kNow};
}

// The rows share one variable, in, and a row without a fresh LongAt call inherits what the row
// before it set. Moving or removing a row can therefore change the input of the next one.
TEST(EvaluateTest, IntentsTable) {
  // With a best price of 110 this trail puts the stop at 110 × 0.98 = 107.8 for a long.
  const Config trail{.TrailActivatePct = 5, .TrailGivebackPct = 2};
  // At a mark of 103 the thresholds 1, 2 and 3 are all reached, so the intent shows which rule
  // goes first.
  const Config all{.BreakevenAfterPct = 1,
                   .TrailActivatePct = 2,
                   .TrailGivebackPct = 1,
                   .PartialTargetPct = 3,
                   .PartialClosePct = 50};
  const Config breakeven{.BreakevenAfterPct = 1};

  struct Case {
    std::string name;
    Input in;
    std::string intent;
    // Empty when the row expects no stop to be proposed.
    std::optional<double> newStop;
    double closePercent;
    bool armed;
    std::string reason;
  };
  std::vector<Case> cases;
  // The input is taken by value, so later changes to in do not reach rows that were already added.
  auto add = [&](std::string name, Input in, std::string intent, std::optional<double> stop,
                 double close, bool armed, std::string reason) {
    cases.push_back(
        {std::move(name), std::move(in), std::move(intent), stop, close, armed, std::move(reason)});
  };

  // A mark equal to the stop already counts as reached. No rule is configured here, so the exit
  // depends on the stop alone.
  Input in = LongAt(95);
  in.CurrentStop = 95;
  add("long at its stop exits", in, "exit", {}, 0, false,
      "price 95.00000000 reached your protective level 95.00000000");

  in = LongAt(105);
  in.Side = "short";
  in.CurrentStop = 105;
  add("short at its stop exits", in, "exit", {}, 0, false,
      "price 105.00000000 reached your protective level 105.00000000");

  in = LongAt(103);
  // The trail's activation of 2 % is reached as well, yet the row expects Armed to stay false: the
  // partial close is decided before the trail is looked at.
  in.Cfg = all;
  add("partial wins over trail and break-even", in, "partial", {}, 50, false,
      "up 3.00%, taking 50% off the table at your 3.00% target");

  // With the partial out of the way the trail decides. No best price was recorded, so the mark
  // serves as one, and 103 × 0.99 = 101.97 becomes the stop instead of the break-even level of
  // 100.
  in.PartialTaken = true;
  add("after the partial the trail moves", in, "move_stop", 103 * 0.99, 0, true,
      "trailing 1.00% behind the 103.00000000 high");

  in = LongAt(105, 110);
  // The mark of 105 is exactly the 5 % activation, which is enough. The level is measured from the
  // recorded 110, not from the mark.
  in.Cfg = trail;
  in.CurrentStop = 100;
  add("trail from the recorded best price", in, "move_stop", 107.8, 0, true,
      "trailing 2.00% behind the 110.00000000 high");

  in = LongAt(104.9, 110);
  // The activation is compared with the current gain of 4.9 %, not with the 10 % gain at the best
  // price of 110.
  in.Cfg = trail;
  add("trail below its activation does not arm", in, "hold", {}, 0, false, "holding, +4.90%");

  // Same prices as the row before. Once armed, the trail does not need the activation to be
  // reached again.
  in.TrailArmed = true;
  in.CurrentStop = 100;
  add("an armed trail moves below the activation", in, "move_stop", 107.8, 0, true,
      "trailing 2.00% behind the 110.00000000 high");

  in = LongAt(101, 101);
  // The trail level is 101 × 0.98 = 98.98, the same as the stop, so the trail has nothing to
  // tighten and the next rule gets its turn. Armed is still reported as true.
  in.Cfg = {.BreakevenAfterPct = 1, .TrailActivatePct = 1, .TrailGivebackPct = 2};
  in.CurrentStop = 101 * 0.98;
  add("trail level equal to the stop falls to break-even", in, "move_stop", 100, 0, true,
      "up 1.00%, moving your stop to break-even at 100.00000000");

  // Break-even has nothing to do either, as the stop already sits at the entry.
  in.CurrentStop = 100;
  in.Cfg.TrailGivebackPct = 3;  // level 97.97 is looser than the stop
  add("looser trail and equal break-even hold, armed", in, "hold", {}, 0, true, "holding, +1.00%");

  in = LongAt(101);
  in.Cfg = breakeven;
  add("break-even exactly at the threshold", in, "move_stop", 100, 0, false,
      "up 1.00%, moving your stop to break-even at 100.00000000");

  in = LongAt(100.99);
  in.Cfg = breakeven;
  add("break-even just below the threshold", in, "hold", {}, 0, false, "holding, +0.99%");

  in = LongAt(101);
  in.Cfg = breakeven;
  // Moving this stop to the entry would lower it from 100.5 to 100 and give up protection.
  in.CurrentStop = 100.5;
  add("break-even never loosens a stop", in, "hold", {}, 0, false, "holding, +1.00%");

  in = LongAt(99);
  // A short at 99 is up 1 %. Its stop lies above the price, so going from 103 down to 100 tightens
  // it.
  in.Side = "short";
  in.Cfg = breakeven;
  in.CurrentStop = 103;
  add("short break-even", in, "move_stop", 100, 0, false,
      "up 1.00%, moving your stop to break-even at 100.00000000");

  in = LongAt(94, 90);
  // A short trails upwards from its lowest price: 90 × 1.02 = 91.8. The mark of 94 is a gain of 6
  // %, past the activation.
  in.Side = "short";
  in.Cfg = trail;
  in.CurrentStop = 100;
  add("short trails above its lowest price", in, "move_stop", 90 * 1.02, 0, true,
      "trailing 2.00% behind the 90.00000000 high");

  in = LongAt(96);
  in.Side = "short";
  in.Cfg = trail;
  add("short below its activation holds", in, "hold", {}, 0, false, "holding, +4.00%");

  in = LongAt(98);
  add("losing long holds", in, "hold", {}, 0, false, "holding, -2.00%");

  for (const Case& c : cases) {
    const Result r = Evaluate(c.in);
    EXPECT_EQ(r.Intent, c.intent) << c.name;
    // Stops the test on a mismatch, so the dereference below never meets an empty optional; the
    // remaining rows are then not run.
    ASSERT_EQ(r.NewStop.has_value(), c.newStop.has_value()) << c.name;
    if (c.newStop) {
      // Compared with a tolerance of a few rounding steps, since levels such as 103 × 0.99 are
      // products.
      EXPECT_DOUBLE_EQ(*r.NewStop, *c.newStop) << c.name;
    }
    EXPECT_EQ(r.ClosePercent, c.closePercent) << c.name;
    EXPECT_EQ(r.Armed, c.armed) << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    EXPECT_FALSE(r.NoPriceFeed) << c.name;
  }
}

// Validate refuses a close percentage above 100, but Evaluate must cope with settings that skipped
// it and limits 150 to 100. PartialTaken in the input is what keeps the rule from firing again
// while the price stays above the target.
TEST(EvaluateTest, PartialTakeProfitClampsAndFiresOnce) {
  Input in = LongAt(110);
  in.Cfg = {.PartialTargetPct = 3, .PartialClosePct = 150};  // unvalidated settings
  Result r = Evaluate(in);
  EXPECT_EQ(r.Intent, "partial");
  EXPECT_EQ(r.ClosePercent, 100);
  in.PartialTaken = true;
  r = Evaluate(in);
  EXPECT_EQ(r.Intent, "hold");
  EXPECT_EQ(r.ClosePercent, 0);
}

// The best price is the highest mark for a long and the lowest for a short. A better mark replaces
// both price and time; otherwise both are kept. A peak of 30 minutes survives a limit of 30, one
// of 31 does not.
TEST(EvaluateTest, BestPriceAdvancesAndAges) {
  // The rows using this have a mark of 101, below the 5 % activation, so a trail that loses its
  // armed flag cannot arm again in the same call.
  const Config aging{.TrailActivatePct = 5, .TrailGivebackPct = 2, .PeakMaxAge = 30 * base::Minute};
  const base::Time minuteAgo = kNow.Add(-base::Minute);
  const struct {
    std::string name;
    std::string side;
    double mark;
    double peak;
    base::Time peakAt;
    bool armed;
    Config cfg;
    double wantPeak;
    base::Time wantAt;
    // True only when a peak was dropped for its age. Starting from the mark because the price or
    // its time is missing does not count as a reset.
    bool wantReset;
    bool wantArmed;
  } cases[] = {
      {"long new high", "long", 103, 102, minuteAgo, false, {}, 103, kNow, false, false},
      {"long below its high keeps it",
       "long",
       101,
       102,
       minuteAgo,
       false,
       {},
       102,
       minuteAgo,
       false,
       false},
      {"short new low", "short", 97, 98, minuteAgo, false, {}, 97, kNow, false, false},
      {"short above its low keeps it",
       "short",
       99,
       98,
       minuteAgo,
       false,
       {},
       98,
       minuteAgo,
       false,
       false},
      {"no best price starts from the mark",
       "long",
       101,
       0,
       base::Time(),
       false,
       {},
       101,
       kNow,
       false,
       false},
      {"best price without a time restarts",
       "long",
       101,
       105,
       base::Time(),
       true,
       {},
       101,
       kNow,
       false,
       true},
      {"aged out after 31 minutes", "long", 101, 110, kNow.Add(-31 * base::Minute), true, aging,
       101, kNow, true, false},
      {"exactly 30 minutes is still trusted", "long", 101, 110, kNow.Add(-30 * base::Minute), true,
       aging, 110, kNow.Add(-30 * base::Minute), false, true},
      {"age 0 never expires",
       "long",
       101,
       110,
       kNow.Add(-1000 * base::Hour),
       false,
       {},
       110,
       kNow.Add(-1000 * base::Hour),
       false,
       false},
  };
  for (const auto& c : cases) {
    Input in{.Side = c.side,
             .Entry = 100,
             .Mark = c.mark,
             .Peak = c.peak,
             .PeakAt = c.peakAt,
             .TrailArmed = c.armed,
             .Now = kNow,
             .Cfg = c.cfg};
    const Result r = Evaluate(in);
    EXPECT_DOUBLE_EQ(r.Peak, c.wantPeak) << c.name;
    EXPECT_EQ(r.PeakAt, c.wantAt) << c.name;
    EXPECT_EQ(r.PeakReset, c.wantReset) << c.name;
    EXPECT_EQ(r.Armed, c.wantArmed) << c.name;
    // With an entry of 100 the price difference is the percentage. The sign turns a short's fall
    // into a gain: a best price of 97 gives -1 × (97 - 100) = 3.
    const double sign = c.side == "short" ? -1 : 1;
    EXPECT_DOUBLE_EQ(r.PeakPnLPct, sign * (c.wantPeak - 100)) << c.name;
  }
}

// A trail still armed at 110 would propose 107.8, above the stop of 100. The hold therefore shows
// that ageing out clears the armed flag before the trail is worked out.
TEST(EvaluateTest, AgedOutTrailNeedsTheActivationAgain) {
  // Armed at a best price of 110 recorded 31 minutes ago; it ages out, the best price restarts
  // at 104, which is below the 5 % activation, so the trail is no longer armed and holds.
  Input in{.Side = "long",
           .Entry = 100,
           .Mark = 104,
           .Peak = 110,
           .PeakAt = kNow.Add(-31 * base::Minute),
           .TrailArmed = true,
           .CurrentStop = 100,
           .Now = kNow,
           .Cfg = {.TrailActivatePct = 5, .TrailGivebackPct = 2, .PeakMaxAge = 30 * base::Minute}};
  const Result r = Evaluate(in);
  EXPECT_EQ(r.Intent, "hold");
  EXPECT_TRUE(r.PeakReset);
  EXPECT_FALSE(r.Armed);
  EXPECT_EQ(r.Peak, 104);
}

// Sides are matched exactly, so "Long" is refused. NoPriceFeed separates an unusable price from a
// bad side. Because the best price and the armed flag come back unchanged, a caller that stores
// the result loses neither over one bad reading.
TEST(EvaluateTest, RefusedInputsHoldWithTheirReason) {
  const std::string noFeed =
      "no price feed -- the venue bracket set at entry is the only protection in force";
  const base::Time minuteAgo = kNow.Add(-base::Minute);
  const struct {
    std::string name;
    std::string side;
    double entry;
    double mark;
    std::string reason;
    bool noPriceFeed;
  } cases[] = {
      {"side buy", "buy", 100, 101, "position side \"buy\" is not long or short", false},
      {"side Long", "Long", 100, 101, "position side \"Long\" is not long or short", false},
      {"entry 0", "long", 0, 101, noFeed, true},
      {"mark 0", "long", 100, 0, noFeed, true},
      {"negative mark", "short", 100, -3, noFeed, true},
      {"NaN mark", "long", 100, kNaN, noFeed, true},
      {"NaN entry", "short", kNaN, 101, noFeed, true},
      {"infinite mark", "long", 100, std::numeric_limits<double>::infinity(), noFeed, true},
  };
  for (const auto& c : cases) {
    // Every rule would act on a usable price, and the stop would be crossed.
    Input in{.Side = c.side,
             .Entry = c.entry,
             .Mark = c.mark,
             .Peak = 108,
             .PeakAt = minuteAgo,
             .TrailArmed = true,
             .CurrentStop = 1000,
             .Now = kNow,
             .Cfg = {.BreakevenAfterPct = 1,
                     .TrailActivatePct = 2,
                     .TrailGivebackPct = 1,
                     .PartialTargetPct = 0.5,
                     .PartialClosePct = 50}};
    const Result r = Evaluate(in);
    EXPECT_EQ(r.Intent, "hold") << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    EXPECT_EQ(r.NoPriceFeed, c.noPriceFeed) << c.name;
    EXPECT_FALSE(r.NewStop.has_value()) << c.name;
    // The best price and the armed flag pass through untouched.
    EXPECT_EQ(r.Peak, 108) << c.name;
    EXPECT_EQ(r.PeakAt, minuteAgo) << c.name;
    EXPECT_TRUE(r.Armed) << c.name;
    EXPECT_FALSE(r.PeakReset) << c.name;
  }
}

// Now is left out of the input, so the time given to the new best price reveals which clock was
// read.
TEST(EvaluateTest, UnsetTimeReadsTheProgramClock) {
  timeutil::SetClockForTest([] { return kNow; });
  const Result r = Evaluate(Input{.Side = "long", .Entry = 100, .Mark = 101});
  // Put back before anything is compared, so that no outcome of the checks leaves the fixed clock
  // to later tests.
  timeutil::ResetClockForTest();
  EXPECT_EQ(r.PeakAt, kNow);
  EXPECT_EQ(r.Peak, 101);
  EXPECT_DOUBLE_EQ(r.PeakPnLPct, 1);
}

}  // namespace
}  // namespace zelvor::protect
