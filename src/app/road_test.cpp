// The main road end to end, on a fake cloud service and the file-backed paper venue: a followed
// agent's "buy" signal becomes a paper position, a twin, an open report whose record id is
// stamped on the twin, a trade-log row and an "executed" signal-log row; a "sell" with a close
// fraction closes that share and leaves the right remainder; an "exit" closes the rest and
// reports the close against the same record. The program runs once through its start-up in
// this process and once as the real binary, configured only by its environment; both are
// checked through the cloud's requests and the state files they leave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/program_test.h"
#include "app/road_test.h"
#include "app/startup.h"
#include "app/test_helpers.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "store/logs.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "timeutil/timeutil.h"
#include "zelvor/reports.h"

namespace zelvor::app {
namespace road_test {

namespace json = base::json;
using ::testing::HasSubstr;

// Each path doubles as the key by which the test picks its reports out of the requests the fake
// cloud has recorded.
constexpr std::string_view kOpen = "/api/v1/real-executions/open";
constexpr std::string_view kUpdate = "/api/v1/real-executions/update";
constexpr std::string_view kClose = "/api/v1/real-executions/close";
constexpr std::string_view kFailure = "/api/v1/real-executions/failure";

// The program, however it runs.
class Runner {
 public:
  // start() hands back a unique_ptr to this base, so deletion has to reach the derived destructor;
  // for InProcess that is what ends and joins its thread.
  virtual ~Runner() = default;
  // Stops the program; true when it ended cleanly.
  virtual bool Stop() = 0;
  virtual std::string Log() = 0;
};

// Start-up in this process, on a thread of its own, ticking by the monotonic clock.
class InProcess final : public Runner {
 public:
  // opts_ and cancel_ are filled in before the thread starts, since run() reads opts_ from that
  // thread. The lambda holds this, so the object must stay at one address; start() keeps it on the
  // heap.
  explicit InProcess(std::map<std::string, std::string> env) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    opts_.root = ctx;
    opts_.env = testing::MapEnv({env.begin(), env.end()});
    thread_ = std::thread([this] { result_ = run(opts_); });
  }
  // A failed ASSERT leaves the test before its own Stop() call. Destroying a thread that is still
  // joinable would terminate the whole test process, so the destructor stops it too.
  ~InProcess() override { Stop(); }
  bool Stop() override {
    // Cancelling comes first, or the join would wait on a run() that nobody told to end. After an
    // explicit Stop() the destructor comes through here again, which is why the join is guarded by
    // joinable().
    cancel_();
    if (thread_.joinable()) thread_.join();
    // The thread writes result_ without a lock; reading it is sound only because the join has
    // already happened.
    return result_.has_value();
  }
  std::string Log() override {
    std::string all;
    for (const std::string& line : logs_.Lines()) all += line + "\n";
    return all;
  }

 private:
  // Declared first, so it is destroyed last: lines are captured from before the thread starts
  // until after it has been joined.
  base::LogCapture logs_;
  RunOptions opts_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Result<void> result_;
};

// The real binary.
class Binary final : public Runner {
 public:
  explicit Binary(const std::map<std::string, std::string>& env)
      : program_(testing::Program::Start(env)) {}
  // A clean end means exit status 0 after SIGTERM; a program that never started counts as a failed
  // stop.
  bool Stop() override {
    if (program_ == nullptr) return false;
    program_->Signal(SIGTERM);
    return program_->Wait() == 0;
  }
  // Failure messages call this even when the start failed, so a null program gives an empty log.
  std::string Log() override { return program_ == nullptr ? "" : program_->Stderr(); }
  bool started() const { return program_ != nullptr; }

 private:
  std::unique_ptr<testing::Program> program_;
};

enum class How { kInProcess, kBinary };

using testing::Eventually;
using testing::ReceivedReports;

class MainRoad : public testing::RoadFixture<::testing::TestWithParam<How>> {
 protected:
  void SetUp() override { startPaperCloud(); }

  // Both ways of running get this same environment, so a difference between the two results comes
  // from how the program runs and not from its settings.
  std::map<std::string, std::string> env() const { return binaryEnv("road test passphrase"); }

  // A failed start is noted with EXPECT, because gtest's ASSERT macros cannot be used in a
  // function that returns a value. The test then carries on and stops at its first wait.
  std::unique_ptr<Runner> start() {
    if (GetParam() == How::kInProcess) return std::make_unique<InProcess>(env());
    auto b = std::make_unique<Binary>(env());
    EXPECT_TRUE(b->started());
    return b;
  }

