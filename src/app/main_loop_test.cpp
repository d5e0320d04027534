#include "app/main_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "timeutil/timeutil.h"
#include "vault/vault.h"

namespace zelvor::app {
namespace main_loop_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Upper bound for waits that should succeed quickly: a broken loop fails the test after 5 s
// instead of hanging it.
constexpr auto kWaitLimit = std::chrono::seconds(5);

// Everything a pass touches, recording each step in order. PollOnce can be held at a gate so that
// a test acts while a pass runs.
class Recorder : public PolicyCloud, public PassPoller {
 public:
  base::Result<zelvor::Entitlements> Entitlements(const base::Context&) override {
    note("entitlements");
    return zelvor::Entitlements{};
  }
  base::Result<std::vector<zelvor::FleetAgent>> FollowedAgents(const base::Context&) override {
    note("agents");
    return std::vector<zelvor::FleetAgent>{{.Slug = "alpha"}};
  }
  // Numbers each poll from 1 and holds it until that number is within allowed_: after
  // allowPolls(1) poll 1 passes and poll 2 waits. Scripted results are then used in order, and
  // once they run out a poll reports 0 signals. The step is noted before mu_ is taken, because
  // note() locks the same non-recursive mutex.
  base::Result<std::size_t> PollOnce(const base::Context&) override {
    note("poll");
    std::unique_lock lock(mu_);
    const int me = ++pollsStarted_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return me <= allowed_; });
    if (!pollResults_.empty()) {
      auto r = pollResults_.front();
      pollResults_.pop_front();
      return r;
    }
    return std::size_t{0};
  }
  // Protection is the last step of runPass, so the count of ended passes goes up here. That is
  // shortly before runPass returns and before the loop closes a trigger's reply.
  void RunLocalProtection(const base::Context&) override {
    note("protect");
    std::lock_guard lock(mu_);
    ++passesEnded_;
    cv_.notify_all();
  }

  // Polls after the first n wait at the gate.
  void allowPolls(int n) {
    std::lock_guard lock(mu_);
    allowed_ = n;
    cv_.notify_all();
  }
  // Call this before start() to stop the loop inside its first pass; a poll already past the gate
  // is not affected.
  void hold() { allowPolls(0); }
  void release() { allowPolls(std::numeric_limits<int>::max()); }
  void scriptPoll(base::Result<std::size_t> r) {
    std::lock_guard lock(mu_);
    pollResults_.push_back(std::move(r));
  }
  // Waits until n polls have started / n passes have ended.
  bool waitPollsStarted(int n) {
    std::unique_lock lock(mu_);
    // On a timeout wait_for returns the predicate's value, so false means the count was not
    // reached within kWaitLimit.
    return cv_.wait_for(lock, kWaitLimit, [&] { return pollsStarted_ >= n; });
  }
  bool waitPassesEnded(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return passesEnded_ >= n; });
  }
  int passesEnded() {
    std::lock_guard lock(mu_);
    return passesEnded_;
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  void note(std::string step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> steps_;
  std::deque<base::Result<std::size_t>> pollResults_;
  int allowed_ = std::numeric_limits<int>::max();
  int pollsStarted_ = 0;
  int passesEnded_ = 0;
};

// Ticks only when the test says so.
class ManualTicks : public TickSource {
 public:
  void Start(const base::Context&, base::Duration period, std::function<void()> tick) override {
    std::lock_guard lock(mu_);
    period_ = period;
    tick_ = std::move(tick);
  }
  void fire() {
    std::function<void()> t;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock and called without it, so the loop's callback never runs while mu_
      // is held. The callback only marks a tick as pending; fire() does not wait for the pass.
      t = tick_;
    }
    ASSERT_TRUE(t) << "the loop has not started its ticks";
    t();
  }
  base::Duration period() {
    std::lock_guard lock(mu_);
    return period_;
  }

 private:
  std::mutex mu_;
  base::Duration period_;
  std::function<void()> tick_;
};

