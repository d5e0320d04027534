#include "broker/pace.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelvor::broker {
namespace {

// The pauses a request makes when every try meets the venue's pace, and so the longest a road
// holding the twin lock waits behind it: never past kMaxPaceWait, never after the last try.
std::vector<base::Duration> pausesOf(int tries, base::Duration first, bool linear) {
  std::vector<base::Duration> out;
  base::Duration waited;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    const std::optional<base::Duration> pause =
        PaceBeforeNextTry(attempt, tries, first, waited, linear);
    if (!pause) break;
    out.push_back(*pause);
  }
  return out;
}

TEST(Pace, TheWaitBehindTheLockStaysWithinAFewSecondsOnEveryVenue) {
  using base::Millisecond;
  using base::Second;
  const struct Case {
    std::string name;
    int tries;
    base::Duration first;
    bool linear;
    std::vector<base::Duration> want;
  } cases[] = {
      // Before: 1 + 2 + 4 s, the 4 s after the last try.
      {"bybit linear", 3, Second, false, {Second, 2 * Second}},
      // Before: five tries, 1 + 2 + 4 + 8 + 16 s, the 16 s after the last try.
      {"phemex", 3, Second, false, {Second, 2 * Second}},
      {"phemex, five tries asked", 5, Second, false, {Second, 2 * Second}},
      // Before: four tries, 1 + 2 + 4 s.
      {"kucoin futures", 3, Second, false, {Second, 2 * Second}},
      {"kucoin futures, four tries asked", 4, Second, false, {Second, 2 * Second}},
      // 0.3 + 0.6 + 0.9 + 1.2 s: within the bound already.
      {"bybit spot",
       5,
       300 * Millisecond,
       true,
       {300 * Millisecond, 600 * Millisecond, 900 * Millisecond, 1200 * Millisecond}},
      {"one try", 1, Second, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<base::Duration> got = pausesOf(c.tries, c.first, c.linear);
    EXPECT_EQ(got, c.want);
    base::Duration total;
    for (base::Duration d : got) total += d;
    EXPECT_LE(total, kMaxPaceWait);
  }
}

}  // namespace
}  // namespace zelvor::broker
