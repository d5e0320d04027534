// What the end-to-end road tests share: a followed agent's signal list on the fake cloud, the
// program's environment and vault, the state files they read back, the cloud's received
// reports, a wait for a condition, and fixtures that start the program against the fake cloud.
// Uses GoogleTest's EXPECT and ASSERT. Test-only.
#pragma once

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include "app/startup.h"
#include "app/test_helpers.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "broker/types.h"
#include "net/client.h"
#include "store/logs.h"
#include "store/paper_account.h"
#include "store/paper_connector.h"
#include "store/twin_store.h"
#include "testing/fake_cloud.h"
#include "timeutil/timeutil.h"
#include "vault/key.h"
#include "vault/records.h"
#include "vault/vault.h"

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

// The environment of a program that logs in to the cloud at cloud_url and keeps its vault and
// every state file in dir.
inline std::map<std::string, std::string> ProgramEnv(const TempDir& dir,
                                                     const std::string& cloud_url,
                                                     const std::string& vault_passphrase) {
  return {
      {"ZELVOR_API_URL", cloud_url},
      {"ZELVOR_EMAIL", "trader@example.com"},
      {"ZELVOR_PASSWORD", "pw"},
      {"ZELVOR_VAULT_PASSPHRASE", vault_passphrase},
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

// The environment of a program that follows agent "alpha" automatically, polls every 100 ms,
// logs in to the cloud at cloud_url and keeps every state file in dir.
inline std::map<std::string, std::string> RoadEnv(const TempDir& dir, const std::string& cloud_url,
                                                  const std::string& vault_passphrase) {
  std::map<std::string, std::string> vars = ProgramEnv(dir, cloud_url, vault_passphrase);
  vars["ZELVOR_AUTOEXEC_AGENTS"] = "alpha";
  vars["ZELVOR_POLL_INTERVAL"] = "100ms";
  return vars;
}

// Waits (up to kProgramWait) until pred holds.
inline bool Eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + kProgramWait;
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

// The cloud of a user who logs in as trader@example.com and follows agent "alpha".
inline void ServeAlpha(::zelvor::testing::FakeCloud& cloud) {
  cloud.SetCredentials("trader@example.com", "pw");
  cloud.SetAgents(ParseForRoad(R"([{"slug":"alpha","name":"Alpha","is_followed":true}])"));
}

// The cloud mirrors agent "alpha" onto connection conn of broker type broker, qty units an
// entry, under subscription sub; extra is more members of the row, each followed by ",".
inline void MirrorAlpha(::zelvor::testing::FakeCloud& cloud, std::string_view conn,
                        std::string_view sub, std::string_view broker, double qty,
                        std::string_view extra = "") {
  cloud.SetExecutionConfig(ParseForRoad(
      base::Sprintf(R"([{"agent_slug":"alpha","connection_id":%q,"subscription_id":%q,)"
                    R"("broker_type":%q,%s"quantity_type":"fixed","quantity_value":%v}])",
                    conn, sub, broker, extra, qty)));
}

// The program's vault as the user left it: the connections' credentials, the leverage saved for
// some pairs, and the user's acknowledgement that an agent trades a connection's live account.
struct RoadVault {
  struct Leverage {
    std::string connection;
    std::string symbol;
    double multiplier = 0;
  };
  struct Ack {
    std::string agent;
    std::string connection;
  };
  std::vector<std::pair<std::string, vault::VenueCredentials>> connections;
  std::vector<Ack> acks;
  std::vector<Leverage> leverage;
  // Agents whose auto-execution the vault itself switches on.
  std::vector<std::string> switched_on;
};

// Writes the vault of the program that keeps its state in dir.
inline void WriteRoadVault(const TempDir& dir, std::string_view passphrase, const RoadVault& rv) {
  auto key = vault::KeyFromPassphrase(passphrase);
  ASSERT_TRUE(key) << key.error().Text();
  auto v = vault::Vault::Open(dir.File("vault.bin"), *key);
  ASSERT_TRUE(v) << v.error().Text();
  for (const auto& [id, creds] : rv.connections) ASSERT_TRUE((*v)->Set(id, creds));
  for (const RoadVault::Leverage& l : rv.leverage) {
    ASSERT_TRUE((*v)->SetLeverage(l.connection, l.symbol, l.multiplier));
  }
  vault::AutoExecSettings autoexec;
  for (const std::string& slug : rv.switched_on) autoexec.Agents[slug] = true;
  for (const RoadVault::Ack& a : rv.acks) {
    autoexec.LiveAcks[vault::LiveAckKey(a.agent, a.connection)] = vault::LiveAck{
        .Slug = a.agent, .ConnectionID = a.connection, .At = timeutil::Now(), .WordingVersion = 1};
  }
  ASSERT_TRUE((*v)->SetAutoExec(autoexec));
}

// A loopback port nobody listens on right now; 0 when none could be had.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The control-API address that lets the program's own bind pick a free port: a port picked
// here and bound there later may be taken meanwhile by any other process's socket.
inline constexpr char kAnyLoopbackPort[] = "127.0.0.1:0";

// The address the program's control API serves on, as its start-up line in log tells it; empty
// until the address is there whole (a process's output may stop mid-line).
inline std::string ServedControlAPI(std::string_view log) {
  constexpr std::string_view kLine = "local control API on http://";
  const std::size_t at = log.find(kLine);
  if (at == std::string_view::npos) return "";
  const std::size_t from = at + kLine.size();
  const std::size_t end = log.find(' ', from);
  if (end == std::string_view::npos) return "";
  return std::string(log.substr(from, end - from));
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

// What every road test starts from: the folder of the program's state files, a fake cloud on
// which the user logs in and follows agent "alpha", and alpha's signal feed.
template <class Base = ::testing::Test>
class RoadFixture : public Base {
 protected:
  void startCloud() {
    auto c = ::zelvor::testing::FakeCloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    feed_ = AgentSignalFeed(cloud_.get(), "alpha");
    ServeAlpha(*cloud_);
  }
  // The cloud also has alpha traded on paper connection "paper-1", 2 units an entry, with
  // BTCUSDT at 100.
  void startPaperCloud() {
    ASSERT_NO_FATAL_FAILURE(startCloud());
    MirrorAlpha(*cloud_, "paper-1", "sub-1", "paper", 2);
    SetRoadPrice(*cloud_, 100);
  }
  // The road environment, with the PATH the real binary runs on.
  std::map<std::string, std::string> binaryEnv(const std::string& vault_passphrase) const {
    std::map<std::string, std::string> vars = RoadEnv(dir_, cloud_->URL(), vault_passphrase);
    vars["PATH"] = "/usr/bin:/bin";
    return vars;
  }
  std::optional<store::SignalEntry> signalRow(std::int64_t id) const {
    return SignalLogRow(dir_.File("signals.json"), id);
  }
  std::shared_ptr<store::TwinStore> twins() const { return TwinsAt(dir_.File("twins.json")); }

  TempDir dir_;
  std::unique_ptr<::zelvor::testing::FakeCloud> cloud_;
  AgentSignalFeed feed_{nullptr, "alpha"};
};

// A live connection from the vault, end to end: the program runs through its start-up in this
// process, on a thread of its own, against the fake cloud and the test's own fake venue.
class VaultRoad : public RoadFixture<> {
 protected:
  explicit VaultRoad(std::string vault_passphrase)
      : vault_passphrase_(std::move(vault_passphrase)) {}
  void TearDown() override { stop(); }

  // The vault holds connection conn with creds, and alpha acknowledged on it.
  void saveConnection(const std::string& conn, const vault::VenueCredentials& creds) {
    WriteRoadVault(dir_, vault_passphrase_,
                   {.connections = {{conn, creds}}, .acks = {{"alpha", conn}}});
  }
  void saveVault(const RoadVault& rv) { WriteRoadVault(dir_, vault_passphrase_, rv); }

  // Starts the program on the road environment, with extra variables over it.
  void start(const std::map<std::string, std::string>& extra = {}) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    opts_.root = ctx;
    std::map<std::string, std::string> vars = RoadEnv(dir_, cloud_->URL(), vault_passphrase_);
    for (const auto& [name, value] : extra) vars[name] = value;
    opts_.env = MapEnv({vars.begin(), vars.end()});
    thread_ = std::thread([this] { result_ = run(opts_); });
  }
  // Stops the program; true when it ended cleanly.
  bool stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    cancel_ = nullptr;
    return result_.has_value();
  }
  std::string log() const {
    std::string all;
    for (const std::string& line : logs_.Lines()) all += line + "\n";
    return all;
  }
  // Waits for the signal's log row, which must tell it was executed.
  void expectExecuted(std::int64_t id) {
    ASSERT_TRUE(Eventually([&] { return signalRow(id).has_value(); })) << log();
    EXPECT_EQ(signalRow(id)->Outcome, "executed") << signalRow(id)->Reason << "\n" << log();
  }
  // Waits until the program's first pass has loaded the agents' connection settings: it asks for
  // an agent's signals only after them.
  void awaitConnectionSettings() {
    ASSERT_TRUE(Eventually([&] {
      return !cloud_->RequestsTo("/api/v1/fleet/agents/alpha/signals").empty();
    })) << log();
  }
  // A request to the program's control API, as the user interface sends it, once the API serves
  // (the program was started with ZELVOR_LOCAL_API_ADDR set).
  net::Response controlAPI(std::string_view method, std::string_view path, std::string body) {
    std::string addr;
    EXPECT_TRUE(Eventually([&] {
      addr = ServedControlAPI(log());
      return !addr.empty();
    })) << log();
    net::Request req;
    req.method = std::string(method);
    req.url = "http://" + addr + std::string(path);
    req.headers.Set("X-Local-Token", base::ReadFile(dir_.File("token")).value_or(""));
    req.body = std::move(body);
    auto answer = net::Client().Do(base::Background(), req);
    EXPECT_TRUE(answer) << answer.error().Text();
    return answer ? *answer : net::Response{};
  }
  // Stops the program, which must end cleanly after building the real connector it names
  // (connector is what follows "for " in its log line).
  void expectCleanRealRun(std::string_view connector) {
    EXPECT_TRUE(stop()) << log();
    EXPECT_THAT(log(), ::testing::HasSubstr("[CONNECTOR] Using real connector for " +
                                            std::string(connector)));
  }

  const std::string vault_passphrase_;
  base::LogCapture logs_;
  RunOptions opts_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Result<void> result_;
};

}  // namespace zelvor::app::testing
