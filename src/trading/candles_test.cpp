#include "trading/candles.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor::trading {
namespace {

// A one-minute candle opening at 10:MM UTC on a fixed day.
BinanceKline KlineAt(int minute, double open, double high, double low, double close) {
  return BinanceKline{.OpenTime = base::Time::Date(2026, 3, 2, 10, minute),
                      .Open = open,
                      .High = high,
                      .Low = low,
                      .Close = close,
                      .Volume = 1};
}

TEST(IntervalMinutesTest, KnownIntervalsAndFallback) {
  const struct {
    std::string text;
    int want;
  } cases[] = {{"1m", 1}, {"5m", 5}, {"15m", 15}, {"30m", 30}, {"1h", 5}, {"", 5}, {"15M", 5}};
  for (const auto& c : cases) EXPECT_EQ(IntervalMinutes(c.text), c.want) << c.text;
}

TEST(AggregateTest, FiveMinuteBucketsOfTenMinutes) {
  std::vector<BinanceKline> klines;
  for (int m = 0; m < 10; ++m) {
    klines.push_back(
        KlineAt(m, 100 + m, 101 + m + (m == 2 ? 5 : 0), 99 + m - (m == 3 ? 4 : 0), 100.5 + m));
  }
  const std::vector<Candle> got = Aggregate1mCandles(klines, 5);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Candle{.Open = 100, .High = 108, .Low = 98, .Close = 104.5}));
  EXPECT_EQ(got[1], (Candle{.Open = 105, .High = 110, .Low = 104, .Close = 109.5}));
}

TEST(AggregateTest, EmptyInputsAndIntervalOne) {
  const std::vector<BinanceKline> unsorted = {KlineAt(7, 1, 2, 0.5, 1.5), KlineAt(3, 3, 4, 2, 3)};
  EXPECT_TRUE(Aggregate1mCandles({}, 5).empty());
  EXPECT_TRUE(Aggregate1mCandles(unsorted, 0).empty());
  EXPECT_TRUE(Aggregate1mCandles(unsorted, -5).empty());
  // Interval 1 copies in input order, even when the input is not sorted.
  EXPECT_EQ(Aggregate1mCandles(unsorted, 1), (std::vector<Candle>{{1, 2, 0.5, 1.5}, {3, 4, 2, 3}}));
}

TEST(AggregateTest, ListedOrderDecidesOpenAndCloseWithinABucket) {
  // 10:04 is listed before 10:01: the later-listed one sets the close, the first the open.
  const std::vector<BinanceKline> klines = {KlineAt(4, 10, 12, 9, 11),
                                            KlineAt(1, 20, 21, 19, 20.5)};
  EXPECT_EQ(Aggregate1mCandles(klines, 5), (std::vector<Candle>{{10, 21, 9, 20.5}}));
}

TEST(AggregateTest, BucketBoundariesAndMissingMinutes) {
  // 10:04 closes the first bucket, 10:05 opens the second; 10:10 to 10:14 are missing, so the
  // third bucket (10:15) follows the second directly and nothing is filled in.
  const std::vector<BinanceKline> klines = {KlineAt(15, 7, 8, 6, 7.5), KlineAt(4, 1, 2, 0.5, 1.5),
                                            KlineAt(5, 3, 4, 2, 3.5)};
  EXPECT_EQ(Aggregate1mCandles(klines, 5),
            (std::vector<Candle>{{1, 2, 0.5, 1.5}, {3, 4, 2, 3.5}, {7, 8, 6, 7.5}}));
  // A 30-minute interval puts all three into the 10:00 bucket, opened by the first listed.
  EXPECT_EQ(Aggregate1mCandles(klines, 30), (std::vector<Candle>{{7, 8, 0.5, 3.5}}));
  // 15 minutes: 10:15 is the first minute of the second bucket.
  EXPECT_EQ(Aggregate1mCandles(klines, 15),
            (std::vector<Candle>{{1, 4, 0.5, 3.5}, {7, 8, 6, 7.5}}));
}

TEST(AverageTest, MeansAndEmpty) {
  const std::vector<Candle> c = {{1, 10, 2, 1}, {1, 20, 4, 1}};
  EXPECT_DOUBLE_EQ(AvgLow(c), 3);
  EXPECT_DOUBLE_EQ(AvgHigh(c), 15);
  EXPECT_EQ(AvgLow({}), 0);
  EXPECT_EQ(AvgHigh({}), 0);
}

