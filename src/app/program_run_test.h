// The real program run in this process over a state folder, for the tests that end it at any
// point and start it again: the switch that ends it right after a durable write, a venue request
// or an execution report, the program clock the runs share, and one run with its passes fired by
// hand.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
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
#include "broker/venuecache/venuecache.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "net/outcome.h"
#include "timeutil/timeutil.h"

namespace zelvor::app {
namespace program_run_test {

// Where a run of a road ends the program: right after its Nth durable write, or right after the
// venue carried out its Nth request that changes something there, or the cloud service its Nth
// execution report (before the answer reaches the program, as when the machine stops while the
// answer is on its way).
enum class CrashAt { kWrite, kVenue, kCloud };

// One thing a run did that a crash point follows, in the order the run did them: the name of the
// file written, "METHOD path" of the venue request, the route of the report.
struct Event {
  CrashAt kind = CrashAt::kWrite;
  std::string what;
  bool phase = false;  // not a crash point: the road began the phase named
};

// Ends the program at the crash point armed: from then on every write, removal and rename fails
// before it touches the disk, and every request fails before it is sent.
class CrashSwitch {
 public:
  CrashSwitch() {
    base::SetFileSeamForTest(base::FileSeamForTest{
        .afterWrite =
            [this](std::string_view path) { count(CrashAt::kWrite, base::BaseName(path)); },
        .gate = [this](std::string_view, std::string_view) { return endedError(); }});
    net::SetRequestGateForTest([this](const net::Request& req) {
      if (base::Error ended = endedError()) return ended;
      return outageError(req);
    });
  }
  ~CrashSwitch() {
    base::SetFileSeamForTest({});
    net::SetRequestGateForTest(nullptr);
  }

  // Counts from 0 again; the program ends after the nth of kind (0: never).
  void Arm(CrashAt kind, int n) {
    std::lock_guard lock(mu_);
    kind_ = kind;
    at_ = n;
    dead_ = false;
    events_.clear();
  }
  // A request the cloud service has carried out; only the execution reports count (not the
  // heartbeat and the positions' reconciliation: their tasks run on timers of their own, so a
  // crash after one would land nowhere in particular of the road, and they change nothing).
  void CloudServed(const net::Request& req, const std::string& path) {
    if (req.method != "POST") return;
    for (std::string_view report : {"open", "update", "close", "failure"}) {
      if (path == "/api/v1/real-executions/" + std::string(report)) {
        count(CrashAt::kCloud, std::string(report));
      }
    }
  }
  // A request the venue has carried out; only those that change something there count (Deribit
  // takes every method as a GET: its orders and cancels count).
  void VenueServed(const net::Request& req, const std::string& path) {
    // Kraken Futures reads an order's status by POST: a read, as every GET is.
    if ((req.method == "GET" || path == "/derivatives/api/v3/orders/status") &&
        !changesDeribit(path)) {
      return;
    }
    count(CrashAt::kVenue, req.method + " " + path);
  }
  static bool changesDeribit(std::string_view path) {
    for (std::string_view m : {"buy", "sell", "cancel", "edit", "close_position"}) {
      if (path == "/api/v2/private/" + std::string(m)) return true;
    }
    return false;
  }
  bool Dead() const {
    std::lock_guard lock(mu_);
    return dead_;
  }
  // Notes that the road begins a phase (shown in the timeline, never crashed after).
  void Mark(std::string phase) {
    std::lock_guard lock(mu_);
    if (!dead_) events_.push_back({CrashAt::kWrite, std::move(phase), true});
  }
  // What the run did so far, of every kind.
  std::vector<Event> Timeline() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // What the run did so far, of one kind.
  std::vector<std::string> Of(CrashAt kind) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Event& e : events_) {
      if (e.kind == kind && !e.phase) out.push_back(e.what);
    }
    return out;
  }
  // The venue requests and reports so far: what a pass that changed nothing leaves as it was.
  std::size_t Requests() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(),
                      [](const Event& e) { return !e.phase && e.kind != CrashAt::kWrite; }));
  }

 private:
  void count(CrashAt kind, std::string what) {
    std::lock_guard lock(mu_);
    if (dead_) return;
    events_.push_back({kind, std::move(what)});
    if (kind == kind_ && at_ > 0 &&
        std::count_if(events_.begin(), events_.end(),
                      [&](const Event& e) { return e.kind == kind && !e.phase; }) == at_) {
      dead_ = true;
    }
  }
  base::Error endedError() const {
    std::lock_guard lock(mu_);
    return dead_ ? base::NewError("the program has ended") : base::Error();
  }
  base::Error outageError(const net::Request& req) const {
    std::lock_guard lock(mu_);
    if (down_.empty() || !req.url.starts_with(down_)) return base::Error();
    return net::WithNotSent(base::NewError("connect: connection refused (the venue is down)"));
  }

 public:
  // Every request to the address fails before it is sent, as when the venue is unreachable;
  // an empty address ends the outage.
  void Outage(std::string address) {
    std::lock_guard lock(mu_);
    down_ = std::move(address);
  }

 private:
  mutable std::mutex mu_;
  CrashAt kind_ = CrashAt::kWrite;
  int at_ = 0;
  bool dead_ = false;
  std::vector<Event> events_;
  std::string down_;  // the venue's address while it is down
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

