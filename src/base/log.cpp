/*
 * Stamps each message with local time and, under one mutex, writes it to standard error and hands
 * it to the registered sinks in id order, which is the order they were added. LogCapture is a
 * client of the same calls: it registers a sink that appends to its own vector and unregisters it
 * on destruction. Where both locks are held, the logger's is taken first and the capture's second.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <map>

#include "base/time.h"

namespace zelvor::base {
namespace {

struct Logger {
  std::mutex mu;  // guards sinks and serialises writes
  std::map<std::uint64_t, LogSink> sinks;
  std::uint64_t next_id = 1;
  std::atomic<int> quiet_count{0};
};

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

std::atomic<bool> g_stderr{true};

}  // namespace

void Log(std::string_view message) {
  const Time now = Time::SystemNow().Local();
  std::string line = now.Format("2006/01/02 15:04:05 ");
  line.append(message);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  if (g_stderr.load() && l.quiet_count.load() == 0) {
    std::string out = line + '\n';
    const char* p = out.data();
    std::size_t left = out.size();
    // A write may accept only part of the line, so the loop resumes where it stopped. An error or
    // a zero return drops the rest of the line, and the sinks still run.
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  for (auto& [id, sink] : l.sinks) sink(line);
}

std::uint64_t AddLogSink(LogSink sink) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  auto id = l.next_id++;
  l.sinks.emplace(id, std::move(sink));
  return id;
}

void RemoveLogSink(std::uint64_t id) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.sinks.erase(id);
}

void SetLogToStderr(bool on) { g_stderr.store(on); }

LogCapture::LogCapture(bool quiet) : quiet_(quiet) {
  // A count rather than a flag, so quiet captures can overlap; output resumes when the last one is
  // gone.
  if (quiet_) logger().quiet_count.fetch_add(1);
  id_ = AddLogSink([this](std::string_view line) {
    // Drop the "YYYY/MM/DD HH:MM:SS " prefix.
    std::string_view msg = line.size() >= 20 ? line.substr(20) : line;
    std::lock_guard lock(mu_);
    lines_.emplace_back(msg);
  });
}

LogCapture::~LogCapture() {
  // This waits for the logger's mutex, so no Log call is still inside the sink when mu_ and lines_
  // are destroyed.
  RemoveLogSink(id_);
  if (quiet_) logger().quiet_count.fetch_sub(1);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Contains(std::string_view needle) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zelvor::base
