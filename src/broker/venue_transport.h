// The venue transport seam: the one HTTP transport under every venue connector, the venue
// clock, and the hook through which venue push channels are dialled.
//
// Every venue connector builds its HTTP client (with its own time-out and redirect policy) on
// VenueTransport(), so that record and replay can route all venue traffic through a recording
// or replaying client, and back, without rebuilding any connector: SwapActiveVenueHTTPClient
// installs a client for every later request, and the drain it returns waits for the requests
// still running on the one it replaced, then clears every venue metadata cache so connectors
// reload their instrument facts from the client now in place. With no client installed (no
// recording mode, the normal case) requests go straight to net::DefaultTransport() and are
// only counted. While a tape is replayed the venue clock (VenueNow) follows the recorded
// answers' Date headers instead of today's time; venue code that stamps or compares times with
// the venue's notion of now reads VenueNow rather than timeutil::Now.
//
// Thread-safety: everything here is process-wide and may be used from any thread. Any number
// of requests run at once; a swap orders itself against the start of requests, so no request
// starts on a client after the swap that retired it has returned. A drain polls in the
// caller's thread; it never stops late requests, it only waits for them up to its limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "net/client.h"
#include "net/http.h"
#include "net/websocket.h"

namespace zelvor::broker {

// The transport every venue HTTP client is built on. The same object for the whole process.
std::shared_ptr<net::Transport> VenueTransport();

// A venue HTTP client on VenueTransport() with the given time-out that refuses every redirect:
// signed requests carry their key in headers a redirect would take to another host.
std::shared_ptr<const net::Client> NewVenueHTTPClient(base::Duration timeout);

// client itself when it has a redirect policy of its own (or is null); otherwise a copy of it
// that refuses every redirect, so a shared client handed in by the factory is left unchanged.
std::shared_ptr<const net::Client> RefusingRedirects(std::shared_ptr<const net::Client> client);

// A connection's base URL without its trailing "/": every path is appended to it as it stands,
// so "https://host/" would send "//path" (and a venue that signs the path would sign another
// one than it is sent).
std::string TrimBaseURL(std::string url);

// Waits up to the limit (counted from the start of the call; zero or less does not wait) for
// the requests still in flight through a retired venue client, clears every venue metadata
// cache, and returns how many requests were still in flight (0: drained, or nothing retired).
using VenueDrain = std::function<std::int64_t(base::Duration limit)>;

// Installs the client for all venue traffic (null: back to the default transport) and returns
// the drain of the one it replaced. Only the client's transport is used; its time-out,
// redirect policy and cookies play no part (each connector's own client applies its own).
VenueDrain SwapActiveVenueHTTPClient(std::shared_ptr<const net::Client> client);

// The number of requests that went to the default transport, with no client installed, since
// the last call; reset to 0 in the same atomic step.
std::int64_t TakeVenuePassthroughCount();

// Set for the whole run of a process that replays its venue traffic from tapes. Venue traffic
// that no tape holds (the webhook forwards) must then not go out at all: a replay promises that
// nothing reaches a venue.
void SetVenueReplayOnly(bool on);
bool VenueReplayOnly();

// Clears every venue metadata cache: each venue connector and the liquidity gate register
// their cache's reset with venuecache::Register, and this runs them all.
void resetVenueMetadataCaches();

// Clears the replay clock's anchor and switches it on or off.
void SetVenueReplayClock(bool on);
// Anchors the replay clock at `anchor`, taken now, and switches it on; a zero anchor leaves it
// on but unanchored until the first dated answer.
void SetVenueReplayClockAt(base::Time anchor);
// The venue clock: while the replay clock is on and anchored, the anchor plus the program-clock
// time elapsed since it was taken (UTC); otherwise timeutil::Now().
base::Time VenueNow();
// Moves the replay clock forward to the answer's Date header (any of the three HTTP date
// forms) when the clock is on and the date is later than its anchor. Called for every answer
// that came through an installed client.
void observeVenueDate(const net::Response& resp);

// A venue push-channel connection, read only. Close may be called from any thread, also while
// ReadMessage waits, and ends that read.
class AtmosphereConn {
 public:
  virtual ~AtmosphereConn() = default;
  // The next whole message: its type (text or binary) and bytes.
  virtual base::Result<net::WebSocketMessage> ReadMessage() = 0;
  virtual base::Result<void> Close() = 0;
};

// Dials the network itself.
using AtmosphereDialer =
    std::function<base::Result<std::unique_ptr<AtmosphereConn>>(const base::Context& ctx)>;

// Record and replay's stand-in for a push-channel dial: given the target URL, the request
// headers and the real dial, it decides whether to call the real dial (to tee it) or not (to
// replay a tape); its result is used unchanged.
using VenueWSDialHook = std::function<base::Result<std::unique_ptr<AtmosphereConn>>(
    const base::Context& ctx, const std::string& url, const net::Headers& headers,
    const AtmosphereDialer& real_dial)>;

// Publishes the hook for every later dial; an empty function removes it.
void SetVenueWSDialHook(VenueWSDialHook hook);
// The installed hook, or null.
std::shared_ptr<const VenueWSDialHook> ActiveVenueWSDialHook();
// A venue push-channel dial: through the hook installed at this moment, else real_dial.
base::Result<std::unique_ptr<AtmosphereConn>> DialVenueWS(const base::Context& ctx,
                                                          const std::string& url,
                                                          const net::Headers& headers,
                                                          const AtmosphereDialer& real_dial);

}  // namespace zelvor::broker
