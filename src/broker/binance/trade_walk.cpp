#include "broker/binance/trade_walk.h"

#include <algorithm>

#include "base/format.h"

namespace zelvor::broker::binance {

TradeReachCache::Reach TradeReachCache::Get(const std::string& symbol, base::Time since) {
  std::lock_guard lock(mu_);
  auto it = reach_.find({symbol, since.UnixMilli()});
  return it != reach_.end() ? it->second : Reach{.Seen = since};
}

void TradeReachCache::Put(const std::string& symbol, base::Time since, const Reach& reach) {
  std::lock_guard lock(mu_);
  const std::pair<std::string, std::int64_t> key{symbol, since.UnixMilli()};
  // Each record's opening time has its own entry; a bound keeps a long run's count small.
  if (reach_.size() >= 256 && !reach_.contains(key)) reach_.clear();
  reach_[key] = reach;
}

base::Result<std::vector<AccountTrade>> WalkAccountTrades(const TradeList& list,
                                                          const std::string& symbol,
                                                          base::Time since, base::Time now,
                                                          TradeReachCache& cache) {
  // A window ending this close to now may still gain a trade the engine stamps by its own clock.
  constexpr base::Duration kSettle = base::Minute * 5;
  constexpr std::size_t kPage = 1000;
  if (list.Kept && now.Sub(since) >= *list.Kept) {
    return base::Unexpected(base::Errorf(
        "%s %s: the account's trades since %s lie beyond the %s the venue keeps", list.Name,
        symbol, since.RFC3339Nano(), list.KeptName));
  }
  TradeReachCache::Reach reach = cache.Get(symbol, since);
  std::vector<AccountTrade> out;
  auto take = [&](const std::vector<TradeRow>& page, std::int64_t& last) {
    for (const TradeRow& t : page) {
      last = std::max(last, t.ID);
      if (base::Time::UnixMilli(t.Time).Before(since)) continue;
      out.push_back({.At = base::Time::UnixMilli(t.Time),
                     .Signed = t.Signed,
                     .OrderID = t.OrderID > 0 ? std::to_string(t.OrderID) : std::string()});
    }
  };
  auto read = [&](std::map<std::string, std::string> params) {
    params["symbol"] = symbol;
    params["limit"] = std::to_string(kPage);
    return list.Read(std::move(params));
  };

  // Paged from this trade id on; none: the whole list from since was read, or it is empty.
  std::optional<std::int64_t> from_id = reach.FirstID;
  base::Time cursor = reach.Seen;
  while (!reach.FirstID) {
    // The last window reaches a window on, past now and whatever the engine's clock stamps a
    // little later.
    const base::Time start = cursor;
    const bool last_window = now.Before(start.Add(list.Window));
    const base::Time end = start.Add(list.Window - base::Millisecond);
    auto page = read({{"startTime", std::to_string(start.UnixMilli())},
                      {"endTime", std::to_string(end.UnixMilli())}});
    if (!page) return base::Unexpected(page.error());
    if (!page->empty()) {
      std::int64_t first = page->front().ID;
      for (const TradeRow& t : *page) first = std::min(first, t.ID);
      if (last_window && page->size() < kPage) {
        std::int64_t last = 0;
        take(*page, last);
        reach.FirstID = first;
        break;
      }
      from_id = reach.FirstID = first;
      break;
    }
    if (last_window) break;
    cursor = end.Add(base::Millisecond);
    // A window that closed long enough ago stays empty; one near now is asked again next time.
    if (end.Before(now.Add(-kSettle))) reach.Seen = cursor;
  }
  while (from_id) {
    auto page = read({{"fromId", std::to_string(*from_id)}});
    if (!page) return base::Unexpected(page.error());
    std::int64_t last = 0;
    take(*page, last);
    if (page->size() < kPage) break;
    from_id = last + 1;
  }
  cache.Put(symbol, since, reach);
  std::stable_sort(out.begin(), out.end(),
                   [](const AccountTrade& x, const AccountTrade& y) { return x.At < y.At; });
  return out;
}

}  // namespace zelvor::broker::binance
