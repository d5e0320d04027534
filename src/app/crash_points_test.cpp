// Every durable write is a safe place to die. Each road is run once through the real program (in
// this process, over the fake cloud and a stand-in venue) to count the state-file writes it
// makes; then once per write N, with the program ending right after write N: nothing after it
// reaches the disk or the network, as if the machine had stopped. A new program is started over
// the same folder, the same cloud and the same venue, left to settle, and checked: the venue holds
// what the twins say, every open twin's stop rests at the venue and nothing of the program's rests
// that no twin names, nothing was carried out twice, the cloud took each report once, every state
// file reads and no temporary file is left, and each signal's row says what became of it. Then
// the rest of the road runs and the end is checked the same way.
//
// Writes are counted as they happen, so a write added to a road later is crashed after without
// any change here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/road_test.h"
#include "app/startup.h"
#include "app/test_helpers.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "broker/venuecache/venuecache.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "store/logs.h"
#include "store/order_intents.h"
#include "store/report_outbox.h"
#include "store/seen.h"
#include "store/twin_store.h"
#include "testing/fake_binance.h"
#include "testing/fake_binance_spot.h"
#include "testing/fake_cloud.h"
#include "timeutil/timeutil.h"

namespace zelvor::app {
namespace crash_points_test {

using testing::AgentSignalFeed;

constexpr std::string_view kPassphrase = "crash point passphrase";
constexpr std::string_view kUpdateRoute = "/api/v1/real-executions/update";
constexpr std::string_view kCloseRoute = "/api/v1/real-executions/close";

// Where a run of a road ends the program: right after its Nth durable write, or right after the
// venue carried out its Nth request that changes something there, or the cloud service its Nth
// execution report (before the answer reaches the program, as when the machine stops while the
// answer is on its way).
enum class CrashAt { kWrite, kVenue, kCloud };

// Ends the program at the crash point armed: from then on every write, removal and rename fails
// before it touches the disk, and every request fails before it is sent.
class CrashSwitch {
 public:
  CrashSwitch() {
    base::SetFileSeamForTest(base::FileSeamForTest{
        .afterWrite =
            [this](std::string_view path) {
              std::lock_guard lock(mu_);
              if (dead_) return;
              paths_.emplace_back(base::BaseName(path));
              if (static_cast<int>(paths_.size()) == crashAt_) dead_ = true;
            },
        .gate = [this](std::string_view, std::string_view) { return endedError(); }});
    net::SetRequestGateForTest([this](const net::Request&) { return endedError(); });
  }
  ~CrashSwitch() {
    base::SetFileSeamForTest({});
    net::SetRequestGateForTest(nullptr);
  }

  // Counts writes and venue requests from 0 again; the program ends after the nth of kind (0:
  // never).
  void Arm(CrashAt kind, int n) {
    std::lock_guard lock(mu_);
    kind_ = kind;
    crashAt_ = kind == CrashAt::kWrite ? n : 0;
    venueCrashAt_ = kind == CrashAt::kVenue ? n : 0;
    cloudCrashAt_ = kind == CrashAt::kCloud ? n : 0;
    dead_ = false;
    paths_.clear();
    venue_.clear();
    cloud_.clear();
  }
  // A request the cloud service has carried out; only the execution reports count.
  void CloudServed(const net::Request& req, const std::string& path) {
    if (req.method != "POST" || !path.starts_with("/api/v1/real-executions/")) return;
    std::lock_guard lock(mu_);
    if (dead_) return;
    cloud_.push_back(path.substr(path.rfind('/') + 1));
    if (static_cast<int>(cloud_.size()) == cloudCrashAt_) dead_ = true;
  }
  std::vector<std::string> CloudReports() const {
    std::lock_guard lock(mu_);
    return cloud_;
  }
  // A request the venue has carried out; only those that change something there count.
  void VenueServed(const net::Request& req, const std::string& path) {
    if (req.method == "GET") return;
    std::lock_guard lock(mu_);
    if (dead_) return;
    venue_.push_back(req.method + " " + path);
    if (static_cast<int>(venue_.size()) == venueCrashAt_) dead_ = true;
  }
  std::vector<std::string> VenueRequests() const {
    std::lock_guard lock(mu_);
    return venue_;
  }
  bool Dead() const {
    std::lock_guard lock(mu_);
    return dead_;
  }
  std::vector<std::string> Paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  base::Error endedError() const {
    std::lock_guard lock(mu_);
    return dead_ ? base::NewError("the program has ended") : base::Error();
  }

