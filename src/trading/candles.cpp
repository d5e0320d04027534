/*
 * Turns one-minute candles into longer ones and derives a trailing stop from such candles.
 * Aggregation groups by open time in an ordered map, so the result ascends even when the input
 * does not. The stop rule needs that order, because it finds its reference and its window by
 * position from the end of the list.
 */
#include "trading/candles.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

namespace zelvor::trading {

namespace {

// The running values of one aggregated candle.
struct bucket {
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  base::Time openTime;
};

// The finite check also turns away infinity, which would pass the comparison with 0.
bool usablePrice(double v) { return std::isfinite(v) && v > 0; }

bool usableCandle(const Candle& c) {
  return usablePrice(c.Open) && usablePrice(c.High) && usablePrice(c.Low) && usablePrice(c.Close);
}

// Floor division, so that candles before 1970 still land in the right bucket.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward 0: -1 / 300 gives 0 with remainder -1, corrected here to -1,
  // while -300 / 300 leaves no remainder and stays -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::vector<Candle> Aggregate1mCandles(std::span<const BinanceKline> klines, int interval_minutes) {
  std::vector<Candle> out;
  if (klines.empty() || interval_minutes < 1) return out;
  if (interval_minutes == 1) {
    out.reserve(klines.size());
    for (const BinanceKline& k : klines) out.push_back({k.Open, k.High, k.Low, k.Close});
    return out;
  }
  // Widened before multiplying, so a large interval can't overflow int.
  const std::int64_t length = std::int64_t{interval_minutes} * 60;
  std::map<std::int64_t, bucket> buckets;
  for (const BinanceKline& k : klines) {
    const std::int64_t n = floorDiv(k.OpenTime.Unix(), length);
    // Inserts only when the bucket is missing; fresh tells the candle that opens it from those
    // that extend it.
    auto [it, fresh] = buckets.try_emplace(n);
    bucket& b = it->second;
    if (fresh) {
      b = bucket{k.Open, k.High, k.Low, k.Close, k.OpenTime};
      continue;
    }
    if (k.High > b.high) b.high = k.High;
    if (k.Low < b.low) b.low = k.Low;
    b.close = k.Close;
  }
  out.reserve(buckets.size());
  for (const auto& [n, b] : buckets) out.push_back({b.open, b.high, b.low, b.close});
  return out;
}

int IntervalMinutes(std::string_view interval) {
  if (interval == "1m") return 1;
  if (interval == "15m") return 15;
  if (interval == "30m") return 30;
  // Matching is exact and case-sensitive, so "15M" also ends up here.
  return 5;
}

double AvgLow(std::span<const Candle> candles) {
  if (candles.empty()) return 0;
  double sum = 0;
  for (const Candle& c : candles) sum += c.Low;
  return sum / static_cast<double>(candles.size());
}

double AvgHigh(std::span<const Candle> candles) {
  if (candles.empty()) return 0;
  double sum = 0;
  for (const Candle& c : candles) sum += c.High;
  return sum / static_cast<double>(candles.size());
}

std::pair<double, bool> ComputeNextStopLoss(std::string_view side, double current,
                                            std::span<const Candle> candles, int lookback) {
  const std::pair<double, bool> none{current, false};
  if (candles.size() < 2) return none;
  std::size_t n = lookback <= 0 ? 20 : static_cast<std::size_t>(lookback);
  // Capping at the list's size keeps last(n) within bounds.
  n = std::min(n, candles.size());
  const Candle& ref = candles[candles.size() - 2];
  const std::span<const Candle> window = candles.last(n);
  // A zero or missing price in the cloud's candles would drag the averages toward 0 and could
  // drop a short's stop to nothing; such data moves no stop.
  if (!usableCandle(ref) || !std::all_of(window.begin(), window.end(), usableCandle)) {
    return none;
  }
  if (side == "long") {
    if (!ref.IsBullish()) return none;
    // With a reference low of 99.5 and a mean low of 99.8 the candidate is 99.5: a stop at 99
    // rises to it, one at 99.7 stays.
    const double candidate = std::min(ref.Low, AvgLow(window));
    if (candidate > current) return {candidate, true};
    return none;
  }
  if (side == "short") {
    if (!ref.IsBearish()) return none;
    const double candidate = std::max(ref.High, AvgHigh(window));
    // Usable prices are above 0, so a short whose current stop is 0 never moves, whereas a long at
    // 0 can.
    if (candidate < current) return {candidate, true};
    return none;
  }
  return none;
}

}  // namespace zelvor::trading
