#include "poller/bookkeeping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvor::poller {
namespace bookkeeping_test {

using ::testing::UnorderedElementsAre;

TEST(AttemptKey, TextForms) {
  EXPECT_EQ(AttemptKey(AttemptKind::kEntry, "abc", 1042), "abc:1042");
  EXPECT_EQ(AttemptKey(AttemptKind::kLiquidity, "abc", 1042), "abc:1042:liq");
  EXPECT_EQ(AttemptKey(AttemptKind::kOptions, "abc", 1042), "abc:1042:options");
  EXPECT_EQ(AttemptKey(AttemptKind::kExit, "abc", 1042), "abc:exit:1042");
  EXPECT_EQ(AttemptKey(AttemptKind::kEntry, "ownstrategy:s1", 1740830400000000),
            "ownstrategy:s1:1740830400000000");
}

TEST(RetryCounters, CountsPerSignalAndKind) {
  RetryCounters c;
  EXPECT_EQ(c.Add(AttemptKind::kEntry, "abc", 7), 1);
  EXPECT_EQ(c.Add(AttemptKind::kEntry, "abc", 7), 2);
  EXPECT_EQ(c.Add(AttemptKind::kExit, "abc", 7), 1);
  EXPECT_EQ(c.Add(AttemptKind::kEntry, "abc", 8), 1);
  EXPECT_EQ(c.Count(AttemptKind::kEntry, "abc", 7), 2);
  EXPECT_EQ(c.Count(AttemptKind::kOptions, "abc", 7), 0);
  EXPECT_THAT(c.Keys(), UnorderedElementsAre("abc:7", "abc:exit:7", "abc:8"));

  c.Remove(AttemptKind::kEntry, "abc", 7);
  EXPECT_EQ(c.Count(AttemptKind::kEntry, "abc", 7), 0);
  EXPECT_EQ(c.Count(AttemptKind::kExit, "abc", 7), 1);
}

TEST(RetryCounters, ForgettingOneSignalLeavesEveryOtherAlone) {
  RetryCounters c;
  // "a" exiting 5 and "a:exit" entering 5 share the text key "a:exit:5" but not a counter.
  c.Add(AttemptKind::kExit, "a", 5);
  c.Add(AttemptKind::kEntry, "a:exit", 5);
  c.Add(AttemptKind::kEntry, "a:exit", 5);
  c.Add(AttemptKind::kLiquidity, "a", 5);
  c.Add(AttemptKind::kEntry, "a", 6);
  c.Add(AttemptKind::kEntry, "ab", 5);
  EXPECT_EQ(c.Count(AttemptKind::kExit, "a", 5), 1);
  EXPECT_EQ(c.Count(AttemptKind::kEntry, "a:exit", 5), 2);

  c.ForgetSignal("a", 5);
  EXPECT_EQ(c.Count(AttemptKind::kExit, "a", 5), 0);
  EXPECT_EQ(c.Count(AttemptKind::kLiquidity, "a", 5), 0);
  EXPECT_EQ(c.Count(AttemptKind::kEntry, "a:exit", 5), 2);
  EXPECT_EQ(c.Count(AttemptKind::kEntry, "a", 6), 1);
  EXPECT_EQ(c.Count(AttemptKind::kEntry, "ab", 5), 1);
}

TEST(RetryCounters, ForgetUpToDropsOnlyTheSlugsOlderSignals) {
  RetryCounters c;
  c.Add(AttemptKind::kEntry, "a", -1);
  c.Add(AttemptKind::kEntry, "a", 3);
  c.Add(AttemptKind::kExit, "a", 4);
  c.Add(AttemptKind::kEntry, "a", 5);
  c.Add(AttemptKind::kEntry, "b", 1);
  c.ForgetUpTo("a", 4);
  EXPECT_THAT(c.Keys(), UnorderedElementsAre("a:5", "b:1"));
}

TEST(SignalLogRows, OncePerOutcomeAndReasonUntilForgotten) {
  SignalLogRows rows;
  EXPECT_TRUE(rows.First("abc", 12, "blocked", "guard: max positions reached"));
  EXPECT_FALSE(rows.First("abc", 12, "blocked", "guard: max positions reached"));
  EXPECT_TRUE(rows.First("abc", 12, "failed", "execute error: timeout"));
  EXPECT_TRUE(rows.First("abc", 123, "blocked", "guard: max positions reached"));
  EXPECT_EQ(rows.Size(), 3u);

  // Forgetting signal 12 keeps the rows of signal 123.
  rows.Forget("abc", 12);
  EXPECT_EQ(rows.Size(), 1u);
  EXPECT_TRUE(rows.First("abc", 12, "blocked", "guard: max positions reached"));
  EXPECT_FALSE(rows.First("abc", 123, "blocked", "guard: max positions reached"));

  rows.ForgetUpTo("abc", 100);
  EXPECT_EQ(rows.Size(), 1u);
  EXPECT_FALSE(rows.First("abc", 123, "blocked", "guard: max positions reached"));
}

}  // namespace bookkeeping_test
}  // namespace zelvor::poller
