// The real zelvor-desktop program killed between a stand-in Binance's fill of an entry and its
// answer, then started again while the cloud service cannot hand out the execution configuration
// (it answers 503 for minutes; logins and signals still work). Until the configuration loads, the
// restarted program cannot tell which connection the order went out on, so it cannot ask the
// venue: those passes tell nothing and do not count toward the read-back window. Once the
// configuration arrives the entry is found at the venue and booked once.
//
// The restart runs in this process on the program clock and hand-fired ticks, so the minutes of
// the outage pass without waiting for them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/program_test.h"
#include "app/road_test.h"
#include "app/startup.h"
#include "app/test_helpers.h"
#include "base/context.h"
#include "base/log.h"
#include "store/order_intents.h"
#include "store/twin_store.h"
#include "testing/fake_binance.h"
#include "testing/fake_cloud.h"
#include "timeutil/timeutil.h"

namespace zelvor::app {
namespace readback_restart_test {

using testing::Eventually;
using ::testing::IsEmpty;

constexpr std::string_view kPassphrase = "readback test passphrase";
constexpr std::string_view kConfigRoute = "/api/v1/fleet/execution-config";
constexpr std::string_view kProtectionRoute = "/api/v1/fleet/agents/alpha/protection";

class ReadBackRestart : public testing::RoadFixture<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startCloud());
    auto v = ::zelvor::testing::FakeBinanceFutures::Start();
    ASSERT_TRUE(v) << v.error().Text();
    venue_ = std::move(*v);
    venue_->SetMark("BTCUSDT", 100);
    testing::MirrorAlpha(*cloud_, "bn-1", "sub-1", "binance", 2,
                         R"("agent_name":"Alpha","is_testnet":false,)");
    ASSERT_NO_FATAL_FAILURE(testing::WriteRoadVault(
        dir_, kPassphrase,
        {.connections =
             {{"bn-1", {.APIKey = "bn-key", .APISecret = "bn-secret", .BaseURL = venue_->URL()}}},
         .acks = {{"alpha", "bn-1"}}}));
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    timeutil::ResetClockForTest();
  }

  // The program started on the program clock set here, its passes fired by pass().
  void startInProcess() {
    {
      std::lock_guard lock(clock_mu_);
      now_ = base::Time::SystemNow();
    }
    timeutil::SetClockForTest([this] {
      std::lock_guard lock(clock_mu_);
      return now_;
    });
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    opts_.root = ctx;
    std::map<std::string, std::string> vars =
        testing::RoadEnv(dir_, cloud_->URL(), std::string(kPassphrase));
    opts_.env = testing::MapEnv({vars.begin(), vars.end()});
    opts_.ticks = &ticks_;
    thread_ = std::thread([this] { result_ = run(opts_); });
    // The main loop runs its first pass at once.
    ASSERT_TRUE(Eventually([&] { return cloud_->CountOf("GET", kProtectionRoute) >= 1; })) << log();
  }
  // One more pass, the clock 30 s on; returns once the pass has walked the agent.
  void pass() {
    const std::size_t walked = cloud_->CountOf("GET", kProtectionRoute);
    {
      std::lock_guard lock(clock_mu_);
      now_ = now_.Add(base::Second * 30);
    }
    ASSERT_TRUE(ticks_.fire());
    ASSERT_TRUE(Eventually([&] { return cloud_->CountOf("GET", kProtectionRoute) > walked; }))
        << log();
  }
  std::string log() const {
    std::string all;
    for (const std::string& line : logs_.Lines()) all += line + "\n";
    return all;
  }
  std::vector<store::OrderIntent> intentsLeft() const {
    auto intents = store::LoadOrderIntents(store::OrderIntentsPathFor(dir_.File("seen.json")));
    return intents ? (*intents)->All() : std::vector<store::OrderIntent>{};
  }

  std::unique_ptr<::zelvor::testing::FakeBinanceFutures> venue_;
  base::LogCapture logs_;
  std::mutex clock_mu_;
  base::Time now_;
  testing::HandTicks ticks_;
  RunOptions opts_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Result<void> result_;
};

// (Before, the window ran out during the outage: the restarted program ended the read-back with
// a check-the-venue row and report, and the position stood at the venue untracked, unprotected
// and never exited.)
TEST_F(ReadBackRestart, AnEntryCutOffByACrashIsBookedOnceAfterTheConfigurationOutage) {
  feed_.Add(feed_.Signal(1, "buy", R"(,"entry_price":100,"stop_loss_price":90)"));
  {
    auto held = venue_->CarryOutThenHold();
    auto p = testing::Program::Start(binaryEnv(std::string(kPassphrase)));
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(held->WaitArrived(base::Second * 10)) << p->Stderr();
    p->Signal(SIGKILL);
    EXPECT_EQ(p->Wait(), std::nullopt) << "killed, not ended";
  }
  ASSERT_EQ(venue_->PositionAmt("BTCUSDT"), 2) << "filled before the kill";
  ASSERT_EQ(intentsLeft().size(), 1u) << "the order was recorded before it went out";

  cloud_->SetAnswer("GET", std::string(kConfigRoute),
                    ::zelvor::testing::Answer::Text(503, "Service Unavailable"));
  ASSERT_NO_FATAL_FAILURE(startInProcess());
  for (int i = 0; i < 8; ++i) ASSERT_NO_FATAL_FAILURE(pass());
  EXPECT_FALSE(signalRow(1).has_value()) << "four minutes on, the entry is still read back\n"
                                         << log();
  EXPECT_THAT(twins()->All(), IsEmpty());
  EXPECT_EQ(cloud_->CountOf("POST", "/api/v1/real-executions/failure"), 0u);
  EXPECT_THAT(log(), ::testing::HasSubstr("the connection's settings have not loaded"));

  cloud_->ClearAnswer("GET", std::string(kConfigRoute));
  ASSERT_NO_FATAL_FAILURE(pass());
  ASSERT_NO_FATAL_FAILURE(pass());
  ASSERT_TRUE(signalRow(1).has_value()) << log();
  EXPECT_EQ(signalRow(1)->Outcome, "executed") << signalRow(1)->Reason;
  EXPECT_EQ(venue_->Orders().size(), 1u) << "one buy, not two";
  EXPECT_EQ(venue_->PositionAmt("BTCUSDT"), 2);
  const std::vector<store::Twin> twins = this->twins()->All();
  ASSERT_EQ(twins.size(), 1u);
  EXPECT_EQ(twins[0].Qty, 2);
  EXPECT_EQ(twins[0].EntryPrice, 100);
  EXPECT_EQ(cloud_->Opens(), 1);
  EXPECT_EQ(cloud_->CountOf("POST", "/api/v1/real-executions/failure"), 0u);
  EXPECT_EQ(venue_->RestingAlgoOrders().size(), 1u) << "its stop rests at the venue";
  EXPECT_THAT(venue_->Unserved(), IsEmpty());
}

}  // namespace readback_restart_test
}  // namespace zelvor::app
