#include "net/swappable.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace zelvor::net {

// One installed transport and the requests that started on it.
struct SwappableTransport::Generation {
  explicit Generation(std::shared_ptr<Transport> t) : transport(std::move(t)) {}
  const std::shared_ptr<Transport> transport;
  std::atomic<std::int64_t> inflight{0};
};

SwappableTransport::SwappableTransport(std::shared_ptr<Transport> fallback, Hooks hooks)
    : fallback_(std::move(fallback)), hooks_(std::move(hooks)) {}

base::Result<Response> SwappableTransport::RoundTrip(const base::Context& ctx, const Request& req) {
  std::shared_ptr<Generation> gen;
  {
    // Counted in flight under the read lock, so a swap that returns has seen this request.
    std::shared_lock lock(mu_);
    gen = current_;
    if (gen) gen->inflight.fetch_add(1);
  }
  if (!gen) {
    if (hooks_.on_fallback) hooks_.on_fallback();
    return fallback_->RoundTrip(ctx, req);
  }
  struct Done {
    Generation& g;
    ~Done() { g.inflight.fetch_sub(1); }
  } done{*gen};
  base::Result<Response> resp = gen->transport->RoundTrip(ctx, req);
  if (resp && hooks_.on_answer) hooks_.on_answer(*resp);
  return resp;
}

SwappableTransport::Drain SwappableTransport::Swap(std::shared_ptr<Transport> next) {
  std::shared_ptr<Generation> gen;
  if (next) gen = std::make_shared<Generation>(std::move(next));
  std::shared_ptr<Generation> prev;
  {
    std::unique_lock lock(mu_);
    prev = std::exchange(current_, std::move(gen));
  }
  return [prev = std::move(prev)](base::Duration limit) -> std::int64_t {
    if (!prev) return 0;
    // The monotonic clock: a program clock that tests hold still must not stall the wait.
    const auto end = std::chrono::steady_clock::now() + limit.Chrono();
    for (;;) {
      const std::int64_t n = prev->inflight.load();
      if (n <= 0 || std::chrono::steady_clock::now() >= end) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
}

bool SwappableTransport::Installed() const {
  std::shared_lock lock(mu_);
  return current_ != nullptr;
}

}  // namespace zelvor::net
