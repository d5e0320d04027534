/*
 * Replaces secrets by a marker in requests and responses, and holds the JSON helpers that the
 * matcher shares. normalizeVenueRequest is the common part: both interaction scrubbers call it,
 * and so does the matcher when it builds a key, so recorded and live requests are reduced alike.
 * The response side differs by caller, with its own list of JSON fields for each. The body helpers
 * return their input unchanged when it does not parse or does not hold the field, which lets them
 * be chained over bodies of unknown form.
 */
#include "vcr/redact.h"

#include <array>
#include <utility>

#include "base/strings.h"
#include "base/text.h"
#include "net/url.h"

namespace zelvor::vcr {

namespace {

namespace json = base::json;

// Applied to requests and responses alike. Cookie and Set-Cookie are not listed because they are
// rewritten separately, keeping the cookie names.
constexpr std::array<std::string_view, 27> kVenueSensitiveHeaders = {"Authorization",
                                                                     "X-Api-Key",
                                                                     "Api-Key",
                                                                     "Api-Sign",
                                                                     "Apikey",
                                                                     "Authent",
                                                                     "X-Mbx-Apikey",
                                                                     "X-Mexc-Apikey",
                                                                     "X-Bapi-Api-Key",
                                                                     "X-Bapi-Sign",
                                                                     "Kc-Api-Key",
                                                                     "Kc-Api-Sign",
                                                                     "Kc-Api-Passphrase",
                                                                     "Ok-Access-Key",
                                                                     "Ok-Access-Sign",
                                                                     "Ok-Access-Passphrase",
                                                                     "Signature",
                                                                     "Apca-Api-Key-Id",
                                                                     "Apca-Api-Secret-Key",
                                                                     "X-Ig-Api-Key",
                                                                     "Cst",
                                                                     "X-Security-Token",
                                                                     "X-Phemex-Access-Token",
                                                                     "X-Phemex-Request-Signature",
                                                                     "X-Csrf-Token",
                                                                     "Stripe-Signature",
                                                                     "Idempotency-Key"};

// Redacted in requests only; responses keep these headers.
constexpr std::array<std::string_view, 6> kVenueSignedHeaders = {
    "Nonce",        "X-Bapi-Timestamp",        "Kc-Api-Timestamp",
    "Request-Time", "X-Phemex-Request-Expiry", "Ok-Access-Timestamp"};

// venueSecretParams followed by venueSignedParams, applied as one list.
constexpr std::array<std::string_view, 6> kVenueParams = {
    "client_id", "client_secret", "username", "password", "identifier", "signature"};

// Looked up in request bodies that hold a JSON object; form bodies go through kVenueParams
// instead.
constexpr std::array<std::string_view, 3> kVenueSecretRequestJSON = {"identifier", "password",
                                                                     "username"};

constexpr std::array<std::string_view, 2> kVenueSecretResponseJSON = {"access_token",
                                                                      "refresh_token"};

constexpr std::array<std::string_view, 13> kAIResponseFields = {
    "webhook_secret", "client_secret", "number",        "cvc", "last4",
    "fingerprint",    "exp_month",     "exp_year",      "iin", "funding",
    "email",          "receipt_email", "customer_email"};

// Three groups: the tag up to the opening quote, the token, and the closing quote. The pattern
// expects id before content, and [^>] keeps the match inside one tag.
const base::Regexp& venueCSRFMeta() {
  static const base::Regexp re = base::Regexp::MustCompile(
      R"re((?i)(<meta[^>]+id=["']csrf-token["'][^>]*content=["'])([^"']+)(["']))re");
  return re;
}

const std::string kMarker(kRedactedMarker);

// Replaces the header's values by the marker when its first value is not empty.
void redactHeader(ValueMap& headers, std::string_view name) {
  // Returning here keeps a header that carried no value from being shown as if it had held a
  // secret.
  if (HeaderGet(headers, name).empty()) return;
  HeaderSet(headers, name, {kMarker});
}

