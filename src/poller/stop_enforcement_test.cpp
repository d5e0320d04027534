#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "poller/poller.h"
#include "store/twin.h"

namespace zelvor::poller {
namespace {

TEST(StopEnforcerTest, SaysWhoHoldsEachStop) {
  struct Case {
    std::string name;
    bool armed;
    std::string mode;
    std::string origin;
    std::optional<double> stop;
    bool notAtVenue;
    std::optional<double> synthetic;
    std::string want;
  };
  const Case cases[] = {
      {"resting at the venue", false, "basic", "mirror", 90.0, false, std::nullopt, "venue"},
      {"venue holds none, the pass does", true, "basic", "local", 90.0, true, std::nullopt, "app"},
      {"venue holds none, the pass is off", false, "basic", "local", 90.0, true, std::nullopt,
       "none"},
      {"venue holds none, the pass mode is off", true, "off", "local", 90.0, true, std::nullopt,
       "none"},
      {"venue holds none, the pass skips agent positions", true, "basic", "mirror", 90.0, true,
       std::nullopt, "none"},
      {"a desktop trail level", true, "helmward", "local", std::nullopt, false, 95.0, "app"},
      {"no stop at all", true, "basic", "local", std::nullopt, false, std::nullopt, "none"},
  };
  for (const Case& c : cases) {
    Poller p;
    p.SetLocalProtection(c.armed, {}, "");
    p.SetProtectionMode(c.mode, {});
    store::Twin t;
    t.EntryPrice = 100;
    t.Origin = c.origin;
    t.Stop = c.stop;
    t.StopNotAtVenue = c.notAtVenue;
    t.SyntheticStop = c.synthetic;
    EXPECT_EQ(p.StopEnforcer(t), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zelvor::poller
