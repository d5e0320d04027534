#include "llm/provider.h"

#include "base/format.h"
#include "base/strings.h"
#include "timeutil/timeutil.h"

namespace zelvor::llm {

std::string RetryableError::Text() const {
  return base::Sprintf("retryable error (status %d): %v", StatusCode, Err);
}

base::Error NewRetryableError(int status_code, base::Error err) {
  base::Error cause = err;
  return base::NewTypedError(RetryableError{.StatusCode = status_code, .Err = std::move(err)},
                             {std::move(cause)});
}

net::Client DefaultHTTPClient() {
  return net::Client(net::Client::Options{.timeout = 60 * base::Second});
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

base::Error APIError(std::string_view provider, const net::Response& resp,
                     std::string_view api_key) {
  base::Error err = base::Errorf("%s API error: %s - %s", provider, StatusLine(resp),
                                 BodyWithoutKey(resp.body, api_key));
  if (resp.status == 429 || resp.status >= 500) return NewRetryableError(resp.status, err);
  return err;
}

std::int64_t MillisSince(const base::Time& start) {
  return timeutil::Now().Sub(start).Milliseconds();
}

}  // namespace detail

}  // namespace zelvor::llm
