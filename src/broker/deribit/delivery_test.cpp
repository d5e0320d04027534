#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "broker/deribit/deribit.h"
#include "testing/scripted_server.h"

namespace zelvor::broker::deribit {
namespace delivery_test {

using testing::Answer;
using testing::ScriptedServer;

constexpr std::string_view kDeliveryPath = "/api/v2/public/get_delivery_prices";

TEST(DeribitDelivery, PriceOfTheDayWithoutCredentials) {
  auto s = ScriptedServer::Start();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  std::unique_ptr<ScriptedServer> srv = std::move(*s);
  srv->Route("GET", std::string(kDeliveryPath),
             Answer::JSON(200, R"({"jsonrpc":"2.0","result":{"data":[)"
                               R"({"date":"2025-03-29","delivery_price":0},)"
                               R"({"date":"2025-03-28","delivery_price":87123.45},)"
                               R"({"date":"2025-03-27","delivery_price":86000}],)"
                               R"("records_total":3}})"));
  auto conn = NewDeribitConnector("", "", false, {WithDeribitBaseURL(srv->URL())});

  // Any time of the day names it; the index is trimmed and lower-cased.
  auto price = conn->GetDeliveryPrice(base::Background(), " BTC_USD ",
                                      base::Time::Unix(1743170400, 0));  // 2025-03-28T14:00Z
  ASSERT_TRUE(price.has_value()) << price.error().Text();
  EXPECT_EQ(*price, 87123.45);
  auto req = srv->RequestsTo(std::string(kDeliveryPath)).at(0);
  EXPECT_EQ(req.query, "count=50&index_name=btc_usd&offset=0");
  EXPECT_TRUE(req.headers.Get("Authorization").empty());

  for (base::Time day : {base::Time::Unix(1743206400, 0),     // 2025-03-29: listed at 0
                         base::Time::Unix(1743292800, 0)}) {  // 2025-03-30: not listed yet
    auto none = conn->GetDeliveryPrice(base::Background(), "btc_usd", day);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(base::Is(none.error(), ErrDeribitNoDeliveryPrice)) << none.error().Text();
  }
  EXPECT_EQ(conn->GetDeliveryPrice(base::Background(), "  ", base::Time()).error().Text(),
            "deribit: delivery price requires an index name");
}

}  // namespace delivery_test
}  // namespace zelvor::broker::deribit
