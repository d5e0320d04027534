// The liquidity gate's short-lived cache of fetched order books.
//
// A burst of signals for one symbol should cost one book request, not one per signal: a book
// fetched less than kBookCacheTTL ago is served again, and while a book is being fetched every
// other caller that wants the same broker and symbol waits for that one fetch and receives its
// book, degraded flag and failure (a cancelled starter therefore fails it for every waiter).
// Failures are not kept. The degraded flag is not kept either: a book served from the cache
// counts as a normal one.
//
// Books are keyed by the estimator's broker name, ":" and the symbol, with ":testnet" after the
// name for a source that reads the venue's test network, so that a test network's book never
// serves a live order's check or price (nor the other way round). They are replaced by a later
// fetch or dropped all at once by Reset, which the venue transport swap calls so that no book
// read through a retired client is served afterwards.
//
// Thread-safety: every operation may be called from any thread. mu_ guards entries_; no lock is
// held across a fetch.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/singleflight.h"
#include "base/time.h"
#include "broker/liquidity/book.h"

namespace zelvor::broker::liquidity {

// How long a fetched book is served again.
inline constexpr base::Duration kBookCacheTTL = 5 * base::Second;
// The oldest book the cache ever serves, whatever the TTL.
inline constexpr base::Duration kMaxBookAge = 10 * base::Second;

class BookCache {
 public:
  // The book of est's broker, network and symbol: a usable cached one (degraded false), else one
  // fetched now with ctx, coalesced with concurrent callers of the same key. A fetched book
  // without a time is stamped with timeutil::Now() before it is stored.
  base::Result<FetchedBook> GetOrFetch(const base::Context& ctx, Estimator& est,
                                       const std::string& symbol);

  // Drops every cached book.
  void Reset();

 private:
  friend class BookCacheTestPeer;

  // The cached book of key when it is younger than the TTL by the program clock; a book
  // stamped in the future, or without a time, is not used.
  std::optional<BookSnapshot> usable(const std::string& key) const;

  mutable std::shared_mutex mu_;  // guards entries_
  std::map<std::string, BookSnapshot> entries_;
  base::SingleFlight<std::string, base::Result<FetchedBook>> group_;
};

}  // namespace zelvor::broker::liquidity
