#include "broker/venue_transport.h"

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "broker/venuecache/venuecache.h"
#include "timeutil/replay_clock.h"

namespace zelvor::broker {
namespace {

// One installed client and the requests that started on it.
struct VenueGeneration {
  explicit VenueGeneration(std::shared_ptr<const net::Client> c) : client(std::move(c)) {}
  const std::shared_ptr<const net::Client> client;
  std::atomic<std::int64_t> inflight{0};
};

struct VenueSeamState {
  // Orders swaps of activeVenue against the start of requests: a request loads the generation
  // and counts itself in flight under the read lock, so once a swap (write lock) returns, every
  // request that will ever use the retired generation is already counted.
  std::shared_mutex venueSwapMu;
  std::shared_ptr<VenueGeneration> activeVenue;  // guarded by venueSwapMu; null: none
  std::atomic<std::int64_t> venuePassthroughs{0};
  timeutil::ReplayClock venueClock;
  std::atomic<std::shared_ptr<const VenueWSDialHook>> activeVenueWSHook;
};

// Never destroyed: requests on other threads may still be running while the process exits.
VenueSeamState& seam() {
  static VenueSeamState* s = new VenueSeamState;
  return *s;
}

class VenueSwappableTransport : public net::Transport {
 public:
  base::Result<net::Response> RoundTrip(const base::Context& ctx,
                                        const net::Request& req) override {
    VenueSeamState& s = seam();
    std::shared_ptr<VenueGeneration> gen;
    {
      std::shared_lock lock(s.venueSwapMu);
      gen = s.activeVenue;
      if (gen) gen->inflight.fetch_add(1);
    }
    if (!gen) {
      s.venuePassthroughs.fetch_add(1);
      return net::DefaultTransport()->RoundTrip(ctx, req);
    }
    struct Done {
      VenueGeneration& g;
      ~Done() { g.inflight.fetch_sub(1); }
    } done{*gen};
    // The client's transport alone: the connector's own client has already applied its
    // time-out, redirect policy and cookies around this call.
    const std::shared_ptr<net::Transport>& rt = gen->client->transport();
    base::Result<net::Response> resp =
        rt ? rt->RoundTrip(ctx, req) : net::DefaultTransport()->RoundTrip(ctx, req);
    if (resp) observeVenueDate(*resp);
    return resp;
  }
};

}  // namespace

std::shared_ptr<net::Transport> VenueTransport() {
  static const std::shared_ptr<net::Transport> t = std::make_shared<VenueSwappableTransport>();
  return t;
}

VenueDrain SwapActiveVenueHTTPClient(std::shared_ptr<const net::Client> client) {
  std::shared_ptr<VenueGeneration> next;
  if (client) next = std::make_shared<VenueGeneration>(std::move(client));
  std::shared_ptr<VenueGeneration> prev;
  {
    VenueSeamState& s = seam();
    std::unique_lock lock(s.venueSwapMu);
    prev = std::exchange(s.activeVenue, std::move(next));
  }
  return [prev = std::move(prev)](base::Duration limit) -> std::int64_t {
    std::int64_t left = 0;
    if (prev) {
      // The monotonic clock: a program clock that tests hold still must not stall the wait.
      const auto end = std::chrono::steady_clock::now() + limit.Chrono();
      while (prev->inflight.load() > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      left = prev->inflight.load();
    }
    resetVenueMetadataCaches();
    return left;
  };
}

std::int64_t TakeVenuePassthroughCount() { return seam().venuePassthroughs.exchange(0); }

void resetVenueMetadataCaches() {
  // The venue connectors sit above this module and the liquidity gate beside it, so each
  // registers its own cache's reset rather than being named here.
  venuecache::ResetAll();
}

void SetVenueReplayClock(bool on) { seam().venueClock.SetOn(on); }

void SetVenueReplayClockAt(base::Time anchor) { seam().venueClock.SetAnchor(anchor); }

base::Time VenueNow() { return seam().venueClock.Now(); }

void observeVenueDate(const net::Response& resp) {
  timeutil::ReplayClock& clock = seam().venueClock;
  if (!clock.On()) return;
  auto date = base::ParseHTTPDate(resp.headers.Get("Date"));
  if (!date) return;
  clock.Observe(*date);
}

void SetVenueWSDialHook(VenueWSDialHook hook) {
  std::shared_ptr<const VenueWSDialHook> h;
  if (hook) h = std::make_shared<const VenueWSDialHook>(std::move(hook));
  seam().activeVenueWSHook.store(std::move(h));
}

std::shared_ptr<const VenueWSDialHook> ActiveVenueWSDialHook() {
  return seam().activeVenueWSHook.load();
}

base::Result<std::unique_ptr<AtmosphereConn>> DialVenueWS(const base::Context& ctx,
                                                          const std::string& url,
                                                          const net::Headers& headers,
                                                          const AtmosphereDialer& real_dial) {
  if (auto hook = ActiveVenueWSDialHook()) return (*hook)(ctx, url, headers, real_dial);
  if (!real_dial) return base::Unexpected(base::NewError("venue push channel: no dialer"));
  return real_dial(ctx);
}

}  // namespace zelvor::broker
