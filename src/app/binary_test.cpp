// Drives the real zelvor-desktop program against a fake cloud service on loopback: it logs in as
// a device, saves its session, polls at once and then per ZELVOR_POLL_INTERVAL, resumes its
// session on restart, stops with status 0 on SIGTERM, and stops with status 1 when its login is
// refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/program_test.h"
#include "app/test_helpers.h"
#include "base/file.h"
#include "testing/fake_cloud.h"
#include "vault/key.h"
#include "vault/vault.h"

namespace zelvor::app {
namespace binary_test {

using ::testing::HasSubstr;
using testing::Program;

constexpr std::string_view kEmail = "trader@example.com";
constexpr std::string_view kPassword = "correct horse";
constexpr std::string_view kPassphrase = "binary test passphrase";
constexpr std::string_view kEntitlements = "/api/v1/entitlements";
constexpr std::string_view kDeviceLogin = "/auth/device/login";

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = ::zelvor::testing::FakeCloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    cloud_->SetCredentials(std::string(kEmail), std::string(kPassword));
  }

  std::map<std::string, std::string> env(const std::string& dir) const {
    return {
        {"PATH", "/usr/bin:/bin"},
        {"ZELVOR_API_URL", cloud_->URL()},
        {"ZELVOR_EMAIL", std::string(kEmail)},
        {"ZELVOR_PASSWORD", std::string(kPassword)},
        {"ZELVOR_VAULT_PASSPHRASE", std::string(kPassphrase)},
        {"ZELVOR_POLL_INTERVAL", "100ms"},
        {"ZELVOR_VAULT_PATH", base::JoinPath(dir, "vault.bin")},
        {"ZELVOR_SEEN_PATH", base::JoinPath(dir, "seen.json")},
        {"ZELVOR_TWINS_PATH", base::JoinPath(dir, "twins.json")},
        {"ZELVOR_TRADES_LOG_PATH", base::JoinPath(dir, "trades.json")},
        {"ZELVOR_SIGNALS_LOG_PATH", base::JoinPath(dir, "signals.json")},
        {"ZELVOR_PROTECTION_LOG_PATH", base::JoinPath(dir, "protection.json")},
        {"ZELVOR_PROTECTION_SEEN_PATH", base::JoinPath(dir, "protection-seen.json")},
        {"ZELVOR_LOCAL_TOKEN_PATH", base::JoinPath(dir, "token")},
        {"ZELVOR_PAPER_DIR", dir},
    };
  }

  bool waitFor(std::string_view method, std::string_view path, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (cloud_->CountOf(method, path) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  testing::TempDir dir_;
  std::unique_ptr<::zelvor::testing::FakeCloud> cloud_;
};

TEST_F(BinaryTest, LogsInPollsResumesAndStopsCleanly) {
  // First start: a device login, the session saved, a pass at once and then per interval.
  {
    auto p = Program::Start(env(dir_.path()));
    ASSERT_NE(p, nullptr);
    // One authorization refresh before the loop, then one per pass: the first pass and at least
    // two ticks of 100ms.
    ASSERT_TRUE(waitFor("GET", kEntitlements, 4)) << p->Stderr();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Stderr();
    const std::string log = p->Stderr();
    EXPECT_THAT(log, HasSubstr("logged in to " + cloud_->URL()));
    EXPECT_THAT(log, HasSubstr("polling every 100ms"));
    EXPECT_THAT(log, HasSubstr("shutting down"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr(std::string(kPassword))));
  }
  EXPECT_EQ(cloud_->CountOf("POST", kDeviceLogin), 1u);
  const std::string deviceID = *base::ReadFile(dir_.File("vault.bin.device-id"));
  {
    auto key = vault::KeyFromPassphrase(kPassphrase);
    ASSERT_TRUE(key);
    auto v = vault::Vault::Open(dir_.File("vault.bin"), *key);
    ASSERT_TRUE(v);
    auto saved = (*v)->Session();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->DeviceID, deviceID);
    EXPECT_EQ(saved->RefreshToken, cloud_->Tokens().refresh);
  }

  // Restart: the saved session is resumed without a login, even with no credentials given.
  cloud_->ClearRequests();
  {
    auto e = env(dir_.path());
    e.erase("ZELVOR_EMAIL");
    e.erase("ZELVOR_PASSWORD");
    auto p = Program::Start(e);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(waitFor("GET", kEntitlements, 2)) << p->Stderr();
    p->Signal(SIGINT);
    EXPECT_EQ(p->Wait(), 0) << p->Stderr();
    EXPECT_THAT(p->Stderr(), HasSubstr("resumed saved session for device " + deviceID));
  }
  EXPECT_EQ(cloud_->CountOf("POST", kDeviceLogin), 0u);
  EXPECT_EQ(cloud_->CountOf("POST", "/auth/refresh"), 1u);
}

TEST_F(BinaryTest, RefusedLoginExitsWithStatus1AndTheFailure) {
  auto e = env(dir_.path());
  e["ZELVOR_PASSWORD"] = "wrong";
  auto p = Program::Start(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(), 1) << p->Stderr();
  const std::string log = p->Stderr();
  EXPECT_THAT(log, HasSubstr("login failed: "));
  // The failure is written once, as the whole last line.
  const auto pos = log.find("login failed: ");
  EXPECT_EQ(log.find("login failed: ", pos + 1), std::string::npos);
  EXPECT_EQ(cloud_->CountOf("GET", kEntitlements), 0u);
}

}  // namespace binary_test
}  // namespace zelvor::app
