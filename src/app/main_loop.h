// The main loop and session renewal.
//
// The main loop runs on the start-up thread until the root context ends: one pass at once, then
// one pass per tick of the poll period and one per trigger from the control API. Passes never
// overlap. Ticks that fall due while a pass runs collapse into at most one further pass; every
// trigger taken gets a pass of its own and its reply is closed when that pass has ended, so the
// sender knows a whole pass ran after its request was taken.
//
// One pass: refresh the execution authorization, refresh the followed agents, run the signal
// poll, record the poll's time and failure for the heartbeat, log its outcome, then run the
// desktop protection pass (also after a failed poll).
//
// Session renewal runs as a task of its own: it refreshes the cloud session every 45 minutes
// (60 s after a failure), and ends for good when the service says the session is revoked,
// clearing the saved session so the next start logs in again.
//
// Thread-safety: TriggerQueue, Reply and PollHealth may be used from any thread. runLoop and
// renewalLoop each run on one thread; what they call guards its own state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/agent_policy.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "vault/vault.h"

namespace zelvor::app {

inline constexpr base::Duration kRenewalPeriod = 45 * base::Minute;
inline constexpr base::Duration kRenewalRetry = 60 * base::Second;

// The reply of one trigger: closing it is its only message.
class Reply {
 public:
  // Idempotent.
  void Close();
  bool Closed() const;
  // Waits until the reply is closed (true) or ctx ends (false).
  bool Wait(const base::Context& ctx);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// The queue through which the control API asks the main loop for a pass. Like an unbuffered
// channel: Send blocks until the loop takes the trigger.
class TriggerQueue {
 public:
  // Offers a trigger (reply may be null) and waits until the main loop takes it; fails with the
  // context's failure when ctx ends first (the trigger is then withdrawn).
  base::Result<void> Send(const base::Context& ctx, std::shared_ptr<Reply> reply);

  // ---- The main loop's side ----

  struct Event {
    enum class Kind { kTick, kTrigger, kDone };
    Kind kind = Kind::kDone;
    std::shared_ptr<Reply> reply;  // for kTrigger; may be null
  };
  // Waits for the next event: the context ended, a trigger, or a pending tick.
  Event nextEvent(const base::Context& ctx);
  // A tick fell due. Ticks not yet taken collapse into one.
  void tick();
  // Wakes nextEvent so that it looks at its context again.
  void wake();

 private:
  struct Offer {
    std::shared_ptr<Reply> reply;
    bool taken = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Offer>> offers_;
  bool tickPending_ = false;
};

// Delivers the poll period's ticks to the main loop.
class TickSource {
 public:
  virtual ~TickSource() = default;
  // Calls tick() once per period, counting from now, until ctx ends. Returns at once.
  virtual void Start(const base::Context& ctx, base::Duration period,
                     std::function<void()> tick) = 0;
};

// Ticks from the monotonic clock on a thread of its own; missed ticks collapse. The destructor
// waits for the thread, which ends with the context given to Start.
class ClockTickSource : public TickSource {
 public:
  ~ClockTickSource() override;
  void Start(const base::Context& ctx, base::Duration period, std::function<void()> tick) override;

 private:
  std::thread thread_;
};

// The outcome of the last poll pass, written by the main loop and read by the heartbeat.
class PollHealth {
 public:
  void record(base::Time at, const base::Error& err);
  struct Snapshot {
    std::optional<base::Time> at;  // none before the first pass
    std::string error;             // empty when the pass succeeded
  };
  Snapshot snapshot() const;

 private:
  std::atomic<std::int64_t> atUnixNano_{0};
  mutable std::mutex errMu_;  // guards err_
  std::string err_;
};

// What a pass asks of the poller.
class PassPoller {
 public:
  virtual ~PassPoller() = default;
  // Runs the signal poll; the number of signals it processed, or its failure.
  virtual base::Result<std::size_t> PollOnce(const base::Context& ctx) = 0;
  // The desktop protection pass over local twins. Never fails; problems are logged.
  virtual void RunLocalProtection(const base::Context& ctx) = 0;
};

// What one pass uses. Every pointer must be set.
struct PassDeps {
  AgentPolicy* policy = nullptr;
  PolicyCloud* cloud = nullptr;
  PassPoller* poller = nullptr;
  PollHealth* health = nullptr;
  // Called after every pass, on the loop's thread; may be empty (tests count passes with it).
  std::function<void()> passEnded;
};

// One pass, with the root context.
void runPass(const base::Context& ctx, const PassDeps& deps);

// Runs the main loop until ctx ends, then logs "shutting down" and returns.
void runLoop(const base::Context& ctx, const PassDeps& deps, base::Duration period,
             TriggerQueue& triggers, TickSource& ticks);

// What session renewal asks of the cloud client.
class SessionRenewer {
 public:
  virtual ~SessionRenewer() = default;
  virtual base::Result<void> Refresh(const base::Context& ctx) = 0;
};

// Whether a renewal failure means the service no longer accepts the session.
using RevokedCheck = std::function<bool(const base::Error&)>;

// Renews the session until ctx ends or the session is revoked. sleep waits between renewals
// (tests pass one that does not sleep).
void renewalLoop(const base::Context& ctx, SessionRenewer& renewer, const RevokedCheck& revoked,
                 vault::Vault* v, base::SleepFunc sleep = base::SleepFor);

}  // namespace zelvor::app
