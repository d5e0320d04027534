// What the end-to-end road tests share: a followed agent's signal list on the fake cloud, the
// state files they read back, the cloud's received reports, and a wait for a condition. Uses
// GoogleTest's EXPECT for bodies that do not parse. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/test_helpers.h"
#include "base/format.h"
#include "base/json.h"
#include "broker/types.h"
#include "store/logs.h"
#include "store/paper_account.h"
#include "store/paper_connector.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "timeutil/timeutil.h"

namespace zelvor::app::testing {

inline base::json::Value ParseForRoad(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v) << v.error().Text();
  return v ? *v : base::json::Value();
}

// The bodies the cloud received on path, decoded as T.
template <class T>
std::vector<T> ReceivedReports(const ::zelvor::testing::FakeCloud& cloud, std::string_view path) {
  std::vector<T> out;
  for (const std::string& body : cloud.Received("POST", path)) {
    auto r = base::json::Unmarshal<T>(body);
    EXPECT_TRUE(r) << body;
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

// One agent's signals as the cloud lists them, newest first.
class AgentSignalFeed {
 public:
  AgentSignalFeed(::zelvor::testing::FakeCloud* cloud, std::string slug)
      : cloud_(cloud), slug_(std::move(slug)) {}

  // A BTCUSDT signal of the agent created now; extra is more JSON members, each led by ",".
  std::string Signal(int id, std::string_view action, std::string_view extra) const {
    return base::Sprintf(
        R"({"id":%d,"symbol":"BTCUSDT","action":%q,"status":"active","created_at":%q,)"
        R"("fleet_agent_slug":%q,"confidence":0.8%s})",
        id, action, timeutil::Now().RFC3339Nano(), slug_, extra);
  }
  void Add(std::string item) {
    items_.insert(items_.begin(), std::move(item));
    std::string list = "[";
    for (std::size_t i = 0; i < items_.size(); ++i) list += (i ? "," : "") + items_[i];
    cloud_->SetSignals(slug_, ParseForRoad(list + "]"));
  }

 private:
  ::zelvor::testing::FakeCloud* cloud_;
  std::string slug_;
  std::vector<std::string> items_;
};

// The environment of a program that follows agent "alpha" automatically, polls every 100 ms,
// logs in to the cloud at cloud_url and keeps every state file in dir.
inline std::map<std::string, std::string> RoadEnv(const TempDir& dir, const std::string& cloud_url,
                                                  const std::string& vault_passphrase) {
  return {
      {"ZELVOR_API_URL", cloud_url},
      {"ZELVOR_EMAIL", "trader@example.com"},
      {"ZELVOR_PASSWORD", "pw"},
      {"ZELVOR_VAULT_PASSPHRASE", vault_passphrase},
      {"ZELVOR_AUTOEXEC_AGENTS", "alpha"},
      {"ZELVOR_POLL_INTERVAL", "100ms"},
      {"ZELVOR_VAULT_PATH", dir.File("vault.bin")},
      {"ZELVOR_SEEN_PATH", dir.File("seen.json")},
      {"ZELVOR_TWINS_PATH", dir.File("twins.json")},
      {"ZELVOR_TRADES_LOG_PATH", dir.File("trades.json")},
      {"ZELVOR_SIGNALS_LOG_PATH", dir.File("signals.json")},
      {"ZELVOR_PROTECTION_LOG_PATH", dir.File("protection.json")},
      {"ZELVOR_PROTECTION_SEEN_PATH", dir.File("protection-seen.json")},
      {"ZELVOR_LOCAL_TOKEN_PATH", dir.File("token")},
      {"ZELVOR_PAPER_DIR", dir.path()},
  };
}

// Waits (up to 10 s) until pred holds.
inline bool Eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The signal-log row of a signal; none while it has not been written.
inline std::optional<store::SignalEntry> SignalLogRow(const std::string& path, std::int64_t id) {
  auto log = store::LoadSignalLog(path);
  if (!log) return std::nullopt;
  for (const store::SignalEntry& e : (*log)->Recent(0)) {
    if (e.ID == id) return e;
  }
  return std::nullopt;
}

inline std::shared_ptr<store::TwinStore> TwinsAt(const std::string& path) {
  auto t = store::LoadTwins(path);
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : std::make_shared<store::TwinStore>();
}

// The cloud's BTCUSDT price, as the paper venue fills at it.
inline void SetRoadPrice(::zelvor::testing::FakeCloud& cloud, double price) {
  cloud.SetMarketData(
      "/api/v1/helmward/market/price",
      ParseForRoad(base::Sprintf(R"({"symbol":"BTCUSDT","price":%v,"source":"test"})", price)));
}

// The cloud of a user who follows agent "alpha" and trades it on paper connection "paper-1",
// 2 units an entry, with BTCUSDT at 100.
inline void ServeAlphaOnPaper(::zelvor::testing::FakeCloud& cloud) {
  cloud.SetCredentials("trader@example.com", "pw");
  cloud.SetAgents(ParseForRoad(R"([{"slug":"alpha","name":"Alpha","is_followed":true}])"));
  cloud.SetExecutionConfig(ParseForRoad(R"([{"agent_slug":"alpha","connection_id":"paper-1",
      "subscription_id":"sub-1","broker_type":"paper","quantity_type":"fixed",
      "quantity_value":2}])"));
  SetRoadPrice(cloud, 100);
}

// The paper account's long BTCUSDT position in the program's paper folder; none when flat.
inline std::optional<broker::Position> PaperLongAt(const TempDir& dir) {
  auto account =
      store::LoadPaperConnector(store::PaperAccountPath(dir.path(), ""), /*testnet=*/false);
  EXPECT_TRUE(account) << account.error().Text();
  if (!account) return std::nullopt;
  store::PaperSnapshot s = (*account)->Snapshot();
  auto it = s.Positions.find("BTCUSDT|long");
  if (it == s.Positions.end()) return std::nullopt;
  return it->second;
}

}  // namespace zelvor::app::testing