  mutable std::mutex mu_;
  CrashAt kind_ = CrashAt::kWrite;
  int crashAt_ = 0;
  int venueCrashAt_ = 0;
  int cloudCrashAt_ = 0;
  bool dead_ = false;
  std::vector<std::string> paths_;
  std::vector<std::string> venue_;
  std::vector<std::string> cloud_;
};

// The program clock of every run, moved on by the passes.
class Clock {
 public:
  Clock() {
    now_ = base::Time::SystemNow();
    timeutil::SetClockForTest([this] { return Now(); });
  }
  ~Clock() { timeutil::ResetClockForTest(); }
  base::Time Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  base::Time now_;
};

// One run of the program in this process, its passes fired by hand.
class ProgramRun {
 public:
  ProgramRun(std::map<std::string, std::string> vars, Clock* clock)
      : vars_(std::move(vars)), clock_(clock) {}
  ~ProgramRun() { Stop(); }

  // Starts the program and waits for its first pass to end; false when it did not.
  bool Start() {
    broker::venuecache::ResetAll();  // a new process starts with empty caches
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    opts_.root = ctx;
    opts_.env = testing::MapEnv({vars_.begin(), vars_.end()});
    opts_.ticks = &ticks_;
    opts_.passEnded = [this] {
      std::lock_guard lock(mu_);
      ++passes_;
      cv_.notify_all();
    };
    thread_ = std::thread([this] {
      result_ = run(opts_);
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    return waitPasses(1);
  }
  // One more pass, the clock 30 s on; false when the pass did not end.
  bool Pass() {
    int before;
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;
      before = passes_;
    }
    clock_->Advance(base::Second * 30);
    if (!ticks_.fire()) return false;
    return waitPasses(before + 1);
  }
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    cancel_ = nullptr;
  }

 private:
  bool waitPasses(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kProgramWait, [&] { return passes_ >= n || ended_; }) &&
           passes_ >= n;
  }

  std::map<std::string, std::string> vars_;
  Clock* clock_;
  testing::HandTicks ticks_;
  RunOptions opts_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Result<void> result_;
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;
  bool ended_ = false;
};

enum class Venue { kFutures, kSpot };

// The world one road runs in: the state folder, the cloud, alpha's signals, the venue.
struct World {
  testing::TempDir dir;
  std::unique_ptr<::zelvor::testing::FakeCloud> cloud;
  AgentSignalFeed feed{nullptr, "alpha"};
  Venue venue = Venue::kFutures;
  std::unique_ptr<::zelvor::testing::FakeBinanceFutures> futures;
  std::unique_ptr<::zelvor::testing::FakeBinanceSpot> spot;
  // What the user holds at the venue by hand, before any of it is adopted.
  double userHeld = 0;
  std::map<std::string, std::string> extraEnv;
  std::string api;  // the running program's control API, "127.0.0.1:port"

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> vars =
        testing::RoadEnv(dir, cloud->URL(), std::string(kPassphrase));
    vars["ZELVOR_LOCAL_API_ADDR"] = testing::kAnyLoopbackPort;
    for (const auto& [k, v] : extraEnv) vars[k] = v;
    return vars;
  }
  std::string connection() const { return futures ? "bn-1" : "bs-1"; }
  void setMark(double price) {
    if (futures) futures->SetMark("BTCUSDT", price);
    if (spot) spot->SetMark("BTCUSDT", price);
    testing::SetRoadPrice(*cloud, price);
  }
  // A request of the user interface; its status (0 when it got no answer).
  int post(std::string_view path, std::string body) const {
    net::Client http;
    net::Request req;
    req.method = "POST";
    req.url = "http://" + api + std::string(path);
    req.headers.Set("X-Local-Token", base::ReadFile(dir.File("token")).value_or(""));
    req.body = std::move(body);
    auto r = http.Do(base::Background(), req);
    return r ? r->status : 0;
  }
  std::optional<store::SignalEntry> row(std::int64_t id) const {
    return testing::SignalLogRow(dir.File("signals.json"), id);
  }
  std::vector<store::Twin> twins() const { return testing::TwinsAt(dir.File("twins.json"))->All(); }
};

