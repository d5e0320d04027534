#include "app/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/agent_policy.h"
#include "app/road_test.h"
#include "app/test_helpers.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "broker/registry.h"
#include "net/client.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "testing/fake_phone.h"
#include "testing/temp_dir.h"
#include "timeutil/timeutil.h"
#include "vault/key.h"
#include "vault/vault.h"

namespace zelvor::app {
namespace startup_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kEmail = "trader@example.com";
constexpr std::string_view kPassword = "correct horse";
constexpr std::string_view kPassphrase = "test passphrase";
constexpr std::string_view kDeviceLogin = "/auth/device/login";
constexpr std::string_view kRefresh = "/auth/refresh";
constexpr std::string_view kEntitlements = "/api/v1/entitlements";
constexpr std::string_view kFollowedAgents = "/api/v1/fleet/agents";
constexpr std::string_view kHeartbeat = "/api/v1/real-executions/heartbeat";

// The address the control API serves on, as its start-up line in logs tells it; empty until
// the line is there.
std::string ServedIn(const base::LogCapture& logs) {
  for (const std::string& line : logs.Lines()) {
    if (std::string addr = testing::ServedControlAPI(line); !addr.empty()) return addr;
  }
  return "";
}

// One state folder and one fake cloud, and runs of the program in-process against them.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = ::zelvor::testing::FakeCloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    cloud_->SetCredentials(std::string(kEmail), std::string(kPassword));
    cloud_->SetAgents(
        *base::json::Parse(R"([{"slug":"alpha","name":"Alpha","is_followed":true}])"));
  }

  std::map<std::string, std::string, std::less<>> baseEnv() const {
    return {
        {"ZELVOR_API_URL", cloud_->URL()},
        {"ZELVOR_EMAIL", std::string(kEmail)},
        {"ZELVOR_PASSWORD", std::string(kPassword)},
        {"ZELVOR_DEVICE_NAME", "test-box"},
        {"ZELVOR_VAULT_PATH", dir_.File("vault.bin")},
        {"ZELVOR_VAULT_PASSPHRASE", std::string(kPassphrase)},
        {"ZELVOR_SEEN_PATH", dir_.File("seen.json")},
        {"ZELVOR_TWINS_PATH", dir_.File("twins.json")},
        {"ZELVOR_TRADES_LOG_PATH", dir_.File("trades.json")},
        {"ZELVOR_SIGNALS_LOG_PATH", dir_.File("signals.json")},
        {"ZELVOR_PROTECTION_LOG_PATH", dir_.File("protection.json")},
        {"ZELVOR_PROTECTION_SEEN_PATH", dir_.File("protection-seen.json")},
        {"ZELVOR_LOCAL_TOKEN_PATH", dir_.File("token")},
        {"ZELVOR_PAPER_DIR", dir_.path()},
    };
  }

  // A run of the program on a thread of its own, stopped by stop().
  class Running {
   public:
    Running(std::map<std::string, std::string, std::less<>> env, base::SleepFunc renewalSleep) {
      auto [ctx, cancel] = base::WithCancel(base::Background());
      cancel_ = cancel;
      opts_.root = ctx;
      opts_.env = testing::MapEnv(std::move(env));
      opts_.ticks = &ticks;
      if (renewalSleep) opts_.renewalSleep = std::move(renewalSleep);
      thread_ = std::thread([this] { result_ = run(opts_); });
    }
    ~Running() { stop(); }
    base::Result<void> stop() {
      cancel_();
      if (thread_.joinable()) thread_.join();
      return result_;
    }
    testing::HandTicks ticks;

   private:
    RunOptions opts_;
    base::CancelFunc cancel_;
    std::thread thread_;
    base::Result<void> result_;
  };

  std::unique_ptr<Running> start(std::map<std::string, std::string, std::less<>> env,
                                 base::SleepFunc renewalSleep = nullptr) {
    return std::make_unique<Running>(std::move(env), std::move(renewalSleep));
  }

  // A run expected to stop during start-up.
  base::Result<void> runToFailure(std::map<std::string, std::string, std::less<>> env) {
    RunOptions opts;
    // A start-up that wrongly succeeds ends here instead of hanging the test.
    opts.root =
        base::WithTimeout(base::Background(), base::Second * testing::kProgramWait.count()).first;
    opts.env = testing::MapEnv(std::move(env));
    return run(opts);
  }

  std::optional<vault::SavedSession> savedSession() const {
    auto key = vault::KeyFromPassphrase(kPassphrase);
    EXPECT_TRUE(key);
    auto v = vault::Vault::Open(dir_.File("vault.bin"), *key);
    EXPECT_TRUE(v) << v.error().Text();
    return v ? (*v)->Session() : std::nullopt;
  }

  // A run with the control API on a free loopback port; addr is set to where it serves, once it
  // does.
  std::unique_ptr<Running> startServingAPI(std::map<std::string, std::string, std::less<>> env,
                                           const base::LogCapture& logs, std::string& addr) {
    env["ZELVOR_LOCAL_API_ADDR"] = testing::kAnyLoopbackPort;
    auto running = start(std::move(env));
    EXPECT_TRUE(testing::Eventually([&] {
      addr = ServedIn(logs);
      return !addr.empty();
    })) << "the control API did not start";
    return running;
  }

  // A GET of the control API served at addr, with the token: its JSON answer, which must be 200.
  base::json::Value getJSON(const std::string& addr, const std::string& target) {
    net::Request req;
    req.method = "GET";
    req.url = "http://" + addr + target;
    req.headers.Set("X-Local-Token", base::ReadFile(dir_.File("token")).value_or(""));
    auto r = net::Client().Do(base::Background(), req);
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r.value_or(net::Response{}).status, 200) << target;
    return base::json::Parse(r.value_or(net::Response{}).body).value_or(base::json::Value());
  }

  bool waitFor(std::string_view method, std::string_view path, std::size_t n) {
    return testing::Eventually([&] { return cloud_->CountOf(method, path) >= n; });
  }

  testing::TempDir dir_;
  std::unique_ptr<::zelvor::testing::FakeCloud> cloud_;
};

