// CurlTransport: the default Transport, on libcurl's multi interface.
//
// One thread of the transport's own drives every transfer through one curl multi handle, so
// connections (and HTTP/2 streams over them) are shared and reused across requests and
// callers. HTTP/2 is used over TLS when the server offers it, HTTP/1.1 otherwise. TLS is
// verified against the system roots; tests may trust extra roots. Deadlines: connecting
// (TCP and TLS), and waiting for the response head once the request is written; the
// request's Context bounds the whole round trip and its cancellation removes the transfer
// within milliseconds, failing it with ctx.Err(). Answers over the body or header size
// limits fail; they are never returned truncated. Failure texts never carry the URL (the
// Client adds it, without the query string). curl's own redirect following and cookie engine
// are never used: the Client does both, above any transport. When a kept-alive connection dies
// under a request, curl sends the request again on a fresh one; that is allowed only for
// requests that may be repeated (GET, HEAD, OPTIONS, TRACE without a body, or any request with
// an Idempotency-Key, unless the request says no_resend): any other fails with ErrUnexpectedEOF
// rather than risk a second order. A request's own body limit, when lower, replaces the
// transport's.
// Every failure of a request that got as far as being written (curl reached the point of
// sending it) wraps ErrOutcomeUnknown (net/outcome.h), its text unchanged: a lost or cut-off
// answer, a response-header time-out, a time-out, cancel or shutdown after sending, an answer
// that cannot be read or is over a limit. A failure surely before sending (building the request,
// resolving, connecting, the TLS handshake, a context that ended first) never does. Telling the
// two apart rests on curl calling back when it writes a request (CURLOPT_PREREQFUNCTION); a
// libcurl that refuses that setting makes every failure outcome unknown, and sends a request that
// may not be repeated on a connection of its own, so that curl has no dead one to resend it from.
// Proxies come from the environment as curl reads it (http_proxy, https_proxy, no_proxy);
// loopback hosts never go through one.
// Thread-safe: RoundTrip may be called from any number of threads at once. Destroying the
// transport fails requests still in flight with ErrTransportClosed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http.h"

namespace zelvor::net {

// Failure causes a caller may want to tell apart with base::Is. Texts follow Go's net/http.
inline const base::Error ErrTransportClosed = base::NewError("net/http: transport closed");
inline const base::Error ErrResponseHeaderTimeout =
    base::NewError("net/http: timeout awaiting response headers");
inline const base::Error ErrConnectTimeout = base::NewError("i/o timeout");
inline const base::Error ErrResponseBodyTooLarge =
    base::NewError("net/http: response body too large");
inline const base::Error ErrResponseHeaderTooLarge =
    base::NewError("net/http: server response headers too large");
inline const base::Error ErrMalformedResponse = base::NewError("malformed HTTP response");
inline const base::Error ErrUnexpectedEOF = base::NewError("unexpected EOF");
inline const base::Error ErrCertificateVerify = base::NewError("tls: failed to verify certificate");
inline const base::Error ErrUnsupportedScheme = base::NewError("unsupported protocol scheme");

struct CurlTransportOptions {
  // TCP connect plus the TLS handshake.
  base::Duration connect_timeout = base::Second * 10;
  // From the request being written to the response head; 0 disables it.
  base::Duration response_header_timeout = base::Second * 30;
  // TCP keep-alive probes on idle connections (not HTTP keep-alive).
  bool tcp_keep_alive = true;
  base::Duration tcp_keep_alive_idle = base::Second * 15;
  // false: every request opens and closes its own connection (Go's DisableKeepAlives).
  bool reuse_connections = true;
  // Idle connections older than this are not reused.
  base::Duration idle_connection_timeout = base::Second * 90;
  // Connections opened longer ago than this are not reused, however busy they are, so that a
  // connection that went dead without a word is replaced in bounded time; 0: no limit.
  base::Duration max_connection_age{};
  // false: HTTP/1.1 only, even when the server offers HTTP/2.
  bool http2 = true;
  std::int64_t max_response_body_bytes = std::int64_t{64} << 20;
  std::int64_t max_response_header_bytes = std::int64_t{1} << 20;
  // PEM certificates trusted in addition to the system roots (test CAs).
  std::string extra_root_ca_pem;
  // Sent when the request has no User-Agent header of its own; "" sends none.
  std::string user_agent = "zelvor-desktop";
};

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(CurlTransportOptions options = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override;

  const CurlTransportOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Test seam of the crash-point tests, which end a program right after one of its durable writes:
// when set, every RoundTrip of every CurlTransport asks gate first, and a non-nil error fails the
// request before anything is sent. Pass nullptr to clear.
void SetRequestGateForTest(std::function<base::Error(const Request& req)> gate);

// Test seam: while true, every transfer is prepared as under a libcurl that refuses
// CURLOPT_PREREQFUNCTION (older than 7.79), so that tests see what the transport then promises.
void SetSendingHookMissingForTest(bool missing);

}  // namespace zelvor::net
