/*
 * Checks that settings compare by value: a copy is equal, and changing one field of the trailing
 * half makes it differ.
 */
#include "protect/helmward_settings.h"

#include <gtest/gtest.h>

namespace zelvor::protect {
namespace {

TEST(HelmwardSettingsTest, ComparesBothHalves) {
  HelmwardSettings a{.Proactive = trading::DefaultProactiveProtectionSettings(),
                     .Trailing = {.Enabled = true, .LookbackCandles = 20, .CandleInterval = "5m"}};
  HelmwardSettings b = a;
  EXPECT_EQ(a, b);
  b.Trailing.CandleInterval = "15m";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zelvor::protect
