// Venue credentials, the vault passphrase and logout: "/credentials/set" stores a connection's
// venue credentials in the vault after the sandbox, network, webhook and key checks;
// "/credentials/remove" deletes them; "/vault/passphrase" re-encrypts the vault under a key
// derived from the user's passphrase; "/session/logout" ends the cloud session. Secrets are
// never logged or answered.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "broker/registry.h"
#include "controlapi/local_api.h"
#include "net/http.h"
#include "settingsbackup/limits.h"
#include "vault/key.h"
#include "vault/vault.h"
#include "zelvor/client.h"

namespace zelvor::controlapi {
namespace {

struct setCredentialsRequest {
  std::string connectionID;
  std::string brokerType;
  std::string apiKey;
  std::string apiSecret;
  std::string passphrase;
  std::string username;
  std::string password;
  bool isTestnet = false;
  std::string baseURL;
  std::string quoteCurrency;
  std::string webhookURL;
  std::string webhookAuthType;
  std::string webhookAuthKey;
  std::string webhookAuthValue;
  std::map<std::string, std::string> webhookHeaders;
  using R = setCredentialsRequest;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("connection_id", &R::connectionID),
      base::json::Field("broker_type", &R::brokerType), base::json::Field("api_key", &R::apiKey),
      base::json::Field("api_secret", &R::apiSecret),
      base::json::Field("passphrase", &R::passphrase), base::json::Field("username", &R::username),
      base::json::Field("password", &R::password), base::json::Field("is_testnet", &R::isTestnet),
      base::json::Field("base_url", &R::baseURL),
      base::json::Field("quote_currency", &R::quoteCurrency),
      base::json::Field("webhook_url", &R::webhookURL),
      base::json::Field("webhook_auth_type", &R::webhookAuthType),
      base::json::Field("webhook_auth_key", &R::webhookAuthKey),
      base::json::Field("webhook_auth_value", &R::webhookAuthValue),
      base::json::Field("webhook_headers", &R::webhookHeaders));
};

struct connectionRequest {
  std::string connectionID;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("connection_id", &connectionRequest::connectionID));
};

struct passphraseRequest {
  std::string passphrase;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("passphrase", &passphraseRequest::passphrase));
};

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The vault keeps the app's own settings (protection, switches, session, AI key) under names
// that begin "__"; a connection by such a name would overwrite or delete them.
bool reservedConnectionID(std::string_view id) {
  return vault::IsReservedEntry(id) || id.starts_with("__");
}

const char* networkName(bool testnet) { return testnet ? "TESTNET" : "LIVE"; }

// The key rule for a connection without a webhook: the refusal text, or empty when the
// credentials the venue's shape needs are all there.
std::string missingKeys(const setCredentialsRequest& in, const std::string& bt) {
  const bool keySecret = !blank(in.apiKey) && !blank(in.apiSecret);
  const bool login = !blank(in.username) && !blank(in.password);
  const broker::CredentialShape shape = broker::CredentialShapeFor(bt);
  if (shape == "none") return "";
  if (shape == "login") {
    return login ? "" : "username and password are required for " + bt;
  }
  if (shape == "key_secret_passphrase") {
    if (keySecret && !blank(in.passphrase)) return "";
    return "api_key, api_secret and passphrase are required for " + bt +
           ": it is the API passphrase you chose when creating the key, not your login password";
  }
  if (shape == "key_secret" || shape == "oauth_client") {
    return keySecret ? "" : "api_key and api_secret are required for " + bt;
  }
  return keySecret || login ? "" : "api_key and api_secret (or username and password) are required";
}

// The refusal for a credential value longer than any key or secret, or empty. The webhook
// headers count as one value: their names and values together.
std::string oversizedValue(const setCredentialsRequest& in) {
  if (std::string problem =
          settingsbackup::CredentialValuesProblem({{"broker_type", in.brokerType},
                                                   {"api_key", in.apiKey},
                                                   {"api_secret", in.apiSecret},
                                                   {"passphrase", in.passphrase},
                                                   {"username", in.username},
                                                   {"password", in.password},
                                                   {"base_url", in.baseURL},
                                                   {"quote_currency", in.quoteCurrency},
                                                   {"webhook_url", in.webhookURL},
                                                   {"webhook_auth_type", in.webhookAuthType},
                                                   {"webhook_auth_key", in.webhookAuthKey},
                                                   {"webhook_auth_value", in.webhookAuthValue}});
      !problem.empty()) {
    return problem;
  }
  std::size_t headers = 0;
  for (const auto& [name, value] : in.webhookHeaders) headers += name.size() + value.size();
  return settingsbackup::CredentialValueProblem("webhook_headers", headers);
}

