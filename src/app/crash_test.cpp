// The real zelvor-desktop program killed with SIGKILL at the worst moments of a paper trade and
// started again in the same state folder: right after the cloud service received the update
// report of a partial exit (the share is closed at the venue, the signal not yet marked seen),
// and right after the service made the record of an open report whose answer never reached
// the program. Neither may take effect twice: the partial exit is not carried out again, and
// the later close reaches the one record the service made, without a second one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/program_test.h"
#include "app/road_test.h"
#include "app/test_helpers.h"
#include "base/json.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "zelvor/reports.h"

namespace zelvor::app {
namespace crash_test {

using testing::Eventually;
using ::testing::HasSubstr;
using testing::Program;

constexpr std::string_view kOpenRoute = "/api/v1/real-executions/open";
constexpr std::string_view kUpdateRoute = "/api/v1/real-executions/update";
constexpr std::string_view kCloseRoute = "/api/v1/real-executions/close";
constexpr std::string_view kStopped = R"(,"entry_price":100,"stop_loss_price":90)";

class Crash : public testing::RoadFixture<> {
 protected:
  void SetUp() override { startPaperCloud(); }

  std::map<std::string, std::string> env() const { return binaryEnv("crash test passphrase"); }

  // Kills the program the moment the held request has arrived.
  static void killAt(Program& p, ::zelvor::testing::HeldRequest& held) {
    ASSERT_TRUE(held.WaitArrived(base::Second * 10)) << p.Stderr();
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(), std::nullopt) << "killed, not ended";
  }

  std::vector<store::Twin> twinsHeld() const { return twins()->All(); }
  double paperHeld() const {
    std::optional<broker::Position> held = testing::PaperLongAt(dir_);
    return held ? held->Quantity : 0;
  }
};

TEST_F(Crash, APartialExitKilledRightAfterItsUpdateReportIsNotCarriedOutAgain) {
  feed_.Add(feed_.Signal(1, "buy", kStopped));
  feed_.Add(feed_.Signal(2, "sell", R"(,"close_fraction":0.5)"));
  std::shared_ptr<::zelvor::testing::HeldRequest> update = cloud_->HoldNext("POST", kUpdateRoute);
  {
    auto p = Program::Start(env());
    ASSERT_NE(p, nullptr);
    killAt(*p, *update);
  }
  ASSERT_EQ(twinsHeld().size(), 1u);
  EXPECT_EQ(twinsHeld()[0].Qty, 1) << "half was closed before the kill";
  EXPECT_EQ(paperHeld(), 1);

  // Started again: the replayed signal finds its share closed already.
  auto p = Program::Start(env());
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(Eventually([&] { return signalRow(2).has_value(); })) << p->Stderr();
  const std::size_t polled = cloud_->CountOf("GET", "/api/v1/fleet/agents");
  ASSERT_TRUE(Eventually([&] { return cloud_->CountOf("GET", "/api/v1/fleet/agents") > polled; }))
      << "one more pass";
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();

  EXPECT_EQ(paperHeld(), 1) << "one partial exit, not two";
  const std::vector<store::Twin> twins = twinsHeld();
  ASSERT_EQ(twins.size(), 1u);
  EXPECT_EQ(twins[0].Qty, 1);
  EXPECT_EQ(twins[0].RealRecordID, "rec-1");
  EXPECT_EQ(cloud_->CountOf("POST", kUpdateRoute), 1u) << "one update for the one partial exit";
  EXPECT_EQ(cloud_->Opens(), 1);
  EXPECT_EQ(signalRow(2)->Outcome, "executed");
  EXPECT_THAT(signalRow(2)->Reason, HasSubstr("carried out before the app restarted"));
  EXPECT_THAT(p->Stderr(), HasSubstr("agent alpha signal 2: partial exit 50% of BTCUSDT was "
                                     "carried out before the app restarted -- NOT sending it "
                                     "again"));
}

TEST_F(Crash, ACloseAfterAKillRightAfterTheOpenReportReachesTheOneRecord) {
  feed_.Add(feed_.Signal(1, "buy", kStopped));
  std::shared_ptr<::zelvor::testing::HeldRequest> open = cloud_->HoldAnswerNext("POST", kOpenRoute);
  {
    auto p = Program::Start(env());
    ASSERT_NE(p, nullptr);
    killAt(*p, *open);
  }
  ASSERT_EQ(cloud_->Opens(), 1) << "the service made the record";
  ASSERT_EQ(twinsHeld().size(), 1u);
  EXPECT_EQ(twinsHeld()[0].RealRecordID, "") << "the answer never arrived";

  // Started again with an exit waiting: the close names the record made before the kill.
  feed_.Add(feed_.Signal(2, "exit", ""));
  auto p = Program::Start(env());
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(Eventually([&] { return signalRow(2).has_value(); })) << p->Stderr();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();

  EXPECT_EQ(cloud_->Opens(), 1) << "no second record";
  std::vector<::zelvor::testing::RecordedRequest> opens = cloud_->RequestsTo(kOpenRoute);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_FALSE(opens[0].headers.Get("Idempotency-Key").empty());
  EXPECT_EQ(opens[1].headers.Get("Idempotency-Key"), opens[0].headers.Get("Idempotency-Key"));
  EXPECT_EQ(opens[1].body, opens[0].body) << "the same report, sent again";
  std::vector<std::string> closes = cloud_->Received("POST", kCloseRoute);
  ASSERT_EQ(closes.size(), 1u);
  auto close = base::json::Unmarshal<zelvor::TrackRealCloseRequest>(closes[0]);
  ASSERT_TRUE(close) << closes[0];
  EXPECT_EQ(close->ID, "rec-1");
  EXPECT_EQ(close->ExitQuantity, 2);
  EXPECT_TRUE(twinsHeld().empty());
  EXPECT_EQ(paperHeld(), 0);
  EXPECT_THAT(p->Stderr(), ::testing::Not(HasSubstr("no server record to report against")));
}

}  // namespace crash_test
}  // namespace zelvor::app
