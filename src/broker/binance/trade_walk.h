// The account's trades of a market since a time, walked as Binance's trade lists answer: a window
// of time no wider than the list allows, or pages on from a trade id. The futures and the spot
// lists differ only in how wide a window is, how long trades are kept, and how a row reads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "broker/connector.h"

namespace zelvor::broker::binance {

// One trade as the list gives it: its id, its order's id, when it was made (Unix milliseconds),
// and how it moved the account's holding of the market (bought: above 0).
struct TradeRow {
  std::int64_t ID = 0;
  std::int64_t OrderID = 0;
  std::int64_t Time = 0;
  double Signed = 0;
};

// How one venue's list is read.
struct TradeList {
  std::string Name;                     // "binance", as failures name it
  base::Duration Window;                // the widest startTime..endTime the list answers
  std::optional<base::Duration> Kept;   // how long it keeps trades; none: no bound documented
  std::string KeptName;                 // that span, as failures name it ("six months")
  // One page of rows, asked with these parameters (symbol and limit among them).
  std::function<base::Result<std::vector<TradeRow>>(std::map<std::string, std::string>)> Read;
};

// What a read of the account's trades since a time learnt, by market and that time: the id of
// the first trade from it, else how far on the list was seen empty. It serves the next read from
// the same time, so that a pass sends one or two requests.
class TradeReachCache {
 public:
  struct Reach {
    base::Time Seen;
    std::optional<std::int64_t> FirstID;
  };
  Reach Get(const std::string& symbol, base::Time since);
  void Put(const std::string& symbol, base::Time since, const Reach& reach);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::int64_t>, Reach> reach_;
};

// Every trade of the market since since, oldest first; a failure when the list did not answer or
// does not reach back that far.
base::Result<std::vector<AccountTrade>> WalkAccountTrades(const TradeList& list,
                                                          const std::string& symbol,
                                                          base::Time since, base::Time now,
                                                          TradeReachCache& cache);

}  // namespace zelvor::broker::binance
