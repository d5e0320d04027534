/*
 * Tests that swaps steer requests correctly and that drains count the ones left behind. The first
 * test walks one seam from fallback to a held transport, to a fresh one and back, using the hold
 * to pin a request in flight across a swap. The second runs four threads of requests against
 * repeated swaps and checks that no retired transport is entered once it has drained.
 */
#include "net/swappable.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor::net {
namespace swappable_test {

// Answers with its name; a held transport keeps each request until released.
class NamedTransport final : public Transport {
 public:
  explicit NamedTransport(std::string name, bool hold = false)
      : name_(std::move(name)), hold_(hold) {}

  base::Result<Response> RoundTrip(const base::Context&, const Request&) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    // Entry is announced before this wait, so a test can see the request arrive while it is still
    // held. Waiting gives up the mutex, which Release needs.
    cv_.wait(lock, [&] { return !hold_; });
    Response r;
    r.status = 200;
    r.headers.Set("Date", name_);
    r.body = name_;
    return r;
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

 private:
  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_;
  int entered_ = 0;
};

std::string bodyOf(Transport& t) {
  // A failure becomes text, so a failed comparison prints the error.
  base::Result<Response> r = t.RoundTrip(base::Background(), Request{});
  return r ? r->body : "failed: " + r.error().Text();
}

TEST(SwappableTransport, SwapsRouteLaterRequestsAndDrainWaitsForTheRetiredOne) {
  auto fallback = std::make_shared<NamedTransport>("fallback");
  std::atomic<int> fallbacks{0};
  std::atomic<int> answers{0};
  SwappableTransport seam(fallback, {.on_fallback = [&] { ++fallbacks; },
                                     .on_answer = [&](const Response&) { ++answers; }});
  EXPECT_FALSE(seam.Installed());
  EXPECT_EQ(bodyOf(seam), "fallback");
  EXPECT_EQ(fallbacks.load(), 1);
  EXPECT_EQ(seam.Swap(nullptr)(base::Duration()), 0) << "nothing was retired";

  auto slow = std::make_shared<NamedTransport>("slow", /*hold=*/true);
  EXPECT_EQ(seam.Swap(slow)(base::Duration()), 0);
  EXPECT_TRUE(seam.Installed());
  std::string inflight;
  std::thread t([&] { inflight = bodyOf(seam); });
  // Without this wait the swap below could come before the request starts, and it would then go to
  // fresh.
  slow->WaitEntered(1);

  auto fresh = std::make_shared<NamedTransport>("fresh");
  SwappableTransport::Drain drain = seam.Swap(fresh);
  EXPECT_EQ(bodyOf(seam), "fresh") << "a request after the swap uses the new transport";
  // With a zero limit the deadline has passed at the first check, so the drain returns the current
  // count, the one held request.
  EXPECT_EQ(drain(base::Duration()), 1) << "a zero limit does not wait";
  std::thread release([&] { slow->Release(); });
  EXPECT_EQ(drain(30 * base::Second), 0);
  // The drain reaches zero before the thread assigns inflight, so only the join makes the string
  // ready to read.
  t.join();
  release.join();
  EXPECT_EQ(inflight, "slow") << "the request in flight finished on the transport it started on";
  // One answer each from slow and fresh; the fallback's answer does not reach on_answer.
  EXPECT_EQ(answers.load(), 2);
  EXPECT_EQ(fallbacks.load(), 1);

  EXPECT_EQ(seam.Swap(nullptr)(30 * base::Second), 0);
  EXPECT_FALSE(seam.Installed());
  EXPECT_EQ(bodyOf(seam), "fallback");
}

// Counts requests that start after it was retired.
class RetiredCounter final : public Transport {
 public:
  base::Result<Response> RoundTrip(const base::Context&, const Request&) override {
    // Counts only entries made after the flag is set, so the test must set it once earlier
    // requests have finished.
    if (retired.load()) ++late;
    return Response{.status = 200};
  }
  std::atomic<bool> retired{false};
  std::atomic<int> late{0};
};

TEST(SwappableTransport, NoRequestStartsOnARetiredTransportAfterItsSwap) {
  SwappableTransport seam(std::make_shared<NamedTransport>("fallback"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&] {
      while (!stop.load()) (void)seam.RoundTrip(base::Background(), Request{});
    });
  }
  std::vector<std::shared_ptr<RetiredCounter>> retired;
  std::shared_ptr<RetiredCounter> current;
  for (int i = 0; i < 50; ++i) {
    auto next = std::make_shared<RetiredCounter>();
    // Zero must come back before the flag is set: a request counted before the swap may enter the
    // old transport after it, and would be taken for a late one. The first round retires nothing
    // and also gives 0.
    EXPECT_EQ(seam.Swap(next)(30 * base::Second), 0);
    // Drained: whatever reaches it from now on started after the swap.
    if (current) {
      current->retired = true;
      retired.push_back(current);
    }
    current = next;
  }
  // The last transport stays installed, so 50 rounds leave 49 to check. Joining first ends all
  // requests before the counters are read.
  stop = true;
  for (auto& t : load) t.join();
  for (const auto& r : retired) EXPECT_EQ(r->late.load(), 0);
}

}  // namespace swappable_test
}  // namespace zelvor::net