TEST_F(StartupTest, LogsInSavesTheSessionAndPollsAtOnceAndPerTick) {
  base::LogCapture logs;
  auto running = start(baseEnv());
  // The authorization is refreshed once before the loop, then once per pass.
  ASSERT_TRUE(waitFor("GET", kEntitlements, 2));
  EXPECT_EQ(cloud_->CountOf("POST", kDeviceLogin), 1u);
  ASSERT_TRUE(running->ticks.fire());
  ASSERT_TRUE(waitFor("GET", kEntitlements, 3));
  ASSERT_TRUE(waitFor("GET", kFollowedAgents, 4));
  ASSERT_TRUE(running->stop());

  EXPECT_TRUE(logs.Contains("logged in to " + cloud_->URL()));
  EXPECT_TRUE(logs.Contains("polling every 1m0s"));
  EXPECT_EQ(logs.Lines().back(), "shutting down");
  EXPECT_FALSE(logs.Contains("WARNING: your local vault"));
  EXPECT_TRUE(logs.Contains("local protection engine is OFF"));

  // The device logged in with the id it wrote beside the vault, and the session is saved.
  auto deviceID = base::ReadFile(dir_.File("vault.bin.device-id"));
  ASSERT_TRUE(deviceID);
  auto login = cloud_->RequestsTo(kDeviceLogin);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_THAT(login[0].body, HasSubstr("\"device_id\":\"" + *deviceID + "\""));
  EXPECT_THAT(login[0].body, HasSubstr("\"device_name\":\"test-box\""));
  auto saved = savedSession();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->DeviceID, *deviceID);
  EXPECT_EQ(saved->RefreshToken, cloud_->Tokens().refresh);
  // One pass at once, one per tick: no more. A pass reads the followed agents twice: for the
  // agent policy and for the signal poll.
  EXPECT_EQ(cloud_->CountOf("GET", kFollowedAgents), 4u);
}

TEST_F(StartupTest, ResumesTheSavedSessionOnRestartWithoutALogin) {
  {
    auto first = start(baseEnv());
    ASSERT_TRUE(waitFor("GET", kEntitlements, 2));
    ASSERT_TRUE(first->stop());
  }
  const std::string deviceID = *base::ReadFile(dir_.File("vault.bin.device-id"));
  cloud_->ClearRequests();

  base::LogCapture logs;
  auto env = baseEnv();
  env.erase("ZELVOR_EMAIL");
  env.erase("ZELVOR_PASSWORD");
  env["ZELVOR_DEVICE_ID"] = "some-other-device";  // the saved session's id wins
  auto second = start(env);
  ASSERT_TRUE(waitFor("GET", kEntitlements, 2));
  ASSERT_TRUE(second->stop());

  EXPECT_EQ(cloud_->CountOf("POST", kDeviceLogin), 0u);
  EXPECT_EQ(cloud_->CountOf("POST", kRefresh), 1u);
  EXPECT_TRUE(logs.Contains("resumed saved session for device " + deviceID));
  auto saved = savedSession();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->DeviceID, deviceID);
  EXPECT_EQ(saved->RefreshToken, cloud_->Tokens().refresh);  // the rotated token
}

TEST_F(StartupTest, SavedSessionThatCannotBeResumedFallsBackToLogin) {
  {
    auto first = start(baseEnv());
    ASSERT_TRUE(waitFor("GET", kEntitlements, 2));
    ASSERT_TRUE(first->stop());
  }
  cloud_->RefuseRefresh(true);
  base::LogCapture logs;
  auto second = start(baseEnv());
  ASSERT_TRUE(waitFor("POST", kDeviceLogin, 2));
  ASSERT_TRUE(waitFor("GET", kEntitlements, 4));
  ASSERT_TRUE(second->stop());
  EXPECT_TRUE(logs.Contains("saved session could not be resumed, falling back to login: "));
  EXPECT_EQ(savedSession()->RefreshToken, cloud_->Tokens().refresh);
}

