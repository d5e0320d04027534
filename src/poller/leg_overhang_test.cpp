// Which orders of this app hold an entry back on a leg.

#include "poller/leg_overhang.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "poller/watched_close.h"
#include "store/order_intents.h"
#include "store/twin.h"
#include "store/twin_store.h"

namespace zelvor::poller {
namespace {

// A close of c1's long BTCUSDT of 0.03 given up unseen may still be carried out: it holds back
// another connection's entry on the leg while c1 holds less than it may close, and until the user
// is told its id to check. One whose answer was lost and is still read back holds it back whatever
// c1's record says: the user may have closed the leg by hand meanwhile.
TEST(LegOverhang, ACloseThatMayStillLandHoldsBackOtherEntriesWhileItMayCloseMoreThanItsOwn) {
  struct Case {
    std::string name;
    double held;  // c1's record of the leg (0: none)
    std::string entering;
    bool told;
    bool held_back;
    std::string_view state = store::kIntentWatched;
  };
  const std::vector<Case> cases = {
      {"its position went, another connection enters", 0, "c2", false, true},
      {"a smaller position is left", 0.01, "c2", false, true},
      {"its connection holds as much again", 0.03, "c2", false, false},
      {"its own connection enters", 0, "c1", false, false},
      {"the user was told its id", 0, "c2", true, false},
      {"read back, its record whole", 0.03, "c2", false, true, store::kIntentUnknown},
      {"read back, its own connection enters", 0.03, "c1", false, false, store::kIntentUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::TwinStore twins;
    if (c.held > 0) {
      ASSERT_TRUE(twins.Open("BTCUSDT", store::Twin{.Slug = "alpha",
                                                    .Symbol = "BTCUSDT",
                                                    .Side = "long",
                                                    .Qty = c.held,
                                                    .ConnectionID = "c1"}));
    }
    const store::OrderIntent watched{.Key = "exit:2:alpha",
                                     .Kind = std::string(store::kIntentExit),
                                     .State = std::string(c.state),
                                     .Slug = "alpha",
                                     .SignalID = 2,
                                     .ConnectionID = "c1",
                                     .Symbol = "BTCUSDT",
                                     .Side = "long",
                                     .ClientOrderID = "zt-1",
                                     .Quantity = 0.03,
                                     .ClosePct = 100,
                                     .Reason = c.told ? "told" : ""};
    const std::optional<LegOverhang> over = FindLegOverhang(
        twins, {watched},
        {.market = "btcusdt",
         .side = "long",
         .venue = "binance",
         .connection = c.entering,
         .account = [] { return store::RestingAccount{.Venue = "binance"}; },
         .resizeOwed = [](const store::Twin&) { return false; },
         .onAccount = [](const store::OrderIntent&) { return true; }});
    EXPECT_EQ(over.has_value(), c.held_back);
    if (over) {
      EXPECT_EQ(over->ConnectionID, "c1");
      EXPECT_NE(over->Order.find("zt-1"), std::string::npos) << over->Order;
    }
  }
}

}  // namespace
}  // namespace zelvor::poller