// Runs the main loop on a thread of its own.
class LoopHarness {
 public:
  LoopHarness() : policy_(nullptr, std::nullopt, {}) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // One Recorder plays both the cloud and the poller, so the steps of a pass land in a single
    // ordered list.
    deps_ = PassDeps{.policy = &policy_, .cloud = &rec, .poller = &rec, .health = &health};
  }
  ~LoopHarness() { stop(); }

  void start(base::Duration period = 60 * base::Second) {
    thread_ = std::thread([this, period] { runLoop(ctx_, deps_, period, triggers, ticks); });
  }
  // Cancels before opening the gate: a held pass then finishes into an ended context, and the loop
  // leaves without serving pending ticks or triggers. The joinable check lets the destructor call
  // this again after a test has done so.
  void stop() {
    cancel_();
    rec.release();
    if (thread_.joinable()) thread_.join();
  }
  const base::Context& ctx() const { return ctx_; }

  Recorder rec;
  ManualTicks ticks;
  TriggerQueue triggers;
  PollHealth health;
  AgentPolicy& policy() { return policy_; }

 private:
  AgentPolicy policy_;
  PassDeps deps_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST(MainLoopTest, PassRunsItsStepsInOrder) {
  base::LogCapture logs;
  LoopHarness h;
  h.rec.scriptPoll(std::size_t{2});
  // Called directly on the test's thread; the harness only supplies the parts and its loop is not
  // started.
  runPass(base::Background(),
          PassDeps{.policy = &h.policy(), .cloud = &h.rec, .poller = &h.rec, .health = &h.health});
  EXPECT_THAT(h.rec.steps(), ElementsAre("entitlements", "agents", "poll", "protect"));
  EXPECT_THAT(logs.Lines(), ElementsAre("processed 2 new signal(s)"));
  // The pass refreshed the authorization and made the followed agent known.
  EXPECT_TRUE(h.policy().Authorized().authorized);
  EXPECT_EQ(h.policy().Snapshot().count("alpha"), 1u);
  auto snap = h.health.snapshot();
  ASSERT_TRUE(snap.at);
  EXPECT_EQ(snap.error, "");
}

TEST(MainLoopTest, FailedPollIsLoggedRecordedAndProtectionStillRuns) {
  base::LogCapture logs;
  LoopHarness h;
  const base::Time now = base::Time::Unix(1700000000);
  // A fixed clock lets the recorded poll time be compared exactly.
  timeutil::SetClockForTest([now] { return now; });
  h.rec.scriptPoll(base::Unexpected(base::NewError("cloud unreachable")));
  h.rec.scriptPoll(std::size_t{0});
  const PassDeps deps{
      .policy = &h.policy(), .cloud = &h.rec, .poller = &h.rec, .health = &h.health};
  runPass(base::Background(), deps);
  EXPECT_THAT(h.rec.steps(), ElementsAre("entitlements", "agents", "poll", "protect"));
  EXPECT_THAT(logs.Lines(), ElementsAre("poll error: cloud unreachable"));
  auto snap = h.health.snapshot();
  ASSERT_TRUE(snap.at);
  EXPECT_EQ(*snap.at, now);
  EXPECT_EQ(snap.error, "cloud unreachable");

  // A pass that processed nothing writes no line, and clears the recorded failure.
  runPass(base::Background(), deps);
  // Still the one line from the failed pass: runPass logs a successful poll only when its count is
  // above 0.
  EXPECT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(h.health.snapshot().error, "");
  timeutil::ResetClockForTest();
}

TEST(MainLoopTest, PollHealthIsEmptyBeforeTheFirstPass) {
  PollHealth health;
  auto snap = health.snapshot();
  EXPECT_FALSE(snap.at);
  EXPECT_EQ(snap.error, "");
}

TEST(MainLoopTest, FirstPassRunsAtOnceAndThenOnePerTick) {
  base::LogCapture logs;
  LoopHarness h;
  // Differs from the harness's default of 60 s, so the checks below show that the given period
  // reaches both the tick source and the log line.
  h.start(90 * base::Second);
  ASSERT_TRUE(h.rec.waitPassesEnded(1));
  EXPECT_EQ(h.ticks.period(), 90 * base::Second);
  EXPECT_EQ(logs.Lines().front(), "polling every 1m30s");
  h.ticks.fire();
  ASSERT_TRUE(h.rec.waitPassesEnded(2));
  h.ticks.fire();
  ASSERT_TRUE(h.rec.waitPassesEnded(3));
  // Joins the loop's thread, so the pass count and the last log line read below are final.
  h.stop();
  EXPECT_EQ(h.rec.passesEnded(), 3);
  EXPECT_EQ(logs.Lines().back(), "shutting down");
}

TEST(MainLoopTest, TicksDuringAPassCollapseIntoOne) {
  LoopHarness h;
  h.rec.hold();
  h.start();
  ASSERT_TRUE(h.rec.waitPollsStarted(1));
  // The first pass is held in its poll, so these three ticks set the same pending flag and leave
  // one pass to run: the held pass plus that one make 2.
  h.ticks.fire();
  h.ticks.fire();
  h.ticks.fire();
  h.rec.release();
  ASSERT_TRUE(h.rec.waitPassesEnded(2));
  // The loop serves a pending tick before a trigger, so a second pending tick would run before
  // this trigger's pass and show in the count.
  auto reply = std::make_shared<Reply>();
  ASSERT_TRUE(h.triggers.Send(h.ctx(), reply));
  ASSERT_TRUE(reply->Wait(h.ctx()));
  EXPECT_EQ(h.rec.passesEnded(), 3);  // first pass, one collapsed tick, the trigger
}

