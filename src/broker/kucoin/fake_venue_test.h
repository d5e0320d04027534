// The KuCoin connector's tests against the fake futures venue on loopback: a connector holding
// the fake's key, whose every wait is recorded instead of slept, on a fixed program clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "broker/kucoin/kucoin.h"
#include "testing/fake_kucoin.h"
#include "testing/fake_venue_util.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::kucoin {

class KuCoinVenueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::SetClockForTest([] { return base::Time::UnixMilli(1767225600000); });
    resetKuCoinContractCache();
    auto f = testing::FakeKuCoinFutures::Start();
    ASSERT_TRUE(f) << f.error().Text();
    venue_ = std::move(*f);
    conn_ = std::make_shared<KuCoinConnector>(KuCoinConnector::Options{
        .apiKey = "kc-key",
        .apiSecret = "kc-secret",
        .passphrase = "kc-pass",
        .baseURL = venue_->URL(),
        .sleep = [this](const base::Context& ctx, base::Duration d) -> base::Result<void> {
          sleeps_.push_back(d);
          if (ctx.Done()) return base::Unexpected(ctx.Err());
          return {};
        }});
  }
  void TearDown() override {
    EXPECT_EQ(venue_->BadSignatures(), 0);
    timeutil::ResetClockForTest();
  }

  // A one-way cross position on XBTUSDTM (0.001 BTC a contract).
  void holdBTC(std::int64_t contracts, double entry = 65000) {
    venue_->SetPosition(testing::FakeKuCoinPosition{.qty = contracts, .entry = entry});
  }
  // The JSON bodies of the orders the venue received, in order.
  std::vector<base::json::Value> orderBodies() const {
    return testing::OrderBodies(venue_->Orders());
  }
  std::size_t requestsTo(std::string_view method, std::string_view path) const {
    return testing::CountRequests(venue_->HTTP().Requests(), method, path);
  }
  static std::string text(const base::json::Value& v, std::string_view key) {
    return testing::ShownMember(v, key);
  }

  base::Context ctx_ = base::Background();
  std::unique_ptr<testing::FakeKuCoinFutures> venue_;
  std::shared_ptr<KuCoinConnector> conn_;
  std::vector<base::Duration> sleeps_;
};

}  // namespace zelvor::broker::kucoin
