/*
 * Feeds made-up environments to the settings resolver through a map, so the real process
 * environment plays no part, then passes the resolved settings on to the loop period and, for live
 * mode, to the start call.
 */
#include "app/recording.h"

#include <gtest/gtest.h>

#include "app/test_helpers.h"

namespace zelvor::app {
namespace recording_test {

using testing::MapEnv;

TEST(RecordingTest, NothingSetIsLive) {
  auto s = resolveVenueVCR(MapEnv({}));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, VenueVCRSettings{});
  EXPECT_FALSE(s->active());
  // Succeeds even with an empty cassette name, because without a mode no cassette is needed.
  EXPECT_TRUE(startVenueVCR(*s, ""));
  EXPECT_EQ(loopPeriod(*s, base::Minute), base::Minute);
}

TEST(RecordingTest, ModesAndPin) {
  auto s = resolveVenueVCR(MapEnv({{"ZELVOR_VENUE_VCR_MODE", "replay"},
                                   {"ZELVOR_VENUE_VCR_DIR", "tapes"},
                                   {"ZELVOR_PIN_BACKGROUND_LOOPS", "1"}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (VenueVCRSettings{.mode = "replay", .dir = "tapes", .pinned = true}));
  EXPECT_EQ(loopPeriod(*s, base::Minute), 24 * base::Hour);

  // The pin value "true" does not pin, unlike "1" above, so a one-minute period stays one minute
  // even while recording.
  auto unpinned = resolveVenueVCR(
      MapEnv({{"ZELVOR_VENUE_VCR_MODE", "record"}, {"ZELVOR_PIN_BACKGROUND_LOOPS", "true"}}));
  ASSERT_TRUE(unpinned);
  EXPECT_FALSE(unpinned->pinned);
  EXPECT_EQ(loopPeriod(*unpinned, base::Minute), base::Minute);
  // Pinned without a mode changes nothing.
  EXPECT_EQ(loopPeriod(VenueVCRSettings{.pinned = true}, base::Minute), base::Minute);
}

// Modes match case-sensitively: "Replay" is refused rather than falling back to live.
TEST(RecordingTest, UnknownModeFails) {
  auto s = resolveVenueVCR(MapEnv({{"ZELVOR_VENUE_VCR_MODE", "Replay"}}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "ZELVOR_VENUE_VCR_MODE=Replay is not a venue VCR mode (want record or replay, or "
            "unset for live)");
}

}  // namespace recording_test
}  // namespace zelvor::app
