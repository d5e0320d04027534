/*
 * Turns an order and an order book into a verdict. Check gets the book through the cache, while
 * CheckSnapshot is handed one; from there both run the same chain. Estimate validates the order
 * and walks the book, then decide compares the result with the slippage limit, or estimateFailure
 * picks the verdict when no estimate came out. The two switches are tested before anything else,
 * so a disabled gate passes even a malformed order.
 */
#include "broker/liquidity/gate.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/strings.h"

namespace zelvor::broker::liquidity {

namespace {

constexpr const char* kTrue = "true";

Decision allowWithTag(const char* tag) { return {.Allowed = true, .Tags = {{tag, kTrue}}}; }

// No book could be had: the subscription's feed-error mode decides.
Decision feedFailure(const base::Error& err, const std::string& mode) {
  if (mode == "allow") {
    // Only the tag records the degradation: Decision::Degraded stays false and Estimate stays
    // empty, because no book was judged.
    return {.Allowed = true,
            .Tags = {{"degraded", kTrue}, {"feed_error_allowed", kTrue}, {"error", err.Text()}}};
  }
  return {.Allowed = false,
          .Reason = "liquidity_check_failed",
          .Message = "liquidity: check failed (order book unavailable)",
          .Tags = {{"error", err.Text()}}};
}

Decision estimateFailure(const base::Error& err, const std::string& mode) {
  // Input errors are sorted out first so that the "allow" mode cannot wave through an order with a
  // bad side or quantity; the mode excuses a book that could not be had, not a malformed order.
  if (IsInputError(err)) {
    return {.Allowed = false,
            .Reason = "liquidity_check_failed",
            .Message = "liquidity: internal gate error (" + err.Text() + ")",
            .Tags = {{"input_error", kTrue}, {"error", err.Text()}}};
  }
  return feedFailure(err, mode);
}

Decision decide(const FillEstimate& e, std::int64_t limit) {
  Decision d{.Estimate = e};
  if (e.Degraded) d.Tags["degraded"] = kTrue;
  // Depth is judged before slippage because the average covers just the part that could be filled.
  // Asking for 3 from a book holding 1 at 100 gives 0 bps, which would pass the limit check below
  // although 2 units have no seller.
  if (e.DepthExhausted) {
    d.Reason = "liquidity_thin_book";
    d.Message = "liquidity: thin book";
    return d;
  }
  // The comparison is strict: a walk that costs exactly the limit is allowed.
  if (e.SlippageBps > static_cast<double>(limit)) {
    d.Reason = "liquidity_slippage_exceeded";
    d.Message =
        base::Sprintf("liquidity: slippage %.1fbps exceeds %dbps limit", e.SlippageBps, limit);
    return d;
  }
  d.Allowed = true;
  d.Degraded = e.Degraded;
  return d;
}

}  // namespace

bool Decision::Retriable() const {
  if (Allowed) return false;
  // The tag outranks the reason, so a decision marked as an input error stays final even under a
  // reason listed below.
  if (auto it = Tags.find("input_error"); it != Tags.end() && it->second == kTrue) return false;
  return Reason == "liquidity_thin_book" || Reason == "liquidity_slippage_exceeded";
}

std::string EmptyBookError::Text() const {
  return base::Sprintf("liquidity: order book empty for %s (%s) — no %s levels", Symbol, Broker,
                       Side);
}

std::string BlockedError::Text() const {
  if (!Message.empty()) return Message;
  return "liquidity gate blocked order: " + Reason;
}

base::Error NewBlockedError(const Decision& d) {
  // Carries over the reason and message only; tags and estimate do not travel with the error.
  return base::NewTypedError(BlockedError{.Reason = d.Reason, .Message = d.Message});
}

std::optional<BlockedError> AsBlocked(const base::Error& err) {
  if (const BlockedError* b = base::As<BlockedError>(err)) return *b;
  return std::nullopt;
}

bool IsInputError(const base::Error& err) {
  return base::Is(err, ErrInvalidSide) || base::Is(err, ErrInvalidQty);
}

BookWalk WalkBook(const Side& side, double qty, const std::vector<Level>& bids,
                  const std::vector<Level>& asks) {
  const std::string s = base::ToLower(side);
  const std::vector<Level>* levels = nullptr;
  if (s == "buy") levels = &asks;
  if (s == "sell") levels = &bids;
  // Written as !(qty > 0) so that a NaN quantity walks nothing instead of slipping through.
  if (!(qty > 0) || levels == nullptr || levels->empty()) return {};
  double remaining = qty;
  double notional = 0;
  for (const Level& l : *levels) {
    if (!(remaining > 0)) break;
    const double take = std::min(l.Qty, remaining);
    notional += l.Price * take;
    remaining -= take;
  }
  const double filled = qty - remaining;
  // Levels with zero quantity can leave nothing filled; returning here avoids dividing 0 by 0
  // below. A default BookWalk already reads as exhausted.
  if (!(filled > 0)) return {};
  BookWalk w;
  w.FilledQty = filled;
  w.AvgPrice = notional / filled;
  const double best = levels->front().Price;
  // The absolute value lets one formula serve both sides, since a sell averages below its best
  // bid: 2 units on bids of 99 and 98 average 98.5, and 0.5 / 99 * 10000 is about 50.5 bps. A best
  // price that is not above 0 counts as no slippage, which keeps the division defined.
  w.SlippageBps = best > 0 ? std::abs(w.AvgPrice - best) / best * 10000 : 0;
  w.DepthExhausted = remaining > 0;
  return w;
}

base::Result<FillEstimate> Estimate(const std::string& broker, const std::string& symbol,
                                    const Side& side, double qty, const BookSnapshot& snap,
                                    bool degraded) {
  if (!(qty > 0)) return base::Unexpected(ErrInvalidQty);
  const std::string s = base::ToLower(side);
  double best = 0;
  if (s == "buy") {
    if (snap.Asks.empty()) {
      // An empty side is an error here rather than a thin book. It is not an input error, so
      // estimateFailure leaves the verdict to the feed-error mode.
      return base::Unexpected(base::NewTypedError(EmptyBookError{symbol, broker, "buy"}));
    }
    best = snap.Asks.front().Price;
  } else if (s == "sell") {
    if (snap.Bids.empty()) {
      return base::Unexpected(base::NewTypedError(EmptyBookError{symbol, broker, "sell"}));
    }
    best = snap.Bids.front().Price;
  } else {
    return base::Unexpected(ErrInvalidSide);
  }
  const BookWalk w = WalkBook(s, qty, snap.Bids, snap.Asks);
  return FillEstimate{.Symbol = symbol,
                      .Broker = broker,
                      .Side = s,
                      .RequestedQty = qty,
                      .FilledQty = w.FilledQty,
                      .DepthExhausted = w.DepthExhausted,
                      .AvgFillPrice = w.AvgPrice,
                      .BestPrice = best,
                      .SlippageBps = w.SlippageBps,
                      .Degraded = degraded,
                      .FetchedAt = snap.FetchedAt};
}

Gate::Gate(std::int64_t defaultBps, bool enabled)
    : defaultBps_(defaultBps > 0 ? defaultBps : kDefaultMaxSlippageBps), enabled_(enabled) {}

std::optional<Decision> Gate::switchedOff(const CheckParams& p) const {
  if (!enabled_) return allowWithTag("global_disabled");
  if (!p.GateEnabled) return allowWithTag("gate_disabled_by_user");
  return std::nullopt;
}

std::int64_t Gate::limitFor(const CheckParams& p) const {
  return p.MaxSlippageBps > 0 ? p.MaxSlippageBps : defaultBps_;
}

Decision Gate::Check(const base::Context& ctx, Estimator* est, const CheckParams& p) {
  if (std::optional<Decision> off = switchedOff(p)) return std::move(*off);
  // Comes after the switches so that their tags win, and before est is dereferenced below.
  if (est == nullptr) return allowWithTag("unsupported_broker");
  const std::int64_t limit = limitFor(p);
  base::Result<FetchedBook> book = cache_.GetOrFetch(ctx, *est, p.Symbol);
  if (!book) {
    // Tested before the feed-error mode: a venue that has no book passes even when the mode would
    // block.
    if (base::Is(book.error(), ErrNoOrderBook)) return allowWithTag("unsupported_broker");
    return feedFailure(book.error(), p.FeedErrorMode);
  }
  base::Result<FillEstimate> e =
      Estimate(est->LiquidityBroker(), p.Symbol, p.Side, p.Qty, book->Snapshot, book->Degraded);
  if (!e) return estimateFailure(e.error(), p.FeedErrorMode);
  return decide(*e, limit);
}

Decision Gate::CheckSnapshot(const std::string& broker, const BookSnapshot& snap, bool degraded,
                             const CheckParams& p) const {
  if (std::optional<Decision> off = switchedOff(p)) return std::move(*off);
  base::Result<FillEstimate> e = Estimate(broker, p.Symbol, p.Side, p.Qty, snap, degraded);
  if (!e) return estimateFailure(e.error(), p.FeedErrorMode);
  return decide(*e, limitFor(p));
}

std::shared_ptr<Gate> NewGate(std::int64_t defaultBps, bool enabled) {
  return std::make_shared<Gate>(defaultBps, enabled);
}

}  // namespace zelvor::broker::liquidity