TEST_F(StartupTest, RenewsTheSessionAndSavesTheRotatedToken) {
  std::mutex mu;
  std::vector<base::Duration> waits;
  // The first wait passes at once, as if 45 minutes had gone by; later ones wait for shutdown.
  auto sleeper = [&](const base::Context& ctx, base::Duration d) -> base::Result<void> {
    bool first = false;
    {
      std::lock_guard lock(mu);
      waits.push_back(d);
      first = waits.size() == 1;
    }
    if (first) return {};
    ctx.Wait();
    return base::Unexpected(ctx.Err());
  };
  auto running = start(baseEnv(), sleeper);
  ASSERT_TRUE(waitFor("POST", kRefresh, 1));
  ASSERT_TRUE(waitFor("GET", kEntitlements, 2));
  // The persister writes the vault after the rotation's answer; wait until both waits began.
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return waits.size() >= 2;
  }));
  ASSERT_TRUE(running->stop());
  EXPECT_EQ(cloud_->Rotations(), 1);
  EXPECT_EQ(waits[0], 45 * base::Minute);
  EXPECT_EQ(waits[1], 45 * base::Minute);
  EXPECT_EQ(savedSession()->RefreshToken, cloud_->Tokens().refresh);
}

TEST_F(StartupTest, RevokedSessionIsClearedAndTheProgramKeepsPolling) {
  std::mutex mu;
  int sleeps = 0;
  std::atomic<bool> renewNow{false};
  // The first wait ends when the test says so, as if 45 minutes had gone by; there must be no
  // second one.
  auto sleeper = [&](const base::Context& ctx, base::Duration) -> base::Result<void> {
    {
      std::lock_guard lock(mu);
      ++sleeps;
    }
    while (!renewNow && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ctx.Done()) return base::Unexpected(ctx.Err());
    return {};
  };
  base::LogCapture logs;
  auto running = start(baseEnv(), sleeper);
  ASSERT_TRUE(waitFor("GET", kEntitlements, 2));
  ASSERT_TRUE(savedSession());
  cloud_->RefuseRefresh(true);
  renewNow = true;
  ASSERT_TRUE(testing::Eventually(
      [&] { return logs.Contains("session revoked, clearing saved login: "); }));
  // The loop goes on: a tick still runs a pass.
  ASSERT_TRUE(running->ticks.fire());
  ASSERT_TRUE(waitFor("GET", kEntitlements, 3));
  ASSERT_TRUE(running->stop());
  EXPECT_EQ(cloud_->CountOf("POST", kRefresh), 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(sleeps, 1);  // renewal ended for good
  }
  EXPECT_FALSE(savedSession());  // the next start has to log in again
}

TEST_F(StartupTest, NothingIsExecutedUntilTheAuthorizationIsConfirmed) {
  // The refresh before the loop and the first pass's refresh both fail.
  cloud_->AnswerOnce("GET", kEntitlements, ::zelvor::testing::Answer::Text(503, "unavailable"));
  cloud_->AnswerOnce("GET", kEntitlements, ::zelvor::testing::Answer::Text(503, "unavailable"));
  cloud_->SetExecutionConfig(*base::json::Parse(
      R"([{"agent_slug":"alpha","connection_id":"paper-1","subscription_id":"sub-1",
           "broker_type":"paper","quantity_type":"fixed","quantity_value":1}])"));
  cloud_->SetMarketData("/api/v1/helmward/market/price",
                        *base::json::Parse(R"({"symbol":"BTCUSDT","price":100})"));
  auto buy = [](int id) {
    return base::Sprintf(
        R"({"id":%d,"symbol":"BTCUSDT","action":"buy","status":"active","created_at":%q,)"
        R"("fleet_agent_slug":"alpha","confidence":0.8,"entry_price":100,)"
        R"("stop_loss_price":90})",
        id, timeutil::Now().RFC3339Nano());
  };
  cloud_->SetSignals("alpha", *base::json::Parse("[" + buy(1) + "]"));
  auto env = baseEnv();
  env["ZELVOR_AUTOEXEC_AGENTS"] = "alpha";

  base::LogCapture logs;
  auto running = start(env);
  const std::string waiting =
      "agent alpha signal 1 (buy BTCUSDT): " + std::string(kExecAuthUnconfirmed) +
      "; leaving unseen to retry";
  ASSERT_TRUE(testing::Eventually([&] { return logs.Contains(waiting); }))
      << "signal 1 did not wait";
  EXPECT_EQ(cloud_->Opens(), 0);

  // The next pass confirms the authorization: the signal that waited is executed, once.
  ASSERT_TRUE(running->ticks.fire());
  ASSERT_TRUE(testing::Eventually([&] { return cloud_->Opens() >= 1; }))
      << "signal 1 was not executed";
  ASSERT_TRUE(running->stop());
  EXPECT_EQ(cloud_->Opens(), 1);
  EXPECT_TRUE(logs.Contains("entitlements fetch failed (keeping last state): "));
}

