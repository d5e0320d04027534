// How much an entry buys: the sizing rule of automatic entries and of the manual verdict.
//
// A quantity of 0 means the entry cannot be sized, and nothing is placed. The rule never
// falls back to one unit when a setting it needs is missing: on a crypto venue one unit can
// be a whole bitcoin, far more than the user asked to risk. The one default it keeps is the
// 100 000 equity that "risk" sizing assumes when no equity is known (only a paper connection
// reaches the rule without one).
//
// Thread-safety: pure functions of their inputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvor::sizing {

// Quantity types.
inline constexpr std::string_view kQuantityRisk = "risk";
inline constexpr std::string_view kQuantityFixed = "fixed";
inline constexpr std::string_view kQuantityPercent = "percent";
inline constexpr std::string_view kQuantityPercentEquity = "percent_equity";

// The equity "risk" sizing assumes when none is known.
inline constexpr double kRiskFallbackEquity = 100000;

struct Inputs {
  // "risk", "fixed", "percent", "percent_equity", or anything else; compared exactly.
  std::string QuantityType;
  // Percent of equity for "risk", "percent" and "percent_equity"; units for "fixed".
  std::optional<double> QuantityValue;
  std::optional<double> StopLossValue;         // the stop price of "risk"
  std::optional<double> SignalQty;             // the signal's own quantity, for the other types
  std::optional<double> SignalPrice;           // the entry price
  double Equity = 0;                           // account equity; 0 or less: none known
  double EquityFallback = 0;                   // equity of the percent types when Equity is none
  std::optional<double> PositionSizeOverride;  // multiplies SignalQty; only with an empty type
};

// A quantity and, when it is 0, why: a phrase that completes "your order size could not be
// determined -- ".
struct Sized {
  double Quantity = 0;
  std::string Why;  // empty when Quantity is above 0
};

// Why a percent or risk entry without equity cannot be sized.
inline constexpr std::string_view kWhyNoEquity =
    "percent/risk sizing needs your account equity and your exchange did not report it";

Sized Size(const Inputs& in);

// Size(in).Quantity: 0 when the entry cannot be sized.
double Quantity(const Inputs& in);

}  // namespace zelvor::sizing
