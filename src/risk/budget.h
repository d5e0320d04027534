// The prop-firm risk rule: whether the worst case of one planned trade, at its stop, fits into
// what remains of the smaller of an evaluation's loss limits, and how large a trade would fit.
//
// Budget is what the cloud service's risk status comes to (prop_firm.h reads it); Evaluate is
// pure arithmetic over a Plan and a Budget, shared by the automatic entry road and the manual
// operations. Half the remaining budget is the suggested worst case, so one trade never spends
// all of it.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zelvor::risk {

// Why a budget cannot be trusted (Budget::UnusableReason).
inline constexpr std::string_view kReadFailed = "read_failed";
inline constexpr std::string_view kEquityStale = "equity_stale";
inline constexpr std::string_view kDailyAnchorGap = "daily_anchor_gap";
inline constexpr std::string_view kDrawdownGap = "drawdown_gap";

struct Budget {
  double DailyLossRemaining = 0;  // money left before the daily-loss limit
  double DrawdownRemaining = 0;   // money left before the drawdown limit
  bool DailyLossEnabled = false;
  bool DrawdownEnabled = false;
  bool Usable = false;         // the figures can be trusted
  std::string UnusableReason;  // one of the reasons above, or empty
  bool HasEvaluation = false;  // an active evaluation exists

  // The smaller remaining amount of the enabled limits, never below 0; not ok when the budget
  // is not usable or no limit is enabled.
  std::pair<double, bool> Available() const;
};

struct Plan {
  std::string Side;  // "long" or "short", exactly
  double Entry = 0;
  double Stop = 0;
  double Quantity = 0;           // 0 or less asks for a suggestion
  double Multiplier = 0;         // contract multiplier; 0 or less counts as 1
  double QuantityIncrement = 0;  // 0 or less: no rounding of the suggestion
};

struct Assessment {
  double StopDistance = 0;
  double RiskAtStop = 0;
  double SuggestedQuantity = 0;
  double Budget = 0;
  bool WouldBreach = false;
};

inline const base::Error ErrNoBudget = base::NewError(
    "your prop-firm risk budget could not be read, so this trade cannot be sized against it");
inline const base::Error ErrNoPrice = base::NewError("no entry price");
inline const base::Error ErrNoStop =
    base::NewError("a stop price is required: without one this trade has no computable worst case");
inline const base::Error ErrStopNotProtective =
    base::NewError("the stop is on the wrong side of the entry for this direction");
inline const base::Error ErrWouldBreach =
    base::NewError("this trade's worst case is larger than your remaining risk budget");

// The assessment of the plan against the budget, and the failure (one of the errors above, by
// identity, or none). A breach returns the full assessment together with ErrWouldBreach.
std::pair<Assessment, base::Error> Evaluate(const Plan& plan, const Budget& budget);

}  // namespace zelvor::risk