TEST(MainLoopTest, TriggerDuringAPassGetsAPassOfItsOwn) {
  LoopHarness h;
  h.rec.hold();
  h.start();
  ASSERT_TRUE(h.rec.waitPollsStarted(1));

  auto reply = std::make_shared<Reply>();
  // Send blocks until the loop takes the trigger, which it cannot do while the first pass is held,
  // so it needs a thread of its own.
  std::thread sender([&] { ASSERT_TRUE(h.triggers.Send(h.ctx(), reply)); });
  // The first pass ends; the trigger's pass starts and waits in its poll.
  h.rec.allowPolls(1);
  // No tick is fired here, so a second poll can only belong to the trigger's pass. It is held at
  // the gate, which lets the checks below look at the reply in mid-pass.
  ASSERT_TRUE(h.rec.waitPollsStarted(2));
  sender.join();  // the loop took the trigger
  EXPECT_EQ(h.rec.passesEnded(), 1);
  EXPECT_FALSE(reply->Closed());
  h.rec.release();
  // The bounded wait turns a reply that is never closed into a failed check instead of a hang.
  auto [waitCtx, cancelWait] = base::WithTimeout(base::Background(), 5 * base::Second);
  EXPECT_TRUE(reply->Wait(waitCtx));
  // Closed only after the whole pass, protection included.
  EXPECT_EQ(h.rec.passesEnded(), 2);
  cancelWait();
}

TEST(MainLoopTest, TriggersAreNeverMerged) {
  LoopHarness h;
  h.rec.hold();
  h.start();
  ASSERT_TRUE(h.rec.waitPollsStarted(1));
  std::vector<std::shared_ptr<Reply>> replies;
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(std::make_shared<Reply>());
    // The reply is captured by value: a reference into replies would dangle once the vector grows.
    senders.emplace_back([&h, r = replies.back()] { EXPECT_TRUE(h.triggers.Send(h.ctx(), r)); });
  }
  h.rec.release();
  auto [waitCtx, cancelWait] = base::WithTimeout(base::Background(), 5 * base::Second);
  for (auto& r : replies) EXPECT_TRUE(r->Wait(waitCtx));
  for (auto& t : senders) t.join();
  // The held first pass plus one for each of the three triggers, in whatever order the senders got
  // in. Merged triggers would give a smaller count.
  EXPECT_EQ(h.rec.passesEnded(), 4);
  cancelWait();
}

TEST(MainLoopTest, CancellingWhileWaitingShutsDownAtOnce) {
  base::LogCapture logs;
  LoopHarness h;
  h.start();
  ASSERT_TRUE(h.rec.waitPassesEnded(1));
  // The loop is idle in nextEvent at this point, so only the wake-up registered with the context
  // can bring it out.
  h.stop();  // joins: the loop left without another tick
  EXPECT_EQ(h.rec.passesEnded(), 1);
  EXPECT_EQ(logs.Lines().back(), "shutting down");
}

TEST(MainLoopTest, CancellingDuringAPassLetsThePassFinish) {
  base::LogCapture logs;
  LoopHarness h;
  h.rec.hold();
  h.start();
  ASSERT_TRUE(h.rec.waitPollsStarted(1));
  h.stop();
  // runPass does not look at the context between its steps, so protection still runs after the
  // cancellation. A second pass would add further steps to this list.
  EXPECT_THAT(h.rec.steps(), ElementsAre("entitlements", "agents", "poll", "protect"));
  EXPECT_EQ(logs.Lines().back(), "shutting down");
}

TEST(TriggerQueueTest, SendGivesUpWhenItsContextEndsAndIsWithdrawn) {
  TriggerQueue q;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20 * base::Millisecond);
  // Nothing takes events from this queue, so Send can only end through the 20 ms deadline, and it
  // returns the context's own error.
  auto r = q.Send(ctx, std::make_shared<Reply>());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  // The withdrawn trigger is not served later: only the tick is.
  q.tick();
  EXPECT_EQ(q.nextEvent(base::Background()).kind, TriggerQueue::Event::Kind::kTick);
  cancel();
}

TEST(TriggerQueueTest, ReplyWaitEndsWithItsContext) {
  Reply reply;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // With the context already ended, the cancel callback runs inside Wait's registration. Wait must
  // neither deadlock on its own mutex nor report the reply as closed.
  EXPECT_FALSE(reply.Wait(ctx));
  reply.Close();
  reply.Close();
  // The background context does not end, so this returns only because the reply is closed; the
  // second Close changed nothing.
  EXPECT_TRUE(reply.Wait(base::Background()));
}

