/*
 * Checks the circuit breaker and its registry from outside, through New, Execute, State, Counts
 * and Reset. ManualClock stands in for the program clock, so a time-out passes when a test calls
 * Advance, and limits can be tested to the nanosecond. Succeed and Fail supply the calls handed to
 * Execute; the result, the state and the counters then show what the breaker made of them. The
 * clock hook is shared by the whole program, so a test sets its clock up before it makes a
 * breaker. The registry tests check lookup by name and the limits of each venue's breaker.
 */
#include "circuitbreaker/circuitbreaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <ostream>
#include <thread>

#include "base/format.h"
#include "timeutil/timeutil.h"

namespace zelvor::circuitbreaker {

// gtest finds PrintTo by argument-dependent lookup, which is why it stands out here and not inside
// circuitbreaker_test. A failed comparison then prints "open" rather than raw bytes.
void PrintTo(State s, std::ostream* os) { *os << s.String(); }

namespace circuitbreaker_test {

using base::Second;

inline const base::Error kVenueDown = base::NewError("venue down");

// Moves the program clock by hand so that time-outs pass without sleeping.
class ManualClock {
 public:
  // The hook keeps a pointer to this object, so the clock must stay where it is until the
  // destructor takes the hook out. The lock is there because a breaker may ask for the time on
  // another thread.
  ManualClock() {
    timeutil::SetClockForTest([this] {
      std::lock_guard lock(mu_);
      return now_;
    });
  }
  // Runs before mu_ and now_ are destroyed, so the hook never reads dead members. Tests declare
  // the clock first and it therefore outlives their breakers.
  ~ManualClock() { timeutil::ResetClockForTest(); }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  std::mutex mu_;
  base::Time now_ = base::Time::Date(2025, 3, 1, 12);
};

Call Succeed() {
  return [](const base::Context&) -> base::Result<void> { return {}; };
}
Call Fail() {
  return [](const base::Context&) -> base::Result<void> { return base::Unexpected(kVenueDown); };
}

// The whole state machine on one breaker, step by step: what each call returns, whether the
// call ran, and the state and counters after it.
TEST(CircuitBreakerTest, StateMachine) {
  ManualClock clock;
  // The table below is built on these two numbers: the third failure in a row opens the breaker,
  // and 59 + 1 seconds make up the time-out.
  auto cb = New({WithMaxFailures(3), WithResetTimeout(60 * Second)});
  // Cancelled before the first step, so a step that uses it hands Execute a context that is
  // already over.
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();

  enum Outcome { kOk, kVenueFailure, kRefused, kCanceled };
  // The rows share one breaker, so each starts from the state the row before it left and their
  // order matters. The refusal at 59 seconds does not restart the time-out: one more second admits
  // the trial. Its failure raises the count from 3 to 4 and starts a new 60 seconds, and the later
  // success takes the count back to 0.
  const struct {
    const char* step;
    base::Duration advance;  // clock moved before the call
    bool fail;               // what the call itself returns
    bool cancelledCtx;
    Outcome want;
    bool wantRan;
    State wantState;
    std::int64_t wantFailures;
  } steps[] = {
      {"first failure", {}, true, false, kVenueFailure, true, StateClosed, 1},
      {"success clears the run", {}, false, false, kOk, true, StateClosed, 0},
      {"failure 1", {}, true, false, kVenueFailure, true, StateClosed, 1},
      {"failure 2", {}, true, false, kVenueFailure, true, StateClosed, 2},
      {"cancelled while closed: not counted", {}, true, true, kCanceled, false, StateClosed, 2},
      {"failure 3 opens", {}, true, false, kVenueFailure, true, StateOpen, 3},
      {"open refuses", 59 * Second, false, false, kRefused, false, StateOpen, 3},
      {"cancelled while open: not counted", {}, false, true, kCanceled, false, StateOpen, 3},
      {"time-out passed: trial admitted, fails, reopens", Second, true, false, kVenueFailure, true,
       StateOpen, 4},
      {"reopened: full time-out again", 59 * Second, false, false, kRefused, false, StateOpen, 4},
      {"second trial succeeds and closes", Second, false, false, kOk, true, StateClosed, 0},
      {"closed again: runs", {}, true, false, kVenueFailure, true, StateClosed, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    clock.Advance(s.advance);
    // Tells a refusal from a call that ran and failed, since both come back as an error.
    bool ran = false;
    auto result =
        cb->Execute(s.cancelledCtx ? cancelled : base::Background(), [&](const base::Context& ctx) {
          ran = true;
          return s.fail ? Fail()(ctx) : Succeed()(ctx);
        });
    EXPECT_EQ(ran, s.wantRan);
    switch (s.want) {
      case kOk:
        EXPECT_TRUE(result.has_value());
        break;
      case kVenueFailure:
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().SameAs(kVenueDown));
        break;
      case kRefused:
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(base::Is(result.error(), ErrCircuitOpen));
        EXPECT_EQ(result.error().Text(), "circuit breaker is open");
        break;
      case kCanceled:
        ASSERT_FALSE(result.has_value());
        // The caller gets the cancellation itself even while the breaker is open, not
        // ErrCircuitOpen.
        EXPECT_TRUE(result.error().SameAs(base::ErrCanceled));
        break;
    }
    EXPECT_EQ(cb->State(), s.wantState) << cb->State().String();
    EXPECT_EQ(cb->Counts().Failures, s.wantFailures);
  }
}

TEST(CircuitBreakerTest, DefaultsAndIgnoredOptions) {
  ManualClock clock;
  // Zero and negative values are ignored, so all three breakers must act on the defaults of 5
  // failures and 30 seconds. The clock runs on from one to the next, which does no harm because a
  // time-out is measured from the breaker's own opening.
  for (auto cb : {New(), New({WithMaxFailures(0), WithResetTimeout(-Second)}),
                  New({WithMaxFailures(-3), WithResetTimeout(base::Duration())})}) {
    for (int i = 0; i < 4; ++i) (void)cb->Execute(base::Background(), Fail());
    EXPECT_EQ(cb->State(), StateClosed);
    (void)cb->Execute(base::Background(), Fail());
    EXPECT_EQ(cb->State(), StateOpen);
    // One nanosecond short still refuses, and exactly 30 seconds admits the trial. The refused
    // call is no failure, so the count stays at 5.
    clock.Advance(30 * Second - base::Nanosecond);
    EXPECT_FALSE(cb->Execute(base::Background(), Succeed()).has_value());
    EXPECT_EQ(cb->Counts().Failures, 5);
    clock.Advance(base::Nanosecond);
    EXPECT_TRUE(cb->Execute(base::Background(), Succeed()).has_value());
    EXPECT_EQ(cb->State(), StateClosed);
  }
}

TEST(CircuitBreakerTest, LaterOptionWins) {
  ManualClock clock;
  // One failure tells the two limits apart: under the earlier limit of 2 the breaker would still
  // be closed.
  auto cb = New({WithMaxFailures(2), WithMaxFailures(1)});
  (void)cb->Execute(base::Background(), Fail());
  EXPECT_EQ(cb->State(), StateOpen);
}

TEST(CircuitBreakerTest, StateDoesNotMoveToHalfOpenByItself) {
  ManualClock clock;
  auto cb = New({WithMaxFailures(1)});
  (void)cb->Execute(base::Background(), Fail());
  // Far beyond the default 30 seconds, yet reading the state changes nothing; it takes a call to
  // Execute to start the trial.
  clock.Advance(base::Hour);
  EXPECT_EQ(cb->State(), StateOpen);
}

TEST(CircuitBreakerTest, SuccessesCountUntilReset) {
  ManualClock clock;
  auto cb = New({WithMaxFailures(2)});
  (void)cb->Execute(base::Background(), Succeed());
  (void)cb->Execute(base::Background(), Succeed());
  (void)cb->Execute(base::Background(), Fail());
  (void)cb->Execute(base::Background(), Fail());
  // Opening keeps the failure count.
  EXPECT_EQ(cb->State(), StateOpen);
  EXPECT_EQ(cb->Counts().Failures, 2);
  EXPECT_EQ(cb->Counts().Successes, 2);
  // The clock has not moved since the breaker opened, so the success below runs because of Reset
  // and not because a time-out passed.
  cb->Reset();
  EXPECT_EQ(cb->State(), StateClosed);
  EXPECT_EQ(cb->Counts().Failures, 0);
  EXPECT_EQ(cb->Counts().Successes, 0);
  EXPECT_TRUE(cb->Execute(base::Background(), Succeed()).has_value());
}

// While half-open exactly one trial is in flight; other callers are refused until it returns.
TEST(CircuitBreakerTest, HalfOpenAdmitsOneTrialAtATime) {
  ManualClock clock;
  auto cb = New({WithMaxFailures(1), WithResetTimeout(10 * Second)});
  (void)cb->Execute(base::Background(), Fail());
  clock.Advance(10 * Second);

  std::latch trialRunning(1);
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  // Needs a thread of its own: a deferred task would start only at trial.get(), and the wait on
  // the latch would never end.
  auto trial = std::async(std::launch::async, [&] {
    return cb->Execute(base::Background(), [&](const base::Context&) -> base::Result<void> {
      trialRunning.count_down();
      releaseFuture.wait();
      return {};
    });
  });
  // Makes sure the trial holds the only place before the second call is made; otherwise that call
  // could become the trial itself.
  trialRunning.wait();
  EXPECT_EQ(cb->State(), StateHalfOpen);
  bool ran = false;
  auto second = cb->Execute(base::Background(), [&](const base::Context&) -> base::Result<void> {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrCircuitOpen));
  // A caller that has already given up gets its own failure, not the refusal, and counts
  // nothing.
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  auto gaveUp = cb->Execute(cancelled, Succeed());
  ASSERT_FALSE(gaveUp.has_value());
  EXPECT_TRUE(gaveUp.error().SameAs(base::ErrCanceled));
  EXPECT_EQ(cb->State(), StateHalfOpen);
  EXPECT_EQ(cb->Counts().Failures, 1);

  // Has to come before trial.get(), which waits for a call that is itself waiting for this
  // promise.
  release.set_value();
  EXPECT_TRUE(trial.get().has_value());
  EXPECT_EQ(cb->State(), StateClosed);
  EXPECT_EQ(cb->Counts().Failures, 0);
}

// Parallel calls of a closed breaker run outside its lock; their failures all count.
TEST(CircuitBreakerTest, ConcurrentFailuresAllCount) {
  ManualClock clock;
  constexpr int kThreads = 8, kCalls = 100;
  // The limit equals all 800 calls, so the breaker stays closed until the last one and refuses
  // none. A single lost count would leave it at 799 and closed.
  auto cb = New({WithMaxFailures(kThreads * kCalls)});
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) (void)cb->Execute(base::Background(), Fail());
    });
  }
  // Destroying a jthread joins it, so the counters are read after every call has returned.
  threads.clear();
  EXPECT_EQ(cb->Counts().Failures, kThreads * kCalls);
  EXPECT_EQ(cb->State(), StateOpen);
}

