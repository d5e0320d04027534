#include "orderbook/estimator.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvor::orderbook {
namespace {

TEST(PublicBookEstimator, NoVenueHasAReaderYet) {
  const std::string venues[] = {"binance", " OKX ", "kraken_spot", "paper", "ig", ""};
  for (const std::string& v : venues) {
    EXPECT_EQ(NewPublicBookEstimator(v, false), nullptr) << v;
    EXPECT_EQ(NewPublicBookEstimator(v, true), nullptr) << v;
    EXPECT_EQ(NewPublicBookEstimatorAt(v, "http://127.0.0.1:9", false), nullptr) << v;
  }
}

}  // namespace
}  // namespace zelvor::orderbook
