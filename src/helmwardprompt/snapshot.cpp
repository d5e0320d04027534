/*
 * Cleans a market snapshot in place by two separate passes: one checks texts against fixed lists
 * or anchored patterns and cuts series to their caps, the other removes NaN and infinite numbers.
 * Each pass skips the blocks that are absent, and neither calls the other, so a caller that wants
 * both must run both. Their order can change the result: a 50-value technicals series holding 5
 * NaN values keeps 45 values if the numbers are cleaned first, but otherwise loses its 2 oldest
 * entries to the cap before the NaN values go.
 */
#include "helmwardprompt/snapshot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace zelvor::helmwardprompt {
namespace {

// Compiled once at start; anchored at both ends of the whole text (RE2's $ does not match
// before a trailing line feed).
const base::Regexp reInterval = base::Regexp::MustCompile("^[0-9]{1,3}(m|h|d)$");
// Checks the shape only: "7JUN25" and "27JUN25" match, and so does "99XYZ00", since the letters
// are not compared with real month names.
const base::Regexp reExpiry = base::Regexp::MustCompile("^[0-9]{1,2}[A-Z]{3}[0-9]{2}$");

// Compares whole texts byte for byte, so a different case, a trailing space or an embedded NUL
// makes a text miss. An empty text is in none of the lists and stays empty.
template <std::size_t N>
void oneOf(std::string& text, const std::array<std::string_view, N>& allowed) {
  if (std::find(allowed.begin(), allowed.end(), text) == allowed.end()) text.clear();
}

constexpr std::array<std::string_view, 6> kAssetClasses = {"crypto", "options",     "forex",
                                                           "stocks", "commodities", "gold"};
constexpr std::array<std::string_view, 3> kTechTrends = {"bullish", "bearish", "neutral"};
constexpr std::array<std::string_view, 3> kOITrends = {"rising", "falling", "flat"};
constexpr std::array<std::string_view, 3> kImbalanceLabels = {"buying_pressure", "selling_pressure",
                                                              "balanced"};
constexpr std::array<std::string_view, 3> kTermStructures = {"contango", "flat", "backwardated"};
constexpr std::array<std::string_view, 5> kVolRegimes = {"compressed", "normal", "elevated",
                                                         "extreme", "insufficient_data"};
constexpr std::array<std::string_view, 5> kSentimentLabels = {"Extreme Fear", "Fear", "Neutral",
                                                              "Greed", "Extreme Greed"};
constexpr std::array<std::string_view, 5> kBiases = {"strongly_bullish", "bullish", "neutral",
                                                     "bearish", "strongly_bearish"};
constexpr std::array<std::string_view, 3> kMarkovRegimes = {"Bear", "Sideways", "Bull"};

constexpr std::size_t kTechSeriesCap = 48;
constexpr std::size_t kOISeriesCap = 48;
constexpr std::size_t kFearGreedSeriesCap = 40;
constexpr std::size_t kTermCurveCap = 12;

// Drops entries from the front: of 100 entries with a cap of 48, the first 52 go. The size check
// is needed because end() - cap would point before begin() in a shorter series.
template <class T>
void keepLast(std::vector<T>& series, std::size_t cap) {
  if (series.size() > cap) series.erase(series.begin(), series.end() - cap);
}

// Cuts the tail. Without the size check, resize would pad a shorter series with default entries.
template <class T>
void keepFirst(std::vector<T>& series, std::size_t cap) {
  if (series.size() > cap) series.resize(cap);
}

bool finite(double v) { return std::isfinite(v); }

void dropIfNonFinite(std::optional<double>& v) {
  if (v && !finite(*v)) v.reset();
}

}  // namespace

std::string shapeOr(std::string_view text, const base::Regexp& pattern) {
  return pattern.Match(text) ? std::string(text) : std::string();
}

