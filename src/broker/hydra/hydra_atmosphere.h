// Hydra's Atmosphere push channel: the WebSocket through which the DXtrade deployment pushes
// account metrics and the instrument list. The connector never keeps it open: each call that
// needs a push message opens it inside its own context with a HydraAtmosphereRunner, reads
// until its sink has what it wants (and ends that context), and closes it. Nothing is ever
// sent on the channel.
//
// This header holds the runner (reconnecting reader with jittered exponential back-off), the
// network dial of the channel, and the pure frame parsers. The channel's address, handshake
// and the runner bound to a session are operations of HydraConnector (hydra.h).
//
// Thread-safety: a runner is built per call and used by one thread; its only extra work runs
// on the thread that ends the call's context (closing the connection to end a blocked read).
// The parsers are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "broker/types.h"
#include "broker/venue_transport.h"
#include "net/http.h"

namespace zelvor::broker::hydra {

inline constexpr base::Duration atmosphereBackoffMin = base::Second;
inline constexpr base::Duration atmosphereBackoffMax = 60 * base::Second;
// A connection that lived this long was healthy: the back-off starts again from the minimum.
inline constexpr base::Duration atmosphereHealthyAfter = 30 * base::Second;
inline constexpr base::Duration atmosphereHandshakeTimeout = 15 * base::Second;

inline const base::Error ErrAtmosphereAuthExpired =
    base::NewError("hydra atmosphere: session rejected at handshake");

// Offered by a push connection that can bound its next read in time. The WebSocket connection
// offers it; record-and-replay's tee and replay connections do not.
class AtmosphereReadDeadline {
 public:
  virtual ~AtmosphereReadDeadline() = default;
  virtual base::Result<void> SetReadDeadline(base::Time deadline) = 0;
};

// A reader of the push channel that reconnects with back-off until its context ends, its
// attempts run out or the venue refuses the session.
struct HydraAtmosphereRunner {
  using SinkFunc = std::function<void(std::string_view message)>;
  // Told "connected", "disconnected", "retrying", "stopped" or "deadline-unset", with the
  // failure that came with it (nil for none).
  using StateFunc = std::function<void(std::string_view state, const base::Error& err)>;

  AtmosphereDialer Dial;  // required
  SinkFunc Sink;          // every message read, whatever its kind; may be empty
  StateFunc OnStateChange;
  base::Duration ReadTimeout;       // positive: a read deadline of now plus this before each read
  base::SleepFunc sleep;            // the wait between attempts; empty: a real timer
  std::function<double()> rnd;      // jitter in [0, 1); empty: the process's uniform source
  std::function<base::Time()> now;  // empty: the program clock
  int maxAttempts = 0;              // connection attempts; 0 or less: unlimited

  // Reads until the context ends or the attempts run out (both success: the caller judges by
  // what its sink collected). Fails only without a dialer, or when the handshake or a read
  // fails with ErrAtmosphereAuthExpired. Reports "stopped" exactly once, at the end.
  base::Result<void> Run(const base::Context& ctx);

 private:
  void report(std::string_view state, const base::Error& err = {}) const;
  base::Time clock() const;
  // False when Run must end (attempts used up, or the context ended during the wait).
  bool waitBeforeRetry(const base::Context& ctx, int& attempt, base::Duration& backoff);
  base::Error readUntilConnClosed(const base::Context& ctx, std::unique_ptr<AtmosphereConn> conn);
};

// The WebSocket handshake of the push channel over the network (15 s handshake time-out,
// per-message compression, the proxy from the environment). A refused handshake of 401 or 403
// wraps ErrAtmosphereAuthExpired ("... (http 403)"); other failures read "ws dial failed: %w".
base::Result<std::unique_ptr<AtmosphereConn>> dialAtmosphereNetwork(const base::Context& ctx,
                                                                    const std::string& url,
                                                                    const net::Headers& headers);

// One element of an "INSTRUMENTS" body, and the value type of instrument tables.
struct hydraInstrumentTO {
  std::int64_t id = 0;
  std::string symbol;  // the venue symbol
  double multiplier = 0;
  double quantityIncrement = 0;
  bool open = false;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("id", &hydraInstrumentTO::id),
                      base::json::Field("symbol", &hydraInstrumentTO::symbol),
                      base::json::Field("multiplier", &hydraInstrumentTO::multiplier),
                      base::json::Field("quantityIncrement", &hydraInstrumentTO::quantityIncrement),
                      base::json::Field("open", &hydraInstrumentTO::open));
};

// One element of an "INSTRUMENTS_VISIBILITY" body.
struct hydraInstrumentVisibilityTO {
  std::string symbol;
  std::int64_t instrumentId = 0;
  bool shortSellingDisabled = false;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("symbol", &hydraInstrumentVisibilityTO::symbol),
                      base::json::Field("instrumentId", &hydraInstrumentVisibilityTO::instrumentId),
                      base::json::Field("shortSellingDisabled",
                                        &hydraInstrumentVisibilityTO::shortSellingDisabled));
};

// The JSON object after a message's length prefix.
struct atmosphereFrame {
  std::string type;
  base::json::RawMessage body;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("type", &atmosphereFrame::type),
                      base::json::Field("body", &atmosphereFrame::body));
};

// The frame of a message ("<length>|{json}"); none when the message has no "|" or no JSON
// object with a non-empty "type" after it. The length prefix is not checked: one WebSocket
// message is one frame.
std::optional<atmosphereFrame> decodeAtmosphereFrame(std::string_view message);

// The account balance of an "ACCOUNT_METRICS" frame that gives the equity; none otherwise.
std::optional<AccountBalance> ParseAtmosphereAccountBalance(std::string_view message);

struct AtmosphereInstruments {
  std::string type;  // the frame's type ("" when not a frame)
  std::map<std::string, hydraInstrumentTO> bySymbol;
  bool usable = false;  // at least one symbol
};
// The instruments of an "INSTRUMENTS" or "INSTRUMENTS_VISIBILITY" frame, by venue symbol.
AtmosphereInstruments ParseAtmosphereInstruments(std::string_view message);

}  // namespace zelvor::broker::hydra
