#include "broker/venue_transport.h"

#include <atomic>
#include <utility>

#include "broker/venuecache/venuecache.h"
#include "broker/verdicts.h"
#include "net/swappable.h"
#include "timeutil/replay_clock.h"

namespace zelvor::broker {
namespace {

struct VenueSeamState {
  // Counted here rather than in the seam: the seam is built on first use, the count may be
  // read before.
  std::atomic<std::int64_t> venuePassthroughs{0};
  timeutil::ReplayClock venueClock;
  std::atomic<std::shared_ptr<const VenueWSDialHook>> activeVenueWSHook;
  std::atomic<bool> replayOnly{false};
};

// Never destroyed: requests on other threads may still be running while the process exits.
VenueSeamState& seam() {
  static VenueSeamState* s = new VenueSeamState;
  return *s;
}

// The one venue transport: the default transport, or the installed client's transport alone
// (the connector's own client has already applied its time-out, redirect policy and cookies
// around this call).
net::SwappableTransport& venueSeam() {
  static net::SwappableTransport* t = new net::SwappableTransport(
      net::DefaultTransport(),
      {.on_fallback = [] { seam().venuePassthroughs.fetch_add(1); },
       .on_answer = [](const net::Response& resp) { observeVenueDate(resp); }});
  return *t;
}

}  // namespace

std::shared_ptr<net::Transport> VenueTransport() {
  // Shares the never-destroyed seam without owning it.
  static const std::shared_ptr<net::Transport> t(&venueSeam(), [](net::Transport*) {});
  return t;
}

std::shared_ptr<const net::Client> NewVenueHTTPClient(base::Duration timeout) {
  return std::make_shared<const net::Client>(net::Client::Options{
      .transport = VenueTransport(), .timeout = timeout, .check_redirect = noRedirect});
}

std::shared_ptr<const net::Client> RefusingRedirects(std::shared_ptr<const net::Client> client) {
  if (!client || client->has_redirect_policy()) return client;
  return std::make_shared<const net::Client>(net::Client::Options{.transport = client->transport(),
                                                                  .timeout = client->timeout(),
                                                                  .check_redirect = noRedirect,
                                                                  .jar = client->jar()});
}

VenueDrain SwapActiveVenueHTTPClient(std::shared_ptr<const net::Client> client) {
  std::shared_ptr<net::Transport> next;
  if (client) next = client->transport() ? client->transport() : net::DefaultTransport();
  net::SwappableTransport::Drain drain = venueSeam().Swap(std::move(next));
  return [drain = std::move(drain)](base::Duration limit) -> std::int64_t {
    const std::int64_t left = drain(limit);
    resetVenueMetadataCaches();
    return left;
  };
}

std::int64_t TakeVenuePassthroughCount() { return seam().venuePassthroughs.exchange(0); }

void SetVenueReplayOnly(bool on) { seam().replayOnly.store(on); }

bool VenueReplayOnly() { return seam().replayOnly.load(); }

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

std::string TrimBaseURL(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace zelvor::broker
