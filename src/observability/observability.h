// Observation hooks shared by the connector decorators and the venue connectors: a warning
// logger with key=value attributes, a timer on the program clock, and broker metric hooks.
//
// Warnings go through the process-wide line logger as one line: the level word "WARN", the
// message, then each attribute as key=value (values quoted Go-style only when they need it,
// as Go's log/slog text form does). The metric hooks record only while a BrokerMetrics sink is
// installed; the program installs none, so they return at once and stay as seams for tests
// and for a metrics exporter.
//
// Thread-safety: every function may be called from any thread. Loggers and timers are values.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace zelvor::observability {

// One key=value attribute of a log line.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, base::Duration,
                             base::Error>;

  Attr(std::string key, std::string_view v) : Key(std::move(key)), Val(std::string(v)) {}
  Attr(std::string key, const std::string& v) : Key(std::move(key)), Val(v) {}
  Attr(std::string key, const char* v) : Key(std::move(key)), Val(std::string(v ? v : "")) {}
  Attr(std::string key, bool v) : Key(std::move(key)), Val(v) {}
  template <std::signed_integral T>
  Attr(std::string key, T v) : Key(std::move(key)), Val(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Attr(std::string key, T v)
      : Key(std::move(key)), Val(static_cast<std::uint64_t>(v)) {}
  Attr(std::string key, double v) : Key(std::move(key)), Val(v) {}
  Attr(std::string key, base::Duration v) : Key(std::move(key)), Val(v) {}
  Attr(std::string key, base::Error v) : Key(std::move(key)), Val(std::move(v)) {}

  std::string Key;
  Value Val;
};

// A structured logger over the process-wide line logger; carries attributes added by With.
class Logger {
 public:
  Logger() = default;
  // A copy with the attributes appended after the ones it already carries.
  Logger With(std::vector<Attr> attrs) const;
  // Logs "WARN <message> k=v ..." with the logger's attributes first, then attrs.
  void Warn(std::string_view message, const std::vector<Attr>& attrs = {}) const;

  // The line Warn would log (without the logger's date prefix).
  std::string FormatLine(std::string_view level, std::string_view message,
                         const std::vector<Attr>& attrs) const;

 private:
  std::vector<Attr> attrs_;
};

// The process's default logger, with the attributes the context carries. The platform
// context carries no request values (correlation id, user id, request path) and nothing in the
// program stores them, so this is the default logger itself.
Logger WithContext(const base::Context& ctx);

// Logs a warning through WithContext(ctx).
void Warn(const base::Context& ctx, std::string_view message, const std::vector<Attr>& attrs = {});

// Measures a call on the program clock (timeutil::Now), which tests set.
class Timer {
 public:
  Timer();
  base::Duration Elapsed() const;

 private:
  base::Time start_;
};

inline Timer NewTimer() { return Timer(); }

// Receives the broker metrics while installed.
class BrokerMetrics {
 public:
  virtual ~BrokerMetrics() = default;
  virtual void BrokerSyncError(std::string_view brokerType) = 0;
  virtual void BrokerAPILatency(std::string_view brokerType, std::string_view operation,
                                base::Duration latency) = 0;
  virtual void OpposingSideReadFailure(std::string_view brokerName, std::string_view mode) = 0;
  virtual void BrokerRateLimit(std::string_view brokerType) = 0;
};

// Installs the sink (null removes it) and returns the one it replaced.
std::shared_ptr<BrokerMetrics> SetBrokerMetrics(std::shared_ptr<BrokerMetrics> sink);

// One failed broker call.
void RecordBrokerSyncError(std::string_view brokerType);
// The latency of one successful broker call.
void RecordBrokerAPILatency(std::string_view brokerType, std::string_view operation,
                            base::Duration latency);
// One failed position read in the opposing-side decorator.
void RecordOpposingSideReadFailure(std::string_view brokerName, std::string_view mode);
// One rate-limit answer from a venue.
void RecordBrokerRateLimit(std::string_view brokerType);

}  // namespace zelvor::observability
