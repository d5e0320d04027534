// Redaction of recorded traffic: the edits that replace credentials by "[REDACTED]" before a
// cassette or tape is written.
//
// Recordings outlive the process and are shared, so nothing that authenticates the user at a
// venue, at the cloud service or at an AI provider may reach one: secret and signature
// headers, cookies, secret form, query and JSON fields, tokens in answers and CSRF tokens in
// pages are replaced by the marker. The request step also runs in the replay matcher over
// copies of both the recorded and the live request, so a live request carrying the real
// secret matches the recording carrying the marker. Every step is idempotent and none fails.
// (base::RedactSecrets serves free text such as failure reasons; the structured rules here
// are field by field.)
//
// Thread-safety: the tables are immutable; each operation edits only the value it is given.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "vcr/cassette.h"

namespace zelvor::vcr {

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// Secret and signature headers, cookies, secret body fields, form and query parameters.
void normalizeVenueRequest(CassetteRequest& req);
// Secret headers (the request table: a login answer hands out session tokens), tokens in JSON
// bodies, CSRF tokens in HTML pages, cookies being set.
void scrubVenueResponse(CassetteResponse& resp);
// The "Set-Cookie" step of scrubVenueResponse.
void scrubSetCookie(CassetteResponse& resp);
// normalizeVenueRequest on the request, scrubVenueResponse on the response: the before-save
// hook of venue cassettes.
void scrubVenueInteraction(Interaction& in);
// The before-save hook of AI tapes: the request step, the secret response headers, the
// rate-limit header, the AI
// answer's personal and payment fields, and cookies being set.
void scrubSensitiveData(Interaction& in);

// The body with every member named `field` (at any depth of a JSON object body) redacted, and
// then re-encoded compactly with members in name order; any body with nothing to redact is
// returned byte for byte.
std::string scrubJSONField(std::string_view body, std::string_view field);
// Replaces text, number and boolean members named `field` by the marker, 0 and false, in
// obj and in every object below it (through objects and arrays of objects). True when
// anything was replaced.
bool redactJSONField(base::json::Value& obj, std::string_view field);
// The form body with the parameter's values replaced by the marker and re-encoded in name
// order; unchanged when it does not parse or the parameter's first value is empty.
std::string scrubFormField(std::string_view body, std::string_view name);
// One "Cookie" header value with every cookie's value redacted.
std::string redactCookieLine(std::string_view line);
// Whether the text, trimmed of white space, begins with "{" or "[".
bool looksLikeJSON(std::string_view text);

// The first JSON value of the text (as Go's json.Decoder reads it, trailing bytes ignored),
// numbers kept as their literal text. Shared with the replay matcher.
base::Result<base::json::Value> firstJSONValue(std::string_view text);

}  // namespace zelvor::vcr
