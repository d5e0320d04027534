/*
 * Opens a venue cassette for recording or replay and reports on the session once it ends.
 * swapVenueCassette builds a Recorder or a venueReplayer, hands it to a client as its transport
 * and keeps the same object in the session, so Stop reports on the traffic that went through that
 * client. Recording captures and counts each exchange and redacts at saving; replay turns the live
 * request into cassette form and looks up the index of its answer. Stop takes its figures at one
 * moment, so it belongs after the last request.
 */
#include "vcr/venue_session.h"

#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "net/url.h"
#include "vcr/redact.h"

namespace zelvor::vcr {

namespace {

// The recording never shares a header map with the live request or response. Our captures
// hold their own copies already; the step stays so that the hook order is the documented one.
base::Result<void> detachRecordedRequest(Interaction& in) {
  ValueMap req = in.request.headers;
  ValueMap resp = in.response.headers;
  in.request.headers = std::move(req);
  in.response.headers = std::move(resp);
  return {};
}

// The client a session hands out: only its transport is used.
std::shared_ptr<const net::Client> clientOver(std::shared_ptr<net::Transport> transport) {
  net::Client::Options copts;
  copts.transport = std::move(transport);
  return std::make_shared<const net::Client>(std::move(copts));
}

}  // namespace

CassetteRequest cassetteRequestFrom(const net::Request& req) {
  CassetteRequest r;
  r.method = req.method;
  r.url = req.url;
  r.headers = HeaderMapFrom(req.headers);
  r.body = req.body;
  // A URL that does not parse leaves host and form empty without failing here, and the matcher
  // gets the request all the same. Repeated parameters share one entry: "?n=1&n=2" gives form["n"]
  // two values.
  if (auto u = net::Url::Parse(req.url)) {
    r.host = u->host;
    net::Values query = u->Query();
    for (const auto& [k, v] : query.Pairs()) r.form[k].push_back(v);
  }
  return r;
}

// Members are initialised in the order of their declaration, so cassette_ has to stay declared
// before matcher_. The matcher is built from the member because the parameter has already been
// moved from.
venueReplayer::venueReplayer(std::string name, Cassette cassette)
    : cassette_(std::move(cassette)), matcher_(std::move(name), cassette_.interactions) {}

base::Result<net::Response> venueReplayer::RoundTrip(const base::Context& /*ctx*/,
                                                     const net::Request& req) {
  auto idx = matcher_.Match(cassetteRequestFrom(req));
  if (!idx) return std::unexpected(idx.error());
  // The index refers to the list the matcher was built from, and cassette_ is const so that it
  // stays valid. The answer gets the live URL, not the redacted one in the recording.
  return ResponseFrom(cassette_.interactions[static_cast<std::size_t>(*idx)].response, req.url);
}

base::Result<VenueCassette> SwapVenueCassette(std::string_view mode, std::string_view cassetteDir,
                                              std::string_view cassetteName) {
  return swapVenueCassette(mode, cassetteDir, cassetteName, false);
}

base::Result<VenueCassette> SwapVenueCassetteOptional(std::string_view mode,
                                                      std::string_view cassetteDir,
                                                      std::string_view cassetteName) {
  return swapVenueCassette(mode, cassetteDir, cassetteName, true);
}

base::Result<VenueCassette> swapVenueCassette(std::string_view mode, std::string_view cassetteDir,
                                              std::string_view cassetteName, bool optional) {
  // The name is checked before the mode, so a bad name is reported as such even when the mode is
  // wrong too.
  auto path = TapePathFor(cassetteDir, cassetteName);
  if (!path) return std::unexpected(base::Errorf("venue cassette %w", path.error()));
  std::string file = *path + ".yaml";
  std::string name(cassetteName);

  // Plain new, because the constructor is private: this function is a friend, but std::make_shared
  // is not.
  std::shared_ptr<VenueSession> session(new VenueSession());
  session->mode_ = std::string(mode);
  session->name_ = name;
  std::shared_ptr<net::Transport> transport;

  if (mode == "record") {
    bool allowed = false;
    for (auto prefix : kVenueRecordPrefixes) allowed |= cassetteName.starts_with(prefix);
    if (!allowed) return std::unexpected(base::Errorf("%w (got %q)", ErrVenueRecordPrefix, name));
    // Runs after the prefix check, so a refused name creates no folder. A folder that cannot be
    // made fails the opening, before any request has been sent.
    if (auto ok = base::MkdirAll(base::DirName(file), kTapeDirMode); !ok) {
      return std::unexpected(base::Errorf("venue record: mkdir for %q: %w", name, ok.error()));
    }
    // The hook shares the counter and not the session. The session owns the recorder and the
    // recorder its hooks, so a shared pointer to the session in there would form a cycle and
    // neither would be freed. The counter is atomic because requests may finish on several threads
    // at once.
    auto captured = session->captured_;
    Recorder::Options opts;
    opts.path = file;
    opts.after_capture = {detachRecordedRequest, [captured](Interaction&) -> base::Result<void> {
                            captured->fetch_add(1);
                            return {};
                          }};
    // Redaction belongs to saving, so captured interactions hold their real values until then. A
    // hook added to after_capture would see those.
    opts.before_save = {[](Interaction& in) -> base::Result<void> {
      scrubVenueInteraction(in);
      return {};
    }};
    session->rec_ = std::make_shared<Recorder>(std::move(opts));
    transport = session->rec_;
  } else if (mode == "replay") {
    Cassette cassette;
    // The optional form forgives only a file that does not exist and goes on with the empty
    // cassette. A damaged file or an unsupported version fails in both forms.
    auto loaded = LoadCassette(file);
    if (loaded) {
      cassette = std::move(*loaded);
    } else if (!(optional && base::Is(loaded.error(), base::ErrNotExist))) {
      return std::unexpected(base::Errorf("venue replay cassette %q: %w", name, loaded.error()));
    }
    session->replay_ = std::make_shared<venueReplayer>(name, std::move(cassette));
    transport = session->replay_;
  } else {
    return std::unexpected(
        base::Errorf("venue VCR mode %q must be %q or %q", mode, "record", "replay"));
  }

  return VenueCassette{clientOver(std::move(transport)), std::move(session)};
}

VenueCassette EmptyVenueReplay(std::string_view name) {
  std::shared_ptr<VenueSession> session(new VenueSession());
  session->mode_ = "replay";
  session->name_ = std::string(name);
  session->replay_ = std::make_shared<venueReplayer>(session->name_, Cassette{});
  // Brace initialisers are evaluated left to right, so session->replay_ is read before session is
  // moved from. This relies on client staying the first member of VenueCassette.
  return VenueCassette{clientOver(session->replay_), std::move(session)};
}

std::pair<VenueCassetteReport, base::Error> VenueSession::Stop() {
  VenueCassetteReport rep;
  rep.Cassette = name_;
  rep.Mode = mode_;
  if (stopped_) return {rep, {}};
  // Set before the save, so a failed save is not tried again by a second call. The flag is a plain
  // bool and does not guard against two calls at the same time.
  stopped_ = true;
  if (rec_) {
    rep.Interactions = captured_->load();
    // With nothing captured the recorder is not stopped, so an earlier cassette of the same name
    // keeps its content.
    if (rep.Interactions >= 1) {
      if (auto ok = rec_->Stop(); !ok) {
        return {rep, base::Errorf("venue record cassette %q: save: %w", name_, ok.error())};
      }
      rep.Persisted = true;
    }
  } else if (replay_) {
    // In replay this is the number of interactions the cassette holds, whether or not they were
    // asked for; in record mode it is the number captured.
    rep.Interactions = static_cast<std::int64_t>(replay_->cassette().interactions.size());
    rep.UnconsumedDetail = replay_->matcher().UnconsumedWrites();
    rep.UnconsumedWrites = static_cast<std::int64_t>(rep.UnconsumedDetail.size());
    rep.UnmatchedDetail = replay_->matcher().Misses();
    rep.Unmatched = static_cast<std::int64_t>(rep.UnmatchedDetail.size());
    rep.StaleReadDetail = replay_->matcher().StaleReads();
    rep.StaleReads = static_cast<std::int64_t>(rep.StaleReadDetail.size());
  }
  return {rep, {}};
}

base::Time VenueSession::ReplayAnchor() const {
  // A record session, an empty cassette, a missing header and an unreadable date all give the zero
  // time, so callers test for that and get no failure. Later interactions are not searched for a
  // date.
  if (!replay_ || replay_->cassette().interactions.empty()) return {};
  std::string date = HeaderGet(replay_->cassette().interactions.front().response.headers, "Date");
  if (date.empty()) return {};
  auto t = base::ParseHTTPDate(date);
  if (!t) return {};
  return *t;
}

}  // namespace zelvor::vcr