// What a step of a road does once carried out: market orders at the venue, reports the cloud
// takes, trade-log rows it opens.
struct Effects {
  int orders = 0;
  int opens = 0;
  int updates = 0;
  int closes = 0;
  int tradeRows = 0;
};

// A step of a road: what starts it, when it is done, the signal it answers (0: none) and what it
// does.
struct Phase {
  std::string name;
  std::function<void(World&)> begin;
  std::function<bool(const World&)> done;
  std::int64_t signal = 0;
  Effects effects;
  // A request of the user's: when a crash cut it off before it showed, the user asks again.
  bool byUser = false;
  // A step with no signal of its own that acts on what signal needs opened: it does what it
  // does only when that signal's row says it was carried out (0: always).
  std::int64_t needs = 0;
};

struct Road {
  std::string name;
  Venue venue = Venue::kFutures;
  std::vector<Phase> phases;
  std::function<void(World&)> seed;  // the world before the program first starts
};

// Builds the world of a road: the cloud mirrors alpha onto the venue's connection.
void buildWorld(World& w, Venue venue, const std::function<void(World&)>& seed) {
  auto c = ::zelvor::testing::FakeCloud::Start();
  ASSERT_TRUE(c) << c.error().Text();
  w.cloud = std::move(*c);
  w.feed = AgentSignalFeed(w.cloud.get(), "alpha");
  testing::ServeAlpha(*w.cloud);
  w.venue = venue;
  std::string conn;
  std::string url;
  if (venue == Venue::kFutures) {
    auto v = ::zelvor::testing::FakeBinanceFutures::Start();
    ASSERT_TRUE(v) << v.error().Text();
    w.futures = std::move(*v);
    w.futures->SetMark("BTCUSDT", 100);
    w.futures->SetClock([] { return timeutil::Now(); });
    conn = "bn-1";
    url = w.futures->URL();
    testing::MirrorAlpha(*w.cloud, conn, "sub-1", "binance", 0.02,
                         R"("agent_name":"Alpha","is_testnet":false,)");
  } else {
    auto v = ::zelvor::testing::FakeBinanceSpot::Start();
    ASSERT_TRUE(v) << v.error().Text();
    w.spot = std::move(*v);
    w.spot->SetMark("BTCUSDT", 100);
    w.spot->SetFree("USDT", 100000);
    conn = "bs-1";
    url = w.spot->URL();
    testing::MirrorAlpha(*w.cloud, conn, "sub-1", "binance_spot", 0.02,
                         R"("agent_name":"Alpha","is_testnet":false,)");
  }
  testing::SetRoadPrice(*w.cloud, 100);
  if (seed) seed(w);
  ASSERT_NO_FATAL_FAILURE(testing::WriteRoadVault(
      w.dir, kPassphrase,
      {.connections = {{conn,
                        {.APIKey = conn + "-key", .APISecret = conn + "-secret", .BaseURL = url}}},
       .acks = {{"alpha", conn}}}));
}

// What the program's own orders resting at the venue are: "stop" or "take-profit" with their
// venue id, as the twin records it.
struct Resting {
  std::string id;
  bool stop = true;
  double size = 0;  // 0: the venue sizes it to the position
};

std::vector<Resting> restingOwn(const World& w) {
  std::vector<Resting> out;
  if (w.futures) {
    for (const auto& o : w.futures->RestingAlgoOrders()) {
      out.push_back({std::to_string(o.id), o.type == "STOP_MARKET", 0});
    }
  } else {
    for (const auto& o : w.spot->RestingStops()) {
      out.push_back({std::to_string(o.id), true, o.quantity});
    }
  }
  return out;
}

// What the venue holds of BTCUSDT for the app: the futures position, or the coins beside the
// user's own.
double venueHeld(const World& w) {
  if (w.futures) return w.futures->PositionAmt("BTCUSDT");
  const auto c = w.spot->Wallet("BTC");
  return c.free + c.locked;
}

int marketOrders(const World& w) {
  int n = 0;
  if (w.futures) {
    for (const auto& o : w.futures->Orders()) n += o.status == "FILLED";
  } else {
    for (const auto& o : w.spot->Orders()) n += o.type == "MARKET" && o.executed > 0;
  }
  return n;
}

