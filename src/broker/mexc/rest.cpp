/*
 * Builds the MEXC connector, then signs, sends and judges its HTTP calls. Both factories pass
 * through newMEXCConnector, which settles the base URL and the defaults before the options run.
 * Calls enter by doRequest or doOrderRequest and meet in exchange, which signs the parameter text,
 * sends it and unwraps the venue's envelope down to its data. The two entries differ in one flag:
 * on the order path, an answer that leaves the order's fate open is marked with
 * net::WithOutcomeUnknown, so that a caller can tell it from a refusal.
 */
#include <algorithm>
#include <cctype>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "broker/mexc/mexc.h"
#include "broker/venue_transport.h"
#include "broker/verdicts.h"
#include "net/outcome.h"

namespace zelvor::broker::mexc {

namespace {

namespace json = base::json;

constexpr base::Duration kClientTimeout = base::Second * 15;
// "Excessive frequency of requests": the venue took nothing.
constexpr std::int64_t kRateLimitCode = 510;
// The venue's transient network error: nothing can be concluded about the request.
constexpr std::int64_t kTransientCode = 9999;

}  // namespace

// A code without a hint gives an empty string, and MEXCAPIError::Error then leaves out the
// parentheses.
std::string MEXCHint(std::int64_t code) {
  switch (code) {
    case 401:
      return "not logged in or the login has expired (MEXC's error table)";
    case 402:
      return "the API key has expired: create a new one; MEXC's API docs say keys expire after "
             "90 days when no IP whitelist is configured";
    case 600:
      return "a request parameter was rejected: check the body shape (observed live for a wrong "
             "body shape on /stoporder/cancel)";
    case 602:
      return "the signature did not match: for a GET the query string must be signed too (sorted "
             "by key), for a POST the JSON body verbatim";
    case 1002:
      return "the contract is not activated (MEXC's error table)";
    case 2004:
      return "the order price is outside the venue's allowed range (observed live: a sell below "
             "the minimum price)";
    case 2009:
      return "no such position: it was closed, or the positionId names another position";
    case 2011:
      return "order quantity error (MEXC's error table)";
    case 2040:
      return "the order does not exist (MEXC's error table)";
    case 9999:
      return "MEXC's error table lists this as a transient network error: retry before "
             "concluding anything about the account";
    default:
      return "";
  }
}

std::string MEXCAPIError::Error() const {
  if (!Hint.empty()) return base::Sprintf("mexc %s: code %d: %s (%s)", Path, Code, Message, Hint);
  return base::Sprintf("mexc %s: code %d: %s", Path, Code, Message);
}

// The three pieces are joined without separators in this fixed order, and the HMAC-SHA256 is
// written as hex. One changed byte in paramString gives another signature, so the caller must pass
// exactly the text it sends.
std::string mexcSign(std::string_view secret, std::string_view apiKey, std::string_view timestampMs,
                     std::string_view paramString) {
  std::string msg;
  msg.reserve(apiKey.size() + timestampMs.size() + paramString.size());
  msg.append(apiKey).append(timestampMs).append(paramString);
  return base::hex::EncodeToString(base::HmacSha256(secret, msg));
}

// Values are joined as they are, without percent-escaping: symbol=BTC_USDT and page_num=1 give
// "page_num=1&symbol=BTC_USDT". The same string is both signed and put in the URL, so callers must
// pass values that need no escaping.
std::string mexcSortedQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {  // std::map iterates in ascending byte order
    if (!out.empty()) out += '&';
    out.append(k).append("=").append(v);
  }
  return out;
}

// Only the start of the trimmed, lower-cased text counts, so JSON that carries "<html>" inside a
// string does not match.
bool looksLikeHTML(std::string_view body) {
  std::string s = base::ToLower(base::TrimSpace(body));
  return s.starts_with("<html") || s.starts_with("<!doctype");
}

// Reads an id the same way whether it came as 7 or as "7". Null, blank text, a broken string, an
// object and an array all give "", so the caller cannot tell these apart.
std::string mexcScalarString(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return "";
  if (t.front() == '"') {
    base::Result<std::string> s = json::Unmarshal<std::string>(t);
    if (!s) return "";
    return std::string(base::TrimSpace(*s));
  }
  if (t.find_first_of("{}[]") != std::string_view::npos) return "";
  // No numeric conversion takes place, so a 19-digit id keeps all its digits, where a double would
  // round it.
  return std::string(t);
}