// Keeps the cookie's name but replaces its value and attributes: "sid=abc; Secure" becomes sid
// with the marker, then "; Path=/; HttpOnly". A line with no name before "=" is given the name
// "session".
std::string setCookieLine(std::string_view value) {
  std::size_t eq = value.find('=');
  if (eq != std::string_view::npos && eq > 0) {
    return std::string(value.substr(0, eq)) + "=" + kMarker + "; Path=/; HttpOnly";
  }
  return "session=" + kMarker + "; Path=/; HttpOnly";
}

}  // namespace

// Looks only at the first non-blank character, so true does not promise that the text parses.
bool looksLikeJSON(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  return !t.empty() && (t.front() == '{' || t.front() == '[');
}

// When the end of a leading object or array is found, only that slice is parsed and text after it
// is ignored. Otherwise the whole text goes to the parser, so the caller gets its result or its
// error.
base::Result<json::Value> firstJSONValue(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && (text[start] == '{' || text[start] == '[')) {
    std::size_t end = json::CompositeEnd(text, start);
    if (end != std::string_view::npos) return json::Parse(text.substr(start, end - start));
  }
  return json::Parse(text);
}

// Replaces a value by one of the same type, so that code reading the recording still finds a
// string, number or boolean. The search goes on after a hit, because the field may occur again
// deeper or in a sibling.
bool redactJSONField(json::Value& obj, std::string_view field) {
  if (!obj.IsObject()) return false;
  bool changed = false;
  for (const std::string& key : obj.Keys()) {
    json::Value* v = obj.Get(key);
    if (v == nullptr) continue;
    if (key == field) {
      if (v->IsString()) {
        *v = json::Value(kMarker);
        changed = true;
      } else if (v->IsNumber()) {
        *v = json::Value(0);
        changed = true;
      } else if (v->IsBool()) {
        *v = json::Value(false);
        changed = true;
      }
      continue;
    }
    if (v->IsObject()) {
      // The |= runs the call even when changed is already true; a short-circuiting || would skip
      // the remaining branches.
      changed |= redactJSONField(*v, field);
    } else if (v->IsArray()) {
      for (std::size_t i = 0; i < v->Size(); ++i) {
        json::Value* el = v->At(i);
        if (el != nullptr && el->IsObject()) changed |= redactJSONField(*el, field);
      }
    }
  }
  return changed;
}

std::string scrubJSONField(std::string_view body, std::string_view field) {
  auto v = firstJSONValue(body);
  if (!v || !v->IsObject()) return std::string(body);
  // Without a replacement the original text is returned, keeping its spacing and member order;
  // only a changed body is written out again in sorted form.
  if (!redactJSONField(*v, field)) return std::string(body);
  auto out = v->DumpSorted();
  if (!out) return std::string(body);
  return *out;
}

std::string scrubFormField(std::string_view body, std::string_view name) {
  auto q = net::ParseQuery(body);
  // Tested first so that a body without the field is not re-encoded, which could alter its order
  // or escapes.
  if (!q || q->Get(name).empty()) return std::string(body);
  q->Set(name, kMarker);
  return q->Encode();
}

// "a=1; b=2" keeps both names and gets the marker for each value, so the recording still shows
// which cookies were sent. A part with no name before "=" is passed through.
std::string redactCookieLine(std::string_view line) {
  std::vector<std::string> parts;
  for (const std::string& raw : base::Split(line, ";")) {
    std::string_view part = base::TrimSpace(raw);
    std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      parts.push_back(std::string(part.substr(0, eq)) + "=" + kMarker);
    } else {
      parts.emplace_back(part);
    }
  }
  return base::Join(parts, "; ");
}

