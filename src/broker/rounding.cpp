/*
 * Rounds prices to a tick in plain doubles, and averages fills in exact rationals, which
 * ExactNumber reads in and AveragePrice turns back into a double only at its last step.
 */
#include "broker/rounding.h"

#include <cmath>
#include <string>

#include "base/strings.h"

namespace zelvor::broker {

double roundToTick(double price, double tick) {
  if (tick <= 0) return price;
  return std::round(price / tick) * tick;
}

base::Rat ExactNumber(std::string_view text) {
  base::Result<base::Rat> r = base::Rat::Parse(base::TrimSpace(text));
  return r ? *r : base::Rat();
}

base::Rat ExactNumber(double value) {
  base::Result<base::Rat> r = base::Rat::FromDouble(value);
  return r ? *r : base::Rat();
}

double AveragePrice(const base::Rat& quote, const base::Rat& quantity, const base::Rat& tick) {
  if (quantity.Sign() <= 0 || quote.Sign() <= 0) return 0;
  base::Result<base::Rat> avg = quote.Div(quantity);
  if (!avg) return 0;
  if (tick.Sign() > 0) {
    base::Result<base::Rat> rounded = avg->RoundToStep(tick);
    // A small average can round to zero, as 0.004 does on a tick of 0.01. The unrounded average is
    // returned then, because 0 means there is no price.
    if (rounded && rounded->Sign() > 0) return rounded->ToDouble();
  }
  return avg->ToDouble();
}

}  // namespace zelvor::broker
