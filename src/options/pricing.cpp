/*
 * Computes Black-76 figures from one shared quantity, d1, and the normal distribution function.
 * ForwardDelta turns d1 directly into a delta, while DailyThetaPct prices the same option twice
 * through black76Price, now and one day closer to expiry, and reports the loss as a share of
 * today's value. Both check their inputs first, because the helpers divide and take logarithms
 * unchecked.
 */
#include "options/pricing.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/strings.h"

namespace zelvor::options {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;

// The standard normal distribution function.
double normCDF(double x) { return std::erfc(-x / kSqrt2) / 2; }

// All four inputs must be positive, or the logarithm or the division breaks down. At the money the
// logarithm is 0 and d1 reduces to vol * sqrt(years) / 2, so 0.25 for a volatility of 0.5 over one
// year.
double d1Of(double forward, double strike, double vol, double years) {
  return (std::log(forward / strike) + vol * vol * years / 2) / (vol * std::sqrt(years));
}

}  // namespace

std::pair<double, bool> ForwardDelta(double forward, double strike, double vol, double years,
                                     bool is_call) {
  if (!(forward > 0) || !(strike > 0)) return {0, false};
  // A NaN volatility or time is refused rather than taken for "none" with an intrinsic delta.
  if (std::isnan(vol) || std::isnan(years)) return {0, false};
  if (vol <= 0 || years <= 0) {
    if (is_call) return {forward > strike ? 1.0 : 0.0, true};
    return {forward > strike ? 0.0 : -1.0, true};
  }
  const double d1 = d1Of(forward, strike, vol, years);
  // An infinite forward passes the checks above; without this line it would give a call delta of
  // exactly 1.
  if (!std::isfinite(d1)) return {0, false};
  const double n = normCDF(d1);
  return {is_call ? n : n - 1, true};
}

double black76Price(double forward, double strike, double vol, double years, bool is_call) {
  if (!(years > 0)) {
    return is_call ? std::max(forward - strike, 0.0) : std::max(strike - forward, 0.0);
  }
  const double d1 = d1Of(forward, strike, vol, years);
  const double d2 = d1 - vol * std::sqrt(years);
  if (is_call) return forward * normCDF(d1) - strike * normCDF(d2);
  return strike * normCDF(-d2) - forward * normCDF(-d1);
}

std::pair<double, bool> DailyThetaPct(double forward, double strike, double vol, double years,
                                      bool is_call) {
  // Written as !(x > 0) so that a NaN input is refused as well.
  if (!(years > 0) || !(vol > 0) || !(forward > 0) || !(strike > 0)) return {0, false};
  const double today = black76Price(forward, strike, vol, years, is_call);
  if (!(today > 0)) return {0, false};
  const double tomorrow =
      black76Price(forward, strike, vol, std::max(years - kOneDayYears, 0.0), is_call);
  const double decay = today - tomorrow;
  // Also catches NaN: an infinite forward prices a call at infinity on both days, and infinity
  // minus infinity is NaN.
  if (!(decay > 0)) return {0, false};
  return {decay / today * 100, true};
}

bool SupportedUnderlying(std::string_view currency) {
  return base::EqualFold(base::TrimSpace(currency), "BTC");
}

bool ActionMatchesRight(std::string_view action, std::string_view right) {
  const std::string a = base::ToLower(base::TrimSpace(action));
  const std::string r = base::ToLower(base::TrimSpace(right));
  if (a == "buy" || a == "long") return r == "call";
  if (a == "sell" || a == "short") return r == "put";
  return false;
}

}  // namespace zelvor::options
