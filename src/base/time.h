// Instants and durations with Go's semantics and texts.
//
// Time is a wall-clock instant with nanoseconds and a fixed UTC offset; its default value is
// Go's zero time, 0001-01-01T00:00:00Z (IsZero). Comparisons compare instants; the offset
// only changes how a value prints. Format and Parse take Go layouts ("2006-01-02T15:04:05Z07:00").
// Duration is a signed count of nanoseconds that prints and parses as Go does ("1m30s").
// Both are plain values, safe to share between threads.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvor::base {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(std::int64_t ns) : ns_(ns) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit on purpose
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr std::int64_t Nanoseconds() const { return ns_; }
  constexpr std::int64_t Microseconds() const { return ns_ / 1000; }
  constexpr std::int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }

  // Go's Duration.String: "1h2m3.5s", "200ms", "0s".
  std::string String() const;

  Duration Truncate(Duration m) const;
  Duration Round(Duration m) const;
  Duration Abs() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(std::int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator/(std::int64_t k) const { return Duration(ns_ / k); }
  constexpr std::int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration operator%(Duration o) const { return Duration(ns_ % o.ns_); }
  Duration& operator+=(Duration o) {
    ns_ += o.ns_;
    return *this;
  }
  Duration& operator-=(Duration o) {
    ns_ -= o.ns_;
    return *this;
  }

 private:
  std::int64_t ns_ = 0;
};

constexpr Duration operator*(std::int64_t k, Duration d) { return d * k; }

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000000};
inline constexpr Duration Second{1000000000};
inline constexpr Duration Minute{60 * Second.Nanoseconds()};
inline constexpr Duration Hour{60 * Minute.Nanoseconds()};

// Duration from a floating number of seconds (rounded to the nanosecond, saturating).
Duration DurationFromSeconds(double s);

// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m", "1µs". Errors read
// `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

enum class Month {
  January = 1,
  February,
  March,
  April,
  May,
  June,
  July,
  August,
  September,
  October,
  November,
  December
};
enum class Weekday { Sunday = 0, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

class Time {
 public:
  Time() = default;  // the zero time

  // Instants from Unix time (seconds and nanoseconds may be out of their ranges).
  static Time Unix(std::int64_t sec, std::int64_t nsec = 0);
  static Time UnixMilli(std::int64_t ms);
  static Time UnixMicro(std::int64_t us);
  static Time UnixNano(std::int64_t ns);
  // Go's time.Date with a fixed offset in seconds east of UTC; fields normalise.
  static Time Date(int year, int month, int day, int hour = 0, int min = 0, int sec = 0,
                   std::int64_t nsec = 0, int offset_seconds = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // The operating system's wall clock in UTC. Program code reads timeutil::Now() instead.
  static Time SystemNow();

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  std::int64_t Unix() const { return sec_; }
  // Outside the range a count can hold, these give the int64 limit on the time's side.
  std::int64_t UnixMilli() const;
  std::int64_t UnixMicro() const;
  std::int64_t UnixNano() const;
  int Nanosecond() const { return nsec_; }
  int Offset() const { return offset_; }

  Time UTC() const { return Time(sec_, nsec_, 0); }
  Time In(int offset_seconds) const { return Time(sec_, nsec_, offset_seconds); }
  // The same instant in the machine's local zone (offset as in effect at that instant).
  Time Local() const;

  Time Add(Duration d) const;
  Time AddDate(int years, int months, int days) const;
  // The duration t - u, saturating at the Duration range as Go does.
  Duration Sub(const Time& u) const;
  Time Truncate(Duration d) const;
  Time Round(Duration d) const;

  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return *this > u; }
  bool Equal(const Time& u) const { return *this == u; }
  std::strong_ordering operator<=>(const Time& u) const {
    if (auto c = sec_ <=> u.sec_; c != 0) return c;
    return nsec_ <=> u.nsec_;
  }
  bool operator==(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }

  // Calendar fields in the value's own offset.
  int Year() const;
  zelvor::base::Month Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  zelvor::base::Weekday Weekday() const;
  int YearDay() const;

  // Go's Time.Format with a Go layout.
  std::string Format(std::string_view layout) const;
  // Go's Time.String: "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;
  // RFC 3339 with up to 9 fraction digits, trailing zeros dropped (JSON's form).
  std::string RFC3339Nano() const;

  std::chrono::system_clock::time_point ToSystem() const;

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  Time(std::int64_t sec, int nsec, int offset) : sec_(sec), nsec_(nsec), offset_(offset) {}
  friend Result<Time> Parse(std::string_view layout, std::string_view value);

  std::int64_t sec_ = kZeroUnix;  // seconds since the Unix epoch
  int nsec_ = 0;                  // [0, 1e9)
  int offset_ = 0;                // seconds east of UTC, for printing only
};

inline constexpr std::string_view kLayout = "01/02 03:04:05PM '06 -0700";
inline constexpr std::string_view kANSIC = "Mon Jan _2 15:04:05 2006";
inline constexpr std::string_view kRFC822 = "02 Jan 06 15:04 MST";
inline constexpr std::string_view kRFC850 = "Monday, 02-Jan-06 15:04:05 MST";
inline constexpr std::string_view kRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kDateOnly = "2006-01-02";
inline constexpr std::string_view kTimeOnly = "15:04:05";
// HTTP's date form (RFC 7231 IMF-fixdate).
inline constexpr std::string_view kHTTPTimeFormat = "Mon, 02 Jan 2006 15:04:05 GMT";

// Go's time.Parse: a value without a zone is UTC; a numeric offset is kept on the value.
// Errors read as Go's: parsing time "x" as "2006-...": cannot parse "x" as "2006".
Result<Time> Parse(std::string_view layout, std::string_view value);
Result<Time> ParseRFC3339(std::string_view value);
// The three HTTP date forms (IMF-fixdate, RFC 850, ANSI C), as Go's http.ParseTime.
Result<Time> ParseHTTPDate(std::string_view value);
std::string FormatHTTPDate(const Time& t);

}  // namespace zelvor::base
