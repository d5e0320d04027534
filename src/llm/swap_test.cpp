/*
 * Sends requests through one outer client while the process-wide active client is swapped
 * underneath it, and reads from the response body which transport carried each request. Transports
 * that hold their requests let a test stop an exchange midway, swap, and then compare the drain's
 * count with what is known to be running. The switch outlives each test, so the fixture clears it
 * before and after every one. A test that needs a request on the old client waits for its arrival
 * before swapping.
 */
#include "llm/swap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "testing/scripted_server.h"
#include "timeutil/timeutil.h"

namespace zelvor::llm {
namespace swap_test {

// A transport that answers with its own label, optionally holding each request until released.
class LabelTransport final : public net::Transport {
 public:
  explicit LabelTransport(std::string label, bool hold = false)
      : label_(std::move(label)), hold_(hold) {}

  // The arrival is counted before any holding, so WaitArrived can report a request that is still
  // stuck here. Waiting on cv_ gives up mu_, which lets several held requests be inside at once.
  base::Result<net::Response> RoundTrip(const base::Context& ctx, const net::Request&) override {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    // The end of a context does not notify cv_, so the wait wakes every 5 ms to look at it;
    // otherwise a cancelled request would stay until Release.
    if (hold_) {
      while (!released_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
      if (ctx.Done()) return base::Unexpected(ctx.Err());
    }
    net::Response r;
    r.status = 200;
    r.body = label_;
    return r;
  }
  // True once n requests have arrived (within 5 s).
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ >= n; });
  }
  // The release is permanent: requests arriving later on a holding transport pass straight
  // through.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  const std::string label_;
  const bool hold_;
  std::mutex mu_;  // guards arrived_ and released_
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

net::Client clientOver(std::shared_ptr<net::Transport> t) {
  return net::Client(net::Client::Options{.transport = std::move(t)});
}

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override { SwapActiveHTTPClient(std::nullopt); }
  // The clock is reset here as well, so a scripted clock cannot leak into the next test.
  void TearDown() override {
    SwapActiveHTTPClient(std::nullopt);
    timeutil::ResetClockForTest();
  }
  // A failure becomes part of the returned string, so a failed comparison prints the error text
  // instead of reading a missing response.
  std::string send(const net::Client& c, std::string url = "http://ai.invalid/v1/messages") {
    auto r = c.Get(base::Background(), std::move(url));
    return r ? r->body : "failed: " + r.error().Text();
  }

  // Must stay declared before outer_, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<LabelTransport> fallback_ = std::make_shared<LabelTransport>("fallback");
  net::Client outer_ = NewSwappableHTTPClient(fallback_);
};

TEST_F(SwapTest, RoutesToTheActiveClientOrTheFallback) {
  EXPECT_EQ(outer_.timeout(), 60 * base::Second);
  EXPECT_EQ(send(outer_), "fallback");
  auto drain = SwapActiveHTTPClient(clientOver(std::make_shared<LabelTransport>("tape")));
  EXPECT_EQ(drain(base::Second), 0);  // nothing was active
  EXPECT_EQ(send(outer_), "tape");
  // The "tape" request has already returned, so the count is 0 even without time to wait.
  EXPECT_EQ(SwapActiveHTTPClient(std::nullopt)(0 * base::Second), 0);
  EXPECT_EQ(send(outer_), "fallback");
  EXPECT_EQ(SwapActiveHTTPClient(std::nullopt)(base::Second), 0);
}

TEST_F(SwapTest, WithoutTransportsTheDefaultOneCarriesTheRequest) {
  auto server = testing::ScriptedServer::Start();
  ASSERT_TRUE(server);
  (*server)->Route("GET", "/v1/models", testing::Answer::Text(200, "live"));
  const std::string url = (*server)->URL() + "/v1/models";

  EXPECT_EQ(send(NewSwappableHTTPClient(nullptr), url), "live");
  // A swapped-in client without a transport of its own does not fall back to the fallback.
  SwapActiveHTTPClient(net::Client());
  EXPECT_EQ(send(outer_, url), "live");
  EXPECT_EQ(fallback_->Arrived(), 0);
  EXPECT_EQ((*server)->RequestCount(), 2u);
}