// On port 0 the system picks a free port, and the start-up line names it.
TEST_F(StartupTest, TheControlAPIServesWithItsTokenOnlyAndStopsWithTheProgram) {
  auto env = baseEnv();
  env["ZELVOR_LOCAL_API_ADDR"] = testing::kAnyLoopbackPort;
  base::LogCapture logs;
  auto running = start(env);
  std::string addr;
  ASSERT_TRUE(testing::Eventually([&] {
    for (const std::string& line : logs.Lines()) {
      if (addr = testing::ServedControlAPI(line); !addr.empty()) return true;
    }
    return false;
  })) << "the control API did not start";
  EXPECT_THAT(addr, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_NE(addr, testing::kAnyLoopbackPort) << "the line names the port the system picked";
  auto token = base::ReadFile(dir_.File("token"));
  ASSERT_TRUE(token);
  ASSERT_EQ(token->size(), 64u);
  EXPECT_FALSE(logs.Contains(*token)) << "the token never reaches the log";

  net::Client http;
  net::Request req;
  req.method = "GET";
  req.url = "http://" + addr + "/status";
  auto refused = http.Do(base::Background(), req);
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 401);
  req.headers.Set("X-Local-Token", *token);
  auto status = http.Do(base::Background(), req);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->status, 200) << status->body;

  ASSERT_TRUE(running->stop());
  EXPECT_FALSE(http.Do(base::Background(), req)) << "the server stops with the program";
}

// What the Protection screen arms reaches the running poller, is stored in the vault so that the
// next start arms it again, and a change of mode leaves its row in the protection log file.
TEST_F(StartupTest, TheProtectionScreenArmsTheRunningPollerAndTheNextStart) {
  std::string addr;  // the port the system picks at each start
  auto env = baseEnv();
  env["ZELVOR_LOCAL_API_ADDR"] = testing::kAnyLoopbackPort;
  net::Client http;
  auto call = [&](const std::string& method, const std::string& body) {
    net::Request req;
    req.method = method;
    req.url = "http://" + addr + "/protection/settings";
    req.headers.Set("X-Local-Token", base::ReadFile(dir_.File("token")).value_or(""));
    req.body = body;
    auto r = http.Do(base::Background(), req);
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r.value_or(net::Response{}).status, 200) << r.value_or(net::Response{}).body;
    return base::json::Parse(r.value_or(net::Response{}).body).value_or(base::json::Value());
  };
  auto startServing = [&](base::LogCapture& logs) {
    auto running = start(env);
    EXPECT_TRUE(testing::Eventually([&] {
      addr = ServedIn(logs);
      return !addr.empty();
    }));
    return running;
  };

  {
    base::LogCapture logs;
    auto running = startServing(logs);
    base::json::Value v = call("GET", "");
    EXPECT_FALSE(*v.Get("enabled")->AsBool());
    v = call("POST",
             R"({"enabled":true,"breakeven_after_pct":1,"confirm_closes_real_positions":true})");
    EXPECT_TRUE(*v.Get("armed_effective")->AsBool());
    ASSERT_TRUE(running->stop());
  }
  {
    base::LogCapture logs;
    auto running = startServing(logs);
    base::json::Value v = call("GET", "");
    EXPECT_TRUE(*v.Get("enabled")->AsBool());
    EXPECT_EQ(*v.Get("breakeven_after_pct")->AsDouble(), 1);
    v = call("POST", R"({"protection_mode":"off"})");
    EXPECT_FALSE(*v.Get("armed_effective")->AsBool());
    ASSERT_TRUE(running->stop());
  }
  EXPECT_THAT(base::ReadFile(dir_.File("protection.json")).value_or(""),
              HasSubstr(R"("id":"mode:basic:off:)"));
}

// Protection switched on by the environment with no rule to act by acts on nothing: the start-up
// line says so, as the Protection screen's state and the status do, and never that it is armed.
TEST_F(StartupTest, ProtectionSwitchedOnWithNoRuleStartsSayingItIsNotArmed) {
  std::string addr;
  auto env = baseEnv();
  env["ZELVOR_LOCAL_PROTECTION"] = "true";
  base::LogCapture logs;
  auto running = startServingAPI(env, logs, addr);
  ASSERT_FALSE(addr.empty());
  base::json::Value settings = getJSON(addr, "/protection/settings");
  ASSERT_NE(settings.Get("armed_effective"), nullptr) << settings.Dump().value_or("");
  EXPECT_FALSE(*settings.Get("armed_effective")->AsBool());
  ASSERT_TRUE(running->stop());
  EXPECT_TRUE(
      logs.Contains("local protection switched on (Basic protection) with no rule set, "
                    "so it is NOT armed and acts on none of your positions"));
  EXPECT_FALSE(logs.Contains("local protection engine ARMED"));
}

