#include "broker/liquidity/book.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zelvor::broker::liquidity {
namespace book_test {

BookSnapshot book(std::vector<double> bids, std::vector<double> asks) {
  BookSnapshot s;
  for (double p : bids) s.Bids.push_back({p, 1});
  for (double p : asks) s.Asks.push_back({p, 1});
  return s;
}

TEST(MidPrice, Answers) {
  struct Case {
    std::string name;
    BookSnapshot snap;
    double want;
  };
  const Case cases[] = {
      {"plain", book({99}, {101}), 100},
      {"equal best prices", book({100}, {100}), 100},
      {"best bid is the highest", book({98, 99.5, 97}, {101}), 100.25},
      {"a later lower ask replaces the first", book({99}, {103, 101, 102}), 100},
      {"a zero ask after the first is ignored", book({99}, {101, 0}), 100},
  };
  for (const auto& c : cases) {
    auto mid = MidPrice("BTCUSDT", c.snap);
    ASSERT_TRUE(mid.has_value()) << c.name << ": " << mid.error().Text();
    EXPECT_DOUBLE_EQ(*mid, c.want) << c.name;
  }
}

TEST(MidPrice, Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    BookSnapshot snap;
    std::string want;
  };
  const Case cases[] = {
      {"no bids", book({}, {101}), "no order book for BTCUSDT"},
      {"no asks", book({99}, {}), "no order book for BTCUSDT"},
      {"crossed", book({102}, {101}),
       "crossed order book for BTCUSDT: best bid 102 is above best ask 101"},
      {"zero bids", book({0, -1}, {101}),
       "no usable order book for BTCUSDT: best bid 0, best ask 101"},
      {"zero first ask", book({99}, {0, 101}),
       "no usable order book for BTCUSDT: best bid 99, best ask 0"},
      {"NaN first ask", book({99}, {nan, 101}),
       "no usable order book for BTCUSDT: best bid 99, best ask NaN"},
      {"infinite bid", book({inf}, {inf}),
       "no usable order book for BTCUSDT: best bid +Inf, best ask +Inf"},
  };
  for (const auto& c : cases) {
    auto mid = MidPrice("BTCUSDT", c.snap);
    ASSERT_FALSE(mid.has_value()) << c.name;
    EXPECT_EQ(mid.error().Text(), c.want) << c.name;
  }
}

}  // namespace book_test
}  // namespace zelvor::broker::liquidity
