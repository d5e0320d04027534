// The MEXC futures stand-in forgets what the venue's stop-order list forgets, by the program's
// clock: the list holds the stop orders created within the last 90 days. Read through the real
// connector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "broker/mexc/fake_clock_test.h"
#include "broker/mexc/mexc.h"
#include "testing/fake_mexc.h"
#include "testing/stepped_clock.h"

namespace zelvor::broker::mexc {
namespace reads_reach_test {

struct StopListCase {
  std::string name;
  base::Duration age;  // how long before the read the stop order was created
  bool listed;
};

TEST(MexcReadsReach, TheStopOrderListHoldsTheLastNinetyDays) {
  const std::vector<StopListCase> cases = {
      {"a day old", base::Hour * 24, true},
      {"just inside 90 days", base::Hour * 24 * 90 - base::Hour, true},
      {"just beyond 90 days", base::Hour * 24 * 90 + base::Hour, false},
  };
  for (const StopListCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SteppedClock clock;
    resetMEXCContractCache();
    auto f = testing::FakeMEXCFutures::Start("reach-key", "reach-secret");
    ASSERT_TRUE(f) << f.error().Text();
    std::unique_ptr<testing::FakeMEXCFutures> venue = std::move(*f);
    MexcFakeClock readback;
    auto conn =
        NewMEXCConnector("reach-key", "reach-secret", venue->URL(), {withMEXCClock(&readback)});
    ASSERT_TRUE(conn) << conn.error().Text();
    venue->SetStopOrders(base::Sprintf(
        R"([{"id":601,"symbol":"BTC_USDT","positionId":77,"stopLossPrice":61000,"state":3,)"
        R"("createTime":%d,"updateTime":%d}])",
        clock.Now().Add(-c.age).UnixMilli(), clock.Now().Add(-c.age).UnixMilli()));

    auto st = (*conn)->ProtectiveOrderState(base::Background(), "BTCUSDT", "601", base::Time());
    if (c.listed) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      EXPECT_FALSE(st) << "a stop order created beyond 90 days ago was still listed";
    }
    resetMEXCContractCache();
  }
}

}  // namespace reads_reach_test
}  // namespace zelvor::broker::mexc
