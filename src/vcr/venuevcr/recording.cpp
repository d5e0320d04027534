/*
 * Switches the tape the process records to or replays from, for venue requests, market reads and
 * AI calls, and adds start-up and shutdown steps that also move the WS and server-ladder tapes.
 * The three switches take the same path: open the next tape, install its client or transport,
 * drain what still runs on the old one, then stop the old session and report on it. The new tape
 * stays selected even when stopping the old one fails, so a returned error does not mean that
 * nothing changed.
 */
#include "vcr/venuevcr/recording.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "broker/venue_transport.h"
#include "vcr/cassette.h"
#include "vcr/venuevcr/ladder_tape.h"
#include "vcr/venuews/venuews.h"

namespace zelvor::vcr::venuevcr {
namespace {

std::atomic<bool> gActive{false};

// The venue cassette selector.
std::mutex gVenueMu;                         // the module lock
std::shared_ptr<VenueSession> gVenueActive;  // guarded by gVenueMu

// The market and AI tapes.
std::mutex gAuxTapeMu;                                 // auxTapeMu
std::shared_ptr<VenueSession> gMarketSession;          // guarded by gAuxTapeMu
std::shared_ptr<marketTransportSetter> gMarketSetter;  // guarded by gAuxTapeMu
std::shared_ptr<LLMTapeSession> gLLMSession;           // guarded by gAuxTapeMu
std::shared_ptr<LLMTapes> gLLMTapes;                   // guarded by gAuxTapeMu

const std::string kRule(62, '=');

// The one key a market tape report adds to the venue cassette's.
struct untapedKey {
  bool untaped = false;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("untaped", &untapedKey::untaped));
};

}  // namespace

// An empty mode is accepted and means off. Other text must equal kModeRecord or kModeReplay
// exactly; a wrong value returns a ModeError that carries the variable and the value, before the
// other settings are read.
base::Result<venueVCRSettings> resolveVenueVCR(
    const std::function<std::string(std::string_view)>& env) {
  venueVCRSettings s;
  s.mode = env("ZELVOR_VENUE_VCR_MODE");
  if (!s.mode.empty() && s.mode != kModeRecord && s.mode != kModeReplay) {
    return base::Unexpected(
        base::NewTypedError(ModeError{.Env = "ZELVOR_VENUE_VCR_MODE", .Value = s.mode}));
  }
  s.dir = env("ZELVOR_VENUE_VCR_DIR");
  // Only the exact text 1 turns this on; true or yes leaves it off.
  s.pinLoops = env("ZELVOR_PIN_BACKGROUND_LOOPS") == "1";
  return s;
}

// Goes true in startVenueVCR and is never reset, not even by shutdown.
bool venueVCRActive() { return gActive.load(); }

// ---- venue cassette selector ----

std::pair<VenueCassetteReport, base::Error> selectCassette(std::string_view mode,
                                                           std::string_view dir,
                                                           std::string_view name, bool optional,
                                                           base::Duration limit) {
  std::lock_guard lock(gVenueMu);
  std::shared_ptr<VenueSession> next;
  std::shared_ptr<const net::Client> client;
  base::Error openErr;
  if (!name.empty()) {
    auto vc =
        optional ? SwapVenueCassetteOptional(mode, dir, name) : SwapVenueCassette(mode, dir, name);
    if (vc) {
      next = vc->session;
      client = vc->client;
    } else {
      openErr = vc.error();
    }
  }
  if (next == nullptr && mode == kModeReplay) {
    // The replay banner says nothing reaches a venue: with no cassette, or one that would not
    // open, every request meets an empty one instead of going live with the user's keys.
    VenueCassette empty = EmptyVenueReplay(name);
    next = empty.session;
    client = empty.client;
  }
  // The clock is set before the client goes in, so the first request on the new tape already runs
  // under its anchor.
  if (next != nullptr && mode == kModeReplay) {
    broker::SetVenueReplayClockAt(next->ReplayAnchor());
  } else {
    broker::SetVenueReplayClock(false);
  }
  // The order matters: swap the client, drain the old one for up to limit, then Stop its session.
  // Stopping first would end the session while requests could still be using it.
  broker::VenueDrain drain = broker::SwapActiveVenueHTTPClient(client);
  const std::int64_t passthrough = broker::TakeVenuePassthroughCount();
  const std::int64_t stillInFlight = drain(limit);

  VenueCassetteReport rep;
  if (gVenueActive != nullptr) {
    auto [stopped, stopErr] = gVenueActive->Stop();
    gVenueActive = nullptr;
    rep = std::move(stopped);
    if (stopErr) {
      rep.PassthroughCount = passthrough;
      gVenueActive = next;
      return {rep, stopErr};
    }
  }
  rep.PassthroughCount = passthrough;
  gVenueActive = next;
  if (openErr) return {rep, openErr};
  if (stillInFlight > 0) {
    return {rep, base::Errorf("venue cassette %q retired with %d request(s) still in flight after "
                              "%s: its tape may be incomplete",
                              rep.Cassette, stillInFlight, limit)};
  }
  return {rep, {}};
}

