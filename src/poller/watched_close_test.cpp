// The mark a record keeps of an order of this app that could not be told.

#include "poller/watched_close.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "store/order_intents.h"
#include "store/twin.h"
#include "store/twin_store.h"

namespace zelvor::poller {
namespace {

// A record marked for one order and marked again for the same one takes the later word; marked
// for another, it counts both from the earlier time, and an unknown size or time of either leaves
// the sum or the time unknown (the walk of the account's trades then starts at the opening).
TEST(UntoldMark, CountsEveryOrderThatMayHaveClosedTheRecord) {
  const base::Time t1 = base::Time::Unix(1000);
  const base::Time t2 = base::Time::Unix(2000);
  auto order = [](std::string id, double qty, base::Time at) {
    return std::pair{store::OrderIntent{.ClientOrderID = std::move(id), .SentAt = at}, qty};
  };
  struct Case {
    std::string name;
    std::vector<std::pair<store::OrderIntent, double>> orders;
    std::string id;
    double qty;
    std::optional<base::Time> at;
    int count = 0;  // the orders the mark stands for (0: one)
  };
  for (const Case& c : std::vector<Case>{
           {"one", {order("a", 0.01, t2)}, "a", 0.01, t2},
           {"the same again", {order("a", 0.01, t1), order("a", 0.02, t2)}, "a", 0.02, t2},
           {"another", {order("a", 0.01, t2), order("b", 0.02, t1)}, "a", 0.03, t1, 2},
           {"another of unknown size", {order("a", 0.01, t1), order("b", 0, t2)}, "a", 0, t1, 2},
           {"another of unknown time",
            {order("a", 0.01, t1), order("b", 0.02, base::Time())},
            "a",
            0.03,
            std::nullopt,
            2},
           {"two others",
            {order("a", 0.01, t1), order("b", 0.02, t1), order("c", 0.01, t2)},
            "a",
            0.04,
            t1,
            3},
       }) {
    SCOPED_TRACE(c.name);
    store::Twin t{.Symbol = "BTCUSDT", .Side = "long", .Qty = 0.05};
    for (const auto& [in, qty] : c.orders) MarkUntoldClose(t, in, qty);
    EXPECT_EQ(t.UntoldCloseClientOrderID, c.id);
    EXPECT_DOUBLE_EQ(t.UntoldCloseQty, c.qty);
    EXPECT_EQ(t.UntoldCloseAt, c.at);
    EXPECT_EQ(t.UntoldCloseOrders, c.count);
  }
}

// What this app's own orders sold of a marked record since the mark is none of that order's
// doing: it counts from a fresh mark, and only on a marked record.
TEST(UntoldMark, CountsTheAppsOwnSalesSinceTheMark) {
  store::Twin t{.Symbol = "BTCUSDT", .Side = "long", .Qty = 0.05, .UntoldCloseOwnSold = 0.01};
  store::NoteOwnSaleBesideUntold(t, 0.02);
  EXPECT_EQ(t.UntoldCloseOwnSold, 0.01) << "not marked: nothing counts";
  const store::OrderIntent close{.ClientOrderID = "a", .SentAt = base::Time::Unix(1000)};
  MarkUntoldClose(t, close, 0.03);
  EXPECT_EQ(t.UntoldCloseOwnSold, 0);
  store::NoteOwnSaleBesideUntold(t, 0.01);
  store::NoteOwnSaleBesideUntold(t, 0.02);
  EXPECT_EQ(t.UntoldCloseOwnSold, 0.03) << "in decimals";
  MarkUntoldClose(t, close, 0.03);
  EXPECT_EQ(t.UntoldCloseOwnSold, 0.03) << "marked again for the same order";
}

}  // namespace
}  // namespace zelvor::poller
