#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/singleflight.h"
#include "base/ticker.h"

namespace zelvor::base {
namespace context_test {

using Clock = std::chrono::steady_clock;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(Millisecond));
  EXPECT_EQ(bg.OnCancel([] {}), 0u);
}

TEST(ContextTest, CancelWakesASleeperPromptly) {
  auto [ctx, cancel] = WithCancel(Background());
  std::latch started(1);
  Clock::time_point woke;
  Result<void> slept;
  std::thread t([&, c = ctx] {
    started.count_down();
    slept = SleepFor(c, Hour);
    woke = Clock::now();
  });
  started.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let it block
  const auto cancelled = Clock::now();
  cancel();
  t.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(Is(slept.error(), ErrCanceled));
  EXPECT_EQ(slept.error().Text(), "context canceled");
  EXPECT_LT(woke - cancelled, std::chrono::milliseconds(50));
}

TEST(ContextTest, CancellationFlowsDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  cancel_child();  // harmless
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  // A child of an ended context starts ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));
}

TEST(ContextTest, DeadlineEndsTheContext) {
  auto [ctx, cancel] = WithTimeout(Background(), 20 * Millisecond);
  ASSERT_TRUE(ctx.Deadline());
  auto r = SleepFor(ctx, Hour);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");

  // A child never outlives its parent's deadline.
  auto [parent, cp] = WithTimeout(Background(), Hour);
  auto [child, cc] = WithTimeout(parent, 2 * Hour);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // A deadline already past ends the context at once.
  auto [past, cpast] = WithTimeout(Background(), -Second);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, ADeadlineSetByTheTestPassesWhenTheTestSays) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [ctx, expire] = WithDeadlineForTest(parent);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GT(*ctx.Deadline() - std::chrono::steady_clock::now(), std::chrono::minutes(30));
  EXPECT_FALSE(ctx.Done());
  auto [child, cancel_child] = WithCancel(ctx);
  std::atomic<int> fired{0};
  ctx.OnCancel([&] { ++fired; });

  expire();
  expire();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(parent.Done());

  // Until then it is an ordinary child: its parent ends it, and an earlier deadline of the
  // parent is its own.
  auto [other, expire_other] = WithDeadlineForTest(parent);
  cancel_parent();
  EXPECT_TRUE(Is(other.Err(), ErrCanceled));
  auto [timed, cancel_timed] = WithTimeout(Background(), Minute);
  auto [bounded, expire_bounded] = WithDeadlineForTest(timed);
  EXPECT_EQ(bounded.Deadline(), timed.Deadline());
}

TEST(ContextTest, CancelCallbacks) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> ran{0}, removed{0};
  ctx.OnCancel([&] { ++ran; });
  auto id = ctx.OnCancel([&] { ++removed; });
  EXPECT_TRUE(ctx.RemoveOnCancel(id));
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  // Registered after the end: runs at once.
  ctx.OnCancel([&] { ++ran; });
  EXPECT_EQ(ran.load(), 2);

  // Deadlines run callbacks too, from the timer.
  auto [timed, ct] = WithTimeout(Background(), 5 * Millisecond);
  std::atomic<bool> fired{false};
  timed.OnCancel([&] { fired = true; });
  timed.Wait();
  for (int i = 0; i < 1000 && !fired; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(fired.load());
}

// Requests start timed children of a context that another thread may cancel at any moment (a
// shutdown, a caller giving up). Each child must end with the parent, whichever came first, and
// the two threads must never write a child's state at once (ThreadSanitizer watches this test).
TEST(ContextTest, ChildrenStartedWhileTheParentIsCancelledEndWithIt) {
  for (Duration d : {Hour, Duration(0)}) {
    SCOPED_TRACE(d.String());
    for (int round = 0; round < 25; ++round) {
      auto [parent, cancel_parent] = WithCancel(Background());
      constexpr int kThreads = 3, kChildren = 40;
      std::vector<std::vector<Context>> made(kThreads);
      std::latch ready(kThreads + 1);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t, p = parent] {
          ready.arrive_and_wait();
          for (int i = 0; i < kChildren; ++i) made[t].push_back(WithTimeout(p, d).first);
        });
      }
      ready.arrive_and_wait();
      cancel_parent();
      for (auto& th : threads) th.join();
      for (const auto& children : made) {
        for (const auto& child : children) {
          ASSERT_TRUE(child.Done());
          if (d > Duration(0)) {
            EXPECT_TRUE(Is(child.Err(), ErrCanceled));
          }
        }
      }
    }
  }
}

TEST(SingleFlightTest, ConcurrentCallersShareOneCall) {
  SingleFlight<std::string, int> group;
  std::atomic<int> calls{0};
  std::latch release(1);
  std::atomic<int> shared_count{0};
  constexpr int kCallers = 8;
  std::latch entered(kCallers);
  std::vector<std::thread> threads;
  std::vector<int> got(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      entered.count_down();
      bool shared = false;
      got[i] = group.Do(
          "k",
          [&] {
            ++calls;
            release.wait();
            return 42;
          },
          &shared);
      if (shared) ++shared_count;
    });
  }
  entered.wait();
  // The call ends only once every other caller has joined it.
  while (group.Waiting("k") < kCallers - 1) std::this_thread::yield();
  release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (int v : got) EXPECT_EQ(v, 42);
  EXPECT_EQ(shared_count.load(), kCallers);
  // The call is over: the next one runs again.
  EXPECT_EQ(group.Do("k", [] { return 7; }), 7);
}

TEST(SingleFlightTest, AThrowingCallFreesItsKey) {
  SingleFlight<std::string, int> group;
  EXPECT_THROW(group.Do("k", []() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // The failed call is over, so the next caller runs its own instead of waiting for ever.
  EXPECT_EQ(group.Do("k", [] { return 3; }), 3);
}

TEST(TickerTest, TicksAndStopsOnCancel) {
  // The period is long beside a busy machine's pauses, and short enough for a quick test.
  Ticker t(50 * Millisecond);
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_TRUE(t.Wait(ctx));
  EXPECT_TRUE(t.Wait(ctx));
  // Missed ticks collapse into one that is delivered at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(160));
  auto before = Clock::now();
  EXPECT_TRUE(t.Wait(ctx));
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(50));
  EXPECT_GT(t.Next(), before) << "the ticks missed are not delivered one by one";
  cancel();
  Ticker slow(Hour);
  EXPECT_FALSE(slow.Wait(ctx));
}

}  // namespace context_test
}  // namespace zelvor::base