// Checks the state the program left, stopped; where says when (for the failure texts).
void checkSettled(const World& w, const std::string& where) {
  SCOPED_TRACE(where);
  // Every state file reads, and no temporary file is left.
  auto names = base::ListDir(w.dir.path());
  ASSERT_TRUE(names);
  for (const std::string& name : *names) {
    EXPECT_FALSE(base::Contains(name, ".tmp-")) << "temporary file left: " << name;
    EXPECT_FALSE(base::Contains(name, ".corrupt.")) << "a state file was unreadable: " << name;
  }
  auto twins = store::LoadTwins(w.dir.File("twins.json"));
  ASSERT_TRUE(twins) << twins.error().Text();
  EXPECT_TRUE(store::LoadOrderIntents(store::OrderIntentsPathFor(w.dir.File("seen.json"))));
  EXPECT_TRUE(store::LoadReportOutbox(store::ReportOutboxPathFor(w.dir.File("twins.json"))));
  EXPECT_TRUE(store::LoadTradeLog(w.dir.File("trades.json")));
  EXPECT_TRUE(store::LoadSignalLog(w.dir.File("signals.json")));

  // The venue holds what the twins say (or, before the user's own holding is adopted and once
  // it is closed, what the user holds by hand or nothing).
  double twinned = 0;
  for (const store::Twin& t : (*twins)->All()) twinned += t.Side == "short" ? -t.Qty : t.Qty;
  if ((*twins)->All().empty() && w.userHeld > 0 && std::fabs(venueHeld(w)) > 1e-9) {
    EXPECT_NEAR(venueHeld(w), w.userHeld, 1e-9) << "venue holds neither the user's nor nothing";
  } else {
    EXPECT_NEAR(venueHeld(w), twinned, 1e-9) << "venue and twins disagree";
  }

  // Every open twin's stop rests at the venue under the id it records, sized to it; nothing of
  // the program's rests that no twin names.
  const std::vector<Resting> resting = restingOwn(w);
  std::vector<bool> named(resting.size(), false);
  for (const store::Twin& t : (*twins)->All()) {
    if (!t.Stop) continue;
    EXPECT_FALSE(t.StopNotAtVenue) << "twin " << t.Symbol << " says its stop is not at the venue";
    bool found = false;
    for (std::size_t i = 0; i < resting.size(); ++i) {
      if (!resting[i].stop || resting[i].id != t.ProtectOrderID) continue;
      found = true;
      named[i] = true;
      if (resting[i].size > 0) {
        EXPECT_NEAR(resting[i].size, t.Qty, 1e-9) << "stop sized wrong";
      }
    }
    EXPECT_TRUE(found) << "twin's stop " << t.ProtectOrderID << " does not rest at the venue";
  }
  for (std::size_t i = 0; i < resting.size(); ++i) {
    if (named[i]) continue;
    // A take-profit of the whole position is the leg's while a twin holds it.
    if (!resting[i].stop && !(*twins)->All().empty()) continue;
    ADD_FAILURE() << (resting[i].stop ? "stop " : "take-profit ") << resting[i].id
                  << " rests at the venue and no twin names it";
  }
}

