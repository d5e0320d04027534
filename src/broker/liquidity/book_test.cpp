/*
 * Table-driven checks of the pure book functions: the mid price, the parsing of venue depth rows
 * and the best-first sort. Refusals are compared by their full error text, so rewording a message
 * in the implementation breaks a row here.
 */
#include "broker/liquidity/book.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor::broker::liquidity {
namespace book_test {

// Gives each level the quantity 1 and leaves FetchedAt unset, because the rows built with it vary
// in price alone.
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
  // Several rows are unsorted on purpose: the bids 98, 99.5, 97 must yield 99.5, so the middle
  // with 101 is 100.25, and the asks 103, 101, 102 must yield 101.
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
  // A bad first ask is refused even when a good one follows: 0 then 101 reports best ask 0, while
  // the answers table ignores a 0 that comes after 101. Two infinite sides must be reported as
  // unusable, not as crossed.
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

TEST(ParseStringLevels, KeepsOnlyPositiveFiniteRows) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> rows;
    std::vector<Level> want;
  };
  // Expected values are exact in binary (1e2 is 100, 2.5E-1 is 0.25), which is why the loop can
  // compare with EXPECT_EQ.
  const Case cases[] = {
      {"the worked example", {{"100.5", "2"}, {"abc", "1"}, {"101", "0"}}, {{100.5, 2}}},
      {"order kept, extra columns ignored",
       {{"101", "1.5", "0", "4"}, {"100", "3"}},
       {{101, 1.5}, {100, 3}}},
      {"exponent text", {{"1e2", "2.5E-1"}}, {{100, 0.25}}},
      {"negative and empty", {{"-1", "2"}, {"", "1"}, {"100", ""}}, {}},
      {"short rows", {{"100"}, {}}, {}},
      {"NaN and Inf are no numbers", {{"NaN", "1"}, {"100", "Inf"}, {"+Inf", "1"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Level> got = ParseStringLevels(c.rows);
    // Stops the row on a length mismatch, since the loop below indexes both vectors.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Price, c.want[i].Price);
      EXPECT_EQ(got[i].Qty, c.want[i].Qty);
    }
    // The number-text variant must keep as many rows of the same input.
    EXPECT_EQ(ParseNumberLevels(c.rows).size(), c.want.size());
  }
}

// The quantities tell equal prices apart: the bids at 101 carry 1 and 2 and must come out in that
// order, which an unstable sort could swap.
TEST(SortBestFirst, OrdersBothSidesStably) {
  BookSnapshot s;
  s.Bids = {{99, 1}, {101, 1}, {100, 1}, {101, 2}};
  s.Asks = {{103, 1}, {102, 1}, {103, 2}, {101, 1}};
  SortBestFirst(s);
  const std::vector<std::pair<double, double>> bids = {{101, 1}, {101, 2}, {100, 1}, {99, 1}};
  const std::vector<std::pair<double, double>> asks = {{101, 1}, {102, 1}, {103, 1}, {103, 2}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::make_pair(s.Bids[i].Price, s.Bids[i].Qty), bids[i]) << i;
    EXPECT_EQ(std::make_pair(s.Asks[i].Price, s.Asks[i].Qty), asks[i]) << i;
  }
}

}  // namespace book_test
}  // namespace zelvor::broker::liquidity
