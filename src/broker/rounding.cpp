#include "broker/rounding.h"

#include <cmath>

namespace zelvor::broker {

double roundToTick(double price, double tick) {
  if (tick <= 0) return price;
  return std::round(price / tick) * tick;
}

}  // namespace zelvor::broker
