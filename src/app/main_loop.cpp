/*
 * Drives the agent's recurring work: passes over authorization, agents, signals and protection,
 * and the renewal of the cloud session. Ticks and triggers meet in TriggerQueue, where one mutex
 * and one condition variable serve senders, tick callbacks and the loop, so runLoop takes one
 * event at a time and runs its pass on its own thread. Waiting calls register a cancel callback
 * that wakes the condition, since a condition variable does not notice a context ending.
 * PollHealth hands each poll's outcome to other threads, while renewalLoop shares nothing with the
 * passes in this code.
 */
#include "app/main_loop.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/ticker.h"
#include "timeutil/timeutil.h"

namespace zelvor::app {

// ---- Reply ----

void Reply::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Reply::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Reply::Wait(const base::Context& ctx) {
  // Registered before taking mu_: the callback runs at once when ctx has already ended.
  const std::uint64_t id = ctx.OnCancel([this] {
    // Taking mu_ keeps a cancellation from slipping between the waiter's check of its predicate
    // and its sleep, where the wake-up would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool closed = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.Done(); });
    // A closed reply wins: the result is true even if ctx has ended as well.
    closed = closed_;
  }
  ctx.RemoveOnCancel(id);
  return closed;
}

// ---- TriggerQueue ----

base::Result<void> TriggerQueue::Send(const base::Context& ctx, std::shared_ptr<Reply> reply) {
  auto offer = std::make_shared<Offer>();
  offer->reply = std::move(reply);
  {
    std::lock_guard lock(mu_);
    offers_.push_back(offer);
  }
  cv_.notify_all();
  const std::uint64_t id = ctx.OnCancel([this] { wake(); });
  base::Error err;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return offer->taken || ctx.Done(); });
    // Decided by taken and not by ctx: once the loop has the offer its pass will run, so Send
    // succeeds even if ctx ended meanwhile. Otherwise the offer is erased under the same lock, so
    // the loop cannot take it afterwards.
    if (!offer->taken) {
      offers_.erase(std::remove(offers_.begin(), offers_.end(), offer), offers_.end());
      err = ctx.Err();
    }
  }
  ctx.RemoveOnCancel(id);
  if (err) return base::Unexpected(err);
  return {};
}

TriggerQueue::Event TriggerQueue::nextEvent(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ctx.Done() || !offers_.empty() || tickPending_; });
  // The default kind is kDone, so an ended context outranks pending ticks and offers.
  Event ev;
  if (ctx.Done()) return ev;
  // A pending tick goes first: there is at most one, so a waiting sender is delayed by at most
  // one pass, and every tick that fell due is served before the triggers that follow it.
  if (tickPending_) {
    tickPending_ = false;
    ev.kind = Event::Kind::kTick;
    return ev;
  }
  std::shared_ptr<Offer> offer = offers_.front();
  offers_.pop_front();
  offer->taken = true;
  ev.kind = Event::Kind::kTrigger;
  ev.reply = offer->reply;
  lock.unlock();
  cv_.notify_all();  // the sender waits on the same condition
  return ev;
}

void TriggerQueue::tick() {
  {
    std::lock_guard lock(mu_);
    tickPending_ = true;
  }
  cv_.notify_all();
}

void TriggerQueue::wake() {
  // Taking the lock orders the wake-up after a waiter's check of its predicate.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

// ---- ClockTickSource ----

ClockTickSource::~ClockTickSource() {
  // Blocks until the context given to Start ends, so that context must be cancelled before
  // destruction.
  if (thread_.joinable()) thread_.join();
}

void ClockTickSource::Start(const base::Context& ctx, base::Duration period,
                            std::function<void()> tick) {
  thread_ = std::thread([ctx, period, tick = std::move(tick)] {
    base::Ticker ticker(period);
    while (ticker.Wait(ctx)) tick();
  });
}

// ---- PollHealth ----

void PollHealth::record(base::Time at, const base::Error& err) {
  {
    std::lock_guard lock(errMu_);
    err_ = err ? err.Text() : std::string();
  }
  // Stored after the text, and read before it in snapshot(): whoever sees a pass's time sees that
  // pass's error or a later one.
  atUnixNano_.store(at.UnixNano());
}

PollHealth::Snapshot PollHealth::snapshot() const {
  Snapshot s;
  // Zero nanoseconds stands for "no pass yet".
  if (std::int64_t ns = atUnixNano_.load(); ns != 0) s.at = base::Time::UnixNano(ns);
  std::lock_guard lock(errMu_);
  s.error = err_;
  return s;
}

// ---- The main loop ----

void runPass(const base::Context& ctx, const PassDeps& deps) {
  refreshEntitlement(ctx, *deps.cloud, *deps.policy);
  refreshKnownAgents(ctx, *deps.cloud, *deps.policy);
  auto polled = deps.poller->PollOnce(ctx);
  deps.health->record(timeutil::Now(), polled ? base::Error() : polled.error());
  if (!polled) {
    base::Logf("poll error: %v", polled.error());
  } else if (*polled > 0) {
    base::Logf("processed %d new signal(s)", *polled);
  }
  deps.poller->RunLocalProtection(ctx);
}

void runLoop(const base::Context& ctx, const PassDeps& deps, base::Duration period,
             TriggerQueue& triggers, TickSource& ticks) {
  auto [tickCtx, stopTicks] = base::WithCancel(ctx);
  // The callback holds a reference, so triggers must outlive the tick source's use of it.
  ticks.Start(tickCtx, period, [&triggers] { triggers.tick(); });
  const std::uint64_t wakeID = ctx.OnCancel([&triggers] { triggers.wake(); });
  base::Logf("polling every %s", period);

  runPass(ctx, deps);
  if (deps.passEnded) deps.passEnded();
  for (;;) {
    TriggerQueue::Event ev = triggers.nextEvent(ctx);
    if (ev.kind == TriggerQueue::Event::Kind::kDone) break;
    runPass(ctx, deps);
    if (deps.passEnded) deps.passEnded();
    if (ev.reply != nullptr) ev.reply->Close();
  }

  base::Logf("shutting down");
  ctx.RemoveOnCancel(wakeID);
  stopTicks();
}

// ---- Session renewal ----

void renewalLoop(const base::Context& ctx, SessionRenewer& renewer, const RevokedCheck& revoked,
                 vault::Vault* v, base::SleepFunc sleep) {
  base::Duration wait = kRenewalPeriod;
  for (;;) {
    if (!sleep(ctx, wait)) return;
    // Catches a sleep that succeeded just as ctx ended, so no refresh starts during shutdown.
    if (ctx.Done()) return;
    auto r = renewer.Refresh(ctx);
    if (r) {
      wait = kRenewalPeriod;
      continue;
    }
    // Tested before ctx.Done(), so a revocation learned during shutdown still clears the saved
    // session.
    if (revoked(r.error())) {
      base::Logf("session revoked, clearing saved login: %v", r.error());
      if (v != nullptr) {
        if (auto c = v->ClearSession(); !c) base::Logf("clear vaulted session: %v", c.error());
      }
      return;
    }
    // A refresh cut short by shutdown is not worth a line.
    if (ctx.Done()) return;
    base::Logf("token renewal failed, retrying in %s: %v", kRenewalRetry, r.error());
    wait = kRenewalRetry;
  }
}

}  // namespace zelvor::app
