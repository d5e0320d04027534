#include "broker/venuecache/venuecache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelvor::broker::venuecache {
namespace {

// The registry lives for the whole test program and only grows, so each test registers resets
// that write to a log of its own and looks only at that log.
struct ResetLog {
  std::mutex mu;
  std::vector<std::string> entries;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(entries, {});
  }
};

TEST(VenueCacheTest, ResetAllRunsEveryResetInRegistrationOrder) {
  static ResetLog log;
  Register([] { log.Add("binance filters"); });
  Register(nullptr);  // ignored
  Register([] { log.Add("okx instruments"); });
  Register([] { log.Add("liquidity books"); });

  ResetAll();
  EXPECT_EQ(log.Take(),
            (std::vector<std::string>{"binance filters", "okx instruments", "liquidity books"}));
  // Resets are kept: every later ResetAll runs them again.
  ResetAll();
  EXPECT_EQ(log.Take().size(), 3u);
}

TEST(VenueCacheTest, AResetMayRegisterAnotherWhichRunsFromTheNextPassOn) {
  static ResetLog log;
  static std::atomic<bool> registered{false};
  Register([] {
    log.Add("outer");
    // Would deadlock if resets ran under the registry's lock.
    if (!registered.exchange(true)) Register([] { log.Add("inner"); });
  });

  ResetAll();
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"outer"}));
  ResetAll();
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"outer", "inner"}));
}

TEST(VenueCacheTest, RegisterAndResetAllFromManyThreads) {
  static std::atomic<int> runs{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 50; ++j) {
        Register([] { runs.fetch_add(1); });
        ResetAll();
      }
    });
  }
  threads.clear();  // joins
  const int before = runs.load();
  ResetAll();
  // All 200 resets registered above are in place, whatever the interleaving.
  EXPECT_EQ(runs.load() - before, 200);
}

}  // namespace
}  // namespace zelvor::broker::venuecache
