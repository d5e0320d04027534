#include "app/sim/account_sim.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/program_run_test.h"
#include "app/road_test.h"
#include "app/test_helpers.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "broker/risk.h"
#include "net/client.h"
#include "store/logs.h"
#include "store/order_intents.h"
#include "store/report_outbox.h"
#include "store/resting_orders.h"
#include "store/twin_store.h"
#include "testing/fake_binance.h"
#include "testing/fake_binance_spot.h"
#include "testing/fake_cloud.h"
#include "testing/fake_deribit.h"
#include "timeutil/timeutil.h"
#include "vault/key.h"
#include "vault/vault.h"
#include "zelvor/reports.h"

namespace zelvor::app::sim {
namespace {

using program_run_test::Clock;
using program_run_test::CrashAt;
using program_run_test::CrashSwitch;
using program_run_test::ProgramRun;

constexpr std::string_view kPassphrase = "account simulation passphrase";
constexpr std::string_view kSymbol = "BTCUSDT";
// Deribit's perpetual, traded on testnet by hand.
constexpr std::string_view kPerpetual = "BTC-PERPETUAL";
constexpr std::string_view kOpenRoute = "/api/v1/real-executions/open";
constexpr std::string_view kCloseRoute = "/api/v1/real-executions/close";
constexpr std::string_view kFailureRoute = "/api/v1/real-executions/failure";
// The header that marks the user's own requests to the venue (never a crash point).
constexpr std::string_view kHandHeader = "X-Sim-Hand";
constexpr double kEps = 1e-9;

// Two connections of this app on the one account, each following its agent, so much a signal.
struct Follow {
  std::string agent;
  double quantity = 0;
};
const std::vector<Follow> kFollows = {{"alpha", 0.02}, {"beta", 0.03}};

// Passes after each step (30 s of the program's clock each), and at most to settle at the end.
constexpr int kStepPasses = 2;
constexpr int kSettlePasses = 40;
// How long the program's longest wait lasts (a stop whose cancel cannot be settled): the settling
// at the end lets that much time pass, so that every wait has ended.
const base::Duration kLongestWait = base::Hour * 7;

std::string stateParent() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
             ? std::string("/dev/shm")
             : std::filesystem::temp_directory_path().string();
}

// Remembers scrypt's answer per passphrase: every start of the program derives the vault key again.
base::Result<std::string> rememberedKey(std::string_view passphrase) {
  static std::mutex mu;
  static std::map<std::string, std::string, std::less<>> keys;
  std::lock_guard lock(mu);
  if (auto it = keys.find(passphrase); it != keys.end()) return it->second;
  base::Result<std::string> key = vault::DeriveKey(passphrase, vault::kKeyDerivation);
  if (key) keys.emplace(std::string(passphrase), *key);
  return key;
}

// ---- durations as steps spell them: "90s", "10m", "3h", "100d" ----

std::optional<base::Duration> durationOf(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  auto n = base::ParseInt(text.substr(0, text.size() - 1));
  if (!n || *n < 0) return std::nullopt;
  switch (text.back()) {
    case 's':
      return base::Second * *n;
    case 'm':
      return base::Minute * *n;
    case 'h':
      return base::Hour * *n;
    case 'd':
      return base::Hour * (24 * *n);
  }
  return std::nullopt;
}

// ---- the generator ----

// A deterministic source of choices: the same seed gives the same steps on every machine.
class Dice {
 public:
  explicit Dice(std::uint64_t seed) : g_(seed) {}
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : g_() % n; }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
  template <typename T>
  T pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  std::mt19937_64 g_;
};

std::string signalStep(Dice& d) {
  const std::string agent = d.pick(std::vector<std::string>{"alpha", "beta"});
  const std::uint64_t r = d.below(100);
  const char* action = r < 40 ? "buy" : r < 60 ? "half" : r < 85 ? "exit" : "sell";
  return "signal " + agent + " " + action;
}

std::string userStep(Dice& d) {
  const std::uint64_t r = d.below(100);
  if (r < 50) return "user buy " + d.pick(std::vector<std::string>{"0.01", "0.02", "0.005"});
  if (r < 75) return "user sell " + d.pick(std::vector<std::string>{"0.01", "0.005"});
  return "user close";
}

// Deribit's perpetual is traded by hand through the program: an entry, a close of half, a close.
std::string handEntryStep(Dice& d) {
  const std::uint64_t r = d.below(100);
  return r < 50 ? "enter alpha" : r < 70 ? "close alpha half" : "close alpha";
}

std::string deribitUserStep(Dice& d) {
  const std::uint64_t r = d.below(100);
  if (r < 50) return "user buy " + d.pick(std::vector<std::string>{"50", "100", "200"});
  if (r < 75) return "user sell " + d.pick(std::vector<std::string>{"50", "100"});
  return "user close";
}

std::string waitStep(Dice& d) {
  static const std::vector<std::string> kWaits = {"1s",  "5s",  "20s", "45s", "90s", "3m",
                                                  "10m", "31m", "2h",  "7h",  "1d",  "3d",
                                                  "8d",  "31d", "91d", "100d"};
  return "wait " + d.pick(kWaits);
}

std::string faultStep(Venue venue, Dice& d) {
  static const std::vector<std::string> kCancels = {"429", "-2011", "503", "drop"};
  static const std::vector<std::string> kLate = {"5s", "90s", "10m", "1h"};
  if (venue == Venue::kDeribit) {
    switch (d.below(4)) {
      case 0:
        return base::Sprintf("fault cancel refused %s x%d",
                             d.pick(std::vector<std::string>{"429", "drop"}), 1 + d.below(4));
      case 1:
        return "fault order answer lost";
      case 2:
        return "fault order late " + d.pick(kLate);
      default:
        return base::Sprintf("fault venue down x%d", 1 + d.below(4));
    }
  }
  const std::uint64_t r = d.below(venue == Venue::kFutures ? 8 : 5);
  switch (r) {
    case 0:
      return base::Sprintf("fault cancel refused %s x%d", d.pick(kCancels), 1 + d.below(4));
    case 1:
      return "fault stop late " + d.pick(kLate);
    case 2:
      return "fault order answer lost";
    case 3:
      return "fault order refused " + d.pick(std::vector<std::string>{"429", "503"});
    case 4:
      return base::Sprintf("fault venue down x%d", 1 + d.below(4));
    case 5:
      return "fault order late " + d.pick(kLate);
    case 6:
      return "fault stop answer lost";
    default:
      return "fault cancel answer lost";
  }
}

}  // namespace

std::string VenueName(Venue venue) {
  switch (venue) {
    case Venue::kSpot:
      return "spot";
    case Venue::kFutures:
      return "futures";
    case Venue::kDeribit:
      return "deribit";
  }
  return "";
}

