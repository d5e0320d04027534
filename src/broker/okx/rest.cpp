/*
 * Builds, signs and sends one OKX request at a time and turns the answer into the envelope's data
 * text or a failure. Do drives the work: prefix and Host supply the wording of failures,
 * okxTimestamp and okxSign the credential headers, and okxEnvelope the first decoding of the
 * answer. A refusal becomes an OKXAPIError, whose Text adds the hint from okxHint. For order
 * calls, unknownWhen marks the failures that leave open whether the venue acted. The options are
 * fixed once the constructor has run, so calls share no changing state here.
 */
#include "broker/okx/rest.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "broker/venue_transport.h"
#include "broker/verdicts.h"
#include "net/outcome.h"
#include "net/url.h"

namespace zelvor::broker::okx {

namespace {

namespace json = base::json;

constexpr base::Duration kClientTimeout = base::Second * 15;
// An answer is read only this far; a longer one is cut and then normally fails to parse.
constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

// A missing field leaves its member empty, so an answer without "code" decodes and later counts as
// a refusal, while a numeric code fails the decoding. Data stays raw because its shape depends on
// the endpoint; Do reads it as order rows only after a refusal.
struct okxEnvelope {
  std::string Code;
  std::string Msg;
  json::RawMessage Data;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("code", &okxEnvelope::Code),
                                                      json::Field("msg", &okxEnvelope::Msg),
                                                      json::Field("data", &okxEnvelope::Data));
};

constexpr std::string_view kRateLimitCode = "50011";

base::Error unknownWhen(bool unknown, base::Error err) {
  return unknown ? net::WithOutcomeUnknown(err) : err;
}

}  // namespace

bool okxOutcomeUnknownCode(std::string_view code) { return code == "50004" || code == "51016"; }

// Rows are tried in order and either code may match, so code "50119" with scode "50011" gives the
// rate-limit hint.
std::string okxHint(std::string_view code, std::string_view scode, std::string_view host) {
  auto matches = [&](std::string_view c) { return code == c || scode == c; };
  if (matches("50011")) {
    return "OKX rate limit reached; do not resend an order that was already sent, wait and read "
           "its state";
  }
  if (matches("50119")) {
    return base::Sprintf(
        "the API key does not exist on %s; an OKX key belongs to one region's host (global / eea "
        "/ us), so check the connection's base URL",
        host);
  }
  if (matches("54094")) return "OKX is holding this account in a cool-off; retry later";
  return "";
}

// Code is printed even when empty, which leaves two spaces, as in "code  odd".
std::string OKXAPIError::Text() const {
  std::string s = base::Sprintf("okx %s on %s: code %s", Path, Host, Code);
  if (!Msg.empty()) s += base::Sprintf(" %s", Msg);
  if (!SCode.empty()) s += base::Sprintf(" (order sCode %s %s)", SCode, SMsg);
  if (std::string hint = okxHint(Code, SCode, Host); !hint.empty()) s += ": " + hint;
  return s;
}

// The parts are joined without separators, so each must be byte for byte what is sent.
std::string okxSign(std::string_view secret, std::string_view timestamp, std::string_view method,
                    std::string_view requestPath, std::string_view body) {
  std::string prehash;
  prehash.reserve(timestamp.size() + method.size() + requestPath.size() + body.size());
  prehash.append(timestamp).append(method).append(requestPath).append(body);
  return base::base64::StdEncoding.EncodeToString(base::HmacSha256(secret, prehash));
}

// UTC() must come first because the layout ends in a fixed Z: 14:30 at +2 h has to print as 12:30.
std::string okxTimestamp(const base::Time& t) { return t.UTC().Format("2006-01-02T15:04:05.000Z"); }

std::shared_ptr<const net::Client> NewOKXHTTPClient() { return NewVenueHTTPClient(kClientTimeout); }

// Filling in the client here lets Do use it without a null check.
RestClient::RestClient(Options options) : o_(std::move(options)) {
  if (!o_.client) o_.client = NewOKXHTTPClient();
}

std::string RestClient::prefix() const {
  switch (o_.variant) {
    case Variant::kSwap:
      return "okx";
    case Variant::kInverse:
      return "okx_inverse";
    case Variant::kSpot:
      return "okx_spot";
    case Variant::kXPerp:
      return "okx_xperp";
  }
  return "okx";
}

std::string RestClient::Host() const {
  base::Result<net::Url> u = net::Url::Parse(o_.baseURL);
  if (u && !u->host.empty()) return u->host;
  return o_.baseURL;
}