// The refusal for webhook headers no request could carry, or empty. Found when saved, not at
// the first order the webhook should have forwarded.
std::string unsendableWebhookHeader(const setCredentialsRequest& in, std::string_view auth_type) {
  for (const auto& [name, value] : in.webhookHeaders) {
    if (!net::ValidHeaderName(name)) {
      return base::Sprintf("webhook header %q is not a valid HTTP header name. Nothing was saved.",
                           name);
    }
    if (!net::ValidHeaderValue(value)) {
      return base::Sprintf(
          "webhook header %q has a line break or NUL in its value, which no request can carry. "
          "Nothing was saved.",
          name);
    }
  }
  // The credential that travels as a header: "api_key" sends it under its own name, "bearer"
  // after "Bearer ".
  const std::string key(base::TrimSpace(in.webhookAuthKey));
  const bool header_sent = auth_type == "bearer" ||
                           (auth_type == "api_key" && !key.empty() && !in.webhookAuthValue.empty());
  if (auth_type == "api_key" && header_sent && !net::ValidHeaderName(key)) {
    return "webhook_auth_key is not a valid HTTP header name. Nothing was saved.";
  }
  if (header_sent && !net::ValidHeaderValue(in.webhookAuthValue)) {
    return "webhook_auth_value has a line break or NUL, which no request can carry. Nothing was "
           "saved.";
  }
  return "";
}

}  // namespace

bool venueHasTestnet(std::string_view broker_type) {
  return broker::VenueSupportsTestnet(base::ToLower(base::TrimSpace(broker_type)));
}

net::Response localAPI::handleSetCredentials(const net::HandlerContext& hc,
                                             const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.vault == nullptr) return plainError("vault unavailable", 503);
  auto body = base::json::Unmarshal<setCredentialsRequest>(req.body);
  if (!body || blank(body->connectionID)) return plainError("bad request", 400);
  body->connectionID = std::string(base::TrimSpace(body->connectionID));
  if (reservedConnectionID(body->connectionID)) {
    return plainError("connection_id is reserved for the app's own settings. Nothing was saved.",
                      400);
  }
  if (std::string problem = settingsbackup::StoredIDProblem("connection_id", body->connectionID);
      !problem.empty()) {
    return plainError(problem + ". Nothing was saved.", 400);
  }
  // The vault is rewritten whole after every change: each value is bounded in size, and the
  // connections in number.
  if (std::string problem = oversizedValue(*body); !problem.empty()) {
    return plainError(problem + ". Nothing was saved.", 400);
  }
  if (!deps_.vault->Get(body->connectionID)) {
    if (const std::size_t held = deps_.vault->Venues().size();
        held >= settingsbackup::kMaxStoredConnections) {
      return plainError(
          base::Sprintf("This app keeps the credentials of at most %d connections and already "
                        "holds %d; remove one first. Nothing was saved.",
                        settingsbackup::kMaxStoredConnections, held),
          409);
    }
  }
  const setCredentialsRequest& in = *body;
  const std::string bt = base::ToLower(base::TrimSpace(in.brokerType));

  // The vault entry is stored under the connection and its network decides where orders go,
  // whatever type the request names: the connection's own row is checked as well, so that a save
  // naming another broker type cannot skip the network check of the connection it stores for.
  std::optional<execConfigLookup> found;
  if (venueHasTestnet(bt)) {
    found = execConfigFor(hc.Ctx(), in.connectionID);
  } else {
    // Only to learn the row's broker type; without it the request's type alone decides, as
    // the request's own type has no test network to mismatch.
    execConfigLookup looked = execConfigFor(hc.Ctx(), in.connectionID);
    if (!looked.err && looked.found) found = std::move(looked);
  }
  const std::string rowType = found && !found->err && found->found
                                  ? base::ToLower(base::TrimSpace(found->row.BrokerType))
                                  : std::string();

  for (const std::string& type : {bt, rowType}) {
    if (type.empty() || !in.isTestnet || !broker::IsLive(type) || venueHasTestnet(type)) continue;
    logf("credentials for %s refused: %s has no sandbox but the save asked for testnet",
         in.connectionID, type);
    return plainError(type +
                          " has no testnet: this venue has no sandbox at all, so a testnet "
                          "connection cannot exist. Nothing was saved.",
                      400);
  }

  if (venueHasTestnet(bt) || venueHasTestnet(rowType)) {
    if (found->err) {
      logf("credentials for %s refused: %v", in.connectionID, found->err);
      return plainError(
          "Could not confirm this connection's network with Zelvor (server unreachable). "
          "Nothing was saved; try again in a moment.",
          503);
    }
    if (!found->found) {
      logf("credentials for %s refused: connection absent from the execution config",
           in.connectionID);
      return plainError(
          "This connection is not in your execution config; refresh and pick it again. Nothing "
          "was saved.",
          400);
    }
    if (found->row.IsTestnet != in.isTestnet) {
      logf("credentials for %s refused: toggle says testnet=%v but the connection is %s",
           in.connectionID, in.isTestnet, networkName(found->row.IsTestnet));
      return plainError(std::string("network is set per connection in the web app: this "
                                    "connection is ") +
                            networkName(found->row.IsTestnet) +
                            ", so the testnet toggle must match it",
                        400);
    }
  }

  const std::string webhookURL(base::TrimSpace(in.webhookURL));
  const std::string authType = base::ToLower(base::TrimSpace(in.webhookAuthType));
  if (!webhookURL.empty()) {
    if (!webhookURL.starts_with("http://") && !webhookURL.starts_with("https://")) {
      return plainError("webhook_url must start with http:// or https://", 400);
    }
    if (!authType.empty() && authType != "none" && authType != "api_key" && authType != "bearer" &&
        authType != "hmac") {
      return plainError("webhook_auth_type must be one of none, api_key, bearer, hmac", 400);
    }
  } else if (std::string missing = missingKeys(in, bt); !missing.empty()) {
    return plainError(missing, 400);
  }
  if (std::string bad = unsendableWebhookHeader(in, authType); !bad.empty()) {
    return plainError(bad, 400);
  }

  vault::VenueCredentials entry;
  entry.APIKey = in.apiKey;
  entry.APISecret = in.apiSecret;
  entry.Passphrase = in.passphrase;
  entry.Username = in.username;
  entry.Password = in.password;
  entry.IsTestnet = in.isTestnet;
  entry.BaseURL = in.baseURL;
  entry.QuoteCurrency = base::ToUpper(base::TrimSpace(in.quoteCurrency));
  entry.WebhookURL = webhookURL;
  entry.WebhookAuthType = authType;
  entry.WebhookAuthKey = std::string(base::TrimSpace(in.webhookAuthKey));
  entry.WebhookAuthValue = in.webhookAuthValue;
  entry.WebhookHeaders = in.webhookHeaders;
  if (auto r = deps_.vault->Set(in.connectionID, entry); !r) {
    logf("store credentials failed for %s: %v", in.connectionID, r.error());
    return plainError("failed to store credentials", 500);
  }
  writeRollingBackup("connection settings");
  base::json::Value doc = base::json::Value::Object();
  doc.Set("connection_id", in.connectionID);
  doc.Set("stored", true);
  doc.Set("webhook", !entry.WebhookURL.empty());
  return writeJSON(doc);
}

