// Option pricing on the Black-76 model without discounting: the forward delta that annotates an
// options chain, the model value of a European option and the one-day time decay of a bought
// option, plus the two rules that decide which options the system trades at all.
//
// Units: forward and strike in USD per coin of the underlying, volatility as a fraction per year
// (0.55 for 55 %), time in years of exactly 365 days. Every value is a forward (undiscounted)
// figure. Figures that cannot be computed (a non-positive or NaN input, an infinite d1) come back
// as (0, false) rather than as a NaN that would slip through later comparisons.
//
// Thread-safety: pure functions of their arguments; any thread may call them.
#pragma once

#include <string_view>
#include <utility>

namespace zelvor::options {

// Seconds in one pricing year (365 days), for turning a time to expiry into years.
inline constexpr double kSecondsPerYear = 31536000;

// One day as a fraction of a pricing year (1/365).
inline constexpr double kOneDayYears = 0.0027397260273972603;

// The forward delta of a European option and whether it could be computed. Without volatility
// or time left the delta is the intrinsic one: a call 1 above the strike, else 0; a put 0 above
// the strike, else -1 (at the money a call gives 0 and a put -1).
std::pair<double, bool> ForwardDelta(double forward, double strike, double vol, double years,
                                     bool is_call);

// The percent of the option's present model value that one more day takes away at unchanged
// forward and volatility, and whether that could be measured. With less than a day left it
// measures the decay down to the intrinsic value.
std::pair<double, bool> DailyThetaPct(double forward, double strike, double vol, double years,
                                      bool is_call);

// The Black-76 value in USD per coin when forward and strike are; the intrinsic value when no
// time is left. Internal: callers check their inputs first (see DailyThetaPct).
double black76Price(double forward, double strike, double vol, double years, bool is_call);

// Whether the system trades options on this underlying: only BTC (trimmed, any case).
bool SupportedUnderlying(std::string_view currency);

// Whether a signal action opens the given option right: "buy"/"long" opens only a "call",
// "sell"/"short" only a "put" (both trimmed, any case). The system only ever buys options, so a
// selling signal becomes a bought put, never a written call.
bool ActionMatchesRight(std::string_view action, std::string_view right);

}  // namespace zelvor::options
