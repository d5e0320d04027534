#include "protect/basic_rules.h"

#include <cmath>
#include <tuple>

#include "base/format.h"
#include "timeutil/timeutil.h"

namespace zelvor::protect {

namespace {

bool isShort(std::string_view side) { return side == "short"; }

// A price every percent rule can divide by and compare with. NaN and infinities are refused
// along with 0 and below: they would otherwise turn every comparison false and read as
// "holding".
bool usablePrice(double v) { return std::isfinite(v) && v > 0; }

double profitPct(std::string_view side, double entry, double mark) {
  const double pct = (mark - entry) / entry * 100;
  return isShort(side) ? -pct : pct;
}

double peakProfitPct(std::string_view side, double entry, double peak) {
  if (!(entry > 0) || !(peak > 0)) return 0;
  return profitPct(side, entry, peak);
}

// Touching the level counts as crossed.
bool breached(std::string_view side, double mark, double level) {
  return isShort(side) ? mark >= level : mark <= level;
}

double trailLevel(std::string_view side, double peak, double giveback) {
  return isShort(side) ? peak * (1 + giveback / 100) : peak * (1 - giveback / 100);
}

// An equal level is not tighter; with no stop in force any level is.
bool tighter(std::string_view side, double level, const std::optional<double>& current) {
  if (!current) return true;
  return isShort(side) ? level < *current : level > *current;
}

double clampPercent(double v) {
  if (!(v > 0)) return 0;
  if (v > 100) return 100;
  return v;
}

// The best price after this mark: (price, time, reset). A best price that is missing or older
// than PeakMaxAge restarts from the mark; reset is set only when a real one aged out.
std::tuple<double, base::Time, bool> advancePeak(const Input& in) {
  const base::Time now = in.Now.IsZero() ? timeutil::Now() : in.Now;
  const bool recorded = in.Peak > 0 && !in.PeakAt.IsZero();
  const base::Duration maxAge = in.Cfg.PeakMaxAge;
  const bool stale = !recorded || (maxAge > base::Duration() && now.Sub(in.PeakAt) > maxAge);
  if (stale) return {in.Mark, now, recorded};
  const bool better = isShort(in.Side) ? in.Mark < in.Peak : in.Mark > in.Peak;
  if (better) return {in.Mark, now, false};
  return {in.Peak, in.PeakAt, false};
}

}  // namespace

base::Result<void> Config::Validate() const {
  if (BreakevenAfterPct < 0 || TrailActivatePct < 0 || TrailGivebackPct < 0 ||
      PartialTargetPct < 0 || PartialClosePct < 0) {
    return base::Unexpected(ErrNegativeThreshold);
  }
  if ((TrailActivatePct > 0) != (TrailGivebackPct > 0)) return base::Unexpected(ErrHalfTrail);
  if ((PartialTargetPct > 0) != (PartialClosePct > 0)) {
    return base::Unexpected(ErrPartialWithoutSize);
  }
  if (PartialClosePct > 100) return base::Unexpected(ErrPartialOversize);
  return {};
}

std::vector<std::string> Config::ActiveRules() const {
  std::vector<std::string> rules;
  if (PartialTargetPct > 0 && PartialClosePct > 0) rules.emplace_back(kRulePartialTakeProfit);
  if (TrailActivatePct > 0 && TrailGivebackPct > 0) rules.emplace_back(kRuleTrailingStop);
  if (BreakevenAfterPct > 0) rules.emplace_back(kRuleBreakeven);
  return rules;
}

bool Config::AnyRuleConfigured() const { return !ActiveRules().empty(); }

Result Evaluate(const Input& in) {
  Result r;
  r.Peak = in.Peak;
  r.PeakAt = in.PeakAt;
  r.Armed = in.TrailArmed;
  r.PeakPnLPct = peakProfitPct(in.Side, in.Entry, in.Peak);

  if (in.Side != "long" && in.Side != "short") {
    r.Reason = base::Sprintf("position side %q is not long or short", in.Side);
    return r;
  }
  if (!usablePrice(in.Entry) || !usablePrice(in.Mark)) {
    r.NoPriceFeed = true;
    r.Reason = "no price feed -- the venue bracket set at entry is the only protection in force";
    return r;
  }

  std::tie(r.Peak, r.PeakAt, r.PeakReset) = advancePeak(in);
  r.PeakPnLPct = peakProfitPct(in.Side, in.Entry, r.Peak);
  if (r.PeakReset) r.Armed = false;

  const Config& cfg = in.Cfg;
  const double pct = profitPct(in.Side, in.Entry, in.Mark);

  if (in.CurrentStop && breached(in.Side, in.Mark, *in.CurrentStop)) {
    r.Intent = kIntentExit;
    r.Reason =
        base::Sprintf("price %.8f reached your protective level %.8f", in.Mark, *in.CurrentStop);
    return r;
  }

  if (cfg.PartialTargetPct > 0 && cfg.PartialClosePct > 0 && !in.PartialTaken &&
      pct >= cfg.PartialTargetPct) {
    r.Intent = kIntentPartial;
    r.ClosePercent = clampPercent(cfg.PartialClosePct);
    r.Reason = base::Sprintf("up %.2f%%, taking %.0f%% off the table at your %.2f%% target", pct,
                             r.ClosePercent, cfg.PartialTargetPct);
    return r;
  }

  if (cfg.TrailActivatePct > 0 && cfg.TrailGivebackPct > 0 &&
      (r.Armed || pct >= cfg.TrailActivatePct)) {
    const double level = trailLevel(in.Side, r.Peak, cfg.TrailGivebackPct);
    r.Armed = true;
    if (level > 0 && tighter(in.Side, level, in.CurrentStop)) {
      r.Intent = kIntentMoveStop;
      r.NewStop = level;
      // "high" stands for a short's low too: the user reads it as "best price".
      r.Reason =
          base::Sprintf("trailing %.2f%% behind the %.8f high", cfg.TrailGivebackPct, r.Peak);
      return r;
    }
  }

  if (cfg.BreakevenAfterPct > 0 && pct >= cfg.BreakevenAfterPct && in.Entry > 0 &&
      tighter(in.Side, in.Entry, in.CurrentStop)) {
    r.Intent = kIntentMoveStop;
    r.NewStop = in.Entry;
    r.Reason = base::Sprintf("up %.2f%%, moving your stop to break-even at %.8f", pct, in.Entry);
    return r;
  }

  r.Reason = base::Sprintf("holding, %+.2f%%", pct);
  return r;
}

}  // namespace zelvor::protect
