/*
 * Checks the formatting functions by their results. The first test builds a table of Sprintf
 * results beside the expected texts and compares them row by row, covering floats, integers,
 * strings, quoting, containers and the markers printed for mistakes. The second checks what the
 * table can't show: which arguments of Errorf become causes that Is can find, as well as the text
 * it produces.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/time.h"

namespace zelvor::base {
namespace format_test {

// One row of the table. got is computed by the Sprintf call in the row itself, so it holds a
// finished text by the time the comparison starts.
struct Case {
  std::string got;
  std::string want;
};

// Every expected text is what Go's fmt prints for the same call.
TEST(SprintfTest, MatchesGo) {
  // Infinity and NaN take their own path in fmtFloat, which turns zero padding into spaces; the
  // %05v row with nan expects two spaces, not two zeros.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // All calls run while the vector is being built, before the first comparison. Several rows pin
  // down limits: the smallest int64 has no positive counterpart, 1 << 40 doesn't fit an int width,
  // and the long digit runs would overflow if they were simply accumulated. Rows with too few, too
  // many or unsuitable arguments are deliberate and expect markers. To add a case, put it in the
  // group for its kind of value; the order matters only for the index in a failure message.
  const std::vector<Case> cases = {
      // %v of floats: shortest text, in exponent form from 1e+06 up and below 1e-4.
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 1e-05), "1e-05"},
      {Sprintf("%v", 100.5), "100.5"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 0.000012345), "1.2345e-05"},
      {Sprintf("%v", 3.0), "3"},
      {Sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", 1e100), "1e+100"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v %v %v", nan, inf, -inf), "NaN +Inf -Inf"},
      {Sprintf("%g", 1e21), "1e+21"},
      {Sprintf("%g", 0.0), "0"},
      {Sprintf("%.3g", 1234.0), "1.23e+03"},
      {Sprintf("%.3g", 0.0001234), "0.000123"},
      {Sprintf("%.3g", 100.0), "100"},
      {Sprintf("%.4g", 0.0), "0"},
      {Sprintf("%.4g", -0.0), "-0"},
      {Sprintf("%.1G", 0.0), "0"},
      {Sprintf("%e", 1234.5678), "1.234568e+03"},
      {Sprintf("%.3e", 0.0), "0.000e+00"},
      {Sprintf("%E", 1e-10), "1.000000E-10"},
      // %f with precision rounds the exact binary value, ties to even.
      {Sprintf("%.2f", 1.005), "1.00"},
      {Sprintf("%.2f", 0.125), "0.12"},
      {Sprintf("%.2f", 0.375), "0.38"},
      {Sprintf("%.0f", 2.5), "2"},
      {Sprintf("%f", 1.0), "1.000000"},
      {Sprintf("%.1f", 1e15), "1000000000000000.0"},
      {Sprintf("%8.3f", 3.14159), "   3.142"},
      {Sprintf("%-8.2f|", 3.14159), "3.14    |"},
      {Sprintf("%08.3f", -3.14159), "-003.142"},
      {Sprintf("%+.1f", 2.0), "+2.0"},
      {Sprintf("%5.1f", inf), " +Inf"},
      {Sprintf("%05v", nan), "  NaN"},
      // Integers.
      {Sprintf("%d", 42), "42"},
      {Sprintf("%+d", 5), "+5"},
      {Sprintf("% d", 5), " 5"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Sprintf("%x %X %#x %x", 255, 255, 255, -255), "ff FF 0xff -ff"},
      {Sprintf("%o %b", 8, 5), "10 101"},
      // Zero padding counts the sign but not the 0x prefix; a precision pads with spaces.
      {Sprintf("%#08x|%+05d|%08.3d", 255, 42, 5), "0x000000ff|+0042|     005"},
      {Sprintf("%#o %#b %#X", 8, 5, 255), "010 0b101 0XFF"},
      {Sprintf("%.0d|%3.0d|%+.0d|", 0, 0, 0), "|   ||"},
      {Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%v", static_cast<std::uint8_t>(7)), "7"},
      {Sprintf("%c|%U", 65, 0x1F600), "A|U+1F600"},
      {Sprintf("%+v", 5), "5"},
      // Booleans and strings.
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%s|%10s|%-10s|", "abc", "abc", "abc"), "abc|       abc|abc       |"},
      {Sprintf("%.2s", "h\xC3\xA9llo"), "h\xC3\xA9"},
      {Sprintf("%5s", "\xC3\xA9"), "    \xC3\xA9"},
      {Sprintf("%x|%X|%#x|% x|%# x|%.1x", "hi", "hi", "hi", "hi", "hi", "hi"),
       "6869|6869|0x6869|68 69|0x68 0x69|68"},
      {Sprintf("%x|%4x|", "", ""), "|    |"},
      {Sprintf("%v", std::string("owned")), "owned"},
      {Sprintf("%d%%", 50), "50%"},
      // %q: Go escapes, printable Unicode kept, invalid bytes as \x.
      {Sprintf("%q", "say \"hi\""), "\"say \\\"hi\\\"\""},
      {Sprintf("%q", "h\xC3\xA9llo\n\t"), "\"h\xC3\xA9llo\\n\\t\""},
      {Sprintf("%q", std::string("\x00\x7f", 2)), "\"\\x00\\x7f\""},
      {Sprintf("%q", "\xff"), "\"\\xff\""},
      {Sprintf("%q", "\xC2\xA0"), "\"\\u00a0\""},
      {Sprintf("%q", "back\\slash"), "\"back\\\\slash\""},
      {Sprintf("%+q", "\xC3\xA9"), "\"\\u00e9\""},
      {Sprintf("%q", "\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\""},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%.3q|%#q|%#q|%#q", "abcdef", "a\"b", "a`b", "tab\there\n"),
       "\"abc\"|`a\"b`|\"a`b\"|\"tab\\there\\n\""},
      // Errors, durations, times, containers, nil.
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v|%s|%q", NewError("boom"), NewError("boom"), NewError("boom")),
       "boom|boom|\"boom\""},
      {Sprintf("%v", 90 * Second), "1m30s"},
      {Sprintf("%s", 200 * Millisecond), "200ms"},
      {Sprintf("%v", Time::Date(2024, 5, 1, 10, 0, 0)), "2024-05-01 10:00:00 +0000 UTC"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v|%v", std::optional<int>(), std::optional<int>(4)), "<nil>|4"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%T %T %T %T", 1, 1.5, "s", true), "int float64 string bool"},
      // Mistakes print Go's markers instead of failing.
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%s", nullptr), "%!s(<nil>)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", 1, 2, "a"), "1%!(EXTRA int=2, string=a)"},
      {Sprintf("100%"), "100%!(NOVERB)"},
      {Sprintf("%w", 3), "%!w(int=3)"},
      {Sprintf("%*d|%-*d|", 4, 7, 3, 7), "   7|7  |"},
      // Widths and precisions beyond Go's limit are refused, not padded to or overflowed.
      {Sprintf("%99999999999d"), "%!(NOVERB)"},
      {Sprintf("%.99999999999f"), "%!(NOVERB)"},
      {Sprintf("%*d", std::int64_t{1} << 40, 7), "%!(BADWIDTH)7"},
      {Sprintf("%.*f|%.*d", -1, 2.5, std::int64_t{1} << 40, 7), "%!(BADPREC)2.500000|%!(BADPREC)7"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run lists every failing row. The index
  // counts rows from 0 and is the quickest way back to the entry, since the two texts alone don't
  // show the format used.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// Covers the three ways an error can reach Errorf: under %w, under %v, and as a nil error under
// %w. Only the first may leave a cause behind.
TEST(ErrorfTest, WrapsEveryPercentW) {
  const Error a = NewError("a failed");
  const Error b = NewError("b failed");
  // Two separate errors under %w show that the second doesn't replace the first; the 3 under %v
  // shows that ordinary arguments can stand beside them.
  Error e = Errorf("both: %w; %w (%v)", a, b, 3);
  EXPECT_EQ(e.Text(), "both: a failed; b failed (3)");
  // Is has to find both originals through the causes FormatArgs collected, not through the text.
  EXPECT_TRUE(Is(e, a));
  EXPECT_TRUE(Is(e, b));
  // %v prints an error without wrapping it.
  Error v = Errorf("only printed: %v", a);
  // The text looks the same as it would under %w, so only the Is check below tells printing from
  // wrapping.
  EXPECT_EQ(v.Text(), "only printed: a failed");
  EXPECT_FALSE(Is(v, a));
  // A nil error under %w is printed as Go does and not wrapped.
  Error n = Errorf("x: %w", Error());
  // An empty Error becomes a nil argument, which %w rejects with the marker for a wrong verb.
  EXPECT_EQ(n.Text(), "x: %!w(<nil>)");
  // Checks the list itself, because an empty cause left in it would not show in the text.
  EXPECT_TRUE(n.Causes().empty());
}

}  // namespace format_test
}  // namespace zelvor::base