base::Result<void> MEXCRefuseTestnet(bool isTestnet) {
  if (isTestnet) return base::Unexpected(ErrMEXCNoTestnet);
  return {};
}

// A null client leaves the one already set in place.
MEXCOption WithMEXCHTTPClient(std::shared_ptr<const net::Client> client) {
  return [client = std::move(client)](MEXCConnector& c) {
    if (client) c.client_ = RefusingRedirects(client);
  };
}

// The connector keeps only the pointer, so the caller must keep the clock alive for as long as the
// connector uses it.
MEXCOption withMEXCClock(const ReadbackClock* clock) {
  return [clock](MEXCConnector& c) { c.clock_ = clock; };
}

// Does not check the credentials, because the public connector passes empty ones.
base::Result<std::unique_ptr<MEXCConnector>> newMEXCConnector(std::string apiKey,
                                                              std::string apiSecret,
                                                              std::string_view baseURL,
                                                              const std::vector<MEXCOption>& opts) {
  // exchange joins the base and a path that starts with "/" by plain concatenation, so trailing
  // slashes have to go here.
  std::string base = TrimBaseURL(std::string(base::TrimSpace(baseURL)));
  if (base.empty()) base = std::string(kMEXCDefaultBaseURL);
  // The host is compared in lower case, so any spelling of it is refused, while the message quotes
  // the URL as it was given.
  if (base::Contains(base::ToLower(base), kMEXCContractWebHost)) {
    return base::Unexpected(base::Errorf(
        "MEXC base URL %s serves reads but CDN-blocks /order/create with an HTML 403; use %s", base,
        kMEXCDefaultBaseURL));
  }
  std::unique_ptr<MEXCConnector> c(new MEXCConnector());
  c->apiKey_ = std::move(apiKey);
  c->apiSecret_ = std::move(apiSecret);
  c->baseURL_ = std::move(base);
  c->client_ = NewVenueHTTPClient(kClientTimeout);
  c->fillReadback_ = FillReadback{
      .Venue = "mexc", .Attempts = 3, .Pause = base::Second * 2, .Budget = kMaxReadbackWait};
  // Options run after the defaults and in the order given, so the last one to set a field wins; an
  // empty option is skipped.
  for (const MEXCOption& opt : opts) {
    if (opt) opt(*c);
  }
  return c;
}

base::Result<std::unique_ptr<MEXCConnector>> NewMEXCConnector(std::string apiKey,
                                                              std::string apiSecret,
                                                              std::string_view baseURL,
                                                              const std::vector<MEXCOption>& opts) {
  if (base::TrimSpace(apiKey).empty() || base::TrimSpace(apiSecret).empty()) {
    return base::Unexpected(base::NewError("MEXC needs an API key and an API secret"));
  }
  return newMEXCConnector(std::move(apiKey), std::move(apiSecret), baseURL, opts);
}

// The empty key is what makes exchange leave out the authentication headers.
base::Result<std::unique_ptr<MEXCConnector>> NewMEXCPublicConnector(
    std::string_view baseURL, const std::vector<MEXCOption>& opts) {
  return newMEXCConnector("", "", baseURL, opts);
}

base::Result<void> MEXCConnector::Ping(const base::Context& ctx) {
  base::Result<std::string> r = doRequest(ctx, "GET", "/api/v1/contract/ping", {}, std::nullopt);
  if (!r) return base::Unexpected(r.error());
  return {};
}

