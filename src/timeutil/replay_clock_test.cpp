/*
 * Drives the replay clock with a program clock that stands still until a test advances it, so
 * expected times are exact to the nanosecond. The fixture installs that clock before each test and
 * removes it afterwards. The tests then mix anchoring, observing and switching, and compare the
 * reading with either the peer's time line or the program's.
 */
#include "timeutil/replay_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "timeutil/timeutil.h"

namespace zelvor::timeutil {
namespace replay_clock_test {

using base::Second;
using base::Time;

// A program clock the test moves by hand.
class ReplayClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The function captures this, so TearDown must remove it before the fixture is destroyed.
    SetClockForTest([this] { return Time::UnixNano(now_ns_.load()); });
  }
  void TearDown() override { ResetClockForTest(); }
  void Advance(base::Duration d) { now_ns_.fetch_add(d.Nanoseconds()); }
  Time ProgramNow() const { return Time::UnixNano(now_ns_.load()); }

  // Atomic because the installed clock function has to be thread-safe.
  std::atomic<std::int64_t> now_ns_{Time::Date(2026, 1, 2, 3, 4, 5).UnixNano()};
  ReplayClock clock_;
};

TEST_F(ReplayClockTest, OffItReadsTheProgramClockAndIgnoresPeerTimes) {
  EXPECT_FALSE(clock_.On());
  EXPECT_EQ(clock_.Now(), ProgramNow());
  clock_.Observe(Time::Date(2024, 5, 1, 10, 5, 0));
  EXPECT_EQ(clock_.Now(), ProgramNow());
}

TEST_F(ReplayClockTest, AnchoredItRunsOnFromTheAnchorAndMovesOnlyForward) {
  clock_.SetAnchor(Time::Date(2024, 5, 1, 12, 0, 0, 0, 2 * 3600));  // 10:00:00 UTC
  EXPECT_TRUE(clock_.On());
  Advance(2 * Second);
  EXPECT_EQ(clock_.Now().RFC3339Nano(), "2024-05-01T10:00:02Z");

  // Observing takes a new program-clock reading too, so the two seconds already elapsed are not
  // added again: 10:05:00, not 10:05:02.
  clock_.Observe(Time::Date(2024, 5, 1, 10, 5, 0));
  EXPECT_EQ(clock_.Now().RFC3339Nano(), "2024-05-01T10:05:00Z");
  Advance(Second);
  EXPECT_EQ(clock_.Now().RFC3339Nano(), "2024-05-01T10:05:01Z");

  clock_.Observe(Time::Date(2024, 5, 1, 10, 4, 0));  // earlier: left as it is
  EXPECT_EQ(clock_.Now().RFC3339Nano(), "2024-05-01T10:05:01Z");
  clock_.Observe(Time());  // a zero time is never after an anchor
  EXPECT_EQ(clock_.Now().RFC3339Nano(), "2024-05-01T10:05:01Z");
}

TEST_F(ReplayClockTest, ZeroAnchorIsOnButReadsNowUntilThePeerStatesATime) {
  clock_.SetAnchor(Time());
  EXPECT_TRUE(clock_.On());
  EXPECT_EQ(clock_.Now(), ProgramNow());

  clock_.Observe(Time::Date(2024, 5, 1, 10, 5, 0));
  Advance(3 * Second);
  // The observation anchored the clock before the advance, hence 10:05:00 plus three seconds.
  EXPECT_EQ(clock_.Now().RFC3339Nano(), "2024-05-01T10:05:03Z");
}

TEST_F(ReplayClockTest, SetOnClearsTheAnchor) {
  clock_.SetAnchor(Time::Date(2024, 5, 1, 10, 0, 0));
  // Clears the anchor even though the clock is already on.
  clock_.SetOn(true);
  EXPECT_TRUE(clock_.On());
  EXPECT_EQ(clock_.Now(), ProgramNow()) << "on again, but the old anchor is gone";

  clock_.SetAnchor(Time::Date(2024, 5, 1, 10, 0, 0));
  clock_.SetOn(false);
  EXPECT_FALSE(clock_.On());
  EXPECT_EQ(clock_.Now(), ProgramNow());
  // While off, this returns before it touches the anchor.
  clock_.Observe(Time::Date(2024, 5, 1, 10, 5, 0));
  EXPECT_EQ(clock_.Now(), ProgramNow());
  // Switched on later without an anchor, it does not resurrect the old one.
  clock_.SetOn(true);
  EXPECT_EQ(clock_.Now(), ProgramNow());
}

}  // namespace replay_clock_test
}  // namespace zelvor::timeutil
