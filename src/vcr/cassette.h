// Cassettes: recorded HTTP exchanges kept as YAML files, and the recorder that captures them.
//
// A cassette is the list of request/response exchanges ("interactions") of one recorded
// scenario, so that the scenario can run again later without the network. The file is one
// YAML document: a "---" line, then `version` (always 2) and `interactions`, each holding the
// request and the response with the fields of Go's net/http values (see CassetteRequest and
// CassetteResponse). Bodies that are not valid UTF-8 are stored as !!binary so they come back
// byte for byte. A damaged file never crashes the reader: every YAML failure and every
// field of the wrong shape becomes an error naming what was wrong.
//
// Recorder is a net::Transport that sends every request through a real transport, captures
// the exchange, and writes the cassette when stopped. Hooks run after each capture and, for
// every interaction in order, before saving; the redaction of secrets is such a hook, so
// nothing unredacted reaches the disk.
//
// Thread-safety: the value types are plain data. A Recorder may be used from any number of
// threads at once (its cassette is guarded by its own mutex); Stop must be called once, after
// the requests through it have returned.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http.h"

namespace zelvor::vcr {

// Header or form map: canonical name (or parameter name) to its values, in name order.
using ValueMap = std::map<std::string, std::vector<std::string>>;

// The cassette form of a request, with its fields in file order.
struct CassetteRequest {
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  std::int64_t content_length = 0;
  std::vector<std::string> transfer_encoding;  // left out when empty
  ValueMap trailer;                            // left out when empty
  std::string host;
  std::string remote_addr;  // left out when empty
  std::string request_uri;  // left out when empty
  std::string body;         // left out when empty
  ValueMap form;            // URL query and form-encoded body parameters; left out when empty
  ValueMap headers;         // left out when empty
  std::string url;
  std::string method;

  bool operator==(const CassetteRequest&) const = default;
};

// The cassette form of a response, with its fields in file order.
struct CassetteResponse {
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  std::vector<std::string> transfer_encoding;  // left out when empty
  ValueMap trailer;                            // left out when empty
  std::int64_t content_length = 0;
  bool uncompressed = false;  // left out when false
  std::string body;           // after any transfer decompression
  ValueMap headers;
  std::string status;  // "200 OK"
  int code = 0;
  base::Duration duration{};

  bool operator==(const CassetteResponse&) const = default;
};

struct Interaction {
  int id = 0;
  CassetteRequest request;
  CassetteResponse response;

  bool operator==(const Interaction&) const = default;
};

inline constexpr int kCassetteVersion = 2;

struct Cassette {
  int version = kCassetteVersion;
  std::vector<Interaction> interactions;
};

// Go's http.CanonicalHeaderKey: "content-type" -> "Content-Type"; a name holding a character
// that may not appear in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// The key of m equal to name ignoring case (canonical form tried first), or m.end().
ValueMap::iterator FindHeader(ValueMap& m, std::string_view name);
ValueMap::const_iterator FindHeader(const ValueMap& m, std::string_view name);
// The first value of the header, or "" when absent.
std::string HeaderGet(const ValueMap& m, std::string_view name);
// Replaces every value of the header (under any case) with the values, stored under the
// canonical name.
void HeaderSet(ValueMap& m, std::string_view name, std::vector<std::string> values);
// net::Headers as a canonical map, values of one name in arrival order.
ValueMap HeaderMapFrom(const net::Headers& headers);
net::Headers HeadersFrom(const ValueMap& m);

// The YAML document of a cassette: "---", then the document; interactions are renumbered
// from 0 in list order.
std::string EncodeCassette(const Cassette& c);
// Parses a cassette; fails on malformed YAML, on fields of the wrong shape and on a version
// other than 2 ("cassette format version %d is not supported").
base::Result<Cassette> DecodeCassette(std::string_view text);
// Reads and parses the file; a missing file fails with a cause that Is base::ErrNotExist.
base::Result<Cassette> LoadCassette(const std::string& path);
// Writes the file atomically with kTapeFileMode, creating missing folders with kTapeDirMode.
base::Result<void> SaveCassette(const std::string& path, const Cassette& c);

// The folder of cassettes when the caller names none: $VCR_CASSETTE_DIR when set and not
// empty, else fixtures/cassettes beside this module's source folder on the build machine.
std::string cassettesDir();

// The path of the tape `name` in `dir` (empty: cassettesDir()), before its file suffix. A tape
// name comes from the environment or a control-API request, so it may place a file only inside
// the folder: empty names, absolute ones and names holding NUL, a backslash or ".." are refused
// (texts "name is required", "name %q must not contain ..", "name %q must be a relative path
// without NUL or backslash", "name %q leaves the tape folder"; callers prefix what kind of tape
// it names).
base::Result<std::string> TapePathFor(std::string_view dir, std::string_view name);

// Tapes hold the user's trading activity: files only the user can read, in folders only the
// user can enter.
inline constexpr mode_t kTapeFileMode = 0600;
inline constexpr mode_t kTapeDirMode = 0700;

// A step run on an interaction; a failure stops the capture or the save.
using InteractionHook = std::function<base::Result<void>(Interaction&)>;

// Records every exchange through the real transport and writes the cassette on Stop. Always
// starts empty and never answers from the cassette; an existing file is replaced on Stop.
class Recorder : public net::Transport {
 public:
  struct Options {
    std::string path;                      // the cassette file, ".yaml" included
    std::shared_ptr<net::Transport> real;  // null: net::DefaultTransport()
    std::vector<InteractionHook> after_capture;
    std::vector<InteractionHook> before_save;
  };
  explicit Recorder(Options options);

  // Sends the request through the real transport and captures the exchange; the caller gets
  // a response rebuilt from the capture. A failed exchange is returned unchanged and not
  // captured.
  base::Result<net::Response> RoundTrip(const base::Context& ctx, const net::Request& req) override;

  // Runs the before-save hooks on every interaction in order, then writes the file.
  base::Result<void> Stop();

  // A copy of the interactions captured so far.
  std::vector<Interaction> Interactions() const;

 private:
  Options options_;
  mutable std::mutex mu_;  // guards cassette_
  Cassette cassette_;
};

// The cassette form of a live request as the recorder captures it: URL query parameters and,
// for a form-encoded POST, PUT or PATCH body, the body parameters in `form`.
CassetteRequest CaptureRequest(const net::Request& req);
// The cassette form of a response.
CassetteResponse CaptureResponse(const net::Response& resp, base::Duration took);
// A response rebuilt from a recorded one: status, reason, protocol, a copy of the headers and
// the body; `url` is the live request's.
net::Response ResponseFrom(const CassetteResponse& r, const std::string& url);

}  // namespace zelvor::vcr
