/*
 * Holds one replaceable clock function for the whole process and falls back to the system clock
 * when none is set.
 */
#include "timeutil/timeutil.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace zelvor::timeutil {
namespace {
std::mutex g_mu;  // guards g_clock
std::shared_ptr<std::function<base::Time()>> g_clock;
std::atomic<std::uint64_t> g_generation{0};
}  // namespace

base::Time Now() {
  std::shared_ptr<std::function<base::Time()>> clock;
  {
    std::lock_guard lock(g_mu);
    // The copy keeps the function alive if it is replaced mid-call, and lets it run without
    // holding g_mu.
    clock = g_clock;
  }
  if (clock) return (*clock)().UTC();
  return base::Time::SystemNow();
}

void SetClockForTest(std::function<base::Time()> clock) {
  std::lock_guard lock(g_mu);
  g_clock = std::make_shared<std::function<base::Time()>>(std::move(clock));
  ++g_generation;
}

void ResetClockForTest() {
  std::lock_guard lock(g_mu);
  g_clock.reset();
  ++g_generation;
}

std::uint64_t ClockGeneration() { return g_generation.load(); }

}  // namespace zelvor::timeutil