// Works in place, so a caller that needs the original must pass a copy, as venueRequestKey does.
// Recorded requests come through again when their keys are built, so a value that is already the
// marker has to stay the marker.
void normalizeVenueRequest(CassetteRequest& req) {
  for (auto name : kVenueSensitiveHeaders) redactHeader(req.headers, name);
  for (auto name : kVenueSignedHeaders) redactHeader(req.headers, name);

  if (auto it = FindHeader(req.headers, "Cookie"); it != req.headers.end()) {
    // The new lines are collected first because it points into the header map that HeaderSet
    // changes.
    std::vector<std::string> lines;
    for (const auto& v : it->second) lines.push_back(redactCookieLine(v));
    HeaderSet(req.headers, "Cookie", std::move(lines));
  }

  if (!req.body.empty()) {
    std::string body = req.body;
    for (auto f : kVenueSecretRequestJSON) body = scrubJSONField(body, f);
    // Form scrubbing is kept away from JSON, since a JSON text with "=" and "&" inside could be
    // taken for parameters and re-encoded.
    if (!looksLikeJSON(body)) {
      for (auto p : kVenueParams) body = scrubFormField(body, p);
    }
    req.body = std::move(body);
  }

  for (auto p : kVenueParams) {
    auto it = req.form.find(std::string(p));
    if (it != req.form.end() && !it->second.empty() && !it->second.front().empty()) {
      it->second = {kMarker};
    }
  }

  auto u = net::Url::Parse(req.url);
  if (u && !u->raw_query.empty()) {
    net::Values q = u->Query();
    bool replaced = false;
    for (auto p : kVenueParams) {
      std::string first = q.Get(p);
      // A parameter that already holds the marker does not count as a replacement, so a redacted
      // URL keeps its exact text.
      if (!first.empty() && first != kMarker) {
        q.Set(p, kMarker);
        replaced = true;
      }
    }
    // The URL is rebuilt only after a replacement; encoding it regardless could reorder the
    // parameters of requests that carry no secret.
    if (replaced) {
      u->raw_query = q.Encode();
      req.url = u->String();
    }
  }
}

void scrubSetCookie(CassetteResponse& resp) {
  auto it = FindHeader(resp.headers, "Set-Cookie");
  if (it == resp.headers.end() || it->second.empty()) return;
  std::vector<std::string> lines;
  for (const auto& v : it->second) lines.push_back(setCookieLine(v));
  HeaderSet(resp.headers, "Set-Cookie", std::move(lines));
}

void scrubVenueResponse(CassetteResponse& resp) {
  // A login answer hands the session out in headers (IG's CST and X-SECURITY-TOKEN): they are
  // as secret in the answer as in the requests that carry them back.
  for (auto name : kVenueSensitiveHeaders) redactHeader(resp.headers, name);
  if (!resp.body.empty()) {
    std::string body = resp.body;
    // Each pass takes the previous one's output, so both fields can be replaced in one body. An
    // HTML page is not a JSON object and reaches the pattern below unchanged.
    for (auto f : kVenueSecretResponseJSON) body = scrubJSONField(body, f);
    // Groups 1 and 3 put the tag back around the replaced token.
    body = venueCSRFMeta().ReplaceAll(body, "${1}[REDACTED]${3}");
    resp.body = std::move(body);
  }
  scrubSetCookie(resp);
}

void scrubVenueInteraction(Interaction& in) {
  normalizeVenueRequest(in.request);
  scrubVenueResponse(in.response);
}

// Treats the request like scrubVenueInteraction but scrubs the response with kAIResponseFields,
// and does not look for the access tokens or the CSRF tag.
void scrubSensitiveData(Interaction& in) {
  normalizeVenueRequest(in.request);
  for (auto name : kVenueSensitiveHeaders) redactHeader(in.response.headers, name);
  redactHeader(in.response.headers, "X-Ratelimit-Remaining");
  if (!in.response.body.empty()) {
    std::string body = in.response.body;
    // Numbers in these fields become 0, so an integer exp_month of 12 is stored as 0 rather than
    // as the marker text.
    for (auto f : kAIResponseFields) body = scrubJSONField(body, f);
    in.response.body = std::move(body);
  }
  scrubSetCookie(in.response);
}

}  // namespace zelvor::vcr