// Each signal has one row, and the venue, the cloud and the trade log show what the rows say:
// each order carried out once, each report taken once. A step the program could not know the
// outcome of may end with a row that says so (the order "may" be open); its name is added to
// unknown.
void checkEnd(const World& w, const Road& road, const std::string& where,
              std::vector<std::string>& unknown) {
  SCOPED_TRACE(where);
  Effects want;
  int failed = 0;
  auto log = store::LoadSignalLog(w.dir.File("signals.json"));
  ASSERT_TRUE(log);
  for (const Phase& ph : road.phases) {
    if (ph.signal == 0) {
      if (ph.needs != 0) {
        std::optional<store::SignalEntry> opened = w.row(ph.needs);
        if (!opened || opened->Outcome != store::kOutcomeExecuted) continue;
      }
      want.orders += ph.effects.orders;
      want.opens += ph.effects.opens;
      want.updates += ph.effects.updates;
      want.closes += ph.effects.closes;
      want.tradeRows += ph.effects.tradeRows;
      continue;
    }
    std::vector<store::SignalEntry> rows;
    for (const store::SignalEntry& e : (*log)->Recent(0)) {
      if (e.ID == ph.signal) rows.push_back(e);
    }
    ASSERT_EQ(rows.size(), 1u) << "signal " << ph.signal << " (" << ph.name << ") has one row, not "
                               << rows.size();
    const store::SignalEntry& row = rows[0];
    if (row.Outcome == store::kOutcomeExecuted) {
      want.orders += ph.effects.orders;
      want.opens += ph.effects.opens;
      want.updates += ph.effects.updates;
      want.closes += ph.effects.closes;
      want.tradeRows += ph.effects.tradeRows;
      continue;
    }
    if (row.Outcome == store::kOutcomeFailed) {
      ++failed;
      EXPECT_TRUE(base::Contains(row.Reason, "may")) << ph.name << ": " << row.Reason;
      unknown.push_back(ph.name + ": " + row.Reason);
      continue;
    }
    // An earlier step ended without a position: this one found nothing to act on.
    EXPECT_FALSE(unknown.empty()) << ph.name << " " << row.Outcome << ": " << row.Reason;
    unknown.push_back(ph.name + " " + row.Outcome + ": " + row.Reason);
  }
  EXPECT_EQ(marketOrders(w), want.orders) << "orders carried out";
  EXPECT_EQ(w.cloud->Opens(), want.opens) << "open reports";
  EXPECT_EQ(w.cloud->Applied(kUpdateRoute), want.updates) << "update reports";
  EXPECT_EQ(w.cloud->Applied(kCloseRoute), want.closes) << "close reports";
  EXPECT_EQ(w.cloud->CountOf("POST", "/api/v1/real-executions/failure"),
            static_cast<std::size_t>(failed))
      << "failure reports";
  auto trades = store::LoadTradeLog(w.dir.File("trades.json"));
  ASSERT_TRUE(trades);
  const std::vector<store::TradeEntry> rows = (*trades)->Recent(0);
  EXPECT_EQ(static_cast<int>(rows.size()), want.tradeRows) << "trade-log rows";
  const bool open = !w.twins().empty();
  for (const store::TradeEntry& t : rows) {
    EXPECT_EQ(!t.ClosedAt.has_value(), open) << "trade row " << t.Symbol << " open or closed";
  }
}

