// The structured market snapshot the cloud service attaches to a signal, and its cleaning
// before the snapshot leaves the process (agent trade rows shown by the desktop UI).
//
// SanitizeMarketSnapshot forces every enumerated text into its closed vocabulary, every shaped
// text (candle intervals, expiry labels) into its anchored pattern, and caps every series at a
// fixed length. It never rejects a snapshot: a text that does not fit becomes empty (so text
// planted by a hostile or broken peer, such as instructions, control characters, over-long or
// invalid UTF-8 text, never survives in a closed field), and numbers pass untouched.
// DropNonFinite removes NaN and infinite numbers.
//
// Thread-safety: both operations change the snapshot in place and take no lock, so a snapshot
// must belong to one thread while it is cleaned. The compiled patterns are immutable and
// shared safely.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace zelvor::helmwardprompt {

namespace json = base::json;

// The reading fields every block but the regime block begins with; their JSON keys sit at the
// top level of the block's object.
struct SnapReading {
  std::optional<std::int64_t> AgeSeconds;
  bool AgeKnown = false;
  bool InPrompt = false;
};

struct SnapTechnicals : SnapReading {
  std::string Interval;
  std::optional<double> RSI14, MACDLine, MACDSignal, MACDHist, SMA20;
  std::string Trend;
  std::optional<double> PriceAt;
  std::vector<double> Series;
};

struct SnapDerivatives : SnapReading {
  std::optional<double> FundingRate, OpenInterest, LongShortRatio, TopTraderRatio,
      TakerBuySellRatio;
};

struct SnapOIPoint {
  std::int64_t T = 0;
  double OI = 0;
  double USD = 0;
};

struct SnapOI : SnapReading {
  std::optional<double> USD;
  std::optional<double> ChangePct;
  std::string Trend;
  std::optional<double> WindowHours;
  std::int64_t SeriesHours = 0;
  std::vector<SnapOIPoint> Series;
};

struct SnapTermPoint {
  std::string Expiry;
  std::optional<double> IV;
};

struct SnapOptions : SnapReading {
  std::optional<double> ATMIV, ATMIVRank, DVOL, DVOLRank, Skew25D, Skew25DFar, TermSlope;
  std::string TermStructure;
  std::string VolRegime;
  std::optional<double> PutCallOI, PutCallVolume;
  std::vector<SnapTermPoint> TermCurve;
};

struct SnapFGPoint {
  std::int64_t T = 0;
  std::int64_t Value = 0;
};

struct SnapSentiment : SnapReading {
  std::int64_t FearGreed = 0;
  std::string Label;
  std::vector<SnapFGPoint> Series;
};

struct SnapOrderbook : SnapReading {
  double SpreadBps = 0;
  double Imbalance = 0;
  std::string ImbalanceLabel;
  double BidDepth1Pct = 0;
  double AskDepth1Pct = 0;
};

struct SnapCycleRadar : SnapReading {
  std::string Bias;
};

struct SnapMarkov : SnapReading {
  std::string Regime;
  double Signal = 0;
  double Persistence = 0;
  std::map<std::string, double> NextStateProbs;
  std::string Timeframe;
  base::Time ComputedAt;
};

struct SnapRegime {
  std::optional<SnapCycleRadar> CycleRadar;
  std::optional<SnapMarkov> Markov;
};

struct SnapGlobal : SnapReading {
  double BTCDominance = 0;
  double MarketCapChange24hPct = 0;
};

struct MarketSnapshot {
  std::int64_t SnapV = 0;
  base::Time BuiltAt;
  std::string AssetClass;
  std::optional<SnapTechnicals> Technicals;
  std::optional<SnapDerivatives> Derivatives;
  std::optional<SnapOI> OpenInterest;
  std::optional<SnapOptions> Options;
  std::optional<SnapSentiment> Sentiment;
  std::optional<SnapOrderbook> Orderbook;
  std::optional<SnapRegime> Regime;
  std::optional<SnapGlobal> Global;

