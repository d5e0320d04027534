/*
 * Turns a signal and the start-up defaults into one set of gate parameters, then picks the book to
 * judge: a desktop read through the estimator, or the signal's own book converted by ServerBook.
 * Ran tells the caller whether the gate was consulted at all.
 */
#include "broker/liquidity/entry_check.h"

#include "base/strings.h"
#include "base/time.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::liquidity {

namespace {

std::vector<Level> positiveLevels(const std::vector<Level>& levels) {
  std::vector<Level> out;
  out.reserve(levels.size());
  for (const Level& l : levels) {
    // Written as a positive test, so a NaN price or quantity is dropped too.
    if (l.Price > 0 && l.Qty > 0) out.push_back(l);
  }
  return out;
}

}  // namespace

std::pair<std::string, BookSnapshot> ServerBook(const SignalBook& book) {
  BookSnapshot snap;
  snap.Bids = positiveLevels(book.Bids);
  snap.Asks = positiveLevels(book.Asks);
  base::Result<base::Time> at = base::ParseRFC3339(book.FetchedAt);
  snap.FetchedAt = at ? *at : timeutil::Now();
  return {book.Broker.empty() ? "server" : book.Broker, std::move(snap)};
}

EntryVerdict EntryCheck::EvalLiquidityGate(const base::Context& ctx, std::string_view side,
                                           double quantity, const EntrySignal& signal) const {
  if (!Gate) return {.Verdict = {.Allowed = true}};
  // An unset switch does not equal false, so only an explicit false skips the check.
  if (signal.GateEnabled == false) return {.Verdict = {.Allowed = true}};
  const CheckParams params{
      .Symbol = signal.Symbol,
      .Side = side == "short" ? "sell" : "buy",
      .Qty = quantity,
      .MaxSlippageBps = signal.MaxSlippageBps > 0 ? signal.MaxSlippageBps : LiquidityMaxSlippageBps,
      .GateEnabled = true,
      .FeedErrorMode = signal.FeedErrorMode.empty() ? LiquidityFeedErrorMode : signal.FeedErrorMode,
  };
  const std::string& source = signal.BookSource.empty() ? LiquidityBookSource : signal.BookSource;
  // Without an estimator the desktop source falls through to the signal's book.
  if (base::EqualFold(source, kDesktopFreshSource) && LiquidityEstimator) {
    return {.Verdict = Gate->Check(ctx, LiquidityEstimator.get(), params), .Ran = true};
  }
  if (!signal.Book) return {.Verdict = {.Allowed = true}};
  auto [broker, snap] = ServerBook(*signal.Book);
  // The false marks the book as not degraded.
  return {.Verdict = Gate->CheckSnapshot(broker, snap, false, params), .Ran = true};
}

}  // namespace zelvor::broker::liquidity