// The screens of the user interface read the running program's own state: the protection
// state on the status screen, the twins, the logs and the reconciler's account summary.
TEST_F(StartupTest, TheControlAPIShowsTheRunningProgramsState) {
  {
    store::TwinStore twins(dir_.File("twins.json"));
    ASSERT_TRUE(twins.Open("BTCUSDT", {.Slug = "alpha",
                                       .Symbol = "BTCUSDT",
                                       .Side = "long",
                                       .Qty = 1,
                                       .Origin = "local",
                                       .ConnectionID = "c1"}));
  }
  std::string addr;  // the port the system picks at each start
  base::LogCapture logs;
  auto running = startServingAPI(baseEnv(), logs, addr);
  ASSERT_FALSE(addr.empty());
  auto get = [&](const std::string& target) { return getJSON(addr, target); };

  base::json::Value status = get("/status");
  const base::json::Value* local = status.Get("local_protection");
  ASSERT_NE(local, nullptr) << status.Dump().value_or("");
  EXPECT_FALSE(*local->Get("helmward_paused")->AsBool());
  EXPECT_EQ(*local->Get("unevaluable_positions")->AsInt64(), 1) << "a local twin without an entry";

  base::json::Value positions = get("/positions");
  ASSERT_EQ(positions.Get("positions")->Size(), 1u) << positions.Dump().value_or("");
  const base::json::Value* row = positions.Get("positions")->At(0);
  EXPECT_EQ(*row->Get("leg")->AsString(), "BTCUSDT|long|c1");
  EXPECT_EQ(*row->Get("stop_enforcer")->AsString(), "none");
  EXPECT_NE(row->Get("price_feed"), nullptr) << "a price was asked for";

  EXPECT_EQ(get("/trades").Dump().value_or(""), R"({"trades":[]})");
  base::json::Value account = get("/account?refresh=1");
  EXPECT_NE(account.Get("updated_at"), nullptr)
      << "the reconciler delivered its summary: " << account.Dump().value_or("");
  ASSERT_TRUE(running->stop());
}

TEST_F(StartupTest, TheVaultsAIKeyBecomesTheGateOfOwnTradesOnly) {
  {
    auto key = vault::KeyFromPassphrase(kPassphrase);
    ASSERT_TRUE(key);
    auto v = vault::Vault::Open(dir_.File("vault.bin"), *key);
    ASSERT_TRUE(v) << v.error().Text();
    ASSERT_TRUE(
        (*v)->SetLLM({.Provider = "anthropic", .APIKey = "sk-ant-test-key", .MinConfidence = 0.7}));
  }
  base::LogCapture logs;
  auto running = start(baseEnv());
  ASSERT_TRUE(waitFor("GET", kFollowedAgents, 2));
  ASSERT_TRUE(waitFor("POST", kHeartbeat, 1));
  ASSERT_TRUE(running->stop());
  // The heartbeat tells the service that the manual AI gate is armed.
  auto beat = base::json::Parse(cloud_->RequestsTo(kHeartbeat).at(0).body);
  ASSERT_TRUE(beat) << beat.error().Text();
  const base::json::Value* armed = beat->Get("gate_armed");
  ASSERT_NE(armed, nullptr);
  EXPECT_EQ(*armed, base::json::Value(true));
  EXPECT_TRUE(
      logs.Contains("local AI key connected (provider=anthropic min_confidence=0.70): "
                    "used for your manual trades and protection, never for fleet "
                    "signals"));
  EXPECT_FALSE(logs.Contains("sk-ant-test-key")) << "the key never reaches the log";
}

