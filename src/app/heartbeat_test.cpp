#include "app/heartbeat.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/road_test.h"
#include "app/startup.h"
#include "app/test_helpers.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "testing/fake_cloud.h"
#include "vault/key.h"
#include "vault/vault.h"

namespace zelvor::app {
namespace heartbeat_test {

using ::zelvor::testing::Answer;
using ::zelvor::testing::FakeCloud;

constexpr std::string_view kHeartbeatRoute = "/api/v1/real-executions/heartbeat";
constexpr base::Duration kHeartbeatWait =
    base::Second * ::zelvor::app::testing::kProgramWait.count();

// A 40-character key of the kind a venue failure may quote.
const std::string kBareKey = "9f8e7d6c5b4a39281706f5e4d3c2b1a0A1B2C3D4";

class FixedGate : public ManualGateReader {
 public:
  explicit FixedGate(bool on) : on_(on) {}
  bool ManualGateEnabled() const override { return on_; }

 private:
  bool on_;
};

// Ticks the test fires by hand; the beat runs on the test's thread.
class HandTicks : public TickSource {
 public:
  void Start(const base::Context& ctx, base::Duration period, std::function<void()> tick) override {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
    period_ = period;
    tick_ = std::move(tick);
    cv_.notify_all();
  }
  // Waits until the loop has started its ticks.
  bool WaitStarted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHeartbeatWait.Chrono(), [&] { return tick_ != nullptr; });
  }
  void Fire() {
    std::function<void()> t;
    {
      std::lock_guard lock(mu_);
      t = tick_;
    }
    ASSERT_TRUE(t) << "the loop has not started its ticks";
    t();
  }
  base::Duration Period() {
    std::lock_guard lock(mu_);
    return period_;
  }
  base::Context TickContext() {
    std::lock_guard lock(mu_);
    return ctx_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::Context ctx_;
  base::Duration period_;
  std::function<void()> tick_;
};

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fc = FakeCloud::Start();
    ASSERT_TRUE(fc) << fc.error().Text();
    cloud_ = std::move(*fc);
    client_ = zelvor::NewClient(cloud_->URL());
    auto t = cloud_->IssueTokens();
    client_->SetTokens(t.access, t.refresh);
  }

  std::vector<std::string> bodies() const { return cloud_->Received("POST", kHeartbeatRoute); }

  // The last heartbeat's last_error, or "<missing>".
  std::string lastError() const {
    auto all = bodies();
    if (all.empty()) return "<no heartbeat>";
    auto v = base::json::Parse(all.back());
    EXPECT_TRUE(v) << all.back();
    if (!v) return "<bad json>";
    const base::json::Value* f = v->Get("last_error");
    return f == nullptr ? std::string("<missing>") : std::string(*f->StringView());
  }

  // Runs the loop on a thread of its own until the test ends it.
  void startLoop(std::string device_id, std::shared_ptr<const heartbeatSource> source,
                 base::Duration interval) {
    std::tie(loopCtx_, stopLoop_) = base::WithCancel(base::Background());
    loop_ = std::thread([this, device_id, source, interval] {
      heartbeatLoop(loopCtx_, client_, device_id, source, &health_, interval, &ticks_);
    });
  }
  void endLoop() {
    if (stopLoop_) stopLoop_();
    if (loop_.joinable()) loop_.join();
  }
  void TearDown() override { endLoop(); }

  base::LogCapture logs_;
  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<zelvor::Client> client_;
  PollHealth health_;
  HandTicks ticks_;
  base::Context loopCtx_;
  base::CancelFunc stopLoop_;
  std::thread loop_;
};

TEST_F(HeartbeatTest, BodyCarriesThePassTheGateAndTheConnectionsWithSecretsRedacted) {
  auto v = vault::Vault::Open("", std::string(32, 'k'));
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE((*v)->Set("conn-1", {.APIKey = "k", .APISecret = "s"}));
  ASSERT_TRUE((*v)->Set("conn-2", {.Username = "u", .Password = "p"}));
  ASSERT_TRUE((*v)->SetSession("dev-1", "refresh-token"));  // reserved: not a connection
  auto source = std::make_shared<pollerVaultSource>(std::make_shared<FixedGate>(true),
                                                    [v = *v] { return v->Venues(); });
  health_.record(base::Time::Date(2024, 5, 1, 11, 0, 0, 500000000),
                 base::Errorf("poll: bybit said api_key=abc123def456 and sig %s", kBareKey));

  heartbeater(client_, "dev-1", source, &health_).beatOnce(base::Background());

  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_EQ(bodies()[0], R"({"device_id":"dev-1","app_version":"0.1.0","gate_armed":true,)"
                         R"("connection_count":2,"last_poll_at":"2024-05-01T11:00:00.5Z",)"
                         R"("last_error":"poll: bybit said [REDACTED] and sig [REDACTED]"})");
  EXPECT_TRUE(logs_.Lines().empty()) << "an accepted heartbeat logs nothing";
}

