// The process-wide line logger: "YYYY/MM/DD HH:MM:SS message" lines (local time) on standard
// error, no levels. Sinks added with AddLogSink see every line too (the control API keeps a
// ring of recent lines this way). Text that may carry a secret must be redacted before it is
// logged. Thread-safe: lines are written whole, in one order for every sink.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace zelvor::base {

// Logs one message; a trailing newline is added when missing.
void Log(std::string_view message);

template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  Log(Sprintf(format, args...));
}

// A sink receives each whole line, prefix included, without the trailing newline. Sinks run
// under the logger's lock, which keeps every sink in one order: a sink must be quick and must
// not log itself (that would deadlock).
using LogSink = std::function<void(std::string_view line)>;
std::uint64_t AddLogSink(LogSink sink);
void RemoveLogSink(std::uint64_t id);
// Turns the standard-error output on or off (tests that capture lines turn it off).
void SetLogToStderr(bool on);

// Collects the messages (without the date prefix) logged while it lives. For tests.
class LogCapture {
 public:
  explicit LogCapture(bool quiet = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // True when some message contains needle.
  bool Contains(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::uint64_t id_;
  bool quiet_;
};

}  // namespace zelvor::base