// A key stored by an earlier build that this one will not use (a plain-http model server on
// another machine of the user's network) leaves the AI off and says so once; the program still
// starts, polls and serves, and the refusal is on record as the key's health.
TEST_F(StartupTest, AnAIKeyThatCanNoLongerBeUsedLeavesTheGateOffAndStartsAnyway) {
  {
    auto key = vault::KeyFromPassphrase(kPassphrase);
    ASSERT_TRUE(key);
    auto v = vault::Vault::Open(dir_.File("vault.bin"), *key);
    ASSERT_TRUE(v) << v.error().Text();
    ASSERT_TRUE((*v)->SetLLM({.Provider = "openai-compat",
                              .APIKey = "sk-lan-key",
                              .BaseURL = "http://192.168.1.20:11434/v1",
                              .MinConfidence = 0.7}));
  }
  auto env = baseEnv();
  env["ZELVOR_LOCAL_API_ADDR"] = testing::kAnyLoopbackPort;
  base::LogCapture logs;
  auto running = start(env);
  ASSERT_TRUE(waitFor("GET", kFollowedAgents, 2)) << "the program polls";
  ASSERT_TRUE(waitFor("POST", kHeartbeat, 1));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ServedIn(logs).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the control API did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(running->stop());

  auto beat = base::json::Parse(cloud_->RequestsTo(kHeartbeat).at(0).body);
  ASSERT_TRUE(beat) << beat.error().Text();
  EXPECT_EQ(*beat->Get("gate_armed"), base::json::Value(false)) << "the AI gate is off";
  int refusals = 0;
  for (const std::string& line : logs.Lines()) {
    if (line.starts_with("local AI key not used (")) ++refusals;
  }
  EXPECT_EQ(refusals, 1);
  EXPECT_FALSE(logs.Contains("local AI key connected"));
  EXPECT_FALSE(logs.Contains("sk-lan-key")) << "the key never reaches the log";

  auto key = vault::KeyFromPassphrase(kPassphrase);
  auto v = vault::Vault::Open(dir_.File("vault.bin"), *key);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE((*v)->LLM()) << "the key stays stored for the user to replace";
  const vault::KeyHealth health = (*v)->LLMHealth();
  EXPECT_FALSE(health.Working());
  EXPECT_FALSE(health.LastErrorAt.IsZero());
  EXPECT_FALSE(health.LastError.empty()) << "the refusal is the key's last error";
}

TEST_F(StartupTest, RefusedLoginStopsStartUp) {
  auto env = baseEnv();
  env["ZELVOR_PASSWORD"] = "wrong";
  auto r = runToFailure(env);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("login failed: "));
  EXPECT_FALSE(savedSession());
}

TEST_F(StartupTest, NoSessionAndNoCredentialsStopsStartUp) {
  auto env = baseEnv();
  env.erase("ZELVOR_PASSWORD");
  auto r = runToFailure(env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "ZELVOR_EMAIL and ZELVOR_PASSWORD are required (no saved session to resume)");
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(StartupTest, WrongPassphraseStopsBeforeAnyRequest) {
  {
    auto first = start(baseEnv());
    ASSERT_TRUE(waitFor("GET", kEntitlements, 2));
    ASSERT_TRUE(first->stop());
  }
  cloud_->ClearRequests();
  auto env = baseEnv();
  env["ZELVOR_VAULT_PASSPHRASE"] = "another passphrase";
  auto r = runToFailure(env);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("open vault " + dir_.File("vault.bin") + ": "));
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(StartupTest, DefaultPassphraseIsWarnedAbout) {
  base::LogCapture logs;
  auto env = baseEnv();
  env.erase("ZELVOR_VAULT_PASSPHRASE");
  auto running = start(env);
  ASSERT_TRUE(waitFor("GET", kEntitlements, 2));
  ASSERT_TRUE(running->stop());
  EXPECT_TRUE(logs.Contains(vault::kDefaultPassphraseWarning));
}

TEST_F(StartupTest, UnreadableTwinFileStopsStartUpUnlessStartingEmptyWasAsked) {
  ASSERT_TRUE(
      base::WriteFileAtomic(dir_.File("twins.json"), "{\"version\": 5, \"twins\": {", 0600));
  auto r = runToFailure(baseEnv());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(),
              HasSubstr("\n\nYour positions are still open on your exchange -- this only affects "
                        "local tracking.\nTo continue with an empty local position set, restart "
                        "with ZELVOR_TWINS_START_EMPTY=true"));
  EXPECT_TRUE(base::FileExists(dir_.File("twins.json")));

  base::LogCapture logs;
  auto env = baseEnv();
  env["ZELVOR_TWINS_START_EMPTY"] = "true";
  auto running = start(env);
  ASSERT_TRUE(waitFor("GET", kEntitlements, 2));
  ASSERT_TRUE(running->stop());
  EXPECT_TRUE(
      logs.Contains("[desktop] ZELVOR_TWINS_START_EMPTY=true: starting with NO local "
                    "position twins."));
}

