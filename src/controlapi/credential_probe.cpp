// "/credentials/test": looks the connection up in the user's execution configuration, builds
// its venue connector from the vault's credentials and asks the venue whether they work,
// answering in words the user can act on.
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "controlapi/local_api.h"

namespace zelvor::controlapi {
namespace {

// How long the venue has to answer the probe.
constexpr base::Duration kCredentialProbeLimit = 25 * base::Second;

// The request body. kJsonFields ties the JSON key "connection_id" to the member, and Unmarshal
// reads the body by it.
struct testCredentialsRequest {
  std::string connectionID;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("connection_id", &testCredentialsRequest::connectionID));
};

}  // namespace

// Turns a probe error into the sentence shown to the user. Only a passed deadline gets the timeout
// text; any other error, a cancelled context included, is quoted after the sign-in sentence.
std::string probeFailureMessage(std::string_view venue, const base::Error& failure) {
  const std::string label = venue.empty() ? std::string("the exchange") : std::string(venue);
  // Is also matches a wrapped error, so "read balance: %w" around ErrDeadlineExceeded still counts
  // as a timeout.
  if (base::Is(failure, base::ErrDeadlineExceeded)) {
    return "Timed out talking to " + label +
           ". It may be down, or your network may be blocking it.";
  }
  return "Could not sign in to " + label + " with these credentials: " + failure.Text();
}

// The checks run from cheapest to dearest: method, probe, body and id are settled before the
// configuration is read, and the venue is asked only for a row found there.
net::Response localAPI::handleTestCredentials(const net::HandlerContext& hc,
                                              const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.probe == nullptr) return plainError("connection testing unavailable", 503);
  auto in = base::json::Unmarshal<testCredentialsRequest>(req.body);
  if (!in) return plainError("bad request", 400);
  // " c-bn " is looked up as "c-bn", and an id of blanks only is a bad request. Case is kept.
  const std::string id(base::TrimSpace(in->connectionID));
  if (id.empty()) return plainError("bad request", 400);

  execConfigLookup found = execConfigFor(hc.Ctx(), id);
  // Tested before found.found, so a configuration that could not be read answers 503 and is not
  // mistaken for an unknown connection.
  if (found.err) {
    logf("connection test for %s refused: %v", in->connectionID, found.err);
    return plainError(
        "Could not read this connection from Zelvor (server unreachable); try again in a moment.",
        503);
  }
  if (!found.found) return plainError("unknown connection", 404);

  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kCredentialProbeLimit);
  auto valid = deps_.probe->Validate(ctx, found.row);
  cancel();
  const std::string& venue = found.row.BrokerType;
  base::json::Value doc = base::json::Value::Object();
  if (!valid) {
    logf("connection test failed for %s (%s): %v", found.row.ConnectionID, venue, valid.error());
    doc.Set("ok", false);
    doc.Set("venue", venue);
    doc.Set("reason", probeFailureMessage(venue, valid.error()));
    net::Response r = writeJSON(doc);
    // A failed probe goes out as 502 with its JSON body. If writeJSON itself set another status,
    // that one is kept.
    if (r.status == 200) r.status = 502;
    return r;
  }
  logf("connection test succeeded for %s (%s)", found.row.ConnectionID, venue);
  doc.Set("ok", true);
  doc.Set("venue", venue);
  return writeJSON(doc);
}

}  // namespace zelvor::controlapi