TEST_F(HeartbeatTest, BeforeTheFirstPassAndWithoutASourceOnlyTheDeviceIsSent) {
  heartbeater(client_, "dev-1", nullptr, &health_).beatOnce(base::Background());
  heartbeater(client_, "dev-1", nullptr, nullptr).beatOnce(base::Background());

  const std::string want =
      R"({"device_id":"dev-1","app_version":"0.1.0","gate_armed":false,"connection_count":0})";
  EXPECT_EQ(bodies(), (std::vector<std::string>{want, want}));
}

TEST_F(HeartbeatTest, ASuccessfulPassSendsItsTimeAndNoError) {
  health_.record(base::Time::Date(2024, 5, 1, 11, 0, 0), base::Error());
  heartbeater(client_, "dev-1", nullptr, &health_).beatOnce(base::Background());
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_EQ(bodies()[0], R"({"device_id":"dev-1","app_version":"0.1.0","gate_armed":false,)"
                         R"("connection_count":0,"last_poll_at":"2024-05-01T11:00:00Z"})");
}

TEST_F(HeartbeatTest, LastErrorIsRedactedAndCut) {
  const std::string words = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "word ";  // 750 bytes, nothing secret
    return s;
  }();
  struct Case {
    std::string name;
    std::string failure;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"labelled key", "order refused: api_key=abc123DEF456 rejected",
       "order refused: [REDACTED] rejected"},
      {"bare 40-character run", "venue said " + kBareKey + " is invalid",
       "venue said [REDACTED] is invalid"},
      {"longer than 500 bytes", words, words.substr(0, 500)},
      {"nothing secret", "poll: status 503: busy", "poll: status 503: busy"},
  };
  for (const Case& c : cases) {
    cloud_->ClearRequests();
    health_.record(base::Time::Date(2024, 5, 1), base::NewError(c.failure));
    heartbeater(client_, "dev-1", nullptr, &health_).beatOnce(base::Background());
    EXPECT_EQ(lastError(), c.want) << c.name;
  }
}

TEST_F(HeartbeatTest, NothingIsSentWithoutADeviceOrAClient) {
  heartbeater(client_, "", nullptr, &health_).beatOnce(base::Background());
  heartbeater(nullptr, "dev-1", nullptr, &health_).beatOnce(base::Background());
  EXPECT_TRUE(cloud_->Requests().empty());
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(HeartbeatTest, ARefusalLogsTheReasonAndTheSignInHint) {
  cloud_->SetAnswer("POST", std::string(kHeartbeatRoute),
                    Answer::JSON(200, R"({"accepted":false,"reason":"session revoked"})"));
  heartbeater(client_, "dev-1", nullptr, &health_).beatOnce(base::Background());
  EXPECT_EQ(logs_.Lines(),
            (std::vector<std::string>{"heartbeat: refused (session revoked) -- this device has "
                                      "no active session; sign in again"}));
}

TEST_F(HeartbeatTest, LoopSendsAtOnceThenPerTickAndSurvivesFailures) {
  // The first beat fails at the service, the second is dropped on the wire: both are logged,
  // neither ends the task, and the third gets through.
  cloud_->AnswerOnce("POST", kHeartbeatRoute, Answer::Text(500, "boom"));
  startLoop("dev-1", nullptr, 0 * base::Second);
  ASSERT_TRUE(ticks_.WaitStarted());
  EXPECT_EQ(ticks_.Period(), kHeartbeatInterval) << "an interval of 0 becomes 60 s";
  EXPECT_EQ(cloud_->CountOf("POST", kHeartbeatRoute), 1u) << "one heartbeat at once";

  cloud_->AnswerOnce("POST", kHeartbeatRoute, Answer::Drop());
  ticks_.Fire();
  EXPECT_EQ(cloud_->CountOf("POST", kHeartbeatRoute), 2u);
  ticks_.Fire();
  EXPECT_EQ(cloud_->CountOf("POST", kHeartbeatRoute), 3u);

  const std::vector<std::string> lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "sending desktop heartbeat every 1m0s");
  EXPECT_TRUE(lines[1].starts_with("heartbeat: post failed: ")) << lines[1];
  EXPECT_NE(lines[1].find("500"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("heartbeat: post failed: ")) << lines[2];

  // Ending the task ends its ticks.
  base::Context tickCtx = ticks_.TickContext();
  endLoop();
  EXPECT_TRUE(tickCtx.Done());
}

TEST_F(HeartbeatTest, LoopWithoutADeviceRunsButSendsNothing) {
  startLoop("", nullptr, 90 * base::Second);
  ASSERT_TRUE(ticks_.WaitStarted());
  EXPECT_EQ(ticks_.Period(), 90 * base::Second);
  ticks_.Fire();
  ticks_.Fire();
  endLoop();
  EXPECT_TRUE(cloud_->Requests().empty());
  EXPECT_EQ(logs_.Lines(), (std::vector<std::string>{"sending desktop heartbeat every 1m30s"}));
}

// Without an injected tick source the loop ticks on the monotonic clock and stops promptly.
TEST_F(HeartbeatTest, LoopTicksOnTheClockByDefault) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread loop([&, ctx = ctx] {
    heartbeatLoop(ctx, client_, "dev-1", nullptr, &health_, base::Millisecond);
  });
  EXPECT_TRUE(cloud_->WaitForRequests(3, kHeartbeatWait));
  cancel();
  loop.join();
}