  void setPrice(double price) { testing::SetRoadPrice(*cloud_, price); }
  // Loads the file afresh on each call, so it shows what the program has written by then. A failed
  // load fails the test and yields no rows.
  std::vector<store::TradeEntry> trades() const {
    auto log = store::LoadTradeLog(dir_.File("trades.json"));
    EXPECT_TRUE(log) << log.error().Text();
    return log ? (*log)->Recent(0) : std::vector<store::TradeEntry>{};
  }
  std::optional<broker::Position> paperPosition() const { return testing::PaperLongAt(dir_); }
};

TEST_P(MainRoad, ASignalOpensAPaperPositionAndLaterSignalsCloseItInPartsAndInFull) {
  // Queued before the program starts, so the entry signal is already waiting for it.
  feed_.Add(
      feed_.Signal(1, "buy", R"(,"entry_price":100,"stop_loss_price":90,"take_profit_price":130)"));
  std::unique_ptr<Runner> program = start();

  // ---- the entry ----
  ASSERT_TRUE(Eventually([&] { return signalRow(1).has_value(); })) << program->Log();
  // Only the signal-log row is waited for. The reports, twin, trade row and position are then read
  // once, so the test relies on them being in place by the time that row appears.
  std::vector<zelvor::TrackRealOpenRequest> opens =
      ReceivedReports<zelvor::TrackRealOpenRequest>(*cloud_, kOpen);
  ASSERT_EQ(opens.size(), 1u) << program->Log();
  EXPECT_EQ(opens[0].Source, "desktop:auto:alpha");
  EXPECT_EQ(opens[0].SignalID, 1);
  EXPECT_EQ(opens[0].Venue, "paper");
  EXPECT_EQ(opens[0].Symbol, "BTCUSDT");
  EXPECT_EQ(opens[0].Side, "long");
  EXPECT_EQ(opens[0].EntryPrice, 100);
  EXPECT_EQ(opens[0].EntryQuantity, 2);
  EXPECT_EQ(opens[0].ConnectionID, "paper-1");
  EXPECT_EQ(opens[0].SubscriptionID, "sub-1");
  EXPECT_FALSE(opens[0].ExchangeOrderID.empty());

  std::optional<store::Twin> twin = twins()->GetLeg("paper-1", "BTCUSDT", "long");
  ASSERT_TRUE(twin) << program->Log();
  EXPECT_EQ(twin->Qty, 2);
  EXPECT_EQ(twin->EntryPrice, 100);
  EXPECT_EQ(twin->Origin, "mirror");
  EXPECT_EQ(twin->Slug, "alpha");
  EXPECT_EQ(twin->RealRecordID, "rec-1");  // the id the cloud answered the open with
  EXPECT_EQ(twin->Stop, 90);
  EXPECT_EQ(twin->TP, 130);

  std::vector<store::TradeEntry> rows = trades();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "rec-1");
  EXPECT_EQ(rows[0].Slug, "alpha");
  EXPECT_EQ(rows[0].Action, "buy");
  EXPECT_EQ(rows[0].Qty, 2);
  EXPECT_EQ(rows[0].SignalID, 1);
  EXPECT_FALSE(rows[0].ClosedAt);