// Uses a private read as the probe and drops its data, so an account with no assets passes too.
base::Result<void> MEXCConnector::ValidateCredentials(const base::Context& ctx) {
  base::Result<std::string> r =
      doRequest(ctx, "GET", "/api/v1/private/account/assets", {}, std::nullopt);
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<std::string> MEXCConnector::doRequest(
    const base::Context& ctx, std::string_view method, std::string_view path,
    const std::map<std::string, std::string>& params,
    const std::optional<std::string>& jsonBody) const {
  return exchange(ctx, method, path, params, jsonBody, false);
}

base::Result<std::string> MEXCConnector::doOrderRequest(
    const base::Context& ctx, std::string_view method, std::string_view path,
    const std::map<std::string, std::string>& params,
    const std::optional<std::string>& jsonBody) const {
  return exchange(ctx, method, path, params, jsonBody, true);
}

base::Result<std::string> MEXCConnector::exchange(const base::Context& ctx, std::string_view method,
                                                  std::string_view path,
                                                  const std::map<std::string, std::string>& params,
                                                  const std::optional<std::string>& jsonBody,
                                                  bool order) const {
  // Taken once, so that the Request-Time header and the signature carry the same milliseconds.
  const std::string ts = base::Sprintf("%d", VenueNow().UnixMilli());
  net::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  std::string paramText;
  const bool hasBody = method == "POST" && jsonBody.has_value();
  // A POST ignores params and any other method ignores jsonBody; paramText ends up as whichever
  // text is really sent.
  if (method == "POST") {
    if (hasBody) {
      paramText = *jsonBody;
      req.body = *jsonBody;
    }
  } else {
    paramText = mexcSortedQuery(params);
    if (!paramText.empty()) req.url += "?" + paramText;
  }
  if (!apiKey_.empty()) {
    req.headers.Set("ApiKey", apiKey_);
    req.headers.Set("Request-Time", ts);
    req.headers.Set("Signature", mexcSign(apiSecret_, apiKey_, ts, paramText));
  }
  if (hasBody) req.headers.Set("Content-Type", "application/json");

  // The client builds and validates the request itself; a malformed URL or a refused
  // redirect comes back as a send failure.
  base::Result<net::Response> resp = client_->Do(ctx, std::move(req));
  // The order flag plays no part here. %w keeps the client's error in the chain, so an outcome
  // mark it already carries survives on both paths.
  if (!resp) {
    return base::Unexpected(base::Errorf("mexc %s: request failed: %w", path, resp.error()));
  }
  const int status = resp->status;
  const std::string& body = resp->body;
  // For an order: a 5xx came from the venue or a gateway after the request went out, and an
  // accepted answer that cannot be read carries the verdict nobody saw.
  const bool serverFailed = status >= 500;
  auto failed = [&](base::Error err, bool unknown) {
    if (order && unknown) err = net::WithOutcomeUnknown(err);
    return base::Unexpected(std::move(err));
  };

  // The envelope is read before the status is judged, so the venue's own code wins: a 429 carrying
  // code 9999 is reported as code 9999.
  base::Result<mexcEnvelope> env = json::Unmarshal<mexcEnvelope>(body);
  if (!env) {
    // Without an envelope only the status is left to go by: a 502 or an unreadable 200 leaves an
    // order open, a 403 or 429 does not.
    const bool unknown = serverFailed || status < 400;
    if (looksLikeHTML(body)) {
      // A gateway's error page after an order went out says nothing of where the order got.
      if (order && unknown) {
        return failed(base::Errorf("mexc %s: HTTP %d from a CDN, not the API (HTML body); the "
                                   "order may or may not have reached MEXC: %s",
                                   path, status, truncateVenueBody(body)),
                      true);
      }
      return base::Unexpected(base::Errorf(
          "mexc %s: HTTP %d from a CDN, not the API (HTML body) -- the request never reached "
          "MEXC; check the base URL is %s and not %s: %s",
          path, status, kMEXCDefaultBaseURL, kMEXCContractWebHost, truncateVenueBody(body)));
    }
    return failed(base::Errorf("mexc %s: HTTP %d: failed to parse response: %s", path, status,
                               truncateVenueBody(body)),
                  unknown);
  }
  // Either sign of failure is enough: code 2009 fails even with success true, and success false
  // fails even with code 0.
  if (env->Code != 0 || !env->Success) {
    // The rate limit overrides the rest, so code 510 counts as not taken even under a 5xx. Code
    // 2005 on a 200 is a firm refusal, while 9999 on a 200 leaves the outcome open.
    const bool unknown =
        env->Code != kRateLimitCode && (serverFailed || env->Code == kTransientCode);
    return failed(MEXCAPIError{.Code = env->Code,
                               .Message = env->Message,
                               .Hint = MEXCHint(env->Code),
                               .Path = std::string(path)}
                      .Err(),
                  unknown);
  }
  // Reached when the envelope reports success but the status does not. A 500 still leaves an order
  // open, a 4xx does not.
  if (status >= 400) {
    return failed(base::Errorf("mexc %s: HTTP %d: %s", path, status, truncateVenueBody(body)),
                  serverFailed);
  }
  // This is the raw JSON text of data, quotes included for a string, and it is empty when the
  // envelope has no data.
  return env->Data.Text();
}

}  // namespace zelvor::broker::mexc
