#include "options/chaincache/chain_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "timeutil/timeutil.h"

namespace zelvor::options::chaincache {
namespace {

constexpr auto kBound = std::chrono::seconds(10);  // only reached when a test is broken
const base::Duration kTTL = 60 * base::Second;

// An inner source that counts its calls per currency, can hold callers until released, and
// answers with a chain naming the call's number, or with a scripted failure or exception.
class FakeChainSource : public broker::OptionsChainSource {
 public:
  base::Result<Chain> GetOptionsChain(const base::Context&, const std::string& currency) override {
    std::unique_lock lock(mu_);
    const int n = ++calls_[currency];
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, kBound, [&] { return !holding_; });
    auto answer = answer_;
    lock.unlock();
    if (answer) return answer(currency, n);
    return Chain{
        .Currency = currency,
        .Contracts = {{.InstrumentName = currency + "-call-" + std::to_string(n), .Forward = 1}}};
  }

  int Calls(const std::string& currency) {
    std::lock_guard lock(mu_);
    return calls_[currency];
  }
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  // True once n calls in all have entered the source.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return entered_ >= n; });
  }
  void Answer(std::function<base::Result<Chain>(const std::string&, int)> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  int entered_ = 0;
  bool holding_ = false;
  std::function<base::Result<Chain>(const std::string&, int)> answer_;
};

// The program clock, held still and moved by the test. It counts its readings so that a test
// can tell that a caller has reached the cache's freshness check.
class ChainCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = base::Time::Unix(1'700'000'000, 0);
    timeutil::SetClockForTest([this] {
      std::lock_guard lock(clock_mu_);
      ++readings_;
      clock_cv_.notify_all();
      return now_;
    });
    cache_ = NewCachedOptionsChainSource(inner_, kTTL);
    ASSERT_NE(cache_, nullptr);
  }
  void TearDown() override { timeutil::ResetClockForTest(); }

  void advance(base::Duration d) {
    std::lock_guard lock(clock_mu_);
    now_ = now_.Add(d);
  }
  int readings() {
    std::lock_guard lock(clock_mu_);
    return readings_;
  }
  bool waitReadings(int n) {
    std::unique_lock lock(clock_mu_);
    return clock_cv_.wait_for(lock, kBound, [&] { return readings_ >= n; });
  }
  std::string contractOf(const base::Result<Chain>& r) {
    if (!r) return "failure: " + r.error().Text();
    return r->Contracts.empty() ? "" : r->Contracts[0].InstrumentName;
  }

  // Fetches the currency once and lets the result go stale, so that the next caller reads the
  // clock (and so shows up in readings()) before it looks for a running fetch.
  void primeStale(const std::string& currency) {
    ASSERT_TRUE(cache_->GetOptionsChain(ctx_, currency));
    advance(kTTL + base::Second);
  }

  // Starts a caller on its own thread and waits until it has passed the freshness check, after
  // which it either shares the fetch running then or starts one.
  std::thread caller(base::Result<Chain>* out, base::Context ctx = base::Background(),
                     const std::string& currency = "BTC") {
    const int before = readings();
    std::thread t([this, out, ctx, currency] { *out = cache_->GetOptionsChain(ctx, currency); });
    EXPECT_TRUE(waitReadings(before + 1));
    return t;
  }

  std::shared_ptr<FakeChainSource> inner_ = std::make_shared<FakeChainSource>();
  std::shared_ptr<broker::OptionsChainSource> cache_;
  base::Context ctx_ = base::Background();
  std::mutex clock_mu_;
  std::condition_variable clock_cv_;
  base::Time now_;
  int readings_ = 0;
};

TEST_F(ChainCacheTest, NoInnerSourceGivesNoCache) {
  EXPECT_EQ(NewCachedOptionsChainSource(nullptr, kTTL), nullptr);
}

TEST_F(ChainCacheTest, ServesAFetchedChainUntilItsTtlHasPassed) {
  struct Step {
    base::Duration after_previous;
    int want_calls;
  };
  // Times are measured from the last successful fetch, not from the last call.
  const Step steps[] = {{0 * base::Second, 1}, {10 * base::Second, 1}, {49 * base::Second, 1},
                        {2 * base::Second, 2}, {59 * base::Second, 2}, {1 * base::Second, 3},
                        {61 * base::Second, 4}};
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    advance(s.after_previous);
    auto r = cache_->GetOptionsChain(ctx_, "BTC");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(inner_->Calls("BTC"), s.want_calls);
    EXPECT_EQ(contractOf(r), "BTC-call-" + std::to_string(s.want_calls));
  }
}

TEST_F(ChainCacheTest, CurrenciesAreCachedApart) {
  ASSERT_TRUE(cache_->GetOptionsChain(ctx_, "BTC"));
  auto eth = cache_->GetOptionsChain(ctx_, "ETH");
  ASSERT_TRUE(eth);
  EXPECT_EQ(eth->Currency, "ETH");
  ASSERT_TRUE(cache_->GetOptionsChain(ctx_, "BTC"));
  EXPECT_EQ(inner_->Calls("BTC"), 1);
  EXPECT_EQ(inner_->Calls("ETH"), 1);
}

