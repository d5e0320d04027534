// The payoff of a bought option at expiry, from the venue's settlement (delivery) index: what an
// expired option is closed at when the system settles it.
//
// Thread-safety: pure functions of their arguments; any thread may call them.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zelvor::options {

// The option's payoff in coin per contract: the intrinsic value over the index, or 0 when the
// option expired worthless (not a failure). The type is "c"/"call" or "p"/"put", trimmed, any
// case. Fails on an index or strike that is not a positive finite number, or an unknown type.
base::Result<double> SettlementExitPrice(std::string_view option_type, double strike, double index);

// The same payoff in USD per contract (the intrinsic value floored at 0).
base::Result<double> SettlementExitPriceUSD(std::string_view option_type, double strike,
                                            double index);

}  // namespace zelvor::options
