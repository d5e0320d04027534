/*
 * Serves a recent book from the map or fetches one through the single-flight group, so the map is
 * consulted twice: before joining the group and again inside it.
 */
#include "broker/liquidity/cache.h"

#include <mutex>
#include <optional>
#include <utility>

#include "timeutil/timeutil.h"

namespace zelvor::broker::liquidity {

std::optional<BookSnapshot> BookCache::usable(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.FetchedAt.IsZero()) return std::nullopt;
  const base::Duration age = timeutil::Now().Sub(it->second.FetchedAt);
  // Both bounds are inclusive: a book exactly 5 s old is still served.
  if (age < base::Duration() || age > kBookCacheTTL || age > kMaxBookAge) return std::nullopt;
  return it->second;
}

base::Result<FetchedBook> BookCache::GetOrFetch(const base::Context& ctx, Estimator& est,
                                                const std::string& symbol) {
  const std::string key =
      est.LiquidityBroker() + (est.LiquidityTestnet() ? ":testnet:" : ":") + symbol;
  if (std::optional<BookSnapshot> hit = usable(key)) return FetchedBook{std::move(*hit), false};
  return group_.Do(key, [&]() -> base::Result<FetchedBook> {
    // Another fetch of this key may have finished between the first look and now.
    if (std::optional<BookSnapshot> hit = usable(key)) return FetchedBook{std::move(*hit), false};
    base::Result<FetchedBook> fetched = est.FetchBook(ctx, symbol);
    if (!fetched) return fetched;
    // A zero time would make usable reject the entry on each lookup, so it is filled in before
    // storing.
    if (fetched->Snapshot.FetchedAt.IsZero()) fetched->Snapshot.FetchedAt = timeutil::Now();
    std::unique_lock lock(mu_);
    entries_[key] = fetched->Snapshot;
    return fetched;
  });
}

void BookCache::Reset() {
  std::map<std::string, BookSnapshot> empty;
  // Declared after the local map, the lock is released first, and the old books are destroyed
  // without blocking readers.
  std::unique_lock lock(mu_);
  entries_.swap(empty);
}

}  // namespace zelvor::broker::liquidity