TEST_F(ChainCacheTest, ConcurrentCallersOfOneCurrencyShareOneFetch) {
  primeStale("BTC");
  inner_->Hold();
  base::Result<Chain> a, b, c;
  std::thread ta = caller(&a);
  ASSERT_TRUE(inner_->WaitEntered(2));
  std::thread tb = caller(&b);
  std::thread tc = caller(&c);
  inner_->Release();
  ta.join();
  tb.join();
  tc.join();
  EXPECT_EQ(inner_->Calls("BTC"), 2);
  EXPECT_EQ(contractOf(a), "BTC-call-2");
  EXPECT_EQ(contractOf(b), "BTC-call-2");
  EXPECT_EQ(contractOf(c), "BTC-call-2");
}

TEST_F(ChainCacheTest, DifferentCurrenciesFetchAtTheSameTime) {
  inner_->Hold();
  base::Result<Chain> btc, eth;
  std::thread tb([&] { btc = cache_->GetOptionsChain(ctx_, "BTC"); });
  std::thread te([&] { eth = cache_->GetOptionsChain(ctx_, "ETH"); });
  // Both are inside the source at once: one currency's fetch does not wait for the other's.
  EXPECT_TRUE(inner_->WaitEntered(2));
  inner_->Release();
  tb.join();
  te.join();
  EXPECT_EQ(contractOf(btc), "BTC-call-1");
  EXPECT_EQ(contractOf(eth), "ETH-call-1");
}

TEST_F(ChainCacheTest, AFailureReachesEveryWaiterAndIsNotCached) {
  primeStale("BTC");
  const base::Error down = base::NewError("deribit: 502");
  inner_->Answer([&](const std::string& currency, int n) -> base::Result<Chain> {
    if (n == 2) return base::Unexpected(down);
    return Chain{
        .Currency = currency,
        .Contracts = {{.InstrumentName = currency + "-call-" + std::to_string(n), .Forward = 1}}};
  });
  inner_->Hold();
  base::Result<Chain> a, b;
  std::thread ta = caller(&a);
  ASSERT_TRUE(inner_->WaitEntered(2));
  std::thread tb = caller(&b);
  inner_->Release();
  ta.join();
  tb.join();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_TRUE(a.error().SameAs(down));
  EXPECT_TRUE(b.error().SameAs(down));
  EXPECT_EQ(inner_->Calls("BTC"), 2);

  // The stale chain is not served after a failed refresh, and the next call fetches at once.
  auto again = cache_->GetOptionsChain(ctx_, "BTC");
  EXPECT_EQ(contractOf(again), "BTC-call-3");
}

TEST_F(ChainCacheTest, AWaiterWhoseContextEndsStopsWaitingWhileTheFetchGoesOn) {
  primeStale("BTC");
  inner_->Hold();
  base::Result<Chain> a, b;
  std::thread ta = caller(&a);
  ASSERT_TRUE(inner_->WaitEntered(2));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread tb = caller(&b, ctx);
  cancel();
  tb.join();  // returns while the fetch is still held in the source
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), base::ErrCanceled)) << b.error().Text();

  inner_->Release();
  ta.join();
  EXPECT_EQ(contractOf(a), "BTC-call-2");
  // The fetch the waiter left was cached for later callers.
  EXPECT_EQ(contractOf(cache_->GetOptionsChain(ctx_, "BTC")), "BTC-call-2");
  EXPECT_EQ(inner_->Calls("BTC"), 2);
}

TEST_F(ChainCacheTest, AWaiterWithAnEndedContextGetsItsFailure) {
  primeStale("BTC");
  inner_->Hold();
  base::Result<Chain> a, b;
  std::thread ta = caller(&a);
  ASSERT_TRUE(inner_->WaitEntered(2));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  b = cache_->GetOptionsChain(ctx, "BTC");
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), base::ErrCanceled));
  inner_->Release();
  ta.join();
  EXPECT_TRUE(a);
}

TEST_F(ChainCacheTest, AFetchThatThrowsReleasesItsWaitersAndTheCurrency) {
  primeStale("BTC");
  inner_->Answer([](const std::string& currency, int n) -> base::Result<Chain> {
    if (n == 2) throw std::runtime_error("source broke");
    return Chain{
        .Currency = currency,
        .Contracts = {{.InstrumentName = currency + "-call-" + std::to_string(n), .Forward = 1}}};
  });
  inner_->Hold();
  base::Result<Chain> b;
  std::atomic<bool> threw = false;
  std::thread ta([&] {
    try {
      (void)cache_->GetOptionsChain(ctx_, "BTC");
    } catch (const std::runtime_error&) {
      threw = true;
    }
  });
  ASSERT_TRUE(inner_->WaitEntered(2));
  std::thread tb = caller(&b);
  inner_->Release();
  ta.join();
  tb.join();
  EXPECT_TRUE(threw);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().SameAs(errChainFetchAborted));
  EXPECT_EQ(b.error().Text(), "options chain fetch aborted before it returned");
  EXPECT_EQ(contractOf(cache_->GetOptionsChain(ctx_, "BTC")), "BTC-call-3");
}

}  // namespace
}  // namespace zelvor::options::chaincache
