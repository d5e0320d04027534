// The liquidity gate: before an entry goes to a venue, walk the venue's order book for the
// order's quantity and refuse the order when the book cannot fill it or when the expected
// average fill would slip further from the best price than the subscription allows.
//
// One Gate is built at start and shared by every real venue connector's decorator chain
// (LiquidityGatedConnector) and by the poller's entry check, which also judges books that come
// with a signal (CheckSnapshot). Books come from an Estimator through the gate's BookCache.
//
// Every verdict is a Decision: allowed or blocked, a reason code, a message for the user, the
// fill estimate when a book was walked, and tags that say why (every tag value is "true"
// except under "error", which holds a failure's text). A book that cannot be had lets the order
// through only when the subscription's feed-error mode is exactly "allow"; a venue without a
// book source is let through. A blocked order reaches its caller as a BlockedError.
//
// Thread-safety: a Gate may be used from any number of threads; its only state is the book
// cache, which the price ticker reads through too (Book). The records and free functions are plain
// values and pure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "broker/liquidity/book.h"
#include "broker/liquidity/cache.h"

namespace zelvor::broker::liquidity {

// "buy" or "sell", compared after ASCII lower-casing.
using Side = std::string;

// The slippage limit of a gate built without a positive one.
inline constexpr std::int64_t kDefaultMaxSlippageBps = 50;

// The result of walking a book for one order.
struct FillEstimate {
  std::string Symbol;    // as asked
  std::string Broker;    // the estimator's broker name
  liquidity::Side Side;  // lower-cased
  double RequestedQty = 0;
  double FilledQty = 0;         // what the book can fill
  bool DepthExhausted = false;  // the book ran out before the quantity was filled
  double AvgFillPrice = 0;      // volume-weighted average of the filled part
  double BestPrice = 0;         // first level of the side that fills the order
  double SlippageBps = 0;       // distance of the average from the best price (1 = 0.01 %)
  bool Degraded = false;        // the source marked the book degraded
  base::Time FetchedAt;         // the book's time
};

struct CheckParams {
  std::string Symbol;
  liquidity::Side Side;
  double Qty = 0;
  std::int64_t MaxSlippageBps = 0;  // <= 0: the gate's default
  bool GateEnabled = true;          // the subscription's switch
  // "allow" lets an order through when no book can be had; anything else blocks it.
  std::string FeedErrorMode;
};

struct Decision {
  bool Allowed = false;
  std::string Reason;
  std::string Message;
  std::optional<FillEstimate> Estimate;
  bool Degraded = false;
  std::map<std::string, std::string> Tags;

  // Whether a block may clear on a later try: a thin book or too much slippage, never an
  // allowed order, an input error or a failed check.
  bool Retriable() const;
};

inline const base::Error ErrInvalidQty = base::NewError("liquidity: qty must be > 0");
inline const base::Error ErrInvalidSide = base::NewError("liquidity: side must be buy or sell");
// An estimator's way of saying it has no book for the venue; the gate then lets orders pass.
inline const base::Error ErrNoOrderBook =
    base::NewError("liquidity: connector has no order book estimator");

// The side of the book an order would walk is empty.
struct EmptyBookError {
  std::string Symbol;
  std::string Broker;
  liquidity::Side Side;
  std::string Text() const;
};

// A blocked order, as the decorator returns it.
struct BlockedError {
  std::string Reason;
  std::string Message;
  // Message, or "liquidity gate blocked order: " and Reason when there is none.
  std::string Text() const;
};

base::Error NewBlockedError(const Decision& d);
// The BlockedError anywhere in err's chain.
std::optional<BlockedError> AsBlocked(const base::Error& err);
// True when err's chain holds ErrInvalidSide or ErrInvalidQty.
bool IsInputError(const base::Error& err);

struct BookWalk {
  double AvgPrice = 0;
  double FilledQty = 0;
  bool DepthExhausted = true;
  double SlippageBps = 0;
};

// Walks the asks for "buy" and the bids for "sell", in their order, until qty is filled or the
// side runs out. A quantity that is not positive, another side or an empty side of the book
// gives a walk that filled nothing and is exhausted.
BookWalk WalkBook(const Side& side, double qty, const std::vector<Level>& bids,
                  const std::vector<Level>& asks);

// The fill estimate of an order against snap. Fails with ErrInvalidQty, ErrInvalidSide or an
// EmptyBookError when the side to walk has no levels.
base::Result<FillEstimate> Estimate(const std::string& broker, const std::string& symbol,
                                    const Side& side, double qty, const BookSnapshot& snap,
                                    bool degraded);

class Gate {
 public:
  // defaultBps <= 0 gives kDefaultMaxSlippageBps.
  Gate(std::int64_t defaultBps, bool enabled);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  bool Enabled() const { return enabled_; }
  std::int64_t DefaultBps() const { return defaultBps_; }

  // The verdict on an order whose book est gives (est may be null: no book source).
  Decision Check(const base::Context& ctx, Estimator* est, const CheckParams& p);
  // The verdict on an order against a book the caller already has; no cache, no estimator.
  Decision CheckSnapshot(const std::string& broker, const BookSnapshot& snap, bool degraded,
                         const CheckParams& p) const;

  // The book of est's broker and symbol through the gate's cache, as Check reads it: a book
  // that any reader (a check, the price ticker) fetched less than kBookCacheTTL ago serves
  // every reader of that broker and symbol, so one entry reads the venue's book once.
  base::Result<FetchedBook> Book(const base::Context& ctx, Estimator& est,
                                 const std::string& symbol) {
    return cache_.GetOrFetch(ctx, est, symbol);
  }

  // Drops every cached book (called when the venue transport is swapped).
  void ResetBookCache() { cache_.Reset(); }

 private:
  // The verdict of steps that do not depend on a book: disabled gate or subscription. None
  // when the book must be judged.
  std::optional<Decision> switchedOff(const CheckParams& p) const;
  std::int64_t limitFor(const CheckParams& p) const;

  const std::int64_t defaultBps_;
  const bool enabled_;
  BookCache cache_;
};

std::shared_ptr<Gate> NewGate(std::int64_t defaultBps, bool enabled);

constexpr auto JsonFields(base::json::Tag<FillEstimate>) {
  namespace j = base::json;
  using T = FillEstimate;
  return std::make_tuple(
      j::Field("symbol", &T::Symbol), j::Field("broker", &T::Broker), j::Field("side", &T::Side),
      j::Field("requested_qty", &T::RequestedQty), j::Field("filled_qty", &T::FilledQty),
      j::Field("depth_exhausted", &T::DepthExhausted), j::Field("avg_fill_price", &T::AvgFillPrice),
      j::Field("best_price", &T::BestPrice), j::Field("slippage_bps", &T::SlippageBps),
      j::Field("degraded", &T::Degraded), j::Field("fetched_at", &T::FetchedAt));
}

}  // namespace zelvor::broker::liquidity
