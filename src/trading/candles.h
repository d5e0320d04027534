// The pure pieces of the candle trail: the cloud service's one-minute candles turned into
// candles of the trail's interval, the interval's length in minutes, and the step rule that
// moves a stop along recent candles after a completed candle in the position's favour, never
// backwards.
//
// The trail judges only completed candles: the last candle of a list is taken to be still
// forming. Missing minutes simply leave a bucket thinner, and a bucket with no candle at all is
// absent from the result (nothing is filled in).
//
// Thread-safety: plain values and pure functions, safe from any thread.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace zelvor::trading {

// One one-minute candle as the cloud service's market endpoint delivers it.
struct BinanceKline {
  base::Time OpenTime;
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;
  double Volume = 0;

  bool operator==(const BinanceKline&) const = default;
};

// A candle of the trail's interval; its time is not needed once it is in order.
struct Candle {
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;

  bool IsBullish() const { return Close > Open; }
  bool IsBearish() const { return Open > Close; }

  bool operator==(const Candle&) const = default;
};

// Candles of `interval_minutes` built from one-minute candles: each candle belongs to the
// bucket of its open time (Unix seconds divided by the bucket length), the first listed candle
// of a bucket gives its open, the last listed its close, and the extremes are the bucket's
// highest high and lowest low. One candle per bucket, in ascending bucket order. Interval 1
// copies the input in its own order; an interval below 1 or an empty input gives nothing.
std::vector<Candle> Aggregate1mCandles(std::span<const BinanceKline> klines, int interval_minutes);

// Length of a trail interval: "1m" 1, "15m" 15, "30m" 30, and 5 for "5m" or any other text.
int IntervalMinutes(std::string_view interval);

// Mean of the lows (AvgLow) or of the highs (AvgHigh); 0 for no candles.
double AvgLow(std::span<const Candle> candles);
double AvgHigh(std::span<const Candle> candles);

// The next stop of a candle trail: (new stop, moved); the new stop is `current` when not moved.
// The reference is the last completed candle (second to last); the window is the last
// `lookback` candles (20 when not above 0, all when there are fewer), the forming one included.
// A long moves up to the lower of the reference low and the window's mean low after a bullish
// reference; a short moves down to the higher of the reference high and the window's mean high
// after a bearish one; only strictly tighter levels move. Fewer than two candles, another side,
// or a reference or window candle with a price that is not a finite number above 0 (bad market
// data) moves nothing.
std::pair<double, bool> ComputeNextStopLoss(std::string_view side, double current,
                                            std::span<const Candle> candles, int lookback);

}  // namespace zelvor::trading
