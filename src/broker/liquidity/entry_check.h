// The liquidity check of an automatic entry, made on the entry road before the order is
// placed: can the order book take the order's quantity within the allowed slippage?
//
// The book is read on the desktop through the estimator when the book source is
// "desktop_fresh" (any case) and an estimator is set; otherwise the book the cloud service
// attached to the signal is judged, and without one no check is made. The signal's own
// subscription settings (switch, slippage limit, feed-error mode, book source) win over the
// defaults given at start.
//
// The check knows nothing of the cloud records: the caller hands it the signal's liquidity
// fields as an EntrySignal. What the entry road does with a block (retry a thin book or too
// much slippage on later passes, settle the rest) is the poller's.
//
// Thread-safety: EvalLiquidityGate may run from any thread while the fields stay unchanged;
// the Gate and the estimator are shared and safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "broker/liquidity/book.h"
#include "broker/liquidity/gate.h"

namespace zelvor::broker::liquidity {

// The order book the cloud service captured for a signal.
struct SignalBook {
  std::string Broker;  // the venue the book belongs to
  std::vector<Level> Bids;
  std::vector<Level> Asks;
  std::string FetchedAt;  // RFC 3339, as the service sent it
};

// The liquidity fields of a signal.
struct EntrySignal {
  std::string Symbol;
  std::optional<SignalBook> Book;
  std::optional<bool> GateEnabled;  // the subscription's switch
  std::int64_t MaxSlippageBps = 0;  // > 0: the subscription's limit
  std::string FeedErrorMode;        // non-empty: the subscription's mode
  std::string BookSource;           // non-empty: the subscription's source
};

struct EntryVerdict {
  Decision Verdict;
  // False: no check was made, and the entry goes on.
  bool Ran = false;
};

// The book source that reads books on the desktop.
inline constexpr std::string_view kDesktopFreshSource = "desktop_fresh";

// The broker name ("server" when the book names none) and the snapshot of a signal's book:
// levels keep their order, a level whose price or quantity is 0 or less is dropped, and the
// time is the book's fetched_at read as RFC 3339, or timeutil::Now() when it is empty or
// unreadable.
std::pair<std::string, BookSnapshot> ServerBook(const SignalBook& book);

struct EntryCheck {
  // Null: no check is ever made.
  std::shared_ptr<liquidity::Gate> Gate;
  std::int64_t LiquidityMaxSlippageBps = 0;       // default slippage limit in basis points
  std::string LiquidityFeedErrorMode;             // default feed-error mode
  std::shared_ptr<Estimator> LiquidityEstimator;  // books read on the desktop; may be null
  std::string LiquidityBookSource;                // default book source

  // The verdict on an entry of side ("long" or "short") and quantity for signal.
  EntryVerdict EvalLiquidityGate(const base::Context& ctx, std::string_view side, double quantity,
                                 const EntrySignal& signal) const;
};

}  // namespace zelvor::broker::liquidity