TEST(ClockTickSourceTest, TicksOnTheMonotonicClockUntilItsContextEnds) {
  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  {
    ClockTickSource source;
    source.Start(ctx, 2 * base::Millisecond, [&] {
      std::lock_guard lock(mu);
      ++ticks;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kWaitLimit, [&] { return ticks >= 3; }));
    // A tick in progress needs mu to finish, so the lock must be free before the source's
    // destructor joins its thread. The cancel has to come before that join too, or the thread
    // would go on ticking.
    lock.unlock();
    cancel();
  }  // joins
}

// ---- Session renewal ----

class ScriptedRenewer : public SessionRenewer {
 public:
  std::deque<base::Result<void>> results;
  int calls = 0;
  base::Result<void> Refresh(const base::Context&) override {
    ++calls;
    // Once the script is used up, refreshes succeed.
    if (results.empty()) return {};
    auto r = results.front();
    results.pop_front();
    return r;
  }
};

inline const base::Error kRevoked = base::NewError("unauthorized");

// Matches wrapped errors too, such as the "refresh: %w" one in the revocation test.
bool isRevoked(const base::Error& e) { return base::Is(e, kRevoked); }

// A sleeper that records each wait and ends the context after a number of waits.
struct RecordingSleeper {
  std::vector<base::Duration> waits;
  // With the default, cancel is not called until the hundredth wait, so a test that ends the loop
  // in another way can leave cancel unset.
  std::size_t cancelAfter = 100;
  base::CancelFunc cancel;
  base::SleepFunc fn() {
    return [this](const base::Context& ctx, base::Duration d) -> base::Result<void> {
      waits.push_back(d);
      // Cancels during the wait that reaches the limit and reports that wait as failed, so no
      // refresh follows it: with cancelAfter = 7 there are seven waits but six refreshes.
      if (waits.size() >= cancelAfter) cancel();
      if (ctx.Done()) return base::Unexpected(ctx.Err());
      return {};
    };
  }
};

TEST(RenewalTest, RenewsEvery45MinutesAndRetriesAfter60Seconds) {
  base::LogCapture logs;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ScriptedRenewer renewer;
  // The first refresh succeeds, three fail and the fifth succeeds; the sixth finds the script
  // empty and succeeds as well. The waits are therefore 45 min twice, 1 min after each of the
  // three failures, then 45 min twice, the last of them cut short.
  renewer.results = {base::Result<void>{}, base::Unexpected(base::NewError("timeout 1")),
                     base::Unexpected(base::NewError("timeout 2")),
                     base::Unexpected(base::NewError("timeout 3")), base::Result<void>{}};
  RecordingSleeper sleeper;
  sleeper.cancel = cancel;
  sleeper.cancelAfter = 7;
  renewalLoop(ctx, renewer, isRevoked, nullptr, sleeper.fn());
  EXPECT_THAT(sleeper.waits,
              ElementsAre(45 * base::Minute, 45 * base::Minute, base::Minute, base::Minute,
                          base::Minute, 45 * base::Minute, 45 * base::Minute));
  EXPECT_EQ(renewer.calls, 6);
  EXPECT_THAT(logs.Lines(), ElementsAre("token renewal failed, retrying in 1m0s: timeout 1",
                                        "token renewal failed, retrying in 1m0s: timeout 2",
                                        "token renewal failed, retrying in 1m0s: timeout 3"));
}

TEST(RenewalTest, RevokedSessionIsClearedOnceAndRenewalEnds) {
  base::LogCapture logs;
  auto v = vault::Vault::Open("", std::string(32, 'k'));
  ASSERT_TRUE(v);
  ASSERT_TRUE((*v)->SetSession("dev-1", "refresh-1"));
  ScriptedRenewer renewer;
  // Wrapped, so the revocation has to be recognized through the error chain and not by its text.
  renewer.results = {base::Unexpected(base::Errorf("refresh: %w", kRevoked))};
  RecordingSleeper sleeper;
  // The background context does not end and the sleeper stays under its limit, so the loop returns
  // here only because of the revocation.
  renewalLoop(base::Background(), renewer, isRevoked, v->get(), sleeper.fn());
  EXPECT_EQ(renewer.calls, 1);
  EXPECT_THAT(sleeper.waits, ElementsAre(45 * base::Minute));
  EXPECT_FALSE((*v)->Session());
  EXPECT_THAT(logs.Lines(), ElementsAre("session revoked, clearing saved login: refresh: "
                                        "unauthorized"));
}

TEST(RenewalTest, CancelledWhileWaitingEndsWithoutRenewing) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ScriptedRenewer renewer;
  RecordingSleeper sleeper;
  sleeper.cancel = cancel;
  // The first wait already ends the context, so renewalLoop must return before its first refresh.
  sleeper.cancelAfter = 1;
  renewalLoop(ctx, renewer, isRevoked, nullptr, sleeper.fn());
  EXPECT_EQ(renewer.calls, 0);
}

}  // namespace main_loop_test
}  // namespace zelvor::app
