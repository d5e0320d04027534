// HTTP request and response values and the Transport seam.
//
// A Transport sends one request and returns the response (RoundTrip); the default transport
// speaks real HTTP, fakes and the record-and-replay layer implement the same interface, and
// the Client adds time-outs, redirects and cookies on top of whichever transport it is given.
// Values are plain data; a Transport must be safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelvor::net {

// Header fields in arrival order. Names compare case-insensitively; repeated fields are kept.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  // The first value of the name, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<Field>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Never sent a second time by the transport, whatever its method: for a venue whose orders
  // are GETs, where a resend on a fresh connection could place one order twice.
  bool no_resend = false;
  // An answer whose body grows past this many bytes fails while it is being read; 0 leaves the
  // transport's own limit. The lower of the two applies.
  std::int64_t max_response_body_bytes = 0;
  // The answer stands once its head has arrived, whatever happens to its body: a body longer
  // than the limit is cut at it (the rest is never read; the connection closes), and a body the
  // peer ends early keeps what arrived. For a peer whose status is the verdict and whose body is
  // only shown.
  bool keep_partial_body = false;
};

struct Response {
  int status = 0;        // 200
  std::string reason;    // "OK" when the peer sent one (HTTP/2 has none)
  std::string protocol;  // "HTTP/1.1" or "HTTP/2"
  Headers headers;
  std::string body;
  std::string url;  // the URL this response answered (after redirects the Client followed)
};

// Go's http.StatusText: "OK", "Not Found"...; "" for an unknown code.
std::string StatusText(int code);

// Whether a request can carry the text as a header field name (a non-empty token) or value (no
// CR, LF or NUL). The transport refuses a request with anything else.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends req and returns the peer's answer, whatever its status. Fails only when no answer
  // arrived (connection, TLS, time-out, cancellation, malformed answer).
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) = 0;
};

}  // namespace zelvor::net
