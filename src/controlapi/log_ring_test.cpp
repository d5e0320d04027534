/*
 * Checks how the ring splits text and drops old lines, and that a LogTee fills it only while it
 * lives.
 */
#include "controlapi/log_ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/format.h"
#include "base/log.h"

namespace zelvor::controlapi {
namespace {

TEST(LogRing, SplitsAtLineFeedsAndSkipsEmptyPieces) {
  logRing ring;
  // The count covers the dropped line feeds too: 3 + 1 + 3 + 2 = 9 here, and 1 + 5 + 2 + 4 = 12
  // below.
  EXPECT_EQ(ring.Write("one\ntwo\n\n"), 9u);
  EXPECT_EQ(ring.Write("\nthree\n\nfour"), 12u);
  EXPECT_EQ(ring.Write(""), 0u);
  EXPECT_EQ(ring.snapshot(), (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST(LogRing, KeepsTheNewestFiveHundredLines) {
  logRing ring;
  std::string text;
  for (int i = 0; i < 600; ++i) text += base::Sprintf("line %d\n", i);
  EXPECT_EQ(ring.Write(text), text.size());
  auto lines = ring.snapshot();
  ASSERT_EQ(lines.size(), kLogRingLines);
  EXPECT_EQ(lines.front(), "line 100");
  EXPECT_EQ(lines.back(), "line 599");

  // One more line drops exactly the oldest.
  ring.Write("line 600");
  lines = ring.snapshot();
  ASSERT_EQ(lines.size(), kLogRingLines);
  EXPECT_EQ(lines.front(), "line 101");
  EXPECT_EQ(lines.back(), "line 600");
}

TEST(LogRing, TeeCarriesProcessLogLinesWithTheirDate) {
  base::LogCapture quiet;
  auto ring = std::make_shared<logRing>();
  {
    // The inner scope ends the tee before the second Logf, whose line must not arrive.
    LogTee tee(ring);
    base::Logf("hello %s", "ring");
  }
  base::Logf("after the tee is gone");
  auto lines = ring->snapshot();
  ASSERT_EQ(lines.size(), 1u);
  // "YYYY/MM/DD HH:MM:SS hello ring"
  EXPECT_EQ(lines[0].size(), 20 + std::string("hello ring").size()) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" hello ring")) << lines[0];
}

}  // namespace
}  // namespace zelvor::controlapi
