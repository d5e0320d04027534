// The ring of recent log lines that the control API serves on "/logs".
//
// While the control API runs, every line of the process log is teed into one ring after it
// reached standard error, and the API's handlers write their own lines (without date and
// time) into it alone. The ring keeps the newest lines up to its maximum, oldest first, so the
// user interface can show what just happened without reading standard error.
//
// Thread-safety: every operation may be called from any thread; one mutex guards the lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::controlapi {

// How many lines the control API keeps.
inline constexpr std::size_t kLogRingLines = 500;

class logRing {
 public:
  explicit logRing(std::size_t max_lines = kLogRingLines);

  // Adds the lines of text: trailing line feeds are trimmed, the rest is split at each line
  // feed and every non-empty piece becomes one line; the oldest lines beyond the maximum are
  // dropped. Reports the whole byte count and never fails, so it can sit behind any writer.
  std::size_t Write(std::string_view text);

  // A copy of the kept lines, oldest first.
  std::vector<std::string> snapshot() const;

 private:
  const std::size_t max_;
  mutable std::mutex mu_;  // guards lines_
  std::deque<std::string> lines_;
};

// Sends every later line of the process log into the ring, after standard error. The returned
// hook removes the tee when destroyed; keep it for as long as the ring should fill.
class LogTee {
 public:
  explicit LogTee(std::shared_ptr<logRing> ring);
  ~LogTee();
  LogTee(const LogTee&) = delete;
  LogTee& operator=(const LogTee&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace zelvor::controlapi