// One run of the program in this process, its passes and its relay's polls fired by hand.
class ProgramRun {
 public:
  // ended tells when the program has ended at its crash point: a pass in flight then is not
  // waited for (whatever it still tries fails, and the run is stopped).
  ProgramRun(std::map<std::string, std::string> vars, Clock* clock, std::function<bool()> ended)
      : vars_(std::move(vars)), clock_(clock), ended_at_crash_(std::move(ended)) {}
  ~ProgramRun() { Stop(); }

  // Starts the program and waits for its first pass to end; false when it did not.
  bool Start() {
    broker::venuecache::ResetAll();  // a new process starts with empty caches
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    opts_.root = ctx;
    opts_.env = testing::MapEnv({vars_.begin(), vars_.end()});
    opts_.ticks = &ticks_;
    opts_.relayTicks = &relayTicks_;
    // The venue's reads that confirm a cancel are paced on the program's clock, as the fake
    // venues' engines are.
    opts_.venueSleep = [clock = clock_](const base::Context&, base::Duration d) {
      clock->Advance(d);
      return base::Result<void>();
    };
    opts_.passEnded = [this] {
      std::lock_guard lock(mu_);
      ++passes_;
      cv_.notify_all();
    };
    opts_.relayPolled = [this](bool ended) {
      std::lock_guard lock(mu_);
      ++(ended ? relayPollsEnded_ : relayPollsBegun_);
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
  // Wakes the relay for one poll of the phone's commands (the program must run with the relay) and
  // waits until a poll begun since the call has ended: the relay polls on a thread of its own, and
  // a wake during a poll asks for one further poll; false when none ended.
  bool PollRelay() {
    int begun;
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;
      begun = relayPollsBegun_;
    }
    if (!relayTicks_.fire()) return false;
    const auto until = std::chrono::steady_clock::now() + testing::kProgramWait;
    std::unique_lock lock(mu_);
    while (relayPollsEnded_ <= begun && !ended_ && std::chrono::steady_clock::now() < until) {
      if (ended_at_crash_()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return relayPollsEnded_ > begun;
  }
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    cancel_ = nullptr;
  }

 private:
  bool waitPasses(int n) {
    const auto until = std::chrono::steady_clock::now() + testing::kProgramWait;
    std::unique_lock lock(mu_);
    while (passes_ < n && !ended_ && std::chrono::steady_clock::now() < until) {
      if (ended_at_crash_()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return passes_ >= n;
  }

  std::map<std::string, std::string> vars_;
  Clock* clock_;
  std::function<bool()> ended_at_crash_;
  testing::HandTicks ticks_;
  testing::HandTicks relayTicks_;
  RunOptions opts_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Result<void> result_;
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;
  int relayPollsBegun_ = 0;
  int relayPollsEnded_ = 0;
  bool ended_ = false;
};

}  // namespace program_run_test
}  // namespace zelvor::app
