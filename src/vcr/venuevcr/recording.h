// The recording control: switches the whole process between live traffic and taped traffic and
// moves every tape from one cassette to the next in one step.
//
// It stays off unless ZELVOR_VENUE_VCR_MODE sets "record" or "replay". startVenueVCR publishes
// the server price tape, prints the mode banner and selects the boot cassette for the venue
// HTTP traffic (through broker::SwapActiveVenueHTTPClient), the push channel (venuews::Select)
// and the server prices. A cassette selection retires the tapes of the ending phase (a
// recording is written then) and starts those of the next with their replay cursors at the
// beginning; in replay the venue clock is anchored at the cassette's first recorded Date. The
// market tape (the cloud client's market-data reads, a venue cassette named after the cassette
// with ".market") and the AI tape are selected only by the control API's select-cassette
// route; retireVenueVCROnShutdown retires every tape when the process ends. In record mode,
// while no venue cassette is installed, venue requests go live and are counted; the next
// selection reports that count. In replay mode nothing ever goes live: with no cassette (none
// at boot, the empty one selected, or one that would not open) an empty replay cassette and an
// empty push-channel tape are installed, and webhook forwards, which no tape holds, are refused
// (broker::SetVenueReplayOnly).
//
// Thread-safety: each tape kind has its own lock (the venue cassette selector's, the push
// channel's, auxTapeMu for the market and AI tapes together, the server price tape's); a
// selection takes them one after another, never two at once, and each drain waits while
// holding its tape's lock. Start and shutdown run on the start-up thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "net/client.h"
#include "net/http.h"
#include "vcr/venue_session.h"

namespace zelvor::vcr::venuevcr {

inline constexpr std::string_view kModeRecord = "record";
inline constexpr std::string_view kModeReplay = "replay";

// The recording settings from the environment.
struct venueVCRSettings {
  std::string mode;  // "", "record" or "replay"
  std::string dir;   // the cassette folder of every tape; "" for the default one
  bool pinLoops = false;

  // Background loops tick once a day and run when triggered.
  bool tapePinned() const { return !mode.empty() && pinLoops; }
  bool operator==(const venueVCRSettings&) const = default;
};

// A recording mode that is neither "record" nor "replay".
struct ModeError {
  std::string Env;
  std::string Value;
  std::string Text() const {
    return Env + "=" + Value +
           " is not a venue VCR mode (want record or replay, or unset for live)";
  }
};

// Reads ZELVOR_VENUE_VCR_MODE (exactly "", "record" or "replay"; anything else fails with a
// ModeError), ZELVOR_VENUE_VCR_DIR and ZELVOR_PIN_BACKGROUND_LOOPS (pinned only by "1").
base::Result<venueVCRSettings> resolveVenueVCR(
    const std::function<std::string(std::string_view)>& env);

// Set by startVenueVCR when a mode is set; the price-source builder reads it to install
// serverLadderTicker.
bool venueVCRActive();

// Drain limits.
inline constexpr base::Duration RetireDrainTimeout = 30 * base::Second;   // venue cassette
inline constexpr base::Duration auxTapeDrainTimeout = 30 * base::Second;  // market and AI tapes
inline constexpr base::Duration SignalDrainTimeout = 5 * base::Second;    // at process end

// ---- venue cassette selector ----

// Opens the named venue cassette (none for an empty name; in replay an empty cassette stands in
// for none and for one that would not open), anchors or stops the replay clock,
// installs it for all venue traffic, drains the one it replaces up to the limit and stops it.
// The report is the retired cassette's, with the venue pass-through count since the previous
// selection. Failures: the opening's, the retired cassette's save, or the still-in-flight text.
std::pair<VenueCassetteReport, base::Error> selectCassette(std::string_view mode,
                                                           std::string_view dir,
                                                           std::string_view name, bool optional,
                                                           base::Duration limit);
// selectCassette with a missing replay file counting as an empty cassette, and the 30 s drain.
std::pair<VenueCassetteReport, base::Error> SelectOptional(std::string_view mode,
                                                           std::string_view dir,
                                                           std::string_view name);
// Retires the active venue cassette and selects none.
std::pair<VenueCassetteReport, base::Error> Retire(base::Duration limit);

// ---- market tape ----

// The cloud client's market-data seam (zelvor::Client::SwapMarketTransport): installs a
// transport for the market-data reads (null: the client's own) and returns the drain of the
// one replaced (limit -> reads still in flight).
class marketTransportSetter {
 public:
  virtual ~marketTransportSetter() = default;
  virtual std::function<std::int64_t(base::Duration)> SwapMarketTransport(
      std::shared_ptr<net::Transport> transport) = 0;
};

// A retired market tape: every key of VenueCassetteReport at the top level, and "untaped"
// (omitted when false) when the new market tape's replay file was missing.
struct marketTapeReport {
  VenueCassetteReport report;
  bool untaped = false;

