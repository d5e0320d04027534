// Venue cassettes: record the venue connectors' HTTP traffic of one scenario, or replay it
// with no network and no venue account.
//
// SwapVenueCassette opens a cassette in mode "record" (every request goes to the venue and is
// captured; on Stop the cassette is redacted and written) or "replay" (no request leaves the
// machine; each is answered by the recorded interaction the VenueMatcher chooses). The
// returned client's transport is what the recording control puts behind the process-wide
// venue transport (broker::SwapActiveVenueHTTPClient); this module installs nothing itself.
// Record mode writes only names under "venue/" or "desktop-ladder/", and no name may
// contain "..", so a cassette never lands outside its folder.
//
// Thread-safety: any number of requests may run through one session's transport at once.
// Stop is called once, by the session's owner, after the in-flight requests have drained;
// the replayer keeps answering after Stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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
#include "vcr/cassette.h"
#include "vcr/matcher.h"

namespace zelvor::vcr {

inline constexpr std::string_view kVenueRecordPrefixes[] = {"venue/", "desktop-ladder/"};
inline const base::Error ErrVenueRecordPrefix =
    base::NewError("venue record mode writes only under venue/ or desktop-ladder/");

// The result of stopping a session, sent as JSON by the control API.
struct VenueCassetteReport {
  std::string Cassette;
  std::string Mode;
  std::int64_t Interactions = 0;
  std::int64_t UnconsumedWrites = 0;
  std::vector<std::string> UnconsumedDetail;
  std::int64_t Unmatched = 0;
  std::vector<std::string> UnmatchedDetail;
  std::int64_t StaleReads = 0;
  std::vector<std::string> StaleReadDetail;
  bool Persisted = false;
  std::int64_t PassthroughCount = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("cassette", &VenueCassetteReport::Cassette),
      base::json::Field("mode", &VenueCassetteReport::Mode),
      base::json::Field("interactions", &VenueCassetteReport::Interactions),
      base::json::Field("unconsumed_writes", &VenueCassetteReport::UnconsumedWrites),
      base::json::Field("unconsumed_detail", &VenueCassetteReport::UnconsumedDetail,
                        base::json::kOmitEmpty),
      base::json::Field("unmatched_requests", &VenueCassetteReport::Unmatched),
      base::json::Field("unmatched_detail", &VenueCassetteReport::UnmatchedDetail,
                        base::json::kOmitEmpty),
      base::json::Field("stale_reads", &VenueCassetteReport::StaleReads),
      base::json::Field("stale_read_detail", &VenueCassetteReport::StaleReadDetail,
                        base::json::kOmitEmpty),
      base::json::Field("persisted", &VenueCassetteReport::Persisted, base::json::kOmitEmpty),
      base::json::Field("passthrough_count", &VenueCassetteReport::PassthroughCount));
};

// The replay transport: the loaded cassette and its matcher.
class venueReplayer : public net::Transport {
 public:
  venueReplayer(std::string name, Cassette cassette);

  // The recorded answer the matcher chooses; a miss fails with the matcher's text and
  // nothing is sent to the network.
  base::Result<net::Response> RoundTrip(const base::Context& ctx, const net::Request& req) override;

  const Cassette& cassette() const { return cassette_; }
  VenueMatcher& matcher() { return matcher_; }

 private:
  const Cassette cassette_;
  VenueMatcher matcher_;
};

// The cassette form of a live request as replay matches it: the URL's query alone is the form.
CassetteRequest cassetteRequestFrom(const net::Request& req);

struct VenueCassette;
base::Result<VenueCassette> swapVenueCassette(std::string_view mode, std::string_view cassetteDir,
                                              std::string_view cassetteName, bool optional);
VenueCassette EmptyVenueReplay(std::string_view name);

class VenueSession {
 public:
  // Ends the session: record writes the redacted cassette when anything was captured;
  // replay reports what was served, missed and left over. A second call reports only the
  // cassette and the mode. A failed save gives its failure together with the report so far
  // (Persisted false); the session counts as stopped all the same.
  std::pair<VenueCassetteReport, base::Error> Stop();

  // The venue time at which the recording began (the first interaction's "Date" answer
  // header), or the zero time.
  base::Time ReplayAnchor() const;
  const std::string& Name() const { return name_; }
  const std::string& Mode() const { return mode_; }

 private:
  friend base::Result<VenueCassette> swapVenueCassette(std::string_view, std::string_view,
                                                       std::string_view, bool);
  friend VenueCassette EmptyVenueReplay(std::string_view);
  VenueSession() = default;

  std::string mode_;
  std::string name_;
  std::shared_ptr<Recorder> rec_;
  std::shared_ptr<venueReplayer> replay_;
  std::shared_ptr<std::atomic<std::int64_t>> captured_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  bool stopped_ = false;
};

// An open cassette: the client whose transport records or replays, and its session.
struct VenueCassette {
  std::shared_ptr<const net::Client> client;
  std::shared_ptr<VenueSession> session;
};

// Opens the cassette `cassetteName` (".yaml" appended) in `cassetteDir` (empty: cassettesDir)
// in mode "record" or "replay". In replay a missing file is a failure.
base::Result<VenueCassette> SwapVenueCassette(std::string_view mode, std::string_view cassetteDir,
                                              std::string_view cassetteName);
// As SwapVenueCassette, but in replay a missing file gives an empty cassette (every request
// then misses).
base::Result<VenueCassette> SwapVenueCassetteOptional(std::string_view mode,
                                                      std::string_view cassetteDir,
                                                      std::string_view cassetteName);
// A replay session over no interactions, opened from no file: every request misses and is
// listed in its report. Replay uses it where it has no cassette, so that nothing it does
// reaches a venue. `name` only labels the report and the miss texts.
VenueCassette EmptyVenueReplay(std::string_view name);

}  // namespace zelvor::vcr
