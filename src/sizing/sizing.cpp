/*
 * Turns a quantity type and the figures around it into an order quantity, or into 0 with a
 * sentence saying why. Size picks a branch by exact comparison of the type, checks the inputs that
 * branch needs one after another, so that the first unusable one decides the sentence, and only
 * then computes. Each result leaves through sized, so a quantity above 0 comes with an empty
 * reason and a 0 with a filled one.
 */
#include "sizing/sizing.h"

#include <cmath>

#include "base/format.h"

namespace zelvor::sizing {
namespace {

// A field holding 0, a negative, NaN or infinity is treated exactly like one left unset.
bool positive(const std::optional<double>& v) {
  return v.has_value() && std::isfinite(*v) && *v > 0;
}

Sized sized(double q, std::string why) {
  // A quantity that is not a finite positive number (an overflow, a stop distance that
  // underflowed) is as unusable as none.
  if (!std::isfinite(q) || q <= 0) {
    if (why.empty()) why = "the sizing settings gave no usable quantity";
    return {0, std::move(why)};
  }
  return {q, ""};
}

}  // namespace

Sized Size(const Inputs& in) {
  const std::string& type = in.QuantityType;
  if (type == kQuantityRisk) {
    const double equity =
        std::isfinite(in.Equity) && in.Equity > 0 ? in.Equity : kRiskFallbackEquity;
    if (!positive(in.QuantityValue)) {
      return sized(
          0, "risk sizing needs the percent of equity to risk, and your subscription sets none");
    }
    if (!positive(in.SignalPrice)) {
      return sized(0, "risk sizing needs the signal's entry price, and this signal has none");
    }
    if (!positive(in.StopLossValue)) {
      return sized(0, "risk sizing needs a stop-loss price, and your subscription sets none");
    }
    // A stop of 98 or of 102 on an entry at 100 both give 2, so risking 1% of 50000 buys 500 / 2 =
    // 250.
    const double distance = std::fabs(*in.SignalPrice - *in.StopLossValue);
    if (distance == 0) {
      return sized(
          0, "risk sizing needs a stop-loss away from the entry price, and the stop equals it");
    }
    return sized(equity * *in.QuantityValue / 100 / distance, "");
  }
  if (type == kQuantityFixed) {
    if (!positive(in.QuantityValue)) {
      return sized(0, "fixed sizing needs a quantity, and your subscription sets none");
    }
    return sized(*in.QuantityValue, "");
  }
  if (type == kQuantityPercent || type == kQuantityPercentEquity) {
    // Unlike risk sizing, no equity is assumed here: when EquityFallback is unusable too, the
    // entry is refused.
    double equity = std::isfinite(in.Equity) && in.Equity > 0 ? in.Equity : in.EquityFallback;
    if (!std::isfinite(equity) || equity <= 0) return sized(0, std::string(kWhyNoEquity));
    if (!positive(in.QuantityValue)) {
      return sized(
          0, "percent sizing needs the percent of equity to use, and your subscription sets none");
    }
    if (!positive(in.SignalPrice)) {
      return sized(0, "percent sizing needs the signal's entry price, and this signal has none");
    }
    return sized(*in.QuantityValue / 100 * equity / *in.SignalPrice, "");
  }
  if (!positive(in.SignalQty)) {
    if (type.empty()) {
      return sized(0,
                   "your subscription sets no quantity type, and this signal carries no quantity");
    }
    return sized(0, base::Sprintf("the quantity type %q is not one this app knows, and this signal "
                                  "carries no quantity",
                                  type));
  }
  double q = *in.SignalQty;
  // An unusable override is skipped, not refused: 3 units stay 3 with an override of 0 and become
  // 6 with 2.
  if (type.empty() && positive(in.PositionSizeOverride)) q *= *in.PositionSizeOverride;
  return sized(q, "");
}

double Quantity(const Inputs& in) { return Size(in).Quantity; }

}  // namespace zelvor::sizing
