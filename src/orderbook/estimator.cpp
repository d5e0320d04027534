#include "orderbook/estimator.h"

namespace zelvor::orderbook {

std::shared_ptr<broker::liquidity::Estimator> NewPublicBookEstimator(std::string_view venue,
                                                                     bool testnet) {
  return NewPublicBookEstimatorAt(venue, "", testnet);
}

std::shared_ptr<broker::liquidity::Estimator> NewPublicBookEstimatorAt(std::string_view,
                                                                       std::string_view, bool) {
  // No public reader is built yet. Answering "none" rather than a reader that always fails
  // keeps the gate on the signal's own book and the ticker on the service's price, instead of
  // blocking every desktop-read entry on a book that can never arrive.
  return nullptr;
}

}  // namespace zelvor::orderbook
