/*
 * Holds the HTTP side that the AI providers share. An address built by APIURL goes into post or
 * checkHealth, which let the concrete provider add its key headers through authorize and then send
 * one request. A POST answered with anything but 200 passes through detail::APIError, which takes
 * the key out of the body, shortens it, redacts it and marks 429 and 5xx as retryable. The clients
 * built here share one redirect policy that refuses whatever the target. SSELines cuts a finished
 * event-stream body into lines.
 */
#include "llm/provider.h"

#include "base/format.h"
#include "base/redact.h"
#include "base/strings.h"
#include "net/url.h"
#include "timeutil/timeutil.h"

namespace zelvor::llm {

std::string RetryableError::Text() const {
  return base::Sprintf("retryable error (status %d): %v", StatusCode, Err);
}

base::Error NewRetryableError(int status_code, base::Error err) {
  // Copied before err is moved into the record: the same error serves both as the Err field and as
  // the cause that the error chain exposes.
  base::Error cause = err;
  return base::NewTypedError(RetryableError{.StatusCode = status_code, .Err = std::move(err)},
                             {std::move(cause)});
}

namespace {

// An address that does not parse gives an empty host, so the refusal text can still be built.
std::string hostOf(const std::string& url) {
  auto u = net::Url::Parse(url);
  return u ? u->host : std::string();
}

}  // namespace

// Returns an error on every call, so even a redirect within the same host is refused. via may be
// empty, and back() on an empty vector is undefined, hence the test.
base::Error refuseAIRedirect(const net::Request& req, const std::vector<net::Request>& via) {
  return base::Errorf(
      "refusing to follow a redirect from %s to %s: an AI provider's API must not redirect, and "
      "following it would send your AI key and prompt to a host you did not choose",
      via.empty() ? std::string() : hostOf(via.back().url), hostOf(req.url));
}

net::Client DefaultHTTPClient() {
  return net::Client(
      net::Client::Options{.timeout = 60 * base::Second, .check_redirect = refuseAIRedirect});
}

net::Client RefusingAIRedirects(const net::Client& client) {
  return net::Client(net::Client::Options{.transport = client.transport(),
                                          .timeout = client.timeout(),
                                          .check_redirect = refuseAIRedirect,
                                          .jar = client.jar()});
}

std::string APIURL(std::string_view base, std::string_view versioned_path) {
  // Captures base by reference and shortens the view itself; the caller's text is untouched.
  auto trimSlashes = [&base] {
    while (base.ends_with('/')) base.remove_suffix(1);
  };
  trimSlashes();
  // The version the path brings is dropped from the base that already names it, in any case:
  // a user who typed "/V1" means the same API, and "/V1/v1/..." is served by none.
  const std::size_t slash = versioned_path.find('/', 1);
  const std::string_view version = versioned_path.substr(0, slash);
  if (!version.empty() && base.size() >= version.size() &&
      base::EqualFold(base.substr(base.size() - version.size()), version)) {
    base.remove_suffix(version.size());
    trimSlashes();
  }
  return std::string(base) + std::string(versioned_path);
}

ProviderCore::ProviderCore(std::string api_key, std::string base_url, std::string model)
    : apiKey_(std::move(api_key)),
      baseURL_(std::move(base_url)),
      httpClient_(DefaultHTTPClient()),
      model_(std::move(model)) {}

base::Result<net::Response> ProviderCore::post(const base::Context& ctx, std::string url,
                                               std::string body, bool stream) const {
  net::Request hreq;
  hreq.method = "POST";
  hreq.url = std::move(url);
  // Parsed only to reject a bad address under its own error text; the request keeps the string. It
  // reads hreq.url because url has been moved from.
  if (auto u = net::Url::Parse(hreq.url); !u) {
    return base::Unexpected(base::Errorf("failed to create request: %w", u.error()));
  }
  hreq.headers.Set("Content-Type", "application/json");
  authorize(hreq.headers);
  if (stream) hreq.headers.Set("Accept", "text/event-stream");
  hreq.body = std::move(body);
  auto resp = httpClient_.Do(ctx, std::move(hreq));
  if (!resp) return base::Unexpected(base::Errorf("HTTP request failed: %w", resp.error()));
  // Only 200 counts as success here; 201 or 204 becomes an API error too.
  if (resp->status != 200) return base::Unexpected(detail::APIError(Name(), *resp, apiKey_));
  return resp;
}

base::Result<void> ProviderCore::checkHealth(const base::Context& ctx, std::string url,
                                             std::initializer_list<int> healthy) const {
  if (apiKey_.empty()) return base::Unexpected(base::Errorf("%s API key not configured", Name()));
  net::Request hreq;
  hreq.method = "GET";
  hreq.url = std::move(url);
  if (auto u = net::Url::Parse(hreq.url); !u) return base::Unexpected(u.error());
  authorize(hreq.headers);
  auto resp = httpClient_.Do(ctx, std::move(hreq));
  if (!resp) {
    return base::Unexpected(base::Errorf("%s health check failed: %w", Name(), resp.error()));
  }
  // Each provider passes the statuses that prove its API answered, so a status other than 200 can
  // count as healthy. The failure text gives the status alone, without the body.
  for (int ok : healthy) {
    if (resp->status == ok) return {};
  }
  return base::Unexpected(base::Errorf("%s health check returned %d", Name(), resp->status));
}

namespace detail {

std::string StatusLine(const net::Response& resp) {
  const std::string reason = resp.reason.empty() ? net::StatusText(resp.status) : resp.reason;
  return base::Sprintf("%d %s", resp.status, reason);
}

std::string BodyWithoutKey(std::string_view body, std::string_view api_key) {
  if (api_key.empty()) return std::string(body);
  return base::ReplaceAll(body, api_key, "[REDACTED]");
}

std::string QuotedErrorBody(std::string_view body, std::string_view api_key) {
  // The key goes first, while the body is whole: after the cut, a key lying across the limit would
  // leave a fragment that no longer matches.
  const std::string plain = BodyWithoutKey(body, api_key);
  if (plain.size() <= base::kMaxQuotedBody) return base::RedactSecrets(plain);
  const std::string quoted = base::QuotedBody(plain);
  constexpr std::string_view kCut = "... (truncated)";
  // The marker is taken off before redaction and put back after, so the redactor sees only body
  // text and cannot alter the marker. This relies on QuotedBody ending a shortened text with
  // exactly kCut.
  return base::RedactSecrets(std::string_view(quoted).substr(0, quoted.size() - kCut.size())) +
         std::string(kCut);
}

base::Error APIError(std::string_view provider, const net::Response& resp,
                     std::string_view api_key) {
  base::Error err = base::Errorf("%s API error: %s - %s", provider, StatusLine(resp),
                                 QuotedErrorBody(resp.body, api_key));
  if (resp.status == 429 || resp.status >= 500) return NewRetryableError(resp.status, err);
  return err;
}

// The views point into body's storage, so that text must outlive the result. Blank lines are kept,
// but a final line feed adds none: "a\r\n\nb\n" gives "a", "" and "b".
base::Result<std::vector<std::string_view>> SSELines(std::string_view body) {
  constexpr std::size_t kMaxSSELine = 1 << 20;  // a longer line fails rather than grows
  std::vector<std::string_view> lines;
  while (!body.empty()) {
    const std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // Measured before the carriage return is dropped, so that byte counts towards the limit; a
    // line of exactly 1 MiB passes.
    if (line.size() > kMaxSSELine) {
      return base::Unexpected(base::NewError("bufio.Scanner: token too long"));
    }
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::int64_t MillisSince(const base::Time& start) {
  return timeutil::Now().Sub(start).Milliseconds();
}

}  // namespace detail

}  // namespace zelvor::llm