  EXPECT_EQ(signalRow(1)->Outcome, "executed");
  EXPECT_EQ(signalRow(1)->Reason, "placed on paper: 2 @ 100 (agent's Helmward 80%)");
  std::optional<broker::Position> held = paperPosition();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Quantity, 2);
  EXPECT_EQ(held->EntryPrice, 100);

  // ---- a quarter of it ----
  setPrice(110);
  // The price is moved before the signal is added, so the partial exit can only fill at 110. A
  // fraction of 0.25 of the 2 held closes 0.5 and leaves 1.5.
  feed_.Add(feed_.Signal(2, "sell", R"(,"close_fraction":0.25)"));
  ASSERT_TRUE(Eventually([&] { return signalRow(2).has_value(); })) << program->Log();
  EXPECT_EQ(signalRow(2)->Outcome, "executed") << signalRow(2)->Reason;
  EXPECT_EQ(signalRow(2)->Reason, "partial exit 25%: closed on paper: 0.5 @ 110");
  std::vector<zelvor::TrackRealUpdateRequest> updates =
      ReceivedReports<zelvor::TrackRealUpdateRequest>(*cloud_, kUpdate);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].ID, "rec-1");
  EXPECT_EQ(updates[0].Status, "partial");
  ASSERT_TRUE(updates[0].Fill);
  EXPECT_EQ(updates[0].Fill->Price, 110);
  EXPECT_EQ(updates[0].Fill->Quantity, 0.5);
  // Selling part of a long is reported as a fill on the opposite side.
  EXPECT_EQ(updates[0].Fill->Side, "short");
  EXPECT_EQ(updates[0].Fill->Note, "fleet auto-execute partial exit (25%)");
  twin = twins()->GetLeg("paper-1", "BTCUSDT", "long");
  ASSERT_TRUE(twin);
  // Exact comparison works here because 2, 0.5 and 1.5 are all represented exactly in binary
  // floating point.
  EXPECT_EQ(twin->Qty, 1.5);
  EXPECT_EQ(twin->RealRecordID, "rec-1");
  held = paperPosition();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Quantity, 1.5);
  EXPECT_FALSE(trades().at(0).ClosedAt) << "the row stays open while part of it is held";
  // A partial exit goes out as an update only; the close report is kept for the exit that ends the
  // position.
  EXPECT_TRUE(ReceivedReports<zelvor::TrackRealCloseRequest>(*cloud_, kClose).empty());

  // ---- the rest ----
  setPrice(120);
  // With no fraction given, the exit takes all that is left: 1.5, not the original 2.
  feed_.Add(feed_.Signal(3, "exit", ""));
  ASSERT_TRUE(Eventually([&] { return signalRow(3).has_value(); })) << program->Log();
  EXPECT_EQ(signalRow(3)->Outcome, "executed") << signalRow(3)->Reason;
  EXPECT_EQ(signalRow(3)->Reason, "closed on paper: 1.5 @ 120");
  std::vector<zelvor::TrackRealCloseRequest> closes =
      ReceivedReports<zelvor::TrackRealCloseRequest>(*cloud_, kClose);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].ID, "rec-1");
  EXPECT_EQ(closes[0].ConnectionID, "paper-1");
  EXPECT_EQ(closes[0].ExitPrice, 120);
  EXPECT_EQ(closes[0].ExitQuantity, 1.5);
  EXPECT_EQ(closes[0].Note, "fleet auto-execute exit");
  EXPECT_EQ(closes[0].PriceSource, "mark");
  EXPECT_EQ(twins()->Count(), 0u);
  EXPECT_FALSE(paperPosition());
  // Read again after the exit: the close has to complete the existing row, not add a second one.
  rows = trades();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].ClosedAt);
  EXPECT_EQ(rows[0].ExitPrice, 120);
  ASSERT_TRUE(rows[0].PnLPct);
  // Measured from entry to final exit: (120 - 100) / 100 = 20%. The quarter sold at 110 is not
  // blended in; weighting by quantity would give 17.5%.
  EXPECT_DOUBLE_EQ(*rows[0].PnLPct, 20);
  EXPECT_FALSE(rows[0].CloseOrderID.empty());

  EXPECT_TRUE(cloud_->Received("POST", kFailure).empty());
  EXPECT_EQ(cloud_->Opens(), 1) << "nothing was placed twice";
  EXPECT_TRUE(program->Stop()) << program->Log();
  // Taken after the stop, so it also covers what was logged during shutdown.
  const std::string log = program->Log();
  EXPECT_THAT(log,
              HasSubstr("agent alpha signal 1: executed long BTCUSDT qty=2.00000000 on paper"));
  EXPECT_THAT(log, HasSubstr("agent alpha signal 2: partial exit 25% of BTCUSDT qty=0.50000000 "
                             "at 110.00000000"));
  EXPECT_THAT(log, HasSubstr("agent alpha signal 3: exited BTCUSDT qty=1.50000000 at "
                             "120.00000000"));
}

INSTANTIATE_TEST_SUITE_P(InProcessAndBinary, MainRoad,
                         ::testing::Values(How::kInProcess, How::kBinary),
                         [](const ::testing::TestParamInfo<How>& info) {
                           // gtest builds the test names from this, so each value needs a distinct
                           // name made of letters, digits or underscores.
                           return info.param == How::kInProcess ? "InProcess" : "Binary";
                         });

}  // namespace road_test
}  // namespace zelvor::app
