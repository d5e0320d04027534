// The small rules every manual operation shares: which symbols and order types a person may
// send, whose refusal a failure is, how long an AI call may take of its caller's time, and the
// flatten-all summary.

#include "poller/manual.h"

#include <chrono>
#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "base/text.h"
#include "broker/liquidity/gate.h"
#include "broker/opposing.h"
#include "broker/risk.h"
#include "broker/verdicts.h"
#include "execution/lifecycle.h"
#include "poller/levels.h"

namespace zelvor::poller {
namespace {

// Compiled once, on the first call. The anchors make the whole text match, so a blank inside a
// symbol fails it, and the hyphen stands last in the class to be taken literally.
const base::Regexp& manualSymbolPattern() {
  static const base::Regexp re = base::Regexp::MustCompile("^[A-Za-z0-9:/_.-]{1,32}$");
  return re;
}

// What an AI gate call leaves its caller to answer with.
constexpr auto kGateReserve = std::chrono::seconds(12);

}  // namespace

// No error stays no error, so a success never turns into a refusal. The refusal is also passed on
// as the cause, which keeps its own type findable beneath the marker.
base::Error appRefused(base::Error err) {
  if (!err) return err;
  return base::NewTypedError(ManualAppRefusedError{err}, {err});
}

base::Error manualOutcomeUnknown(std::string reason, base::Error cause) {
  return base::NewTypedError(ManualOutcomeUnknownError{std::move(reason)}, {std::move(cause)});
}

std::string ManualGateBlockedError::Text() const {
  if (Aligned) {
    return base::Sprintf("entry blocked: confidence %.2f below required %.2f", Confidence,
                         MinConfidence);
  }
  return base::Sprintf("entry blocked: assessment not aligned (%s)", Reason);
}

// Works by elimination: whatever matches none of the local kinds counts as the venue's. A new kind
// of local refusal must be added here or marked with appRefused, or the venue is blamed for it.
bool manualRefusalIsTheVenues(const base::Error& err) {
  if (!err) return false;
  if (broker::liquidity::AsBlocked(err)) return false;
  if (broker::AsOpposingSideRefusal(err)) return false;
  if (broker::AsLocalSizeRefusal(err)) return false;
  if (execution::AsStopRequired(err)) return false;
  if (base::Is(err, broker::ErrRiskGateBlocked)) return false;
  return true;
}

// The marker is looked for first because a marked error may wrap a cause, such as a failed quote,
// that the elimination below would put down to the venue.
bool RefusalIsTheVenues(const base::Error& err) {
  if (base::As<ManualAppRefusedError>(err) != nullptr) return false;
  // Not a refusal at all: the order may be open.
  if (base::As<ManualOutcomeUnknownError>(err) != nullptr) return false;
  return manualRefusalIsTheVenues(err);
}

base::Result<std::string> validateManualSymbol(std::string_view symbol) {
  const std::string s(base::TrimSpace(symbol));
  if (s.empty()) return base::Unexpected(base::NewError("symbol required"));
  if (!manualSymbolPattern().Match(s)) {
    return base::Unexpected(
        base::NewError("symbol must be 1-32 characters of letters, digits, or : / _ . -"));
  }
  // An option name made of letters, digits and hyphens fits the pattern, so it needs a test of its
  // own.
  if (broker::IsDeribitOptionName(s)) return base::Unexpected(ErrManualOptionContract);
  return s;
}

// An absent value gives false, so a caller that requires one must test for its presence
// separately. NaN, infinity, 0 and negative numbers give true.
bool notAPositiveNumber(const std::optional<double>& v) {
  return v.has_value() && !(std::isfinite(*v) && *v > 0);
}

base::Result<double> livePrice(const base::Context& ctx, exec::Executor& executor,
                               const std::string& symbol) {
  base::Result<double> quote = executor.Quote(ctx, symbol);
  if (!quote) return base::Unexpected(quote.error());
  // A quote that arrives but is no usable price becomes a failure too, so callers may compare
  // levels with the result without testing it again.
  if (!(std::isfinite(*quote) && *quote > 0)) {
    return base::Unexpected(base::Errorf("the venue quoted %v", *quote));
  }
  return *quote;
}

// A stop on the wrong side is a successful result with protective false; only an unreadable price
// is an error. A long's stop of 95 at a live 100 gives live 100 and protective true.
base::Result<liveStopCheck> checkStopAtLivePrice(const base::Context& ctx, exec::Executor& executor,
                                                 const std::string& symbol, std::string_view side,
                                                 double stop) {
  base::Result<double> quote = livePrice(ctx, executor, symbol);
  if (!quote) return base::Unexpected(quote.error());
  return liveStopCheck{.live = *quote, .protective = stopIsProtective(side, *quote, stop)};
}

std::string takeProfitRefusal(std::string_view side, double reference, double take_profit,
                              std::string_view symbol) {
  // The side is judged before the distance, so only a target that lies ahead reaches the range
  // test. For a long at 100, a target of 1e9 is ahead but 1e7 times the price, beyond the band of
  // 1e6.
  if (!targetIsAhead(side, reference, take_profit)) {
    return base::Sprintf(
        "that take-profit is already reached at the price of %.8f -- it would close this "
        "position at once; state a take-profit on the profit side of the market",
        reference);
  }
  if (!withinPriceBand(reference, take_profit)) {
    return base::Sprintf(
        "a take-profit of %v is no price %s trades near (%.8f) -- state a take-profit within "
        "the market's range",
        take_profit, symbol, reference);
  }
  return {};
}

std::string stopRangeRefusal(double reference, double stop, std::string_view symbol) {
  // Distance counts in both directions: at a reference of 100, a stop of 0.00001 is 1e7 times
  // smaller and is refused.
  if (withinPriceBand(reference, stop)) return {};
  return base::Sprintf(
      "a stop of %v is no price %s trades near (%.8f) -- state a stop within the market's range",
      stop, symbol, reference);
}

base::Result<std::pair<std::string, std::optional<double>>> normalizeManualOrderType(
    std::string_view order_type, std::optional<double> limit_price) {
  const std::string t = base::ToLower(base::TrimSpace(order_type));
  // Empty and "market" both come back as an empty type, so callers have one form of market order
  // to handle.
  if (t.empty() || t == "market") {
    // Refused rather than ignored, since dropping the price would send an order without the limit
    // the user stated.
    if (limit_price) {
      return base::Unexpected(
          base::NewError("a limit price was given for a market order; choose Limit as the order "
                         "type, or clear the price"));
    }
    return std::pair<std::string, std::optional<double>>{"", std::nullopt};
  }
  if (t == "limit") {
    // Presence has to be tested first: notAPositiveNumber lets an absent price through.
    if (!limit_price) return base::Unexpected(base::NewError("a limit order needs a limit price"));
    if (notAPositiveNumber(limit_price)) {
      return base::Unexpected(base::NewError("the limit price must be a positive number"));
    }
    return std::pair<std::string, std::optional<double>>{"limit", limit_price};
  }
  return base::Unexpected(
      base::Errorf("order type %q is not supported; use market or limit", order_type));
}

std::string suggestedSideFromDirection(std::string_view direction, std::string_view fallback) {
  const std::string d = base::ToLower(base::TrimSpace(direction));
  if (d == "bearish") return "short";
  if (d == "bullish") return "long";
  // The fallback is returned exactly as given, neither trimmed nor lower-cased.
  return std::string(fallback);
}

std::pair<base::Context, base::CancelFunc> gateContext(const base::Context& ctx) {
  const std::optional<base::SteadyTime> deadline = ctx.Deadline();
  // With 20 seconds left the call gets 8. With 12 or fewer, subtracting the reserve would give a
  // deadline already reached, so the context stays as it is, with a cancel function that does
  // nothing and can be called like the real one.
  if (!deadline || *deadline - std::chrono::steady_clock::now() <= kGateReserve) {
    return {ctx, [] {}};
  }
  return base::WithDeadline(ctx, *deadline - kGateReserve);
}

std::string FlattenLabel(const store::Twin& t) {
  if (t.ConnectionID.empty()) return t.Symbol;
  return base::Sprintf("%s (%s)", t.Symbol, t.ConnectionID);
}

// Cleared records do not count against it, and a result with four empty lists is flat as well.
bool AllFlat(const FlattenResult& r) { return r.Skipped.empty() && r.Failed.empty(); }

std::string Summary(const FlattenResult& r) {
  std::string s = base::Sprintf("closed %d, skipped %d, failed %d", r.Closed.size(),
                                r.Skipped.size(), r.Failed.size());
  // The cleared count appears only when there is one, so an ordinary run reads "closed 2, skipped
  // 0, failed 1".
  if (!r.Cleared.empty()) s += base::Sprintf(", cleared %d", r.Cleared.size());
  return s;
}

}  // namespace zelvor::poller