class CrashPoints : public ::testing::Test {
 protected:
  // Runs the phases from first on, passes until each is done; stops early when the program has
  // ended. The index of the phase it stopped in (phases.size() when all ran).
  // Starts a run of the program and learns its control API's address.
  bool start(World& w, ProgramRun& run) {
    if (!run.Start()) return false;
    const std::vector<std::string> lines = logs_->Lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      std::string addr = testing::ServedControlAPI(*it);
      if (!addr.empty()) {
        w.api = addr;
        break;
      }
    }
    return true;
  }

  std::size_t runPhases(World& w, const Road& road, ProgramRun& run, std::size_t first) {
    for (std::size_t i = first; i < road.phases.size(); ++i) {
      const Phase& ph = road.phases[i];
      if (ph.begin) ph.begin(w);
      begun_ = i + 1;
      bool done = false;
      for (int pass = 0; pass < 8 && !done; ++pass) {
        if (!run.Pass() || switch_.Dead()) return i;
        done = ph.done(w);
      }
      if (switch_.Dead()) return i;
      EXPECT_TRUE(done) << "phase " << ph.name << " did not end\n" << log();
      // One more pass: what the phase's pass wrote after its row.
      if (!run.Pass() || switch_.Dead()) return i;
    }
    return road.phases.size();
  }

  // Runs the road crashing at the nth crash point of the kind (n 0: never).
  void runRoad(const Road& road, CrashAt kind, int n) {
    const int parts_before = partsSoFar();
    World w;
    buildWorld(w, road.venue, road.seed);
    if (partsSoFar() != parts_before) return;
    const std::vector<std::string>& counted = kind == CrashAt::kWrite   ? writes_
                                              : kind == CrashAt::kVenue ? venueCalls_
                                                                        : cloudReports_;
    const std::string point =
        n == 0 ? std::string("no crash")
               : base::Sprintf("crash after %s %d (%s)",
                               kind == CrashAt::kWrite   ? "write"
                               : kind == CrashAt::kVenue ? "venue request"
                                                         : "cloud report",
                               n, std::size_t(n) <= counted.size() ? counted[n - 1] : "?");
    const std::string where = road.name + ": " + point;
    switch_.Arm(kind, n);
    (w.futures ? w.futures->Server() : w.spot->Server())
        .AfterServe([this](const net::Request& req, const std::string& path) {
          switch_.VenueServed(req, path);
        });
    w.cloud->Server().AfterServe([this](const net::Request& req, const std::string& path) {
      switch_.CloudServed(req, path);
    });
    begun_ = 0;
    {
      ProgramRun run(w.env(), &clock_);
      if (!start(w, run)) {
        if (!switch_.Dead()) ADD_FAILURE() << where << ": the program did not start\n" << log();
      } else {
        runPhases(w, road, run, 0);
      }
    }
    if (n == 0) {
      writes_ = switch_.Paths();
      venueCalls_ = switch_.VenueRequests();
      cloudReports_ = switch_.CloudReports();
    }
    if (switch_.Dead()) {
      // The phases begun before the crash are the world's now (their signals listed); the
      // restarted program takes them from there.
      const std::size_t begun = begun_;
      const std::vector<std::string> paths = switch_.Paths();
      EXPECT_TRUE(paths.size() <= writes_.size() &&
                  paths ==
                      std::vector<std::string>(writes_.begin(), writes_.begin() + paths.size()))
          << where << ": the writes came in another order than in the road's first run";
      const std::string at = base::Sprintf(
          "%s, in %s", where, begun == 0 ? std::string("start-up") : road.phases[begun - 1].name);
      switch_.Arm(CrashAt::kWrite, 0);
      {
        // Started again over the same folder, it settles what the crash cut off.
        ProgramRun again(w.env(), &clock_);
        EXPECT_TRUE(start(w, again)) << at << "\n" << log();
        for (int i = 0; i < 9; ++i) EXPECT_TRUE(again.Pass()) << at;
      }
      checkSettled(w, at + ", settled after the restart");
      {
        ProgramRun rest(w.env(), &clock_);
        EXPECT_TRUE(start(w, rest)) << at;
        // A request of the user's that the crash cut off before it showed is asked again.
        std::size_t from = begun;
        if (begun > 0 && road.phases[begun - 1].byUser && !road.phases[begun - 1].done(w)) {
          from = begun - 1;
        }
        runPhases(w, road, rest, from);
      }
      checkSettled(w, at + ", at the end of the road");
      std::vector<std::string> unknown;
      checkEnd(w, road, at, unknown);
      for (const std::string& u : unknown) unknown_.push_back(at + ": " + u);
    } else {
      if (n != 0) ADD_FAILURE() << where << ": the road ended before the crash point";
      checkSettled(w, where);
      std::vector<std::string> unknown;
      checkEnd(w, road, where, unknown);
      EXPECT_TRUE(unknown.empty()) << "without a crash every step is carried out";
    }
    if (partsSoFar() != parts_before) failedAt_.push_back(point);
    if (::testing::Test::HasFailure() && !reported_) {
      reported_ = true;
      ADD_FAILURE() << where << ": the program's log\n" << log();
    }
    logs_ = std::make_unique<base::LogCapture>();
  }

  // The road once to count its writes and venue requests, then once per crash point.
  // The road once to count its writes, venue requests and cloud reports, then once per crash
  // point of the share: every write, the odd writes, the even ones, or the venue requests and
  // cloud reports (a long road has three tests, so that each stays short and they run side by
  // side).
  enum class Share { kWrites, kOddWrites, kEvenWrites, kRequests };
  void crashEverywhere(const Road& road, Share share) {
    runRoad(road, CrashAt::kWrite, 0);
    ASSERT_FALSE(writes_.empty());
    ASSERT_FALSE(HasFailure()) << "the road fails without a crash";
    // CRASH_POINTS_ONLY=w<n>, v<n> or c<n> runs that crash point alone (when looking into one).
    const std::string only =
        std::getenv("CRASH_POINTS_ONLY") ? std::getenv("CRASH_POINTS_ONLY") : "";
    auto wanted = [&](std::string_view kind, int n) {
      return only.empty() || only == base::Sprintf("%s%d", kind, n);
    };
    int points = 0;
    if (share != Share::kRequests) {
      const int first = share == Share::kEvenWrites ? 2 : 1;
      const int step = share == Share::kWrites ? 1 : 2;
      for (int n = first; n <= static_cast<int>(writes_.size()); n += step) {
        if (wanted("w", n)) runRoad(road, CrashAt::kWrite, n);
        ++points;
      }
    } else {
      for (int n = 1; n <= static_cast<int>(venueCalls_.size()); ++n) {
        if (wanted("v", n)) runRoad(road, CrashAt::kVenue, n);
        ++points;
      }
      for (int n = 1; n <= static_cast<int>(cloudReports_.size()); ++n) {
        if (wanted("c", n)) runRoad(road, CrashAt::kCloud, n);
        ++points;
      }
    }
    std::cerr << road.name << ": crashed at " << points << " of its " << writes_.size()
              << " writes, " << venueCalls_.size() << " venue requests and "
              << cloudReports_.size() << " cloud reports\n";
    for (const std::string& u : unknown_) std::cerr << "  ended unknown: " << u << "\n";
    if (!failedAt_.empty()) {
      std::string list;
      for (const std::string& f : failedAt_) list += "\n  " + f;
      ADD_FAILURE() << road.name << ": failed at the crash points" << list;
    }
  }

  std::string log() const {
    std::string all;
    for (const std::string& line : logs_->Lines()) all += line + "\n";
    return all;
  }

  std::unique_ptr<base::LogCapture> logs_ = std::make_unique<base::LogCapture>();
  Clock clock_;
  CrashSwitch switch_;
  bool reported_ = false;
  std::size_t begun_ = 0;  // phases begun in the current run of a road
  static int partsSoFar() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  std::vector<std::string> failedAt_;      // the crash points whose checks failed
  std::vector<std::string> writes_;        // the writes of the road's run without a crash
  std::vector<std::string> venueCalls_;    // its venue requests that changed something
  std::vector<std::string> cloudReports_;  // the execution reports the cloud took
  std::vector<std::string> unknown_;  // crash points whose steps ended as the program could tell
};

