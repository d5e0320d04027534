// The credential-free readers of the venues' public order books, which give the liquidity gate
// and the price ticker a book without the user's keys.
//
// This is the seam the rest of the program builds on: start-up asks for the estimator of the
// configured venue, and a venue without one leaves the estimator empty, which is no failure
// (the gate then judges the book the cloud service attached to a signal, and the ticker falls
// back to the service's price). No venue's reader is included in this version yet, so every
// venue answers as one without a public book.
//
// Thread-safety: the functions are pure; an estimator they give may be used from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "broker/liquidity/book.h"

namespace zelvor::orderbook {

// The public order-book estimator of a venue id (trimmed, lower-cased) on its main or test
// network; null when the venue has none.
std::shared_ptr<broker::liquidity::Estimator> NewPublicBookEstimator(std::string_view venue,
                                                                     bool testnet);

// As NewPublicBookEstimator, but at baseURL (trimmed) when it is not empty and the venue's
// reader accepts an address of its own.
std::shared_ptr<broker::liquidity::Estimator> NewPublicBookEstimatorAt(std::string_view venue,
                                                                       std::string_view baseURL,
                                                                       bool testnet);

}  // namespace zelvor::orderbook
