/*
 * Cuts written text into lines, keeps them in a bounded deque, and feeds it from the process log
 * through a sink registered for the lifetime of a LogTee.
 */
#include "controlapi/log_ring.h"

#include <utility>

#include "base/log.h"

namespace zelvor::controlapi {

logRing::logRing(std::size_t max_lines) : max_(max_lines) {}

std::size_t logRing::Write(std::string_view text) {
  const std::size_t n = text.size();
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::lock_guard lock(mu_);
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // Without a further line feed nl is npos and substr takes the whole rest, so an unterminated
    // last line is kept too.
    const std::string_view piece = text.substr(0, nl);
    if (!piece.empty()) lines_.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (lines_.size() > max_) lines_.pop_front();
  return n;
}

std::vector<std::string> logRing::snapshot() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

LogTee::LogTee(std::shared_ptr<logRing> ring)
    : id_(base::AddLogSink(
          [ring = std::move(ring)](std::string_view line) { ring->Write(line); })) {}

LogTee::~LogTee() { base::RemoveLogSink(id_); }

}  // namespace zelvor::controlapi