// A run killed while writing leaves its temporary files beside the state files; the next start
// removes them, and nothing else: not another program's files, not the temporary file of a
// writer that still runs, not a file kept aside as unreadable.
TEST_F(StartupTest, StaleTemporaryFilesOfTheStateFilesAreRemovedAtStart) {
  const pid_t ended = ::zelvor::testing::EndedProcessID();
  ASSERT_GT(ended, 0);
  const std::string dead = ".tmp-" + std::to_string(ended) + "-4-12345";
  ASSERT_TRUE(base::MkdirAll(dir_.File("settings-backups"), 0700));
  std::vector<std::string> stale;
  for (const char* file : {"vault.bin", "vault.bin.device-id", "token", "seen.json",
                           "seen.json.orders", "twins.json", "twins-report-outbox.json",
                           "trades.json", "signals.json", "protection.json", "protection-seen.json",
                           "zelvor-desktop-paper-default.json", "zelvor-desktop-paper-c_1.json",
                           "settings-backups/settings-20260101-000000.000000001.json"}) {
    stale.push_back(std::string(file) + dead);
  }
  std::vector<std::string> kept = {
      "notes.txt" + dead,
      "notes.txt",
      "twins.json.tmp-" + std::to_string(::getppid()) + "-0-1",
      "twins.json.corrupt.1700000000000000000",
      "settings-backups/notes.txt" + dead,
  };
  for (const std::vector<std::string>* names : {&stale, &kept}) {
    for (const std::string& name : *names) {
      ASSERT_TRUE(base::WriteFileAtomic(dir_.File(name), "partial", 0600)) << name;
    }
  }

  auto running = start(baseEnv());
  ASSERT_TRUE(waitFor("GET", kEntitlements, 2));
  ASSERT_TRUE(running->stop());
  for (const std::string& name : stale) EXPECT_FALSE(base::FileExists(dir_.File(name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(base::FileExists(dir_.File(name))) << name;
}

// The phone relay in the running program: a phone pairs through the control API, its command
// comes back as a sealed result, and after a restart of the program the same pairing still
// works: a captured command sent again is told what became of it and not carried out again, and
// every forged, stale or foreign command is refused.
TEST_F(StartupTest, ThePairedPhoneCommandsTheProgramAcrossARestart) {
  std::string addr;  // the port the system picks at each start
  auto env = baseEnv();
  env["ZELVOR_LOCAL_API_ADDR"] = testing::kAnyLoopbackPort;
  env["ZELVOR_RELAY_ENABLED"] = "true";
  env["ZELVOR_RELAY_POLL_INTERVAL"] = "1s";
  net::Client http;
  auto route = [&](const std::string& method, const std::string& path, const std::string& body) {
    net::Request req;
    req.method = method;
    req.url = "http://" + addr + path;
    req.headers.Set("X-Local-Token", base::ReadFile(dir_.File("token")).value_or(""));
    req.body = body;
    auto r = http.Do(base::Background(), req);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(net::Response{});
  };
  auto startServing = [&](base::LogCapture& logs) {
    auto running = start(env);
    EXPECT_TRUE(testing::Eventually(
        [&] { return logs.Contains("relay: polling for phone commands every 1s"); }));
    addr = ServedIn(logs);
    EXPECT_FALSE(addr.empty()) << "the control API did not start";
    return running;
  };
  auto waitActive = [&](const std::string& pair) {
    return testing::Eventually([&] { return cloud_->RelayPairStatus(pair) == "active"; });
  };
  auto reasonOf = [](const base::Result<base::json::Value>& r) {
    EXPECT_TRUE(r) << r.error().Text();
    if (!r || r->Get("reason") == nullptr) return std::string();
    return std::string(*r->Get("reason")->StringView());
  };

  auto phone = ::zelvor::testing::FakePhone::New(cloud_.get(), "Pixel");
  ASSERT_TRUE(phone);
  std::string captured;
  {
    base::LogCapture logs;
    auto running = startServing(logs);
    net::Response payload = route("POST", "/relay/pair", "");
    ASSERT_EQ(payload.status, 200) << payload.body;
    auto pair = (*phone)->Pair(payload.body);
    ASSERT_TRUE(pair);
    ASSERT_TRUE(waitActive(*pair));

    base::json::Value cmd = (*phone)->NextCommand("pause_all");
    cmd.Set("enabled", true);
    auto envelope = (*phone)->Send(cmd);
    ASSERT_TRUE(envelope);
    captured = *envelope;
    auto result = (*phone)->AwaitResult(*envelope);
    EXPECT_THAT(reasonOf(result), StartsWith("paused: no new signals will be acted on."));

    auto status = base::json::Parse(route("GET", "/relay/status", "").body);
    ASSERT_TRUE(status);
    EXPECT_TRUE(*status->Get("paused")->AsBool());
    ASSERT_EQ(status->Get("pairs")->Size(), 1u);
    EXPECT_EQ(*status->Get("pairs")->At(0)->Get("id")->AsString(), *pair);
    ASSERT_TRUE(running->stop());
  }
  {
    base::LogCapture logs;
    auto running = startServing(logs);
    EXPECT_TRUE(logs.Contains("relay: restored 1 paired phone(s)"));
    struct Case {
      std::string name;
      std::function<base::Result<std::string>()> send;
      std::string reason;  // empty: no answer at all
    };
    auto stale = (*phone)->NextCommand("flatten_all");
    stale.Set("expires_at", "2020-01-01T00:00:00Z");
    auto lower = (*phone)->NextCommand("flatten_all");
    lower.Set("seq", 1);
    const std::vector<Case> cases = {
        {"the captured envelope", [&] { return (*phone)->Replay(captured); },
         "paused: no new signals will be acted on. Open positions are UNCHANGED and any "
         "venue-held stop still applies -- this is not a flatten"},
        {"a forged signature",
         [&] { return (*phone)->SendForged(*(*phone)->NextCommand("flatten_all").Dump()); },
         "signature did not verify"},
        {"an expired command", [&] { return (*phone)->Send(stale); }, "relay: command expired"},
        {"a lower sequence number", [&] { return (*phone)->Send(lower); },
         "relay: command sequence out of order"},
        {"an unknown pairing",
         [&] {
           return (*phone)->SendAs("pair-unknown", *(*phone)->NextCommand("flatten_all").Dump());
         },
         ""},
    };
    // Sent together, handled in one poll, in order.
    std::vector<std::string> envelopes;
    for (const Case& c : cases) {
      auto envelope = c.send();
      ASSERT_TRUE(envelope) << c.name;
      envelopes.push_back(*envelope);
    }
    // Pausing is the poller's state of one run: the new run runs until told again.
    base::json::Value cmd = (*phone)->NextCommand("pause_all");
    cmd.Set("enabled", true);
    auto envelope = (*phone)->Send(cmd);
    ASSERT_TRUE(envelope);
    EXPECT_THAT(reasonOf((*phone)->AwaitResult(*envelope)), StartsWith("paused:"));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].reason.empty()) {
        EXPECT_FALSE(cloud_->RelayResult(envelopes[i])) << cases[i].name;
        continue;
      }
      EXPECT_EQ(reasonOf((*phone)->AwaitResult(envelopes[i])), cases[i].reason) << cases[i].name;
    }
    EXPECT_TRUE(logs.Contains("relay: command for unknown pairing \"pair-unknown\" ignored"));

    // Revoked at the desktop: gone from the mailbox, from the running program and from the vault.
    net::Response revoked =
        route("POST", "/relay/pair/revoke", "{\"pair_id\":\"" + (*phone)->PairID() + "\"}");
    EXPECT_EQ(revoked.body, "{\"accepted\":true,\"reason\":\"\"}\n");
    auto status = base::json::Parse(route("GET", "/relay/status", "").body);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Get("pairs")->IsNull());
    ASSERT_TRUE(running->stop());
  }
  auto key = vault::KeyFromPassphrase(kPassphrase);
  ASSERT_TRUE(key);
  auto v = vault::Vault::Open(dir_.File("vault.bin"), *key);
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)->RelayChannels().empty());
  EXPECT_TRUE((*v)->RelayKey().has_value());
}

