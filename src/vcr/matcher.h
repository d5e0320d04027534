// The venue replay matcher: chooses the recorded interaction that answers a live request.
//
// Every request is reduced to a canonical key that leaves out time stamps, nonces and
// signatures, normalises client-chosen order ids, and is taken after the same redaction the
// recording went through. Requests that change state at the venue ("writes") are served at
// most once each, and the highest write served is the frontier; reads are served from the
// run of reads recorded after the frontier (in recorded order, the last answer repeating),
// falling back to the latest read recorded before it (noted as stale). Every miss is
// explained with the closest recorded write, so a diverging replay says what changed.
//
// Thread-safety: one mutex guards the whole matcher; Match may be called from any number of
// threads. A live request's key is built before the mutex is taken.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "vcr/cassette.h"

namespace zelvor::vcr {

// The canonical form of one request.
struct venueKey {
  std::string Method;
  std::string Host;
  std::string Path;
  std::string Query;
  std::string Body;

  // "GET host/path?query body", the query and body parts only when not empty.
  std::string String() const;
  bool operator==(const venueKey&) const = default;
};

// The key of a request: a redacted copy reduced to its canonical parts.
venueKey venueRequestKey(const CassetteRequest& req);
// Whether a request with this key changes state at the venue.
bool isVenueWrite(const venueKey& key);
// A client-chosen id with its variable parts (the part after "zelvor", UUIDs, runs of four
// or more digits) replaced by "#".
std::string normalizeVolatileID(std::string_view value);

class VenueMatcher {
 public:
  VenueMatcher(std::string name, const std::vector<Interaction>& interactions);

  // The index of the interaction that answers the request, or a failure explaining the miss
  // (the key is then listed in Misses).
  base::Result<int> Match(const CassetteRequest& req);

  // "interaction %d: %s" per recorded write never served, in cassette order.
  std::vector<std::string> UnconsumedWrites() const;
  // Key texts of the requests that found no interaction, in arrival order.
  std::vector<std::string> Misses() const;
  // One note per read served from before the frontier, in arrival order.
  std::vector<std::string> StaleReads() const;

 private:
  base::Result<int> matchWrite(const venueKey& key);
  base::Result<int> matchRead(const venueKey& key);
  base::Error writeMissError(const venueKey& key) const;

  const std::string name_;
  const std::vector<venueKey> keys_;
  const std::vector<bool> write_;

  mutable std::mutex mu_;  // guards everything below
  std::vector<bool> consumed_;
  int frontier_ = -1;
  std::map<std::string, int> cursor_;
  std::vector<std::string> misses_;
  std::vector<std::string> stale_;
};

}  // namespace zelvor::vcr
