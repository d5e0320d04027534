// The basic protection rules of local twins: a stop the price has crossed closes the position,
// a partial take-profit takes a share off once at a profit target, a trailing stop follows the
// best price once a profit threshold is reached, and a break-even move lifts the stop to the
// entry price. Evaluate turns one twin's state and one price into at most one intent, with the
// precedence exit, partial, trail, break-even; the caller persists the best price, its time and
// the armed flag it returns (even on "hold") and carries out the intent. The rules keep no
// state of their own: what carries from one evaluation to the next lives on the twin.
//
// Thread-safety: plain values and pure functions, safe from any thread. The only outside read
// is the program clock, when an Input leaves its evaluation time unset.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace zelvor::protect {

// Fixed failures of Config::Validate, compared by identity.
inline const base::Error ErrNegativeThreshold =
    base::NewError("percent thresholds cannot be negative");
inline const base::Error ErrHalfTrail = base::NewError(
    "a trail needs BOTH an activation percent and a giveback percent -- one alone never fires");
inline const base::Error ErrPartialWithoutSize =
    base::NewError("a partial take-profit needs both a target percent and a close percent");
inline const base::Error ErrPartialOversize =
    base::NewError("a partial take-profit cannot close more than 100% of the position");

// Rule names of Config::ActiveRules.
inline constexpr std::string_view kRulePartialTakeProfit = "partial_take_profit";
inline constexpr std::string_view kRuleTrailingStop = "trailing_stop";
inline constexpr std::string_view kRuleBreakeven = "breakeven";

// The basic rule settings. Percents are percents (2.5 means 2.5 %); a rule whose percents are
// 0 is off. The vault keeps the same values in its protection settings record.
struct Config {
  double BreakevenAfterPct = 0;  // profit at which the stop moves to the entry price
  double TrailActivatePct = 0;   // profit at which the trailing stop arms
  double TrailGivebackPct = 0;   // trail distance behind the best price, percent of that price
  double PartialTargetPct = 0;   // profit at which the partial take-profit fires
  double PartialClosePct = 0;    // share of the position the partial take-profit closes
  base::Duration PeakMaxAge;     // how long a recorded best price is trusted; 0: for ever

  // The first problem found, as one of the four sentinels above; PeakMaxAge is not checked.
  base::Result<void> Validate() const;
  // Names of the rules that would act, in the order partial, trail, break-even; a
  // half-configured rule is not listed.
  std::vector<std::string> ActiveRules() const;
  bool AnyRuleConfigured() const;

  bool operator==(const Config&) const = default;
};

// What an evaluation decided.
using Intent = std::string;
inline constexpr std::string_view kIntentHold = "hold";
inline constexpr std::string_view kIntentExit = "exit";
inline constexpr std::string_view kIntentPartial = "partial";
inline constexpr std::string_view kIntentMoveStop = "move_stop";

// One evaluation request: one twin's protection state and one price.
struct Input {
  std::string Side;                   // "long" or "short"
  double Entry = 0;                   // entry price
  double Mark = 0;                    // current price
  double Peak = 0;                    // best price so far (highest for a long); 0 when none
  base::Time PeakAt;                  // when Peak was recorded; zero when none
  bool TrailArmed = false;            // the trail armed before
  std::optional<double> CurrentStop;  // the stop in force
  bool PartialTaken = false;          // the partial take-profit was already taken
  base::Time Now;                     // evaluation time; zero reads the program clock
  Config Cfg;
};

struct Result {
  std::string Intent = std::string(kIntentHold);  // an Intent
  std::string Reason;                             // a sentence for the user and the protection log
  std::optional<double> NewStop;                  // set only with "move_stop"
  double ClosePercent = 0;                        // set only with "partial"
  double Peak = 0;                                // best price after this evaluation
  base::Time PeakAt;                              // when that best price was recorded
  bool Armed = false;                             // trail armed state after this evaluation
  double PeakPnLPct = 0;                          // profit percent at the best price
  bool PeakReset = false;    // the recorded best price aged out and restarted from the mark
  bool NoPriceFeed = false;  // the entry or the mark is not a usable price: no rule ran

  bool operator==(const Result&) const = default;
};

// Decides one twin's intent for one price; never fails. A side other than "long" or "short",
// and an entry or mark that is not a finite number above 0, give "hold" with the reason.
Result Evaluate(const Input& in);

}  // namespace zelvor::protect