TEST_F(SwapTest, ARunningRequestFinishesOnTheOldClientAndTheDrainWaitsForIt) {
  auto old_t = std::make_shared<LabelTransport>("old", /*hold=*/true);
  SwapActiveHTTPClient(clientOver(old_t));
  std::string first;
  std::jthread running([&] { first = send(outer_); });
  // Without this wait the swap could come first, and the request would then start on "new".
  ASSERT_TRUE(old_t->WaitArrived(1));

  auto drain = SwapActiveHTTPClient(clientOver(std::make_shared<LabelTransport>("new")));
  EXPECT_EQ(send(outer_), "new");
  EXPECT_EQ(drain(0 * base::Second), 1);  // no wait at all: the current count

  std::jthread releaser([&] { old_t->Release(); });
  EXPECT_EQ(drain(5 * base::Second), 0);
  // Joining comes before reading first: the drain sees the count fall before send has stored its
  // result.
  running.join();
  EXPECT_EQ(first, "old");
}

TEST_F(SwapTest, TheDrainGivesUpAtItsDeadline) {
  auto old_t = std::make_shared<LabelTransport>("old", /*hold=*/true);
  SwapActiveHTTPClient(clientOver(old_t));
  std::jthread running([&] { send(outer_); });
  ASSERT_TRUE(old_t->WaitArrived(1));
  auto drain = SwapActiveHTTPClient(std::nullopt);

  // Every reading of the program clock is a second after the one before, so a ten-second
  // drain ends after a few polls.
  auto readings = std::make_shared<std::atomic<int>>(0);
  // The lambda owns a share of readings because the clock stays installed until TearDown, after
  // this body's locals are gone.
  timeutil::SetClockForTest([readings] {
    return base::Time::Unix(1765700000).Add(readings->fetch_add(1) * base::Second);
  });
  // Counting only the drain's own readings, number 0 sets the deadline at second 10, readings 1 to
  // 9 lie before it and each lead to a sleep, and reading 10 ends the loop: 11 in all.
  EXPECT_EQ(drain(10 * base::Second), 1);
  EXPECT_LE(readings->load(), 12);
  old_t->Release();
}

TEST_F(SwapTest, InstallingTheSameClientTwiceStartsANewCount) {
  auto t = std::make_shared<LabelTransport>("tape", /*hold=*/true);
  net::Client tape = clientOver(t);
  SwapActiveHTTPClient(tape);
  std::jthread a([&] { send(outer_); });
  ASSERT_TRUE(t->WaitArrived(1));
  auto drain_first = SwapActiveHTTPClient(tape);
  std::jthread b([&] { send(outer_); });
  std::jthread c([&] { send(outer_); });
  // The transport is shared, so its arrivals add up over both periods: one from the first and two
  // from the second. The drains below still tell them apart as 1 and 2.
  ASSERT_TRUE(t->WaitArrived(3));
  auto drain_second = SwapActiveHTTPClient(std::nullopt);
  EXPECT_EQ(drain_first(0 * base::Second), 1);
  EXPECT_EQ(drain_second(0 * base::Second), 2);
  t->Release();
  EXPECT_EQ(drain_first(5 * base::Second), 0);
  EXPECT_EQ(drain_second(5 * base::Second), 0);
}

// Answers after a short wait unless the request's context ends first.
class SlowTransport final : public net::Transport {
 public:
  base::Result<net::Response> RoundTrip(const base::Context& ctx, const net::Request&) override {
    if (auto slept = base::SleepFor(ctx, 20 * base::Millisecond); !slept) {
      return base::Unexpected(slept.error());
    }
    net::Response r;
    r.status = 200;
    r.body = "slow";
    return r;
  }
};

// The active client's 1 ns limit would end the 20 ms wait if it applied; the answer arrives
// because only the outer client's 60 s limit reaches the context.
TEST_F(SwapTest, TheActiveClientsOwnSettingsPlayNoPart) {
  SwapActiveHTTPClient(net::Client(net::Client::Options{
      .transport = std::make_shared<SlowTransport>(), .timeout = base::Nanosecond}));
  EXPECT_EQ(send(outer_), "slow");
}

}  // namespace swap_test
}  // namespace zelvor::llm
