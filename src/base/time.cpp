/*
 * Converts between instants, calendar fields, elapsed times and text. A Time works from UTC
 * seconds (sec_), nanoseconds within the second (nsec_) and an offset in seconds (offset_); adding
 * the offset gives the local second count that fieldsOf splits into a date and clock reading, and
 * Date goes the opposite way. Format and Parse both walk a layout through nextStdChunk, which
 * hands back literal text, one layout element and the remainder, so a new element has to be
 * handled in all three. Durations are signed 64-bit nanosecond counts, and several conversions
 * clamp to the limits of that type instead of wrapping.
 */
#include "base/time.h"

#include <cmath>
#include <ctime>
#include <limits>

#include "base/strconv.h"

namespace zelvor::base {
namespace {

constexpr std::int64_t kNsPerSec = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before. That puts
  // the leap day at the very end of the counted year, where it shifts no other month.
  y -= m <= 2;
  // An era is 400 years. Subtracting 399 first makes the division round down for negative years: y
  // = -1 gives era -1 and a year of era of 399, so yoe stays in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. The expression (153 * mp + 2) / 5 yields the days before
  // month mp, where 0 is March: 0, 31, 61 for March, April and May.
  const unsigned doy =
      (153 * static_cast<unsigned>(m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 the era is 4, yoe 369, doy 306 and doe 135080, so the sum is 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

// Inverse of daysFromCivil: the same shift to a March-based era, undone step by step.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe before dividing by 365. The last term matters on the final day
  // of an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, while without it 146000 / 365 would
  // give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of daysFromCivil. With doy 306, mp is 1532 / 153 = 10, which maps to
  // month 1, and the day becomes 306 - 306 + 1 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so their civil year is one higher.
  return {y + (m <= 2), static_cast<int>(m), static_cast<int>(d)};
}

// Rounds towards minus infinity, where C++ division rounds towards zero. Times before 1970 depend
// on it: second -1 must fall on day -1, not on day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1..12, as it indexes the table directly. Parse rejects other months before it
// calls this.
int daysIn(int month, std::int64_t year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// Format indexes these tables by month - 1 or by weekday, and lookup returns positions in them to
// Parse, so their order is part of the logic.
const char* const kLongMonth[] = {"January",   "February", "March",    "April",
                                  "May",       "June",     "July",     "August",
                                  "September", "October",  "November", "December"};
const char* const kShortMonth[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday is index 0, matching the wday computed by fieldsOf.
const char* const kLongDay[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                "Thursday", "Friday", "Saturday"};
const char* const kShortDay[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Layout elements, as Go's time package names them.
enum Std {
  // Means that no element is left in the layout; both Format and Parse end their loops on it.
  kNone = 0,
  // The trailing underscore keeps this enumerator distinct from the table kLongMonth in the same
  // namespace.
  kLongMonth_,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  // The kISO8601 elements stand for the layouts starting with Z, which write and accept "Z" for
  // UTC. The kNum elements below are numeric even at offset zero.
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  // The 0 form prints a fixed number of digits; the 9 form drops trailing zeros and vanishes when
  // the fraction is zero.
  kFracSecond0,
  kFracSecond9,
};

// One step through a layout. prefix and suffix are views into the caller's layout, so the layout's
// storage must outlive the chunk.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  int frac_digits = 0;  // for fractional seconds
  // Remembers whether the layout used a point or a comma, so that Format writes the same one.
  char frac_sep = '.';
  std::string_view suffix;
};

// Applied to the text after "Jan" or "Mon", so that a longer word such as "Janet" stays literal
// instead of being read as a month.
bool startsWithLowerCase(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// An index past the end counts as no digit, which is what stops the digit-scanning loops at the
// end of the text.
bool isDigitAt(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Finds the leftmost element by trying each position in turn. Where one spelling begins another,
// the longer one has to be tested first, or its tail would be left behind as literal text.
Chunk nextStdChunk(std::string_view layout) {
  auto hit = [&](std::size_t i, Std std, std::size_t len) {
    return Chunk{layout.substr(0, i), std, 0, '.', layout.substr(i + len)};
  };
  // substr shortens at the end of the layout, so a word that does not fit compares unequal. i may
  // equal the layout's size but must not exceed it.
  auto at = [&](std::size_t i, std::string_view w) { return layout.substr(i, w.size()) == w; };
  for (std::size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return hit(i, kLongMonth_, 7);
          if (!startsWithLowerCase(layout.substr(i + 3))) return hit(i, kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return hit(i, kLongWeekDay, 6);
          if (!startsWithLowerCase(layout.substr(i + 3))) return hit(i, kWeekDay, 3);
        }
        if (at(i, "MST")) return hit(i, kTZ, 3);
        break;
      case '0':
        // "01" to "06" are the two-digit month, day, 12-hour, minute, second and year, in the
        // order of k0x: '3' - '1' = 2 selects kZeroHour12.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static const Std k0x[] = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                    kZeroMinute, kZeroSecond, kYear};
          return hit(i, k0x[layout[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return hit(i, kZeroYearDay, 3);
        break;
      case '1':
        // "15" is tested before the bare "1", which is the month. A layout containing "10" is thus
        // a month followed by a literal 0.
        if (at(i, "15")) return hit(i, kHour, 2);
        return hit(i, kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return hit(i, kLongYear, 4);
        return hit(i, kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // In "_2006" the underscore is literal and the year follows, not a space-padded day
          // followed by "006". The prefix therefore includes the underscore, and the suffix begins
          // five characters on.
          if (at(i + 1, "2006")) {
            return Chunk{layout.substr(0, i + 1), kLongYear, 0, '.', layout.substr(i + 5)};
          }
          return hit(i, kUnderDay, 2);
        }
        if (at(i, "__2")) return hit(i, kUnderYearDay, 3);
        break;
      case '3':
        return hit(i, kHour12, 1);
      case '4':
        return hit(i, kMinute, 1);
      case '5':
        return hit(i, kSecond, 1);
      case 'P':
        if (at(i, "PM")) return hit(i, kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return hit(i, kpm, 2);
        break;
      case '-':
        // "-070000" must come before "-0700", "-07:00:00" before "-07:00", and "-07" last, because
        // the shorter forms are prefixes of the longer ones. The Z forms below follow the same
        // order.
        if (at(i, "-070000")) return hit(i, kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return hit(i, kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return hit(i, kNumTZ, 5);
        if (at(i, "-07:00")) return hit(i, kNumColonTZ, 6);
        if (at(i, "-07")) return hit(i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return hit(i, kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return hit(i, kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return hit(i, kISO8601TZ, 5);
        if (at(i, "Z07:00")) return hit(i, kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return hit(i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A fraction is a separator and a run of one repeated digit, 0 or 9, with no other digit
        // after it. In ".05" the 5 follows the run, so the point stays literal and "05" is found
        // next as the seconds.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          if (!isDigitAt(layout, j)) {
            Chunk c{layout.substr(0, i), ch == '0' ? kFracSecond0 : kFracSecond9,
                    static_cast<int>(j - (i + 1)), layout[i], layout.substr(j)};
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // With no element left, the whole layout is literal prefix, and the empty suffix ends the walk.
  return Chunk{layout, kNone, 0, '.', {}};
}

// width counts digits, not the sign: -5 with width 4 gives "-0005". Width 0 means no padding, and
// a longer number is not cut.
void appendInt(std::string& b, std::int64_t x, int width) {
  if (x < 0) {
    b += '-';
    x = -x;
  }
  std::string digits = std::to_string(x);
  for (int n = static_cast<int>(digits.size()); n < width; ++n) b += '0';
  b += digits;
}

// Writes all nine digits, then cuts to the requested number, so the fraction is truncated and not
// rounded. With ".999", 120000000 becomes ".120" and then ".12".
void appendNano(std::string& b, int nanosec, const Chunk& c) {
  const bool trim = c.std == kFracSecond9;
  const int n = c.frac_digits;
  if (trim && (n == 0 || nanosec == 0)) return;
  const std::size_t start = b.size();
  b += c.frac_sep;
  appendInt(b, nanosec, 9);
  // A layout asking for nine digits or more gets the full nine.
  if (n < 9) b.resize(b.size() - 9 + n);
  if (trim) {
    while (b.size() > start && b.back() == '0') b.pop_back();
    // When the digits that were kept are all zero, as for 1 ns under ".999", the separator goes
    // too and nothing is written.
    if (b.size() > start && b.back() == c.frac_sep) b.pop_back();
  }
}

struct Fields {
  std::int64_t year;
  int month, day, hour, min, sec, yday, wday;
};

// Expects seconds with the zone offset already added. For -1 the day is -1 and the remainder
// 86399, which gives 1969-12-31 23:59:59.
Fields fieldsOf(std::int64_t sec_local) {
  std::int64_t days = floorDiv(sec_local, 86400);
  std::int64_t rem = sec_local - days * 86400;
  Civil c = civilFromDays(days);
  Fields f{};
  f.year = c.year;
  f.month = c.month;
  f.day = c.day;
  f.hour = static_cast<int>(rem / 3600);
  f.min = static_cast<int>((rem % 3600) / 60);
  f.sec = static_cast<int>(rem % 60);
  // Counted from 1, so 1 January is day 1.
  f.yday = static_cast<int>(days - daysFromCivil(c.year, 1, 1)) + 1;
  // days % 7 lies in -6..6, and adding 11 keeps the sum positive while placing day 0 on index 4.
  // Day -1 gives 10 % 7 = 3, a Wednesday.
  f.wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return f;
}

// An empty message gives the "cannot parse X as Y" form. Otherwise the message is appended right
// after the quoted value, and the two element arguments are ignored.
Error parseError(std::string_view layout, std::string_view value, std::string_view layout_elem,
                 std::string_view value_elem, std::string_view message) {
  if (message.empty()) {
    return NewError("parsing time " + Quote(value) + " as " + Quote(layout) + ": cannot parse " +
                    Quote(value_elem) + " as " + Quote(layout_elem));
  }
  return NewError("parsing time " + Quote(value) + std::string(message));
}

// Takes two digits when there are two, else one; fixed insists on two. On failure neither s nor
// out is changed.
bool getnum(std::string_view& s, bool fixed, int& out) {
  if (!isDigitAt(s, 0)) return false;
  if (!isDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// As getnum for up to three digits, with fixed insisting on exactly three. A fourth digit is left
// in s for whatever follows.
bool getnum3(std::string_view& s, bool fixed, int& out) {
  int n = 0, i = 0;
  for (; i < 3 && isDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

std::string_view cutspace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Matches literal layout text against the value. A run of spaces in the layout matches a run of
// any length of at least one, or the end of the value; other characters must be equal. On failure
// value stays at the point of mismatch, which Parse then quotes in its error.
bool skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = cutspace(prefix);
      value = cutspace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Folds ASCII letters only, so the result does not depend on the process locale.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Finds the first table name that value starts with, ignoring ASCII case, and removes it from
// value. If none fits, value and index are untouched.
bool lookup(const char* const* table, int n, std::string_view& value, int& index) {
  for (int i = 0; i < n; ++i) {
    std::string_view name = table[i];
    if (value.size() >= name.size()) {
      bool eq = true;
      for (std::size_t k = 0; k < name.size(); ++k) {
        if (lowerASCII(value[k]) != lowerASCII(name[k])) {
          eq = false;
          break;
        }
      }
      if (eq) {
        index = i;
        value.remove_prefix(name.size());
        return true;
      }
    }
  }
  return false;
}

bool commaOrPeriod(char c) { return c == '.' || c == ','; }

// Parses value[0:n] (a separator and digits) into nanoseconds.
bool parseNanoseconds(std::string_view value, std::size_t n, int& ns) {
  // value must not be empty, and n counts the separator as well as the digits.
  if (!commaOrPeriod(value[0])) return false;
  // Ten characters are the separator and nine digits. Further digits are below a nanosecond and
  // are dropped, which also keeps x within an int.
  if (n > 10) n = 10;
  int x = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (!isDigitAt(value, i)) return false;
    x = x * 10 + (value[i] - '0');
  }
  // Scales a short fraction up to nanoseconds. For ".25", n is 3 and x is 25, and seven more
  // factors of ten give 250000000.
  for (std::size_t i = n; i < 10; ++i) x *= 10;
  ns = x;
  return true;
}

// Length of a time zone abbreviation at the start of value, or 0.
std::size_t parseTimeZone(std::string_view value) {
  if (value.size() < 3) return 0;
  // Two mixed-case abbreviations, which the count of capitals further down would miss.
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  // GMT may carry a signed number, as in "GMT+3", which belongs to the abbreviation. A sign
  // without digits is left unconsumed, so the length is then 3.
  if (value.substr(0, 3) == "GMT") {
    std::size_t n = 3;
    if (value.size() > 3 && (value[3] == '+' || value[3] == '-')) {
      std::size_t k = 4;
      while (isDigitAt(value, k)) ++k;
      if (k > 4) n = k;
    }
    return n;
  }
  std::size_t upper = 0;
  while (upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  // The length of the run of capitals decides. Three letters are taken as they are, four must end
  // in T or be WITA, five must end in T, and other lengths are refused.
  switch (upper) {
    case 0:
    case 1:
    case 2:
    case 6:
      return 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    case 4:
      return (value[3] == 'T' || value.substr(0, 4) == "WITA") ? 4 : 0;
    case 3:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

// ---- Duration ----

double Duration::Seconds() const {
  // Whole seconds and the remainder are converted separately to keep precision: a double holds
  // integers exactly only up to 2^53, about 104 days in nanoseconds.
  std::int64_t s = ns_ / kNsPerSec, nsec = ns_ % kNsPerSec;
  return static_cast<double>(s) + static_cast<double>(nsec) / 1e9;
}
double Duration::Minutes() const {
  std::int64_t m = ns_ / Minute.ns_, nsec = ns_ % Minute.ns_;
  return static_cast<double>(m) + static_cast<double>(nsec) / (60 * 1e9);
}
double Duration::Hours() const {
  std::int64_t h = ns_ / Hour.ns_, nsec = ns_ % Hour.ns_;
  return static_cast<double>(h) + static_cast<double>(nsec) / (60 * 60 * 1e9);
}

// Fills buf from its end backwards, smallest unit first, with w as the index of the first
// character used. That way the digits come out in order without being reversed.
std::string Duration::String() const {
  char buf[40];
  int w = sizeof(buf);
  std::uint64_t u = static_cast<std::uint64_t>(ns_);
  const bool neg = ns_ < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64, which
  // has no positive counterpart.
  if (neg) u = 0 - u;
  // Writes the fraction of v/10^prec, dropping trailing zeros and the point when empty.
  auto fmtFrac = [&](std::uint64_t v, int prec) {
    // Stays false through the trailing zeros and turns true at the first nonzero digit. 1500000000
    // with prec 9 writes "5", then ".", and returns 1 as the whole part.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmtInt = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  // Below one second the unit becomes ns, µs or ms, so the number before the point is not zero:
  // 1500 ns prints as "1.5µs".
  if (u < static_cast<std::uint64_t>(kNsPerSec)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      // The unit's first letter is written after its 's' because the buffer fills backwards. For
      // the same reason the two bytes of µ below go in last byte first.
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = static_cast<char>(0xB5);  // µ in UTF-8: C2 B5
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    // After fmtFrac, u holds whole seconds. Minutes and hours appear only when reached, but the
    // smaller units are then written even if zero: 3600 s gives "1h0m0s".
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// Rounds towards zero, since the remainder has the sign of ns_: -1.5s truncated to 1s is -1s. An m
// of zero or less returns the duration unchanged.
Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  return Duration(ns_ - ns_ % m.ns_);
}

Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  std::int64_t r = ns_ % m.ns_;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (ns_ < 0) {
    r = -r;
    if (r + r < m.ns_) return Duration(ns_ + r);
    if (std::int64_t d1 = ns_ - m.ns_ + r; d1 < ns_) return Duration(d1);
    return Duration(kMin);
  }
  if (r + r < m.ns_) return Duration(ns_ - r);
  if (std::int64_t d1 = ns_ + m.ns_ - r; d1 > ns_) return Duration(d1);
  return Duration(kMax);
}

Duration Duration::Abs() const {
  if (ns_ >= 0) return *this;
  // The smallest int64 cannot be negated, so its absolute value is clamped to the largest, one
  // nanosecond short.
  if (ns_ == std::numeric_limits<std::int64_t>::min()) {
    return Duration(std::numeric_limits<std::int64_t>::max());
  }
  return Duration(-ns_);
}

Duration DurationFromSeconds(double s) {
  double ns = std::round(s * 1e9);
  // Converting a double outside the int64 range is undefined, so both ends are clamped first.
  // Written as a negated comparison, the test is also true for NaN, which therefore gives the
  // maximum.
  if (!(ns < 9.2233720368547758e18)) return Duration(std::numeric_limits<std::int64_t>::max());
  if (!(ns > -9.2233720368547758e18)) return Duration(std::numeric_limits<std::int64_t>::min());
  return Duration(static_cast<std::int64_t>(ns));
}

// Reads an optional sign and then pairs of number and unit that are added up, as in "1h15m30.5s".
// Units may come in any order and may repeat, so "1s1s" is two seconds; a sign is accepted only at
// the front.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Unexpected(NewError("time: invalid duration " + Quote(orig))); };
  // 2^63 is one more than the largest int64 but exactly the magnitude of the smallest. The sum is
  // kept unsigned up to this limit, and the sign is applied at the end.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign before it.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    std::size_t pl = s.size();
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so v * 10 plus a digit still fits in 64 unsigned bits.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    s.remove_prefix(i);
    // pre and post record whether digits stood before and after the point. "1.s" and ".5s" are
    // accepted, a point with no digits on either side is not.
    const bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      pl = s.size();
      bool overflow = false;
      std::size_t k = 0;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        // Digits that no longer fit in f are consumed but ignored. scale grows only with the
        // digits kept, so the fraction f / scale stays right.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      s.remove_prefix(k);
      post = pl != s.size();
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, which is how "1h30m" splits into its two pairs.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) {
      return Unexpected(NewError("time: missing unit in duration " + Quote(orig)));
    }
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit;
    // Microseconds are accepted as "us" and with either of two look-alike characters, the micro
    // sign U+00B5 and the Greek letter mu U+03BC.
    if (unit_name == "ns")
      unit = 1;
    else if (unit_name == "us" || unit_name == "\xC2\xB5s" || unit_name == "\xCE\xBCs")
      unit = 1000;
    else if (unit_name == "ms")
      unit = 1000000;
    else if (unit_name == "s")
      unit = kNsPerSec;
    else if (unit_name == "m")
      unit = 60 * kNsPerSec;
    else if (unit_name == "h")
      unit = 3600 * kNsPerSec;
    else {
      return Unexpected(
          NewError("time: unknown unit " + Quote(unit_name) + " in duration " + Quote(orig)));
    }
    // Dividing the limit avoids an overflow in the multiplication that follows.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so 5 * (3.6e12 / 10) = 1.8e12 ns is added to the whole
      // hour. Anything below a nanosecond is cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // A negative result may have magnitude 2^63, the smallest int64; the unsigned subtraction yields
  // its bit pattern. A positive result must stay one below that, hence the next test.
  if (neg) return Duration(static_cast<std::int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(d));
}

// ---- Time ----

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  // Brings nsec into 0..999999999 and moves the excess into sec, also for negative input: sec 0
  // with nsec -1 becomes sec -1 with nsec 999999999. The other methods rely on that range.
  if (nsec < 0 || nsec >= kNsPerSec) {
    std::int64_t n = nsec / kNsPerSec;
    sec += n;
    nsec -= n * kNsPerSec;
    if (nsec < 0) {
      nsec += kNsPerSec;
      --sec;
    }
  }
  return Time(sec, static_cast<int>(nsec), 0);
}
// Quotient and remainder are both negative or zero before 1970, which Unix then normalises: -1 ms
// arrives as second 0 and -1000000 ns and becomes second -1 with 999000000 ns.
Time Time::UnixMilli(std::int64_t ms) { return Unix(ms / 1000, (ms % 1000) * 1000000); }
Time Time::UnixMicro(std::int64_t us) { return Unix(us / 1000000, (us % 1000000) * 1000); }
Time Time::UnixNano(std::int64_t ns) { return Unix(ns / kNsPerSec, ns % kNsPerSec); }

// Fields outside their usual range carry over instead of failing, which AddDate relies on. The
// fields are read as local time at offset_seconds.
Time Time::Date(int year, int month, int day, int hour, int min, int sec, std::int64_t nsec,
                int offset_seconds) {
  std::int64_t y = year;
  std::int64_t m0 = month - 1;
  // Month 13 gives m0 = 12 and so January of the next year; month 0 gives m0 = -1 and so December
  // of the year before.
  y += floorDiv(m0, 12);
  m0 -= floorDiv(m0, 12) * 12;
  // Counts from the first of the month, so any day number works: 32 January is 1 February.
  std::int64_t days = daysFromCivil(y, static_cast<int>(m0) + 1, 1) + (day - 1);
  std::int64_t secs = days * 86400 + static_cast<std::int64_t>(hour) * 3600 +
                      static_cast<std::int64_t>(min) * 60 + sec;
  // The carry into secs must be taken before nsec is reduced, since the next line discards it.
  secs += floorDiv(nsec, kNsPerSec);
  nsec -= floorDiv(nsec, kNsPerSec) * kNsPerSec;
  // Subtracting the offset turns local seconds into the UTC seconds that a Time stores.
  return Time(secs - offset_seconds, static_cast<int>(nsec), offset_seconds);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return UnixNano(ns);
}

Time Time::SystemNow() { return FromSystem(std::chrono::system_clock::now()); }

// A system_clock time point has no zone, so offset_ is dropped. The cast truncates to the clock's
// own tick where that is coarser than a nanosecond.
std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_)));
}

namespace {
// sec * per + frac, or the int64 limit on the time's side where the count does not fit (a
// nanosecond count covers only about 1678 to 2262; the zero time lies outside it).
std::int64_t unixCount(std::int64_t sec, std::int64_t per, std::int64_t frac) {
  std::int64_t n = 0;
  if (__builtin_mul_overflow(sec, per, &n) || __builtin_add_overflow(n, frac, &n)) {
    // frac is smaller than per and not negative, so the sign of sec alone tells which limit was
    // passed.
    return sec < 0 ? std::numeric_limits<std::int64_t>::min()
                   : std::numeric_limits<std::int64_t>::max();
  }
  return n;
}
}  // namespace

// As nsec_ counts upwards from sec_, the division rounds to the earlier unit also before 1970: 1
// ns before the epoch is second -1 with 999999999 ns, giving -1000 + 999 = -1 ms.
std::int64_t Time::UnixMilli() const { return unixCount(sec_, 1000, nsec_ / 1000000); }
std::int64_t Time::UnixMicro() const { return unixCount(sec_, 1000000, nsec_ / 1000); }
std::int64_t Time::UnixNano() const { return unixCount(sec_, kNsPerSec, nsec_); }

// Keeps the instant and replaces only the offset, using the one in force in the process's time
// zone at that instant, so summer time is respected. If the conversion fails, the result is in
// UTC.
Time Time::Local() const {
  std::time_t tt = static_cast<std::time_t>(sec_);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return UTC();
  return Time(sec_, nsec_, static_cast<int>(tm.tm_gmtoff));
}

Time Time::Add(Duration d) const {
  std::int64_t dsec = d.Nanoseconds() / kNsPerSec;
  // The remainder has the sign of d and is under a second in size, so the sum lies between -1 s
  // and 2 s and one correction is enough. 200 ms plus -500 ms gives -300 ms, which becomes 700 ms
  // with one second borrowed.
  std::int64_t nsec = nsec_ + d.Nanoseconds() % kNsPerSec;
  if (nsec >= kNsPerSec) {
    ++dsec;
    nsec -= kNsPerSec;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNsPerSec;
  }
  return Time(sec_ + dsec, static_cast<int>(nsec), offset_);
}

// Works on the local calendar fields and lets Date normalise them. 31 January plus one month is
// thus "31 February", which becomes 3 March, or 2 March in a leap year. The offset is kept as it
// is, not looked up again for the new date.
Time Time::AddDate(int years, int months, int days) const {
  Fields f = fieldsOf(sec_ + offset_);
  return Date(static_cast<int>(f.year) + years, f.month + months, f.day + days, f.hour, f.min,
              f.sec, nsec_, offset_);
}

Duration Time::Sub(const Time& u) const {
  // Seconds times 10^9 can exceed 64 bits, so the difference is formed in 128 bits and then
  // clamped to the range of a Duration. Offsets play no part: equal instants in different zones
  // differ by zero.
  __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNsPerSec + (nsec_ - u.nsec_);
  if (d > std::numeric_limits<std::int64_t>::max()) {
    return Duration(std::numeric_limits<std::int64_t>::max());
  }
  if (d < std::numeric_limits<std::int64_t>::min()) {
    return Duration(std::numeric_limits<std::int64_t>::min());
  }
  return Duration(static_cast<std::int64_t>(d));
}

Time Time::Truncate(Duration d) const {
  if (d.Nanoseconds() <= 0) return *this;
  // Multiples of d are counted from kZeroUnix, so that constant decides where the boundaries of,
  // say, seven days fall. offset_ is not used, so truncating to 24 hours need not land on local
  // midnight.
  __int128 abs = (static_cast<__int128>(sec_) - kZeroUnix) * kNsPerSec + nsec_;
  __int128 r = abs % d.Nanoseconds();
  return Add(Duration(-static_cast<std::int64_t>(r)));
}

Time Time::Round(Duration d) const {
  if (d.Nanoseconds() <= 0) return *this;
  __int128 abs = (static_cast<__int128>(sec_) - kZeroUnix) * kNsPerSec + nsec_;
  auto r = static_cast<std::int64_t>(abs % d.Nanoseconds());
  // An exact half goes to the later multiple: with d = 60 s and a remainder of 30 s, 30 s are
  // added.
  if (r + r < d.Nanoseconds()) return Add(Duration(-r));
  return Add(Duration(d.Nanoseconds() - r));
}

// These accessors depend on the offset: 23:30 UTC seen at offset 3600 reports 00:30 on the next
// day. The full field set is computed again on every call, so code needing many fields does better
// with one fieldsOf, as Format does.
int Time::Year() const { return static_cast<int>(fieldsOf(sec_ + offset_).year); }
// Within the class, Month names this method, so the type has to be written base::Month; the same
// holds for Weekday below.
Month Time::Month() const { return static_cast<base::Month>(fieldsOf(sec_ + offset_).month); }
int Time::Day() const { return fieldsOf(sec_ + offset_).day; }
int Time::Hour() const { return fieldsOf(sec_ + offset_).hour; }
int Time::Minute() const { return fieldsOf(sec_ + offset_).min; }
int Time::Second() const { return fieldsOf(sec_ + offset_).sec; }
Weekday Time::Weekday() const { return static_cast<base::Weekday>(fieldsOf(sec_ + offset_).wday); }
int Time::YearDay() const { return fieldsOf(sec_ + offset_).yday; }

std::string Time::Format(std::string_view layout) const {
  const Fields f = fieldsOf(sec_ + offset_);
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk c = nextStdChunk(layout);
    b.append(c.prefix);
    // The prefix just appended was all that remained of the layout.
    if (c.std == kNone) break;
    layout = c.suffix;
    switch (c.std) {
      case kYear:
        // Adding 100 keeps the two digits positive for years before 0: -1 gives 99.
        appendInt(b, ((f.year % 100) + 100) % 100, 2);
        break;
      case kLongYear:
        appendInt(b, f.year, 4);
        break;
      case kMonth:
        b += kShortMonth[f.month - 1];
        break;
      case kLongMonth_:
        b += kLongMonth[f.month - 1];
        break;
      case kNumMonth:
        appendInt(b, f.month, 0);
        break;
      case kZeroMonth:
        appendInt(b, f.month, 2);
        break;
      case kWeekDay:
        b += kShortDay[f.wday];
        break;
      case kLongWeekDay:
        b += kLongDay[f.wday];
        break;
      case kDay:
        appendInt(b, f.day, 0);
        break;
      case kUnderDay:
        if (f.day < 10) b += ' ';
        appendInt(b, f.day, 0);
        break;
      case kZeroDay:
        appendInt(b, f.day, 2);
        break;
      case kUnderYearDay:
        // Pads with spaces to three columns: day 7 is written with two in front, day 42 with one.
        if (f.yday < 100) {
          b += ' ';
          if (f.yday < 10) b += ' ';
        }
        appendInt(b, f.yday, 0);
        break;
      case kZeroYearDay:
        appendInt(b, f.yday, 3);
        break;
      case kHour:
        appendInt(b, f.hour, 2);
        break;
      case kHour12:
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        appendInt(b, f.hour % 12 == 0 ? 12 : f.hour % 12, 0);
        break;
      case kZeroHour12:
        appendInt(b, f.hour % 12 == 0 ? 12 : f.hour % 12, 2);
        break;
      case kMinute:
        appendInt(b, f.min, 0);
        break;
      case kZeroMinute:
        appendInt(b, f.min, 2);
        break;
      case kSecond:
        appendInt(b, f.sec, 0);
        break;
      case kZeroSecond:
        appendInt(b, f.sec, 2);
        break;
      case kPM:
        b += f.hour >= 12 ? "PM" : "AM";
        break;
      case kpm:
        b += f.hour >= 12 ? "pm" : "am";
        break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonSecondsTZ: {
        const bool iso = c.std == kISO8601TZ || c.std == kISO8601ColonTZ ||
                         c.std == kISO8601SecondsTZ || c.std == kISO8601ShortTZ ||
                         c.std == kISO8601ColonSecondsTZ;
        // Z is written only for the elements that begin with Z in the layout; the purely numeric
        // ones write "+00" forms for UTC.
        if (offset_ == 0 && iso) {
          b += 'Z';
          break;
        }
        // Whole minutes, from which hours and minutes are taken: -5400 gives -90 and so "-0130".
        int zone = offset_ / 60;
        int absoffset = offset_;
        if (zone < 0) {
          b += '-';
          zone = -zone;
          absoffset = -absoffset;
        } else {
          b += '+';
        }
        appendInt(b, zone / 60, 2);
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ || c.std == kISO8601ColonSecondsTZ ||
            c.std == kNumColonSecondsTZ) {
          b += ':';
        }
        // The short forms show the hour alone, so an offset of 19800 s, five and a half hours,
        // appears as "+05".
        if (c.std != kNumShortTZ && c.std != kISO8601ShortTZ) appendInt(b, zone % 60, 2);
        if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz || c.std == kNumColonSecondsTZ ||
            c.std == kISO8601ColonSecondsTZ) {
          if (c.std == kNumColonSecondsTZ || c.std == kISO8601ColonSecondsTZ) b += ':';
          appendInt(b, absoffset % 60, 2);
        }
        break;
      }
      case kTZ: {
        // Format has just the offset to go by, not a zone name. Zero is written as "UTC" and 19800
        // as "+0530".
        if (offset_ == 0) {
          b += "UTC";
          break;
        }
        int zone = offset_ / 60;
        if (zone < 0) {
          b += '-';
          zone = -zone;
        } else {
          b += '+';
        }
        appendInt(b, zone / 60, 2);
        appendInt(b, zone % 60, 2);
        break;
      }
      case kFracSecond0:
      case kFracSecond9:
        appendNano(b, nsec_, c);
        break;
      case kNone:
        break;
    }
  }
  return b;
}

// Outside UTC the offset appears twice, since the MST element also falls back to digits: an offset
// of 7200 ends in "+0200 +0200".
std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

std::string Time::RFC3339Nano() const { return Format(kRFC3339Nano); }

// Walks layout and value in step: each round matches the literal text before an element, then lets
// that element consume its part of the value. Fields are merely collected in the loop; whatever
// depends on several of them, such as AM/PM, day of year, days in the month and the zone, is
// settled afterwards, as elements may come in any order.
Result<Time> Parse(std::string_view layout, std::string_view value) {
  const std::string_view alayout = layout, avalue = value;
  bool am_set = false, pm_set = false;
  std::int64_t year = 0;
  // -1 marks a month, day or day of year that the layout did not supply, so that defaults and
  // cross-checks can tell it from a parsed number.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc = false;
  int zone_offset = -1;
  bool zone_offset_set = false;
  std::string_view zone_name;
  for (;;) {
    Chunk c = nextStdChunk(layout);
    // The element as spelled in the layout, such as "2006", for use in error messages.
    std::string_view stdstr =
        layout.substr(c.prefix.size(), layout.size() - c.prefix.size() - c.suffix.size());
    if (!skip(value, c.prefix)) {
      return Unexpected(parseError(alayout, avalue, c.prefix, value, ""));
    }
    // The layout is used up, so anything still in value is an error, not ignored.
    if (c.std == kNone) {
      if (!value.empty()) {
        return Unexpected(parseError(alayout, avalue, "", value, ": extra text: " + Quote(value)));
      }
      break;
    }
    layout = c.suffix;
    // The cases below may consume part of value before failing; the error message quotes the text
    // as it stood here.
    std::string_view hold = value;
    bool ok = true;
    std::string range_err;
    switch (c.std) {
      case kYear: {
        if (value.size() < 2 || !isDigitAt(value, 0) || !isDigitAt(value, 1)) {
          ok = false;
          break;
        }
        int y = (value[0] - '0') * 10 + (value[1] - '0');
        value.remove_prefix(2);
        // Two-digit years 69 to 99 mean 1969 to 1999, and 00 to 68 mean 2000 to 2068.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case kLongYear: {
        if (value.size() < 4 || !isDigitAt(value, 0)) {
          ok = false;
          break;
        }
        int y = 0;
        for (int i = 0; i < 4; ++i) {
          if (!isDigitAt(value, static_cast<std::size_t>(i))) {
            ok = false;
            break;
          }
          y = y * 10 + (value[i] - '0');
        }
        if (!ok) break;
        value.remove_prefix(4);
        year = y;
        break;
      }
      case kMonth: {
        int idx = 0;
        ok = lookup(kShortMonth, 12, value, idx);
        month = idx + 1;
        break;
      }
      case kLongMonth_: {
        int idx = 0;
        ok = lookup(kLongMonth, 12, value, idx);
        month = idx + 1;
        break;
      }
      case kNumMonth:
      case kZeroMonth:
        ok = getnum(value, c.std == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      // The weekday must be a known name but is then dropped; it is not compared with the date.
      case kWeekDay: {
        int idx = 0;
        ok = lookup(kShortDay, 7, value, idx);
        break;
      }
      case kLongWeekDay: {
        int idx = 0;
        ok = lookup(kLongDay, 7, value, idx);
        break;
      }
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // The day's range is checked after the loop, because the month and year it depends on may
        // come later in the value.
        ok = getnum(value, c.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        // Removes at most two padding spaces, as many as Format writes before a one-digit day of
        // the year.
        for (int i = 0; i < 2; ++i) {
          if (c.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = getnum3(value, c.std == kZeroYearDay, yday);
        break;
      case kHour:
        ok = getnum(value, false, hour);
        if (hour < 0 || hour >= 24) range_err = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = getnum(value, c.std == kZeroHour12, hour);
        if (hour < 0 || hour > 12) range_err = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = getnum(value, c.std == kZeroMinute, min);
        if (min < 0 || min >= 60) range_err = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = getnum(value, c.std == kZeroSecond, sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction in the value that the layout does not name is taken anyway, as Go does.
        if (value.size() >= 2 && commaOrPeriod(value[0]) && isDigitAt(value, 1)) {
          // If the layout itself names a fraction next, the digits must stay in value for that
          // element to read.
          Chunk next = nextStdChunk(layout);
          if (next.std == kFracSecond0 || next.std == kFracSecond9) break;
          // Starts past the separator and the first digit, both checked just above.
          std::size_t n = 2;
          while (isDigitAt(value, n)) ++n;
          ok = parseNanoseconds(value, n, nsec);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
        if (value.size() < 2) {
          ok = false;
          break;
        }
        if (value.substr(0, 2) == "PM")
          pm_set = true;
        else if (value.substr(0, 2) == "AM")
          am_set = true;
        else
          ok = false;
        value.remove_prefix(2);
        break;
      case kpm:
        if (value.size() < 2) {
          ok = false;
          break;
        }
        if (value.substr(0, 2) == "pm")
          pm_set = true;
        else if (value.substr(0, 2) == "am")
          am_set = true;
        else
          ok = false;
        value.remove_prefix(2);
        break;
      case kISO8601TZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ColonSecondsTZ:
        // A literal Z ends the zone here; otherwise these elements read a signed offset exactly as
        // the numeric ones do.
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        [[fallthrough]];
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        // Seconds default to "00", so the forms without them share the decoding below. Each branch
        // checks length and colons before it slices value.
        std::string_view sign, hh, mm, ss = "00";
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (c.std == kNumShortTZ || c.std == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int h = 0, m = 0, s = 0;
        ok = getnum(hh, true, h) && getnum(mm, true, m) && getnum(ss, true, s);
        // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds; the sign is applied next.
        zone_offset = (h * 60 + m) * 60 + s;
        zone_offset_set = true;
        if (sign[0] == '-')
          zone_offset = -zone_offset;
        else if (sign[0] != '+')
          ok = false;
        break;
      }
      case kTZ: {
        if (value.substr(0, 3) == "UTC") {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        std::size_t n = parseTimeZone(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        // The separator plus the exact number of digits in the layout: ".000" takes four
        // characters and fails on fewer.
        std::size_t ndigit = 1 + static_cast<std::size_t>(c.frac_digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = parseNanoseconds(value, ndigit, nsec);
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        // This form is optional: without a separator and digit nothing is consumed and parsing
        // goes on. When present, the whole run of digits is taken, however many nines the layout
        // has.
        if (value.size() < 2 || !commaOrPeriod(value[0]) || !isDigitAt(value, 1)) break;
        std::size_t i = 0;
        while (isDigitAt(value, i + 1)) ++i;
        ok = parseNanoseconds(value, 1 + i, nsec);
        value.remove_prefix(1 + i);
        break;
      }
      case kNone:
        break;
    }
    // Tested before ok, so an out-of-range number is reported as such and not as unparsable text.
    if (!range_err.empty()) {
      return Unexpected(
          parseError(alayout, avalue, stdstr, value, ": " + range_err + " out of range"));
    }
    if (!ok) return Unexpected(parseError(alayout, avalue, stdstr, hold, ""));
  }
  // Done after the loop because the marker may stand before the hour. 12 PM stays 12, 12 AM
  // becomes 0, and 3 PM becomes 15.
  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }
  if (yday >= 0) {
    int d = 0, m = 0;
    if (isLeap(year)) {
      // Day 60 of a leap year is 29 February, which the table below lacks, so it is set directly.
      // Later days move back by one to fit the table for ordinary years: day 61 becomes 60, which
      // is 1 March.
      if (yday == 31 + 29) {
        m = 2, d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    // Day 366 of a leap year has already become 365 here, so 366 is refused only in ordinary
    // years.
    if (yday < 1 || yday > 365) {
      return Unexpected(parseError(alayout, avalue, "", value, ": day-of-year out of range"));
    }
    if (m == 0) {
      // Dividing by 31 gives the month or the one before it, and the table corrects it. For yday
      // 60 the guess is 2, but 59 days precede March and 59 < 60, so the month is 3 and the day 60
      // - 59 = 1.
      m = (yday - 1) / 31 + 1;
      static const int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
      if (kBefore[m] < yday) ++m;
      d = yday - kBefore[m - 1];
    }
    // A month or day given as well must agree with the day of the year.
    if (month >= 0 && month != m) {
      return Unexpected(
          parseError(alayout, avalue, "", value, ": day-of-year does not match month"));
    }
    month = m;
    if (day >= 0 && day != d) {
      return Unexpected(parseError(alayout, avalue, "", value, ": day-of-year does not match day"));
    }
    day = d;
  } else {
    // Missing parts default to the first, so a value holding just a clock time lands on 1 January
    // of year 0.
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Date would carry 29 February 2023 over into March, so impossible days have to be refused
  // before it is called.
  if (day < 1 || day > daysIn(month, year)) {
    return Unexpected(parseError(alayout, avalue, "", value, ": day out of range"));
  }
  // Builds the instant as if the fields were UTC; the zone cases below shift it. Z or UTC is
  // considered first, then a numeric offset, then an abbreviation.
  Time t = Time::Date(static_cast<int>(year), month, day, hour, min, sec, nsec, 0);
  if (utc) return t;
  if (zone_offset_set) {
    // 12:00 with +02:00 is 10:00 UTC, so the offset is subtracted from the seconds and also kept
    // for display.
    return Time(t.sec_ - zone_offset, t.nsec_, zone_offset);
  }
  // The number after GMT is taken as whole hours, so 3 means 10800 seconds. If it does not parse,
  // the offset stays 0.
  if (!zone_name.empty() && zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
    int off = 0;
    auto r = ParseInt(zone_name.substr(3));
    if (r) off = static_cast<int>(*r) * 3600;
    return Time(t.sec_ - off, t.nsec_, off);
  }
  // Reached with no zone at all, or with a bare abbreviation such as "PST", which carries no
  // offset here: the fields are read as UTC.
  return t;
}

Result<Time> ParseRFC3339(std::string_view value) { return Parse(kRFC3339, value); }

// Tries the three layouts in turn and returns the first success in UTC. If none fits, the error
// reported is the one from the first layout, not from the last attempt.
Result<Time> ParseHTTPDate(std::string_view value) {
  Error first;
  for (std::string_view layout : {kHTTPTimeFormat, kRFC850, kANSIC}) {
    auto t = Parse(layout, value);
    if (t) return t->UTC();
    if (!first) first = t.error();
  }
  return Unexpected(first);
}

// HTTP dates are expressed in GMT, so the time is moved to UTC before its fields are written.
std::string FormatHTTPDate(const Time& t) { return t.UTC().Format(kHTTPTimeFormat); }

}  // namespace zelvor::base