// A buy with its stop and take-profit, an exit of half, an exit of the rest.
Road cycle(std::string name, Venue venue) {
  Road r{.name = std::move(name), .venue = venue};
  auto executed = [](std::int64_t id) {
    return [id](const World& w) { return w.row(id).has_value(); };
  };
  r.phases = {
      {"buy",
       [](World& w) {
         w.feed.Add(w.feed.Signal(
             1, "buy", R"(,"entry_price":100,"stop_loss_price":90,"take_profit_price":130)"));
       },
       executed(1), 1, Effects{.orders = 1, .opens = 1, .tradeRows = 1}},
      {"exit half",
       [](World& w) { w.feed.Add(w.feed.Signal(2, "sell", R"(,"close_fraction":0.5)")); },
       executed(2), 2, Effects{.orders = 1, .updates = 1}},
      {"exit the rest", [](World& w) { w.feed.Add(w.feed.Signal(3, "exit", "")); }, executed(3), 3,
       Effects{.orders = 1, .closes = 1}},
  };
  return r;
}

// The user adopts what they hold by hand, with a stop; the desktop's protection takes half of it
// at its target and trails the stop of the rest; the user closes the rest by hand.
Road adoptProtectClose(std::string name, Venue venue) {
  Road r{.name = std::move(name), .venue = venue};
  r.seed = [](World& w) {
    w.userHeld = 0.02;
    if (w.futures) w.futures->Hold("BTCUSDT", 0.02, 100);
    if (w.spot) w.spot->SetFree("BTC", 0.02);
    w.extraEnv = {
        {"ZELVOR_LOCAL_PROTECTION", "true"},       {"ZELVOR_PROTECTION_MODE", "basic"},
        {"ZELVOR_LOCAL_PARTIAL_TARGET_PCT", "5"},  {"ZELVOR_LOCAL_PARTIAL_CLOSE_PCT", "50"},
        {"ZELVOR_LOCAL_TRAIL_ACTIVATE_PCT", "10"}, {"ZELVOR_LOCAL_TRAIL_GIVEBACK_PCT", "2"},
        {"ZELVOR_LOCAL_BREAKEVEN_PCT", "50"}};
  };
  auto qty = [](double want) {
    return [want](const World& w) {
      const std::vector<store::Twin> t = w.twins();
      return t.size() == 1 && std::fabs(t[0].Qty - want) < 1e-9;
    };
  };
  r.phases = {
      {"adopt",
       [](World& w) {
         w.post("/positions/adopt",
                base::Sprintf(R"({"agent_slug":"alpha","connection_id":%q,"symbol":"BTCUSDT",)"
                              R"("side":"long","qty":0.02,"entry_price":100,"stop_loss":90})",
                              w.connection()));
       },
       qty(0.02), 0, Effects{.opens = 1, .tradeRows = 1}, true},
      {"partial take-profit", [](World& w) { w.setMark(106); }, qty(0.01), 0,
       Effects{.orders = 1, .updates = 1}},
      {"trail the stop", [](World& w) { w.setMark(112); },
       [](const World& w) {
         const std::vector<store::Twin> t = w.twins();
         return t.size() == 1 && t[0].Stop && *t[0].Stop > 100;
       },
       0, Effects{.updates = 1}},
      {"close by hand",
       [](World& w) {
         w.post("/positions/close",
                base::Sprintf(R"({"symbol":"BTCUSDT","connection_id":%q})", w.connection()));
       },
       [](const World& w) { return w.twins().empty(); }, 0, Effects{.orders = 1, .closes = 1},
       true},
  };
  return r;
}