std::optional<Venue> VenueNamed(std::string_view name) {
  for (Venue v : {Venue::kSpot, Venue::kFutures, Venue::kDeribit}) {
    if (name == VenueName(v)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Generate(Venue venue, std::uint64_t seed) {
  Dice d(seed);
  std::vector<std::string> steps;
  const std::size_t n = 10 + d.below(21);
  double price = 100;
  int sinceCrash = -1;  // steps since a crash left the program down (-1: it runs)
  while (steps.size() < n) {
    if (sinceCrash >= 0 && (sinceCrash >= 3 || d.chance(40))) {
      steps.push_back("restart");
      sinceCrash = -1;
      continue;
    }
    if (sinceCrash >= 0) ++sinceCrash;
    // While the program is down the user is the likelier to trade by hand (they see it stopped).
    if (sinceCrash > 0 && d.chance(45)) {
      steps.push_back(venue == Venue::kDeribit ? deribitUserStep(d) : userStep(d));
      continue;
    }
    const std::uint64_t r = d.below(100);
    if (r < 32) {
      steps.push_back(venue == Venue::kDeribit ? handEntryStep(d) : signalStep(d));
    } else if (r < 47) {
      steps.push_back(venue == Venue::kDeribit ? deribitUserStep(d) : userStep(d));
    } else if (r < 60) {
      const double move = static_cast<double>(1 + d.below(12)) / 100.0;
      price = std::clamp(std::round(price * (d.chance(55) ? 1 - move : 1 + move)), 60.0, 160.0);
      steps.push_back(base::Sprintf("price %v", price));
    } else if (r < 71) {
      steps.push_back(waitStep(d));
    } else if (r < 77) {
      if (sinceCrash >= 0) continue;
      steps.push_back(d.chance(50) ? base::Sprintf("crash after write %d", 1 + d.below(8))
                                   : base::Sprintf("crash after venue request %d", 1 + d.below(2)));
      sinceCrash = 0;
    } else if (r < 80) {
      steps.push_back("restart");
      sinceCrash = -1;
    } else {
      steps.push_back(faultStep(venue, d));
    }
  }
  return steps;
}

namespace {

// ---- the world ----

// Where an order of the account came from.
struct Owner {
  enum Kind { kUser, kEntry, kReduce, kNone } kind = kNone;
  std::string connection;
  std::int64_t signal = 0;  // an entry's signal
};

class World {
 public:
  explicit World(Venue venue) : venue_(venue) {}
  ~World() {
    run_.reset();
    if (optedIn_) ::unsetenv("ZELVOR_DERIBIT_PERPS_TESTNET");
    vault::SetKeyFromPassphraseForTest(nullptr);
  }

  Verdict Run(const std::vector<std::string>& steps) {
    vault::SetKeyFromPassphraseForTest(rememberedKey);
    if (!build()) return verdict_;
    if (!start()) return verdict_;
    for (std::size_t i = 0; i < steps.size() && !verdict_.failed; ++i) {
      step_ = i + 1;
      closingAtAction_ = closingUnknown();
      if (!apply(steps[i])) {
        fail("step does not read", "step " + steps[i]);
        break;
      }
      runPasses(kStepPasses);
      if (!verdict_.failed) checkAlways();
      if (std::getenv("ACCOUNT_SIM_TRACE") != nullptr) trace(steps[i]);
    }
    if (!verdict_.failed) {
      step_ = steps.size();
      settle();
    }
    run_.reset();
    if (verdict_.failed || std::getenv("ACCOUNT_SIM_TRACE") != nullptr) {
      const std::vector<std::string> lines = logs_.Lines();
      const std::size_t from =
          lines.size() > 60 && !std::getenv("ACCOUNT_SIM_TRACE") ? lines.size() - 60 : 0;
      for (std::size_t i = from; i < lines.size(); ++i) verdict_.log += lines[i] + "\n";
    }
    return verdict_;
  }

 private:
  // ACCOUNT_SIM_TRACE=1 shows the account after each step (when looking into a sequence).
  void trace(const std::string& step) const {
    std::string line =
        base::Sprintf("%-34s %s held %v user %v", step, run_ ? "up  " : "down", held(), user_);
    for (const auto& [c, s] : share_) line += base::Sprintf(" %s %v", c, s);
    for (const Resting& r : resting()) line += base::Sprintf(" [rests %s %v]", r.client, r.qty);
    for (const store::Twin& t : twins()) {
      line += base::Sprintf(" {twin %s %s %v}", t.ConnectionID, t.Side, t.Qty);
    }
    std::cerr << line << "\n";
    if (std::string(std::getenv("ACCOUNT_SIM_TRACE")) == "2") {
      for (const std::string& f :
           {dir_.File("twins.json"), store::OrderIntentsPathFor(dir_.File("seen.json")),
            store::RestingOrdersPathFor(dir_.File("twins.json"))}) {
        std::cerr << "  " << f << ": " << base::ReadFile(f).value_or("-") << "\n";
      }
    }
  }

  // ---- building and running ----

  std::string connection(std::size_t i) const {
    const char* prefix = venue_ == Venue::kSpot ? "bs" : venue_ == Venue::kFutures ? "bn" : "db";
    return base::Sprintf("%s-%d", prefix, i + 1);
  }
  // Deribit's perpetual has one connection of this app; the Binance accounts two.
  std::vector<Follow> follows() const {
    return deribit_ || venue_ == Venue::kDeribit ? std::vector<Follow>{{"alpha", 100}} : kFollows;
  }
  std::string symbol() const {
    return venue_ == Venue::kDeribit ? std::string(kPerpetual) : std::string(kSymbol);
  }
  std::string venueURL() const {
    return spot_ ? spot_->URL() : futures_ ? futures_->URL() : deribit_->URL();
  }
  ::zelvor::testing::ScriptedServer& venueServer() const {
    return spot_ ? spot_->Server() : futures_ ? futures_->Server() : deribit_->HTTP();
  }

  bool build() {
    auto c = ::zelvor::testing::FakeCloud::Start();
    if (!c) return fail("world", c.error().Text());
    cloud_ = std::move(*c);
    if (venue_ == Venue::kSpot) {
      auto v = ::zelvor::testing::FakeBinanceSpot::Start();
      if (!v) return fail("world", v.error().Text());
      spot_ = std::move(*v);
      spot_->SetFree("USDT", 1000000);
    } else if (venue_ == Venue::kFutures) {
      auto v = ::zelvor::testing::FakeBinanceFutures::Start();
      if (!v) return fail("world", v.error().Text());
      futures_ = std::move(*v);
      futures_->SetClock([] { return timeutil::Now(); });
    } else {
      // The user's opt-in to trading the perpetual on testnet, read from the environment.
      ::setenv("ZELVOR_DERIBIT_PERPS_TESTNET", "1", 1);
      optedIn_ = true;
      const std::string conn = connection(0);
      auto v = ::zelvor::testing::FakeDeribit::Start(
          {.client_id = conn + "-key", .client_secret = conn + "-secret"});
      if (!v) return fail("world", v.error().Text());
      deribit_ = std::move(*v);
      deribit_->SetInstrument({.name = std::string(kPerpetual),
                               .kind = "future",
                               .tick_size = 0.5,
                               .min_trade_amount = 10});
    }
    setMark(100);
    cloud_->SetCredentials("trader@example.com", "pw");
    std::string agents, config;
    testing::RoadVault vault;
    const std::string broker = spot_ ? "binance_spot" : futures_ ? "binance" : "deribit";
    const bool testnet = deribit_ != nullptr;
    const std::vector<Follow> fs = follows();
    for (std::size_t i = 0; i < fs.size(); ++i) {
      const Follow& f = fs[i];
      const std::string conn = connection(i);
      feeds_.try_emplace(f.agent, cloud_.get(), f.agent);
      const std::string sep = i == 0 ? "" : ",";
      agents +=
          sep + base::Sprintf(R"({"slug":%q,"name":%q,"is_followed":true})", f.agent, f.agent);
      config += sep + base::Sprintf(R"({"agent_slug":%q,"connection_id":%q,)"
                                    R"("subscription_id":"sub-%d","broker_type":%q,)"
                                    R"("agent_name":%q,"is_testnet":%t,)"
                                    R"("quantity_type":"fixed","quantity_value":%v})",
                                    f.agent, conn, i + 1, broker, f.agent, testnet, f.quantity);
      vault.connections.push_back({conn,
                                   {.APIKey = conn + "-key",
                                    .APISecret = conn + "-secret",
                                    .IsTestnet = testnet,
                                    .BaseURL = venueURL()}});
      vault.acks.push_back({f.agent, conn});
      share_[conn] = 0;
    }
    cloud_->SetAgents(testing::ParseForRoad("[" + agents + "]"));
    cloud_->SetExecutionConfig(testing::ParseForRoad("[" + config + "]"));
    testing::WriteRoadVault(dir_, kPassphrase, vault);
    venueServer().AfterServe([this](const net::Request& req, const std::string& path) {
      if (req.headers.Get(std::string(kHandHeader)).empty()) switch_.VenueServed(req, path);
    });
    cloud_->Server().AfterServe([this](const net::Request& req, const std::string& path) {
      switch_.CloudServed(req, path);
    });
    switch_.Arm(CrashAt::kWrite, 0);
    return true;
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> vars =
        testing::RoadEnv(dir_, cloud_->URL(), std::string(kPassphrase));
    vars["ZELVOR_AUTOEXEC_AGENTS"] = deribit_ ? "alpha" : "alpha,beta";
    vars["ZELVOR_LOCAL_API_ADDR"] = testing::kAnyLoopbackPort;
    if (deribit_) vars["ZELVOR_DERIBIT_PERPS_TESTNET"] = "1";
    // The desktop's own protection runs as a user would have it: it takes part of a holding at
    // its target, trails the stop of the rest, and settles a leg it finds closed at the venue.
    vars["ZELVOR_LOCAL_PROTECTION"] = "true";
    vars["ZELVOR_PROTECTION_MODE"] = "basic";
    vars["ZELVOR_LOCAL_PARTIAL_TARGET_PCT"] = "5";
    vars["ZELVOR_LOCAL_PARTIAL_CLOSE_PCT"] = "50";
    vars["ZELVOR_LOCAL_TRAIL_ACTIVATE_PCT"] = "10";
    vars["ZELVOR_LOCAL_TRAIL_GIVEBACK_PCT"] = "2";
    return vars;
  }

  bool start() {
    run_ = std::make_unique<ProgramRun>(env(), &clock_, [this] { return switch_.Dead(); });
    if (run_->Start()) {
      // The control API's address, as this run serves it.
      const std::vector<std::string> lines = logs_.Lines();
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string addr = testing::ServedControlAPI(*it);
        if (!addr.empty()) {
          api_ = addr;
          break;
        }
      }
      return true;
    }
    if (switch_.Dead()) {
      down();
      return true;
    }
    run_.reset();
    return fail("the program starts", "the program did not start");
  }

  // The program has ended at its crash point: it stays down until it is started again.
  void down() {
    run_.reset();
    switch_.Arm(CrashAt::kWrite, 0);
  }

  void runPasses(int n) {
    for (int i = 0; i < n && run_ && !verdict_.failed; ++i) {
      if (outagePasses_ > 0) lastDownStep_ = step_;
      if (outagePasses_ > 0 && --outagePasses_ == 0) switch_.Outage("");
      const bool ended = run_->Pass();
      seenByAPass_.clear();
      for (const Resting& r : resting()) seenByAPass_.insert(r.id);
      if (switch_.Dead()) {
        down();
        return;
      }
      if (!ended) {
        fail("every pass ends", "a pass of the program did not end");
        return;
      }
      landDueStops();
      if (outagePasses_ == 0) {
        ++passesSinceOutage_;
        for (auto& [c, n] : answeredSinceDrop_) ++n;
      }
    }
    if (run_) lastUpStep_ = step_;
  }

  // A stop the spot engine took late reaches the book once its time has come (and it was placed:
  // a placement after its time lands on the next pass, not at the end).
  void landDueStops() {
    if (futures_) futures_->CarryOutDue();
    if (spot_ && heldStopDue_ && clock_.Now() >= *heldStopDue_ && spot_->HoldsStop()) {
      if (const std::int64_t id = spot_->LandHeldStop()) landedLate_.insert(std::to_string(id));
      heldStopDue_.reset();
    }
    if (deribit_ && heldOrdersDue_ && clock_.Now() >= *heldOrdersDue_) {
      deribit_->LandHeldOrders();
      heldOrdersDue_.reset();
    }
  }

  // ---- the steps ----

  bool apply(const std::string& step) {
    const std::vector<std::string> w = base::Split(step, " ");
    if (w.empty()) return false;
    if (w[0] == "signal" && w.size() == 3 && !deribit_) return signal(w[1], w[2]);
    if ((w[0] == "enter" || w[0] == "close") && deribit_ && w.size() >= 2 && w[1] == "alpha") {
      return byHand(w);
    }
    if (w[0] == "user" && w.size() >= 2) return hand(w);
    if (w[0] == "price" && w.size() == 2) {
      auto p = base::ParseFloat(w[1]);
      if (!p || *p <= 0) return false;
      setMark(*p);
      fireCrossed(*p);
      return true;
    }
    if (w[0] == "wait" && w.size() == 2) {
      auto d = durationOf(w[1]);
      if (!d) return false;
      // The futures engine carries out what it holds when its time comes, not when the
      // program next asks: each at its own moment within the wait.
      const base::Time end = clock_.Now().Add(*d);
      while (futures_) {
        const std::optional<base::Time> due = futures_->NextDue();
        if (!due || end.Before(*due)) break;
        if (clock_.Now().Before(*due)) clock_.Advance(due->Sub(clock_.Now()));
        futures_->CarryOutDue();
      }
      if (clock_.Now().Before(end)) clock_.Advance(end.Sub(clock_.Now()));
      landDueStops();
      return true;
    }
    if (w[0] == "crash" && w.size() >= 4 && w[1] == "after") {
      auto n = base::ParseInt(w.back());
      if (!n || *n <= 0) return false;
      if (!run_) return true;  // it is down already
      if (w[2] == "write" && w.size() == 4) {
        switch_.Arm(CrashAt::kWrite, static_cast<int>(*n));
      } else if (w[2] == "venue" && w.size() == 5 && w[3] == "request") {
        switch_.Arm(CrashAt::kVenue, static_cast<int>(*n));
      } else {
        return false;
      }
      return true;
    }
    if (step == "restart") {
      run_.reset();
      switch_.Arm(CrashAt::kWrite, 0);
      return start();
    }
    if (w[0] == "fault") return fault(w);
    return false;
  }

  bool signal(const std::string& agent, const std::string& kind) {
    if (!feeds_.contains(agent)) return false;
    const double p = mark_;
    std::string action, extra;
    if (kind == "buy") {
      action = "buy";
      extra = base::Sprintf(R"(,"entry_price":%v,"stop_loss_price":%v)", p, stopBelow(p));
      if (futures_) extra += base::Sprintf(R"(,"take_profit_price":%v)", std::round(p * 1.3));
    } else if (kind == "sell") {
      action = "sell";
      extra = base::Sprintf(R"(,"entry_price":%v,"stop_loss_price":%v)", p, stopAbove(p));
    } else if (kind == "half") {
      action = "sell";
      extra = R"(,"close_fraction":0.5)";
    } else if (kind == "exit") {
      action = "exit";
    } else {
      return false;
    }
    const int id = ++signals_;
    signalsOf_[agent].push_back(id);
    feeds_.at(agent).Add(
        base::Sprintf(R"({"id":%d,"symbol":%q,"action":%q,"status":"active","created_at":%q,)"
                      R"("fleet_agent_slug":%q,"confidence":0.8%s})",
                      id, kSymbol, action, timeutil::Now().RFC3339Nano(), agent, extra));
    return true;
  }
  double stopBelow(double p) const { return std::round(p * 93) / 100; }
  double stopAbove(double p) const { return std::round(p * 107) / 100; }

  // An entry or close by hand through the program's control API (Deribit's perpetual).
  bool byHand(const std::vector<std::string>& w) {
    std::string path, body;
    if (w[0] == "enter" && w.size() == 2) {
      path = "/positions/enter";
      body = base::Sprintf(R"({"agent_slug":"alpha","symbol":%q,"side":"long",)"
                           R"("quantity":100,"stop_loss":%v})",
                           kPerpetual, std::round(mark_ * 0.93 * 2) / 2);
    } else if (w[0] == "close" && (w.size() == 2 || (w.size() == 3 && w[2] == "half"))) {
      path = "/positions/close";
      body = base::Sprintf(R"({"symbol":%q,"connection_id":%q%s})", kPerpetual, connection(0),
                           w.size() == 3 ? R"(,"percentage":50)" : "");
    } else {
      return false;
    }
    if (!run_ || api_.empty()) return true;  // nobody to ask while the program is down
    net::Client http;
    net::Request req;
    req.method = "POST";
    req.url = "http://" + api_ + path;
    req.headers.Set("X-Local-Token", base::ReadFile(dir_.File("token")).value_or(""));
    req.body = std::move(body);
    (void)http.Do(base::Background(), req);
    return true;
  }

  // The user's own market order of the perpetual at Deribit (its web interface): it moves the
  // position at once and is among the account's trades.
  bool deribitHand(const std::vector<std::string>& w) {
    const double size = deribit_->PositionSize(std::string(kPerpetual));
    double d = 0;
    if ((w[1] == "buy" || w[1] == "sell") && w.size() == 3) {
      auto q = base::ParseFloat(w[2]);
      if (!q || *q <= 0) return false;
      d = w[1] == "buy" ? *q : -std::min(*q, user_);
    } else if (w[1] == "close" && w.size() == 2) {
      d = -size;
    } else {
      return false;
    }
    if (d == 0) return true;
    deribit_->TradeByHand(std::string(kPerpetual), d > 0 ? "buy" : "sell", std::fabs(d));
    if (w[1] == "close") {
      for (const store::Twin& t : twins()) {
        twinsAtUserClose_.insert(t.ConnectionID + "|" + t.EntryClientOrderID + "|" + t.Side);
      }
      closes_.insert("user-close");
      user_ = 0;
      for (auto& [c, s] : share_) {
        if (std::fabs(s) > kEps) dropped(c, "user");
        s = 0;
      }
    } else {
      user_ = std::max(0.0, user_ + d);
    }
    return true;
  }

  // The user's own market order at the venue, under the user's own id.
  bool hand(const std::vector<std::string>& w) {
    if (deribit_) return deribitHand(w);
    double qty = 0;
    bool buy = false;
    if (w[1] == "buy" && w.size() == 3) {
      auto q = base::ParseFloat(w[2]);
      if (!q || *q <= 0) return false;
      qty = *q;
      buy = true;
    } else if (w[1] == "sell" && w.size() == 3) {
      auto q = base::ParseFloat(w[2]);
      if (!q || *q <= 0) return false;
      // The user sells of their own only.
      qty = std::min(*q, user_);
    } else if (w[1] == "close" && w.size() == 2) {
      // Everything the account holds that can be sold: the user's and this app's.
      if (spot_) {
        qty = spot_->Wallet("BTC").free;
      } else {
        const double amt = futures_->PositionAmt(std::string(kSymbol));
        qty = std::fabs(amt);
        buy = amt < 0;
      }
    } else {
      return false;
    }
    qty = std::floor(qty * 100000 + 1e-6) / 100000;
    if (qty <= 0) return true;
    net::Client http;
    net::Request req;
    req.method = "POST";
    req.url = venueURL() + (spot_ ? "/api/v3/order" : "/fapi/v1/order");
    req.headers.Set("X-MBX-APIKEY", "user-key");
    req.headers.Set(std::string(kHandHeader), "1");
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    const std::string id = base::Sprintf("user-%d", ++handOrders_);
    if (spot_ && w[1] == "close") {
      for (const auto& [c, sh] : share_) lockedAtClose_[id][c] = lockedBy(c);
    }
    req.body = base::Sprintf("symbol=%s&side=%s&type=MARKET&quantity=%v&newClientOrderId=%s",
                             kSymbol, buy ? "BUY" : "SELL", qty, id);
    if (futures_ && w[1] == "close") req.body += "&reduceOnly=true";
    (void)http.Do(base::Background(), req);
    if (w[1] == "close") {
      closes_.insert(id);
      closeHolders_[id] = {user_, share_};
      // The records the user's close finds: a record made after it is of a later entry.
      for (const store::Twin& t : twins()) {
        twinsAtUserClose_.insert(t.ConnectionID + "|" + t.EntryClientOrderID + "|" + t.Side);
      }
    }
    return true;
  }

  void setMark(double p) {
    mark_ = p;
    if (spot_) spot_->SetMark(std::string(kSymbol), p);
    if (futures_) futures_->SetMark(std::string(kSymbol), p);
    testing::SetRoadPrice(*cloud_, p);
    if (deribit_) {
      deribit_->SetTicker(std::string(kPerpetual),
                          {.mark = p, .bid = p - 0.5, .ask = p + 0.5, .index = p});
      // The independent price an entry by hand is checked against.
      cloud_->SetMarketData("/api/v1/helmward/market/price",
                            testing::ParseForRoad(base::Sprintf(
                                R"({"symbol":%q,"price":%v,"source":"test"})", kPerpetual, p)));
    }
  }

  // The price has reached these stops and take-profits: the venue fires them.
  void fireCrossed(double p) {
    if (spot_) {
      for (const auto& o : spot_->RestingStops()) {
        if (o.trigger >= p - kEps) (void)spot_->FireStop(o.id);
      }
      return;
    }
    if (deribit_) {
      for (const auto& o : deribit_->Resting()) {
        const bool stop = o.order_type == "stop_market";
        if (!stop && o.order_type != "take_market") continue;
        const bool sell = o.direction == "sell";
        const double t = o.trigger_price;
        const bool crossed =
            stop ? (sell ? t >= p - kEps : t <= p + kEps) : (sell ? t <= p + kEps : t >= p - kEps);
        if (!crossed) continue;
        // The order a trigger creates is not among those placed through the API: its fill is
        // booked from what it moved.
        const double before = held();
        (void)deribit_->FireTrigger(o.order_id);
        const double moved = std::fabs(held() - before);
        if (moved > kEps) firedFills_.push_back({"fired-" + o.order_id, o.label, !sell, moved});
      }
      return;
    }
    for (const auto& o : futures_->RestingAlgoOrders()) {
      const double t = base::ParseFloat(o.trigger).value_or(0);
      const bool stop = o.type == "STOP_MARKET";
      const bool sell = o.side == "SELL";
      const bool crossed =
          stop ? (sell ? t >= p - kEps : t <= p + kEps) : (sell ? t <= p + kEps : t >= p - kEps);
      if (crossed) (void)futures_->FireAlgoOrder(o.id);
    }
  }

  std::string cancelRoute() const {
    return spot_ ? "/api/v3/order" : futures_ ? "/fapi/v1/algoOrder" : "/api/v2/private/cancel";
  }

  // The orders the program asked the venue to cancel since the last look.
  std::set<std::string> cancelsAskedSinceLastLook() {
    const std::vector<::zelvor::testing::RecordedRequest> asked =
        venueServer().RequestsTo(cancelRoute());
    if (asked.size() < cancelsLooked_) cancelsLooked_ = 0;
    std::set<std::string> out;
    for (std::size_t i = cancelsLooked_; i < asked.size(); ++i) {
      if (asked[i].method != (deribit_ ? "GET" : "DELETE")) continue;
      for (const std::string& kv : base::Split(asked[i].query + "&" + asked[i].body, "&")) {
        const std::size_t eq = kv.find('=');
        if (eq != std::string::npos) out.insert(kv.substr(eq + 1));
      }
    }
    cancelsLooked_ = asked.size();
    return out;
  }

  bool fault(const std::vector<std::string>& w) {
    const std::string what = base::Join(std::vector<std::string>(w.begin() + 1, w.end()), " ");
    const std::string orderRoute = spot_ ? "/api/v3/order" : "/fapi/v1/order";
    const std::string cancelRoute = this->cancelRoute();
    const std::string cancelMethod = deribit_ ? "GET" : "DELETE";
    const ::zelvor::testing::Answer unavailable =
        ::zelvor::testing::Answer::Text(503, "Service Unavailable");
    auto answerOf = [&](const std::string& code) -> std::optional<::zelvor::testing::Answer> {
      if (code == "429" && deribit_) {
        return ::zelvor::testing::Answer::JSON(
            429, R"({"jsonrpc":"2.0","error":{"code":10028,"message":"too_many_requests"}})");
      }
      if (code == "429") {
        return ::zelvor::testing::Answer::JSON(429, R"({"code":-1003,"msg":"Too many requests."})");
      }
      if (code == "503") return unavailable;
      if (code == "-2011") {
        return ::zelvor::testing::Answer::JSON(400,
                                               R"({"code":-2011,"msg":"Unknown order sent."})");
      }
      return std::nullopt;
    };
    if (w.size() == 5 && w[1] == "cancel" && w[2] == "refused" && w[4].starts_with("x")) {
      auto n = base::ParseInt(w[4].substr(1));
      if (!n || *n <= 0) return false;
      for (int i = 0; i < *n; ++i) {
        if (w[3] == "drop") {
          venueServer().DropNext(cancelMethod, cancelRoute);
        } else if (auto a = answerOf(w[3])) {
          venueServer().Once(cancelMethod, cancelRoute, *a);
        } else {
          return false;
        }
      }
      return true;
    }
    if (w.size() == 4 && w[1] == "stop" && w[2] == "late") {
      auto d = durationOf(w[3]);
      if (!d) return false;
      if (spot_) {
        spot_->HoldNextStop();
        heldStopDue_ = clock_.Now().Add(*d);
      } else {
        futures_->AnswerConditionalThenRestAfter(unavailable, *d);
      }
      return true;
    }
    if (deribit_ && what == "order answer lost") {
      deribit_->LoseOrderAnswers(1);
      return true;
    }
    if (deribit_ && w.size() == 4 && w[1] == "order" && w[2] == "late") {
      auto d = durationOf(w[3]);
      if (!d) return false;
      deribit_->HoldOrders(1);
      heldOrdersDue_ = clock_.Now().Add(*d);
      return true;
    }
    if (what == "order answer lost") {
      if (spot_) {
        spot_->CarryOutThenAnswerMarket(unavailable);
      } else {
        futures_->CarryOutThenAnswer(unavailable);
      }
      return true;
    }
    if (w.size() == 4 && w[1] == "order" && w[2] == "refused") {
      auto a = answerOf(w[3]);
      if (!a) return false;
      venueServer().Once("POST", orderRoute, *a);
      return true;
    }
    if (w.size() == 4 && w[1] == "venue" && w[2] == "down" && w[3].starts_with("x")) {
      auto n = base::ParseInt(w[3].substr(1));
      if (!n || *n <= 0) return false;
      switch_.Outage(venueURL());
      outagePasses_ = static_cast<int>(*n) + 1;
      passesSinceOutage_ = 0;
      return true;
    }
    // Faults only the futures fake carries out.
    if (!futures_) return w.size() >= 3;  // a fault of another venue's does nothing
    if (w.size() == 4 && w[1] == "order" && w[2] == "late") {
      auto d = durationOf(w[3]);
      if (!d) return false;
      futures_->AnswerThenCarryOutAfter(unavailable, *d);
      return true;
    }
    if (what == "stop answer lost") {
      futures_->CarryOutConditionalThenAnswer(unavailable);
      return true;
    }
    if (what == "cancel answer lost") {
      futures_->CarryOutCancelThenAnswer(unavailable);
      return true;
    }
    return false;
  }

  // ---- what the venue did, by whom ----

  // The order's owner by its client order id.
  Owner ownerOf(const std::string& id, const std::string& venueID = "") const {
    if (id.starts_with("user-")) return {Owner::kUser};
    if (auto it = learnt_.find(id); it != learnt_.end()) return it->second;
    // Deribit's one connection: its entries by hand carry a nonce of their own.
    if (deribit_) {
      if (id.starts_with("zv")) return {Owner::kEntry, connection(0), 0};
      return {Owner::kReduce, connection(0)};
    }
    for (std::size_t i = 0; i < kFollows.size(); ++i) {
      const std::string conn = connection(i);
      auto sig = signalsOf_.find(kFollows[i].agent);
      if (sig != signalsOf_.end()) {
        for (std::int64_t s : sig->second) {
          for (int tries = 0; tries < 8; ++tries) {
            const std::string key =
                tries == 0 ? base::Sprintf("%d", s) : base::Sprintf("%d#%d", s, tries);
            if (broker::EntryClientOrderID(conn, kFollows[i].agent, key) == id) {
              return {Owner::kEntry, conn, s};
            }
          }
        }
      }
      if (broker::ProtectiveIDOf(id, conn) || id.starts_with("zt" + broker::ConnectionTag(conn))) {
        return {Owner::kReduce, conn};
      }
    }
    // An id that names no connection (an earlier form) is the connection's whose record names
    // the order; learnt once, it stays known after the record is gone.
    for (const store::Twin& t : twins()) {
      if ((!venueID.empty() && t.ProtectOrderID == venueID) || t.UnconfirmedStopClientID == id ||
          t.TPClientOrderID == id) {
        return learnt_[id] = Owner{Owner::kReduce, t.ConnectionID};
      }
    }
    return {};
  }

  // One fill the venue made: the order's client id, whether it bought, how much more it filled.
  struct Fill {
    std::string key;  // the venue's order id
    std::string client;
    bool buy = false;
    double qty = 0;
    bool late = false;  // carried out by the venue's engine after it answered, on its own time
  };

  // The fills since the last look, in the order they were made: the user's and the stops fired
  // by the step first (they came before the program's passes), then the program's by id.
  std::vector<Fill> newFills() {
    std::vector<Fill> out = std::move(firedFills_);
    firedFills_.clear();
    auto note = [&](std::string key, std::string client, bool buy, double executed,
                    bool late = false) {
      double& seen = executedSeen_[key];
      if (executed > seen + kEps) {
        out.push_back({key, std::move(client), buy, executed - seen, late});
      }
      seen = std::max(seen, executed);
    };
    if (spot_) {
      for (const auto& o : spot_->Orders()) {
        note(std::to_string(o.id), o.client_order_id, o.side == "BUY", o.executed);
      }
    } else if (deribit_) {
      for (const auto& o : deribit_->Orders()) {
        note(o.order_id, o.label, o.direction == "buy", o.filled_amount);
      }
    } else {
      // The venue stamps each fill: in the order its engine carried them out (the user's order
      // carried out late among them).
      std::vector<::zelvor::testing::FakeBinanceFutures::VenueOrder> orders = futures_->Orders();
      std::stable_sort(orders.begin(), orders.end(),
                       [](const auto& a, const auto& b) { return a.time < b.time; });
      for (const auto& o : orders) {
        double executed = 0;
        if (o.status == "FILLED") {
          executed = base::ParseFloat(o.quantity).value_or(0);
        } else if (!o.executed.empty()) {
          executed = base::ParseFloat(o.executed).value_or(0);
        }
        note(std::to_string(o.id), o.client_order_id, o.side == "BUY", executed, o.taken_late);
      }
      return out;
    }
    // Stops and take-profits fill only when a step's price fires them, before the passes.
    std::stable_partition(out.begin(), out.end(), [&](const Fill& f) {
      return f.client.starts_with("user-") || f.client.starts_with("sl-") ||
             f.client.starts_with("tp-");
    });
    return out;
  }

  // A resting order of this app that sells (or buys back) when it fires.
  struct Resting {
    std::string id;
    std::string client;
    bool sells = true;
    double qty = 0;     // 0: the whole position
    bool stop = true;   // else a take-profit: one of the two fires, never both
    bool late = false;  // the venue's engine held it before it rested
  };
  std::vector<Resting> resting() const {
    std::vector<Resting> out;
    if (spot_) {
      for (const auto& o : spot_->RestingStops()) {
        out.push_back({std::to_string(o.id), o.client_order_id, true, o.quantity - o.executed});
      }
    } else if (deribit_) {
      for (const auto& o : deribit_->Resting()) {
        if (o.order_type != "stop_market" && o.order_type != "take_market") continue;
        out.push_back({o.order_id, o.label, o.direction == "sell", o.amount - o.filled_amount,
                       o.order_type == "stop_market"});
      }
    } else {
      for (const auto& o : futures_->RestingAlgoOrders()) {
        out.push_back({std::to_string(o.id), o.client_algo_id, o.side == "SELL",
                       base::ParseFloat(o.quantity).value_or(0), o.type == "STOP_MARKET",
                       o.taken_late});
      }
    }
    return out;
  }

  double held() const {
    if (spot_) {
      const auto c = spot_->Wallet("BTC");
      return c.free + c.locked;
    }
    if (deribit_) return deribit_->PositionSize(std::string(kPerpetual));
    return futures_->PositionAmt(std::string(kSymbol));
  }

  // ---- what must always hold ----

  void dropped(const std::string& conn, std::string how) {
    lastDrop_[conn] = std::move(how);
    dropStep_[conn] = step_;
    dropInOutage_[conn] = outagePasses_ > 0 || lastDownStep_ == step_;
    answeredSinceDrop_[conn] = 0;
  }

  // How the connection's share last went to nothing, for the rule's name: a fault that shows
  // after the user's close is another fault than one that shows after this app's own.
  std::string cause(const std::string& conn) const {
    auto it = lastDrop_.find(conn);
    if (it == lastDrop_.end()) return "";
    if (it->second == "user") return " (after the user's close by hand)";
    if (it->second == "stop") return " (after its stop fired)";
    return " (after its own close)";
  }

  // Whether the connection's share last went outside the program: the user's hand, its own stop
  // or take-profit firing at the venue, or its own close that the venue's engine carried out on
  // its own time, unseen.
  bool wentOutside(const std::string& conn) const {
    const auto drop = lastDrop_.find(conn);
    return drop != lastDrop_.end() &&
           (drop->second == "user" || drop->second == "stop" || drop->second == "late");
  }

  // Whether what the connection's orders left resting when its share (or a part of it) went
  // outside the program is still beyond any program's reach:
  // - the program is down, and has not run a whole step since the share went: no program could
  //   take them while it does not run; it must once it runs again, which the checks hold from
  //   its first step up, and the settling at the end;
  // - the share went while the venue's API was down, or the program has not had two passes the
  //   venue answered since (it crashed, and came back to a venue that was down): nothing that
  //   rests can be cancelled until the venue answers again, and then the connection's circuit
  //   breaker admits one trial call before it lets the rest through; what was left is taken on
  //   the pass after that.
  // The settling lets no fault happen, but what the engine carries out on its own time may still
  // land in it: there the second of these holds alone.
  bool leftBeyondReach(const std::string& conn) const {
    if (!wentOutside(conn)) return false;
    const auto answered = answeredSinceDrop_.find(conn);
    const bool unanswered = answered != answeredSinceDrop_.end() && answered->second < 2;
    if (settling_) return unanswered;
    const bool leftWhileDown =
        !run_ && dropStep_.contains(conn) && dropStep_.at(conn) > lastUpStep_;
    const auto inOutage = dropInOutage_.find(conn);
    return leftWhileDown || unanswered ||
           (inOutage != dropInOutage_.end() && inOutage->second && passesSinceOutage_ < 2);
  }

  double othersThan(const std::string& conn) const {
    double sum = user_;
    for (const auto& [c, s] : share_) {
      if (c != conn) sum += s;
    }
    return sum;
  }

  // Books the fills since the last look into the shares, and checks that no order of this app
  // sold what was not its connection's, and no signal bought twice.
  void bookFills() {
    for (const Fill& f : newFills()) {
      const double d = f.buy ? f.qty : -f.qty;
      const Owner o = ownerOf(f.client, f.key);
      switch (o.kind) {
        case Owner::kUser: {
          if (!closes_.contains(f.client) && futures_ && d > 0) {
            // One position a side: the user's buy against this app's shorts buys them back
            // first (as a close by hand of that much, the newest share first), and holds the
            // rest.
            std::vector<std::string> newestFirst;
            for (const auto& [c, s] : share_) newestFirst.push_back(c);
            std::stable_sort(newestFirst.begin(), newestFirst.end(),
                             [&](const std::string& a, const std::string& b) {
                               return enteredAt_[a] > enteredAt_[b];
                             });
            std::set<std::string> closing = closingUnknown();
            closing.insert(closingAtAction_.begin(), closingAtAction_.end());
            // A short of the user's own is theirs to buy back first, and then what the program
            // handed over (an entry it gave up looking for and told the user to check): no record
            // of this app holds it, and it is the user's to close.
            double left = d;
            const double own = std::min(userShort_, left);
            userShort_ -= own;
            left -= own;
            for (auto& [c, h] : handed_) {
              double& s = share_[c];
              if (h >= -kEps || s >= -kEps || left <= kEps) continue;
              const double take = std::min({-h, -s, left});
              h += take;
              s += take;
              left -= take;
            }
            for (const std::string& c : newestFirst) {
              double& s = share_[c];
              if (s >= -kEps || left <= kEps) continue;
              const double take = std::min(-s, left);
              s += take;
              left -= take;
              if (closing.contains(c)) tookWhileClosing_[c] += take;
              dropped(c, "user");
            }
            user_ += left;
            break;
          }
          if (!closes_.contains(f.client) && futures_ && d < 0) {
            // One position a side: the user's sale the engine carried out late, after the user's
            // own had gone, sells what the account holds then, the newest share first.
            soldBeyondReach("", -d);
            break;
          }
          if (!closes_.contains(f.client)) {
            user_ = std::max(0.0, user_ + d);
            break;
          }
          if (closedLate(f.client, d)) break;
          // The user closed all the account holds: the shares of every connection went with
          // it (on spot, what was free of them: a stop's coins are locked).
          user_ = 0;
          userShort_ = 0;
          for (auto& [c, s] : share_) {
            const double before = s;
            const auto at = lockedAtClose_.find(f.client);
            const double locked = at != lockedAtClose_.end() && at->second.contains(c)
                                      ? at->second.at(c)
                                      : lockedBy(c);
            s = futures_ ? 0 : std::min(s, locked);
            if (std::fabs(before - s) > kEps) dropped(c, "user");
          }
          break;
        }
        case Owner::kEntry: {
          double& s = share_[o.connection];
          // An entry the engine carried out on its own time against the connection's own
          // position on the other side (one position a side) takes it as a late close does.
          const bool nets = f.late && ((s > kEps && d < 0) || (s < -kEps && d > 0));
          double add = d;
          if (futures_ && d < 0 && user_ > kEps) {
            // One position a side: a sale beyond the connection's own long (an entry the engine
            // carried out late, after the user bought) sells the user's long, which is no more.
            const double taken = std::min(user_, std::max(0.0, -d - std::max(0.0, s)));
            user_ -= taken;
            add += taken;
          }
          if (futures_ && d > 0 && userShort_ > kEps) {
            // And a buy beyond the connection's own short buys back the user's short.
            const double taken = std::min(userShort_, std::max(0.0, d - std::max(0.0, -s)));
            userShort_ -= taken;
            add -= taken;
          }
          s += add;
          tookWhileClosing_.erase(o.connection);
          orderFilled_[f.client] = {o.connection, orderFilled_[f.client].second + add};
          entryClients_.insert(f.client);
          enteredAt_[o.connection] = ++entries_;
          if (nets) {
            dropped(o.connection, "late");
          } else {
            lastDrop_.erase(o.connection);
          }
          if (o.signal != 0 && ++entryFills_[{o.connection, o.signal}] > 1 &&
              entryOrders_[{o.connection, o.signal}] != f.key) {
            fail("no signal is bought twice",
                 base::Sprintf("signal %d of %s filled a second entry order (%s)", o.signal,
                               o.connection, f.client));
          }
          entryOrders_[{o.connection, o.signal}] = f.key;
          break;
        }
        case Owner::kReduce: {
          double& s = share_[o.connection];
          const bool reduces = (s > kEps && d < 0) || (s < -kEps && d > 0);
          const double over = reduces ? std::fabs(d) - std::fabs(s) : std::fabs(d);
          const bool fired = f.client.starts_with("sl-") || f.client.starts_with("tp-");
          // One the engine landed on its own time after the last pass had looked, and that fired
          // before the next pass: no program could have seen it rest.
          const bool landedUnseen =
              fired && landedLate_.contains(f.key) && !seenByAPass_.contains(f.key);
          // One the engine took late, whose every cancel the program asked at the last look the
          // venue refused or lost: it could not cancel it before it rested, nor since.
          const auto rested = restedLate_.find(f.client);
          const bool lateRefused =
              fired && rested != restedLate_.end() &&
              (lastAsked_.contains(f.client) || lastAsked_.contains(rested->second));
          if (over > kEps && fired &&
              (leftBeyondReach(o.connection) || landedUnseen || lateRefused)) {
            // A stop or take-profit left resting where no program could cancel it yet fired on
            // what the account held since: the user's own first, then the newest share. It is
            // what the account no longer holds, which the program settles once it can look.
            soldBeyondReach(o.connection, d < 0 ? over : -over);
            s = reduces ? 0 : s;
            dropped(o.connection, "stop");
            break;
          }
          if (over > kEps && f.late && !fired) {
            // A close the engine carried out on its own time, after the account had moved: no
            // program can take back what the engine holds, nor cancel a market order in its
            // queue. It must tell the user what it sold, which the settling holds.
            soldBeyondReach(o.connection, d < 0 ? over : -over);
            s = reduces ? 0 : s;
            dropped(o.connection, "late");
            // What the user bought back of the connection's share while this very close was
            // read back is, to any program, what the close sold of it: the program books its own
            // close on its record first, and tells the rest as closed outside it.
            const double took = std::exchange(tookWhileClosing_[o.connection], 0.0);
            if (over > took + kEps) lateSales_.insert(f.client);
            break;
          }
          if (over > kEps) {
            const bool others = std::fabs(othersThan(o.connection) - user_) > kEps;
            fail((others ? "no connection sells another's share" : "the user's own is never sold") +
                     cause(o.connection),
                 base::Sprintf("%s order %s of %s %s %v while %s held %v: %v of it was %s",
                               spot_ ? "a" : "a reduce", f.client, o.connection,
                               f.buy ? "bought" : "sold", f.qty, o.connection, s, over,
                               others ? "another connection's or the user's" : "the user's own"));
          }
          s += d;
          orderFilled_[f.client] = {o.connection, orderFilled_[f.client].second + d};
          // A close the engine carried out on its own time takes what it took unseen, whether
          // or not it leaves the share at nothing.
          if (f.late && reduces) {
            dropped(o.connection, "late");
          } else if (std::fabs(s) < kEps) {
            dropped(o.connection, fired ? "stop" : "own");
          }
          break;
        }
        case Owner::kNone:
          fail("every order is the user's or a connection's",
               "the venue filled " + f.client + ", which names no one");
          break;
      }
      if (verdict_.failed) return;
    }
  }

  // What an order of conn (none: the user's) sold (qty > 0) or bought back (qty < 0) beyond its
  // share: the user's long first, then the newest share of the other connections on that side.
  void soldBeyondReach(const std::string& conn, double qty) {
    double left = std::fabs(qty);
    if (qty > 0) {
      const double take = std::min(user_, left);
      user_ -= take;
      left -= take;
    }
    std::vector<std::string> newestFirst;
    for (const auto& [c, sh] : share_) {
      if (c != conn) newestFirst.push_back(c);
    }
    std::stable_sort(
        newestFirst.begin(), newestFirst.end(),
        [&](const std::string& a, const std::string& b) { return enteredAt_[a] > enteredAt_[b]; });
    for (const std::string& c : newestFirst) {
      double& sh = share_[c];
      const bool onSide = qty > 0 ? sh > kEps : sh < -kEps;
      if (!onSide || left <= kEps) continue;
      const double take = std::min(std::fabs(sh), left);
      sh += qty > 0 ? -take : take;
      left -= take;
      dropped(c, "user");
    }
    // Nothing of a long was left to sell: it opened a short of the user's own.
    if (qty > 0 && left > kEps && futures_) userShort_ += left;
  }

  // A futures close by hand that the engine carried out late, after an entry or a buy of the
  // user's: the venue answered the user that it was unavailable, and until the engine carried it
  // out the account held the position, so it is a sale by hand of its quantity from what the
  // account holds then, as any other: the user's own first, then the newest share. Nothing the
  // venue shows tells when the user sent it. False when nothing changed in between (then the
  // close took all the account holds).
  bool closedLate(const std::string& client, double d) {
    auto it = closeHolders_.find(client);
    if (!futures_ || it == closeHolders_.end()) return false;
    const auto& [userThen, sharesThen] = it->second;
    bool changed = std::fabs(userThen - user_) > kEps;
    for (const auto& [c, s] : share_) {
      const double then = sharesThen.contains(c) ? sharesThen.at(c) : 0;
      changed = changed || std::fabs(then - s) > kEps;
    }
    if (!changed) return false;
    double left = std::fabs(d);
    if (d < 0) {
      const double take = std::min(user_, left);
      user_ -= take;
      left -= take;
    }
    std::vector<std::string> newestFirst;
    for (const auto& [c, s] : share_) newestFirst.push_back(c);
    std::stable_sort(
        newestFirst.begin(), newestFirst.end(),
        [&](const std::string& a, const std::string& b) { return enteredAt_[a] > enteredAt_[b]; });
    for (const std::string& c : newestFirst) {
      double& s = share_[c];
      const bool sold = d < 0 ? s > kEps : s < -kEps;
      if (!sold || left <= kEps) continue;
      const double take = std::min(std::fabs(s), left);
      s += d < 0 ? -take : take;
      left -= take;
      dropped(c, "user");
    }
    // The records the close found as the engine carried it out.
    for (const store::Twin& t : twins()) {
      twinsAtUserClose_.insert(t.ConnectionID + "|" + t.EntryClientOrderID + "|" + t.Side);
    }
    return true;
  }

  // An entry the program no longer looks for, beyond the reach of the venue's reads, or a close
  // whose outcome the venue cannot tell, and told the user to check by its client order id: what
  // it did is the user's to find, not a record the program can keep (nothing of the order's own
  // can tell it).
  void noteGivenUp() {
    for (const auto& r : cloud_->RequestsTo(kFailureRoute)) {
      const bool givenUp =
          r.body.find("no longer looked for") != std::string::npos ||
          r.body.find("it is not sent again, because a second close") != std::string::npos;
      if (r.method != "POST" || !givenUp) continue;
      for (const auto& [client, filled] : orderFilled_) {
        if (r.body.find(client) == std::string::npos || !handedOver_.insert(client).second) {
          continue;
        }
        (entryClients_.contains(client) ? handed_ : handedClose_)[filled.first] += filled.second;
      }
    }
  }

  double lockedBy(const std::string& conn) const {
    double sum = 0;
    for (const Resting& r : resting()) {
      if (ownerOf(r.client, r.id).connection == conn) sum += r.qty;
    }
    return sum;
  }

  // After every step: the fills, what rests, what the records name.
  void checkAlways() {
    for (const Resting& r : resting()) (void)ownerOf(r.client, r.id);  // learnt while named
    // What the program handed over in this step's passes is the user's before the step's fills
    // are booked: the user's buy of the step may be what closes it.
    noteGivenUp();
    bookFills();
    if (verdict_.failed) return;
    noteGivenUp();
    const double h = held();
    // A connection's orders the program asked to cancel since the last look, each of them, and
    // the venue still holds: the venue refused or lost the cancel.
    std::set<std::string> asked = cancelsAskedSinceLastLook();
    // While the program is down it asks nothing, nor can its asks reach a venue that is down (or
    // through the breaker's one trial call after it): what it asked last, and the venue refused
    // or lost, still stands until it runs again and the venue answers.
    if (asked.empty() && (!run_ || passesSinceOutage_ < 2)) {
      asked = lastAsked_;
    } else {
      lastAsked_ = asked;
    }
    // What the venue's engine took on its own time, after the pass that placed it had ended (an
    // order held late): the program has not had a pass to cancel or size it again yet, or it has
    // and the venue refuses the cancel. It could not have cancelled it before it rested, and it
    // must once the venue lets it, which the settling holds.
    std::set<std::string> outOfReach;
    for (const Resting& r : resting()) {
      if (r.late || landedLate_.contains(r.id)) restedLate_[r.client] = r.id;
      // The settling lets no fault happen, but an order the engine holds still lands on its own
      // time: one no pass has seen yet is out of reach there too.
      if (settling_) {
        if (!seenByAPass_.contains(r.id)) outOfReach.insert(r.id);
        continue;
      }
      const bool cancelRefused = asked.contains(r.id) || asked.contains(r.client);
      // Until the venue has answered two passes since it was down, the connection's circuit
      // breaker lets one trial call through, and the cancel waits for the pass after it.
      const bool justUp = passesSinceOutage_ < 2;
      // Nor while the program is down: it takes what landed once it runs again.
      if (!seenByAPass_.contains(r.id) ||
          ((r.late || landedLate_.contains(r.id)) && (cancelRefused || justUp || !run_))) {
        outOfReach.insert(r.id);
      }
    }
    if (spot_) {
      const auto btc = spot_->Wallet("BTC");
      double landedUnseen = 0;
      for (const Resting& r : resting()) {
        if (outOfReach.contains(r.id)) landedUnseen += r.qty;
      }
      if (btc.free + landedUnseen + kEps < user_ && h + kEps >= user_) {
        std::string worst;
        for (const auto& [c, sh] : share_) {
          if (worst.empty() || lockedBy(c) - sh > lockedBy(worst) - share_.at(worst)) worst = c;
        }
        fail("the user's own is never locked" + cause(worst),
             base::Sprintf("the user owns %v and %v is free: this app's orders lock %v", user_,
                           btc.free, btc.locked));
        return;
      }
    }
    // What rests of a connection's never outgrows what the connection holds while someone else
    // holds that side of the account.
    std::map<std::string, double> stops, takes;
    std::map<std::string, bool> cancelRefused;
    for (const Resting& r : resting()) {
      const Owner o = ownerOf(r.client, r.id);
      if (o.kind != Owner::kReduce) continue;
      if (!namedOnDisk(r.client, r.id)) {
        fail("every order that may rest is named on disk",
             base::Sprintf("order %s (%s) of %s rests at the venue and no record names it", r.id,
                           r.client, o.connection));
        return;
      }
      if (outOfReach.contains(r.id)) continue;
      auto [it, first] = cancelRefused.try_emplace(o.connection, true);
      it->second = it->second && asked.contains(r.id);
      (r.stop ? stops : takes)[o.connection] += r.qty > 0 ? r.qty : std::fabs(h);
    }
    std::map<std::string, double> rests = stops;
    for (const auto& [conn, r] : takes) rests[conn] = std::max(rests[conn], r);
    // What each connection's own closes, held by the venue's engine and not carried out yet,
    // sell of its share: that much of it is on its way out, whichever of its orders takes it.
    std::map<std::string, double> leaving;
    if (futures_) {
      for (const auto& o : futures_->QueuedOrders()) {
        const Owner w = ownerOf(o.client_order_id, std::to_string(o.id));
        if (w.kind != Owner::kReduce || !o.reduce_only) continue;
        const double s = share_[w.connection];
        if ((o.side == "SELL") != (s > 0)) continue;
        leaving[w.connection] = std::min(
            std::fabs(s), leaving[w.connection] + base::ParseFloat(o.quantity).value_or(0));
      }
    }
    for (const auto& [conn, r] : rests) {
      const double mine = std::fabs(share_[conn]);
      double others = std::fabs(h) - mine;
      for (const auto& [c, q] : leaving) {
        if (c != conn) others -= q;
      }
      // The share (or a part of it) went outside the program (the user's hand, or its own stop
      // or take-profit firing at the venue), and every cancel since of what its orders left is
      // refused or lost at the venue: no program could have taken them (nor sized them again to
      // what is left) before, nor can it while the venue does so. The program tries on every
      // pass; the rule holds it once the venue's faults stop (the settling, which checks this
      // again).
      const bool leftOutsideCancelRefused = !settling_ && cancelRefused[conn] && wentOutside(conn);
      // The share went by the user's hand while an order of this app that may have taken the same
      // contracts is read back: whose share went cannot be told until its window ends, and the
      // program sizes nothing again meanwhile. The settling ends every window, and checks again.
      const bool whoseUntilReadBack = !settling_ && wentOutside(conn) && readBackPending();
      if (r > mine + kEps && others > kEps && !leftOutsideCancelRefused && !leftBeyondReach(conn) &&
          !whoseUntilReadBack) {
        fail((std::fabs(othersThan(conn) - user_) > kEps ? "no connection may sell another's share"
                                                         : "the user's own is never locked") +
                 cause(conn),
             base::Sprintf("%s's orders rest for %v while it holds %v; the rest of the %v "
                           "held is the user's (%v) or another connection's",
                           conn, r, mine, h, user_));
        return;
      }
    }
  }

  // The connections whose close is being read back: its record on disk is of unknown outcome.
  std::set<std::string> closingUnknown() const {
    std::set<std::string> out;
    if (auto in = store::LoadOrderIntents(store::OrderIntentsPathFor(dir_.File("seen.json")))) {
      for (const store::OrderIntent& i : (*in)->All()) {
        if (i.State == store::kIntentUnknown &&
            (i.Kind == store::kIntentExit || i.Kind == store::kIntentClose)) {
          out.insert(i.ConnectionID);
        }
      }
    }
    return out;
  }

  // Whether an order of this app is being read back: its record on disk is of unknown outcome.
  bool readBackPending() const {
    const std::string text =
        base::ReadFile(store::OrderIntentsPathFor(dir_.File("seen.json"))).value_or("");
    return base::Contains(text, "\"state\":\"" + std::string(store::kIntentUnknown) + "\"");
  }

  // Whether a record on disk names the resting order, by its client id or the venue's id: a
  // twin, a note of an order about to go out, or the record of orders that may still rest.
  bool namedOnDisk(const std::string& client, const std::string& id) const {
    const std::vector<std::string> files = {dir_.File("twins.json"),
                                            store::OrderIntentsPathFor(dir_.File("seen.json")),
                                            store::RestingOrdersPathFor(dir_.File("twins.json"))};
    for (const std::string& f : files) {
      const std::string text = base::ReadFile(f).value_or("");
      if ((!client.empty() && base::Contains(text, "\"" + client + "\"")) ||
          base::Contains(text, "\"" + id + "\"")) {
        return true;
      }
    }
    return false;
  }

  // ---- once settled ----

  std::vector<store::Twin> twins() const {
    auto t = store::LoadTwins(dir_.File("twins.json"));
    return t ? (*t)->All() : std::vector<store::Twin>{};
  }

  // What a pass leaves as it was shows the program settled, with nothing owed.
  std::pair<std::string, bool> digest() const {
    std::string d = base::Sprintf("requests %d\n", switch_.Requests());
    bool owes = false;
    for (const store::Twin& t : twins()) {
      d += base::Sprintf("twin %s %s %v %s %s\n", t.ConnectionID, t.Side, t.Qty, t.ProtectOrderID,
                         t.UnconfirmedStopClientID);
      owes = owes || t.OpenReportPending() || !t.UnconfirmedStopClientID.empty();
    }
    if (auto in = store::LoadOrderIntents(store::OrderIntentsPathFor(dir_.File("seen.json")))) {
      for (const store::OrderIntent& i : (*in)->All()) {
        d += "intent " + i.Key + " " + i.State + "\n";
        // An entry still looked for after its window is a record, as the orders that may rest
        // are, kept up to the bound of the venue's reads: nothing is owed on it.
        owes = owes || i.State != store::kIntentWatched;
      }
    }
    if (auto out = store::LoadReportOutbox(store::ReportOutboxPathFor(dir_.File("twins.json")))) {
      const std::size_t n = (*out)->All().size();
      d += base::Sprintf("outbox %d\n", n);
      owes = owes || n > 0;
    }
    for (const Resting& r : resting()) d += "resting " + r.id + "\n";
    return {d, owes};
  }

  void settle() {
    settling_ = true;
    // The faults stop: the venue answers again, and what its engine held lands. Answers queued
    // for requests that have not come yet (cancels to drop or refuse, orders to refuse) are
    // faults too: a venue that still drops every cancel leaves an order resting whatever the
    // program does, which the settled checks cannot hold against it.
    switch_.Outage("");
    venueServer().ForgetSteps();
    if (futures_) futures_->ForgetFaults();
    if (spot_) spot_->ForgetFaults();
    outagePasses_ = 0;
    if (spot_ && heldStopDue_) {
      spot_->LandHeldStop();
      heldStopDue_.reset();
    }
    if (deribit_ && heldOrdersDue_) {
      deribit_->LandHeldOrders();
      heldOrdersDue_.reset();
    }
    run_.reset();
    switch_.Arm(CrashAt::kWrite, 0);
    if (!start()) return;
    std::pair<std::string, bool> before = digest();
    int calm = 0;
    bool settled = false;
    for (int pass = 0; pass < kSettlePasses && run_ && !verdict_.failed; ++pass) {
      // Every wait has a bound: let it pass.
      if (pass == kSettlePasses / 4) clock_.Advance(kLongestWait);
      runPasses(1);
      if (verdict_.failed) return;
      checkAlways();
      if (verdict_.failed) return;
      std::pair<std::string, bool> after = digest();
      calm = after.first == before.first && !after.second ? calm + 1 : 0;
      before = std::move(after);
      if (calm >= 3 && pass > kSettlePasses / 4) {
        settled = true;
        break;
      }
    }
    if (!run_) {
      fail("every pass ends", "the program ended while settling");
      return;
    }
    if (!settled) {
      fail("every wait ends within its bound",
           "the program did not settle once the faults stopped; it stayed at\n" + before.first);
      return;
    }
    checkSettled();
  }

  // Each record of this app equals what the venue holds for it, its stop rests, and every cloud
  // record is reported once.
  void checkSettled() {
    for (const std::string& client : lateSales_) {
      const auto told = cloud_->RequestsTo(kFailureRoute);
      if (std::none_of(told.begin(), told.end(), [&](const auto& r) {
            return r.method == "POST" && r.body.find(client) != std::string::npos;
          })) {
        fail("every close carried out late beyond its share is told",
             "the venue carried out " + client +
                 " late, beyond what its connection held, and the user was never told of it");
        return;
      }
    }
    std::map<std::string, double> twinned;
    const std::vector<store::Twin> ts = twins();
    const std::vector<Resting> rest = resting();
    for (const store::Twin& t : ts) twinned[t.ConnectionID] += t.Side == "short" ? -t.Qty : t.Qty;
    noteGivenUp();
    for (const auto& [conn, held] : share_) {
      const double t = twinned[conn];
      // What the program gave up looking for and told the user of is the user's to check.
      // What was handed over may stand in the record or not: an entry's fill handed over is in
      // the share, and its record never made; a close's is gone from the share, and its record
      // may keep it until the account shows it gone.
      const double handed = handed_.contains(conn) ? handed_.at(conn) : 0;
      // An entry's may have gone since with the rest of the share (the user's close by hand).
      const double without =
          held * handed > 0
              ? held - std::copysign(std::min(std::fabs(handed), std::fabs(held)), held)
              : held - handed;
      // A close handed over is taken off its record, or not yet, apart from any entry's.
      const double closed = handedClose_.contains(conn) ? handedClose_.at(conn) : 0;
      double s = held;
      for (const double c : {without, without - closed, held - closed}) {
        if (std::fabs(t - c) <= kEps) {
          s = c;
          break;
        }
      }
      if (std::fabs(t - s) > kEps) {
        // Which road left the record behind, as far as the account shows it.
        std::string rule = "each record equals what the venue holds";
        const bool bookedAfterClose =
            !closes_.empty() && std::any_of(ts.begin(), ts.end(), [&](const store::Twin& x) {
              return x.ConnectionID == conn &&
                     !twinsAtUserClose_.contains(x.ConnectionID + "|" + x.EntryClientOrderID + "|" +
                                                 x.Side);
            });
        const std::string drop = lastDrop_.contains(conn) ? lastDrop_.at(conn) : "";
        if (std::fabs(t) > std::fabs(s) && bookedAfterClose && drop == "user") {
          rule = "no entry the user closed by hand is booked";
        } else if (std::fabs(t) > std::fabs(s) && drop == "stop") {
          rule = "every fired stop is settled";
        } else if (std::fabs(t) > std::fabs(s) && drop == "user") {
          rule = "no record outlives the user's close by hand";
        }
        fail(rule, base::Sprintf("the twins of %s hold %v; the venue holds %v for it", conn, t, s));
        return;
      }
    }
    for (const store::Twin& t : ts) {
      // A twin that says its stop is not at the venue tells the truth about it.
      if (t.Stop && !t.StopNotAtVenue &&
          !std::any_of(rest.begin(), rest.end(),
                       [&](const Resting& r) { return r.id == t.ProtectOrderID; })) {
        fail("each record equals what the venue holds",
             base::Sprintf("the twin of %s says its stop %s rests at %v; the venue holds no such "
                           "stop",
                           t.ConnectionID, t.ProtectOrderID, *t.Stop));
        return;
      }
    }
    // The cloud: each record opened once, closed at most once, and closed once it is held by
    // no twin.
    std::map<std::string, std::string> keyed;
    std::set<std::string> opened;
    std::map<std::string, int> closed;
    int made = 0;
    std::set<std::pair<std::string, std::string>> orders;
    for (const auto& r : cloud_->RequestsTo(kOpenRoute)) {
      if (r.method != "POST") continue;
      const std::string key = r.headers.Get("Idempotency-Key");
      if (!keyed.try_emplace("open|" + key, r.body).second) continue;
      // The cloud gives an order already opened on its connection the record it has.
      auto open = base::json::Unmarshal<zelvor::TrackRealOpenRequest>(r.body);
      if (open && !open->ExchangeOrderID.empty() &&
          !orders.insert({open->ConnectionID, open->ExchangeOrderID}).second) {
        continue;
      }
      opened.insert(base::Sprintf("rec-%d", ++made));
    }
    for (const auto& r : cloud_->RequestsTo(kCloseRoute)) {
      if (r.method != "POST") continue;
      const std::string key = r.headers.Get("Idempotency-Key");
      if (!keyed.try_emplace("close|" + key, r.body).second) continue;
      auto c = base::json::Unmarshal<zelvor::TrackRealCloseRequest>(r.body);
      if (c) ++closed[c->ID];
    }
    std::set<std::string> live;
    for (const store::Twin& t : ts) live.insert(t.RealRecordID);
    for (const auto& [id, n] : closed) {
      if (n > 1) {
        fail("every cloud record is reported once",
             base::Sprintf("record %s was closed %d times", id, n));
        return;
      }
      if (live.contains(id)) {
        fail("every cloud record is reported once",
             "record " + id + " was closed while a twin holds it");
        return;
      }
    }
    for (const std::string& id : opened) {
      if (!live.contains(id) && !closed.contains(id)) {
        fail("every cloud record is reported once",
             "record " + id + " is held by no twin and was never closed");
        return;
      }
    }
  }

  bool fail(std::string rule, std::string detail) {
    if (verdict_.failed) return false;
    // A traced replay shows the state where it broke (in the settling too), and the futures
    // venue's orders as its engine carried them out.
    if (std::getenv("ACCOUNT_SIM_TRACE") != nullptr) trace("(where it broke)");
    if (std::getenv("ACCOUNT_SIM_TRACE") != nullptr && futures_) {
      for (const auto& o : futures_->Orders()) {
        std::cerr << "venue order " << o.id << " " << o.client_order_id << " " << o.side << " "
                  << o.quantity << " " << o.status << " late=" << o.taken_late << " t=" << o.time
                  << "\n";
      }
    }
    // ACCOUNT_SIM_SET_ASIDE="rule;rule" lets sequences run on past the faults already known (each
    // a rule's beginning), so that a run looks for the others.
    const char* aside = std::getenv("ACCOUNT_SIM_SET_ASIDE");
    for (const std::string& r : base::Split(aside != nullptr ? aside : "", ";")) {
      if (!r.empty() && rule.starts_with(r)) return false;
    }
    verdict_.failed = true;
    verdict_.rule = std::move(rule);
    verdict_.detail = std::move(detail);
    verdict_.step = step_;
    verdict_.settled = settling_;
    return false;
  }

  Venue venue_;
  base::LogCapture logs_;
  testing::TempDir dir_{stateParent()};
  Clock clock_;
  CrashSwitch switch_;
  std::unique_ptr<::zelvor::testing::FakeCloud> cloud_;
  // Each order's fills by client order id (its connection, signed), and what of them the program
  // handed to the user by telling it it cannot tell what they did.
  std::map<std::string, std::pair<std::string, double>> orderFilled_;
  std::set<std::string> handedOver_;
  std::set<std::string> lastAsked_;  // the cancels the program asked in the last look it asked any
  // The closes the engine carried out late that sold beyond their connection's share.
  std::set<std::string> lateSales_;
  // What was handed over per connection: of entries (handed_) and of closes (handedClose_), each
  // of which the record may or may not keep.
  std::map<std::string, double> handed_;
  std::map<std::string, double> handedClose_;
  std::set<std::string> entryClients_;  // the client order ids of entries that filled
  std::unique_ptr<::zelvor::testing::FakeBinanceSpot> spot_;
  std::unique_ptr<::zelvor::testing::FakeBinanceFutures> futures_;
  std::unique_ptr<::zelvor::testing::FakeDeribit> deribit_;
  bool optedIn_ = false;
  std::string api_;  // the running program's control API, "127.0.0.1:port"
  std::optional<base::Time> heldOrdersDue_;
  std::vector<Fill> firedFills_;  // fills of Deribit triggers fired since the last look
  std::map<std::string, testing::AgentSignalFeed> feeds_;
  std::unique_ptr<ProgramRun> run_;
  Verdict verdict_;
  std::size_t step_ = 0;
  double mark_ = 100;
  int signals_ = 0;
  int handOrders_ = 0;
  int outagePasses_ = 0;
  std::optional<base::Time> heldStopDue_;
  // The orders that rested as the program's last pass ended: one the venue's engine took since
  // (late, on its own time) no program has had a pass to cancel or size again yet.
  std::set<std::string> seenByAPass_;
  // The connections whose close was being read back when the step's action was taken.
  std::set<std::string> closingAtAction_;
  // What the user's buys took of each connection's share while its close was read back.
  std::map<std::string, double> tookWhileClosing_;
  std::set<std::string> landedLate_;
  // The orders seen resting that the venue's engine took late: their venue ids by client order
  // id.
  std::map<std::string, std::string> restedLate_;
  // By connection: the program's passes the venue answered since its share last went.
  std::map<std::string, int>
      answeredSinceDrop_;  // the venue's ids of the orders its engine took late
  bool settling_ = false;
  std::size_t cancelsLooked_ = 0;  // the venue's cancel requests looked at so far
  std::map<std::string, std::vector<std::int64_t>> signalsOf_;  // by agent
  std::set<std::string> closes_;                                // the user's closes' ids
  // On spot, what each connection's orders locked as the user's close went out: it could sell
  // only what was free then, whatever the passes after it cancelled.
  std::map<std::string, std::map<std::string, double>> lockedAtClose_;
  // What the user and each connection held as the user sent a futures close, by its id.
  std::map<std::string, std::pair<double, std::map<std::string, double>>> closeHolders_;
  mutable std::map<std::string, Owner> learnt_;  // owners of ids that name no connection
  // How each connection's share last went to nothing: "stop" (its stop or take-profit fired),
  // "user" (the user's close), "own" (this app's close).
  std::map<std::string, std::string> lastDrop_;
  std::map<std::string, std::size_t> dropStep_;  // the step at which it last did
  // Whether it went in a step during which the venue's API was down (a fill is seen after the
  // step's passes, the venue may answer again by then).
  std::map<std::string, bool> dropInOutage_;
  std::size_t lastDownStep_ = 0;  // the last step during which it was
  // The passes the program ran since the venue's API answers again (large: no outage yet).
  int passesSinceOutage_ = 1 << 20;
  // The last step whose passes all ran with the program up (0: none yet).
  std::size_t lastUpStep_ = 0;
  std::set<std::string> twinsAtUserClose_;  // connection|entry id|side of the twins then
  // The model of the account: what the user's hand holds of its own, and each connection's
  // share (signed), as the fills made them.
  double user_ = 0;
  // A short of the user's own: a sale of theirs the engine carried out late, after their long
  // and every share of a long had gone.
  double userShort_ = 0;
  std::map<std::string, double> share_;
  // When each connection's share last grew (its entries' fills, counted): the user's buy-back
  // takes the newest share first, as the program takes it.
  std::map<std::string, std::uint64_t> enteredAt_;
  std::uint64_t entries_ = 0;
  std::map<std::string, double> executedSeen_;
  std::map<std::pair<std::string, std::int64_t>, int> entryFills_;
  std::map<std::pair<std::string, std::int64_t>, std::string> entryOrders_;
};

}  // namespace

Verdict RunSequence(Venue venue, const std::vector<std::string>& steps) {
  World w(venue);
  return w.Run(steps);
}

std::vector<std::string> Shrink(Venue venue, std::vector<std::string> steps, const Verdict& first,
                                int budget, Verdict* last) {
  Verdict best = first;
  // Steps after the one the failure showed after play no part.
  if (first.step > 0 && first.step < steps.size()) steps.resize(first.step);
  auto stillFails = [&](const std::vector<std::string>& candidate) {
    if (budget-- <= 0) return false;
    Verdict v = RunSequence(venue, candidate);
    if (!v.failed || v.rule != first.rule) return false;
    best = v;
    return true;
  };
  std::size_t chunks = 2;
  while (steps.size() >= 2 && budget > 0) {
    const std::size_t size = (steps.size() + chunks - 1) / chunks;
    bool reduced = false;
    for (std::size_t start = 0; start < steps.size() && budget > 0; start += size) {
      std::vector<std::string> candidate(steps.begin(), steps.begin() + start);
      candidate.insert(candidate.end(), steps.begin() + std::min(steps.size(), start + size),
                       steps.end());
      if (candidate.empty() || !stillFails(candidate)) continue;
      steps = std::move(candidate);
      if (best.step > 0 && best.step < steps.size()) steps.resize(best.step);
      chunks = std::max<std::size_t>(chunks - 1, 2);
      reduced = true;
      break;
    }
    if (!reduced) {
      if (chunks >= steps.size()) break;
      chunks = std::min(steps.size(), chunks * 2);
    }
  }
  if (last != nullptr) *last = best;
  return steps;
}

std::string ReplayText(Venue venue, std::uint64_t seed, const std::vector<std::string>& steps) {
  std::string out = "venue " + VenueName(venue) + "\n";
  if (seed != 0) out += base::Sprintf("seed %d\n", seed);
  for (const std::string& s : steps) out += s + "\n";
  return out;
}

std::optional<Replay> ParseReplay(std::string_view text) {
  Replay r;
  bool venue = false;
  for (std::string line : base::Split(text, "\n")) {
    line = std::string(base::TrimSpace(line));
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with("venue ")) {
      auto v = VenueNamed(line.substr(6));
      if (!v) return std::nullopt;
      r.venue = *v;
      venue = true;
    } else if (line.starts_with("seed ")) {
      auto s = base::ParseUint(line.substr(5));
      if (!s) return std::nullopt;
      r.seed = *s;
    } else {
      r.steps.push_back(line);
    }
  }
  if (!venue) return std::nullopt;
  if (r.steps.empty() && r.seed != 0) r.steps = Generate(r.venue, r.seed);
  return r;
}

std::string Describe(const Verdict& verdict, const std::vector<std::string>& steps) {
  std::string out;
  if (verdict.failed) {
    out += "broke: " + verdict.rule + "\n  " + verdict.detail + "\n";
  } else {
    out += "held\n";
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    out += base::Sprintf(
        "  %2d %s%s\n", i + 1, steps[i],
        verdict.failed && !verdict.settled && verdict.step == i + 1 ? "   <- shows here" : "");
  }
  if (verdict.failed && verdict.settled) out += "  (shows once settled)\n";
  return out;
}

}  // namespace zelvor::app::sim
