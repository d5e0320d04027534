// The relay task's loop: the interval it announces and ticks at, a poll at once and one per
// tick against the cloud mailbox, and nothing after it stops.
#include "app/relay_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/test_helpers.h"
#include "base/json.h"
#include "base/log.h"
#include "poller/poller.h"
#include "relay/agent.h"
#include "store/logs.h"
#include "testing/fake_cloud.h"
#include "testing/fake_phone.h"
#include "testing/temp_dir.h"
#include "vault/vault.h"
#include "zelvor/client.h"
#include "zelvor/relay_mailbox.h"

namespace zelvor::app {
namespace {

using ::zelvor::testing::FakeCloud;

constexpr std::string_view kPairsPath = "/api/v1/desktop-relay/pairs";
constexpr std::string_view kCommandsPath = "/api/v1/desktop-relay/commands";

std::unique_ptr<FakeCloud> startCloud() {
  auto fc = FakeCloud::Start();
  EXPECT_TRUE(fc) << fc.error().Text();
  return fc ? std::move(*fc) : nullptr;
}

// A cloud client holding a token pair the fake accepts.
std::shared_ptr<zelvor::Client> signedIn(FakeCloud& cloud) {
  auto client = zelvor::NewClient(cloud.URL());
  auto tokens = cloud.IssueTokens();
  client->SetTokens(tokens.access, tokens.refresh);
  return client;
}

TEST(RelayLoopTest, PollsAtOnceAndOnEveryTickUntilStopped) {
  struct Case {
    base::Duration given;
    base::Duration ticks;
    std::string line;
  };
  const std::vector<Case> cases = {
      {base::Duration{}, 5 * base::Second, "relay: polling for phone commands every 5s"},
      {-1 * base::Second, 5 * base::Second, "relay: polling for phone commands every 5s"},
      {2 * base::Second, 2 * base::Second, "relay: polling for phone commands every 2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::unique_ptr<FakeCloud> cloud = startCloud();
    ASSERT_NE(cloud, nullptr);
    auto client = signedIn(*cloud);
    auto built = relay::newRelayAgent({.deviceID = "desk-1",
                                       .transport = std::make_shared<relay::mailboxTransport>(
                                           std::make_shared<zelvor::RelayMailbox>(client))});
    ASSERT_TRUE(built) << built.error().Text();
    std::shared_ptr<relay::relayAgent> agent = std::move(*built);

    base::LogCapture logs;
    auto ticks = std::make_shared<testing::HandTicks>();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread loop([ctx, agent, ticks, &c] { relayLoop(ctx, agent, c.given, ticks); });
    // Each poll reads the pairings, then the waiting commands: two requests.
    for (std::size_t polls = 1; polls <= 3; ++polls) {
      if (polls > 1) {
        ASSERT_TRUE(ticks->fire());
      }
      ASSERT_TRUE(cloud->WaitForRequests(2 * polls, 30 * base::Second));
      EXPECT_EQ(cloud->CountOf("GET", kPairsPath), polls);
      EXPECT_EQ(cloud->CountOf("GET", kCommandsPath), polls);
    }
    cancel();
    loop.join();
    EXPECT_EQ(ticks->period(), c.ticks);
    EXPECT_TRUE(logs.Contains(c.line));
    ticks->fire();
    EXPECT_EQ(cloud->CountOf("GET", kPairsPath), 3u) << "a tick after the stop polls nothing";
  }
}

// The phone's protection-mode change takes the protection save path also when the control API is
// not served: the mode is validated, stored in the vault, put in force on the poller and
// recorded in the protection log. Arming stays the desktop's: protection left off stays off.
TEST(RelayProtectionTest, APhoneChangesTheProtectionModeWithoutTheControlAPI) {
  base::LogCapture quiet;
  std::unique_ptr<FakeCloud> cloud = startCloud();
  ASSERT_NE(cloud, nullptr);
  auto client = signedIn(*cloud);
  ::zelvor::testing::TempDir dir;
  auto v = vault::Vault::Open(dir.File("vault.bin"), std::string(32, 'k'));
  ASSERT_TRUE(v) << v.error().Text();
  poller::Poller p;
  p.SetProtectionMode("off", {});
  auto log = std::make_shared<store::ProtectionLog>();

  std::shared_ptr<relay::relayAgent> agent = BuildRelayAgent({.vault = *v,
                                                              .deviceID = "desk-1",
                                                              .client = client,
                                                              .poller = &p,
                                                              .protect = NewPollerProtection(&p),
                                                              .protectionLog = log});
  ASSERT_NE(agent, nullptr);
  auto phone = ::zelvor::testing::FakePhone::New(cloud.get(), "Pixel");
  ASSERT_TRUE(phone);
  auto payload = agent->NewPairingPayload();
  ASSERT_TRUE(payload);
  ASSERT_TRUE((*phone)->Pair(base::json::Marshal(*payload).value()));
  agent->PollOnce(base::Background());

  base::json::Value cmd = (*phone)->NextCommand("set_protection");
  cmd.Set("protection_mode", "basic");
  auto envelope = (*phone)->Send(cmd);
  ASSERT_TRUE(envelope);
  agent->PollOnce(base::Background());
  auto result = (*phone)->AwaitResult(*envelope);
  ASSERT_TRUE(result) << result.error().Text();
  // The phone is told the mode, and that protection, left off on the desktop, is not armed.
  EXPECT_EQ(result->Get("reason")->AsString().value_or(""),
            "protection mode is now basic, but protection is NOT armed, so it acts on no position "
            "-- arm it on the desktop's Protection screen");
  EXPECT_EQ(p.ProtectionMode().first, "basic");
  EXPECT_FALSE(std::get<0>(p.LocalProtectionSettings())) << "a phone does not arm protection";
  EXPECT_FALSE(quiet.Contains("local protection DISARMED")) << "it was never armed";
  ASSERT_TRUE((*v)->Protection());
  EXPECT_EQ((*v)->Protection()->ProtectionMode, "basic");
  EXPECT_FALSE((*v)->Protection()->Enabled);
  ASSERT_EQ(log->Recent(0).size(), 1u);
  EXPECT_EQ(log->Recent(0)[0].TriggerReason,
            "Protection changed for all positions: Off -> Basic protection");
}

}  // namespace
}  // namespace zelvor::app
