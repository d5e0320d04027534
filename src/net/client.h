// Client: an HTTP client over a Transport, with a whole-request time-out, a redirect policy
// and an optional cookie jar.
//
// Redirects and cookies are handled here rather than by the transport, so that whichever
// transport is plugged in (the default curl transport, a fake, a recording or replaying
// one, swapped at run time) sees every real request with its real Cookie header. Redirects
// follow Go's net/http rules: 301, 302 and 303 turn any method but GET and HEAD into a GET
// without body, 307 and 308 resend the method and body, and Authorization, Cookie and the
// like are dropped once a redirect leaves the first request's host (or its subdomains).
// Failures read as Go's url.Error, `Get "https://host/path": <cause>`, always with the
// query string removed from the URL (venues sign in the query), and keep the cause
// testable with base::Is (the transport's ErrOutcomeUnknown included). A Client is
// immutable after construction and safe to share between threads; it is cheap to copy.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "net/cookie_jar.h"
#include "net/http.h"

namespace zelvor::net {

// A redirect policy returning this stops following and returns the redirect answer itself
// as the result, without failure (Go's http.ErrUseLastResponse).
inline const base::Error ErrUseLastResponse = base::NewError("net/http: use last response");

// Decides whether to follow a redirect: req is the request about to be sent, via the
// requests made so far, oldest first. A nil Error follows it; any other stops the call,
// which fails with that error (wrapped with the method and the redirect target, and with
// ErrOutcomeUnknown of net/outcome.h: the refused request was received and answered with a
// redirect rather than a verdict).
using RedirectPolicy =
    std::function<base::Error(const Request& req, const std::vector<Request>& via)>;

// Go's default: follow up to 10 redirects, then fail with "stopped after 10 redirects".
base::Error DefaultRedirectPolicy(const Request& req, const std::vector<Request>& via);

// The process-wide default transport (a CurlTransport with default options), created on
// first use and shared by every client that is given none.
std::shared_ptr<Transport> DefaultTransport();

class Client {
 public:
  struct Options {
    std::shared_ptr<Transport> transport;  // null: DefaultTransport()
    base::Duration timeout{};              // whole call, redirects included; 0: none
    RedirectPolicy check_redirect;         // null: DefaultRedirectPolicy
    std::shared_ptr<CookieJar> jar;        // null: no cookies are kept or sent
  };

  Client();
  explicit Client(Options options);

  // Sends req, following redirects as the policy allows, and returns the final answer
  // whatever its status. Fails only when no final answer arrived.
  base::Result<Response> Do(const base::Context& ctx, Request req) const;
  base::Result<Response> Get(const base::Context& ctx, std::string url) const;
  base::Result<Response> Post(const base::Context& ctx, std::string url,
                              std::string_view content_type, std::string body) const;

  // The transport requests go through (the default one when none was given).
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  base::Duration timeout() const { return timeout_; }
  const std::shared_ptr<CookieJar>& jar() const { return jar_; }
  // True when the client was built with a redirect policy of its own.
  bool has_redirect_policy() const { return static_cast<bool>(check_redirect_); }

 private:
  base::Result<Response> send(const base::Context& ctx, Request& req) const;

  std::shared_ptr<Transport> transport_;
  base::Duration timeout_{};
  RedirectPolicy check_redirect_;
  std::shared_ptr<CookieJar> jar_;
};

// Go's url.Error operation name for a method: "Get", "Post", "Delete"...
std::string MethodOp(std::string_view method);

}  // namespace zelvor::net
