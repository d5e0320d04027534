/*
 * Records HTTP exchanges and keeps them as YAML cassette files. A live call is copied into plain
 * request and response structs, passed through hooks and gathered in memory; on stop, a copy goes
 * through a second set of hooks, is encoded and written to disk. Loading runs the other way, with
 * strict shape checks that name the failing field by its path, such as
 * interactions[2].response.code. Emitters and readers mirror each other: what one leaves out when
 * empty, the other reads back as empty or zero. The mutex guards the gathered interactions alone
 * and is not held during network calls or hooks.
 */
#include "vcr/cassette.h"

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "net/client.h"
#include "net/url.h"

namespace zelvor::vcr {

namespace {

bool isTokenChar(unsigned char c) {
  // RFC 7230 tchar.
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Upper-cases the first letter and each letter after a dash and lower-cases the rest, so
// "x-request-ID" becomes "X-Request-Id". A name holding a byte outside the token set, such as a
// space, comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Tries the canonical spelling first, then scans all keys without regard to case. The scan is
// needed because readMap keeps names as the tape spells them, so a key like "x-api-key" would be
// missed by the direct lookup. If several spellings are present, the canonical one wins.
ValueMap::iterator FindHeader(ValueMap& m, std::string_view name) {
  auto it = m.find(CanonicalHeaderKey(name));
  if (it != m.end()) return it;
  for (it = m.begin(); it != m.end(); ++it) {
    if (base::EqualFold(it->first, name)) return it;
  }
  return m.end();
}

ValueMap::const_iterator FindHeader(const ValueMap& m, std::string_view name) {
  auto it = m.find(CanonicalHeaderKey(name));
  if (it != m.end()) return it;
  for (it = m.begin(); it != m.end(); ++it) {
    if (base::EqualFold(it->first, name)) return it;
  }
  return m.end();
}

// Gives the first value only. An absent header, one with an empty list and one whose first value
// is empty all yield "", so callers that must tell them apart need FindHeader.
std::string HeaderGet(const ValueMap& m, std::string_view name) {
  auto it = FindHeader(m, name);
  if (it == m.end() || it->second.empty()) return "";
  return it->second.front();
}

void HeaderSet(ValueMap& m, std::string_view name, std::vector<std::string> values) {
  // Several spellings of one name can sit side by side in a decoded map, so erasing repeats until
  // none is found. The search starts afresh each time because erase invalidates the iterator it
  // was given.
  for (auto it = FindHeader(m, name); it != m.end(); it = FindHeader(m, name)) m.erase(it);
  m[CanonicalHeaderKey(name)] = std::move(values);
}

// Headers that differ only in case share one canonical key here, with their values in the order
// they were met.
ValueMap HeaderMapFrom(const net::Headers& headers) {
  ValueMap m;
  for (const auto& [name, value] : headers.All()) m[CanonicalHeaderKey(name)].push_back(value);
  return m;
}

// Each value becomes a header line of its own, so a name with an empty list produces no header at
// all.
net::Headers HeadersFrom(const ValueMap& m) {
  net::Headers h;
  for (const auto& [name, values] : m) {
    for (const auto& v : values) h.Add(name, v);
  }
  return h;
}

// ---- YAML ----

namespace {

// Texts a YAML reader would take for null; they are quoted so they read back as text.
bool needsQuotes(std::string_view s) {
  // Words like true or 12 need no quotes: readText takes the scalar's raw text and does not
  // resolve its type.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Every free text goes through here, map keys included, so that readText can restore it. Order
// matters: the UTF-8 test comes first, and only valid text is considered for quoting.
void emitText(YAML::Emitter& out, const std::string& s) {
  if (!base::utf8::Valid(s)) {
    // Invalid UTF-8 cannot be a YAML scalar; binary keeps every byte.
    out << YAML::Binary(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  } else if (needsQuotes(s)) {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;
  }
}

void emitList(YAML::Emitter& out, const std::vector<std::string>& values) {
  out << YAML::BeginSeq;
  for (const auto& v : values) emitText(out, v);
  out << YAML::EndSeq;
}

void emitMap(YAML::Emitter& out, const ValueMap& m) {
  out << YAML::BeginMap;
  for (const auto& [name, values] : m) {
    out << YAML::Key;
    emitText(out, name);
    out << YAML::Value;
    emitList(out, values);
  }
  out << YAML::EndMap;
}

// Keys for empty optional fields are left out to keep tapes short; readRequest turns an absent key
// back into an empty value. A key dropped here must therefore have an empty default on the reading
// side.
void emitRequest(YAML::Emitter& out, const CassetteRequest& r) {
  out << YAML::BeginMap;
  out << YAML::Key << "proto" << YAML::Value;
  emitText(out, r.proto);
  out << YAML::Key << "proto_major" << YAML::Value << r.proto_major;
  out << YAML::Key << "proto_minor" << YAML::Value << r.proto_minor;
  out << YAML::Key << "content_length" << YAML::Value << r.content_length;
  if (!r.transfer_encoding.empty()) {
    out << YAML::Key << "transfer_encoding" << YAML::Value;
    emitList(out, r.transfer_encoding);
  }
  if (!r.trailer.empty()) {
    out << YAML::Key << "trailer" << YAML::Value;
    emitMap(out, r.trailer);
  }
  out << YAML::Key << "host" << YAML::Value;
  emitText(out, r.host);
  if (!r.remote_addr.empty()) {
    out << YAML::Key << "remote_addr" << YAML::Value;
    emitText(out, r.remote_addr);
  }
  if (!r.request_uri.empty()) {
    out << YAML::Key << "request_uri" << YAML::Value;
    emitText(out, r.request_uri);
  }
  if (!r.body.empty()) {
    out << YAML::Key << "body" << YAML::Value;
    emitText(out, r.body);
  }
  if (!r.form.empty()) {
    out << YAML::Key << "form" << YAML::Value;
    emitMap(out, r.form);
  }
  if (!r.headers.empty()) {
    out << YAML::Key << "headers" << YAML::Value;
    emitMap(out, r.headers);
  }
  out << YAML::Key << "url" << YAML::Value;
  emitText(out, r.url);
  out << YAML::Key << "method" << YAML::Value;
  emitText(out, r.method);
  out << YAML::EndMap;
}

void emitResponse(YAML::Emitter& out, const CassetteResponse& r) {
  out << YAML::BeginMap;
  out << YAML::Key << "proto" << YAML::Value;
  emitText(out, r.proto);
  out << YAML::Key << "proto_major" << YAML::Value << r.proto_major;
  out << YAML::Key << "proto_minor" << YAML::Value << r.proto_minor;
  if (!r.transfer_encoding.empty()) {
    out << YAML::Key << "transfer_encoding" << YAML::Value;
    emitList(out, r.transfer_encoding);
  }
  if (!r.trailer.empty()) {
    out << YAML::Key << "trailer" << YAML::Value;
    emitMap(out, r.trailer);
  }
  out << YAML::Key << "content_length" << YAML::Value << r.content_length;
  // Written only when true, since readBool takes an absent key as false.
  if (r.uncompressed) out << YAML::Key << "uncompressed" << YAML::Value << true;
  out << YAML::Key << "body" << YAML::Value;
  emitText(out, r.body);
  out << YAML::Key << "headers" << YAML::Value;
  emitMap(out, r.headers);
  out << YAML::Key << "status" << YAML::Value;
  emitText(out, r.status);
  out << YAML::Key << "code" << YAML::Value << r.code;
  out << YAML::Key << "duration" << YAML::Value << r.duration.String();
  out << YAML::EndMap;
}

// A field of the wrong shape: thrown inside the decoder only, caught at its boundary.
struct ShapeError {
  std::string text;
};

// The noreturn mark lets readers such as readBool end in a call to this without a return statement
// after it.
[[noreturn]] void shape(const std::string& where, std::string_view what) {
  throw ShapeError{base::Sprintf("%s: %s", where, what)};
}

std::string readText(const YAML::Node& n, const std::string& where) {
  // IsDefined has to be asked first: for a key missing from a const node, yaml-cpp throws when the
  // type is queried, as IsNull does. The other readers keep the same order.
  if (!n.IsDefined() || n.IsNull()) return "";
  if (!n.IsScalar()) shape(where, "want a text");
  // Undoes the binary branch of emitText, accepting the tag in its full or its short form. The
  // bytes may include NUL, hence the explicit size.
  if (n.Tag() == "tag:yaml.org,2002:binary" || n.Tag() == "!!binary") {
    YAML::Binary b = n.as<YAML::Binary>();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return n.Scalar();
}

// Absent or null counts as 0, so a tape without proto_major still loads; text that does not parse
// as an integer is an error.
std::int64_t readInt(const YAML::Node& n, const std::string& where) {
  if (!n.IsDefined() || n.IsNull()) return 0;
  if (!n.IsScalar()) shape(where, "want an integer");
  auto v = base::ParseInt(n.Scalar());
  if (!v) shape(where, base::Sprintf("want an integer, got %q", n.Scalar()));
  return *v;
}

int readSmallInt(const YAML::Node& n, const std::string& where) {
  std::int64_t v = readInt(n, where);
  // The check must precede the cast, which would otherwise change the value: 2147483648 is refused
  // here. Content lengths use readInt directly and keep all 64 bits.
  if (v < INT32_MIN || v > INT32_MAX) shape(where, "integer out of range");
  return static_cast<int>(v);
}

bool readBool(const YAML::Node& n, const std::string& where) {
  if (!n.IsDefined() || n.IsNull()) return false;
  if (!n.IsScalar()) shape(where, "want true or false");
  const std::string& s = n.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  shape(where, base::Sprintf("want true or false, got %q", s));
}

std::vector<std::string> readList(const YAML::Node& n, const std::string& where) {
  std::vector<std::string> out;
  if (!n.IsDefined() || n.IsNull()) return out;
  if (!n.IsSequence()) shape(where, "want a list");
  for (std::size_t i = 0; i < n.size(); ++i) {
    // A null element becomes an empty text instead of being skipped, so later elements keep their
    // positions. The index goes into the path, giving for example
    // "interactions[0].request.transfer_encoding[1]".
    out.push_back(readText(n[i], base::Sprintf("%s[%d]", where, i)));
  }
  return out;
}

// Serves headers, trailers and form fields alike, so names are kept exactly as written; form names
// are case-sensitive, and header lookups deal with case in FindHeader.
ValueMap readMap(const YAML::Node& n, const std::string& where) {
  ValueMap out;
  if (!n.IsDefined() || n.IsNull()) return out;
  if (!n.IsMap()) shape(where, "want a map");
  for (auto it = n.begin(); it != n.end(); ++it) {
    std::string name = readText(it->first, where);
    // Creating the entry before reading its values keeps a name whose list is empty. A name met
    // twice gathers the values of both. "a: []" gives no values, while "a: ~" gives one empty
    // text.
    auto& values = out[name];
    // A copy: the iterator's "->" hands out a temporary pair, so a reference would dangle.
    const YAML::Node v = it->second;
    std::string at = where + "." + name;
    if (v.IsSequence()) {
      for (auto& s : readList(v, at)) values.push_back(std::move(s));
    } else {
      // A single value written without a list is taken as a list of one.
      values.push_back(readText(v, at));
    }
  }
  return out;
}

// Unlike the readers above, this treats absence as an error: an interaction without a request or a
// response is rejected, while a missing field inside either one is not.
void needMap(const YAML::Node& n, const std::string& where) {
  if (!n.IsDefined() || n.IsNull()) shape(where, "missing");
  if (!n.IsMap()) shape(where, "want a map");
}

// Keys not named here are ignored, and absent ones become empty or zero. The path passed down in
// "where" exists only for error messages.
CassetteRequest readRequest(const YAML::Node& n, const std::string& where) {
  needMap(n, where);
  CassetteRequest r;
  r.proto = readText(n["proto"], where + ".proto");
  r.proto_major = readSmallInt(n["proto_major"], where + ".proto_major");
  r.proto_minor = readSmallInt(n["proto_minor"], where + ".proto_minor");
  r.content_length = readInt(n["content_length"], where + ".content_length");
  r.transfer_encoding = readList(n["transfer_encoding"], where + ".transfer_encoding");
  r.trailer = readMap(n["trailer"], where + ".trailer");
  r.host = readText(n["host"], where + ".host");
  r.remote_addr = readText(n["remote_addr"], where + ".remote_addr");
  r.request_uri = readText(n["request_uri"], where + ".request_uri");
  r.body = readText(n["body"], where + ".body");
  r.form = readMap(n["form"], where + ".form");
  r.headers = readMap(n["headers"], where + ".headers");
  r.url = readText(n["url"], where + ".url");
  r.method = readText(n["method"], where + ".method");
  return r;
}

CassetteResponse readResponse(const YAML::Node& n, const std::string& where) {
  needMap(n, where);
  CassetteResponse r;
  r.proto = readText(n["proto"], where + ".proto");
  r.proto_major = readSmallInt(n["proto_major"], where + ".proto_major");
  r.proto_minor = readSmallInt(n["proto_minor"], where + ".proto_minor");
  r.transfer_encoding = readList(n["transfer_encoding"], where + ".transfer_encoding");
  r.trailer = readMap(n["trailer"], where + ".trailer");
  r.content_length = readInt(n["content_length"], where + ".content_length");
  r.uncompressed = readBool(n["uncompressed"], where + ".uncompressed");
  r.body = readText(n["body"], where + ".body");
  r.headers = readMap(n["headers"], where + ".headers");
  r.status = readText(n["status"], where + ".status");
  r.code = readSmallInt(n["code"], where + ".code");
  std::string d = readText(n["duration"], where + ".duration");
  // Without a duration, the field keeps the value it was constructed with; only non-empty text is
  // parsed, and text that fails to parse rejects the whole cassette.
  if (!d.empty()) {
    auto dur = base::ParseDuration(d);
    if (!dur) shape(where + ".duration", dur.error().Text());
    r.duration = *dur;
  }
  return r;
}

}  // namespace

std::string EncodeCassette(const Cassette& c) {
  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::BeginMap;
  out << YAML::Key << "version" << YAML::Value << c.version;
  out << YAML::Key << "interactions" << YAML::Value << YAML::BeginSeq;
  // Ids are numbered afresh by position and the stored ones are ignored: interactions with ids 4
  // and 9 are written as 0 and 1. Decoding, by contrast, keeps whatever id the tape holds.
  int id = 0;
  for (const auto& in : c.interactions) {
    out << YAML::BeginMap;
    out << YAML::Key << "id" << YAML::Value << id++;
    out << YAML::Key << "request" << YAML::Value;
    emitRequest(out, in.request);
    out << YAML::Key << "response" << YAML::Value;
    emitResponse(out, in.response);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::EndMap;
  if (!out.good()) return "";  // the emitter refused a value; SaveCassette reports it
  // A successful document starts with this marker and so is never empty, which leaves the empty
  // string free to signal failure.
  std::string doc = "---\n";
  doc += out.c_str();
  doc += "\n";
  return doc;
}

// The boundary where exceptions turn into results: helpers below may throw, callers get an error
// value. One bad field rejects the whole cassette, and the version is checked before any
// interaction is read.
base::Result<Cassette> DecodeCassette(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // Empty input also ends here, since yaml-cpp loads it as a null node.
    if (!root.IsMap()) return std::unexpected(base::NewError("cassette: not a YAML map"));
    Cassette c;
    const YAML::Node version = root["version"];
    if (!version.IsDefined() || version.IsNull()) {
      return std::unexpected(base::NewError("cassette: no version"));
    }
    std::int64_t v = readInt(version, "version");
    // Compared in 64 bits before narrowing, so a number that is 4294967296 too large is refused
    // and cannot wrap round to the supported version.
    if (v != kCassetteVersion) {
      return std::unexpected(base::Errorf("cassette format version %d is not supported", v));
    }
    c.version = static_cast<int>(v);
    const YAML::Node list = root["interactions"];
    // A missing or null list is an empty cassette, not an error.
    if (list.IsDefined() && !list.IsNull()) {
      if (!list.IsSequence()) shape("interactions", "want a list");
      for (std::size_t i = 0; i < list.size(); ++i) {
        const YAML::Node in = list[i];
        std::string where = base::Sprintf("interactions[%d]", i);
        needMap(in, where);
        Interaction it;
        it.id = readSmallInt(in["id"], where + ".id");
        it.request = readRequest(in["request"], where + ".request");
        it.response = readResponse(in["response"], where + ".response");
        c.interactions.push_back(std::move(it));
      }
    }
    return c;
  } catch (const ShapeError& e) {
    // ShapeError does not derive from std::exception, so the last handler would not catch it.
    return std::unexpected(base::NewError("cassette: " + e.text));
  } catch (const YAML::Exception& e) {
    // YAML::Exception does derive from std::exception, so this handler has to come before the
    // general one to add its own prefix.
    return std::unexpected(base::NewError(std::string("cassette: yaml: ") + e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(base::NewError(std::string("cassette: ") + e.what()));
  }
}

base::Result<Cassette> LoadCassette(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  return DecodeCassette(*bytes);
}

// Encoding finishes before the disk is touched, so a failed encode leaves an existing tape as it
// was. The folder is created next, because the write needs it.
base::Result<void> SaveCassette(const std::string& path, const Cassette& c) {
  std::string doc;
  try {
    doc = EncodeCassette(c);
  } catch (const std::exception& e) {
    return std::unexpected(base::NewError(std::string("cassette: encode: ") + e.what()));
  }
  if (doc.empty()) return std::unexpected(base::NewError("cassette: encode: YAML emitter failed"));
  if (auto ok = base::MkdirAll(base::DirName(path), kTapeDirMode); !ok) return ok;
  return base::WriteFileAtomic(path, doc, kTapeFileMode);
}

base::Result<std::string> TapePathFor(std::string_view dir, std::string_view name) {
  if (name.empty()) return std::unexpected(base::NewError("name is required"));
  // A plain substring test, so a harmless-looking name such as "v1..v2" is refused as well.
  if (name.find("..") != std::string_view::npos) {
    return std::unexpected(base::Errorf("name %q must not contain ..", name));
  }
  if (name.front() == '/' || name.find('\0') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return std::unexpected(
        base::Errorf("name %q must be a relative path without NUL or backslash", name));
  }
  // Trailing slashes are dropped so that the prefix built below has exactly one: "tapes//" becomes
  // "tapes". A lone "/" stays, which is why the prefix treats it separately.
  std::string folder = dir.empty() ? cassettesDir() : std::string(dir);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string path = base::JoinPath(folder, name);
  // Nothing above lets a name climb out, but the file is what must stay inside: checked on the
  // joined path itself.
  const std::string inside = folder == "/" ? folder : folder + "/";
  // The prefix ends in a slash so that "tapes-old/x" does not count as inside "tapes". The size
  // test refuses a path that is just the folder with no file name after it.
  if (!path.starts_with(inside) || path.size() == inside.size()) {
    return std::unexpected(base::Errorf("name %q leaves the tape folder", name));
  }
  return path;
}

std::string cassettesDir() {
  if (const char* env = std::getenv("VCR_CASSETTE_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  // __FILE__ is this source file's absolute path on the build machine: src/vcr/cassette.cpp.
  std::string src = base::DirName(base::DirName(__FILE__));
  // The two DirName steps drop the file name and then vcr, so the fallback is
  // src/fixtures/cassettes. An environment variable that is set but empty also leads here.
  return base::JoinPath(src, "fixtures/cassettes");
}

// ---- capture ----

namespace {

// Reads one digit on each side of the dot: "HTTP/1.0" gives 1 and 0, "HTTP/2" gives 2 and 0. Text
// without the prefix, such as "h2", or with something other than digits there falls back to 1 and
// 1.
void protoVersion(std::string_view proto, int& major, int& minor) {
  major = 1;
  minor = 1;
  std::string_view v = base::TrimPrefix(proto, "HTTP/");
  // An unchanged length means there was no prefix to trim.
  if (v.size() == proto.size() || v.empty()) return;
  major = v[0] - '0';
  minor = (v.size() >= 3 && v[1] == '.') ? v[2] - '0' : 0;
  if (major < 0 || major > 9 || minor < 0 || minor > 9) major = 1, minor = 1;
}

bool formBody(const net::Request& req) {
  if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH") return false;
  std::string ct = base::ToLower(req.headers.Get("Content-Type"));
  // Parameters are cut off first, so "application/x-www-form-urlencoded; charset=utf-8" still
  // matches. Without a semicolon, find gives npos and substr keeps the whole text.
  return base::TrimSpace(ct.substr(0, ct.find(';'))) == "application/x-www-form-urlencoded";
}

}  // namespace

CassetteRequest CaptureRequest(const net::Request& req) {
  CassetteRequest r;
  r.method = req.method;
  r.url = req.url;
  r.body = req.body;
  // Taken from the body itself, whatever a Content-Length header in the request says.
  r.content_length = static_cast<std::int64_t>(req.body.size());
  r.headers = HeaderMapFrom(req.headers);
  // If the URL does not parse, host and query fields stay empty, but the raw URL is still
  // recorded.
  if (auto u = net::Url::Parse(req.url)) {
    r.host = u->host;
    net::Values query = u->Query();
    for (const auto& [k, v] : query.Pairs()) r.form[k].push_back(v);
  }
  // Body fields come after query fields under the same name: "?a=1" with body "a=2" gives a the
  // values 1 and 2. A body that fails to parse adds nothing here and is kept as raw text in
  // r.body.
  if (formBody(req)) {
    if (auto q = net::ParseQuery(req.body)) {
      for (const auto& [k, v] : q->Pairs()) r.form[k].push_back(v);
    }
  }
  return r;
}

CassetteResponse CaptureResponse(const net::Response& resp, base::Duration took) {
  CassetteResponse r;
  r.proto = resp.protocol.empty() ? "HTTP/1.1" : resp.protocol;
  protoVersion(r.proto, r.proto_major, r.proto_minor);
  r.headers = HeaderMapFrom(resp.headers);
  r.body = resp.body;
  r.code = resp.status;
  // Some responses carry no reason phrase; the standard text fills in, so 404 is recorded as "404
  // Not Found". ResponseFrom relies on this "code space reason" form.
  std::string reason = resp.reason.empty() ? net::StatusText(resp.status) : resp.reason;
  r.status = base::Sprintf("%d %s", resp.status, reason);
  r.content_length = -1;  // unknown, as Go reports a body without a length
  if (auto cl = base::ParseInt(resp.headers.Get("Content-Length"))) r.content_length = *cl;
  for (const auto& te : resp.headers.Values("Transfer-Encoding")) {
    // One header line can list several codings: "gzip, chunked" becomes two entries, and empty
    // pieces are dropped.
    for (const auto& part : base::Split(te, ",")) {
      std::string_view p = base::TrimSpace(part);
      if (!p.empty()) r.transfer_encoding.emplace_back(p);
    }
  }
  r.duration = took;
  return r;
}

// Rebuilds a response from its recorded form. The numeric status comes from the code field, while
// the status text supplies only the reason: "404 Not Found" gives "Not Found", and "200" alone
// gives an empty one. The caller passes the URL in, as the recorded response has none.
net::Response ResponseFrom(const CassetteResponse& r, const std::string& url) {
  net::Response resp;
  resp.status = r.code;
  std::string_view reason = r.status;
  if (auto sp = reason.find(' '); sp != std::string_view::npos) {
    reason = reason.substr(sp + 1);
  } else {
    reason = {};
  }
  resp.reason = std::string(reason);
  resp.protocol = r.proto;
  resp.headers = HeadersFrom(r.headers);
  resp.body = r.body;
  resp.url = url;
  return resp;
}

// ---- Recorder ----

Recorder::Recorder(Options options) : options_(std::move(options)) {
  // RoundTrip calls this transport without checking it, so it has to be set from the start.
  if (!options_.real) options_.real = net::DefaultTransport();
}

// Performs the real call and records it. A transport error is returned as is and leaves nothing on
// the tape. If a hook fails, the caller gets that error and the exchange is not recorded, although
// the request has already been sent. Concurrent calls can run hooks at the same time, as no lock
// is held there.
base::Result<net::Response> Recorder::RoundTrip(const base::Context& ctx, const net::Request& req) {
  Interaction in;
  in.request = CaptureRequest(req);
  // A steady clock, so adjusting the system time during the call cannot distort the duration.
  auto start = std::chrono::steady_clock::now();
  auto resp = options_.real->RoundTrip(ctx, req);
  if (!resp) return resp;
  in.response = CaptureResponse(*resp, base::Duration(std::chrono::steady_clock::now() - start));
  for (const auto& hook : options_.after_capture) {
    if (auto ok = hook(in); !ok) return std::unexpected(ok.error());
  }
  // Built from the interaction after the hooks, so the caller sees any change they made, just as
  // the tape does. It must happen before the interaction is moved away below.
  net::Response out = ResponseFrom(in.response, req.url);
  {
    std::lock_guard lock(mu_);
    // The id is taken under the same lock as the push, so it equals the position in the list.
    // Parallel calls are numbered in the order they finish, not the order they start.
    in.id = static_cast<int>(cassette_.interactions.size());
    cassette_.interactions.push_back(std::move(in));
  }
  return out;
}

// Hooks edit a copy, so their changes reach the file but neither Interactions() nor a later Stop,
// which starts again from the unedited list. They run outside the lock and may call Interactions()
// without a deadlock. The first failing hook ends the save before anything is written.
base::Result<void> Recorder::Stop() {
  Cassette c;
  {
    std::lock_guard lock(mu_);
    c = cassette_;
  }
  for (auto& in : c.interactions) {
    for (const auto& hook : options_.before_save) {
      if (auto ok = hook(in); !ok) return ok;
    }
  }
  return SaveCassette(options_.path, c);
}

// Returns a copy made under the lock, so the caller can go through it while other calls are still
// recording.
std::vector<Interaction> Recorder::Interactions() const {
  std::lock_guard lock(mu_);
  return cassette_.interactions;
}

}  // namespace zelvor::vcr
