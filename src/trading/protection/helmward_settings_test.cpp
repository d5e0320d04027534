/*
 * Compares two HelmwardSettings values with == and !=: a copy starts out equal and stops being
 * equal once a field nested in its Trailing half changes.
 */
#include "trading/protection/helmward_settings.h"

#include <gtest/gtest.h>

namespace zelvor::trading::protection {
namespace {

TEST(HelmwardSettingsTest, ComparesBothHalves) {
  HelmwardSettings a{.Proactive = DefaultProactiveProtectionSettings(),
                     .Trailing = {.Enabled = true, .LookbackCandles = 20, .CandleInterval = "5m"}};
  HelmwardSettings b = a;
  EXPECT_EQ(a, b);
  b.Trailing.CandleInterval = "15m";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zelvor::trading::protection