TEST(CleartextAPITest, WarnsOnlyForPlainHttpToAnotherMachine) {
  struct Case {
    std::string url;
    bool warn;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787", false},   {"http://localhost:8787", false},
      {"http://[::1]:8787", false},       {"https://cloud.example.com", false},
      {"http://cloud.example.com", true}, {"http://192.168.1.10:8000/", true},
      {"HTTP://cloud.example.com", true},
  };
  for (const Case& tc : cases) {
    base::LogCapture logs;
    warnIfCleartextAPI(tc.url);
    EXPECT_EQ(logs.Contains("is plain http to another machine"), tc.warn) << tc.url;
  }
}

TEST_F(StartupTest, BadRecordingSettingsStopStartUpBeforeAnyRequest) {
  auto env = baseEnv();
  env["ZELVOR_VENUE_VCR_MODE"] = "playback";
  auto r = runToFailure(env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "ZELVOR_VENUE_VCR_MODE=playback is not a venue VCR mode (want record or replay, or "
            "unset for live)");

  // A recording is written only where venue tapes live.
  env["ZELVOR_VENUE_VCR_MODE"] = "record";
  env["ZELVOR_VENUE_VCR_DIR"] = dir_.File("tapes");
  env["ZELVOR_VENUE_VCR_CASSETTE"] = "other/a";
  r = runToFailure(env);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("venue VCR boot cassette: "));
  EXPECT_TRUE(cloud_->Requests().empty());
}

// Every venue a connection can name for real trading has exactly one construction rule, and no
// rule names a venue the registry does not trade live: a rule dropped from the table would turn
// that venue's connections into "connector not available yet" without another word.
TEST(VenueRulesTest, EveryLiveVenueHasOneRule) {
  std::set<std::string> want{"external_webhook"};
  for (const broker::VenueDeclaration& d : broker::Declarations()) {
    if (broker::IsLive(d.Type)) want.insert(d.Type);
  }
  std::set<std::string> got;
  for (const VenueRule& rule : venueRules()) {
    EXPECT_TRUE(got.insert(rule.type).second) << "two rules for " << rule.type;
    EXPECT_TRUE(rule.make) << rule.type;
  }
  EXPECT_EQ(got, want);
}

}  // namespace startup_test
}  // namespace zelvor::app
