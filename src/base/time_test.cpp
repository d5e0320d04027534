/*
 * Pins the text, parsing and arithmetic of Duration and Time to Go's behaviour, using GoogleTest.
 * Most tests walk a table of inputs and expected results in a loop, and the rest check single
 * values. Error messages are compared in full, so rewording one breaks a test. Parsed results are
 * dereferenced only after an ASSERT has shown they hold a value. The tests share no state and can
 * run in any order.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace zelvor::base {
namespace time_test {

TEST(DurationTest, StringMatchesGo) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {Nanosecond, "1ns"},
      {Duration(1100), "1.1\xC2\xB5s"},
      {Duration(2200000), "2.2ms"},
      {200 * Millisecond, "200ms"},
      {Second, "1s"},
      {1500 * Millisecond, "1.5s"},
      {90 * Second, "1m30s"},
      {Minute, "1m0s"},
      {45 * Minute, "45m0s"},
      {Hour, "1h0m0s"},
      {24 * Hour, "24h0m0s"},
      {100 * Hour + Second, "100h0m1s"},
      {3 * Hour + Nanosecond, "3h0m0.000000001s"},
      {-5 * Minute, "-5m0s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // String() returns a std::string, so the comparison with the const char* is by content, not by
  // pointer. The last row is the one value whose negation does not fit in int64, so its magnitude
  // cannot be obtained by plain negation.
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want);
}

TEST(DurationTest, ParseMatchesGo) {
  const struct {
    const char* in;
    Duration want;
  } ok[] = {
      {"0", Duration(0)},
      {"1h30m", 90 * Minute},
      {"-5m", -5 * Minute},
      {"+3s", 3 * Second},
      {"1.5h", 90 * Minute},
      {".5s", 500 * Millisecond},
      {"1.s", Second},
      {"300ms", 300 * Millisecond},
      {"1us", Microsecond},
      {"1\xC2\xB5s", Microsecond},
      {"2h45m30.5s", 2 * Hour + 45 * Minute + 30500 * Millisecond},
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min())},
  };
  // The two limit rows are asymmetric: 9223372036854775808 is accepted only behind a minus sign,
  // and the same digits without it are in the failing table below.
  for (const auto& c : ok) {
    auto d = ParseDuration(c.in);
    // A failed ASSERT leaves the whole test, so later rows are not tried. The streamed error() is
    // evaluated only on failure, when there is an error to read.
    ASSERT_TRUE(d) << c.in << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.in;
  }
  const struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
  };
  // A unit runs up to the next digit or dot, which is why "1h-5m" reports the unit "h-": a sign is
  // accepted only at the front. A bare number lacks a unit, yet "0" alone parses.
  for (const auto& c : bad) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().Text(), c.err);
  }
}

TEST(TimeTest, ZeroTime) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.Year(), 1);
  EXPECT_EQ(z.RFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(z.String(), "0001-01-01 00:00:00 +0000 UTC");
  auto p = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
  // A nanosecond count holds only about 1678 to 2262: outside it the count stops at the limit
  // on its side instead of overflowing (which a key built from a twin's zero opening time did).
  EXPECT_EQ(z.UnixNano(), std::numeric_limits<std::int64_t>::min());
  // Milliseconds still reach year 1: -62135596800 s times 1000 fits easily in int64, so nothing
  // saturates here.
  EXPECT_EQ(z.UnixMilli(), -62135596800000);
  // 10^12 seconds is 10^21 ns, beyond the int64 maximum of about 9.22 * 10^18.
  EXPECT_EQ(Time::Unix(1'000'000'000'000).UnixNano(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Time::UnixNano(1'700'000'000'123'456'789).UnixNano(), 1'700'000'000'123'456'789);
}

TEST(TimeTest, RFC3339BothWays) {
  const struct {
    Time t;
    const char* text;
  } cases[] = {
      {Time::Unix(0), "1970-01-01T00:00:00Z"},
      {Time::Date(2024, 5, 1, 10, 0, 0, 120000000), "2024-05-01T10:00:00.12Z"},
      {Time::Date(2024, 5, 1, 10, 0, 0, 123456789), "2024-05-01T10:00:00.123456789Z"},
      {Time::Date(2024, 2, 29, 23, 59, 59, 1), "2024-02-29T23:59:59.000000001Z"},
      {Time::Date(2024, 5, 1, 12, 0, 0, 0, 2 * 3600), "2024-05-01T12:00:00+02:00"},
      {Time::Date(1969, 12, 31, 23, 0, 0, 0, -(5 * 3600 + 30 * 60)), "1969-12-31T23:00:00-05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.RFC3339Nano(), c.text);
    auto p = ParseRFC3339(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().Text();
    EXPECT_EQ(*p, c.t) << c.text;
    // Time's == looks only at seconds and nanoseconds, so a lost offset would pass the check above
    // and needs this one.
    EXPECT_EQ(p->Offset(), c.t.Offset()) << "the parsed value keeps its offset";
  }
  // An offset changes only how the instant prints.
  auto p = ParseRFC3339("2024-05-01T12:00:00+02:00");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, Time::Date(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(p->UTC().Format(kRFC3339), "2024-05-01T10:00:00Z");
}

TEST(TimeTest, ParseFailuresReadAsGo) {
  const struct {
    const char* layout;
    const char* value;
    const char* err;
  } cases[] = {
      {"2006-01-02T15:04:05Z07:00", "garbage",
       "parsing time \"garbage\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"garbage\" as "
       "\"2006\""},
      {"2006-01-02T15:04:05Z07:00", "2024-13-01T00:00:00Z",
       "parsing time \"2024-13-01T00:00:00Z\": month out of range"},
      {"2006-01-02", "2023-02-29", "parsing time \"2023-02-29\": day out of range"},
      {"2006-01-02", "2024-01-02x", "parsing time \"2024-01-02x\": extra text: \"x\""},
  };
  // Text that does not fit the layout is reported with the layout element it failed on, while an
  // out-of-range field names only the field. Parse rejects 2023-02-29 rather than normalising it
  // to March 1 as Date would.
  for (const auto& c : cases) {
    auto t = Parse(c.layout, c.value);
    ASSERT_FALSE(t) << c.value;
    EXPECT_EQ(t.error().Text(), c.err);
  }
}

TEST(TimeTest, LayoutsAndFields) {
  Time t = Time::Date(2024, 5, 1, 15, 4, 5, 60000000);
  EXPECT_EQ(t.Format("02Jan06"), "01May24");
  EXPECT_EQ(t.Format("Monday, January 2, 2006 3:04:05.000 PM MST"),
            "Wednesday, May 1, 2024 3:04:05.060 PM UTC");
  EXPECT_EQ(t.Format("2006/01/02 15:04:05"), "2024/05/01 15:04:05");
  // Day of the year padded with spaces, then with zeros, then day of the month padded with a
  // space. In leap year 2024, May 1 is 31 + 29 + 31 + 30 + 1 = 122.
  EXPECT_EQ(t.Format("__2 002 _2"), "122 122  1");
  EXPECT_EQ(t.YearDay(), 122);
  EXPECT_EQ(t.Weekday(), Weekday::Wednesday);
  EXPECT_EQ(t.Month(), Month::May);
  // Month names match in any case, and the two-digit year 25 becomes 2025.
  auto p = Parse("02Jan06", "27JUN25");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, Time::Date(2025, 6, 27));
  auto d = Parse(kDateOnly, "2024-03-10");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Time::Date(2024, 3, 10));
}

TEST(TimeTest, HTTPDates) {
  const Time want = Time::Unix(784111777);
  // All three spellings must give the same instant: the two-digit year 94 means 1994, and the last
  // form has no zone, so it is read as UTC.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHTTPDate(s);
    ASSERT_TRUE(t) << s << ": " << t.error().Text();
    EXPECT_EQ(*t, want) << s;
  }
  EXPECT_EQ(FormatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

TEST(TimeTest, Arithmetic) {
  Time t = Time::Date(2024, 1, 31, 23, 30, 0);
  EXPECT_EQ(t.Add(Hour), Time::Date(2024, 2, 1, 0, 30, 0));
  // Going back from a whole second borrows one, giving 23:29:59.999999999, so the nanosecond field
  // stays within [0, 1e9).
  EXPECT_EQ(t.Add(-Duration(1)).Nanosecond(), 999999999);
  EXPECT_EQ(t.Add(Hour).Sub(t), Hour);
  // February 2024 has 29 days, so day 31 runs two days over, to March 2.
  EXPECT_EQ(t.AddDate(0, 1, 0), Time::Date(2024, 3, 2, 23, 30, 0)) << "Go normalises Feb 31";
  EXPECT_EQ(t.Truncate(Hour), Time::Date(2024, 1, 31, 23, 0, 0));
  // 23:30 is exactly halfway; ties round up, here into the next day and month.
  EXPECT_EQ(t.Round(Hour), Time::Date(2024, 2, 1, 0, 0, 0));
  // The true difference is about -6.2 * 10^19 ns, below the int64 minimum.
  EXPECT_EQ(Time().Sub(Time::Unix(0)).Nanoseconds(), std::numeric_limits<std::int64_t>::min())
      << "saturates";
  EXPECT_TRUE(Time().Before(Time::Unix(0)));
  EXPECT_EQ(Time::UnixMilli(1714557600123).RFC3339Nano(), "2024-05-01T10:00:00.123Z");
  EXPECT_EQ(Time::Date(2024, 5, 1, 10, 0, 0).UnixMilli(), 1714557600000);
}

}  // namespace time_test
}  // namespace zelvor::base
