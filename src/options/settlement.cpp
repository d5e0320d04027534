#include "options/settlement.h"

#include <cmath>
#include <string>

#include "base/format.h"
#include "base/strings.h"

namespace zelvor::options {

base::Result<double> SettlementExitPrice(std::string_view option_type, double strike,
                                         double index) {
  // An infinite index or strike would turn the payoff into NaN or infinity and book it as a
  // price, so it is refused like a non-positive one.
  if (!(index > 0) || std::isinf(index)) {
    return base::Unexpected(base::Errorf("settlement index must be positive, got %v", index));
  }
  if (!(strike > 0) || std::isinf(strike)) {
    return base::Unexpected(base::Errorf("strike must be positive, got %v", strike));
  }
  const std::string type = base::ToLower(base::TrimSpace(option_type));
  double intrinsic = 0;
  if (type == "c" || type == "call") {
    intrinsic = index - strike;
  } else if (type == "p" || type == "put") {
    intrinsic = strike - index;
  } else {
    return base::Unexpected(base::Errorf("unknown option type %q", option_type));
  }
  if (!(intrinsic > 0)) return 0.0;
  return intrinsic / index;
}

base::Result<double> SettlementExitPriceUSD(std::string_view option_type, double strike,
                                            double index) {
  auto coin = SettlementExitPrice(option_type, strike, index);
  if (!coin) return base::Unexpected(coin.error());
  return *coin * index;
}

}  // namespace zelvor::options