  // Removes every number that is NaN or infinite: optional readings become absent, series
  // lose the bad values or points, and the order-book, global and Markov blocks, whose
  // figures only make sense together, go away whole when one of their figures is bad.
  void DropNonFinite();
};

// Cleans the snapshot in place and returns it; nullptr gives nullptr.
MarketSnapshot* SanitizeMarketSnapshot(MarketSnapshot* snapshot);

// As the member, doing nothing for nullptr.
void DropNonFinite(MarketSnapshot* snapshot);

// text when the anchored pattern matches it, else "".
std::string shapeOr(std::string_view text, const base::Regexp& pattern);

// ---- JSON forms ----

namespace detail {
// The reading fields, declared for the block type T that embeds them.
template <class T>
constexpr auto readingFields() {
  using O = std::optional<std::int64_t>;
  return std::make_tuple(json::Field<T, O>("age_seconds", &T::AgeSeconds, json::kOmitEmpty),
                         json::Field<T, bool>("age_known", &T::AgeKnown),
                         json::Field<T, bool>("in_prompt", &T::InPrompt));
}
}  // namespace detail

constexpr auto JsonFields(json::Tag<SnapTechnicals>) {
  using T = SnapTechnicals;
  constexpr unsigned o = json::kOmitEmpty;
  return std::tuple_cat(
      detail::readingFields<T>(),
      std::make_tuple(json::Field("interval", &T::Interval, o), json::Field("rsi14", &T::RSI14, o),
                      json::Field("macd_line", &T::MACDLine, o),
                      json::Field("macd_signal", &T::MACDSignal, o),
                      json::Field("macd_hist", &T::MACDHist, o), json::Field("sma20", &T::SMA20, o),
                      json::Field("trend", &T::Trend, o), json::Field("price", &T::PriceAt),
                      json::Field("macd_hist_series", &T::Series, o)));
}

constexpr auto JsonFields(json::Tag<SnapDerivatives>) {
  using T = SnapDerivatives;
  constexpr unsigned o = json::kOmitEmpty;
  return std::tuple_cat(
      detail::readingFields<T>(),
      std::make_tuple(json::Field("funding_rate", &T::FundingRate, o),
                      json::Field("open_interest", &T::OpenInterest, o),
                      json::Field("long_short_ratio", &T::LongShortRatio, o),
                      json::Field("top_trader_ratio", &T::TopTraderRatio, o),
                      json::Field("taker_buy_sell_ratio", &T::TakerBuySellRatio, o)));
}

constexpr auto JsonFields(json::Tag<SnapOIPoint>) {
  using T = SnapOIPoint;
  return std::make_tuple(json::Field("t", &T::T), json::Field("oi", &T::OI),
                         json::Field("usd", &T::USD));
}

constexpr auto JsonFields(json::Tag<SnapOI>) {
  using T = SnapOI;
  constexpr unsigned o = json::kOmitEmpty;
  return std::tuple_cat(
      detail::readingFields<T>(),
      std::make_tuple(
          json::Field("open_interest_usd", &T::USD), json::Field("oi_change_pct", &T::ChangePct),
          json::Field("oi_trend", &T::Trend, o), json::Field("oi_window_hours", &T::WindowHours),
          json::Field("series_hours", &T::SeriesHours, o), json::Field("series", &T::Series, o)));
}

constexpr auto JsonFields(json::Tag<SnapTermPoint>) {
  using T = SnapTermPoint;
  return std::make_tuple(json::Field("expiry", &T::Expiry),
                         json::Field("iv", &T::IV, json::kOmitEmpty));
}

