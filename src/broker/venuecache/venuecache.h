// The registry of venue caches to clear when the venue traffic changes hands.
//
// When record and replay swaps the client under every venue connector, facts a connector
// cached from the old one (instrument filters, precisions, order books) may not match what the
// new one serves. Every such cache registers a reset here once, and the venue transport seam
// runs them all after each swap's drain, so each connector reloads from whichever client is
// now in place. Resets are kept for the life of the process and run in registration order.
//
// Header-only on purpose: the framework and the modules whose caches register (the liquidity
// gate, the venue connectors) all include it, and the registry is small enough that it needs
// no library of its own. Thread-safety: Register and ResetAll may be called from any thread;
// a reset runs outside the registry's lock, so it may take its own cache's lock and may even
// register another reset (which then runs from the next ResetAll on).
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace zelvor::broker::venuecache {

namespace internal {
struct Registry {
  std::mutex mu;  // guards resets
  std::vector<std::function<void()>> resets;
};
// One registry for the whole program: an inline function's static is shared by every
// translation unit that includes this header.
inline Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace internal

// Adds a reset to the registry. An empty function is ignored.
inline void Register(std::function<void()> reset) {
  if (!reset) return;
  internal::Registry& r = internal::registry();
  std::lock_guard lock(r.mu);
  r.resets.push_back(std::move(reset));
}

// Runs every registered reset, in registration order. The list is copied under the lock and
// run outside it, so a slow reset holds up nobody who registers meanwhile.
inline void ResetAll() {
  std::vector<std::function<void()>> resets;
  {
    internal::Registry& r = internal::registry();
    std::lock_guard lock(r.mu);
    resets = r.resets;
  }
  for (const auto& reset : resets) reset();
}

}  // namespace zelvor::broker::venuecache
