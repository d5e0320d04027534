// Push-channel tapes: the venue push-channel connections (Hydra's Atmosphere WebSocket) of one
// recorded scenario, frame by frame, in a JSON file beside the venue cassette of the same name.
//
// Select makes one tape session current for the whole process by installing its dial hook
// with broker::SetVenueWSDialHook, and retires the session it replaces. A record session lets
// every dial reach the venue and tees what each connection reads into the tape (cookie values
// of the dial redacted; the reader still gets the venue's bytes); the tape is written when the
// session is retired. A replay session never touches the network: the k-th dial of a phase
// gets the k-th recorded connection (the last one again beyond the recorded count), whose
// frames are handed out in order, after which the connection stays silent until closed, as an
// idle live one would. In replay mode a selection with no tape, or one whose tape would not
// open, makes an empty tape current, so a replay never dials out. With no session current
// (live, or record mode with no tape) dials reach the network unchanged.
//
// Thread-safety: Select runs under the module lock, the retirement wait included, so
// selections never overlap. Recorded connections of one session append to its tape under the
// session lock; each replayed connection has its own lock, and its Close may come from any
// thread, also while a read waits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "net/http.h"

namespace zelvor::vcr::venuews {

// One message read from a recorded connection.
struct Frame {
  int type = 0;      // WebSocket message type: 1 text, 2 binary
  std::string data;  // the payload as text, cookie values of the dial redacted

  static constexpr auto kJsonFields = std::make_tuple(base::json::Field("type", &Frame::type),
                                                      base::json::Field("data", &Frame::data));
};

// One recorded connection.
struct Dial {
  std::string url;  // scheme://host/path of the dialled address; empty when it did not parse
  std::optional<std::vector<Frame>> frames;  // null: the connection delivered no message

  static constexpr auto kJsonFields = std::make_tuple(base::json::Field("url", &Dial::url),
                                                      base::json::Field("frames", &Dial::frames));
};

// The tape file.
struct Tape {
  int version = 1;  // every version is replayed the same way
  std::string cassette;
  std::vector<Dial> dials;  // in the order the dials succeeded

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("version", &Tape::version), base::json::Field("cassette", &Tape::cassette),
      base::json::Field("dials", &Tape::dials));
};

// What a retired session held.
struct Report {
  std::string tape;  // the tape file path
  std::string mode;
  std::int64_t dials_recorded = 0;
  std::int64_t dials_served = 0;
  std::int64_t open_at_retire = 0;  // recorded connections still open

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("tape", &Report::tape), base::json::Field("mode", &Report::mode),
      base::json::Field("dials_recorded", &Report::dials_recorded),
      base::json::Field("dials_served", &Report::dials_served),
      base::json::Field("open_at_retire", &Report::open_at_retire, base::json::kOmitEmpty));
  bool operator==(const Report&) const = default;
};

// How long a record session's retirement waits for its connections to close.
inline constexpr base::Duration RetireDrainTimeout = 20 * base::Second;

inline const base::Error ErrReplayClosed =
    base::NewError("venuews: replayed atmosphere connection closed");

// The folder (empty: the default cassette folder, vcr::cassettesDir) joined with the cassette
// name followed by the suffix. Shared by every tape that lies beside a venue cassette.
std::string SidecarPath(std::string_view dir, std::string_view cassette, std::string_view suffix);
// The push-channel tape of a cassette: SidecarPath with ".atmosphere.json".
std::string TapePath(std::string_view dir, std::string_view cassette);

// Makes a session of the named tape current (an empty mode or name: none) and retires the
// one it replaces, writing it in record mode. The new hook is installed first, also when the
// opening failed (then dials reach the network while recording, and meet an empty tape in
// replay). Returns the retired session's report (all
// zero when there was none) with the retirement's failure, else the opening failure.
std::pair<Report, base::Error> Select(std::string_view mode, std::string_view dir,
                                      std::string_view cassette);

// The cookie values of a dial's request header, in header order: the secrets a recorded frame
// must not carry. Cookie names are not secrets.
std::vector<std::string> cookieValues(const net::Headers& header);
// scheme://host/path of the target; "" when it does not parse as a URL.
std::string scrubURL(std::string_view target);

// Replaces the pause between checks of a retirement's wait (20 ms of real time by default), so
// that tests can run the 20 s limit on a fake clock. An empty function restores the default.
void SetRetireSleepForTest(std::function<void(base::Duration)> sleep);

}  // namespace zelvor::vcr::venuews
