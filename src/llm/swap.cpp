#include "llm/swap.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "timeutil/timeutil.h"

namespace zelvor::llm {

namespace {

// One period of one active client. Made per swap and never reused, so a drain counts only
// the requests that started while its client was the active one.
struct llmGeneration {
  explicit llmGeneration(net::Client c) : client(std::move(c)) {}
  const net::Client client;
  std::atomic<std::int64_t> inflight{0};
};

struct llmSwitch {
  std::shared_mutex llmSwapMu;                     // orders swaps against the start of requests
  std::shared_ptr<llmGeneration> activeLLMClient;  // guarded by llmSwapMu; null: none active
};

// Never destroyed: requests on other threads may still pass through while the process exits.
llmSwitch& theSwitch() {
  static auto* s = new llmSwitch;
  return *s;
}

constexpr base::Duration kDrainPoll = 5 * base::Millisecond;

class swappableTransport final : public net::Transport {
 public:
  explicit swappableTransport(std::shared_ptr<net::Transport> fallback)
      : fallback_(std::move(fallback)) {}

  base::Result<net::Response> RoundTrip(const base::Context& ctx,
                                        const net::Request& req) override {
    std::shared_ptr<llmGeneration> gen;
    {
      llmSwitch& sw = theSwitch();
      std::shared_lock lock(sw.llmSwapMu);
      gen = sw.activeLLMClient;
      if (gen) gen->inflight.fetch_add(1);
    }
    if (!gen) {
      const auto& t = fallback_ ? fallback_ : net::DefaultTransport();
      return t->RoundTrip(ctx, req);
    }
    // transport() is the platform's default transport for a client built without one.
    auto resp = gen->client.transport()->RoundTrip(ctx, req);
    gen->inflight.fetch_sub(1);
    return resp;
  }

 private:
  const std::shared_ptr<net::Transport> fallback_;
};

}  // namespace

net::Client NewSwappableHTTPClient(std::shared_ptr<net::Transport> fallback) {
  return net::Client(
      net::Client::Options{.transport = std::make_shared<swappableTransport>(std::move(fallback)),
                           .timeout = 60 * base::Second});
}

DrainFunc SwapActiveHTTPClient(std::optional<net::Client> client) {
  std::shared_ptr<llmGeneration> next;
  if (client) next = std::make_shared<llmGeneration>(std::move(*client));
  std::shared_ptr<llmGeneration> prev;
  {
    llmSwitch& sw = theSwitch();
    std::unique_lock lock(sw.llmSwapMu);
    prev = std::exchange(sw.activeLLMClient, std::move(next));
  }
  return [prev](base::Duration limit) -> std::int64_t {
    if (!prev) return 0;
    const base::Time deadline = timeutil::Now().Add(limit);
    while (prev->inflight.load() > 0 && timeutil::Now().Before(deadline)) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(kDrainPoll.Nanoseconds()));
    }
    return prev->inflight.load();
  };
}

}  // namespace zelvor::llm
