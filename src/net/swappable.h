// SwappableTransport: a transport whose inner transport can be replaced while requests run
// through it, so that a recorder or replayer can be put under a client (and taken away again)
// without rebuilding the client. A swap returns the drain of the transport it retired: a wait,
// up to a limit, for the requests that started on it before the swap.
//
// Thread-safety: any number of requests and swaps may run at once from any threads. A swap
// orders itself against the start of requests: once Swap returns, no request starts on the
// retired transport, and every request that did is counted by its drain. A drain polls on the
// monotonic clock in its caller's thread; it never stops late requests, it only waits for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http.h"

namespace zelvor::net {

class SwappableTransport final : public Transport {
 public:
  // Waits up to the limit (zero or less: not at all) for the requests still in flight through
  // the retired transport and returns how many were left (0: drained, or nothing was retired).
  using Drain = std::function<std::int64_t(base::Duration limit)>;

  struct Hooks {
    // Called for each request that goes to the fallback because nothing is installed.
    std::function<void()> on_fallback;
    // Called with each answer of an installed transport.
    std::function<void(const Response&)> on_answer;
  };

  // fallback serves while nothing is installed; it must not be null.
  explicit SwappableTransport(std::shared_ptr<Transport> fallback, Hooks hooks = {});

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override;

  // Installs next for every later request (null: back to the fallback) and returns the drain of
  // the transport it replaced.
  Drain Swap(std::shared_ptr<Transport> next);
  // Whether a transport is installed now.
  bool Installed() const;

 private:
  struct Generation;

  const std::shared_ptr<Transport> fallback_;
  const Hooks hooks_;
  mutable std::shared_mutex mu_;  // guards current_; see the thread-safety note above
  std::shared_ptr<Generation> current_;
};

}  // namespace zelvor::net