TEST(StateTest, Strings) {
  EXPECT_EQ(StateClosed.String(), "closed");
  EXPECT_EQ(StateOpen.String(), "open");
  EXPECT_EQ(StateHalfOpen.String(), "half-open");
  EXPECT_EQ(State(7).String(), "unknown");
  EXPECT_EQ(base::Sprintf("%v", StateHalfOpen), "half-open");
}

TEST(RegistryTest, RegisterGetStates) {
  auto reg = NewRegistry();
  EXPECT_EQ(reg->Get("x"), nullptr);
  EXPECT_TRUE(reg->States().empty());
  auto a = New({WithMaxFailures(1)});
  reg->Register("x", a);
  EXPECT_EQ(reg->Get("x"), a);
  auto b = New();
  reg->Register("x", b);
  EXPECT_EQ(reg->Get("x"), b);
  (void)b->Execute(base::Background(), Fail());
  // The second registration replaced the first, so there is one entry. It is still closed because
  // b has the default limit of 5 and has failed once.
  EXPECT_EQ(reg->States(), (std::map<std::string, State>{{"x", StateClosed}}));
}

TEST(RegistryTest, VenueRegistry) {
  ManualClock clock;
  auto reg = NewVenueRegistry();
  const struct {
    const char* name;
    int failures;
    base::Duration timeout;
  } rows[] = {
      {"ig", 5, 30 * Second},      {"external_webhook", 10, 120 * Second},
      {"phemex", 3, 60 * Second},  {"kraken", 3, 60 * Second},
      {"hydra", 3, 60 * Second},   {"alpaca", 5, 30 * Second},
      {"binance", 3, 60 * Second},
  };
  // Together with the lookups below, this proves that the registry holds these names and no
  // others.
  EXPECT_EQ(reg->States().size(), std::size(rows));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto cb = reg->Get(row.name);
    ASSERT_NE(cb, nullptr);
    // Starts at 1 to stop one short of the limit: for "ig" four failures leave the breaker closed
    // and the fifth, after the check, opens it.
    for (int i = 1; i < row.failures; ++i) (void)cb->Execute(base::Background(), Fail());
    EXPECT_EQ(cb->State(), StateClosed);
    (void)cb->Execute(base::Background(), Fail());
    EXPECT_EQ(cb->State(), StateOpen);
    clock.Advance(row.timeout - base::Nanosecond);
    EXPECT_FALSE(cb->Execute(base::Background(), Succeed()).has_value());
    clock.Advance(base::Nanosecond);
    EXPECT_TRUE(cb->Execute(base::Background(), Succeed()).has_value());
  }
  for (const char* none : {"bybit", "okx", "paper", "kraken_spot", "binance_spot", ""}) {
    EXPECT_EQ(reg->Get(none), nullptr) << none;
  }
  // Each registry is its own: breakers are shared through one registry, not across them.
  EXPECT_NE(NewVenueRegistry()->Get("kraken"), reg->Get("kraken"));
}

}  // namespace circuitbreaker_test
}  // namespace zelvor::circuitbreaker
