// The Phemex connector's tests against the fake venue on loopback: a connector holding the
// fake's key, whose every wait is recorded instead of slept, on a fixed program clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "broker/phemex/phemex.h"
#include "testing/fake_phemex.h"
#include "testing/fake_venue_util.h"
#include "timeutil/timeutil.h"

namespace zelvor::broker::phemex {

// Records each wait and moves a monotonic clock instead of sleeping.
class PhemexVenueClock : public ReadbackClock {
 public:
  base::SteadyTime Now() const override { return start_ + elapsed_; }
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) const override {
    // Recorded before the context is checked, so a wait cut short by cancellation still shows in
    // sleeps, though the clock does not move for it.
    sleeps.push_back(d);
    if (auto err = ctx.Err()) return base::Unexpected(err);
    elapsed_ += std::chrono::nanoseconds(d.Nanoseconds());
    return {};
  }
  // Mutable because the clock interface's methods are const. Tests read it to see how often and
  // how long the connector waited.
  mutable std::vector<base::Duration> sleeps;

 private:
  base::SteadyTime start_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  mutable std::chrono::nanoseconds elapsed_{0};
};

// Each test gets its own fake venue and a connector signed in to it. Two clocks are at work: the
// program clock stands still, while clock_ moves only when the connector sleeps.
class PhemexVenueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::SetClockForTest([] { return base::Time::UnixMilli(1767225600000); });
    auto f = testing::FakePhemex::Start();
    ASSERT_TRUE(f) << f.error().Text();
    venue_ = std::move(*f);
    conn_ =
        NewPhemexConnector("ph-key", "ph-secret", venue_->URL(), false, {withPhemexClock(&clock_)});
  }
  void TearDown() override {
    // Checked after every test, so a request signed wrongly fails even a test that looks at
    // something else.
    EXPECT_EQ(venue_->BadSignatures(), 0);
    timeutil::ResetClockForTest();
  }

  // Sets one leg at the fake with an entry price of 65000. A size of 0 gives a flat row rather
  // than no row.
  void hold(double size, std::string posSide = "Long", std::string symbol = "BTCUSDT") {
    venue_->SetPosition(testing::FakePhemexPosition{
        .symbol = std::move(symbol), .pos_side = std::move(posSide), .size = size, .entry = 65000});
  }
  // Rests a conditional on BTCUSDT's long side; returns its id.
  std::string rest(std::string ordType, std::string clOrdID, std::string stopPx,
                   std::string side = "Sell") {
    // The order is always reduce-only, close-on-trigger and on the Long side; passing another side
    // changes the order's side alone.
    return venue_->AddOrder(testing::FakePhemexOrder{.cl_ord_id = std::move(clOrdID),
                                                     .symbol = "BTCUSDT",
                                                     .side = std::move(side),
                                                     .pos_side = "Long",
                                                     .ord_type = std::move(ordType),
                                                     .qty = "0.01",
                                                     .stop_px = std::move(stopPx),
                                                     .reduce_only = true,
                                                     .close_on_trigger = true});
  }
  std::vector<base::json::Value> orderBodies() const {
    return testing::OrderBodies(venue_->Orders());
  }
  // Counts from the start of the test or the last ClearRequests, not since the previous call.
  std::size_t requestsTo(std::string_view method, std::string_view path) const {
    return testing::CountRequests(venue_->HTTP().Requests(), method, path);
  }
  static std::string member(const base::json::Value& v, std::string_view key) {
    return testing::ShownMember(v, key);
  }

  base::Context ctx_ = base::Background();
  // Declared before conn_, which keeps a pointer to it: members are destroyed in reverse order, so
  // the connector goes first, then the venue, then the clock.
  PhemexVenueClock clock_;
  std::unique_ptr<testing::FakePhemex> venue_;
  std::unique_ptr<PhemexConnector> conn_;
};

}  // namespace zelvor::broker::phemex