// A buy with its stop, and the stop the venue then fills: the settlement of the filled stop
// retires the twin, reports the close and closes the trade row.
Road stopFilled(std::string name) {
  Road r{.name = std::move(name), .venue = Venue::kSpot};
  r.phases = {
      {"buy",
       [](World& w) {
         w.feed.Add(w.feed.Signal(1, "buy", R"(,"entry_price":100,"stop_loss_price":90)"));
       },
       [](const World& w) { return w.row(1).has_value(); }, 1,
       Effects{.orders = 1, .opens = 1, .tradeRows = 1}},
      {"the venue fills the stop",
       [](World& w) {
         for (const auto& o : w.spot->RestingStops()) w.spot->FireStop(o.id);
       },
       [](const World& w) { return w.twins().empty(); }, 0, Effects{.closes = 1}, false, 1},
  };
  return r;
}

TEST_F(CrashPoints, AStopFilledOnSpotAfterEachWrite) {
  crashEverywhere(stopFilled("spot stop filled"), Share::kWrites);
}

TEST_F(CrashPoints, ACycleOnFuturesAfterOddWrites) {
  crashEverywhere(cycle("futures cycle", Venue::kFutures), Share::kOddWrites);
}
TEST_F(CrashPoints, ACycleOnFuturesAfterEvenWrites) {
  crashEverywhere(cycle("futures cycle", Venue::kFutures), Share::kEvenWrites);
}
TEST_F(CrashPoints, ACycleOnFuturesAfterVenueRequestsAndReports) {
  crashEverywhere(cycle("futures cycle", Venue::kFutures), Share::kRequests);
}

TEST_F(CrashPoints, ACycleOnSpotAfterOddWrites) {
  crashEverywhere(cycle("spot cycle", Venue::kSpot), Share::kOddWrites);
}
TEST_F(CrashPoints, ACycleOnSpotAfterEvenWrites) {
  crashEverywhere(cycle("spot cycle", Venue::kSpot), Share::kEvenWrites);
}
TEST_F(CrashPoints, ACycleOnSpotAfterVenueRequestsAndReports) {
  crashEverywhere(cycle("spot cycle", Venue::kSpot), Share::kRequests);
}

TEST_F(CrashPoints, AnAdoptionOnFuturesAfterOddWrites) {
  crashEverywhere(adoptProtectClose("futures adoption", Venue::kFutures), Share::kOddWrites);
}
TEST_F(CrashPoints, AnAdoptionOnFuturesAfterEvenWrites) {
  crashEverywhere(adoptProtectClose("futures adoption", Venue::kFutures), Share::kEvenWrites);
}
TEST_F(CrashPoints, AnAdoptionOnFuturesAfterVenueRequestsAndReports) {
  crashEverywhere(adoptProtectClose("futures adoption", Venue::kFutures), Share::kRequests);
}

TEST_F(CrashPoints, AnAdoptionOnSpotAfterOddWrites) {
  crashEverywhere(adoptProtectClose("spot adoption", Venue::kSpot), Share::kOddWrites);
}
TEST_F(CrashPoints, AnAdoptionOnSpotAfterEvenWrites) {
  crashEverywhere(adoptProtectClose("spot adoption", Venue::kSpot), Share::kEvenWrites);
}
TEST_F(CrashPoints, AnAdoptionOnSpotAfterVenueRequestsAndReports) {
  crashEverywhere(adoptProtectClose("spot adoption", Venue::kSpot), Share::kRequests);
}

}  // namespace crash_points_test
}  // namespace zelvor::app