std::pair<VenueCassetteReport, base::Error> SelectOptional(std::string_view mode,
                                                           std::string_view dir,
                                                           std::string_view name) {
  return selectCassette(mode, dir, name, true, RetireDrainTimeout);
}

std::pair<VenueCassetteReport, base::Error> Retire(base::Duration limit) {
  return selectCassette("", "", "", false, limit);
}

// ---- market tape ----

base::Result<std::string> marketTapeReport::MarshalJSON() const {
  auto inner = base::json::Marshal(report);
  if (!inner) return inner;
  if (!untaped) return inner;
  std::string out = *inner;
  out.insert(out.size() - 1, ",\"untaped\":true");
  return out;
}

// Decodes the same text twice, for the report and for the added key. When the second decode fails,
// report has already been overwritten.
base::Result<void> marketTapeReport::UnmarshalJSON(std::string_view text) {
  if (auto r = base::json::UnmarshalInto(text, report); !r) return r;
  auto u = base::json::Unmarshal<untapedKey>(text);
  if (!u) return base::Unexpected(u.error());
  untaped = u->untaped;
  return {};
}

// The name demo becomes demo.market. Empty stays empty, because swapMarketTapeDraining takes an
// empty name to mean no tape.
std::string marketCassette(std::string_view cassette) {
  if (cassette.empty()) return "";
  return std::string(cassette) + ".market";
}

bool tapeExists(std::string_view dir, std::string_view name) {
  const std::string folder = dir.empty() ? cassettesDir() : std::string(dir);
  // Any stat failure counts as no tape, and the type of the entry is not looked at.
  struct stat st {};
  return ::stat(base::JoinPath(folder, std::string(name) + ".yaml").c_str(), &st) == 0;
}

// The two parts of the report speak of different tapes: untaped is about name, the tape being
// selected, and report is about the session this call retires.
std::pair<marketTapeReport, base::Error> swapMarketTapeDraining(
    std::shared_ptr<marketTransportSetter> setter, std::string_view mode, std::string_view dir,
    std::string_view name, base::Duration limit) {
  std::lock_guard lock(gAuxTapeMu);
  bool untaped = false;
  std::shared_ptr<VenueSession> next;
  std::shared_ptr<net::Transport> transport;
  base::Error openErr;
  if (!name.empty() && !mode.empty()) {
    // A replay tape that does not exist is reported as untaped, not as an error, and the transport
    // stays null. Recording skips the check.
    if (mode == kModeReplay && !tapeExists(dir, name)) {
      untaped = true;
    } else if (auto vc = SwapVenueCassette(mode, dir, name); vc) {
      next = vc->session;
      transport = vc->client->transport();
    } else {
      openErr = vc.error();
    }
  }
  // A null setter keeps the one from an earlier call, which lets shutdown swap the transport
  // without having a setter at hand.
  if (setter != nullptr) gMarketSetter = setter;
  std::int64_t stillInFlight = 0;
  if (gMarketSetter != nullptr)
    stillInFlight = gMarketSetter->SwapMarketTransport(transport)(limit);

  marketTapeReport rep{.untaped = untaped};
  if (gMarketSession != nullptr) {
    auto [stopped, stopErr] = gMarketSession->Stop();
    rep.report = std::move(stopped);
    gMarketSession = next;
    if (stopErr) return {rep, stopErr};
  }
  gMarketSession = next;
  if (openErr) return {rep, openErr};
  if (stillInFlight > 0) {
    return {rep, base::Errorf("market tape %q retired with %d read(s) still in flight after %s: "
                              "its tape may be incomplete",
                              rep.report.Cassette, stillInFlight, limit)};
  }
  return {rep, {}};
}

std::pair<marketTapeReport, base::Error> swapMarketTape(
    std::shared_ptr<marketTransportSetter> setter, std::string_view mode, std::string_view dir,
    std::string_view name) {
  return swapMarketTapeDraining(std::move(setter), mode, dir, name, auxTapeDrainTimeout);
}

// ---- AI tape ----

void SetLLMTapes(std::shared_ptr<LLMTapes> tapes) {
  std::lock_guard lock(gAuxTapeMu);
  gLLMTapes = std::move(tapes);
}