// The started program sends its first heartbeat at once, as the device it logged in as, with
// the number of connections its vault holds.
TEST(HeartbeatStartupTest, TheProgramBeatsAsItsDeviceWithItsConnections) {
  base::LogCapture logs;
  ::zelvor::app::testing::TempDir dir;
  auto fc = FakeCloud::Start();
  ASSERT_TRUE(fc) << fc.error().Text();
  std::unique_ptr<FakeCloud> cloud = std::move(*fc);
  {
    auto key = vault::KeyFromPassphrase("hb passphrase");
    ASSERT_TRUE(key);
    auto v = vault::Vault::Open(dir.File("vault.bin"), *key);
    ASSERT_TRUE(v) << v.error().Text();
    ASSERT_TRUE((*v)->Set("conn-1", {.APIKey = "k", .APISecret = "s"}));
  }
  HandTicks pollTicks;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  RunOptions opts;
  opts.root = ctx;
  opts.ticks = &pollTicks;
  const std::map<std::string, std::string> vars =
      ::zelvor::app::testing::ProgramEnv(dir, cloud->URL(), "hb passphrase");
  opts.env = ::zelvor::app::testing::MapEnv({vars.begin(), vars.end()});
  base::Result<void> result;
  std::thread program([&] { result = run(opts); });
  const bool beat = [&] {
    const auto until = std::chrono::steady_clock::now() + kHeartbeatWait.Chrono();
    while (std::chrono::steady_clock::now() < until) {
      if (cloud->CountOf("POST", kHeartbeatRoute) >= 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }();
  cancel();
  program.join();
  ASSERT_TRUE(result) << result.error().Text();
  ASSERT_TRUE(beat);

  auto deviceID = base::ReadFile(dir.File("vault.bin.device-id"));
  ASSERT_TRUE(deviceID);
  auto bodies = cloud->Received("POST", kHeartbeatRoute);
  ASSERT_FALSE(bodies.empty());
  auto body = base::json::Parse(bodies[0]);
  ASSERT_TRUE(body) << bodies[0];
  const base::json::Value* device = body->Get("device_id");
  ASSERT_NE(device, nullptr) << bodies[0];
  EXPECT_EQ(*device->StringView(), *deviceID);
  EXPECT_NE(bodies[0].find(R"("gate_armed":false,"connection_count":1)"), std::string::npos)
      << bodies[0];
  EXPECT_TRUE(logs.Contains("sending desktop heartbeat every 1m0s"));
}

TEST(PollerVaultSourceTest, AnswersFromWhatItHas) {
  struct Case {
    std::string name;
    std::shared_ptr<const ManualGateReader> gate;
    VenueLister venues;
    bool armed;
    std::int64_t count;
  };
  const std::vector<Case> cases = {
      {"nothing", nullptr, nullptr, false, 0},
      {"gate off", std::make_shared<FixedGate>(false), nullptr, false, 0},
      {"gate on, three connections", std::make_shared<FixedGate>(true),
       [] {
         return std::vector<std::string>{"a", "b", "c"};
       },
       true, 3},
      {"no connections", nullptr, [] { return std::vector<std::string>{}; }, false, 0},
  };
  for (const Case& c : cases) {
    pollerVaultSource s(c.gate, c.venues);
    EXPECT_EQ(s.GateArmed(), c.armed) << c.name;
    EXPECT_EQ(s.ConnectionCount(), c.count) << c.name;
  }
}

}  // namespace heartbeat_test
}  // namespace zelvor::app
