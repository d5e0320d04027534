#include <gtest/gtest.h>

#include "testing/fake_cloud.h"
#include "zelvor/client.h"

namespace zelvor::zelvor {
namespace market_test {

using ::zelvor::testing::FakeCloud;

constexpr std::string_view kPricePath = "/api/v1/helmward/market/price";

json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << v.error().Text();
  return v ? *v : json::Value();
}

class MarketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fc = FakeCloud::Start();
    ASSERT_TRUE(fc) << fc.error().Text();
    cloud_ = std::move(*fc);
    client_ = NewClient(cloud_->URL());
    auto t = cloud_->IssueTokens();
    client_->SetTokens(t.access, t.refresh);
  }

  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<Client> client_;
  base::Context ctx_ = base::Background();
};

TEST_F(MarketTest, PriceOfASymbol) {
  cloud_->SetMarketData(std::string(kPricePath), parse(R"({"symbol":"BTC/USD","price":64250.5,
      "source":"binance","as_of":"2025-03-01T12:00:00Z"})"));
  auto p = client_->MarketPrice(ctx_, "BTC/USD");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Symbol, "BTC/USD");
  EXPECT_EQ(p->Price, 64250.5);
  EXPECT_EQ(p->Source, "binance");
  EXPECT_EQ(p->AsOf.RFC3339Nano(), "2025-03-01T12:00:00Z");
  auto reqs = cloud_->RequestsTo(kPricePath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "symbol=BTC%2FUSD");

  auto t = Ticker(client_).GetTicker(ctx_, "BTC/USD");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, 64250.5);
}

TEST_F(MarketTest, NoUsablePriceIsAFailure) {
  // A blank symbol sends nothing.
  auto blank = client_->MarketPrice(ctx_, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "market price: symbol required");
  EXPECT_TRUE(cloud_->RequestsTo(kPricePath).empty());

  for (std::string_view answer : {R"({"symbol":"ETHUSDT","price":0})", R"({"symbol":"ETHUSDT"})",
                                  R"({"symbol":"ETHUSDT","price":-3})"}) {
    cloud_->SetMarketData(std::string(kPricePath), parse(answer));
    auto p = client_->MarketPrice(ctx_, "ETHUSDT");
    ASSERT_FALSE(p) << answer;
    EXPECT_EQ(p.error().Text(), "market price: server returned no usable price for ETHUSDT");
    auto t = Ticker(client_).GetTicker(ctx_, "ETHUSDT");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), p.error().Text());
  }

  auto unwired = Ticker(nullptr).GetTicker(ctx_, "ETHUSDT");
  ASSERT_FALSE(unwired);
  EXPECT_EQ(unwired.error().Text(), "ticker: no server client wired");
}

}  // namespace market_test
}  // namespace zelvor::zelvor
