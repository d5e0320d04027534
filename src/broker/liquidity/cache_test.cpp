#include "broker/liquidity/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "timeutil/timeutil.h"

namespace zelvor::broker::liquidity {

class BookCacheTestPeer {
 public:
  // How many callers wait for the running fetch of key.
  static int Waiting(BookCache& cache, const std::string& key) { return cache.group_.Waiting(key); }
};

namespace cache_test {

// A book source that answers with a book stamped as the test says, or holds every fetch until
// the test releases it.
class HeldBooks final : public Estimator {
 public:
  base::Result<FetchedBook> FetchBook(const base::Context& ctx, const std::string&) override {
    ++fetches;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !hold_; });
    if (base::Error err = ctx.Err()) return base::Unexpected(err);
    return answer_;
  }
  std::string LiquidityBroker() const override { return "okx"; }
  bool LiquidityTestnet() const override { return testnet; }

  void Answer(base::Result<FetchedBook> a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

  std::atomic<int> fetches{0};
  bool testnet = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  base::Result<FetchedBook> answer_ = FetchedBook{};
};

FetchedBook stampedBook(base::Time at) {
  return {.Snapshot = {.Bids = {{99, 1}}, .Asks = {{101, 1}}, .FetchedAt = at}};
}

// Waits (bounded) until pred holds; the threads it waits for only need to be scheduled.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class BookCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::SetClockForTest([this] {
      std::lock_guard lock(clockMu_);
      return now_;
    });
  }
  void TearDown() override { timeutil::ResetClockForTest(); }
  void setNow(base::Time t) {
    std::lock_guard lock(clockMu_);
    now_ = t;
  }

  std::mutex clockMu_;
  const base::Time t0_ = base::Time::Date(2026, 3, 1, 12);
  base::Time now_ = t0_;
  const base::Context ctx_ = base::Background();
};

TEST_F(BookCacheTest, AgeTable) {
  // Each row: when the source stamped the book, when it is asked for again, and whether the
  // second request reads the source again.
  struct Case {
    std::string name;
    base::Duration stampedAgo;  // before t0_, when the source answered at t0_
    base::Duration askedAfter;  // after t0_
    bool refetch;
  };
  const Case cases[] = {
      {"fresh book, right away", {}, {}, false},
      {"just inside the TTL", {}, 5 * base::Second, false},
      {"just past the TTL", {}, 5 * base::Second + base::Nanosecond, true},
      {"stamped 4 s before arrival, asked 2 s later", 4 * base::Second, 2 * base::Second, true},
      {"stamped 2 s ago by the source", 2 * base::Second, base::Second, false},
      {"stamped in the future", -3 * base::Second, base::Second, true},
      {"stamped far in the past", base::Hour, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BookCache cache;
    HeldBooks est;
    setNow(t0_);
    est.Answer(stampedBook(t0_.Add(-c.stampedAgo)));
    ASSERT_TRUE(cache.GetOrFetch(ctx_, est, "BTC-USDT").has_value());
    setNow(t0_.Add(c.askedAfter));
    auto again = cache.GetOrFetch(ctx_, est, "BTC-USDT");
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->Degraded);
    EXPECT_EQ(est.fetches, c.refetch ? 2 : 1);
  }
}

TEST_F(BookCacheTest, UnstampedBookTakesTheClockAndResetDropsIt) {
  BookCache cache;
  HeldBooks est;
  est.Answer(FetchedBook{.Snapshot = {.Asks = {{101, 1}}}, .Degraded = true});
  auto first = cache.GetOrFetch(ctx_, est, "BTC-USDT");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Snapshot.FetchedAt, t0_);
  EXPECT_TRUE(first->Degraded);  // the fetch itself keeps the source's flag
  auto hit = cache.GetOrFetch(ctx_, est, "BTC-USDT");
  EXPECT_EQ(hit->Snapshot.FetchedAt, t0_);
  EXPECT_FALSE(hit->Degraded);
  EXPECT_EQ(est.fetches, 1);

  cache.Reset();
  cache.GetOrFetch(ctx_, est, "BTC-USDT");
  EXPECT_EQ(est.fetches, 2);
}

// A test network's prices have nothing to do with the live market's: a book read by a testnet
// connection never serves a live one's check or price, nor the other way round, while each
// network's book still serves its own readers.
TEST_F(BookCacheTest, TheTestNetworksBooksAreKeptApartFromTheLiveOnes) {
  BookCache cache;
  HeldBooks live;
  HeldBooks test;
  test.testnet = true;
  live.Answer(stampedBook(t0_));
  FetchedBook testBook = stampedBook(t0_);
  testBook.Snapshot.Asks = {{250, 1}};
  test.Answer(testBook);

  auto t = cache.GetOrFetch(ctx_, test, "BTC-USDT");
  ASSERT_TRUE(t.has_value());
  auto l = cache.GetOrFetch(ctx_, live, "BTC-USDT");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Snapshot.Asks.at(0).Price, 101) << "the live market's book";
  EXPECT_EQ(live.fetches, 1);
  auto again = cache.GetOrFetch(ctx_, test, "BTC-USDT");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Snapshot.Asks.at(0).Price, 250);
  EXPECT_EQ(test.fetches, 1) << "each network's book serves its own readers";
}

TEST_F(BookCacheTest, FailuresAreNotKept) {
  BookCache cache;
  HeldBooks est;
  est.Answer(base::Unexpected(base::NewError("HTTP 429")));
  EXPECT_EQ(cache.GetOrFetch(ctx_, est, "BTC-USDT").error().Text(), "HTTP 429");
  est.Answer(stampedBook(t0_));
  EXPECT_TRUE(cache.GetOrFetch(ctx_, est, "BTC-USDT").has_value());
  EXPECT_EQ(est.fetches, 2);
}

// Callers of one key while its fetch runs share that fetch, its failure included: a starter
// cancelled meanwhile fails it for everyone.
TEST_F(BookCacheTest, ConcurrentCallersShareOneFetch) {
  BookCache cache;
  HeldBooks est;
  est.Answer(stampedBook(t0_));
  est.Hold();
  auto [starterCtx, cancel] = base::WithCancel(ctx_);

  std::vector<base::Result<FetchedBook>> results(3, base::Unexpected(base::NewError("unset")));
  std::vector<std::thread> threads;
  threads.emplace_back([&, c = starterCtx] { results[0] = cache.GetOrFetch(c, est, "BTC-USDT"); });
  ASSERT_TRUE(eventually([&] { return est.fetches == 1; }));
  for (int i = 1; i < 3; ++i) {
    threads.emplace_back([&, i] { results[i] = cache.GetOrFetch(ctx_, est, "BTC-USDT"); });
  }
  // The starter is cancelled only once both late callers wait on its fetch.
  ASSERT_TRUE(eventually([&] { return BookCacheTestPeer::Waiting(cache, "okx:BTC-USDT") == 2; }));
  cancel();
  est.Release();
  for (auto& t : threads) t.join();

  EXPECT_EQ(est.fetches, 1);
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  }
  // Nothing was kept; the next caller fetches anew.
  EXPECT_TRUE(cache.GetOrFetch(ctx_, est, "BTC-USDT").has_value());
  EXPECT_EQ(est.fetches, 2);
}

}  // namespace cache_test
}  // namespace zelvor::broker::liquidity