std::pair<LLMTapeReport, base::Error> swapLLMTapeDraining(std::string_view mode,
                                                          std::string_view dir,
                                                          std::string_view name,
                                                          base::Duration limit) {
  std::lock_guard lock(gAuxTapeMu);
  // With no tapes object an empty name succeeds with an empty report, so shutdown can call this in
  // every case; a real name is an error.
  if (gLLMTapes == nullptr) {
    if (name.empty()) return {LLMTapeReport{}, {}};
    return {LLMTapeReport{},
            base::Errorf("LLM tape %q: AI call cassettes are not available in this version", name)};
  }
  LLMTapes::Opened opened;
  base::Error openErr;
  if (!name.empty()) {
    auto o = gLLMTapes->Open(mode, dir, name);
    if (o) {
      opened = std::move(*o);
    } else {
      openErr = o.error();
    }
  }
  const std::int64_t stillInFlight = gLLMTapes->SwapActive(opened.client)(limit);
  // With no session to stop, stillInFlight is not reported, as there is no retired tape that it
  // could have left incomplete.
  if (gLLMSession == nullptr) {
    gLLMSession = opened.session;
    LLMTapeReport rep;
    rep.Passthrough += gLLMTapes->TakePassthroughs();
    return {rep, openErr};
  }
  auto [rep, stopErr] = gLLMSession->Stop();
  gLLMSession = opened.session;
  rep.Passthrough += gLLMTapes->TakePassthroughs();
  if (stopErr) return {rep, stopErr};
  if (openErr) return {rep, openErr};
  if (stillInFlight > 0) {
    return {rep, base::Errorf("LLM tape %q retired with %d call(s) still in flight after %s: its "
                              "tape may be incomplete",
                              rep.Cassette, stillInFlight, limit)};
  }
  return {rep, {}};
}

std::pair<LLMTapeReport, base::Error> swapLLMTape(std::string_view mode, std::string_view dir,
                                                  std::string_view name) {
  return swapLLMTapeDraining(mode, dir, name, auxTapeDrainTimeout);
}

// ---- start and shutdown ----

base::Result<void> startVenueVCR(const venueVCRSettings& settings, std::string_view bootCassette) {
  if (settings.mode.empty()) return {};
  gActive.store(true);
  publishLadderTape(newLadderPriceTape(settings.mode, settings.dir));
  base::Log(kRule);
  base::Logf("  VENUE VCR %s MODE (ZELVOR_VENUE_VCR_MODE=%s, dir=%q)", settings.mode, settings.mode,
             settings.dir);
  broker::SetVenueReplayOnly(settings.mode == kModeReplay);
  if (settings.mode == kModeReplay) {
    base::Log("  every exchange request is served from a tape; NOTHING reaches a venue");
    base::Log("  webhook forwards are not taped: each one is refused, never sent");
  } else {
    base::Log("  every exchange request is REAL and is written to a tape");
  }
  base::Log(kRule);
  if (bootCassette.empty()) {
    // Recording may start without a cassette. The ladder tape needs no call here, since a new one
    // has none selected.
    if (settings.mode != kModeReplay) return {};
    // No cassette to replay still means no live venue traffic.
    if (auto [rep, err] = SelectOptional(settings.mode, settings.dir, ""); err) {
      return base::Unexpected(err);
    }
    if (auto [rep, err] = venuews::Select(settings.mode, settings.dir, ""); err) {
      return base::Unexpected(err);
    }
    return {};
  }
  if (auto [rep, err] = SelectOptional(settings.mode, settings.dir, bootCassette); err) {
    return base::Unexpected(err);
  }
  if (auto [rep, err] = venuews::Select(settings.mode, settings.dir, bootCassette); err) {
    return base::Unexpected(err);
  }
  if (auto [n, err] = swapLadderTape(bootCassette); err) return base::Unexpected(err);
  base::Logf("venue VCR: boot cassette %s selected", bootCassette);
  return {};
}

// Each step logs its failure and goes on, so one bad tape does not keep the others from being
// retired. The venue, market and AI drains each get the full SignalDrainTimeout, so their waits
// can add up to three times that value.
void retireVenueVCROnShutdown(const venueVCRSettings& settings) {
  if (settings.mode.empty()) return;
  base::Logf("venue VCR: retiring the active tape before exit (drain %s)", SignalDrainTimeout);
  // In replay the retired tapes give way to empty ones, not to the venues: a read that comes
  // late still never goes live.
  if (auto [rep, err] = selectCassette(settings.mode, settings.dir, "", false, SignalDrainTimeout);
      err) {
    base::Logf("venue VCR: retire %q: %v", rep.Cassette, err);
  } else if (!rep.Cassette.empty()) {
    base::Logf("venue VCR: %q retired on shutdown (%d interactions, persisted=%v)", rep.Cassette,
               rep.Interactions, rep.Persisted);
  }
  if (auto [rep, err] = venuews::Select(settings.mode, settings.dir, ""); err) {
    base::Logf("venue VCR: retire WS tape on shutdown: %v", err);
  }
  if (auto [n, err] = swapLadderTape(""); err) {
    base::Logf("venue VCR: retire server-ladder tape on shutdown: %v", err);
  }
  if (auto [rep, err] = swapMarketTapeDraining(nullptr, "", "", "", SignalDrainTimeout); err) {
    base::Logf("venue VCR: retire market tape on shutdown: %v", err);
  }
  if (auto [rep, err] = swapLLMTapeDraining("", "", "", SignalDrainTimeout); err) {
    base::Logf("venue VCR: retire LLM tape on shutdown: %v", err);
  }
}

}  // namespace zelvor::vcr::venuevcr
