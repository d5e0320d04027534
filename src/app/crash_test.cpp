// The real zelvor-desktop program killed with SIGKILL at the worst moments of a paper trade and
// started again in the same state folder: right after the cloud service received the update
// report of a partial exit (the share is closed at the venue, the signal not yet marked seen),
// and right after the service made the record of an open report whose answer never reached
// the program. Neither may take effect twice: the partial exit is not carried out again, and
// the later close reaches the one record the service made, without a second one.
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
#include "app/test_helpers.h"
#include "base/json.h"
#include "store/logs.h"
#include "store/paper_account.h"
#include "store/paper_connector.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "timeutil/timeutil.h"
#include "zelvor/reports.h"

namespace zelvor::app {
namespace crash_test {

namespace json = base::json;
using ::testing::HasSubstr;
using testing::Program;

constexpr std::string_view kOpenRoute = "/api/v1/real-executions/open";
constexpr std::string_view kUpdateRoute = "/api/v1/real-executions/update";
constexpr std::string_view kCloseRoute = "/api/v1/real-executions/close";
constexpr auto kArrival = std::chrono::seconds(10);

json::Value parseJSON(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << v.error().Text();
  return v ? *v : json::Value();
}

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = ::zelvor::testing::FakeCloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    cloud_->SetCredentials("trader@example.com", "pw");
    cloud_->SetAgents(parseJSON(R"([{"slug":"alpha","name":"Alpha","is_followed":true}])"));
    cloud_->SetExecutionConfig(parseJSON(R"([{"agent_slug":"alpha","connection_id":"paper-1",
        "subscription_id":"sub-1","broker_type":"paper","quantity_type":"fixed",
        "quantity_value":2}])"));
    cloud_->SetMarketData("/api/v1/helmward/market/price",
                          parseJSON(R"({"symbol":"BTCUSDT","price":100,"source":"test"})"));
  }

  std::map<std::string, std::string> env() const {
    return {
        {"PATH", "/usr/bin:/bin"},
        {"ZELVOR_API_URL", cloud_->URL()},
        {"ZELVOR_EMAIL", "trader@example.com"},
        {"ZELVOR_PASSWORD", "pw"},
        {"ZELVOR_VAULT_PASSPHRASE", "crash test passphrase"},
        {"ZELVOR_AUTOEXEC_AGENTS", "alpha"},
        {"ZELVOR_POLL_INTERVAL", "100ms"},
        {"ZELVOR_VAULT_PATH", dir_.File("vault.bin")},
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

  // The agent's signals, newest first, as the service lists them.
  void setSignals(const std::vector<std::string>& newest_first) {
    std::string list = "[";
    for (std::size_t i = 0; i < newest_first.size(); ++i) {
      list += (i ? "," : "") + newest_first[i];
    }
    cloud_->SetSignals("alpha", parseJSON(list + "]"));
  }
  static std::string signalItem(int id, std::string_view action, std::string_view extra = "") {
    return base::Sprintf(
        R"({"id":%d,"symbol":"BTCUSDT","action":%q,"status":"active","created_at":%q,)"
        R"("fleet_agent_slug":"alpha","confidence":0.8,"entry_price":100,"stop_loss_price":90%s})",
        id, action, timeutil::Now().RFC3339Nano(), extra);
  }

  // Kills the program the moment the held request has arrived.
  static void killAt(Program& p, ::zelvor::testing::HeldRequest& held) {
    ASSERT_TRUE(held.WaitArrived(base::Second * 10)) << p.Stderr();
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(), std::nullopt) << "killed, not ended";
  }

  static bool eventually(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + kArrival;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  std::optional<store::SignalEntry> signalRow(std::int64_t id) const {
    auto log = store::LoadSignalLog(dir_.File("signals.json"));
    if (!log) return std::nullopt;
    for (const store::SignalEntry& e : (*log)->Recent(0)) {
      if (e.ID == id) return e;
    }
    return std::nullopt;
  }
  std::vector<store::Twin> twinsHeld() const {
    auto t = store::LoadTwins(dir_.File("twins.json"));
    EXPECT_TRUE(t) << t.error().Text();
    return t ? (*t)->All() : std::vector<store::Twin>{};
  }
  double paperHeld() const {
    auto account =
        store::LoadPaperConnector(store::PaperAccountPath(dir_.path(), ""), /*testnet=*/false);
    EXPECT_TRUE(account) << account.error().Text();
    if (!account) return -1;
    store::PaperSnapshot s = (*account)->Snapshot();
    auto it = s.Positions.find("BTCUSDT|long");
    return it == s.Positions.end() ? 0 : it->second.Quantity;
  }

  ::zelvor::app::testing::TempDir dir_;
  std::unique_ptr<::zelvor::testing::FakeCloud> cloud_;
};

TEST_F(Crash, APartialExitKilledRightAfterItsUpdateReportIsNotCarriedOutAgain) {
  setSignals({signalItem(2, "sell", R"(,"close_fraction":0.5)"), signalItem(1, "buy")});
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
  ASSERT_TRUE(eventually([&] { return signalRow(2).has_value(); })) << p->Stderr();
  const std::size_t polled = cloud_->CountOf("GET", "/api/v1/fleet/agents");
  ASSERT_TRUE(eventually([&] { return cloud_->CountOf("GET", "/api/v1/fleet/agents") > polled; }))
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
  setSignals({signalItem(1, "buy")});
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
  setSignals({signalItem(2, "exit"), signalItem(1, "buy")});
  auto p = Program::Start(env());
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(eventually([&] { return cloud_->CountOf("POST", kCloseRoute) > 0; })) << p->Stderr();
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
  auto close = json::Unmarshal<zelvor::TrackRealCloseRequest>(closes[0]);
  ASSERT_TRUE(close) << closes[0];
  EXPECT_EQ(close->ID, "rec-1");
  EXPECT_EQ(close->ExitQuantity, 2);
  EXPECT_TRUE(twinsHeld().empty());
  EXPECT_EQ(paperHeld(), 0);
  EXPECT_THAT(p->Stderr(), ::testing::Not(HasSubstr("no server record to report against")));
}

}  // namespace crash_test
}  // namespace zelvor::app