base::Result<std::string> RestClient::Do(const base::Context& ctx, std::string_view method,
                                         const std::string& requestPath,
                                         const std::optional<std::string>& body, bool sign,
                                         Call call) const {
  const bool swap = o_.variant == Variant::kSwap;
  const std::string pfx = prefix();

  net::Request req;
  req.method = std::string(method);
  req.url = o_.baseURL + requestPath;
  // The parsed URL serves only as a check; the text itself is sent. A failure here comes before
  // anything goes out, so it carries no unknown outcome.
  if (base::Result<net::Url> u = net::Url::Parse(req.url); !u) {
    return base::Unexpected(base::Errorf("%s: build request: %w", pfx, u.error()));
  }
  // The swap connector sends any body it is given; the others send an empty one as none.
  const bool hasBody = body.has_value() && (swap || !body->empty());
  if (hasBody) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json");
  }
  if (sign) {
    // Taken once and used for both the signature and the header, since the two must agree.
    const std::string ts = okxTimestamp(VenueNow());
    req.headers.Set("OK-ACCESS-KEY", o_.apiKey);
    req.headers.Set("OK-ACCESS-SIGN",
                    okxSign(o_.apiSecret, ts, method, requestPath, hasBody ? *body : ""));
    req.headers.Set("OK-ACCESS-TIMESTAMP", ts);
    req.headers.Set("OK-ACCESS-PASSPHRASE", o_.passphrase);
  }
  if (o_.demo) req.headers.Set("x-simulated-trading", "1");

  // Both wordings wrap the client's error with %w, so its causes can still be found in the chain.
  base::Result<net::Response> resp = o_.client->Do(ctx, std::move(req));
  if (!resp) {
    if (swap) return base::Unexpected(base::Errorf("okx request failed: %w", resp.error()));
    return base::Unexpected(base::Errorf("%s: request failed: %w", pfx, resp.error()));
  }
  std::string raw = std::move(resp->body);
  if (raw.size() > kMaxAnswerBytes) raw.resize(kMaxAnswerBytes);
  const int status = resp->status;
  const std::string host = Host();
  // For an order: a 5xx came from the venue or a gateway after the request went out, and an
  // accepted answer that cannot be read carries the verdict nobody saw.
  const bool order = call == Call::kOrder;
  const bool serverFailed = status >= 500;

  base::Result<okxEnvelope> env = json::Unmarshal<okxEnvelope>(raw);
  if (!env) {
    // Without a readable envelope only the status can decide: for an order, 200 and 503 leave the
    // outcome open, while 403 counts as a refusal.
    const bool unknown = order && (status < 400 || serverFailed);
    if (swap) {
      return base::Unexpected(
          unknownWhen(unknown, base::Errorf("okx %s on %s: HTTP %d with a non-JSON body (%s)",
                                            requestPath, host, status, truncateVenueBody(raw))));
    }
    // The other variants return a typed error with an empty Code, so callers can still read Status
    // from it.
    return base::Unexpected(unknownWhen(
        unknown,
        OKXAPIError{
            .Host = host, .Path = requestPath, .Msg = truncateVenueBody(raw), .Status = status}
            .Err()));
  }
  // 50011 is the venue's own rate-limit code, so an HTTP 429 carries its hint whatever the
  // envelope says.
  if (swap && status == 429) {
    // This runs after decoding, so an HTML 429 has already failed as non-JSON, and before the code
    // check, so a 429 with code "0" cannot pass as success.
    return base::Unexpected(OKXAPIError{
        .Host = host, .Path = requestPath, .Code = "50011", .Msg = "HTTP 429", .Status = 429}
                                .Err());
  }
  if (env->Code == "0") {
    // Only swap lets the HTTP status overrule code "0"; for the others a 500 with code "0" returns
    // its data.
    if (swap && status >= 400) {
      return base::Unexpected(
          unknownWhen(order && serverFailed, base::Errorf("okx %s on %s: HTTP %d: %s", requestPath,
                                                          host, status, truncateVenueBody(raw))));
    }
    // Row codes are not looked at on this path, so any sCode in the data is left to the caller.
    return env->Data.Text();
  }
  OKXAPIError apiErr{
      .Host = host, .Path = requestPath, .Code = env->Code, .Msg = env->Msg, .Status = status};
  // Data that is not a list of rows, such as {"a":"b"}, is no extra failure: SCode and SMsg just
  // stay empty. Only the first row is reported.
  if (base::Result<std::vector<okxOrderAck>> rows =
          json::Unmarshal<std::vector<okxOrderAck>>(env->Data.Text());
      rows && !rows->empty()) {
    apiErr.SCode = (*rows)[0].SCode;
    apiErr.SMsg = (*rows)[0].SMsg;
  }
  // A rate limit in either code settles the outcome, even on a 5xx: a 503 with 50011 is not marked
  // unknown, while a 400 with 50004 is.
  const bool rateLimited = apiErr.Code == kRateLimitCode || apiErr.SCode == kRateLimitCode;
  const bool unknown =
      order && !rateLimited &&
      (serverFailed || okxOutcomeUnknownCode(apiErr.Code) || okxOutcomeUnknownCode(apiErr.SCode));
  return base::Unexpected(unknownWhen(unknown, apiErr.Err()));
}

}  // namespace zelvor::broker::okx
