#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "fuzz/targets.h"

// The text target's format step stays quick on every input: the widths and precisions in a
// format are valid up to ten million, and formatting them would only pad, so the step lowers
// them first; a precision past a double's digits (a past fault) is still formatted.
namespace {

TEST(TextTarget, FormatStepWorkIsBounded) {
  constexpr std::size_t kMostBytes = 1 << 20;
  const struct {
    std::string format;
    std::size_t least;
  } cases[] = {
      {"%.9999999f", 0},
      {"%9999999d|%-9999999s|%9999999.9999999e", 0},
      {"%0000000000009999999x", 0},
      {"%.0000000009999999g %#.9999999v", 0},
      {"%*d %9999999q", 0},
      {"text 12345678 %d %d %d %.1200e", 1200},  // a precision past a double's digits
      {"%99999999999d", 0},                      // past the formatter's own limit: refused
  };
  for (const auto& c : cases) {
    const std::size_t bytes = zelvor::fuzz::FormatStepBytes(c.format);
    EXPECT_LE(bytes, kMostBytes) << c.format;
    EXPECT_GE(bytes, c.least) << c.format;
  }
}

}  // namespace