TEST(ComputeNextStopLossTest, Table) {
  // Long: bullish reference with low 99.5; the window (reference and forming candle) has a
  // mean low of 99.8. Short: bearish reference with high 101; mean high 100.6.
  const std::vector<Candle> longUp = {{100, 101.2, 99.5, 101}, {101, 101.5, 100.1, 101.3}};
  const std::vector<Candle> longFlat = {{100, 101.2, 99.5, 100}, {101, 101.5, 100.1, 101.3}};
  const std::vector<Candle> longDown = {{101, 101.2, 99.5, 100}, {101, 101.5, 100.1, 101.3}};
  const std::vector<Candle> shortDown = {{100.5, 101, 99, 99.5}, {99.5, 100.2, 99, 99.1}};
  const std::vector<Candle> shortUp = {{99.5, 101, 99, 100.5}, {99.5, 100.2, 99, 99.1}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Candle> zeroLow = {
      {1, 1, 1, 1}, {1, 1, 0, 1}, {100, 101.2, 99.5, 101}, {101, 101.5, 100.1, 101.3}};
  const std::vector<Candle> nanHigh = {{100.5, 101, 99, 99.5}, {99.5, nan, 99, 99.1}};
  const struct {
    std::string name;
    std::string side;
    double current;
    std::vector<Candle> candles;
    int lookback;
    double want;
    bool moved;
  } cases[] = {
      {"no candles", "long", 99, {}, 20, 99, false},
      {"one candle", "long", 99, {longUp[0]}, 20, 99, false},
      {"long rises to the reference low", "long", 99, longUp, 2, 99.5, true},
      {"long at the same level does not move", "long", 99.5, longUp, 2, 99.5, false},
      {"long never moves down", "long", 99.7, longUp, 2, 99.7, false},
      {"long from zero moves", "long", 0, longUp, 2, 99.5, true},
      {"long with an unchanged reference", "long", 99, longFlat, 2, 99, false},
      {"long with a bearish reference", "long", 99, longDown, 2, 99, false},
      {"short falls to the reference high", "short", 102, shortDown, 2, 101, true},
      {"short with a bullish reference", "short", 102, shortUp, 2, 102, false},
      {"short never moves up", "short", 100.8, shortDown, 2, 100.8, false},
      {"short from zero never moves", "short", 0, shortDown, 2, 0, false},
      {"other side", "buy", 99, longUp, 2, 99, false},
      {"zero price in the window", "long", 99, zeroLow, 0, 99, false},
      {"zero price outside the window", "long", 99, zeroLow, 2, 99.5, true},
      {"missing price in the window", "short", 102, nanHigh, 2, 102, false},
  };
  for (const auto& c : cases) {
    const auto [stop, moved] = ComputeNextStopLoss(c.side, c.current, c.candles, c.lookback);
    EXPECT_DOUBLE_EQ(stop, c.want) << c.name;
    EXPECT_EQ(moved, c.moved) << c.name;
  }
}

TEST(ComputeNextStopLossTest, LookbackWindow) {
  // A bullish reference with a high low, so the window mean (lower) decides the level; the
  // first ten candles have low 10, the rest low 90.
  std::vector<Candle> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back({100, 110, i < 10 ? 10.0 : 90.0, 101});
  // Look-back 0 counts as 20: the last 20 candles all have low 90.
  EXPECT_EQ(ComputeNextStopLoss("long", 50, thirty, 0), std::make_pair(90.0, true));
  // Look-back 25 reaches five candles with low 10: mean (5*10 + 20*90) / 25 = 74.
  EXPECT_EQ(ComputeNextStopLoss("long", 50, thirty, 25), std::make_pair(74.0, true));
  // Look-back 50 with 10 candles takes all 10: mean of 8 lows of 10 and 2 of 90 is 26.
  std::vector<Candle> ten(thirty.begin() + 2, thirty.begin() + 12);
  EXPECT_EQ(ComputeNextStopLoss("long", 5, ten, 50), std::make_pair(26.0, true));
}

}  // namespace
}  // namespace zelvor::trading