net::Response localAPI::handleRemoveCredentials(const net::HandlerContext&,
                                                const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.vault == nullptr) return plainError("vault unavailable", 503);
  // A body that is not UTF-8 is read with its bad bytes replaced: it would name another
  // connection than the one sent.
  if (!base::utf8::Valid(req.body)) return plainError("bad request", 400);
  auto body = base::json::Unmarshal<connectionRequest>(req.body);
  if (!body || blank(body->connectionID)) return plainError("bad request", 400);
  body->connectionID = std::string(base::TrimSpace(body->connectionID));
  if (reservedConnectionID(body->connectionID)) {
    return plainError("connection_id is reserved for the app's own settings. Nothing was removed.",
                      400);
  }
  // Nothing stored under the name: nothing to rewrite, no backup to rotate an older one out, and
  // nothing removed -- said as it is, so that a mistyped name is not taken for a removal.
  const bool stored = deps_.vault->Get(body->connectionID).has_value();
  if (stored) {
    if (auto r = deps_.vault->Delete(body->connectionID); !r) {
      logf("remove credentials failed for %s: %v", body->connectionID, r.error());
      return plainError("failed to remove credentials", 500);
    }
    writeRollingBackup("connection settings");
  }
  base::json::Value doc = base::json::Value::Object();
  doc.Set("connection_id", body->connectionID);
  doc.Set("removed", stored);
  if (!stored)
    doc.Set("reason", "no credentials are stored for this connection; nothing was removed");
  return writeJSON(doc);
}

net::Response localAPI::handleSetVaultPassphrase(const net::HandlerContext&,
                                                 const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.vault == nullptr) return plainError("vault unavailable", 503);
  auto body = base::json::Unmarshal<passphraseRequest>(req.body);
  if (!body) return plainError("bad request", 400);
  if (blank(body->passphrase)) return plainError("passphrase is required", 400);
  // Every start derives the key from it, and a passphrase no one types costs that time for
  // nothing.
  if (std::string problem =
          settingsbackup::CredentialValueProblem("passphrase", body->passphrase.size());
      !problem.empty()) {
    return plainError(problem + ". Nothing was changed.", 400);
  }
  // Derived from the passphrase exactly as typed: the next start derives it the same way.
  auto key = vault::KeyFromPassphrase(body->passphrase);
  base::Result<void> r = key ? deps_.vault->Rekey(*key) : base::Unexpected(key.error());
  if (!r) {
    logf("vault rekey failed: %v", r.error());
    return plainError("failed to set passphrase", 500);
  }
  base::json::Value doc = base::json::Value::Object();
  doc.Set("protected", true);
  return writeJSON(doc);
}

net::Response localAPI::handleLogout(const net::HandlerContext& hc, const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.client != nullptr) {
    if (auto r = deps_.client->Logout(hc.Ctx()); !r) {
      logf("server-side logout failed (clearing local session anyway): %v", r.error());
    } else {
      loggedOut_ = true;
    }
  }
  if (deps_.vault != nullptr) {
    if (auto r = deps_.vault->ClearSession(); !r) {
      logf("clear vaulted session: %v", r.error());
      return plainError("failed to clear local session", 500);
    }
  }
  loggedOut_ = true;
  base::json::Value doc = base::json::Value::Object();
  doc.Set("ok", true);
  return writeJSON(doc);
}

}  // namespace zelvor::controlapi