constexpr auto JsonFields(json::Tag<SnapOptions>) {
  using T = SnapOptions;
  constexpr unsigned o = json::kOmitEmpty;
  return std::tuple_cat(
      detail::readingFields<T>(),
      std::make_tuple(
          json::Field("atm_iv", &T::ATMIV), json::Field("atm_iv_rank", &T::ATMIVRank),
          json::Field("dvol", &T::DVOL), json::Field("dvol_rank", &T::DVOLRank),
          json::Field("skew_25d", &T::Skew25D), json::Field("skew_25d_far", &T::Skew25DFar),
          json::Field("term_slope", &T::TermSlope),
          json::Field("term_structure", &T::TermStructure, o),
          json::Field("vol_regime", &T::VolRegime, o), json::Field("put_call_oi", &T::PutCallOI),
          json::Field("put_call_volume", &T::PutCallVolume),
          json::Field("term_curve", &T::TermCurve, o)));
}

constexpr auto JsonFields(json::Tag<SnapFGPoint>) {
  return std::make_tuple(json::Field("t", &SnapFGPoint::T), json::Field("v", &SnapFGPoint::Value));
}

constexpr auto JsonFields(json::Tag<SnapSentiment>) {
  using T = SnapSentiment;
  constexpr unsigned o = json::kOmitEmpty;
  return std::tuple_cat(
      detail::readingFields<T>(),
      std::make_tuple(json::Field("fear_greed", &T::FearGreed), json::Field("label", &T::Label, o),
                      json::Field("fear_greed_series", &T::Series, o)));
}

constexpr auto JsonFields(json::Tag<SnapOrderbook>) {
  using T = SnapOrderbook;
  return std::tuple_cat(
      detail::readingFields<T>(),
      std::make_tuple(json::Field("spread_bps", &T::SpreadBps),
                      json::Field("imbalance", &T::Imbalance),
                      json::Field("imbalance_label", &T::ImbalanceLabel, json::kOmitEmpty),
                      json::Field("bid_depth_1pct", &T::BidDepth1Pct),
                      json::Field("ask_depth_1pct", &T::AskDepth1Pct)));
}

constexpr auto JsonFields(json::Tag<SnapCycleRadar>) {
  using T = SnapCycleRadar;
  return std::tuple_cat(detail::readingFields<T>(),
                        std::make_tuple(json::Field("bias", &T::Bias, json::kOmitEmpty)));
}

constexpr auto JsonFields(json::Tag<SnapMarkov>) {
  using T = SnapMarkov;
  constexpr unsigned o = json::kOmitEmpty;
  return std::tuple_cat(
      detail::readingFields<T>(),
      std::make_tuple(json::Field("regime", &T::Regime, o), json::Field("signal", &T::Signal),
                      json::Field("persistence", &T::Persistence),
                      json::Field("next_state_probs", &T::NextStateProbs, o),
                      json::Field("timeframe", &T::Timeframe, o),
                      json::Field("computed_at", &T::ComputedAt)));
}

constexpr auto JsonFields(json::Tag<SnapRegime>) {
  using T = SnapRegime;
  return std::make_tuple(json::Field("cycle_radar", &T::CycleRadar, json::kOmitEmpty),
                         json::Field("markov", &T::Markov, json::kOmitEmpty));
}

constexpr auto JsonFields(json::Tag<SnapGlobal>) {
  using T = SnapGlobal;
  return std::tuple_cat(
      detail::readingFields<T>(),
      std::make_tuple(json::Field("btc_dominance", &T::BTCDominance),
                      json::Field("market_cap_change_24h_pct", &T::MarketCapChange24hPct)));
}

constexpr auto JsonFields(json::Tag<MarketSnapshot>) {
  using T = MarketSnapshot;
  constexpr unsigned o = json::kOmitEmpty;
  return std::make_tuple(
      json::Field("snap_v", &T::SnapV), json::Field("built_at", &T::BuiltAt),
      json::Field("asset_class", &T::AssetClass, o), json::Field("technicals", &T::Technicals, o),
      json::Field("derivatives", &T::Derivatives, o),
      json::Field("open_interest", &T::OpenInterest, o), json::Field("options", &T::Options, o),
      json::Field("sentiment", &T::Sentiment, o), json::Field("orderbook", &T::Orderbook, o),
      json::Field("regime", &T::Regime, o), json::Field("global", &T::Global, o));
}

}  // namespace zelvor::helmwardprompt