  base::Result<std::string> MarshalJSON() const;
  base::Result<void> UnmarshalJSON(std::string_view text);
};

// The market cassette of a cassette: the name followed by ".market"; "" for "".
std::string marketCassette(std::string_view cassette);

// Whether name + ".yaml" can be examined in the folder (empty: the default cassette folder).
bool tapeExists(std::string_view dir, std::string_view name);

// Retires the active market tape and installs the named one (none for an empty name or mode;
// in replay a missing file leaves market data live and sets "untaped"). A given setter is
// remembered for later calls; a null one means the remembered one.
std::pair<marketTapeReport, base::Error> swapMarketTapeDraining(
    std::shared_ptr<marketTransportSetter> setter, std::string_view mode, std::string_view dir,
    std::string_view name, base::Duration limit);
std::pair<marketTapeReport, base::Error> swapMarketTape(
    std::shared_ptr<marketTransportSetter> setter, std::string_view mode, std::string_view dir,
    std::string_view name);

// ---- AI tape ----

// The report of a retired AI tape, sent by the control API.
struct LLMTapeReport {
  std::string Cassette;
  std::string Mode;
  std::int64_t Interactions = 0;
  std::int64_t Unconsumed = 0;
  std::vector<std::string> UnconsumedDetail;
  std::int64_t Overconsumed = 0;
  std::vector<std::string> OverconsumedDetail;
  std::int64_t Unmatched = 0;
  std::vector<std::string> UnmatchedDetail;
  std::int64_t Passthrough = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("cassette", &LLMTapeReport::Cassette),
                      base::json::Field("mode", &LLMTapeReport::Mode),
                      base::json::Field("interactions", &LLMTapeReport::Interactions),
                      base::json::Field("llm_unconsumed", &LLMTapeReport::Unconsumed),
                      base::json::Field("unconsumed_detail", &LLMTapeReport::UnconsumedDetail,
                                        base::json::kOmitEmpty),
                      base::json::Field("llm_overconsumed", &LLMTapeReport::Overconsumed),
                      base::json::Field("overconsumed_detail", &LLMTapeReport::OverconsumedDetail,
                                        base::json::kOmitEmpty),
                      base::json::Field("llm_unmatched", &LLMTapeReport::Unmatched),
                      base::json::Field("unmatched_detail", &LLMTapeReport::UnmatchedDetail,
                                        base::json::kOmitEmpty),
                      base::json::Field("llm_passthrough", &LLMTapeReport::Passthrough));
};

// One open AI tape.
class LLMTapeSession {
 public:
  virtual ~LLMTapeSession() = default;
  virtual std::pair<LLMTapeReport, base::Error> Stop() = 0;
};

// The AI call cassettes and the process-wide AI switch, kept in a module above this one:
// start-up installs them (vcr/llmtape). Until then the AI tape is never opened.
class LLMTapes {
 public:
  struct Opened {
    std::optional<net::Client> client;  // the recording or replaying client
    std::shared_ptr<LLMTapeSession> session;
  };
  virtual ~LLMTapes() = default;
  // Opens the named AI tape in the mode (the AI cassettes' OpenDesktopLLMCassette).
  virtual base::Result<Opened> Open(std::string_view mode, std::string_view dir,
                                    std::string_view name) = 0;
  // Makes the client the AI transport (nullopt: live) and returns the drain of the old one
  // (llm::SwapActiveHTTPClient).
  virtual std::function<std::int64_t(base::Duration)> SwapActive(
      std::optional<net::Client> client) = 0;
  // AI calls sent live since the previous call, reset in the same step.
  virtual std::int64_t TakePassthroughs() = 0;
};
void SetLLMTapes(std::shared_ptr<LLMTapes> tapes);

// Retires the active AI tape and installs the named one (none for an empty name).
std::pair<LLMTapeReport, base::Error> swapLLMTapeDraining(std::string_view mode,
                                                          std::string_view dir,
                                                          std::string_view name,
                                                          base::Duration limit);
std::pair<LLMTapeReport, base::Error> swapLLMTape(std::string_view mode, std::string_view dir,
                                                  std::string_view name);

// ---- start and shutdown ----

// With a mode: sets venueVCRActive and the venue replay-only switch, publishes the server price
// tape, logs the banner and, with a boot cassette, selects it for the venue cassette (a missing
// replay file is an empty cassette), the push channel and the server prices, returning the
// first failure; in replay with no boot cassette the venue cassette and push channel get empty
// replay tapes. With no mode it does nothing.
base::Result<void> startVenueVCR(const venueVCRSettings& settings, std::string_view bootCassette);

// With a mode: retires every tape with 5 s drains, logging each outcome; a failure of one
// does not stop the others. In replay the venue cassette and push channel are left on empty
// tapes, so nothing goes live even then. With no mode it does nothing.
void retireVenueVCROnShutdown(const venueVCRSettings& settings);

}  // namespace zelvor::vcr::venuevcr