MarketSnapshot* SanitizeMarketSnapshot(MarketSnapshot* s) {
  if (s == nullptr) return nullptr;
  oneOf(s->AssetClass, kAssetClasses);
  if (auto& t = s->Technicals) {
    t->Interval = shapeOr(t->Interval, reInterval);
    oneOf(t->Trend, kTechTrends);
    keepLast(t->Series, kTechSeriesCap);
  }
  if (auto& oi = s->OpenInterest) {
    oneOf(oi->Trend, kOITrends);
    keepLast(oi->Series, kOISeriesCap);
  }
  if (auto& ob = s->Orderbook) oneOf(ob->ImbalanceLabel, kImbalanceLabels);
  if (auto& o = s->Options) {
    oneOf(o->TermStructure, kTermStructures);
    oneOf(o->VolRegime, kVolRegimes);
    // Cut first, so the pattern runs on at most 12 entries. A point whose Expiry does not fit
    // stays in the curve with an empty Expiry and its IV.
    keepFirst(o->TermCurve, kTermCurveCap);
    for (auto& p : o->TermCurve) p.Expiry = shapeOr(p.Expiry, reExpiry);
  }
  if (auto& se = s->Sentiment) {
    oneOf(se->Label, kSentimentLabels);
    keepLast(se->Series, kFearGreedSeriesCap);
  }
  if (auto& r = s->Regime) {
    if (r->CycleRadar) oneOf(r->CycleRadar->Bias, kBiases);
    if (auto& m = r->Markov) {
      oneOf(m->Regime, kMarkovRegimes);
      m->Timeframe = shapeOr(m->Timeframe, reInterval);
      // Rebuilt by looking up the known regimes, so other keys are left behind and a regime
      // missing from the input is not added as zero. The remaining values are not rescaled to sum
      // to 1.
      std::map<std::string, double> kept;
      for (auto key : kMarkovRegimes) {
        auto it = m->NextStateProbs.find(std::string(key));
        if (it != m->NextStateProbs.end()) kept.emplace(it->first, it->second);
      }
      m->NextStateProbs = std::move(kept);
    }
  }
  return s;
}

void MarketSnapshot::DropNonFinite() {
  if (auto& t = Technicals) {
    // Pointers let the loop reset the fields themselves; a list of the optionals would hold
    // copies.
    for (auto* v : {&t->RSI14, &t->MACDLine, &t->MACDSignal, &t->MACDHist, &t->SMA20, &t->PriceAt})
      dropIfNonFinite(*v);
    std::erase_if(t->Series, [](double v) { return !finite(v); });
  }
  if (auto& d = Derivatives) {
    for (auto* v : {&d->FundingRate, &d->OpenInterest, &d->LongShortRatio, &d->TopTraderRatio,
                    &d->TakerBuySellRatio})
      dropIfNonFinite(*v);
  }
  if (auto& oi = OpenInterest) {
    for (auto* v : {&oi->USD, &oi->ChangePct, &oi->WindowHours}) dropIfNonFinite(*v);
    // Either bad figure removes the whole point, so a kept point always has both.
    std::erase_if(oi->Series, [](const SnapOIPoint& p) { return !finite(p.OI) || !finite(p.USD); });
  }
  if (auto& o = Options) {
    for (auto* v : {&o->ATMIV, &o->ATMIVRank, &o->DVOL, &o->DVOLRank, &o->Skew25D, &o->Skew25DFar,
                    &o->TermSlope, &o->PutCallOI, &o->PutCallVolume})
      dropIfNonFinite(*v);
    // Unlike the series above, the curve keeps its point and loses only the IV.
    for (auto& p : o->TermCurve) dropIfNonFinite(p.IV);
  }
  if (auto& ob = Orderbook) {
    // Plain doubles have no absent state, so a bad one cannot be reset alone. ob refers into the
    // optional and must not be used after the reset.
    if (!finite(ob->SpreadBps) || !finite(ob->Imbalance) || !finite(ob->BidDepth1Pct) ||
        !finite(ob->AskDepth1Pct))
      Orderbook.reset();
  }
  if (auto& g = Global) {
    if (!finite(g->BTCDominance) || !finite(g->MarketCapChange24hPct)) Global.reset();
  }
  // Regime is tested first because reaching Markov dereferences it. Regime itself stays present
  // when Markov is removed.
  if (Regime && Regime->Markov) {
    auto& m = Regime->Markov;
    if (!finite(m->Signal) || !finite(m->Persistence)) {
      m.reset();
    } else {
      std::erase_if(m->NextStateProbs, [](const auto& kv) { return !finite(kv.second); });
    }
  }
}

void DropNonFinite(MarketSnapshot* snapshot) {
  if (snapshot != nullptr) snapshot->DropNonFinite();
}

}  // namespace zelvor::helmwardprompt
